#include "platform/x11/frame_pacer.h"

#include <gtest/gtest.h>

namespace velorine::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;

constexpr Clock::duration kInterval = 10ms;
const Clock::time_point t0{100s};

// A pacer that took its first picture at t0.
FramePacer started() {
  FramePacer pacer(kInterval);
  EXPECT_TRUE(pacer.due(t0));
  pacer.taking(t0);
  return pacer;
}

TEST(FramePacerTest, PicturesFallOnTheGridHoweverLateOneIsTaken) {
  FramePacer pacer = started();
  EXPECT_FALSE(pacer.due(t0 + 9ms));
  EXPECT_EQ(pacer.wakeAt(true), t0 + 10ms);
  ASSERT_TRUE(pacer.due(t0 + 13ms));
  pacer.taking(t0 + 13ms);
  EXPECT_EQ(pacer.wakeAt(true), t0 + 20ms) << "a late picture does not push the next one back";
}

TEST(FramePacerTest, AfterAStillScreenTheGridStartsAgainFromTheNextPicture) {
  FramePacer pacer = started();
  ASSERT_TRUE(pacer.due(t0 + 500ms));
  pacer.taking(t0 + 500ms);
  EXPECT_FALSE(pacer.due(t0 + 505ms)) << "the ticks missed while nothing changed are not made up";
  EXPECT_EQ(pacer.wakeAt(true), t0 + 510ms);
}

TEST(FramePacerTest, NothingButAWantedPictureWakesTheThread) {
  FramePacer pacer = started();
  EXPECT_EQ(pacer.wakeAt(false), std::nullopt);
  pacer.taking(t0 + 10ms);
  pacer.heldBack();
  EXPECT_EQ(pacer.wakeAt(true), std::nullopt) << "while all memory is held only its release may wake it";
  EXPECT_FALSE(pacer.due(t0 + 1s));
}

// A picture held back for memory is taken as soon as memory is let go of, not at the next tick; the grid stays
// where it was unless the wait outlasted a whole interval.
TEST(FramePacerTest, APictureHeldBackForMemoryIsTakenOnceItIsFreed) {
  struct Case {
    Clock::duration freedAfterTick;
    Clock::duration nextTickAfterFreed;
  };
  for (const Case& c : {Case{0ms, 10ms}, Case{4ms, 6ms}, Case{9ms, 1ms}, Case{35ms, 10ms}}) {
    SCOPED_TRACE(testing::Message() << "freed " << (c.freedAfterTick / 1ms) << " ms after the tick");
    FramePacer pacer = started();
    const Clock::time_point tick = t0 + kInterval;
    ASSERT_TRUE(pacer.due(tick));
    pacer.taking(tick);
    pacer.heldBack();
    const Clock::time_point freed = tick + c.freedAfterTick;
    EXPECT_FALSE(pacer.due(freed));
    pacer.freed();
    ASSERT_TRUE(pacer.due(freed));
    pacer.taking(freed);
    EXPECT_EQ(pacer.wakeAt(true), freed + c.nextTickAfterFreed);
  }
}

}  // namespace
}  // namespace velorine::platform::x11
