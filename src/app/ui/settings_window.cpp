#include "app/ui/settings_window.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velorine::app::ui {

namespace {

// A person reading down the window turns the wheel with the pointer passing over pickers, and a choice
// changed that way is saved at once: a picker takes the wheel only once it has the focus (a click or the
// keyboard gives it), and otherwise the page scrolls.
class WheelScrollsThePage final : public QObject {
 public:
  WheelScrollsThePage(QScrollArea* page, QObject* parent) : QObject(parent), page_(page) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
    QCoreApplication::sendEvent(page_->viewport(), event);
    return true;
  }

 private:
  QScrollArea* page_;
};

}  // namespace

SettingsWindow::SettingsWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Velorine Tandrel"));
  setObjectName(QStringLiteral("main"));
  setMinimumSize(460, 640);
  auto* content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->addStretch();
  page_ = new QScrollArea;
  page_->setWidgetResizable(true);
  page_->setWidget(content);
  setCentralWidget(page_);
  wheelGuard_ = new WheelScrollsThePage(page_, this);
}

void SettingsWindow::addSection(QWidget* section) {
  // Before the stretch, which keeps the sections at the top.
  column_->insertWidget(column_->count() - 1, section);
  QList<QWidget*> pickers;
  for (auto* picker : section->findChildren<QComboBox*>()) pickers << picker;
  for (auto* spinner : section->findChildren<QAbstractSpinBox*>()) pickers << spinner;
  for (QWidget* picker : pickers) {
    // Never focused by the wheel itself, which would hand it the turn it should have passed on.
    picker->setFocusPolicy(Qt::StrongFocus);
    picker->installEventFilter(wheelGuard_);
  }
}

}  // namespace velorine::app::ui
