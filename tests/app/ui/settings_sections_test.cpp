/*
 * Checks the sections of the settings window without showing them: a test builds a section with
 * its callbacks, hands it a state through refresh(), and reads the labels, buttons and pickers
 * back through accessors. Most tests push several states through one section, so something left
 * over from the state before would fail the next case. Recorder stands in for the actions behind
 * the controls and keeps their names in call order. Together the tests hold two rules: showing a
 * state runs no action, and a user's choice runs exactly one.
 */
#include "app/ui/settings_sections.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/qr_image.h"
#include "app/ui/qt_test_application.h"
#include "app/ui/ui_widgets.h"

namespace velorine::app::ui {
namespace {

using server::DisconnectAction;

class SectionsTest : public ::testing::Test {
 protected:
  // Widgets need a QApplication before the first of them is built, and the texts compared below
  // are the English ones, which is the default language here.
  static void SetUpTestSuite() { ensureQtTestApplication(); }
};

// Every action a section can run, counted.
struct Recorder {
  // The callbacks made below hold a pointer to this recorder, so a test declares it before the
  // section that keeps them, and it is destroyed after the section.
  std::vector<std::string> calls;
  std::function<void()> note(std::string name) {
    return [this, name] { calls.push_back(name); };
  }
  template <class T>
  std::function<void(T)> noteValue(std::string name) {
    // The value becomes part of the entry: a bool gives "input off" or "input on", everything else
    // its number, so an enum with value 1 gives "action 1" and a delay of 300 gives "delay 300".
    return [this, name](T value) {
      if constexpr (std::is_same_v<T, bool>) {
        calls.push_back(name + (value ? " on" : " off"));
      } else {
        calls.push_back(name + " " + std::to_string(static_cast<long long>(value)));
      }
    };
  }
};

TEST_F(SectionsTest, StatusRowsFollowSharingThePhoneAndTheListener) {
  // One state and what the rows must show for it. With portShown false the loop stops before the
  // port's text, tone and icon, so those columns count for nothing there.
  struct Case {
    const char* name;
    bool sharing;
    std::optional<std::string> client;
    std::optional<std::string> problem;
    bool listening;
    const char* button;
    const char* phone;
    bool portShown;
    const char* port;
    Tone portTone;
    const char* icon;
  };
  // The port row follows sharing, and its text is chosen in order: a problem replaces the port
  // number altogether, otherwise 51700 is followed by "listening" or "starting". The phone shows
  // its name if there is one, else "Waiting…" while sharing and a dash when not.
  const Case cases[] = {
      {"off", false, {}, {}, false, "Start", "—", false, "", Tone::secondary, ""},
      {"starting", true, {}, {}, false, "Stop", "Waiting…", true, "51700 · starting", Tone::secondary, "starting"},
      {"listening", true, {}, {}, true, "Stop", "Waiting…", true, "51700 · listening", Tone::positive, "listening"},
      {"problem", true, {}, "Address already in use", false, "Stop", "Waiting…", true, "Address already in use",
       Tone::negative, ""},
      {"phone", true, "<b>Ayşe</b> & co", {}, true, "Stop", "<b>Ayşe</b> & co", true, "51700 · listening",
       Tone::positive, "listening"},
      // The phone's name shows whatever `sharing` says.
      {"phone, stopped", false, "Ayşe", {}, false, "Start", "Ayşe", false, "", Tone::secondary, ""},
  };
  StatusSection section({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    section.refresh({.sharing = c.sharing, .clientName = c.client, .listenerProblem = c.problem,
                     .listening = c.listening, .port = 51700});
    EXPECT_EQ(section.sharingButton()->text(), c.button);
    EXPECT_EQ(section.sharingButton()->accessibleName(), c.button);
    EXPECT_EQ(section.clientLabel()->text(), QString::fromUtf8(c.phone));
    // The name is chosen on the phone, so markup in it must appear as typed; a label left to
    // detect the format itself would turn "<b>Ayşe</b>" into bold text.
    EXPECT_EQ(section.clientLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(section.portRowShown(), c.portShown);
    if (!c.portShown) continue;
    EXPECT_EQ(section.portLabel()->text(), QString::fromUtf8(c.port));
    EXPECT_EQ(toneOf(section.portLabel()), c.portTone);
    // The icon is compared just for the states without a problem; the problem row makes no demand
    // on it.
    if (!c.problem) EXPECT_EQ(section.portIconName(), c.icon);
  }
}

TEST_F(SectionsTest, DelayRowAndNoteFollowTheAction) {
  struct Case {
    DisconnectAction action;
    bool delayShown;
    const char* noteStart;
  };
  const Case cases[] = {
      {DisconnectAction::lock, true, "Your computer locks if"},
      {DisconnectAction::sleepDisplay, true, "The display sleeps if"},
      {DisconnectAction::none, false, ""},
  };
  StatusSection section({});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(server::rawValue(c.action)));
    section.refresh({.disconnectAction = c.action, .disconnectDelay = 300});
    // The item's data carries the action as a number, so this holds whatever order the items are
    // listed in.
    EXPECT_EQ(section.actionPicker()->currentData().toInt(), static_cast<int>(c.action));
    EXPECT_EQ(section.delayRowShown(), c.delayShown);
    EXPECT_EQ(section.delayNote()->isHidden(), !c.delayShown);
    if (c.delayShown) EXPECT_TRUE(section.delayNote()->text().startsWith(c.noteStart));
    // The delay stays chosen while its picker is hidden.
    EXPECT_EQ(section.delayPicker()->currentText(), "5 minutes");
  }
  // The items stand in the order nothing, sleep, lock. The last test relies on it when it
  // activates item 1 to choose sleep.
  const QStringList actions = {section.actionPicker()->itemText(0), section.actionPicker()->itemText(1),
                               section.actionPicker()->itemText(2)};
  EXPECT_EQ(actions, (QStringList{"Do nothing", "Put display to sleep", "Lock computer"}));
  // 300 seconds matched the item "5 minutes" above, but no item stands for 30. The picker must
  // then show no choice at all, rather than keep the earlier one or move to the nearest.
  section.refresh({.disconnectAction = DisconnectAction::lock, .disconnectDelay = 30});
  EXPECT_EQ(section.delayPicker()->currentIndex(), -1) << "a delay not offered marks no choice";
}

// The sections get no callbacks here, and a button without one must be greyed out instead of
// taking clicks that do nothing.
TEST_F(SectionsTest, ButtonsWithNowhereToLeadAreDisabled) {
  PermissionsSection permissions({});
  WakeSection wake({});
  AwaySection away({});
  EXPECT_FALSE(permissions.screenGrantButton()->isEnabled());
  EXPECT_FALSE(permissions.accessibilityGrantButton()->isEnabled());
  EXPECT_FALSE(wake.openSettingsButton()->isEnabled());
  EXPECT_FALSE(away.downloadButton()->isEnabled());
}

TEST_F(SectionsTest, PermissionRowsShowGrantedOrTheWayToGrant) {
  Recorder recorder;
  PermissionsSection section({recorder.note("screen"), recorder.note("accessibility")});
  // Goes through all four combinations, so a row that looked at the other permission's flag would
  // fail in one of the two mixed ones.
  for (const bool screen : {false, true}) {
    for (const bool accessibility : {false, true}) {
      SCOPED_TRACE(std::to_string(screen) + std::to_string(accessibility));
      section.refresh({screen, accessibility});
      // isHidden() tells whether the widget itself was hidden. isVisible() would be false for
      // everything here, because the section around it is not on the screen.
      EXPECT_EQ(section.screenGranted()->isHidden(), !screen);
      EXPECT_EQ(section.screenGrantButton()->isHidden(), screen);
      EXPECT_EQ(section.accessibilityGranted()->isHidden(), !accessibility);
      EXPECT_EQ(section.accessibilityGrantButton()->isHidden(), accessibility);
      // The note depends on the screen permission alone; accessibility may be granted or not
      // without changing it.
      EXPECT_EQ(section.reopenNote()->isHidden(), screen);
    }
  }
  EXPECT_TRUE(recorder.calls.empty());
  // The last round granted both, so these buttons are hidden by now. click() still works on a
  // hidden button; a disabled one would ignore it.
  section.screenGrantButton()->click();
  section.accessibilityGrantButton()->click();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"screen", "accessibility"}));
}

TEST_F(SectionsTest, DisplayChoicesAreNamedWithTheirSizeAndMarkTheSelection) {
  // The first display has no name and falls back to its number, "Display 7"; the second shows the
  // name it has.
  const std::vector<HostModel::DisplayItem> displays = {{7, std::nullopt, 1920, 1080}, {8, "HDMI-1", 1280, 1024}};
  struct Case {
    const char* name;
    std::vector<HostModel::DisplayItem> displays;
    std::optional<std::uint32_t> selected;
    int marked;
  };
  // The mark is an index, not an ID: display 8 is the second item, hence 1. An ID that is no
  // longer in the list, such as 9, gives -1 just as having no selection does, so no other display
  // looks chosen.
  const Case cases[] = {
      {"second chosen", displays, 8, 1},
      {"none chosen", displays, std::nullopt, -1},
      {"chosen display gone", displays, 9, -1},
      {"empty list", {}, std::nullopt, -1},
  };
  DisplaySection section({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    section.refresh({.displays = c.displays, .selectedDisplayID = c.selected});
    ASSERT_EQ(section.displayPicker()->count(), static_cast<int>(c.displays.size()));
    EXPECT_EQ(section.displayPicker()->currentIndex(), c.marked);
  }
  section.refresh({.displays = displays});
  EXPECT_EQ(section.displayPicker()->itemText(0), "Display 7 (1920×1080)");
  EXPECT_EQ(section.displayPicker()->itemText(1), "HDMI-1 (1280×1024)");
}

TEST_F(SectionsTest, WorkspaceRowsAreHiddenWhileTheHostCannotMakeTheDisplay) {
  DisplaySection section({});
  // Allowed and with three windows moved, the state would otherwise call for both controls; the
  // missing support must win over it.
  section.refresh({.workspaceSupported = false, .workspaceAllowed = true, .movedWindowCount = 3});
  EXPECT_TRUE(section.workspaceSwitch()->isHidden());
  EXPECT_TRUE(section.restoreButton()->isHidden());
  EXPECT_EQ(section.workspaceNote()->text(), "This computer does not support the experimental workspace display.");

  struct Case {
    int moved;
    bool accessibility;
    bool shown;
    bool enabled;
  };
  // The count decides whether the restore button is shown, the permission whether it can be
  // pressed. No moved windows: hidden, though enabled. Three without permission: shown but greyed
  // out. Three with it: shown and usable.
  for (const Case c : {Case{0, true, false, true}, Case{3, false, true, false}, Case{3, true, true, true}}) {
    SCOPED_TRACE(c.moved);
    section.refresh({.workspaceSupported = true, .workspaceAllowed = false, .movedWindowCount = c.moved,
                     .accessibilityPermission = c.accessibility});
    EXPECT_FALSE(section.workspaceSwitch()->isHidden());
    EXPECT_FALSE(section.workspaceSwitch()->isChecked());
    EXPECT_TRUE(section.workspaceNote()->text().startsWith("A connected device can create"));
    EXPECT_EQ(section.restoreButton()->isHidden(), !c.shown);
    EXPECT_EQ(section.restoreButton()->isEnabled(), c.enabled);
    if (c.shown) EXPECT_EQ(section.restoreButton()->text(), "Restore desktop windows (3)");
  }
}

TEST_F(SectionsTest, PairingShowsTheCodeBesideItsTextsOrTheTextsAlone) {
  PairingSection section({});
  // With no hosts the label keeps its heading with nothing after it, while the port is shown
  // regardless.
  section.refresh({.qrImage = std::nullopt, .hosts = {}, .port = 51700});
  EXPECT_TRUE(section.qrLabel()->isHidden()) << "no code: the column only, no placeholder";
  EXPECT_EQ(section.addressesLabel()->text(), "Addresses: ");
  EXPECT_EQ(section.portLabel()->text(), "Port: 51700");

  section.refresh({.qrImage = makeQRImage("velorine://pair", 8), .hosts = {"192.168.1.20", "100.64.1.2"}, .port = 51700});
  EXPECT_FALSE(section.qrLabel()->isHidden());
  // The picture is brought to the section's fixed side whatever size the code was made in, so the
  // layout does not depend on the length of the link.
  EXPECT_EQ(section.qrLabel()->pixmap().size(), QSize(PairingSection::kQrSide, PairingSection::kQrSide));
  EXPECT_EQ(section.addressesLabel()->text(), "Addresses: 192.168.1.20, 100.64.1.2");
}

TEST_F(SectionsTest, AwayRowShowsTheOverlayAddressOrHowToGetOne) {
  Recorder recorder;
  AwaySection section({recorder.note("download")});
  section.refresh({"100.101.102.103"});
  EXPECT_EQ(section.addressLabel()->text(), "100.101.102.103");
  EXPECT_EQ(toneOf(section.addressLabel()), Tone::positive);
  EXPECT_TRUE(section.note()->text().startsWith("The QR code includes this address."));
  EXPECT_TRUE(section.downloadButton()->isHidden());

  // Back from an address to none on the same section: text, tone, note and button all have to
  // change together.
  section.refresh({std::nullopt});
  EXPECT_EQ(section.addressLabel()->text(), "Not installed or turned off");
  EXPECT_EQ(toneOf(section.addressLabel()), Tone::secondary);
  EXPECT_TRUE(section.note()->text().startsWith("To connect away from home"));
  EXPECT_FALSE(section.downloadButton()->isHidden());
  section.downloadButton()->click();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"download"});
}

TEST_F(SectionsTest, WakeRowsFollowTheSettingAndTheTargets) {
  Recorder recorder;
  WakeSection section({recorder.note("power")});
  struct Case {
    std::optional<bool> wake;
    const char* text;  // empty: the button is offered
  };
  // An unknown setting is not treated as off: it is named as unknown, and the button to the
  // settings is offered just for a definite false.
  for (const Case c : {Case{std::nullopt, "Unknown"}, Case{true, "On"}, Case{false, ""}}) {
    SCOPED_TRACE(c.text);
    section.refresh({c.wake, {}});
    const bool button = *c.text == '\0';
    EXPECT_EQ(section.openSettingsButton()->isHidden(), !button);
    EXPECT_EQ(section.wakeLabel()->isHidden(), button);
    if (!button) EXPECT_EQ(section.wakeLabel()->text(), c.text);
    EXPECT_TRUE(section.targetRows().empty());
  }
  // The last case was the one that offers the button; the refreshes before it must have left no
  // entry, or the list would be longer than one.
  section.openSettingsButton()->click();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"power"});

  protocol::WakeTarget ethernet{"aa:bb:cc:dd:ee:ff", "192.168.1.20", "192.168.1.255", "Ethernet"};
  // This target has no broadcast address, and the row must not differ for it: the text is built
  // from the address and the hardware address, and even the Ethernet row leaves the broadcast
  // address out.
  protocol::WakeTarget wifi{"11:22:33:44:55:66", "192.168.1.21", std::nullopt, "Wi-Fi"};
  section.refresh({true, {ethernet, wifi}});
  const std::vector<std::pair<QString, QString>> expected = {{"Ethernet", "192.168.1.20 · aa:bb:cc:dd:ee:ff"},
                                                             {"Wi-Fi", "192.168.1.21 · 11:22:33:44:55:66"}};
  EXPECT_EQ(section.targetRows(), expected);
  // A shorter list replaces the rows instead of adding to them: two before, one now.
  section.refresh({true, {wifi}});
  EXPECT_EQ(section.targetRows().size(), 1u);
}

TEST_F(SectionsTest, PairedPhonesHaveARowEachAndRemoveAllOnlyWhenThereAreAny) {
  std::vector<std::string> removed;
  int removeAll = 0;
  DevicesSection section({[&](const server::DeviceRegistry::Device& device) { removed.push_back(device.id); },
                          [&] { ++removeAll; }});
  section.refresh({});
  EXPECT_FALSE(section.emptyNote()->isHidden());
  EXPECT_TRUE(section.removeAllButton()->isHidden());
  EXPECT_TRUE(section.rows().empty());

  // The two devices differ in ID and name, so a click that reached the wrong row would show in the
  // removed list.
  const server::DeviceRegistry::Device ada{"dev-aaaaaaaaaaaaaaaa", "<i>Ada</i>", base::Bytes(32, 1), {700000000}};
  const server::DeviceRegistry::Device bo{"dev-bbbbbbbbbbbbbbbb", "Bo", base::Bytes(32, 2), {700000100}};
  section.refresh({{ada, bo}});
  EXPECT_TRUE(section.emptyNote()->isHidden());
  EXPECT_FALSE(section.removeAllButton()->isHidden());
  ASSERT_EQ(section.rows().size(), 2u);
  EXPECT_EQ(section.rows()[0].name->text(), "<i>Ada</i>");
  EXPECT_EQ(section.rows()[0].name->textFormat(), Qt::PlainText);
  EXPECT_FALSE(section.rows()[0].pairedAt->text().isEmpty());
  EXPECT_EQ(section.rows()[1].name->text(), "Bo");

  // The second row must hand over its own device, giving Bo's ID alone. Removing all has a
  // callback of its own and adds nothing to that list.
  section.rows()[1].remove->click();
  section.removeAllButton()->click();
  EXPECT_EQ(removed, std::vector<std::string>{bo.id});
  EXPECT_EQ(removeAll, 1);
}

TEST_F(SectionsTest, EventsShowTheNewestLineFirstAsPlainText) {
  EventsSection section;
  // The lines come in oldest first and are shown in reverse, so 10:00:01 stands above 10:00:00.
  // The tags in the name must survive as text.
  section.refresh({{"10:00:00  Sharing started.", "10:00:01  <b>Ayşe</b> connected."}});
  EXPECT_EQ(section.lines()->toPlainText(), "10:00:01  <b>Ayşe</b> connected.\n10:00:00  Sharing started.");
  EXPECT_EQ(section.lines()->height(), EventsSection::kHeight);
  EXPECT_TRUE(section.lines()->isReadOnly());
}

TEST_F(SectionsTest, ShowingStatesRunsNoActionAndEachChoiceRunsOne) {
  Recorder recorder;
  StatusSection status({recorder.note("toggle"), recorder.noteValue<bool>("input"), recorder.noteValue<bool>("awake"),
                        recorder.noteValue<DisconnectAction>("action"), recorder.noteValue<std::int64_t>("delay")});
  DisplaySection display({recorder.noteValue<std::uint32_t>("display"), recorder.noteValue<bool>("workspace"),
                          recorder.note("restore"), recorder.note("refresh")});
  const std::vector<HostModel::DisplayItem> displays = {{7, "A", 1, 1}, {8, "B", 2, 2}};
  // Each round flips the switches and changes the pickers, and the display list is emptied and
  // filled again, so a handler that reacts to changes made by the program would leave an entry.
  // The last round has on = true, which is the state the clicks below start from.
  for (const bool on : {true, false, true}) {
    status.refresh({.sharing = on, .inputAllowed = on, .keepAwake = !on,
                    .disconnectAction = on ? DisconnectAction::lock : DisconnectAction::none,
                    .disconnectDelay = on ? 10 : 300});
    display.refresh({.displays = on ? displays : std::vector<HostModel::DisplayItem>{},
                     .selectedDisplayID = on ? std::optional<std::uint32_t>(8) : std::nullopt,
                     .workspaceSupported = true, .workspaceAllowed = on, .movedWindowCount = 2,
                     .accessibilityPermission = true});
  }
  EXPECT_TRUE(recorder.calls.empty());

  status.sharingButton()->click();
  status.inputSwitch()->click();      // was on
  status.keepAwakeSwitch()->click();  // was off
  // activated is the signal Qt sends for a choice made by the user and not for setCurrentIndex(),
  // so emitting it plays the user's part without opening the list.
  Q_EMIT status.actionPicker()->activated(1);
  Q_EMIT status.delayPicker()->activated(2);
  // Item 0 is display 7 although 8 is selected, so the entry "display 7" shows that the ID of the
  // chosen item is passed on, not its index or the old selection.
  Q_EMIT display.displayPicker()->activated(0);
  display.workspaceSwitch()->click();
  display.restoreButton()->click();
  display.refreshButton()->click();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"toggle", "input off", "awake on", "action 1", "delay 300",
                                                      "display 7", "workspace off", "restore", "refresh"}));
}

}  // namespace
}  // namespace velorine::app::ui
