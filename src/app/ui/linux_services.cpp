#include "app/ui/linux_services.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/network_info.h"
#include "app/settings.h"
#include "app/ui/qt_clipboard.h"
#include "app/ui/qt_curtain_screens.h"
#include "app/ui/qt_secret_clipboard.h"
#include "base/serial_queue.h"
#include "control/input_injector.h"
#include "control/privacy_curtain.h"
#include "platform/avahi/avahi_advertiser.h"
#include "control/quick_control.h"
#include "platform/dbus/hostnamed.h"
#include "platform/desktop/desktop_entries.h"
#include "platform/desktop/x11_desktop_applications.h"
#include "platform/dbus/screen_saver_inhibitor.h"
#include "platform/logind/logind_session_control.h"
#include "platform/net/linux_network_system.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/pulse/pulse_curtain_audio.h"
#include "platform/secret/secret_service_store.h"
#include "platform/x11/screen_capture_probe.h"
#include "platform/x11/x11_cursor.h"
#include "platform/x11/x11_display_capture.h"
#include "platform/x11/x11_display_inventory.h"
#include "platform/x11/x11_virtual_display.h"
#include "platform/x11/x11_window_system.h"
#include "platform/x11/x11_screenshot.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_input/display_sleep.h"
#include "platform/x11_input/keyboard_layout.h"
#include "platform/x11_input/screen_saver_suspend.h"
#include "platform/x11_input/x11_curtain_stack.h"
#include "platform/x11_input/x11_screen_lock.h"
#include "platform/x11_input/xinput_local_guard.h"
#include "platform/x11_input/xtest_event_poster.h"
#include "server/tls_server_listener.h"
#include "streaming/h264_encoder.h"
#include "transfer/file_transfer_engine.h"
#include "transfer/receive_directory.h"
#include "workspace/accessibility_window_arranger.h"

namespace velorine::app::ui {
namespace {

// The injector and the XTest poster it posts through. Both belong to the server queue, where the poster's
// key bindings are put back on a timer: they are made and let go of there.
struct XTestInput {
  std::unique_ptr<platform::XTestEventPoster> poster;
  control::InputInjector injector;

  XTestInput(std::unique_ptr<platform::XTestEventPoster> p, const base::Executor& queue)
      : poster(std::move(p)), injector(*poster, queue, poster->primaryBounds()) {}
};

base::Expected<std::shared_ptr<XTestInput>, StartupError> xtestInput(const std::string& display,
                                                                    const std::shared_ptr<base::SerialQueue>& queue) {
  return queue->sync([&]() -> base::Expected<std::shared_ptr<XTestInput>, StartupError> {
    auto poster = platform::XTestEventPoster::connect(display, *queue);
    if (!poster) return base::Unexpected{StartupError{"no synthetic input: " + poster.error().description}};
    std::shared_ptr<XTestInput> input(new XTestInput(std::move(poster).value(), *queue), [queue](XTestInput* input) {
      if (queue->isCurrent()) {
        delete input;
      } else {
        queue->sync([input] { delete input; });
      }
    });
    return input;
  });
}

// The curtain's list of sound changes to undo, kept in the settings under its key as the list's text. A value
// of another kind is someone else's: it is neither read nor removed.
control::SavedAudioStore savedAudioStore(std::shared_ptr<SettingsStore> settings) {
  if (!settings) return {};
  return {[settings](bool& unreadable) -> std::optional<std::string> {
            unreadable = false;
            const auto value = settings->value(kPrivacySavedAudioKey);
            if (!value) return std::nullopt;
            if (const auto* text = std::get_if<std::string>(&*value)) return *text;
            unreadable = true;
            return std::nullopt;
          },
          [settings](const std::optional<std::string>& text) {
            // A write that fails still holds for this run; only a crash after it would lose the list.
            if (text) {
              settings->setValue(kPrivacySavedAudioKey, *text);
            } else {
              settings->removeValue(kPrivacySavedAudioKey);
            }
          }};
}

// The quick commands' executor: lock and sleep through logind, keys through the XTest poster (which belongs
// to the server queue, so the main thread waits there for the one key), applications through EWMH and the
// desktop entries, screenshots through the display capture. Its listings run on the quick queue.
std::shared_ptr<control::QuickExecutor> quickControl(const std::string& display, std::shared_ptr<base::Executor> main,
                                                     const HostQueues& queues,
                                                     std::shared_ptr<platform::LogindSessionControl> session,
                                                     std::shared_ptr<XTestInput> input,
                                                     std::shared_ptr<control::DesktopApplications> desktop) {
  control::QuickControl::Functions f;
  f.isLocked = [session] { return session->screenLock() == control::LockState::locked; };
  f.lockScreen = [session] { session->lockScreen(); };
  f.sleepSystem = [session](std::function<void(bool)> accepted) { session->sleepSystem(std::move(accepted)); };
  f.isTrusted = [] { return true; };
  f.scanApps = [](const std::set<std::string>& running) {
    return platform::desktop_entries::scanInstalledApps(running, control::QuickControl::kInstalledAppsLimit);
  };
  f.appIcons = &platform::desktop_entries::loadAppIcons;
  f.postMediaKey = [server = queues.server, input](protocol::QuickAction action) {
    const auto keysym = platform::mediaKeysym(action);
    return keysym && server->sync([&] { return input->poster->tapKeysym(*keysym); });
  };
  f.captureDisplay = [display, work = std::shared_ptr<base::Executor>(queues.quick),
                      capture = platform::x11::x11DisplayCaptureFactory(display)](
                         std::uint32_t id, std::function<void(control::QuickControl::ScreenshotResult)> done) {
    platform::x11::takeScreenshot(display, id, capture, work, std::move(done));
  };
  return control::QuickControl::create(std::move(f), std::move(desktop), {std::move(main), queues.quick});
}

// The network information and the kernel interfaces it reads.
std::shared_ptr<NetworkInfo> linuxNetworkInfo() {
  struct Network {
    platform::LinuxNetworkSystem system;
    NetworkInfo info{system};
  };
  auto network = std::make_shared<Network>();
  return std::shared_ptr<NetworkInfo>(network, &network->info);
}

}  // namespace

HostQueues HostQueues::make() {
  return {std::make_shared<base::SerialQueue>("dev.velorine.server"),
          std::make_shared<base::SerialQueue>(streaming::ScreenStreamer::kQueueLabel),
          std::make_shared<base::SerialQueue>("dev.velorine.keychain"),
          std::make_shared<base::SerialQueue>("dev.velorine.quick"),
          std::make_shared<base::SerialQueue>("dev.velorine.workspace-windows")};
}

base::Expected<HostModel::Services, StartupError> linuxHostServices(std::shared_ptr<base::Executor> main,
                                                                    const HostQueues& queues,
                                                                    LinuxServiceOptions options) {
  const std::string display = options.display;
  HostModel::Services services;
  services.main = main;

  auto& server = services.server;
  server.queue = queues.server;
  auto input = xtestInput(display, queues.server);
  if (!input) return base::Unexpected{input.error()};
  auto xtest = std::move(input).value();
  server.input = std::shared_ptr<control::InputSink>(xtest, &xtest->injector);
  auto cursor = platform::x11::X11Cursor::open(display);
  if (!cursor) return base::Unexpected{StartupError{"no pointer: " + cursor.error().description}};
  server.cursor = std::shared_ptr<control::CursorProvider>(std::move(cursor).value());
  server.makeStreamer = [capture = queues.capture, displays = platform::x11::x11DisplayCaptureFactory(display)](
                            const streaming::ScreenStreamer::Config& config,
                            streaming::ScreenStreamer::Callbacks callbacks) {
    streaming::ScreenStreamer::Environment environment;
    environment.queue = capture;
    environment.makeEncoder = [](const streaming::VideoEncoderSettings& settings) {
      return streaming::H264Encoder::create(settings);
    };
    environment.makeDisplayCapture = displays;
    environment.makeAudioCapture = &platform::PulseAudioCapture::create;
    return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
  };
  server.makeAdvertiser = [queue = queues.server](server::ServiceAdvertiser::EventHandler handler) {
    return std::make_unique<platform::AvahiAdvertiser>(*queue, std::move(handler));
  };
  auto session = std::make_shared<platform::LogindSessionControl>(
      std::string(), [display] { return platform::turnDisplaysOff(display); });
  server.session = session;
  // The X-Resource extension it needs is the one the capture needs to leave our windows out.
  auto desktop = platform::X11DesktopApplications::open(display);
  if (!desktop) return base::Unexpected{StartupError{"no application list: " + desktop.error().description}};
  server.quickControl = quickControl(display, main, queues, session, xtest,
                                     std::shared_ptr<control::DesktopApplications>(std::move(desktop).value()));
  // Other applications' windows, fitted to the phone and moved onto the workspace display through the window
  // manager. Without the window system the phone is told that fitting is not supported.
  if (auto system = platform::X11WindowSystem::open(display)) {
    workspace::AccessibilityWindowArranger::Environment arranger;
    arranger.windows = std::shared_ptr<workspace::WindowSystem>(std::move(system).value());
    arranger.main = main;
    arranger.windowQueue = queues.windows;
    arranger.screenLocked = [session] { return session->screenLock() == control::LockState::locked; };
    arranger.ownProcess = static_cast<std::int32_t>(getpid());
    server.windows = std::make_shared<workspace::AccessibilityWindowArranger>(std::move(arranger));
  } else {
    std::fprintf(stderr, "velorine-host: windows cannot be fitted or moved: %s\n", system.error().description.c_str());
  }
  server.receiveDirectory = transfer::receiveDirectory();
  server.makeListener = server::tlsListenerFactory(queues.server);
  server.makeTransfer = transfer::fileTransferFactory();
  server.clipboard = std::make_shared<QtClipboard>();

  // The privacy curtain: XInput2 holds the local devices, Qt draws the black windows and the curtain stack
  // keeps them above whatever comes later, PulseAudio takes the sound out of the room. Made now, on the main
  // thread, so that it puts back the sound of a run that died with the curtain up.
  control::PrivacyCurtain::Services curtain;
  curtain.main = main;
  curtain.input = std::make_shared<platform::XInputLocalGuard>(display);
  QtCurtainScreens::WindowsChanged keepOnTop;
  if (auto stack = platform::X11CurtainStack::open(display)) {
    keepOnTop = [stack = std::shared_ptr<platform::X11CurtainStack>(std::move(stack).value())](
                    std::vector<std::uint32_t> windows) { stack->keep(std::move(windows)); };
  } else {
    std::fprintf(stderr, "velorine-host: the curtain is raised only once: %s\n", stack.error().description.c_str());
  }
  curtain.screens = std::make_shared<QtCurtainScreens>(std::move(keepOnTop));
  curtain.audio = std::make_shared<platform::PulseCurtainAudio>(main);
  curtain.session = session;
  curtain.isTrusted = [] { return true; };  // the XTest poster connected above
  curtain.savedAudioStore = savedAudioStore(options.settings);
  server.privacy = control::PrivacyCurtain::create(std::move(curtain));

  services.keychain = std::move(options.keychain);
  services.registryOptions.writer = queues.keychain;
  services.registryOptions.log = std::move(options.registryLog);
  services.settings = std::move(options.settings);
  services.network = linuxNetworkInfo();
  // A session without a screen-saver service (a bare window manager) still has the X server's own screen
  // saver and DPMS, which would blank the screen while a phone watches: those are suspended instead.
  std::shared_ptr<control::DisplaySleepInhibitor> xScreenSaver;
  if (auto suspender = platform::XScreenSaverSuspender::connect(display)) xScreenSaver = std::move(suspender).value();
  services.sleepInhibitor = std::make_shared<control::FallbackSleepInhibitor>(
      std::make_shared<platform::ScreenSaverInhibitor>(), std::move(xScreenSaver));
  services.session = session;
  services.computerName = platform::readComputerName();

  services.displays = std::make_shared<platform::x11::X11DisplayInventory>(main, display);
  if (auto x = platform::x11::XcbConnection::open(display)) {
    auto connection = std::shared_ptr<platform::x11::XcbConnection>(std::move(x).value());
    // A run that died may have left its workspace monitor and the desktop wider than its screens.
    platform::x11::removeLeftoverWorkspace(connection);
    services.virtualDisplays = std::make_shared<platform::x11::X11VirtualDisplays>(std::move(connection));
  }
  services.clipboard = std::make_shared<QtSecretClipboard>();

  // X asks for no permissions: what stands in for them is whether the facility works. Input does, since the
  // poster connected above.
  server.isTrusted = [] { return true; };
  if (auto x = platform::x11::XcbConnection::open(display)) {
    services.screenPermission = [permission = std::make_shared<platform::x11::ScreenCapturePermission>(
                                     std::shared_ptr<platform::x11::XcbConnection>(std::move(x).value()))] {
      return permission->granted();
    };
  }
  // The lock screen, typed into only while logind says the session is locked and a locker holds the keyboard.
  // Without it the server answers every unlock with its not-supported text.
  if (auto lock = platform::X11ScreenLock::connect(
          display, main, [session] { return session->screenLock() == control::LockState::locked; })) {
    server.screenLock = std::shared_ptr<control::ScreenLockControl>(std::move(lock).value());
  }
  if (auto keyboard = platform::X11KeyboardLayout::connect(display, main, std::move(options.keyboardLayoutChanged))) {
    services.keyboardLayout = [keyboard = std::shared_ptr<platform::X11KeyboardLayout>(std::move(keyboard).value())] {
      return keyboard->current();
    };
  }
  return services;
}

}  // namespace velorine::app::ui
