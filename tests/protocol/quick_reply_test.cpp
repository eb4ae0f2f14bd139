/*
 * Checks how QuickReply and the types it carries are written as JSON and read back. A reply is a
 * set of optional fields, and the tests fix the difference between a field that is missing, one
 * that is empty and one that holds a value. Most tests encode through one helper and compare
 * parsed JSON, so key order does not matter, then decode the text and compare with the starting
 * value. The last test covers equality and hashing of RemoteApp.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "protocol/coding.h"
#include "protocol/quick_reply.h"

namespace velorine::protocol {
namespace {

// On an encoding failure the expectation is recorded and "null" is parsed instead, so the helper
// still returns a value and the caller's comparison fails normally rather than throwing.
Json encodeToJson(const QuickReply& reply) {
  const auto text = sharedEncoder().encode(reply);
  EXPECT_TRUE(text);
  return Json::parse(text.value_or("null"));
}

TEST(QuickReply, OnlyPresentFieldsAreWritten) {
  EXPECT_EQ(encodeToJson(QuickReply{}), Json::object());
  // An ordinary literal is used because a raw string would keep the \x escapes as plain
  // characters. A failed reply carries a message and no status code.
  EXPECT_EQ(encodeToJson(QuickReply::failed("Pencere bulunamad\xC4\xB1.")),
            Json::parse("{\"message\":\"Pencere bulunamad\xC4\xB1.\"}"));

  // An empty list is written, and differs from a missing one.
  QuickReply noDisplays;
  // emplace() turns the unset optional into one holding an empty vector.
  noDisplays.displays.emplace();
  EXPECT_EQ(encodeToJson(noDisplays), Json::parse(R"({"displays":[]})"));

  QuickReply restorePending = QuickReply::refused(QuickStatusCode::workspaceRestorePending);
  restorePending.remainingWindowCount = 3;
  EXPECT_EQ(encodeToJson(restorePending)["remainingWindowCount"], 3);
  EXPECT_EQ(encodeToJson(restorePending)["statusCode"], "workspace.restore_pending");
}

TEST(QuickReply, ListEntriesAndIcons) {
  QuickReply reply;
  // The first app has no icon and the second has one, which covers both forms in one list.
  reply.apps = std::vector<RemoteApp>{{"com.example.mail", "Mail", std::nullopt, true},
                                      {"com.example.notes", "Notes", base::Bytes{0x89, 'P', 'N', 'G'}, false}};
  reply.windows = std::vector<RemoteAppWindow>{{"A1", "Mail", "Inbox"}};
  reply.displays = std::vector<RemoteDisplay>{{1, "Built-in", true}, {4294967295U, fallbackDisplayName(4294967295U), false}};
  const auto json = encodeToJson(reply);
  EXPECT_EQ(json["apps"][0], Json::parse(R"({"id":"com.example.mail","name":"Mail","running":true})"));
  // Icon bytes travel as base64: four bytes fill one group of three and leave one over, giving
  // eight characters with two padding signs.
  EXPECT_EQ(json["apps"][1]["icon"], "iVBORw==");
  EXPECT_EQ(json["windows"], Json::parse(R"([{"id":"A1","app":"Mail","title":"Inbox"}])"));
  EXPECT_EQ(json["displays"][1], Json::parse(R"({"id":4294967295,"name":"Ekran 4294967295","selected":false})"));

  // The decoded reply must equal the original in full, so the absent icon has to come back absent,
  // not as empty bytes.
  const auto back = sharedDecoder().decode<QuickReply>(json.dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, reply);
}

// "enabled" is the one field written even when false, and decoding fails if it is missing or null.
// Other fields appear only when set.
TEST(QuickReply, WorkspaceStatus) {
  WorkspaceStatus off;
  EXPECT_EQ(encodeToJson(QuickReply{.workspace = off})["workspace"], Json::parse(R"({"enabled":false})"));
  EXPECT_FALSE(sharedDecoder().decode<WorkspaceStatus>(R"({"preset":"balanced","movedWindows":0})"));
  EXPECT_FALSE(sharedDecoder().decode<WorkspaceStatus>(R"({"enabled":null})"));

  WorkspaceStatus fitted;
  fitted.enabled = true;
  fitted.movedWindows = 2;
  fitted.supportsDeviceFit = true;
  fitted.deviceFit = DeviceWorkspaceGeometry{.width = 390,
                                             .height = 844,
                                             .pixelWidth = 1170,
                                             .pixelHeight = 2532,
                                             .nativeScale = 3,
                                             .scale = DeviceWorkspaceScale::larger,
                                             .refreshRate = 60};
  const auto json = encodeToJson(QuickReply{.workspace = fitted})["workspace"];
  // Seven geometry fields are set above, yet all fourteen are written: inside a geometry nothing
  // is optional, and untouched fields go out with their defaults.
  EXPECT_EQ(json["deviceFit"].size(), 14U);
  EXPECT_EQ(json["deviceFit"]["scale"], "larger");
  EXPECT_FALSE(json.contains("preset"));

  WorkspaceStatus preset;
  preset.enabled = true;
  preset.preset = WorkspacePreset::largeText;
  preset.aspect = 0.5;
  EXPECT_EQ(encodeToJson(QuickReply{.workspace = preset})["workspace"],
            Json::parse(R"({"enabled":true,"preset":"largeText","aspect":0.5})"));

  // Takes the three statuses through the full reply rather than alone, so the nesting under
  // "workspace" is covered too.
  for (const auto& status : {off, fitted, preset}) {
    const auto back = sharedDecoder().decode<QuickReply>(encodeToJson(QuickReply{.workspace = status}).dump());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->workspace, status);
  }
}

// Unknown keys may be skipped, but a known key with a bad value fails the whole reply, even when
// the fault sits deep in a list entry.
TEST(QuickReply, DecodingIgnoresUnknownKeysAndChecksKnownOnes) {
  const auto reply = sharedDecoder().decode<QuickReply>(R"({"message":"x","future":{"a":1},"imageTransfer":true})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->message, "x");
  EXPECT_EQ(reply->imageTransfer, true);
  EXPECT_FALSE(sharedDecoder().decode<QuickReply>(R"({"image":"not base64!"})"));
  EXPECT_FALSE(sharedDecoder().decode<QuickReply>(R"({"displays":[{"id":-1,"name":"x","selected":true}]})"));
  EXPECT_FALSE(sharedDecoder().decode<QuickReply>(R"({"apps":[{"id":"a","name":"A"}]})"));  // running is required
}

// Equal values must share a hash or lookups in unordered containers would miss them. The reverse
// is not required, so the test never expects different hashes; it checks instead that a set
// holding the original does not report a copy whose running flag or icon differs.
TEST(QuickReply, RemoteAppEqualityAndHash) {
  const RemoteApp a{"com.example.mail", "Mail", base::Bytes{1, 2, 3}, true};
  RemoteApp b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<RemoteApp>{}(a), std::hash<RemoteApp>{}(b));
  std::unordered_set<RemoteApp> set{a};
  b.running = false;
  EXPECT_NE(a, b);
  EXPECT_FALSE(set.contains(b));
  // Restores the copy first, so that the missing icon is the only difference being tested.
  b = a;
  b.icon.reset();
  EXPECT_NE(a, b);
  EXPECT_FALSE(set.contains(b));
  EXPECT_TRUE(set.contains(a));
}

}  // namespace
}  // namespace velorine::protocol
