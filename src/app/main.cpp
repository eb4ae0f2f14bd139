// The host application: the Qt event loop on the main thread and the host it runs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QSocketNotifier>

#include "app/memory_return.h"
#include "app/ui/host_application.h"
#include "app/ui/instance_guard.h"
#include "base/file_limit.h"
#include "base/serial_queue.h"

namespace {

// How long a second launch waits for the first host to show its window: the first may still be starting.
constexpr std::chrono::seconds kAskTheFirstHostBound{5};

// SIGTERM (the session ending) and SIGINT (Ctrl-C in the terminal of ./run.sh) end the event loop, so that
// the host shuts down in order: the phone is let go and the last pairing is saved. The handler only writes
// a byte; the event loop reads it.
int terminationPipe[2] = {-1, -1};

void quitOnTerminationSignals(QApplication& application) {
  if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action = {};
  action.sa_handler = [](int) {
    const char byte = 0;
    [[maybe_unused]] const auto written = write(terminationPipe[1], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] { QApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velorine;
  app::keepLargeFramesOnTheHeap();
  app::refuseHugePages();
  // What the heap kept is given back after a stream ends or after a burst of connections.
  const app::FreedMemoryReturner memoryReturner({});
  if (const auto limit = base::raiseOpenFileLimit(); !limit) {
    std::fprintf(stderr, "velorine-host: could not raise the open-file limit: %s\n", limit.error().message().c_str());
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velorine-host"));
  QApplication::setApplicationDisplayName(QStringLiteral("Velorine Tandrel"));
  // The host keeps running in the tray when its window is closed; on a desktop without a tray the window is
  // all there is, and closing it quits.
  QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
  quitOnTerminationSignals(application);

  // One host per user, decided before anything else is made: a second one would take neither the port nor
  // the keyring item the first one holds.
  using app::ui::InstanceGuard;
  auto instance = InstanceGuard::claim(InstanceGuard::defaultDirectory(), kAskTheFirstHostBound);
  switch (instance.outcome) {
    case InstanceGuard::Outcome::first:
      if (!instance.problem.empty()) std::fprintf(stderr, "velorine-host: %s\n", instance.problem.c_str());
      break;
    case InstanceGuard::Outcome::shownTheOther:
      std::fprintf(stderr, "velorine-host: the host is already running in this session; its window was brought forward\n");
      return EXIT_SUCCESS;
    case InstanceGuard::Outcome::otherSilent:
      std::fprintf(stderr, "velorine-host: the host is already running in this session, but did not answer (%s)\n",
                   instance.problem.c_str());
      return EXIT_FAILURE;
    case InstanceGuard::Outcome::unguarded:
      std::fprintf(stderr, "velorine-host: cannot tell whether the host already runs (%s); starting anyway\n",
                   instance.problem.c_str());
      break;
  }

  auto host = app::ui::HostApplication::create({{}, {VELORINE_VERSION, VELORINE_BUILD_NUMBER}});
  if (!host) {
    std::fprintf(stderr, "velorine-host: %s\n", host.error().text.c_str());
    return EXIT_FAILURE;
  }
  host.value()->show();
  if (instance.guard) instance.guard->onShowRequested([&host] { host.value()->bringWindowForward(); });
  const int status = QApplication::exec();
  host.value().reset();
  instance.guard.reset();
  // A queue let go of by its own task leaves its thread to finish that task; it must be done before the
  // exit handlers tear down the libraries it may still be using.
  if (!base::SerialQueue::awaitDetachedThreads(std::chrono::seconds(3))) {
    std::fprintf(stderr, "velorine-host: a worker thread was still ending at exit\n");
  }
  return status;
}
