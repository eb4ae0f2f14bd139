#pragma once

#include <concepts>

#include "base/executor.h"

namespace velorine::base {

// Objects bound to one queue (a connection, the listener, the streamer's capture state) keep no locks: they
// rely on every call of theirs running on that queue. Such methods start with `assertOnQueue`, which
// aborts naming the method when the rule is broken. The check is compiled in where
// VELORINE_CHECK_AFFINITY is on (test builds); elsewhere it costs nothing.
inline constexpr bool kCheckAffinity = VELORINE_CHECK_AFFINITY != 0;

// Where a check was made. The defaults of `assertOnQueue` fill it in with its caller (std::source_location
// is not available with every standard library we build against).
struct CallSite {
  const char* function;
  const char* file;
  int line;
};

// Reports the method that ran off its queue on stderr and aborts.
[[noreturn]] void affinityViolated(const CallSite& where);

inline void assertOnQueue(const Executor& queue, const char* function = __builtin_FUNCTION(),
                          const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if constexpr (kCheckAffinity) {
    if (!queue.isCurrent()) affinityViolated({function, file, line});
  }
}

// The same for code bound to an asio io_context directly (pass `context.get_executor()`).
template <class AsioExecutor>
  requires requires(const AsioExecutor& executor) {
    { executor.running_in_this_thread() } -> std::convertible_to<bool>;
  }
void assertOnQueue(const AsioExecutor& executor, const char* function = __builtin_FUNCTION(),
                   const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if constexpr (kCheckAffinity) {
    if (!executor.running_in_this_thread()) affinityViolated({function, file, line});
  }
}

}  // namespace velorine::base
