// Our D-Bus clients against python3-dbusmock services on a private bus of the test's own, so that no test
// touches the desktop's screen saver or the machine's host name.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "control/power_assertion.h"
#include "platform/dbus/hostnamed.h"
#include "platform/dbus/screen_saver_inhibitor.h"
#include "support/mock_bus.h"
#include "support/scratch.h"

namespace velorine::platform {
namespace {

using testing::MockService;
using testing::PrivateBus;

// Each test runs on a private bus that SetUp starts, and adds the services it needs with mock().
// When SetUp fails or skips, gtest does not run the test body, so a body can rely on bus_ being
// set.
class DbusServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = PrivateBus::start(why);
    if (!bus_) missing("no private D-Bus: " + why);
  }

  // The fixture owns the mock; the caller gets a plain pointer, valid until the test ends, or null
  // when the mock did not start. The skip or failure raised in missing() does not leave the test
  // body, so each caller has to check for null and return.
  MockService* mock(const char* name, const char* path, const char* interface) {
    std::string why;
    mocks_.push_back(MockService::start(*bus_, name, path, interface, why));
    if (!mocks_.back()) missing("no python3-dbusmock: " + why);
    return mocks_.back().get();
  }

  // In CI a missing dependency is a failure, so that these tests cannot drop out unnoticed;
  // elsewhere it is a skip. Both macros return from this function only.
  void missing(const std::string& why) {
    if (testing::inCi()) {
      FAIL() << why;
    } else {
      GTEST_SKIP() << why;
    }
  }

  std::unique_ptr<PrivateBus> bus_;
  // Declared after bus_ and so destroyed before it: the mocks go while their bus still exists.
  std::vector<std::unique_ptr<MockService>> mocks_;
};

TEST_F(DbusServicesTest, KeepAwakeTakesOneInhibitionAndReleasesIt) {
  auto* screenSaver = mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
  if (screenSaver == nullptr) return;
  // Takes two strings and returns one unsigned 32-bit number, the cookie that stands for the
  // inhibition.
  screenSaver->addMethod("Inhibit", "ss", "u", "ret = 4242");
  screenSaver->addMethod("UnInhibit", "u", "", "");

  ScreenSaverInhibitor inhibitor(bus_->address());
  control::PowerAssertion power(inhibitor);
  // Setting the same state twice must not reach the bus twice: four calls of set() leave two calls
  // in the mock's log.
  for (const bool active : {true, true}) power.set(active);
  EXPECT_TRUE(power.isActive());
  EXPECT_EQ(power.id(), 4242u);
  for (const bool active : {false, false}) power.set(active);
  EXPECT_FALSE(power.isActive());

  const auto calls = screenSaver->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].member, "Inhibit");
  EXPECT_EQ(calls[1].member, "UnInhibit");
  // The release has to carry the cookie that Inhibit returned, or the screen saver could not tell
  // which inhibition ends.
  EXPECT_EQ(calls[1].uint32Arguments, std::vector<std::uint32_t>{4242});
}

// A mock's call log is for reading after a failure: it goes to the run's scratch directory, never to the
// directory the test runs in (which may be the source tree).
TEST_F(DbusServicesTest, MockCallLogsGoToTheScratchDirectory) {
  auto* screenSaver = mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
  if (screenSaver == nullptr) return;
  screenSaver->addMethod("Inhibit", "ss", "u", "ret = 9");
  ScreenSaverInhibitor inhibitor(bus_->address());
  control::PowerAssertion power(inhibitor);
  power.set(true);
  ASSERT_TRUE(power.isActive());

  const std::filesystem::path log = screenSaver->logPath();
  EXPECT_EQ(log.parent_path(), testing::scratchDirectory());
  std::ifstream file(log);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("Inhibit"), std::string::npos) << log << ": " << written;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "mock.log"));
}

TEST_F(DbusServicesTest, KeepAwakeWithoutAScreenSaverServiceHoldsNothing) {
  if (!bus_) return;
  ScreenSaverInhibitor inhibitor(bus_->address());
  control::PowerAssertion power(inhibitor);
  // Nobody owns the screen saver's name on this bus yet, so the request fails and must not be
  // remembered as held. Otherwise the second set(true) below would be taken for a repeat and send
  // nothing.
  power.set(true);
  EXPECT_FALSE(power.isActive());

  // The service appears later (the desktop finished starting): the next request takes the inhibition.
  auto* screenSaver = mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver");
  if (screenSaver == nullptr) return;
  screenSaver->addMethod("Inhibit", "ss", "u", "ret = 7");
  power.set(true);
  EXPECT_TRUE(power.isActive());
}

TEST_F(DbusServicesTest, ComputerNameIsThePrettyHostnameWhenOneIsSet) {
  auto* hostnamed = mock("org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.hostname1");
  if (hostnamed == nullptr) return;
  hostnamed->addStringProperty("PrettyHostname", "");
  auto bus = dbus::Bus::atAddress(bus_->address());
  ASSERT_TRUE(bus);

  // `read` is what prettyHostname returns for the property, `name` what computerName makes of it
  // with "ayse-pc" as the host name.
  struct Case {
    std::string pretty;
    std::optional<std::string> read;
    std::string name;
  };
  // An empty property already reads as no value. Blanks are read as they are, and only
  // computerName turns them down.
  const std::vector<Case> cases = {
      {"Ayşe's Laptop", "Ayşe's Laptop", "Ayşe's Laptop"},
      {"", std::nullopt, "ayse-pc"},
      {"  ", "  ", "ayse-pc"},
  };
  for (const auto& c : cases) {
    hostnamed->setStringProperty("PrettyHostname", c.pretty);
    const auto pretty = prettyHostname(*bus);
    EXPECT_EQ(pretty, c.read) << c.pretty;
    EXPECT_EQ(computerName(pretty, "ayse-pc"), c.name) << c.pretty;
  }
}

TEST_F(DbusServicesTest, ComputerNameWithoutHostnamedIsAnsweredAtOnce) {
  if (!bus_) return;
  auto bus = dbus::Bus::atAddress(bus_->address());
  ASSERT_TRUE(bus);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(prettyHostname(*bus), std::nullopt);
  // The limit follows the default call timeout, with a second to spare, so it moves along when
  // that constant changes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, dbus::kDefaultCallTimeout + std::chrono::seconds(1));
}

TEST(ComputerNameTest, Fallbacks) {
  struct Case {
    std::optional<std::string> pretty;
    std::optional<std::string> host;
    std::string expected;
  };
  // The order of preference is the pretty name, then the host name, then "Mac". Blank or empty
  // counts as absent.
  const std::vector<Case> cases = {
      {"Ayşe's Laptop", "ayse-pc", "Ayşe's Laptop"},
      {std::nullopt, "ayse-pc", "ayse-pc"},
      {" \t", "ayse-pc", "ayse-pc"},
      {std::nullopt, "", "Mac"},
      {std::nullopt, std::nullopt, "Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(computerName(c.pretty, c.host), c.expected) << c.expected;
  // This asks the real machine, whose name differs from one to the next, so only its presence is
  // checked.
  EXPECT_TRUE(systemHostName().has_value());
}

}  // namespace
}  // namespace velorine::platform
