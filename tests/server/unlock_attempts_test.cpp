#include "server/unlock_attempts.h"

#include <gtest/gtest.h>

#include <string>

namespace velorine::server {
namespace {

using namespace std::chrono_literals;
using Kind = UnlockAttempts::Decision::Kind;
using Ending = UnlockAttempts::Ending;

const base::Clock::time_point kStart{1000s};
constexpr UnlockAttempts::Request kAllowed{.hasControl = true, .inputAllowed = true, .trusted = true};

std::string repeated(std::string_view character, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += character;
  return text;
}

// The checks in order: each row fails one more check than the row below it would notice, so the text shows
// which one decided.
TEST(UnlockAttemptsTest, ChecksInOrder) {
  UnlockAttempts running;
  running.begin(kStart - 100s);
  UnlockAttempts recent;
  recent.begin(kStart - 1s);
  recent.finish(kStart - 1s, true, true);
  const UnlockAttempts fresh;

  struct Case {
    const char* name;
    const UnlockAttempts& attempts;
    UnlockAttempts::Request request;
    std::string password;
    UnlockAttempts::Decision expected;
  };
  const Case cases[] = {
      {"no control, nothing else right either", running, {false, false, false}, "", {Kind::refuse, kUnlockNotSupportedText}},
      {"remote input off", running, {true, false, false}, "", {Kind::refuse, kUnlockInputOffText}},
      {"empty password", running, {true, true, false}, "", {Kind::refuse, kUnlockInvalidPasswordText}},
      {"257 characters", running, {true, true, false}, repeated("a", 257), {Kind::refuse, kUnlockInvalidPasswordText}},
      {"malformed text", fresh, kAllowed, "pa\xC3", {Kind::refuse, kUnlockInvalidPasswordText}},
      {"attempt running: no reply", running, {true, true, false}, "pw", {Kind::ignore, {}}},
      {"within the pause", recent, {true, true, false}, "pw", {Kind::refuse, kUnlockCooldownText}},
      {"not trusted", fresh, {true, true, false}, "pw", {Kind::refuse, kUnlockNotTrustedText}},
      {"all pass", fresh, kAllowed, "pw", {Kind::start, {}}},
      {"256 characters", fresh, kAllowed, repeated("a", 256), {Kind::start, {}}},
      // Length is counted in user-perceived characters: a flag is 8 bytes, a family emoji 25.
      {"256 flags", fresh, kAllowed, repeated("\U0001F1F9\U0001F1F7", 256), {Kind::start, {}}},
      {"257 flags", fresh, kAllowed, repeated("\U0001F1F9\U0001F1F7", 257), {Kind::refuse, kUnlockInvalidPasswordText}},
      {"256 families", fresh, kAllowed, repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", 256),
       {Kind::start, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.attempts.check(c.request, c.password, kStart), c.expected) << c.name;
  }
}

// The pause runs from the end of the previous attempt: 5 s, and 60 s once three attempts in a row failed,
// until one succeeds. Rows run in order on one value; `at` is seconds after kStart.
TEST(UnlockAttemptsTest, PauseAndFailureCountOnTheMonotonicClock) {
  enum class Step { request, begin, fail, succeed, stopped };
  struct Row {
    double at;
    Step step;
    Kind kind;               // for a request
    std::string_view text;   // for a request
    std::int64_t failures;   // after the step
  };
  const Row rows[] = {
      {0, Step::request, Kind::start, {}, 0},
      {0, Step::begin, {}, {}, 0},
      {2, Step::request, Kind::ignore, {}, 0},
      {10, Step::fail, {}, {}, 1},  // the pause starts at the end, not at the start
      {14, Step::request, Kind::refuse, kUnlockCooldownText, 1},
      {14.999, Step::request, Kind::refuse, kUnlockCooldownText, 1},
      {15, Step::request, Kind::start, {}, 1},
      {15, Step::begin, {}, {}, 1},
      {16, Step::fail, {}, {}, 2},
      {21, Step::begin, {}, {}, 2},
      {22, Step::stopped, {}, {}, 2},  // "already open": the count stays, the pause still starts
      {26, Step::request, Kind::refuse, kUnlockCooldownText, 2},
      {27, Step::begin, {}, {}, 2},
      {28, Step::fail, {}, {}, 3},
      {33, Step::request, Kind::refuse, kUnlockLongCooldownText, 3},
      {58, Step::request, Kind::refuse, kUnlockLongCooldownText, 3},
      {87.999, Step::request, Kind::refuse, kUnlockLongCooldownText, 3},
      {88, Step::request, Kind::start, {}, 3},
      {88, Step::begin, {}, {}, 3},
      {89, Step::fail, {}, {}, 4},
      {149, Step::request, Kind::start, {}, 4},
      {149, Step::begin, {}, {}, 4},
      {150, Step::succeed, {}, {}, 0},
      {155, Step::request, Kind::start, {}, 0},  // back to the short pause
  };
  UnlockAttempts attempts;
  for (const auto& row : rows) {
    const auto now = kStart + std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(row.at));
    switch (row.step) {
      case Step::request:
        EXPECT_EQ(attempts.check(kAllowed, "pw", now), (UnlockAttempts::Decision{row.kind, row.text})) << "at " << row.at;
        break;
      case Step::begin:
        attempts.begin(now);
        EXPECT_TRUE(attempts.running());
        break;
      case Step::fail:
        EXPECT_EQ(attempts.finish(now, true, true), Ending::failed) << "at " << row.at;
        break;
      case Step::succeed:
        EXPECT_EQ(attempts.finish(now, false, false), Ending::succeeded) << "at " << row.at;
        break;
      case Step::stopped:
        EXPECT_EQ(attempts.finish(now, true, false), Ending::stopped) << "at " << row.at;
        break;
    }
    EXPECT_EQ(attempts.failures(), row.failures) << "at " << row.at;
  }
}

}  // namespace
}  // namespace velorine::server
