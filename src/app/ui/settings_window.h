#pragma once

#include <QMainWindow>

class QVBoxLayout;

namespace velorine::app::ui {

// The main window, "Velorine Tandrel": the settings sections one under another in a scrolling column, at
// least 460×640. Sections are added by the application in their order; the window owns them.
class SettingsWindow final : public QMainWindow {
 public:
  explicit SettingsWindow(QWidget* parent = nullptr);

  void addSection(QWidget* section);

 private:
  QVBoxLayout* column_;
};

}  // namespace velorine::app::ui
