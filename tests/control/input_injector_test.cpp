/*
 * Drives the input injector through testing::ServerSideInput and compares the events that reach a
 * recording poster with those expected for pointer, key and text commands. Time comes from a
 * manual executor, so click intervals and the age of the last move advance only when a test says
 * so. The injector carries state between calls: the last position, the pen sample, held buttons
 * and keys, and the click count. Table tests therefore build a new injector per case where
 * leftover state would change the result. Refusal counters on the poster make single posts fail,
 * to show where typing stops.
 */
#include "control/input_injector.h"

#include <linux/input-event-codes.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "control/key_codes.h"
#include "fakes/recording_event_poster.h"
#include "support/server_side_input.h"

namespace velorine::control {
namespace {

using namespace std::chrono_literals;
using fakes::RecordingEventPoster;
using protocol::KeyModifiers;
using protocol::MouseButton;
using protocol::PencilSample;
using protocol::ScrollPhase;
using Button = RecordingEventPoster::Button;
using Key = RecordingEventPoster::Key;
using Move = RecordingEventPoster::Move;
using Scroll = RecordingEventPoster::Scroll;
using TextDown = RecordingEventPoster::TextDown;
using TextUp = RecordingEventPoster::TextUp;
using Events = std::vector<RecordingEventPoster::Event>;

class InputInjectorTest : public ::testing::Test {
 protected:
  // Declared before injector_, which is constructed from both this and the poster and is destroyed
  // before them.
  base::ManualExecutor queue_;
  RecordingEventPoster poster_;
  testing::ServerSideInput injector_{poster_, queue_, Rect{0, 0, 1440, 900}};

  // Presses and releases both count, so one single click shows up as two equal numbers.
  std::vector<int> clickStates() const {
    std::vector<int> states;
    for (const auto& b : poster_.eventsOf<Button>()) states.push_back(b.clickState);
    return states;
  }
  std::vector<std::string> chunks() const {
    std::vector<std::string> out;
    for (const auto& t : poster_.eventsOf<TextDown>()) out.push_back(t.text);
    return out;
  }
};

// ---- pointer ----

TEST_F(InputInjectorTest, AbsoluteAndRelativeMovesStayOnTheLastPixelsOfTheBounds) {
  // Absolute moves take fractions of the bounds and relative ones take points; both are clamped to
  // the last pixel. On the second monitor 1920 + 1 * 1280 = 3200 becomes 3199, and 1400 + 500 =
  // 1900 becomes 1439. A start outside the display, (10, 10) + (1, 1), lands on its nearest
  // corner, (1920, 100).
  struct Case {
    const char* name;
    Rect bounds;
    Point start;
    bool relative;
    double x, y;
    Point expected;
  } cases[] = {
      {"far corner", {0, 0, 1440, 900}, {}, false, 1, 1, {1439, 899}},
      {"middle", {0, 0, 1440, 900}, {}, false, 0.5, 0.25, {720, 225}},
      {"left of the display", {0, 0, 1440, 900}, {}, false, -0.5, 0.5, {0, 450}},
      {"second monitor", {1920, 0, 1280, 800}, {}, false, 1, 0, {3199, 0}},
      {"relative past the right edge", {0, 0, 1440, 900}, {1400, 10}, true, 500, 5, {1439, 15}},
      {"relative past the top", {0, 0, 1440, 900}, {30, 20}, true, -10, -50, {20, 0}},
      {"relative onto an offset display", {1920, 100, 1280, 800}, {10, 10}, true, 1, 1, {1920, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poster_.events.clear();
    poster_.pointer = c.start;
    // Setting the bounds also forgets the last move, so a relative case starts from c.start and
    // not from where the previous case ended.
    injector_.setDisplayBounds(c.bounds);
    if (c.relative) {
      injector_.moveBy(c.x, c.y);
    } else {
      injector_.moveTo(c.x, c.y, std::nullopt);
    }
    EXPECT_THAT(poster_.events, ::testing::ElementsAre(Move{c.expected, PointerMotion::moved, std::nullopt}));
  }
}

TEST_F(InputInjectorTest, MovesDragTheHeldButtonLeftBeforeRightBeforeMiddle) {
  // Pressing order does not matter: right and then left still gives a left drag.
  struct Case {
    std::vector<MouseButton> held;
    PointerMotion motion;
  } cases[] = {
      {{}, PointerMotion::moved},
      {{MouseButton::left}, PointerMotion::leftDragged},
      {{MouseButton::right, MouseButton::left}, PointerMotion::leftDragged},
      {{MouseButton::right}, PointerMotion::rightDragged},
      {{MouseButton::middle, MouseButton::right}, PointerMotion::rightDragged},
      {{MouseButton::middle}, PointerMotion::otherDragged},
  };
  for (const auto& c : cases) {
    testing::ServerSideInput injector(poster_, queue_, Rect{0, 0, 1440, 900});
    for (const auto b : c.held) injector.button(b, true);
    poster_.events.clear();
    injector.moveBy(3, 4);
    ASSERT_EQ(poster_.events.size(), 1u);
    EXPECT_EQ(std::get<Move>(poster_.events[0]).motion, c.motion) << c.held.size() << " held";
  }
}

TEST_F(InputInjectorTest, ThePenPressesOnlyWhileTheLeftButtonIsDownAndIsClamped) {
  // Pressure is held to 0..1 and tilt to -1..1, with NaN turned into 0. Without the left button
  // 1.7 becomes 0 and not 1, because a hovering pen has no pressure, while its tilts pass through.
  struct Case {
    const char* name;
    bool leftHeld;
    PencilSample sample;
    PenFields expected;
  } cases[] = {
      {"pressing, pressure above one", true, {1.7, 0.2, -0.3}, {1, 0.2, -0.3}},
      {"hovering keeps the tilt", false, {1.7, 0.2, -0.3}, {0, 0.2, -0.3}},
      {"tilts beyond one", true, {0.5, 3, -3}, {0.5, 1, -1}},
      {"negative pressure", true, {-0.4, 0, 0}, {0, 0, 0}},
      {"not a number", true, {std::nan(""), std::nan(""), 0.1}, {0, 0, 0.1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerSideInput injector(poster_, queue_, Rect{0, 0, 1440, 900});
    if (c.leftHeld) injector.button(MouseButton::left, true);
    poster_.events.clear();
    injector.moveTo(0.5, 0.5, c.sample);
    ASSERT_EQ(poster_.events.size(), 1u);
    EXPECT_EQ(std::get<Move>(poster_.events[0]).pen, c.expected);
  }
}

TEST_F(InputInjectorTest, ThePenSampleLastsUntilALeftReleaseOrARelativeMove) {
  injector_.moveTo(0.5, 0.5, PencilSample{0.6, 0, 0});
  injector_.button(MouseButton::left, true);
  injector_.moveTo(0.6, 0.5, PencilSample{0.8, 0, 0});
  injector_.button(MouseButton::left, false);
  injector_.moveBy(1, 0);
  // A fresh sample is stored here because the release above already dropped the earlier one;
  // without it the last moveBy would prove nothing.
  injector_.moveTo(0.5, 0.5, PencilSample{0.6, 0, 0});
  injector_.moveBy(1, 0);

  const auto buttons = poster_.eventsOf<Button>();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].pen, (PenFields{0.6, 0, 0}));  // the press carries the stored sample
  EXPECT_EQ(buttons[1].pen, (PenFields{0, 0, 0}));    // the release does not press
  const auto moves = poster_.eventsOf<Move>();
  // Indexes 0 and 3 are the hovering absolute moves, 1 is the drag, 2 and 4 are the relative
  // moves.
  ASSERT_EQ(moves.size(), 5u);
  EXPECT_EQ(moves[1].pen, (PenFields{0.8, 0, 0}));
  EXPECT_EQ(moves[2].pen, std::nullopt);  // dropped by the left release
  EXPECT_EQ(moves[4].pen, std::nullopt);  // dropped by moveBy
}

TEST_F(InputInjectorTest, PositionKeepsTheLastMoveUntilItIsOldAndThePointerLeftIt) {
  injector_.move({100, 100});
  poster_.pointer = Point{110, 100};
  EXPECT_EQ(injector_.position(), (Point{100, 100}));  // the system has not caught up yet

  // Age alone is not enough: with the pointer at (101, 101), about 1.4 points away, the last move
  // still stands.
  queue_.advance(1500ms);
  poster_.pointer = Point{101, 101};
  EXPECT_EQ(injector_.position(), (Point{100, 100}));  // old, but the pointer is within 2 points

  poster_.pointer = Point{110, 100};
  EXPECT_EQ(injector_.position(), (Point{110, 100}));
  // Within 2 points of the old move again, so an answer of (100, 100) here would mean the move had
  // been kept.
  poster_.pointer = Point{100.5, 100};
  EXPECT_EQ(injector_.position(), (Point{100.5, 100}));  // forgotten: the real pointer rules from now on
}

TEST_F(InputInjectorTest, PositionFallsBackToTheRealPointerOrTheMiddleOfTheBounds) {
  injector_.move({100, 100});
  // No time passes, so age cannot be what makes position() drop (100, 100).
  injector_.setDisplayBounds({0, 0, 800, 600});
  EXPECT_EQ(injector_.position(), (Point{500, 400}));  // new bounds forget the last move at once

  poster_.pointer.reset();
  EXPECT_EQ(injector_.position(), (Point{400, 300}));
}

TEST_F(InputInjectorTest, ButtonsLandWhereThePointerWasLastMoved) {
  injector_.moveBy(10, 0);  // from the real pointer (500, 400)
  // Moved away without any time passing, so a button that asked the real pointer would land at (0,
  // 0).
  poster_.pointer = Point{0, 0};
  injector_.button(MouseButton::right, true);
  EXPECT_EQ(poster_.eventsOf<Button>().at(0).at, (Point{510, 400}));
}

TEST_F(InputInjectorTest, SingleClicksInQuickSuccessionCountUpToThree) {
  for (int i = 0; i < 4; ++i) {
    injector_.click(MouseButton::left, 1);
    // Short enough to stay in the same click series; the fourth click remains at 3.
    queue_.advance(100ms);
  }
  EXPECT_THAT(clickStates(), ::testing::ElementsAre(1, 1, 2, 2, 3, 3, 3, 3));
  for (const auto& b : poster_.eventsOf<Button>()) EXPECT_EQ(b.button, MouseButton::left);
}

TEST_F(InputInjectorTest, TheClickCountStartsOverAfterTheIntervalOrWithAnotherButton) {
  injector_.click(MouseButton::left, 1);
  queue_.advance(InputInjector::kDoubleClickInterval);
  injector_.click(MouseButton::left, 1);  // exactly the interval later: too late
  queue_.advance(100ms);
  // In time, but the changed button starts again at 1.
  injector_.click(MouseButton::right, 1);
  queue_.advance(100ms);
  // button() shares the click tracker with click(): this press follows the right click by 100 ms
  // with the same button and so counts as the second.
  injector_.button(MouseButton::right, true);
  injector_.button(MouseButton::right, false);
  EXPECT_THAT(clickStates(), ::testing::ElementsAre(1, 1, 1, 1, 1, 1, 2, 2));
}

TEST_F(InputInjectorTest, AMultipleClickPostsEveryStageAndLeavesTheTrackerAtThree) {
  // Five is cut to three stages, each a press and a release.
  injector_.click(MouseButton::left, 5);
  EXPECT_THAT(clickStates(), ::testing::ElementsAre(1, 1, 2, 2, 3, 3));
  std::vector<bool> downs;
  for (const auto& b : poster_.eventsOf<Button>()) downs.push_back(b.down);
  EXPECT_THAT(downs, ::testing::ElementsAre(true, false, true, false, true, false));

  poster_.events.clear();
  queue_.advance(100ms);
  // The tracker stands at 3, so one more quick click stays there instead of returning to 1.
  injector_.click(MouseButton::left, 1);
  EXPECT_THAT(clickStates(), ::testing::ElementsAre(3, 3));
}

TEST_F(InputInjectorTest, AReleaseCarriesTheLastClickCountOrOne) {
  // No press came before, so the release falls back to 1. The double click then gives 1, 1, 2, 2
  // and the middle release repeats the 2.
  injector_.button(MouseButton::left, false);
  injector_.click(MouseButton::left, 2);
  injector_.button(MouseButton::middle, false);  // the tracker's count, whichever button it was
  EXPECT_THAT(clickStates(), ::testing::ElementsAre(1, 1, 1, 2, 2, 2));
}

TEST_F(InputInjectorTest, ScrollDeltasRoundHalfAwayFromZeroAndStayInThirtyTwoBits) {
  const double huge = 1e12;
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go away from zero, so 0.5 gives 1 and -2.5 gives -3; 1e12 is clamped to the 32-bit ends.
  // A zero delta is still posted, since it carries the phase, while one infinite or NaN axis drops
  // the whole event.
  struct Case {
    double dx, dy;
    ScrollPhase phase;
    std::optional<Scroll> expected;
  } cases[] = {
      {0.5, -2.5, ScrollPhase::changed, Scroll{1, -3, ScrollPhase::changed}},
      {-0.4, 2.49, ScrollPhase::began, Scroll{0, 2, ScrollPhase::began}},
      {0, 0, ScrollPhase::ended, Scroll{0, 0, ScrollPhase::ended}},
      {huge, -huge, ScrollPhase::changed,
       Scroll{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), ScrollPhase::changed}},
      {inf, 1, ScrollPhase::changed, std::nullopt},
      {1, std::nan(""), ScrollPhase::changed, std::nullopt},
  };
  for (const auto& c : cases) {
    poster_.events.clear();
    injector_.scroll(c.dx, c.dy, c.phase);
    if (c.expected) {
      EXPECT_THAT(poster_.events, ::testing::ElementsAre(*c.expected)) << c.dx << ", " << c.dy;
    } else {
      EXPECT_TRUE(poster_.events.empty()) << c.dx << ", " << c.dy;
    }
  }
}

// ---- keys ----

TEST(KeyCodes, MacKeysReachTheSamePhysicalKeysWithCommandAsSuper) {
  // Each pair is a Mac virtual key code and its evdev code. The two sides of a modifier stay
  // apart: 55 gives the left meta key, 54 the right.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0, KEY_A},          {9, KEY_V},           {10, KEY_102ND},     {18, KEY_1},       {29, KEY_0},
      {36, KEY_ENTER},     {48, KEY_TAB},        {49, KEY_SPACE},     {50, KEY_GRAVE},   {51, KEY_BACKSPACE},
      {53, KEY_ESC},       {54, KEY_RIGHTMETA},  {55, KEY_LEFTMETA},  {56, KEY_LEFTSHIFT}, {57, KEY_CAPSLOCK},
      {58, KEY_LEFTALT},   {59, KEY_LEFTCTRL},   {60, KEY_RIGHTSHIFT}, {61, KEY_RIGHTALT}, {62, KEY_RIGHTCTRL},
      {63, KEY_FN},        {64, KEY_F17},        {76, KEY_KPENTER},   {82, KEY_KP0},     {92, KEY_KP9},
      {93, KEY_YEN},       {94, KEY_RO},         {102, KEY_HANJA},    {104, KEY_HANGEUL}, {111, KEY_F12},
      {114, KEY_INSERT},   {115, KEY_HOME},      {117, KEY_DELETE},   {119, KEY_END},    {121, KEY_PAGEDOWN},
      {122, KEY_F1},       {123, KEY_LEFT},      {124, KEY_RIGHT},    {125, KEY_DOWN},   {126, KEY_UP},
  };
  for (const auto& [mac, evdev] : cases) EXPECT_EQ(evdevKeyCode(mac), evdev) << "Mac key " << mac;
  // Gaps between mapped codes, the values just above 126, and the largest 16-bit number: each must
  // give nothing instead of a wrong key.
  for (const std::uint16_t none : {52, 66, 68, 70, 77, 108, 112, 127, 128, 0xFFFF}) {
    EXPECT_EQ(evdevKeyCode(none), std::nullopt) << "Mac key " << none;
  }
}

TEST_F(InputInjectorTest, HeldModifierKeysMakeTheFlags) {
  struct Case {
    // Either side of a pair sets the same flag: 55 or 54 gives command, and 56 with 60 still gives
    // one shift.
    std::vector<std::uint16_t> held;
    std::uint8_t flags;
  } cases[] = {
      {{}, 0},
      {{55}, ModifierFlags::command},
      {{54}, ModifierFlags::command},
      {{56, 60}, ModifierFlags::shift},
      {{61}, ModifierFlags::option},
      {{62}, ModifierFlags::control},
      {{63}, ModifierFlags::function},
      {{57, 0, 36}, 0},  // Caps Lock and ordinary keys add nothing
      {{59, 58, 56, 55}, ModifierFlags::control | ModifierFlags::option | ModifierFlags::shift | ModifierFlags::command},
  };
  for (const auto& c : cases) {
    // Held keys belong to the injector, so a new one per case keeps flags from adding up.
    testing::ServerSideInput injector(poster_, queue_, Rect{0, 0, 1440, 900});
    for (const auto code : c.held) injector.key(code, true);
    EXPECT_EQ(injector.modifierFlags(), ModifierFlags(c.flags)) << c.held.size() << " held";
  }
}

TEST_F(InputInjectorTest, KeysArePostedByTheirLinuxCodesAndHeldUntilReleased) {
  injector_.key(56, true);
  injector_.key(0, true);
  injector_.key(0, false);
  EXPECT_EQ(injector_.modifierFlags(), ModifierFlags(ModifierFlags::shift));
  injector_.key(56, false);
  injector_.key(52, true);  // no such Mac key: nothing posted
  injector_.key(52, false);
  EXPECT_EQ(poster_.events, (Events{Key{KEY_LEFTSHIFT, true}, Key{KEY_A, true}, Key{KEY_A, false},
                                    Key{KEY_LEFTSHIFT, false}}));
  EXPECT_TRUE(injector_.modifierFlags().empty());
}

TEST_F(InputInjectorTest, AKeyThatCannotBePostedIsStillHeld) {
  // The recorder refuses this one key event, yet the injector marks the key as held regardless of
  // the result.
  poster_.refuseKeys = 1;
  injector_.key(55, true);
  EXPECT_EQ(injector_.modifierFlags(), ModifierFlags(ModifierFlags::command));
  EXPECT_TRUE(poster_.events.empty());
}

TEST_F(InputInjectorTest, ShortcutsPressModifiersInOrderAndReleaseThemInReverse) {
  // Modifiers go down in the fixed order control, option, shift, command and come up backwards. 15
  // sets all four bits; 0x30 sets two others, which are ignored, so only Return is posted.
  struct Case {
    std::uint16_t code;
    KeyModifiers modifiers;
    Events expected;
  } cases[] = {
      {9, KeyModifiers::command,
       {Key{KEY_LEFTMETA, true}, Key{KEY_V, true}, Key{KEY_V, false}, Key{KEY_LEFTMETA, false}}},
      {40, KeyModifiers(15),
       {Key{KEY_LEFTCTRL, true}, Key{KEY_LEFTALT, true}, Key{KEY_LEFTSHIFT, true}, Key{KEY_LEFTMETA, true},
        Key{KEY_K, true}, Key{KEY_K, false}, Key{KEY_LEFTMETA, false}, Key{KEY_LEFTSHIFT, false},
        Key{KEY_LEFTALT, false}, Key{KEY_LEFTCTRL, false}}},
      {126, KeyModifiers::control | KeyModifiers::shift,
       {Key{KEY_LEFTCTRL, true}, Key{KEY_LEFTSHIFT, true}, Key{KEY_UP, true}, Key{KEY_UP, false},
        Key{KEY_LEFTSHIFT, false}, Key{KEY_LEFTCTRL, false}}},
      {126, KeyModifiers::control,
       {Key{KEY_LEFTCTRL, true}, Key{KEY_UP, true}, Key{KEY_UP, false}, Key{KEY_LEFTCTRL, false}}},
      {36, KeyModifiers(), {Key{KEY_ENTER, true}, Key{KEY_ENTER, false}}},
      {36, KeyModifiers(0x30), {Key{KEY_ENTER, true}, Key{KEY_ENTER, false}}},  // unknown bits name no key
  };
  for (const auto& c : cases) {
    poster_.events.clear();
    injector_.shortcut(c.code, c.modifiers);
    EXPECT_EQ(poster_.events, c.expected) << "key " << c.code << " modifiers " << int(c.modifiers.rawValue());
    // The same injector serves all cases, so a modifier left held here would leak into the next.
    EXPECT_TRUE(injector_.modifierFlags().empty());
  }
}

TEST_F(InputInjectorTest, AShortcutLeavesAModifierThePhoneHoldsReleased) {
  injector_.key(55, true);
  injector_.shortcut(9, KeyModifiers::command);
  // The shortcut's own release of command also ends the hold made by key(55), and that hold is not
  // put back.
  EXPECT_TRUE(injector_.modifierFlags().empty());
  EXPECT_EQ(poster_.events.back(), (RecordingEventPoster::Event{Key{KEY_LEFTMETA, false}}));
}

TEST_F(InputInjectorTest, ReleaseAllLiftsButtonsThenKeysThenModifiers) {
  injector_.moveTo(0.5, 0.5, PencilSample{0.5, 0, 0});
  injector_.click(MouseButton::left, 2);
  injector_.button(MouseButton::left, true);
  injector_.key(0, true);
  injector_.key(56, true);
  poster_.events.clear();

  injector_.releaseAll();
  ASSERT_EQ(poster_.events.size(), 3u);
  const auto up = std::get<Button>(poster_.events[0]);
  EXPECT_EQ(up.button, MouseButton::left);
  EXPECT_FALSE(up.down);
  // The lift reports 1, although the double click and the press right after it bring the tracker
  // to 3.
  EXPECT_EQ(up.clickState, 1);
  EXPECT_EQ(poster_.events[1], (RecordingEventPoster::Event{Key{KEY_A, false}}));
  EXPECT_EQ(poster_.events[2], (RecordingEventPoster::Event{Key{KEY_LEFTSHIFT, false}}));
  EXPECT_TRUE(injector_.modifierFlags().empty());

  poster_.events.clear();
  injector_.moveBy(1, 1);  // nothing held: a plain move without the pen
  // Nothing is held any more, so the second call posts nothing and the move is the only event.
  injector_.releaseAll();
  EXPECT_THAT(poster_.events, ::testing::ElementsAre(::testing::VariantWith<Move>(::testing::Field(
                                  &Move::motion, PointerMotion::moved))));
  EXPECT_EQ(std::get<Move>(poster_.events[0]).pen, std::nullopt);
}

// ---- text ----

TEST_F(InputInjectorTest, TextTravelsInChunksOfAtMostTwentyUnitsWithReturnForLineBreaks) {
  const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // thumbs up, medium skin tone: 4 units
  const std::string flag = "\xF0\x9F\x87\xB9\xF0\x9F\x87\xB7";   // two regional indicators: one character
  const std::string eAcute = "e\xCC\x81";                        // e and a combining acute accent
  // Lengths count UTF-16 units, and a user-perceived character stays whole. 18 letters and the
  // 4-unit emoji make 22, so the emoji starts a new chunk; 16 and 4 make exactly 20 and stay
  // together. 19 letters leave one unit, too few for the 4-unit flag or the 2-unit accented e.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chunks;
    int returns;
  } cases[] = {
      {"45 letters", std::string(45, 'x'), {std::string(20, 'x'), std::string(20, 'x'), std::string(5, 'x')}, 0},
      {"exactly 20", std::string(20, 'x'), {std::string(20, 'x')}, 0},
      {"line feed", "ab\ncd", {"ab", "cd"}, 1},
      {"carriage return", "ab\rcd", {"ab", "cd"}, 1},
      {"Windows line end is one break", "ab\r\ncd", {"ab", "cd"}, 1},
      {"blank lines", "\n\n", {}, 2},
      {"18 letters and an emoji", std::string(18, 'x') + emoji, {std::string(18, 'x'), emoji}, 0},
      {"16 letters and an emoji", std::string(16, 'x') + emoji, {std::string(16, 'x') + emoji}, 0},
      {"a flag is not split", std::string(19, 'x') + flag, {std::string(19, 'x'), flag}, 0},
      {"combining mark stays with its letter", std::string(19, 'x') + eAcute,
       {std::string(19, 'x'), eAcute}, 0},
      {"Turkish letters are one unit each", "ğışĞİŞçöü", {"ğışĞİŞçöü"}, 0},
      {"empty", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poster_.events.clear();
    EXPECT_TRUE(injector_.typeText(c.text));
    EXPECT_EQ(chunks(), c.chunks);
    EXPECT_EQ(poster_.eventsOf<TextUp>().size(), c.chunks.size());
    // Every Return is one press and one release.
    EXPECT_EQ(poster_.eventsOf<Key>().size(), static_cast<std::size_t>(2 * c.returns));
  }
}

TEST_F(InputInjectorTest, ALineBreakFlushesTheChunkBeforeReturn) {
  // Had the chunk stayed buffered, Return would overtake "ab" and the text would arrive in the
  // wrong order.
  EXPECT_TRUE(injector_.typeText("ab\ncd"));
  EXPECT_EQ(poster_.events, (Events{TextDown{"ab"}, TextUp{}, Key{KEY_ENTER, true}, Key{KEY_ENTER, false},
                                    TextDown{"cd"}, TextUp{}}));
}

TEST_F(InputInjectorTest, TypingFirstReleasesTheModifiersThePhoneHolds) {
  injector_.key(56, true);
  injector_.key(0, true);
  poster_.events.clear();
  EXPECT_TRUE(injector_.typeText("hi"));
  // Shift comes up before the first chunk so that it is not held during the text; the ordinary key
  // gets no release.
  EXPECT_EQ(poster_.events, (Events{Key{KEY_LEFTSHIFT, false}, TextDown{"hi"}, TextUp{}}));
  EXPECT_TRUE(injector_.modifierFlags().empty());

  poster_.events.clear();
  injector_.releaseAll();  // the ordinary key is still held
  // No second Shift release: typing had already taken it out of the held keys.
  EXPECT_EQ(poster_.events, (Events{Key{KEY_A, false}}));
}

TEST_F(InputInjectorTest, TypingStopsAtTheFirstEventThatCannotBePosted) {
  struct Case {
    const char* name;
    // A 1 makes the recorder refuse the next post of that kind. Refused events are not recorded,
    // so a refused release leaves TextDown as the last event. Only one post is refused, so a later
    // chunk would show up if typing went on.
    int refuseDowns, refuseUps, refuseKeys;
    Events expected;
  } cases[] = {
      {"chunk press", 1, 0, 0, {}},
      {"chunk release", 0, 1, 0, {TextDown{"ab"}}},
      {"Return", 0, 0, 1, {TextDown{"ab"}, TextUp{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poster_.events.clear();
    poster_.refuseTextDowns = c.refuseDowns;
    poster_.refuseTextUps = c.refuseUps;
    poster_.refuseKeys = c.refuseKeys;
    EXPECT_FALSE(injector_.typeText("ab\ncd"));
    EXPECT_EQ(poster_.events, c.expected);
  }
}

// The condition answers from a script, one answer per check, and counts the checks.
struct ScriptedCondition {
  std::vector<bool> answers;
  std::size_t checks = 0;
  std::function<bool()> function() {
    // at() throws when asked more often than scripted, so an extra check fails the test. The
    // lambda keeps a pointer to this object, which must stay in place while the condition is in
    // use.
    return [this] { return answers.at(checks++); };
  }
};

TEST_F(InputInjectorTest, GuardedTypingChecksBeforeEveryPressAndReleaseAndEachReturn) {
  injector_.key(56, true);
  poster_.events.clear();
  // First check, then "ab" press and release, then Return, then "cd" press and release.
  ScriptedCondition condition{{true, true, true, true, true, true}};
  EXPECT_TRUE(injector_.typeGuardedText("ab\ncd", condition.function()));
  // The press and release of Return share a single check, hence 6 and not 7.
  EXPECT_EQ(condition.checks, 6u);
  EXPECT_EQ(poster_.events, (Events{Key{KEY_LEFTSHIFT, false}, TextDown{"ab"}, TextUp{}, Key{KEY_ENTER, true},
                                    Key{KEY_ENTER, false}, TextDown{"cd"}, TextUp{}}));
}

TEST_F(InputInjectorTest, GuardedTypingStopsWhereTheConditionFails) {
  struct Case {
    const char* name;
    // The first check comes before the modifiers are released, so a single false leaves Shift down
    // and posts nothing. The check before a release can stop further typing but not the release
    // itself: TextUp is still posted, or the key would stay down.
    std::vector<bool> answers;
    Events expected;
  } cases[] = {
      {"before anything: modifiers stay held", {false}, {}},
      {"before the first press", {true, false}, {Key{KEY_LEFTSHIFT, false}}},
      {"before a release: the key is lifted", {true, true, false},
       {Key{KEY_LEFTSHIFT, false}, TextDown{"ab"}, TextUp{}}},
      {"before Return", {true, true, true, false}, {Key{KEY_LEFTSHIFT, false}, TextDown{"ab"}, TextUp{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerSideInput injector(poster_, queue_, Rect{0, 0, 1440, 900});
    injector.key(56, true);
    poster_.events.clear();
    ScriptedCondition condition{c.answers};
    EXPECT_FALSE(injector.typeGuardedText("ab\ncd", condition.function()));
    // One false is final: nothing asks again after it.
    EXPECT_EQ(condition.checks, c.answers.size());
    EXPECT_EQ(poster_.events, c.expected);
    // More than one answer means the first was true, and by then Shift had been released.
    EXPECT_EQ(injector.modifierFlags().empty(), c.answers.size() > 1);
  }
}

TEST_F(InputInjectorTest, GuardedTypingWithoutAConditionTypesNothing) {
  // An empty std::function throws when called, so it has to be refused before the first check.
  EXPECT_FALSE(injector_.typeGuardedText("ab", {}));
  EXPECT_TRUE(poster_.events.empty());
}

}  // namespace
}  // namespace velorine::control
