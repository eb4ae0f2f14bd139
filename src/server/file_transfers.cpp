// File transfers with the phone: one engine per connection, made on its first use, that receives the
// phone's files and sends the one the user picks; the answers to a screenshot go to that screenshot's
// engine.

#include "server/file_transfers.h"

#include <string>
#include <system_error>
#include <utility>

#include "base/thread_affinity.h"
#include "transfer/download_marker.h"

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

FileTransfers::FileTransfers(ServerContext& server, transfer::FileTransferFactory makeTransfer,
                             std::filesystem::path receiveDirectory)
    : server_(server), makeTransfer_(std::move(makeTransfer)), receiveDirectory_(std::move(receiveDirectory)) {}

void FileTransfers::clientLeft() {
  base::assertOnQueue(server_.queue());
  if (const auto client = server_.client()) closeTransfer(*client);
}

void FileTransfers::serverStopped() {
  base::assertOnQueue(server_.queue());
  while (!screenshots_.empty()) removeScreenshot(screenshots_.begin()->first);
  switchedOff();
}

void FileTransfers::switchedOff() {
  base::assertOnQueue(server_.queue());
  for (auto& [id, transfer] : std::exchange(transfers_, {})) transfer->close();
}

void FileTransfers::connectionEnded(ConnectionId id) {
  base::assertOnQueue(server_.queue());
  removeScreenshot(id);
  closeTransfer(id);
}

void FileTransfers::closeTransfer(ConnectionId id) {
  base::assertOnQueue(server_.queue());
  const auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  auto transfer = std::move(it->second);
  transfers_.erase(it);
  transfer->close();
}

void FileTransfers::removeScreenshot(ConnectionId id) {
  base::assertOnQueue(server_.queue());
  const auto it = screenshots_.find(id);
  if (it == screenshots_.end()) return;
  auto screenshot = std::move(it->second);
  screenshots_.erase(it);
  screenshot.transfer->close();
}

void FileTransfers::sendScreenshot(ConnectionId to, std::unique_ptr<transfer::OutgoingFile> file,
                                   std::function<void(std::string)> failed) {
  base::assertOnQueue(server_.queue());
  std::shared_ptr<transfer::OutgoingFile> outgoing = std::move(file);
  // Which engine emitted: a message of one removed meanwhile (its file sent, failed, or the connection
  // gone and a later screenshot begun) is dropped, as for the connection's own engine.
  const auto emitter = std::make_shared<std::weak_ptr<const transfer::FileTransfer>>();
  auto emit = server_.toQueueFor(to, [this, to, emitter](protocol::TransferMessage message) {
    const auto it = screenshots_.find(to);
    if (it == screenshots_.end() || it->second.transfer != emitter->lock() || !server_.inputAllowed()) return;
    server_.send(to, protocol::server::Transfer{std::move(message)});
  });
  // It only sends: nothing the phone offers on this engine is kept.
  auto engine = makeTransfer_(outgoing->path().parent_path(), [](int) { return false; }, std::move(emit));
  *emitter = engine;
  const auto ended = [this, to, emitter] {
    const auto it = screenshots_.find(to);
    const bool current = it != screenshots_.end() && it->second.transfer == emitter->lock();
    if (current) removeScreenshot(to);
    return current;
  };
  engine->setHooks({
      .onProgress = nullptr,
      .onReceived = nullptr,
      .onSent = server_.toQueue([ended](const std::string&) { ended(); }),
      .onError = server_.toQueue([ended, failed = std::move(failed)](std::string text) {
        if (ended()) failed(std::move(text));
      }),
  });
  const auto path = outgoing->path();
  screenshots_.insert_or_assign(to, Screenshot{engine, std::move(outgoing)});
  engine->send(path);
}

void FileTransfers::handleTransfer(const Link& from, protocol::TransferMessage message) {
  base::assertOnQueue(server_.queue());
  if (const auto it = screenshots_.find(from.id); it != screenshots_.end()) {
    // One file at a time on a connection: while a screenshot goes out, the phone cannot send one.
    if (answersAnOffer(message)) it->second.transfer->handle(std::move(message));
    return;
  }
  receivingTransfer(from.id)->handle(std::move(message));
}

std::shared_ptr<transfer::FileTransfer> FileTransfers::receivingTransfer(ConnectionId id) {
  base::assertOnQueue(server_.queue());
  if (const auto it = transfers_.find(id); it != transfers_.end()) return it->second;

  // The engine calls back on its own queue; everything it reports hops onto the server queue.
  // Which engine emitted, so that messages of an engine closed meanwhile are dropped. Held weakly and
  // compared by ownership, not by address: the connection's next engine may be given the memory of this
  // one while its last message is still on its way. Written and read on the server queue only.
  const auto emitter = std::make_shared<std::weak_ptr<const transfer::FileTransfer>>();
  auto emit = server_.toQueueFor(id, [this, id, emitter](protocol::TransferMessage message) {
    relayTransfer(id, *emitter, std::move(message));
  });
  auto logLine = server_.toQueue([this](std::string line) { server_.log(std::move(line)); });

  const auto deviceID = server_.deviceOf(id).value_or(std::string());
  auto engine = makeTransfer_(receiveDirectory_, transfer::downloadMarker("velorine://phone/" + deviceID, logLine),
                              std::move(emit));
  *emitter = engine;
  engine->setHooks({
      .onProgress = nullptr,
      .onReceived = server_.toQueue([this](std::filesystem::path location) {
        server_.logLocalized("File received: %@", {location.filename().string()});
      }),
      .onSent = nullptr,
      // The engine has told the phone already, with its own cancel.
      .onError = logLine,
  });
  transfers_.emplace(id, engine);
  return engine;
}

void FileTransfers::relayTransfer(ConnectionId to, const std::weak_ptr<const transfer::FileTransfer>& engine,
                                  protocol::TransferMessage message) {
  base::assertOnQueue(server_.queue());
  const auto it = transfers_.find(to);
  // An engine gone meanwhile locks to nothing, so no successor at its address can match it.
  if (it == transfers_.end() || it->second != engine.lock()) return;
  if (!server_.inputAllowed()) return;
  server_.send(to, protocol::server::Transfer{std::move(message)});
}

void FileTransfers::handleRequestFiles(const Link& from) {
  base::assertOnQueue(server_.queue());
  const auto& choose = server_.hooks().onChooseFiles;
  if (!server_.inputAllowed() || !choose) {
    server_.send(from, protocol::server::TransferStatus{std::string(kChooserUnavailable)});
    return;
  }
  // The chooser may answer on any thread, and long after: the answer counts only for the connection that
  // asked, while it may still act.
  server_.askMain(
      from.id, [choose](auto answer) { choose(FilesChosen(std::move(answer))); },
      [this, id = from.id](std::vector<std::filesystem::path> files) { filesChosen(id, std::move(files)); });
}

void FileTransfers::filesChosen(ConnectionId to, std::vector<std::filesystem::path> files) {
  base::assertOnQueue(server_.queue());
  if (!server_.inputAllowed()) return;
  if (files.empty()) {
    server_.send(to, protocol::server::TransferStatus{std::string(kChoiceCancelled)});
    return;
  }
  // One file at a time: the rest of a multiple choice is left out.
  receivingTransfer(to)->send(std::move(files.front()));
}

}  // namespace velorine::server
