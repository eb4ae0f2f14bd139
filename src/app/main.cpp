// The host application: the Qt event loop on the main thread, the tray item, and the update checker.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>

#include "app/https_fetcher.h"
#include "app/settings_file.h"
#include "app/ui/qt_main_executor.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "app/ui/update_prompt.h"
#include "app/ui/update_section.h"
#include "app/update_checker.h"
#include "base/file_limit.h"

namespace {

// Captured pictures and encoder buffers are about 4 MiB each at 1920×1080 and come and go many times a
// second. Above glibc's adaptive mmap threshold each would be mapped, faulted in page by page and
// unmapped again; keeping them on the heap (and not trimming it after every free) reuses the pages.
void keepLargeFramesOnTheHeap() {
  constexpr int kLargeFrame = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeFrame);
  mallopt(M_TRIM_THRESHOLD, 2 * kLargeFrame);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velorine;
  keepLargeFramesOnTheHeap();
  if (const auto limit = base::raiseOpenFileLimit(); !limit) {
    std::fprintf(stderr, "velorine-host: could not raise the open-file limit: %s\n", limit.error().message().c_str());
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("velorine-host"));
  QApplication::setApplicationDisplayName(QStringLiteral("Velorine Tandrel"));
  // The host keeps running in the tray when its window is closed.
  QApplication::setQuitOnLastWindowClosed(false);

  app::SettingsFile settings(app::SettingsFile::defaultPath(&std::getenv));
  if (const auto& problem = settings.loadProblem()) {
    std::fprintf(stderr, "velorine-host: %s\n", problem->description.c_str());
  }

  app::ui::QtMainExecutor main;
  app::HttpsFeedFetcher fetcher;
  const app::AppVersion version{VELORINE_VERSION, VELORINE_BUILD_NUMBER};
  std::unique_ptr<app::ui::TrayItem> tray;
  app::ui::TrayState trayState;
  // Until the host model is part of the application there is nothing to share: the sharing entries stay
  // disabled rather than pretend.
  trayState.sharingAvailable = false;

  app::ui::SettingsWindow window;
  app::ui::UpdateSection* updateSection = nullptr;

  std::unique_ptr<app::UpdateChecker> updater;
  const auto refreshUpdates = [&] {
    if (!tray || !updater || !updateSection) return;
    trayState.canCheckForUpdates = updater->canCheck();
    tray->refresh(trayState);
    updateSection->refresh({updater->canCheck(), updater->automaticChecks(), updater->lastCheck()});
  };
  updater = std::make_unique<app::UpdateChecker>(
      main, fetcher, settings, version, [] { return std::chrono::system_clock::now(); },
      app::UpdateChecker::Callbacks{
          refreshUpdates,
          [&](const app::UpdateChecker::Outcome& outcome) {
            if (outcome.error) std::fprintf(stderr, "velorine-host: %s\n", outcome.error->description.c_str());
            if (const auto notice = app::ui::updateNotice(outcome, version)) {
              app::ui::presentUpdateNotice(*notice, &window, [](const QUrl& page) { QDesktopServices::openUrl(page); });
            }
          }});

  tray = std::make_unique<app::ui::TrayItem>(app::ui::TrayItem::Actions{
      {}, {}, [&] { updater->checkNow(); }, [] { QApplication::quit(); }});
  updateSection = new app::ui::UpdateSection(
      version, {[&] { updater->checkNow(); }, [&](bool enabled) { updater->setAutomaticChecks(enabled); }});
  window.addSection(updateSection);
  refreshUpdates();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "velorine-host: the desktop shows no tray; the tray item is not visible\n");
  }
  // A click on the tray item brings the window back after it was closed.
  QObject::connect(tray->icon(), &QSystemTrayIcon::activated, &window, [&window](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    window.show();
    window.raise();
    window.activateWindow();
  });
  tray->icon()->show();
  window.show();

  const int status = QApplication::exec();
  tray.reset();
  updater.reset();
  return status;
}
