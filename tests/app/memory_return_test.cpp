#include "app/memory_return.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace velorine::app {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// One look of the returner: what it saw and whether it trimmed. After a trim the test reports the figures the
// trim left.
struct Look {
  std::size_t resident;
  std::size_t inUse;
  bool trims;
  std::size_t residentAfterTrim = 0;
  std::size_t inUseAfterTrim = 0;
};

struct Case {
  std::string name;
  std::size_t resident;  // at the start
  std::size_t inUse;
  std::vector<Look> looks;

  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class HeapTrimPolicyTest : public ::testing::TestWithParam<Case> {};

TEST_P(HeapTrimPolicyTest, TrimsWhenFreedMemoryIsLeftOver) {
  const Case& c = GetParam();
  HeapTrimPolicy policy(16 * MiB, c.resident, c.inUse);
  for (std::size_t i = 0; i < c.looks.size(); ++i) {
    const Look& look = c.looks[i];
    EXPECT_EQ(policy.due(look.resident, look.inUse), look.trims) << "look " << i;
    if (look.trims) policy.trimmed(look.residentAfterTrim, look.inUseAfterTrim);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Looks, HeapTrimPolicyTest,
    ::testing::Values(
        Case{"StillIdle", 10 * MiB, 6 * MiB, {{10 * MiB, 6 * MiB, false}, {11 * MiB, 6 * MiB, false}}},
        // Freed blocks whose pages stay: resident minus in use grew past the slack.
        Case{"BurstFreed", 10 * MiB, 6 * MiB,
             {{300 * MiB, 290 * MiB, false}, {300 * MiB, 40 * MiB, true, 44 * MiB, 40 * MiB}, {44 * MiB, 40 * MiB, false}}},
        Case{"GrowthJustAtTheSlack", 10 * MiB, 6 * MiB, {{26 * MiB, 6 * MiB, false}, {27 * MiB, 6 * MiB, true, 10 * MiB, 6 * MiB}}},
        // A stream allocates more than it touches: in use exceeds resident while it runs, and when it ends
        // little seems kept, but much less is in use.
        Case{"StreamEndedWithUntouchedBuffers", 10 * MiB, 6 * MiB,
             {{50 * MiB, 90 * MiB, false},
              {50 * MiB, 90 * MiB, false},
              {20 * MiB, 8 * MiB, true, 12 * MiB, 8 * MiB},
              {12 * MiB, 8 * MiB, false}}},
        // Only a fall since the last look counts: a slow decline is left to the growth rule.
        Case{"SlowDecline", 60 * MiB, 60 * MiB,
             {{60 * MiB, 52 * MiB, false}, {60 * MiB, 44 * MiB, false}, {60 * MiB, 36 * MiB, true, 40 * MiB, 36 * MiB}}},
        // Shrinking by itself lowers the mark growth is counted from.
        Case{"ShrankThenGrew", 40 * MiB, 10 * MiB,
             {{15 * MiB, 10 * MiB, false}, {32 * MiB, 10 * MiB, true, 15 * MiB, 10 * MiB}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velorine::app
