#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "protocol/transfer_message.h"

namespace velorine::transfer {

// Moves whole files to and from the phone as transfer messages, at most one file each way at a time. Each
// engine runs on its own serial queue ("dev.velorine.files"); every operation may be called from any thread
// and only schedules work there; emit and the hooks are called on that queue. A job without progress for
// more than 30 s fails.
class FileTransfer {
 public:
  // Sends one message to the peer (the server wraps it in a server `transfer` message). The message is the
  // receiver's to keep: a chunk's bytes move on to the server queue without a copy.
  using Emit = std::function<void(protocol::TransferMessage)>;
  // Applied to a received, verified file before it is moved into place, through its open descriptor (so it
  // marks the very file that was written, whatever happens to names meanwhile); false refuses the file.
  using PrepareReceived = std::function<bool(int descriptor)>;

  struct Hooks {
    std::function<void(const std::string& name, double fraction)> onProgress;
    std::function<void(const std::filesystem::path& location)> onReceived;  // final place of a received file
    std::function<void(const std::string& name)> onSent;                   // the peer confirmed the whole file
    std::function<void(const std::string& text)> onError;                  // a job failed; the peer got `cancel`
  };

  virtual ~FileTransfer() = default;

  // Installs the hooks; all start unset. Call before the engine is given any work.
  virtual void setHooks(Hooks hooks) = 0;
  // Feeds one message from the peer to the engine; ignored once closed.
  virtual void handle(protocol::TransferMessage message) = 0;
  // Offers the file at `file` to the peer under its last path component. A file already being sent, or one
  // that cannot be opened or exceeds the size limit, is reported through onError.
  virtual void send(std::filesystem::path file) = 0;
  // Stops for good: cancels the timer, deletes a partly received file, forgets every job. No hook is called
  // and nothing is sent. Closing twice is harmless.
  virtual void close() = 0;
};

// Makes the engine of one connection or screenshot: received files end up under `directory`.
using FileTransferFactory = std::function<std::shared_ptr<FileTransfer>(
    std::filesystem::path directory, FileTransfer::PrepareReceived prepareReceived, FileTransfer::Emit emit)>;

}  // namespace velorine::transfer
