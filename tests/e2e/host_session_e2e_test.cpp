// The program at the computer, as a person meets it under a window manager (openbox): a second launch shows
// the running host's window and exits instead of starting a host of its own; a host that died stops no later
// start; and a quit after "Copy pairing link" takes the link back while the program can still do so.

#include <sys/wait.h>

#include <algorithm>
#include <sstream>

#include "host_e2e_fixture.h"
#include "support/openbox.h"

namespace velorine {
namespace {

class HostSessionEndToEndTest : public HostEndToEndTest {
 protected:
  void SetUp() override {
    HostEndToEndTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VELORINE_START_OPENBOX_OR_SKIP(openbox_, xvfb_->display());
  }

  void TearDown() override {
    host_.reset();
    openbox_.reset();
    HostEndToEndTest::TearDown();
  }

  testing::CommandResult run(std::vector<std::string> argv) { return testing::runCommand(std::move(argv), environment_); }

  // The ids of the host's windows (decimal, as xdotool gives them).
  std::vector<std::string> hostWindows() {
    std::vector<std::string> windows;
    std::istringstream lines(run({"xdotool", "search", "--name", "^Velorine Tandrel$"}).output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) windows.push_back(line);
    }
    return windows;
  }

  // The host's window once it is mapped, at most 30 s.
  std::optional<std::string> waitForHostWindow() {
    std::optional<std::string> window;
    waitFor(30s, [&] {
      const auto result = run({"xdotool", "search", "--onlyvisible", "--name", "^Velorine Tandrel$"});
      if (result.exitCode != 0 || result.output.empty()) return false;
      window = result.output.substr(0, result.output.find('\n'));
      return true;
    });
    return window;
  }

  bool minimized(const std::string& window) {
    return run({"xprop", "-id", window, "_NET_WM_STATE"}).output.find("_NET_WM_STATE_HIDDEN") != std::string::npos;
  }

  // The window the window manager made active (decimal), if any.
  std::optional<std::string> activeWindow() {
    const auto output = run({"xprop", "-root", "_NET_ACTIVE_WINDOW"}).output;
    const auto hex = output.find("0x");
    if (hex == std::string::npos) return std::nullopt;
    return std::to_string(std::stoul(output.substr(hex), nullptr, 16));
  }

  // Waits at most `limit` for the window manager to reach `done`, waking it while it sleeps on a request.
  bool waitForWindowManager(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return waitFor(limit, [&] {
      testing::Openbox::wake(xvfb_->display());
      return done();
    });
  }

  std::unique_ptr<testing::Openbox> openbox_;
};

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(HostSessionEndToEndTest, ASecondLaunchBringsTheRunningHostsWindowForwardAndExits) {
  startHost();
  const auto window = waitForHostWindow();
  ASSERT_TRUE(window) << "the host's window did not show";
  ASSERT_EQ(run({"xdotool", "windowminimize", *window}).exitCode, 0);
  ASSERT_TRUE(waitForWindowManager(10s, [&] { return minimized(*window); })) << "the window was not minimized";

  const auto second = launchHost();
  ASSERT_NE(second, nullptr);
  const auto status = second->wait(20s);
  ASSERT_TRUE(status) << "the second launch did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  const auto said = outputOf(*second);
  EXPECT_TRUE(mentions(said, "already running")) << ::testing::PrintToString(said);

  EXPECT_TRUE(waitForWindowManager(10s, [&] { return !minimized(*window) && activeWindow() == *window; }))
      << "the running host's window did not come forward (active: " << activeWindow().value_or("none") << ")";
  EXPECT_FALSE(host_->wait(0ms)) << "the running host ended";
}

// The kernel lets go of the lock with the process, and the socket it leaves is replaced.
TEST_F(HostSessionEndToEndTest, AHostThatDiedStopsNoLaterStart) {
  startHost();
  ASSERT_TRUE(waitForHostWindow());
  ASSERT_EQ(kill(host_->pid(), SIGKILL), 0);
  ASSERT_TRUE(host_->wait(10s));
  ASSERT_TRUE(waitFor(10s, [&] { return hostWindows().empty(); }));

  startHost();
  EXPECT_TRUE(waitForHostWindow()) << "the next host did not start: " << ::testing::PrintToString(hostOutput());
  EXPECT_FALSE(host_->wait(0ms));
}

// The link holds a pairing key: at a quit it is taken back while the application and its clipboard still
// exist (Qt hands what a quitting program owns to the desktop's clipboard manager, which would keep it).
TEST_F(HostSessionEndToEndTest, QuittingAfterCopyingThePairingLinkEndsCleanly) {
  startHost();
  // The button waits for the keyring; a press before it is enabled copies nothing, so it is pressed again.
  std::string pressed;
  ASSERT_TRUE(waitFor(30s, [&] {
    pressed = testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Copy pairing link", "10"},
                                  environment_, 20s)
                  .output;
    return run({"xclip", "-o", "-selection", "clipboard"}).output.starts_with("velorine://");
  })) << "the link did not reach the clipboard: " << pressed;

  ASSERT_EQ(kill(host_->pid(), SIGTERM), 0);
  const auto output = hostOutput();
  const auto status = host_->wait(15s);
  ASSERT_TRUE(status) << "the host did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
  EXPECT_FALSE(mentions(output, "QClipboard")) << ::testing::PrintToString(output);
}

}  // namespace
}  // namespace velorine
