#include "platform/logind/logind_session_control.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace velorine::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
// logind answers in well under a millisecond; a hung bus must not hold the server queue for long.
constexpr std::uint64_t kCallTimeoutMicroseconds = 1'000'000;

// An sd_bus_error that frees itself.
struct BusError {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ~BusError() { sd_bus_error_free(&error); }
  sd_bus_error* operator&() { return &error; }
};

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace

struct LogindSessionControl::Bus {
  explicit Bus(sd_bus* b) : bus(b) {}
  ~Bus() { sd_bus_flush_close_unref(bus); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  std::optional<bool> boolProperty(const std::string& path, const char* interface, const char* name) {
    BusError error;
    int value = 0;
    if (sd_bus_get_property_trivial(bus, kLogind, path.c_str(), interface, name, &error, 'b', &value) < 0) {
      return std::nullopt;
    }
    return value != 0;
  }

  std::optional<std::string> stringProperty(const std::string& path, const char* interface, const char* name) {
    BusError error;
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, kLogind, path.c_str(), interface, name, &error, &value) < 0) {
      return std::nullopt;
    }
    std::string result(value);
    std::free(value);
    return result;
  }

  // Reads a property that is a struct of a number or name and an object path, such as a session's User
  // (uo) or a user's Display (so); answers the path, and the number through `id` when asked.
  template <class Id>
  std::optional<std::string> pairProperty(const std::string& path, const char* interface, const char* name,
                                          const char* signature, Id* id) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kLogind, path.c_str(), interface, name, &error, &raw, signature) < 0) {
      return std::nullopt;
    }
    Message reply(raw);
    Id first{};
    const char* object = nullptr;
    if (sd_bus_message_read(reply.get(), signature, &first, &object) < 0 || object == nullptr) return std::nullopt;
    if (id != nullptr) *id = first;
    return std::string(object);
  }

  sd_bus* bus;
};

LogindSessionControl::LogindSessionControl(std::string busAddress, std::function<bool()> turnDisplaysOff)
    : busAddress_(std::move(busAddress)), turnDisplaysOff_(std::move(turnDisplaysOff)) {}

LogindSessionControl::~LogindSessionControl() = default;

LogindSessionControl::Bus* LogindSessionControl::bus() {
  if (bus_ && sd_bus_is_open(bus_->bus) > 0) return bus_.get();
  bus_.reset();
  sd_bus* raw = nullptr;
  int r = 0;
  if (busAddress_.empty()) {
    r = sd_bus_open_system(&raw);
  } else {
    r = sd_bus_new(&raw);
    if (r >= 0) r = sd_bus_set_address(raw, busAddress_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
  }
  if (r < 0) {
    sd_bus_flush_close_unref(raw);
    return nullptr;
  }
  sd_bus_set_method_call_timeout(raw, kCallTimeoutMicroseconds);
  bus_ = std::make_unique<Bus>(raw);
  return bus_.get();
}

std::optional<std::string> LogindSessionControl::sessionPath(Bus& bus) {
  BusError error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus.bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &error, &raw, "u",
                         static_cast<std::uint32_t>(getpid())) >= 0) {
    Message reply(raw);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) >= 0 && path != nullptr) return std::string(path);
  }
  // Not in a session of its own: the user's display session, which logind names "/" when there is none.
  BusError userError;
  raw = nullptr;
  if (sd_bus_call_method(bus.bus, kLogind, kManagerPath, kManager, "GetUser", &userError, &raw, "u",
                         static_cast<std::uint32_t>(getuid())) < 0) {
    return std::nullopt;
  }
  Message reply(raw);
  const char* userPath = nullptr;
  if (sd_bus_message_read(reply.get(), "o", &userPath) < 0 || userPath == nullptr) return std::nullopt;
  auto display = bus.pairProperty<const char*>(userPath, kUser, "Display", "(so)", nullptr);
  if (!display || *display == "/") return std::nullopt;
  return display;
}

bool LogindSessionControl::screenIsLocked() {
  std::lock_guard lock(mutex_);
  Bus* b = bus();
  if (b == nullptr) return false;
  const auto session = sessionPath(*b);
  return session && b->boolProperty(*session, kSession, "LockedHint").value_or(false);
}

bool LogindSessionControl::sessionIsActiveAndUnlocked() {
  std::lock_guard lock(mutex_);
  Bus* b = bus();
  if (b == nullptr) return false;
  const auto session = sessionPath(*b);
  if (!session) return false;
  std::uint32_t uid = 0;
  if (!b->pairProperty<std::uint32_t>(*session, kSession, "User", "(uo)", &uid) || uid != getuid()) return false;
  // Active: the session is in the foreground of its seat. State "active" besides says it finished logging in
  // and is not closing.
  if (b->boolProperty(*session, kSession, "Active") != true) return false;
  if (b->stringProperty(*session, kSession, "State") != "active") return false;
  return b->boolProperty(*session, kSession, "LockedHint") == false;
}

void LogindSessionControl::lockScreen() {
  bool asked = false;
  {
    std::lock_guard lock(mutex_);
    if (Bus* b = bus()) {
      if (const auto session = sessionPath(*b)) {
        BusError error;
        asked = sd_bus_call_method(b->bus, kLogind, session->c_str(), kSession, "Lock", &error, nullptr, "") >= 0;
      }
    }
  }
  if (!asked) sleepDisplays(nullptr);
}

bool LogindSessionControl::sleepSystem() {
  std::lock_guard lock(mutex_);
  Bus* b = bus();
  if (b == nullptr) return false;
  BusError error;
  // Not interactive: nobody is at this desktop to answer an authentication prompt.
  return sd_bus_call_method(b->bus, kLogind, kManagerPath, kManager, "Suspend", &error, nullptr, "b", 0) >= 0;
}

void LogindSessionControl::sleepDisplays(std::function<void(bool)> completion) {
  const bool off = turnDisplaysOff_ && turnDisplaysOff_();
  if (completion) completion(off);
}

}  // namespace velorine::platform
