#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "protocol/coding.h"

namespace velorine::protocol {
namespace {

// A small variant with the shapes that occur in real messages: a case without fields, a case with a
// floating field, a case with optional fields, and one with every plain kind.
enum class Button { left, right };

struct Ping {
  static constexpr std::string_view kName = "ping";
  double t = 0;
  static constexpr auto kFields = std::make_tuple(field("t", &Ping::t));
};
struct ReleaseAll {
  static constexpr std::string_view kName = "releaseAll";
  static constexpr auto kFields = std::make_tuple();
};
struct Hello {
  static constexpr std::string_view kName = "hello";
  std::int64_t version = 0;
  std::optional<std::string> deviceID;
  std::optional<base::Bytes> proof;
  static constexpr auto kFields = std::make_tuple(field("version", &Hello::version), field("deviceID", &Hello::deviceID),
                                                  field("proof", &Hello::proof));
};
struct Everything {
  static constexpr std::string_view kName = "everything";
  std::string text;
  bool flag = false;
  std::uint16_t code = 0;
  std::uint8_t small = 0;
  std::uint32_t sequence = 0;
  base::Uuid id;
  base::Date when;
  Button button = Button::left;
  std::vector<std::string> list;
  std::map<std::uint16_t, std::string> legends;
  std::optional<double> maybe;
  std::string _0;
  static constexpr auto kFields = std::make_tuple(
      field("text", &Everything::text), field("flag", &Everything::flag), field("code", &Everything::code),
      field("small", &Everything::small), field("sequence", &Everything::sequence), field("id", &Everything::id),
      field("when", &Everything::when), field("button", &Everything::button), field("list", &Everything::list),
      field("legends", &Everything::legends), field("maybe", &Everything::maybe), field("_0", &Everything::_0));
};
struct KeyDown {
  static constexpr std::string_view kName = "key";
  std::uint16_t code = 0;
  static constexpr auto kFields = std::make_tuple(field("code", &KeyDown::code));
};

using Message = std::variant<Ping, ReleaseAll, Hello, Everything, KeyDown>;

}  // namespace

template <>
struct EnumNames<Button> {
  static constexpr std::array kNames{std::pair{Button::left, std::string_view("left")},
                                     std::pair{Button::right, std::string_view("right")}};
};

namespace {

base::Expected<Message, DecodingError> decode(std::string_view text) { return sharedDecoder().decode<Message>(text); }

using Code = DecodingError::Code;

Json encodeToJson(const Message& message) {
  auto text = sharedEncoder().encode(message);
  EXPECT_TRUE(text);
  return Json::parse(text.value_or("null"));
}

TEST(Coding, VariantDecodingTable) {
  constexpr const char* kKeys = "Invalid number of keys found, expected one.";
  struct Case {
    const char* json;
    int expectedIndex;         // -1: fails
    Code code = Code::notJson;  // of a failure
    const char* error = nullptr;
  };
  const Case cases[] = {
      {R"({"releaseAll":{}})", 1},
      {R"({"releaseAll":{"x":1}})", 1},
      {R"({"releaseAll":null})", -1, Code::typeMismatch},
      {R"({"releaseAll":true})", -1, Code::typeMismatch},
      {R"({"releaseAll":[]})", -1, Code::typeMismatch},
      {R"({"ping":{"t":5}})", 0},
      {R"({"ping":{"t":5,"u":1}})", 0},
      {R"({"ping":{"t":5},"pong":{"t":5}})", 0},
      {R"({"ping":{"t":5},"releaseAll":{}})", -1, Code::invalidNumberOfKeys, kKeys},
      // The keys are counted before any payload is read, so a broken payload does not change the reason.
      {R"({"ping":{},"releaseAll":{}})", -1, Code::invalidNumberOfKeys, kKeys},
      {R"({"hello":{"version":"8"},"ping":{"t":5}})", -1, Code::invalidNumberOfKeys, kKeys},
      {R"({})", -1, Code::invalidNumberOfKeys, kKeys},
      {R"({"Ping":{"t":5}})", -1, Code::invalidNumberOfKeys, kKeys},
      // A nested failure keeps its code and names its path.
      {R"({"ping":{}})", -1, Code::keyNotFound, "ping: key \"t\" not found"},
      {R"({"ping":{"t":null}})", -1, Code::valueNotFound, "ping: key \"t\" is null"},
      {R"({"ping":{"t":5s}})", -1, Code::notJson},
      {R"({"ping":{"t":"5"}})", -1, Code::typeMismatch, "ping: t: expected number, found string"},
      {R"({"ping":{"t":5}} x)", -1, Code::notJson},
      {R"({"ping":{"t":5})", -1, Code::notJson},
      {"", -1, Code::notJson},
      {"[]", -1, Code::typeMismatch},
      {R"("ping")", -1, Code::typeMismatch},
      {R"({"hello":{"version":8}})", 2},
      {R"({"hello":{"version":8,"deviceID":null,"proof":null}})", 2},
      {R"({"hello":{"version":8,"proof":"not base64!"}})", -1, Code::invalidValue},
      {R"({"hello":{"version":8,"deviceID":5}})", -1, Code::typeMismatch},
  };
  for (const auto& c : cases) {
    auto result = decode(c.json);
    if (c.expectedIndex < 0) {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error().code, c.code) << c.json << ": " << result.error();
      if (c.error) EXPECT_EQ(result.error().text, c.error) << c.json;
    } else {
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      EXPECT_EQ(static_cast<int>(result->index()), c.expectedIndex) << c.json;
    }
  }
  EXPECT_EQ(std::get<Ping>(*decode(R"({"ping":{"t":5,"u":1}})")).t, 5.0);
  auto hello = std::get<Hello>(*decode(R"({"hello":{"version":8,"deviceID":null,"proof":null}})"));
  EXPECT_FALSE(hello.deviceID);
  EXPECT_FALSE(hello.proof);
}

// A record whose one key is long enough to take the decoder's path for long strings.
struct LongKey {
  std::string value;
  static constexpr auto kFields =
      std::make_tuple(field("a-key-long-enough-to-be-taken-from-the-text-without-the-lexer-0123456789", &LongKey::value));
};

// Long plain strings skip the library's lexer; every text must still decode to what the library reads, and
// every text the library refuses must still be refused, whichever string is long.
TEST(Coding, LongStringsDecodeAndAreRefusedAsTheLibraryDoes) {
  const std::string l(100, 'L');
  const std::string m = std::string(63, 'M');  // one byte short of a long string
  const std::string n = std::string(64, 'N');  // just long enough
  struct Case {
    std::string json;
    bool accepted;
  };
  const Case cases[] = {
      {"[\"" + l + "\"]", true},
      {"[\"" + l + "\",\"short\",\"" + n + "\",\"" + m + "\",\"\"]", true},
      {" [ \"" + l + "\" ] ", true},
      {"[\"" + l + "\\\"" + l + "\"]", true},      // an escaped quote in the middle
      {"[\"" + l + "\\\\\"]", true},               // ends with an escaped backslash
      {"[\"" + l + "\\u0041\\n\"]", true},         // escapes after a plain run
      {"[\"\xc3\xa9" + l + "\"]", true},           // UTF-8 before a plain run
      {"[\"" + l + "\x7f\"]", true},               // DEL is allowed in a string
      {"[\"" + l + "\t\"]", false},                // a raw control character
      {"[\"" + l + "\xff\"]", false},              // not UTF-8
      {"[\"" + l + "\\x\"]", false},               // an escape JSON does not have
      {"[\"" + l + "]", false},                    // never closed
      {"[\"" + l, false},
      {"[\"" + l + "\" \"" + l + "\"]", false},    // no comma
      {"[x\"" + l + "\"]", false},
      {"[1\"" + l + "\"]", false},
      {"\"" + l + "\"]", false},
      {"[\"" + l + "\"]\"" + l + "\"", false},     // a second text after the first
      {"[\"" + l + "\":\"" + l + "\"]", false},    // a key in an array
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40) + "... (" + std::to_string(c.json.size()) + " bytes)");
    ASSERT_EQ(Json::accept(c.json), c.accepted);
    const auto result = sharedDecoder().decode<std::vector<std::string>>(c.json);
    if (!c.accepted) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, Code::notJson);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, Json::parse(c.json).get<std::vector<std::string>>());
  }

  const std::string keyed = "{\"x\":\"" + m + "\",\"a-key-long-enough-to-be-taken-from-the-text-without-the-lexer-0123456789\":\"" + l + "\",\"y\":[\"" + n + "\"]}";
  const auto record = sharedDecoder().decode<LongKey>(keyed);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->value, l);
}

// Any document, given to the encoder as it stands, to compare its text with the library's own.
struct RawJson {
  Json value;
};

}  // namespace

template <>
struct Codec<RawJson> {
  static void encode(const RawJson& raw, Json& out) { out = raw.value; }
};

namespace {

std::string libraryDump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strings that need no escape are copied whole by the encoder; its text must still be the library's, byte for
// byte, whatever the string holds and wherever the first byte that needs care falls (inside or at the end of
// an eight-byte word, or just past the end of a long run).
TEST(Coding, EncoderWritesWhatTheLibraryDumps) {
  const std::string base64 = "QUJD/+9=" + std::string(93, 'x');
  std::vector<std::string> strings = {
      "", "a", "1234567", "12345678", "123456789", base64, std::string(64, 'Z'), "with space ~ and DEL \x7f\x7f",
      "\x7f", "caf\xc3\xa9", "\xe2\x82\xac euro", "\xf0\x9f\x98\x80",
  };
  // One byte that needs care, at every place of a word and of a long string.
  const char* specials[] = {"\"", "\\", "\n", "\t", "\b", "\f", "\r", "\x01", "\x1f", "\xc3\xa9", "\xff", "\x80", "\xc3", "\xe2\x82"};
  for (const char* special : specials) {
    for (const std::size_t at : {0, 1, 7, 8, 9, 15, 16, 63, 64, 100}) {
      std::string text = base64.substr(0, 100);
      text.insert(at, special);
      strings.push_back(text);
    }
  }
  for (const auto& text : strings) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Json documents[] = {
        Json(text),
        Json::object({{text, text}, {"n", 1}}),
        Json::array({text, -1, 2.5, 1e300, -0.0, true, false, nullptr, Json::object(), Json::array(),
                     Json::object({{"k", Json::array({text, std::uint64_t{18446744073709551615u}})}})}),
    };
    for (const auto& json : documents) {
      EXPECT_EQ(sharedEncoder().encode(RawJson{json}), libraryDump(json));
      base::Bytes frame = {0xAB};  // what came before the text stays
      ASSERT_TRUE(sharedEncoder().encodeAppending(RawJson{json}, frame));
      EXPECT_EQ(std::string(frame.begin(), frame.end()), "\xAB" + libraryDump(json));
    }
  }
}

// The same over many strings drawn from plain characters and the bytes that need care, of every length up to
// a few words past the long-string size.
TEST(Coding, EncoderMatchesTheLibraryOnRandomStrings) {
  const std::string alphabet = std::string(40, 'A') + "+/=09 ~\x7f\"\\\n\x01\x1f\xc3\xa9\xe2\x82\xac\xff\x80\xf0\x9f";
  std::mt19937 random(27);
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 120, ' ');
    // Mostly plain, so that a special byte falls at a random place of a long plain run.
    const bool plainRun = round % 2 == 0;
    for (auto& c : text) c = plainRun && random() % 64 != 0 ? 'B' : alphabet[random() % alphabet.size()];
    const Json json = Json::object({{text, Json::array({text, round})}});
    ASSERT_EQ(sharedEncoder().encode(RawJson{json}), libraryDump(json)) << ::testing::PrintToString(text);
  }
}

TEST(Coding, IntegerNotationsAndRanges) {
  struct Case {
    const char* number;
    std::optional<std::uint16_t> expected;
    Code code = Code::invalidValue;  // of a failure
  };
  const Case cases[] = {
      {"36", 36},        {"36.0", 36},     {"3.6e1", 36},          {"360e-1", 36},
      {"0", 0},          {"-0", 0},        {"65535", 65535},       {"36.5", {}},
      {"-1", {}},        {"65536", {}},    {"6.5536e4", {}},       {"1e400", {}, Code::notJson},
      {"true", {}, Code::typeMismatch},    {"\"36\"", {}, Code::typeMismatch},
      {"null", {}, Code::valueNotFound},
      // Read from the text, not from a double that rounds the fraction away.
      {"36.00000000000000001", {}}, {"36.0000000000000000", 36}, {"0.0", 0}, {"-0.0", {}}, {"0e9", 0},
      {"655.35e2", 65535}, {"65535.000000000000001", {}}, {"-0.5", {}}, {"1e-400", {}}, {"-1e-400", {}},
  };
  for (const auto& c : cases) {
    auto result = decode(std::string(R"({"key":{"code":)") + c.number + "}}");
    if (c.expected) {
      ASSERT_TRUE(result) << c.number << ": " << result.error();
      EXPECT_EQ(std::get<KeyDown>(*result).code, *c.expected) << c.number;
    } else {
      ASSERT_FALSE(result) << c.number;
      EXPECT_EQ(result.error().code, c.code) << c.number << ": " << result.error();
    }
  }
}

TEST(Coding, SixtyFourBitIntegerBounds) {
  struct Case {
    const char* number;
    bool accepted;
  };
  const Case cases[] = {{"9223372036854775807", true},    {"-9223372036854775808", true},
                        {"9223372036854775808", false},   {"-9223372036854775809", false},
                        {"9.223372036854775807e18", true}, {"9.223372036854775808e18", false},
                        {"-9.223372036854775808e18", true}, {"-9.223372036854775809e18", false},
                        {"18446744073709551616", false},  {"1.5", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(decode(std::string(R"({"hello":{"version":)") + c.number + "}}").hasValue(), c.accepted) << c.number;
  }
}

// A double cannot tell these apart from their neighbours; the text can.
TEST(Coding, WholeNumbersInAnyNotationKeepTheirExactValue) {
  struct Case {
    const char* number;
    std::int64_t expected;
  };
  const Case cases[] = {{"9007199254740993.0", 9007199254740993}, {"9007199254740993e0", 9007199254740993},
                        {"-9.223372036854775808e18", std::numeric_limits<std::int64_t>::min()},
                        {"90071992547409930e-1", 9007199254740993}};
  for (const auto& c : cases) {
    auto result = decode(std::string(R"({"hello":{"version":)") + c.number + "}}");
    ASSERT_TRUE(result) << c.number << ": " << result.error();
    EXPECT_EQ(std::get<Hello>(*result).version, c.expected) << c.number;
  }
  // An unsigned 32-bit field refuses a fraction the double would have rounded away.
  const std::string everything = R"({"everything":{"text":"","flag":true,"code":1,"small":2,"when":1,)"
                                 R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","button":"left","list":[],)"
                                 R"("legends":[],"_0":"x","sequence":)";
  EXPECT_TRUE(decode(everything + "4294967295}}"));
  EXPECT_FALSE(decode(everything + "4294967295.00000001}}"));
}

TEST(Coding, FloatingFieldsReadWholeNumbersAndKeepNegativeZero) {
  const std::pair<const char*, double> cases[] = {
      {"3.0", 3.0},     {"1e18", 1e18},
      {"1e300", 1e300}, {"0.5", 0.5},
      // Rounded to the nearest double, as any floating value is.
      {"9007199254740993.0", 9007199254740992.0}, {"18446744073709551617", 1.8446744073709552e19},
      {"4294967295.00000001", 4294967295.0}};
  for (const auto& [text, expected] : cases) {
    auto result = decode(std::string(R"({"ping":{"t":)") + text + "}}");
    ASSERT_TRUE(result) << text << ": " << result.error();
    EXPECT_EQ(std::get<Ping>(*result).t, expected) << text;
  }
  auto zero = decode(R"({"ping":{"t":-0.0}})");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(std::signbit(std::get<Ping>(*zero).t));
}

TEST(Coding, NulByteAnywhereRefusesThePayload) {
  using namespace std::string_literals;
  for (const auto& text : {R"({"releaseAll":{}})"s + '\0' + "garbage", R"({"releaseAll":{}})"s + '\0',
                           '\0' + R"({"releaseAll":{}})"s, R"({"ping":{"t":5)"s + '\0' + "}}"}) {
    auto result = decode(text);
    ASSERT_FALSE(result) << text.size();
    EXPECT_EQ(result.error(), (DecodingError{Code::notJson, "payload holds a NUL byte"}));
  }
  // Escaped, it is an ordinary character of a string.
  EXPECT_TRUE(decode(R"({"hello":{"version":8,"deviceID":"a\u0000b"}})"));
}

TEST(Coding, ElementCountIsBounded) {
  // Every value and every key counts; the payload's own object, case key and field cost 4 more.
  auto withElements = [](std::size_t count, const char* element) {
    std::string text = R"({"ping":{"t":5,"x":[)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? element : std::string(",") + element;
    return text + "]}}";
  };
  const std::size_t room = JsonDecoder::kMaxElements - 6;  // outer object, "ping", its object, "t", 5, "x"
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"numbers at the bound", withElements(room - 1, "1"), true},
      {"numbers past the bound", withElements(room, "1"), false},
      {"empty objects past the bound", withElements(room, "{}"), false},
      {"keys count too", withElements(room / 2, R"({"k":1})"), false},
      {"a flood of empty objects", withElements(5'000'000, "{}"), false},
  };
  for (const auto& c : cases) {
    auto result = decode(c.text);
    EXPECT_EQ(result.hasValue(), c.accepted) << c.name;
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), (DecodingError{Code::notJson, "JSON holds too many elements"})) << c.name;
    }
  }
  // A long string is one element, whatever its size.
  EXPECT_TRUE(decode(R"({"ping":{"t":5,"x":")" + std::string(4'000'000, 'a') + R"("}})"));
}

TEST(Coding, BooleansOnlyAsTrueOrFalse) {
  const std::string base = R"({"everything":{"text":"","code":1,"small":2,"sequence":3,)"
                           R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","when":1.5,"button":"left","list":[],)"
                           R"("legends":[],"_0":"x","flag":)";
  EXPECT_TRUE(decode(base + "true}}"));
  EXPECT_FALSE(decode(base + "1}}"));
  EXPECT_FALSE(decode(base + "\"true\"}}"));
}

TEST(Coding, EveryPlainKindRoundTripsAndUsesItsWrittenForm) {
  Everything e;
  e.text = "Çalışma alanı \"tırnak\"";
  e.flag = true;
  e.code = 65535;
  e.small = 255;
  e.sequence = 4294967295u;
  e.id = *base::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  e.when = base::Date{787000.25};
  e.button = Button::right;
  e.list = {"a", "b"};
  e.legends = {{12, "q"}, {0, "a"}};
  e._0 = "unlabelled";
  const Json json = encodeToJson(e);
  const Json& payload = json.at("everything");
  EXPECT_EQ(payload.at("id"), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(payload.at("button"), "right");
  EXPECT_EQ(payload.at("legends"), Json::parse(R"([0,"a",12,"q"])"));
  EXPECT_EQ(payload.at("when"), 787000.25);
  EXPECT_FALSE(payload.contains("maybe")) << "absent optionals are left out, never null";
  EXPECT_TRUE(payload.contains("_0"));

  auto text = sharedEncoder().encode(Message{e});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Json::parse(*text).dump()) << "compact output";
  EXPECT_NE(text->find("Çalışma"), std::string::npos) << "non-ASCII written directly as UTF-8";
  auto back = decode(*text);
  ASSERT_TRUE(back) << back.error();
  const auto& d = std::get<Everything>(*back);
  EXPECT_EQ(d.text, e.text);
  EXPECT_EQ(d.sequence, e.sequence);
  EXPECT_EQ(d.id, e.id);
  EXPECT_EQ(d.when, e.when);
  EXPECT_EQ(d.button, e.button);
  EXPECT_EQ(d.legends, e.legends);
  EXPECT_EQ(d.list, e.list);
}

TEST(Coding, CaseWithoutFieldsIsItsNameOverTheEmptyObject) {
  EXPECT_EQ(sharedEncoder().encode(Message{ReleaseAll{}}), R"({"releaseAll":{}})");
}

TEST(Coding, EncodingFailsOnlyForNonFiniteNumbers) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(sharedEncoder().encode(Message{Ping{bad}}));
  }
  EXPECT_EQ(sharedEncoder().encode(Message{Ping{12.5}}), R"({"ping":{"t":12.5}})");
  // Floating values read back to exactly the same double.
  for (double v : {0.1, 1.0 / 3.0, 1e-300, 1.7976931348623157e308, -2.5e-7}) {
    auto text = sharedEncoder().encode(Message{Ping{v}});
    ASSERT_TRUE(text);
    EXPECT_EQ(std::get<Ping>(*decode(*text)).t, v) << *text;
  }
}

TEST(Coding, UnknownEnumerationNameAndBadUuidFail) {
  const std::string base = R"({"everything":{"text":"","flag":true,"code":1,"small":2,"sequence":3,"when":1,)"
                           R"("list":[],"legends":[],"_0":"x",)";
  EXPECT_TRUE(decode(base + R"("button":"left","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})"));
  EXPECT_FALSE(decode(base + R"("button":"Left","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})"));
  EXPECT_FALSE(decode(base + R"("button":"left","id":"0F8FAD5BD9CB469FA16570867728950E"}})"));
  EXPECT_FALSE(decode(base + R"("button":"left","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","legends":[1]}})"));
}

TEST(Coding, DeepNestingIsRefusedWithoutCrashing) {
  std::string deep = R"({"ping":{"t":5,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}}";
  EXPECT_FALSE(decode(deep));
  // Brackets inside strings do not count.
  std::string quoted = R"({"ping":{"t":5,"x":")" + std::string(1000, '[') + R"("}})";
  EXPECT_TRUE(decode(quoted));
}

// Numbers must not follow the process locale: a Turkish locale writes decimals with a comma.
TEST(Coding, NumbersIgnoreTheProcessLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    if (std::getenv("CI")) FAIL() << "the tr_TR.UTF-8 locale is missing";
    GTEST_SKIP() << "the tr_TR.UTF-8 locale is not installed";
  }
  auto text = sharedEncoder().encode(Message{Ping{12.5}});
  auto back = decode(R"({"ping":{"t":0.25}})");
  auto whole = decode(R"({"key":{"code":36.0}})");
  auto fraction = decode(R"({"key":{"code":36.5}})");
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(text, R"({"ping":{"t":12.5}})");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Ping>(*back).t, 0.25);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::get<KeyDown>(*whole).code, 36);
  EXPECT_FALSE(fraction);
}

TEST(Coding, SharedCodersAreUsableFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&failures, i] {
      for (int n = 0; n < 200; ++n) {
        auto text = sharedEncoder().encode(Message{Ping{i + n * 0.5}});
        if (!text) {
          ++failures;
          continue;
        }
        auto back = sharedDecoder().decode<Message>(*text);
        if (!back || std::get<Ping>(*back).t != i + n * 0.5) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velorine::protocol
