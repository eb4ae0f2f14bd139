/*
 * Wraps sd-bus so that its negative errno results come back as Error values. A connection comes
 * from one of the Bus openers; newMethodCall makes an empty message on it, the arguments are
 * appended in the order the method expects, and call sends it and blocks for the reply. Replies
 * are read front to back, each read moving past what it returned, and a variant has to be entered
 * before its value can be read.
 */
#include "platform/dbus/bus.h"

#include <systemd/sd-bus.h>

#include <system_error>
#include <utility>

namespace velorine::platform::dbus {
namespace {

// Takes the result as sd-bus returns it, still negative: -2 becomes the name "errno.2", with the
// system's text for error 2 after `what`.
Error fromErrno(int negativeErrno, std::string_view what) {
  return Error{"errno." + std::to_string(-negativeErrno),
               std::string(what) + ": " + std::error_code(-negativeErrno, std::generic_category()).message()};
}

// Owns an sd_bus_error until it is turned into ours.
class BusError {
 public:
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() { return &error_; }
  // An error set by the call says more than its errno, so it wins; `result` serves when nothing
  // was set. The strings are copied because the destructor frees the originals.
  Error take(int result, std::string_view what) const {
    if (sd_bus_error_is_set(&error_)) {
      return Error{error_.name, error_.message != nullptr ? error_.message : ""};
    }
    return fromErrno(result, what);
  }

 private:
  sd_bus_error error_{nullptr, nullptr, 0};  // SD_BUS_ERROR_NULL, a C compound literal
};

}  // namespace

std::string Error::text() const { return message.empty() ? name : name + ": " + message; }

void detail::MessageUnref::operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
// Flushing first lets messages still queued for sending go out before the connection closes.
void detail::BusClose::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

std::optional<Error> Message::appendString(std::string_view value) {
  // A string_view need not end in a null byte, which sd-bus relies on to find the end, hence the
  // copy.
  const std::string text(value);
  const int result = sd_bus_message_append_basic(message_.get(), 's', text.c_str());
  if (result < 0) return fromErrno(result, "appending a string");
  return std::nullopt;
}

std::optional<Error> Message::appendUint32(std::uint32_t value) {
  const int result = sd_bus_message_append_basic(message_.get(), 'u', &value);
  if (result < 0) return fromErrno(result, "appending a number");
  return std::nullopt;
}

base::Expected<std::string, Error> Message::readString() {
  const char* value = nullptr;
  const int result = sd_bus_message_read_basic(message_.get(), 's', &value);
  // A result of 0 means there is nothing left to read. It is no errno, so it is reported as
  // EBADMSG, a malformed message.
  if (result <= 0) return base::Unexpected{fromErrno(result < 0 ? result : -EBADMSG, "reading a string")};
  // `value` points into the message's own memory; the copy stays valid after the message is
  // released.
  return std::string(value);
}

base::Expected<std::uint32_t, Error> Message::readUint32() {
  std::uint32_t value = 0;
  const int result = sd_bus_message_read_basic(message_.get(), 'u', &value);
  if (result <= 0) return base::Unexpected{fromErrno(result < 0 ? result : -EBADMSG, "reading a number")};
  return value;
}

std::optional<Error> Message::enterVariant(const char* contents) {
  // The variant is not left again, so the reads that follow take their values from inside it.
  const int result = sd_bus_message_enter_container(message_.get(), 'v', contents);
  if (result <= 0) return fromErrno(result < 0 ? result : -EBADMSG, "reading a property");
  return std::nullopt;
}

base::Expected<Bus, Error> Bus::session() {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_user(&bus);
  if (result < 0) return base::Unexpected{fromErrno(result, "connecting to the session bus")};
  return Bus(bus);
}

base::Expected<Bus, Error> Bus::system() {
  sd_bus* bus = nullptr;
  const int result = sd_bus_open_system(&bus);
  if (result < 0) return base::Unexpected{fromErrno(result, "connecting to the system bus")};
  return Bus(bus);
}

base::Expected<Bus, Error> Bus::atAddress(const std::string& address) {
  sd_bus* raw = nullptr;
  int result = sd_bus_new(&raw);
  if (result < 0) return base::Unexpected{fromErrno(result, "creating a bus connection")};
  // Owned from here on, so that the early return below releases the connection too. The address
  // and the client role have to be set before the start, which uses both.
  Bus bus(raw);
  if ((result = sd_bus_set_address(raw, address.c_str())) < 0 || (result = sd_bus_set_bus_client(raw, 1)) < 0 ||
      (result = sd_bus_start(raw)) < 0) {
    return base::Unexpected{fromErrno(result, "connecting to " + address)};
  }
  return bus;
}

base::Expected<Message, Error> Bus::newMethodCall(const char* destination, const char* path, const char* interface,
                                                  const char* member) {
  sd_bus_message* message = nullptr;
  const int result = sd_bus_message_new_method_call(bus_.get(), &message, destination, path, interface, member);
  if (result < 0) return base::Unexpected{fromErrno(result, std::string("calling ") + member)};
  return Message(message);
}

base::Expected<Message, Error> Bus::call(Message& call, std::chrono::milliseconds timeout) {
  BusError error;
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds, so 25 ms is passed as 25000; it takes 0 as its default timeout,
  // not as no wait.
  const auto usec = static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
  const int result = sd_bus_call(bus_.get(), call.get(), usec, error.get(), &reply);
  if (result < 0) return base::Unexpected{error.take(result, "calling")};
  return Message(reply);
}

base::Expected<std::string, Error> Bus::stringProperty(const char* destination, const char* path,
                                                       const char* interface, const char* name,
                                                       std::chrono::milliseconds timeout) {
  auto request = newMethodCall(destination, path, "org.freedesktop.DBus.Properties", "Get");
  if (!request) return base::Unexpected{request.error()};
  // Get takes the interface first and then the property name, both as strings, so swapping the two
  // would still send but ask for something else.
  if (auto error = request->appendString(interface)) return base::Unexpected{*error};
  if (auto error = request->appendString(name)) return base::Unexpected{*error};
  auto reply = call(*request, timeout);
  if (!reply) return base::Unexpected{reply.error()};
  if (auto error = reply->enterVariant("s")) return base::Unexpected{*error};
  return reply->readString();
}

// A failure at any step also gives false, so false does not prove that the name is free.
bool Bus::hasOwner(const char* name) {
  auto request = newMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner");
  if (!request || request->appendString(name)) return false;
  auto reply = call(*request);
  if (!reply) return false;
  // sd-bus stores a D-Bus boolean as an int; a C++ bool here would be written past its end.
  int owned = 0;
  return sd_bus_message_read_basic(reply->get(), 'b', &owned) > 0 && owned != 0;
}

}  // namespace velorine::platform::dbus
