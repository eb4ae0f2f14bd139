#include "platform/logind/logind_session_control.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "base/thread_affinity.h"

namespace velorine::platform {
namespace {

using control::LockState;
using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kUser = "org.freedesktop.login1.User";
// logind answers in well under a millisecond; a hung logind holds only this adapter's own queue, and a lock
// request behind it still goes out within a few seconds.
constexpr std::uint64_t kCallTimeoutMicroseconds = 1'000'000;
// How soon a bus that could not be reached, or broke, is tried again.
constexpr auto kReconnectDelay = 5s;

// Everything logind says about a change: properties of its objects (a session's LockedHint and Active, a
// user's Display), sessions and users coming and going, and logind itself starting again.
constexpr const char* kMatches[] = {
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged'",
    "type='signal',sender='org.freedesktop.login1',interface='org.freedesktop.login1.Manager'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.login1'",
};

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

// What one reading of the session's properties found.
struct SessionProperties {
  std::optional<std::uint32_t> uid;
  std::optional<bool> active;
  std::optional<std::string> state;
  std::optional<bool> lockedHint;
};

}  // namespace

// The connection and the snapshot's upkeep. Lives on the adapter's queue: every member is touched only there.
struct LogindSessionControl::Watcher : std::enable_shared_from_this<Watcher> {
  Watcher(base::SerialQueue& q, std::string address, std::atomic<LockState>& screen, std::atomic<LockState>& session)
      : queue(q), busAddress(std::move(address)), screenLock(screen), sessionLock(session) {}
  ~Watcher() { closeBus(); }

  // Connects and reads the session; on failure the snapshot is unknown and a new attempt is scheduled.
  void connect() {
    base::assertOnQueue(queue, "LogindSessionControl::connect");
    if (closed || bus != nullptr) return;
    reconnect.cancel();
    sd_bus* raw = nullptr;
    int r = 0;
    if (busAddress.empty()) {
      r = sd_bus_open_system(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) r = sd_bus_set_address(raw, busAddress.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
    }
    if (r >= 0) {
      sd_bus_set_method_call_timeout(raw, kCallTimeoutMicroseconds);
      for (const char* match : kMatches) {
        if ((r = sd_bus_add_match(raw, nullptr, match, &Watcher::onSignal, this)) < 0) break;
      }
    }
    if (r >= 0) {
      const int fd = fcntl(sd_bus_get_fd(raw), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) r = -errno;
      else descriptor.emplace(queue.context(), fd);
    }
    if (r < 0) {
      sd_bus_flush_close_unref(raw);
      publish(LockState::unknown, LockState::unknown);
      scheduleReconnect();
      return;
    }
    bus = raw;
    timer.emplace(queue.context());
    read();
    pump();
  }

  void scheduleReconnect() {
    reconnect = queue.postAfter(kReconnectDelay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->connect();
    });
  }

  void closeBus() {
    descriptor.reset();  // our duplicate of the bus's socket; sd-bus closes its own
    timer.reset();
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    bus = nullptr;
    waitingForBus = false;
  }

  // The connection broke (logind's bus went away): unknown until a new one answers.
  void lost() {
    closeBus();
    sessionPath.reset();
    publish(LockState::unknown, LockState::unknown);
    scheduleReconnect();
  }

  static int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
    static_cast<Watcher*>(userdata)->changed = true;
    return 0;
  }

  // Handles what the bus holds, reads the session again after a change, and waits for more.
  void pump() {
    if (closed || bus == nullptr) return;
    for (;;) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        lost();
        return;
      }
      if (!changed) break;
      changed = false;
      read();  // its calls may queue further signals, handled by the next round
      if (bus == nullptr) return;
    }
    wait();
  }

  void wait() {
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
      lost();
      return;
    }
    if (!waitingForBus) {
      waitingForBus = true;
      const auto kind = (events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                                : asio::posix::stream_descriptor::wait_read;
      descriptor->async_wait(kind, [self = shared_from_this()](const std::error_code&) {
        self->waitingForBus = false;
        self->pump();
      });
    }
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus, &until) > 0 && until != std::numeric_limits<std::uint64_t>::max()) {
      // sd-bus gives CLOCK_MONOTONIC microseconds, the clock of steady_clock on Linux.
      timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(until)));
      timer->async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) self->pump();
      });
    }
  }

  void publish(LockState screen, LockState session) {
    screenLock.store(screen);
    sessionLock.store(session);
  }

  // Finds the session and reads its properties into the snapshot.
  void read() {
    sessionPath = findSession();
    if (bus == nullptr) return;
    if (!sessionPath) {
      publish(LockState::unknown, LockState::unknown);
      return;
    }
    const auto properties = sessionProperties(*sessionPath);
    if (!properties || !properties->lockedHint) {
      publish(LockState::unknown, LockState::unknown);
      return;
    }
    const LockState screen = *properties->lockedHint ? LockState::locked : LockState::unlocked;
    // Active: the session is in the foreground of its seat. State "active" besides says it finished logging in
    // and is not closing.
    const bool reachable = properties->uid == getuid() && properties->active == true && properties->state == "active";
    publish(screen, reachable && screen == LockState::unlocked ? LockState::unlocked : LockState::locked);
  }

  // The object path of the session the questions are about.
  std::optional<std::string> findSession() {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetSessionByPID", &error, &raw, "u",
                           static_cast<std::uint32_t>(getpid())) >= 0) {
      Message reply(raw);
      const char* path = nullptr;
      if (sd_bus_message_read(reply.get(), "o", &path) >= 0 && path != nullptr) return std::string(path);
    }
    if (brokenConnection()) return std::nullopt;
    // Not in a session of its own: the user's display session, which logind names "/" when there is none.
    BusError userError;
    raw = nullptr;
    if (sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "GetUser", &userError, &raw, "u",
                           static_cast<std::uint32_t>(getuid())) < 0) {
      brokenConnection();
      return std::nullopt;
    }
    Message reply(raw);
    const char* userPath = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &userPath) < 0 || userPath == nullptr) return std::nullopt;
    BusError displayError;
    raw = nullptr;
    if (sd_bus_get_property(bus, kLogind, userPath, kUser, "Display", &displayError, &raw, "(so)") < 0) {
      brokenConnection();
      return std::nullopt;
    }
    Message display(raw);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(display.get(), "(so)", &id, &path) < 0 || path == nullptr) return std::nullopt;
    if (std::strcmp(path, "/") == 0) return std::nullopt;
    return std::string(path);
  }

  // The session's properties in one call.
  std::optional<SessionProperties> sessionProperties(const std::string& path) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll", &error, &raw, "s",
                           kSession) < 0) {
      brokenConnection();
      return std::nullopt;
    }
    Message reply(raw);
    SessionProperties found;
    if (sd_bus_message_enter_container(reply.get(), 'a', "{sv}") <= 0) return std::nullopt;
    while (sd_bus_message_enter_container(reply.get(), 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(reply.get(), "s", &name) < 0) return std::nullopt;
      int r = 0;
      if (std::strcmp(name, "User") == 0) {
        std::uint32_t uid = 0;
        const char* user = nullptr;
        if ((r = sd_bus_message_read(reply.get(), "v", "(uo)", &uid, &user)) >= 0) found.uid = uid;
      } else if (std::strcmp(name, "Active") == 0 || std::strcmp(name, "LockedHint") == 0) {
        int value = 0;
        if ((r = sd_bus_message_read(reply.get(), "v", "b", &value)) >= 0) {
          (name[0] == 'A' ? found.active : found.lockedHint) = value != 0;
        }
      } else if (std::strcmp(name, "State") == 0) {
        const char* state = nullptr;
        if ((r = sd_bus_message_read(reply.get(), "v", "s", &state)) >= 0 && state != nullptr) found.state = state;
      } else {
        r = sd_bus_message_skip(reply.get(), "v");
      }
      if (r < 0 || sd_bus_message_exit_container(reply.get()) < 0) return std::nullopt;
    }
    return found;
  }

  // A call that failed because the connection itself is gone (rather than logind answering no) ends it, so
  // the next attempt starts on a fresh one.
  bool brokenConnection() {
    if (bus == nullptr || sd_bus_is_open(bus) > 0) return false;
    lost();
    return true;
  }

  // Session.Lock of the session found last; false when there is none or logind refused.
  bool lock() {
    if (bus == nullptr) return false;
    if (!sessionPath) read();
    if (bus == nullptr || !sessionPath) return false;
    BusError error;
    const bool asked = sd_bus_call_method(bus, kLogind, sessionPath->c_str(), kSession, "Lock", &error, nullptr, "") >= 0;
    brokenConnection();
    return asked;
  }

  bool suspend() {
    if (bus == nullptr) return false;
    BusError error;
    // Not interactive: nobody is at this desktop to answer an authentication prompt.
    const bool accepted = sd_bus_call_method(bus, kLogind, kManagerPath, kManager, "Suspend", &error, nullptr, "b", 0) >= 0;
    brokenConnection();
    return accepted;
  }

  // After a request's own calls: what they queued is handled and the wait goes on.
  void afterCall() {
    if (bus != nullptr) pump();
  }

  void close() {
    closed = true;
    reconnect.cancel();
    closeBus();
  }

  base::SerialQueue& queue;
  const std::string busAddress;
  std::atomic<LockState>& screenLock;
  std::atomic<LockState>& sessionLock;
  sd_bus* bus = nullptr;
  std::optional<asio::posix::stream_descriptor> descriptor;
  std::optional<asio::steady_timer> timer;
  base::Timer reconnect;
  std::optional<std::string> sessionPath;
  bool changed = false;
  bool waitingForBus = false;
  bool closed = false;
};

LogindSessionControl::LogindSessionControl(std::string busAddress, std::function<bool()> turnDisplaysOff)
    : turnDisplaysOff_(std::move(turnDisplaysOff)),
      queue_(std::make_shared<base::SerialQueue>("dev.velorine.session")),
      watcher_(std::make_shared<Watcher>(*queue_, std::move(busAddress), screenLock_, sessionLock_)) {
  queue_->post([watcher = watcher_] { watcher->connect(); });
}

LogindSessionControl::~LogindSessionControl() {
  queue_->sync([watcher = watcher_] { watcher->close(); });
  // The queue ends with its last task; a wait still held by asio lets go of the watcher when the queue's
  // context goes, and touches nothing then.
  watcher_.reset();
  queue_.reset();
}

control::LockState LogindSessionControl::screenLock() { return screenLock_.load(); }

control::LockState LogindSessionControl::sessionLock() { return sessionLock_.load(); }

void LogindSessionControl::lockScreen() {
  queue_->post([watcher = watcher_, turnDisplaysOff = turnDisplaysOff_] {
    const bool asked = watcher->lock();
    watcher->afterCall();
    if (!asked && turnDisplaysOff) turnDisplaysOff();
  });
}

void LogindSessionControl::sleepSystem(std::function<void(bool)> completion) {
  queue_->post([watcher = watcher_, completion = std::move(completion)] {
    const bool accepted = watcher->suspend();
    watcher->afterCall();
    if (completion) completion(accepted);
  });
}

void LogindSessionControl::sleepDisplays(std::function<void(bool)> completion) {
  queue_->post([turnDisplaysOff = turnDisplaysOff_, completion = std::move(completion)] {
    const bool off = turnDisplaysOff && turnDisplaysOff();
    if (completion) completion(off);
  });
}

void LogindSessionControl::refresh() {
  queue_->sync([watcher = watcher_] {
    if (watcher->bus == nullptr) {
      watcher->connect();
      return;
    }
    watcher->read();
    watcher->afterCall();
  });
}

}  // namespace velorine::platform
