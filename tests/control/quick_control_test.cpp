/*
 * Drives QuickControl, installedApps and screenshotSize against a fake desktop and stubbed system
 * functions, so that the test decides timing, locking and permission. Listing and helper tests
 * call their functions directly. The executor tests share a fixture that wires one QuickControl to
 * a main and a work executor, whose queued tasks wait until a test pumps them or advances the
 * clock. A test sends a command, may change the desktop or the lock midway, then compares the
 * replies, the reported selections and the recorded calls. Activation needs a listing first,
 * because its ids come from the latest one.
 */
#include "control/quick_control.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"

namespace velorine::control {
namespace {

using namespace std::chrono_literals;
using protocol::QuickAction;
using protocol::QuickReply;
namespace quick = protocol::quick;

// A desktop of applications with numbered windows, whose front application the test decides.
struct FakeDesktop final : DesktopApplications {
  // The position in `apps` is part of the window ids, so entries must not be reordered or removed
  // while a test still holds ids made from them.
  struct App {
    RunningApplication app;
    std::vector<std::optional<std::string>> titles;  // one per window; none: no readable title
  };
  std::vector<App> apps;
  std::set<std::int32_t> terminated;
  std::set<std::uint32_t> goneWindows;
  // Empty until bringToFront sets it, so at the start no application counts as being in front.
  std::optional<std::int32_t> front;
  // When false, bringToFront still returns true but `front` stays as it was. That separates a
  // request that was accepted from one that took effect.
  bool comesToFront = true;
  std::map<std::string, RunningApplication> installed;
  // Requests in the order they came, failed ones included, so a test can prove the sequence as
  // well as that nothing was asked.
  std::vector<std::string> calls;

  // Window 2 of application 1 becomes (1 + 1) * 1000 + 2 = 2002. title() splits the number again,
  // so an application can have at most 1000 windows before its ids run into those of the next.
  static std::uint32_t windowID(std::size_t app, std::size_t index) {
    return static_cast<std::uint32_t>((app + 1) * 1000 + index);
  }

  std::vector<RunningApplication> runningApplications() override {
    std::vector<RunningApplication> running;
    for (const auto& a : apps) running.push_back(a.app);
    return running;
  }
  // Matches the whole RunningApplication, not just its process id. An unknown application gives
  // the same empty list as one without windows.
  std::vector<WindowHandle> windows(const RunningApplication& app) override {
    for (std::size_t i = 0; i < apps.size(); ++i) {
      if (apps[i].app != app) continue;
      std::vector<WindowHandle> handles;
      for (std::size_t w = 0; w < apps[i].titles.size(); ++w) handles.push_back({windowID(i, w)});
      return handles;
    }
    return {};
  }
  // For 2002 this reads apps[1] and titles[2]. The checked at() throws for an id outside the
  // desktop instead of returning some other window's title.
  std::optional<std::string> title(WindowHandle window) override {
    return apps.at(window.id / 1000 - 1).titles.at(window.id % 1000);
  }
  bool isTerminated(const RunningApplication& app) override { return terminated.contains(app.processID); }
  bool bringToFront(const RunningApplication& app) override {
    calls.push_back("front " + std::to_string(app.processID));
    if (comesToFront) front = app.processID;
    return true;
  }
  bool raise(WindowHandle window) override {
    calls.push_back("raise " + std::to_string(window.id));
    return !goneWindows.contains(window.id);
  }
  std::optional<std::int32_t> frontmostProcess() override { return front; }
  // A known id answers with the prepared application but leaves `front` and `apps` alone, so a
  // launch here does not bring anything forward.
  LaunchResult launch(const std::string& bundleID) override {
    calls.push_back("launch " + bundleID);
    const auto found = installed.find(bundleID);
    if (found == installed.end()) return LaunchFailure::notFound;
    return found->second;
  }
};

// The name "ten" gives the id "ten.desktop"; an empty name gives no id at all, which sets up a
// nameless process.
RunningApplication application(std::int32_t pid, std::string name) {
  return {pid, name.empty() ? std::nullopt : std::optional(name + ".desktop"), name};
}

struct QuickControlTest : ::testing::Test {
  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> work = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  bool locked = false;
  bool trusted = true;
  int lockCalls = 0;
  std::vector<QuickAction> mediaKeys;
  std::vector<std::vector<std::string>> iconRequests;
  // Keeps the completion of a requested capture so the test can choose when and how it ends. Empty
  // means none was requested since the last reset.
  std::optional<std::function<void(QuickControl::ScreenshotResult)>> capture;
  std::shared_ptr<QuickControl> control;

  void SetUp() override {
    // The functions that capture the fixture read its fields when they are called, so changing
    // `locked` or `trusted` between two steps of one command takes effect in the second step.
    QuickControl::Functions f;
    f.isLocked = [this] { return locked; };
    f.lockScreen = [this] { ++lockCalls; };
    // Refuses at once, which is what makes the sleep action end in a rejection.
    f.sleepSystem = [](std::function<void(bool)> accepted) { accepted(false); };
    f.isTrusted = [this] { return trusted; };
    // Marks its one application as running if the set passed in holds its id, so the reply shows
    // what QuickControl handed to the scan.
    f.scanApps = [](const std::set<std::string>& running) {
      return std::vector<protocol::RemoteApp>{{"a.desktop", "A", std::nullopt, running.contains("a.desktop")}};
    };
    f.appIcons = [this](const std::vector<std::string>& ids) {
      iconRequests.push_back(ids);
      return std::vector<protocol::RemoteApp>{};
    };
    f.postMediaKey = [this](QuickAction action) {
      mediaKeys.push_back(action);
      return true;
    };
    f.captureDisplay = [this](std::uint32_t, std::function<void(QuickControl::ScreenshotResult)> done) {
      capture = std::move(done);
    };
    control = QuickControl::create(std::move(f), desktop, {main, work});
  }

  struct Outcome {
    std::vector<QuickReply> replies;
    std::vector<WorkspaceAppSelection> activated;
  };

  // The callbacks share ownership of the outcome because a reply may come after this function has
  // returned. Replies go into a vector so that a command answered twice shows up as two entries.
  // Passing no display sets up a command without a shared one.
  std::shared_ptr<Outcome> run(const protocol::QuickCommand& command, std::optional<std::uint32_t> display = 7) {
    auto outcome = std::make_shared<Outcome>();
    control->execute(
        command, display, [outcome](const WorkspaceAppSelection& s) { outcome->activated.push_back(s); },
        [outcome](QuickReply reply) { outcome->replies.push_back(std::move(reply)); });
    return outcome;
  }

  // Tasks on one executor can queue more on the other, so a single pass is not enough. The sum
  // pumps both in each round, and the loop ends after a round in which neither ran anything.
  void settle() {
    while (work->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }

  // Copies the targets as they stand after this listing, since a later listing replaces those in
  // `control`. The count uses EXPECT because ASSERT needs a void function; without a reply, at(0)
  // throws and ends the test.
  QuickControl::Listing list() {
    auto outcome = run(quick::Applications{});
    settle();
    EXPECT_EQ(outcome->replies.size(), 1u);
    QuickControl::Listing listing;
    listing.rows = outcome->replies.at(0).windows.value_or(std::vector<protocol::RemoteAppWindow>{});
    listing.targets = control->targets;
    return listing;
  }
};

QuickReply failure(std::string_view text) { return QuickReply::failed(std::string(text)); }

// ---- the window listing ----

TEST(QuickListing, CapsWindowsPerApplicationAndStopsAfterTheApplicationThatReachesTheRowLimit) {
  // An application takes one row for itself plus one per window. Thus 45 windows capped at 30 give
  // 31 rows. Six full applications give 186, still under 200, so a seventh is added for 217 and
  // the eighth is left out.
  struct Case {
    std::vector<std::size_t> windowsPerApp;
    std::size_t rows;
  };
  const Case cases[] = {
      {{45}, 31},                            // 30 windows, not more
      {{30, 30, 30, 30, 30, 30, 30, 30}, 217},  // the seventh brings it past 200 and is kept whole
      {{0, 0}, 2},
      {{}, 0},
  };
  for (const auto& c : cases) {
    FakeDesktop desktop;
    for (std::size_t i = 0; i < c.windowsPerApp.size(); ++i) {
      desktop.apps.push_back({application(static_cast<std::int32_t>(100 + i), "app" + std::to_string(i)),
                              std::vector<std::optional<std::string>>(c.windowsPerApp[i], "w")});
    }
    // The clock stands still here, so the time budget cannot shorten the list and the row limits
    // alone decide.
    const auto listing = QuickControl::makeListing(desktop, [] { return base::Clock::time_point{}; });
    EXPECT_EQ(listing.rows.size(), c.rows);
    // Targets are keyed by row id, so equal counts also mean that no two rows share an id.
    EXPECT_EQ(listing.targets.size(), c.rows);
  }
}

TEST(QuickListing, RowsNameTheApplicationAndFallBackForMissingNamesAndTitles) {
  FakeDesktop desktop;
  // One case per fallback: no application name, an unreadable title, a title over the 200
  // character limit, and a title that is not valid UTF-8.
  desktop.apps.push_back({application(5, ""), {std::nullopt, std::string(250, 'x'), std::string("bad \xff")}});
  const auto listing = QuickControl::makeListing(desktop, [] { return base::Clock::time_point{}; });
  ASSERT_EQ(listing.rows.size(), 4u);
  EXPECT_EQ(listing.rows[0].app, "Uygulama");
  EXPECT_EQ(listing.rows[0].title, "Uygulamayı öne getir");
  EXPECT_EQ(listing.rows[1].title, "Pencere");
  EXPECT_EQ(listing.rows[2].title, std::string(200, 'x'));
  EXPECT_EQ(listing.rows[3].title, "Pencere");
  // A target without a window marks the row for the application itself; activating it has nothing
  // to raise.
  EXPECT_FALSE(listing.targets.at(listing.rows[0].id).window);
  EXPECT_EQ(listing.targets.at(listing.rows[1].id).window, WindowHandle{FakeDesktop::windowID(0, 0)});
  std::set<std::string> ids;
  for (const auto& row : listing.rows) ids.insert(row.id);
  EXPECT_EQ(ids.size(), listing.rows.size());
}

TEST(QuickListing, EndsWithWhatItHasOnceTheBudgetIsSpent) {
  FakeDesktop desktop;
  for (int i = 0; i < 3; ++i) desktop.apps.push_back({application(i + 1, "a"), {"1", "2", "3"}});
  // Every reading of the clock costs 300 ms: the start, then one before each application and window.
  base::Clock::time_point clock{};
  // The first reading returns 300, so a deadline of 2300 means a budget of 2000 ms. The six rows
  // are four for application 1 (itself and three windows) and two for application 2.
  const auto listing = QuickControl::makeListing(desktop, [&clock] { return clock += 300ms; });
  // The deadline is 2300: application 1 (600) and its windows (900 to 1500) are in, so are application 2
  // (1800) and its first window (2100); its second (2400) is not, and application 3 never starts.
  EXPECT_EQ(listing.rows.size(), 6u);
}

// ---- the installed applications ----

TEST(InstalledApps, FirstEntryWinsHiddenOnesMaskSortIsNumericAndStableAndTheLimitCuts) {
  // The third field, when false, hides an entry. A hidden first entry still claims its id, so the
  // visible "Hidden again" under the same id must not appear, just as "Later copy" must not
  // replace "Editor 9".
  const std::vector<InstalledApplication> found = {
      {"editor10.desktop", "Editor 10"}, {"editor9.desktop", "Editor 9"},
      {"same.desktop", "Same"},          {"other-same.desktop", "Same"},
      {"hidden.desktop", "Hidden", false}, {"hidden.desktop", "Hidden again"},
      {"editor9.desktop", "Later copy"},  {"avocado.desktop", "avocado"},
  };
  const auto apps = installedApps(found, {"same.desktop"}, 100);
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.id);
  // Case is ignored, so "avocado" precedes "Editor". Digits compare as numbers, putting 9 before
  // 10, and the two entries named "Same" keep their input order.
  EXPECT_EQ(ids, (std::vector<std::string>{"avocado.desktop", "editor9.desktop", "editor10.desktop", "same.desktop",
                                           "other-same.desktop"}));
  EXPECT_EQ(apps[1].name, "Editor 9");
  // Running is decided by id: both applications are called "Same", but just the one whose id was
  // passed is marked.
  EXPECT_TRUE(apps[3].running);
  EXPECT_FALSE(apps[4].running);
  EXPECT_FALSE(apps[0].icon);
  EXPECT_EQ(installedApps(found, {}, 2).size(), 2u);
}

TEST(ScreenshotSize, TheLongSideIsAtMost4096AndNothingIsEnlarged) {
  // Both sides shrink by one factor and fractions are cut off, not rounded: 4097 x 1000 scales the
  // short side to 999.76, which becomes 999. For 1000 x 8192 the height is the long side, so the
  // factor is 0.5.
  const std::pair<std::pair<double, double>, std::pair<int, int>> cases[] = {
      {{5120, 2880}, {4096, 2304}}, {{1512, 982}, {1512, 982}},   {{4097, 1000}, {4096, 999}},
      {{7000, 3000}, {4096, 1755}}, {{1000, 8192}, {500, 4096}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(screenshotSize(in.first, in.second), out);
}

// ---- the executor ----

TEST_F(QuickControlTest, ActivationRefusesStaleIdsLockedScreensAndEndedApplications) {
  desktop->apps.push_back({application(10, "ten"), {"one"}});
  // The second listing issues new ids for the same rows and invalidates those of the first,
  // although the desktop did not change in between.
  const auto first = list();
  const auto second = list();
  ASSERT_EQ(second.rows.size(), 2u);

  const auto stale = run(quick::Activate{first.rows[1].id});
  EXPECT_EQ(stale->replies, (std::vector{failure(QuickControl::kTargetGoneText)}));

  // A locked screen gives the same text as a stale id, even though this id is current.
  locked = true;
  const auto whileLocked = run(quick::Activate{second.rows[1].id});
  EXPECT_EQ(whileLocked->replies, (std::vector{failure(QuickControl::kTargetGoneText)}));
  locked = false;

  // The id is still among the targets, so the refusal must come from asking the desktop whether
  // the process has ended.
  desktop->terminated.insert(10);
  const auto ended = run(quick::Activate{second.rows[1].id});
  EXPECT_EQ(ended->replies, (std::vector{failure(QuickControl::kTargetGoneText)}));
  // The refusals came before anything was brought forward or raised.
  EXPECT_TRUE(desktop->calls.empty());
  EXPECT_TRUE(stale->activated.empty() && whileLocked->activated.empty() && ended->activated.empty());
}

TEST_F(QuickControlTest, AnApplicationThatNeverComesToTheFrontFailsAfterFortyChecks) {
  desktop->apps.push_back({application(10, "ten"), {"one"}});
  const auto listing = list();
  // Set after the listing, so the target is valid and bringToFront reports success; the missing
  // change of `front` is what has to be noticed.
  desktop->comesToFront = false;
  const auto outcome = run(quick::Activate{listing.rows[1].id});
  // One millisecond short of the limit there must be no answer yet; the failure falls exactly at
  // 2000 ms.
  main->advance(1999ms);
  EXPECT_TRUE(outcome->replies.empty());
  main->advance(1ms);
  EXPECT_EQ(outcome->replies, (std::vector{failure(QuickControl::kFrontUnconfirmedText)}));
  EXPECT_TRUE(outcome->activated.empty());
  // The window is raised without waiting for the front to be confirmed, and neither request is
  // repeated while the checks go on.
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"front 10", "raise " + std::to_string(FakeDesktop::windowID(0, 0))}));
}

TEST_F(QuickControlTest, ActivatingRowsBringsThemForwardAndReportsTheSelection) {
  desktop->apps.push_back({application(10, "ten"), {"one"}});
  const auto listing = list();

  // The fake moves the application to the front at once, so the first check succeeds and the reply
  // is there without advancing the clock.
  const auto appRow = run(quick::Activate{listing.rows[0].id});
  EXPECT_EQ(appRow->replies, (std::vector{QuickReply{}}));
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"front 10"}));  // no window to raise
  EXPECT_EQ(appRow->activated,
            (std::vector{WorkspaceAppSelection{WorkspaceAppSelection::Running{desktop->apps[0].app, std::nullopt}}}));

  // The application itself still comes forward, but a window that cannot be raised fails the whole
  // command and no selection is reported.
  desktop->goneWindows.insert(FakeDesktop::windowID(0, 0));
  const auto gone = run(quick::Activate{listing.rows[1].id});
  EXPECT_EQ(gone->replies, (std::vector{failure(QuickControl::kWindowNotRaisedText)}));
  EXPECT_TRUE(gone->activated.empty());

  // Permission is required even for an application row, which raises no window. The ids from the
  // listing still work after the earlier activations.
  trusted = false;
  const auto untrusted = run(quick::Activate{listing.rows[0].id});
  EXPECT_EQ(untrusted->replies, (std::vector{failure(QuickControl::kNotTrustedText)}));
}

TEST_F(QuickControlTest, ALockDuringAListingDropsItAndKeepsTheTargets) {
  desktop->apps.push_back({application(10, "ten"), {"one"}});
  const auto before = list();
  const auto outcome = run(quick::Applications{});
  // Finishes the reading of the windows but not the step on the main executor. Locking between the
  // two shows that the lock is checked again before the result is published.
  work->runUntilIdle();
  locked = true;
  main->runUntilIdle();
  EXPECT_EQ(outcome->replies, (std::vector{failure(QuickControl::kLockedText)}));
  // The dropped listing must not touch the targets, or the rows the phone already shows would stop
  // working.
  EXPECT_EQ(control->targets.size(), before.targets.size());
  EXPECT_TRUE(control->targets.contains(before.rows[0].id));

  // When the screen is locked beforehand the scan is refused straight away, and the empty work
  // queue shows that it was not even started.
  const auto scan = run(quick::InstalledApps{});
  EXPECT_EQ(scan->replies, (std::vector{failure(QuickControl::kLockedText)}));
  EXPECT_EQ(work->pending(), 0u);
}

TEST_F(QuickControlTest, InstalledAppsKnowWhichAreRunningAndIconsAreAskedForAtMost24) {
  desktop->apps.push_back({application(10, "a"), {}});
  const auto scan = run(quick::InstalledApps{});
  settle();
  ASSERT_EQ(scan->replies.size(), 1u);
  EXPECT_EQ(scan->replies[0].apps,
            (std::vector<protocol::RemoteApp>{{"a.desktop", "A", std::nullopt, true}}));

  // Thirty ids exceed the limit of 24; the first 24 are passed on in their order and the rest are
  // dropped without an error.
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("app" + std::to_string(i) + ".desktop");
  const auto icons = run(quick::AppIcons{ids});
  settle();
  ASSERT_EQ(iconRequests.size(), 1u);
  EXPECT_EQ(iconRequests[0], std::vector<std::string>(ids.begin(), ids.begin() + 24));
  // An empty list differs from no list: the reply has to carry `apps` even when no icon was found.
  EXPECT_EQ(icons->replies.at(0).apps, std::vector<protocol::RemoteApp>{});
}

TEST_F(QuickControlTest, ActionsAnswerAsTheSystemDid) {
  // `posted` holds the media keys expected to reach the system. It is empty for playPause without
  // permission, since the refusal must come before the key is sent.
  struct Case {
    QuickAction action;
    bool trusted;
    QuickReply reply;
    std::vector<QuickAction> posted;
  };
  const Case cases[] = {
      {QuickAction::playPause, false, failure(QuickControl::kNotTrustedText), {}},
      {QuickAction::brightnessDown, true, QuickReply{}, {QuickAction::brightnessDown}},
      {QuickAction::sleep, true, QuickReply::refused(protocol::QuickStatusCode::systemSleepRejected), {}},
  };
  for (const auto& c : cases) {
    trusted = c.trusted;
    // The fixture outlives the loop, so keys from an earlier case would otherwise count in the
    // next one.
    mediaKeys.clear();
    const auto outcome = run(quick::Action{c.action});
    settle();  // the system answers a sleep on its own thread; the reply comes on the main thread
    EXPECT_EQ(outcome->replies, (std::vector{c.reply}));
    EXPECT_EQ(mediaKeys, c.posted);
  }
}

TEST_F(QuickControlTest, LockIsAskedEvenWhenLockedAndAnswersWhetherItShowed) {
  locked = true;
  // The screen is already locked, yet the lock function must still be called; the first check then
  // confirms it.
  const auto already = run(quick::Action{QuickAction::lock});
  main->runUntilIdle();
  EXPECT_EQ(already->replies, (std::vector{QuickReply{}}));
  EXPECT_EQ(lockCalls, 1);

  locked = false;
  // The stub counts calls without setting `locked`, so the lock is not confirmed and the checks
  // run out after one second.
  const auto never = run(quick::Action{QuickAction::lock});
  main->advance(1s);
  EXPECT_EQ(never->replies.at(0).message, "Kilit komutu gönderildi ancak Mac’in kilitlendiği doğrulanamadı.");
}

TEST_F(QuickControlTest, LaunchReportsTheStartedApplicationOrWhyNot) {
  // The started application comes back as a selection without a window, taken from what launch
  // returned.
  desktop->installed["calc.desktop"] = application(77, "calc");
  const auto started = run(quick::Launch{"calc.desktop"});
  EXPECT_EQ(started->replies, (std::vector{QuickReply{}}));
  EXPECT_EQ(started->activated,
            (std::vector{WorkspaceAppSelection{WorkspaceAppSelection::Running{application(77, "calc"), std::nullopt}}}));

  const auto missing = run(quick::Launch{"nothing.desktop"});
  EXPECT_EQ(missing->replies, (std::vector{failure(QuickControl::kNotInstalledText)}));
  EXPECT_TRUE(missing->activated.empty());

  locked = true;
  // Clears the earlier launches, so an empty record proves that the lock stopped this one before
  // the desktop was asked, though the application is installed.
  desktop->calls.clear();
  const auto whileLocked = run(quick::Launch{"calc.desktop"});
  EXPECT_EQ(whileLocked->replies, (std::vector{failure(QuickControl::kLockedText)}));
  EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(QuickControlTest, ScreenshotsAnswerEachWayTheCaptureEnds) {
  struct Case {
    QuickControl::ScreenshotResult result;
    bool lockedAfter;
    QuickReply reply;
  };
  // A successful reply carries the captured bytes unchanged.
  QuickReply image;
  image.image = base::Bytes{0xFF, 0xD8};
  const Case cases[] = {
      {base::Bytes{0xFF, 0xD8}, false, image},
      {base::Bytes{0xFF, 0xD8}, true, failure(QuickControl::kLockedDuringCaptureText)},
      {QuickControl::ScreenshotFailure::displayGone, false, failure(QuickControl::kDisplayGoneText)},
      {QuickControl::ScreenshotFailure::failed, false, failure(QuickControl::kCaptureFailedText)},
      {base::Bytes(QuickControl::kScreenshotByteLimit + 1, 0), false, failure(QuickControl::kScreenshotTooLargeText)},
  };
  for (const auto& c : cases) {
    locked = false;
    capture.reset();
    const auto outcome = run(quick::Screenshot{});
    ASSERT_TRUE(capture);
    // Set between the request and its result: a screen that locks during the capture turns a good
    // image into a failure. The oversized case uses one byte over the limit, the smallest size
    // that is refused.
    locked = c.lockedAfter;
    (*capture)(c.result);
    main->runUntilIdle();
    EXPECT_EQ(outcome->replies, (std::vector{c.reply}));
  }

  // With no display, or with the screen locked beforehand, no capture may begin. Both give the
  // same text, and the empty `capture` afterwards covers the two requests together.
  capture.reset();
  const auto noDisplay = run(quick::Screenshot{}, std::nullopt);
  locked = true;
  const auto whileLocked = run(quick::Screenshot{});
  EXPECT_FALSE(capture);
  EXPECT_EQ(noDisplay->replies, (std::vector{failure(QuickControl::kNoSharedDisplayText)}));
  EXPECT_EQ(whileLocked->replies, (std::vector{failure(QuickControl::kNoSharedDisplayText)}));
}

TEST_F(QuickControlTest, DisplayCommandsAreNotItsToAnswer) {
  // The refusal comes at once, without pumping an executor.
  const auto outcome = run(quick::SelectDisplay{3});
  EXPECT_EQ(outcome->replies,
            (std::vector{QuickReply::refused(protocol::QuickStatusCode::displaySelectionUnavailable)}));
}

}  // namespace
}  // namespace velorine::control
