#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/manual_executor.h"
#include "base/serial_queue.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;
namespace c = protocol::client;

// A keychain whose writes wait until the test lets them go, like a Secret Service waiting on an unlock
// prompt. The wait is bounded so that a server that waits with it fails the test instead of hanging.
class BlockingKeychainStore final : public KeychainStore {
 public:
  KeychainReadResult read(std::string_view) override { return std::optional<base::Bytes>{}; }
  std::optional<KeychainError> write(std::string_view, base::ByteView) override {
    std::unique_lock lock(mutex_);
    writerThreads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
    ++finished_;
    changed_.notify_all();
    return std::nullopt;
  }
  std::optional<KeychainError> remove(std::string_view) override { return std::nullopt; }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitForWrites(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return finished_ >= count; });
  }
  std::vector<std::thread::id> writerThreads() {
    std::lock_guard lock(mutex_);
    return writerThreads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int finished_ = 0;
  std::vector<std::thread::id> writerThreads_;
};

TEST_F(HostServerTest, ASlowKeychainDoesNotHoldUpTheOtherPhones) {
  auto blocking = std::make_shared<BlockingKeychainStore>();
  auto writer = std::make_shared<base::SerialQueue>("dev.velorine.keychain");
  registry = std::make_shared<DeviceRegistry>(blocking, DeviceRegistry::Options{{}, {}, writer});
  // The registry loads on its writer and then saves its fresh state there, which the keychain holds up: once
  // that save has begun, the load (and its announcement) is over, and the server can come.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (blocking->writerThreads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(blocking->writerThreads().empty()) << "the registry never loaded";
  makeServer(services());

  auto pairing = connect();
  auto other = connect();
  const auto code = registry->pairingCode();
  pairing->receive(
      protocol::client::Pair{"iPhone", code.id, ::velorine::testing::pairProof(code.key, challengeOf(pairing), code.id)});
  other->receive(protocol::client::Ping{7});
  const auto started = std::chrono::steady_clock::now();
  run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the server queue waited for the keychain";
  EXPECT_EQ(count<protocol::server::Pong>(other), 1u);
  EXPECT_EQ(count<protocol::server::Paired>(pairing), 0u) << "told before the keychain holds it";

  blocking->release();
  ASSERT_TRUE(blocking->waitForWrites(2)) << "the first save and the pairing";
  // The keychain's answer comes from the writer's thread onto the server queue.
  const auto answerBy = std::chrono::steady_clock::now() + 10s;
  while (count<protocol::server::Paired>(pairing) == 0 && std::chrono::steady_clock::now() < answerBy) {
    run();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(count<protocol::server::Paired>(pairing), 1u);
  for (const auto thread : blocking->writerThreads()) EXPECT_NE(thread, std::this_thread::get_id());
}

// The registry on a writer of virtual time over a keychain the test makes fail: a phone that pairs while the
// keyring is gone, and what a restart (a new registry over the same keychain) then finds.
class PairingWhileTheKeyringIsGone : public HostServerTest {
 public:
  std::shared_ptr<base::ManualExecutor> writer = std::make_shared<base::ManualExecutor>();

  void SetUp() override {
    registry = std::make_shared<DeviceRegistry>(store, DeviceRegistry::Options{{}, {}, writer});
    writer->runUntilIdle();
    makeServer(services());
  }
  void runAll() {
    while (writer->runUntilIdle() > 0) run();
    run();
  }
  // Both sides' clocks: the server's limit and the writer's retries.
  void advanceAll(base::Clock::duration delta) {
    writer->advance(delta);
    advance(delta);
    runAll();
  }
  Connection sendPair(const DeviceRegistry::PairingCode& code) {
    auto connection = connect();
    connection->receive(c::Pair{"İlk iPhone", code.id, ::velorine::testing::pairProof(code.key, challengeOf(connection), code.id)});
    runAll();
    return connection;
  }
  // What the next start reads.
  std::shared_ptr<DeviceRegistry> restart() { return std::make_shared<DeviceRegistry>(store); }
  static bool pairs(DeviceRegistry& registry, const DeviceRegistry::PairingCode& code) {
    const base::Bytes challenge(32, 9);
    return registry.pair("İkinci iPhone", code.id, ::velorine::testing::pairProof(code.key, challenge, code.id), challenge)
        .has_value();
  }
  static constexpr std::string_view kRefused =
      "Eşleştirme kodu geçersiz veya daha önce kullanılmış. Mac'teki yeni QR kodunu okut.";
};

TEST_F(PairingWhileTheKeyringIsGone, ThePhoneIsRefusedWhenTheKeychainDoesNotTakeItInTimeAndItsCodeStaysUsed) {
  const auto used = registry->pairingCode();
  store->writeError = KeychainError{KeychainError::Kind::unavailable, "no keyring"};
  auto phone = sendPair(used);
  EXPECT_EQ(count<protocol::server::Paired>(phone), 0u);
  EXPECT_NE(registry->pairingCode(), used) << "the code is used up at once";

  // The writer tries again meanwhile (after 2 s, 4 s more), in vain.
  advanceAll(HostServer::kPairingSaveLimit - 1ms);
  EXPECT_TRUE(errors(phone).empty());
  advanceAll(1ms);
  EXPECT_EQ(count<protocol::server::Paired>(phone), 0u);
  EXPECT_EQ(errors(phone), (std::vector<std::string>{std::string(kRefused)}));
  EXPECT_TRUE(registry->devices().empty()) << "nobody holds the device's key";
  EXPECT_NE(registry->pairingCode(), used);

  // The keyring comes back and the host quits at once, before the next retry: what is owed is written then.
  store->writeError.reset();
  registry->saveOwedNow();
  writer->runUntilIdle();
  const auto next = restart();
  EXPECT_TRUE(next->devices().empty());
  EXPECT_EQ(next->pairingCode(), registry->pairingCode());
  EXPECT_FALSE(pairs(*next, used)) << "the used code pairs again after a restart";
}

TEST_F(PairingWhileTheKeyringIsGone, AKeyringBackWithinTheLimitSavesThePairingBeforeThePhoneIsTold) {
  const auto used = registry->pairingCode();
  store->writeError = KeychainError{KeychainError::Kind::unavailable, "no keyring"};
  auto phone = sendPair(used);
  advanceAll(1s);
  EXPECT_EQ(count<protocol::server::Paired>(phone), 0u) << "told before the keychain holds it";
  store->writeError.reset();
  advanceAll(1s);  // the first retry, 2 s after the failed write
  const auto paired = phone->sent<protocol::server::Paired>();
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_TRUE(errors(phone).empty());

  // The host quits at once: the next start knows the phone and not the used code.
  const auto next = restart();
  ASSERT_EQ(next->devices().size(), 1u);
  EXPECT_EQ(next->devices()[0].id, paired[0].deviceID);
  EXPECT_FALSE(pairs(*next, used));
  advanceAll(HostServer::kPairingSaveLimit);
  EXPECT_TRUE(errors(phone).empty()) << "the limit of a settled pairing does nothing";
  EXPECT_EQ(registry->devices().size(), 1u);
}

TEST_F(PairingWhileTheKeyringIsGone, APhoneThatLeavesOrAServerThatStopsBeforeTheSaveLeavesNoDevice) {
  struct Case {
    const char* name;
    std::function<void(PairingWhileTheKeyringIsGone&, const Connection&)> end;
  } cases[] = {
      {"the phone leaves", [](auto&, const Connection& phone) { phone->end(); }},
      {"the server stops", [](auto& t, const Connection&) { t.server->stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(server->start("MAC", "Mac", 0), std::nullopt);
    runAll();
    const auto used = registry->pairingCode();
    auto phone = sendPair(used);  // its write waits on the writer
    ASSERT_EQ(registry->devices().size(), 1u);
    c.end(*this, phone);
    runAll();
    EXPECT_EQ(count<protocol::server::Paired>(phone), 0u);
    EXPECT_TRUE(registry->devices().empty());
    EXPECT_TRUE(restart()->devices().empty());
    EXPECT_FALSE(pairs(*restart(), used));
  }
}

}  // namespace
}  // namespace velorine::server::testing
