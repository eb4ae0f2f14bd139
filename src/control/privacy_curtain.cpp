#include "control/privacy_curtain.h"

#include <algorithm>
#include <utility>

#include "base/thread_affinity.h"

namespace velorine::control {

std::shared_ptr<PrivacyCurtain> PrivacyCurtain::create(Services services) {
  std::shared_ptr<PrivacyCurtain> curtain(new PrivacyCurtain(std::move(services)));
  curtain->restoreAtLaunch();
  return curtain;
}

PrivacyCurtain::PrivacyCurtain(Services services) : services_(std::move(services)) {}

PrivacyCurtain::~PrivacyCurtain() {
  if (active_) deactivate();
}

void PrivacyCurtain::restoreAtLaunch() {
  if (!services_.savedAudioStore.read || !services_.audio) return;
  bool unreadable = false;
  const auto text = services_.savedAudioStore.read(unreadable);
  if (unreadable || !text) return;
  // A list this version cannot read may be a newer one's: it stays for whoever can.
  const auto saved = decodeSavedAudio(*text);
  if (!saved) return;
  if (services_.audio->restore(*saved) && services_.savedAudioStore.write) {
    services_.savedAudioStore.write(std::nullopt);
  }
}

std::optional<std::string> PrivacyCurtain::activate() {
  base::assertOnQueue(*services_.main);
  if (active_) return std::nullopt;
  if (services_.isTrusted && !services_.isTrusted()) return std::string(kCurtainNoTrustText);
  const bool guarded = services_.input->start([weak = weak_from_this(), main = services_.main] {
    main->post([weak] {
      if (auto self = weak.lock()) self->lockAfterLocalUse();
    });
  });
  if (!guarded) return std::string(kCurtainNoInputGuardText);
  locking_ = false;
  active_ = true;
  services_.screens->show();
  silenceOutput();
  if (services_.audio) {
    // A default output chosen, or a stream started, while the curtain is up is silenced as well.
    services_.audio->watch([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->silenceOutput();
    });
  }
  return std::nullopt;
}

void PrivacyCurtain::deactivate() {
  base::assertOnQueue(*services_.main);
  if (!active_) return;
  active_ = false;
  lockCheck_.cancel();
  services_.input->stop();
  services_.screens->hide();
  if (services_.audio) {
    services_.audio->unwatch();
    std::vector<SavedAudio> reversed(savedAudio_.rbegin(), savedAudio_.rend());
    // When the sound server cannot be reached the list stays, here and in the settings, so that the next
    // lowering or the next launch puts it back; nothing of it is lost.
    if (services_.audio->restore(reversed)) {
      savedAudio_.clear();
      persistSavedAudio();
    }
  }
}

bool PrivacyCurtain::isAudioMuted() const {
  return services_.audio && !savedAudio_.empty() && services_.audio->isSilenced(savedAudio_);
}

void PrivacyCurtain::silenceOutput() {
  if (!active_ || !services_.audio) return;
  auto changes = services_.audio->silence(savedAudio_);
  if (changes.empty()) return;
  savedAudio_.insert(savedAudio_.end(), changes.begin(), changes.end());
  persistSavedAudio();
}

void PrivacyCurtain::persistSavedAudio() {
  if (!services_.savedAudioStore.write) return;
  if (savedAudio_.empty()) {
    services_.savedAudioStore.write(std::nullopt);
  } else {
    services_.savedAudioStore.write(encodeSavedAudio(savedAudio_));
  }
}

void PrivacyCurtain::lockAfterLocalUse() {
  if (!active_ || locking_) return;
  locking_ = true;
  // Asks the session to lock; the session control itself turns the displays off when it cannot even ask.
  services_.session->lockScreen();
  scheduleLockCheck(0);
}

void PrivacyCurtain::scheduleLockCheck(int number) {
  lockCheck_ = services_.main->postAfter(kLockCheckInterval, [weak = weak_from_this(), number] {
    if (auto self = weak.lock()) self->checkLock(number);
  });
}

void PrivacyCurtain::checkLock(int number) {
  if (!active_) return;
  if (services_.session->screenLock() == LockState::locked) {
    deactivate();
    if (onLocalActivity_) onLocalActivity_();
    return;
  }
  if (number == kDisplaySleepCheck) {
    services_.session->sleepDisplays(nullptr);
    scheduleLockCheck(number + 1);
  } else if (number < kLastLockCheck) {
    scheduleLockCheck(number + 1);
  } else {
    locking_ = false;
    services_.input->rearm();
    if (onLockFailed_) onLockFailed_();
  }
}

}  // namespace velorine::control
