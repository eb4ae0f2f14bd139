/*
 * Starts a helper program with posix_spawnp and talks to it by lines over pipes, with deadlines on
 * reading and waiting. The constructor leaves the process id and our pipe ends in the object;
 * readLine collects stdout in a buffer and cuts lines from it, while wait polls for the end and
 * remembers the status. The destructor builds on wait to stop a child that is still running.
 * runCommand chains these steps: start, read the output, then collect the exit code.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace velorine::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keying by the text before '=' makes an override replace the inherited entry: with PATH=/usr/bin
// inherited and PATH=/opt given, the PATH slot ends as PATH=/opt. Overrides must therefore go in
// last.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    entries[text.substr(0, text.find('='))] = text;
  }
  for (const auto& text : overrides) entries[text.substr(0, text.find('='))] = text;
  std::vector<std::string> merged;
  for (auto& [name, text] : entries) merged.push_back(std::move(text));
  return merged;
}

// The result points into the strings' own buffers, so texts must outlive it and stay unchanged.
// The closing null is the end marker that posix_spawnp expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

bool inCi() { return std::getenv("CI") != nullptr; }

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> environment, bool pipes) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    // Close-on-exec keeps the original pipe ends out of the started program; the dup2 copies on
    // stdin and stdout do not carry the flag and stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  }
  auto environmentTexts = mergedEnvironment(environment);
  auto envp = pointers(environmentTexts);
  auto args = pointers(argv);
  const int result = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. Keeping out[1] open here would stop readLine from ever seeing
  // the end of output.
  if (pipes) {
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("could not start " + argv[0] + ": " + std::strerror(result));
  }
}

ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0 && !wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  if (stdout_ >= 0) ::close(stdout_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (stdout_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd descriptor{stdout_, POLLIN, 0};
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t count = ::read(stdout_, chunk, sizeof chunk);
    if (count <= 0) {
      if (buffered_.empty()) return std::nullopt;
      return std::exchange(buffered_, {});  // the last line had no newline
    }
    buffered_.append(chunk, static_cast<std::size_t>(count));
  }
}

bool ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // waitpid can reap a child once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      status_ = status;
      return status_;
    }
    // Checked after waitpid, so a zero timeout still asks once, as the destructor relies on.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandResult runCommand(std::vector<std::string> argv, std::vector<std::string> environment,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(std::move(argv), std::move(environment), true);
  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  // Reading and waiting share one deadline. Complete lines already buffered are still returned
  // after it passes, and a last line without a newline gains one.
  while (auto line = child.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    result.output += *line + "\n";
  }
  const auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (status && WIFEXITED(*status)) result.exitCode = WEXITSTATUS(*status);
  return result;
}

}  // namespace velorine::testing
