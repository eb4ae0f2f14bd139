// The logind adapter against python-dbusmock's logind template on a private system bus.

#include "platform/logind/logind_session_control.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "support/dbus_mock.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }
std::string userPath(std::uint32_t uid) { return "/org/freedesktop/login1/user/" + std::to_string(uid); }

// The test's own connection to the mock, to set it up and read back what was called.
class MockLogind {
 public:
  explicit MockLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) ADD_FAILURE() << "cannot reach the mock's bus";
  }
  ~MockLogind() { sd_bus_flush_close_unref(bus_); }

  void addSession(const std::string& id, std::uint32_t uid, bool active) {
    call(kManagerPath, kMock, "AddSession", "ssusb", id.c_str(), "seat0", uid, ("user" + std::to_string(uid)).c_str(),
         int{active});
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
    call(userPath(uid), "org.freedesktop.DBus.Properties", "Set", "ssv", "org.freedesktop.login1.User", "Display",
         "(so)", id.c_str(), path.c_str());
  }
  void setLockedHint(const std::string& id, bool locked) {
    call(sessionPath(id), "org.freedesktop.login1.Session", "SetLockedHint", "b", int{locked});
  }
  void addMethod(const std::string& path, const char* interface, const char* name, const char* in, const char* out,
                 const std::string& code) {
    call(path, kMock, "AddMethod", "sssss", interface, name, in, out, code.c_str());
  }
  // The calls of `method` on `path` so far, each with its first argument when that is a truth value.
  std::vector<std::optional<bool>> calls(const std::string& path, const char* method) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    std::vector<std::optional<bool>> out;
    if (sd_bus_call_method(bus_, kLogind, path.c_str(), kMock, "GetMethodCalls", &error, &reply, "s", method) < 0) {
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
  template <class... Args>
  void call(const std::string& path, const char* interface, const char* member, const char* signature, Args... args) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    if (sd_bus_call_method(bus_, kLogind, path.c_str(), interface, member, &error, nullptr, signature, args...) < 0) {
      ADD_FAILURE() << member << ": " << (error.message ? error.message : "?");
    }
    sd_bus_error_free(&error);
  }

  sd_bus* bus_ = nullptr;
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
      return displaysTurnOff_;
    });
  }

  const std::uint32_t me_ = getuid();
  std::unique_ptr<testing::DbusMock> bus_;
  std::optional<MockLogind> mock_;
  std::optional<LogindSessionControl> control_;
  int displaysTurnedOff_ = 0;
  bool displaysTurnOff_ = true;
};

TEST_F(LogindSessionControlTest, AnswersAboutTheSessionOfThisProcessOrElseOfItsUsersDisplay) {
  enum class Found { byProcess, byUserDisplay, not_ };
  struct Case {
    const char* name;
    bool mine;
    bool active;
    bool lockedHint;
    Found found;
    bool locked;
    bool activeAndUnlocked;
  } cases[] = {
      {"own session, unlocked", true, true, false, Found::byProcess, false, true},
      {"own session, locked", true, true, true, Found::byProcess, true, false},
      {"another user's session", false, true, false, Found::byProcess, false, false},
      {"another user's locked session", false, true, true, Found::byProcess, true, false},
      {"in the background of its seat", true, false, false, Found::byProcess, false, false},
      {"the user's display session", true, true, false, Found::byUserDisplay, false, true},
      {"the user's locked display session", true, true, true, Found::byUserDisplay, true, false},
      {"no session at all", true, true, false, Found::not_, false, false},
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

    EXPECT_EQ(control_->screenIsLocked(), c.locked);
    EXPECT_EQ(control_->sessionIsActiveAndUnlocked(), c.activeAndUnlocked);
  }
}

TEST_F(LogindSessionControlTest, LocksTheSessionThroughLogindAndTurnsDisplaysOffWithoutOne) {
  mock_->addSession("c1", me_, true);
  mock_->ownSession("c1");
  control_->lockScreen();
  EXPECT_EQ(mock_->calls(sessionPath("c1"), "Lock").size(), 1u);
  EXPECT_EQ(displaysTurnedOff_, 0);

  mock_->ownSession(std::nullopt);
  control_->lockScreen();
  EXPECT_EQ(mock_->calls(sessionPath("c1"), "Lock").size(), 1u);
  EXPECT_EQ(displaysTurnedOff_, 1);
}

TEST_F(LogindSessionControlTest, SuspendIsAskedForWithoutPromptingAndARefusalIsFalse) {
  EXPECT_TRUE(control_->sleepSystem());
  EXPECT_EQ(mock_->calls(kManagerPath, "Suspend"), (std::vector<std::optional<bool>>{false}));

  mock_->addMethod(kManagerPath, "org.freedesktop.login1.Manager", "Suspend", "b", "",
                   "raise dbus.exceptions.DBusException('inhibited', name='org.freedesktop.login1.BlockedByInhibitor')");
  EXPECT_FALSE(control_->sleepSystem());
}

TEST_F(LogindSessionControlTest, DisplaySleepReportsWhetherTheDisplaysWentOff) {
  std::vector<bool> results;
  control_->sleepDisplays([&](bool off) { results.push_back(off); });
  displaysTurnOff_ = false;
  control_->sleepDisplays([&](bool off) { results.push_back(off); });
  control_->sleepDisplays(nullptr);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(displaysTurnedOff_, 3);
}

// The screen locker sets the hint 0.35 s after the lock was asked for; virtual time runs the checks.
TEST_F(LogindSessionControlTest, VerifyLockSeesALateLockAtTheFifthCheck) {
  mock_->addSession("c1", me_, true);
  mock_->ownSession("c1");
  base::ManualExecutor queue;
  control_->lockScreen();
  queue.postAfter(350ms, [this] { mock_->setLockedHint("c1", true); });

  int checks = 0;
  std::vector<std::optional<std::string>> answers;
  control::verifyLock(
      queue, [&] { return ++checks, control_->screenIsLocked(); },
      [&](std::optional<std::string> failure) { answers.push_back(std::move(failure)); });
  queue.advance(400ms);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(checks, 5);
}

TEST_F(LogindSessionControlTest, VerifyLockGivesTheTextWhenNoLockerAnswers) {
  mock_->addSession("c1", me_, true);
  mock_->ownSession("c1");
  base::ManualExecutor queue;
  control_->lockScreen();
  int checks = 0;
  std::vector<std::optional<std::string>> answers;
  control::verifyLock(
      queue, [&] { return ++checks, control_->screenIsLocked(); },
      [&](std::optional<std::string> failure) { answers.push_back(std::move(failure)); });
  queue.advance(2s);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{
                         "Kilit komutu gönderildi ancak Mac\u2019in kilitlendiği doğrulanamadı."}));
  EXPECT_EQ(checks, 11);
}

TEST(LogindSessionControlWithoutBus, AnswersNoAndFallsBackToDisplaySleep) {
  int displaysTurnedOff = 0;
  LogindSessionControl control("unix:path=/nonexistent/velorine-bus", [&] { return ++displaysTurnedOff, true; });
  EXPECT_FALSE(control.screenIsLocked());
  EXPECT_FALSE(control.sessionIsActiveAndUnlocked());
  EXPECT_FALSE(control.sleepSystem());
  control.lockScreen();
  EXPECT_EQ(displaysTurnedOff, 1);
}

}  // namespace
}  // namespace velorine::platform
