#include "app/host_model.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/network_info.h"
#include "app/secret_clipboard.h"
#include "app/settings.h"
#include "app/stream_config.h"
#include "base/thread_affinity.h"
#include "control/session_checks.h"
#include "protocol/localization.h"
#include "workspace/window_arranger.h"

namespace velorine::app {
namespace {

constexpr std::string_view kAlreadyLockedText = "Bağlantı kesildiğinde Mac zaten kilitliydi.";
constexpr std::string_view kDisplaysUnreadableText =
    "Could not list displays. Grant Screen Recording permission, then refresh permissions and displays.";

control::Rect pointsRect(const streaming::PointRect& rect) { return {rect.x, rect.y, rect.width, rect.height}; }

}  // namespace

void performDisconnectAction(server::DisconnectAction action, const std::shared_ptr<control::SessionControl>& session,
                             base::Executor& queue, const std::function<void(const std::string&)>& report) {
  switch (action) {
    case server::DisconnectAction::none:
      return;
    case server::DisconnectAction::sleepDisplay:
      session->sleepDisplays([report](bool success) { control::displaySleepMessage(success, report); });
      return;
    case server::DisconnectAction::lock:
      // Only a lock seen is "already locked": an unknown state still asks for one.
      if (session->screenLock() == control::LockState::locked) {
        report(std::string(kAlreadyLockedText));
        return;
      }
      // Falls back to putting the displays to sleep when the lock cannot even be asked for; the check below
      // then tells that the session did not lock.
      session->lockScreen();
      control::verifyLockAfterDisconnect(
          queue, [session] { return session->screenLock() == control::LockState::locked; }, report);
      return;
  }
}

std::string formatLogLine(std::chrono::system_clock::time_point time, std::string_view text) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&seconds, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line(clock);
  line += "  ";
  line += text;
  return line;
}

std::string HostModel::DisplayItem::label() const {
  if (systemName) return *systemName;
  return protocol::interfaceText("Display %@", {std::to_string(id)});
}

std::shared_ptr<HostModel> HostModel::create(Services services) {
  if (!services.main || !services.keychain || !services.settings || !services.network || !services.displays ||
      !services.sleepInhibitor || !services.session || !services.clipboard) {
    throw std::invalid_argument("HostModel needs its main executor and every service");
  }
  std::shared_ptr<HostModel> model(new HostModel(std::move(services)));
  model->start();
  return model;
}

HostModel::HostModel(Services services)
    : services_(std::move(services)),
      main_(services_.main),
      registry_(std::make_shared<server::DeviceRegistry>(services_.keychain, services_.registryOptions)),
      power_(*services_.sleepInhibitor),
      workspace_([displays = services_.virtualDisplays](std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t frameRate) -> std::unique_ptr<workspace::WorkspaceScreen> {
        if (!displays) return nullptr;
        return displays->create(width, height, frameRate);
      }) {}

HostModel::~HostModel() {
  statusTimer_.cancel();
  clipboardTimer_.cancel();
  // Starts still waiting for the last workspace display to go are told that the host stops; that display
  // goes with the model.
  for (auto& start : std::exchange(afterRetiredScreen_, {})) start(true);
}

void HostModel::start() {
  base::assertOnQueue(*main_);
  auto macID = loadOrCreateMacID(*services_.settings);
  macID_ = std::move(macID.macID);
  // The keychain can take long to answer; where the registry has a writer, that is where it is asked.
  if (const auto& writer = services_.registryOptions.writer) {
    writer->post([keychain = services_.keychain] { server::deleteLegacyPairingItem(*keychain); });
  } else {
    server::deleteLegacyPairingItem(*services_.keychain);
  }

  auto serverServices = services_.server;
  serverServices.main = main_;
  serverServices.registry = registry_;
  server_ = server::HostServer::create(std::move(serverServices));

  const HostSettings settings = readHostSettings(*services_.settings);
  workspaceAllowed_ = settings.workspaceAllowed;
  inputAllowed_ = settings.inputAllowed;
  keepAwake_ = settings.keepAwake;
  disconnectAction_ = settings.disconnectAction;
  disconnectDelay_ = settings.disconnectDelay;

  pairing_.macID = macID_;
  pairing_.name = services_.computerName.empty() ? "Mac" : services_.computerName;
  pairing_.port = services_.port;
  const auto code = registry_->pairingCode();
  pairing_.key = code.key;
  pairing_.pairingID = code.id;
  devices_ = registry_->devices();
  keychainProblem_ = registry_->saveProblem();

  server_->setInputAllowed(inputAllowed_);
  services_.server.queue->sync([&] { server_->setDisconnectAction(disconnectAction_); });
  services_.server.queue->sync([&] { server_->setDisconnectDelay(static_cast<double>(disconnectDelay_)); });
  installHooks();
  keyboardLayoutChanged();

  // The server's handler stays first: it restarts the listener with the new keys before the window shows them.
  registry_->setOnChange([previous = registry_->onChange(), weak = weak_from_this(), main = main_] {
    if (previous) previous();
    main->post([weak] {
      if (auto self = weak.lock()) self->registryChanged();
    });
  });

  if (macID.storeError) logSettingsError(*macID.storeError);
  // Read again now that the handler is in place: a registry loading on its writer may have finished between
  // the reads above and the handler, and its announcement would be lost.
  registryChanged();
  refreshStatus();
  main_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->refreshDisplays();
  });
  scheduleStatusRefresh();
}

void HostModel::installHooks() {
  server::HostServer::Hooks hooks;
  const std::weak_ptr<HostModel> weak = weak_from_this();
  hooks.onDisconnectAction = [weak, session = services_.session, queue = services_.server.queue,
                              main = main_](server::DisconnectAction action) {
    performDisconnectAction(action, session, *queue, [weak, main](const std::string& text) {
      main->post([weak, text] {
        if (auto self = weak.lock()) self->appendLog(protocol::localizedMessage(text));
      });
    });
  };
  hooks.onDisplayCommand = [weak](const protocol::QuickCommand& command,
                                  server::HostServer::QuickReplyCompletion done) {
    if (auto self = weak.lock()) {
      self->handleDisplayCommand(command, std::move(done));
    } else {
      done(protocol::QuickReply::refused(protocol::QuickStatusCode::hostStopping));
    }
  };
  hooks.onWorkspaceCommand = [weak](const protocol::QuickCommand& command, std::function<bool()> mayContinue,
                                    server::HostServer::QuickReplyCompletion done) {
    if (auto self = weak.lock()) {
      self->handleWorkspaceCommand(command, std::move(mayContinue), std::move(done));
    } else {
      done(protocol::QuickReply::refused(protocol::QuickStatusCode::hostStopping));
    }
  };
  hooks.onClientChanged = [weak](const std::optional<std::string>& name) {
    if (auto self = weak.lock()) self->clientChanged(name);
  };
  hooks.onLog = [weak](const std::string& text) {
    if (auto self = weak.lock()) self->appendLog(protocol::localizedMessage(text));
  };
  hooks.onListenerState = [weak](const std::optional<std::string>& problem) {
    if (auto self = weak.lock()) self->listenerStateChanged(problem);
  };
  hooks.onChooseFiles = services_.chooseFiles;
  // It reads only the network, which answers on any thread, so it needs no model.
  hooks.hostInfo = [network = services_.network](const std::optional<protocol::HostKeyboardLayout>& layout) {
    protocol::server::HostInfo info;
    for (auto& address : network->addresses()) info.hosts.push_back(std::move(address.ip));
    info.wakeTargets = network->wakeTargets();
    info.wakeForNetwork = network->wakeOnNetwork();
    info.keyboard = layout;
    info.supportsGuardedText = true;
    info.dictationReceipts = true;
    return protocol::ServerMessage(std::move(info));
  };
  server_->setHooks(std::move(hooks));
}

void HostModel::scheduleStatusRefresh() {
  statusTimer_ = main_->postAfter(kStatusInterval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->refreshStatus();
      // The workspace display goes with the capture permission or with the phone that made it.
      if (!self->screenPermission_ || (self->workspaceOwner_ && !self->workspaceOwner_())) self->endWorkspace(true);
      self->scheduleStatusRefresh();
    }
  });
}

void HostModel::addObserver(Observer observer) {
  base::assertOnQueue(*main_);
  observers_.push_back(std::move(observer));
}

void HostModel::changed(Field field) const {
  for (const auto& observer : observers_) observer(field);
}

void HostModel::storeSetting(std::string_view key, const auto& value) {
  if (auto error = services_.settings->setValue(key, value)) logSettingsError(*error);
}

// The value still holds for this run; the user learns that it will not survive a restart.
void HostModel::logSettingsError(const SettingsError& error) {
  appendLog(protocol::interfaceText("Could not save the settings: %@", {error.description}));
}

// ---- settings ----

void HostModel::setInputAllowed(bool allowed) {
  base::assertOnQueue(*main_);
  inputAllowed_ = allowed;
  changed(Field::inputAllowed);
  storeSetting(kInputAllowedKey, allowed);
  server_->setInputAllowed(allowed);
  if (!allowed) endWorkspace(true);
}

void HostModel::setWorkspaceAllowed(bool allowed) {
  base::assertOnQueue(*main_);
  workspaceAllowed_ = allowed;
  changed(Field::workspaceAllowed);
  storeSetting(kWorkspaceAllowedKey, allowed);
  if (!allowed) endWorkspace(true);
  // The phone learns the new workspace state unasked.
  server_->sendQuickReply(makeCommandReply());
}

void HostModel::setKeepAwake(bool keepAwake) {
  base::assertOnQueue(*main_);
  keepAwake_ = keepAwake;
  changed(Field::keepAwake);
  storeSetting(kKeepAwakeKey, keepAwake);
  power_.set(keepAwake_ && sharing_);
}

void HostModel::setDisconnectAction(server::DisconnectAction action) {
  base::assertOnQueue(*main_);
  disconnectAction_ = action;
  changed(Field::disconnectAction);
  storeSetting(kDisconnectActionKey, std::string(server::rawValue(action)));
  services_.server.queue->sync([&] { server_->setDisconnectAction(action); });
}

void HostModel::setDisconnectDelay(std::int64_t seconds) {
  base::assertOnQueue(*main_);
  disconnectDelay_ = seconds;
  changed(Field::disconnectDelay);
  storeSetting(kDisconnectDelayKey, seconds);
  services_.server.queue->sync([&] { server_->setDisconnectDelay(static_cast<double>(seconds)); });
}

// ---- sharing ----

void HostModel::startSharing() {
  base::assertOnQueue(*main_);
  refreshPairing();
  if (auto error = server_->start(macID_, pairing_.name, pairing_.port)) {
    // Said where Start is too: the log is far down the window.
    startProblem_ = protocol::interfaceText("Could not start sharing: %@", {error->description()});
    changed(Field::startProblem);
    appendLog(*startProblem_);
    return;
  }
  if (startProblem_) {
    startProblem_.reset();
    changed(Field::startProblem);
  }
  sharing_ = true;
  changed(Field::sharing);
  power_.set(keepAwake_);
  appendLog(protocol::interfaceText("Sharing started."));
}

void HostModel::stopSharing() {
  base::assertOnQueue(*main_);
  endWorkspace(true);
  server_->stop();
  sharing_ = false;
  changed(Field::sharing);
  listening_ = false;
  changed(Field::listening);
  power_.set(false);
  clientName_.reset();
  changed(Field::clientName);
  appendLog(protocol::interfaceText("Sharing stopped."));
}

void HostModel::applicationWillTerminate() {
  base::assertOnQueue(*main_);
  // With a workspace display its end sends the windows home; without one, windows recorded as moved (a
  // display that went away on its own) still are.
  const bool hadWorkspace = workspace_.screen() != nullptr;
  stopSharing();
  // A keyring that came back since a write failed gets the latest state now, in the seconds the quit gives
  // the keychain, rather than at a retry that would come too late: the code a refused pairing used up
  // must not be the current one after the next start.
  registry_->saveOwedNow();
  if (!hadWorkspace) restoreDesktopWindows({});
  if (const auto& windows = services_.server.windows) windows->finishQueuedWork();
  // The desktop's clipboard manager keeps what a quitting program still owns: the pairing link would outlive
  // the program there.
  takeBackPairingLink();
  // The windows are home: the ended display need not wait for the restore's answer, which the main
  // thread of a program that is quitting may never run.
  removeRetiredScreen();
}

void HostModel::refreshStatus() {
  base::assertOnQueue(*main_);
  wakeForNetwork_ = services_.network->wakeOnNetwork();
  changed(Field::wakeForNetwork);
  wakeTargets_ = services_.network->wakeTargets();
  changed(Field::wakeTargets);
  std::vector<std::string> hosts;
  for (auto& address : services_.network->addresses()) hosts.push_back(std::move(address.ip));
  if (hosts != pairing_.hosts) refreshPairing();
  screenPermission_ = services_.screenPermission && services_.screenPermission();
  changed(Field::screenPermission);
  accessibilityPermission_ = services_.server.isTrusted && services_.server.isTrusted();
  changed(Field::accessibilityPermission);
}

void HostModel::keyboardLayoutChanged() {
  base::assertOnQueue(*main_);
  server_->updateKeyboardLayout(services_.keyboardLayout ? services_.keyboardLayout() : std::nullopt);
}

void HostModel::clientChanged(const std::optional<std::string>& name) {
  base::assertOnQueue(*main_);
  clientName_ = name;
  changed(Field::clientName);
  if (workspaceOwner_ && !workspaceOwner_()) endWorkspace(true);
  if (name) appendLog(protocol::interfaceText("%@ connected.", {*name}));
}

void HostModel::listenerStateChanged(const std::optional<std::string>& problem) {
  base::assertOnQueue(*main_);
  listenerProblem_ = problem;
  changed(Field::listenerProblem);
  listening_ = !problem && sharing_;
  changed(Field::listening);
}

void HostModel::appendLog(const std::string& text) {
  base::assertOnQueue(*main_);
  log_.push_back(formatLogLine(services_.wallClock(), text));
  if (log_.size() > kMaxLogLines) log_.erase(log_.begin(), log_.end() - kMaxLogLines);
  changed(Field::log);
}

// ---- pairing ----

void HostModel::refreshPairing() {
  base::assertOnQueue(*main_);
  const auto code = registry_->pairingCode();
  pairing_.key = code.key;
  pairing_.pairingID = code.id;
  pairing_.hosts.clear();
  for (auto& address : services_.network->addresses()) pairing_.hosts.push_back(std::move(address.ip));
  changed(Field::pairing);
  // No code before the registry has read the keyring: a QR code of nothing would pair nothing.
  if (registry_->isLoaded()) {
    qrImage_ = makeQRImage(pairing_.link(), kQrScale);
  } else {
    qrImage_.reset();
  }
  changed(Field::qrImage);
}

std::optional<std::string> HostModel::overlayAddress() const {
  for (auto& address : services_.network->addresses()) {
    if (address.isTailscale) return std::move(address.ip);
  }
  return std::nullopt;
}

void HostModel::copyPairingLink() {
  base::assertOnQueue(*main_);
  auto& clipboard = *services_.clipboard;
  clipboard.writeSecretText(pairing_.link());
  linkOnClipboard_ = clipboard.changeCount();
  // The link holds a key that pairs any phone: it leaves the clipboard once it has had time to be pasted,
  // unless something else replaced it meanwhile. The timer holds the model weakly: a quit takes the link
  // back itself, while the clipboard is still there.
  clipboardTimer_.cancel();
  clipboardTimer_ = main_->postAfter(kPairingLinkClipboardTime, [weak = weak_from_this()] {
    if (auto model = weak.lock()) model->takeBackPairingLink();
  });
}

void HostModel::takeBackPairingLink() {
  clipboardTimer_.cancel();
  auto& clipboard = *services_.clipboard;
  if (linkOnClipboard_ && clipboard.changeCount() == *linkOnClipboard_) clipboard.clear();
  linkOnClipboard_.reset();
}

void HostModel::removeDevice(const server::DeviceRegistry::Device& device) {
  base::assertOnQueue(*main_);
  registry_->remove(device.id);
  appendLog(protocol::interfaceText("Removed %@.", {device.name}));
}

void HostModel::removeAllDevices() {
  base::assertOnQueue(*main_);
  registry_->removeAll();
  appendLog(protocol::interfaceText("All pairings were removed. Scan the QR code again on your iPhone."));
}

void HostModel::regeneratePairingCode() {
  base::assertOnQueue(*main_);
  registry_->regeneratePairingCode();
}

void HostModel::registryChanged() {
  base::assertOnQueue(*main_);
  devices_ = registry_->devices();
  keychainProblem_ = registry_->saveProblem();
  changed(Field::devices);
  refreshPairing();
}

// ---- displays ----

void HostModel::refreshDisplays(std::function<void()> then) {
  base::assertOnQueue(*main_);
  refreshStatus();
  const std::uint64_t token = ++refreshingDisplays_;
  services_.displays->list([weak = weak_from_this(), token, then = std::move(then)](
                               streaming::DisplayInventory::Result result) {
    if (auto self = weak.lock()) self->displaysListed(token, std::move(result));
    if (then) then();
  });
}

void HostModel::displaysListed(std::uint64_t token, streaming::DisplayInventory::Result result) {
  base::assertOnQueue(*main_);
  // A newer refresh is on its way, or a workspace start owns the list until its display is shown.
  if (token != refreshingDisplays_ || pendingWorkspaceRevision_) return;
  if (!result) {
    displays_.clear();
    changed(Field::displays);
    appendLog(protocol::interfaceText(kDisplaysUnreadableText));
    return;
  }
  applyShareableDisplays(*result);

  if (selectedDisplayID_) {
    if (const auto found = shareable_.find(*selectedDisplayID_); found != shareable_.end()) {
      // The stream restarts only when what it shows moved or changed size.
      const auto target = server_->target();
      if (!target || target->bounds != pointsRect(found->second.bounds)) applyDisplaySelection();
      return;
    }
  }
  std::optional<std::uint32_t> selection;
  for (const auto& display : result->displays) {
    if (display.primary) {
      selection = display.id;
      break;
    }
  }
  if (!selection && !result->displays.empty()) selection = result->displays.front().id;
  setSelectedDisplayID(selection);
}

void HostModel::applyShareableDisplays(const streaming::DisplayInventory::Listing& listing) {
  shareable_.clear();
  displays_.clear();
  screenScale_ = listing.scale;
  for (const auto& display : listing.displays) {
    // An ended workspace display still on the desktop is not offered.
    if (retiredScreen_ && display.id == retiredScreenID_) continue;
    // A display listed twice keeps its first entry.
    if (!shareable_.emplace(display.id, display).second) continue;
    DisplayItem item;
    item.id = display.id;
    if (!display.name.empty()) item.systemName = display.name;
    item.width = static_cast<int>(display.bounds.width);
    item.height = static_cast<int>(display.bounds.height);
    displays_.push_back(std::move(item));
  }
  changed(Field::displays);
}

void HostModel::setSelectedDisplayID(std::optional<std::uint32_t> id) {
  base::assertOnQueue(*main_);
  const auto previous = std::exchange(selectedDisplayID_, id);
  changed(Field::selectedDisplayID);
  displaySelectionChanged(previous);
}

void HostModel::displaySelectionChanged(std::optional<std::uint32_t> previous) {
  if (selectedDisplayID_ == previous) return;
  // Choosing another display ends the workspace display.
  if (const auto* screen = workspace_.screen(); screen && selectedDisplayID_ != screen->displayID()) {
    endWorkspace(false);
  }
  applyDisplaySelection();
}

bool HostModel::workspaceShown(std::uint32_t id) const {
  const auto* screen = workspace_.screen();
  return screen && screen->displayID() == id;
}

void HostModel::applyDisplaySelection() {
  const auto found = selectedDisplayID_ ? shareable_.find(*selectedDisplayID_) : shareable_.end();
  if (found == shareable_.end()) {
    server_->setTarget(std::nullopt);
    return;
  }
  const auto& display = found->second;
  server::HostServer::Target target;
  target.source = streaming::DisplaySource{display.info(), screenScale_};
  target.bounds = pointsRect(display.bounds);
  if (workspaceShown(display.id)) {
    const auto revision = workspace_.revision();
    const auto* device = std::get_if<protocol::DeviceWorkspaceGeometry>(&*workspace_.layout());
    if (device && workspace_.deviceSession()) {
      DeviceStreamInput input;
      input.pointWidth = workspace_.size().width;
      input.pointHeight = workspace_.size().height;
      input.workspaceFrameRate = workspace::layoutFrameRate(*workspace_.layout());
      // An X monitor has no mode of its own: the rate it is refreshed at counts as unknown.
      input.modeRefreshRate = 0;
      input.phonePixelWidth = static_cast<int>(device->pixelWidth);
      input.phonePixelHeight = static_cast<int>(device->pixelHeight);
      target.config = deviceFittedStreamConfig(input);
      // A dock press or an application command of the phone brings that application's window here, for as
      // long as this phone session keeps this display.
      target.selectWindow = [weak = weak_from_this(), session = *workspace_.deviceSession(),
                             id = display.id](const control::WorkspaceAppSelection& selection) {
        if (auto self = weak.lock()) self->arrangeSelectedApp(selection, session, id);
      };
    }
    target.captureFailed = [weak = weak_from_this(), id = display.id, revision] {
      if (auto self = weak.lock()) self->workspaceStreamFailed(id, revision);
    };
  }
  server_->setTarget(std::move(target));
}

void HostModel::handleDisplayCommand(const protocol::QuickCommand& command,
                                     server::HostServer::QuickReplyCompletion done) {
  base::assertOnQueue(*main_);
  using Code = protocol::QuickStatusCode;
  if (const auto* select = std::get_if<protocol::quick::SelectDisplay>(&command)) {
    const std::uint32_t id = select->value;
    if (!shareable_.contains(id)) return done(protocol::QuickReply::refused(Code::displayDisconnected));
    // The list may be older than the desktop: a display is chosen only while it is still connected.
    services_.displays->connected({id}, [weak = weak_from_this(), id, done = std::move(done)](
                                            const std::vector<std::uint32_t>& live) {
      const auto self = weak.lock();
      if (!self) return done(protocol::QuickReply::refused(Code::hostStopping));
      if (live.empty() || !self->shareable_.contains(id)) {
        return done(protocol::QuickReply::refused(Code::displayDisconnected));
      }
      self->setSelectedDisplayID(id);
      done(self->makeCommandReply());
    });
    return;
  }
  // "displays": answered once the list was read again.
  refreshDisplays([weak = weak_from_this(), done = std::move(done)] {
    if (auto self = weak.lock()) {
      done(self->makeCommandReply());
    } else {
      done(protocol::QuickReply::refused(Code::hostStopping));
    }
  });
}

protocol::QuickReply HostModel::makeCommandReply(std::optional<protocol::QuickStatusCode> code,
                                                std::optional<std::int64_t> remainingWindows) const {
  protocol::QuickReply reply = code ? protocol::QuickReply::refused(*code) : protocol::QuickReply{};
  reply.remainingWindowCount = remainingWindows;
  std::vector<protocol::RemoteDisplay> displays;
  for (const auto& item : displays_) {
    displays.push_back({item.id, item.systemName.value_or(protocol::fallbackDisplayName(item.id)),
                        selectedDisplayID_ == item.id});
  }
  reply.displays = std::move(displays);
  const bool supported = workspaceSupported();
  protocol::WorkspaceStatus workspace;
  workspace.enabled = supported && workspaceAllowed_;
  if (const auto& layout = workspace_.layout()) {
    if (const auto* preset = std::get_if<workspace::PresetLayout>(&*layout)) {
      workspace.preset = preset->preset;
      workspace.aspect = preset->aspect;
    } else {
      workspace.deviceFit = std::get<protocol::DeviceWorkspaceGeometry>(*layout);
    }
  }
  // The arranger's own count, which may be ahead of the published one.
  const auto& windows = services_.server.windows;
  workspace.movedWindows = windows ? windows->count() : 0;
  workspace.supportsDeviceFit = supported;
  reply.workspace = workspace;
  return reply;
}

// ---- workspace ----

bool HostModel::workspaceSupported() const {
  return services_.virtualDisplays && services_.virtualDisplays->supported();
}

void HostModel::handleWorkspaceCommand(const protocol::QuickCommand& command, std::function<bool()> current,
                                       server::HostServer::QuickReplyCompletion done) {
  base::assertOnQueue(*main_);
  if (const auto* asked = std::get_if<protocol::quick::Workspace>(&command)) {
    // No preset is the phone's way of turning the workspace display off.
    std::optional<workspace::WorkspaceLayout> layout;
    if (asked->preset) layout = workspace::PresetLayout{*asked->preset, asked->aspect};
    startWorkspace(std::move(layout), std::move(current), std::move(done));
    return;
  }
  if (const auto* fit = std::get_if<protocol::quick::FitDevice>(&command)) {
    startWorkspace(workspace::WorkspaceLayout{fit->value}, std::move(current), std::move(done));
    return;
  }
  if (const auto* windows = std::get_if<protocol::quick::WorkspaceWindows>(&command)) {
    return workspaceWindows(windows->move, std::move(current), std::move(done));
  }
  done(makeCommandReply());
}

void HostModel::startWorkspace(std::optional<workspace::WorkspaceLayout> layout, std::function<bool()> current,
                               server::HostServer::QuickReplyCompletion done) {
  using Code = protocol::QuickStatusCode;
  // A workspace display left by a phone session that is gone is ended before anything else.
  if (workspaceOwner_ && !workspaceOwner_()) endWorkspace(true);
  // The last workspace display is still on the desktop, waiting for its windows: the start comes after it
  // has gone, with every check made then.
  if (retiredScreen_ && layout) {
    afterRetiredScreen_.push_back([weak = weak_from_this(), layout = std::move(layout), current = std::move(current),
                                   done = std::move(done)](bool hostStopping) mutable {
      const auto self = weak.lock();
      if (hostStopping || !self) return done(protocol::QuickReply::refused(Code::hostStopping));
      self->startWorkspace(std::move(layout), std::move(current), std::move(done));
    });
    return;
  }
  if (!sharing_ || !inputAllowed_ || !current()) return done(makeCommandReply(Code::remoteInputDisabled));
  if (!layout) {
    endWorkspace(true);
    return done(makeCommandReply());
  }
  if (!workspaceSupported() || !workspaceAllowed_) return done(makeCommandReply(Code::workspaceOptInRequired));
  const bool canCapture = services_.screenPermission && services_.screenPermission();
  if (services_.session->screenLock() == control::LockState::locked || !canCapture) {
    return done(makeCommandReply(Code::workspaceScreenRecordingRequired));
  }
  const auto size = workspace::layoutSize(*layout);
  if (!size) return done(makeCommandReply(Code::workspaceCreationFailed));
  if (!workspace_.activate(*layout, selectedDisplayID_) || !workspace_.screen()) {
    endWorkspace(true);
    return done(makeCommandReply(Code::workspaceCreationFailed));
  }

  auto wait = std::make_shared<WorkspaceWait>();
  wait->revision = workspace_.revision();
  wait->id = workspace_.screen()->displayID();
  wait->size = *size;
  wait->current = current;
  wait->done = std::move(done);
  workspaceOwner_ = std::move(current);
  pendingWorkspaceRevision_ = wait->revision;
  queryWorkspaceDisplay(std::move(wait));
}

void HostModel::queryWorkspaceDisplay(std::shared_ptr<WorkspaceWait> wait) {
  services_.displays->list(
      [weak = weak_from_this(), wait](streaming::DisplayInventory::Result result) mutable {
        if (auto self = weak.lock()) {
          self->workspaceDisplayListed(std::move(wait), std::move(result));
        } else {
          wait->done(protocol::QuickReply::refused(protocol::QuickStatusCode::hostStopping));
        }
      });
}

void HostModel::workspaceDisplayListed(std::shared_ptr<WorkspaceWait> wait,
                                       streaming::DisplayInventory::Result result) {
  base::assertOnQueue(*main_);
  // Another start or the end of the workspace display came in between: that one answers for the display.
  if (workspace_.revision() != wait->revision) {
    clearPendingWorkspace(wait->revision);
    return wait->done(makeCommandReply());
  }
  if (!wait->current() || !(services_.screenPermission && services_.screenPermission())) {
    endWorkspace(true);
    clearPendingWorkspace(wait->revision);
    return wait->done(makeCommandReply());
  }

  // A failed list counts as one without the display.
  const streaming::DisplayDescription* listed = nullptr;
  if (result) {
    for (const auto& display : result->displays) {
      if (display.id == wait->id) {
        listed = &display;
        break;
      }
    }
  }
  if (!listed) return retryWorkspaceWait(std::move(wait), false);

  // Ready once it is shown at its size and no other display shows the same place (a mirror).
  bool mirrored = false;
  for (const auto& display : result->displays) {
    mirrored |= display.id != wait->id && display.bounds.x == listed->bounds.x && display.bounds.y == listed->bounds.y;
  }
  const bool ready = listed->bounds.width == static_cast<double>(wait->size.width) &&
                     listed->bounds.height == static_cast<double>(wait->size.height) && !mirrored;
  if (ready) {
    ++refreshingDisplays_;  // a refresh under way would bring back the list without the display
    applyShareableDisplays(*result);
    if (selectedDisplayID_ != wait->id) {
      setSelectedDisplayID(wait->id);
    } else {
      applyDisplaySelection();
    }
    clearPendingWorkspace(wait->revision);
    return wait->done(makeCommandReply());
  }
  wait->failure = protocol::QuickStatusCode::workspaceHiDPIUnavailable;
  retryWorkspaceWait(std::move(wait), true);
}

void HostModel::retryWorkspaceWait(std::shared_ptr<WorkspaceWait> wait, bool listed) {
  main_->postAfter(kWorkspaceWaitInterval, [weak = weak_from_this(), wait, listed]() mutable {
    auto self = weak.lock();
    if (!self) return wait->done(protocol::QuickReply::refused(protocol::QuickStatusCode::hostStopping));
    auto& model = *self;
    const bool sameWorkspace = model.workspace_.revision() == wait->revision;
    const bool lastAttempt = wait->attempts == kWorkspaceWaitAttempts - 1;
    if (listed) {
      // Shown, but not at its size: a change meanwhile does not make this start a success.
      if (sameWorkspace && wait->current() && !lastAttempt) {
        model.nextWorkspaceAttempt(*wait);
        return model.queryWorkspaceDisplay(std::move(wait));
      }
      if (sameWorkspace) model.endWorkspace(true);
      model.clearPendingWorkspace(wait->revision);
      return wait->done(model.makeCommandReply(protocol::QuickStatusCode::workspaceHiDPIUnavailable));
    }
    if (!sameWorkspace) {
      model.clearPendingWorkspace(wait->revision);
      return wait->done(model.makeCommandReply());
    }
    if (lastAttempt) {
      model.endWorkspace(true);
      model.clearPendingWorkspace(wait->revision);
      return wait->done(model.makeCommandReply(wait->failure));
    }
    model.nextWorkspaceAttempt(*wait);
    model.queryWorkspaceDisplay(std::move(wait));
  });
}

void HostModel::nextWorkspaceAttempt(WorkspaceWait& wait) {
  // The system may still show the display at another size: it is asked again after the third and the
  // eighth list.
  if ((wait.attempts == 2 || wait.attempts == 7) && workspace_.screen()) {
    workspace_.screen()->selectHiDPI(static_cast<std::uint32_t>(workspace_.size().width),
                                     static_cast<std::uint32_t>(workspace_.size().height));
  }
  ++wait.attempts;
}

void HostModel::endWorkspace(bool reselect) {
  base::assertOnQueue(*main_);
  const auto* screen = workspace_.screen();
  if (!screen) return;
  const std::uint32_t id = screen->displayID();
  ++refreshingDisplays_;
  const auto previous = workspace_.previousDisplay();
  pendingWorkspaceRevision_.reset();
  if (!reselect) {
    if (auto windows = services_.server.windows) windows->restoreFittedWindow();
  }
  // Asked while the display still exists, so the windows' way home leaves it out; the display stays on the
  // desktop until they are there.
  restoreDesktopWindows([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->removeRetiredScreen();
  });
  workspaceOwner_ = nullptr;
  retireScreen(workspace_.deactivate());

  shareable_.erase(id);
  std::erase_if(displays_, [id](const DisplayItem& item) { return item.id == id; });
  changed(Field::displays);

  if (reselect && selectedDisplayID_ == id) {
    auto candidates = reselectionCandidates(previous);
    setSelectedDisplayID(candidates.empty() ? std::nullopt : std::optional(candidates.front()));
    if (!candidates.empty()) confirmReselection(std::move(candidates));
  }
  server_->sendQuickReply(makeCommandReply());
}

std::vector<std::uint32_t> HostModel::reselectionCandidates(std::optional<std::uint32_t> previous) const {
  std::vector<std::uint32_t> candidates;
  const auto add = [&](std::uint32_t id) {
    if (shareable_.contains(id) && std::find(candidates.begin(), candidates.end(), id) == candidates.end()) {
      candidates.push_back(id);
    }
  };
  if (previous) add(*previous);
  for (const auto& [id, display] : shareable_) {
    if (display.primary) add(id);
  }
  for (const auto& item : displays_) add(item.id);
  return candidates;
}

void HostModel::confirmReselection(std::vector<std::uint32_t> candidates) {
  const std::uint32_t chosen = candidates.front();
  services_.displays->connected(std::move(candidates), [weak = weak_from_this(), chosen](
                                                           const std::vector<std::uint32_t>& live) {
    const auto self = weak.lock();
    // Chosen again since (by the person, the phone or a refresh), or a new workspace display is on its way:
    // that stands.
    if (!self || self->selectedDisplayID_ != chosen || self->workspace_.screen()) return;
    std::optional<std::uint32_t> selection;
    for (const auto id : live) {
      if (self->shareable_.contains(id)) {
        selection = id;
        break;
      }
    }
    if (selection == chosen) return;
    self->setSelectedDisplayID(selection);
    self->server_->sendQuickReply(self->makeCommandReply());
  });
}

void HostModel::workspaceStreamFailed(std::uint32_t id, const base::Uuid& revision) {
  base::assertOnQueue(*main_);
  // A stale target of an older workspace display changes nothing.
  if (workspaceShown(id) && workspace_.revision() == revision) endWorkspace(true);
}

void HostModel::retireScreen(std::unique_ptr<workspace::WorkspaceScreen> screen) {
  if (!screen) return;
  removeRetiredScreen();  // none while a workspace display exists: a start waits for it
  retiredScreenID_ = screen->displayID();
  retiredScreen_ = std::move(screen);
}

void HostModel::removeRetiredScreen() {
  base::assertOnQueue(*main_);
  if (!retiredScreen_) return;
  retiredScreen_.reset();
  ++refreshingDisplays_;  // a list read while it stood names it
  for (auto& start : std::exchange(afterRetiredScreen_, {})) start(false);
}

void HostModel::clearPendingWorkspace(const base::Uuid& revision) {
  if (pendingWorkspaceRevision_ == revision) pendingWorkspaceRevision_.reset();
}

// ---- workspace windows ----

bool HostModel::screenLocked() const { return services_.session->screenLock() == control::LockState::locked; }

void HostModel::publishMovedWindowCount(int count) {
  movedWindowCount_ = count;
  changed(Field::movedWindowCount);
}

void HostModel::restoreDesktopWindows(std::function<void()> completion) {
  base::assertOnQueue(*main_);
  const auto windows = services_.server.windows;
  std::optional<std::uint32_t> workspaceID;
  if (const auto* screen = workspace_.screen()) workspaceID = screen->displayID();
  // The completions hold the model weakly and not the arranger, which holds them until its work is done.
  const auto finished = [weak = weak_from_this(), completion = std::move(completion)] {
    if (auto self = weak.lock()) {
      const auto& arranger = self->services_.server.windows;
      self->publishMovedWindowCount(arranger ? arranger->count() : 0);
      self->server_->sendQuickReply(self->makeCommandReply());
    }
    if (completion) completion();
  };
  if (!windows) {
    main_->post(finished);
    return;
  }
  // A window fitted to the phone on the workspace display goes back with the others.
  if (workspaceID && selectedDisplayID_ == workspaceID) windows->restoreFittedWindow();
  windows->restoreMovedWindows(workspaceID, finished);
}

void HostModel::workspaceWindows(bool move, std::function<bool()> current,
                                 server::HostServer::QuickReplyCompletion done) {
  using Code = protocol::QuickStatusCode;
  if (!inputAllowed_ || !workspaceAllowed_ || !current()) return done(makeCommandReply(Code::remoteInputDisabled));
  const bool trusted = services_.server.isTrusted && services_.server.isTrusted();
  if (screenLocked() || !trusted) return done(makeCommandReply(Code::workspaceAccessibilityRequired));

  if (!move) {
    // The unasked status of the restore reaches the phone first, then this reply.
    restoreDesktopWindows([weak = weak_from_this(), done = std::move(done)] {
      const auto self = weak.lock();
      if (!self) return done(protocol::QuickReply::refused(Code::hostStopping));
      const auto& windows = self->services_.server.windows;
      const int remaining = windows ? windows->count() : 0;
      if (remaining > 0) return done(self->makeCommandReply(Code::workspaceRestorePending, remaining));
      done(self->makeCommandReply());
    });
    return;
  }

  const auto* screen = workspace_.screen();
  if (!workspaceOwner_ || !workspaceOwner_() || !screen || selectedDisplayID_ != screen->displayID()) {
    return done(makeCommandReply(Code::workspaceInactive));
  }
  const auto& windows = services_.server.windows;
  if (!windows) return done(makeCommandReply(Code::workspaceWindowsUnavailable));
  windows->listDesktopWindows([weak = weak_from_this(), id = screen->displayID(), revision = workspace_.revision(),
                               current = std::move(current), done = std::move(done)](
                                  std::optional<std::vector<workspace::DesktopWindow>> listed) mutable {
    if (auto self = weak.lock()) {
      self->moveDesktopWindows(id, revision, std::move(current), std::move(listed), std::move(done));
    } else {
      done(protocol::QuickReply::refused(Code::hostStopping));
    }
  });
}

void HostModel::moveDesktopWindows(std::uint32_t displayID, const base::Uuid& revision, std::function<bool()> current,
                                   std::optional<std::vector<workspace::DesktopWindow>> listed,
                                   server::HostServer::QuickReplyCompletion done) {
  using Code = protocol::QuickStatusCode;
  base::assertOnQueue(*main_);
  if (!listed) return done(makeCommandReply(Code::workspaceWindowsUnavailable));
  // The workspace display changed, the phone may no longer act, or the screen locked while the list was read:
  // nothing is moved and nothing is refused.
  if (!windowMoveStillAllowed(revision, current)) return done(makeCommandReply());
  const std::weak_ptr<HostModel> weak = weak_from_this();
  services_.server.windows->moveDesktopWindows(
      std::move(*listed), displayID,
      [weak, revision, current] {
        const auto self = weak.lock();
        return self && self->windowMoveStillAllowed(revision, current);
      },
      [weak, done = std::move(done)](int moved) {
        const auto self = weak.lock();
        if (!self) return done(protocol::QuickReply::refused(Code::hostStopping));
        self->publishMovedWindowCount(moved);
        done(moved > 0 ? self->makeCommandReply() : self->makeCommandReply(Code::workspaceNoMovableWindows));
      });
}

bool HostModel::windowMoveStillAllowed(const base::Uuid& revision, const std::function<bool()>& current) const {
  return workspace_.revision() == revision && current() && !screenLocked();
}

void HostModel::arrangeSelectedApp(const control::WorkspaceAppSelection& selection, const base::Uuid& deviceSession,
                                   std::uint32_t displayID) {
  base::assertOnQueue(*main_);
  const auto windows = services_.server.windows;
  if (!windows) return;
  const std::weak_ptr<HostModel> weak = weak_from_this();
  windows->moveSelectedWindow(
      selection, displayID,
      [weak, deviceSession, displayID] {
        const auto self = weak.lock();
        return self && self->selectionStillAllowed(deviceSession, displayID);
      },
      [weak, deviceSession, displayID](std::optional<protocol::QuickStatusCode> code) {
        const auto self = weak.lock();
        if (!self) return;
        const int count = self->services_.server.windows->count();
        // The workspace display or the phone session it was for is gone: the move leaves no trace.
        if (!self->selectionStillAllowed(deviceSession, displayID)) return;
        if (!code && self->movedWindowCount_ == count) return;
        self->publishMovedWindowCount(count);
        self->server_->sendQuickReply(self->makeCommandReply(code));
      });
}

bool HostModel::selectionStillAllowed(const base::Uuid& deviceSession, std::uint32_t displayID) const {
  return workspace_.deviceSession() == deviceSession && selectedDisplayID_ == displayID && workspaceOwner_ &&
         workspaceOwner_();
}

}  // namespace velorine::app
