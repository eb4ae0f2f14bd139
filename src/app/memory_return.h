#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velorine::app {

// Captured pictures and encoder buffers are about 8 MiB each at 1920×1080 and come and go many times a
// second. Above glibc's adaptive mmap threshold each would be mapped, faulted in page by page and unmapped
// again; this keeps them on the heap and stops glibc from trimming it after every free, so their pages are
// reused. Call once, before any thread starts. What the heap then keeps is given back by a
// FreedMemoryReturner.
void keepLargeFramesOnTheHeap();

// Gives memory the heap keeps free back to the system, so that the host shrinks again after a stream ends or
// after a burst (a flood of connections), however many times. Every `period` it compares the process's
// resident memory with what the heap has handed out; when the difference grew by more than `slack` since
// the last look that gave memory back, it trims the heap (malloc_trim: every free page of every arena).
// While a stream runs this trims at most once a period, far less often than frames come and go, so large
// frames keep their reused pages between trims.
//
// Its own thread, as trimming a large heap takes milliseconds; the destructor stops and joins it at once.
class FreedMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds period{2000};
    std::size_t slack = 16u << 20;
  };

  explicit FreedMemoryReturner(Options options);
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // The process's resident memory and the heap's bytes in use, now.
  static std::size_t residentBytes();
  static std::size_t heapInUseBytes();

 private:
  void look();
  void run();

  const Options options_;
  std::size_t keptAfterTrim_ = 0;  // resident minus heap in use after the last trim
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velorine::app
