#pragma once

// The test's own sd-bus connection to a dbusmock service on a private bus (DbusMock), to script the mock and
// read back what it was asked. Failures are test failures, with the bus's reason.

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace velorine::testing {

class MockBusClient {
 public:
  // Talks to `service` on the bus at `address`.
  MockBusClient(const std::string& address, std::string service) : service_(std::move(service)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) ADD_FAILURE() << "cannot reach the mock's bus";
  }
  ~MockBusClient() { sd_bus_flush_close_unref(bus_); }
  MockBusClient(const MockBusClient&) = delete;
  MockBusClient& operator=(const MockBusClient&) = delete;

  sd_bus* get() const { return bus_; }
  const std::string& service() const { return service_; }

  // Calls `member` and drops its reply.
  template <class... Args>
  void call(const std::string& path, const char* interface, const char* member, const char* signature, Args... args) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    if (sd_bus_call_method(bus_, service_.c_str(), path.c_str(), interface, member, &error, nullptr, signature,
                           args...) < 0) {
      ADD_FAILURE() << member << ": " << (error.message ? error.message : "?");
    }
    sd_bus_error_free(&error);
  }

 private:
  std::string service_;
  sd_bus* bus_ = nullptr;
};

}  // namespace velorine::testing
