/*
 * Opens a TLS listening socket for a set of credentials and passes what happens on it to the
 * handlers given to start(). The factory builds the TLS parameters first, so credentials that fail
 * there return an error before a socket is opened. The callbacks look the handlers up when they
 * are called, which is how cancel() silences them.
 */
#include "server/tls_server_listener.h"

#include <utility>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "base/serial_queue.h"
#include "base/thread_affinity.h"
#include "protocol/tls_context.h"
#include "protocol/tls_listener.h"

namespace velorine::server {
namespace {

class TlsServerListener final : public Listener, public std::enable_shared_from_this<TlsServerListener> {
 public:
  TlsServerListener(std::shared_ptr<base::SerialQueue> queue, std::shared_ptr<protocol::TlsListener> listener)
      : queue_(std::move(queue)), listener_(std::move(listener)) {}

  void start(Handlers handlers) override {
    base::assertOnQueue(*queue_);
    handlers_ = std::move(handlers);
    // The callbacks go to the listener this object owns, so a shared pointer in them could keep
    // both alive; with the weak one a call that comes too late does nothing.
    listener_->onTransport([weak = weak_from_this()](std::shared_ptr<protocol::TlsTransport> transport) {
      if (auto self = weak.lock(); self && self->handlers_.connection) self->handlers_.connection(std::move(transport));
    });
    listener_->onFailure([weak = weak_from_this()](const protocol::NetworkError& error) {
      if (auto self = weak.lock(); self && self->handlers_.failed) self->handlers_.failed(error);
    });
    // The socket was bound when it was made; ready is told on the queue, after start() returned.
    queue_->post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->handlers_.ready) self->handlers_.ready();
    });
  }

  void cancel() override {
    base::assertOnQueue(*queue_);
    // Emptied before stop(), so that a ready still queued by start(), or anything reported while
    // stopping, finds no handler.
    handlers_ = {};
    listener_->stop();
  }

  std::uint16_t port() const override { return listener_->port(); }

 private:
  std::shared_ptr<base::SerialQueue> queue_;
  std::shared_ptr<protocol::TlsListener> listener_;
  Handlers handlers_;
};

}  // namespace

ListenerFactory tlsListenerFactory(std::shared_ptr<base::SerialQueue> queue) {
  return [queue = std::move(queue)](const std::vector<protocol::Credential>& credentials, std::uint16_t port)
             -> base::Expected<std::shared_ptr<Listener>, protocol::NetworkError> {
    base::assertOnQueue(*queue);
    auto tls = protocol::tlsParameters(credentials);
    if (!tls) return base::Unexpected{tls.error()};
    auto listener = protocol::TlsListener::create(queue->context(), std::move(tls.value()));
    // Every address of both families; IPv4 alone where the system has no IPv6.
    auto error = listener->listen(asio::ip::address_v6::any(), port);
    // Only a missing address family leads to the second try; a port already in use, for example,
    // is returned as the error it is.
    if (error && error->code == asio::error::address_family_not_supported) {
      error = listener->listen(asio::ip::address_v4::any(), port);
    }
    if (error) return base::Unexpected{std::move(*error)};
    // Must be owned by a shared pointer: weak_from_this() in start() would otherwise be empty and
    // no handler would run.
    return std::shared_ptr<Listener>(std::make_shared<TlsServerListener>(queue, std::move(listener)));
  };
}

}  // namespace velorine::server
