#include "platform/x11/shm_image.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Brings up the loopback of the network namespace this process is in; whether it is up.
bool loopbackUp() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// A server on the same machine is given our picture memory as a file it maps, which only a local socket can
// carry; over TCP the server shares no memory with a client it cannot identify, so pictures come in replies,
// and the connection lives on. The test has a network namespace of its own, so that the server listens on
// nothing but that namespace's loopback.
TEST_F(X11Fixture, PictureMemoryIsAFileOverALocalSocketAndPicturesComeInRepliesOverTcp) {
  std::string whyNot;
  if (unshare(CLONE_NEWNET) != 0) whyNot = "no network namespace of its own (needs CAP_SYS_ADMIN)";
  if (whyNot.empty() && !loopbackUp()) whyNot = "cannot bring up loopback";
  if (!whyNot.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << whyNot;
    GTEST_SKIP() << whyNot;
  }
  testing::Xvfb::Options options = smallScreen();
  options.extraArguments = {"-listen", "tcp"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  constexpr std::uint32_t kGreen = 0x00ff00;
  mapOwnWindow(100, 50, 40, 30, kGreen);

  const struct {
    std::string name;
    std::string display;
    bool file;
  } cases[] = {{"local socket", xvfb->display(), true}, {"TCP", "127.0.0.1" + xvfb->display(), false}};
  // A file shared with the server; over TCP, memory of our own that replies are copied into.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = XcbConnection::open(c.display);
    ASSERT_TRUE(connection) << connection.error().description;
    ImageReader reader((*connection)->get(), (*connection)->screen());
    EXPECT_EQ(reader.shared(), c.file);
    const auto memory = reader.allocate(640 * 480 * 4);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->fileMapped, c.file);
    ASSERT_TRUE(reader.read((*connection)->root(), Box{0, 0, 640, 480}, *memory));
    const auto pixel = [&](int px, int py) {
      std::uint32_t value = 0;
      std::memcpy(&value, memory->data + (static_cast<std::size_t>(py) * 640 + static_cast<std::size_t>(px)) * 4, 4);
      return value & 0xffffff;
    };
    EXPECT_EQ(pixel(110, 60), kGreen);
    EXPECT_NE(pixel(10, 10), kGreen);
    reader.release(*memory);
    EXPECT_EQ(xcb_connection_has_error((*connection)->get()), 0);
  }
}

}  // namespace
}  // namespace velorine::platform::x11
