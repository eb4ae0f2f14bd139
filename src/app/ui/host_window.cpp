/*
 * Connects the host model to the settings window and the tray item, in both directions. Choices
 * made in a section or the tray call the model through a weak pointer; the model reports a changed
 * field to observers, which read its current values again and redraw just the sections or tray
 * state showing that field. Event filters on the window add what the model cannot see: that the
 * window was shown, or closed while sharing goes on. Callbacks check that their targets still
 * exist, since the model, window and tray may end at different times.
 */
#include "app/ui/host_window.h"

#include <initializer_list>
#include <memory>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include "app/ui/settings_sections.h"
#include "app/ui/settings_window.h"
#include "app/ui/tray_item.h"
#include "app/ui/ui_text.h"
#include "app/ui/update_section.h"

namespace velorine::app::ui {

namespace {

using Field = HostModel::Field;

// A fresh snapshot on each call, so the section holds no reference to the model. Designated
// initializers must follow the order in which State declares its members.
StatusSection::State statusState(const HostModel& model) {
  return {.sharing = model.sharing(),
          .clientName = model.clientName(),
          .listenerProblem = model.listenerProblem(),
          .listening = model.listening(),
          .startProblem = model.startProblem(),
          .port = model.pairing().port,
          .inputAllowed = model.inputAllowed(),
          .keepAwake = model.keepAwake(),
          .disconnectAction = model.disconnectAction(),
          .disconnectDelay = model.disconnectDelay()};
}

DisplaySection::State displayState(const HostModel& model) {
  return {.displays = model.displays(),
          .selectedDisplayID = model.selectedDisplayID(),
          .workspaceSupported = model.workspaceSupported(),
          .workspaceAllowed = model.workspaceAllowed(),
          .movedWindowCount = model.movedWindowCount(),
          .accessibilityPermission = model.accessibilityPermission()};
}

// The sections, as bits: which of them show a field.
enum Part : unsigned {
  kStatus = 1U << 0,
  kPermissions = 1U << 1,
  kDisplay = 1U << 2,
  kPairing = 1U << 3,
  kAway = 1U << 4,
  kWake = 1U << 5,
  kDevices = 1U << 6,
  kEvents = 1U << 7,
  // The low eight bits, 255; a ninth section needs the shift raised, or the first refresh skips
  // it.
  kAllParts = (1U << 8) - 1,
};

// Maps a changed field to each section that reads it, and must be kept in step with
// refreshSections: a section left out here keeps showing the old value. A pairing change, for
// example, gives 1 | 8 | 16 = 25. There is no default case, so a compiler can warn about a field
// without one.
unsigned partsShowing(Field field) {
  switch (field) {
    case Field::sharing:
    case Field::clientName:
    case Field::listenerProblem:
    case Field::listening:
    case Field::startProblem:
    case Field::inputAllowed:
    case Field::keepAwake:
    case Field::disconnectAction:
    case Field::disconnectDelay:
      return kStatus;
    case Field::screenPermission:
      return kPermissions;
    case Field::accessibilityPermission:
      return kPermissions | kDisplay;  // the restore button needs it
    case Field::displays:
    case Field::selectedDisplayID:
    case Field::workspaceAllowed:
    case Field::movedWindowCount:
      return kDisplay;
    case Field::pairing:
      // The port is in the status; the addresses changed, and the overlay address may have with them.
      return kStatus | kPairing | kAway;
    case Field::qrImage:
      return kPairing;
    case Field::wakeForNetwork:
    case Field::wakeTargets:
      return kWake;
    case Field::devices:
      return kDevices;
    case Field::log:
      return kEvents;
  }
  return 0;
}

void refreshSections(const WindowSections& s, const HostModel& model, unsigned parts) {
  if (parts & kStatus) s.status->refresh(statusState(model));
  if (parts & kPermissions) s.permissions->refresh({model.screenPermission(), model.accessibilityPermission()});
  if (parts & kDisplay) s.display->refresh(displayState(model));
  // The keychain problem and the registry's loaded state have no case in partsShowing, so they are
  // redrawn along with the pairing or the QR image.
  if (parts & kPairing) s.pairing->refresh({model.qrImage(), model.pairing().hosts, model.pairing().port, model.keychainProblem(),
                                            !model.registryLoaded()});
  if (parts & kAway) s.away->refresh({model.overlayAddress()});
  if (parts & kWake) s.wake->refresh({model.wakeForNetwork(), model.wakeTargets()});
  if (parts & kDevices) s.devices->refresh({model.devices()});
  if (parts & kEvents) s.events->refresh({model.log()});
}

// Opens `url`; nothing (and a disabled button) when the application named no page.
std::function<void()> opener(const DesktopPages& pages, const QUrl& url) {
  if (!pages.openUrl || url.isEmpty() || !url.isValid()) return {};
  return [open = pages.openUrl, url] { open(url); };
}

// Refreshes the pairing record each time the window is shown, and the overlay address with it, which is
// read from the system rather than published.
class ShowWatcher final : public QObject {
 public:
  ShowWatcher(std::function<void()> shown, QObject* parent) : QObject(parent), shown_(std::move(shown)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Only the window's own show event counts, and returning false lets it go on to the window.
    if (event->type() == QEvent::Show && watched == parent()) shown_();
    return false;
  }

 private:
  std::function<void()> shown_;
};

// Tells the tray once that the window was closed while sharing. Quitting closes the window too: the
// application's quit event, which comes before, ends the watch.
class ClosedToTrayWatcher final : public QObject {
 public:
  ClosedToTrayWatcher(std::weak_ptr<HostModel> model, TrayItem& tray, QObject* parent)
      : QObject(parent), model_(std::move(model)), tray_(&tray) {
    // The quit event goes to the application object and the close event to the window, so this one
    // filter is installed on both; tellWhenClosedToTray does the second.
    QCoreApplication::instance()->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) quitting_ = true;
    if (event->type() != QEvent::Close || watched != parent() || quitting_ || told_ || !tray_) return false;
    const auto model = model_.lock();
    if (!model || !model->sharing()) return false;
    // Set only once a notice is due: closing the window while nothing is shared does not use up
    // the single notice.
    told_ = true;
    tray_->showNotice(
        uiText("Sharing goes on while the window is closed. Click the tray icon to open the window again."));
    return false;
  }

 private:
  std::weak_ptr<HostModel> model_;
  QPointer<TrayItem> tray_;
  bool quitting_ = false;
  bool told_ = false;
};

}  // namespace

// The window is the watcher's parent, so it both deletes the watcher and is the object whose close
// event is matched.
void tellWhenClosedToTray(HostModel& model, SettingsWindow& window, TrayItem& tray) {
  window.installEventFilter(new ClosedToTrayWatcher(model.weak_from_this(), tray, &window));
}

// Used by the status section and the tray alike. The state is read at the click, so the choice
// follows the model and not what the button last showed.
void toggleSharing(HostModel& model) {
  if (model.sharing()) {
    model.stopSharing();
  } else {
    model.startSharing();
  }
}

WindowSections buildSettingsWindow(HostModel& model, SettingsWindow& window, UpdateSection* updates,
                                   DesktopPages pages) {
  // Needs a model held by a shared_ptr; otherwise this pointer is empty and every action below
  // does nothing.
  const std::weak_ptr<HostModel> weak = model.weak_from_this();
  // A choice of the user on the model, dropped once the model is gone.
  const auto act = [weak](auto work) {
    // Generic arguments let one wrapper serve callbacks of any shape: a switch's bool arrives
    // after the model, a plain button passes nothing more.
    return [weak, work = std::move(work)](auto&&... args) {
      if (auto model = weak.lock()) work(*model, std::forward<decltype(args)>(args)...);
    };
  };

  WindowSections sections;
  sections.status = new StatusSection(
      {act([](HostModel& m) { toggleSharing(m); }), act([](HostModel& m, bool on) { m.setInputAllowed(on); }),
       act([](HostModel& m, bool on) { m.setKeepAwake(on); }),
       act([](HostModel& m, server::DisconnectAction action) { m.setDisconnectAction(action); }),
       act([](HostModel& m, std::int64_t seconds) { m.setDisconnectDelay(seconds); })});
  sections.permissions =
      new PermissionsSection({opener(pages, pages.screenCaptureSettings), opener(pages, pages.accessibilitySettings)});
  sections.display = new DisplaySection(
      {act([](HostModel& m, std::uint32_t id) { m.setSelectedDisplayID(id); }),
       act([](HostModel& m, bool on) { m.setWorkspaceAllowed(on); }),
       act([](HostModel& m) { m.restoreDesktopWindows({}); }), act([](HostModel& m) { m.refreshDisplays(); })});
  sections.pairing = new PairingSection(
      {act([](HostModel& m) { m.copyPairingLink(); }), act([](HostModel& m) { m.regeneratePairingCode(); })});
  sections.away = new AwaySection({opener(pages, pages.overlayDownload)});
  sections.wake = new WakeSection({opener(pages, pages.powerSettings)});
  sections.devices = new DevicesSection(
      {act([](HostModel& m, const server::DeviceRegistry::Device& device) { m.removeDevice(device); }),
       act([](HostModel& m) { m.removeAllDevices(); })});
  sections.events = new EventsSection;

  // The sections are added in this order; the update section, when there is one, goes between the
  // devices and the events.
  for (QWidget* section : std::initializer_list<QWidget*>{sections.status, sections.permissions, sections.display,
                                                          sections.pairing, sections.away, sections.wake,
                                                          sections.devices}) {
    window.addSection(section);
  }
  if (updates) window.addSection(updates);
  window.addSection(sections.events);

  // Fills every section at once, as the observer added below only hears of later changes.
  refreshSections(sections, model, kAllParts);
  // The sections are the window's: a notice after the window went finds them gone.
  const auto refresh = [sections, alive = QPointer(sections.status), weak](Field field) {
    const auto model = weak.lock();
    if (model && alive) refreshSections(sections, *model, partsShowing(field));
  };
  model.addObserver(refresh);

  // Parented to the window, which the filter compares against and which deletes it.
  window.installEventFilter(new ShowWatcher(
      [weak] {
        if (auto model = weak.lock()) model->refreshPairing();
      },
      &window));
  return sections;
}

// Fills in the two tray actions that depend on the model; the actions the tray was made with for
// updates and quitting stay as they are.
void bindTray(HostModel& model, TrayItem& tray) {
  const std::weak_ptr<HostModel> weak = model.weak_from_this();
  tray.actions().toggleSharing = [weak] {
    if (auto model = weak.lock()) toggleSharing(*model);
  };
  tray.actions().setInputAllowed = [weak](bool allowed) {
    if (auto model = weak.lock()) model->setInputAllowed(allowed);
  };
  // The model holds this observer and may outlive the tray, as it does when HostApplication is
  // destroyed, so the tray is held by a QPointer and checked on each call.
  const auto refresh = [weak, tray = QPointer(&tray)] {
    const auto model = weak.lock();
    if (!model || !tray) return;
    // Starts from the tray's present state so that canCheckForUpdates, which HostApplication sets
    // in the same way, is not reset by a model change.
    TrayState state = tray->state();
    state.sharing = model->sharing();
    state.clientName = model->clientName();
    state.inputAllowed = model->inputAllowed();
    state.sharingAvailable = true;
    tray->refresh(state);
  };
  refresh();
  model.addObserver([refresh](Field field) {
    // Only the fields copied above matter; a new log line, for instance, leaves the tray alone.
    if (field == Field::sharing || field == Field::clientName || field == Field::inputAllowed) refresh();
  });
}

}  // namespace velorine::app::ui
