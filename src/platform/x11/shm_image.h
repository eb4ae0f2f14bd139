#pragma once

// For the display capture's sources only (XCB types).

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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
  std::unique_ptr<std::uint8_t[]> heap;
  // A pixmap over the segment that the server draws into directly (`ImageReader::pixmapOf`); 0: none yet.
  xcb_pixmap_t pixmap = 0;
  int pixmapWidth = 0;
  int pixmapHeight = 0;

  // Puts every page of shared memory in place now, a large piece on several threads at once, so that the X
  // server does not fault each one in while it writes the first picture into it (it still maps each page,
  // which costs it less). Returns once all are in place; nothing where the system cannot (before Linux 5.14).
  void prefault() const;

  ImageMemory() = default;
  ImageMemory(const ImageMemory&) = delete;
  ImageMemory& operator=(const ImageMemory&) = delete;
  ~ImageMemory();
};

// Reads rectangles of drawables as 32-bit BGRX rows.
class ImageReader {
 public:
  // Uses MIT-SHM when the server has it and can attach our memory.
  explicit ImageReader(xcb_connection_t* connection);

  bool shared() const { return shared_; }
  // New memory of `size` bytes; nullptr when none can be had.
  std::shared_ptr<ImageMemory> allocate(std::size_t size);
  // Lets the server forget `memory` (it stays ours); for memory that is dropped while the connection lives.
  void release(const ImageMemory& memory);
  // Reads `box` of `drawable` into `into`, rows packed (`box.width` * 4 bytes apart). False on an X error.
  bool read(xcb_drawable_t drawable, const Box& box, ImageMemory& into);
  // A pixmap of `width` x `height` and `depth` on `root`'s screen whose pixels are `memory`'s, rows packed,
  // made once for each size; 0 when the server cannot draw into our memory. Freed by `release`.
  xcb_pixmap_t pixmapOf(ImageMemory& memory, xcb_window_t root, int width, int height, std::uint8_t depth);
  // The sequence number of the last read's request: events with a smaller one happened before its picture.
  std::uint32_t lastRequest() const { return lastRequest_; }

 private:
  xcb_connection_t* c_;
  bool shared_ = false;
  bool sharedPixmaps_ = false;
  std::uint32_t lastRequest_ = 0;
};

// Up to `depth` pieces of image memory handed out in turn; one is free again when nobody but the pool holds it.
class ImagePool {
 public:
  ImagePool(ImageReader& reader, int depth) : reader_(reader), depth_(depth) {}
  // Free memory of at least `size` bytes, or nullptr while every piece is held.
  std::shared_ptr<ImageMemory> acquire(std::size_t size);

 private:
  ImageReader& reader_;
  int depth_;
  std::vector<std::shared_ptr<ImageMemory>> pieces_;
};

}  // namespace velorine::platform::x11
