/*
 * Cancels a delayed task through a flag shared with the executor that queued it.
 */
#include "base/executor.h"

namespace velorine::base {

void Timer::cancel() {
  if (!state_) return;
  // The atomic exchange lets only the first of several racing calls go further.
  if (state_->cancelled.exchange(true)) return;
  if (state_->onCancel) state_->onCancel();
}

}  // namespace velorine::base
