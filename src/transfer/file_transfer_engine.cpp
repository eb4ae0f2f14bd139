#include "transfer/file_transfer_engine.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "base/overloaded.h"
#include "base/serial_queue.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "protocol/localization.h"

namespace velorine::transfer {
namespace {

using protocol::TransferAck;
using protocol::TransferCancel;
using protocol::TransferChunk;
using protocol::TransferComplete;
using protocol::TransferFinish;
using protocol::TransferOffer;

// The engine's texts, looked up in Turkish whatever the interface language.
constexpr std::string_view kAlreadySending = "A file is already being sent.";
constexpr std::string_view kCannotOpen = "Could not open the file or it exceeds the size limit.";
constexpr std::string_view kInvalidAcceptance = "Invalid transfer acceptance.";
constexpr std::string_view kInvalidAcknowledgement = "Invalid transfer acknowledgement.";
constexpr std::string_view kCannotRead = "Could not read the file.";
constexpr std::string_view kInvalidOffer = "Invalid file name, size or transfer state.";
constexpr std::string_view kCannotAllocate = "Could not allocate space for the file.";
constexpr std::string_view kInvalidChunk = "Invalid file chunk.";
constexpr std::string_view kCannotWrite = "Could not write file to disk.";
constexpr std::string_view kCannotVerify = "Could not verify file integrity.";
constexpr std::string_view kCannotSave = "Could not save the file.";
constexpr std::string_view kTimedOut = "Transfer timed out.";

std::string text(std::string_view key) { return protocol::localizedTurkish(key); }

// A received file's written bytes are handed to the disk in steps of this size while the transfer runs, so
// that the fsync before `complete` finds little left to write instead of the whole file.
constexpr std::int64_t kWriteBehind = 8 * 1024 * 1024;

// SHA-256 fed as the bytes pass. OpenSSL may fail to set it up (out of memory): the job that needs it is
// then refused, since a throw on the engine's queue would end the process on a phone's offer.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) context_.reset();
  }
  bool isReady() const { return context_ != nullptr; }
  void update(base::ByteView bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Ends the computation; call once.
  base::Bytes digest() {
    base::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), out.data(), &length);
    out.resize(length);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

bool writeAll(int fd, base::ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// Moves `from` in `fromFolder` to `to` in `toFolder`, never replacing what is there.
bool moveWithoutReplacing(int fromFolder, const char* from, int toFolder, const char* to) {
  if (::renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return true;
  // Some network file systems do not know the flag; a hard link fails on an existing name just the same.
  if (errno != EINVAL) return false;
  if (::linkat(fromFolder, from, toFolder, to, 0) != 0) return false;
  ::unlinkat(fromFolder, from, 0);
  return true;
}

}  // namespace

bool isValidTransferName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find_first_of("/\\") == std::string_view::npos && base::isValidUtf8(name) &&
         !base::containsControlCharacter(name);
}

struct FileTransferEngine::Outgoing {
  base::Uuid id;
  std::string name;
  std::int64_t size = 0;
  base::UniqueFd file;
  std::int64_t offset = 0;        // bytes read and sent
  std::int64_t acknowledged = 0;  // highest end the receiver confirmed
  bool accepted = false;
  std::deque<std::int64_t> pendingEnds;  // ends of the chunks sent and not yet confirmed, ascending
  Sha256 hash;
  bool finishing = false;  // `finish` went out; `complete` is awaited
  base::Clock::time_point touched;
};

struct FileTransferEngine::Incoming {
  base::Uuid id;
  std::string name;
  std::int64_t size = 0;
  base::UniqueFd folder;  // the receive folder, opened for this file; every name below is relative to it
  std::string partialName;
  base::UniqueFd file;
  std::int64_t offset = 0;  // bytes written
  std::int64_t writingBack = 0;  // bytes whose writing to the disk has been started
  Sha256 hash;
  base::Clock::time_point touched;

  void deletePartialFile() const { ::unlinkat(folder.get(), partialName.c_str(), 0); }
};

FileTransferEngine::Environment FileTransferEngine::defaultEnvironment() {
  return {std::make_shared<base::SerialQueue>(kQueueLabel), [] { return base::Uuid::random(); }};
}

std::shared_ptr<FileTransferEngine> FileTransferEngine::create(std::filesystem::path directory,
                                                               PrepareReceived prepareReceived, Emit emit,
                                                               Environment environment) {
  std::shared_ptr<FileTransferEngine> engine(
      new FileTransferEngine(std::move(directory), std::move(prepareReceived), std::move(emit), std::move(environment)));
  // Nothing else can reach the engine yet, so its timer may be set from here.
  engine->scheduleSweep();
  return engine;
}

FileTransferEngine::FileTransferEngine(std::filesystem::path directory, PrepareReceived prepareReceived, Emit emit,
                                       Environment environment)
    : directory_(std::move(directory)),
      environment_(std::move(environment)),
      prepareReceived_(std::move(prepareReceived)),
      emit_(std::move(emit)) {}

FileTransferEngine::~FileTransferEngine() {
  sweep_.cancel();
  dropIncoming();
}

template <class Work>
void FileTransferEngine::onQueue(Work work) {
  environment_.queue->post([self = shared_from_this(), work = std::move(work)]() mutable { work(*self); });
}

void FileTransferEngine::setHooks(Hooks hooks) {
  onQueue([hooks = std::move(hooks)](FileTransferEngine& self) mutable {
    if (!self.closed_) self.hooks_ = std::move(hooks);
  });
}

void FileTransferEngine::handle(protocol::TransferMessage message) {
  onQueue([message = std::move(message)](FileTransferEngine& self) mutable {
    if (!self.closed_) self.process(message);
  });
}

void FileTransferEngine::send(std::filesystem::path file) {
  onQueue([file = std::move(file)](FileTransferEngine& self) { self.startSending(file); });
}

void FileTransferEngine::close() {
  onQueue([](FileTransferEngine& self) { self.closeNow(); });
}

// ---- the idle sweep ----

void FileTransferEngine::scheduleSweep() {
  // The timer must not keep an engine alive that its owner has let go.
  sweep_ = environment_.queue->postAfter(kSweepInterval, [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->closed_) return;
    self->sweepIdleJobs();
    self->scheduleSweep();
  });
}

void FileTransferEngine::sweepIdleJobs() {
  const auto now = environment_.queue->now();
  if (incoming_ && now - incoming_->touched > kIdleLimit) fail(incoming_->id, text(kTimedOut), true);
  if (outgoing_ && now - outgoing_->touched > kIdleLimit) fail(outgoing_->id, text(kTimedOut), true);
}

// ---- sending ----

void FileTransferEngine::startSending(const std::filesystem::path& file) {
  if (closed_) return;
  if (outgoing_) {
    if (hooks_.onError) hooks_.onError(text(kAlreadySending));
    return;
  }
  auto job = std::make_unique<Outgoing>();
  job->name = file.filename().string();
  // Without O_NONBLOCK, opening a FIFO would wait for a writer and stall the queue.
  job->file = base::UniqueFd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  const bool usable = isValidTransferName(job->name) && job->file && ::fstat(job->file.get(), &info) == 0 &&
                      S_ISREG(info.st_mode) && info.st_size <= kMaxFileSize;
  if (!usable) {
    if (hooks_.onError) hooks_.onError(text(kCannotOpen));
    return;
  }
  if (!job->hash.isReady()) {
    if (hooks_.onError) hooks_.onError(text(kCannotRead));
    return;
  }
  ::fcntl(job->file.get(), F_SETFL, ::fcntl(job->file.get(), F_GETFL) & ~O_NONBLOCK);
  ::posix_fadvise(job->file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  job->id = environment_.newId();
  job->size = info.st_size;
  job->touched = environment_.queue->now();
  outgoing_ = std::move(job);
  emitMessage(TransferOffer{outgoing_->id, outgoing_->name, outgoing_->size});
}

void FileTransferEngine::acknowledged(const TransferAck& ack) {
  Outgoing* job = outgoing_.get();
  if (!job || job->id != ack.id || job->finishing) return;
  if (!job->accepted) {
    if (ack.offset != 0) return fail(ack.id, text(kInvalidAcceptance), true);
    job->accepted = true;
  } else {
    auto& ends = job->pendingEnds;
    if (ack.offset <= job->acknowledged || std::find(ends.begin(), ends.end(), ack.offset) == ends.end()) {
      return fail(ack.id, text(kInvalidAcknowledgement), true);
    }
    // One acknowledgement may cover several chunks.
    job->acknowledged = ack.offset;
    while (!ends.empty() && ends.front() <= ack.offset) ends.pop_front();
  }
  job->touched = environment_.queue->now();
  progress(job->name, job->acknowledged, job->size);
  sendChunks();
}

void FileTransferEngine::sendChunks() {
  Outgoing& job = *outgoing_;
  while (job.offset < job.size && job.pendingEnds.size() < kMaxUnacknowledgedChunks) {
    base::Bytes data(static_cast<std::size_t>(std::min<std::int64_t>(job.size - job.offset, kMaxChunkSize)));
    ssize_t count = 0;
    do {
      count = ::read(job.file.get(), data.data(), data.size());
    } while (count < 0 && errno == EINTR);
    // A file that shrank since it was offered ends here too (an empty read before the end).
    if (count <= 0) return fail(job.id, text(kCannotRead), true);
    data.resize(static_cast<std::size_t>(count));
    job.hash.update(data);
    const std::int64_t start = job.offset;
    job.offset += count;
    job.pendingEnds.push_back(job.offset);
    emitMessage(TransferChunk{job.id, start, std::move(data)});
  }
  if (job.acknowledged == job.size && job.pendingEnds.empty()) {
    job.finishing = true;
    emitMessage(TransferFinish{job.id, job.hash.digest()});
  }
}

void FileTransferEngine::completed(const TransferComplete& complete) {
  if (!outgoing_ || outgoing_->id != complete.id || !outgoing_->finishing) return;
  const std::string name = std::move(outgoing_->name);
  outgoing_.reset();
  if (hooks_.onSent) hooks_.onSent(name);
}

// ---- receiving ----

void FileTransferEngine::offered(const TransferOffer& offer) {
  if (incoming_ || !isValidTransferName(offer.name) || offer.size < 0 || offer.size > kMaxFileSize) {
    // Refused without touching a reception that is running, even one with the same id.
    emitMessage(TransferCancel{offer.id, text(kInvalidOffer)});
    return;
  }
  auto job = std::make_unique<Incoming>();
  if (!job->hash.isReady()) return fail(offer.id, text(kCannotAllocate), true);
  job->id = offer.id;
  job->name = offer.name;
  job->size = offer.size;
  job->partialName = "." + environment_.newId().toString() + ".partial";
  std::error_code ignored;  // a folder that cannot be made shows when it cannot be opened
  std::filesystem::create_directories(directory_, ignored);
  job->folder = base::UniqueFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (job->folder) {
    job->file = base::UniqueFd(::openat(job->folder.get(), job->partialName.c_str(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!job->file) return fail(offer.id, text(kCannotAllocate), true);
  job->touched = environment_.queue->now();
  incoming_ = std::move(job);
  emitMessage(TransferAck{offer.id, 0});
}

void FileTransferEngine::chunkArrived(TransferChunk& chunk) {
  Incoming* job = incoming_.get();
  if (!job || job->id != chunk.id) return;
  const auto length = static_cast<std::int64_t>(chunk.data.size());
  if (chunk.offset != job->offset || length == 0 || length > static_cast<std::int64_t>(kMaxChunkSize) ||
      job->size - job->offset < length) {
    return fail(chunk.id, text(kInvalidChunk), true);
  }
  if (!writeAll(job->file.get(), chunk.data)) return fail(chunk.id, text(kCannotWrite), true);
  job->hash.update(chunk.data);
  job->offset += length;
  if (job->offset - job->writingBack >= kWriteBehind) {
    // Only starts the writing and does not wait for it; a file system without it leaves it all to the fsync.
    ::sync_file_range(job->file.get(), job->writingBack, job->offset - job->writingBack, SYNC_FILE_RANGE_WRITE);
    job->writingBack = job->offset;
  }
  job->touched = environment_.queue->now();
  progress(job->name, job->offset, job->size);
  emitMessage(TransferAck{chunk.id, job->offset});
}

void FileTransferEngine::finished(const TransferFinish& finish) {
  Incoming* job = incoming_.get();
  if (!job || job->id != finish.id) return;
  if (job->offset != job->size || finish.digest != job->hash.digest()) {
    return fail(finish.id, text(kCannotVerify), true);
  }
  const int folder = job->folder.get();
  bool stored = ::fsync(job->file.get()) == 0 && (!prepareReceived_ || prepareReceived_(job->file.get())) &&
                job->file.close();
  // A folder of its own per file: the file keeps its offered name and meets nothing already there.
  const std::string ownFolderName = environment_.newId().toString();
  stored = stored && ::mkdirat(folder, ownFolderName.c_str(), 0700) == 0;
  if (stored) {
    const base::UniqueFd ownFolder(::openat(folder, ownFolderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    stored = ownFolder && moveWithoutReplacing(folder, job->partialName.c_str(), ownFolder.get(), job->name.c_str());
    if (stored) {
      ::fsync(ownFolder.get());  // the new name on disk; the bytes already are
    } else {
      ::unlinkat(folder, ownFolderName.c_str(), AT_REMOVEDIR);  // only succeeds while it is empty
    }
  }
  if (!stored) return fail(finish.id, text(kCannotSave), true);

  auto location = directory_ / ownFolderName / job->name;
  incoming_.reset();  // the partial file's name is gone; nothing to delete
  emitMessage(TransferComplete{finish.id});
  if (hooks_.onReceived) hooks_.onReceived(location);
}

// ---- either side ----

void FileTransferEngine::process(protocol::TransferMessage& message) {
  std::visit(base::Overloaded{
                 [&](TransferOffer& offer) { offered(offer); },
                 [&](TransferChunk& chunk) { chunkArrived(chunk); },
                 [&](TransferFinish& finish) { finished(finish); },
                 [&](TransferAck& ack) { acknowledged(ack); },
                 [&](TransferComplete& complete) { completed(complete); },
                 [&](TransferCancel& cancel) { cancelled(cancel); },
             },
             message);
}

void FileTransferEngine::cancelled(const TransferCancel& cancel) {
  // The reason is the peer's text and goes to the event log: no hidden characters, and a bounded length.
  fail(cancel.id, base::graphemePrefix(base::removingControlCharacters(cancel.reason), kMaxReasonCharacters), false);
}

void FileTransferEngine::fail(base::Uuid id, const std::string& reason, bool notify) {
  if (incoming_ && incoming_->id == id) dropIncoming();
  if (outgoing_ && outgoing_->id == id) outgoing_.reset();
  if (notify) emitMessage(TransferCancel{id, reason});
  if (hooks_.onError) hooks_.onError(reason);
}

void FileTransferEngine::dropIncoming() {
  if (!incoming_) return;
  incoming_->deletePartialFile();
  incoming_.reset();
}

void FileTransferEngine::closeNow() {
  if (closed_) return;
  closed_ = true;
  sweep_.cancel();
  dropIncoming();
  outgoing_.reset();
  // Let go of whatever the owner's functions hold; none of them is called again.
  hooks_ = {};
  emit_ = nullptr;
  prepareReceived_ = nullptr;
}

void FileTransferEngine::emitMessage(protocol::TransferMessage message) const {
  if (emit_) emit_(std::move(message));
}

void FileTransferEngine::progress(const std::string& name, std::int64_t done, std::int64_t size) const {
  if (hooks_.onProgress) hooks_.onProgress(name, static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(size, 1)));
}

FileTransferFactory fileTransferFactory() {
  return [](std::filesystem::path directory, FileTransfer::PrepareReceived prepareReceived,
            FileTransfer::Emit emit) -> std::shared_ptr<FileTransfer> {
    return FileTransferEngine::create(std::move(directory), std::move(prepareReceived), std::move(emit));
  };
}

}  // namespace velorine::transfer
