/*
 * Acts as the phone's end of a TLS connection, with ways to misbehave on purpose. connect() builds
 * socket, context and SSL object in turn and completes the handshake; after that sendRaw() carries
 * outgoing bytes, and fill() gathers incoming ones in a buffer from which readFrame() cuts frames.
 * close() says goodbye in TLS and then hangs up, while hangUp() just drops the socket. The
 * renegotiation flood and the alert count go round OpenSSL and use the socket directly, so they do
 * not mix freely with the ordinary calls.
 */
#include "support/test_client.h"

#include "protocol/tls_handles.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velorine::testing {
namespace {

int versionNumber(TlsVersion version) { return version == TlsVersion::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// OpenSSL calls this during the handshake to ask for identity and key. The identity goes out as a
// C string, so its terminating zero must fit as well. Returning 0 means there is no key to offer.
unsigned int offerPreSharedKey(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentityLength,
                               unsigned char* psk, unsigned int maxKeyLength) {
  const auto* options = static_cast<const TestClientOptions*>(SSL_get_app_data(ssl));
  if (options == nullptr || options->identity.size() + 1 > maxIdentityLength || options->key.size() > maxKeyLength) {
    return 0;
  }
  std::memcpy(identity, options->identity.c_str(), options->identity.size() + 1);
  std::memcpy(psk, options->key.data(), options->key.size());
  return static_cast<unsigned int>(options->key.size());
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A zero timeout
// would mean waiting without limit. On Linux the send timeout also bounds connect().
void setTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::unique_ptr<TestClient> TestClient::connect(const std::string& address, std::uint16_t port,
                                                const TestClientOptions& options, std::string* error) {
  // Returning through this destroys the half-built client, whose destructor releases whatever was
  // set up so far; that is why it tests each handle.
  auto fail = [error](std::string text) -> std::unique_ptr<TestClient> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  std::unique_ptr<TestClient> client(new TestClient());
  // The copy lives on the heap, at an address that stays put, because the SSL object keeps a raw
  // pointer to it for the key callback.
  client->options_ = std::make_unique<TestClientOptions>(options);
  client->timeout_ = options.timeout;

  sockaddr_storage storage{};
  socklen_t length = 0;
  // Both views lie over the same storage, so whichever branch fills in the family also sets the
  // ss_family used to open the socket.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return fail("not a numeric address: " + address);
  }
  client->fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client->fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  setTimeouts(client->fd_, options.timeout);
  const int one = 1;
  setsockopt(client->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(client->fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }

  client->context_ = SSL_CTX_new(TLS_client_method());
  if (client->context_ == nullptr) return fail("SSL_CTX_new: " + protocol::tls::drainErrors());
  SSL_CTX_set_min_proto_version(client->context_, versionNumber(options.minVersion));
  SSL_CTX_set_max_proto_version(client->context_, versionNumber(options.maxVersion));
  if (SSL_CTX_set_cipher_list(client->context_, options.cipherList.c_str()) != 1) {
    return fail("cipher list: " + protocol::tls::drainErrors());
  }
  // A peer that ends the connection without a close_notify is then reported as an orderly end,
  // which fill() answers as closed.
  SSL_CTX_set_options(client->context_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One read from the socket may take in several records. Bytes can therefore wait inside OpenSSL
  // while the socket is empty, which fill() has to allow for before it polls.
  SSL_CTX_set_read_ahead(client->context_, 1);
  SSL_CTX_set_default_read_buffer_len(client->context_, 256 * 1024);
  SSL_CTX_set_psk_client_callback(client->context_, offerPreSharedKey);
  SSL_CTX_set_session_cache_mode(client->context_, SSL_SESS_CACHE_CLIENT);

  client->ssl_ = SSL_new(client->context_);
  if (client->ssl_ == nullptr) return fail("SSL_new: " + protocol::tls::drainErrors());
  SSL_set_app_data(client->ssl_, client->options_.get());
  // Writes with MSG_NOSIGNAL: a host that hung up must fail a send, not kill the test.
  BIO* bio = protocol::tls::newSocketBio(client->fd_);
  SSL_set_bio(client->ssl_, bio, bio);
  // Must come before SSL_connect, which offers the session to the server. The SSL object takes a
  // reference of its own.
  if (options.resume) SSL_set_session(client->ssl_, options.resume.get());
  // SSL_get_error also looks at the thread's error queue, so an old entry left there would make it
  // misjudge the next call. The same clearing precedes the other SSL calls whose result is
  // examined.
  ERR_clear_error();
  const int result = SSL_connect(client->ssl_);
  if (result != 1) {
    const int code = SSL_get_error(client->ssl_, result);
    return fail("TLS handshake failed (" + std::to_string(code) + "): " + protocol::tls::drainErrors());
  }
  if (options.batchWrites) {
    // The socket BIO (which the SSL object holds twice, as reader and writer) goes under a buffer that
    // sendRaw flushes; the extra reference becomes the chain's.
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (buffer == nullptr || BIO_set_write_buffer_size(buffer, 1024 * 1024) != 1) {
      BIO_free(buffer);
      return fail("cannot buffer writes");
    }
    BIO_up_ref(bio);
    SSL_set0_wbio(client->ssl_, buffer);
    BIO_push(buffer, bio);
  }
  return client;
}

// After hangUp() the SSL pointer is null and the descriptor is -1, so nothing is released twice;
// the context is released only here.
TestClient::~TestClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (context_ != nullptr) SSL_CTX_free(context_);
  if (fd_ >= 0) ::close(fd_);
}

// True means that the bytes were handed to the socket, not that the peer has read them. With
// batching, the records of one call gather in the buffer BIO until the flush at the end.
bool TestClient::sendRaw(base::ByteView bytes) {
  if (ssl_ == nullptr) return false;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data() + offset, bytes.size() - offset, &written) != 1) return false;
    offset += written;
  }
  return !options_->batchWrites || BIO_flush(SSL_get_wbio(ssl_)) == 1;
}

bool TestClient::sendFrame(protocol::FrameKind kind, base::ByteView payload) {
  return sendRaw(protocol::makeFrame(kind, payload));
}

// Reads until at least `count` unread bytes lie in buffer_ between begin_ and end_.
// ReadStatus::frame here means only that they are there. Bytes beyond `count` stay for the next
// call.
TestClient::ReadStatus TestClient::fill(std::size_t count, std::chrono::steady_clock::time_point deadline) {
  while (end_ - begin_ < count) {
    if (begin_ == end_) begin_ = end_ = 0;
    const std::size_t needed = std::max<std::size_t>(count, 64 * 1024);
    // Makes room for `count` bytes from begin_ on, moving unread bytes to the front before
    // growing. For a count of 4 the room is 65536 bytes, so small frames seldom cause a move.
    if (buffer_.size() - begin_ < needed) {
      if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < needed) buffer_.resize(needed);
    }
    // Polling while OpenSSL still holds bytes would wait for data that has already arrived.
    if (!SSL_has_pending(ssl_)) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A deadline already past is clamped to 0, which still picks up data that is waiting; a
      // negative value would make poll wait forever.
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(remaining.count(), 0)));
      if (ready == 0) return ReadStatus::timeout;
      if (ready < 0 && errno != EINTR) return ReadStatus::error;
      if (ready < 0) continue;
    }
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, buffer_.data() + end_, buffer_.size() - end_, &got);
    if (result == 1) {
      end_ += got;
      continue;
    }
    const int code = SSL_get_error(ssl_, result);
    if (code == SSL_ERROR_ZERO_RETURN) return ReadStatus::closed;
    // The socket blocks, so a read that must be retried has hit the receive timeout.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return ReadStatus::timeout;
    if (code == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStatus::timeout;
    // A reset counts as closed, just as an orderly end does, so waitForClose() accepts either.
    if (code == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET)) return ReadStatus::closed;
    return ReadStatus::error;
  }
  return ReadStatus::frame;
}

TestClient::ReadResult TestClient::readFrame(std::optional<std::chrono::milliseconds> timeout) {
  ReadResult result;
  result.status = readFrame(result.frame, timeout);
  return result;
}

// The length is big-endian and counts the kind byte plus the payload: 0 0 0 6 announces a kind and
// 5 payload bytes, 10 bytes in all. Nothing is consumed until the whole frame is there, so after a
// timeout a later call can go on with the same frame.
TestClient::ReadStatus TestClient::readFrame(Frame& into, std::optional<std::chrono::milliseconds> timeout) {
  if (ssl_ == nullptr) return ReadStatus::error;
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(timeout_);
  if (auto status = fill(4, deadline); status != ReadStatus::frame) return status;
  const std::uint8_t* header = buffer_.data() + begin_;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length == 0) return ReadStatus::error;  // not a frame any server sends
  if (auto status = fill(4 + std::size_t{length}, deadline); status != ReadStatus::frame) return status;
  // Worked out anew because the second fill() may have moved or reallocated the buffer, leaving
  // `header` dangling.
  const std::uint8_t* body = buffer_.data() + begin_ + 4;
  into.kind = body[0];
  into.payload.assign(body + 1, body + length);
  begin_ += 4 + std::size_t{length};
  return ReadStatus::frame;
}

// One deadline covers the whole wait, however much the server still sends. Needs a connection that
// has not been hung up.
bool TestClient::waitForClose(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(timeout_);
  for (;;) {
    begin_ = end_ = 0;
    switch (fill(1, deadline)) {
      case ReadStatus::closed: return true;
      case ReadStatus::frame: continue;  // whatever came is dropped
      case ReadStatus::timeout:
      case ReadStatus::error: return false;
    }
  }
}

void TestClient::close() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    // Sends this side's close_notify without waiting for the peer's.
    SSL_shutdown(ssl_);
    if (options_->batchWrites) BIO_flush(SSL_get_wbio(ssl_));
  }
  hangUp();
}

// The socket goes first, so freeing the SSL object cannot send anything more and the peer gets no
// close_notify. Calling it again does nothing; afterwards sendRaw() answers false and readFrame()
// an error.
void TestClient::hangUp() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

// Answers an empty string on success. SSL_renegotiate only marks the request; SSL_do_handshake
// carries it out. TLS 1.3 has no renegotiation, so there the first call fails.
std::string TestClient::renegotiate() {
  if (ssl_ == nullptr) return "not connected";
  ERR_clear_error();
  if (SSL_renegotiate(ssl_) != 1) return "SSL_renegotiate: " + protocol::tls::drainErrors();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return "";
  const int code = SSL_get_error(ssl_, result);
  return "renegotiation failed (" + std::to_string(code) + "): " + protocol::tls::drainErrors();
}

// Encrypts the records by hand with the connection's own keys. It needs TLS 1.2 with AES-128-GCM
// and SHA-256, and nothing sent since the handshake. OpenSSL's own record counter does not move,
// so ordinary sends cannot follow.
bool TestClient::sendRenegotiationFlood(int count) {
  if (ssl_ == nullptr || count <= 0) return false;
  // TLS 1.2 key block for AES-128-GCM: client key, server key, client IV, server IV (no MAC keys).
  SSL_SESSION* session = SSL_get_session(ssl_);
  std::uint8_t master[64];
  const std::size_t masterLength = SSL_SESSION_get_master_key(session, master, sizeof master);
  // Key expansion takes the server's random before the client's, the reverse of the master secret.
  // The two seed parameters below are joined in order, label first.
  std::uint8_t seed[64];
  SSL_get_server_random(ssl_, seed, 32);
  SSL_get_client_random(ssl_, seed + 32, 32);
  // Two 16-byte keys and two 4-byte IVs make 40 bytes, so the client's IV starts at 32.
  std::uint8_t block[40];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* derive = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (derive == nullptr) return false;
  char digest[] = "SHA256";
  char label[] = "key expansion";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLength),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label, sizeof label - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
      OSSL_PARAM_construct_end()};
  const bool derived = EVP_KDF_derive(derive, block, sizeof block, params) == 1;
  EVP_KDF_CTX_free(derive);
  if (!derived) return false;
  const std::uint8_t* key = block;
  const std::uint8_t* salt = block + 32;

  // A handshake header saying ClientHello; the server refuses before it reads any further.
  const std::uint8_t hello[] = {1, 0, 0, 0};
  base::Bytes records;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The client's Finished message was encrypted record 0, so the first one here is 1.
  for (std::uint64_t sequence = 1; sequence <= static_cast<std::uint64_t>(count); ++sequence) {
    std::uint8_t explicitNonce[8];
    // Big-endian: sequence 258 ends in the bytes 1, 2.
    for (int i = 0; i < 8; ++i) explicitNonce[i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    std::uint8_t nonce[12];
    std::memcpy(nonce, salt, 4);
    std::memcpy(nonce + 4, explicitNonce, 8);
    // The authenticated data is the sequence number, type 22 (handshake), version 3.3 and the
    // plaintext length of 4, not the longer length in the record header.
    const std::uint8_t aad[13] = {explicitNonce[0], explicitNonce[1], explicitNonce[2], explicitNonce[3],
                                  explicitNonce[4], explicitNonce[5], explicitNonce[6], explicitNonce[7],
                                  22, 3, 3, 0, sizeof hello};
    std::uint8_t body[sizeof hello];
    std::uint8_t tag[16];
    int length = 0;
    if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_128_gcm(), nullptr, key, nonce) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &length, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(cipher.get(), body, &length, hello, sizeof hello) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), body + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
      return false;
    }
    // 8 + 4 + 16 = 28, which fits in the low length byte; with its 5-byte header each record takes
    // 33 bytes.
    const std::size_t recordLength = sizeof explicitNonce + sizeof body + sizeof tag;
    records.insert(records.end(), {22, 3, 3, 0, static_cast<std::uint8_t>(recordLength)});
    records.insert(records.end(), explicitNonce, explicitNonce + sizeof explicitNonce);
    records.insert(records.end(), body, body + sizeof body);
    records.insert(records.end(), tag, tag + sizeof tag);
  }
  OPENSSL_cleanse(master, sizeof master);
  OPENSSL_cleanse(block, sizeof block);
  // Past TLS: the records are already encrypted. The server may cut the connection before it took them all.
  for (std::size_t offset = 0; offset < records.size();) {
    const ssize_t sent = ::send(fd_, records.data() + offset, records.size() - offset, MSG_NOSIGNAL);
    if (sent <= 0) return offset > 0;
    offset += static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads the socket directly, since TLS 1.2 leaves record headers unencrypted and the type shows
// without decrypting. Answers -1 on a timeout or a read error, and 0 when the connection ended
// without an alert.
int TestClient::countAlertsUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::Bytes stream;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) return -1;
    std::uint8_t chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset ends the stream as a close does, and the records received before it are still
    // counted.
    if (got < 0 && errno != ECONNRESET) return -1;
    if (got <= 0) break;
    stream.insert(stream.end(), chunk, chunk + got);
  }
  int alerts = 0;
  // Steps from header to header: an alert starting 21 3 3 0 26 is counted and skipped as 5 + 26 =
  // 31 bytes.
  for (std::size_t at = 0; at + 5 <= stream.size();) {
    if (stream[at] == 21) ++alerts;
    at += 5 + (static_cast<std::size_t>(stream[at + 3]) << 8 | stream[at + 4]);
  }
  return alerts;
}

std::string TestClient::cipherName() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }
std::string TestClient::protocolVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
bool TestClient::sessionReused() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

// The returned pointer holds its own reference, so the session may outlive this client and serve
// as `resume` for another. Under TLS 1.3 tickets arrive after the handshake, so something must be
// read first to get a resumable one.
std::shared_ptr<ssl_session_st> TestClient::session() const {
  if (!ssl_) return nullptr;
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (!session) return nullptr;
  return std::shared_ptr<ssl_session_st>(session, SSL_SESSION_free);
}

}  // namespace velorine::testing
