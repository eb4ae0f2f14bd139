/*
 * Assembles the server from its services and concerns, runs its start and stop, and carries
 * messages to the phone and log lines to the host application. The remote-input switch and the
 * capture target are stored under the mutex before the reaction is posted to the server queue, so
 * readers may see a new value before the server has acted on it. start() and stop() instead wait
 * for their part on the queue. Outgoing messages are encoded here and go to a link, to the
 * connection with a given id, or to the client.
 */
#include "server/host_server.h"

#include <stdexcept>

#include "base/thread_affinity.h"
#include "control/privacy_shield.h"
#include "protocol/localization.h"
#include "protocol/message_sender.h"
#include "server/device_registry.h"
#include "workspace/window_arranger.h"

namespace velorine::server {

std::shared_ptr<HostServer> HostServer::create(Services services) {
  if (!services.queue || !services.main || !services.registry || !services.input || !services.cursor ||
      !services.makeTransfer || !services.makeListener) {
    throw std::invalid_argument(
        "HostServer needs its queues, the registry, the input sink, the cursor and its two factories");
  }
  // Filled in before construction, because the services are const once stored and the stream
  // concern receives this function in the constructor.
  if (!services.startCapture) {
    services.startCapture = [](const std::shared_ptr<streaming::ScreenStreamer>& streamer,
                               streaming::CaptureSource source, streaming::ScreenStreamer::StartCompletion done) {
      streamer->start(std::move(source), std::move(done));
    };
  }
  std::shared_ptr<HostServer> server(new HostServer(std::move(services)));
  // A separate step after construction: weak_from_this() gives an empty pointer until a shared_ptr
  // owns the server.
  server->installHandlers();
  return server;
}

// Members are built in the header's declaration order, not in the order of this list. A concern
// that is handed another one, as quick_ is handed files_ and window_, must therefore stay declared
// after it.
HostServer::HostServer(Services services)
    : services_(std::move(services)),
      queue_(services_.queue),
      main_(services_.main),
      lastHeard_(queue_->now()),
      files_(*this, services_.makeTransfer, services_.receiveDirectory),
      clipboard_(*this, services_.clipboard),
      window_(*this, services_.windows),
      lockMonitor_(*this, services_.screenLock, services_.isTrusted),
      stream_(*this, services_.makeStreamer, services_.startCapture, services_.input, window_),
      pointer_(*this, services_.cursor),
      remoteInput_(*this,
                   {services_.input, services_.session, services_.isTrusted, services_.dockApplicationAtPoint},
                   stream_, pointer_, window_),
      privacy_(*this, services_.privacy, stream_, remoteInput_),
      quick_(*this, services_.quickControl, files_, window_),
      concerns_{&files_, &clipboard_, &window_, &lockMonitor_, &stream_, &pointer_, &remoteInput_, &privacy_, &quick_} {}

HostServer::~HostServer() = default;

void HostServer::installHandlers() {
  // The registry calls this on whatever thread changed it, after its own lock is released.
  services_.registry->setOnChange([weak = weak_from_this()] {
    // Held weakly because the server owns the registry and the registry keeps this handler; a
    // strong pointer would close a cycle and neither would be freed.
    if (auto self = weak.lock()) self->onQueue([](HostServer& server) { server.registryChanged(); });
  });
  privacy_.installHandlers();
}

void HostServer::setHooks(Hooks hooks) { hooks_ = std::move(hooks); }

// ---- the three values under the lock ----

bool HostServer::inputAllowed() const {
  std::lock_guard guard(lock_);
  return inputAllowed_;
}

void HostServer::setInputAllowed(bool allowed) {
  {
    std::lock_guard guard(lock_);
    inputAllowed_ = allowed;
  }
  // The value travels with the hop, so off followed quickly by on still ends the receiving
  // transfers. The status reads the switch afresh, so both messages may then say on.
  onQueue([allowed](HostServer& server) { server.inputAllowedChanged(allowed); });
}

std::optional<HostServer::Target> HostServer::target() const {
  std::lock_guard guard(lock_);
  return target_;
}

void HostServer::setTarget(std::optional<Target> target) {
  {
    std::lock_guard guard(lock_);
    target_ = std::move(target);
  }
  onQueue([](HostServer& server) { server.stream_.targetChanged(); });
}

std::int64_t HostServer::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

// ---- what the host application pushes ----

void HostServer::inputAllowedChanged(bool allowed) {
  base::assertOnQueue(*queue_);
  if (!allowed) {
    remoteInput_.switchedOff();
    files_.switchedOff();
  }
  sendStatus();
}

void HostServer::sendQuickReply(protocol::QuickReply reply) {
  onQueue([reply = std::move(reply)](HostServer& server) mutable {
    server.quick_.deliverUnrequested(std::move(reply));
  });
}

void HostServer::updateKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout) {
  onQueue([layout = std::move(layout)](HostServer& server) mutable { server.applyKeyboardLayout(std::move(layout)); });
}

void HostServer::applyKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout) {
  base::assertOnQueue(*queue_);
  if (layout == keyboardLayout_) return;
  // Kept even when no client is identified or no hook can build the message; only the sending
  // depends on those.
  keyboardLayout_ = std::move(layout);
  if (clientDeviceID_ && hooks_.hostInfo) sendToClient(hooks_.hostInfo(keyboardLayout_));
}

// ---- start and stop ----

std::optional<protocol::NetworkError> HostServer::start(std::string macIDForTXT, std::string macName,
                                                        std::uint16_t port) {
  // The sync below would wait for the very queue it runs on. The check comes before anything is
  // changed.
  if (queue_->isCurrent()) throw std::logic_error("HostServer::start on the server queue");
  stop();
  macIDForTXT_ = std::move(macIDForTXT);
  macName_ = std::move(macName);
  port_ = port;
  std::optional<protocol::NetworkError> error;
  queue_->sync([&] {
    // On an error the previous run has already ended and the generation has risen, but no watchdog
    // runs.
    error = startListener(0);
    if (!error) startWatchdog();
  });
  return error;
}

void HostServer::stop() {
  if (queue_->isCurrent()) throw std::logic_error("HostServer::stop on the server queue");
  {
    std::lock_guard guard(lock_);
    // Raised before the queue part, so that work already queued ahead of stopAll() sees the change
    // too: a job that recorded 4 finds 5 and is dropped.
    ++generation_;
  }
  if (services_.privacy) {
    if (main_->isCurrent()) {
      services_.privacy->deactivate();
    } else {
      // Posted without waiting, since the main thread may itself be waiting for the server queue.
      // The closure holds the shield, so it outlives the server if need be.
      main_->post([privacy = services_.privacy] { privacy->deactivate(); });
    }
  }
  queue_->sync([this] {
    stopWatchdog();
    stopAll();
  });
  // The arranger lives on the main thread; a stop from elsewhere (none in the program) leaves the window.
  if (main_->isCurrent() && services_.windows) services_.windows->restoreFittedWindow();
}

void HostServer::stopAll() {
  base::assertOnQueue(*queue_);
  // The listener goes first, so no new connection arrives while the existing ones are being cut.
  stopListener();
  if (client_) client_->connection->cancel();
  for (auto& link : std::exchange(pending_, {})) link.connection->cancel();
  for (auto& link : std::exchange(refused_, {})) link.connection->cancel();
  challenges_.clear();
  // Their phones are cut before they heard; the devices go again.
  while (!pairings_.empty()) pairingSettled(pairings_.begin()->first, false);
  for (auto& [id, entry] : auxiliary_) entry.connection->cancel();
  auxiliary_.clear();
  auxiliaryHeard_.clear();
  // Comes before serverStopped() and while the client's device is still known:
  // FileTransfers::clientLeft() finds its connection through client(), which answers nothing
  // without a device ID.
  dropClient();
  for (auto* concern : concerns_) concern->serverStopped();
  // Last, so that a disconnect action scheduled by any step above is cancelled as well.
  cancelPendingDisconnect();
}

// ---- sending and logging ----

void HostServer::sendStatus(std::optional<std::string> message) {
  base::assertOnQueue(*queue_);
  sendToClient(protocol::server::Status{inputAllowed(), stream_.streaming(), std::move(message)});
}

// Needs no entry in the connection table, so it also reaches a link that is still pending or
// already refused.
void HostServer::send(const Link& to, const protocol::ServerMessage& message) {
  to.connection->send(protocol::encodeServerFrame(message));
}

// An id that is neither the client nor an auxiliary connection is dropped silently, which covers
// connections that ended before their answer was ready.
void HostServer::send(ConnectionId to, const protocol::ServerMessage& message) {
  base::assertOnQueue(*queue_);
  if (isClient(to)) return send(*client_, message);
  if (const auto it = auxiliary_.find(to); it != auxiliary_.end()) {
    it->second.connection->send(protocol::encodeServerFrame(message));
  }
}

void HostServer::sendToClient(const protocol::ServerMessage& message) {
  base::assertOnQueue(*queue_);
  if (client_) send(*client_, message);
}

// The bytes go out as they are, so the caller must pass a complete encoded frame.
void HostServer::sendFramedToClient(base::Bytes frame) {
  base::assertOnQueue(*queue_);
  if (client_) client_->connection->send(std::move(frame));
}

void HostServer::log(std::string line) const {
  if (!hooks_.onLog) return;
  // The hook is copied into the closure, so the main thread never touches the server, which may be
  // gone by then.
  main_->post([onLog = hooks_.onLog, line = std::move(line)] { onLog(line); });
}

void HostServer::logLocalized(std::string_view key, std::initializer_list<std::string> values) const {
  log(protocol::interfaceText(key, values));
}

void HostServer::postToMain(std::function<void()> work) const { main_->post(std::move(work)); }

std::optional<ConnectionId> HostServer::client() const {
  base::assertOnQueue(*queue_);
  // A link without a device ID does not count as a client here, although sendToClient() would
  // still write to it.
  if (!client_ || !clientDeviceID_) return std::nullopt;
  return client_->id;
}

std::optional<std::string> HostServer::deviceOf(ConnectionId connection) const {
  base::assertOnQueue(*queue_);
  if (isClient(connection)) return clientDeviceID_;
  const auto it = auxiliary_.find(connection);
  if (it == auxiliary_.end()) return std::nullopt;
  return it->second.deviceID;
}

std::weak_ptr<const ServerContext> HostServer::weakContext() const {
  // Cast here, where the private base is visible; the pointer shares the server's ownership.
  const auto self = weak_from_this().lock();
  // Empty during construction, before a shared_ptr owns the server, and again once its last owner
  // has let go.
  if (!self) return {};
  return std::shared_ptr<const ServerContext>(self, static_cast<const ServerContext*>(self.get()));
}

}  // namespace velorine::server
