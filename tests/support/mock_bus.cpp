/*
 * Runs a private dbus-daemon and python3-dbusmock services as child processes, and scripts the
 * mocks over the bus's control connection. The bus comes first: its address reaches each mock
 * through the environment, and a MockService keeps a reference to its PrivateBus, which must
 * therefore outlive it. Failures while starting come back as null with a reason, while failed
 * calls to a running mock throw through check.
 */
#include "support/mock_bus.h"

#include "support/scratch.h"

#include <systemd/sd-bus.h>

#include <stdexcept>
#include <thread>
#include <utility>

namespace velorine::testing {
namespace {

constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

// Throws for a negative sd-bus result, with the bus's message when there is one: "Mock.AddMethod:
// failed" otherwise. It reads `error`, so it has to run before sd_bus_error_free.
void check(int result, const sd_bus_error& error, const char* what) {
  if (result < 0) {
    throw std::runtime_error(std::string(what) + ": " + (error.message != nullptr ? error.message : "failed"));
  }
}

}  // namespace

PrivateBus::PrivateBus(std::unique_ptr<ChildProcess> daemon, std::string address, platform::dbus::Bus control)
    : daemon_(std::move(daemon)), address_(std::move(address)), control_(std::move(control)) {}

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& why) {
  std::unique_ptr<ChildProcess> daemon;
  try {
    // With --nofork the daemon stays the very process that ChildProcess started. Given only a
    // tmpdir, it picks its own socket name, so buses running at the same time do not collide;
    // --print-address=1 then tells us that name on standard output.
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                 "--address=unix:tmpdir=/tmp"},
        std::vector<std::string>{}, true);
  } catch (const std::exception& error) {
    why = error.what();
    return nullptr;
  }
  auto address = daemon->readLine(std::chrono::seconds(10));
  if (!address || address->empty()) {
    why = "dbus-daemon printed no address";
    return nullptr;
  }
  auto control = platform::dbus::Bus::atAddress(*address);
  if (!control) {
    why = "cannot connect to the private bus: " + control.error().text();
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<PrivateBus>(new PrivateBus(std::move(daemon), *address, std::move(control).value()));
}

MockService::MockService(PrivateBus& bus, std::unique_ptr<ChildProcess> process, std::string name, std::string path,
                   std::string interface, std::string logPath)
    : bus_(bus), process_(std::move(process)), name_(std::move(name)), path_(std::move(path)),
      interface_(std::move(interface)), logPath_(std::move(logPath)) {}

std::unique_ptr<MockService> MockService::start(PrivateBus& bus, std::string name, std::string path, std::string interface,
                                          std::string& why) {
  std::unique_ptr<ChildProcess> process;
  std::string logPath = scratchLogPath("dbusmock-" + name).string();
  // Both bus variables name the private bus, so the mock cannot end up on one of the desktop's
  // own.
  try {
    // Debian's interpreter: the one first on PATH may lack Debian's python3-* modules.
    process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", name, path, interface, "-l", logPath},
        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                 "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  } catch (const std::exception& error) {
    why = error.what();
    return nullptr;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // A started process is not yet a usable service, so this polls until the name has an owner. A
  // mock that has exited ends the wait at once instead of using up the 15 s.
  while (!bus.control().hasOwner(name.c_str())) {
    if (process->wait(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) {
      why = "python3-dbusmock did not take " + name + " on the private bus";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unique_ptr<MockService>(
      new MockService(bus, std::move(process), name, path, interface, std::move(logPath)));
}

void MockService::addMethod(const std::string& member, const std::string& inSignature, const std::string& outSignature,
                         const std::string& code) {
  sd_bus_error error = {nullptr, nullptr, 0};
  // The five "s" stand for the interface, the member, its two signatures and the code, in the
  // order AddMethod expects.
  const int result = sd_bus_call_method(bus_.control().get(), name_.c_str(), path_.c_str(), kMockInterface,
                                        "AddMethod", &error, nullptr, "sssss", interface_.c_str(), member.c_str(),
                                        inSignature.c_str(), outSignature.c_str(), code.c_str());
  check(result, error, "Mock.AddMethod");
  sd_bus_error_free(&error);
}

void MockService::addStringProperty(const std::string& name, const std::string& value) {
  sd_bus_error error = {nullptr, nullptr, 0};
  // The "v" takes two arguments here, the type inside the variant ("s") and then the value.
  const int result = sd_bus_call_method(bus_.control().get(), name_.c_str(), path_.c_str(), kMockInterface,
                                        "AddProperty", &error, nullptr, "ssv", interface_.c_str(), name.c_str(), "s",
                                        value.c_str());
  check(result, error, "Mock.AddProperty");
  sd_bus_error_free(&error);
}

void MockService::setStringProperty(const std::string& name, const std::string& value) {
  sd_bus_error error = {nullptr, nullptr, 0};
  // This goes to the mocked interface's own property rather than to the mock's control interface.
  // sd-bus wraps the value in the variant itself, so only the inner type is given.
  const int result = sd_bus_set_property(bus_.control().get(), name_.c_str(), path_.c_str(), interface_.c_str(),
                                         name.c_str(), &error, "s", value.c_str());
  check(result, error, "Properties.Set");
  sd_bus_error_free(&error);
}

std::vector<MockService::Call> MockService::calls() {
  sd_bus_error error = {nullptr, nullptr, 0};
  sd_bus_message* reply = nullptr;
  const int result = sd_bus_call_method(bus_.control().get(), name_.c_str(), path_.c_str(), kMockInterface, "GetCalls",
                                        &error, &reply, "");
  check(result, error, "Mock.GetCalls");
  sd_bus_error_free(&error);
  const platform::dbus::Message message(reply);

  // a(tsav): time, method name, arguments
  std::vector<Call> calls;
  // The reply is read strictly in order: each container entered must be read to its end and left
  // again before the next element can be reached.
  sd_bus_message_enter_container(reply, 'a', "(tsav)");
  // Entering gives 0 at the end of the array, which ends the loop; without recorded calls the
  // result is empty.
  while (sd_bus_message_enter_container(reply, 'r', "tsav") > 0) {
    std::uint64_t time = 0;
    const char* member = nullptr;
    sd_bus_message_read(reply, "ts", &time, &member);
    // `member` points into the reply, so it is copied into the Call, which outlives the message.
    Call call{member, {}};
    sd_bus_message_enter_container(reply, 'a', "v");
    for (;;) {
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) break;
      sd_bus_message_enter_container(reply, 'v', contents);
      // Tests the variant's whole signature, so an array such as "au" does not count. Other types
      // are skipped, not marked: arguments (3, "x", 5), with both numbers unsigned 32-bit, give
      // {3, 5}, and positions are lost.
      if (contents != nullptr && contents[0] == 'u' && contents[1] == '\0') {
        std::uint32_t value = 0;
        sd_bus_message_read_basic(reply, 'u', &value);
        call.uint32Arguments.push_back(value);
      } else {
        sd_bus_message_skip(reply, contents);
      }
      sd_bus_message_exit_container(reply);
    }
    // Leaves the argument array first, then the call's struct.
    sd_bus_message_exit_container(reply);
    sd_bus_message_exit_container(reply);
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace velorine::testing
