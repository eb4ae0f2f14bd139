#pragma once

// For the display capture's sources only (XCB types).

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/x11/window_stack.h"

namespace velorine::platform::x11 {

// Memory the X server writes pictures into: a MIT-SHM segment, or, where the server cannot share memory with
// us, plain memory that GetImage replies are copied into. Its memory stays valid while anyone holds it, also
// after the connection is gone.
struct ImageMemory {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  xcb_shm_seg_t segment = 0;  // 0: not shared
  // A shared file's pages mapped into both processes (the server maps them by the file); otherwise, when
  // shared, a System V segment.
  bool fileMapped = false;
  int file = -1;               // the file, until it is passed to the server
  bool prefaulted = false;     // every page is in place (`prefault`)
  bool seenByServer = false;   // the server has written a picture into it
  std::unique_ptr<std::uint8_t[]> heap;
  // A pixmap over the segment that the server draws into directly (`ImageReader::pixmapOf`); 0: none yet.
  xcb_pixmap_t pixmap = 0;
  int pixmapWidth = 0;
  int pixmapHeight = 0;
  std::optional<xcb_void_cookie_t> pixmapAsked;  // its creation, checked by the next read

  // Puts every page of shared memory in place now, a large piece on several threads at once, so that the X
  // server does not fault each one in while it writes the first picture into it. Returns once all are in
  // place; nothing where the system cannot (before Linux 5.14).
  void prefault();

  // Memory in a file of its own, which no server maps yet (`ImageReader::offer`); nullptr when none can be had.
  static std::shared_ptr<ImageMemory> inFile(std::size_t size);

  ImageMemory() = default;
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  ~ImageMemory();
};

// Reads rectangles of drawables as 32-bit BGRX rows.
class ImageReader {
 public:
  // Uses MIT-SHM when the server has it and can attach our memory; `screen` is the one read from.
  ImageReader(xcb_connection_t* connection, const xcb_screen_t& screen);

  bool shared() const { return shared_; }
  // New memory of `size` bytes; nullptr when none can be had.
  std::shared_ptr<ImageMemory> allocate(std::size_t size);
  // Memory made before the reader (`ImageMemory::inFile`), given to the server by the next `allocate` that it
  // is large enough for, unless the server cannot map files; nullptr lets go of what was offered.
  void offer(std::shared_ptr<ImageMemory> memory);
  // Lets the server forget `memory` (it stays ours); for memory that is dropped while the connection lives.
  void release(const ImageMemory& memory);
  // Reads `box` of `drawable` into `into`, rows packed (`box.width` * 4 bytes apart). False on an X error.
  // The first read into memory whose pages are in place costs the server little more than a later one.
  // A pixmap made over `into` since its last read is checked with it, at no round trip of its own: `into`'s
  // pixmap is 0 afterwards when it could not be made.
  bool read(xcb_drawable_t drawable, const Box& box, ImageMemory& into);
  // Asks for a pixmap of `width` x `height` and `depth` on `root`'s screen whose pixels are `memory`'s, rows
  // packed, made once for each size and only usable once a read into `memory` confirmed it; false when the
  // server cannot draw into our memory. Freed by `release`.
  bool pixmapOf(ImageMemory& memory, xcb_window_t root, int width, int height, std::uint8_t depth);
  // The sequence number of the last read's request: events with a smaller one happened before its picture.
  std::uint32_t lastRequest() const { return lastRequest_; }

 private:
  std::shared_ptr<ImageMemory> allocateFile(std::size_t size);
  std::shared_ptr<ImageMemory> allocateSegment(std::size_t size);
  void mapInServer(const Box& box, const ImageMemory& memory);

  xcb_connection_t* c_;
  xcb_window_t root_;
  std::uint8_t depth_;
  bool shared_ = false;
  bool sharedFiles_ = false;  // the server maps memory we pass it as a file (MIT-SHM 1.2)
  bool sharedPixmaps_ = false;
  std::uint32_t lastRequest_ = 0;
  std::shared_ptr<ImageMemory> offered_;
};

// Up to `depth` pieces of image memory handed out in turn. A piece is free again once every copy of what
// `acquire` handed out is gone, on whichever thread that happens, and is never handed out while one is held:
// what the X server writes into it never overwrites a picture someone still reads.
class ImagePool {
 public:
  // `freed` is called on the thread that lets go of a piece, when an `acquire` found every piece held; it must
  // not block. It may be called after the pool is gone (a picture outlives the capture), and now and then
  // when nobody waits.
  ImagePool(ImageReader& reader, int depth, std::function<void()> freed = {});
  ImagePool(const ImagePool&) = delete;
  ImagePool& operator=(const ImagePool&) = delete;
  ~ImagePool();

  // Free memory of at least `size` bytes, or nullptr while every piece is held (`allHeld` then) or when no
  // memory can be had.
  std::shared_ptr<ImageMemory> acquire(std::size_t size);
  // Whether the last `acquire` found every piece held: `freed` is called once one is let go of (or was,
  // already, since).
  bool allHeld() const { return allHeld_; }

 private:
  struct Piece;
  struct Waiter;

  std::shared_ptr<ImageMemory> lend(const std::shared_ptr<Piece>& piece);
  std::shared_ptr<ImageMemory> take(std::size_t size, bool& noMemory);

  ImageReader& reader_;
  int depth_;
  std::shared_ptr<Waiter> waiter_;
  std::vector<std::shared_ptr<Piece>> pieces_;
  bool allHeld_ = false;
};

}  // namespace velorine::platform::x11
