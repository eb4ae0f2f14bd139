#include "app/memory_return.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace velorine::app {

void keepLargeFramesOnTheHeap() {
  constexpr int kLargeFrame = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeFrame);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeFrame);
  // One arena for every thread. A thread's own arena gives its free top back only above the trim threshold,
  // which its 64 MiB heaps never reach now, and malloc_trim shrinks the main arena's top alone: the encoder's
  // and the scaler's threads kept what a stream had used (11-25 MiB after each visit, more while streaming).
  // In the main arena all of it can be trimmed. The lock costs little: the threads that stream allocate a
  // few thousand small blocks a second, most from their own caches.
  mallopt(M_ARENA_MAX, 1);
}

void refuseHugePages() {
  // Only an older kernel refuses, and then it only costs memory.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

HeapTrimPolicy::HeapTrimPolicy(std::size_t slack, std::size_t resident, std::size_t inUse)
    : slack_(slack), keptAfterTrim_(kept(resident, inUse)), lastInUse_(inUse) {}

bool HeapTrimPolicy::due(std::size_t resident, std::size_t inUse) {
  const bool released = lastInUse_ > inUse + slack_;
  lastInUse_ = inUse;
  const std::size_t now = kept(resident, inUse);
  if (released || now > keptAfterTrim_ + slack_) return true;
  keptAfterTrim_ = std::min(keptAfterTrim_, now);  // shrank by itself: growth counts from here
  return false;
}

void HeapTrimPolicy::trimmed(std::size_t resident, std::size_t inUse) {
  keptAfterTrim_ = kept(resident, inUse);
  lastInUse_ = inUse;
}

FreedMemoryReturner::FreedMemoryReturner(Options options)
    : options_(options), policy_(options.slack, residentBytes(), heapInUseBytes()) {
  thread_ = std::thread([this] { run(); });
}

FreedMemoryReturner::~FreedMemoryReturner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::size_t FreedMemoryReturner::residentBytes() {
  // statm's second and third fields: resident pages, and those of them that are files or shared memory.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  unsigned long shared = 0;
  const int read = std::fscanf(statm, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(statm);
  if (read != 3) return 0;
  return static_cast<std::size_t>(resident - std::min(resident, shared)) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t FreedMemoryReturner::heapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void FreedMemoryReturner::look() {
  if (!policy_.due(residentBytes(), heapInUseBytes())) return;
  malloc_trim(0);
  policy_.trimmed(residentBytes(), heapInUseBytes());
}

void FreedMemoryReturner::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, options_.period, [this] { return stopping_; })) {
    lock.unlock();
    look();
    lock.lock();
  }
}

}  // namespace velorine::app
