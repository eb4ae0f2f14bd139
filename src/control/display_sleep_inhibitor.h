#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velorine::control {

// The desktop's way of keeping the display awake: the session's screen saver service in the application,
// a recording fake in tests.
class DisplaySleepInhibitor {
 public:
  virtual ~DisplaySleepInhibitor() = default;

  // Stops the display from sleeping for lack of activity until the answered cookie is released; none when
  // the desktop refuses or has no such service.
  virtual std::optional<std::uint32_t> inhibit(std::string_view reason) = 0;
  virtual void release(std::uint32_t cookie) = 0;
};

}  // namespace velorine::control
