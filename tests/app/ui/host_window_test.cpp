/*
 * Presses the widgets of the settings window and the entries of the tray menu, then checks what
 * reached the model, the stored settings and the desktop. Control runs both ways: a choice on
 * either surface changes the model, and the model's change refreshes both. The recorded settings
 * writes tell the two apart, since a choice stores its setting once and a refresh stores nothing.
 * The fixture empties that record at the end of SetUp, so each test counts from zero.
 */
#include "app/ui/host_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include "app/ui/host_window_fixture.h"
#include "app/ui/qt_test_application.h"
#include "app/ui/settings_sections.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "app/ui/ui_widgets.h"
#include "protocol/localization.h"

namespace velorine::app::ui {
namespace {

using server::DisconnectAction;

class HostWindowTest : public HostWindowFixture {
 protected:
  // Widgets cannot be built without a Qt application, and the fixture's SetUp already builds the
  // window and the tray.
  static void SetUpTestSuite() { ensureQtTestApplication(); }

  // Counts by key whatever the value, so switching a setting off and on again counts as two
  // writes.
  std::size_t writesOf(std::string_view key) const {
    return std::count_if(settings->writes.begin(), settings->writes.end(),
                         [&](const auto& write) { return write.first == key; });
  }
  // Compares only the end of each line, so whatever the log puts before the message does not
  // matter.
  std::size_t logLinesEndingWith(const std::string& text) const {
    return std::count_if(model->log().begin(), model->log().end(),
                         [&](const std::string& line) { return line.ends_with(text); });
  }
};

TEST_F(HostWindowTest, RefreshesFollowTheModelAndStoreNoSetting) {
  // The name holds an ampersand and tags on purpose: menus read the first as a shortcut mark, and
  // labels can read the second as formatting.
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
  // A single ampersand in a menu entry would vanish and underline the next character, so the tray
  // doubles it; the window's label above keeps the name as it is.
  EXPECT_EQ(trayEntry(3)->text(), QString::fromUtf8("Connected: Ayşe && <b>co</b>"));
  EXPECT_EQ(tray->iconName(), "phone-connected");
  EXPECT_EQ(sections.devices->rows().size(), 1u);
  EXPECT_EQ(sections.display->displayPicker()->currentText(), "HDMI-1 (1920×1080)");
  EXPECT_EQ(sections.pairing->addressesLabel()->text(), "Addresses: 192.168.1.20");
  // The event list shows the newest line first, while the model's log has it last.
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
  // One line for one press shows that bringing the tray entry into step did not start sharing a
  // second time.
  EXPECT_EQ(logLinesEndingWith(protocol::interfaceText("Sharing started.")), 1u);

  // Sharing was started from the window and is stopped from the tray, so both directions are
  // covered.
  onMain([&] { trayEntry(0)->trigger(); });
  EXPECT_FALSE(model->sharing());
  EXPECT_EQ(sections.status->sharingButton()->text(), "Start");
  EXPECT_FALSE(sections.status->portRowShown());
  EXPECT_EQ(logLinesEndingWith(protocol::interfaceText("Sharing stopped.")), 1u);
}

// A start that fails is told under the button that was pressed, not only far down in the event log; a start
// that works takes it away.
TEST_F(HostWindowTest, AStartThatFailsSaysWhyUnderTheButton) {
  QLabel* problem = sections.status->startProblemLabel();
  // The window has not been shown, so isVisible() would be false for every widget in it;
  // isHidden() tells whether this label itself was hidden.
  EXPECT_TRUE(problem->isHidden());
  // One refusal is queued for one failed start; the start from the tray further down meets none
  // and succeeds.
  listeners.refusals.push_back({std::make_error_code(std::errc::address_in_use), "cannot listen on port 51700"});
  onMain([&] { sections.status->sharingButton()->click(); });
  EXPECT_FALSE(model->sharing());
  EXPECT_EQ(sections.status->sharingButton()->text(), "Start");
  EXPECT_FALSE(problem->isHidden());
  // The expected text is built from the same message key and error description, so the label and
  // the log line must both carry the full reason.
  const std::string said = protocol::interfaceText(
      "Could not start sharing: %@", {protocol::NetworkError{std::make_error_code(std::errc::address_in_use),
                                                             "cannot listen on port 51700"}
                                          .description()});
  EXPECT_EQ(problem->text().toStdString(), said);
  EXPECT_EQ(toneOf(problem), Tone::negative);
  EXPECT_EQ(logLinesEndingWith(said), 1u);

  // The retry comes from the tray, yet it must clear the message under the window's button,
  // because the message follows the model and not the button pressed.
  onMain([&] { trayEntry(0)->trigger(); });
  EXPECT_TRUE(model->sharing());
  EXPECT_TRUE(problem->isHidden());
  EXPECT_EQ(model->startProblem(), std::nullopt);
}

TEST_F(HostWindowTest, RemoteInputSwitchesStayInStepAndStoreOncePerChange) {
  // Remote input starts out allowed: this click turns it off with one write, and the tray entry
  // turns it on again with the second.
  onMain([&] { sections.status->inputSwitch()->click(); });
  EXPECT_FALSE(model->inputAllowed());
  EXPECT_FALSE(trayEntry(1)->isChecked());
  EXPECT_EQ(writesOf(kInputAllowedKey), 1u);

  onMain([&] { trayEntry(1)->trigger(); });
  EXPECT_TRUE(model->inputAllowed());
  EXPECT_TRUE(sections.status->inputSwitch()->isChecked());
  EXPECT_EQ(writesOf(kInputAllowedKey), 2u);
  // The total equals the count for this one key, so moving the other switch into step wrote
  // nothing, under this key or another.
  EXPECT_EQ(settings->writes.size(), 2u);
}

TEST_F(HostWindowTest, PickersSetTheModelOnce) {
  // Qt emits activated() for a person's choice and not when code sets the index, so emitting it
  // stands in for picking the third entry, lock.
  onMain([&] { Q_EMIT sections.status->actionPicker()->activated(2); });
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::lock);
  // The delay row appears once an action is chosen that the delay applies to, which is why the
  // delay is picked after the action.
  EXPECT_TRUE(sections.status->delayRowShown());
  onMain([&] { Q_EMIT sections.status->delayPicker()->activated(0); });
  EXPECT_EQ(model->disconnectDelay(), 10);
  onMain([&] { sections.status->keepAwakeSwitch()->click(); });
  EXPECT_FALSE(model->keepAwake());
  EXPECT_EQ(writesOf(kDisconnectActionKey), 1u);
  EXPECT_EQ(writesOf(kDisconnectDelayKey), 1u);
  EXPECT_EQ(writesOf(kKeepAwakeKey), 1u);
  // Three choices make three writes in total, so no picker's refresh stored its value again.
  EXPECT_EQ(settings->writes.size(), 3u);

  // The IDs 7 and 8 differ from the positions 0 and 1, so the check below fails if a position is
  // taken for a display ID.
  answerDisplays(streaming::DisplayInventory::Listing{
      {testing::display(7, {0, 0, 1920, 1080}, true), testing::display(8, {1920, 0, 1280, 1024}, false, "HDMI-1")},
      1.0});
  EXPECT_EQ(sections.display->displayPicker()->currentIndex(), 0);
  onMain([&] { Q_EMIT sections.display->displayPicker()->activated(1); });
  EXPECT_EQ(model->selectedDisplayID(), 8u);
  // Emitting the signal does not move the picker, so index 1 can only have come from the model's
  // refresh.
  EXPECT_EQ(sections.display->displayPicker()->currentIndex(), 1);
}

// The window is read by scrolling it: a wheel turned while the pointer passes over a picker scrolls the page
// and changes no setting; only a picker with the focus (clicked, or reached with the keyboard) takes it.
TEST_F(HostWindowTest, TheWheelOverAPickerScrollsThePageUnlessThePickerHasTheFocus) {
  // With lock chosen the delay row is shown, so both pickers can be tried; the write this makes is
  // cleared before counting.
  onMain([&] { model->setDisconnectAction(DisconnectAction::lock); });
  settings->writes.clear();
  window->resize(460, 640);
  onMain([&] { window->show(); });
  QScrollBar* page = window->page()->verticalScrollBar();
  ASSERT_GT(page->maximum(), 0) << "the sections are taller than the window";
  // A notch is 120 units of wheel angle, positive for up. The event is sent straight to the
  // widget, and if the widget ignores it Qt passes it on to the parents, which is how it reaches
  // the page.
  const auto turn = [&](QWidget* target, int notches) {
    QWheelEvent wheel(QPointF(4, 4), target->mapToGlobal(QPointF(4, 4)), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    onMain([&] { QCoreApplication::sendEvent(target, &wheel); });
  };

  for (QComboBox* picker : {sections.status->actionPicker(), sections.status->delayPicker()}) {
    const int scrolled = page->value();
    const int chosen = picker->currentIndex();
    turn(picker, -1);
    EXPECT_EQ(picker->currentIndex(), chosen);
    EXPECT_GT(page->value(), scrolled) << "the page did not scroll";
  }
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::lock);
  EXPECT_TRUE(settings->writes.empty());

  // A widget has the focus only while its window is active, so the window is activated first and
  // pending events are handled before the check.
  window->activateWindow();
  sections.status->actionPicker()->setFocus(Qt::MouseFocusReason);
  QCoreApplication::processEvents();
  ASSERT_TRUE(sections.status->actionPicker()->hasFocus());
  const int scrolled = page->value();
  // One notch up moves from index 2, lock, to the entry above it, sleepDisplay. The picker takes
  // the event, so the page stays where it was.
  turn(sections.status->actionPicker(), 1);
  EXPECT_EQ(model->disconnectAction(), DisconnectAction::sleepDisplay);
  EXPECT_EQ(writesOf(kDisconnectActionKey), 1u);
  EXPECT_EQ(page->value(), scrolled);
}

TEST_F(HostWindowTest, WorkspaceRowsFollowWhetherTheDesktopCanMakeAWorkspaceDisplay) {
  EXPECT_FALSE(sections.display->workspaceSwitch()->isHidden());
  EXPECT_TRUE(sections.display->workspaceSwitch()->isChecked());
  EXPECT_TRUE(sections.display->restoreButton()->isHidden()) << "no window was moved";
  EXPECT_EQ(sections.display->workspaceNote()->text(),
            "A connected device can create a temporary HiDPI display. Disconnecting removes it.");

  virtualDisplays->isSupported = false;  // the screen has no room left to grow
  // The workspace was already allowed; setting it again makes the model refresh the rows with the
  // changed support.
  onMain([&] { model->setWorkspaceAllowed(true); });
  EXPECT_TRUE(sections.display->workspaceSwitch()->isHidden());
  EXPECT_TRUE(sections.display->restoreButton()->isHidden());
  EXPECT_EQ(sections.display->workspaceNote()->text(), "This computer does not support the experimental workspace display.");
}

TEST_F(HostWindowTest, TheRestoreButtonShowsTheWindowsStillAwayAndSendsThemHome) {
  // A restore that left two windows on a workspace display that is gone.
  onMain([&] { model->restoreDesktopWindows({}); });
  // Finishing with 2 reports two windows still away, the number the button shows; finishing with 0
  // below hides it.
  onMain([&] { windows->finishRestore(2); });
  EXPECT_FALSE(sections.display->restoreButton()->isHidden());
  EXPECT_EQ(sections.display->restoreButton()->text(), "Restore desktop windows (2)");

  onMain([&] { sections.display->restoreButton()->click(); });
  ASSERT_EQ(windows->restores.size(), 1u) << "the press asked the arranger";
  onMain([&] { windows->finishRestore(0); });
  EXPECT_TRUE(sections.display->restoreButton()->isHidden());
  run();
}

TEST_F(HostWindowTest, ButtonsReachTheModelAndTheDesktop) {
  const auto phone = pairPhone("Bo");
  // Kept to show that a new code changes the picture, while the device paired before it stays
  // paired.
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
  // Section 0 to 0 is the first line of the text, where the newest event stands.
  EXPECT_TRUE(sections.events->lines()->toPlainText().section('\n', 0, 0).endsWith(
      QString::fromStdString(protocol::interfaceText("Removed %@.", {phone.name}))));

  onMain([&] {
    sections.permissions->screenGrantButton()->click();
    sections.permissions->accessibilityGrantButton()->click();
    sections.away->downloadButton()->click();
  });
  // Three buttons were pressed but two pages opened: the fixture gives no accessibility page, so
  // that button is disabled and its click does nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{"settings://screen", "https://tailscale.com/download/linux"}));
  EXPECT_TRUE(sections.permissions->screenGrantButton()->isEnabled());
  EXPECT_FALSE(sections.permissions->accessibilityGrantButton()->isEnabled());
}

TEST_F(HostWindowTest, ShowingTheWindowRefreshesThePairingRecord) {
  // The address appears after the window was built, and the test asks for no refresh itself, so
  // only showing the window can bring it into the labels.
  networkSystem.entries->push_back(fakes::FakeNetworkSystem::ipv4("tailscale0", "100.101.102.103"));
  onMain([&] { window->show(); });
  EXPECT_EQ(sections.pairing->addressesLabel()->text(), "Addresses: 192.168.1.20, 100.101.102.103");
  EXPECT_EQ(sections.away->addressLabel()->text(), "100.101.102.103");
  EXPECT_TRUE(settings->writes.empty());
}

// Where a closed window leaves the host running in the tray, closing it while sharing says so, once, and names
// the way back.
TEST_F(HostWindowTest, ClosingTheWindowWhileSharingSaysOnceHowToGetBack) {
  // The fixture does not connect this notice, so the tests that need it do so themselves.
  onMain([&] { tellWhenClosedToTray(*model, *window, *tray); });
  onMain([&] { window->show(); });
  onMain([&] { window->close(); });
  // A close while not sharing must not use up the single notice: this one gives none, and the two
  // closes below give one between them.
  EXPECT_TRUE(tray->notices().empty()) << "nothing goes on while not sharing";

  onMain([&] { model->startSharing(); });
  for (int close = 0; close < 2; ++close) {
    onMain([&] { window->show(); });
    onMain([&] { window->close(); });
  }
  ASSERT_EQ(tray->notices().size(), 1u);
  EXPECT_EQ(tray->notices()[0].toStdString(),
            protocol::interfaceText("Sharing goes on while the window is closed. Click the tray icon to open the window "
                                    "again."));
  // The comparison above would hold in any interface language; this one also pins the English
  // words that name the way back.
  EXPECT_TRUE(tray->notices()[0].contains("Click the tray icon"));
}

// Quitting closes the window as well (Qt closes every window on its quit event): that is not the person
// leaving the host in the tray.
TEST_F(HostWindowTest, QuittingWhileSharingSaysNothing) {
  onMain([&] {
    tellWhenClosedToTray(*model, *window, *tray);
    model->startSharing();
    window->show();
  });
  QEvent quit(QEvent::Quit);
  // Sent directly, the event has been handled by the time the call returns, so the checks can
  // follow at once.
  onMain([&] { QCoreApplication::sendEvent(QCoreApplication::instance(), &quit); });
  // Without this check, a window that had stayed open would also give no notice, and the test
  // would pass for the wrong reason.
  EXPECT_TRUE(window->isHidden()) << "the quit closed the window";
  EXPECT_TRUE(tray->notices().empty());
}

TEST_F(HostWindowTest, ChoicesAfterTheModelWentDoNothing) {
  // The window and the tray outlive the model here, so their handlers still run and must notice
  // that it is gone before using it.
  onMain([&] { model.reset(); });
  sections.status->sharingButton()->click();
  sections.status->inputSwitch()->click();
  trayEntry(0)->trigger();
  EXPECT_TRUE(settings->writes.empty());
}

}  // namespace
}  // namespace velorine::app::ui
