#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "protocol/transfer_message.h"
#include "server/server_concern.h"
#include "server/server_context.h"
#include "transfer/file_transfer.h"
#include "transfer/outgoing_file.h"

namespace velorine::server {

// File transfers with the phone: one engine per client or auxiliary connection, made on its first use,
// that receives the phone's files and sends the one the user picks; and the engines of screenshots going
// out, which take the phone's answers to them. Server queue, like every concern.
class FileTransfers final : public ServerConcern {
 public:
  FileTransfers(ServerContext& server, transfer::FileTransferFactory makeTransfer,
                std::filesystem::path receiveDirectory);

  void handleTransfer(const Link& from, protocol::TransferMessage message);
  void handleRequestFiles(const Link& from);
  // Ends the connection's engine (files on their way in are deleted), if it has one.
  void closeTransfer(ConnectionId id);
  // Ends the screenshot going out on the connection, if any, and deletes its file.
  void removeScreenshot(ConnectionId id);
  // Whether a screenshot is still going out on the connection.
  bool sendingScreenshot(ConnectionId id) const { return screenshots_.contains(id); }
  // Sends `file` on the connection with an engine of its own, which takes the phone's answers to it. The
  // file goes once the phone has it, when the sending fails (then `failed` gets the engine's text, on the
  // server queue), when the connection ends or the server stops. While remote input is off, what the
  // engine sends is dropped. One at a time per connection: check sendingScreenshot first.
  void sendScreenshot(ConnectionId to, std::unique_ptr<transfer::OutgoingFile> file,
                      std::function<void(std::string)> failed);
  // The connection closed: its engine and its screenshot end.
  void connectionEnded(ConnectionId id);
  // The remote-input switch went off: files on their way in stop. A screenshot going out to an auxiliary
  // connection does not; auxiliary connections are refused on their next message.
  void switchedOff();

  void clientLeft() override;
  void serverStopped() override;

 private:
  struct Screenshot {
    std::shared_ptr<transfer::FileTransfer> transfer;
    std::shared_ptr<transfer::OutgoingFile> file;  // deleted, with its private directory, when the entry goes
  };

  // The connection's engine, made on first use.
  std::shared_ptr<transfer::FileTransfer> receivingTransfer(ConnectionId id);
  // Sends an engine's message to its connection while that engine is still the connection's and remote
  // input is on (the hop checked that the connection may still act).
  void relayTransfer(ConnectionId to, const std::weak_ptr<const transfer::FileTransfer>& engine,
                     protocol::TransferMessage message);
  void filesChosen(ConnectionId to, std::vector<std::filesystem::path> files);

  ServerContext& server_;
  const transfer::FileTransferFactory makeTransfer_;
  // Where received files go (the download directory with "Velorine" appended; not created here).
  const std::filesystem::path receiveDirectory_;
  std::map<ConnectionId, std::shared_ptr<transfer::FileTransfer>> transfers_;
  std::map<ConnectionId, Screenshot> screenshots_;
};

}  // namespace velorine::server
