#pragma once

// The settings window and the tray item bound to the model fixture, with desktop pages that record what
// they open; each test program sets its own interface language (ensureQtTestApplication) in
// SetUpTestSuite.

#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QUrl>

#include "app/host_model_fixture.h"
#include "app/ui/host_window.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"

namespace velorine::app::ui {

class HostWindowFixture : public app::testing::HostModelFixture {
 protected:
  void SetUp() override {
    HostModelFixture::SetUp();
    create();
    run();
    window = std::make_unique<SettingsWindow>();
    tray = std::make_unique<TrayItem>(TrayItem::Actions{});
    DesktopPages pages;
    pages.openUrl = [this](const QUrl& url) { opened.push_back(url.toString().toStdString()); };
    pages.screenCaptureSettings = QUrl("settings://screen");
    pages.powerSettings = QUrl("settings://power");
    // No accessibility page on this desktop: its button is disabled.
    onMain([&] {
      sections = buildSettingsWindow(*model, *window, updates, pages);
      bindTray(*model, *tray);
    });
    settings->writes.clear();
  }

  void TearDown() override {
    onMain([&] { model.reset(); });
    window.reset();
  }

  QAction* trayEntry(int index) const { return tray->menu()->actions().at(index); }

  std::unique_ptr<SettingsWindow> window;
  std::unique_ptr<TrayItem> tray;
  // The update section, when a test makes one before SetUp; the window owns it.
  UpdateSection* updates = nullptr;
  WindowSections sections;
  std::vector<std::string> opened;
};

}  // namespace velorine::app::ui
