#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velorine::streaming {

// A rectangle of a picture, in pixels from its top-left corner.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// One picture as the capture hands it over: 8-bit BGRA rows (alpha ignored), `stride` bytes apart. The
// memory belongs to `owner` (a shared-memory segment, a heap block, ...), which the buffer keeps alive, so
// a sample can wait for the encoder without a copy.
struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  std::uint8_t* data = nullptr;
  std::shared_ptr<void> owner;

  // A capture that knows where the screen changed numbers its pictures and says where this one may differ
  // from its picture numbered `changedSince`: outside `changed`, the two are the same byte for byte. A
  // consumer that still holds that picture compares only those rectangles. 0 means not known (anything may
  // differ); a numbered picture's memory is never written again while a buffer refers to it.
  std::uint64_t serial = 0;
  std::uint64_t changedSince = 0;
  std::vector<PixelRect> changed;

  static constexpr int kBytesPerPixel = 4;
  // Past this many changed rectangles (a picture that waited long) they become the one around them all.
  static constexpr std::size_t kMaxChangedRects = 256;

  // A number no other picture of the process has.
  static std::uint64_t nextSerial() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // This picture takes the place of `dropped`, the source's picture before it, which no consumer got: the
  // changes add up, so they count from where `dropped`'s counted.
  void absorbChanges(const PixelBuffer& dropped) {
    if (changedSince == 0 || changedSince != dropped.serial || dropped.changedSince == 0) {
      changedSince = 0;
      changed.clear();
      return;
    }
    changedSince = dropped.changedSince;
    changed.insert(changed.end(), dropped.changed.begin(), dropped.changed.end());
    limitChanges(changed);
  }

  static void limitChanges(std::vector<PixelRect>& rects) {
    if (rects.size() <= kMaxChangedRects) return;
    int left = rects.front().x, top = rects.front().y;
    int right = left + rects.front().width, bottom = top + rects.front().height;
    for (const PixelRect& r : rects) {
      left = std::min(left, r.x);
      top = std::min(top, r.y);
      right = std::max(right, r.x + r.width);
      bottom = std::max(bottom, r.y + r.height);
    }
    rects = {{left, top, right - left, bottom - top}};
  }

  // A buffer with its own zeroed storage and rows packed without padding.
  static PixelBuffer allocate(int width, int height) {
    PixelBuffer buffer;
    buffer.width = width;
    buffer.height = height;
    buffer.stride = static_cast<std::ptrdiff_t>(width) * kBytesPerPixel;
    const auto size = static_cast<std::size_t>(buffer.stride) * static_cast<std::size_t>(height);
    auto storage = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[size == 0 ? 1 : size]());
    buffer.data = storage.get();
    buffer.owner = std::move(storage);
    return buffer;
  }

  std::uint8_t* row(int y) const { return data + static_cast<std::ptrdiff_t>(y) * stride; }
};

}  // namespace velorine::streaming
