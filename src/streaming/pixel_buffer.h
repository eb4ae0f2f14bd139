#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velorine::streaming {

// One picture as the capture hands it over: 8-bit BGRA rows (alpha ignored), `stride` bytes apart. The
// memory belongs to `owner` (a shared-memory segment, a heap block, ...), which the buffer keeps alive, so
// a sample can wait for the encoder without a copy.
struct PixelBuffer {
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
  std::uint8_t* data = nullptr;
  std::shared_ptr<void> owner;

  static constexpr int kBytesPerPixel = 4;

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
