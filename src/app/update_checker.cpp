/*
 * Runs update checks, one at a time, on request or from a timer, and keeps their results in the
 * settings. A check goes from startCheck through the fetcher to onFetched, which verifies the
 * answer, records the time, sets the next timer and only then reports. The checking_ flag bars a
 * second start until onFetched clears it. Fetcher answers and timers reach the checker through a
 * weak pointer to alive_, which expires with it.
 */
#include "app/update_checker.h"

#include <algorithm>
#include <utility>

#include "app/https_fetcher.h"
#include "base/base64.h"
#include "base/thread_affinity.h"

namespace velorine::app {

namespace {

// A value of another type counts as missing, the same as no value at all.
std::optional<std::string> textSetting(const SettingsStore& settings, std::string_view key) {
  const auto value = settings.value(key);
  if (const auto* text = value ? std::get_if<std::string>(&*value) : nullptr) return *text;
  return std::nullopt;
}

}  // namespace

UpdateChecker::UpdateChecker(base::Executor& main, FeedFetcher& fetcher, SettingsStore& settings, AppVersion version,
                             WallClock wallClock, Callbacks callbacks)
    : main_(main),
      fetcher_(fetcher),
      settings_(settings),
      version_(std::move(version)),
      wallClock_(std::move(wallClock)),
      callbacks_(std::move(callbacks)),
      alive_(std::make_shared<UpdateChecker*>(this)) {
  const auto url = textSetting(settings_, kUpdateFeedURLKey);
  const auto keyText = textSetting(settings_, kUpdateFeedKeyKey);
  configured_ = url && keyText;
  feedURL_ = url.value_or(std::string());
  // A key that does not decode or has the wrong size leaves feedKey_ empty while configured_ stays
  // true, so canCheck() is false although a feed is named.
  if (auto key = keyText ? base::base64Decode(*keyText) : std::nullopt; key && key->size() == kUpdateKeySize) {
    feedKey_ = std::move(*key);
  }
  if (const auto flag = settings_.value(kAutomaticUpdateChecksKey)) {
    if (const bool* enabled = std::get_if<bool>(&*flag)) automaticChecks_ = *enabled;
  }
  if (const auto stored = settings_.value(kLastUpdateCheckKey)) {
    if (const auto* seconds = std::get_if<std::int64_t>(&*stored)) {
      lastCheck_ = std::chrono::system_clock::time_point(std::chrono::seconds(*seconds));
    }
  }
  if (automaticChecks_ && configured_) scheduleNext(untilDue());
}

UpdateChecker::~UpdateChecker() { nextCheck_.cancel(); }

bool UpdateChecker::canCheck() const {
  return configured_ && !checking_ && feedKey_.has_value() && parseHttpsAddress(feedURL_).has_value();
}

void UpdateChecker::setAutomaticChecks(bool enabled) {
  base::assertOnQueue(main_);
  if (enabled == automaticChecks_) return;
  automaticChecks_ = enabled;
  // A store that cannot write keeps the value for this run; the flag is not worth stopping for.
  settings_.setValue(kAutomaticUpdateChecksKey, enabled);
  // The old timer goes in either case: switching off must stop it, and switching on computes the
  // delay afresh.
  nextCheck_.cancel();
  if (enabled && configured_) scheduleNext(untilDue());
  notifyChanged();
}

void UpdateChecker::checkNow() {
  base::assertOnQueue(main_);
  if (!canCheck()) return;
  startCheck(true);
}

void UpdateChecker::startCheck(bool userInitiated) {
  checking_ = true;
  // A check asked for by the user replaces the pending automatic one; onFetched sets the next
  // timer.
  nextCheck_.cancel();
  notifyChanged();
  std::weak_ptr<UpdateChecker*> alive = alive_;
  // The callback captures the executor by reference and not the checker, since the answer may come
  // on another thread or after the checker is gone. The weak pointer is locked only inside the
  // posted task, on the main executor, where the checker lives.
  fetcher_.fetch(feedURL_, [&main = main_, alive, userInitiated](base::Expected<std::string, UpdateError> body) {
    main.post([alive, userInitiated, body = std::move(body)] {
      if (const auto checker = alive.lock()) (*checker)->onFetched(userInitiated, body);
    });
  });
}

void UpdateChecker::onFetched(bool userInitiated, const base::Expected<std::string, UpdateError>& body) {
  checking_ = false;
  Outcome outcome;
  outcome.userInitiated = userInitiated;
  // feedKey_ can be read here because both ways into startCheck pass canCheck() first, and the key
  // does not change after construction.
  base::Expected<UpdateFeed, UpdateError> feed =
      body ? parseSignedFeed(*body, *feedKey_) : base::Unexpected{body.error()};
  if (feed) {
    outcome.kind = isNewerThan(*feed, version_) ? Outcome::Kind::updateAvailable : Outcome::Kind::upToDate;
    outcome.feed = std::move(*feed);
    const auto now = wallClock_();
    lastCheck_ = now;
    settings_.setValue(kLastUpdateCheckKey,
                       std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()});
  } else {
    outcome.error = feed.error();
  }
  // A failed check leaves lastCheck_ as it was and waits one hour instead of 24. The timer is set
  // before the callbacks run, so a callback that switches automatic checks off also cancels it.
  if (automaticChecks_) scheduleNext(feed ? kUpdateCheckInterval : kUpdateRetryInterval);
  notifyChanged();
  if (callbacks_.finished) callbacks_.finished(outcome);
}

std::chrono::system_clock::duration UpdateChecker::untilDue() const {
  // A check 20 hours ago gives 4 hours; one 30 hours ago gives minus 6, which scheduleNext raises
  // to zero.
  return lastCheck_ ? *lastCheck_ + kUpdateCheckInterval - wallClock_() : std::chrono::system_clock::duration{};
}

void UpdateChecker::scheduleNext(std::chrono::system_clock::duration delay) {
  // A clock set back (or a date from the future in the settings) never puts the next check more than a
  // day away.
  delay = std::clamp<std::chrono::system_clock::duration>(delay, {}, kUpdateCheckInterval);
  nextCheck_.cancel();
  std::weak_ptr<UpdateChecker*> alive = alive_;
  nextCheck_ = main_.postAfter(std::chrono::duration_cast<base::Clock::duration>(delay), [alive] {
    const auto checker = alive.lock();
    if (!checker) return;
    UpdateChecker& self = **checker;
    // Asked again when the timer fires, as things may have changed since it was set. If the key or
    // address is unusable, no further timer is set from here.
    if (self.canCheck() && self.automaticChecks_) self.startCheck(false);
  });
}

void UpdateChecker::notifyChanged() {
  if (callbacks_.changed) callbacks_.changed();
}

}  // namespace velorine::app
