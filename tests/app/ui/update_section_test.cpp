/*
 * Drives the update section through refresh() and its own widgets, with no update checker behind
 * it. The fixture builds the section with a fixed version and two callbacks that record into the
 * fixture. A test puts state in with refresh() or a click, then reads captions, enabled states,
 * the number of visible rows and the recorded calls.
 */
#include "app/ui/update_section.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include "app/ui/qt_test_application.h"

namespace velorine::app::ui {
namespace {

using namespace std::chrono_literals;

class UpdateSectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureQtTestApplication(); }

  UpdateSectionTest()
      : section({"1.4", "27"}, {[this] { ++checks; }, [this](bool on) { dailyChoices.push_back(on); }}) {
    // isVisible() is false for a child whose window was never shown, so visibleRows() would count
    // nothing without show(). The attribute lets that happen without a window appearing on the
    // screen.
    section.setAttribute(Qt::WA_DontShowOnScreen);
    section.QWidget::show();
  }

  // The rows a person sees.
  int visibleRows() const {
    const auto* form = static_cast<QFormLayout*>(section.layout());
    int rows = 0;
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
      // A row counts by the widget in its field, or by the one spanning both columns; a label
      // alone does not count.
      if (!field) field = form->itemAt(row, QFormLayout::SpanningRole);
      if (field && field->widget() && field->widget()->isVisible()) ++rows;
    }
    return rows;
  }

  // The section's callbacks write to these two, so they are declared before it and outlive it.
  int checks = 0;
  std::vector<bool> dailyChoices;
  UpdateSection section;
};

TEST_F(UpdateSectionTest, ShowsTheVersionAndTheLastCheckOnlyOnceThereIsOne) {
  EXPECT_EQ(section.title(), "Updates");
  EXPECT_EQ(visibleRows(), 3);
  EXPECT_FALSE(section.checkButton()->isEnabled());  // until the checker says a check may start

  const auto first = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  section.refresh({.canCheck = true, .automaticChecks = true, .lastCheck = first});
  EXPECT_EQ(visibleRows(), 4);
  EXPECT_TRUE(section.checkButton()->isEnabled());
  const QString firstText = section.lastCheckedCaption()->text();
  EXPECT_TRUE(firstText.startsWith("Last checked: "));

  // 26 hours moves both the date and the time of day, so the text must differ whichever of them it
  // shows.
  section.refresh({.canCheck = true, .automaticChecks = true, .lastCheck = first + 26h});
  EXPECT_NE(section.lastCheckedCaption()->text(), firstText);

  const auto* form = static_cast<QFormLayout*>(section.layout());
  const auto* version = qobject_cast<QLabel*>(form->itemAt(0, QFormLayout::FieldRole)->widget());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->text(), "1.4 (27)");
}

TEST_F(UpdateSectionTest, WithoutAFeedItSaysCheckingIsNotSetUpAndOffersNothing) {
  section.refresh({.canCheck = false, .automaticChecks = true, .configured = false});
  EXPECT_FALSE(section.notSetUpCaption()->isHidden());
  EXPECT_EQ(section.notSetUpCaption()->text(), "Checking for updates is not set up.");
  EXPECT_FALSE(section.checkButton()->isEnabled());
  EXPECT_FALSE(section.dailySwitch()->isEnabled());

  section.refresh({.canCheck = true, .automaticChecks = true, .configured = true});
  EXPECT_TRUE(section.notSetUpCaption()->isHidden());
  EXPECT_TRUE(section.dailySwitch()->isEnabled());
}

TEST_F(UpdateSectionTest, ARefreshRunsNoActionAndAClickRunsItsActionOnce) {
  section.refresh({.canCheck = true, .automaticChecks = true});
  // The switch goes from on to off here without a click, which must not be taken for the user's
  // choice.
  section.refresh({.canCheck = true, .automaticChecks = false});
  EXPECT_TRUE(dailyChoices.empty());
  EXPECT_EQ(checks, 0);

  section.dailySwitch()->click();
  section.checkButton()->click();
  // The last refresh left the switch off, so one click turns it on and reports true.
  EXPECT_EQ(dailyChoices, std::vector<bool>{true});
  EXPECT_EQ(checks, 1);
}

}  // namespace
}  // namespace velorine::app::ui
