/*
 * Keeps the display awake through two layers that can be stacked. One holds at most one cookie and
 * gives it back when switched off or destroyed; the other asks two inhibitors in turn and maps
 * each cookie it hands out to the inhibitor that granted it. A release therefore reaches the
 * granting inhibitor with that inhibitor's own number.
 */
#include "control/power_assertion.h"

#include <utility>

#include "protocol/localization.h"

namespace velorine::control {

FallbackSleepInhibitor::FallbackSleepInhibitor(std::shared_ptr<DisplaySleepInhibitor> first,
                                               std::shared_ptr<DisplaySleepInhibitor> fallback)
    : first_(std::move(first)), fallback_(std::move(fallback)) {}

std::optional<std::uint32_t> FallbackSleepInhibitor::inhibit(std::string_view reason) {
  for (DisplaySleepInhibitor* inhibitor : {first_.get(), fallback_.get()}) {
    if (inhibitor == nullptr) continue;
    if (const auto cookie = inhibitor->inhibit(reason)) {
      // The two inhibitors may grant equal numbers: if both grant 7, the callers still get 1 and
      // 2.
      const std::uint32_t own = ++next_;
      held_.emplace(own, Held{inhibitor, *cookie});
      return own;
    }
  }
  return std::nullopt;
}

void FallbackSleepInhibitor::release(std::uint32_t cookie) {
  const auto it = held_.find(cookie);
  if (it == held_.end()) return;
  // Copied first, since erasing invalidates the iterator.
  const Held held = it->second;
  held_.erase(it);
  held.by->release(held.cookie);
}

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
