/*
 * Checks the JSON form of client, server and transfer messages and the binary frame that carries a
 * server message. A message is an object with one known case key, and the value below it is an
 * object holding the fields, with unlabelled values under "_0". Tables of texts are decoded and
 * compared with expected values, sample messages are encoded and read back, and the last tests
 * follow the encoded text into a length-prefixed frame and through a connection. Several lists run
 * parallel to the declared order of the message variants, so a new or moved case must be entered
 * in each of them at the same position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/scripted_transport.h"
#include "protocol/client_message.h"
#include "protocol/coding.h"
#include "protocol/frame.h"
#include "protocol/message_sender.h"
#include "protocol/server_message.h"
#include "protocol/transfer_message.h"

namespace velorine::protocol {
namespace {

using base::Bytes;
using base::Uuid;

// The same UUID in both letter cases: decoding accepts either and encoding writes upper case, so
// tests read one form and expect the other.
constexpr std::string_view kLowerId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr std::string_view kUpperId = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";

Uuid id() { return *Uuid::parse(kUpperId); }

base::Expected<ClientMessage, DecodingError> decodeClient(std::string_view text) {
  return sharedDecoder().decode<ClientMessage>(text);
}

// Returns parsed JSON, so comparisons ignore key order and spacing. A failed encoding is recorded
// without stopping, because the fatal ASSERT macros cannot be used in a function that returns a
// value; "null" then stands in as parseable text.
Json encodeServer(const ServerMessage& message) {
  auto text = sharedEncoder().encode(message);
  EXPECT_TRUE(text.has_value());
  return Json::parse(text.value_or("null"));
}

// Steps over the single case key and collects the keys of the payload below it. Comparing the
// exact set shows that an absent optional leaves no key behind, which a lookup of its value might
// not tell apart from null.
std::set<std::string> payloadKeys(const Json& message) {
  std::set<std::string> keys;
  EXPECT_EQ(message.size(), 1u);
  for (const auto& [key, value] : message.begin().value().items()) keys.insert(key);
  return keys;
}

// ---- client messages -------------------------------------------------------------------------------------

struct ClientRow {
  std::string_view name;
  std::string_view json;
  std::optional<ClientMessage> expected;  // nothing: decoding must fail
};

// Unknown keys are ignored, but exactly one known case key must remain: ping beside pong decodes,
// because pong is no client case, while ping beside releaseAll fails. The payload must be an
// object even for a case without fields, so null, true and [] are refused there.
const std::vector<ClientRow>& clientRows() {
  using namespace client;
  // Numbers are judged by value and not by spelling: 36.0 and 3.6e1 both give key code 36, while
  // 36.5 fails. Limits follow the field width, so a key code ends at 65535, the modifiers at 255
  // and audioAck at 4294967295. Booleans are not taken from 1, and enum names must match in letter
  // case. The names and texts are views of string literals, which stay valid for the whole run.
  static const std::vector<ClientRow> rows = {
      // Payload objects: empty, extra keys, and every wrong kind.
      {"empty case", R"({"releaseAll":{}})", ReleaseAll{}},
      {"extra payload key ignored", R"({"releaseAll":{"x":1}})", ReleaseAll{}},
      {"payload null", R"({"releaseAll":null})", std::nullopt},
      {"payload boolean", R"({"releaseAll":true})", std::nullopt},
      {"payload array", R"({"releaseAll":[]})", std::nullopt},
      {"requestKeyFrame", R"({"requestKeyFrame":{}})", RequestKeyFrame{}},
      {"requestKeyFrame null", R"({"requestKeyFrame":null})", std::nullopt},
      // Case keys.
      {"integer float", R"({"ping":{"t":5,"u":1}})", Ping{5.0}},
      {"key of no case ignored", R"({"ping":{"t":5},"pong":{"t":5}})", Ping{5.0}},
      {"two case keys", R"({"ping":{"t":5},"releaseAll":{}})", std::nullopt},
      {"no key", R"({})", std::nullopt},
      {"case differs in letter case", R"({"Ping":{"t":5}})", std::nullopt},
      {"server case only", R"({"pong":{"t":1}})", std::nullopt},
      {"top level not an object", R"([{"ping":{"t":5}}])", std::nullopt},
      {"required key absent", R"({"ping":{}})", std::nullopt},
      {"required key null", R"({"ping":{"t":null}})", std::nullopt},
      {"not JSON", R"({"ping":{"t":5s}})", std::nullopt},
      {"empty payload", "", std::nullopt},
      {"text after the value", R"({"ping":{"t":5}} x)", std::nullopt},
      // Optional fields: absent and null both mean absent.
      {"hello without identity", R"({"hello":{"version":8,"deviceName":"Ada"}})",
       Hello{8, "Ada", std::nullopt, std::nullopt}},
      {"hello identity null", R"({"hello":{"version":8,"deviceName":"Ada","deviceID":null,"proof":null}})",
       Hello{8, "Ada", std::nullopt, std::nullopt}},
      {"hello with identity", R"({"hello":{"version":9,"deviceName":"Ada","deviceID":"D1","proof":"AQID"}})",
       Hello{9, "Ada", "D1", Bytes{1, 2, 3}}},
      {"hello without name", R"({"hello":{"version":8}})", std::nullopt},
      {"pair without code", R"({"pair":{"deviceName":"Ada"}})", Pair{"Ada", std::nullopt, std::nullopt}},
      {"shareHello proof not Base64", R"({"shareHello":{"version":8,"deviceID":"D1","proof":"A-B_"}})",
       std::nullopt},
      {"shareHello proof absent", R"({"shareHello":{"version":8,"deviceID":"D1"}})", std::nullopt},
      {"text plain", R"({"text":{"_0":"héllo"}})", Text{"héllo", std::nullopt}},
      {"text unguarded", R"({"text":{"_0":"a","onlyWhenUnlocked":false}})", Text{"a", false}},
      {"text guarded", R"({"text":{"_0":"a","onlyWhenUnlocked":true}})", Text{"a", true}},
      {"text flag not boolean", R"({"text":{"_0":"a","onlyWhenUnlocked":1}})", std::nullopt},
      {"moveTo without pencil", R"({"moveTo":{"x":0.5,"y":0.25}})", MoveTo{0.5, 0.25, std::nullopt}},
      {"moveTo pencil null", R"({"moveTo":{"x":0.5,"y":0.25,"pencil":null}})", MoveTo{0.5, 0.25, std::nullopt}},
      {"moveTo with pencil", R"({"moveTo":{"x":1,"y":0,"pencil":{"pressure":0.5,"tiltX":-1,"tiltY":2}}})",
       MoveTo{1, 0, PencilSample{0.5, -1, 2}}},
      {"moveTo pencil incomplete", R"({"moveTo":{"x":1,"y":0,"pencil":{"pressure":0.5}}})", std::nullopt},
      // Unlabelled values sit under "_0".
      {"bare boolean payload", R"({"clipboardWatch":true})", std::nullopt},
      {"boolean under _0", R"({"clipboardWatch":{"_0":true}})", ClipboardWatch{true}},
      {"audioEnabled", R"({"audioEnabled":{"_0":false}})", AudioEnabled{false}},
      // Integer widths.
      {"audioAck max", R"({"audioAck":{"_0":4294967295}})", AudioAck{4294967295u}},
      {"audioAck over", R"({"audioAck":{"_0":4294967296}})", std::nullopt},
      {"audioAck negative", R"({"audioAck":{"_0":-1}})", std::nullopt},
      {"frameAck", R"({"frameAck":{"seq":7}})", FrameAck{7}},
      {"frameAck fraction", R"({"frameAck":{"seq":7.5}})", std::nullopt},
      {"key max", R"({"key":{"code":65535,"down":true}})", Key{65535, true}},
      {"key over", R"({"key":{"code":65536,"down":true}})", std::nullopt},
      {"key negative", R"({"key":{"code":-1,"down":true}})", std::nullopt},
      {"key as 36.0", R"({"key":{"code":36.0,"down":false}})", Key{36, false}},
      {"key as 3.6e1", R"({"key":{"code":3.6e1,"down":false}})", Key{36, false}},
      {"key fraction", R"({"key":{"code":36.5,"down":false}})", std::nullopt},
      {"key down as 1", R"({"key":{"code":36,"down":1}})", std::nullopt},
      {"click count 2.0", R"({"click":{"button":"left","count":2.0}})", Click{MouseButton::left, 2}},
      {"click count 2.5", R"({"click":{"button":"left","count":2.5}})", std::nullopt},
      {"button name letter case", R"({"button":{"button":"Left","down":true}})", std::nullopt},
      {"button middle", R"({"button":{"button":"middle","down":true}})", Button{MouseButton::middle, true}},
      {"scroll", R"({"scroll":{"dx":-1.5,"dy":3,"phase":"ended"}})", Scroll{-1.5, 3, ScrollPhase::ended}},
      {"scroll unknown phase", R"({"scroll":{"dx":0,"dy":0,"phase":"momentum"}})", std::nullopt},
      {"shortcut", R"({"shortcut":{"code":12,"modifiers":9}})", Shortcut{12, KeyModifiers(9)}},
      {"shortcut modifiers over a byte", R"({"shortcut":{"code":12,"modifiers":256}})", std::nullopt},
      // UUIDs: either letter case in, upper case out (checked below).
      {"quick lower-case id", R"({"quick":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","command":{"action":{"_0":"playPause"}}}})",
       Quick{id(), quick::Action{QuickAction::playPause}}},
      {"quick id not a UUID", R"({"quick":{"id":"6ba7b810","command":{"screenshot":{}}}})", std::nullopt},
      {"dictate", R"({"dictate":{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","text":"merhaba"}})",
       Dictate{id(), "merhaba"}},
      // Nested variants fail the whole message.
      {"transfer offer", R"({"transfer":{"_0":{"offer":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"a.txt","size":3}}}})",
       Transfer{TransferOffer{id(), "a.txt", 3}}},
      {"transfer with two cases", R"({"transfer":{"_0":{"offer":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","name":"a","size":3},"cancel":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","reason":"x"}}}})",
       std::nullopt},
      {"clipboard items", R"({"clipboard":{"items":[{"text":{"_0":"hi"}},{"image":{"_0":"AAEC"}}]}})",
       Clipboard{{ClipboardText{"hi"}, ClipboardImage{Bytes{0, 1, 2}}}}},
      {"clipboard item not Base64", R"({"clipboard":{"items":[{"image":{"_0":"%%"}}]}})", std::nullopt},
      {"viewport", R"({"viewport":{"x":0.1,"y":0.2,"width":0.5,"height":0.5}})", Viewport{0.1, 0.2, 0.5, 0.5}},
      {"fitWindow", R"({"fitWindow":{"enabled":true,"width":390,"height":844}})", FitWindow{true, 390, 844}},
      {"privacy", R"({"privacy":{"enabled":true}})", Privacy{true}},
      {"unlock", R"({"unlock":{"password":"p\u00e4ss"}})", Unlock{"päss"}},
      {"requestFiles", R"({"requestFiles":{}})", RequestFiles{}},
      {"clipboardRequest", R"({"clipboardRequest":{}})", ClipboardRequest{}},
  };
  return rows;
}

TEST(ClientMessageTest, DecodingTable) {
  for (const auto& row : clientRows()) {
    SCOPED_TRACE(row.name);
    const auto decoded = decodeClient(row.json);
    if (row.expected) {
      // Must be fatal, since the next line reads the decoded value and there is none after a
      // failure.
      ASSERT_TRUE(decoded.hasValue()) << decoded.error();
      EXPECT_TRUE(*decoded == *row.expected) << "decoded as " << caseName(*decoded);
    } else {
      EXPECT_FALSE(decoded.hasValue()) << "decoded as " << caseName(*decoded);
    }
  }
}

TEST(ClientMessageTest, TwoCaseKeysAreDescribedAsTheWrongNumberOfKeys) {
  // The number of case keys is checked before the payload is read: the incomplete hello and the
  // malformed ids in the nested transfer would fail too, yet the error reported is the key count.
  // A key in the wrong letter case is unknown and so counts as no key. The nested row shows that
  // the inner error reaches the caller with its code intact.
  for (const auto* text : {R"({"ping":{"t":5},"releaseAll":{}})", "{}", R"({"Ping":{"t":5}})",
                           R"({"hello":{},"ping":{"t":5}})",
                           R"({"transfer":{"_0":{"ack":{"id":"x"},"offer":{"id":"x","name":"a","size":1}}}})"}) {
    const auto decoded = decodeClient(text);
    ASSERT_FALSE(decoded.hasValue()) << text;
    EXPECT_EQ(decoded.error().code, DecodingError::Code::invalidNumberOfKeys) << text;
    EXPECT_THAT(decoded.error().text, ::testing::HasSubstr(std::string(kInvalidNumberOfKeys))) << text;
  }
}

// One value of every case, as the phone would build it.
std::vector<ClientMessage> oneOfEachClientCase() {
  using namespace client;
  // The order is that of the variant's alternatives, because the tests below pair these values
  // with other lists by index. Optional fields are filled in, so that the round trip covers them
  // as well.
  return {Quick{id(), quick::Launch{"org.example.Editor"}},
          ShareHello{8, "D1", Bytes{9, 9}},
          ClipboardRequest{},
          ClipboardWatch{true},
          Transfer{TransferChunk{id(), 65536, Bytes{1, 2, 3}}},
          RequestFiles{},
          AudioEnabled{true},
          AudioAck{12},
          Hello{8, "Ada", "D1", Bytes{1}},
          Pair{"Ada", "P1", Bytes{2}},
          Viewport{0, 0, 1, 1},
          FrameAck{3},
          RequestKeyFrame{},
          MoveBy{-3, 4.5},
          MoveTo{0.5, 0.5, PencilSample{1, 0, 0}},
          Button{MouseButton::right, true},
          Click{MouseButton::left, 2},
          Scroll{0, -12, ScrollPhase::changed},
          Key{36, true},
          Shortcut{8, KeyModifiers::command | KeyModifiers::shift},
          Text{"satır\nikinci", true},
          Dictate{id(), "dikte"},
          ReleaseAll{},
          Ping{12.5},
          Privacy{false},
          Clipboard{{ClipboardText{"x"}}},
          FitWindow{false, 0, 0},
          Unlock{"secret"}};
}

TEST(ClientMessageTest, EveryCaseTravelsUnderItsNameAndReadsBack) {
  const std::vector<std::string_view> catalogue = {
      "quick",    "shareHello",      "clipboardRequest", "clipboardWatch", "transfer", "requestFiles", "audioEnabled",
      "audioAck", "hello",           "pair",             "viewport",       "frameAck", "requestKeyFrame", "moveBy",
      "moveTo",   "button",          "click",            "scroll",         "key",      "shortcut",     "text",
      "dictate",  "releaseAll",      "ping",             "privacy",        "clipboard", "fitWindow",   "unlock"};
  const auto messages = oneOfEachClientCase();
  ASSERT_EQ(messages.size(), catalogue.size());
  // Fails when the variant gains a case that the lists do not have, so a new message cannot go
  // untested.
  ASSERT_EQ(std::variant_size_v<ClientMessage>, catalogue.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(catalogue[i]);
    // Checked apart from the name, because a value in the wrong place would also shift the pairing
    // with the sender list of the next test.
    EXPECT_EQ(messages[i].index(), i) << "cases out of declared order";
    EXPECT_EQ(caseName(messages[i]), catalogue[i]);
    const auto text = sharedEncoder().encode(messages[i]);
    ASSERT_TRUE(text);
    const auto json = Json::parse(*text);
    // A round trip alone would still pass if encoder and decoder agreed on a wrong key, so the key
    // in the text is compared with the literal name first.
    ASSERT_TRUE(json.contains(std::string(catalogue[i]))) << *text;
    const auto decoded = decodeClient(*text);
    ASSERT_TRUE(decoded.hasValue()) << decoded.error();
    EXPECT_TRUE(*decoded == messages[i]) << *text;
  }
}

// Each string holds the letters of the connection kinds that may send the case at that position.
// The first entry, "CA", lets quick come from a client or an auxiliary connection but not from a
// pending one; ping has all three letters.
TEST(ClientMessageTest, SendersFollowTheCatalogue) {
  // P pending, C client, A auxiliary.
  const std::vector<std::string_view> senders = {
      "CA", "PC", "C", "C", "CA", "C", "C", "C", "PC", "PC", "C", "C", "C", "C",
      "C",  "C",  "C", "C", "C",  "C", "C", "C", "C",  "PCA", "C", "CA", "C", "C"};
  const auto messages = oneOfEachClientCase();
  ASSERT_EQ(senders.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(caseName(messages[i]));
    // Both directions are tested: a letter means the message must be allowed, and a missing letter
    // means it must be refused. A pending connection may therefore send only shareHello, hello,
    // pair and ping.
    EXPECT_EQ(allowedOn(messages[i], ConnectionKind::pending), senders[i].find('P') != std::string_view::npos);
    EXPECT_EQ(allowedOn(messages[i], ConnectionKind::client), senders[i].find('C') != std::string_view::npos);
    EXPECT_EQ(allowedOn(messages[i], ConnectionKind::auxiliary), senders[i].find('A') != std::string_view::npos);
  }
}

TEST(ClientMessageTest, AbsentOptionalsAreLeftOutWhenEncoded) {
  const ClientMessage hello = client::Hello{8, "Ada", std::nullopt, std::nullopt};
  // Compared as raw text, so this also pins the compact form with sorted keys: deviceName comes
  // before version although the struct lists version first.
  EXPECT_EQ(sharedEncoder().encode(hello), R"({"hello":{"deviceName":"Ada","version":8}})");
}

TEST(ClientMessageTest, DecodingFailuresCarryNoSecretText) {
  // The host logs only that a message was skipped, but the description must not become a way for
  // passwords, typed text or clipboard contents to reach a log either.
  constexpr std::string_view kSecret = "hunter2-Gizli";
  // Each text fails for a different reason: a second case key, a syntax error after the secret,
  // input that ends early, a wrong type or a bad id next to it, a bad or unknown clipboard item
  // after a good one. In the last row the secret is itself the wrong value, so an error that
  // quoted the offending value would expose it.
  const std::vector<std::string> broken = {
      R"({"unlock":{"password":"hunter2-Gizli"},"ping":{"t":1}})",
      R"({"unlock":{"password":"hunter2-Gizli", }})",
      R"({"unlock":{"password":"hunter2-Gizli")",
      R"({"text":{"_0":"hunter2-Gizli","onlyWhenUnlocked":"yes"}})",
      R"({"dictate":{"id":"nope","text":"hunter2-Gizli"}})",
      R"({"clipboard":{"items":[{"text":{"_0":"hunter2-Gizli"}},{"image":{"_0":"!!"}}]}})",
      R"({"clipboard":{"items":[{"text":{"_0":"hunter2-Gizli"}},{"sound":{"_0":"AA=="}}]}})",
      R"({"transfer":{"_0":{"chunk":{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","offset":"hunter2-Gizli","data":"AA=="}}}})",
  };
  for (const auto& text : broken) {
    const auto decoded = decodeClient(text);
    ASSERT_FALSE(decoded.hasValue()) << text;
    // Looks at the description only, since that is the part of the error that could carry input
    // text.
    EXPECT_EQ(decoded.error().text.find(kSecret), std::string::npos) << decoded.error();
  }
}

// ---- transfer messages -----------------------------------------------------------------------------------

TEST(TransferMessageTest, DecodingTable) {
  const std::string idText = "\"" + std::string(kLowerId) + "\"";
  // The search starts again from the beginning after each replacement and still ends, because the
  // inserted id does not contain the marker. The quotes are part of the insertion, so the
  // templates write @id without them.
  auto withId = [&](std::string text) {
    for (auto at = text.find("@id"); at != std::string::npos; at = text.find("@id")) text.replace(at, 3, idText);
    return text;
  };
  // Sizes and offsets are 64-bit: 10737418240 does not fit in 32 bits and must survive, while
  // 9223372036854775808 is one above the largest signed 64-bit value and must fail. Base64 needs
  // its padding, so "AQI" is refused where "AQID" gives three bytes. An id without hyphens is
  // refused too.
  const std::vector<std::pair<std::string, std::optional<TransferMessage>>> rows = {
      {withId(R"({"offer":{"id":@id,"name":"a.pdf","size":10737418240}})"), TransferOffer{id(), "a.pdf", 10737418240}},
      {withId(R"({"offer":{"id":@id,"name":"a","size":1,"x":2},"extra":{}})"), TransferOffer{id(), "a", 1}},
      {withId(R"({"offer":{"id":@id,"name":"a"}})"), std::nullopt},
      {withId(R"({"offer":{"id":@id,"name":"a","size":1},"ack":{"id":@id,"offset":0}})"), std::nullopt},
      {"{}", std::nullopt},
      {withId(R"({"other":{"id":@id}})"), std::nullopt},
      {withId(R"({"OFFER":{"id":@id,"name":"a","size":1}})"), std::nullopt},
      {withId(R"({"chunk":{"id":@id,"offset":0,"data":"AQID"}})"), TransferChunk{id(), 0, Bytes{1, 2, 3}}},
      {withId(R"({"chunk":{"id":@id,"offset":0,"data":"AQI"}})"), std::nullopt},
      {withId(R"({"finish":{"id":@id,"digest":"AAE="}})"), TransferFinish{id(), Bytes{0, 1}}},
      {withId(R"({"ack":{"id":@id,"offset":65536}})"), TransferAck{id(), 65536}},
      {withId(R"({"ack":{"id":@id,"offset":1.5}})"), std::nullopt},
      {withId(R"({"ack":{"id":@id,"offset":9223372036854775808}})"), std::nullopt},
      {withId(R"({"complete":{"id":@id}})"), TransferComplete{id()}},
      {R"({"complete":{"id":"6ba7b8109dad11d180b400c04fd430c8"}})", std::nullopt},
      {withId(R"({"cancel":{"id":@id,"reason":"İptal"}})"), TransferCancel{id(), "İptal"}},
      {withId(R"({"cancel":{"id":@id}})"), std::nullopt},
  };
  for (const auto& [json, expected] : rows) {
    SCOPED_TRACE(json);
    const auto decoded = sharedDecoder().decode<TransferMessage>(json);
    if (expected) {
      ASSERT_TRUE(decoded.hasValue()) << decoded.error();
      EXPECT_TRUE(*decoded == *expected);
      // The id has to be found whichever case the message holds. The texts carry the lower-case
      // form, so this also shows that ids compare by value.
      EXPECT_EQ(transferID(*decoded), id());
    } else {
      EXPECT_FALSE(decoded.hasValue());
    }
  }
}

TEST(TransferMessageTest, HostAcknowledgementIsNestedUnderTransferAndUnderscoreZero) {
  // The id is read from lower case and expected in upper case, so the encoder must format it anew
  // and not keep the text it came from. A transfer message is a variant inside a variant, hence
  // two case keys with "_0" between them.
  const ServerMessage ack = server::Transfer{TransferAck{*Uuid::parse(kLowerId), 65536}};
  EXPECT_EQ(encodeServer(ack),
            Json::parse(R"({"transfer":{"_0":{"ack":{"id":")" + std::string(kUpperId) + R"(","offset":65536}}}})"));
}

// ---- server messages -------------------------------------------------------------------------------------

TEST(ServerMessageTest, ClientAndAuxiliaryWelcomeHaveExactlyTheirKeys) {
  // The last field is left empty, and its key must then be missing altogether: the exact key set
  // would also catch a null.
  const auto client = encodeServer(server::Welcome{8, "Studio", 1512, 982, true, std::nullopt});
  EXPECT_EQ(payloadKeys(client),
            (std::set<std::string>{"version", "macName", "displayWidth", "displayHeight", "inputAllowed"}));
  EXPECT_EQ(client["welcome"]["version"], 8);

  // Zero is a real value for the display size and has to be written; only an empty optional is
  // left out.
  const auto auxiliary = encodeServer(server::Welcome{8, "Studio", 0, 0, true, true});
  EXPECT_EQ(auxiliary, Json::parse(R"({"welcome":{"version":8,"macName":"Studio","displayWidth":0,
                                       "displayHeight":0,"inputAllowed":true,"supportsSystemSleep":true}})"));
}

TEST(ServerMessageTest, StatusWithoutMessageHasOnlyItsTwoFlags) {
  EXPECT_EQ(payloadKeys(encodeServer(server::Status{false, true, std::nullopt})),
            (std::set<std::string>{"inputAllowed", "sharing"}));
  // The same two flags with a message add exactly one key, so the message is optional on its own
  // and does not depend on the flags.
  EXPECT_EQ(payloadKeys(encodeServer(server::Status{false, false, "Erişilebilirlik izni yok."})),
            (std::set<std::string>{"inputAllowed", "sharing", "message"}));
}

TEST(ServerMessageTest, ChallengeIsFortyFourBase64CharactersWithOnePad) {
  // Base64 turns 32 bytes into 44 characters: 30 bytes fill 40, and the last 2 bytes take three
  // characters and one pad. The bytes are random, so only the shape can be checked.
  const auto json = encodeServer(server::AuthenticationChallenge{base::secureRandomBytes(32)});
  EXPECT_EQ(payloadKeys(json), std::set<std::string>{"_0"});
  const auto text = json["authenticationChallenge"]["_0"].get<std::string>();
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  // 31 bytes would also give 44 characters, but with two pads; this line tells the two lengths
  // apart.
  EXPECT_NE(text[42], '=');
}

TEST(ServerMessageTest, MinimalHostInfoHasFourKeysWithEmptyLists) {
  // The two lists are left empty and must appear as [], unlike unset optional fields, which have
  // no key. A reader can then rely on both lists being present.
  server::HostInfo info;
  info.supportsGuardedText = true;
  info.dictationReceipts = true;
  const auto json = encodeServer(info);
  EXPECT_EQ(json, Json::parse(R"({"hostInfo":{"hosts":[],"wakeTargets":[],"supportsGuardedText":true,
                                  "dictationReceipts":true}})"));
}

TEST(ServerMessageTest, ExactTexts) {
  struct Row {
    ServerMessage message;
    std::string_view json;
  };
  // Fields of a case sit directly in its payload, while a case that wraps a single value puts it
  // under "_0", as transferStatus and edgeColors do. Colours are plain decimal numbers, so
  // 0xF8F8F8 appears as 16316664. Zero counts, empty lists and false are written out, and only the
  // two empty optionals of windowFit are missing. An empty quick reply is still an object.
  const std::vector<Row> rows = {
      {server::GuardedTextRejected{}, R"({"guardedTextRejected":{}})"},
      {server::Pong{12.5}, R"({"pong":{"t":12.5}})"},
      {server::TransferStatus{"Dosya seçimi iptal edildi."}, R"({"transferStatus":{"_0":"Dosya seçimi iptal edildi."}})"},
      {server::WindowFit{false, 0, 0, 0, 0, std::nullopt, std::nullopt},
       R"({"windowFit":{"active":false,"x":0,"y":0,"width":0,"height":0}})"},
      {server::CursorImage{Bytes{0x89, 0x50}, 1, 2.5, 16, 24},
       R"({"cursorImage":{"png":"iVA=","hotX":1,"hotY":2.5,"width":16,"height":24}})"},
      {server::Cursor{-0.25, 0.5, false}, R"({"cursor":{"x":-0.25,"y":0.5,"visible":false}})"},
      {server::ClipboardContent{{}, "Pano boş."}, R"({"clipboardContent":{"items":[],"message":"Pano boş."}})"},
      {server::ClipboardResult{0, "Reddedildi."}, R"({"clipboardResult":{"count":0,"message":"Reddedildi."}})"},
      {server::DisplayChanged{0, 0}, R"({"displayChanged":{"width":0,"height":0}})"},
      {server::EdgeColors{EdgeColors{1, 2, 3, 0xF8F8F8}},
       R"({"edgeColors":{"_0":{"top":1,"bottom":2,"left":3,"right":16316664}}})"},
      {server::Paired{"D1", Bytes{0xFF}}, R"({"paired":{"deviceID":"D1","key":"/w=="}})"},
      {server::DictationResult{id(), false},
       R"({"dictationResult":{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","accepted":false}})"},
      {server::Quick{id(), QuickReply{}}, R"({"quick":{"id":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","reply":{}}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(caseName(row.message));
    EXPECT_EQ(encodeServer(row.message), Json::parse(row.json));
  }
}

TEST(ServerMessageTest, TurkishTextIsWrittenAsUtf8NotEscaped) {
  // Compared as raw text, because parsing would turn an escaped character back into the same
  // letter and hide the difference.
  const auto text = sharedEncoder().encode(ServerMessage{server::Error{"Mac'te uzaktan kontrol kapalı."}});
  EXPECT_EQ(text, R"({"error":{"message":"Mac'te uzaktan kontrol kapalı."}})");
}

TEST(ServerMessageTest, ReadingBackFollowsTheScheme) {
  // A null optional reads as absent, just as for client messages.
  const auto lock = sharedDecoder().decode<ServerMessage>(R"({"lockState":{"locked":true,"message":null}})");
  ASSERT_TRUE(lock.hasValue()) << lock.error();
  EXPECT_TRUE((*lock == ServerMessage{server::LockState{true, std::nullopt}}));
  // The visible flag is missing here and is not optional, so there is no default to fall back on.
  EXPECT_FALSE(sharedDecoder().decode<ServerMessage>(R"({"cursor":{"x":0.5,"y":0.5}})").hasValue());
  EXPECT_FALSE(sharedDecoder()
                   .decode<ServerMessage>(R"({"welcome":{"version":8,"macName":"M","displayWidth":0,"displayHeight":0,
                                              "inputAllowed":true},"status":{"inputAllowed":true,"sharing":true}})")
                   .hasValue());
  // ping exists only as a client message; as a server message it has no known case key.
  EXPECT_FALSE(sharedDecoder().decode<ServerMessage>(R"({"ping":{"t":1}})").hasValue());
}

TEST(ServerMessageTest, CaseNamesAreTheCatalogue) {
  // The order matters: the names are compared with the variant's alternatives from first to last.
  const std::vector<std::string_view> catalogue = {
      "guardedTextRejected", "dictationResult", "displayChanged", "quick",     "clipboardContent", "transfer",
      "transferStatus",      "audio",           "audioState",     "authenticationChallenge", "welcome", "status",
      "pong",                "error",           "paired",         "cursor",    "cursorImage",      "hostInfo",
      "privacy",             "clipboardResult", "windowFit",      "edgeColors", "lockState"};
  ASSERT_EQ(std::variant_size_v<ServerMessage>, catalogue.size());
  // Expands over the indices of the variant and reads the static name of each alternative type, so
  // no message has to be built and no case can be passed over.
  auto nameAt = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<std::string_view>{std::variant_alternative_t<I, ServerMessage>::kName...};
  };
  EXPECT_EQ(nameAt(std::make_index_sequence<std::variant_size_v<ServerMessage>>{}), catalogue);
}

// ---- sending ---------------------------------------------------------------------------------------------

const Bytes kEmptyControlFrame = {0x00, 0x00, 0x00, 0x01, 0x01};

TEST(MessageSenderTest, FramesTheEncodedMessage) {
  const Bytes frame = encodeServerFrame(server::Pong{12.5});
  const std::string json = R"({"pong":{"t":12.5}})";
  // The text has 19 characters, so the length is 20 with the kind byte and fits in the last of the
  // four length bytes; a text of 255 characters or more would need the byte before it as well.
  Bytes expected = {0, 0, 0, static_cast<std::uint8_t>(json.size() + 1), 0x01};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(frame, expected);
}

// The text is written into the frame in place; the frame is still the header, the kind and the encoder's
// own text, whatever its length (one byte of length, several, a chunk's tens of kilobytes).
TEST(MessageSenderTest, FramesMessagesOfEveryLengthAsTheirEncodedText) {
  for (const std::size_t size : {0, 1, 200, 70'000}) {
    Bytes data(size);
    // Multiplying by 7 makes neighbouring bytes differ and runs through all 256 values before
    // repeating, so a lost or shifted block would show in the Base64 text.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    // The second message is made of quotes, which JSON escapes to two characters each: 70000 of
    // them become 140000 bytes. The length in the header must therefore come from the finished
    // text and not from the size of the field.
    const ServerMessage messages[] = {server::Transfer{TransferChunk{id(), 65536, data}},
                                      server::Transfer{TransferCancel{id(), std::string(size, '"')}}};
    for (const auto& message : messages) {
      const auto text = sharedEncoder().encode(message);
      ASSERT_TRUE(text);
      EXPECT_EQ(encodeServerFrame(message), makeFrame(FrameKind::control, base::asBytes(*text))) << size;
    }
  }
}

TEST(MessageSenderTest, AMessageThatCannotBeEncodedGoesOutAsTheEmptyControlFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  AudioFrame audio;
  // JSON has no form for infinity or NaN, so one such number, even deep inside an audio frame,
  // makes the whole message unencodable.
  audio.time = inf;
  const std::vector<ServerMessage> unencodable = {
      server::Pong{nan},
      server::Cursor{0.5, -inf, true},
      server::Welcome{8, "M", nan, 0, true, std::nullopt},
      server::Audio{audio},
  };
  for (const auto& message : unencodable) {
    SCOPED_TRACE(caseName(message));
    // Shows first that the encoder really refuses the message, so that the frame checked next can
    // only be the fallback. The caller gets a complete frame even then, never an empty buffer.
    EXPECT_FALSE(sharedEncoder().encode(message).has_value());
    EXPECT_EQ(encodeServerFrame(message), kEmptyControlFrame);
  }
}

TEST(MessageSenderTest, SendWritesTheFrameOnTheConnection) {
  base::ManualExecutor queue;
  auto transport = fakes::ScriptedTransport::create(queue);
  auto connection = FramedConnection::create(transport, queue);
  // The connection is started on its own queue, then the transport becomes ready and the queue is
  // drained, so that both sends below meet an open connection.
  queue.sync([&] { connection->start(); });
  transport->becomeReady();
  queue.runUntilIdle();

  send(*connection, server::Status{true, false, std::nullopt});
  send(*connection, server::Pong{std::numeric_limits<double>::infinity()});
  // The executor is driven by hand, so the queue is run until it is idle before the transport's
  // record is read.
  queue.runUntilIdle();

  // Must be fatal, as the lines below index into the list. The message that cannot be encoded
  // still takes its place in the order, as one frame of its own.
  ASSERT_EQ(transport->sent().size(), 2u);
  EXPECT_EQ(transport->sent()[0], encodeServerFrame(server::Status{true, false, std::nullopt}));
  EXPECT_EQ(transport->sent()[1], kEmptyControlFrame);
}

}  // namespace
}  // namespace velorine::protocol
