/*
 * Carries out quick commands and answers each through a completion. Dispatch is by command type:
 * actions, activation and launching start on the main thread, while listings, scans and icon
 * lookups run on the work queue and come back to the main one to reply. Those lookups test the
 * lock both before and after the work, because the session can lock in between. A window listing
 * leaves a map from row identifiers to targets, and a later activation finds its target only
 * there, so it depends on a listing having finished first.
 */
#include "control/quick_control.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/overloaded.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "control/session_checks.h"

namespace velorine::control {
namespace {

protocol::QuickReply failed(std::string_view text) { return protocol::QuickReply::failed(std::string(text)); }

bool isMediaKey(protocol::QuickAction action) {
  using enum protocol::QuickAction;
  // Without a default label a compiler can warn when a new action is not sorted here; the return
  // below the switch covers values outside the enumeration.
  switch (action) {
    case playPause:
    case next:
    case previous:
    case volumeUp:
    case volumeDown:
    case mute:
    case brightnessUp:
    case brightnessDown:
      return true;
    case lock:
    case sleep:
      return false;
  }
  return false;
}

// Compares names the way a file manager lists them: numbers by value, then letters, case and accents only
// to break ties, in the user's language.
class NameOrder {
 public:
  NameOrder() {
    UErrorCode status = U_ZERO_ERROR;
    // Without a language (the C locale) ICU picks a POSIX order that puts every capital first; people
    // expect the language-neutral one there.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getName()) == "en_US_POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    // A collator that could not be made is dropped, and the comparison then falls back to plain
    // byte order instead of failing.
    if (U_FAILURE(status)) collator_.reset();
    if (collator_) collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }

  // With numeric collation "App 2" comes before "App 10"; the byte-order fallback puts "App 10"
  // first, as '1' is less than '2'.
  bool operator()(const std::string& a, const std::string& b) const {
    if (!collator_) return a < b;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator_->compareUTF8(a, b, status);
    return U_SUCCESS(status) ? order == UCOL_LESS : a < b;
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

std::vector<protocol::RemoteApp> installedApps(const std::vector<InstalledApplication>& found,
                                               const std::set<std::string>& running, std::size_t limit) {
  std::unordered_set<std::string> seen;
  // Points into `found`, so sorting moves pointers and not strings; `found` must stay unchanged
  // until the result is built.
  std::vector<const InstalledApplication*> kept;
  for (const auto& app : found) {
    // The identifier is recorded before `shown` is looked at. For a hidden entry "a", then a shown
    // "a", then a shown "b", only "b" is kept.
    if (!seen.insert(app.bundleID).second) continue;
    if (app.shown) kept.push_back(&app);
  }
  const NameOrder order;
  std::stable_sort(kept.begin(), kept.end(),
                   [&order](const InstalledApplication* a, const InstalledApplication* b) { return order(a->name, b->name); });
  // Cut after sorting, so the limit keeps the first names in reading order and not the first ones
  // found.
  if (kept.size() > limit) kept.resize(limit);
  std::vector<protocol::RemoteApp> apps;
  apps.reserve(kept.size());
  for (const auto* app : kept) {
    apps.push_back({app->bundleID, app->name, std::nullopt, running.contains(app->bundleID)});
  }
  return apps;
}

std::pair<int, int> screenshotSize(double width, double height) {
  const double longest = std::max(width, height);
  // A 5120 x 2880 display gives 4096 / 5120 = 0.8 and so 4096 x 2304; 1920 x 1080 stays as it is
  // because the scale is capped at 1. The test for a positive side avoids dividing by zero.
  const double scale = longest > 0 ? std::min(kScreenshotLongSide / longest, 1.0) : 1.0;
  return {static_cast<int>(width * scale), static_cast<int>(height * scale)};
}

QuickControl::QuickControl(Private, Functions functions, std::shared_ptr<DesktopApplications> desktop, Queues queues)
    : functions_(std::move(functions)), desktop_(std::move(desktop)), queues_(std::move(queues)) {}

std::shared_ptr<QuickControl> QuickControl::create(Functions functions, std::shared_ptr<DesktopApplications> desktop,
                                                   Queues queues) {
  // The object has to be owned by a shared pointer: otherwise weak_from_this() is empty and the
  // deferred steps drop their replies. The Private tag lets make_shared use the public constructor
  // while other code has to come through here.
  return std::make_shared<QuickControl>(Private{}, std::move(functions), std::move(desktop), std::move(queues));
}

QuickControl::Listing QuickControl::makeListing(DesktopApplications& desktop,
                                                const std::function<base::Clock::time_point()>& now) {
  // The deadline is only tested between calls to the desktop, so a slow call can overrun it; the
  // rows gathered by then are still returned.
  const auto deadline = now() + kListingBudget;
  Listing listing;
  for (const auto& app : desktop.runningApplications()) {
    if (now() >= deadline) break;
    const std::string name = app.name.empty() ? std::string(kUnnamedApplication) : app.name;
    auto id = base::Uuid::random().toString();
    // The identifier is copied into the map before the row takes it by move; the other way round
    // the map would get a moved-from key.
    listing.targets.emplace(id, Target{app, std::nullopt});
    listing.rows.push_back({std::move(id), name, std::string(kApplicationRowTitle)});

    auto windows = desktop.windows(app);
    if (windows.size() > kWindowsPerApplication) windows.resize(kWindowsPerApplication);
    for (const auto& window : windows) {
      if (now() >= deadline) break;
      auto title = desktop.title(window);
      // A missing title or one that is not valid UTF-8 gets the placeholder, and the validity test
      // comes before the text is cut. An empty but present title stays empty.
      std::string text = title && base::isValidUtf8(*title) ? base::graphemePrefix(*title, kTitleCharacters)
                                                            : std::string(kUntitledWindow);
      auto windowID = base::Uuid::random().toString();
      listing.targets.emplace(windowID, Target{app, window});
      listing.rows.push_back({std::move(windowID), name, std::move(text)});
    }
    // Tested after a whole application, so the list can pass the limit: 199 rows plus one
    // application row and 30 windows make 230.
    if (listing.rows.size() >= kListingRows) break;
  }
  return listing;
}

// `work` gets no reference to this object, which may be destroyed while it runs, so it must own
// whatever it uses. `finish` runs with the object locked alive. If the object is gone by then, the
// command ends without a reply.
template <class Work, class Finish>
void QuickControl::offMain(Work work, Finish finish) {
  queues_.work->post([weak = weak_from_this(), main = queues_.main, work = std::move(work),
                      finish = std::move(finish)]() mutable {
    if (weak.expired()) return;
    auto result = work();
    main->post([weak = std::move(weak), finish = std::move(finish), result = std::move(result)]() mutable {
      if (auto self = weak.lock()) finish(*self, std::move(result));
    });
  });
}

void QuickControl::execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
                           OnActivated onActivated, Completion done) {
  using namespace protocol::quick;
  // The branches may capture by reference because the visit ends before this call returns;
  // whatever they defer takes its own copies or moved values. Only one branch runs, so each can
  // move `done`.
  std::visit(
      base::Overloaded{
          [&](const Action& action) { runAction(action.value, std::move(done)); },
          [&](const Activate& activate) { this->activate(activate.value, std::move(onActivated), std::move(done)); },
          [&](const Launch& launch) { this->launch(launch.value, std::move(onActivated), std::move(done)); },
          [&](const Applications&) {
            if (functions_.isLocked()) return done(failed(kLockedText));
            offMain(
                [desktop = desktop_, work = queues_.work] {
                  // The budget starts when the work queue reaches this listing, so time spent
                  // waiting in the queue does not count against it.
                  return makeListing(*desktop, [work] { return work->now(); });
                },
                [done = std::move(done)](QuickControl& self, Listing listing) {
                  if (self.functions_.isLocked()) return done(failed(kLockedText));
                  // Replaced before the reply goes out, so the new rows can be activated as soon
                  // as they arrive. Identifiers from the previous listing stop working here; a
                  // listing that ends locked leaves the old map in place.
                  self.targets = std::move(listing.targets);
                  protocol::QuickReply reply;
                  reply.windows = std::move(listing.rows);
                  done(std::move(reply));
                });
          },
          [&](const InstalledApps&) {
            if (functions_.isLocked()) return done(failed(kLockedText));
            offMain(
                [desktop = desktop_, scan = functions_.scanApps] {
                  std::set<std::string> running;
                  for (const auto& app : desktop->runningApplications()) {
                    // Applications without an identifier are skipped, as nothing could match them
                    // to an installed one.
                    if (app.bundleID) running.insert(*app.bundleID);
                  }
                  return scan(running);
                },
                [done = std::move(done)](QuickControl& self, std::vector<protocol::RemoteApp> apps) {
                  if (self.functions_.isLocked()) return done(failed(kLockedText));
                  protocol::QuickReply reply;
                  reply.apps = std::move(apps);
                  done(std::move(reply));
                });
          },
          [&](const AppIcons& icons) {
            if (functions_.isLocked()) return done(failed(kLockedText));
            // Copied because the work outlives the command reference. Identifiers past the limit
            // are dropped without an error: of 30, the first 24 are looked up.
            std::vector<std::string> ids(icons.value.begin(),
                                         icons.value.begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(icons.value.size(), kIconsPerCommand)));
            offMain([load = functions_.appIcons, ids = std::move(ids)] { return load(ids); },
                    [done = std::move(done)](QuickControl& self, std::vector<protocol::RemoteApp> apps) {
                      if (self.functions_.isLocked()) return done(failed(kLockedText));
                      protocol::QuickReply reply;
                      reply.apps = std::move(apps);
                      done(std::move(reply));
                    });
          },
          [&](const Screenshot&) { screenshot(sharedDisplayID, std::move(done)); },
          [&](const auto&) {
            // Display and workspace commands belong to the host model; the server never sends them here.
            done(protocol::QuickReply::refused(protocol::QuickStatusCode::displaySelectionUnavailable));
          },
      },
      command);
}

void QuickControl::runAction(protocol::QuickAction action, Completion done) {
  switch (action) {
    case protocol::QuickAction::lock:
      // Asked even when already locked: the answer is whether the lock shows afterwards.
      functions_.lockScreen();
      // An empty failure means the lock was confirmed and becomes a plain successful reply.
      verifyLock(*queues_.main, functions_.isLocked, [done = std::move(done)](std::optional<std::string> failure) {
        done(failure ? protocol::QuickReply::failed(std::move(*failure)) : protocol::QuickReply{});
      });
      return;
    case protocol::QuickAction::sleep:
      // The answer can come on another thread, so it is posted to the main one. Nothing here
      // refers to this object, so the reply is given even if it has gone by then.
      functions_.sleepSystem([main = queues_.main, done = std::move(done)](bool accepted) {
        main->post([done, accepted] {
          done(accepted ? protocol::QuickReply{}
                        : protocol::QuickReply::refused(protocol::QuickStatusCode::systemSleepRejected));
        });
      });
      return;
    default:
      break;
  }
  // Lock and sleep have returned above and do not need this permission. It is tested before the
  // kind of action, so without it an unsupported action is also answered with the permission text.
  if (!functions_.isTrusted()) return done(failed(kNotTrustedText));
  if (!isMediaKey(action)) return done(failed(kUnsupportedText));
  done(functions_.postMediaKey(action) ? protocol::QuickReply{} : failed(kMediaKeyFailedText));
}

void QuickControl::activate(const std::string& id, OnActivated onActivated, Completion done) {
  if (functions_.isLocked()) return done(failed(kTargetGoneText));
  const auto found = targets.find(id);
  if (found == targets.end()) return done(failed(kTargetGoneText));
  // A copy, since the checks in awaitFront go on after this call and a new listing may replace the
  // map meanwhile.
  Target target = found->second;
  if (desktop_->isTerminated(target.app)) return done(failed(kTargetGoneText));
  if (!functions_.isTrusted()) return done(failed(kNotTrustedText));
  // The application comes forward before its window is raised; an application row has no window
  // and skips the second step.
  if (!desktop_->bringToFront(target.app)) return done(failed(kNotFrontText));
  if (target.window && !desktop_->raise(*target.window)) return done(failed(kWindowNotRaisedText));
  awaitFront(std::move(target), kFrontChecks, std::move(onActivated), std::move(done));
}

// Checks at once and then every 50 ms until the process in front is the target's. Starting from
// 40, the last check falls at 1.95 s and the failure is answered at 2 s. Only the process is
// compared, not which of its windows is on top.
void QuickControl::awaitFront(Target target, int checksLeft, OnActivated onActivated, Completion done) {
  if (desktop_->frontmostProcess() == target.app.processID) {
    if (onActivated) onActivated(WorkspaceAppSelection{WorkspaceAppSelection::Running{target.app, target.window}});
    return done({});
  }
  // The last failed check is also followed by its pause before the answer.
  queues_.main->postAfter(kFrontCheckInterval, [weak = weak_from_this(), target = std::move(target), checksLeft,
                                                onActivated = std::move(onActivated), done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    if (checksLeft <= 1) return done(failed(kFrontUnconfirmedText));
    self->awaitFront(std::move(target), checksLeft - 1, std::move(onActivated), std::move(done));
  });
}

void QuickControl::launch(const std::string& bundleID, OnActivated onActivated, Completion done) {
  if (functions_.isLocked()) return done(failed(kLockedText));
  // Success is reported as soon as the launch returns an application, without waiting for it to
  // come to the front as activate does.
  std::visit(base::Overloaded{
                 [&](const RunningApplication& app) {
                   if (onActivated) onActivated(WorkspaceAppSelection{WorkspaceAppSelection::Running{app, std::nullopt}});
                   done({});
                 },
                 [&](DesktopApplications::LaunchFailure failure) {
                   done(failed(failure == DesktopApplications::LaunchFailure::notFound ? kNotInstalledText
                                                                                        : kLaunchFailedText));
                 },
             },
             desktop_->launch(bundleID));
}

void QuickControl::screenshot(std::optional<std::uint32_t> sharedDisplayID, Completion done) {
  if (functions_.isLocked() || !sharedDisplayID) return done(failed(kNoSharedDisplayText));
  functions_.captureDisplay(*sharedDisplayID, [weak = weak_from_this(), main = queues_.main,
                                               done = std::move(done)](ScreenshotResult result) mutable {
    // The capture may finish on any thread, while the lock test and the reply belong to the main
    // one.
    main->post([weak = std::move(weak), done = std::move(done), result = std::move(result)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      std::visit(base::Overloaded{
                     [&](ScreenshotFailure failure) {
                       done(failed(failure == ScreenshotFailure::displayGone ? kDisplayGoneText : kCaptureFailedText));
                     },
                     [&](base::Bytes& jpeg) {
                       // The picture may show what the lock now hides.
                       if (self->functions_.isLocked()) return done(failed(kLockedDuringCaptureText));
                       // Exactly 10,485,760 bytes still pass and one more is refused; an empty
                       // picture gets the same answer.
                       if (jpeg.empty() || jpeg.size() > kScreenshotByteLimit) {
                         return done(failed(kScreenshotTooLargeText));
                       }
                       protocol::QuickReply reply;
                       reply.image = std::move(jpeg);
                       done(std::move(reply));
                     },
                 },
                 result);
    });
  });
}

}  // namespace velorine::control
