#include "app/ui/host_application.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <QApplication>
#include <QDesktopServices>
#include <QSystemTrayIcon>

#include "app/host_model.h"
#include "app/https_fetcher.h"
#include "app/settings_file.h"
#include "app/ui/file_chooser.h"
#include "app/ui/host_window.h"
#include "app/ui/qt_main_executor.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "app/ui/update_prompt.h"
#include "app/ui/update_section.h"
#include "app/update_checker.h"
#include "base/serial_queue.h"
#include "platform/secret/secret_service_store.h"
#include "protocol/localization.h"

namespace velorine::app::ui {
namespace {

// How long a quit waits for the keyring before it gives the last write up.
constexpr std::chrono::seconds kKeychainGrace{3};

}  // namespace

base::Expected<std::unique_ptr<HostApplication>, StartupError> HostApplication::create(Options options) {
  std::unique_ptr<HostApplication> app(new HostApplication);
  app->queues_ = HostQueues::make();
  app->keychain_ = std::make_shared<platform::SecretServiceStore>();
  app->main_ = std::make_shared<QtMainExecutor>();
  app->settings_ = std::make_shared<SettingsFile>(SettingsFile::defaultPath(&std::getenv));
  if (const auto& problem = app->settings_->loadProblem()) {
    std::fprintf(stderr, "velorine-host: %s\n", problem->description.c_str());
  }

  // The registry speaks while the model is being made (a keychain that cannot be read), and the keyboard
  // may change before it exists: both reach the model through the main executor, by when it exists.
  auto modelLater = std::make_shared<std::weak_ptr<HostModel>>();
  const auto onModel = [main = app->main_, modelLater](std::function<void(HostModel&)> work) {
    main->post([modelLater, work = std::move(work)] {
      if (auto model = modelLater->lock()) work(*model);
    });
  };
  auto services = linuxHostServices(
      app->main_, app->queues_,
      {options.display, app->settings_, app->keychain_,
       [onModel](const std::string& line) {
         onModel([line](HostModel& model) { model.appendLog(protocol::localizedMessage(line)); });
       },
       [onModel] { onModel([](HostModel& model) { model.keyboardLayoutChanged(); }); }});
  if (!services) return base::Unexpected{services.error()};
  // The server keeps the hook as long as the model lives, which the chooser may not: a request after it is
  // gone goes unanswered, as the program is ending.
  app->fileChooser_ = std::make_shared<FileChooser>();
  services.value().chooseFiles = [chooser = std::weak_ptr(app->fileChooser_)](server::HostServer::FilesChosen done) {
    if (auto live = chooser.lock()) live->choose(std::move(done));
  };
  app->model_ = HostModel::create(std::move(services).value());
  *modelLater = app->model_;

  app->buildWindowSide(options.version);
  return app;
}

void HostApplication::buildWindowSide(const AppVersion& version) {
  window_ = std::make_unique<SettingsWindow>();
  fetcher_ = std::make_unique<HttpsFeedFetcher>();
  updater_ = std::make_unique<UpdateChecker>(
      *main_, *fetcher_, *settings_, version, [] { return std::chrono::system_clock::now(); },
      UpdateChecker::Callbacks{[this] { refreshUpdates(); },
                               [this, version](const UpdateChecker::Outcome& outcome) {
                                 if (outcome.error) {
                                   std::fprintf(stderr, "velorine-host: %s\n", outcome.error->description.c_str());
                                 }
                                 if (const auto notice = updateNotice(outcome, version)) {
                                   presentUpdateNotice(*notice, window_.get(), &QDesktopServices::openUrl);
                                 }
                               }});

  tray_ = std::make_unique<TrayItem>(
      TrayItem::Actions{{}, {}, [this] { updater_->checkNow(); }, [] { QApplication::quit(); }});
  bindTray(*model_, *tray_);
  updateSection_ = new UpdateSection(
      version, {[this] { updater_->checkNow(); }, [this](bool enabled) { updater_->setAutomaticChecks(enabled); }});
  // X11 asks for no permissions and desktops share no settings pages for them or for wake-on-LAN, so those
  // buttons stay disabled; web pages open in the browser.
  DesktopPages pages;
  pages.openUrl = &QDesktopServices::openUrl;
  buildSettingsWindow(*model_, *window_, updateSection_, std::move(pages));
  refreshUpdates();

  // Where closing the window leaves the host running (a desktop with a tray), the person is told how to
  // get back to it.
  if (!QApplication::quitOnLastWindowClosed()) tellWhenClosedToTray(*model_, *window_, *tray_);
  // A click on the tray item brings the window back after it was closed.
  QObject::connect(tray_->icon(), &QSystemTrayIcon::activated, window_.get(),
                   [this](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) bringWindowForward();
                   });
}

void HostApplication::bringWindowForward() {
  window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void HostApplication::refreshUpdates() {
  if (!tray_ || !updateSection_) return;
  TrayState state = tray_->state();
  state.canCheckForUpdates = updater_->canCheck();
  tray_->refresh(state);
  updateSection_->refresh(
      {updater_->canCheck(), updater_->automaticChecks(), updater_->lastCheck(), updater_->configured()});
}

void HostApplication::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "velorine-host: the desktop shows no tray; the tray item is not visible\n");
  }
  tray_->icon()->show();
  window_->show();
}

HostApplication::~HostApplication() {
  // The phone is let go, the capture stopped and moved windows put back while every service is still there.
  if (model_) model_->applicationWillTerminate();
  tray_.reset();
  fileChooser_.reset();
  window_.reset();
  updater_.reset();
  fetcher_.reset();
  // The server's and the registry's work still queued ends before the model goes. A keychain write waits for
  // as long as the desktop's password prompt stays open: a quit waits for it a few seconds, then gives it up.
  for (const auto& queue : {queues_.server, queues_.capture, queues_.quick, queues_.windows}) queue->sync([] {});
  auto keychainDone = std::make_shared<std::promise<void>>();
  auto keychainFinished = keychainDone->get_future();
  queues_.keychain->post([keychainDone] { keychainDone->set_value(); });
  if (keychainFinished.wait_for(kKeychainGrace) != std::future_status::ready) {
    std::fprintf(stderr, "velorine-host: the keyring did not answer; the last pairing change is not saved\n");
    keychain_->cancelPending();
  }
  queues_.keychain->sync([] {});
  model_.reset();
  queues_ = {};
}

}  // namespace velorine::app::ui
