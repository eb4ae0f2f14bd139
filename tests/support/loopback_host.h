#pragma once

// The host's side of one phone connection, for tests and benchmarks: a TLS listener on a free loopback port
// of `queue`, each accepted transport wrapped in a FramedConnection whose events go to the given handler on
// the queue. The latest connection is kept; going away cancels it and stops the listener.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/serial_queue.h"
#include "protocol/credential.h"
#include "protocol/framed_connection.h"
#include "protocol/tls_listener.h"

namespace velorine::testing {

class LoopbackHost {
 public:
  LoopbackHost(base::SerialQueue& queue, std::vector<protocol::Credential> credentials,
               protocol::FramedConnection::EventHandler onEvent);
  ~LoopbackHost();
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  std::uint16_t port() const { return port_; }
  // The latest connection, or null; on the queue only.
  protocol::FramedConnection* connection() const { return connection_.get(); }

 private:
  base::SerialQueue& queue_;
  std::shared_ptr<protocol::TlsListener> listener_;
  std::shared_ptr<protocol::FramedConnection> connection_;
  std::uint16_t port_ = 0;
};

}  // namespace velorine::testing
