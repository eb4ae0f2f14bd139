/*
 * Watches the host's lock screen for one client and types a password into it on request. Calls on
 * the lock control run on the main thread, while bookkeeping and replies run on the server queue;
 * an unlock attempt hops between the two, one task per step. The path is handleUnlock,
 * checkLocked, planKeys, keysPlanned, typeKey and keyTyped in turn for each key, then verify, and
 * whichever step ends it goes through finish. Monitor and attempt share lockedState_, which is
 * touched on the server queue.
 */
#include "server/screen_unlocker.h"

#include <utility>

#include "base/thread_affinity.h"
#include "base/wipe.h"
#include "control/key_plan.h"

namespace velorine::server {

// One attempt: who asked, and the password until its keys are planned, then the keys until they are typed.
struct ScreenUnlocker::Attempt {
  Peer requester;
  std::string password;
  std::vector<control::KeyPress> keys;

  // Copies the secret instead of taking it over, so the caller still holds its own string and has
  // to wipe it, as handleUnlock does.
  Attempt(Peer peer, std::string& secret) : requester(std::move(peer)) {
    password.reserve(secret.size());
    password.assign(secret);
  }
  // Covers attempts that end without finish: when a queued task is dropped because the unlocker is
  // gone, releasing the last reference still clears what is left.
  ~Attempt() {
    base::wipe(password);
    base::wipe(keys);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
};

// The object must be owned by a shared_ptr from the start, because each posted task takes
// weak_from_this().
std::shared_ptr<ScreenUnlocker> ScreenUnlocker::create(Environment environment) {
  return std::shared_ptr<ScreenUnlocker>(new ScreenUnlocker(std::move(environment)));
}

ScreenUnlocker::ScreenUnlocker(Environment environment) : env_(std::move(environment)) {}

// Tasks hold the unlocker weakly, so queued work doesn't keep it alive; once it is gone the work
// is dropped unrun. The lock then keeps it alive until the work returns.
template <class Work>
void ScreenUnlocker::onQueue(Work work) {
  env_.queue->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

// A delay is spent as a timer on the server queue, and only then is the task posted, so the main
// thread stays free meanwhile.
template <class Work>
void ScreenUnlocker::onMain(Work work, base::Clock::duration delay) {
  auto task = [weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  };
  if (delay <= base::Clock::duration::zero()) {
    env_.postToMain(std::move(task));
    return;
  }
  env_.queue->postAfter(delay, [weak = weak_from_this(), task = std::move(task)]() mutable {
    if (auto self = weak.lock()) self->env_.postToMain(std::move(task));
  });
}

// ---- the lock-state monitor ----

void ScreenUnlocker::startMonitor(Peer client) {
  base::assertOnQueue(*env_.queue);
  stopMonitor();
  if (!env_.control) return;
  monitored_ = std::move(client);
  monitorTick(monitor_, env_.queue->now());
}

void ScreenUnlocker::stopMonitor() {
  base::assertOnQueue(*env_.queue);
  // Makes ticks and lock reads already under way stale: they carry the old number and return at
  // once, even where cancelling the timer comes too late.
  ++monitor_;
  if (monitorTimer_) monitorTimer_->cancel();
  monitorTimer_.reset();
  monitored_.reset();
  // Forgetting the state makes the first read of the next monitor differ from it, so a new client
  // is told the state at once.
  lockedState_.reset();
}

void ScreenUnlocker::monitorTick(std::uint64_t monitor, base::Clock::time_point due) {
  if (monitor != monitor_) return;
  // Connection numbers are never reused: a client that is no longer the identified one never will be again.
  if (!monitored_ || !env_.isIdentifiedClient(monitored_->id)) {
    stopMonitor();
    return;
  }
  onMain([monitor, control = env_.control](ScreenUnlocker& self) {
    const bool locked = control->isLocked();
    self.onQueue([monitor, locked](ScreenUnlocker& self) { self.lockRead(monitor, locked); });
  });
  // On a fixed grid, so that a slow main thread does not make the reads drift apart.
  const auto next = due + kMonitorInterval;
  // Subtracting the current time absorbs lateness: a tick due at 10.0 s that runs at 10.2 s with
  // an interval of 1 s waits 0.8 s, not 1 s.
  monitorTimer_ = env_.queue->postAfter(next - env_.queue->now(), [weak = weak_from_this(), monitor, next] {
    if (auto self = weak.lock()) self->monitorTick(monitor, next);
  });
}

void ScreenUnlocker::lockRead(std::uint64_t monitor, bool locked) {
  // Checked again because the client may have left or been replaced while the read was on the main
  // thread.
  if (monitor != monitor_ || !monitored_ || !env_.isIdentifiedClient(monitored_->id)) return;
  // Only changes are sent; an empty lockedState_ equals neither true nor false.
  if (lockedState_ == locked) return;
  lockedState_ = locked;
  send(*monitored_, locked, std::nullopt);
}

void ScreenUnlocker::send(const Peer& to, bool locked, std::optional<std::string_view> message) {
  protocol::server::LockState state;
  state.locked = locked;
  if (message) state.message = std::string(*message);
  if (to.send) to.send(state);
}

// ---- the unlock request ----

void ScreenUnlocker::handleUnlock(const std::optional<Peer>& client, std::string& password) {
  // The caller's password is wiped on both ways out of here. An attempt begins only when the check
  // says start and there is a client to answer; a refusal is answered with its text, any other
  // outcome silently.
  base::assertOnQueue(*env_.queue);
  const UnlockAttempts::Request request{.hasControl = env_.control != nullptr,
                                        .inputAllowed = env_.control != nullptr && env_.inputAllowed(),
                                        .trusted = env_.trusted()};
  const auto decision = attempts_.check(request, password, env_.queue->now());
  if (decision.kind != UnlockAttempts::Decision::Kind::start || !client) {
    base::wipe(password);
    if (decision.kind == UnlockAttempts::Decision::Kind::refuse && client) {
      send(*client, currentLockState(), decision.text);
    }
    return;
  }
  attempts_.begin(env_.queue->now());
  auto attempt = std::make_shared<Attempt>(*client, password);
  base::wipe(password);
  onMain([attempt](ScreenUnlocker& self) { self.checkLocked(attempt); });
}

void ScreenUnlocker::checkLocked(const std::shared_ptr<Attempt>& attempt) {
  // An open session gets no keys, since they would land in whatever has the focus.
  if (!env_.control->isLocked()) {
    onQueue([attempt](ScreenUnlocker& self) { self.finish(attempt, kUnlockAlreadyOpenText, false); });
    return;
  }
  env_.control->wake();
  // The display takes a moment to come on and show the lock screen's password field.
  onMain([attempt](ScreenUnlocker& self) { self.planKeys(attempt); }, kWakeDelay);
}

void ScreenUnlocker::planKeys(const std::shared_ptr<Attempt>& attempt) {
  auto plan = env_.control->keyPlan(attempt->password);
  // From here the secret exists only as planned keys.
  base::wipe(attempt->password);
  onQueue([attempt, plan = std::move(plan)](ScreenUnlocker& self) mutable {
    self.keysPlanned(attempt, std::move(plan));
    control::wipeKeyPlan(plan);
  });
}

void ScreenUnlocker::keysPlanned(const std::shared_ptr<Attempt>& attempt, std::vector<control::KeyPlanEntry> plan) {
  auto keys = control::keyList(plan);
  control::wipeKeyPlan(plan);
  // The whole password is planned before the first key goes out, so one that can't be typed leaves
  // nothing half entered.
  if (!keys) {
    finish(attempt, kUnlockUntypableText, true);
    return;
  }
  attempt->keys = std::move(*keys);
  onMain([attempt](ScreenUnlocker& self) { self.typeKey(attempt, 0); });
}

void ScreenUnlocker::typeKey(const std::shared_ptr<Attempt>& attempt, std::size_t index) {
  // Asked on the server queue right before the key, so a phone removed or switched off meanwhile types
  // nothing more. The server never waits for the main thread, so this wait cannot close a circle.
  const ConnectionId requester = attempt->requester.id;
  const bool mayContinue = env_.queue->sync([&] {
    auto self = weak_from_this().lock();
    return self && self->env_.mayContinue(requester);
  });
  // Read after the wait for the server queue, so the answer is as fresh as possible when the key
  // goes out.
  const bool locked = env_.control->isLocked();
  if (mayContinue && locked) {
    const auto result = env_.control->press(attempt->keys[index]);
    onQueue([attempt, index, result](ScreenUnlocker& self) { self.keyTyped(attempt, index, result); });
    return;
  }
  onQueue([attempt, mayContinue, locked](ScreenUnlocker& self) {
    // Still allowed, so the lock screen went away while typing: it was opened.
    if (mayContinue) {
      self.finish(attempt, std::nullopt, false);
    } else {
      self.finish(attempt, kUnlockInterruptedText, locked);
    }
  });
}

void ScreenUnlocker::keyTyped(const std::shared_ptr<Attempt>& attempt, std::size_t index,
                              control::LockScreenPress result) {
  switch (result) {
    case control::LockScreenPress::failed:
      finish(attempt, kUnlockPressFailedText, true);
      return;
    case control::LockScreenPress::notAtLockScreen:
      // Nothing more goes out: the keys would reach whatever holds the keyboard instead of the lock screen.
      if (env_.log) env_.log(kUnlockNotAtLockScreenText);
      finish(attempt, kUnlockNotAtLockScreenText, true);
      return;
    case control::LockScreenPress::posted:
      break;
  }
  // With three keys, indexes 0 and 1 each post the next key, and index 2 (2 + 1 >= 3) moves on to
  // verify.
  if (index + 1 >= attempt->keys.size()) {
    base::wipe(attempt->keys);
    verify(attempt, 0);
    return;
  }
  onMain([attempt, index](ScreenUnlocker& self) { self.typeKey(attempt, index + 1); });
}

// Waits kVerifyInterval before each read, as the session may take a moment to open. The first
// unlocked read ends the attempt well; if kVerifyReads were 3, a third locked read (2 + 1 >= 3)
// would end it as still locked.
void ScreenUnlocker::verify(const std::shared_ptr<Attempt>& attempt, int read) {
  onMain(
      [attempt, read](ScreenUnlocker& self) {
        const bool locked = self.env_.control->isLocked();
        self.onQueue([attempt, read, locked](ScreenUnlocker& self) {
          if (!locked) {
            self.finish(attempt, std::nullopt, false);
          } else if (read + 1 >= kVerifyReads) {
            self.finish(attempt, kUnlockStillLockedText, true);
          } else {
            self.verify(attempt, read + 1);
          }
        });
      },
      kVerifyInterval);
}

void ScreenUnlocker::finish(const std::shared_ptr<Attempt>& attempt, std::optional<std::string_view> message,
                            bool locked) {
  base::wipe(attempt->password);
  base::wipe(attempt->keys);
  // The monitor compares its next read with this, so it doesn't repeat a state that finish has
  // already recorded.
  lockedState_ = locked;
  // An absent message means the screen opened during the attempt; the other endings bring a text,
  // which also goes to the requester.
  switch (attempts_.finish(env_.queue->now(), message.has_value(), locked)) {
    case UnlockAttempts::Ending::succeeded:
      if (env_.log) env_.log(kUnlockSucceededLog);
      break;
    case UnlockAttempts::Ending::failed:
      if (env_.log) env_.log(kUnlockFailedLog);
      break;
    case UnlockAttempts::Ending::stopped:
      break;
  }
  send(attempt->requester, locked, message);
}

}  // namespace velorine::server
