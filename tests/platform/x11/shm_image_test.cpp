#include "platform/x11/shm_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

constexpr std::size_t kSize = 64 * 1024;

class ImagePoolTest : public X11Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startServer());
    reader = std::make_unique<ImageReader>(x->get(), x->screen());
    ASSERT_TRUE(reader->shared()) << "the test server shares memory";
  }
  std::unique_ptr<ImagePool> makePool(int depth) {
    return std::make_unique<ImagePool>(*reader, depth, [this] {
      ++freedCalls;
      freedOn = std::this_thread::get_id();
    });
  }

  std::unique_ptr<ImageReader> reader;
  std::atomic<int> freedCalls{0};
  std::thread::id freedOn;
};

// What the X server writes next never lands in memory someone still holds: a picture held (also through a
// copy of its holder) is not handed out again, and one let go of is, without a new segment.
TEST_F(ImagePoolTest, APieceIsHandedOutAgainOnlyOnceEveryHolderLetGo) {
  auto pool = makePool(2);
  auto first = pool->acquire(kSize);
  auto second = pool->acquire(kSize);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->data, second->data);
  std::memset(first->data, 0x5A, kSize);

  auto third = pool->acquire(kSize);
  EXPECT_EQ(third, nullptr);
  EXPECT_TRUE(pool->allHeld());

  std::shared_ptr<void> copy = first;  // as a picture's owner
  first.reset();
  EXPECT_EQ(pool->acquire(kSize), nullptr) << "a copy still holds it";
  std::uint8_t* const secondData = second->data;
  second.reset();
  third = pool->acquire(kSize);
  ASSERT_TRUE(third);
  EXPECT_FALSE(pool->allHeld());
  EXPECT_EQ(third->data, secondData);
  const auto* held = static_cast<const std::uint8_t*>(static_cast<ImageMemory*>(copy.get())->data);
  EXPECT_TRUE(std::all_of(held, held + kSize, [](std::uint8_t byte) { return byte == 0x5A; }));
}

// The capture sleeps while every piece is held: the first one let go of after that must wake it, on whatever
// thread lets go; letting go while nobody waits wakes nobody.
TEST_F(ImagePoolTest, LettingGoAfterAnAcquireFoundAllHeldCallsFreedOnce) {
  auto pool = makePool(2);
  auto first = pool->acquire(kSize);
  auto second = pool->acquire(kSize);
  first.reset();
  EXPECT_EQ(freedCalls, 0) << "nobody waited";
  first = pool->acquire(kSize);
  ASSERT_TRUE(first);

  ASSERT_EQ(pool->acquire(kSize), nullptr);
  ASSERT_TRUE(pool->allHeld());
  std::thread([held = std::move(first)]() mutable { held.reset(); }).join();
  EXPECT_EQ(freedCalls, 1);
  EXPECT_NE(freedOn, std::this_thread::get_id());
  second.reset();
  EXPECT_EQ(freedCalls, 1) << "one wake for one wait";
}

// A picture may outlive the capture: its memory stays valid, and letting go of it afterwards is safe.
TEST_F(ImagePoolTest, APictureHeldPastThePoolKeepsItsMemory) {
  auto pool = makePool(1);
  auto picture = pool->acquire(kSize);
  ASSERT_TRUE(picture);
  ASSERT_EQ(pool->acquire(kSize), nullptr);
  pool.reset();
  std::memset(picture->data, 0x33, kSize);
  EXPECT_EQ(picture->data[kSize - 1], 0x33);
  picture.reset();
  EXPECT_EQ(freedCalls, 1);
}

// The captured area grew: a free piece too small for it makes way for one large enough.
TEST_F(ImagePoolTest, AFreePieceTooSmallIsReplaced) {
  auto pool = makePool(1);
  ASSERT_TRUE(pool->acquire(kSize));
  auto larger = pool->acquire(4 * kSize);
  ASSERT_TRUE(larger);
  EXPECT_GE(larger->size, 4 * kSize);
  std::memset(larger->data, 0x11, larger->size);
}

}  // namespace
}  // namespace velorine::platform::x11
