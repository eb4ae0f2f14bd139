/*
 * Checks the curtain that blacks out the screens, holds local input and silences the sound while
 * it is up, along with its two helpers: the classifier of local input and the text form of the
 * saved sound state. Raising goes from the trust check to the input guard, then the screens and
 * the sound; lowering undoes these and puts the sound back from the saved list. Local use starts a
 * screen lock, which is polled until it shows or the attempt is given up. Fakes stand in for the
 * guard, screens, sound server and session, and a manual executor supplies the clock, so time
 * passes only when a test advances it.
 */
#include "control/privacy_curtain.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "control/local_use.h"

namespace velorine::control {
namespace {

using namespace std::chrono_literals;
using Decision = LocalUseClassifier::Decision;
using Kind = LocalInputEvent::Kind;

// ---- The classifier -------------------------------------------------------------------------------------

struct ClassifierStep {
  base::Clock::duration at;  // since the curtain went up
  LocalInputEvent event;
  Decision expected;
};

struct ClassifierCase {
  // Becomes part of the test's name in GoogleTest, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // When false, start() is not called and the classifier is tested in its initial state.
  bool active;
  std::vector<ClassifierStep> steps;
};

LocalInputEvent move(double dx, double dy = 0) { return {Kind::motion, dx, dy}; }
LocalInputEvent key() { return {Kind::other, 0, 0}; }

class LocalUseClassifierTest : public ::testing::TestWithParam<ClassifierCase> {};

TEST_P(LocalUseClassifierTest, DecidesEachEvent) {
  const auto& c = GetParam();
  LocalUseClassifier classifier;
  if (c.active) classifier.start();
  // Any fixed point would do: the steps are offsets from it, so the real clock plays no part.
  const base::Clock::time_point start{1h};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const auto& step = c.steps[i];
    EXPECT_EQ(classifier.classify(step.event, start + step.at), step.expected) << "event " << i;
  }
}

// The first case adds up path length, not net displacement: (-3, -4) counts as 5, and the sum runs
// 5, 10, 15, 20, 25. A total of 20 is silent and 24 reports. In the third case the moves at 0 and
// 900 ms total 20, and the one at 1800 ms opens a new window with 10, so 14 more at 1850 ms makes
// 24. A window restarted by each move would have reached 30 at 1800 ms and reported too early.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalUseClassifierTest,
    ::testing::Values(
        ClassifierCase{"FourSmallMovesAreSilentTheFifthReports",
                       true,
                       {{0ms, move(5), Decision::swallow},
                        {100ms, move(0, 5), Decision::swallow},
                        {200ms, move(-3, -4), Decision::swallow},
                        {300ms, move(5), Decision::swallow},
                        {400ms, move(5), Decision::report},
                        {500ms, move(5), Decision::swallow}}},
        ClassifierCase{"MovesInSeparateWindowsDoNotAddUp",
                       true,
                       {{0ms, move(20), Decision::swallow},
                        {1001ms, move(20), Decision::swallow},
                        {2002ms, move(20), Decision::swallow},
                        {3003ms, move(20), Decision::swallow}}},
        ClassifierCase{"AWindowIsMeasuredFromItsFirstMoveNotTheLast",
                       true,
                       {{0ms, move(10), Decision::swallow},
                        {900ms, move(10), Decision::swallow},
                        {1800ms, move(10), Decision::swallow},
                        {1850ms, move(14), Decision::report}}},
        ClassifierCase{"OneLargeMoveReports", true, {{0ms, move(24), Decision::report}}},
        ClassifierCase{"AKeyReportsOnceAndLaterEventsAreSwallowed",
                       true,
                       {{0ms, key(), Decision::report},
                        {10ms, key(), Decision::swallow},
                        {20ms, move(100), Decision::swallow}}},
        ClassifierCase{"AnInactiveCurtainPassesEverything",
                       false,
                       {{0ms, key(), Decision::pass}, {10ms, move(100), Decision::pass}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalUseClassifier, RearmingReportsTheNextUseAndStoppingPassesAgain) {
  LocalUseClassifier classifier;
  classifier.start();
  // One instant serves all the calls, so the decisions can differ only through start, rearm and
  // stop. A report uses up the arming, and both rearm and a fresh start renew it.
  const base::Clock::time_point t{1h};
  EXPECT_EQ(classifier.classify(key(), t), Decision::report);
  EXPECT_EQ(classifier.classify(key(), t), Decision::swallow);
  classifier.rearm();
  EXPECT_EQ(classifier.classify(key(), t), Decision::report);
  classifier.stop();
  EXPECT_EQ(classifier.classify(key(), t), Decision::pass);
  classifier.start();
  EXPECT_EQ(classifier.classify(key(), t), Decision::report);
}

// ---- Saved audio coding ----------------------------------------------------------------------------------

TEST(SavedAudioCoding, RoundTripsAndRefusesWhatItCannotRead) {
  // An entry without a stream stands for the default output itself, one with a number for a single
  // stream that was playing there. The text leaves the stream key out in the first case instead of
  // writing null.
  const std::vector<SavedAudio> saved{{"alsa_output.pci", std::nullopt}, {"alsa_output.pci", 42u}};
  const auto text = encodeSavedAudio(saved);
  EXPECT_EQ(text, R"([{"uid":"alsa_output.pci"},{"stream":42,"uid":"alsa_output.pci"}])");
  EXPECT_EQ(decodeSavedAudio(text), saved);
  // An empty list is a valid result and differs from nullopt, which means the text could not be
  // read.
  EXPECT_EQ(decodeSavedAudio("[]"), std::vector<SavedAudio>{});
  // 4294967296 is 2^32, one more than a 32-bit stream index can hold; it must be refused, since
  // cut to 32 bits it would name stream 0. One bad entry refuses the whole text.
  for (const char* bad : {"", "{}", "[1]", R"([{"stream":1}])", R"([{"uid":3}])", R"([{"uid":"a","stream":-1}])",
                          R"([{"uid":"a","stream":4294967296}])", R"([{"uid":"a","stream":"1"}])", "[{\"uid\":\"a\""}) {
    EXPECT_EQ(decodeSavedAudio(bad), std::nullopt) << bad;
  }
}

// ---- The curtain -----------------------------------------------------------------------------------------

struct FakeGuard final : LocalInputGuard {
  bool refuse = false;
  bool holding = false;
  int rearms = 0;
  std::function<void()> onLocalUse;
  bool start(std::function<void()> handler) override {
    // A refusal leaves holding and the handler untouched, as if start had not been called.
    if (refuse) return false;
    holding = true;
    onLocalUse = std::move(handler);
    return true;
  }
  void stop() override {
    holding = false;
    // Dropping the handler lets localUse() notice that no one is listening. A test that wants to
    // report after the stop has to copy the handler first.
    onLocalUse = nullptr;
  }
  void rearm() override { ++rearms; }
};

struct FakeScreens final : CurtainScreens {
  bool shown = false;
  void show() override { shown = true; }
  void hide() override { shown = false; }
};

// A sound server with named outputs and streams on them; the curtain's silent output is "curtain".
struct FakeAudio final : CurtainAudio {
  // The names are plain labels. "curtain" as the default output means that the room is silent.
  std::string defaultOutput = "speakers";
  std::map<std::uint32_t, std::string> streams{{7, "speakers"}};
  bool reachable = true;
  // Holds only the lists that were accepted; a call while the server is unreachable is not
  // recorded.
  std::vector<std::vector<SavedAudio>> restores;
  std::function<void()> changed;

  // Moves the default output and the streams playing on it to "curtain" and returns what it
  // changed, the output first. With the initial values this gives {speakers} and {speakers, 7}. An
  // empty result means that nothing was changed, either because the server is away or because
  // there was nothing new to silence.
  std::vector<SavedAudio> silence(const std::vector<SavedAudio>& saved) override {
    if (!reachable || defaultOutput == "curtain") return {};
    // An output whose own entry is already in the saved list is not recorded a second time.
    for (const auto& entry : saved) {
      if (entry.uid == defaultOutput && !entry.stream) return {};
    }
    std::vector<SavedAudio> changes{{defaultOutput, std::nullopt}};
    for (auto& [index, output] : streams) {
      if (output == defaultOutput) {
        changes.push_back({output, index});
        output = "curtain";
      }
    }
    // Set after the loop, which still compares each stream with the old default.
    defaultOutput = "curtain";
    return changes;
  }
  // Entries are applied in the order given, so when several name a default output, the last one
  // stays.
  bool restore(const std::vector<SavedAudio>& entries) override {
    if (!reachable) return false;
    restores.push_back(entries);
    for (const auto& entry : entries) {
      if (entry.stream) {
        // A stream that has ended is skipped, and so is one that no longer plays on "curtain", so
        // a stream moved elsewhere in the meantime stays where it is.
        if (auto s = streams.find(*entry.stream); s != streams.end() && s->second == "curtain") s->second = entry.uid;
      } else {
        defaultOutput = entry.uid;
      }
    }
    return true;
  }
  bool isSilenced(const std::vector<SavedAudio>&) override { return defaultOutput == "curtain"; }
  // Kept so that a test can play the sound server and announce a change by calling it.
  void watch(std::function<void()> handler) override { changed = std::move(handler); }
  void unwatch() override { changed = nullptr; }
};

// A session whose lock shows at a chosen check, recording when each call came.
struct RecordingSession final : SessionControl {
  explicit RecordingSession(base::ManualExecutor& q) : queue(q) {}
  base::ManualExecutor& queue;
  std::optional<base::Clock::time_point> locksAt;
  std::vector<base::Clock::time_point> lockCalls, sleepCalls, checks;

  LockState screenLock() override {
    checks.push_back(queue.now());
    // Without locksAt the screen never locks. With it, the lock shows from that moment on, but the
    // curtain learns of it only at its next check.
    return locksAt && queue.now() >= *locksAt ? LockState::locked : LockState::unlocked;
  }
  // Stays unlocked, so only screenLock() can end the wait for a lock.
  LockState sessionLock() override { return LockState::unlocked; }
  void lockScreen() override { lockCalls.push_back(queue.now()); }
  void sleepSystem(std::function<void(bool)> completion) override {
    if (completion) completion(false);
  }
  void sleepDisplays(std::function<void(bool)> completion) override {
    sleepCalls.push_back(queue.now());
    if (completion) completion(true);
  }
};

class PrivacyCurtainTest : public ::testing::Test {
 protected:
  std::shared_ptr<PrivacyCurtain> make() {
    PrivacyCurtain::Services services;
    services.main = main;
    services.input = guard;
    services.screens = screens;
    services.audio = audio;
    services.session = session;
    // Reads the member at each call, so a test can change the trust after the curtain is made. The
    // lambdas here hold a pointer to the fixture and must not be called once it is gone.
    services.isTrusted = [this] { return trusted; };
    // Two different answers are possible: nothing stored, and a store that could not be read, told
    // through the flag.
    services.savedAudioStore.read = [this](bool& unreadable) {
      unreadable = storedUnreadable;
      return stored;
    };
    // Writing nullopt clears the store. The counter also catches writes that would leave the same
    // text.
    services.savedAudioStore.write = [this](const std::optional<std::string>& text) {
      stored = text;
      ++writes;
    };
    // Creating the curtain already puts back sound left in the store, so a test about a launch
    // must fill the store and the fake server before it calls make().
    auto curtain = PrivacyCurtain::create(services);
    curtain->setOnLocalActivity([this] { ++localActivity; });
    curtain->setOnLockFailed([this] { ++lockFailed; });
    return curtain;
  }
  // Gives nullopt when the curtain is up, otherwise the text that says why it was refused.
  std::optional<std::string> activate(PrivacyCurtain& curtain) {
    return main->sync([&] { return curtain.activate(); });
  }
  void deactivate(PrivacyCurtain& curtain) {
    main->sync([&] { curtain.deactivate(); });
  }
  // Someone touches the computer: the guard reports from its thread, the report hops to the main queue.
  void localUse() {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(guard->onLocalUse);
    guard->onLocalUse();
    main->runUntilIdle();
  }

  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  // Needs main, which must therefore be declared above it: members are initialized in order of
  // declaration.
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>(*main);
  bool trusted = true;
  std::optional<std::string> stored;
  bool storedUnreadable = false;
  int writes = 0;
  int localActivity = 0;
  int lockFailed = 0;
};

TEST_F(PrivacyCurtainTest, RisingHoldsTheInputBlackensTheScreensAndSilencesTheRoomOnce) {
  auto curtain = make();
  EXPECT_EQ(activate(*curtain), std::nullopt);
  EXPECT_TRUE(curtain->isActive());
  EXPECT_TRUE(guard->holding);
  EXPECT_TRUE(screens->shown);
  EXPECT_TRUE(curtain->isAudioMuted());
  const std::vector<SavedAudio> saved{{"speakers", std::nullopt}, {"speakers", 7u}};
  EXPECT_EQ(curtain->savedAudio(), saved);
  EXPECT_EQ(stored, encodeSavedAudio(saved));

  // Raising a curtain that is up succeeds without silencing or saving again. A second save could
  // record "curtain" as the output to go back to.
  EXPECT_EQ(activate(*curtain), std::nullopt);
  EXPECT_EQ(curtain->savedAudio(), saved);
  EXPECT_EQ(writes, 1);

  deactivate(*curtain);
  EXPECT_FALSE(curtain->isActive());
  EXPECT_FALSE(guard->holding);
  EXPECT_FALSE(screens->shown);
  EXPECT_FALSE(audio->changed);
  ASSERT_EQ(audio->restores.size(), 1u);
  // The saved list is handed back in reverse, so the change made first is undone last.
  EXPECT_EQ(audio->restores[0], (std::vector<SavedAudio>{{"speakers", 7u}, {"speakers", std::nullopt}}));
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(audio->streams.at(7), "speakers");
  EXPECT_EQ(stored, std::nullopt);

  deactivate(*curtain);
  EXPECT_EQ(audio->restores.size(), 1u);
}

// The program ends with the curtain up: the curtain going lowers it, hands the keyboard and pointer back and
// gives the room its sound again, so that the next launch has nothing left to put back.
TEST_F(PrivacyCurtainTest, ACurtainThatGoesWhileUpLowersItselfAndGivesTheSoundBack) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  ASSERT_TRUE(stored);
  // Releases the curtain on the main queue, where the helpers also raise and lower it.
  main->sync([&] { curtain.reset(); });
  EXPECT_FALSE(guard->holding);
  EXPECT_FALSE(screens->shown);
  EXPECT_FALSE(audio->changed);
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(audio->streams.at(7), "speakers");
  EXPECT_EQ(stored, std::nullopt);
}

TEST_F(PrivacyCurtainTest, ANewDefaultOutputIsSilencedTooAndRestoredFirst) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  // The user plugs in headphones, and a new stream starts on them while the curtain is up. The two
  // new entries follow the two for the speakers, which makes four. Undone in reverse, the
  // speakers' own entry comes last, so the default ends where it was before the curtain and not on
  // the headphones.
  audio->defaultOutput = "headphones";
  audio->streams[9] = "headphones";
  audio->changed();
  EXPECT_EQ(curtain->savedAudio().size(), 4u);
  EXPECT_TRUE(curtain->isAudioMuted());
  deactivate(*curtain);
  ASSERT_EQ(audio->restores.size(), 1u);
  EXPECT_EQ(audio->restores[0].front(), (SavedAudio{"headphones", 9u}));
  EXPECT_EQ(audio->restores[0].back(), (SavedAudio{"speakers", std::nullopt}));
  EXPECT_EQ(audio->streams.at(9), "headphones");
  EXPECT_EQ(audio->defaultOutput, "speakers");
}

TEST_F(PrivacyCurtainTest, RefusalsLeaveEverythingDown) {
  trusted = false;
  auto curtain = make();
  EXPECT_EQ(activate(*curtain), std::string(kCurtainNoTrustText));
  trusted = true;
  // With trust given, the guard is the next thing that can refuse. The checks below show that
  // neither refusal got as far as the screens, the sound or the store.
  guard->refuse = true;
  EXPECT_EQ(activate(*curtain), std::string(kCurtainNoInputGuardText));
  EXPECT_FALSE(curtain->isActive());
  EXPECT_FALSE(screens->shown);
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(writes, 0);
}

TEST_F(PrivacyCurtainTest, AnUnreachableSoundServerKeepsTheCurtainUpButNotMuted) {
  // Sound is not a condition for the curtain: silence() returns an empty list, activation still
  // succeeds, and only isAudioMuted() tells the difference.
  audio->reachable = false;
  auto curtain = make();
  EXPECT_EQ(activate(*curtain), std::nullopt);
  EXPECT_TRUE(curtain->isActive());
  EXPECT_FALSE(curtain->isAudioMuted());
  deactivate(*curtain);
}

TEST_F(PrivacyCurtainTest, SoundThatCouldNotBePutBackIsKeptForTheNextLowering) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  const auto saved = curtain->savedAudio();
  audio->reachable = false;
  deactivate(*curtain);
  EXPECT_FALSE(curtain->isActive());
  // The failed restore keeps the list both in memory and in the store, so a later lowering or a
  // later launch can still use it.
  EXPECT_EQ(curtain->savedAudio(), saved);
  EXPECT_EQ(stored, encodeSavedAudio(saved));
  audio->reachable = true;
  // The fake's default output is still "curtain", so this raising finds nothing new to silence and
  // the kept list stays as it was. The lowering that follows then restores the speakers and stream
  // 7 from it.
  ASSERT_EQ(activate(*curtain), std::nullopt);
  deactivate(*curtain);
  EXPECT_TRUE(curtain->savedAudio().empty());
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(audio->streams.at(7), "speakers");
  EXPECT_EQ(stored, std::nullopt);
}

TEST_F(PrivacyCurtainTest, LockedByCheckThreeLowersTheCurtainAndReportsOnce) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  const auto t0 = main->now();
  session->locksAt = t0 + 1s;  // shows at check 3, 1 s after the lock call
  localUse();
  localUse();  // further use while locking starts nothing new
  ASSERT_EQ(session->lockCalls.size(), 1u);
  // Checks come every 250 ms after the lock call. At 999 ms three have run and found the screen
  // unlocked; the next millisecond brings the one at 1000 ms, number 3 counted from zero, which
  // sees the lock.
  main->advance(999ms);
  EXPECT_TRUE(curtain->isActive());
  main->advance(1ms);
  EXPECT_FALSE(curtain->isActive());
  EXPECT_FALSE(guard->holding);
  EXPECT_FALSE(screens->shown);
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(localActivity, 1);
  EXPECT_EQ(lockFailed, 0);
  EXPECT_EQ(session->checks.size(), 4u);
  EXPECT_TRUE(session->sleepCalls.empty());
  // Once the lock has shown, the polling must end: ten more seconds add no check and no second
  // report.
  main->advance(10s);
  EXPECT_EQ(session->checks.size(), 4u);
  EXPECT_EQ(localActivity, 1);
}

TEST_F(PrivacyCurtainTest, NeverLockedSleepsTheDisplaysAtTheNinthCheckAndGivesUpAtTheLast) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  const auto t0 = main->now();
  localUse();
  main->advance(10s);
  // 25 checks at 250 ms end at 6250 ms, well within the 10 s, so the count is the limit of the
  // attempt and not the end of the test's time.
  ASSERT_EQ(session->checks.size(), 25u);
  for (std::size_t n = 0; n < session->checks.size(); ++n) {
    EXPECT_EQ(session->checks[n] - t0, 250ms * static_cast<int>(n + 1)) << "check " << n;
  }
  ASSERT_EQ(session->sleepCalls.size(), 1u);
  // The ninth check, 9 × 250 ms. The displays are put to sleep once, and the polling goes on after
  // it.
  EXPECT_EQ(session->sleepCalls[0] - t0, 2250ms);
  EXPECT_EQ(lockFailed, 1);
  EXPECT_EQ(localActivity, 0);
  // A failed lock leaves the curtain up, since lowering it would show an unlocked screen. The
  // guard is rearmed so that the next local use is reported again.
  EXPECT_TRUE(curtain->isActive());
  EXPECT_EQ(guard->rearms, 1);

  // The next local use makes a new attempt.
  localUse();
  EXPECT_EQ(session->lockCalls.size(), 2u);
  // Lowering during the second attempt calls it off. Without that, its last check would fall
  // within the next 10 s and raise the failure count to 2.
  deactivate(*curtain);
  main->advance(10s);
  EXPECT_EQ(lockFailed, 1);
}

TEST_F(PrivacyCurtainTest, ReportsThatComeAfterTheCurtainFellAreDropped) {
  auto curtain = make();
  ASSERT_EQ(activate(*curtain), std::nullopt);
  // Copied because stop() clears the guard's handler. It stands for a report already on its way
  // from the guard's thread when the curtain is lowered.
  auto report = guard->onLocalUse;
  deactivate(*curtain);
  report();
  main->runUntilIdle();
  EXPECT_TRUE(session->lockCalls.empty());
}

TEST_F(PrivacyCurtainTest, ALaunchPutsBackTheSoundOfARunThatDiedWithTheCurtainUp) {
  audio->defaultOutput = "curtain";
  audio->streams[7] = "curtain";
  // The state a dead run leaves behind: the server still points at the silent output, and only the
  // stored list knows where the sound belongs.
  stored = encodeSavedAudio({{"speakers", std::nullopt}, {"speakers", 7u}});
  auto curtain = make();
  ASSERT_EQ(audio->restores.size(), 1u);
  EXPECT_EQ(audio->restores[0], (std::vector<SavedAudio>{{"speakers", std::nullopt}, {"speakers", 7u}}));
  EXPECT_EQ(audio->defaultOutput, "speakers");
  EXPECT_EQ(audio->streams.at(7), "speakers");
  EXPECT_EQ(stored, std::nullopt);
}

TEST_F(PrivacyCurtainTest, ALaunchLeavesAnUnreadableListAndOneItCouldNotRestoreAlone) {
  stored = "not a list";
  // The returned curtain is dropped at once, so this also covers its destruction: a curtain that
  // was never raised must not clear the store either.
  make();
  EXPECT_EQ(stored, "not a list");
  stored = std::nullopt;
  storedUnreadable = true;
  make();
  // Covers both launches so far. Text that cannot be decoded and a store that cannot be read are
  // left as they are, not replaced by an empty list.
  EXPECT_EQ(writes, 0);
  storedUnreadable = false;
  audio->reachable = false;
  stored = encodeSavedAudio({{"speakers", std::nullopt}});
  make();
  // The list is readable this time, but the server refuses the restore, so it has to stay for a
  // later launch.
  EXPECT_EQ(stored, encodeSavedAudio({{"speakers", std::nullopt}}));
  EXPECT_TRUE(audio->restores.empty());
}

}  // namespace
}  // namespace velorine::control
