// A call to a Secret Service that never answers (as one waiting on the user's password prompt) ends when the
// program gives it up. The bus here is a socket that takes the connection and stays silent; this test has a
// process of its own, so that no other test's session bus is in the way.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/secret/secret_service_store.h"
#include "support/temp_dir.h"

namespace velorine::platform {
namespace {

using namespace std::chrono_literals;
using server::KeychainError;

TEST(SecretServiceStoreCancelTest, AWriteWaitingOnTheServiceEndsWhenGivenUpAndLaterCallsFailAtOnce) {
  testing::TempDir directory;
  const std::string path = (directory.path() / "bus").string();
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  SecretServiceStore store("dev.velorine.test");
  const base::Bytes data{'{', '}'};
  std::packaged_task<std::optional<KeychainError>()> write([&] { return store.write("registry", data); });
  auto result = write.get_future();
  std::thread writer(std::move(write));
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "the write did not wait for the service";

  store.cancelPending();
  const bool ended = result.wait_for(10s) == std::future_status::ready;
  // A write that ignored the cancel ends when its connection is closed, so that the test does not hang.
  if (!ended) {
    const int peer = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) ::close(peer);
  }
  writer.join();
  ::close(silent);
  ASSERT_TRUE(ended) << "the write went on waiting after it was given up";
  const auto error = result.get();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, KeychainError::Kind::unavailable) << error->description;

  const auto later = store.read("registry");
  ASSERT_FALSE(later.hasValue());
  EXPECT_EQ(later.error().kind, KeychainError::Kind::unavailable);
}

}  // namespace
}  // namespace velorine::platform
