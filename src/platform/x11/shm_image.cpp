#include "platform/x11/shm_image.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

// Threads that put one piece of memory in place together, and the least each is given.
constexpr std::size_t kMostPrefaultThreads = 4;
constexpr std::size_t kLeastPrefaultPiece = std::size_t{1} << 20;
constexpr std::size_t kPopulateStep = std::size_t{256} << 10;

bool overLocalSocket(xcb_connection_t* connection) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(xcb_get_file_descriptor(connection), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

}  // namespace

ImageMemory::~ImageMemory() {
  if (file >= 0) close(file);
  if (data == nullptr || heap) return;
  if (fileMapped) {
    munmap(data, size);
  } else if (segment != 0) {
    shmdt(data);
  }
}

std::shared_ptr<ImageMemory> ImageMemory::inFile(std::size_t size) {
  const int fd = memfd_create("picture", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto memory = std::make_shared<ImageMemory>();
  memory->file = fd;
  void* address = ftruncate(fd, static_cast<off_t>(size)) == 0
                      ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                      : MAP_FAILED;
  if (address == MAP_FAILED) return nullptr;
  memory->size = size;
  memory->data = static_cast<std::uint8_t*>(address);
  memory->fileMapped = true;
  return memory;
}

void ImageMemory::prefault() {
#ifdef MADV_POPULATE_WRITE
  if (heap || data == nullptr) return;
  // The cost is one fault per page, paid by whichever thread asks: a screen's worth (2048 pages at
  // 1920x1080) takes some milliseconds on one thread, which the first picture may wait for. Pieces of at least
  // a few hundred pages go to threads of their own, the last one to this thread.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t most = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostPrefaultThreads);
  const std::size_t pieces = std::clamp<std::size_t>(size / kLeastPrefaultPiece, 1, most);
  const std::size_t piece = (size / pieces + page - 1) / page * page;
  std::vector<std::thread> helpers;
  helpers.reserve(pieces - 1);
  std::atomic<bool> done = true;
  // In steps of a few dozen pages: each holds the process's memory map, which another thread mapping memory
  // meanwhile (the encoder being made) waits for.
  const auto populate = [&done](std::uint8_t* from, std::size_t length) {
    for (std::size_t at = 0; at < length; at += kPopulateStep) {
      if (madvise(from + at, std::min(kPopulateStep, length - at), MADV_POPULATE_WRITE) != 0) done = false;
    }
  };
  std::size_t offset = 0;
  for (; offset + piece < size; offset += piece) {
    try {
      helpers.emplace_back(populate, data + offset, piece);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is done here
    }
  }
  populate(data + offset, size - offset);
  for (std::thread& helper : helpers) helper.join();
  // Pages left out are faulted in by the server, as without any of this.
  prefaulted = done;
#endif
}

ImageReader::ImageReader(xcb_connection_t* connection, const xcb_screen_t& screen)
    : c_(connection), root_(screen.root), depth_(screen.root_depth) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c_, &xcb_shm_id);
  if (!extension || !extension->present) return;
  auto version = waitReply(c_, xcb_shm_query_version_reply, xcb_shm_query_version(c_));
  if (!version) return;
  sharedPixmaps_ = version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  // Descriptors travel only over a local socket; XCB closes a connection that fails to send one.
  sharedFiles_ = (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2)) &&
                 overLocalSocket(c_);
  // A server on another machine, or in another IPC namespace, cannot attach our memory: try it, as a file
  // first, then as a segment.
  shared_ = true;
  auto probe = allocate(4096);
  if (!probe && sharedFiles_) {
    sharedFiles_ = false;
    probe = allocate(4096);
  }
  shared_ = probe != nullptr;
  if (probe) release(*probe);
}

std::shared_ptr<ImageMemory> ImageReader::allocate(std::size_t size) {
  if (shared_) return sharedFiles_ ? allocateFile(size) : allocateSegment(size);
  auto memory = std::make_shared<ImageMemory>();
  memory->size = size;
  memory->heap.reset(new (std::nothrow) std::uint8_t[size]);
  memory->data = memory->heap.get();
  return memory->data ? memory : nullptr;
}

void ImageReader::offer(std::shared_ptr<ImageMemory> memory) {
  offered_ = memory && memory->file >= 0 && sharedFiles_ ? std::move(memory) : nullptr;
}

// Memory the server maps from a file we pass it. Its first picture costs the server less than a System V
// segment's: see `mapInServer`.
std::shared_ptr<ImageMemory> ImageReader::allocateFile(std::size_t size) {
  auto memory = offered_ && offered_->size >= size ? std::exchange(offered_, nullptr) : ImageMemory::inFile(size);
  if (!memory) return nullptr;
  memory->segment = xcb_generate_id(c_);
  // XCB closes the descriptor once it is sent; the memory goes when both sides have unmapped it.
  if (!succeeded(c_, xcb_shm_attach_fd_checked(c_, memory->segment, std::exchange(memory->file, -1), 0))) {
    memory->segment = 0;
    return nullptr;
  }
  return memory;
}

std::shared_ptr<ImageMemory> ImageReader::allocateSegment(std::size_t size) {
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return nullptr;
  }
  auto memory = std::make_shared<ImageMemory>();
  memory->size = size;
  memory->data = static_cast<std::uint8_t*>(address);
  memory->segment = xcb_generate_id(c_);
  const bool attached = succeeded(c_, xcb_shm_attach_checked(c_, memory->segment, static_cast<std::uint32_t>(id), 0));
  // Marked for removal at once: the segment goes when both sides have let go, also if either crashes.
  shmctl(id, IPC_RMID, nullptr);
  return attached ? memory : nullptr;
}

// The server maps each page of new shared memory into its own the first time it touches it. Writing, as it
// does a picture, it faults each page in alone (about 2000 at 1920x1080, 6-8 ms, which the first picture
// waited for); reading a page of a mapped file, it gets the neighbours already in memory mapped with it, 16
// at a time, writable. So it is first made to read one pixel of each row (a column of the area copied into a
// pixmap of one pixel's width), which costs it well under a millisecond. Only worth it when our side has put
// every page in place: the server would otherwise make each one itself, one fault each, reading or writing.
void ImageReader::mapInServer(const Box& box, const ImageMemory& memory) {
  const auto width = static_cast<std::uint16_t>(box.width);
  const auto height = static_cast<std::uint16_t>(box.height);
  const xcb_pixmap_t column = xcb_generate_id(c_);
  xcb_create_pixmap(c_, depth_, column, root_, 1, height);
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, column, 0, nullptr);
  xcb_shm_put_image(c_, column, gc, width, height, 0, 0, 1, height, 0, 0, depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                    memory.segment, 0);
  xcb_free_gc(c_, gc);
  xcb_free_pixmap(c_, column);
}

void ImageReader::release(const ImageMemory& memory) {
  if (memory.pixmapAsked) xcb_discard_reply(c_, memory.pixmapAsked->sequence);
  if (memory.pixmap != 0) xcb_free_pixmap(c_, memory.pixmap);
  if (memory.segment != 0) xcb_shm_detach(c_, memory.segment);
}

bool ImageReader::pixmapOf(ImageMemory& memory, xcb_window_t root, int width, int height, std::uint8_t depth) {
  if (!shared_ || !sharedPixmaps_ || memory.segment == 0 || width <= 0 || height <= 0) return false;
  if (memory.pixmap != 0 && memory.pixmapWidth == width && memory.pixmapHeight == height) return true;
  if (static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4 > memory.size) return false;
  if (memory.pixmap != 0) xcb_free_pixmap(c_, memory.pixmap);
  memory.pixmap = xcb_generate_id(c_);
  memory.pixmapWidth = width;
  memory.pixmapHeight = height;
  memory.pixmapAsked = xcb_shm_create_pixmap_checked(c_, memory.pixmap, root, static_cast<std::uint16_t>(width),
                                                     static_cast<std::uint16_t>(height), depth, memory.segment, 0);
  return true;
}

bool ImageReader::read(xcb_drawable_t drawable, const Box& box, ImageMemory& into) {
  const std::size_t bytes = static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height) * 4;
  if (box.empty() || bytes > into.size) return false;
  const auto x = static_cast<std::int16_t>(box.x);
  const auto y = static_cast<std::int16_t>(box.y);
  const auto width = static_cast<std::uint16_t>(box.width);
  const auto height = static_cast<std::uint16_t>(box.height);
  if (into.segment != 0) {
    const bool firstPicture = !std::exchange(into.seenByServer, true);
    if (firstPicture && into.fileMapped && into.prefaulted) mapInServer(box, into);
    const auto cookie =
        xcb_shm_get_image(c_, drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, into.segment, 0);
    lastRequest_ = cookie.sequence;
    const bool read = waitReply(c_, xcb_shm_get_image_reply, cookie) != nullptr;
    // Asked before the image, so known without a round trip now that its reply is here.
    if (into.pixmapAsked && !succeeded(c_, *std::exchange(into.pixmapAsked, std::nullopt))) {
      into.pixmap = 0;
      sharedPixmaps_ = false;  // the server said it could; it cannot after all
    }
    return read;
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
