/*
 * Checks how text becomes key presses. A character map is built by asking a layout what key codes
 * type under modifier states, and a plan then looks up each character of a text in that map. The
 * plan becomes one flat key list ending in Return, or no list at all when a character has no keys.
 * The layouts are small tables, so the tests do not depend on the keyboard layout of the computer
 * they run on.
 */
#include "control/key_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "control/key_codes.h"

namespace velorine::control {
namespace {

using protocol::KeyModifiers;
using ::testing::ElementsAre;
using ::testing::Optional;

const KeyModifiers kNone{};
const KeyModifiers kShift = KeyModifiers::shift;
const KeyModifiers kOption = KeyModifiers::option;
const KeyModifiers kShiftOption{KeyModifiers::shift, KeyModifiers::option};

// A layout given as a table: (key code, modifiers) → output. Keys it does not list type nothing.
CharacterMap::Translate layout(std::map<std::pair<std::uint16_t, std::uint8_t>, KeyOutput> keys) {
  // The table moves into the closure, which outlives this call, so the returned function owns what
  // it looks up. An unlisted key gives nullopt, which is not the same as a listed key whose output
  // is an empty string; the tests use both.
  return [keys = std::move(keys)](std::uint16_t code, KeyModifiers modifiers) -> std::optional<KeyOutput> {
    const auto found = keys.find({code, modifiers.rawValue()});
    if (found == keys.end()) return std::nullopt;
    return found->second;
  };
}

TEST(CharacterMapTest, FirstStateAndLowestKeyWin) {
  // The order of these rows cannot decide a winner, because std::map sorts them and the builder
  // sees only answers to single lookups. Key 3 has to win "@" by its code, although key 7 is
  // written first.
  const auto map = CharacterMap::build(layout({
      {{0, kNone.rawValue()}, {"a"}},
      {{0, kShift.rawValue()}, {"A"}},
      {{5, kOption.rawValue()}, {"a"}},       // also under Option: the plain key stays
      {{7, kShift.rawValue()}, {"@"}},
      {{3, kShift.rawValue()}, {"@"}},        // same state, lower code
      {{9, kShiftOption.rawValue()}, {"|"}},
      {{49, kNone.rawValue()}, {" "}},
  }));
  // Pointee fails on a null pointer, so these lines also check that each character was found.
  EXPECT_THAT(map.find("a"), ::testing::Pointee(ElementsAre(KeyPress{0, kNone})));
  EXPECT_THAT(map.find("A"), ::testing::Pointee(ElementsAre(KeyPress{0, kShift})));
  EXPECT_THAT(map.find("@"), ::testing::Pointee(ElementsAre(KeyPress{3, kShift})));
  EXPECT_THAT(map.find("|"), ::testing::Pointee(ElementsAre(KeyPress{9, kShiftOption})));
  EXPECT_THAT(map.find(" "), ::testing::Pointee(ElementsAre(KeyPress{kMacKeySpace, kNone})));
}

TEST(CharacterMapTest, DeadKeyIsFollowedBySpaceAndNeverBeatsADirectKey) {
  // The second value of an output marks a dead key. No row lists the space key, yet both expected
  // sequences end with it: the space that makes a waiting accent stand alone is added for the dead
  // key, not taken from the table.
  const auto map = CharacterMap::build(layout({
      {{14, kOption.rawValue()}, {"\u00B4", true}},  // a dead acute under Option
      {{24, kNone.rawValue()}, {"^", true}},         // a dead circumflex, plain...
      {{30, kShift.rawValue()}, {"^"}},              // ...while another key types it directly with Shift
  }));
  EXPECT_THAT(map.find("\u00B4"), ::testing::Pointee(ElementsAre(KeyPress{14, kOption}, KeyPress{kMacKeySpace, kNone})));
  EXPECT_THAT(map.find("^"), ::testing::Pointee(ElementsAre(KeyPress{24, kNone}, KeyPress{kMacKeySpace, kNone})))
      << "states are tried in order, so the plain dead key comes first";
}

TEST(CharacterMapTest, KeepsOnlySingleCharactersThatTypeAsText) {
  const auto map = CharacterMap::build(layout({
      {{36, kNone.rawValue()}, {"\r"}},
      {{48, kNone.rawValue()}, {"\t"}},
      {{53, kNone.rawValue()}, {"\x1b"}},
      {{51, kNone.rawValue()}, {"\x7f"}},
      {{49, kOption.rawValue()}, {"\u00A0"}},  // no-break space
      {{1, kNone.rawValue()}, {"\u200D"}},     // zero-width joiner, a format character
      {{2, kNone.rawValue()}, {"ab"}},
      {{4, kNone.rawValue()}, {""}},
      {{6, kNone.rawValue()}, {"\u00E7"}},
  }));
  // Nine keys are offered and one character may stay. The count is what shows that the other eight
  // left nothing behind under some other text.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_NE(map.find("\u00E7"), nullptr);
}

TEST(KeyPlanTest, OneEntryPerUserPerceivedCharacter) {
  const auto map = CharacterMap::build(layout({
      {{0, kNone.rawValue()}, {"a"}},
      {{18, kShift.rawValue()}, {"!"}},
      {{49, kNone.rawValue()}, {" "}},
      {{14, kNone.rawValue()}, {"\u00E9"}},
  }));
  // "é" precomposed is typable; "e" with a combining acute is one character the layout has no key for, and
  // so are an emoji with its skin tone, a tab and a line break.
  const auto plan = planKeys(map, "a! \u00E9e\u0301\U0001F44D\U0001F3FD\t\n");
  // The text has ten code points but eight entries, because "e" with U+0301 and the thumb with its
  // skin tone are one entry each. This is an ASSERT since the lines below index up to 7.
  ASSERT_EQ(plan.size(), 8u);
  EXPECT_EQ(plan[0], (KeyPlanEntry{"a", std::vector{KeyPress{0, kNone}}}));
  EXPECT_EQ(plan[1], (KeyPlanEntry{"!", std::vector{KeyPress{18, kShift}}}));
  EXPECT_EQ(plan[2], (KeyPlanEntry{" ", std::vector{KeyPress{kMacKeySpace, kNone}}}));
  EXPECT_EQ(plan[3], (KeyPlanEntry{"\u00E9", std::vector{KeyPress{14, kNone}}}));
  EXPECT_EQ(plan[4], (KeyPlanEntry{"e\u0301", std::nullopt}));
  EXPECT_EQ(plan[5], (KeyPlanEntry{"\U0001F44D\U0001F3FD", std::nullopt}));
  EXPECT_EQ(plan[6], (KeyPlanEntry{"\t", std::nullopt}));
  EXPECT_EQ(plan[7], (KeyPlanEntry{"\n", std::nullopt}));

  EXPECT_THAT(planKeys(map, ""), ::testing::IsEmpty());
  // A lone lead byte makes the text invalid UTF-8. The whole text becomes one entry without
  // presses, including the "a" that key 0 could type.
  const auto malformed = planKeys(map, "a\xC3");
  ASSERT_EQ(malformed.size(), 1u);
  EXPECT_FALSE(malformed[0].presses);
}

TEST(KeyPlanTest, KeyListEndsWithReturnOrIsRefusedWhole) {
  std::vector<KeyPlanEntry> plan = {{"^", std::vector{KeyPress{24, kNone}, KeyPress{kMacKeySpace, kNone}}},
                                    {"A", std::vector{KeyPress{0, kShift}}}};
  EXPECT_THAT(keyList(plan), Optional(ElementsAre(KeyPress{24, kNone}, KeyPress{kMacKeySpace, kNone},
                                                  KeyPress{0, kShift}, KeyPress{kMacKeyReturn, kNone})));
  // One entry without presses refuses the whole list, so a text is not typed with a gap in it.
  plan.push_back({"\U0001F600", std::nullopt});
  EXPECT_EQ(keyList(plan), std::nullopt);

  wipeKeyPlan(plan);
  EXPECT_TRUE(plan.empty());
}

}  // namespace
}  // namespace velorine::control
