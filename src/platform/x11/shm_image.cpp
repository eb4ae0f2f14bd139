#include "platform/x11/shm_image.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// Threads that put one piece of memory in place together, and the least each is given.
constexpr std::size_t kMostPrefaultThreads = 4;
constexpr std::size_t kLeastPrefaultPiece = std::size_t{1} << 20;

}  // namespace

ImageMemory::~ImageMemory() {
  if (segment != 0 && data != nullptr) shmdt(data);
}

void ImageMemory::prefault() const {
#ifdef MADV_POPULATE_WRITE
  if (segment == 0) return;
  // The cost is one fault per page, paid by whichever thread asks: a screen's worth (2048 pages at
  // 1920x1080) takes some milliseconds on one thread, which the first picture may wait for. Pieces of at least
  // a few hundred pages go to threads of their own, the last one to this thread.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostPrefaultThreads);
  const std::size_t pieces = std::clamp<std::size_t>(size / kLeastPrefaultPiece, 1, most);
  const std::size_t piece = (size / pieces + page - 1) / page * page;
  std::vector<std::thread> helpers;
  helpers.reserve(pieces - 1);
  std::size_t offset = 0;
  for (; offset + piece < size; offset += piece) {
    try {
      helpers.emplace_back([from = data + offset, piece] { madvise(from, piece, MADV_POPULATE_WRITE); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is done here
    }
  }
  madvise(data + offset, size - offset, MADV_POPULATE_WRITE);
  for (std::thread& helper : helpers) helper.join();
#endif
}

ImageReader::ImageReader(xcb_connection_t* connection) : c_(connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c_, &xcb_shm_id);
  if (!extension || !extension->present) return;
  auto version = waitReply(c_, xcb_shm_query_version_reply, xcb_shm_query_version(c_));
  if (!version) return;
  sharedPixmaps_ = version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  // A server on another machine, or in another IPC namespace, cannot attach our segments: try one.
  shared_ = true;
  const auto probe = allocate(4096);
  shared_ = probe != nullptr;
  if (probe) release(*probe);
}

std::shared_ptr<ImageMemory> ImageReader::allocate(std::size_t size) {
  auto memory = std::make_shared<ImageMemory>();
  memory->size = size;
  if (!shared_) {
    memory->heap.reset(new (std::nothrow) std::uint8_t[size]);
    memory->data = memory->heap.get();
    return memory->data ? memory : nullptr;
  }
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  memory->data = static_cast<std::uint8_t*>(address);
  memory->segment = xcb_generate_id(c_);
  const bool attached = succeeded(c_, xcb_shm_attach_checked(c_, memory->segment, static_cast<std::uint32_t>(id), 0));
  // Marked for removal at once: the segment goes when both sides have let go, also if either crashes.
  shmctl(id, IPC_RMID, nullptr);
  return attached ? memory : nullptr;
}

void ImageReader::release(const ImageMemory& memory) {
  if (memory.pixmap != 0) xcb_free_pixmap(c_, memory.pixmap);
  if (memory.segment != 0) xcb_shm_detach(c_, memory.segment);
}

xcb_pixmap_t ImageReader::pixmapOf(ImageMemory& memory, xcb_window_t root, int width, int height, std::uint8_t depth) {
  if (!shared_ || !sharedPixmaps_ || memory.segment == 0 || width <= 0 || height <= 0) return 0;
  if (memory.pixmap != 0 && memory.pixmapWidth == width && memory.pixmapHeight == height) return memory.pixmap;
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 > memory.size) return 0;
  if (memory.pixmap != 0) xcb_free_pixmap(c_, memory.pixmap);
  memory.pixmap = xcb_generate_id(c_);
  memory.pixmapWidth = width;
  memory.pixmapHeight = height;
  if (!succeeded(c_, xcb_shm_create_pixmap_checked(c_, memory.pixmap, root,
                                                   static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                                   depth, memory.segment, 0))) {
    memory.pixmap = 0;
    sharedPixmaps_ = false;  // the server said it could; it cannot after all
  }
  return memory.pixmap;
}

bool ImageReader::read(xcb_drawable_t drawable, const Box& box, ImageMemory& into) {
  const std::size_t bytes = static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height) * 4;
  if (box.empty() || bytes > into.size) return false;
  const auto x = static_cast<std::int16_t>(box.x);
  const auto y = static_cast<std::int16_t>(box.y);
  const auto width = static_cast<std::uint16_t>(box.width);
  const auto height = static_cast<std::uint16_t>(box.height);
  if (into.segment != 0) {
    const auto cookie =
        xcb_shm_get_image(c_, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.segment, 0);
    lastRequest_ = cookie.sequence;
    return waitReply(c_, xcb_shm_get_image_reply, cookie) != nullptr;
  }
  const auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u);
  lastRequest_ = cookie.sequence;
  auto reply = waitReply(c_, xcb_get_image_reply, cookie);
  if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) return false;
  std::memcpy(into.data, xcb_get_image_data(reply.get()), bytes);
  return true;
}

struct ImagePool::Piece {
  explicit Piece(std::shared_ptr<ImageMemory> made) : memory(std::move(made)) {}
  const std::shared_ptr<ImageMemory> memory;
  std::atomic<bool> lent{false};
};

struct ImagePool::Waiter {
  explicit Waiter(std::function<void()> call) : freed(std::move(call)) {}
  const std::function<void()> freed;
  std::atomic<bool> waiting{false};
};

ImagePool::ImagePool(ImageReader& reader, int depth, std::function<void()> freed)
    : reader_(reader), depth_(depth), waiter_(std::make_shared<Waiter>(std::move(freed))) {}

ImagePool::~ImagePool() = default;

// What is handed out points into the piece's memory but counts its own holders: when the last one goes, the
// piece is free, and an `acquire` that found none free hears of it. It keeps the piece, and so the memory,
// alive for as long as it is held, also when the pool has gone or replaced the piece meanwhile.
std::shared_ptr<ImageMemory> ImagePool::lend(const std::shared_ptr<Piece>& piece) {
  piece->lent.store(true);
  return {piece->memory.get(), [piece = std::shared_ptr<Piece>(piece), waiter = waiter_](ImageMemory*) mutable {
            piece->lent.store(false);
            piece.reset();
            if (waiter->waiting.exchange(false) && waiter->freed) waiter->freed();
          }};
}

std::shared_ptr<ImageMemory> ImagePool::acquire(std::size_t size) {
  // Said before the pieces are looked at: one let go of after it was looked at calls `freed`. (One let go of
  // between this and the end of the call may call it when nobody waits.)
  waiter_->waiting.store(true);
  bool noMemory = false;
  auto memory = take(size, noMemory);
  allHeld_ = !memory && !noMemory;
  if (!allHeld_) waiter_->waiting.store(false);
  return memory;
}

std::shared_ptr<ImageMemory> ImagePool::take(std::size_t size, bool& noMemory) {
  for (const auto& piece : pieces_) {
    if (!piece->lent.load() && piece->memory->size >= size) return lend(piece);
  }
  if (static_cast<int>(pieces_.size()) < depth_) {
    auto memory = reader_.allocate(size);
    if (!memory) {
      noMemory = true;
      return nullptr;
    }
    pieces_.push_back(std::make_shared<Piece>(std::move(memory)));
    return lend(pieces_.back());
  }
  // Every piece exists; a free one that is too small (the area grew) makes way.
  for (auto& piece : pieces_) {
    if (piece->lent.load()) continue;
    reader_.release(*piece->memory);
    auto memory = reader_.allocate(size);
    if (!memory) {
      noMemory = true;
      piece.reset();
      std::erase(pieces_, nullptr);
      return nullptr;
    }
    piece = std::make_shared<Piece>(std::move(memory));
    return lend(piece);
  }
  return nullptr;
}

}  // namespace velorine::platform::x11
