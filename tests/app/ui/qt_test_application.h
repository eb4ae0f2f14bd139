#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <QApplication>
#include <QInputDevice>

#include "protocol/localization.h"

namespace velorine::app::ui {

// One QApplication for the test process, on the offscreen platform and with the interface in `language`
// (English unless a test program asks for Turkish); made before the first text is looked up, because the
// interface language is read once per process.
inline void ensureQtTestApplication(protocol::Language language = protocol::Language::english) {
  static std::unique_ptr<QApplication> application = [language] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LC_ALL", language == protocol::Language::turkish ? "tr_TR.UTF-8" : "en_US.UTF-8", 1);
    unsetenv("LANGUAGE");
    static int argc = 1;
    static char name[] = "app_ui_tests";
    static char* argv[] = {name, nullptr};
    // Qt's list of input devices is made on first use, and the devices in it (the pointer that input events
    // name) belong to the application. Made now, the list outlives the application at exit, which lets go
    // of its devices into it; made by a test's first wheel or click, it would be gone by then.
    QInputDevice::devices();
    return std::make_unique<QApplication>(argc, argv);
  }();
  // A test program that mixes languages would check one of them against the other's texts.
  if (protocol::interfaceLanguage() != language) {
    std::fprintf(stderr, "this test program runs with another interface language than it asks for\n");
    std::abort();
  }
}

// A QApplication of a test's own on the X server at `display` (a private Xvfb), with the interface in English;
// the test destroys it before the server goes.
inline std::unique_ptr<QApplication> makeQtX11Application(const std::string& display) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("LC_ALL", "en_US.UTF-8", 1);
  static int argc = 1;
  static char name[] = "app_ui_x11_tests";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QApplication>(argc, argv);
}

}  // namespace velorine::app::ui
