#include "control/power_assertion.h"

#include <utility>

namespace velorine::control {

PowerAssertion::PowerAssertion(DisplaySleepInhibitor& inhibitor, std::string reason)
    : inhibitor_(inhibitor), reason_(std::move(reason)) {}

PowerAssertion::~PowerAssertion() { set(false); }

void PowerAssertion::set(bool active) {
  if (active && !id_) {
    id_ = inhibitor_.inhibit(reason_);
  } else if (!active && id_) {
    inhibitor_.release(*std::exchange(id_, std::nullopt));
  }
}

}  // namespace velorine::control
