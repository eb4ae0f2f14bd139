#include "app/ui/settings_window.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace velorine::app::ui {

SettingsWindow::SettingsWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(QStringLiteral("Velorine Tandrel"));
  setObjectName(QStringLiteral("main"));
  setMinimumSize(460, 640);
  auto* content = new QWidget;
  column_ = new QVBoxLayout(content);
  column_->addStretch();
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setWidget(content);
  setCentralWidget(scroll);
}

void SettingsWindow::addSection(QWidget* section) {
  // Before the stretch, which keeps the sections at the top.
  column_->insertWidget(column_->count() - 1, section);
}

}  // namespace velorine::app::ui
