/*
 * Checks what NetworkInfo makes of the machine's network interfaces: the addresses to offer, the
 * targets for a wake packet, and whether the machine would wake on one. A fake system supplies
 * three separate sources: entries with addresses, facts that decide the kind of an interface, and
 * wake states by interface name. Each table case fills a fresh fake and compares the whole result,
 * so order counts as well as content. The last tests pass in a clock moved by hand to find the
 * moment when a stored wake answer is read again.
 */
#include "app/network_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/fake_network_system.h"

namespace velorine::app {
namespace {

using control::InterfaceEntry;
using control::InterfaceFacts;
using control::InterfaceKind;
using control::WakeOnLan;
using fakes::FakeNetworkSystem;
using protocol::WakeTarget;
using Address = NetworkInfo::Address;
using namespace std::chrono_literals;

// The loopback mark is set by hand on top of the address, as the helper is not asked for it.
InterfaceEntry loopback() {
  auto entry = FakeNetworkSystem::ipv4("lo", "127.0.0.1");
  entry.loopback = true;
  return entry;
}

TEST(NetworkAddressesTest, Table) {
  struct Case {
    const char* name;
    std::vector<InterfaceEntry> entries;
    std::vector<Address> expected;
  };
  const std::vector<Case> cases = {
      {"local addresses before the overlay, list order within each",
       {FakeNetworkSystem::ipv4("wlp2s0", "192.168.1.20"), FakeNetworkSystem::ipv4("tailscale0", "100.101.102.103"),
        FakeNetworkSystem::ipv4("enp0s31f6", "10.0.0.5")},
       {{"192.168.1.20", false}, {"10.0.0.5", false}, {"100.101.102.103", true}}},
      {"link-local and loopback left out",
       {FakeNetworkSystem::ipv4("eth0", "169.254.10.20"), loopback(), FakeNetworkSystem::ipv4("eth1", "10.1.1.1")},
       {{"10.1.1.1", false}}},
      {"the overlay range's edges",
       {FakeNetworkSystem::ipv4("a", "100.63.1.1"), FakeNetworkSystem::ipv4("b", "100.64.0.0"),
        FakeNetworkSystem::ipv4("c", "100.127.255.255"), FakeNetworkSystem::ipv4("d", "100.128.0.1")},
       {{"100.63.1.1", false}, {"100.128.0.1", false}, {"100.64.0.0", true}, {"100.127.255.255", true}}},
      {"169.253 and 169.255 are plain",
       {FakeNetworkSystem::ipv4("a", "169.253.1.1"), FakeNetworkSystem::ipv4("b", "169.255.1.1")},
       {{"169.253.1.1", false}, {"169.255.1.1", false}}},
      {"the same address on two interfaces once, the first kept",
       {FakeNetworkSystem::ipv4("br0", "192.168.1.20"), FakeNetworkSystem::ipv4("eth0", "192.168.1.20"),
        FakeNetworkSystem::ipv4("eth1", "192.168.1.21")},
       {{"192.168.1.20", false}, {"192.168.1.21", false}}},
      {"an interface that is down is left out",
       {FakeNetworkSystem::ipv4("eth0", "10.0.0.5", std::nullopt, /*up=*/false),
        FakeNetworkSystem::ipv4("wlan0", "10.0.0.6")},
       {{"10.0.0.6", false}}},
      {"link-level entries and unconvertible addresses give nothing",
       {FakeNetworkSystem::link("eth0", {1, 2, 3, 4, 5, 6}),
        [] {
          auto entry = FakeNetworkSystem::ipv4("eth0", "");
          // Clears the address, so the entry stands for one whose address could not be converted,
          // which differs from one holding an empty text.
          entry.ip.reset();
          return entry;
        }()},
       {}},
      {"a long interface name is no reason to drop an address",
       {FakeNetworkSystem::ipv4("enx00e04c680123", "192.168.7.2")},
       {{"192.168.7.2", false}}},
  };
  for (const auto& c : cases) {
    FakeNetworkSystem system;
    system.entries = c.entries;
    EXPECT_EQ(NetworkInfo(system).addresses(), c.expected) << c.name;
  }
}

TEST(NetworkAddressesTest, UnreadableListGivesNoAddresses) {
  FakeNetworkSystem system;
  // No list at all, as after a failed read, in contrast to an empty list. Both queries have to
  // cope with it and return nothing.
  system.entries.reset();
  EXPECT_TRUE(NetworkInfo(system).addresses().empty());
  EXPECT_TRUE(NetworkInfo(system).wakeTargets().empty());
}

TEST(InterfaceKindTest, Table) {
  struct Case {
    InterfaceFacts facts;
    InterfaceKind expected;
  };
  // The facts are the name, the hardware type, whether it is wireless and whether a device stands
  // behind it. Type 1 is Ethernet framing, which Wi-Fi reports too, so the wireless flag separates
  // the two. Both type and device are needed: br0 has type 1 but no device, wwan0 has a device but
  // type 519.
  const std::vector<Case> cases = {
      {{"enp0s31f6", 1, false, true}, InterfaceKind::ethernet},
      {{"wlp2s0", 1, true, true}, InterfaceKind::wifi},
      {{"br0", 1, false, false}, InterfaceKind::other},    // bridge: no device behind it
      {{"veth1a2b", 1, false, false}, InterfaceKind::other},
      {{"lo", 772, false, false}, InterfaceKind::other},   // ARPHRD_LOOPBACK
      {{"wwan0", 519, false, true}, InterfaceKind::other}, // a modem: a device, but no Ethernet framing
  };
  for (const auto& c : cases) EXPECT_EQ(classifyInterface(c.facts), c.expected) << c.facts.name;
}

TEST(WakeTargetsTest, Table) {
  // The small bytes 0x00 and 0x0b check that each byte is written as two lower-case digits: the
  // result is 00:1b:21:aa:0b:ff, not 0:1b:21:aa:b:ff.
  const std::vector<std::uint8_t> mac1{0x00, 0x1b, 0x21, 0xaa, 0x0b, 0xff};
  const std::vector<std::uint8_t> mac2{0xf4, 0x5c, 0x89, 0x01, 0x02, 0x03};
  const std::vector<std::uint8_t> mac3{0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
  struct Case {
    const char* name;
    std::vector<InterfaceFacts> facts;
    std::vector<InterfaceEntry> entries;
    std::vector<WakeTarget> expected;
  };
  // A target is put together from several entries joined by interface name: the hardware address
  // from the link entry, the IP and broadcast addresses from the IPv4 entry, in either order. The
  // facts add the kind, which gives the label and puts Ethernet before Wi-Fi. An interface lacking
  // a 6-byte hardware address gives no target, but a missing broadcast address merely leaves that
  // field empty.
  const std::vector<Case> cases = {
      {"Ethernet before Wi-Fi, whatever the list order",
       {FakeNetworkSystem::wifi("wlp2s0"), FakeNetworkSystem::ethernet("enp0s31f6")},
       {FakeNetworkSystem::link("wlp2s0", mac2), FakeNetworkSystem::ipv4("wlp2s0", "192.168.1.20", "192.168.1.255"),
        FakeNetworkSystem::link("enp0s31f6", mac1), FakeNetworkSystem::ipv4("enp0s31f6", "10.0.0.5", "10.0.0.255")},
       {{"00:1b:21:aa:0b:ff", "10.0.0.5", "10.0.0.255", "Ethernet"},
        {"f4:5c:89:01:02:03", "192.168.1.20", "192.168.1.255", "Wi-Fi"}}},
      {"no broadcast address",
       {FakeNetworkSystem::wifi("wlan0")},
       {FakeNetworkSystem::ipv4("wlan0", "10.9.8.7"), FakeNetworkSystem::link("wlan0", mac2)},
       {{"f4:5c:89:01:02:03", "10.9.8.7", std::nullopt, "Wi-Fi"}}},
      {"a broadcast address without the broadcast flag is not one",
       {FakeNetworkSystem::ethernet("eth0")},
       {[] {
          auto entry = FakeNetworkSystem::ipv4("eth0", "10.0.0.5", "10.0.0.255");
          // The broadcast address stays filled in while the flag is off, so the expected nullopt
          // shows that the flag decides.
          entry.broadcastFlag = false;
          return entry;
        }(),
        FakeNetworkSystem::link("eth0", mac1)},
       {{"00:1b:21:aa:0b:ff", "10.0.0.5", std::nullopt, "Ethernet"}}},
      {"a later IPv4 address of the interface wins",
       {FakeNetworkSystem::ethernet("eth0")},
       {FakeNetworkSystem::link("eth0", mac1), FakeNetworkSystem::ipv4("eth0", "10.0.0.5", "10.0.0.255"),
        FakeNetworkSystem::ipv4("eth0", "10.0.1.5", "10.0.1.255")},
       {{"00:1b:21:aa:0b:ff", "10.0.1.5", "10.0.1.255", "Ethernet"}}},
      {"bridge and virtual interfaces give none, even with addresses",
       {FakeNetworkSystem::virtualInterface("br0"), FakeNetworkSystem::virtualInterface("docker0")},
       {FakeNetworkSystem::link("br0", mac1), FakeNetworkSystem::ipv4("br0", "192.168.1.2", "192.168.1.255"),
        FakeNetworkSystem::link("docker0", mac3), FakeNetworkSystem::ipv4("docker0", "172.17.0.1", "172.17.255.255")},
       {}},
      {"an interface that is down gives none",
       {FakeNetworkSystem::ethernet("eth0")},
       {FakeNetworkSystem::link("eth0", mac1), FakeNetworkSystem::ipv4("eth0", "10.0.0.5", "10.0.0.255", false)},
       {}},
      {"no hardware address, or one not 6 bytes long, gives none",
       {FakeNetworkSystem::ethernet("eth0"), FakeNetworkSystem::ethernet("ib0")},
       {FakeNetworkSystem::ipv4("eth0", "10.0.0.5"), FakeNetworkSystem::link("ib0", std::vector<std::uint8_t>(20, 1)),
        FakeNetworkSystem::ipv4("ib0", "10.0.0.6")},
       {}},
      {"names longer than 6 bytes are kept",
       {FakeNetworkSystem::ethernet("enp0s31f6"), FakeNetworkSystem::wifi("wlx00c0ca123456")},
       {FakeNetworkSystem::link("enp0s31f6", mac1), FakeNetworkSystem::ipv4("enp0s31f6", "10.0.0.5"),
        FakeNetworkSystem::link("wlx00c0ca123456", mac2), FakeNetworkSystem::ipv4("wlx00c0ca123456", "10.0.0.6")},
       {{"00:1b:21:aa:0b:ff", "10.0.0.5", std::nullopt, "Ethernet"},
        {"f4:5c:89:01:02:03", "10.0.0.6", std::nullopt, "Wi-Fi"}}},
      {"Ethernet targets keep their list order",
       {FakeNetworkSystem::ethernet("eth1"), FakeNetworkSystem::ethernet("eth0")},
       {FakeNetworkSystem::ipv4("eth1", "10.0.1.5"), FakeNetworkSystem::link("eth1", mac3),
        FakeNetworkSystem::ipv4("eth0", "10.0.0.5"), FakeNetworkSystem::link("eth0", mac1)},
       {{"02:42:ac:11:00:02", "10.0.1.5", std::nullopt, "Ethernet"},
        {"00:1b:21:aa:0b:ff", "10.0.0.5", std::nullopt, "Ethernet"}}},
  };
  for (const auto& c : cases) {
    FakeNetworkSystem system;
    system.facts = c.facts;
    system.entries = c.entries;
    EXPECT_EQ(NetworkInfo(system).wakeTargets(), c.expected) << c.name;
  }
}

TEST(WakeOnNetworkTest, AnswerFromTheInterfacesStates) {
  using State = WakeOnLan;
  struct Case {
    const char* name;
    std::map<std::string, State> states;  // over eth0 (Ethernet) and wlan0 (Wi-Fi)
    std::optional<bool> expected;
  };
  // One enabled interface makes the answer true. Failing that, one readable state, be it disabled
  // or unsupported, makes it false, and with nothing readable the answer is unknown. An interface
  // missing from the map counts as unreadable.
  const std::vector<Case> cases = {
      {"one interface wakes", {{"eth0", State::disabled}, {"wlan0", State::enabled}}, true},
      {"switched off", {{"eth0", State::disabled}}, false},
      {"not supported is no", {{"eth0", State::unsupported}, {"wlan0", State::unsupported}}, false},
      {"nothing readable is unknown", {}, std::nullopt},
      {"one readable decides", {{"eth0", State::unreadable}, {"wlan0", State::disabled}}, false},
  };
  for (const auto& c : cases) {
    FakeNetworkSystem system;
    system.facts = {FakeNetworkSystem::ethernet("eth0"), FakeNetworkSystem::wifi("wlan0"),
                    FakeNetworkSystem::virtualInterface("br0")};
    system.wakeOnLanStates = c.states;
    // Were the bridge counted, each row would come out true, so the rows expecting false or
    // nullopt prove that it is skipped.
    system.wakeOnLanStates["br0"] = State::enabled;  // not an interface a wake packet can reach
    EXPECT_EQ(NetworkInfo(system).wakeOnNetwork(), c.expected) << c.name;
  }
}

TEST(WakeOnNetworkTest, AnswerIsReusedFor30Seconds) {
  base::ManualExecutor executor;
  FakeNetworkSystem system;
  system.facts = {FakeNetworkSystem::ethernet("eth0")};
  system.wakeOnLanStates["eth0"] = WakeOnLan::enabled;
  // The clock is passed in, so the age of the stored answer follows executor.advance() and not
  // real time.
  NetworkInfo info(system, [&executor] { return executor.now(); });

  EXPECT_EQ(info.wakeOnNetwork(), true);
  EXPECT_EQ(system.wakeOnLanReads, 1);

  // The state changes behind the stored answer, so a result of true below can come only from the
  // cache, and the read counter confirms it.
  system.wakeOnLanStates["eth0"] = WakeOnLan::disabled;
  executor.advance(10s);
  EXPECT_EQ(info.wakeOnNetwork(), true) << "the cached answer";
  executor.advance(19s);
  EXPECT_EQ(info.wakeOnNetwork(), true) << "29 s after the read";
  EXPECT_EQ(system.wakeOnLanReads, 1);

  // 10 + 19 + 2 = 31 seconds after the read, past the limit, so the new state is seen and the
  // counter goes to 2.
  executor.advance(2s);  // 31 s
  EXPECT_EQ(info.wakeOnNetwork(), false);
  EXPECT_EQ(system.wakeOnLanReads, 2);
}

TEST(WakeOnNetworkTest, UnknownIsCachedLikeAnyAnswer) {
  base::ManualExecutor executor;
  FakeNetworkSystem system;
  system.facts = {FakeNetworkSystem::ethernet("eth0")};
  NetworkInfo info(system, [&executor] { return executor.now(); });
  // No state is set for eth0, so the read yields unknown. That too is stored, which spares a
  // machine with unreadable interfaces a new read at every question.
  EXPECT_EQ(info.wakeOnNetwork(), std::nullopt);
  // Readable from here on, yet the stored unknown holds at 20 seconds.
  system.wakeOnLanStates["eth0"] = WakeOnLan::enabled;
  executor.advance(20s);
  EXPECT_EQ(info.wakeOnNetwork(), std::nullopt);
  EXPECT_EQ(system.wakeOnLanReads, 1);
  // An answer is reused while it is younger than 30 seconds; at an age of exactly 30 it has
  // expired.
  executor.advance(10s);  // exactly 30 s: read again
  EXPECT_EQ(info.wakeOnNetwork(), true);
}

}  // namespace
}  // namespace velorine::app
