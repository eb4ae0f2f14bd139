#include "platform/x11_input/keyboard_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/serial_queue.h"
#include "platform/x11_input/xcb_xkb.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using Legend = protocol::HostKeyboardLayout::Legend;

// Mac key codes of the keys the cases look at.
constexpr std::uint16_t kA = 0, kZ = 6, kQ = 12, kY = 16, kOne = 18, kEqual = 24, kLeftBracket = 33, kReturn = 36,
                        kTab = 48, kSpace = 49, kGrave = 50;

Legend legend(std::string plain, std::string shifted, std::string caps, std::string shiftCaps, std::string option = {},
              std::string shiftOption = {}) {
  return {std::move(plain), std::move(shifted), std::move(caps), std::move(shiftCaps), std::move(option),
          std::move(shiftOption)};
}

TEST(KeyboardLayoutTest, LegendsOfTheKeymapsGroup) {
  const auto us = keyboardLayoutFromNames({});
  ASSERT_TRUE(us);
  EXPECT_EQ(us->name, "English (US)");
  EXPECT_TRUE(us->iso) << "pc105";
  EXPECT_EQ(us->keys.at(kA), legend("a", "A", "A", "a")) << "no third level: Option types nothing of its own";
  EXPECT_EQ(us->keys.at(kOne), legend("1", "!", "1", "!"));
  EXPECT_EQ(us->keys.at(kSpace).plain, " ");
  EXPECT_FALSE(us->keys.contains(kReturn)) << "a control character";
  EXPECT_FALSE(us->keys.contains(kTab));
  for (const auto& [code, entry] : us->keys) {
    EXPECT_LE(code, 50);
    EXPECT_TRUE(entry.option.has_value() && entry.shiftOption.has_value()) << code;
  }

  const auto de = keyboardLayoutFromNames({.layout = "de"});
  ASSERT_TRUE(de);
  EXPECT_EQ(de->name, "German");
  EXPECT_EQ(de->keys.at(kY).plain, "z");
  EXPECT_EQ(de->keys.at(kZ).plain, "y");
  EXPECT_EQ(de->keys.at(kQ), legend("q", "Q", "Q", "q", "@", "\u03A9")) << "AltGr stands in for Option";
  EXPECT_EQ(de->keys.at(kLeftBracket), legend("\u00FC", "\u00DC", "\u00DC", "\u00FC", "\u00A8", "\u02DA"));
  // Dead keys give their accent alone.
  EXPECT_EQ(de->keys.at(kGrave).plain, "^");
  EXPECT_EQ(de->keys.at(kEqual).plain, "\u00B4");
  EXPECT_EQ(de->keys.at(kEqual).shifted, "`");

  const auto ansi = keyboardLayoutFromNames({.model = "pc104"});
  ASSERT_TRUE(ansi);
  EXPECT_FALSE(ansi->iso);
  EXPECT_FALSE(keyboardLayoutFromNames({.layout = "no-such-layout"}));
}

// Turkish casing: Caps Lock gives the dotted capital on the i key and the plain capital on the dotless one,
// as the layout's own key types say (a generic upper-casing of i would give I on both).
TEST(KeyboardLayoutTest, TurkishDottedAndDotlessI) {
  constexpr std::uint16_t kDotless = 34, kDotted = 39;
  const auto tr = keyboardLayoutFromNames({.layout = "tr"});
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->name, "Turkish");
  EXPECT_EQ(tr->keys.at(kDotless), legend("\u0131", "I", "I", "\u0131", "\u00EE", "\u00CE"));
  EXPECT_EQ(tr->keys.at(kDotted), legend("i", "\u0130", "\u0130", "i", "'", "\u02C7")) << "a dead caron under Shift+AltGr";
}

class X11KeyboardLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override { VELORINE_START_XVFB_OR_SKIP(xvfb); }

  bool setxkbmap(const std::string& arguments) {
    return std::system(("setxkbmap -display " + xvfb->display() + " " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }

  // Waits until the watcher told more changes than `seen`, at most 5 s.
  bool waitForChange(int seen) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (changes <= seen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return changes > seen;
  }

  // Waits until the notices of earlier changes have all come (none for 300 ms), at most 5 s.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int seen = -1; seen != changes && std::chrono::steady_clock::now() < deadline;) {
      seen = changes;
      std::this_thread::sleep_for(300ms);
    }
  }

  // Locks keyboard group `group` of the core keyboard, as another client.
  bool lockGroup(std::uint8_t group) {
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
    const bool locked = error == nullptr;
    std::free(error);
    xcb_disconnect(c);
    return locked;
  }

  std::unique_ptr<testing::Xvfb> xvfb;
  // The watcher posts from a thread of its own, so the executor is a real queue.
  std::shared_ptr<base::SerialQueue> main = std::make_shared<base::SerialQueue>("main");
  std::atomic<int> changes{0};
};

TEST_F(X11KeyboardLayoutTest, ReadsTheServersLayoutAndHearsItChange) {
  ASSERT_TRUE(setxkbmap("-model pc105 -layout us"));
  auto layout = X11KeyboardLayout::connect(xvfb->display(), main, [this] { ++changes; });
  ASSERT_TRUE(layout) << layout.error().description;
  auto us = (*layout)->current();
  ASSERT_TRUE(us);
  EXPECT_EQ(us->keys.at(kY).plain, "y");
  EXPECT_TRUE(us->iso);

  settle();
  int before = changes;
  ASSERT_TRUE(setxkbmap("-model pc104 -layout de"));
  ASSERT_TRUE(waitForChange(before)) << "a new keymap is announced";
  auto de = (*layout)->current();
  ASSERT_TRUE(de);
  EXPECT_EQ(de->name, "German");
  EXPECT_EQ(de->keys.at(kY).plain, "z");
  EXPECT_EQ(de->keys.at(kQ).option, "@");
  EXPECT_FALSE(de->iso) << "pc104";

  // Two groups; the layout switch locks the second, as a person's group key does.
  ASSERT_TRUE(setxkbmap("-model pc105 -layout us,de"));
  EXPECT_EQ((*layout)->current()->name, "English (US)");
  settle();
  before = changes;
  ASSERT_TRUE(lockGroup(1));
  ASSERT_TRUE(waitForChange(before)) << "another group is announced";
  EXPECT_EQ((*layout)->current()->name, "German");
}

}  // namespace
}  // namespace velorine::platform
