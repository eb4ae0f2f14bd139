/*
 * Builds and tears down a TLS listener and its accepted connection inside queue_.sync, so the
 * callback that replaces connection_ cannot run alongside the destructor.
 */
#include "support/loopback_host.h"

#include <utility>

#include <asio/ip/address_v4.hpp>

namespace velorine::testing {

LoopbackHost::LoopbackHost(base::SerialQueue& queue, std::vector<protocol::Credential> credentials,
                           protocol::FramedConnection::EventHandler onEvent)
    : queue_(queue) {
  queue_.sync([&] {
    listener_ = protocol::TlsListener::create(queue_.context(), protocol::TlsServerContext::create(std::move(credentials)).value());
    listener_->onTransport([this, onEvent = std::move(onEvent)](std::shared_ptr<protocol::TlsTransport> transport) {
      connection_ = protocol::FramedConnection::create(std::move(transport), queue_);
      connection_->setEventHandler(onEvent);
      connection_->start();
    });
    // Port 0 lets the system pick a free port, so the port can be read only after this call.
    listener_->listen(asio::ip::address_v4::loopback(), 0);
    port_ = listener_->port();
  });
}

LoopbackHost::~LoopbackHost() {
  queue_.sync([&] {
    if (connection_) {
      // Cleared before cancel, so that the cancellation is not reported to the test's handler.
      connection_->setEventHandler(nullptr);
      connection_->cancel();
    }
    listener_->stop();
    connection_.reset();
    listener_.reset();
  });
}

}  // namespace velorine::testing
