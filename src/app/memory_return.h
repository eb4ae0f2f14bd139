#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velorine::app {

// Captured pictures and encoder buffers are about 8 MiB each at 1920×1080 and come and go many times a
// second. Above glibc's adaptive mmap threshold each would be mapped, faulted in page by page and unmapped
// again; this keeps them on the heap and stops glibc from trimming it after every free, so their pages are
// reused; every thread allocates from the one heap, so that all it frees can be given back. Call once, before
// any thread starts. What the heap then keeps is given back by a
// FreedMemoryReturner.
void keepLargeFramesOnTheHeap();

// Turns transparent huge pages off for this process (children included). The encoder asks for them on its
// large buffers; a huge page is resident as soon as one byte of it is written, and the heap's range stays
// marked after those buffers are freed, so from the second stream on, buffers that are mostly never written
// (the encoder's output buffers, sized for the worst frame) were resident by the 2 MiB. Encoding costs the
// same CPU per picture without them. Call once, before any thread starts.
void refuseHugePages();

// When the memory the heap keeps free is worth giving back, from two figures taken at each look: the
// process's anonymous resident memory (the heap lives there; mapped files and shared memory, such as the
// capture's segments that go when a stream ends, are left out) and the heap's bytes in use. Due when
//   - resident minus in use grew by more than `slack` since the last trim (freed pages that stay), or
//   - the bytes in use fell by more than `slack` since the last look (a stream's buffers were freed). Much of
//     what a stream allocates is never touched (the encoder's output buffers are sized for the worst frame),
//     so while it runs more is in use than resident and the first figure cannot see what its end frees.
class HeapTrimPolicy {
 public:
  HeapTrimPolicy(std::size_t slack, std::size_t resident, std::size_t inUse);
  bool due(std::size_t resident, std::size_t inUse);
  void trimmed(std::size_t resident, std::size_t inUse);

 private:
  static std::size_t kept(std::size_t resident, std::size_t inUse) { return resident - std::min(resident, inUse); }

  const std::size_t slack_;
  std::size_t keptAfterTrim_;
  std::size_t lastInUse_;
};

// Gives memory the heap keeps free back to the system, so that the host shrinks again after a stream ends or
// after a burst (a flood of connections), however many times. Every `period` it looks at the process's
// anonymous resident memory and what the heap has handed out, and trims the heap (malloc_trim: every free
// page of every arena) when a HeapTrimPolicy with `slack` says so.
// While a stream runs this trims at most once a period, far less often than frames come and go, so large
// frames keep their reused pages between trims.
//
// Its own thread, as trimming a large heap takes milliseconds; the destructor stops and joins it at once.
class FreedMemoryReturner {
 public:
  struct Options {
    std::chrono::milliseconds period{2000};
    std::size_t slack = 4u << 20;
  };

  explicit FreedMemoryReturner(Options options);
  ~FreedMemoryReturner();
  FreedMemoryReturner(const FreedMemoryReturner&) = delete;
  FreedMemoryReturner& operator=(const FreedMemoryReturner&) = delete;

  // The process's anonymous resident memory and the heap's bytes in use, now.
  static std::size_t residentBytes();
  static std::size_t heapInUseBytes();

 private:
  void look();
  void run();

  const Options options_;
  HeapTrimPolicy policy_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velorine::app
