/*
 * Checks the JSON form of clipboard items, pencil samples, mouse buttons, scroll phases and key
 * modifiers. InputRecord and PointerMove are small local carriers that place some of these values
 * inside a larger object, which shows how required and optional members behave. Most tests run a
 * table of JSON texts through decode and compare each result with an expected value or an expected
 * failure, while others compare the encoder's output with exact text. The last test changes the
 * process-wide locale, and must put it back before it asserts anything about the results.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "protocol/coding.h"
#include "protocol/input_payloads.h"

namespace velorine::protocol {
namespace {

// The shapes in which these values reach the host: a shortcut with its modifiers, a button and a scroll
// phase inside a record, a pointer move with an optional pencil sample, a clipboard as a list.
struct InputRecord {
  std::uint16_t key = 0;
  KeyModifiers modifiers;
  // Pairs each JSON name with its member, which lets the shared encoder and decoder handle this
  // local type. Members are written in this order, and the exact-text comparisons below rely on
  // it.
  static constexpr auto kFields =
      std::make_tuple(field("key", &InputRecord::key), field("modifiers", &InputRecord::modifiers));
};

struct PointerMove {
  double x = 0;
  double y = 0;
  // The optional makes the member omissible: absent and null both decode to no sample, and no
  // sample writes no member.
  std::optional<PencilSample> pencil;
  static constexpr auto kFields = std::make_tuple(field("x", &PointerMove::x), field("y", &PointerMove::y),
                                                  field("pencil", &PointerMove::pencil));
};

// The target type is named at the call. A failure is returned inside the Expected, so rows of bad
// input can be checked without exceptions.
template <class T>
base::Expected<T, DecodingError> decode(std::string_view text) {
  return sharedDecoder().decode<T>(text);
}

TEST(ClipboardItem, DecodingTable) {
  struct Case {
    const char* json;
    std::optional<ClipboardItem> expected;  // none: fails
    // Left null where failing is enough; set where the exact wording of the error matters.
    const char* error = nullptr;
  };
  // Exactly one known case key must be present. Unknown keys aren't counted, so "html" beside
  // "text" is accepted, while "Text" alone counts as no key at all because names are
  // case-sensitive. The value must sit under "_0" with the right type. Base64 must be complete:
  // the twelve characters of iVBORw0KGgo= give eight bytes, but the same text without its "=" or
  // with a space inside is refused.
  const Case cases[] = {
      {R"({"text":{"_0":""}})", ClipboardText{""}},
      {R"({"text":{"_0":"Günaydın, “dünya”"}})", ClipboardText{"Günaydın, “dünya”"}},
      {R"({"text":{"_0":"a","extra":1}})", ClipboardText{"a"}},
      {R"({"text":{"_0":"a"},"html":"<b>a</b>"})", ClipboardText{"a"}},
      {R"({"image":{"_0":"iVBORw0KGgo="}})", ClipboardImage{{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}}},
      {R"({"image":{"_0":""}})", ClipboardImage{}},
      {R"({"text":{"_0":"a"},"image":{"_0":""}})", std::nullopt, "Invalid number of keys found, expected one."},
      {R"({})", std::nullopt, "Invalid number of keys found, expected one."},
      {R"({"Text":{"_0":"a"}})", std::nullopt, "Invalid number of keys found, expected one."},
      {R"({"image":{"_0":"not base64!"}})", std::nullopt},
      {R"({"image":{"_0":"iVBORw0KGgo"}})", std::nullopt},  // padding missing
      {R"({"image":{"_0":"iVBO Rw0KGgo="}})", std::nullopt},
      {R"({"image":{"_0":[137,80]}})", std::nullopt},
      {R"({"text":{"_0":5}})", std::nullopt},
      {R"({"text":{"_0":null}})", std::nullopt},
      {R"({"text":{}})", std::nullopt},
      {R"({"text":"a"})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"({"text":{"value":"a"}})", std::nullopt},
      {R"(["text","a"])", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decode<ClipboardItem>(c.json);
    if (!c.expected) {
      EXPECT_FALSE(result) << c.json;
      // EXPECT_FALSE doesn't end the test, so the error is read only once the decoding is known to
      // have failed.
      if (!result && c.error) EXPECT_EQ(result.error().text, c.error) << c.json;
    } else {
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      // The comparison covers the case as well as its value: an empty text and an empty image are
      // different items.
      EXPECT_EQ(*result, *c.expected) << c.json;
    }
  }
}

TEST(ClipboardItem, EncodesAsOneCaseKeyOverItsUnlabelledValue) {
  // Exact text is compared, so non-ASCII letters and curly quotes must be written directly and not
  // as escapes.
  EXPECT_EQ(sharedEncoder().encode(ClipboardItem{ClipboardText{"Şeker “tırnak”"}}),
            R"({"text":{"_0":"Şeker “tırnak”"}})");
  // Four bytes fill one group of three and leave one byte over, hence the two "=". The byte 0xFF
  // brings in "/", which pins the standard alphabet rather than the URL-safe one.
  EXPECT_EQ(sharedEncoder().encode(ClipboardItem{ClipboardImage{{0x00, 0x01, 0x02, 0xFF}}}),
            R"({"image":{"_0":"AAEC/w=="}})");
  EXPECT_EQ(sharedEncoder().encode(ClipboardItem{ClipboardText{}}), R"({"text":{"_0":""}})");
}

TEST(ClipboardItem, AClipboardKeepsItsOrderAndOneBadItemFailsTheWhole) {
  // Three bytes make one full Base64 group, so {1, 2, 3} becomes "AQID" without padding.
  const std::vector<ClipboardItem> items{ClipboardImage{{1, 2, 3}}, ClipboardText{"ikinci"}, ClipboardText{"üçüncü"}};
  auto text = sharedEncoder().encode(items);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"image":{"_0":"AQID"}},{"text":{"_0":"ikinci"}},{"text":{"_0":"üçüncü"}}])");
  auto back = decode<std::vector<ClipboardItem>>(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, items);

  // The first item is valid in both lists, so passing means that no partial list is returned.
  EXPECT_FALSE(decode<std::vector<ClipboardItem>>(R"([{"text":{"_0":"a"}},{"image":{"_0":"***"}}])"));
  EXPECT_FALSE(decode<std::vector<ClipboardItem>>(R"([{"text":{"_0":"a"}},{}])"));
  // A single item isn't accepted in place of a list of one.
  EXPECT_FALSE(decode<std::vector<ClipboardItem>>(R"({"text":{"_0":"a"}})"));
}

TEST(PencilSample, DecodingTable) {
  struct Case {
    const char* json;
    std::optional<PencilSample> expected;
  };
  // Integer and exponent spellings are both read as doubles. Each member is required and must be a
  // number, so null, true and "0.5" fail. 1e400 is beyond the range of a double and is refused
  // rather than turned into infinity, and NaN isn't valid JSON.
  const Case cases[] = {
      {R"({"pressure":0.5,"tiltX":-0.25,"tiltY":0.75})", PencilSample{0.5, -0.25, 0.75}},
      {R"({"tiltY":0.75,"pressure":0.5,"tiltX":-0.25})", PencilSample{0.5, -0.25, 0.75}},
      // Values outside the useful range are passed on; the input sink clamps them.
      {R"({"pressure":1,"tiltX":0,"tiltY":2.5})", PencilSample{1, 0, 2.5}},
      {R"({"pressure":3e-1,"tiltX":-1E0,"tiltY":0,"azimuth":1.2})", PencilSample{0.3, -1, 0}},
      {R"({"pressure":0.5,"tiltX":0})", std::nullopt},
      {R"({"pressure":0.5,"tiltX":0,"tiltY":null})", std::nullopt},
      {R"({"pressure":"0.5","tiltX":0,"tiltY":0})", std::nullopt},
      {R"({"pressure":true,"tiltX":0,"tiltY":0})", std::nullopt},
      {R"({"pressure":1e400,"tiltX":0,"tiltY":0})", std::nullopt},
      {R"({"pressure":NaN,"tiltX":0,"tiltY":0})", std::nullopt},
      {R"([0.5,0,0])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = decode<PencilSample>(c.json);
    if (!c.expected) {
      EXPECT_FALSE(result) << c.json;
    } else {
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      // There is no tolerance here: 3e-1 has to parse to the very same double as the literal 0.3.
      EXPECT_EQ(*result, *c.expected) << c.json;
    }
  }
}

TEST(PencilSample, IsLeftOutOfAPointerMoveWhenAbsentAndRoundTripsExactly) {
  EXPECT_EQ(sharedEncoder().encode(PointerMove{0.25, 0.5, std::nullopt}), R"({"x":0.25,"y":0.5})");
  auto plain = decode<PointerMove>(R"({"x":0.25,"y":0.5,"pencil":null})");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->pencil);
  // A pencil that is present but incomplete, here without tiltY, fails the whole move instead of
  // being treated as absent.
  EXPECT_FALSE(decode<PointerMove>(R"({"x":0.25,"y":0.5,"pencil":{"pressure":1,"tiltX":0}})"));

  // None of these values has an exact binary form. They come back equal only if the encoder writes
  // enough digits, up to 17 significant ones, to identify the double.
  const PencilSample sample{1.0 / 3.0, -0.1, 1e-9};
  auto text = sharedEncoder().encode(PointerMove{0.1, 0.2, sample});
  ASSERT_TRUE(text);
  auto back = decode<PointerMove>(*text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->pencil);
  EXPECT_EQ(*back->pencil, sample) << *text;
  // A sample that cannot be written makes the whole message fail rather than go out half-written.
  EXPECT_FALSE(sharedEncoder().encode(PointerMove{0.1, 0.2, PencilSample{std::nan(""), 0, 0}}));
}

TEST(NamedValues, MouseButtonAndScrollPhaseAcceptExactlyTheirNames) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // Names must match exactly, including case and the absence of spaces, and only a JSON string
  // will do: a number, null or an object keyed by the name is refused.
  const Case buttons[] = {{R"("left")", true},  {R"("right")", true}, {R"("middle")", true}, {R"("Left")", false},
                          {R"("LEFT")", false}, {R"(" left")", false}, {R"("")", false},      {R"("center")", false},
                          {"0", false},         {"null", false},      {R"({"left":{}})", false}};
  for (const auto& c : buttons) {
    auto result = decode<MouseButton>(c.json);
    EXPECT_EQ(result.hasValue(), c.accepted) << c.json;
    if (result) EXPECT_EQ(sharedEncoder().encode(*result), c.json) << "written back as its name";
  }
  const Case phases[] = {{R"("began")", true},   {R"("changed")", true}, {R"("ended")", true},
                         {R"("Began")", false},  {R"("end")", false},    {R"("cancelled")", false},
                         {R"("changed ")", false}, {"2", false}};
  for (const auto& c : phases) {
    auto result = decode<ScrollPhase>(c.json);
    EXPECT_EQ(result.hasValue(), c.accepted) << c.json;
    if (result) EXPECT_EQ(sharedEncoder().encode(*result), c.json) << "written back as its name";
  }
  // These helpers work on the bare name without JSON quotes, and an unknown name gives nullopt.
  EXPECT_EQ(enumFromName<MouseButton>("middle"), MouseButton::middle);
  EXPECT_EQ(enumFromName<MouseButton>("Middle"), std::nullopt);
  EXPECT_EQ(enumName(ScrollPhase::ended), "ended");
}

TEST(KeyModifiers, DecodesFromOneUnsignedByte) {
  struct Case {
    const char* number;
    // An empty optional, written {} in the rows, means that decoding must fail; it is distinct
    // from the valid value 0.
    std::optional<std::uint8_t> expected;
  };
  // The value must be a whole number from 0 to 255 in whatever spelling: 8.0 is 8 and 1e1 is 10,
  // while 256 and 1e3 are too large.
  const Case cases[] = {
      {"9", 9},      {"0", 0},     {"255", 255}, {"16", 16},    {"8.0", 8},     {"1e1", 10},
      {"256", {}},   {"-1", {}},   {"1.5", {}},  {"\"8\"", {}}, {"true", {}},   {"null", {}},
      {"[1,8]", {}}, {"1e3", {}},
  };
  for (const auto& c : cases) {
    // The text is inserted without quotes, so a row can hold any kind of JSON value and not just a
    // number.
    auto result = decode<InputRecord>(std::string(R"({"key":12,"modifiers":)") + c.number + "}");
    if (c.expected) {
      ASSERT_TRUE(result) << c.number << ": " << result.error();
      EXPECT_EQ(result->modifiers.rawValue(), *c.expected) << c.number;
    } else {
      EXPECT_FALSE(result) << c.number;
    }
  }
  auto nine = decode<InputRecord>(R"({"key":12,"modifiers":9})");
  ASSERT_TRUE(nine);
  // shift is 1 and command is 8, so 9 is the two together.
  EXPECT_EQ(nine->modifiers, (KeyModifiers{KeyModifiers::shift, KeyModifiers::command}));
  EXPECT_FALSE(decode<InputRecord>(R"({"key":12})")) << "the modifiers are required";
}

TEST(KeyModifiers, EncodesAsThePlainNumberKeepingUnknownBits) {
  EXPECT_EQ(sharedEncoder().encode(InputRecord{12, {KeyModifiers::shift, KeyModifiers::command}}),
            R"({"key":12,"modifiers":9})");
  EXPECT_EQ(sharedEncoder().encode(InputRecord{0, KeyModifiers{}}), R"({"key":0,"modifiers":0})");
  // The named members reach only to 15, so 255 also carries four bits without a name. They must be
  // written out and not masked away.
  EXPECT_EQ(sharedEncoder().encode(InputRecord{0, KeyModifiers(255)}), R"({"key":0,"modifiers":255})");
}

TEST(KeyModifiers, SetOperations) {
  const KeyModifiers shiftCommand{KeyModifiers::shift, KeyModifiers::command};
  EXPECT_EQ(shiftCommand.rawValue(), 9);
  EXPECT_TRUE(shiftCommand.contains(KeyModifiers::shift));
  EXPECT_TRUE(shiftCommand.contains(shiftCommand));
  EXPECT_FALSE(shiftCommand.contains(KeyModifiers::option));
  EXPECT_FALSE(shiftCommand.contains(KeyModifiers::shift | KeyModifiers::option)) << "all members, not any";
  EXPECT_TRUE(shiftCommand.contains(KeyModifiers{})) << "the empty set is in every set";
  // The intersection keeps command, the one member that both sides share.
  EXPECT_EQ((shiftCommand & (KeyModifiers::command | KeyModifiers::control)), KeyModifiers::command);
  EXPECT_EQ((shiftCommand - KeyModifiers::shift), KeyModifiers::command);
  // Subtraction clears just the bits of its right side: 0xF1 without shift, which is 1, leaves
  // 0xF0.
  EXPECT_EQ((KeyModifiers(0xF1) - KeyModifiers::shift).rawValue(), 0xF0) << "meaningless bits survive removal";
  KeyModifiers held;
  EXPECT_TRUE(held.empty());
  held |= KeyModifiers::control;
  held |= KeyModifiers::option;
  held -= KeyModifiers::control;
  EXPECT_EQ(held, KeyModifiers::option);
  // Together the four named members fill the low four bits.
  EXPECT_EQ(KeyModifiers::shift.rawValue() | KeyModifiers::control.rawValue() | KeyModifiers::option.rawValue() |
                KeyModifiers::command.rawValue(),
            15);
}

// A Turkish locale writes decimals with a comma and upper-cases "i" to "İ"; neither may leak into the wire.
TEST(InputPayloads, CodingIgnoresTheProcessLocale) {
  // Passing nullptr only queries the current locale. The name is copied at once because a later
  // setlocale call may overwrite the buffer it points to.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  const std::string saved = previous ? previous : "C";
  // A null result means that the locale was not changed, so both early exits can leave without
  // restoring it. With CI set, the missing locale is a failure, so the check can't quietly drop
  // out there.
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    if (std::getenv("CI")) FAIL() << "the tr_TR.UTF-8 locale is missing";
    GTEST_SKIP() << "the tr_TR.UTF-8 locale is not installed";
  }
  // All coding happens between the two setlocale calls, and nothing is asserted there: a fatal
  // assertion would return early and leave the Turkish locale in place for the tests that follow.
  auto written = sharedEncoder().encode(PointerMove{0.5, 0.125, PencilSample{0.75, -0.5, 1e-7}});
  auto read = decode<PointerMove>(R"({"x":0.5,"y":0.125,"pencil":{"pressure":0.75,"tiltX":-0.5,"tiltY":1e-7}})");
  auto image = decode<ClipboardItem>(R"({"image":{"_0":"AQID"}})");
  auto middle = decode<MouseButton>(R"("middle")");
  std::setlocale(LC_ALL, saved.c_str());

  ASSERT_TRUE(written);
  // A decimal comma would give 0,75 here, which is not a JSON number.
  EXPECT_NE(written->find("\"pressure\":0.75"), std::string::npos) << *written;
  // Read back under the restored locale, so a comma in the output couldn't be hidden by a reader
  // that expects one.
  auto writtenBack = decode<PointerMove>(*written);
  ASSERT_TRUE(writtenBack) << *written;
  ASSERT_TRUE(writtenBack->pencil);
  EXPECT_EQ(*writtenBack->pencil, (PencilSample{0.75, -0.5, 1e-7})) << *written;
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->pencil);
  EXPECT_EQ(*read->pencil, (PencilSample{0.75, -0.5, 1e-7}));
  EXPECT_EQ(read->y, 0.125);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(std::get<ClipboardImage>(*image).value, (base::Bytes{1, 2, 3}));
  ASSERT_TRUE(middle);
  EXPECT_EQ(*middle, MouseButton::middle);
}

}  // namespace
}  // namespace velorine::protocol
