#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "control/curtain_audio.h"
#include "control/privacy_shield.h"
#include "control/session_checks.h"

namespace velorine::control {

// The computer's own keyboards and pointers, taken from the desktop while the curtain is up. The phone's
// synthetic input does not come from them and still reaches the desktop.
class LocalInputGuard {
 public:
  virtual ~LocalInputGuard() = default;

  // Takes every local keyboard and pointer, now and as they appear, and from then on calls `onLocalUse`
  // (on a thread of the guard's own) the first time someone uses one of them, again only after `rearm`.
  // False when they could not all be taken; nothing is held then.
  virtual bool start(std::function<void()> onLocalUse) = 0;
  // Gives every device back; `onLocalUse` is not called after it returns.
  virtual void stop() = 0;
  // The next local use is reported again.
  virtual void rearm() = 0;
};

// The black windows over every screen, one per screen, following screens that come and go while shown.
// Main thread.
class CurtainScreens {
 public:
  virtual ~CurtainScreens() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
};

// Where the list of sound changes to undo is kept across runs (the settings file in the program).
struct SavedAudioStore {
  // The stored text; nothing when there is none. `unreadable` says a value is there that is no text.
  std::function<std::optional<std::string>(bool& unreadable)> read;
  // Stores the text, or removes the value when given nothing.
  std::function<void(const std::optional<std::string>&)> write;
};

// The Turkish texts the phone gets when the curtain cannot rise.
inline constexpr std::string_view kCurtainNoTrustText =
    "Mac'te Erişilebilirlik izni yok. Gizlilik modu, Mac'in başına biri geçerse kilitleyebilmek için bu izne "
    "ihtiyaç duyar.";
inline constexpr std::string_view kCurtainNoInputGuardText =
    "Mac'in klavyesi ve faresi izlenemedi; gizlilik modu güvenle açılamaz.";

// The privacy curtain: the screens turn black, the room hears nothing, and the computer's own keyboard and
// pointer stop acting. Someone using them makes the session lock; once the lock shows, the curtain lifts and
// `onLocalActivity` says so. Lives on the main executor, where every call and both hooks run.
//
// After local use the lock is asked for at once (display sleep when it cannot even be asked for) and
// checked 25 times, 0.25 s apart: the displays are also put to sleep at the ninth check (2.25 s), and after
// the last (6.25 s) `onLockFailed` is called, the curtain stays up and the next local use tries again.
class PrivacyCurtain final : public PrivacyShield, public std::enable_shared_from_this<PrivacyCurtain> {
 public:
  static constexpr base::Clock::duration kLockCheckInterval = std::chrono::milliseconds(250);
  static constexpr int kDisplaySleepCheck = 8;
  static constexpr int kLastLockCheck = 24;

  struct Services {
    std::shared_ptr<base::Executor> main;
    std::shared_ptr<LocalInputGuard> input;
    std::shared_ptr<CurtainScreens> screens;
    std::shared_ptr<CurtainAudio> audio;        // optional: without it the sound stays on
    std::shared_ptr<SessionControl> session;
    std::function<bool()> isTrusted;            // whether synthetic input and locking can work at all
    SavedAudioStore savedAudioStore;            // optional
  };

  // Puts back the sound of an earlier run that ended with the curtain up, if the store holds its list. A
  // list that cannot be read is left as it is. Main thread.
  static std::shared_ptr<PrivacyCurtain> create(Services services);
  // Lowers the curtain if it is up.
  ~PrivacyCurtain() override;

  std::optional<std::string> activate() override;
  void deactivate() override;
  bool isActive() const override { return active_; }
  bool isAudioMuted() const override;
  void setOnLocalActivity(std::function<void()> handler) override { onLocalActivity_ = std::move(handler); }
  void setOnLockFailed(std::function<void()> handler) override { onLockFailed_ = std::move(handler); }

  const std::vector<SavedAudio>& savedAudio() const { return savedAudio_; }

 private:
  explicit PrivacyCurtain(Services services);
  void restoreAtLaunch();
  void silenceOutput();
  void persistSavedAudio();
  void lockAfterLocalUse();
  void scheduleLockCheck(int number);
  void checkLock(int number);

  Services services_;
  std::function<void()> onLocalActivity_;
  std::function<void()> onLockFailed_;
  bool active_ = false;
  bool locking_ = false;
  std::vector<SavedAudio> savedAudio_;
  base::Timer lockCheck_;
};

}  // namespace velorine::control
