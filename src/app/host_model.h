#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/qr_image.h"
#include "base/executor.h"
#include "control/power_assertion.h"
#include "protocol/host_info.h"
#include "protocol/quick_reply.h"
#include "protocol/server_message.h"
#include "server/device_registry.h"
#include "server/disconnect_action.h"
#include "server/host_server.h"
#include "server/keychain_store.h"
#include "server/pairing_link.h"
#include "streaming/display_inventory.h"
#include "workspace/session_workspace.h"
#include "workspace/virtual_display.h"
#include "workspace/window_system.h"

namespace velorine::control {
class SessionControl;
}

namespace velorine::app {

class NetworkInfo;
class SecretClipboard;
class SettingsStore;
struct SettingsError;

// The application's model: it owns the device registry, the host server and the keep-awake assertion,
// keeps the user's settings, starts and stops sharing, keeps the pairing record and its QR code, the
// display list and what is shared, and the event log, and answers the server's hooks.
//
// Threads. It belongs to the main executor: every member below runs there, and every callback it gives
// out hops there before touching it. Two hooks run on the server queue and use no field of the model: the
// host information and the disconnect action (whose reports reach the log through the main executor).
class HostModel final : public std::enable_shared_from_this<HostModel> {
 public:
  // The published fields, named in change notices.
  enum class Field {
    displays,
    selectedDisplayID,
    sharing,
    inputAllowed,
    workspaceAllowed,
    keepAwake,
    disconnectAction,
    disconnectDelay,
    screenPermission,
    accessibilityPermission,
    clientName,
    log,
    pairing,
    qrImage,
    devices,
    listenerProblem,
    listening,
    startProblem,
    wakeForNetwork,
    wakeTargets,
    movedWindowCount,
  };
  // Called on the main executor after every assignment of a published field, equal values included.
  using Observer = std::function<void(Field)>;

  // One shareable display as the window lists it.
  struct DisplayItem {
    std::uint32_t id = 0;
    std::optional<std::string> systemName;
    int width = 0;  // points
    int height = 0;

    // The system's name, else "Display " and the id.
    std::string label() const;
    friend bool operator==(const DisplayItem&, const DisplayItem&) = default;
  };

  struct Services {
    std::shared_ptr<base::Executor> main;
    // What the server is made with; the registry is the model's own and is filled in here, and `main` must
    // be the model's.
    server::HostServer::Services server;
    std::shared_ptr<server::KeychainStore> keychain;
    server::DeviceRegistry::Options registryOptions;
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<NetworkInfo> network;
    std::shared_ptr<streaming::DisplayInventory> displays;
    // Makes the workspace's virtual displays; unset: this desktop offers no workspace display.
    std::shared_ptr<workspace::VirtualDisplays> virtualDisplays;
    std::shared_ptr<control::DisplaySleepInhibitor> sleepInhibitor;
    std::shared_ptr<control::SessionControl> session;
    std::shared_ptr<SecretClipboard> clipboard;
    std::string computerName = "Mac";
    // The keyboard layout now; none when it cannot be read.
    std::function<std::optional<protocol::HostKeyboardLayout>()> keyboardLayout;
    // Lets the person at this computer choose the file the phone asked for (main executor, answering once,
    // on any thread, with nothing when cancelled); unset: the phone is told that choosing is not available.
    std::function<void(server::HostServer::FilesChosen)> chooseFiles;
    // Whether the screen can be captured (the X display answers); false when unset.
    std::function<bool()> screenPermission;
    // The wall clock the event log's times are read from, shown in the local time zone.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] { return std::chrono::system_clock::now(); };
    std::uint16_t port = protocol::kDefaultPort;
  };

  static constexpr std::size_t kMaxLogLines = 50;
  static constexpr std::chrono::seconds kStatusInterval{2};
  // How long the copied pairing link may stay on the clipboard.
  static constexpr std::chrono::seconds kPairingLinkClipboardTime{60};
  static constexpr int kQrScale = 8;
  // How long and how often a workspace start waits for its display to be listed at its size: at most
  // kWorkspaceWaitAttempts lists, one every kWorkspaceWaitInterval, the size set again after the third and
  // the eighth.
  static constexpr std::chrono::milliseconds kWorkspaceWaitInterval{125};
  static constexpr int kWorkspaceWaitAttempts = 32;

  // Main executor. Builds the registry and the server, reads the settings, installs the hooks and starts the
  // status refresh; the first display list is read in a task of its own. Nothing listens yet.
  static std::shared_ptr<HostModel> create(Services services);
  ~HostModel();

  HostModel(const HostModel&) = delete;
  HostModel& operator=(const HostModel&) = delete;

  // ---- main executor ----
  // Observers are called in the order they were added: the window and the tray item each add one.
  void addObserver(Observer observer);

  const std::vector<DisplayItem>& displays() const { return displays_; }
  std::optional<std::uint32_t> selectedDisplayID() const { return selectedDisplayID_; }
  bool sharing() const { return sharing_; }
  bool inputAllowed() const { return inputAllowed_; }
  bool workspaceAllowed() const { return workspaceAllowed_; }
  bool keepAwake() const { return keepAwake_; }
  server::DisconnectAction disconnectAction() const { return disconnectAction_; }
  std::int64_t disconnectDelay() const { return disconnectDelay_; }
  bool screenPermission() const { return screenPermission_; }
  bool accessibilityPermission() const { return accessibilityPermission_; }
  const std::optional<std::string>& clientName() const { return clientName_; }
  const std::vector<std::string>& log() const { return log_; }
  const server::PairingInfo& pairing() const { return pairing_; }
  const std::optional<GreyImage>& qrImage() const { return qrImage_; }
  const std::vector<server::DeviceRegistry::Device>& devices() const { return devices_; }
  // Why a new phone cannot be paired now: the keychain does not take the registry's writes (the registry's
  // save problem). Nothing while pairings are saved.
  const std::optional<std::string>& keychainProblem() const { return keychainProblem_; }
  // False while the registry waits for the keyring's first answer: there is no pairing code to show yet.
  bool registryLoaded() const { return registry_->isLoaded(); }
  const std::optional<std::string>& listenerProblem() const { return listenerProblem_; }
  // Why the last start of sharing failed, as the log says it; none once a start succeeds.
  const std::optional<std::string>& startProblem() const { return startProblem_; }
  bool listening() const { return listening_; }
  std::optional<bool> wakeForNetwork() const { return wakeForNetwork_; }
  const std::vector<protocol::WakeTarget>& wakeTargets() const { return wakeTargets_; }
  const std::string& macID() const { return macID_; }
  // Whether this desktop can make a workspace display now; the window hides its rows while it cannot.
  bool workspaceSupported() const;
  const workspace::SessionWorkspace& workspace() const { return workspace_; }
  // The windows moved onto the workspace display and not back yet, as last published: after each restore,
  // each desktop move and each selected-window move that changed it. It may lag behind the arranger.
  int movedWindowCount() const { return movedWindowCount_; }
  // The first overlay-network (100.64.0.0/10) address, read from the system now; none without one.
  std::optional<std::string> overlayAddress() const;
  server::HostServer& server() const { return *server_; }
  server::DeviceRegistry& registry() const { return *registry_; }

  // Settings: each assignment stores the value and applies it, equal values included.
  void setInputAllowed(bool allowed);
  void setWorkspaceAllowed(bool allowed);
  void setKeepAwake(bool keepAwake);
  void setDisconnectAction(server::DisconnectAction action);
  void setDisconnectDelay(std::int64_t seconds);
  // Chooses the shared display; the same value again changes nothing.
  void setSelectedDisplayID(std::optional<std::uint32_t> id);

  void startSharing();
  // Runs whole even when not sharing.
  void stopSharing();
  // Permissions, wake information and addresses; the pairing record follows the addresses.
  void refreshStatus();
  // Reads the display list again; a newer refresh makes an older answer void. `then` runs on the main
  // executor once the answer came, whether it was used or not.
  void refreshDisplays(std::function<void()> then = {});
  // The keyboard input source changed.
  void keyboardLayoutChanged();

  void refreshPairing();
  // Puts the pairing link on the clipboard as a secret and takes it back after a minute if it is still there.
  void copyPairingLink();
  void removeDevice(const server::DeviceRegistry::Device& device);
  void removeAllDevices();
  void regeneratePairingCode();

  // A line for the event log, already in the interface language.
  void appendLog(const std::string& text);

  // The display list and workspace state a phone is told, with a refusal's code when one is given.
  protocol::QuickReply makeCommandReply(std::optional<protocol::QuickStatusCode> code = std::nullopt,
                                        std::optional<std::int64_t> remainingWindows = std::nullopt) const;

  // The server's display hook: "displays" is answered once the list was read again; "selectDisplay" shares
  // a display of the list that is still connected, or answers "display.disconnected".
  void handleDisplayCommand(const protocol::QuickCommand& command, server::HostServer::QuickReplyCompletion done);
  // The server's workspace hook: "workspace", "fitDevice" and "workspaceWindows" of the client, answered
  // once; `current` tells, whenever asked, whether that connection may still act.
  void handleWorkspaceCommand(const protocol::QuickCommand& command, std::function<bool()> current,
                              server::HostServer::QuickReplyCompletion done);
  // Ends the workspace display, if any: its windows start going home, and with `reselect` the display shared
  // before it (else the main display, else the first active one) is shared again. The phone is told the new
  // state. The display itself leaves the desktop once the windows are home (see retireScreen).
  void endWorkspace(bool reselect);
  // Sends the windows moved onto the workspace display back where they came from (and a window fitted to
  // the phone on it, while it is shared). Once that is done the moved-window count is published again, the
  // phone is told the new state unasked, and then `completion` runs (main executor), model or not.
  void restoreDesktopWindows(std::function<void()> completion);
  // The application is quitting: sharing stops, every moved window is put back, a pairing link still on the
  // clipboard is taken back, and the call returns once the window work queued so far has run.
  void applicationWillTerminate();

 private:
  explicit HostModel(Services services);
  void start();
  void installHooks();
  void scheduleStatusRefresh();
  void changed(Field field) const;
  void storeSetting(std::string_view key, const auto& value);
  void logSettingsError(const SettingsError& error);
  // Empties the clipboard when our last pairing link is still on it.
  void takeBackPairingLink();

  // ---- hooks ----
  void clientChanged(const std::optional<std::string>& name);
  void listenerStateChanged(const std::optional<std::string>& problem);
  void registryChanged();

  // ---- workspace ----
  // One display wait of a workspace start: the workspace revision it belongs to, the size it waits for,
  // the attempts made and the code it fails with.
  struct WorkspaceWait {
    base::Uuid revision;
    std::uint32_t id = 0;
    workspace::WorkspaceSize size;
    int attempts = 0;
    protocol::QuickStatusCode failure = protocol::QuickStatusCode::workspaceCaptureFailed;
    std::function<bool()> current;
    server::HostServer::QuickReplyCompletion done;
  };
  void startWorkspace(std::optional<workspace::WorkspaceLayout> layout, std::function<bool()> current,
                      server::HostServer::QuickReplyCompletion done);
  void queryWorkspaceDisplay(std::shared_ptr<WorkspaceWait> wait);
  void workspaceDisplayListed(std::shared_ptr<WorkspaceWait> wait,
                              streaming::DisplayInventory::Result result);
  void retryWorkspaceWait(std::shared_ptr<WorkspaceWait> wait, bool listed);
  void nextWorkspaceAttempt(WorkspaceWait& wait);
  // The displays to share after the workspace display, best first: the one shared before it, the main
  // display, then the list's order; each listed once, and only those of the last list. The first is chosen
  // at once, and confirmReselection asks whether it is still connected.
  std::vector<std::uint32_t> reselectionCandidates(std::optional<std::uint32_t> previous) const;
  // Chooses the first candidate that is still connected, unless the choice changed meanwhile; the phone is
  // told when that is another display than the one chosen.
  void confirmReselection(std::vector<std::uint32_t> candidates);
  void workspaceStreamFailed(std::uint32_t id, const base::Uuid& revision);
  void clearPendingWorkspace(const base::Uuid& revision);
  bool workspaceShown(std::uint32_t id) const;
  // Removing a display moves the windows still on it, and so does the window manager as the screen shrinks:
  // an ended workspace display stays on the desktop, unlisted, until the restore that sends its windows home
  // has answered, so that nothing moves them at the same time. A start waits for it (the new display may
  // take the same place and name).
  void retireScreen(std::unique_ptr<workspace::WorkspaceScreen> screen);
  void removeRetiredScreen();

  // ---- workspace windows ----
  void workspaceWindows(bool move, std::function<bool()> current, server::HostServer::QuickReplyCompletion done);
  void moveDesktopWindows(std::uint32_t displayID, const base::Uuid& revision, std::function<bool()> current,
                          std::optional<std::vector<workspace::DesktopWindow>> windows,
                          server::HostServer::QuickReplyCompletion done);
  void arrangeSelectedApp(const control::WorkspaceAppSelection& selection, const base::Uuid& deviceSession,
                          std::uint32_t displayID);
  bool selectionStillAllowed(const base::Uuid& deviceSession, std::uint32_t displayID) const;
  bool windowMoveStillAllowed(const base::Uuid& revision, const std::function<bool()>& current) const;
  bool screenLocked() const;
  void publishMovedWindowCount(int count);

  // ---- display list ----
  void displaysListed(std::uint64_t token, streaming::DisplayInventory::Result result);
  void applyShareableDisplays(const streaming::DisplayInventory::Listing& listing);
  void displaySelectionChanged(std::optional<std::uint32_t> previous);
  void applyDisplaySelection();

  const Services services_;
  const std::shared_ptr<base::Executor> main_;
  std::shared_ptr<server::DeviceRegistry> registry_;
  std::shared_ptr<server::HostServer> server_;
  control::PowerAssertion power_;
  std::string macID_;
  std::vector<Observer> observers_;

  std::vector<DisplayItem> displays_;
  std::optional<std::uint32_t> selectedDisplayID_;
  bool sharing_ = false;
  bool inputAllowed_ = true;
  bool workspaceAllowed_ = true;
  bool keepAwake_ = true;
  server::DisconnectAction disconnectAction_ = server::DisconnectAction::none;
  std::int64_t disconnectDelay_ = 60;
  bool screenPermission_ = false;
  bool accessibilityPermission_ = false;
  std::optional<std::string> clientName_;
  std::vector<std::string> log_;
  server::PairingInfo pairing_;
  std::optional<GreyImage> qrImage_;
  std::vector<server::DeviceRegistry::Device> devices_;
  std::optional<std::string> keychainProblem_;
  std::optional<std::string> listenerProblem_;
  std::optional<std::string> startProblem_;
  bool listening_ = false;
  std::optional<bool> wakeForNetwork_;
  std::vector<protocol::WakeTarget> wakeTargets_;

  // The displays of the last applied list and the screen's scale.
  std::map<std::uint32_t, streaming::DisplayDescription> shareable_;
  double screenScale_ = 1;
  std::uint64_t refreshingDisplays_ = 0;  // token of the newest display-list refresh
  base::Timer statusTimer_;
  base::Timer clipboardTimer_;
  // The clipboard's change count our last pairing link left, while it may still be there.
  std::optional<std::int64_t> linkOnClipboard_;

  workspace::SessionWorkspace workspace_;
  std::function<bool()> workspaceOwner_;  // whether the phone that made the workspace display may still act
  std::optional<base::Uuid> pendingWorkspaceRevision_;  // set while a start waits; list refreshes are dropped
  std::unique_ptr<workspace::WorkspaceScreen> retiredScreen_;  // ended, waiting for its windows to be home
  std::uint32_t retiredScreenID_ = 0;                          // its display id, while it waits
  std::vector<std::function<void(bool hostStopping)>> afterRetiredScreen_;  // the starts that wait for it
  int movedWindowCount_ = 0;
};

// Carries out the action the server fires after the phone left, on the server queue `queue`: it returns at
// once and calls `report` once, on that queue, with the text for the log (the display sleep's outcome, the
// session that was locked already, or whether the lock could be confirmed); `none` reports nothing.
void performDisconnectAction(server::DisconnectAction action, const std::shared_ptr<control::SessionControl>& session,
                             base::Executor& queue, const std::function<void(const std::string&)>& report);

// "HH:mm:ss", two spaces and the text, the time in the local time zone.
std::string formatLogLine(std::chrono::system_clock::time_point time, std::string_view text);

}  // namespace velorine::app
