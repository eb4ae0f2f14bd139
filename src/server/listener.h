#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/expected.h"
#include "protocol/credential.h"
#include "protocol/transport.h"

namespace velorine::server {

// The server's listening socket, seen from the server. The program's one is TLS 1.2 with pre-shared keys
// (tlsListenerFactory); tests script it.
//
// Contract (the server relies on each point):
// - A factory makes it on the server queue, already bound to its port: a port that is taken is an error of
//   the factory, never a later event.
// - After start(), every handler runs on the server queue and never from inside start() or cancel():
//   `ready` once, `connection` for each peer whose TLS handshake completed with one of the listener's
//   credentials, and `failed` at most once, after which the listener accepts nothing more.
// - cancel() stops accepting and frees the port; no handler is called after it. Connections already handed
//   over are left alone.
class Listener {
 public:
  struct Handlers {
    std::function<void()> ready;
    std::function<void(std::shared_ptr<protocol::Transport>)> connection;
    std::function<void(const protocol::NetworkError&)> failed;
  };

  virtual ~Listener() = default;

  virtual void start(Handlers handlers) = 0;
  virtual void cancel() = 0;
  // The bound port: what port 0 became.
  virtual std::uint16_t port() const = 0;
};

// Makes a listener on `port` that accepts exactly these credentials (the registry's snapshot).
using ListenerFactory = std::function<base::Expected<std::shared_ptr<Listener>, protocol::NetworkError>(
    const std::vector<protocol::Credential>& credentials, std::uint16_t port)>;

}  // namespace velorine::server
