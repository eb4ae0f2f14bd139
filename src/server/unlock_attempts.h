#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/executor.h"

namespace velorine::server {

// What the phone is told about an unlock (in `lockState`), and what the event log says of one.
inline constexpr std::string_view kUnlockNotSupportedText = "Bu Mac uzaktan kilit açmayı desteklemiyor.";
inline constexpr std::string_view kUnlockInputOffText = "Mac'te uzaktan kontrol kapalı; kilit açılamaz.";
inline constexpr std::string_view kUnlockInvalidPasswordText = "Geçersiz şifre.";
inline constexpr std::string_view kUnlockCooldownText = "Birkaç saniye sonra yeniden dene.";
inline constexpr std::string_view kUnlockLongCooldownText = "Üç kez açılamadı. Bir dakika sonra yeniden dene.";
inline constexpr std::string_view kUnlockNotTrustedText = "Mac'te Erişilebilirlik izni yok; şifre yazılamaz.";
inline constexpr std::string_view kUnlockAlreadyOpenText = "Mac zaten açık.";
inline constexpr std::string_view kUnlockUntypableText = "Şifrede bu klavye düzeniyle güvenle yazılamayan karakter var.";
inline constexpr std::string_view kUnlockPressFailedText = "Kilit ekranına güvenli tuş gönderilemedi.";
inline constexpr std::string_view kUnlockInterruptedText = "Kilit açma yarıda kesildi.";
inline constexpr std::string_view kUnlockStillLockedText =
    "Mac'in kilidi açılamadı. Şifre yanlış olabilir ya da kilit ekranı başka bir kullanıcıyı gösteriyor.";
// Synthetic keys reach whoever holds the keyboard; when the lock screen does not hold it (a lock state that
// is out of date, a locker that let go), the rest of the password is not typed.
inline constexpr std::string_view kUnlockNotAtLockScreenText =
    "Kilit ekranı klavyeyi tutmuyor; şifrenin geri kalanı yazılmadı.";
inline constexpr std::string_view kUnlockSucceededLog = "Mac'in kilidi telefondan açıldı.";
inline constexpr std::string_view kUnlockFailedLog = "Telefondan kilit açma denemesi başarısız.";

// The guards, pacing and failure count of the phone's unlock attempts: one attempt at a time, a pause
// between attempts that runs from the end of the previous one (5 s, 60 s once three attempts in a row have
// failed), and failures counted until an unlock succeeds. Times are on the monotonic clock, so a change of
// the wall clock neither opens nor closes the pause. A plain value of the server queue; it outlives a
// change of client, so a phone that reconnects does not start afresh.
class UnlockAttempts {
 public:
  static constexpr std::size_t kMaxPasswordLength = 256;  // user-perceived characters
  static constexpr std::chrono::seconds kCooldown{5};
  static constexpr std::chrono::seconds kLongCooldown{60};
  static constexpr std::int64_t kFailuresBeforeLongCooldown = 3;

  // What the server knows when a request comes in.
  struct Request {
    bool hasControl = false;    // a screen-lock control exists
    bool inputAllowed = false;  // remote input is switched on
    bool trusted = false;       // input injection is available
  };

  struct Decision {
    enum class Kind : std::uint8_t {
      start,   // carry the attempt out
      ignore,  // an attempt is running: no reply at all
      refuse,  // answer `text`; nothing changes
    };
    Kind kind = Kind::start;
    std::string_view text;
    friend bool operator==(const Decision&, const Decision&) = default;
  };

  // How an attempt ended, for the log and the count.
  enum class Ending : std::uint8_t { succeeded, failed, stopped };

  // The checks in their order; the first that fails decides: the control, remote input, the password's
  // length (1 to 256 user-perceived characters), a running attempt, the pause, the trust.
  Decision check(const Request& request, std::string_view password, base::Clock::time_point now) const;

  // An attempt starts now.
  void begin(base::Clock::time_point now);
  // The attempt ended now. No text is a success; a text with the screen still locked is a failure; a text
  // with the screen unlocked (it was not locked to begin with) changes no count.
  Ending finish(base::Clock::time_point now, bool hasText, bool locked);

  bool running() const { return running_; }
  std::int64_t failures() const { return failures_; }

 private:
  bool running_ = false;
  std::optional<base::Clock::time_point> lastAttempt_;
  std::int64_t failures_ = 0;
};

}  // namespace velorine::server
