/*
 * Takes in new connections and follows each until it closes. A transport is wrapped as a framed
 * peer connection, joins the bounded pending_ list with its own random challenge, and is started;
 * its events then come back through connectionEvent, keyed by connection id. Ready sends the
 * challenge, Control goes to the message handler, and Closed clears whatever the id still holds.
 * All of this state belongs to the server queue.
 */
#include <algorithm>

#include "base/thread_affinity.h"
#include "server/device_registry.h"
#include "server/host_server.h"

namespace velorine::server {

void HostServer::accept(std::shared_ptr<protocol::Transport> transport) {
  accept(makeFramedPeerConnection(std::move(transport), *queue_));
}

void HostServer::accept(std::shared_ptr<PeerConnection> connection) {
  base::assertOnQueue(*queue_);
  const Link link{nextConnectionId_++, std::move(connection)};
  // New links go in at the back, so the front is the oldest. Evicting before the insert keeps the
  // list at kMaxPendingConnections or below.
  if (pending_.size() >= kMaxPendingConnections) {
    // Forgotten at once, so that its own closed event, whenever it comes, finds nothing to undo.
    const Link oldest = pending_.front();
    pending_.erase(pending_.begin());
    challenges_.erase(oldest.id);
    oldest.connection->cancel();
  }
  // Holds until leavePending lifts the limit.
  link.connection->limitReceived(kPendingReceiveLimit);
  pending_.push_back(link);
  // Stored before start(), because the Ready event looks the challenge up by id and sends nothing
  // when it is missing.
  challenges_.insert_or_assign(link.id, randomKeyBytes());
  // The connection keeps its handler, so the handler must not keep the connection.
  link.connection->setEventHandler(
      [weak = weak_from_this(), connection = std::weak_ptr(link.connection), id = link.id](PeerConnection::Event event) {
        auto self = weak.lock();
        auto strong = connection.lock();
        if (self && strong) self->connectionEvent(Link{id, std::move(strong)}, std::move(event));
      });
  link.connection->start();
  // Never cancelled: ids count up, so a timer firing after its link left pending_ finds no match.
  queue_->postAfter(kPendingTimeout, [weak = weak_from_this(), id = link.id] {
    if (auto self = weak.lock()) self->pendingTimeout(id);
  });
}

void HostServer::pendingTimeout(ConnectionId id) {
  base::assertOnQueue(*queue_);
  // A phone that paired but has not said hello yet is still pending, and is cut like any other.
  const auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Link& link) { return link.id == id; });
  // Only cancels; the entry itself goes in connectionClosed.
  if (it != pending_.end()) it->connection->cancel();
}

void HostServer::connectionEvent(const Link& link, PeerConnection::Event event) {
  base::assertOnQueue(*queue_);
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, protocol::FramedConnection::Ready>) {
          if (const auto it = challenges_.find(link.id); it != challenges_.end()) {
            send(link, protocol::server::AuthenticationChallenge{it->second});
          }
        } else if constexpr (std::is_same_v<E, protocol::FramedConnection::Control>) {
          handle(link, e.payload);
        } else if constexpr (std::is_same_v<E, protocol::FramedConnection::Closed>) {
          connectionClosed(link, e.error);
        }
        // Video: the phone never sends any.
      },
      event);
}

void HostServer::connectionClosed(const Link& link, const std::optional<protocol::ConnectionError>& error) {
  base::assertOnQueue(*queue_);
  files_.connectionEnded(link.id);
  auxiliary_.erase(link.id);
  auxiliaryHeard_.erase(link.id);
  challenges_.erase(link.id);
  std::erase_if(refused_, [&](const Link& entry) { return entry.id == link.id; });
  if (isClient(link.id)) {
    if (error) logLocalized("Connection closed: %@", {error->description()});
    // Copied first, since dropClient clears the field and clientEnded needs the id to schedule the
    // disconnect action.
    const auto deviceID = clientDeviceID_;
    client_.reset();
    dropClient();
    clientEnded(deviceID);
    return;
  }
  std::erase_if(pending_, [&](const Link& entry) { return entry.id == link.id; });
}

void HostServer::dropClient() {
  base::assertOnQueue(*queue_);
  for (auto* concern : concerns_) concern->clientLeft();
  clientDeviceID_.reset();
  // The name marks a client the hook should hear about, so a second call posts nothing.
  if (clientName_) {
    clientName_.reset();
    if (hooks_.onClientChanged) main_->post([hook = hooks_.onClientChanged] { hook(std::nullopt); });
  }
}

}  // namespace velorine::server
