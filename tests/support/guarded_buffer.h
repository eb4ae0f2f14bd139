#pragma once

// Memory that tests hand a C library to write into, with an inaccessible page right after its last byte.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace velorine::testing {

// `size` bytes that end where an inaccessible page begins: a write past the end faults at the writing
// instruction (SIGSEGV, with the sanitizer's stack when there is one), whoever makes it. That is the point:
// FFmpeg is not instrumented, so AddressSanitizer does not see it write past a buffer of ours, and without
// sanitizers such a write corrupts the heap, to be found (or not) by a later free. A buffer whose size is a
// multiple of 64 starts on a 64-byte boundary, as FFmpeg's SIMD code prefers.
class GuardedBuffer {
 public:
  GuardedBuffer() = default;
  explicit GuardedBuffer(std::size_t size) { resize(size); }
  ~GuardedBuffer() { release(); }
  GuardedBuffer(GuardedBuffer&& other) noexcept { *this = std::move(other); }
  GuardedBuffer& operator=(GuardedBuffer&& other) noexcept {
    std::swap(mapping_, other.mapping_);
    std::swap(mapped_, other.mapped_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // Maps anew only when the size changes; the contents are then zero.
  void resize(std::size_t size) {
    if (size == size_ && mapping_) return;
    release();
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    void* mapping = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    auto* bytes = static_cast<std::uint8_t*>(mapping);
    if (mprotect(bytes + usable, page, PROT_NONE) != 0) {
      munmap(mapping, usable + page);
      throw std::bad_alloc();
    }
    mapping_ = mapping;
    mapped_ = usable + page;
    data_ = bytes + usable - size;
    size_ = size;
  }

 private:
  void release() {
    if (mapping_) munmap(mapping_, mapped_);
    mapping_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
  }

  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velorine::testing
