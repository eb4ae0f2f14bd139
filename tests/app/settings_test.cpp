/*
 * Checks how host settings are read, stored and recovered. The reading rules and the making of the
 * Mac ID run against an in-memory store that records its writes; the file tests run the same
 * functions on a SettingsFile in a temporary directory. Setters return an optional error, so
 * EXPECT_FALSE on a call to setValue or removeValue means it succeeded. Tests of persistence open
 * a second SettingsFile on the same path, which can know only what reached the disk.
 */
#include "app/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings_file.h"
#include "base/uuid.h"
#include "fakes/fake_settings_store.h"

namespace velorine::app {
namespace {

using server::DisconnectAction;
using ::testing::HasSubstr;

// One row of the reading table: stored goes into the fake store as it stands, so it can hold wrong
// types and out-of-range values, and expected is the complete result.
struct ReadCase {
  const char* name;
  std::map<std::string, SettingValue, std::less<>> stored;
  HostSettings expected;
};

// Starts from the defaults and applies one change, so a row names just the fields that differ. The
// auto parameter lets each lambda be passed as its own type.
HostSettings with(auto change) {
  HostSettings settings;
  change(settings);
  return settings;
}

// A value of the wrong type or outside the accepted set gives that field's default instead of an
// error. Numbers are judged by value: 10.0 counts as 10, while 10.5 is refused, and so is the
// whole number 30. Action names must match in case.
TEST(HostSettingsTest, ReadRules) {
  const std::vector<ReadCase> cases = {
      {"empty store", {}, HostSettings{}},
      {"stored values",
       {{"inputAllowed", false},
        {"workspaceAllowed", false},
        {"keepAwake", false},
        {"disconnectAction", std::string("lock")},
        {"disconnectDelay", std::int64_t{300}}},
       HostSettings{false, false, false, DisconnectAction::lock, 300}},
      {"sleepDisplay and 10", {{"disconnectAction", std::string("sleepDisplay")}, {"disconnectDelay", std::int64_t{10}}},
       with([](auto& s) { s.disconnectAction = DisconnectAction::sleepDisplay; s.disconnectDelay = 10; })},
      {"delay 30", {{"disconnectDelay", std::int64_t{30}}}, HostSettings{}},
      {"delay 0", {{"disconnectDelay", std::int64_t{0}}}, HostSettings{}},
      {"delay -10", {{"disconnectDelay", std::int64_t{-10}}}, HostSettings{}},
      {"delay 10.0 written by hand", {{"disconnectDelay", 10.0}}, with([](auto& s) { s.disconnectDelay = 10; })},
      {"delay 10.5", {{"disconnectDelay", 10.5}}, HostSettings{}},
      {"delay as text", {{"disconnectDelay", std::string("300")}}, HostSettings{}},
      {"action in other case", {{"disconnectAction", std::string("Lock")}}, HostSettings{}},
      {"action unknown", {{"disconnectAction", std::string("shutdown")}}, HostSettings{}},
      {"action as a number", {{"disconnectAction", std::int64_t{2}}}, HostSettings{}},
      {"bool as text", {{"keepAwake", std::string("false")}}, HostSettings{}},
      {"bool as number", {{"inputAllowed", std::int64_t{0}}}, HostSettings{}},
      {"one false, others missing", {{"workspaceAllowed", false}}, with([](auto& s) { s.workspaceAllowed = false; })},
  };
  for (const auto& c : cases) {
    // A fresh store per row keeps values and recorded writes from leaking into the next one.
    fakes::FakeSettingsStore store;
    store.values = c.stored;
    EXPECT_EQ(readHostSettings(store), c.expected) << c.name;
    EXPECT_TRUE(store.writes.empty()) << c.name << ": reading must not write";
  }
}

TEST(HostSettingsTest, MacIDIsMadeOnceAndNeverRewritten) {
  fakes::FakeSettingsStore store;
  const auto first = loadOrCreateMacID(store);
  ASSERT_TRUE(base::Uuid::parse(first.macID)) << first.macID;
  // Parsing and printing again yields the standard form, so equality shows the new ID was already
  // in it.
  EXPECT_EQ(first.macID, base::Uuid::parse(first.macID)->toString()) << "upper-case form";
  EXPECT_FALSE(first.storeError);

  const auto second = loadOrCreateMacID(store);
  EXPECT_EQ(second.macID, first.macID);
  // Two calls, one write: the second call found the stored ID. The ASSERT also guards the index on
  // the next line.
  ASSERT_EQ(store.writes.size(), 1u);
  EXPECT_EQ(store.writes[0].first, kMacIDKey);
}

// A stored ID is not validated. Even text that is no UUID comes back as it is, because replacing
// it would change the identity already on record.
TEST(HostSettingsTest, StoredMacIDIsUsedUnchanged) {
  fakes::FakeSettingsStore store;
  store.values.emplace("macID", std::string("not-a-uuid"));
  EXPECT_EQ(loadOrCreateMacID(store).macID, "not-a-uuid");
  EXPECT_TRUE(store.writes.empty());
}

// A failed write does not cost the caller its ID: the result carries both a usable macID and the
// store's own error.
TEST(HostSettingsTest, MacIDThatCannotBeStoredIsReported) {
  fakes::FakeSettingsStore store;
  store.writeError = SettingsError{"disk full"};
  const auto result = loadOrCreateMacID(store);
  EXPECT_FALSE(result.macID.empty());
  ASSERT_TRUE(result.storeError);
  EXPECT_EQ(result.storeError->description, "disk full");
}

// Gives each test its own directory under /tmp. The config/velorine part of the path is not
// created here, so a test starts without file or folder unless it makes them, and SettingsFile has
// to create them on its first write.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, which is why this is a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/velorine-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ / "config" / "velorine" / "settings.json";
  }
  void TearDown() override {
    std::error_code ignored;
    // Removal needs write permission on the directory, so the owner's rights are restored first.
    // The error_code overloads keep a directory that was not created from throwing during cleanup.
    std::filesystem::permissions(root_ / "config" / "velorine", std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
  }
  // Returns the raw text, bypassing SettingsFile. A file that cannot be opened gives an empty
  // string.
  static std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Sorted, because directory_iterator promises no order. The directory must exist, or the
  // iterator throws.
  std::vector<std::string> directoryNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_.parent_path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path root_;
  std::filesystem::path path_;
};

TEST_F(SettingsFileTest, MissingFileReadsAsEmptyWithoutAProblem) {
  SettingsFile file(path_);
  EXPECT_FALSE(file.loadProblem());
  EXPECT_EQ(readHostSettings(file), HostSettings{});
  EXPECT_FALSE(std::filesystem::exists(path_)) << "reading creates nothing";
}

TEST_F(SettingsFileTest, ValuesSurviveARestartAndTheMacIDStaysTheSame) {
  std::string macID;
  {
    // The inner scope destroys this object before the path is opened again, so nothing held in
    // memory can carry over.
    SettingsFile file(path_);
    macID = loadOrCreateMacID(file).macID;
    EXPECT_FALSE(file.setValue(kKeepAwakeKey, false));
    EXPECT_FALSE(file.setValue(kDisconnectActionKey, std::string("sleepDisplay")));
    EXPECT_FALSE(file.setValue(kDisconnectDelayKey, std::int64_t{300}));
  }
  SettingsFile reopened(path_);
  EXPECT_FALSE(reopened.loadProblem());
  EXPECT_EQ(loadOrCreateMacID(reopened).macID, macID);
  // The first two fields were not written and show their default, true; the other three come from
  // the file.
  EXPECT_EQ(readHostSettings(reopened),
            (HostSettings{true, true, false, DisconnectAction::sleepDisplay, 300}));
  // Only the file itself is left: no temporary file from the four writes.
  EXPECT_EQ(directoryNames(), std::vector<std::string>{"settings.json"});
  // The struct keyword is needed because the function stat hides the type of the same name. The
  // mask below drops the file type bits and leaves the permissions: the new directory is open to
  // its owner alone.
  struct stat status {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(SettingsFileTest, ARemovedValueIsGoneAfterARestartAndTheOthersStay) {
  {
    SettingsFile file(path_);
    EXPECT_FALSE(file.setValue(kPrivacySavedAudioKey, std::string(R"([{"uid":"speakers"}])")));
    EXPECT_FALSE(file.setValue(kKeepAwakeKey, false));
    EXPECT_FALSE(file.removeValue(kPrivacySavedAudioKey));
    EXPECT_FALSE(file.value(kPrivacySavedAudioKey));
    // Removing a key that is absent counts as success.
    EXPECT_FALSE(file.removeValue("neverThere"));
  }
  SettingsFile reopened(path_);
  EXPECT_FALSE(reopened.value(kPrivacySavedAudioKey));
  EXPECT_EQ(reopened.value(kKeepAwakeKey), SettingValue{false});
}

TEST_F(SettingsFileTest, KeysOfOtherVersionsAreKept) {
  std::filesystem::create_directories(path_.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // SettingsFile reads it.
  std::ofstream(path_) << R"({"futureList": [1, 2], "keepAwake": "yes", "nested": {"a": null}})";
  {
    SettingsFile file(path_);
    EXPECT_FALSE(file.loadProblem());
    EXPECT_FALSE(file.value("futureList")) << "a list is no setting value";
    // The text "yes" is no bool, so reading falls back to true, yet the stored text must stay
    // untouched when another key is written.
    EXPECT_TRUE(readHostSettings(file).keepAwake);
    EXPECT_FALSE(file.setValue(kInputAllowedKey, false));
  }
  const auto text = contents(path_);
  EXPECT_THAT(text, HasSubstr("\"futureList\""));
  EXPECT_THAT(text, HasSubstr("\"nested\""));
  EXPECT_THAT(text, HasSubstr("\"keepAwake\": \"yes\""));
  EXPECT_THAT(text, HasSubstr("\"inputAllowed\": false"));
}

// The byte 0xff cannot occur in UTF-8. It comes back as U+FFFD, the three bytes ef bf bd, so the
// write succeeds and the file stays loadable.
TEST_F(SettingsFileTest, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  SettingsFile file(path_);
  EXPECT_FALSE(file.setValue(kMacIDKey, std::string("AB\xff")));
  SettingsFile reopened(path_);
  EXPECT_FALSE(reopened.loadProblem());
  EXPECT_EQ(reopened.value(kMacIDKey), SettingValue{std::string("AB\xef\xbf\xbd")});
}

TEST_F(SettingsFileTest, UnreadableFileIsKeptAsideBeforeAnythingOverwritesIt) {
  // Three kinds of damage: JSON cut short, valid JSON whose top level is no object, and an empty
  // file.
  for (const std::string broken : {"{\"keepAwake\": fals", "[true]", ""}) {
    // Clears the previous round's files, including its .unreadable copy, which could otherwise
    // satisfy the check below.
    std::filesystem::remove_all(path_.parent_path());
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_) << broken;
    SettingsFile file(path_);
    ASSERT_TRUE(file.loadProblem()) << broken;
    EXPECT_THAT(file.loadProblem()->description, HasSubstr("settings.json.unreadable"));
    EXPECT_EQ(readHostSettings(file), HostSettings{});
    EXPECT_FALSE(file.setValue(kKeepAwakeKey, false));
    auto aside = path_;
    // += extends the file name itself, where /= would add a new path component.
    aside += ".unreadable";
    EXPECT_EQ(contents(aside), broken);
  }
}

TEST_F(SettingsFileTest, WriteThatFailsIsReportedAndTheValueStaysForTheRun) {
  SettingsFile file(path_);
  // Puts a good file on disk first, so that there is an old content for the failed write to leave
  // alone.
  ASSERT_FALSE(file.setValue(kKeepAwakeKey, true));
  // A disk that fills up, as root meets it too: the file size limit makes the write fail (EFBIG) instead of
  // sending SIGXFSZ, which is ignored for the moment.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tiny = saved;
  // Lowers just the soft limit; with the hard limit unchanged, the process may raise it again
  // without privileges.
  tiny.rlim_cur = 1;
  const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The limit holds for the whole process, so just this call runs under it, and it is lifted
  // before the result is checked.
  const auto error = file.setValue(kKeepAwakeKey, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previousHandler);
  ASSERT_TRUE(error);
  EXPECT_THAT(error->description, HasSubstr(std::strerror(EFBIG)));
  EXPECT_THAT(error->description, HasSubstr(path_.parent_path().string()));
  // Memory and disk now differ on purpose: the running program sees false, while the file still
  // says true.
  EXPECT_FALSE(readHostSettings(file).keepAwake);
  EXPECT_THAT(contents(path_), HasSubstr("\"keepAwake\": true")) << "the old file is untouched";
  EXPECT_EQ(directoryNames(), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
}

// A regular file sits where the directory belongs, so creating the directory fails even for root.
// The new value still holds in memory.
TEST_F(SettingsFileTest, WriteIntoAPlaceThatCannotBeADirectoryFails) {
  std::filesystem::create_directories(root_ / "config");
  std::ofstream(root_ / "config" / "velorine") << "a file where the directory should be";
  SettingsFile file(path_);
  const auto error = file.setValue(kKeepAwakeKey, false);
  ASSERT_TRUE(error);
  EXPECT_FALSE(readHostSettings(file).keepAwake);
}

TEST(SettingsPathTest, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdgConfigHome;
    const char* home;
    std::string expected;
  };
  // An XDG_CONFIG_HOME that is unset, empty or relative is passed over in favour of .config under
  // HOME.
  const std::vector<Case> cases = {
      {"/x/config", "/home/ada", "/x/config/velorine/settings.json"},
      {nullptr, "/home/ada", "/home/ada/.config/velorine/settings.json"},
      {"", "/home/ada", "/home/ada/.config/velorine/settings.json"},
      {"relative/config", "/home/ada", "/home/ada/.config/velorine/settings.json"},
  };
  for (const auto& c : cases) {
    // Stands in for getenv, so the cases need not change the real environment of the test process.
    const auto lookup = [&c](const char* name) -> const char* {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return c.xdgConfigHome;
      if (std::string_view(name) == "HOME") return c.home;
      return nullptr;
    };
    EXPECT_EQ(SettingsFile::defaultPath(lookup).string(), c.expected)
        << (c.xdgConfigHome ? c.xdgConfigHome : "(unset)");
  }
  // Without HOME the user database names the home directory.
  const auto noHome = [](const char*) -> const char* { return nullptr; };
  // The home directory depends on the account running the test, so only the form of the path can
  // be checked.
  EXPECT_TRUE(SettingsFile::defaultPath(noHome).is_absolute());
}

}  // namespace
}  // namespace velorine::app
