// The logind adapter against python-dbusmock's logind template on a private system bus.

#include "platform/logind/logind_session_control.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dbus_mock.h"
#include "support/mock_bus_client.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using control::LockState;

// Waits, at most 5 s, for what the adapter hears from the mock over the bus.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a completion given to the adapter was called with, waited for at most 5 s.
template <class Request>
std::optional<bool> answerOf(Request request) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  request([promise](bool value) { promise->set_value(value); });
  if (answer.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
std::string userPath(std::uint32_t uid) { return "/org/freedesktop/login1/user/" + std::to_string(uid); }

// The test's own connection to the mock, to set it up and read back what was called.
class MockLogind {
 public:
  explicit MockLogind(const std::string& address) : bus_(address, kLogind) {}

  void addSession(const std::string& id, std::uint32_t uid, bool active) {
    bus_.call(kManagerPath, kMock, "AddSession", "ssusb", id.c_str(), "seat0", uid,
              ("user" + std::to_string(uid)).c_str(), int{active});
  }
  // Answers GetSessionByPID with this session, or, with nothing, as logind does for a process outside every
  // session.
  void ownSession(const std::optional<std::string>& id) {
    const std::string code = id ? "ret = '" + sessionPath(*id) + "'"
                                : "raise dbus.exceptions.DBusException('not in a session', "
                                  "name='org.freedesktop.login1.NoSessionForPID')";
    addMethod(kManagerPath, "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o", code);
  }
  void setDisplaySession(std::uint32_t uid, const std::string& id) {
    const std::string path = id.empty() ? "/" : sessionPath(id);
    bus_.call(userPath(uid), "org.freedesktop.DBus.Properties", "Set", "ssv", "org.freedesktop.login1.User",
              "Display", "(so)", id.c_str(), path.c_str());
  }
  void setLockedHint(const std::string& id, bool locked) {
    bus_.call(sessionPath(id), "org.freedesktop.login1.Session", "SetLockedHint", "b", int{locked});
  }
  void addMethod(const std::string& path, const char* interface, const char* name, const char* in, const char* out,
                 const std::string& code) {
    bus_.call(path, kMock, "AddMethod", "sssss", interface, name, in, out, code.c_str());
  }
  // The calls of `method` on `path` so far, each with its first argument when that is a truth value.
  std::vector<std::optional<bool>> calls(const std::string& path, const char* method) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    std::vector<std::optional<bool>> out;
    const int called =
        sd_bus_call_method(bus_.get(), kLogind, path.c_str(), kMock, "GetMethodCalls", &error, &reply, "s", method);
    if (called < 0) {
      ADD_FAILURE() << "GetMethodCalls: " << (error.message ? error.message : "?");
      sd_bus_error_free(&error);
      return out;
    }
    sd_bus_message_enter_container(reply, 'a', "(tav)");
    while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
      std::uint64_t time = 0;
      sd_bus_message_read(reply, "t", &time);
      std::optional<bool> first;
      sd_bus_message_enter_container(reply, 'a', "v");
      if (sd_bus_message_peek_type(reply, nullptr, nullptr) > 0) {
        int value = 0;
        if (sd_bus_message_read(reply, "v", "b", &value) >= 0) first = value != 0;
      }
      sd_bus_message_exit_container(reply);  // skips what is left of the arguments
      sd_bus_message_exit_container(reply);
      out.push_back(first);
    }
    sd_bus_message_unref(reply);
    return out;
  }

 private:
  testing::MockBusClient bus_;
};

class LogindSessionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_START_DBUS_MOCK_OR_SKIP(bus_, "logind", kLogind);
    mock_.emplace(bus_->address());
    // The template's GetUser adds a number to a string and fails; answer as logind does.
    mock_->addMethod(kManagerPath, "org.freedesktop.login1.Manager", "GetUser", "u", "o",
                     "ret = '/org/freedesktop/login1/user/%d' % args[0]");
    control_.emplace(bus_->address(), [this] {
      ++displaysTurnedOff_;
      return displaysTurnOff_.load();
    });
  }

  const std::uint32_t me_ = getuid();
  std::unique_ptr<testing::DbusMock> bus_;
  std::optional<MockLogind> mock_;
  std::optional<LogindSessionControl> control_;
  std::atomic<int> displaysTurnedOff_ = 0;
  std::atomic<bool> displaysTurnOff_ = true;
};

TEST_F(LogindSessionControlTest, AnswersAboutTheSessionOfThisProcessOrElseOfItsUsersDisplay) {
  enum class Found { byProcess, byUserDisplay, not_ };
  struct Case {
    const char* name;
    bool mine;
    bool active;
    bool lockedHint;
    Found found;
    LockState screen;
    LockState session;
  } cases[] = {
      {"own session, unlocked", true, true, false, Found::byProcess, LockState::unlocked, LockState::unlocked},
      {"own session, locked", true, true, true, Found::byProcess, LockState::locked, LockState::locked},
      {"another user's session", false, true, false, Found::byProcess, LockState::unlocked, LockState::locked},
      {"another user's locked session", false, true, true, Found::byProcess, LockState::locked, LockState::locked},
      {"in the background of its seat", true, false, false, Found::byProcess, LockState::unlocked, LockState::locked},
      {"the user's display session", true, true, false, Found::byUserDisplay, LockState::unlocked,
       LockState::unlocked},
      {"the user's locked display session", true, true, true, Found::byUserDisplay, LockState::locked,
       LockState::locked},
      // Nothing to ask is never "unlocked".
      {"no session at all", true, true, false, Found::not_, LockState::unknown, LockState::unknown},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "c" + std::to_string(++next);
    // Every other user gets a user object of their own, so that an inactive session is not this user's.
    const std::uint32_t uid = c.mine ? me_ : me_ + 1000 + static_cast<std::uint32_t>(next);
    mock_->addSession(id, uid, c.active);
    if (c.lockedHint) mock_->setLockedHint(id, true);
    mock_->ownSession(c.found == Found::byProcess ? std::optional(id) : std::nullopt);
    mock_->setDisplaySession(me_, c.found == Found::byUserDisplay ? id : "");
    control_->refresh();

    EXPECT_EQ(control_->screenLock(), c.screen);
    EXPECT_EQ(control_->sessionLock(), c.session);
  }
}

// Nobody asks: the snapshot follows logind's own announcements, the screen locker setting and clearing the
// hint, and a display session appearing for a host that runs outside every session.
TEST_F(LogindSessionControlTest, FollowsWhatLogindAnnouncesWithoutBeingAsked) {
  mock_->ownSession(std::nullopt);
  control_->refresh();
  EXPECT_EQ(control_->sessionLock(), LockState::unknown);

  mock_->addSession("c1", me_, true);
  mock_->setDisplaySession(me_, "c1");
  EXPECT_TRUE(eventually([&] { return control_->sessionLock() == LockState::unlocked; }));

  mock_->setLockedHint("c1", true);
  EXPECT_TRUE(eventually([&] { return control_->screenLock() == LockState::locked; }));
  EXPECT_EQ(control_->sessionLock(), LockState::locked);

  mock_->setLockedHint("c1", false);
  EXPECT_TRUE(eventually([&] { return control_->sessionLock() == LockState::unlocked; }));
  EXPECT_EQ(control_->screenLock(), LockState::unlocked);

  mock_->setDisplaySession(me_, "");
  EXPECT_TRUE(eventually([&] { return control_->screenLock() == LockState::unknown; }));
}

// A logind that takes its time holds only the adapter's queue: the questions answer from the snapshot while
// a read is under way.
TEST_F(LogindSessionControlTest, QuestionsNeverWaitForASlowLogind) {
  mock_->addSession("c1", me_, true);
  mock_->ownSession("c1");
  control_->refresh();
  ASSERT_EQ(control_->sessionLock(), LockState::unlocked);
  mock_->addMethod(kManagerPath, "org.freedesktop.login1.Manager", "GetSessionByPID", "u", "o",
                   "import time; time.sleep(0.5); ret = '" + sessionPath("c1") + "'");
  auto reading = std::async(std::launch::async, [&] { control_->refresh(); });
  ASSERT_EQ(reading.wait_for(100ms), std::future_status::timeout);  // the read is held by the mock
  EXPECT_EQ(control_->sessionLock(), LockState::unlocked);
  reading.get();
}

TEST_F(LogindSessionControlTest, LocksTheSessionThroughLogindAndTurnsDisplaysOffWithoutOne) {
  mock_->addSession("c1", me_, true);
  mock_->ownSession("c1");
  control_->refresh();
  control_->lockScreen();
  EXPECT_TRUE(eventually([&] { return mock_->calls(sessionPath("c1"), "Lock").size() == 1u; }));
  EXPECT_EQ(displaysTurnedOff_, 0);

  mock_->ownSession(std::nullopt);
  control_->refresh();
  control_->lockScreen();
  EXPECT_TRUE(eventually([&] { return displaysTurnedOff_ == 1; }));
  EXPECT_EQ(mock_->calls(sessionPath("c1"), "Lock").size(), 1u);
}

TEST_F(LogindSessionControlTest, SuspendIsAskedForWithoutPromptingAndARefusalIsFalse) {
  auto sleep = [&](auto done) { control_->sleepSystem(std::move(done)); };
  EXPECT_EQ(answerOf(sleep), true);
  EXPECT_EQ(mock_->calls(kManagerPath, "Suspend"), (std::vector<std::optional<bool>>{false}));

  mock_->addMethod(kManagerPath, "org.freedesktop.login1.Manager", "Suspend", "b", "",
                   "raise dbus.exceptions.DBusException('inhibited', name='org.freedesktop.login1.BlockedByInhibitor')");
  EXPECT_EQ(answerOf(sleep), false);
}

TEST_F(LogindSessionControlTest, DisplaySleepReportsWhetherTheDisplaysWentOff) {
  auto sleep = [&](auto done) { control_->sleepDisplays(std::move(done)); };
  EXPECT_EQ(answerOf(sleep), true);
  displaysTurnOff_ = false;
  EXPECT_EQ(answerOf(sleep), false);
  control_->sleepDisplays(nullptr);
  EXPECT_TRUE(eventually([&] { return displaysTurnedOff_ == 3; }));
}

TEST(LogindSessionControlWithoutBus, AnswersUnknownAndFallsBackToDisplaySleep) {
  std::atomic<int> displaysTurnedOff = 0;
  LogindSessionControl control("unix:path=/nonexistent/velorine-bus", [&] { return ++displaysTurnedOff, true; });
  control.refresh();
  EXPECT_EQ(control.screenLock(), LockState::unknown);
  EXPECT_EQ(control.sessionLock(), LockState::unknown);
  EXPECT_EQ(answerOf([&](auto done) { control.sleepSystem(std::move(done)); }), false);
  control.lockScreen();
  EXPECT_TRUE(eventually([&] { return displaysTurnedOff == 1; }));
}

}  // namespace
}  // namespace velorine::platform
