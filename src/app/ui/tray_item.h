#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace velorine::app::ui {

// What the tray item shows, read from the host model and the update checker each time they change.
struct TrayState {
  bool sharing = false;
  std::optional<std::string> clientName;  // the connected phone's name, from the phone
  bool inputAllowed = true;
  bool canCheckForUpdates = false;
  // False while the application has no host to start: the sharing entries are then disabled.
  bool sharingAvailable = true;

  bool operator==(const TrayState&) const = default;
};

// The tray item and its menu:
//   Start/Stop Sharing · Allow remote keyboard and mouse input · — · status · — · Check for Updates… · Quit
// `refresh` changes the entries in place and runs none of the actions: only a person's choice (a triggered
// entry) does, once per choice.
class TrayItem final : public QObject {
 public:
  struct Actions {
    std::function<void()> toggleSharing;
    std::function<void(bool)> setInputAllowed;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
  };

  explicit TrayItem(Actions actions, QObject* parent = nullptr);
  ~TrayItem() override;

  void refresh(const TrayState& state);
  // What the entries show now; a source of one part of it changes that part and refreshes.
  const TrayState& state() const { return state_; }
  // What the entries do; the host's part is bound once the model exists (bindTray).
  Actions& actions() { return actions_; }

  // Shows `text` beside the icon for a while, as the desktop shows a notification.
  void showNotice(const QString& text);
  // The notices shown so far, oldest first.
  const std::vector<QString>& notices() const { return notices_; }

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_; }
  // "phone" or "phone-connected": which of the two pictures the icon shows.
  const QString& iconName() const { return iconName_; }

 private:
  Actions actions_;
  TrayState state_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_;
  QAction* sharing_;
  QAction* input_;
  QAction* status_;
  QAction* checkForUpdates_;
  QAction* quit_;
  QString iconName_;
  std::vector<QString> notices_;
};

// A text from outside (a phone's name) for a menu entry: "&" would otherwise mark a shortcut letter.
QString escapedMenuText(const QString& text);

}  // namespace velorine::app::ui
