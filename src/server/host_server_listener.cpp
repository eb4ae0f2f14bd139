// The listener and its service advertisement: built from the registry's credentials on every start and
// registry change, retried while its address is in use.

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include "base/thread_affinity.h"
#include "protocol/localization.h"
#include "server/device_registry.h"
#include "server/host_server.h"

namespace velorine::server {

std::optional<protocol::NetworkError> HostServer::startListener(int attempt) {
  base::assertOnQueue(*queue_);
  // The old listener stays in listener_ until a new one replaces it: while it is there, sharing is on.
  if (listener_) listener_->cancel();
  if (advertiser_) advertiser_->stop();

  if (!services_.makeListener) return protocol::NetworkError{std::make_error_code(std::errc::not_supported), "no listener"};
  auto made = services_.makeListener(services_.registry->credentials(), port_);
  if (!made) return made.error();
  auto listener = std::move(made.value());
  // Asked for any port, the server keeps the one it got across rebuilds: phones that found it reach it.
  if (port_ == 0) port_ = listener->port();

  if (services_.makeAdvertiser) {
    if (!advertiser_) {
      advertiser_ = services_.makeAdvertiser([weak = weak_from_this()](const AdvertiserEvent& event) {
        if (auto self = weak.lock()) self->advertiserEvent(event);
      });
    }
    advertiser_->start({macName_,
                        std::string(protocol::kServiceType),
                        listener->port(),
                        {{"id", macIDForTXT_}, {"v", std::to_string(protocol::kProtocolVersion)}}});
  }

  const std::weak_ptr<Listener> weakListener = listener;
  // Reports of a listener that is no longer the current one are dropped.
  auto current = [weak = weak_from_this(), weakListener]() -> std::shared_ptr<HostServer> {
    auto self = weak.lock();
    auto listener = weakListener.lock();
    return self && listener && listener == self->listener_ ? self : nullptr;
  };
  listener->start({
      .ready =
          [current] {
            if (auto self = current(); self && self->hooks_.onListenerState) {
              self->main_->post([hook = self->hooks_.onListenerState] { hook(std::nullopt); });
            }
          },
      .connection =
          [weak = weak_from_this()](std::shared_ptr<protocol::Transport> transport) {
            if (auto self = weak.lock()) self->accept(std::move(transport));
          },
      .failed =
          [current, attempt, port = port_](const protocol::NetworkError& error) {
            if (auto self = current()) self->listenerFailed(error, attempt, port);
          },
  });
  listener_ = std::move(listener);
  return std::nullopt;
}

void HostServer::stopListener() {
  base::assertOnQueue(*queue_);
  if (auto listener = std::exchange(listener_, nullptr)) listener->cancel();
  if (advertiser_) advertiser_->stop();
}

void HostServer::listenerFailed(const protocol::NetworkError& error, int attempt, std::uint16_t port) {
  base::assertOnQueue(*queue_);
  if (error.code == std::errc::address_in_use && attempt < kListenerRetries) {
    // The server is held for the wait, the listener is not: a stop or a new listener meanwhile ends the
    // retries.
    queue_->postAfter(kListenerRetryDelay, [self = shared_from_this(), listener = std::weak_ptr(listener_), attempt] {
      self->retryListener(listener, attempt);
    });
    return;
  }
  reportListenerProblem(protocol::interfaceText("Listener stopped: %@. Make sure port %@ is available.",
                                                {error.description(), std::to_string(port)}));
}

void HostServer::retryListener(const std::weak_ptr<Listener>& listener, int attempt) {
  base::assertOnQueue(*queue_);
  const auto expected = listener.lock();
  if (!expected || expected != listener_) return;
  // Here the port is bound when the listener is made, so an address still in use shows up now rather than
  // as the new listener's failure; it counts as that attempt's failure.
  if (auto error = startListener(attempt + 1)) listenerFailed(*error, attempt + 1, port_);
}

void HostServer::reportListenerProblem(std::string text) {
  log(text);
  if (hooks_.onListenerState) main_->post([hook = hooks_.onListenerState, text = std::move(text)] { hook(text); });
}

void HostServer::registryChanged() {
  base::assertOnQueue(*queue_);
  if (!listener_) return;

  if (auto error = startListener(0)) {
    if (error->code == std::errc::address_in_use) {
      listenerFailed(*error, 0, port_);
    } else {
      reportListenerProblem(protocol::interfaceText("Could not restart listener: %@", {error->description()}));
    }
  }

  if (pendingDisconnect_ && !services_.registry->device(pendingDisconnect_->device)) cancelPendingDisconnect();

  for (const auto& [id, entry] : std::map(auxiliary_)) {
    if (services_.registry->device(entry.deviceID)) continue;
    entry.connection->cancel();
    files_.closeTransfer(id);
    auxiliary_.erase(id);
  }

  // A client without its challenge has been told already (by an earlier change, or when it spoke after
  // its phone was removed) and is only waiting for that message to be written: it gets no second one.
  if (clientDeviceID_ && client_ && challenges_.contains(client_->id) &&
      !services_.registry->device(clientDeviceID_)) {
    // Exactly one error: the challenge goes, so whatever the phone still sends is not answered again.
    challenges_.erase(client_->id);
    send(*client_, protocol::server::Error{std::string(kClientUnpaired)});
    cutAfterSending(client_->connection);
  }
}

void HostServer::leavePending(ConnectionId id) {
  base::assertOnQueue(*queue_);
  const auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Link& link) { return link.id == id; });
  if (it == pending_.end()) return;
  it->connection->limitReceived(std::nullopt);
  pending_.erase(it);
}

void HostServer::advertiserEvent(const AdvertiserEvent& event) {
  base::assertOnQueue(*queue_);
  switch (event.kind) {
    case AdvertiserEvent::Kind::registered:
      break;
    case AdvertiserEvent::Kind::renamed:
      logLocalized("The name %@ is taken on the network; announced as %@.", {event.previousName, event.name});
      break;
    case AdvertiserEvent::Kind::unavailable:
      logLocalized("No mDNS daemon is running; phones can find this computer once one starts.", {});
      break;
    case AdvertiserEvent::Kind::failed:
      logLocalized("Could not announce this computer on the network: %@", {event.description});
      break;
  }
}

}  // namespace velorine::server
