#pragma once

// A DisplaySleepInhibitor that hands out cookies 1, 2, ... and records every inhibit and release; it can be
// told to refuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/power_assertion.h"

namespace velorine::fakes {

class FakeDisplaySleepInhibitor final : public control::DisplaySleepInhibitor {
 public:
  bool refuse = false;
  std::vector<std::string> inhibitReasons;  // one per inhibit call, refused ones included
  std::vector<std::uint32_t> released;
  std::uint32_t lastCookie = 0;

  std::optional<std::uint32_t> inhibit(std::string_view reason) override {
    inhibitReasons.emplace_back(reason);
    if (refuse) return std::nullopt;
    return ++lastCookie;
  }
  void release(std::uint32_t cookie) override { released.push_back(cookie); }
};

}  // namespace velorine::fakes
