#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/settings.h"
#include "app/update_feed.h"
#include "base/executor.h"

namespace velorine::app {

class FeedFetcher;

// The feed: its https address and the release key's Ed25519 public half (32 bytes in Base64). The program
// carries none of its own until a release key exists; without both, nothing is checked.
inline constexpr std::string_view kUpdateFeedURLKey = "updateFeedURL";
inline constexpr std::string_view kUpdateFeedKeyKey = "updateFeedPublicKey";
inline constexpr std::string_view kAutomaticUpdateChecksKey = "automaticUpdateChecks";
// When the last check that reached a valid feed finished, in whole seconds since 1970.
inline constexpr std::string_view kLastUpdateCheckKey = "lastUpdateCheck";

inline constexpr std::chrono::hours kUpdateCheckInterval{24};
// An automatic check that did not reach a valid feed is tried again sooner than the next day.
inline constexpr std::chrono::hours kUpdateRetryInterval{1};

// Checks the signed feed for a newer version: when the user asks, and once a day while automatic checks are
// on. It only tells: the outcome names the newer version and its download page, which the window offers
// to open in the browser. It never downloads or runs anything.
//
// Lives on the main executor: every method is called there and every callback runs there. The fetcher's
// answers hop onto it; one that arrives after the checker is gone is dropped. The executor and the fetcher
// outlive the checker.
class UpdateChecker {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  struct Outcome {
    enum class Kind { upToDate, updateAvailable, failed };
    Kind kind = Kind::failed;
    bool userInitiated = false;
    std::optional<UpdateFeed> feed;    // set for upToDate and updateAvailable
    std::optional<UpdateError> error;  // set for failed
  };

  struct Callbacks {
    // canCheck, lastCheck or automaticChecks changed.
    std::function<void()> changed;
    // A check ended. Automatic checks end here too; the window tells the user only of a newer version then.
    std::function<void(const Outcome&)> finished;
  };

  // Reads the feed's address and key, the automatic-check flag (on when unset) and the last check date from
  // `settings`, and, when a feed is configured, schedules the first automatic check: at once when a day has
  // passed since the last one.
  UpdateChecker(base::Executor& main, FeedFetcher& fetcher, SettingsStore& settings, AppVersion version,
                WallClock wallClock, Callbacks callbacks);
  ~UpdateChecker();

  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // Whether the settings name a feed: both its address and its key are set. Without one no check runs.
  bool configured() const { return configured_; }
  // False while a check runs and when the feed's address or key setting is missing or unusable.
  bool canCheck() const;
  std::optional<std::chrono::system_clock::time_point> lastCheck() const { return lastCheck_; }
  bool automaticChecks() const { return automaticChecks_; }
  const AppVersion& version() const { return version_; }

  // Stores the flag; switching on schedules the next daily check, switching off cancels it.
  void setAutomaticChecks(bool enabled);
  // Starts a check the user asked for; does nothing while canCheck() is false.
  void checkNow();

 private:
  void startCheck(bool userInitiated);
  void onFetched(bool userInitiated, const base::Expected<std::string, UpdateError>& body);
  // Time until the next daily check is due: none when no check has reached a feed yet.
  std::chrono::system_clock::duration untilDue() const;
  void scheduleNext(std::chrono::system_clock::duration delay);
  void notifyChanged();

  base::Executor& main_;
  FeedFetcher& fetcher_;
  SettingsStore& settings_;
  AppVersion version_;
  WallClock wallClock_;
  Callbacks callbacks_;
  bool configured_ = false;
  std::string feedURL_;
  std::optional<base::Bytes> feedKey_;  // none when the setting is not a 32-byte key
  bool automaticChecks_ = true;
  std::optional<std::chrono::system_clock::time_point> lastCheck_;
  bool checking_ = false;
  base::Timer nextCheck_;
  // Answers of the fetcher hold this weakly: the checker is gone once it expires.
  std::shared_ptr<UpdateChecker*> alive_;
};

}  // namespace velorine::app
