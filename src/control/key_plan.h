#pragma once

// Which key strokes type a password on the keyboard layout in force. The layout itself is read by the
// platform's adapter; the choice of strokes is made here, from what the adapter says each key types.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/screen_lock_control.h"
#include "protocol/input_payloads.h"

namespace velorine::control {

inline constexpr std::uint16_t kMacKeySpace = 49;
// Mac key codes 0 to 127 are the keys a layout may put characters on.
inline constexpr std::uint16_t kPlanKeyCodes = 128;

// The modifier states a character may be typed with, in the order they are tried: none, Shift, Option (the
// third level, which AltGr selects on these desktops), Shift and Option. A character found in an earlier
// state keeps that state; within a state the lower key code wins.
inline constexpr std::array<protocol::KeyModifiers, 4> kPlanModifierStates = {
    protocol::KeyModifiers{}, protocol::KeyModifiers::shift, protocol::KeyModifiers::option,
    protocol::KeyModifiers{protocol::KeyModifiers::shift, protocol::KeyModifiers::option}};

// What one key types in one modifier state, as the layout's adapter reads it.
struct KeyOutput {
  // UTF-8. For a dead key: what it composes to when Space follows it.
  std::string text;
  bool deadKey = false;
};

// The characters the layout can type and the strokes for each: one stroke, or for a character reached
// through a dead key, that key and then Space. Holds nothing of a password.
class CharacterMap {
 public:
  // What the key with this Mac key code types with these modifiers; nothing when it types no character (no
  // such key, a modifier the key ignores, a control key).
  using Translate = std::function<std::optional<KeyOutput>(std::uint16_t macKeyCode, protocol::KeyModifiers)>;

  // Asks `translate` for every state of kPlanModifierStates and every key code below kPlanKeyCodes. Only
  // single user-perceived characters are kept; control and format characters and white space other than
  // the space itself (tab, line breaks, the no-break space) never are, since what they do in a password
  // field is not typing.
  static CharacterMap build(const Translate& translate);

  // The strokes for one user-perceived character; nothing when the layout cannot type it.
  const std::vector<KeyPress>* find(std::string_view character) const;
  std::size_t size() const { return strokes_.size(); }

 private:
  std::map<std::string, std::vector<KeyPress>, std::less<>> strokes_;
};

// One entry per user-perceived character of `password` (extended grapheme clusters, ICU), in order.
std::vector<KeyPlanEntry> planKeys(const CharacterMap& map, std::string_view password);

// The strokes of every character in order, then Return; nothing when a character has no strokes.
std::optional<std::vector<KeyPress>> keyList(const std::vector<KeyPlanEntry>& plan);

// Overwrites the password's characters and strokes held by a plan and empties it.
void wipeKeyPlan(std::vector<KeyPlanEntry>& plan);

}  // namespace velorine::control
