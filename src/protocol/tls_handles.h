#pragma once

// Owning handles for the OpenSSL objects the TLS code uses, and the translation of OpenSSL's error queue
// into NetworkError. Internal to the protocol library; public headers only forward-declare these types.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/transport.h"

namespace velorine::protocol::tls {

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextHandle = std::unique_ptr<SSL_CTX, SslContextDeleter>;
using SslHandle = std::unique_ptr<SSL, SslDeleter>;

// A BIO over a connected, non-blocking socket that it does not own. Unlike OpenSSL's socket BIO it writes
// with MSG_NOSIGNAL, so a peer that has gone away yields EPIPE instead of killing the process. It answers
// BIO_CTRL_EOF once a read saw the end of the stream, which SSL_OP_IGNORE_UNEXPECTED_EOF relies on. The
// transport reads through it and writes through the buffer BIO below; the test client (the phone's side)
// writes through it too.
BIO* newSocketBio(int fd);
// Lets a socket BIO read at most `bytes` more from its socket; past that its reads answer "try again" as if
// the socket were empty, so that one SSL_read, which otherwise goes on for as long as records arrive, does
// a bounded amount of work. SIZE_MAX lifts the bound.
void setReadBudget(BIO* socketBio, std::size_t bytes);
bool readBudgetSpent(BIO* socketBio);

// A write-only BIO that appends everything OpenSSL writes to `sink`, which must outlive it. Writes never
// block or fail, so the caller decides when the encrypted bytes go to the socket, and in what amounts.
BIO* newBufferBio(base::Bytes* sink);

// Empties the thread's OpenSSL error queue into one line of text ("" when it was empty).
std::string drainErrors();

// The error behind a failed SSL call: `what` names the step ("TLS handshake", "TLS read", ...).
NetworkError sslFailure(std::string_view what, int sslError);

}  // namespace velorine::protocol::tls
