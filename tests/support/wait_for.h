#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velorine::testing {

// How waitFor looks again: what it does between two looks, and what it pokes now and then.
struct Polling {
  // Slept between two looks, unless `pause` is given.
  std::chrono::milliseconds every{10};
  // Run between two looks in place of sleeping: a test whose condition needs its own event loop to run (Qt's)
  // runs it here.
  std::function<void()> pause;
  // Run after every `wakeEvery` looks: a window manager that may sleep on a request it has read
  // (wakingOpenbox) needs poking to act on it.
  std::function<void()> wake;
  unsigned wakeEvery = 10;
};

// Looks at `done` until it holds, for at most `limit`; whether it held.
inline bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done, const Polling& polling = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned look = 1; !done(); ++look) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (polling.pause) {
      polling.pause();
    } else {
      std::this_thread::sleep_for(polling.every);
    }
    if (polling.wake && look % polling.wakeEvery == 0) polling.wake();
  }
  return true;
}

}  // namespace velorine::testing
