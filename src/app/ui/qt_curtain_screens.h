#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "control/privacy_curtain.h"

class QWidget;

namespace velorine::app::ui {

// The privacy curtain's black windows: one frameless window per screen, as large as the screen, above
// every other window and passed by the window manager (override-redirect), letting every click through
// (an empty input shape), so the phone's input reaches the windows under it. They show the curtain's
// notice in grey. Screens that come, go or change while the curtain is up get their windows again at once.
//
// They are raised once when they come; what keeps them above windows that come later is whoever is told
// their X ids (platform::X11CurtainStack in the program).
//
// They are this program's windows, so the screen capture leaves them out: the phone sees the desktop, the
// room sees black. GUI thread, after the QApplication.
class QtCurtainScreens final : public control::CurtainScreens {
 public:
  // Called on the GUI thread with the windows' X ids each time they are made (the windows are shown by
  // then, though the X server may not have them yet), and with none once they are gone. It must not wait
  // for the X server.
  using WindowsChanged = std::function<void(std::vector<std::uint32_t>)>;

  explicit QtCurtainScreens(WindowsChanged windowsChanged = {});
  ~QtCurtainScreens() override;
  QtCurtainScreens(const QtCurtainScreens&) = delete;
  QtCurtainScreens& operator=(const QtCurtainScreens&) = delete;

  void show() override;
  void hide() override;

  // The windows up now (tests).
  const std::vector<std::unique_ptr<QWidget>>& windows() const { return windows_; }

 private:
  void cover();
  void watchScreens();

  WindowsChanged windowsChanged_;
  bool shown_ = false;
  std::vector<std::unique_ptr<QWidget>> windows_;
  // Owns the connections to the screens' signals; gone with the object.
  std::unique_ptr<QObject> screenWatch_;
};

}  // namespace velorine::app::ui
