/*
 * Builds the group of update widgets once and afterwards only changes their state. Clicks go out
 * through the stored actions, and new state comes back in through refresh, so the section decides
 * nothing about checking itself. The two captions are hidden or shown as the state requires.
 */
#include "app/ui/update_section.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

#include "app/ui/ui_text.h"
#include "app/ui/ui_widgets.h"

namespace velorine::app::ui {

QString lastCheckedText(std::chrono::system_clock::time_point when, const QLocale& locale) {
  return uiText("Last checked: ") + shortDateTime(when, locale);
}

UpdateSection::UpdateSection(const AppVersion& version, Actions actions, QWidget* parent)
    : QGroupBox(uiText("Updates"), parent), actions_(std::move(actions)) {
  auto* form = new QFormLayout(this);
  auto* versionLabel = plainLabel(QString::fromStdString(versionString(version)));
  form->addRow(uiText("Version"), versionLabel);
  checkButton_ = new QPushButton(uiText("Check for Updates"));
  form->addRow(uiText("New version"), checkButton_);
  dailySwitch_ = new QCheckBox(uiText("Check for updates daily"));
  form->addRow(dailySwitch_);
  lastChecked_ = captionLabel();
  form->addRow(lastChecked_);
  notSetUp_ = captionLabel(uiText("Checking for updates is not set up."));
  form->addRow(notSetUp_);

  connect(checkButton_, &QPushButton::clicked, this, [this] {
    // An action may be left empty, and calling an empty std::function would throw.
    if (actions_.checkNow) actions_.checkNow();
  });
  // `clicked` comes only from the person, so refresh() setting the box runs no effect.
  connect(dailySwitch_, &QCheckBox::clicked, this, [this](bool checked) {
    if (actions_.setAutomaticChecks) actions_.setAutomaticChecks(checked);
  });
  // The default state counts as configured but unable to check: until the owner refreshes, the
  // button is disabled, the switch is unchecked and both captions are hidden.
  refresh(State{});
}

void UpdateSection::refresh(const State& state) {
  checkButton_->setEnabled(state.canCheck);
  dailySwitch_->setChecked(state.automaticChecks);
  dailySwitch_->setEnabled(state.configured);
  notSetUp_->setVisible(!state.configured);
  lastChecked_->setVisible(state.lastCheck.has_value());
  // Without a date the caption keeps its old text, which is not seen because the line above hides
  // it.
  if (state.lastCheck) lastChecked_->setText(lastCheckedText(*state.lastCheck, QLocale()));
}

}  // namespace velorine::app::ui
