#pragma once

#include <memory>
#include <string>

#include "app/ui/linux_services.h"
#include "app/update_feed.h"
#include "base/expected.h"

namespace velorine::app {
class HostModel;
class HttpsFeedFetcher;
class SettingsFile;
class UpdateChecker;
}  // namespace velorine::app

namespace velorine::platform {
class SecretServiceStore;
}

namespace velorine::app::ui {

class FileChooser;
class QtMainExecutor;
class SettingsWindow;
class TrayItem;
class UpdateSection;

// The application: the host model over the desktop's services, the update checker, the settings window and
// the tray item. Nothing is shared until the user starts it. Main thread, after the QApplication.
//
// At exit it stops sharing (the phone is let go and the capture ends), lets go of the window side, then of
// the model (the registry's last keychain writes finish, or are given up after a few seconds when the
// desktop's password prompt holds them), and only then of the queues.
class HostApplication {
 public:
  struct Options {
    std::string display;  // the X display; empty: $DISPLAY
    AppVersion version;
  };

  // The reason when the desktop cannot host (no X server, no XTest).
  static base::Expected<std::unique_ptr<HostApplication>, StartupError> create(Options options);
  ~HostApplication();

  HostApplication(const HostApplication&) = delete;
  HostApplication& operator=(const HostApplication&) = delete;

  // Shows the window and the tray item.
  void show();
  // Brings the window forward, shown again when it was closed or minimized: a click on the tray item, or a
  // second launch of the program.
  void bringWindowForward();

 private:
  HostApplication() = default;
  void buildWindowSide(const AppVersion& version);
  void refreshUpdates();

  HostQueues queues_;
  std::shared_ptr<platform::SecretServiceStore> keychain_;
  std::shared_ptr<QtMainExecutor> main_;
  std::shared_ptr<SettingsFile> settings_;
  std::shared_ptr<FileChooser> fileChooser_;
  std::shared_ptr<HostModel> model_;
  std::unique_ptr<HttpsFeedFetcher> fetcher_;
  std::unique_ptr<UpdateChecker> updater_;
  std::unique_ptr<SettingsWindow> window_;
  UpdateSection* updateSection_ = nullptr;  // owned by the window
  std::unique_ptr<TrayItem> tray_;
};

}  // namespace velorine::app::ui
