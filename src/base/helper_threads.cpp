#include "base/helper_threads.h"

#include <pthread.h>
#include <sched.h>

namespace velorine::base {

HelperThreadScope::HelperThreadScope() {
  const int policy = currentThreadPolicy();
  // Real-time callers keep what they were given; a batch caller already makes batch threads.
  if (policy != SCHED_OTHER) return;
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0) restorePolicy_ = policy;
}

HelperThreadScope::~HelperThreadScope() {
  if (!restorePolicy_) return;
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), *restorePolicy_, &param);
}

int currentThreadPolicy() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return SCHED_OTHER;
  return policy;
}

}  // namespace velorine::base
