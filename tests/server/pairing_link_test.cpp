/*
 * Checks a pairing link as exact text and as what a reader gets back from it. A test takes the
 * record from sampleRecord, changes fields where it needs to, and calls link(). parseLink then
 * takes the text apart, passing names and values to percentDecode, so the comparisons run on
 * decoded items in link order. Malformed text gives an empty optional instead of a partial result.
 */
#include "server/pairing_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"

namespace velorine::server {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Items = std::vector<std::pair<std::string, std::string>>;

// A key whose standard Base64 holds both "+" and "/" and ends in "=".
base::Bytes sampleKey() {
  base::Bytes key;
  // The first bytes come out as 251, 32 and 69, which standard Base64 writes as "+yBF"; the link
  // therefore has to show "-yBF".
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>((i * 37 + 251) % 256));
  return key;
}

PairingInfo sampleRecord() {
  PairingInfo info;
  info.macID = "6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B";
  info.name = "Studio";
  info.hosts = {"192.168.1.20", "100.101.102.103"};
  info.port = 51700;
  info.key = sampleKey();
  info.pairingID = "pair-AbCdEfGhIjKl-_12";
  return info;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // The -1 lies outside the digit range 0 to 15, so percentDecode can reject a bad escape with one
  // sign test.
  return -1;
}

// The reading side of a link as the phone does it: split the query at "&", each item at its first "=",
// and percent-decode; `plusIsSpace` reads it as an HTML form decoder would.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // An escape needs two characters after the "%". For "%4" the test is 0 + 2 >= 2 and the text
      // is rejected; "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Steps over the two digits; the loop's own increment then steps over the "%".
      i += 2;
    } else if (text[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct ParsedLink {
  std::string scheme;
  std::string host;
  Items items;
};

std::optional<ParsedLink> parseLink(std::string_view link, bool plusIsSpace = false) {
  ParsedLink parsed;
  const auto schemeEnd = link.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  parsed.scheme = link.substr(0, schemeEnd);
  link.remove_prefix(schemeEnd + 3);
  // A "#" would start a fragment and cut the query short.
  if (link.find('#') != std::string_view::npos) return std::nullopt;
  const auto queryStart = link.find('?');
  parsed.host = link.substr(0, queryStart);
  // Without a "?" the host is the whole rest, because substr accepts npos as a length, and the
  // item list stays empty.
  if (queryStart == std::string_view::npos) return parsed;
  std::string_view query = link.substr(queryStart + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const auto item = query.substr(0, end);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    // Decoding comes after the splitting, so an escaped "&" or "=" inside a value cannot be taken
    // for a separator.
    auto name = percentDecode(item.substr(0, equals), plusIsSpace);
    auto value = percentDecode(item.substr(equals + 1), plusIsSpace);
    if (!name || !value) return std::nullopt;
    parsed.items.emplace_back(std::move(*name), std::move(*value));
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return parsed;
}

TEST(PairingLink, FixedRecordGivesTheExactLink) {
  EXPECT_EQ(sampleRecord().link(),
            "velorine://pair?v=8&id=6F1C2A9E-3B4D-4E5F-8A7B-1C2D3E4F5A6B&n=Studio&p=51700"
            "&h=192.168.1.20&h=100.101.102.103&i=pair-AbCdEfGhIjKl-_12"
            "&k=-yBFao-02f4jSG2St9wBJktwlbrfBClOc5i94gcsUXY");
}

TEST(PairingLink, ItemsComeInTheirOrderAndOnlyWhenPresent) {
  auto info = sampleRecord();
  info.hosts.clear();
  info.pairingID.reset();
  // Fields that belong to the phone's copy never reach the link.
  info.deviceID = "dev-AAAAAAAAAAAAAAAA";
  info.deviceKey = base::Bytes(32, 1);
  info.wakeTargets = std::vector<protocol::WakeTarget>{{"aa:bb:cc:dd:ee:ff", "192.168.1.20", std::nullopt, "Ethernet"}};
  info.wakeForNetwork = true;
  info.lastConnected = base::Date{1.0};

  // With no hosts and no pairing ID, the "h" and "i" items are left out altogether rather than
  // sent empty.
  const auto parsed = parseLink(info.link());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->scheme, "velorine");
  EXPECT_EQ(parsed->host, "pair");
  EXPECT_THAT(parsed->items, ElementsAre(Pair("v", "8"), Pair("id", info.macID), Pair("n", "Studio"),
                                         Pair("p", "51700"), Pair("k", base::base64UrlEncode(info.key))));

  // An empty key behaves differently from an empty host list: its "k" item stays, with an empty
  // value.
  info.key.clear();
  info.hosts = {"10.0.0.2"};
  info.port = 1;
  EXPECT_THAT(parseLink(info.link())->items,
              ElementsAre(Pair("v", "8"), Pair("id", info.macID), Pair("n", "Studio"), Pair("p", "1"),
                          Pair("h", "10.0.0.2"), Pair("k", "")));
}

TEST(PairingLink, KeyIsUrlSafeBase64WithoutPadding) {
  const auto key = parseLink(sampleRecord().link())->items.back();
  ASSERT_EQ(key.first, "k");
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes over, giving three more;
  // the one "=" of padding is dropped.
  EXPECT_EQ(key.second.size(), 43u);
  EXPECT_EQ(key.second.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(base::base64UrlDecode(key.second), sampleKey());
}

TEST(PairingLink, NamesWithQuerySyntaxAndTurkishLettersSurviveAParser) {
  const std::vector<std::string> names = {
      "Ayşe & Ömer's Mac",
      "a+b=c #1",
      "İĞÜŞÖÇ ığüşöç ı",
      "100% sure?/ye;s",
      "Mac’in “ekranı”",
      "&&==##++  ",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto info = sampleRecord();
    info.name = name;
    info.pairingID = name;  // the same rules hold for every value
    const auto link = info.link();
    EXPECT_EQ(link.find(' '), std::string::npos);
    // Both readings must give the same name, which holds only if a space is written as "%20" and a
    // plus as "%2B".
    for (const bool plusIsSpace : {false, true}) {
      const auto parsed = parseLink(link, plusIsSpace);
      ASSERT_TRUE(parsed);
      // The eight items are v, id, n, p, two h, i and k, which fixes the indexes 2, 6 and 7 below.
      ASSERT_EQ(parsed->items.size(), 8u);
      EXPECT_THAT(parsed->items[2], Pair("n", name));
      EXPECT_THAT(parsed->items[6], Pair("i", name));
      EXPECT_EQ(parsed->items[7].first, "k");
    }
  }
  // Letters outside ASCII are escaped byte by byte: "ş" is two bytes in UTF-8 and becomes
  // "%C5%9F". The marks "~", ".", "_" and "-" stay as they are.
  EXPECT_EQ(percentEncodeQueryComponent("a b&c=d+e#f~g.h_i-jş"), "a%20b%26c%3Dd%2Be%23f~g.h_i-j%C5%9F");
}

}  // namespace
}  // namespace velorine::server
