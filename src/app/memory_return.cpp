#include "app/memory_return.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace velorine::app {

void keepLargeFramesOnTheHeap() {
  constexpr int kLargeFrame = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeFrame);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeFrame);
}

FreedMemoryReturner::FreedMemoryReturner(Options options) : options_(options) {
  const auto resident = residentBytes();
  keptAfterTrim_ = resident - std::min(resident, heapInUseBytes());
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
  // The second field of statm: resident pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (!statm) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t FreedMemoryReturner::heapInUseBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void FreedMemoryReturner::look() {
  const std::size_t resident = residentBytes();
  const std::size_t inUse = heapInUseBytes();
  // Resident memory the heap does not account for as in use: mostly its free pages, plus code, stacks and
  // mappings, which change little. Only its growth is looked at.
  const std::size_t kept = resident - std::min(resident, inUse);
  if (kept > keptAfterTrim_ + options_.slack) {
    malloc_trim(0);
    const std::size_t after = residentBytes();
    keptAfterTrim_ = after - std::min(after, heapInUseBytes());
  } else if (kept < keptAfterTrim_) {
    keptAfterTrim_ = kept;  // shrank by itself: growth counts from here
  }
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
