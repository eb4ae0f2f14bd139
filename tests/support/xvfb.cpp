/*
 * Runs a virtual X server as a child process for the life of one object and tells tests its
 * display. start() forks the server with the write end of a pipe, reads the display number from
 * the other end and, when the desktop is to be smaller than the framebuffer, sets its size through
 * xrandr. A failed step fills whyNot and returns null. start() and kill() share reaped_, so a
 * process that has been waited for is not signalled again.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace velorine::testing {
namespace {

// Starts `args` with its output thrown away; `inheritFd` stays open across exec.
pid_t spawnQuiet(std::vector<std::string> args, int inheritFd = -1) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The flag belongs to the child's copy of the descriptor, so clearing it here lets the new
  // program inherit the pipe while the parent's copy stays close-on-exec.
  if (inheritFd >= 0) fcntl(inheritFd, F_SETFD, 0);
  const int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached when exec fails. start() takes 127 to mean that Xvfb is not installed, and _exit skips
  // the exit handlers copied from the parent.
  _exit(127);
}

bool runXrandr(const std::string& display, const std::vector<std::string>& arguments) {
  std::vector<std::string> args = {"xrandr", "-d", display};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const pid_t pid = spawnQuiet(std::move(args));
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<Xvfb> Xvfb::start(std::string& whyNot) { return start(Options{}, whyNot); }

std::unique_ptr<Xvfb> Xvfb::start(const Options& options, std::string& whyNot) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    whyNot = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string screen = std::to_string(options.maxWidth) + "x" + std::to_string(options.maxHeight) + "x24";
  const std::string displayFd = std::to_string(pipeFds[1]);
  std::vector<std::string> args = {"Xvfb",  "-displayfd", displayFd,   "-screen", "0",       screen,
                                   "+extension", "RANDR", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());

  const pid_t pid = spawnQuiet(std::move(args), pipeFds[1]);
  if (pid < 0) {
    whyNot = std::string("fork: ") + std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return nullptr;
  }
  // With the parent's write end closed, a server that dies closes the last one, so read() returns
  // 0 at once instead of the loop waiting out its 10 s.
  close(pipeFds[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pipeFds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[16];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(pipeFds[0]);

  // Owned from here on, so an early return below also ends the server through the destructor.
  Xvfb* made = new Xvfb(pid, "");
  std::unique_ptr<Xvfb> server(made);
  if (number.empty() || number.back() != '\n') {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The process is already collected and its pid may go to another one, so the destructor must
      // not signal it.
      made->reaped_ = true;
      whyNot = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "Xvfb is not installed" : "Xvfb exited at start";
    } else {
      whyNot = "Xvfb did not report its display within 10 s";
    }
    return nullptr;
  }
  number.pop_back();
  made->display_ = ":" + number;

  if (options.width != options.maxWidth || options.height != options.maxHeight) {
    // The desktop starts smaller than the framebuffer's maximum, as a real one with room for a monitor does:
    // a mode of that size (Xvfb ignores the timings) made current on its one output.
    const std::string w = std::to_string(options.width), h = std::to_string(options.height);
    const std::string mode = w + "x" + h;
    // A mode must exist before the output can list it, and be listed before it can be made
    // current. The default 1920x1080 gets 1920, 1928, 1936, 1944 across and 1080 to 1083 down.
    const std::vector<std::vector<std::string>> steps = {
        {"--newmode", mode, "60.00", w, std::to_string(options.width + 8), std::to_string(options.width + 16),
         std::to_string(options.width + 24), h, std::to_string(options.height + 1),
         std::to_string(options.height + 2), std::to_string(options.height + 3)},
        {"--addmode", "screen", mode},
        {"--output", "screen", "--mode", mode},
    };
    for (const auto& step : steps) {
      if (!runXrandr(made->display_, step)) {
        whyNot = "xrandr could not set the desktop to " + mode;
        return nullptr;
      }
    }
  }
  return server;
}

void Xvfb::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  // A server told to end just as it goes to wait for clients may sleep on with the request noted: it is
  // given a few seconds, then killed.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The first pass sleeps 10 ms before it asks. 0 means still running and EINTR asks again; the
  // pid or another error ends the loop.
  for (pid_t ended = 0; ended == 0 || (ended < 0 && errno == EINTR); ended = waitpid(pid_, &status, WNOHANG)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    poll(nullptr, 0, 10);
  }
  reaped_ = true;
}

Xvfb::~Xvfb() { kill(); }

}  // namespace velorine::testing
