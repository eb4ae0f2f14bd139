#pragma once

// Helper processes for tests that need a service of their own (a private D-Bus, a mock service, an mDNS
// daemon in a network namespace). Every wait is bounded; a child still running when its owner goes is
// ended by its id.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velorine::testing {

class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the test's environment plus `environment` ("NAME=value"
  // entries, replacing the same names). With `pipes`, the child's stdin and stdout are pipes to us;
  // otherwise it shares ours. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment = {}, bool pipes = false);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes its stdin, asks it to end (SIGTERM) and waits for it; SIGKILL after 5 s.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // One line of its stdout without the newline; none at the end of output or after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  bool writeLine(const std::string& line);
  // Its exit status (as from waitpid) once it ended within `timeout`; none while it runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

struct CommandResult {
  int exitCode = -1;  // -1 when it did not end in time or was killed
  std::string output;
};

// Runs a command to its end (at most `timeout`) and answers its exit code and stdout.
CommandResult runCommand(std::vector<std::string> argv, std::vector<std::string> environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when CI is set: a missing facility then fails the test instead of skipping it.
bool inCi();

}  // namespace velorine::testing
