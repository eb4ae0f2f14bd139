#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QGroupBox>
#include <QString>

#include "app/host_model.h"
#include "app/qr_image.h"
#include "protocol/host_info.h"
#include "server/device_registry.h"
#include "server/disconnect_action.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace velorine::app::ui {

// The settings window's sections, top to bottom. Each shows a `State` and reports a person's choices
// through its `Actions`: `refresh` changes the widgets in place and never runs an action, and each choice
// runs its action once. Only the user's signals (clicked, activated) are connected, never the ones that
// setting a value from the model also emits.

// "Status": sharing, the phone, the listener, remote input, keep-awake and what happens when the phone leaves.
class StatusSection final : public QGroupBox {
 public:
  struct State {
    bool sharing = false;
    std::optional<std::string> clientName;
    std::optional<std::string> listenerProblem;
    bool listening = false;
    // Why the last start failed; shown under the sharing button while sharing is off.
    std::optional<std::string> startProblem;
    std::uint16_t port = 0;
    bool inputAllowed = true;
    bool keepAwake = true;
    server::DisconnectAction disconnectAction = server::DisconnectAction::none;
    std::int64_t disconnectDelay = 60;
  };
  struct Actions {
    std::function<void()> toggleSharing;
    std::function<void(bool)> setInputAllowed;
    std::function<void(bool)> setKeepAwake;
    std::function<void(server::DisconnectAction)> setDisconnectAction;
    std::function<void(std::int64_t)> setDisconnectDelay;
  };
  // The delays offered, in seconds.
  static constexpr std::int64_t kDelays[] = {10, 60, 300};

  explicit StatusSection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  // Named "Start" or "Stop" for assistive technology too, so a test can press it as a person would.
  QPushButton* sharingButton() const { return sharingButton_; }
  // Why the last start failed, under the button; hidden while there is nothing to say.
  QLabel* startProblemLabel() const { return startProblem_; }
  QLabel* clientLabel() const { return client_; }
  // The "Port" row: the listener's problem, or the port and state word with its icon.
  bool portRowShown() const;
  QLabel* portLabel() const { return port_; }
  // "listening" or "starting": which picture stands before the port.
  const QString& portIconName() const { return portIconName_; }
  QCheckBox* inputSwitch() const { return input_; }
  QCheckBox* keepAwakeSwitch() const { return keepAwake_; }
  QComboBox* actionPicker() const { return action_; }
  QComboBox* delayPicker() const { return delay_; }
  bool delayRowShown() const;
  QLabel* delayNote() const { return delayNote_; }

 private:
  Actions actions_;
  QFormLayout* form_;
  QPushButton* sharingButton_;
  QLabel* startProblem_;
  QLabel* client_;
  QWidget* portRow_;
  QLabel* portIcon_;
  QLabel* port_;
  QString portIconName_;
  QCheckBox* input_;
  QCheckBox* keepAwake_;
  QComboBox* action_;
  QComboBox* delay_;
  QLabel* delayNote_;
};

// "Permissions": what the host can do on this desktop, with a way to the desktop's settings where not.
class PermissionsSection final : public QGroupBox {
 public:
  struct State {
    bool screenPermission = false;
    bool accessibilityPermission = false;
  };
  struct Actions {
    std::function<void()> openScreenCaptureSettings;
    std::function<void()> openAccessibilitySettings;
  };

  explicit PermissionsSection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  // Each row shows "Granted" or its "Grant access" button, never both.
  QLabel* screenGranted() const { return screenGranted_; }
  QPushButton* screenGrantButton() const { return screenGrant_; }
  QLabel* accessibilityGranted() const { return accessibilityGranted_; }
  QPushButton* accessibilityGrantButton() const { return accessibilityGrant_; }
  QLabel* reopenNote() const { return reopenNote_; }

 private:
  Actions actions_;
  QLabel* screenGranted_;
  QPushButton* screenGrant_;
  QLabel* accessibilityGranted_;
  QPushButton* accessibilityGrant_;
  QLabel* reopenNote_;
};

// "Display": the shared display, and the workspace display's switch, note and restore button. The
// workspace rows are hidden while the host cannot make a workspace display; the note then says so.
class DisplaySection final : public QGroupBox {
 public:
  struct State {
    std::vector<HostModel::DisplayItem> displays;
    std::optional<std::uint32_t> selectedDisplayID;
    bool workspaceSupported = false;
    bool workspaceAllowed = true;
    int movedWindowCount = 0;
    bool accessibilityPermission = false;
  };
  struct Actions {
    std::function<void(std::uint32_t)> selectDisplay;
    std::function<void(bool)> setWorkspaceAllowed;
    std::function<void()> restoreDesktopWindows;
    std::function<void()> refreshDisplays;
  };

  explicit DisplaySection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  QComboBox* displayPicker() const { return picker_; }
  QCheckBox* workspaceSwitch() const { return workspace_; }
  QLabel* workspaceNote() const { return workspaceNote_; }
  QPushButton* restoreButton() const { return restore_; }
  QPushButton* refreshButton() const { return refresh_; }

 private:
  Actions actions_;
  std::vector<HostModel::DisplayItem> shown_;
  QComboBox* picker_;
  QCheckBox* workspace_;
  QLabel* workspaceNote_;
  QPushButton* restore_;
  QPushButton* refresh_;
};

// A display choice: "Name (1920×1080)".
QString displayChoiceText(const HostModel::DisplayItem& display);

// "Pairing": the QR code beside the addresses, the port and the two buttons; the privacy note below.
class PairingSection final : public QGroupBox {
 public:
  static constexpr int kQrSide = 180;

  struct State {
    std::optional<GreyImage> qrImage;
    std::vector<std::string> hosts;
    std::uint16_t port = 0;
    // Why pairing is paused (the keyring cannot save a new phone); shown above the code when set.
    std::optional<std::string> keychainProblem;
    // The registry has not read the keyring yet: no code, and the buttons wait.
    bool waitingForKeyring = false;
  };
  struct Actions {
    std::function<void()> copyPairingLink;
    std::function<void()> generateNewCode;
  };

  explicit PairingSection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  // Hidden when there is no code: the column then stands alone.
  QLabel* qrLabel() const { return qr_; }
  QLabel* addressesLabel() const { return addresses_; }
  QLabel* portLabel() const { return port_; }
  QPushButton* copyButton() const { return copy_; }
  QPushButton* newCodeButton() const { return newCode_; }
  QLabel* problemLabel() const { return problem_; }

 private:
  Actions actions_;
  QLabel* problem_;
  QLabel* qr_;
  QLabel* addresses_;
  QLabel* port_;
  QPushButton* copy_;
  QPushButton* newCode_;
};

// "Connect away from home": the overlay-network address, or how to get one.
class AwaySection final : public QGroupBox {
 public:
  struct State {
    std::optional<std::string> address;
  };
  struct Actions {
    std::function<void()> openDownloadPage;
  };

  explicit AwaySection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  QLabel* addressLabel() const { return address_; }
  QLabel* note() const { return note_; }
  QPushButton* downloadButton() const { return download_; }

 private:
  Actions actions_;
  QLabel* address_;
  QLabel* note_;
  QPushButton* download_;
};

// "Remote wake": whether the computer wakes for the network, and the interfaces a phone can wake it through.
class WakeSection final : public QGroupBox {
 public:
  struct State {
    std::optional<bool> wakeForNetwork;
    std::vector<protocol::WakeTarget> wakeTargets;
  };
  struct Actions {
    std::function<void()> openPowerSettings;
  };

  explicit WakeSection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  // "Unknown" or "On"; hidden while the button is offered.
  QLabel* wakeLabel() const { return wake_; }
  QPushButton* openSettingsButton() const { return openSettings_; }
  // One "kind — ip · mac" row per target, in order: the kind and the value text.
  std::vector<std::pair<QString, QString>> targetRows() const;

 private:
  Actions actions_;
  std::vector<protocol::WakeTarget> shown_;
  QLabel* wake_;
  QPushButton* openSettings_;
  QFormLayout* targets_;
};

// "Paired iPhones": a row per phone with its own "Remove", and "Remove all".
class DevicesSection final : public QGroupBox {
 public:
  struct State {
    std::vector<server::DeviceRegistry::Device> devices;
  };
  struct Actions {
    std::function<void(const server::DeviceRegistry::Device&)> remove;
    std::function<void()> removeAll;
  };

  explicit DevicesSection(Actions actions, QWidget* parent = nullptr);
  void refresh(const State& state);

  QLabel* emptyNote() const { return empty_; }
  // The rows in order: each holds the name label, the date label and the "Remove" button.
  struct Row {
    QLabel* name;
    QLabel* pairedAt;
    QPushButton* remove;
  };
  const std::vector<Row>& rows() const { return rows_; }
  QPushButton* removeAllButton() const { return removeAll_; }

 private:
  Actions actions_;
  std::vector<server::DeviceRegistry::Device> shown_;
  std::vector<Row> rows_;
  QLabel* empty_;
  QWidget* rowsBox_;
  QVBoxLayout* rowsLayout_;
  QPushButton* removeAll_;
};

// "Events": the log, newest line first, in a scrolling area of fixed height.
class EventsSection final : public QGroupBox {
 public:
  static constexpr int kHeight = 110;

  struct State {
    std::vector<std::string> log;  // oldest first, as the model keeps it
  };

  explicit EventsSection(QWidget* parent = nullptr);
  void refresh(const State& state);

  QPlainTextEdit* lines() const { return lines_; }

 private:
  QPlainTextEdit* lines_;
};

}  // namespace velorine::app::ui
