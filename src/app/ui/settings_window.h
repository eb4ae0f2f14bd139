#pragma once

#include <QMainWindow>

class QScrollArea;
class QVBoxLayout;

namespace velorine::app::ui {

// The main window, "Velorine Tandrel": the settings sections one under another in a scrolling column, at
// least 460×640. Sections are added by the application in their order; the window owns them. The wheel
// scrolls the column unless a picker (a combo or spin box) of a section has the focus.
class SettingsWindow final : public QMainWindow {
 public:
  explicit SettingsWindow(QWidget* parent = nullptr);

  void addSection(QWidget* section);
  QScrollArea* page() const { return page_; }

 private:
  QVBoxLayout* column_;
  QScrollArea* page_;
  QObject* wheelGuard_;
};

}  // namespace velorine::app::ui
