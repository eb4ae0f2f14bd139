#include "app/ui/host_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/ui/host_window_fixture.h"
#include "app/ui/qt_test_application.h"
#include "app/ui/settings_sections.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "protocol/localization.h"

namespace velorine::app::ui {
namespace {

using server::DisconnectAction;

class HostWindowTest : public HostWindowFixture {
 protected:
  static void SetUpTestSuite() { ensureQtTestApplication(); }

  std::size_t writesOf(std::string_view key) const {
    return std::count_if(settings->writes.begin(), settings->writes.end(),
                         [&](const auto& write) { return write.first == key; });
  }
  std::size_t logLinesEndingWith(const std::string& text) const {
    return std::count_if(model->log().begin(), model->log().end(),
                         [&](const std::string& line) { return line.ends_with(text); });
  }
};

TEST_F(HostWindowTest, RefreshesFollowTheModelAndStoreNoSetting) {
  const auto phone = pairPhone("Ayşe & <b>co</b>");
  onMain([&] { model->startSharing(); });
  auto connection = connectClient(phone);
  onMain([&] {
    model->refreshStatus();
    model->refreshPairing();
    model->appendLog("<i>a line</i>");
  });
  answerDisplays(streaming::DisplayInventory::Listing{{testing::display(7, {0, 0, 1920, 1080}, true, "HDMI-1")}, 1.0});
  run();

  // Every notice above refreshed the widgets; none of them ran a setting's effect.
  EXPECT_TRUE(settings->writes.empty());
  EXPECT_EQ(sections.status->sharingButton()->text(), "Stop");
  EXPECT_EQ(sections.status->clientLabel()->text(), QString::fromUtf8("Ayşe & <b>co</b>"));
  EXPECT_EQ(trayEntry(3)->text(), QString::fromUtf8("Connected: Ayşe && <b>co</b>"));
  EXPECT_EQ(tray->iconName(), "phone-connected");
  EXPECT_EQ(sections.devices->rows().size(), 1u);
  EXPECT_EQ(sections.display->displayPicker()->currentText(), "HDMI-1 (1920×1080)");
  EXPECT_EQ(sections.pairing->addressesLabel()->text(), "Addresses: 192.168.1.20");
  EXPECT_TRUE(sections.events->lines()->toPlainText().startsWith(QString::fromStdString(model->log().back())));

  connection->end();
  run();
  EXPECT_EQ(sections.status->clientLabel()->text(), "Waiting…");
  EXPECT_EQ(trayEntry(3)->text(), "Waiting for iPhone");
  EXPECT_TRUE(settings->writes.empty());
}

TEST_F(HostWindowTest, SharingButtonAndTrayEntryStayInStepAndActOncePerPress) {
  EXPECT_EQ(trayEntry(0)->text(), "Start Sharing");
  EXPECT_TRUE(trayEntry(0)->isEnabled());
  onMain([&] { sections.status->sharingButton()->click(); });
  EXPECT_TRUE(model->sharing());
  EXPECT_EQ(trayEntry(0)->text(), "Stop Sharing");
  EXPECT_EQ(trayEntry(3)->text(), "Waiting for iPhone");
  EXPECT_EQ(logLinesEndingWith(protocol::interfaceText("Sharing started.")), 1u);

  onMain([&] { trayEntry(0)->trigger(); });
  EXPECT_FALSE(model->sharing());
  EXPECT_EQ(sections.status->sharingButton()->text(), "Start");
  EXPECT_FALSE(sections.status->portRowShown());
  EXPECT_EQ(logLinesEndingWith(protocol::interfaceText("Sharing stopped.")), 1u);
}

TEST_F(HostWindowTest, RemoteInputSwitchesStayInStepAndStoreOncePerChange) {
  onMain([&] { sections.status->inputSwitch()->click(); });
  EXPECT_FALSE(model->inputAllowed());
  EXPECT_FALSE(trayEntry(1)->isChecked());
  EXPECT_EQ(writesOf(kInputAllowedKey), 1u);

  onMain([&] { trayEntry(1)->trigger(); });
  EXPECT_TRUE(model->inputAllowed());
  EXPECT_TRUE(sections.status->inputSwitch()->isChecked());
  EXPECT_EQ(writesOf(kInputAllowedKey), 2u);
  EXPECT_EQ(settings->writes.size(), 2u);
}

TEST_F(HostWindowTest, PickersSetTheModelOnce) {
  onMain([&] { Q_EMIT sections.status->actionPicker()->activated(2); });
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::lock);
  EXPECT_TRUE(sections.status->delayRowShown());
  onMain([&] { Q_EMIT sections.status->delayPicker()->activated(0); });
  EXPECT_EQ(model->disconnectDelay(), 10);
  onMain([&] { sections.status->keepAwakeSwitch()->click(); });
  EXPECT_FALSE(model->keepAwake());
  EXPECT_EQ(writesOf(kDisconnectActionKey), 1u);
  EXPECT_EQ(writesOf(kDisconnectDelayKey), 1u);
  EXPECT_EQ(writesOf(kKeepAwakeKey), 1u);
  EXPECT_EQ(settings->writes.size(), 3u);

  answerDisplays(streaming::DisplayInventory::Listing{
      {testing::display(7, {0, 0, 1920, 1080}, true), testing::display(8, {1920, 0, 1280, 1024}, false, "HDMI-1")},
      1.0});
  EXPECT_EQ(sections.display->displayPicker()->currentIndex(), 0);
  onMain([&] { Q_EMIT sections.display->displayPicker()->activated(1); });
  EXPECT_EQ(model->selectedDisplayID(), 8u);
  EXPECT_EQ(sections.display->displayPicker()->currentIndex(), 1);
}

TEST_F(HostWindowTest, WorkspaceRowsFollowWhetherTheDesktopCanMakeAWorkspaceDisplay) {
  EXPECT_FALSE(sections.display->workspaceSwitch()->isHidden());
  EXPECT_TRUE(sections.display->workspaceSwitch()->isChecked());
  EXPECT_TRUE(sections.display->restoreButton()->isHidden()) << "no window was moved";
  EXPECT_EQ(sections.display->workspaceNote()->text(),
            "A connected device can create a temporary HiDPI display. Disconnecting removes it.");

  virtualDisplays->isSupported = false;  // the screen has no room left to grow
  onMain([&] { model->setWorkspaceAllowed(true); });
  EXPECT_TRUE(sections.display->workspaceSwitch()->isHidden());
  EXPECT_TRUE(sections.display->restoreButton()->isHidden());
  EXPECT_EQ(sections.display->workspaceNote()->text(), "This computer does not support the experimental workspace display.");
}

TEST_F(HostWindowTest, ButtonsReachTheModelAndTheDesktop) {
  const auto phone = pairPhone("Bo");
  const auto qrBefore = model->qrImage();
  ASSERT_EQ(sections.devices->rows().size(), 1u);

  onMain([&] { sections.pairing->copyButton()->click(); });
  EXPECT_EQ(clipboard->secret, model->pairing().link());

  onMain([&] { sections.pairing->newCodeButton()->click(); });
  run();
  EXPECT_NE(model->qrImage(), qrBefore);
  EXPECT_EQ(model->devices().size(), 1u);

  onMain([&] { sections.devices->rows()[0].remove->click(); });
  run();
  EXPECT_TRUE(model->devices().empty());
  EXPECT_TRUE(sections.devices->rows().empty());
  EXPECT_FALSE(sections.devices->emptyNote()->isHidden());
  EXPECT_TRUE(sections.events->lines()->toPlainText().section('\n', 0, 0).endsWith(
      QString::fromStdString(protocol::interfaceText("Removed %@.", {phone.name}))));

  onMain([&] {
    sections.permissions->screenGrantButton()->click();
    sections.permissions->accessibilityGrantButton()->click();
    sections.away->downloadButton()->click();
  });
  EXPECT_EQ(opened, (std::vector<std::string>{"settings://screen", "https://tailscale.com/download/linux"}));
  EXPECT_TRUE(sections.permissions->screenGrantButton()->isEnabled());
  EXPECT_FALSE(sections.permissions->accessibilityGrantButton()->isEnabled());
}

TEST_F(HostWindowTest, ShowingTheWindowRefreshesThePairingRecord) {
  networkSystem.entries->push_back(fakes::FakeNetworkSystem::ipv4("tailscale0", "100.101.102.103"));
  onMain([&] { window->show(); });
  EXPECT_EQ(sections.pairing->addressesLabel()->text(), "Addresses: 192.168.1.20, 100.101.102.103");
  EXPECT_EQ(sections.away->addressLabel()->text(), "100.101.102.103");
  EXPECT_TRUE(settings->writes.empty());
}

TEST_F(HostWindowTest, ChoicesAfterTheModelWentDoNothing) {
  onMain([&] { model.reset(); });
  sections.status->sharingButton()->click();
  sections.status->inputSwitch()->click();
  trayEntry(0)->trigger();
  EXPECT_TRUE(settings->writes.empty());
}

}  // namespace
}  // namespace velorine::app::ui
