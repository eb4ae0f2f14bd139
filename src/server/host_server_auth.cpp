#include <algorithm>

#include "base/thread_affinity.h"
#include "protocol/coding.h"
#include "server/device_registry.h"
#include "server/host_server.h"

namespace velorine::server {
namespace {

constexpr std::string_view kAuxiliaryRevoked = "Aktarım izni kaldırıldı.";
constexpr std::string_view kVersionMismatch =
    "Mac ve iPhone farklı protokol sürümleri kullanıyor. İki uygulamayı da güncelle.";
constexpr std::string_view kHelloRefused =
    "Bu iPhone'un eşleştirmesi Mac'te kaldırılmış. Mac'teki yeni QR kodunu okut.";
constexpr std::string_view kPairRefused =
    "Eşleştirme kodu geçersiz veya daha önce kullanılmış. Mac'teki yeni QR kodunu okut.";
constexpr std::string_view kShareRefused = "Mac'e gönder oturumu doğrulanamadı.";

}  // namespace

void HostServer::handle(const Link& from, base::ByteView payload) {
  base::assertOnQueue(*queue_);
  // A connection without a challenge was refused, replaced as the client, or has closed: its frames are
  // dropped unanswered.
  if (!challenges_.contains(from.id)) return;
  if (isClient(from.id)) {
    if (!services_.registry->device(clientDeviceID_)) {
      remoteInput_.releaseAll();
      reject(std::string(kClientUnpaired), from);
      return;
    }
    // Before decoding: a frame that does not decode still shows that the phone is alive.
    lastHeard_ = queue_->now();
  }
  auto decoded = protocol::sharedDecoder().decode<protocol::ClientMessage>(payload);
  if (!decoded) {
    // The decoder's description stays out of the log: it may quote typed text or a password.
    logLocalized("Skipped an unrecognized message.", {});
    return;
  }
  if (const auto it = auxiliary_.find(from.id); it != auxiliary_.end()) {
    auxiliaryHeard_.insert_or_assign(from.id, queue_->now());
    if (!services_.registry->device(it->second.deviceID) || !inputAllowed()) {
      reject(std::string(kAuxiliaryRevoked), from);
      return;
    }
    dispatch(from, protocol::ConnectionKind::auxiliary, std::move(decoded.value()));
    return;
  }
  dispatch(from, isClient(from.id) ? protocol::ConnectionKind::client : protocol::ConnectionKind::pending,
           std::move(decoded.value()));
}

void HostServer::handleHello(const Link& from, const protocol::client::Hello& hello) {
  base::assertOnQueue(*queue_);
  if (hello.version != protocol::kProtocolVersion) {
    reject(std::string(kVersionMismatch), from);
    return;
  }
  const auto device = services_.registry->authenticate(hello.deviceID, hello.proof, challenges_.at(from.id));
  if (!device) {
    reject(std::string(kHelloRefused), from);
    return;
  }
  promoteToClient(from);
  cancelPendingDisconnect();
  lastHeard_ = queue_->now();
  clientDeviceID_ = device->id;
  clientName_ = hello.deviceName;
  if (hooks_.onClientChanged) {
    main_->post([hook = hooks_.onClientChanged, name = hello.deviceName] { hook(name); });
  }
  stream_.sendWelcome();
  stream_.start();
  pointer_.start();
  if (hooks_.hostInfo) {
    auto info = hooks_.hostInfo(keyboardLayout_);
    sendToClient(info);
  }
  sendToClient(protocol::server::Privacy{privacy_.active(), std::nullopt});
  lockMonitor_.start();
}

void HostServer::handlePair(const Link& from, const protocol::client::Pair& pair) {
  base::assertOnQueue(*queue_);
  // The phone is told it is paired only once the keychain holds the pairing: a pairing the next start
  // forgot would leave the phone with a key that no longer works and make the code it used current again.
  auto saved = [weak = weak_from_this(), id = from.id](bool landed) {
    if (const auto self = weak.lock()) {
      self->onQueue([id, landed](HostServer& server) { server.pairingSettled(id, landed); });
    }
  };
  const auto device = services_.registry->pair(pair.deviceName, pair.pairingID, pair.proof, challenges_.at(from.id),
                                               std::move(saved));
  if (!device) {
    reject(std::string(kPairRefused), from);
    return;
  }
  auto limit = queue_->postAfter(kPairingSaveLimit, [weak = weak_from_this(), id = from.id] {
    const auto self = weak.lock();
    if (!self || !self->pairings_.contains(id)) return;
    self->log("A phone's pairing was refused: the keychain did not save it in time.");
    self->pairingSettled(id, false);
  });
  pairings_.insert_or_assign(from.id, PendingPairing{from, *device, pair.deviceName, std::move(limit)});
}

void HostServer::pairingSettled(ConnectionId id, bool saved) {
  base::assertOnQueue(*queue_);
  const auto it = pairings_.find(id);
  if (it == pairings_.end()) return;  // settled already: saved after its time ran out, or the other way round
  PendingPairing pairing = std::move(it->second);
  pairings_.erase(it);
  pairing.limit.cancel();
  // A connection without a challenge was refused, has closed or the server stopped: its phone never hears.
  const bool listening = challenges_.contains(id);
  if (saved && listening) {
    // The connection stays pending with its challenge: a hello on it makes it the client, or the pending
    // timeout ends it.
    send(pairing.link, protocol::server::Paired{pairing.device.id, pairing.device.key});
    logLocalized("Paired with %@.", {pairing.name});
    return;
  }
  if (listening) reject(std::string(kPairRefused), pairing.link);
  // Nobody holds its key. The code it used stays used up.
  services_.registry->remove(pairing.device.id);
}

void HostServer::handleShareHello(const Link& from, const protocol::client::ShareHello& hello) {
  base::assertOnQueue(*queue_);
  const bool accepted = hello.version == protocol::kProtocolVersion && inputAllowed() &&
                        auxiliary_.size() < kMaxAuxiliaryConnections &&
                        services_.registry->authenticate(hello.deviceID, hello.proof, challenges_.at(from.id));
  if (!accepted) {
    reject(std::string(kShareRefused), from);
    return;
  }
  leavePending(from.id);
  auxiliary_.insert_or_assign(from.id, Auxiliary{from.connection, hello.deviceID});
  auxiliaryHeard_.insert_or_assign(from.id, queue_->now());
  send(from, protocol::server::Welcome{protocol::kProtocolVersion, macName_, 0, 0, true, true});
}

void HostServer::promoteToClient(const Link& link) {
  base::assertOnQueue(*queue_);
  leavePending(link.id);
  if (isClient(link.id)) return;
  if (client_) {
    // The old connection is silenced before it is cut: it must deliver no `closed` event, which would arm
    // the disconnect action for a phone that is right here. Its table entries are cleared now, since that
    // event would have done it.
    const Link old = *client_;
    challenges_.erase(old.id);
    old.connection->setEventHandler(nullptr);
    old.connection->cancel();
    files_.removeScreenshot(old.id);
    auxiliary_.erase(old.id);
    auxiliaryHeard_.erase(old.id);
    dropClient();
  }
  client_ = link;
}

void HostServer::reject(std::string message, const Link& link) {
  base::assertOnQueue(*queue_);
  challenges_.erase(link.id);
  send(link, protocol::server::Error{std::move(message)});
  // Nothing it sends from now on is answered: its read buffers go back at once, it no longer counts as
  // pending, and it waits among the refused, which are bounded like the pending ones.
  link.connection->releaseIdleBuffers();
  std::erase_if(pending_, [&](const Link& entry) { return entry.id == link.id; });
  if (std::any_of(refused_.begin(), refused_.end(), [&](const Link& entry) { return entry.id == link.id; })) return;
  if (refused_.size() >= kMaxRefusedConnections) cutRefused(refused_.front().id);
  refused_.push_back(link);
  queue_->postAfter(kRejectDelay, [weak = weak_from_this(), id = link.id] {
    if (auto self = weak.lock()) self->cutRefusedAfterSending(id);
  });
}

void HostServer::cutRefusedAfterSending(ConnectionId id) {
  base::assertOnQueue(*queue_);
  const auto it = std::find_if(refused_.begin(), refused_.end(), [id](const Link& entry) { return entry.id == id; });
  if (it == refused_.end()) return;
  auto cut = [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->cutRefused(id);
  };
  it->connection->afterSending(cut);
  queue_->postAfter(kRejectFlushLimit, cut);
}

void HostServer::cutRefused(ConnectionId id) {
  base::assertOnQueue(*queue_);
  const auto it = std::find_if(refused_.begin(), refused_.end(), [id](const Link& entry) { return entry.id == id; });
  if (it == refused_.end()) return;
  const auto connection = it->connection;
  refused_.erase(it);
  connection->cancel();
}

void HostServer::cutAfterSending(const std::shared_ptr<PeerConnection>& connection) {
  base::assertOnQueue(*queue_);
  auto cut = [connection, done = std::make_shared<bool>(false)] {
    if (std::exchange(*done, true)) return;
    connection->cancel();
  };
  connection->afterSending(cut);
  queue_->postAfter(kRejectFlushLimit, cut);
}

bool HostServer::isAuthorized(ConnectionId connection) const {
  base::assertOnQueue(*queue_);
  if (isClient(connection)) return services_.registry->device(clientDeviceID_).has_value();
  const auto it = auxiliary_.find(connection);
  return it != auxiliary_.end() && services_.registry->device(it->second.deviceID).has_value();
}

}  // namespace velorine::server
