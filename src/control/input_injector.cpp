/*
 * Turns pointer, button, scroll, key and text requests into single events on an EventPoster. The
 * operations assert that they run on one queue, because they share state without locks: the last
 * posted point, the pencil sample, the held buttons and keys, and the last click. Relative moves
 * and button events start from position(), which weighs the last posted point against the real
 * pointer. Text is cut into user-perceived characters, gathered into chunks, and each chunk is
 * pressed and lifted before the next.
 */
#include "control/input_injector.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_affinity.h"
#include "control/key_codes.h"

namespace velorine::control {
namespace {

using namespace std::chrono_literals;
using protocol::MouseButton;

// Keys that change what others type: typing lifts them first, and releaseAll lifts them after the rest.
constexpr std::array<std::uint16_t, 10> kModifierKeys = {
    kMacKeyCommand, kMacKeyRightCommand, kMacKeyShift, kMacKeyRightShift, kMacKeyOption,
    kMacKeyRightOption, kMacKeyControl, kMacKeyRightControl, kMacKeyFunction, kMacKeyCapsLock};

bool isModifierKey(std::uint16_t code) {
  return std::find(kModifierKeys.begin(), kModifierKeys.end(), code) != kModifierKeys.end();
}

// The point stays the pointer's own for this long after a move, unless the real pointer left it.
constexpr auto kLastPostedLifetime = 1s;
constexpr double kLastPostedSlack = 2;

// NaN counts as the range's neutral value, so a malformed sample from the phone posts nothing strange.
double clampOrZero(double value, double low, double high) {
  if (std::isnan(value)) return 0;
  return std::min(std::max(value, low), high);
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined: 3e9 becomes 2147483647. NaN would pass through the clamp, so scroll filters it out
// first.
std::int32_t roundedScrollDelta(double value) {
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::round(value), kLow, kHigh));
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};
struct TextCloser {
  void operator()(UText* text) const { utext_close(text); }
};

// The user-perceived characters (extended grapheme clusters) of UTF-8 text, as views into it. Should ICU
// be unable to segment, every byte sequence of a code point stands alone, which still keeps surrogate
// pairs together.
std::vector<std::string_view> graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  UErrorCode status = U_ZERO_ERROR;
  // Declared before the iterator, so it is destroyed after it: the iterator reads through this
  // text.
  std::unique_ptr<UText, TextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakIteratorCloser> breaks(
      U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status) : nullptr);
  if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), utext.get(), &status);
  if (U_FAILURE(status)) {
    // U8_FWD_1 moves i past one code point, so each round takes at least one byte and the loop
    // ends.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
      const std::int32_t start = i;
      U8_FWD_1(bytes, i, length);
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
  }
  // Boundaries are byte offsets into the UTF-8 text. An "e" with a combining acute accent (three
  // bytes) and then "a" has boundaries 0, 3 and 4, giving views of three and one bytes.
  std::int32_t start = ubrk_first(breaks.get());
  for (std::int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
    out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    start = end;
  }
  return out;
}

// UTF-16 length of well-formed UTF-8: one unit per code point, two above the Basic Multilingual Plane.
std::size_t utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Continuation bytes (10xxxxxx) add nothing; a lead byte from 0xF0 up starts a four-byte
    // sequence, which takes a surrogate pair. "a" and an emoji such as U+1F600 are five bytes and
    // 1 + 2 = 3 units.
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

InputInjector::InputInjector(EventPoster& poster, const base::Executor& queue, Rect displayBounds)
    : poster_(poster), queue_(queue), displayBounds_(displayBounds) {}

Rect InputInjector::displayBounds() const {
  base::assertOnQueue(queue_);
  return displayBounds_;
}

void InputInjector::setDisplayBounds(const Rect& bounds) {
  base::assertOnQueue(queue_);
  displayBounds_ = bounds;
  // The remembered point was clamped to the old bounds, so the next position() must ask for the
  // real pointer.
  lastPosted_.reset();
}

Point InputInjector::position() {
  base::assertOnQueue(queue_);
  const Point real = poster_.pointerLocation().value_or(displayBounds_.center());
  if (!lastPosted_) return real;
  const double distance = std::hypot(real.x - lastPosted_->point.x, real.y - lastPosted_->point.y);
  // Both conditions must hold before the real pointer wins. With (100, 100) posted and (103, 104)
  // read, 5 points apart, the posted point still counts after half a second but is dropped after
  // one and a half.
  if (queue_.now() - lastPosted_->time > kLastPostedLifetime && distance > kLastPostedSlack) {
    lastPosted_.reset();
    return real;
  }
  return lastPosted_->point;
}

// Derived from heldKeys_ on each call, with the left and right keys counting alike. Caps Lock is
// among kModifierKeys but sets no flag here.
ModifierFlags InputInjector::modifierFlags() const {
  base::assertOnQueue(queue_);
  ModifierFlags flags;
  const auto held = [this](std::uint16_t a, std::uint16_t b) { return heldKeys_.contains(a) || heldKeys_.contains(b); };
  if (held(kMacKeyCommand, kMacKeyRightCommand)) flags.insert(ModifierFlags::command);
  if (held(kMacKeyShift, kMacKeyRightShift)) flags.insert(ModifierFlags::shift);
  if (held(kMacKeyOption, kMacKeyRightOption)) flags.insert(ModifierFlags::option);
  if (held(kMacKeyControl, kMacKeyRightControl)) flags.insert(ModifierFlags::control);
  if (heldKeys_.contains(kMacKeyFunction)) flags.insert(ModifierFlags::function);
  return flags;
}

Point InputInjector::clamped(Point point) const {
  // Raise to the minimum first, then lower to the last pixel inside: an empty rectangle pins to its origin's
  // far side rather than producing a point outside every display.
  const auto clampAxis = [](double value, double low, double high) { return std::min(std::max(value, low), high); };
  // The far edge lies outside the display: at x 0 and width 1920, x runs from 0 to 1919.
  return {clampAxis(point.x, displayBounds_.minX(), displayBounds_.maxX() - 1),
          clampAxis(point.y, displayBounds_.minY(), displayBounds_.maxY() - 1)};
}

std::optional<PenFields> InputInjector::penFields(bool pressing) const {
  if (!pencil_) return std::nullopt;
  return PenFields{pressing ? clampOrZero(pencil_->pressure, 0, 1) : 0, clampOrZero(pencil_->tiltX, -1, 1),
                   clampOrZero(pencil_->tiltY, -1, 1)};
}

void InputInjector::move(Point point) {
  base::assertOnQueue(queue_);
  const Point to = clamped(point);
  PointerMotion motion = PointerMotion::moved;
  if (heldButtons_.contains(MouseButton::left)) {
    motion = PointerMotion::leftDragged;
  } else if (heldButtons_.contains(MouseButton::right)) {
    motion = PointerMotion::rightDragged;
  } else if (heldButtons_.contains(MouseButton::middle)) {
    motion = PointerMotion::otherDragged;
  }
  // Remembered whatever the poster answers, so a following moveBy builds on this point even if the
  // window system has not caught up.
  lastPosted_ = LastPosted{to, queue_.now()};
  poster_.movePointer(to, motion, penFields(heldButtons_.contains(MouseButton::left)));
}

void InputInjector::moveBy(double dx, double dy) {
  base::assertOnQueue(queue_);
  // A relative move carries no pen data, so a sample left by an earlier moveTo must not go out
  // with it.
  pencil_.reset();
  const Point from = position();
  // Starting from the unrounded posted point lets small steps add up: three moves of 0.4 in quick
  // succession come to 1.2.
  move({from.x + dx, from.y + dy});
}

void InputInjector::moveTo(double x, double y, const std::optional<protocol::PencilSample>& pencil) {
  base::assertOnQueue(queue_);
  pencil_ = pencil;
  // x and y are fractions of the display: 0.5 on a display at 100 with width 1920 gives 100 + 960
  // = 1060. A fraction of 1 lands on the far edge and is clamped one point inside.
  move({displayBounds_.minX() + displayBounds_.width * x, displayBounds_.minY() + displayBounds_.height * y});
}

int InputInjector::nextClickCount(MouseButton button) {
  const auto now = queue_.now();
  int count = 1;
  if (lastClick_ && lastClick_->button == button && now - lastClick_->time < kDoubleClickInterval) {
    // The count stops at 3, so a fourth quick click is posted as 3 again. Another button, or too
    // long a pause, starts over at 1.
    count = std::min(lastClick_->count + 1, 3);
  }
  lastClick_ = LastClick{now, button, count};
  return count;
}

void InputInjector::postButton(MouseButton button, bool down, int clickState) {
  const auto pen = button == MouseButton::left ? penFields(down) : std::nullopt;
  poster_.postButton(button, down, position(), clickState, pen);
}

void InputInjector::button(MouseButton button, bool down) {
  base::assertOnQueue(queue_);
  if (down) {
    heldButtons_.insert(button);
    postButton(button, true, nextClickCount(button));
    return;
  }
  heldButtons_.erase(button);
  // The release repeats the count of the latest press, so that both halves of a click agree; 1
  // stands in when there was no press.
  postButton(button, false, lastClick_ ? lastClick_->count : 1);
  // Cleared only after the release is posted, since that event still takes its tilts from the
  // sample.
  if (button == MouseButton::left) pencil_.reset();
}

void InputInjector::click(MouseButton button, std::int64_t count) {
  base::assertOnQueue(queue_);
  // A count of one or less is a single click that may continue a running series. Larger counts
  // form their own series from 1: a count of 2 posts press and release with state 1, then both
  // with state 2.
  if (count <= 1) {
    const int state = nextClickCount(button);
    postButton(button, true, state);
    postButton(button, false, state);
    return;
  }
  const int clicks = static_cast<int>(std::min<std::int64_t>(count, 3));
  for (int state = 1; state <= clicks; ++state) {
    postButton(button, true, state);
    postButton(button, false, state);
  }
  // Lets a quick click that follows carry on the series: after a double click, the next one with
  // the same button counts 3.
  lastClick_ = LastClick{queue_.now(), button, clicks};
}

void InputInjector::scroll(double dx, double dy, protocol::ScrollPhase phase) {
  base::assertOnQueue(queue_);
  // The server passes only finite deltas; anything else would be a scroll of unknown size.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  poster_.postScroll(roundedScrollDelta(dx), roundedScrollDelta(dy), phase);
}

bool InputInjector::postKey(std::uint16_t code, bool down) {
  // A code with no evdev counterpart posts nothing and answers false.
  const auto evdev = evdevKeyCode(code);
  return evdev && poster_.postKey(*evdev, down);
}

void InputInjector::key(std::uint16_t code, bool down) {
  base::assertOnQueue(queue_);
  // The set follows the request, not the outcome of the posting, so releaseAll also lifts a key
  // whose press was reported as failed.
  if (down) {
    heldKeys_.insert(code);
  } else {
    heldKeys_.erase(code);
  }
  postKey(code, down);
}

void InputInjector::shortcut(std::uint16_t code, protocol::KeyModifiers modifiers) {
  base::assertOnQueue(queue_);
  using protocol::KeyModifiers;
  // Modifiers go down before the key and come up after it in reverse order: Shift and Command with
  // a key give Shift, Command, key, then Command up and Shift up.
  std::vector<std::uint16_t> keys;
  if (modifiers.contains(KeyModifiers::control)) keys.push_back(kMacKeyControl);
  if (modifiers.contains(KeyModifiers::option)) keys.push_back(kMacKeyOption);
  if (modifiers.contains(KeyModifiers::shift)) keys.push_back(kMacKeyShift);
  if (modifiers.contains(KeyModifiers::command)) keys.push_back(kMacKeyCommand);
  for (const auto m : keys) {
    heldKeys_.insert(m);
    postKey(m, true);
  }
  postKey(code, true);
  postKey(code, false);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    heldKeys_.erase(*it);
    postKey(*it, false);
  }
}

void InputInjector::liftHeldKeys(bool modifiers) {
  for (auto it = heldKeys_.begin(); it != heldKeys_.end();) {
    if (isModifierKey(*it) != modifiers) {
      ++it;
      continue;
    }
    // Copied before erase, which invalidates the iterator the code is read from.
    const auto code = *it;
    it = heldKeys_.erase(it);
    postKey(code, false);
  }
}

void InputInjector::releaseAll() {
  base::assertOnQueue(queue_);
  pencil_.reset();
  // postButton leaves heldButtons_ alone, which this loop over the set relies on; the set is
  // emptied afterwards.
  for (const auto button : heldButtons_) postButton(button, false, 1);
  heldButtons_.clear();
  // Ordinary keys go first: lifting Command before a held A would leave a plain A pressed.
  liftHeldKeys(false);
  liftHeldKeys(true);
}

bool InputInjector::typeText(std::string_view text) { return type(text, nullptr); }

bool InputInjector::typeGuardedText(std::string_view text, const std::function<bool()>& condition) {
  // An empty condition cannot vouch for the session: nothing is typed.
  if (!condition) return false;
  return type(text, &condition);
}

// Shared by both typing calls; a null condition always holds. The condition is asked again around
// each step, so false can also mean that part of the text was already typed.
bool InputInjector::type(std::string_view text, const std::function<bool()>* condition) {
  base::assertOnQueue(queue_);
  const auto holds = [condition] { return condition == nullptr || (*condition)(); };
  if (!holds()) return false;
  // A held Command would make shortcuts of the text. The modifiers are not pressed again
  // afterwards. This comes after the first check, so a refused call leaves them held.
  liftHeldKeys(true);

  std::string chunk;
  std::size_t chunkUnits = 0;
  const auto postChunk = [&]() -> bool {
    // Nothing gathered counts as success, which lets line breaks in a row and the final call pass
    // without an event.
    if (chunk.empty()) return true;
    if (!holds() || !poster_.textDown(chunk)) return false;
    if (!holds()) {
      // Lift what the press left down before stopping, so that no key stays held.
      poster_.textUp();
      return false;
    }
    if (!poster_.textUp()) return false;
    chunk.clear();
    chunkUnits = 0;
    return true;
  };

  for (const auto character : graphemes(text)) {
    // A Windows line end is one character; it is one line break, as a lone line feed or carriage return is.
    if (character == "\n" || character == "\r" || character == "\r\n") {
      // Text gathered so far must appear before the line break. The condition is asked again
      // because an empty chunk returns without asking it.
      if (!postChunk() || !holds()) return false;
      if (!postKey(kMacKeyReturn, true) || !postKey(kMacKeyReturn, false)) return false;
      continue;
    }
    const std::size_t units = utf16Units(character);
    // The chunk is posted before it would pass the limit, and a character is never split. One that
    // is longer than the limit by itself still goes out, as a chunk of its own.
    if (!chunk.empty() && chunkUnits + units > kChunkUnits && !postChunk()) return false;
    chunk.append(character);
    chunkUnits += units;
  }
  return postChunk();
}

}  // namespace velorine::control
