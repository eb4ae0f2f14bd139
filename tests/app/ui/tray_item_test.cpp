/*
 * Drives a TrayItem through refresh() and QAction::trigger() and reads back its menu, its icon and
 * the callbacks that ran. The fixture's callbacks record into its own members, so a test can
 * compare what the menu shows with what it did. Entries are addressed by position, which the first
 * test pins: 0 sharing, 1 input switch, 3 status, 5 update check, 6 quit, with separators at 2 and
 * 4. The last test needs no tray and looks the texts up in the string table.
 */
#include "app/ui/tray_item.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "app/ui/qt_test_application.h"
#include "protocol/localization.h"

namespace velorine::app::ui {
namespace {

class TrayItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureQtTestApplication(); }

  TrayItemTest()
      : tray({[this] { ++toggles; }, [this](bool allowed) { inputChoices.push_back(allowed); },
              [this] { ++checks; }, [this] { ++quits; }}) {}

  QAction* entry(int index) const { return tray.menu()->actions().at(index); }

  int toggles = 0;
  std::vector<bool> inputChoices;
  int checks = 0;
  int quits = 0;
  // Declared last, so the counters its callbacks write to are built before it and destroyed after
  // it.
  TrayItem tray;
};

TEST_F(TrayItemTest, HasTheSevenEntriesInOrder) {
  const QList<QAction*> actions = tray.menu()->actions();
  // Asserted, not expected: the lines below index up to 6.
  ASSERT_EQ(actions.size(), 7);
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_TRUE(actions[4]->isSeparator());
  EXPECT_EQ(actions[1]->text(), "Allow remote keyboard and mouse input");
  EXPECT_TRUE(actions[1]->isCheckable());
  EXPECT_FALSE(actions[3]->isEnabled());  // the status is not clickable
  EXPECT_EQ(actions[5]->text(), "Check for Updates…");
  EXPECT_EQ(actions[6]->text(), "Quit");
}

TEST_F(TrayItemTest, FollowsSharingAndTheConnectedPhone) {
  struct Case {
    bool sharing;
    std::optional<std::string> client;
    const char* first;
    const char* status;
    const char* icon;
  };
  // One tray goes through the rows in order, so a row also proves that the texts of the row before
  // are replaced. In action text a single & marks a shortcut letter, so "R&D phone" has to come
  // back as "R&&D phone" to be shown with its &.
  const Case cases[] = {
      {false, std::nullopt, "Start Sharing", "Sharing is off", "phone"},
      {true, std::nullopt, "Stop Sharing", "Waiting for iPhone", "phone"},
      {true, "Ada's iPhone", "Stop Sharing", "Connected: Ada's iPhone", "phone-connected"},
      {true, "R&D phone", "Stop Sharing", "Connected: R&&D phone", "phone-connected"},
      {true, "<b>bold</b>", "Stop Sharing", "Connected: <b>bold</b>", "phone-connected"},
      {true, std::nullopt, "Stop Sharing", "Waiting for iPhone", "phone"},  // the phone left
      {false, std::nullopt, "Start Sharing", "Sharing is off", "phone"},
  };
  EXPECT_EQ(tray.iconName(), "phone");  // at launch, before any state
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.status);
    tray.refresh({.sharing = c.sharing, .clientName = c.client});
    EXPECT_EQ(entry(0)->text(), c.first);
    EXPECT_EQ(entry(3)->text(), c.status);
    EXPECT_EQ(tray.iconName(), c.icon);
    EXPECT_FALSE(tray.icon()->icon().isNull());
  }
}

TEST_F(TrayItemTest, ShowingAStateRunsNoAction) {
  // The second refresh moves the tick from off to on. QAction::setChecked emits toggled but not
  // triggered, so a handler on toggled would add to inputChoices here.
  tray.refresh({.sharing = true, .inputAllowed = false, .canCheckForUpdates = true});
  tray.refresh({.sharing = false, .inputAllowed = true, .canCheckForUpdates = true});
  EXPECT_TRUE(entry(1)->isChecked());
  EXPECT_EQ(toggles, 0);
  EXPECT_TRUE(inputChoices.empty());
  EXPECT_EQ(checks, 0);
}

TEST_F(TrayItemTest, EachChoiceRunsItsActionOnce) {
  // inputAllowed starts true, so triggering the checkable entry flips it and the callback receives
  // false.
  tray.refresh({.inputAllowed = true, .canCheckForUpdates = true});
  entry(0)->trigger();
  entry(1)->trigger();  // unticks
  entry(5)->trigger();
  entry(6)->trigger();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(inputChoices, std::vector<bool>{false});
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(quits, 1);
}

TEST_F(TrayItemTest, UpdateAndSharingEntriesAreDisabledWhenTheyCannotAct) {
  tray.refresh({.canCheckForUpdates = false});
  EXPECT_FALSE(entry(5)->isEnabled());
  entry(5)->trigger();  // a disabled action does not fire
  EXPECT_EQ(checks, 0);

  tray.refresh({.canCheckForUpdates = true, .sharingAvailable = false});
  EXPECT_TRUE(entry(5)->isEnabled());
  EXPECT_FALSE(entry(0)->isEnabled());
  EXPECT_FALSE(entry(1)->isEnabled());
}

TEST(TrayTextsTest, EveryEntryHasATurkishText) {
  for (const char* key : {"Start Sharing", "Stop Sharing", "Allow remote keyboard and mouse input", "Connected: ",
                          "Waiting for iPhone", "Sharing is off", "Check for Updates…", "Quit"}) {
    SCOPED_TRACE(key);
    const auto turkish = protocol::findLocalizedString(protocol::kInterfaceTable, key, protocol::Language::turkish);
    ASSERT_TRUE(turkish);
    // A Turkish text equal to its key counts as untranslated.
    EXPECT_NE(*turkish, key);
  }
}

}  // namespace
}  // namespace velorine::app::ui
