// The injector through the real XTest poster into a window of another process, under a private Xvfb. The
// other process has its own X connection and keyboard map, as any application has, and reports what it
// reads through a pipe, one line per event.

#include "platform/x11_input/xtest_event_poster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/manual_executor.h"
#include "platform/x11_input/display_sleep.h"
#include "platform/x11_input/xcb_xkb.h"
#include "platform/x11_input/xinput_local_guard.h"
#include "support/server_side_input.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The probe creates its window at this root position with no border, and inWindow() adds the same
// offset. So inWindow(40, 30) is root (140, 110), and the probe reports it as "40 30".
constexpr int kWindowX = 100;
constexpr int kWindowY = 80;
constexpr int kWindowWidth = 600;
constexpr int kWindowHeight = 400;

// ---- the other process ----

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // write() may take only part of the text, so the loop goes on from the first byte not yet
  // written.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // _exit instead of exit: this process is a fork of the test program, and exit would run its
    // exit handlers and flush its copied stdio buffers a second time.
    if (n <= 0) _exit(3);
    done += static_cast<std::size_t>(n);
  }
}

// Maps a window, focuses it and reports every pointer and key event it receives: "press B X Y T",
// "release B X Y", "motion X Y STATE", "key KEYSYM STATE TEXT", "keyup KEYSYM". Keys are read with the map
// current when the event is handled, refetched whenever the server announces a new one.
[[noreturn]] void runProbe(const std::string& display, int out) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn) != 0) _exit(2);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  std::uint8_t xkbEvent = 0;
  // All XKB events share one event code, which the server assigns at run time. It is stored in
  // xkbEvent for the comparison in the loop below.
  if (xkb_x11_setup_xkb_extension(conn, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent,
                                  nullptr) != 1) {
    _exit(2);
  }
  const std::int32_t keyboard = xkb_x11_get_core_keyboard_device_id(conn);
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, conn, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
  constexpr std::uint16_t kMapEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const xcb_xkb_select_events_details_t details{};
  // Both kinds of event are named in the select-all mask too, so the server needs no per-event
  // details and the struct stays empty.
  xcb_xkb_select_events_aux(conn, static_cast<xcb_xkb_device_spec_t>(keyboard), kMapEvents, 0, kMapEvents, 0xFF, 0xFF,
                            &details);

  const xcb_window_t window = xcb_generate_id(conn);
  // xcb takes the values in ascending order of their mask bits, so override-redirect must stand
  // before the event mask. STRUCTURE_NOTIFY is what brings the MapNotify that leads to "ready".
  const std::uint32_t values[] = {
      1,  // override-redirect: no window manager here
      XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
          XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, kWindowX, kWindowY, kWindowWidth,
                    kWindowHeight, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn, window);
  // Waiting for events does not flush the request buffer. Without this the window might never be
  // mapped and the loop would block for good.
  xcb_flush(conn);

  // Returns null once the connection breaks, for example when the server goes away, and then the
  // process ends.
  while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
    // The top bit only marks events another client sent with SendEvent; the type is in the other
    // seven.
    const std::uint8_t type = event->response_type & 0x7F;
    std::ostringstream line;
    if (type == XCB_MAP_NOTIFY) {
      // The server refuses focus for a window that is not viewable, so this waits for MapNotify.
      // "ready" goes out only after the request has been flushed.
      xcb_set_input_focus(conn, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
      xcb_flush(conn);
      line << "ready";
    } else if (type == xkbEvent) {
      // Nothing else holds on to the old keymap, because each key event below builds its own state
      // from the current one.
      xkb_keymap_unref(keymap);
      keymap = xkb_x11_keymap_new_from_device(context, conn, keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS);
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      // Press and release events have the same layout, so one cast serves both. Likewise for the
      // key events below.
      const auto* b = reinterpret_cast<xcb_button_press_event_t*>(event);
      // The server time ends both kinds of line, so a release also has four fields. Coordinates
      // are relative to the window.
      line << (type == XCB_BUTTON_PRESS ? "press " : "release ") << int(b->detail) << ' ' << b->event_x << ' '
           << b->event_y << ' ' << b->time;
    } else if (type == XCB_MOTION_NOTIFY) {
      const auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(event);
      line << "motion " << m->event_x << ' ' << m->event_y << ' ' << m->state;
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      const auto* k = reinterpret_cast<xcb_key_press_event_t*>(event);
      xkb_state* state = xkb_state_new(keymap);
      // The low eight bits of a core event's state are the modifiers and bits 13 and 14 the
      // keyboard group. With Super held the state is 0x40, which sets Mod4 in group 0; 0x2000
      // would mean group 1 with no modifier.
      xkb_state_update_mask(state, k->state & 0xFF, 0, 0, 0, 0, (k->state >> 13) & 3);
      char name[64] = "";
      xkb_keysym_get_name(xkb_state_key_get_one_sym(state, k->detail), name, sizeof name);
      char text[64] = "";
      xkb_state_key_get_utf8(state, k->detail, text, sizeof text);
      xkb_state_unref(state);
      if (type == XCB_KEY_PRESS) {
        // The state is the one from just before this event, so a modifier's own press does not
        // show its bit. A key without text leaves a trailing space, which typedText() relies on.
        line << "key " << name << ' ' << k->state << ' ' << text;
      } else {
        line << "keyup " << name;
      }
    }
    std::free(event);
    // Events that are not reported leave the line empty and send nothing.
    if (!line.str().empty()) writeLine(out, line.str());
  }
  _exit(0);
}

// ---- the test's side ----

// The core keyboard mapping, key code by key code: what every X client reads.
std::vector<xcb_keysym_t> keyboardMapping(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  // Key codes lie between 8 and 255, so the count is at most 248 and fits the byte the request
  // takes.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  auto* reply = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
  std::vector<xcb_keysym_t> syms;
  if (reply != nullptr) {
    const xcb_keysym_t* data = xcb_get_keyboard_mapping_keysyms(reply);
    syms.assign(data, data + xcb_get_keyboard_mapping_keysyms_length(reply));
    // The last element is the number of keysyms per key code, not a keysym. It lets a caller split
    // the flat list into keys, and makes two maps of different width compare unequal. Without a
    // reply the vector stays empty.
    syms.push_back(reply->keysyms_per_keycode);
    std::free(reply);
  }
  return syms;
}

// The whole XKB keymap as text, which also shows key types and actions.
std::string xkbKeymapText(xcb_connection_t* conn) {
  if (xkb_x11_setup_xkb_extension(conn, 1, 0, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                  nullptr) != 1) {
    return {};
  }
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context, conn, xkb_x11_get_core_keyboard_device_id(conn),
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  // Stays empty if no keymap could be read. Two empty texts would compare equal, so a test that
  // compares keymaps must first check that it got one.
  std::string text;
  if (keymap != nullptr) {
    // xkbcommon hands over a malloc'ed string, which is copied before it is freed.
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    std::free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(context);
  return text;
}

// SetUp builds a chain: the injector drives the poster, the server turns that into events, the
// probe writes them to the pipe, and waitUntil() collects them in lines_. Tests inject first, wait
// for the last event they expect, and only then look at linesOf() or typedText(), which see
// nothing but lines already read.
class XTestEventPosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    int fds[2];
    // The forked probe keeps its descriptors, since close-on-exec takes effect only when another
    // program is executed.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    probe_ = fork();
    ASSERT_GE(probe_, 0);
    if (probe_ == 0) {
      close(fds[0]);
      // Never returns, so the child does not run on into the test framework.
      runProbe(xvfb_->display(), fds[1]);
    }
    // With the parent's copy of the write end closed, read() reports the end of the pipe as soon
    // as the probe dies. Otherwise waitUntil() would sit out its whole deadline.
    close(fds[1]);
    probeOut_ = fds[0];
    // Input sent before the window is mapped and focused would not reach it, so nothing is
    // injected until this line arrives.
    ASSERT_TRUE(waitForLine("ready")) << "the probe window did not come up";

    conn_ = xcb_connect(xvfb_->display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    auto poster = XTestEventPoster::connect(xvfb_->display(), queue_);
    ASSERT_TRUE(poster) << poster.error().description;
    poster_ = std::move(poster).value();
    injector_ = std::make_unique<testing::ServerSideInput>(*poster_, queue_, poster_->primaryBounds());
    // Drops "ready", so a test's list starts empty.
    lines_.clear();
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early or skipped, hence the checks on each member. The
    // injector refers to the poster and goes first; the server itself ends later, with the
    // fixture's members, after the connections are closed.
    injector_.reset();
    poster_.reset();
    if (conn_ != nullptr) xcb_disconnect(conn_);
    // The check matters: probe_ is -1 until the fork has succeeded, and kill(-1) would signal
    // every process this user may signal.
    if (probe_ > 0) {
      kill(probe_, SIGKILL);
      // Reaps the child, so that no zombie is left behind for each test.
      waitpid(probe_, nullptr, 0);
    }
    if (probeOut_ >= 0) close(probeOut_);
  }

  // Reads the probe's lines until `done` holds for them (at most 10 s).
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tried before any reading, so lines that came in during an earlier wait
    // count at once. It sees all lines since the start of the test, not just the new ones.
    while (!done(lines_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // One deadline covers all the reads, so a steady trickle of lines cannot extend the wait.
      if (left.count() <= 0) return false;
      pollfd p{probeOut_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      const ssize_t n = read(probeOut_, buffer, sizeof buffer);
      // Zero means the probe has ended, and no further line can come.
      if (n <= 0) return false;
      // A read may stop in the middle of a line. "press 1 10" stays here until " 10 500\n"
      // follows, and then the two become one line.
      pending_.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
    return true;
  }
  bool waitForLine(const std::string& line) {
    return waitUntil([&](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // Lines of one kind ("press", "key" ...), without their leading word.
  std::vector<std::string> linesOf(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // The space keeps "key" from matching "keyup v". For "key v 64 v" the result is "v 64 v".
      if (l.rfind(kind + " ", 0) == 0) out.push_back(l.substr(kind.size() + 1));
    }
    return out;
  }
  // The text the typed key presses produced.
  std::string typedText() const {
    std::string text;
    for (const auto& l : linesOf("key")) {
      std::istringstream fields(l);
      std::string keysym, state, produced;
      fields >> keysym >> state;
      std::getline(fields, produced);
      // getline starts at the space before the text, so one character alone means that the key
      // produced none. Only that separator is removed: a typed space arrives as two spaces and
      // yields one.
      if (produced.size() > 1) text += produced.substr(1);
    }
    return text;
  }
  control::Point inWindow(double x, double y) const { return {kWindowX + x, kWindowY + y}; }

  std::unique_ptr<testing::Xvfb> xvfb_;
  pid_t probe_ = -1;
  int probeOut_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  xcb_connection_t* conn_ = nullptr;
  // Declared before the poster and the injector, which are both handed it, so that it is destroyed
  // after them.
  base::ManualExecutor queue_;
  std::unique_ptr<XTestEventPoster> poster_;
  std::unique_ptr<testing::ServerSideInput> injector_;
};

// Splits "A B C" into its fields.
std::vector<std::string> fields(const std::string& line) {
  // Runs of spaces collapse, so a key line without text gives two fields, not three.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

TEST_F(XTestEventPosterTest, InputStartsOnThePrimaryMonitor) {
  EXPECT_EQ(injector_->displayBounds(), (control::Rect{0, 0, 1920, 1080}));
}

TEST_F(XTestEventPosterTest, AClickLandsWhereThePointerWasMoved) {
  injector_->move(inWindow(40, 30));
  EXPECT_EQ(poster_->pointerLocation(), inWindow(40, 30));
  injector_->click(protocol::MouseButton::right, 1);
  // The release is the last event of a click. The probe reports in order over one pipe, so the
  // press is already in lines_ when this holds.
  ASSERT_TRUE(waitUntil([](const auto& lines) { return std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                                                  return l.rfind("release", 0) == 0;
                                                }) == 1; }));
  const auto presses = linesOf("press");
  ASSERT_EQ(presses.size(), 1u);
  const auto press = fields(presses[0]);
  // The fourth field is the server time, which differs from run to run. X numbers the right button
  // 3.
  EXPECT_EQ((std::vector<std::string>(press.begin(), press.begin() + 3)), (std::vector<std::string>{"3", "40", "30"}));
  const auto release = fields(linesOf("release").at(0));
  EXPECT_EQ((std::vector<std::string>(release.begin(), release.begin() + 3)), (std::vector<std::string>{"3", "40", "30"}));
}

TEST_F(XTestEventPosterTest, ADoubleClickIsTwoQuickPressesOnOneSpot) {
  // moveTo() takes fractions of the display. Root (300, 180) on 1920 by 1080 is (0.15625, 0.1667),
  // which is (200, 100) in the window.
  injector_->moveTo(double(kWindowX + 200) / 1920, double(kWindowY + 100) / 1080, std::nullopt);
  injector_->click(protocol::MouseButton::left, 2);
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("release").size() == 2; }));
  const auto presses = linesOf("press");
  ASSERT_EQ(presses.size(), 2u);
  const auto first = fields(presses[0]);
  const auto second = fields(presses[1]);
  EXPECT_EQ(first[0], "1");
  EXPECT_EQ((std::vector<std::string>(first.begin(), first.begin() + 3)),
            (std::vector<std::string>(second.begin(), second.begin() + 3)));
  EXPECT_LT(std::stol(second[3]) - std::stol(first[3]), 100) << "server milliseconds between the presses";
}

TEST_F(XTestEventPosterTest, ADragMovesWithTheButtonDown) {
  injector_->move(inWindow(10, 10));
  injector_->button(protocol::MouseButton::left, true);
  injector_->moveBy(50, 20);
  injector_->moveBy(50, 20);
  injector_->button(protocol::MouseButton::left, false);
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("release").size() == 1; }));
  EXPECT_THAT(fields(linesOf("press").at(0)), ::testing::ElementsAre("1", "10", "10", ::testing::_));
  EXPECT_THAT(fields(linesOf("release").at(0)), ::testing::ElementsAre("1", "110", "50", ::testing::_));
  std::vector<std::string> dragged;
  for (const auto& m : linesOf("motion")) {
    const auto f = fields(m);
    // The move to the starting point comes before the press, so its state lacks the button 1 bit
    // and it is left out. The steps then go from 10,10 to 60,30 and 110,50.
    if ((std::stoul(f[2]) & XCB_BUTTON_MASK_1) != 0) dragged.push_back(f[0] + "," + f[1]);
  }
  EXPECT_THAT(dragged, ::testing::ElementsAre("60,30", "110,50"));
}

TEST_F(XTestEventPosterTest, AShortcutWithCommandHoldsSuperAroundTheKey) {
  injector_->move(inWindow(5, 5));
  injector_->shortcut(9, protocol::KeyModifiers::command);  // Command-V
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("keyup").size() == 2; }));
  const auto keys = linesOf("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(fields(keys[0])[0], "Super_L");
  EXPECT_EQ(fields(keys[1])[0], "v");
  // The state on Super's own press would not show this bit, as it is taken before the event; the
  // key pressed after it must.
  EXPECT_NE(std::stoul(fields(keys[1])[1]) & XCB_MOD_MASK_4, 0u) << "Super is Mod4 on the key itself";
  // The modifier has to outlast the key, so it is released last.
  EXPECT_THAT(linesOf("keyup"), ElementsAre("v", "Super_L"));
}

TEST_F(XTestEventPosterTest, TextOutsideTheKeymapArrivesAndTheKeymapIsPutBack) {
  const auto mappingBefore = keyboardMapping(conn_);
  const auto xkbBefore = xkbKeymapText(conn_);
  // Makes sure the later comparison is not between two empty texts.
  ASSERT_THAT(xkbBefore, ::testing::HasSubstr("xkb_symbols"));
  injector_->move(inWindow(5, 5));

  const std::string text = "Grüße — ğış ✓";
  EXPECT_TRUE(injector_->typeText(text));
  // Sizes are in UTF-8 bytes, where "ğ" counts as two.
  ASSERT_TRUE(waitUntil([&](const auto&) { return typedText().size() >= text.size(); })) << typedText();
  EXPECT_EQ(typedText(), text);
  EXPECT_NE(keyboardMapping(conn_), mappingBefore) << "characters outside the map were bound for the moment";

  // The poster's delayed work runs on this queue, so the temporary bindings last until the test
  // moves the time forward. No real waiting is needed.
  queue_.advance(XTestEventPoster::kBindingLifetime);
  // The poster's own connection carries the change; the server may answer ours before it has read it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Leaves the loop at the deadline too; it is the comparison after it that decides.
  while (keyboardMapping(conn_) != mappingBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keyboardMapping(conn_), mappingBefore);
  // The core mapping holds keysyms only, so a changed key type or action would show up just here.
  EXPECT_EQ(xkbKeymapText(conn_), xkbBefore);
}

TEST_F(XTestEventPosterTest, CapsLockDoesNotChangeWhatIsTyped) {
  injector_->move(inWindow(5, 5));
  injector_->key(57, true);  // Caps Lock on
  injector_->key(57, false);
  EXPECT_TRUE(injector_->typeText("aA\nb"));
  injector_->key(57, true);  // and off again
  injector_->key(57, false);
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("keyup").size() >= 8; }));
  // Caps Lock produces no text, so only the typed characters appear. The newline comes back as a
  // carriage return, which is the text of the Return key.
  EXPECT_EQ(typedText(), "aA\rb");
  poster_->restoreKeymap();
}

TEST_F(XTestEventPosterTest, ScrollingPaysOutWheelClicks) {
  injector_->move(inWindow(5, 5));
  injector_->scroll(0, 120, protocol::ScrollPhase::began);  // two clicks up, 20 pixels left over
  injector_->scroll(-50, -10, protocol::ScrollPhase::changed);  // one click right; the remainder shrinks
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("release").size() == 3; }));
  std::vector<std::string> buttons;
  for (const auto& p : linesOf("press")) buttons.push_back(fields(p)[0]);
  // X reports the wheel as buttons: 4 is up and 7 is right. At 50 pixels a click, 120 gives two
  // clicks and leaves 20; the -10 brings that to 10, too little for another, while -50 sideways is
  // one click right.
  EXPECT_THAT(buttons, ElementsAre("4", "4", "7"));
}

TEST_F(XTestEventPosterTest, MediaKeysArriveAsTheirKeysymsAlsoWhereTheMapLacksThem) {
  // A keyboard without a play key: take XF86AudioPlay out of the map.
  const auto mapping = keyboardMapping(conn_);
  const auto perKey = static_cast<std::size_t>(mapping.back());
  const auto minKey = xcb_get_setup(conn_)->min_keycode;
  // Stops one short of the end, because the last element is the width and not a keysym.
  for (std::size_t i = 0; i + 1 < mapping.size(); ++i) {
    if (mapping[i] != XKB_KEY_XF86AudioPlay) continue;
    const std::vector<xcb_keysym_t> none(perKey, XCB_NO_SYMBOL);
    // The list is flat, so the index divided by the width gives the key. With 7 keysyms per key
    // and a lowest code of 8, index 15 belongs to key code 10. The whole key is emptied.
    xcb_change_keyboard_mapping(conn_, 1, static_cast<xcb_keycode_t>(minKey + i / perKey),
                                static_cast<std::uint8_t>(perKey), none.data());
  }
  // A round trip: the reply comes only after the server has handled the mapping changes sent
  // before it on this connection.
  std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  const auto withoutPlay = keyboardMapping(conn_);
  // Without this the tap could use an ordinary key, and binding a missing keysym would go
  // untested.
  ASSERT_EQ(std::count(withoutPlay.begin(), withoutPlay.end() - 1, XKB_KEY_XF86AudioPlay), 0);
  injector_->move(inWindow(5, 5));

  for (const auto action : {protocol::QuickAction::playPause, protocol::QuickAction::volumeUp,
                            protocol::QuickAction::brightnessDown}) {
    const auto keysym = mediaKeysym(action);
    ASSERT_TRUE(keysym);
    EXPECT_TRUE(poster_->tapKeysym(*keysym));
  }
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("keyup").size() >= 3; }));
  std::vector<std::string> keys;
  for (const auto& line : linesOf("key")) keys.push_back(fields(line)[0]);
  EXPECT_THAT(keys, ElementsAre("XF86AudioPlay", "XF86AudioRaiseVolume", "XF86MonBrightnessDown"));
  // Actions that no media key stands for give no keysym.
  EXPECT_FALSE(mediaKeysym(protocol::QuickAction::lock));
  EXPECT_FALSE(mediaKeysym(protocol::QuickAction::sleep));

  // The play key was bound for the moment only.
  queue_.advance(XTestEventPoster::kBindingLifetime);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The map must return to the state without the play key, not to the one the server started with.
  while (keyboardMapping(conn_) != withoutPlay && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(keyboardMapping(conn_), withoutPlay);
}

TEST(DisplaySleep, FailsWithoutDpmsOrWithoutAServer) {
  std::unique_ptr<testing::Xvfb> xvfb;
  VELORINE_START_XVFB_OR_SKIP(xvfb);
  EXPECT_FALSE(turnDisplaysOff(xvfb->display())) << "Xvfb has no DPMS";
  EXPECT_FALSE(turnDisplaysOff(":9999"));
}

// ---- the privacy curtain's hold on the physical devices ----

// Each slave device: its id, type and name, as another client sees them.
struct DeviceRow {
  int id;
  int type;
  std::string name;
};
std::vector<DeviceRow> slaveDevices(xcb_connection_t* conn) {
  std::vector<DeviceRow> rows;
  auto* reply = xcb_input_xi_query_device_reply(conn, xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL), nullptr);
  if (reply == nullptr) return rows;
  for (auto it = xcb_input_xi_query_device_infos_iterator(reply); it.rem > 0; xcb_input_xi_device_info_next(&it)) {
    // Master devices have the lowest type numbers, 1 and 2. Attached slaves are 3 and 4 and a
    // floating slave is 5, so this drops the masters alone.
    if (it.data->type < XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER) continue;
    // The name in the reply has no terminating zero, so its length must be given.
    rows.push_back({it.data->deviceid, it.data->type,
                    std::string(xcb_input_xi_device_info_name(it.data),
                                static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)))});
  }
  std::free(reply);
  return rows;
}

TEST_F(XTestEventPosterTest, TheCurtainHoldsThePhysicalDevicesWhileThePhonesClickStillLands) {
  const auto before = slaveDevices(conn_);
  std::vector<int> physical;
  for (const auto& row : before) {
    EXPECT_NE(row.type, XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) << row.name;
    // The server's XTEST slaves carry injected input and must stay free, so they are not counted
    // as physical.
    if (row.name.find("XTEST") == std::string::npos) physical.push_back(row.id);
  }
  ASSERT_EQ(physical.size(), 2u) << "Xvfb's own mouse and keyboard";

  XInputLocalGuard guard(xvfb_->display());
  // Atomic, so the count holds even if the guard calls back on another thread.
  std::atomic<int> reports{0};
  ASSERT_TRUE(guard.start([&] { ++reports; }));
  auto held = guard.grabbedDevices();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, physical);
  for (const auto& row : slaveDevices(conn_)) {
    const bool isPhysical = std::find(physical.begin(), physical.end(), row.id) != physical.end();
    // Grabbing an attached slave detaches it from its master until the grab ends. Its input then
    // no longer moves the shared pointer or types, while the XTEST slaves stay attached and still
    // do.
    EXPECT_EQ(row.type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE, isPhysical) << row.name << " floats only while held";
  }
  // Another client cannot take them while we hold them.
  const std::uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS;
  // conn_ is a different client from the guard, so the server must refuse it the device.
  auto* taken = xcb_input_xi_grab_device_reply(
      conn_,
      xcb_input_xi_grab_device(conn_, xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root, XCB_CURRENT_TIME,
                               XCB_NONE, static_cast<xcb_input_device_id_t>(physical[0]), XCB_INPUT_GRAB_MODE_22_ASYNC,
                               XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_OWNER_NO_OWNER, 1, &mask),
      nullptr);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->status, XCB_GRAB_STATUS_ALREADY_GRABBED);
  std::free(taken);

  // The phone's click comes through the XTEST devices and reaches the other process's window.
  injector_->move(inWindow(40, 30));
  injector_->click(protocol::MouseButton::left, 1);
  ASSERT_TRUE(waitUntil([this](const auto&) { return linesOf("release").size() == 1; }));
  EXPECT_EQ(fields(linesOf("press").at(0)).at(0), "1");
  EXPECT_EQ(reports, 0) << "the phone's input is not local use";

  guard.stop();
  EXPECT_TRUE(guard.grabbedDevices().empty());
  // Ending the grab puts each slave back under its master, so no device may be floating now.
  for (const auto& row : slaveDevices(conn_)) {
    EXPECT_NE(row.type, XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) << row.name << " is attached again";
  }
}

}  // namespace
}  // namespace velorine::platform
