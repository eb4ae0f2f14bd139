// One host per user: the lock in the runtime directory and the socket beside it, with later launches asking
// from a thread of their own (as another process would, blocking) while the first host's event loop runs
// here.

#include "app/ui/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

#include <QCoreApplication>
#include <QThread>

#include "qt_test_application.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace velorine::app::ui {
namespace {

using namespace std::chrono_literals;
using Outcome = InstanceGuard::Outcome;

class InstanceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ensureQtTestApplication(); }

  // Polling that runs this thread's event loop, where the first host's guard serves its socket.
  static testing::Polling runningQt() {
    return {.pause = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }};
  }

  QString directory() const { return QString::fromStdString((scratch_.path() / "velorine").string()); }

  // A later launch's claim, made on a thread of its own while this thread runs the first host's event loop.
  InstanceGuard::Claim claimElsewhere(std::chrono::milliseconds bound) {
    InstanceGuard::Claim claim;
    std::atomic<bool> done = false;
    std::unique_ptr<QThread> launch(QThread::create([&] {
      claim = InstanceGuard::claim(directory(), bound);
      done = true;
    }));
    launch->start();
    const auto deadline = std::chrono::steady_clock::now() + bound + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    launch->wait();
    return claim;
  }

  testing::TempDir scratch_;
};

TEST_F(InstanceGuardTest, ALaterLaunchAsksTheFirstToShowItsWindow) {
  auto first = InstanceGuard::claim(directory(), 2s);
  ASSERT_EQ(first.outcome, Outcome::first) << first.problem;
  EXPECT_TRUE(first.problem.empty()) << first.problem;
  int shown = 0;
  first.guard->onShowRequested([&] { ++shown; });

  for (int launch = 1; launch <= 2; ++launch) {
    const auto later = claimElsewhere(5s);
    EXPECT_EQ(later.outcome, Outcome::shownTheOther) << later.problem;
    EXPECT_EQ(later.guard, nullptr);
    EXPECT_EQ(shown, launch);
  }
}

// The first host takes the lock before its window exists; a launch that asks meanwhile is answered once the
// window can be shown.
TEST_F(InstanceGuardTest, ARequestBeforeTheWindowExistsIsAnsweredOnceItDoes) {
  auto first = InstanceGuard::claim(directory(), 2s);
  ASSERT_EQ(first.outcome, Outcome::first);
  std::atomic<bool> answered = false;
  InstanceGuard::Claim later;
  std::unique_ptr<QThread> launch(QThread::create([&] {
    later = InstanceGuard::claim(directory(), 10s);
    answered = true;
  }));
  launch->start();
  // The request arrives and waits: nobody has said how to show the window yet.
  EXPECT_TRUE(testing::waitFor(10s, [&] { return first.guard->waitingRequests() == 1; }, runningQt()))
      << "the request did not arrive";
  EXPECT_FALSE(answered);

  int shown = 0;
  first.guard->onShowRequested([&] { ++shown; });
  testing::waitFor(10s, [&] { return answered.load(); }, runningQt());
  launch->wait();
  EXPECT_EQ(first.guard->waitingRequests(), 0u);
  EXPECT_EQ(later.outcome, Outcome::shownTheOther) << later.problem;
  EXPECT_EQ(shown, 1);
}

// However the first ended, the lock went with it; the socket it left is replaced by the next host's.
TEST_F(InstanceGuardTest, TheNextHostAfterTheFirstEndedIsTheFirstAgain) {
  auto first = InstanceGuard::claim(directory(), 2s);
  ASSERT_EQ(first.outcome, Outcome::first);
  first.guard.reset();
  std::ofstream(scratch_.path() / "velorine" / "host.socket") << "left by a host that crashed";

  auto next = InstanceGuard::claim(directory(), 2s);
  ASSERT_EQ(next.outcome, Outcome::first) << next.problem;
  EXPECT_TRUE(next.problem.empty()) << next.problem;
  int shown = 0;
  next.guard->onShowRequested([&] { ++shown; });
  EXPECT_EQ(claimElsewhere(5s).outcome, Outcome::shownTheOther);
  EXPECT_EQ(shown, 1);
}

// A holder of the lock that never answers (stopped, or stuck before its event loop): the later launch gives up
// once the bound has passed (a claim that waited on would never return here) and says why.
TEST_F(InstanceGuardTest, AHolderThatDoesNotAnswerIsGivenUpAfterTheBound) {
  std::filesystem::create_directory(scratch_.path() / "velorine");
  const int held = ::open((scratch_.path() / "velorine" / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const auto later = InstanceGuard::claim(directory(), 300ms);
  ::close(held);
  EXPECT_EQ(later.outcome, Outcome::otherSilent);
  EXPECT_EQ(later.guard, nullptr);
  EXPECT_FALSE(later.problem.empty());
}

TEST_F(InstanceGuardTest, ADirectoryThatCannotHoldTheLockLeavesTheLaunchUnguarded) {
  std::ofstream(scratch_.path() / "file") << "not a folder";
  const auto claim = InstanceGuard::claim(QString::fromStdString((scratch_.path() / "file" / "velorine").string()), 1s);
  EXPECT_EQ(claim.outcome, Outcome::unguarded);
  EXPECT_EQ(claim.guard, nullptr);
  EXPECT_NE(claim.problem.find((scratch_.path() / "file").string()), std::string::npos) << claim.problem;
}

// Something else on the socket that is no launch of ours is cut, and the guard goes on serving.
TEST_F(InstanceGuardTest, APeerThatSaysSomethingElseIsCut) {
  auto first = InstanceGuard::claim(directory(), 2s);
  ASSERT_EQ(first.outcome, Outcome::first);
  int shown = 0;
  first.guard->onShowRequested([&] { ++shown; });

  std::atomic<bool> cut = false;
  std::unique_ptr<QThread> stranger(QThread::create([&] {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (scratch_.path() / "velorine" / "host.socket").string();
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string noise(200, 'x');
      ::send(socket, noise.data(), noise.size(), MSG_NOSIGNAL);
      pollfd readable{socket, POLLIN, 0};
      char answer[16];
      // Cut: the stream ends (or is reset, for what was left unread), and no answer comes.
      cut = ::poll(&readable, 1, 5000) == 1 && ::read(socket, answer, sizeof answer) <= 0;
    }
    ::close(socket);
  }));
  stranger->start();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stranger->isFinished() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  stranger->wait();
  EXPECT_TRUE(cut);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(claimElsewhere(5s).outcome, Outcome::shownTheOther);
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace velorine::app::ui
