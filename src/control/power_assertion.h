#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/display_sleep_inhibitor.h"

namespace velorine::control {

// Takes an inhibition from the first of two inhibitors that grants one: the desktop's own service, and where
// the session has none or it refuses, the fallback (which may be null). Its cookies are its own; each
// remembers which inhibitor holds it. Main thread, like both inhibitors.
class FallbackSleepInhibitor final : public DisplaySleepInhibitor {
 public:
  FallbackSleepInhibitor(std::shared_ptr<DisplaySleepInhibitor> first, std::shared_ptr<DisplaySleepInhibitor> fallback);

  std::optional<std::uint32_t> inhibit(std::string_view reason) override;
  void release(std::uint32_t cookie) override;

 private:
  struct Held {
    DisplaySleepInhibitor* by;
    std::uint32_t cookie;
  };
  std::shared_ptr<DisplaySleepInhibitor> first_;
  std::shared_ptr<DisplaySleepInhibitor> fallback_;
  std::map<std::uint32_t, Held> held_;
  std::uint32_t next_ = 0;
};

// Holds at most one display-sleep inhibition: while the host is shared with keep-awake on. Main thread.
class PowerAssertion {
 public:
  // The inhibition's reason, as the desktop shows it, is "Velorine screen sharing" in the interface
  // language.
  explicit PowerAssertion(DisplaySleepInhibitor& inhibitor);
  PowerAssertion(const PowerAssertion&) = delete;
  PowerAssertion& operator=(const PowerAssertion&) = delete;
  // Releases a held inhibition.
  ~PowerAssertion();

  // Takes the inhibition when `active` and none is held, releases it when not `active` and one is held,
  // and otherwise does nothing, so repeated calls never stack inhibitions. A refused inhibition leaves
  // nothing held, silently; the next set(true) tries again.
  void set(bool active);

  bool isActive() const { return id_.has_value(); }
  // The held inhibition's cookie; 0 while none is held.
  std::uint32_t id() const { return id_.value_or(0); }

 private:
  DisplaySleepInhibitor& inhibitor_;
  std::string reason_;
  std::optional<std::uint32_t> id_;
};

}  // namespace velorine::control
