/*
 * Checks how the X server's cursor becomes a PNG with a size and a hot spot, and how its place and
 * its changes are reported. The tests change the server through the fixture's connection and read
 * the result through an X11Cursor opened separately on the same display, so requests are synced
 * before anything is read. Pictures are decoded back to RGBA with libpng and compared by pixel. A
 * follower is told from another thread, so what it hears is collected under a lock and waited for
 * with a time limit.
 */
#include "platform/x11/x11_cursor.h"

#include <png.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads the header first, which gives the size of the buffer, then has libpng convert whatever the
// file holds to 8-bit RGBA with straight alpha. A failure in either step gives no value.
std::optional<Decoded> decodePng(const base::Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Set before the buffer is made: PNG_IMAGE_SIZE works from this format, 4 bytes a pixel, so a 4
  // x 1 picture gets 16 bytes.
  image.format = PNG_FORMAT_RGBA;
  Decoded decoded{static_cast<int>(image.width), static_cast<int>(image.height),
                  std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means rows packed without padding, which the pixel arithmetic in the tests
  // relies on.
  if (!png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr)) return std::nullopt;
  return decoded;
}

TEST(ArgbPngTest, PremultipliedPixelsBecomeStraightRgba) {
  struct Case {
    std::uint32_t argb;
    std::array<std::uint8_t, 4> rgba;
  };
  // A straight value is the premultiplied one times 255 / alpha. Red 64 at alpha 128 gives 127.5,
  // expected as 128; 255 at alpha 64 would give about 1016 and is held at 255. Alpha 0 leaves
  // nothing to divide by, and zeros are expected.
  const Case cases[] = {
      {0xFF00FF00, {0, 255, 0, 255}},     // opaque green
      {0x80400000, {128, 0, 0, 128}},     // half-transparent red, premultiplied
      {0x00000000, {0, 0, 0, 0}},         // transparent
      {0x40FFFFFF, {255, 255, 255, 64}},  // out-of-range premultiplied values are clamped
  };
  std::vector<std::uint32_t> pixels;
  for (const Case& c : cases) pixels.push_back(c.argb);
  const auto png = encodeArgbPng(pixels.data(), static_cast<int>(pixels.size()), 1);
  ASSERT_TRUE(png);
  const auto decoded = decodePng(*png);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->width, 4);
  ASSERT_EQ(decoded->height, 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::array<std::uint8_t, 4> got = {decoded->rgba[i * 4], decoded->rgba[i * 4 + 1], decoded->rgba[i * 4 + 2],
                                             decoded->rgba[i * 4 + 3]};
    EXPECT_EQ(got, cases[i].rgba) << "pixel " << i;
  }
  // A picture without width gives no PNG at all rather than an empty one.
  EXPECT_FALSE(encodeArgbPng(pixels.data(), 0, 1));
}

class X11CursorTest : public X11Fixture {
 protected:
  // A failed open is recorded here but does not end the test, so the caller must assert that the
  // pointer is not null before using it.
  std::unique_ptr<X11Cursor> openCursor() {
    auto cursor = X11Cursor::open(xvfb->display());
    EXPECT_TRUE(cursor) << cursor.error().description;
    return cursor ? std::move(*cursor) : nullptr;
  }

  // Gives the root window a 16 x 16 cursor, solid except its last row, with its hot spot at (3, 4).
  void defineRootCursor() {
    xcb_connection_t* c = x->get();
    const xcb_pixmap_t shape = xcb_generate_id(c);
    xcb_create_pixmap(c, 1, shape, x->root(), 16, 16);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t one = 1;
    // Made against the pixmap and not the root, because a graphics context draws only on drawables
    // of its own depth, here 1.
    xcb_create_gc(c, gc, shape, XCB_GC_FOREGROUND, &one);
    const xcb_rectangle_t solid{0, 0, 16, 15};
    xcb_poly_fill_rectangle(c, shape, gc, 1, &solid);
    const xcb_cursor_t cursor = xcb_generate_id(c);
    // One bitmap is both source and mask, so each pixel inside the mask takes the foreground
    // colour, full red, and the black background colour never shows.
    xcb_create_cursor(c, cursor, shape, shape, 0xFFFF, 0, 0, 0, 0, 0, 3, 4);
    xcb_change_window_attributes(c, x->root(), XCB_CW_CURSOR, &cursor);
    sync();
  }
};

TEST_F(X11CursorTest, AnUnchangedCursorGivesAnEqualImageFromOneConversion) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cursor = openCursor();
  ASSERT_TRUE(cursor);
  const auto first = cursor->current();
  ASSERT_TRUE(first);
  EXPECT_EQ(cursor->current(), first);
  // Equal images alone would not show that the second call skipped the encoding; the count does.
  EXPECT_EQ(cursor->conversions(), 1u);
  const auto decoded = decodePng(first->png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, first->size.width);
  EXPECT_EQ(decoded->height, first->size.height);
}

TEST_F(X11CursorTest, ANewCursorIsConvertedOnceWithItsPictureAndHotSpot) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cursor = openCursor();
  ASSERT_TRUE(cursor);
  const auto before = cursor->current();
  defineRootCursor();

  const auto after = cursor->current();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->hotSpot, (control::Point{3, 4}));
  EXPECT_EQ(after->size, (control::Size{16, 16}));
  const auto decoded = decodePng(after->png);
  ASSERT_TRUE(decoded);
  // With 16 pixels a row, (5, 5) starts at byte (5 * 16 + 5) * 4 = 340; index 0 there is red and
  // index 3 is alpha.
  const auto at = [&](int px, int py) { return &decoded->rgba[static_cast<std::size_t>(py * 16 + px) * 4]; };
  EXPECT_EQ(at(5, 5)[0], 255);  // red foreground, opaque
  EXPECT_EQ(at(5, 5)[3], 255);
  EXPECT_EQ(at(5, 15)[3], 0);   // outside the mask
  EXPECT_EQ(cursor->current(), after);
  // One conversion for the cursor read before the change and one for the new cursor; the repeated
  // read just above adds none.
  EXPECT_EQ(cursor->conversions(), 2u);
}

TEST_F(X11CursorTest, NothingBeforeTheFirstSuccessAndTheLastImageAfterIt) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // Both connect while the server lives, but only one reads an image before the kill, so their
  // different answers afterwards come from that earlier read.
  auto never = openCursor();
  auto once = openCursor();
  ASSERT_TRUE(never && once);
  const auto image = once->current();
  ASSERT_TRUE(image);
  xvfb->kill();
  EXPECT_EQ(never->current(), std::nullopt);
  EXPECT_EQ(once->current(), image);
  EXPECT_EQ(once->location(), std::nullopt);
}

TEST_F(X11CursorTest, TheLocationIsWhereThePointerIs) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cursor = openCursor();
  ASSERT_TRUE(cursor);
  // With no source window and the root as destination, the last two numbers are an absolute place
  // on the screen.
  xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 321, 234);
  sync();
  EXPECT_EQ(cursor->location(), (control::Point{321, 234}));
}

// The place is asked again once the pointer moved as a device moves it (XTest here, as the input poster
// does), however often it was asked before.
TEST_F(X11CursorTest, ThePlaceFollowsEveryMoveOfThePointer) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cursor = openCursor();
  ASSERT_TRUE(cursor);
  // A far move, a move by a single pixel and a return to an earlier place: an answer kept from
  // before would be wrong at each step.
  for (const auto& [px, py] : {std::pair{10, 20}, std::pair{300, 200}, std::pair{301, 200}, std::pair{10, 20}}) {
    // Detail 0 makes the coordinates absolute; they would be added to the current place otherwise.
    xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), static_cast<std::int16_t>(px),
                        static_cast<std::int16_t>(py), XCB_NONE);
    sync();
    // The raw motion event reaches the cursor's connection after the move; both are the server's doing.
    std::optional<control::Point> seen;
    // An empty value differs from any point, so the place is asked at least once; 100 tries with 2
    // ms between them bound the wait.
    for (int attempt = 0; attempt < 100 && seen != control::Point{double(px), double(py)}; ++attempt) {
      seen = cursor->location();
      if (seen != control::Point{double(px), double(py)}) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(seen, (control::Point{double(px), double(py)}));
  }
}

// What a follower was told, waited for with a bound.
class Announcements {
 public:
  // The callback holds a plain pointer to this object, which must therefore outlive every call of
  // it.
  std::function<void(control::CursorProvider::Change)> callback() {
    return [this](control::CursorProvider::Change change) {
      std::lock_guard lock(mutex_);
      seen_.push_back(change);
      arrived_.notify_all();
    };
  }
  // Looks through everything heard since the last clear, so a change that came before the call
  // counts too, and a limit of 0 is a plain check. Nothing is removed: without a clear, an old
  // change would satisfy the next wait.
  bool waitFor(control::CursorProvider::Change change, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), change) != seen_.end(); });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<control::CursorProvider::Change> seen_;
};

// A device's move, a warp (no device) and a new cursor each reach the follower, and the place read after a
// move is the new one; nothing comes once it stopped following.
TEST_F(X11CursorTest, AFollowerIsToldOfMovesWarpsAndNewCursorsUntilItStops) {
  using Change = control::CursorProvider::Change;
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto cursor = openCursor();
  ASSERT_TRUE(cursor);
  Announcements told;
  ASSERT_TRUE(cursor->follow(told.callback()));

  const auto settle = [&] {
    // Selection happens on the watcher's thread; a move before it is not announced, so move until it is.
    for (int attempt = 0; attempt < 50 && !told.waitFor(Change::moved, std::chrono::milliseconds(20)); ++attempt) {
      // Each try goes to another x (5, 6, 7 and so on), so the pointer really moves every time; 50
      // waits of 20 ms bound the loop at about a second.
      xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(),
                          static_cast<std::int16_t>(5 + attempt), 5, XCB_NONE);
      sync();
    }
  };
  settle();
  ASSERT_TRUE(told.waitFor(Change::moved, std::chrono::milliseconds(0))) << "the follower hears no device";

  told.clear();
  xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), 300, 200, XCB_NONE);
  sync();
  ASSERT_TRUE(told.waitFor(Change::moved, std::chrono::seconds(5)));
  EXPECT_EQ(cursor->location(), (control::Point{300, 200}));

  told.clear();
  xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 321, 234);
  sync();
  ASSERT_TRUE(told.waitFor(Change::moved, std::chrono::seconds(5))) << "a warp went unannounced";
  EXPECT_EQ(cursor->location(), (control::Point{321, 234}));

  told.clear();
  defineRootCursor();
  ASSERT_TRUE(told.waitFor(Change::image, std::chrono::seconds(5)));

  cursor->stopFollowing();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an announcement under way may still come
  told.clear();
  xcb_test_fake_input(x->get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(), 10, 20, XCB_NONE);
  sync();
  // Silence can only be waited out, so a passing run spends the whole 300 ms here.
  EXPECT_FALSE(told.waitFor(Change::moved, std::chrono::milliseconds(300)));
  EXPECT_EQ(cursor->location(), (control::Point{10, 20})) << "an unfollowed cursor asks every time";
}

TEST(DockTest, LinuxHasNoDockToHit) { EXPECT_EQ(control::dockApplication({10, 10}), std::nullopt); }

}  // namespace
}  // namespace velorine::platform::x11
