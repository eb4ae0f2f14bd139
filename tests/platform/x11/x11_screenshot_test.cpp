// Screenshots through the real display capture on a private Xvfb: a window of another process shows, ours
// never does, and the JPEG decodes at the screenshot size.

#include "platform/x11/x11_screenshot.h"

#include <chrono>
#include <future>
#include <variant>

#include "base/serial_queue.h"
#include "platform/x11/x11_display_capture.h"
#include "support/jpeg_decode.h"
#include "support/x11_test_window.h"
#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Result = control::QuickControl::ScreenshotResult;

// Close to `rgb` after JPEG's losses.
bool near(std::uint32_t a, std::uint32_t b) {
  // Each colour channel is compared on its own and may differ by up to 40: 0xD80000 passes for
  // 0xFF0000 (216 against 255), while red and blue are 255 apart in two channels.
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 40) return false;
  }
  return true;
}

class X11ScreenshotTest : public X11Fixture {
 protected:
  Result take(std::uint32_t displayID) {
    auto queue = std::make_shared<base::SerialQueue>("test.screenshot");
    std::promise<Result> answer;
    auto future = answer.get_future();
    // The answer comes through a callback on another thread's time, so a promise carries it back
    // to the waiting test.
    takeScreenshot(xvfb->display(), displayID, x11DisplayCaptureFactory(xvfb->display()), queue,
                   [&answer](Result result) { answer.set_value(std::move(result)); });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    auto result = future.get();
    // The answer can arrive while the task that gave it is still finishing. An empty task run in
    // turn on the serial queue waits for that one before the promise goes out of scope.
    queue->sync([] {});
    return result;
  }
};

TEST_F(X11ScreenshotTest, ShowsOtherWindowsAndLeavesOursOut) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  constexpr std::uint32_t kRed = 0xFF0000;
  constexpr std::uint32_t kOurBlue = 0x0000FF;
  auto helper = testing::TestWindowProcess::open(xvfb->display(), 40, 40, 200, 120, kRed);
  ASSERT_TRUE(helper);
  // The helper covers x 40 to 239 and y 40 to 159, ours x 140 to 299 and y 80 to 179. Of the
  // points read below, (60, 60) lies in the helper alone and (200, 120) in both.
  mapOwnWindow(140, 80, 160, 100, kOurBlue);  // over part of the helper

  auto displays = readDisplays(*x);
  ASSERT_TRUE(displays && !displays->empty());
  const auto result = take(displays->front().id);
  ASSERT_TRUE(std::holds_alternative<base::Bytes>(result));
  const auto picture = testing::decodeJpeg(std::get<base::Bytes>(result));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 640);
  EXPECT_EQ(picture->height, 480);
  EXPECT_TRUE(near(picture->pixel(60, 60), kRed));
  EXPECT_TRUE(near(picture->pixel(200, 120), kRed)) << "the helper shows where our window covers it";
  // A step of 4 is fine enough: our window of 160 x 100 would be hit at 40 x 25 points.
  for (int y = 0; y < picture->height; y += 4) {
    for (int x = 0; x < picture->width; x += 4) {
      ASSERT_FALSE(near(picture->pixel(x, y), kOurBlue)) << "our window shows at " << x << "," << y;
    }
  }
}

TEST_F(X11ScreenshotTest, AnUnknownDisplayIsGone) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto result = take(12345);
  ASSERT_TRUE(std::holds_alternative<control::QuickControl::ScreenshotFailure>(result));
  EXPECT_EQ(std::get<control::QuickControl::ScreenshotFailure>(result),
            control::QuickControl::ScreenshotFailure::displayGone);
}

TEST(ScreenshotEncoding, ShrinksByAveragingAreas) {
  // Left half red, right half green, 8 x 4 shrunk to 4 x 2.
  std::vector<std::uint8_t> bgra(8 * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Pixels are four bytes in the order blue, green, red and one unused here, so pixel (5, 1)
      // starts at byte (8 + 5) * 4 = 52.
      std::uint8_t* p = &bgra[static_cast<std::size_t>((y * 8 + x) * 4)];
      p[x < 4 ? 2 : 1] = 0xFF;  // red or green
    }
  }
  streaming::PixelBuffer picture;
  picture.width = 8;
  picture.height = 4;
  // Bytes per row: 8 pixels of 4 bytes, without padding.
  picture.stride = 32;
  picture.data = bgra.data();
  // Each output pixel covers a 2 x 2 block of the source, and the colour edge at x = 4 falls
  // between output columns 1 and 2, so no block mixes red with green.
  const auto decoded = testing::decodeJpeg(encodeJPEG(picture, 4, 2, 90));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 4);
  EXPECT_EQ(decoded->height, 2);
  EXPECT_TRUE(near(decoded->pixel(0, 0), 0xFF0000));
  EXPECT_TRUE(near(decoded->pixel(3, 1), 0x00FF00));
}

}  // namespace
}  // namespace velorine::platform::x11
