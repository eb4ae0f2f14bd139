#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

// A private system bus with a python-dbusmock service on it, for tests of adapters that talk to system
// services (logind and the like). Both processes belong to the object and are killed when it goes.
namespace velorine::testing {

class DbusMock {
 public:
  // Starts dbus-daemon on a socket in a scratch directory, then `/usr/bin/python3 -m dbusmock --system
  // --template <templateName> -l <logPath()>` on it, and waits (at most 10 s) until `busName` is owned. Nothing, with the
  // reason in `whyNot`, when dbus-daemon or python3-dbusmock is missing or does not come up.
  static std::unique_ptr<DbusMock> start(const std::string& templateName, const std::string& busName,
                                         std::string& whyNot);
  ~DbusMock();

  DbusMock(const DbusMock&) = delete;
  DbusMock& operator=(const DbusMock&) = delete;

  // "unix:path=...", for sd_bus_set_address or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The mock's log of every call it answered, in the test's scratch directory (support/scratch.h).
  const std::string& logPath() const { return logPath_; }

 private:
  DbusMock() = default;
  std::string directory_;
  std::string address_;
  std::string logPath_;
  pid_t daemon_ = -1;
  pid_t mock_ = -1;
};

}  // namespace velorine::testing

// In a test or SetUp: starts a mock into `var`, or fails when CI is set and skips elsewhere.
#define VELORINE_START_DBUS_MOCK_OR_SKIP(var, templateName, busName)                           \
  do {                                                                                         \
    std::string whyNot_;                                                                       \
    var = ::velorine::testing::DbusMock::start(templateName, busName, whyNot_);                \
    if (!var) {                                                                                \
      if (std::getenv("CI") != nullptr) FAIL() << "no D-Bus mock for this test: " << whyNot_;  \
      GTEST_SKIP() << "no D-Bus mock for this test: " << whyNot_;                              \
    }                                                                                          \
  } while (false)
