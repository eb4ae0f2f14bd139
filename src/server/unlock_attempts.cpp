/*
 * Decides whether an unlock request may go ahead and keeps the state this rests on. check()
 * changes nothing, so a caller told to start must call begin() itself, and finish() at the end to
 * let later attempts through.
 */
#include "server/unlock_attempts.h"

#include "base/unicode.h"

namespace velorine::server {

UnlockAttempts::Decision UnlockAttempts::check(const Request& request, std::string_view password,
                                               base::Clock::time_point now) const {
  using Kind = Decision::Kind;
  if (!request.hasControl) return {Kind::refuse, kUnlockNotSupportedText};
  if (!request.inputAllowed) return {Kind::refuse, kUnlockInputOffText};
  if (password.empty() || !base::isValidUtf8(password) || base::graphemeCount(password, kMaxPasswordLength + 1) > kMaxPasswordLength) {
    return {Kind::refuse, kUnlockInvalidPasswordText};
  }
  // Tested before the pause because begin() sets lastAttempt_ too: a repeat during a run could
  // otherwise be answered with the cooldown text.
  if (running_) return {Kind::ignore, {}};
  if (lastAttempt_) {
    const bool longPause = failures_ >= kFailuresBeforeLongCooldown;
    const base::Clock::duration pause = longPause ? kLongCooldown : kCooldown;
    // After an end at 100 s, requests pass again from exactly 105 s, or from 160 s after three
    // failures.
    if (now - *lastAttempt_ < pause) return {Kind::refuse, longPause ? kUnlockLongCooldownText : kUnlockCooldownText};
  }
  if (!request.trusted) return {Kind::refuse, kUnlockNotTrustedText};
  return {Kind::start, {}};
}

void UnlockAttempts::begin(base::Clock::time_point now) {
  running_ = true;
  lastAttempt_ = now;
}

UnlockAttempts::Ending UnlockAttempts::finish(base::Clock::time_point now, bool hasText, bool locked) {
  running_ = false;
  lastAttempt_ = now;
  if (!hasText) {
    failures_ = 0;
    return Ending::succeeded;
  }
  if (locked) {
    ++failures_;
    return Ending::failed;
  }
  return Ending::stopped;
}

}  // namespace velorine::server
