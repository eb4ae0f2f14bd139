/*
 * Brings up a private system bus with a python-dbusmock service on it, and takes both down again.
 * start checks the tools, makes a scratch directory for the socket and configuration, launches the
 * daemon and waits for its socket, then launches the mock and waits until busName is owned. The
 * order matters because the mock needs a listening bus to connect to. A failed step puts its
 * reason in whyNot and returns null.
 */
#include "support/dbus_mock.h"

#include "support/scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace velorine::testing {
namespace {

// Starts `args` with `environment` added and its output thrown away.
pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
  // The parent returns at once with the child's id, and the rest runs in the child. execv does no
  // PATH search, so args must start with a full path.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
  }
  // putenv keeps the pointer instead of copying, which works here because the strings live until
  // execv replaces the process.
  for (const auto& e : environment) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  // Reached when execv fails. _exit skips the exit handlers and stream flushing inherited from the
  // test process.
  _exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Whether a process has ended (and reaps it then).
bool ended(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

bool nameOwned(const std::string& address, const std::string& name) {
  sd_bus* bus = nullptr;
  bool owned = false;
  // Being a bus client makes sd_bus_start say Hello, which a message bus demands before it serves
  // other calls.
  if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    owned = sd_bus_get_name_creds(bus, name.c_str(), 0, nullptr) >= 0;
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

}  // namespace

std::unique_ptr<DbusMock> DbusMock::start(const std::string& templateName, const std::string& busName,
                                          std::string& whyNot) {
  const char* daemon = "/usr/bin/dbus-daemon";
  const char* python = "/usr/bin/python3";
  if (access(daemon, X_OK) != 0) {
    whyNot = "dbus-daemon is not installed";
    return nullptr;
  }
  if (access(python, X_OK) != 0 || std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
    whyNot = "python3-dbusmock is not installed";
    return nullptr;
  }

  std::unique_ptr<DbusMock> mock(new DbusMock);
  char scratch[] = "/tmp/velorine-dbus.XXXXXX";
  if (mkdtemp(scratch) == nullptr) {
    whyNot = "cannot make a scratch directory";
    return nullptr;
  }
  mock->directory_ = scratch;
  const std::string socket = mock->directory_ + "/bus";
  mock->address_ = "unix:path=" + socket;
  const std::string config = mock->directory_ + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>"
                        << mock->address_
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                           "<allow receive_sender=\"*\"/></policy></busconfig>\n";

  // --nofork keeps the daemon under the id that spawn returned, which ended and stop depend on.
  mock->daemon_ = spawn({daemon, "--config-file=" + config, "--nofork", "--nopidfile"});
  // Shared by both waits: if the daemon takes 3 s to listen, the mock has 7 s left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (access(socket.c_str(), F_OK) != 0) {
    if (ended(mock->daemon_) || std::chrono::steady_clock::now() > deadline) {
      mock->daemon_ = -1;
      whyNot = "dbus-daemon did not start";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  mock->logPath_ = scratchLogPath("dbusmock-" + std::filesystem::path(templateName).stem().string());
  // --system makes the mock use the system bus, and the address variable points that at the
  // private daemon instead of the machine's own.
  mock->mock_ = spawn({python, "-m", "dbusmock", "--system", "--template", templateName, "-l", mock->logPath_},
                      {"DBUS_SYSTEM_BUS_ADDRESS=" + mock->address_});
  while (!nameOwned(mock->address_, busName)) {
    if (ended(mock->mock_) || std::chrono::steady_clock::now() > deadline) {
      mock->mock_ = -1;
      whyNot = "python3-dbusmock did not take " + busName;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return mock;
}

DbusMock::~DbusMock() {
  // The mock goes before the bus it is connected to, and the directory last because it holds the
  // daemon's socket.
  stop(mock_);
  stop(daemon_);
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace velorine::testing
