#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/serial_queue.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(count<protocol::server::Paired>(pairing), 1u);
  EXPECT_EQ(count<protocol::server::Pong>(other), 1u);

  blocking->release();
  ASSERT_TRUE(blocking->waitForWrites(2)) << "the first save and the pairing";
  for (const auto thread : blocking->writerThreads()) EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace velorine::server::testing
