#include "platform/x11_input/keyboard_layout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/serial_queue.h"
#include "platform/x11_input/x11_screen_lock.h"
#include "platform/x11_input/xcb_xkb.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using Legend = protocol::HostKeyboardLayout::Legend;

// The compose table the cases read dead keys with.
const std::string kCompose = "en_US.UTF-8";

// Mac key codes of the keys the cases look at.
constexpr std::uint16_t kA = 0, kZ = 6, kQ = 12, kY = 16, kOne = 18, kEqual = 24, kLeftBracket = 33, kReturn = 36,
                        kTab = 48, kSpace = 49, kGrave = 50;

Legend legend(std::string plain, std::string shifted, std::string caps, std::string shiftCaps, std::string option = {},
              std::string shiftOption = {}) {
  return {std::move(plain), std::move(shifted), std::move(caps), std::move(shiftCaps), std::move(option),
          std::move(shiftOption)};
}

TEST(KeyboardLayoutTest, LegendsOfTheKeymapsGroup) {
  const auto us = keyboardLayoutFromNames({}, kCompose);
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

  const auto de = keyboardLayoutFromNames({.layout = "de"}, kCompose);
  ASSERT_TRUE(de);
  EXPECT_EQ(de->name, "German");
  EXPECT_EQ(de->keys.at(kY).plain, "z");
  EXPECT_EQ(de->keys.at(kZ).plain, "y");
  EXPECT_EQ(de->keys.at(kQ), legend("q", "Q", "Q", "q", "@", "\u03A9")) << "AltGr stands in for Option";
  // Dead keys show what they type followed by Space: dead diaeresis and dead ring above under AltGr give
  // the quotation mark and the degree sign, dead acute the apostrophe.
  EXPECT_EQ(de->keys.at(kLeftBracket), legend("\u00FC", "\u00DC", "\u00DC", "\u00FC", "\"", "\u00B0"));
  EXPECT_EQ(de->keys.at(kGrave).plain, "^");
  EXPECT_EQ(de->keys.at(kEqual).plain, "'");
  EXPECT_EQ(de->keys.at(kEqual).shifted, "`");

  // Without a compose table a dead key types nothing, and shows nothing: the dead circumflex key is left out.
  const auto deNoCompose = keyboardLayoutFromNames({.layout = "de"}, "xx_NOWHERE");
  ASSERT_TRUE(deNoCompose);
  EXPECT_FALSE(deNoCompose->keys.contains(kGrave));
  EXPECT_EQ(deNoCompose->keys.at(kLeftBracket).option, "");

  const auto ansi = keyboardLayoutFromNames({.model = "pc104"}, kCompose);
  ASSERT_TRUE(ansi);
  EXPECT_FALSE(ansi->iso);
  EXPECT_FALSE(keyboardLayoutFromNames({.layout = "no-such-layout"}, kCompose));
}

// Turkish casing: Caps Lock gives the dotted capital on the i key and the plain capital on the dotless one,
// as the layout's own key types say (a generic upper-casing of i would give I on both).
TEST(KeyboardLayoutTest, TurkishDottedAndDotlessI) {
  constexpr std::uint16_t kDotless = 34, kDotted = 39;
  const auto tr = keyboardLayoutFromNames({.layout = "tr"}, kCompose);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->name, "Turkish");
  EXPECT_EQ(tr->keys.at(kDotless), legend("\u0131", "I", "I", "\u0131", "\u00EE", "\u00CE"));
  EXPECT_EQ(tr->keys.at(kDotted), legend("i", "\u0130", "\u0130", "i", "'", "\u02C7")) << "a dead caron under Shift+AltGr";
}

// The phone's keyboard and the lock screen's key plan read the keys the same way: whatever legend the phone
// shows for a state the unlock types in (none, Shift, Option, Shift and Option), a password holding that
// character can be typed into the lock screen. Dead keys are where they could part (the accent standing
// alone against what the key types before Space), among them the hook and the horn of the international US
// layout. Two kinds of legend stay outside the plan by its own rules: the no-break spaces under Option and
// Space (white space other than the space is never typed), and what only Caps Lock gives (É on the French
// é key), since the unlock presses no Caps Lock.
TEST(KeyboardLayoutTest, EveryLegendThePhoneIsShownIsTypedByTheUnlocksPlan) {
  const XkbRuleNames layouts[] = {{.layout = "tr"}, {.layout = "de"}, {.layout = "gb"}, {.layout = "es"},
                                  {.layout = "it"}, {.layout = "us", .variant = "intl"}, {.layout = "fr"},
                                  {.layout = "pt"}, {.layout = "ch"}, {.layout = "se"}, {.layout = "no"}};
  const std::set<std::string> spaces = {"\u00A0", "\u202F"};
  for (const auto& names : layouts) {
    SCOPED_TRACE(names.layout + (names.variant.empty() ? "" : ":" + names.variant));
    const auto layout = keyboardLayoutFromNames(names, kCompose);
    const auto plan = characterMapFromNames(names, kCompose);
    ASSERT_TRUE(layout && plan);
    std::size_t legends = 0;
    for (const auto& [code, entry] : layout->keys) {
      for (const auto& shown : {entry.plain, entry.shifted, *entry.option, *entry.shiftOption}) {
        if (shown.empty() || spaces.contains(shown)) continue;
        ++legends;
        EXPECT_NE(plan->find(shown), nullptr) << "key " << code << " shows \"" << shown << "\"";
      }
    }
    EXPECT_GT(legends, 100u);
  }
  const auto intl = keyboardLayoutFromNames({.layout = "us", .variant = "intl"}, kCompose);
  ASSERT_TRUE(intl);
  constexpr std::uint16_t kSeven = 26, kSlash = 44;
  EXPECT_EQ(intl->keys.at(kSlash).shiftOption, "\u0309") << "dead hook";
  EXPECT_EQ(intl->keys.at(kSeven).shiftOption, "\u031B") << "dead horn";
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
