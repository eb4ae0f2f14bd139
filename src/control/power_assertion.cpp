#include "control/power_assertion.h"

#include <utility>

#include "protocol/localization.h"

namespace velorine::control {

PowerAssertion::PowerAssertion(DisplaySleepInhibitor& inhibitor)
    : inhibitor_(inhibitor), reason_(protocol::interfaceText("Velorine screen sharing")) {}

PowerAssertion::~PowerAssertion() { set(false); }

void PowerAssertion::set(bool active) {
  if (active && !id_) {
    id_ = inhibitor_.inhibit(reason_);
  } else if (!active && id_) {
    inhibitor_.release(*std::exchange(id_, std::nullopt));
  }
}

}  // namespace velorine::control
