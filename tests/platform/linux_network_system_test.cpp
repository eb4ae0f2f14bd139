// The Linux reader on this machine's interfaces, and its sysfs parsing on a tree the test lays out.

#include "platform/net/linux_network_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace velorine::platform {
namespace {

// Exercises the reader in two ways: built without arguments it reads the live machine, and built
// with a path it takes that directory as its list of interfaces, so a test can decide what it
// finds. The facts it returns go through control::classifyInterface, so the expected kinds depend
// on the reader and the classifier together. The tests share no state.
TEST(LinuxNetworkSystemTest, ReadsTheLoopbackInterface) {
  LinuxNetworkSystem system;
  const auto entries = system.interfaceEntries();
  ASSERT_TRUE(entries);
  const auto loopback = std::find_if(entries->begin(), entries->end(), [](const control::InterfaceEntry& entry) {
    return entry.family == control::InterfaceEntry::Family::ipv4 && entry.ip == "127.0.0.1";
  });
  ASSERT_NE(loopback, entries->end());
  EXPECT_TRUE(loopback->loopback);
  EXPECT_TRUE(loopback->up);

  const auto facts = system.interfaces();
  const auto lo = std::find_if(facts.begin(), facts.end(), [](const auto& f) { return f.name == "lo"; });
  ASSERT_NE(lo, facts.end());
  EXPECT_EQ(control::classifyInterface(*lo), control::InterfaceKind::other);

  // Loopback has no wake-on-LAN; reading it either says so or is not permitted.
  const auto state = system.wakeOnLan("lo");
  EXPECT_TRUE(state == control::WakeOnLan::unsupported || state == control::WakeOnLan::unreadable);
  EXPECT_EQ(system.wakeOnLan("no-such-interface0"), control::WakeOnLan::unreadable);
  // Linux interface names hold at most 15 characters plus the terminator, so 40 cannot name a
  // device and must give unreadable.
  EXPECT_EQ(system.wakeOnLan(std::string(40, 'x')), control::WakeOnLan::unreadable);
}

TEST(LinuxNetworkSystemTest, ReadsInterfaceKindsFromSysfs) {
  // mkdtemp overwrites the X's in place, so this must be a writable array, and root can be built
  // only after the call.
  char pattern[] = "/tmp/velorine-sysfs-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root(pattern);
  const auto interface = [&root](const std::string& name, const char* type, bool device, const char* wirelessEntry) {
    std::filesystem::create_directories(root / name);
    if (type != nullptr) std::ofstream(root / name / "type") << type << "\n";
    // The target is never created, so the link dangles. A check that follows links would miss it,
    // and enp0s31f6 would look like br0, which has the same type "1" but no device.
    if (device) std::filesystem::create_directory_symlink("../../devices/pci0000:00/0000:00:1f.6", root / name / "device");
    if (wirelessEntry != nullptr) std::filesystem::create_directories(root / name / wirelessEntry);
  };
  interface("enp0s31f6", "1", true, nullptr);
  interface("wlp2s0", "1", true, "wireless");
  interface("wlx00c0ca123456", "1", true, "phy80211");
  interface("br0", "1", false, nullptr);
  interface("lo", "772", false, nullptr);
  // Without a type file the interface must still be listed, as other.
  interface("broken0", nullptr, true, nullptr);

  std::map<std::string, control::InterfaceKind> kinds;
  for (const auto& facts : LinuxNetworkSystem(root).interfaces()) kinds[facts.name] = control::classifyInterface(facts);
  std::filesystem::remove_all(root);

  const std::map<std::string, control::InterfaceKind> expected = {
      {"enp0s31f6", control::InterfaceKind::ethernet}, {"wlp2s0", control::InterfaceKind::wifi},
      {"wlx00c0ca123456", control::InterfaceKind::wifi}, {"br0", control::InterfaceKind::other},
      {"lo", control::InterfaceKind::other},           {"broken0", control::InterfaceKind::other},
  };
  // Comparing whole maps also catches an interface that is missing or extra.
  EXPECT_EQ(kinds, expected);
}

TEST(LinuxNetworkSystemTest, MissingSysfsGivesNoInterfaces) {
  EXPECT_TRUE(LinuxNetworkSystem("/nonexistent/sys/class/net").interfaces().empty());
}

}  // namespace
}  // namespace velorine::platform
