#pragma once

// A small owner of sd-bus connections and messages, so that D-Bus users (keep-awake, the host name, the
// login session) share one way of calling and one error type, and no other header includes sd-bus.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

struct sd_bus;
struct sd_bus_message;

namespace velorine::platform::dbus {

namespace detail {
struct MessageUnref {
  void operator()(sd_bus_message* message) const;
};
struct BusClose {
  void operator()(sd_bus* bus) const;
};
}  // namespace detail

struct Error {
  std::string name;     // the D-Bus error name, e.g. "org.freedesktop.DBus.Error.ServiceUnknown"
  std::string message;  // the human-readable text

  // "name: message", for the log.
  std::string text() const;
};

// How long a call may take before it is given up. sd-bus would wait 25 s, far too long for a window that
// asks on the main thread.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{2000};

// One D-Bus message (a method call being built, or a reply being read). Reads move through the arguments
// in order. Move-only.
class Message {
 public:
  explicit Message(sd_bus_message* message) : message_(message) {}  // takes the reference

  std::optional<Error> appendString(std::string_view value);
  std::optional<Error> appendUint32(std::uint32_t value);
  base::Expected<std::string, Error> readString();
  base::Expected<std::uint32_t, Error> readUint32();
  // Enters a variant holding `contents` (a one-type signature such as "s"), for a property's value.
  std::optional<Error> enterVariant(const char* contents);

  sd_bus_message* get() const { return message_.get(); }

 private:
  std::unique_ptr<sd_bus_message, detail::MessageUnref> message_;
};

// One connection to a bus. Not thread-safe: use it from one thread at a time. Move-only; closing flushes
// what is queued.
class Bus {
 public:
  static base::Expected<Bus, Error> session();
  static base::Expected<Bus, Error> system();
  // A message bus at an explicit address ("unix:path=..."): a private bus in tests.
  static base::Expected<Bus, Error> atAddress(const std::string& address);

  base::Expected<Message, Error> newMethodCall(const char* destination, const char* path, const char* interface,
                                               const char* member);
  // Sends the call and waits for the reply, at most `timeout`. An error reply is an Error.
  base::Expected<Message, Error> call(Message& call, std::chrono::milliseconds timeout = kDefaultCallTimeout);

  // org.freedesktop.DBus.Properties.Get of a string property.
  base::Expected<std::string, Error> stringProperty(const char* destination, const char* path, const char* interface,
                                                    const char* name,
                                                    std::chrono::milliseconds timeout = kDefaultCallTimeout);

  // True when someone owns `name` on this bus.
  bool hasOwner(const char* name);

  sd_bus* get() const { return bus_.get(); }

 private:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  std::unique_ptr<sd_bus, detail::BusClose> bus_;
};

}  // namespace velorine::platform::dbus
