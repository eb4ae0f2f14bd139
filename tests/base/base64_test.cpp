#include <gtest/gtest.h>

#include "base/base64.h"

using namespace velorine::base;

TEST(Base64, RoundTripsEveryLengthAroundAGroup) {
  // Up to three groups, and every byte value in every place of a group with each kind of end.
  for (const std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 768, 769, 770}) {
    Bytes data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(n < 10 ? 0xF0 + i : i / 3 + 85 * (i % 3)));
    auto decoded = base64Decode(base64Encode(data));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, data);
    auto urlDecoded = base64UrlDecode(base64UrlEncode(data));
    ASSERT_TRUE(urlDecoded) << n;
    EXPECT_EQ(*urlDecoded, data);
  }
}

TEST(Base64, KnownVectors) {
  EXPECT_EQ(base64Encode(asBytes("")), "");
  EXPECT_EQ(base64Encode(asBytes("f")), "Zg==");
  EXPECT_EQ(base64Encode(asBytes("fo")), "Zm8=");
  EXPECT_EQ(base64Encode(asBytes("foo")), "Zm9v");
  const Bytes high{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64Encode(high), "+/+/");
  EXPECT_EQ(base64UrlEncode(high), "-_-_");
  EXPECT_EQ(base64UrlEncode(Bytes{0xFB, 0xFF}), "-_8");
}

TEST(Base64, StrictDecodingRefusesEverythingButThePaddedStandardForm) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"Zm9v", true},  {"Zg==", true},   {"Zm8=", true},  {"", true},
      {"Zg", false},   {"Zg=", false},   {"Z===", false}, {"Zm9v\n", false},
      {"Zm 9v", false}, {"-_-_", false}, {"Zg==Zg==", false}, {"=Zg=", false},
      {"Zm9v====", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text).has_value(), c.accepted) << c.text;
}

// A character outside the alphabet is refused wherever it stands: in any place of a whole group of four or
// of the group left over at the end.
TEST(Base64, AForeignCharacterIsRefusedInEveryPlace) {
  const std::string standard = "Zm9vYmFyYmE=";  // "foobarba": two whole groups and one with padding
  const std::string urlSafe = "Zm9vYmFyYmE";    // the same unpadded: the last group has three characters
  ASSERT_TRUE(base64Decode(standard));
  ASSERT_TRUE(base64UrlDecode(urlSafe));
  for (std::size_t at = 0; at < urlSafe.size(); ++at) {
    for (const char foreign : {'*', '\0', '\x80', '\xFF'}) {
      std::string text = standard;
      text[at] = foreign;
      EXPECT_FALSE(base64Decode(text)) << "standard, place " << at;
      text = urlSafe;
      text[at] = foreign;
      EXPECT_FALSE(base64UrlDecode(text)) << "URL-safe, place " << at;
    }
  }
}
