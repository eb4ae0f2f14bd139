/*
 * Connects OpenSSL to the transport through two custom BIO kinds and turns its error queue into
 * NetworkError. The socket BIO carries a heap-allocated SocketState in its data pointer, and its
 * callbacks report "try again" through the BIO's retry flags, which OpenSSL surfaces as a
 * want-read or want-write result. The buffer BIO's data pointer is the caller's byte vector
 * itself, so the two kinds must not be mixed up. A failed SSL call should go to sslFailure before
 * anything else changes errno or the thread's error queue.
 */
#include "protocol/tls_handles.h"

#include <sys/socket.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>

namespace velorine::protocol::tls {

namespace {

// What a socket BIO knows of its socket: the descriptor, whether a read has seen the end of the stream, and
// how many more bytes it may read before it answers "try again" (see setReadBudget).
struct SocketState {
  int fd;
  bool endOfStream = false;
  std::size_t readBudget = SIZE_MAX;
};

// Valid for socket BIOs alone: a buffer BIO's data pointer is a base::Bytes, and this cast would
// misread it.
SocketState& stateOf(BIO* bio) { return *static_cast<SocketState*>(BIO_get_data(bio)); }
int socketOf(BIO* bio) { return stateOf(bio).fd; }

bool retryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int socketWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t result = ::send(socketOf(bio), data, length, MSG_NOSIGNAL);
  if (result >= 0) {
    *written = static_cast<std::size_t>(result);
    return 1;
  }
  if (retryable(errno)) BIO_set_retry_write(bio);
  return 0;
}

int socketRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  auto& state = stateOf(bio);
  // A spent budget must be answered before recv: a zero-length recv returns 0, which the code
  // below would take for the end of the stream.
  if (state.readBudget == 0) {
    BIO_set_retry_read(bio);
    return 0;
  }
  // With a budget of 100 and a request for 256, this asks for 100; if all arrive, the budget is 0
  // and the next read stops above without a system call.
  const ssize_t result = ::recv(state.fd, data, std::min(length, state.readBudget), 0);
  if (result > 0) {
    *read = static_cast<std::size_t>(result);
    state.readBudget -= *read;
    return 1;
  }
  if (result == 0) {
    // End of stream: OpenSSL sees a zero-byte read that is not to be retried, and asks BIO_CTRL_EOF
    // whether the peer closed the connection (which SSL_OP_IGNORE_UNEXPECTED_EOF then treats as a clean
    // end).
    stateOf(bio).endOfStream = true;
    // Clears any stale errno so that sslFailure reports a closed connection rather than an
    // unrelated system error.
    errno = 0;
    return 0;
  }
  // Other errors set no retry flag, and errno stays as recv left it for sslFailure to pick up.
  if (retryable(errno)) BIO_set_retry_read(bio);
  return 0;
}

long socketControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // writes go straight to the socket, so there is never anything to flush
    case BIO_CTRL_EOF:
      return stateOf(bio).endOfStream ? 1 : 0;
    default:
      return 0;
  }
}

// Shared by both BIO kinds. OpenSSL refuses reads and writes on a BIO not marked initialised; the
// data pointer is attached afterwards by newSocketBio or newBufferBio.
int socketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Frees the SocketState but leaves the descriptor open, since its owner closes it.
int socketDestroy(BIO* bio) {
  delete static_cast<SocketState*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once on first use and kept for the life of the process, as BIOs refer to their method
  // table.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "velorine socket");
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketControl);
    BIO_meth_set_create(m, socketCreate);
    BIO_meth_set_destroy(m, socketDestroy);
    return m;
  }();
  return method;
}

int bufferWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  auto* sink = static_cast<base::Bytes*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  // OpenSSL's C frames call this function, so an allocation failure must not leave it as an
  // exception.
  try {
    sink->insert(sink->end(), bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    return 0;  // no retry flag: OpenSSL fails the write
  }
  *written = length;
  return 1;
}

long bufferControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<base::Bytes*>(BIO_get_data(bio))->size());
    default:
      return 0;
  }
}

// Has no destroy callback because the sink belongs to the caller.
const BIO_METHOD* bufferMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velorine outgoing buffer");
    BIO_meth_set_write_ex(m, bufferWrite);
    BIO_meth_set_ctrl(m, bufferControl);
    BIO_meth_set_create(m, socketCreate);
    return m;
  }();
  return method;
}

}  // namespace

BIO* newBufferBio(base::Bytes* sink) {
  BIO* bio = BIO_new(bufferMethod());
  if (bio != nullptr) BIO_set_data(bio, sink);
  return bio;
}

BIO* newSocketBio(int fd) {
  BIO* bio = BIO_new(socketMethod());
  if (bio != nullptr) BIO_set_data(bio, new SocketState{fd});
  return bio;
}

// Replaces what was left of the budget rather than adding to it.
void setReadBudget(BIO* socketBio, std::size_t bytes) { stateOf(socketBio).readBudget = bytes; }

// Tells a want-read caused by the budget from one caused by an empty socket; after the former,
// data may already be waiting.
bool readBudgetSpent(BIO* socketBio) { return stateOf(socketBio).readBudget == 0; }

std::string drainErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

NetworkError sslFailure(std::string_view what, int sslError) {
  // Saved first because draining the queue and building strings may overwrite errno.
  const int savedErrno = errno;
  std::string detail = drainErrors();
  std::string text(what);
  text += " failed";
  if (!detail.empty()) text += ": " + detail;
  if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
    return NetworkError{std::error_code(savedErrno, std::generic_category()), text};
  }
  // Reached for SSL_ERROR_SYSCALL when errno was 0, so "TLS read" with an empty queue gives "TLS
  // read failed: connection closed by peer".
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
    return NetworkError{std::make_error_code(std::errc::connection_reset), text + ": connection closed by peer"};
  }
  return NetworkError{std::make_error_code(std::errc::protocol_error), text};
}

}  // namespace velorine::protocol::tls
