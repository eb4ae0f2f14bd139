// The lock state and the phone's unlock through the server: the client's messages in, `lockState` out, the
// lock screen a fake on the main thread, on virtual time.

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "control/key_codes.h"
#include "server/host_server_fixture.h"
#include "server/unlock_attempts.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using control::KeyPress;
using protocol::server::LockState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const KeyPress kReturn{control::kMacKeyReturn, {}};

class HostServerLockTest : public HostServerTest {
 public:
  void SetUp() override {
    HostServerTest::SetUp();
    screenLock->layout = {{"s", {{1, {}}}}, {"3", {{20, {}}}}, {"K", {{40, protocol::KeyModifiers::shift}}}};
    device = pairedDevice();
  }
  // Both the server queue and the main thread, whose delays the unlock uses, in small steps.
  void advanceAll(base::Clock::duration total) {
    for (base::Clock::duration done{}; done < total; done += std::chrono::milliseconds(50)) {
      queue->advance(std::chrono::milliseconds(50));
      main->advance(std::chrono::milliseconds(50));
      run();
    }
  }
  static std::vector<LockState> lockStates(const Connection& connection) { return connection->sent<LockState>(); }
  static LockState state(bool locked, std::optional<std::string_view> text = std::nullopt) {
    return {locked, text ? std::optional<std::string>(*text) : std::nullopt};
  }

  DeviceRegistry::Device device;
};

TEST_F(HostServerLockTest, TheClientLearnsTheLockStateAtOnceAndOnEveryChange) {
  screenLock->locked = true;
  auto client = connectClient(device);
  EXPECT_THAT(lockStates(client), ElementsAre(state(true)));
  advanceAll(std::chrono::seconds(3));
  EXPECT_THAT(lockStates(client), ElementsAre(state(true)));
  screenLock->locked = false;  // unlocked by hand
  advanceAll(std::chrono::seconds(1));
  EXPECT_THAT(lockStates(client), ElementsAre(state(true), state(false)));

  // A new client takes over: it is told at once, the old one nothing more.
  auto next = connectClient(device);
  EXPECT_THAT(lockStates(next), ElementsAre(state(false)));
  screenLock->locked = true;
  advanceAll(std::chrono::seconds(1));
  EXPECT_THAT(lockStates(next), ElementsAre(state(false), state(true)));
  EXPECT_EQ(lockStates(client).size(), 2u);
}

TEST_F(HostServerLockTest, ThePhonesUnlockTypesThePasswordAndReturn) {
  auto client = connectClient(device);
  screenLock->unlockAfterPresses = 4;
  client->receive(c::Unlock{"s3K"});
  run();
  advanceAll(std::chrono::milliseconds(800 + 300));
  EXPECT_EQ(screenLock->wakes, 1);
  EXPECT_THAT(screenLock->presses,
              ElementsAre(KeyPress{1, {}}, KeyPress{20, {}}, KeyPress{40, protocol::KeyModifiers::shift}, kReturn));
  // The monitor may see the lock screen go first; the answer to the request comes last either way.
  EXPECT_EQ(lockStates(client).front(), state(true));
  EXPECT_EQ(lockStates(client).back(), state(false));
  EXPECT_THAT(logLines, ::testing::Contains(std::string(kUnlockSucceededLog)));
  for (const auto& line : logLines) EXPECT_EQ(line.find("s3K"), std::string::npos) << line;
}

TEST_F(HostServerLockTest, RefusalsFromTheServersOwnState) {
  auto client = connectClient(device);
  server->setInputAllowed(false);
  run();
  client->receive(c::Unlock{"s3K"});
  run();
  server->setInputAllowed(true);
  run();
  trusted = false;
  client->receive(c::Unlock{"s3K"});
  run();
  EXPECT_THAT(lockStates(client), ElementsAre(state(true), state(true, kUnlockInputOffText),
                                              state(true, kUnlockNotTrustedText)));
  EXPECT_EQ(screenLock->wakes, 0);

  // Only the client may ask: an auxiliary connection's unlock is dropped.
  trusted = true;
  auto auxiliary = connectAuxiliary(device);
  auxiliary->receive(c::Unlock{"s3K"});
  run();
  advanceAll(std::chrono::seconds(1));
  EXPECT_THAT(lockStates(auxiliary), IsEmpty());
  EXPECT_EQ(screenLock->wakes, 0);
}

// The phone removed from the registry, or remote input switched off, while keys are being typed: nothing
// more is typed. A removed phone's connection is cut; one whose remote input went off is told.
TEST_F(HostServerLockTest, TypingStopsWhenThePhoneMayNoLongerAct) {
  auto client = connectClient(device);
  screenLock->afterPress = [this](std::size_t n) {
    if (n == 1) server->setInputAllowed(false);
  };
  client->receive(c::Unlock{"s3K"});
  run();
  advanceAll(std::chrono::milliseconds(900));
  EXPECT_THAT(screenLock->presses, ElementsAre(KeyPress{1, {}}));
  EXPECT_EQ(lockStates(client).back(), state(true, kUnlockInterruptedText));

  server->setInputAllowed(true);
  advanceAll(std::chrono::seconds(6));
  screenLock->presses.clear();
  screenLock->afterPress = [this](std::size_t n) {
    if (n == 1) registry->remove(device.id);
  };
  client->receive(c::Unlock{"s3K"});
  run();
  advanceAll(std::chrono::milliseconds(900));
  EXPECT_THAT(screenLock->presses, ElementsAre(KeyPress{1, {}}));
}

TEST_F(HostServerLockTest, WithoutAScreenLockControl) {
  auto s = services();
  s.screenLock = nullptr;
  makeServer(s);
  device = pairedDevice();
  auto client = connectClient(device);
  advanceAll(std::chrono::seconds(2));
  client->receive(c::Unlock{"s3K"});
  run();
  EXPECT_THAT(lockStates(client), ElementsAre(state(true, kUnlockNotSupportedText)));
}

}  // namespace
}  // namespace velorine::server::testing
