/*
 * Runs the helper program as a child process and drives it over two pipes, one text line per
 * command and one per answer. Opening builds the argument list, forks, and waits for the helper's
 * "ready" line before a window is handed out. Painting, moving, resizing and raising then each
 * send a line and block until "ok" comes back. Answers carry no tag, so order alone ties them to
 * commands.
 */
#include "support/x11_test_window.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velorine::testing {
namespace {

std::string hex(std::uint32_t rgb) {
  // Six digits and the terminator fit the eight bytes because the mask drops the top byte: 0x80
  // gives "000080".
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb & 0xFFFFFF);
  return text;
}

}  // namespace

std::unique_ptr<TestWindowProcess> TestWindowProcess::open(const std::string& display, int x, int y, int width,
                                                           int height, std::uint32_t rgb, const std::string& title) {
  return open(display, x, y, width, height, rgb, Options{.title = title});
}

std::unique_ptr<TestWindowProcess> TestWindowProcess::open(const std::string& display, int x, int y, int width,
                                                           int height, std::uint32_t rgb, const Options& options) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps these ends out of helpers started later; an inherited write end would stop
  // this helper's stdin from ever reaching its end.
  if (pipe2(toChild, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return nullptr;
  }
  std::vector<std::string> args = {VELORINE_TEST_WINDOW_PATH, display, std::to_string(x), std::to_string(y),
                                   std::to_string(width), std::to_string(height), hex(rgb)};
  if (!options.type.empty()) args.push_back("--type=" + options.type);
  if (options.transientFor != 0) args.push_back("--transient-for=" + hex(options.transientFor));
  if (options.fixedSize) args.push_back("--fixed");
  if (options.fullScreen) args.push_back("--fullscreen");
  if (options.noRedraw) args.push_back("--no-redraw");
  if (options.translucent) args.push_back("--translucent");
  if (options.overrideRedirect) args.push_back("--override-redirect");
  if (!options.strut.empty()) {
    std::string strut;
    for (const std::uint32_t value : options.strut) strut += (strut.empty() ? "" : ",") + std::to_string(value);
    args.push_back("--strut=" + strut);
  }
  // The helper takes an argument it doesn't recognise as the title.
  if (!options.title.empty()) args.push_back(options.title);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. The parent then reads end of file instead of "ready" and
    // returns nullptr.
    _exit(127);
  }
  close(toChild[0]);
  // With this write end still open here, a dead child would never show as end of file in readLine.
  close(fromChild[1]);
  // Owning the pid and pipe ends before the checks lets the destructor clean up on the failure
  // return.
  std::unique_ptr<TestWindowProcess> window(new TestWindowProcess(pid, toChild[1], fromChild[0]));
  std::string ready;
  if (pid < 0 || !window->readLine(ready) || ready.rfind("ready ", 0) != 0) return nullptr;
  window->window_ = static_cast<std::uint32_t>(std::strtoul(ready.c_str() + 6, nullptr, 16));
  return window;
}

TestWindowProcess::~TestWindowProcess() {
  close(in_);  // it ends when its stdin closes
  close(out_);
  // After a failed fork pid_ is -1, and kill(-1) would signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

bool TestWindowProcess::fill(std::uint32_t rgb, int x, int y, int width, int height) {
  return command("fill " + hex(rgb) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                 std::to_string(width) + " " + std::to_string(height));
}

bool TestWindowProcess::move(int x, int y) { return command("move " + std::to_string(x) + " " + std::to_string(y)); }
bool TestWindowProcess::resize(int width, int height) {
  return command("resize " + std::to_string(width) + " " + std::to_string(height));
}
bool TestWindowProcess::raise() { return command("raise"); }

bool TestWindowProcess::command(const std::string& line) {
  const std::string text = line + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
  return expect("ok");
}

// Reads one line (within 10 s) and compares it.
bool TestWindowProcess::expect(const std::string& answer) {
  std::string line;
  return readLine(line) && line == answer;
}

bool TestWindowProcess::readLine(std::string& line) {
  line.clear();
  while (true) {
    pollfd p{out_, POLLIN, 0};
    // The ten seconds start anew for each byte.
    if (poll(&p, 1, 10'000) <= 0) return false;
    char c = 0;
    // Single-byte reads never take anything past the newline, so no buffer has to survive between
    // calls.
    if (read(out_, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace velorine::testing
