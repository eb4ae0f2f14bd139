#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/host_model.h"
#include "base/expected.h"

namespace velorine::base {
class SerialQueue;
}
namespace velorine::platform {
class SecretServiceStore;
}

namespace velorine::app::ui {

// The queues the host's services run on. The application makes them, hands them to the services and, at
// exit, lets go of them only after the model, so that the work they still hold ends before they do.
struct HostQueues {
  std::shared_ptr<base::SerialQueue> server;    // "dev.velorine.server": connections, the server, input
  std::shared_ptr<base::SerialQueue> capture;   // "dev.velorine.capture": capture, encoding, sound
  std::shared_ptr<base::SerialQueue> keychain;  // "dev.velorine.keychain": the registry's Secret Service writes
  // "dev.velorine.quick": the quick commands' listings, installed-application scans, icons and screenshots,
  // which wait on the X server and the disk
  std::shared_ptr<base::SerialQueue> quick;
  // "dev.velorine.workspace-windows": the window arranger's moves, placements and restores of other
  // applications' windows, which wait on the window manager
  std::shared_ptr<base::SerialQueue> windows;

  static HostQueues make();
};

// What the application gives the services besides their queues.
struct LinuxServiceOptions {
  std::string display;  // the X display; empty: $DISPLAY
  std::shared_ptr<SettingsStore> settings;
  // The pairings' store; the application keeps it to give up, at exit, a write still waiting on the
  // desktop's password prompt.
  std::shared_ptr<platform::SecretServiceStore> keychain;
  // Lines of the device registry (any thread).
  server::DeviceRegistry::LogHandler registryLog;
  // The keyboard layout changed (main thread).
  std::function<void()> keyboardLayoutChanged;
};

// Why this desktop cannot host: the X server cannot give what every phone needs (input and the pointer).
// Its one answer is to exit with the text on stderr.
struct StartupError {
  std::string text;
};

// The host model's services on this desktop: the X server for input (XTest), the pointer and the screen
// (DAMAGE and MIT-SHM), its monitors, its keyboard layout, the clipboard, libx264 for the picture,
// PulseAudio for the sound, the Secret Service for the pairings, Avahi for the announcement, logind for lock
// and sleep, the session bus's screen saver for keep-awake, the kernel's interfaces for the network, the
// window manager for window placement. Main thread.
base::Expected<HostModel::Services, StartupError> linuxHostServices(std::shared_ptr<base::Executor> main,
                                                                    const HostQueues& queues,
                                                                    LinuxServiceOptions options);

}  // namespace velorine::app::ui
