#pragma once

#include <cstdlib>
#include <memory>

#include <QApplication>

namespace velorine::app::ui {

// One QApplication for the test process, on the offscreen platform and with the English interface; made
// before the first text is looked up.
inline void ensureQtTestApplication() {
  static std::unique_ptr<QApplication> application = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LC_ALL", "en_US.UTF-8", 1);
    unsetenv("LANGUAGE");
    static int argc = 1;
    static char name[] = "app_ui_tests";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
  }();
}

}  // namespace velorine::app::ui
