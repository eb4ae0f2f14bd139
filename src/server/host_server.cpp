#include "server/host_server.h"

#include <stdexcept>

#include "base/thread_affinity.h"
#include "base/uuid.h"
#include "control/input_sink.h"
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
  if (!services.startCapture) {
    services.startCapture = [](const std::shared_ptr<streaming::ScreenStreamer>& streamer,
                               streaming::CaptureSource source, streaming::ScreenStreamer::StartCompletion done) {
      streamer->start(std::move(source), std::move(done));
    };
  }
  std::shared_ptr<HostServer> server(new HostServer(std::move(services)));
  server->installHandlers();
  return server;
}

HostServer::HostServer(Services services)
    : services_(std::move(services)), queue_(services_.queue), main_(services_.main), lastHeard_(queue_->now()) {}

HostServer::~HostServer() = default;

void HostServer::installHandlers() {
  // The registry calls this on whatever thread changed it, after its own lock is released.
  services_.registry->setOnChange([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->onQueue([](HostServer& server) { server.registryChanged(); });
  });
  if (services_.privacy) {
    services_.privacy->setOnLocalActivity([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onQueue([](HostServer& server) { server.localActivityDetected(); });
    });
    services_.privacy->setOnLockFailed([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onQueue([](HostServer& server) { server.curtainLockFailed(); });
    });
  }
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
  onQueue([](HostServer& server) { server.targetChanged(); });
}

std::int64_t HostServer::generation() const {
  std::lock_guard guard(lock_);
  return generation_;
}

// ---- what the host application pushes ----

void HostServer::inputAllowedChanged(bool allowed) {
  base::assertOnQueue(*queue_);
  if (!allowed) {
    dockPress_.reset();
    services_.input->releaseAll();
    // Files on their way in stop with the switch; a screenshot going out to an auxiliary connection does
    // not, and auxiliary connections are refused on their next message.
    for (auto& [id, transfer] : std::exchange(transfers_, {})) transfer->close();
  }
  sendStatus();
}

void HostServer::sendQuickReply(protocol::QuickReply reply) {
  onQueue([reply = std::move(reply)](HostServer& server) mutable { server.deliverQuickReply(std::move(reply)); });
}

void HostServer::deliverQuickReply(protocol::QuickReply reply) {
  base::assertOnQueue(*queue_);
  if (!clientDeviceID_ || !client_) return;
  send(*client_, protocol::server::Quick{base::Uuid::random(), std::move(reply)});
}

void HostServer::updateKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout) {
  onQueue([layout = std::move(layout)](HostServer& server) mutable { server.applyKeyboardLayout(std::move(layout)); });
}

void HostServer::applyKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout) {
  base::assertOnQueue(*queue_);
  if (layout == keyboardLayout_) return;
  keyboardLayout_ = std::move(layout);
  if (clientDeviceID_ && hooks_.hostInfo) sendToClient(hooks_.hostInfo(keyboardLayout_));
}

// ---- start and stop ----

std::optional<protocol::NetworkError> HostServer::start(std::string macIDForTXT, std::string macName,
                                                        std::uint16_t port) {
  if (queue_->isCurrent()) throw std::logic_error("HostServer::start on the server queue");
  stop();
  macIDForTXT_ = std::move(macIDForTXT);
  macName_ = std::move(macName);
  port_ = port;
  std::optional<protocol::NetworkError> error;
  queue_->sync([&] {
    error = startListener(0);
    if (!error) startWatchdog();
  });
  return error;
}

void HostServer::stop() {
  if (queue_->isCurrent()) throw std::logic_error("HostServer::stop on the server queue");
  {
    std::lock_guard guard(lock_);
    ++generation_;
  }
  if (services_.privacy) {
    if (main_->isCurrent()) {
      services_.privacy->deactivate();
    } else {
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
  privacyActive_ = false;
  stopListener();
  if (client_) client_->connection->cancel();
  for (auto& link : std::exchange(pending_, {})) link.connection->cancel();
  challenges_.clear();
  for (auto& [id, entry] : auxiliary_) entry.connection->cancel();
  while (!screenshots_.empty()) removeScreenshot(screenshots_.begin()->first);
  auxiliary_.clear();
  auxiliaryHeard_.clear();
  for (auto& [id, transfer] : std::exchange(transfers_, {})) transfer->close();
  dropClient();
  cancelPendingDisconnect();
}

// ---- sending and logging ----

void HostServer::sendStatus(std::optional<std::string> message) {
  base::assertOnQueue(*queue_);
  sendToClient(protocol::server::Status{inputAllowed(), streamer_ != nullptr, std::move(message)});
}

void HostServer::send(PeerConnection& to, const protocol::ServerMessage& message) {
  to.send(protocol::encodeServerFrame(message));
}

void HostServer::send(const Link& to, const protocol::ServerMessage& message) { send(*to.connection, message); }

void HostServer::sendToClient(const protocol::ServerMessage& message) {
  base::assertOnQueue(*queue_);
  if (client_) send(*client_, message);
}

void HostServer::log(std::string line) const {
  if (!hooks_.onLog) return;
  main_->post([onLog = hooks_.onLog, line = std::move(line)] { onLog(line); });
}

void HostServer::logLocalized(std::string_view key, std::initializer_list<std::string> values) const {
  log(protocol::interfaceText(key, values));
}

double HostServer::uptime() const {
  return std::chrono::duration<double>(queue_->now().time_since_epoch()).count();
}

void HostServer::closeTransfer(ConnectionId id) {
  base::assertOnQueue(*queue_);
  const auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  auto transfer = std::move(it->second);
  transfers_.erase(it);
  transfer->close();
}

}  // namespace velorine::server
