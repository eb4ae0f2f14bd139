#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "control/session_control.h"

namespace velorine::control {

// What the phone's user reads when a lock was asked for but never showed.
inline constexpr std::string_view kLockNotConfirmedText =
    "Kilit komutu gönderildi ancak Mac’in kilitlendiği doğrulanamadı.";
// What the log says after the phone went and the session was locked.
inline constexpr std::string_view kLockedAfterDisconnectText = "iPhone bağlantısı koptu. Mac kilitlendi.";
inline constexpr std::string_view kDisplaySleepDoneText = "Ekranı uyutma komutu tamamlandı.";
inline constexpr std::string_view kDisplaySleepFailedText = "Ekranı uyutma komutu başarısız oldu.";

// Confirms a lock that was just asked for: asks `isLocked` at once and then every 0.1 s, at most 11 times in
// all (about 1 s). `done` runs on `queue` with nothing when a check saw the lock, else with
// kLockNotConfirmedText. Every check runs on `queue`.
void verifyLock(base::Executor& queue, std::function<bool()> isLocked,
                std::function<void(std::optional<std::string>)> done);

// verifyLock, then `report` once on `queue`: the failure text, or kLockedAfterDisconnectText.
void verifyLockAfterDisconnect(base::Executor& queue, std::function<bool()> isLocked,
                               std::function<void(const std::string&)> report);

// The log line for the display sleep that followed a disconnect.
void displaySleepMessage(bool success, const std::function<void(const std::string&)>& report);

}  // namespace velorine::control
