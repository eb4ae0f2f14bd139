#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/uuid.h"
#include "transfer/file_transfer.h"

namespace velorine::transfer {

inline constexpr std::int64_t kMaxFileSize = 10'737'418'240;  // 10 GiB, itself allowed
inline constexpr std::size_t kMaxChunkSize = 65'536;
inline constexpr std::size_t kMaxUnacknowledgedChunks = 16;
inline constexpr std::size_t kMaxNameBytes = 180;
inline constexpr std::size_t kMaxReasonCharacters = 300;  // of a peer's cancel reason, in graphemes
inline constexpr std::chrono::seconds kIdleLimit{30};
inline constexpr std::chrono::seconds kSweepInterval{5};

// Whether a file name from the peer (or of a file we send) may be used as it is: not empty, not "." or "..",
// at most 180 bytes of well-formed UTF-8, no slash or backslash, and no control or format character (NUL,
// tab, the zero-width joiner, bidirectional overrides ...).
bool isValidTransferName(std::string_view name);

// The engine behind FileTransfer: one file out and one file in at a time, both at once.
//
// Receiving never writes outside `directory` and never replaces a file. The folder is opened once per
// offer and everything else happens relative to that descriptor, without following links: the hidden
// partial file ".<UUID>.partial" is created exclusively with mode 0600, the finished file is moved into a
// new folder "<UUID>" of its own under its offered name, and the move refuses to replace anything. Files
// are never made executable. The digest is computed as the bytes pass, so nothing is read twice.
//
// Sending opens the chosen file without following a link at its last component and without waiting on a
// FIFO, and sends it only when it is a regular file of at most 10 GiB whose name passes the name check.
//
// Texts given to onError and sent in `cancel` are looked up in Turkish. A peer's cancel reason reaches
// onError without control or format characters and cut to 300 user-perceived characters, since it ends up
// in the event log.
class FileTransferEngine final : public FileTransfer, public std::enable_shared_from_this<FileTransferEngine> {
 public:
  static constexpr const char* kQueueLabel = "dev.velorine.files";

  // What the engine runs on: production uses `defaultEnvironment`, tests a manual executor (virtual time
  // for the sweep) and predictable identifiers.
  struct Environment {
    std::shared_ptr<base::Executor> queue;
    // Transfer ids of sent files and the names of partial files and per-file folders.
    std::function<base::Uuid()> newId;
  };
  // A new serial queue with the label above, and random identifiers.
  static Environment defaultEnvironment();

  // Starts the idle sweep on the queue: first 5 s after creation, then every 5 s.
  static std::shared_ptr<FileTransferEngine> create(std::filesystem::path directory, PrepareReceived prepareReceived,
                                                    Emit emit, Environment environment = defaultEnvironment());
  // Deletes the partial file of a reception still running.
  ~FileTransferEngine() override;

  FileTransferEngine(const FileTransferEngine&) = delete;
  FileTransferEngine& operator=(const FileTransferEngine&) = delete;

  void setHooks(Hooks hooks) override;
  void handle(protocol::TransferMessage message) override;
  void send(std::filesystem::path file) override;
  void close() override;

 private:
  struct Incoming;
  struct Outgoing;

  FileTransferEngine(std::filesystem::path directory, PrepareReceived prepareReceived, Emit emit,
                     Environment environment);

  // Runs `work` on the queue with the engine kept alive until it has run.
  template <class Work>
  void onQueue(Work work);
  void scheduleSweep();
  void sweepIdleJobs();

  void startSending(const std::filesystem::path& file);
  void process(protocol::TransferMessage& message);
  void acknowledged(const protocol::TransferAck& ack);
  void sendChunks();
  void completed(const protocol::TransferComplete& complete);
  void offered(const protocol::TransferOffer& offer);
  void chunkArrived(protocol::TransferChunk& chunk);
  void finished(const protocol::TransferFinish& finish);
  void cancelled(const protocol::TransferCancel& cancel);
  // Ends the jobs with this id (deleting a partial file), tells the peer when `notify`, then onError. The
  // id is a copy: it often comes from the job that this ends.
  void fail(base::Uuid id, const std::string& reason, bool notify);
  void closeNow();
  void dropIncoming();

  void emitMessage(protocol::TransferMessage message) const;
  void progress(const std::string& name, std::int64_t done, std::int64_t size) const;

  const std::filesystem::path directory_;
  const Environment environment_;
  PrepareReceived prepareReceived_;
  Emit emit_;
  Hooks hooks_;
  std::unique_ptr<Incoming> incoming_;
  std::unique_ptr<Outgoing> outgoing_;
  bool closed_ = false;
  base::Timer sweep_;
};

// Makes production engines, each on its own queue.
FileTransferFactory fileTransferFactory();

}  // namespace velorine::transfer
