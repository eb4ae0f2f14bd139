#pragma once

#include <memory>
#include <vector>

#include "base/expected.h"
#include "protocol/credential.h"
#include "protocol/transport.h"

struct ssl_ctx_st;
struct ssl_st;

namespace velorine::protocol {

// The TLS configuration of the listener, built once from the registry's credentials: TLS 1.2 only, the
// single cipher suite TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8), one pre-shared key per credential chosen
// by the identity the client offers, no certificate, no session tickets and no session cache. An identity it
// does not know fails the handshake exactly as a wrong key does, with the same alert.
//
// The keys are copied into a private snapshot when the context is built, so the handshake callback never
// sees the registry change under it; a registry change builds a new context. Each TLS connection holds the
// context it was accepted with for as long as it lives.
class TlsServerContext {
 public:
  using Result = base::Expected<std::shared_ptr<const TlsServerContext>, NetworkError>;

  // Fails with OpenSSL's reason when it refuses the configuration (out of memory, say). When two credentials
  // share an identity the first one counts.
  static Result create(const std::vector<Credential>& credentials);
  ~TlsServerContext();

  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  ssl_ctx_st* native() const { return context_; }
  // Number of distinct identities the context accepts.
  std::size_t keyCount() const;

 private:
  struct Snapshot;
  TlsServerContext();
  static unsigned int choosePreSharedKey(ssl_st* ssl, const char* identity, unsigned char* psk,
                                         unsigned int maxLength);

  ssl_ctx_st* context_ = nullptr;
  std::unique_ptr<Snapshot> snapshot_;
};

// The listener's TLS parameters for the registry's current credentials (pairing code first, then one per
// paired phone). Called on every (re)start of the listener.
inline TlsServerContext::Result tlsParameters(const std::vector<Credential>& credentials) {
  return TlsServerContext::create(credentials);
}

}  // namespace velorine::protocol
