#pragma once

#include <optional>

namespace velorine::base {

// While one lives, threads that the calling thread starts are made as helpers: they run under SCHED_BATCH, which
// they keep after it ends (a thread takes its maker's policy), while the calling thread gets its own policy
// back. A helper woken by the thread that hands out its work never preempts that thread as it wakes: otherwise
// the kernel often runs a woken thread at once on the waker's own CPU, and the waker, with the rest of the work
// still to share out (more helpers to wake, its own part to do), waits until the helper is done or the CPU is
// balanced. Helpers still take idle CPUs at once; they only wait their turn on a busy one. Nothing else changes:
// their nice value stays, and where the kernel refuses the policy they are made as usual.
class HelperThreadScope {
 public:
  HelperThreadScope();
  ~HelperThreadScope();
  HelperThreadScope(const HelperThreadScope&) = delete;
  HelperThreadScope& operator=(const HelperThreadScope&) = delete;

 private:
  std::optional<int> restorePolicy_;  // the caller's policy, when it was changed
};

// The scheduling policy of the calling thread (SCHED_OTHER, SCHED_BATCH, ...).
int currentThreadPolicy();

}  // namespace velorine::base
