#include "protocol/tls_context.h"

#include <openssl/crypto.h>

#include <cstring>
#include <map>
#include <string>

#include "base/bytes.h"
#include "protocol/constants.h"
#include "protocol/tls_handles.h"

namespace velorine::protocol {

struct TlsServerContext::Snapshot {
  std::map<std::string, base::Bytes, std::less<>> keys;
  // Given to an identity nobody holds, so that the handshake fails where a wrong key fails (the peer's
  // Finished does not verify: bad_record_mac) instead of with unknown_psk_identity, which would tell a
  // peer which identities exist. Nobody knows it, so it opens nothing.
  base::Bytes decoy = base::secureRandomBytes(kKeyLength);

  ~Snapshot() {
    for (auto& [identity, key] : keys) OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(decoy.data(), decoy.size());
  }
};

namespace {

// How much OpenSSL pulls from the socket per read: several records at once for large frames.
constexpr std::size_t kTlsReadBuffer = 256 * 1024;

base::Unexpected<NetworkError> failure(const char* what) {
  return {NetworkError{{}, std::string(what) + ": " + tls::drainErrors()}};
}

}  // namespace

// Called by OpenSSL during the handshake with the identity the client offered. Returns the key's length
// (the decoy's for an identity it does not know), or 0 to refuse the handshake.
unsigned int TlsServerContext::choosePreSharedKey(SSL* ssl, const char* identity, unsigned char* psk,
                                                  unsigned int maxLength) {
  const auto* snapshot = static_cast<const Snapshot*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (snapshot == nullptr) return 0;
  const base::Bytes* key = &snapshot->decoy;
  if (identity != nullptr) {
    const auto it = snapshot->keys.find(std::string_view(identity));
    if (it != snapshot->keys.end() && !it->second.empty()) key = &it->second;
  }
  if (key->size() > maxLength) return 0;
  std::memcpy(psk, key->data(), key->size());
  return static_cast<unsigned int>(key->size());
}

TlsServerContext::TlsServerContext() : snapshot_(std::make_unique<Snapshot>()) {}

TlsServerContext::~TlsServerContext() { SSL_CTX_free(context_); }

std::size_t TlsServerContext::keyCount() const { return snapshot_->keys.size(); }

TlsServerContext::Result TlsServerContext::create(const std::vector<Credential>& credentials) {
  // Built again whenever a phone pairs, so a refusal is answered like any other failure of a restart.
  std::shared_ptr<TlsServerContext> result(new TlsServerContext());
  for (const auto& credential : credentials) result->snapshot_->keys.emplace(credential.identity, credential.key);

  tls::SslContextHandle context(SSL_CTX_new(TLS_server_method()));
  if (!context) return failure("cannot create the TLS context");
  SSL_CTX* ctx = context.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return failure("cannot restrict TLS to version 1.2");
  }
  if (SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256") != 1) return failure("cannot select the cipher suite");
  if (SSL_CTX_set_ciphersuites(ctx, "") != 1) return failure("cannot clear the TLS 1.3 cipher suites");
  // No resumption of any kind: every connection proves its key afresh.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Pull whole socket reads into OpenSSL's buffer instead of one record header at a time.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBuffer);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_psk_server_callback(ctx, choosePreSharedKey);
  if (SSL_CTX_set_app_data(ctx, result->snapshot_.get()) != 1) return failure("cannot attach the key snapshot");

  result->context_ = context.release();
  return std::shared_ptr<const TlsServerContext>(std::move(result));
}

}  // namespace velorine::protocol
