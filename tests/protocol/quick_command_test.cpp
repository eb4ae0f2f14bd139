/*
 * Exercises the JSON form of QuickCommand in both directions through the shared encoder and
 * decoder. A command is an object with one recognised case key, whose value is an object holding
 * the fields; a single unnamed field goes under "_0". One table decides which texts decode and
 * which are refused, and later tests check the decoded values, the enumeration names, the round
 * trip and the grouping of commands. The helpers build input by editing one valid geometry text,
 * so each refused geometry differs from an accepted one in a single place.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/coding.h"
#include "protocol/quick_command.h"

namespace velorine::protocol {
namespace {

// Hands back the Expected unopened, so a test can assert on success, on failure or on the error
// text.
base::Expected<QuickCommand, DecodingError> decode(const std::string& text) {
  return sharedDecoder().decode<QuickCommand>(text);
}

// The fields stand without their enclosing braces so that a test can cut, swap or append some
// before fitDevice() closes the object. The three literals join into one string, so each of the
// first two must end in a comma. "refreshRate" comes last and has none, which is why removing it
// means removing the comma in front of it.
constexpr const char* kGeometry =
    R"("width":390,"height":844,"pixelWidth":1170,"pixelHeight":2532,"nativeScale":3,"landscape":false,)"
    R"("isPad":false,"insetTop":47,"insetLeading":0,"insetBottom":34,"insetTrailing":0,"useSafeArea":true,)"
    R"("scale":"standard","refreshRate":120)";

// The three closing braces end the geometry, the "_0" wrapper and the command object, in that
// order.
std::string fitDevice(const std::string& geometryFields) {
  return R"({"fitDevice":{"_0":{)" + geometryFields + "}}}";
}

// Takes the fields by value, so each caller edits its own copy and the shared geometry stays
// intact. Only the first match is replaced. The quotes in the patterns matter: "width" with its
// opening quote cannot match inside "pixelWidth". If the pattern is absent, the expectation prints
// it and replace() then throws std::out_of_range, so a row cannot quietly test unmodified input.
std::string replaceField(std::string fields, const std::string& from, const std::string& to) {
  const auto at = fields.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return fields.replace(at, from.size(), to);
}

// Each row gives a text and the case it must decode to. Neighbouring rows differ by one detail to
// fix where the limit lies: display identifier 4294967295 is accepted and 4294967296 is refused.
// Unknown keys are not counted as cases, so "screenshot" beside "note" decodes, while two known
// names together do not. Null counts as absent for the optional workspace fields but is refused
// for required ones. A pixelWidth of 1170.5 fails, yet a width of -390 decodes, so callers cannot
// rely on decoding to reject a negative width.
TEST(QuickCommand, DecodingTable) {
  struct Case {
    std::string json;
    const char* expectedCase;  // nullptr: the command does not decode
  };
  const std::string geometry = kGeometry;
  const Case cases[] = {
      // every case name, as the phone spells it
      {R"({"action":{"_0":"volumeUp"}})", "action"},
      {R"({"applications":{}})", "applications"},
      {R"({"activate":{"_0":"6F9619FF-8B86-D011-B42D-00C04FC964FF"}})", "activate"},
      {R"({"displays":{}})", "displays"},
      {R"({"selectDisplay":{"_0":69733378}})", "selectDisplay"},
      {R"({"workspace":{"preset":"balanced","aspect":0.75}})", "workspace"},
      {fitDevice(geometry), "fitDevice"},
      {R"({"workspaceWindows":{"move":true}})", "workspaceWindows"},
      {R"({"screenshot":{}})", "screenshot"},
      {R"({"installedApps":{}})", "installedApps"},
      {R"({"appIcons":{"_0":["com.example.mail","com.example.notes"]}})", "appIcons"},
      {R"({"launch":{"_0":"com.example.mail"}})", "launch"},
      // case keys
      {R"({"displays":{},"screenshot":{}})", nullptr},
      {R"({})", nullptr},
      {R"({"Screenshot":{}})", nullptr},
      {R"({"screenshot":{},"note":1})", "screenshot"},
      {R"({"screenshot":null})", nullptr},
      {R"({"screenshot":[]})", nullptr},
      // enumeration names
      {R"({"action":{"_0":"VolumeUp"}})", nullptr},
      {R"({"action":{"_0":"louder"}})", nullptr},
      {R"({"action":{"_0":""}})", nullptr},
      {R"({"action":{"_0":3}})", nullptr},
      {R"({"action":{}})", nullptr},
      {R"({"workspace":{}})", "workspace"},
      {R"({"workspace":{"preset":null,"aspect":null}})", "workspace"},
      {R"({"workspace":{"preset":"huge"}})", nullptr},
      {R"({"workspace":{"preset":"Balanced"}})", nullptr},
      {R"({"workspace":{"aspect":"wide"}})", nullptr},
      // the display identifier is an unsigned 32-bit number
      {R"({"selectDisplay":{"_0":0}})", "selectDisplay"},
      {R"({"selectDisplay":{"_0":4294967295}})", "selectDisplay"},
      {R"({"selectDisplay":{"_0":4294967296}})", nullptr},
      {R"({"selectDisplay":{"_0":-1}})", nullptr},
      {R"({"selectDisplay":{"_0":1.5}})", nullptr},
      {R"({"selectDisplay":{"_0":"1"}})", nullptr},
      {R"({"selectDisplay":{}})", nullptr},
      // required flag
      {R"({"workspaceWindows":{}})", nullptr},
      {R"({"workspaceWindows":{"move":null}})", nullptr},
      {R"({"workspaceWindows":{"move":1}})", nullptr},
      // the geometry: every field required, kinds and ranges checked, extra keys ignored
      {fitDevice(replaceField(geometry, R"(,"refreshRate":120)", "")), nullptr},
      {fitDevice(replaceField(geometry, R"("refreshRate":120)", R"("refreshRate":null)")), nullptr},
      {fitDevice(replaceField(geometry, R"("width":390,)", "")), nullptr},
      {fitDevice(replaceField(geometry, R"("scale":"standard")", R"("scale":"huge")")), nullptr},
      {fitDevice(replaceField(geometry, R"("pixelWidth":1170)", R"("pixelWidth":1170.5)")), nullptr},
      {fitDevice(replaceField(geometry, R"("landscape":false)", R"("landscape":0)")), nullptr},
      {fitDevice(geometry + R"(,"model":"phone","notch":true)"), "fitDevice"},
      {fitDevice(replaceField(geometry, R"("width":390)", R"("width":-390)")), "fitDevice"},
      {R"({"fitDevice":{"_0":null}})", nullptr},
      {R"({"fitDevice":{}})", nullptr},
      // lists
      {R"({"appIcons":{"_0":[]}})", "appIcons"},
      {R"({"appIcons":{"_0":["com.example.mail",1]}})", nullptr},
      {R"({"appIcons":{"_0":"com.example.mail"}})", nullptr},
      {R"({"launch":{"_0":null}})", nullptr},
  };
  // Every row prints its JSON on failure, since the loop index alone would not say which input
  // broke.
  for (const auto& c : cases) {
    const auto result = decode(c.json);
    if (c.expectedCase) {
      // Must be an ASSERT: the next line dereferences the result, which is only valid when
      // decoding succeeded. A failure here ends the whole test, so later rows are not reached.
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      EXPECT_EQ(quickCommandName(*result), c.expectedCase) << c.json;
    } else {
      EXPECT_FALSE(result) << c.json;
    }
  }
  // The table only proves that two case keys are refused; this pins the exact error text as well.
  EXPECT_EQ(decode(R"({"displays":{},"screenshot":{}})").error().text, "Invalid number of keys found, expected one.");
}

// Checks values where the table above checks only the case name. The largest 32-bit identifier
// must arrive unchanged, and explicit nulls must give the same command as a default Workspace,
// leaving no trace of having been sent.
TEST(QuickCommand, DecodedPayloads) {
  EXPECT_EQ(*decode(R"({"selectDisplay":{"_0":4294967295}})"), QuickCommand{quick::SelectDisplay{4294967295U}});
  EXPECT_EQ(*decode(R"({"workspace":{"preset":null,"aspect":null}})"), QuickCommand{quick::Workspace{}});
  EXPECT_EQ(*decode(R"({"workspace":{"preset":"moreSpace","aspect":1.25}})"),
            QuickCommand(quick::Workspace{WorkspacePreset::moreSpace, 1.25}));
  EXPECT_EQ(*decode(R"({"appIcons":{"_0":[]}})"), QuickCommand{quick::AppIcons{}});

  // Mirrors kGeometry field by field; a change to one has to be made in the other.
  const DeviceWorkspaceGeometry expected{.width = 390,
                                         .height = 844,
                                         .pixelWidth = 1170,
                                         .pixelHeight = 2532,
                                         .nativeScale = 3,
                                         .landscape = false,
                                         .isPad = false,
                                         .insetTop = 47,
                                         .insetLeading = 0,
                                         .insetBottom = 34,
                                         .insetTrailing = 0,
                                         .useSafeArea = true,
                                         .scale = DeviceWorkspaceScale::standard,
                                         .refreshRate = 120};
  // Equality covers the whole geometry, so two swapped fields, such as the top and bottom insets
  // (47 and 34), would show up here.
  EXPECT_EQ(*decode(fitDevice(kGeometry)), QuickCommand{quick::FitDevice{expected}});
}

// Every name of the three enumerations, in declared order, as the phone writes it.
TEST(QuickCommand, EnumerationNamesInDeclaredOrder) {
  // The position in this list is the expected numeric value of the enumerator: "volumeUp" is at
  // index 5 and must decode to the enumerator with value 5. Reordering the enumeration or its
  // names without the other therefore fails.
  const char* actions[] = {"lock", "sleep", "playPause", "next", "previous",
                           "volumeUp", "volumeDown", "mute", "brightnessUp", "brightnessDown"};
  // Comparing sizes first makes a name added to kNames fail here until it is listed; the loop
  // alone would not notice it.
  ASSERT_EQ(std::size(actions), EnumNames<QuickAction>::kNames.size());
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    const auto result = decode(std::string(R"({"action":{"_0":")") + actions[i] + R"("}})");
    ASSERT_TRUE(result) << actions[i];
    // std::get throws if the command decoded to a different case, so this also checks the chosen
    // alternative.
    EXPECT_EQ(static_cast<std::size_t>(std::get<quick::Action>(*result).value), i) << actions[i];
  }

  const char* presets[] = {"largerText", "largeText", "balanced", "moreSpace"};
  ASSERT_EQ(std::size(presets), EnumNames<WorkspacePreset>::kNames.size());
  for (std::size_t i = 0; i < std::size(presets); ++i) {
    const auto result = decode(std::string(R"({"workspace":{"preset":")") + presets[i] + R"("}})");
    ASSERT_TRUE(result) << presets[i];
    // The preset is optional within Workspace, hence the extra dereference before the cast.
    EXPECT_EQ(static_cast<std::size_t>(*std::get<quick::Workspace>(*result).preset), i) << presets[i];
  }

  const char* scales[] = {"larger", "standard", "moreSpace"};
  ASSERT_EQ(std::size(scales), EnumNames<DeviceWorkspaceScale>::kNames.size());
  for (std::size_t i = 0; i < std::size(scales); ++i) {
    // Only the scale changes between rounds. For "standard" the replacement equals the original
    // text, so that round decodes the plain geometry.
    const auto json = fitDevice(replaceField(kGeometry, R"("scale":"standard")", std::string(R"("scale":")") + scales[i] + "\""));
    const auto result = decode(json);
    ASSERT_TRUE(result) << scales[i];
    EXPECT_EQ(static_cast<std::size_t>(std::get<quick::FitDevice>(*result).value.scale), i) << scales[i];
  }
}

// Encodes each command, checks the shape of the text, then decodes it and compares with the
// original. The geometry mixes whole and fractional numbers and sets flags opposite to those in
// kGeometry. Values such as 1024.5 and 0.25 are exact in binary, but the aspect 1.6 is not, so it
// returns equal only if enough digits are written.
TEST(QuickCommand, EveryCaseSurvivesEncodingAndDecoding) {
  DeviceWorkspaceGeometry geometry;
  geometry.width = 1024.5;
  geometry.height = 1366;
  geometry.pixelWidth = 2049;
  geometry.pixelHeight = 2732;
  geometry.nativeScale = 2;
  geometry.landscape = true;
  geometry.isPad = true;
  geometry.insetTop = 24;
  geometry.insetLeading = 0.5;
  geometry.insetBottom = 20;
  geometry.insetTrailing = 0.25;
  geometry.useSafeArea = false;
  geometry.scale = DeviceWorkspaceScale::moreSpace;
  geometry.refreshRate = 60;
  // Workspace appears twice, with both optionals set and with neither, because the two take
  // different paths through encoding.
  const QuickCommand commands[] = {
      quick::Action{QuickAction::brightnessDown},
      quick::Applications{},
      quick::Activate{"row-7"},
      quick::Displays{},
      quick::SelectDisplay{4294967295U},
      quick::Workspace{WorkspacePreset::largerText, 1.6},
      quick::Workspace{},
      quick::FitDevice{geometry},
      quick::WorkspaceWindows{false},
      quick::Screenshot{},
      quick::InstalledApps{},
      quick::AppIcons{{"com.example.a", "com.example.b"}},
      quick::Launch{"com.example.a"},
  };
  for (const auto& command : commands) {
    const auto text = sharedEncoder().encode(command);
    ASSERT_TRUE(text);
    const auto json = Json::parse(*text);
    // Exactly one key is required by the decoder, and the check also makes begin() valid to read
    // on the next line.
    ASSERT_EQ(json.size(), 1U) << *text;
    // Ties the name reported for a command to the key on the wire, so the two cannot drift apart.
    EXPECT_EQ(json.begin().key(), quickCommandName(command));
    const auto back = decode(*text);
    ASSERT_TRUE(back) << *text << ": " << back.error();
    EXPECT_EQ(*back, command) << *text;
  }
  // Cases without fields are the empty object; absent optionals are left out, never null.
  EXPECT_EQ(sharedEncoder().encode(QuickCommand{quick::Screenshot{}}), R"({"screenshot":{}})");
  // Compared as text rather than as parsed JSON, so even added whitespace would fail.
  EXPECT_EQ(sharedEncoder().encode(QuickCommand{quick::Workspace{}}), R"({"workspace":{}})");
  EXPECT_EQ(sharedEncoder().encode(QuickCommand{quick::Action{QuickAction::mute}}), R"({"action":{"_0":"mute"}})");
}

// The twelve commands split into two display commands, three workspace commands and seven that
// belong to neither; no row is in both groups. Default payloads are enough here, as the rows
// differ only by case. A new command needs a row of its own, since nothing here compares the row
// count with the number of cases.
TEST(QuickCommand, RoutingGroups) {
  struct Row {
    QuickCommand command;
    bool display;
    bool workspace;
  };
  const Row rows[] = {
      {quick::Displays{}, true, false},          {quick::SelectDisplay{1}, true, false},
      {quick::Workspace{}, false, true},         {quick::FitDevice{}, false, true},
      {quick::WorkspaceWindows{}, false, true},  {quick::Action{}, false, false},
      {quick::Applications{}, false, false},     {quick::Activate{}, false, false},
      {quick::Screenshot{}, false, false},       {quick::InstalledApps{}, false, false},
      {quick::AppIcons{}, false, false},         {quick::Launch{}, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(isDisplayCommand(row.command), row.display) << quickCommandName(row.command);
    EXPECT_EQ(isWorkspaceCommand(row.command), row.workspace) << quickCommandName(row.command);
  }
}

}  // namespace
}  // namespace velorine::protocol
