/*
 * Turns a password into key strokes through a table built by asking the layout, for each key and
 * modifier state, what it types. The table is built first; planning then looks up each character
 * and records a missing one as an entry without strokes. Flattening a plan into a key list
 * succeeds only if every entry has strokes, so a password is never half typed. Plans and key lists
 * spell out the password, so the caller wipes them after use.
 */
#include "control/key_plan.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/unicode.h"
#include "base/wipe.h"
#include "control/key_codes.h"

namespace velorine::control {
namespace {

// Whether `text` is one user-perceived character that typing it into a password field enters as such.
bool isTypableCharacter(std::string_view text) {
  if (text.empty() || !base::isValidUtf8(text) || base::containsControlCharacter(text)) return false;
  if (base::graphemeCount(text, 2) != 1) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // U8_NEXT moves i past a whole code point, so the loop has no step of its own.
  for (std::int32_t i = 0; i < length;) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, i, length, scalar);
    if (scalar != U' ' && u_isUWhiteSpace(scalar)) return false;
  }
  return true;
}

}  // namespace

CharacterMap CharacterMap::build(const Translate& translate) {
  CharacterMap map;
  for (const auto modifiers : kPlanModifierStates) {
    for (std::uint16_t code = 0; code < kPlanKeyCodes; ++code) {
      const auto output = translate(code, modifiers);
      // The first stroke found wins: if codes 18 and 83 both type "1" unmodified, 18 is kept.
      if (!output || !isTypableCharacter(output->text) || map.strokes_.contains(output->text)) continue;
      std::vector<KeyPress> strokes{{code, modifiers}};
      // Space goes without modifiers even when the dead key needs some: a dead key on Shift and
      // code 24 gives {24, shift}, {49, none}.
      if (output->deadKey) strokes.push_back({kMacKeySpace, {}});
      map.strokes_.emplace(output->text, std::move(strokes));
    }
  }
  return map;
}

const std::vector<KeyPress>* CharacterMap::find(std::string_view character) const {
  const auto found = strokes_.find(character);
  return found == strokes_.end() ? nullptr : &found->second;
}

std::vector<KeyPlanEntry> planKeys(const CharacterMap& map, std::string_view password) {
  std::vector<KeyPlanEntry> plan;
  // Malformed text has no characters to look up; nothing of it can be typed.
  if (!base::isValidUtf8(password)) {
    // This entry without strokes makes keyList fail; an empty plan, as for an empty password,
    // would yield a lone Return.
    if (!password.empty()) plan.push_back({std::string(), std::nullopt});
    return plan;
  }
  const auto characters = base::graphemes(password);
  plan.reserve(characters.size());
  for (const auto character : characters) {
    const auto* strokes = map.find(character);
    // The strokes are copied, so wiping the plan leaves the map intact for the next password.
    plan.push_back({std::string(character), strokes != nullptr ? std::optional(*strokes) : std::nullopt});
  }
  return plan;
}

std::optional<std::vector<KeyPress>> keyList(const std::vector<KeyPlanEntry>& plan) {
  std::vector<KeyPress> keys;
  for (const auto& entry : plan) {
    // An empty stroke list counts as missing too, or its character would be dropped silently.
    if (!entry.presses || entry.presses->empty()) {
      // The strokes gathered so far already reveal the start of the password.
      base::wipe(keys);
      return std::nullopt;
    }
    keys.insert(keys.end(), entry.presses->begin(), entry.presses->end());
  }
  keys.push_back({kMacKeyReturn, {}});
  return keys;
}

void wipeKeyPlan(std::vector<KeyPlanEntry>& plan) {
  for (auto& entry : plan) {
    base::wipe(entry.character);
    if (entry.presses) base::wipe(*entry.presses);
  }
  // Clearing comes last, since it destroys the entries without overwriting their contents.
  plan.clear();
}

}  // namespace velorine::control
