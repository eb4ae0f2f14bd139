// File transfers with the phone: one engine per connection, made on its first use, that receives the
// phone's files and sends the one the user picks; the answers to a screenshot go to that screenshot's
// engine.

#include <utility>

#include "base/thread_affinity.h"
#include "transfer/download_marker.h"
#include "server/host_server.h"

namespace velorine::server {
namespace {

constexpr std::string_view kChooserUnavailable = "Mac'te dosya seçimi kullanılamıyor.";
constexpr std::string_view kChoiceCancelled = "Dosya seçimi iptal edildi.";

// The phone's answers to a file the host offers; the rest would start a file of the phone's own.
bool answersAnOffer(const protocol::TransferMessage& message) {
  return std::holds_alternative<protocol::TransferAck>(message) ||
         std::holds_alternative<protocol::TransferComplete>(message) ||
         std::holds_alternative<protocol::TransferCancel>(message);
}

}  // namespace

void HostServer::handleTransfer(const Link& from, protocol::TransferMessage message) {
  base::assertOnQueue(*queue_);
  if (const auto it = screenshots_.find(from.id); it != screenshots_.end()) {
    // One file at a time on a connection: while a screenshot goes out, the phone cannot send one.
    if (answersAnOffer(message)) it->second.transfer->handle(std::move(message));
    return;
  }
  receivingTransfer(from)->handle(std::move(message));
}

std::shared_ptr<transfer::FileTransfer> HostServer::receivingTransfer(const Link& link) {
  base::assertOnQueue(*queue_);
  if (const auto it = transfers_.find(link.id); it != transfers_.end()) return it->second;

  // The engine calls back on its own queue; everything it reports hops onto the server queue, holding
  // the server and the connection weakly.
  const auto weak = weak_from_this();
  const auto connection = std::weak_ptr(link.connection);
  // Which engine emitted, so that messages of an engine closed meanwhile are dropped. Held weakly and
  // compared by ownership, not by address: the connection's next engine may be given the memory of this
  // one while its last message is still on its way. Written and read on the server queue only.
  const auto emitter = std::make_shared<std::weak_ptr<const transfer::FileTransfer>>();
  auto emit = [weak, connection, id = link.id, emitter](const protocol::TransferMessage& message) {
    const auto self = weak.lock();
    if (!self) return;
    self->onQueue([connection, id, emitter, message](HostServer& server) mutable {
      if (auto strong = connection.lock()) server.relayTransfer(Link{id, std::move(strong)}, *emitter, std::move(message));
    });
  };
  auto logLine = [weak](std::string line) {
    if (const auto self = weak.lock()) self->onQueue([line = std::move(line)](HostServer& server) { server.log(line); });
  };

  const auto& deviceID = isClient(link.id) ? *clientDeviceID_ : auxiliary_.at(link.id).deviceID;
  auto engine = services_.makeTransfer(services_.receiveDirectory,
                                       transfer::downloadMarker("velorine://phone/" + deviceID, logLine),
                                       std::move(emit));
  *emitter = engine;
  engine->setHooks({
      .onProgress = nullptr,
      .onReceived =
          [weak](const std::filesystem::path& location) {
            const auto self = weak.lock();
            if (!self) return;
            self->onQueue([name = location.filename().string()](HostServer& server) {
              server.logLocalized("File received: %@", {name});
            });
          },
      .onSent = nullptr,
      // The engine has told the phone already, with its own cancel.
      .onError = logLine,
  });
  transfers_.emplace(link.id, engine);
  return engine;
}

void HostServer::relayTransfer(const Link& to, const std::weak_ptr<const transfer::FileTransfer>& engine,
                               protocol::TransferMessage message) {
  base::assertOnQueue(*queue_);
  const auto it = transfers_.find(to.id);
  // An engine gone meanwhile locks to nothing, so no successor at its address can match it.
  if (it == transfers_.end() || it->second != engine.lock()) return;
  if (!isAuthorized(to.id) || !inputAllowed()) return;
  send(to, protocol::server::Transfer{std::move(message)});
}

void HostServer::handleRequestFiles(const Link& from) {
  base::assertOnQueue(*queue_);
  if (!inputAllowed() || !hooks_.onChooseFiles) {
    send(from, protocol::server::TransferStatus{std::string(kChooserUnavailable)});
    return;
  }
  // The chooser may answer on any thread, and long after: the answer hops onto the queue and finds out
  // there whether it still counts.
  FilesChosen done = [weak = weak_from_this(), connection = std::weak_ptr(from.connection),
                      id = from.id](std::vector<std::filesystem::path> files) {
    const auto self = weak.lock();
    if (!self) return;
    self->onQueue([connection, id, files = std::move(files)](HostServer& server) mutable {
      if (auto strong = connection.lock()) server.filesChosen(Link{id, std::move(strong)}, std::move(files));
    });
  };
  main_->post([choose = hooks_.onChooseFiles, done = std::move(done)] { choose(done); });
}

void HostServer::filesChosen(const Link& to, std::vector<std::filesystem::path> files) {
  base::assertOnQueue(*queue_);
  if (!isAuthorized(to.id) || !inputAllowed()) return;
  if (files.empty()) {
    send(to, protocol::server::TransferStatus{std::string(kChoiceCancelled)});
    return;
  }
  // One file at a time: the rest of a multiple choice is left out.
  receivingTransfer(to)->send(std::move(files.front()));
}

}  // namespace velorine::server
