#pragma once

// A private D-Bus bus with mock services on it (python3-dbusmock), for tests of our D-Bus clients that must
// not touch the desktop's own buses.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "support/child_process.h"

namespace velorine::testing {

class PrivateBus {
 public:
  // A bus of its own; none, with the reason in `why`, when dbus-daemon cannot be started.
  static std::unique_ptr<PrivateBus> start(std::string& why);

  const std::string& address() const { return address_; }
  // A connection of the test's own, to control the mocks.
  platform::dbus::Bus& control() { return *control_; }

 private:
  PrivateBus(std::unique_ptr<ChildProcess> daemon, std::string address, platform::dbus::Bus control);

  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  std::optional<platform::dbus::Bus> control_;
};

// One python3-dbusmock service on a private bus: owns `name`, serves `path` with `interface`.
class MockService {
 public:
  // None, with the reason in `why`, when the mock does not appear on the bus within 15 s.
  static std::unique_ptr<MockService> start(PrivateBus& bus, std::string name, std::string path, std::string interface,
                                         std::string& why);

  // Mock.AddMethod: `code` is Python run on each call ("ret = 7").
  void addMethod(const std::string& member, const std::string& inSignature, const std::string& outSignature,
                 const std::string& code);
  // Mock.AddProperty with a string value, then Properties.Set to change it.
  void addStringProperty(const std::string& name, const std::string& value);
  void setStringProperty(const std::string& name, const std::string& value);

  struct Call {
    std::string member;
    std::vector<std::uint32_t> uint32Arguments;  // the arguments that are 32-bit unsigned numbers, in order
  };
  // Mock.GetCalls: every call of a mocked method so far, in order.
  std::vector<Call> calls();
  // The mock's log of every call it answered, in the test's scratch directory (support/scratch.h).
  const std::string& logPath() const { return logPath_; }

 private:
  MockService(PrivateBus& bus, std::unique_ptr<ChildProcess> process, std::string name, std::string path,
           std::string interface, std::string logPath);

  PrivateBus& bus_;
  std::unique_ptr<ChildProcess> process_;
  std::string name_;
  std::string path_;
  std::string interface_;
  std::string logPath_;
};

}  // namespace velorine::testing
