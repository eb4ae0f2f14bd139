/*
 * Checks how a host's keyboard layout, its edge colours and its wake targets travel as JSON, in
 * both directions. Encoding tests pass through encodeToJson, which parses the encoder's text again
 * so that comparisons don't depend on member order. Decoding tests feed literal JSON through
 * decode and compare acceptance, and in places the resulting value, with a table row. The tests
 * keep no state of their own between them, so they need no particular order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "protocol/coding.h"
#include "protocol/host_info.h"

namespace velorine::protocol {
namespace {

using Legend = HostKeyboardLayout::Legend;

// T can't be deduced from the text, so callers name it. Refused input comes back as an error
// inside the Expected, which lets the tables test for failure as an ordinary result.
template <class T>
base::Expected<T, DecodingError> decode(std::string_view text) {
  return sharedDecoder().decode<T>(text);
}

// A failed encoding is recorded with EXPECT_TRUE because gtest's ASSERT macros return without a
// value and so need a void function. The fallback text then becomes JSON null, which keeps the
// parse valid while the test is already marked as failed.
template <class T>
Json encodeToJson(const T& value) {
  auto text = sharedEncoder().encode(value);
  EXPECT_TRUE(text);
  return Json::parse(text.value_or("null"));
}

// A Turkish-Q-like layout: dotless and dotted i, option legends on one key and none on another.
HostKeyboardLayout turkishLayout() {
  HostKeyboardLayout layout;
  layout.name = "Türkçe Q";
  layout.iso = true;
  // The six values stand in the order plain, shifted, caps, shiftCaps, option, shiftOption.
  layout.keys[0] = Legend{"a", "A", "A", "a", "æ", "Æ"};
  // The empty shiftOption here and the nullopt ones on key 34 are different states. The encoding
  // and comparison tests below need both in one layout.
  layout.keys[12] = Legend{"q", "Q", "Q", "q", "@", ""};
  layout.keys[34] = Legend{"ı", "I", "I", "ı", std::nullopt, std::nullopt};
  // Has option but no shiftOption, so the two must be handled independently of each other.
  layout.keys[39] = Legend{"i", "İ", "İ", "i", "'", std::nullopt};
  return layout;
}

TEST(HostKeyboardLayout, KeysTravelAsAnArrayAlternatingCodeAndLegend) {
  HostKeyboardLayout empty{"Mac", false, {}};
  const Json emptyJson = encodeToJson(empty);
  // A layout without keys still writes the member, as an empty array rather than an object or
  // null.
  EXPECT_EQ(emptyJson, Json::parse(R"({"name":"Mac","iso":false,"keys":[]})"));

  HostKeyboardLayout two{"ABC", false, {}};
  two.keys[12] = Legend{"q", "Q", "Q", "q", "œ", "Œ"};
  two.keys[0] = Legend{"a", "A", "A", "a", std::nullopt, std::nullopt};
  const Json keys = encodeToJson(two).at("keys");
  ASSERT_TRUE(keys.is_array());
  // Two keys give four elements. The check is fatal because the loop reads keys[i + 1], which an
  // odd count would push past the end.
  ASSERT_EQ(keys.size(), 4u);
  // The pairs may come in any order; each code is directly followed by its own legend.
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    // The code must be a JSON number; a string such as "12", as an object key would be, fails
    // here.
    ASSERT_TRUE(keys[i].is_number_unsigned()) << keys.dump();
    const Json& legend = keys[i + 1];
    ASSERT_TRUE(legend.is_object()) << keys.dump();
    if (keys[i] == 12) {
      EXPECT_EQ(legend, Json::parse(R"({"plain":"q","shifted":"Q","caps":"Q","shiftCaps":"q","option":"œ","shiftOption":"Œ"})"));
    } else {
      // A code other than 12 has to be 0, so an unexpected key fails instead of being passed over.
      EXPECT_EQ(keys[i], 0);
      // The whole object is compared, so an extra "option":null would fail as well.
      EXPECT_EQ(legend, Json::parse(R"({"plain":"a","shifted":"A","caps":"A","shiftCaps":"a"})"))
          << "absent option legends are left out";
    }
  }
}

TEST(HostKeyboardLayout, EmptyOptionLegendIsWrittenAbsentOneIsNot) {
  const Json keys = encodeToJson(turkishLayout()).at("keys");
  // Optionals record whether the key was found at all; a missing one stops the test before it is
  // dereferenced.
  std::optional<Json> q;
  std::optional<Json> dotless;
  // The size isn't asserted in this test, so the bound i + 1 keeps the legend's index in range
  // even for an empty or odd-length array.
  for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
    if (keys[i] == 12) q = keys[i + 1];
    if (keys[i] == 34) dotless = keys[i + 1];
  }
  ASSERT_TRUE(q && dotless);
  EXPECT_EQ(q->at("shiftOption"), "");
  EXPECT_FALSE(dotless->contains("option"));
  EXPECT_FALSE(dotless->contains("shiftOption"));
}

TEST(HostKeyboardLayout, RoundTripsAndComparesByEveryLegendField) {
  const HostKeyboardLayout layout = turkishLayout();
  auto text = sharedEncoder().encode(layout);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Türkçe Q"), std::string::npos) << "non-ASCII written directly";
  auto back = decode<HostKeyboardLayout>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, layout);

  // Every difference the server must notice to resend the layout.
  auto changed = layout;
  changed.keys[12].shiftOption = std::nullopt;  // "" and absent differ
  EXPECT_NE(changed, layout);
  // Starting again from the original makes each inequality the result of one change alone.
  changed = layout;
  changed.keys[34].caps = "i";
  EXPECT_NE(changed, layout);
  changed = layout;
  changed.iso = false;
  EXPECT_NE(changed, layout);
  changed = layout;
  changed.keys.erase(0);
  EXPECT_NE(changed, layout);
}

TEST(HostKeyboardLayout, DecodingTable) {
  // The smallest accepted legend: the four required members and no option legends. It is spliced
  // into the rows below.
  const std::string legend = R"({"plain":"a","shifted":"A","caps":"A","shiftCaps":"a"})";
  struct Case {
    std::string json;
    bool accepted;
  };
  // Codes must fit 16 bits: 65535 passes, 65536 and -1 don't. What counts is the value and not its
  // spelling, so 12.0 is accepted and 1.5 refused. Unknown members such as layoutID are ignored,
  // while a missing or wrongly typed name, iso or keys fails, as does an odd number of elements.
  const Case cases[] = {
      {R"({"name":"ABC","iso":false,"keys":[]})", true},
      {R"({"name":"ABC","iso":true,"keys":[0,)" + legend + "]}", true},
      {R"({"name":"ABC","iso":true,"keys":[65535,)" + legend + "]}", true},
      {R"({"name":"ABC","iso":true,"keys":[12.0,)" + legend + "]}", true},
      {R"({"name":"ABC","iso":true,"keys":[0,)" + legend + R"(],"layoutID":7})", true},
      {R"({"name":"ABC","iso":true,"keys":[0,{"plain":"a","shifted":"A","caps":"A","shiftCaps":"a","option":null}]})", true},
      {R"({"name":"ABC","iso":true,"keys":[0]})", false},
      {R"({"name":"ABC","iso":true,"keys":[0,)" + legend + ",1]}", false},
      {R"({"name":"ABC","iso":true,"keys":[65536,)" + legend + "]}", false},
      {R"({"name":"ABC","iso":true,"keys":[-1,)" + legend + "]}", false},
      {R"({"name":"ABC","iso":true,"keys":[1.5,)" + legend + "]}", false},
      {R"({"name":"ABC","iso":true,"keys":["0",)" + legend + "]}", false},
      {R"({"name":"ABC","iso":true,"keys":[)" + legend + ",0]}", false},
      {R"({"name":"ABC","iso":true,"keys":[0,{"plain":"a","shifted":"A","caps":"A"}]})", false},
      {R"({"name":"ABC","iso":true,"keys":[0,{"plain":"a","shifted":"A","caps":"A","shiftCaps":"a","option":1}]})", false},
      {R"({"name":"ABC","iso":true,"keys":{"0":)" + legend + "}}", false},
      {R"({"name":"ABC","iso":true})", false},
      {R"({"name":"ABC","keys":[]})", false},
      {R"({"iso":true,"keys":[]})", false},
      {R"({"name":"ABC","iso":1,"keys":[]})", false},
      {R"({"name":null,"iso":true,"keys":[]})", false},
  };
  for (const auto& c : cases) {
    auto result = decode<HostKeyboardLayout>(c.json);
    EXPECT_EQ(result.hasValue(), c.accepted) << c.json << (result ? "" : ": " + result.error().text);
  }
  // The table checks acceptance only; this case checks the value too, showing that a null option
  // decodes to the same legend as an absent one.
  auto optionNull = decode<HostKeyboardLayout>(
      R"({"name":"ABC","iso":true,"keys":[7,{"plain":"x","shifted":"X","caps":"X","shiftCaps":"x","option":null}]})");
  ASSERT_TRUE(optionNull);
  EXPECT_EQ(optionNull->keys.at(7), (Legend{"x", "X", "X", "x", std::nullopt, std::nullopt}));
}

TEST(EdgeColors, ColoursAreZeroRedGreenBlueNumbers) {
  EXPECT_EQ(EdgeColors::rgb(255, 0, 0), 255u << 16);
  EXPECT_EQ(EdgeColors::rgb(0, 255, 0), 255u << 8);
  EXPECT_EQ(EdgeColors::rgb(0, 0, 255), 255u);
  // Three different bytes expose swapped channels: 0x12 << 16, 0x34 << 8 and 0x56 combine to
  // 0x123456.
  EXPECT_EQ(EdgeColors::rgb(0x12, 0x34, 0x56), 0x123456u);
  // Members are in the order top, bottom, left, right. Red is 255 << 16 = 16711680 and white is
  // 0xFFFFFF = 16777215.
  const EdgeColors colors{EdgeColors::rgb(255, 0, 0), 0, EdgeColors::rgb(255, 255, 255), EdgeColors::rgb(0, 0, 1)};
  EXPECT_EQ(encodeToJson(colors), Json::parse(R"({"top":16711680,"bottom":0,"left":16777215,"right":1})"));
}

TEST(EdgeColors, DecodingTable) {
  struct Case {
    const char* json;
    std::optional<EdgeColors> expected;
  };
  // Members are matched by name, so the reversed second row yields {4, 3, 2, 1}. The limit is 32
  // bits rather than 24: 4294967295 is accepted with its top byte set, and 4294967296 is refused.
  const Case cases[] = {
      {R"({"top":16711680,"bottom":0,"left":65280,"right":255})", EdgeColors{0xFF0000, 0, 0x00FF00, 0x0000FF}},
      {R"({"right":1,"left":2,"bottom":3,"top":4})", EdgeColors{4, 3, 2, 1}},
      {R"({"top":4294967295,"bottom":0,"left":0,"right":0})", EdgeColors{0xFFFFFFFF, 0, 0, 0}},
      {R"({"top":4294967296,"bottom":0,"left":0,"right":0})", std::nullopt},
      {R"({"top":-1,"bottom":0,"left":0,"right":0})", std::nullopt},
      {R"({"top":0.5,"bottom":0,"left":0,"right":0})", std::nullopt},
      {R"({"top":"#ff0000","bottom":0,"left":0,"right":0})", std::nullopt},
      {R"({"top":0,"bottom":0,"left":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decode<EdgeColors>(c.json);
    if (!c.expected) {
      EXPECT_FALSE(result) << c.json;
    } else {
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      EXPECT_EQ(*result, *c.expected) << c.json;
    }
  }
}

TEST(EdgeColors, HashAgreesWithEquality) {
  // The rows are permutations of the same four numbers, so equality must depend on position. Four
  // insertions with one repeat leave three elements; the repeat is recognised only if equal values
  // also hash alike.
  std::unordered_set<EdgeColors> seen;
  seen.insert({1, 2, 3, 4});
  seen.insert({2, 1, 3, 4});
  seen.insert({1, 2, 4, 3});
  seen.insert({1, 2, 3, 4});
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.contains(EdgeColors{2, 1, 3, 4}));
  EXPECT_FALSE(seen.contains(EdgeColors{4, 3, 2, 1}));
}

TEST(WakeTarget, OptionalBroadcastIsLeftOutOrWritten) {
  const WakeTarget wired{"a4:83:e7:0b:1c:2d", "192.168.1.20", std::nullopt, std::string(WakeTarget::kEthernet)};
  const Json json = encodeToJson(wired);
  EXPECT_EQ(json, Json::parse(R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","kind":"Ethernet"})"));
  EXPECT_EQ(json.size(), 3u);

  const WakeTarget wireless{"a4:83:e7:0b:1c:2e", "10.0.0.7", "10.0.0.255", std::string(WakeTarget::kWiFi)};
  EXPECT_EQ(encodeToJson(wireless),
            Json::parse(R"({"mac":"a4:83:e7:0b:1c:2e","ip":"10.0.0.7","broadcast":"10.0.0.255","kind":"Wi-Fi"})"));
  auto list = sharedEncoder().encode(std::vector<WakeTarget>{wired, wireless});
  ASSERT_TRUE(list);
  auto back = decode<std::vector<WakeTarget>>(*list);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<WakeTarget>{wired, wireless}));
  // An empty list is still written as an array.
  EXPECT_EQ(sharedEncoder().encode(std::vector<WakeTarget>{}), "[]");
}

TEST(WakeTarget, DecodingTable) {
  struct Case {
    const char* json;
    bool accepted;
    // Defaults to false, so only the row with a real broadcast address has to set it. A null
    // broadcast counts as absent.
    bool hasBroadcast = false;
  };
  // Only broadcast may be missing; mac, ip and kind are required. Addresses must be JSON strings,
  // so a number or an array of bytes is refused.
  const Case cases[] = {
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","kind":"Ethernet"})", true},
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","broadcast":null,"kind":"Ethernet"})", true},
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","broadcast":"192.168.1.255","kind":"Wi-Fi"})", true, true},
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","port":9,"kind":"Wi-Fi"})", true},
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20"})", false},
      {R"({"mac":"a4:83:e7:0b:1c:2d","kind":"Wi-Fi"})", false},
      {R"({"ip":"192.168.1.20","kind":"Wi-Fi"})", false},
      {R"({"mac":"a4:83:e7:0b:1c:2d","ip":"192.168.1.20","broadcast":3232235775,"kind":"Wi-Fi"})", false},
      {R"({"mac":[164,131,231,11,28,45],"ip":"192.168.1.20","kind":"Wi-Fi"})", false},
  };
  for (const auto& c : cases) {
    auto result = decode<WakeTarget>(c.json);
    ASSERT_EQ(result.hasValue(), c.accepted) << c.json;
    if (result) EXPECT_EQ(result->broadcast.has_value(), c.hasBroadcast) << c.json;
  }
}

}  // namespace
}  // namespace velorine::protocol
