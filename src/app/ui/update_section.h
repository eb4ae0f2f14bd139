#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QGroupBox>

#include "app/update_feed.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace velorine::app::ui {

// The settings window's "Updates" section: the version, a "Check for Updates" button, the daily-check
// switch and, once a check has run, "Last checked: " with its date. Without a feed to check, the button and
// the switch are disabled and a caption says that checking is not set up.
class UpdateSection final : public QGroupBox {
 public:
  struct State {
    bool canCheck = false;
    bool automaticChecks = false;
    std::optional<std::chrono::system_clock::time_point> lastCheck;
    // Whether a feed is set up; without one nothing can be checked, and the section says so.
    bool configured = true;
  };
  struct Actions {
    std::function<void()> checkNow;
    std::function<void(bool)> setAutomaticChecks;
  };

  UpdateSection(const AppVersion& version, Actions actions, QWidget* parent = nullptr);

  // Changes the widgets in place; runs no action.
  void refresh(const State& state);

  QPushButton* checkButton() const { return checkButton_; }
  QCheckBox* dailySwitch() const { return dailySwitch_; }
  QLabel* lastCheckedCaption() const { return lastChecked_; }
  QLabel* notSetUpCaption() const { return notSetUp_; }

 private:
  Actions actions_;
  QPushButton* checkButton_;
  QCheckBox* dailySwitch_;
  QLabel* lastChecked_;
  QLabel* notSetUp_;
};

// "Last checked: " and the date in the locale's short date and time forms.
QString lastCheckedText(std::chrono::system_clock::time_point when, const QLocale& locale);

}  // namespace velorine::app::ui
