/*
 * Builds the group boxes of the settings window and keeps them in step with the application's
 * state. Data flows one way: refresh() copies a State into the widgets, while a user's click or
 * choice calls a function from the section's Actions and changes no stored state here. The new
 * value shows up for good with the next refresh(). Sections with actions end their constructor
 * with a refresh of a default State, so they are consistent before real data arrives; that call
 * has to come after the widgets are made. Lists that are costly or disruptive to rebuild are
 * compared with the copy last shown.
 */
#include "app/ui/settings_sections.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/ui_text.h"
#include "app/ui/ui_widgets.h"

namespace velorine::app::ui {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// A label for a form row: its title, with the subtitle under it in the caption style when there is one.
QWidget* rowTitle(const char* title, const char* subtitle) {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(plainLabel(uiText(title)));
  column->addWidget(captionLabel(uiText(subtitle)));
  return box;
}

// Runs an action that may be unset (a section made for a test of another part).
template <class F, class... Args>
void run(const F& action, Args&&... args) {
  // An empty std::function tests false here; calling it would throw std::bad_function_call.
  if (action) action(std::forward<Args>(args)...);
}

std::chrono::system_clock::time_point timeOf(const base::Date& date) {
  // Goes through a duration of double seconds so the fraction survives until the cast to the
  // clock's own tick: 1.5 becomes 1500 ms. What is finer than a tick is cut off.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(date.unixTime())));
}

}  // namespace

// ---- Status ----

StatusSection::StatusSection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Status"), parent), actions_(std::move(actions)) {
  // The layout is kept as a member because refresh() hides whole rows through it, label and field
  // together.
  form_ = new QFormLayout(this);
  sharingButton_ = new QPushButton;
  sharingButton_->setObjectName(QStringLiteral("sharingButton"));
  sharingButton_->setAutoFillBackground(true);
  form_->addRow(uiText("Sharing"), sharingButton_);
  startProblem_ = captionLabel();
  setTone(startProblem_, Tone::negative);
  form_->addRow(startProblem_);
  client_ = plainLabel();
  form_->addRow(uiText("iPhone"), client_);

  portRow_ = new QWidget;
  auto* portLine = new QHBoxLayout(portRow_);
  portLine->setContentsMargins(0, 0, 0, 0);
  portIcon_ = new QLabel;
  port_ = plainLabel();
  portLine->addWidget(portIcon_);
  portLine->addWidget(port_, 1);
  form_->addRow(uiText("Port"), portRow_);

  input_ = new QCheckBox(uiText("Allow remote keyboard and mouse input"));
  form_->addRow(input_);
  keepAwake_ = new QCheckBox(uiText("Keep this computer awake while sharing"));
  form_->addRow(keepAwake_);

  action_ = new QComboBox;
  // Each item carries its enum value as data, and both the handler and refresh() go by that data,
  // not by the position. Items can therefore be reordered or added without touching either.
  action_->addItem(uiText("Do nothing"), static_cast<int>(server::DisconnectAction::none));
  action_->addItem(uiText("Put display to sleep"), static_cast<int>(server::DisconnectAction::sleepDisplay));
  action_->addItem(uiText("Lock computer"), static_cast<int>(server::DisconnectAction::lock));
  form_->addRow(uiText("When iPhone disconnects"), action_);
  delay_ = new QComboBox;
  // The data is stored as qlonglong, the same type refresh() searches for with findData(). The
  // texts are written by hand, so a change to kDelays needs the matching text changed here.
  delay_->addItem(uiText("10 seconds"), QVariant::fromValue<qlonglong>(kDelays[0]));
  delay_->addItem(uiText("1 minute"), QVariant::fromValue<qlonglong>(kDelays[1]));
  delay_->addItem(uiText("5 minutes"), QVariant::fromValue<qlonglong>(kDelays[2]));
  form_->addRow(uiText("Delay"), delay_);
  delayNote_ = captionLabel();
  form_->addRow(delayNote_);

  // The handlers use clicked and activated, which Qt sends for user actions only. With toggled or
  // currentIndexChanged, the setChecked() and setCurrentIndex() calls in refresh() would come back
  // as if the user had made the choice.
  connect(sharingButton_, &QPushButton::clicked, this, [this] { run(actions_.toggleSharing); });
  connect(input_, &QCheckBox::clicked, this, [this](bool checked) { run(actions_.setInputAllowed, checked); });
  connect(keepAwake_, &QCheckBox::clicked, this, [this](bool checked) { run(actions_.setKeepAwake, checked); });
  connect(action_, &QComboBox::activated, this, [this](int index) {
    run(actions_.setDisconnectAction, static_cast<server::DisconnectAction>(action_->itemData(index).toInt()));
  });
  connect(delay_, &QComboBox::activated, this, [this](int index) {
    run(actions_.setDisconnectDelay, static_cast<std::int64_t>(delay_->itemData(index).toLongLong()));
  });
  refresh(State{});
}

void StatusSection::refresh(const State& state) {
  const QString sharingTitle = uiText(state.sharing ? "Stop" : "Start");
  sharingButton_->setText(sharingTitle);
  sharingButton_->setAccessibleName(sharingTitle);
  // Starts from the button's own palette and replaces just two roles. The highlight colour is read
  // from the application again on each refresh, so a changed theme is picked up at the next one.
  QPalette buttonPalette = sharingButton_->palette();
  buttonPalette.setColor(QPalette::Button, state.sharing ? QColor(0xd9, 0x30, 0x25)
                                                         : QApplication::palette().color(QPalette::Highlight));
  buttonPalette.setColor(QPalette::ButtonText, Qt::white);
  sharingButton_->setPalette(buttonPalette);

  // A failed start matters only until sharing runs, so the message is hidden once it does, even if
  // the state still carries it.
  const bool startFailed = state.startProblem && !state.sharing;
  startProblem_->setText(startFailed ? fromUtf8(*state.startProblem) : QString());
  form_->setRowVisible(startProblem_, startFailed);

  // A connected client's name wins; without one the field tells waiting (sharing is on) from idle
  // (a dash).
  if (state.clientName) {
    client_->setText(fromUtf8(*state.clientName));
  } else {
    client_->setText(state.sharing ? uiText("Waiting…") : QStringLiteral("—"));
  }

  form_->setRowVisible(portRow_, state.sharing);
  // A listener problem takes precedence over the listening flag and replaces the port number with
  // the message.
  if (state.listenerProblem) {
    portIcon_->hide();
    // Forgetting the name makes the next refresh without a problem load its icon afresh.
    portIconName_.clear();
    port_->setText(fromUtf8(*state.listenerProblem));
    setTone(port_, Tone::negative);
  } else {
    const QString word = uiText(state.listening ? "listening" : "starting");
    // With port 8080 this reads "8080 · listening", or "8080 · starting" until the listener is up,
    // the words as uiText() gives them.
    port_->setText(composedText(QString::number(state.port) + QStringLiteral(" · ") + word));
    setTone(port_, state.listening ? Tone::positive : Tone::secondary);
    const QString iconName = state.listening ? QStringLiteral("listening") : QStringLiteral("starting");
    // The icon is looked up and rendered only when the state it stands for changes, not on each
    // refresh.
    if (iconName != portIconName_) {
      portIconName_ = iconName;
      const QIcon icon = style()->standardIcon(state.listening ? QStyle::SP_DialogApplyButton : QStyle::SP_BrowserReload);
      portIcon_->setPixmap(icon.pixmap(16, 16));
    }
    portIcon_->show();
  }

  input_->setChecked(state.inputAllowed);
  keepAwake_->setChecked(state.keepAwake);
  action_->setCurrentIndex(action_->findData(static_cast<int>(state.disconnectAction)));
  // A delay the picker does not offer (only a hand-edited setting gives one) marks no choice.
  delay_->setCurrentIndex(delay_->findData(QVariant::fromValue<qlonglong>(state.disconnectDelay)));

  // Without an action there is nothing to delay, so the picker and its note disappear. The note
  // keeps its last text while hidden; one of the branches below sets it again before it can be
  // seen with another action.
  const bool acts = state.disconnectAction != server::DisconnectAction::none;
  form_->setRowVisible(delay_, acts);
  form_->setRowVisible(delayNote_, acts);
  if (state.disconnectAction == server::DisconnectAction::lock) {
    delayNote_->setText(uiText("Your computer locks if your iPhone does not reconnect within this time. Reconnecting "
                               "before the delay ends cancels the lock."));
  } else if (state.disconnectAction == server::DisconnectAction::sleepDisplay) {
    delayNote_->setText(uiText("The display sleeps if your iPhone does not reconnect within this time. Your "
                               "computer also locks if a password is required after display sleep."));
  }
}

bool StatusSection::portRowShown() const { return form_->isRowVisible(portRow_); }
bool StatusSection::delayRowShown() const { return form_->isRowVisible(delay_); }

// ---- Permissions ----

namespace {

// A permission row's value: "Granted", or the button that leads to where it is granted.
QWidget* permissionValue(QLabel*& granted, QPushButton*& grant) {
  // Hands the two widgets back through the reference parameters, while the returned box owns them.
  // Both are created here, and refresh() decides which of the pair is visible.
  auto* box = new QWidget;
  auto* line = new QHBoxLayout(box);
  line->setContentsMargins(0, 0, 0, 0);
  granted = plainLabel(uiText("Granted"));
  setTone(granted, Tone::positive);
  grant = new QPushButton(uiText("Grant access"));
  grant->setFlat(true);
  line->addWidget(granted);
  line->addWidget(grant);
  line->addStretch();
  return box;
}

}  // namespace

PermissionsSection::PermissionsSection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Permissions"), parent), actions_(std::move(actions)) {
  // The rows must be built first: permissionValue() is what sets the button pointers that the
  // setEnabled() and connect() calls below use.
  auto* form = new QFormLayout(this);
  form->addRow(rowTitle("Screen Recording", "To share your screen"), permissionValue(screenGranted_, screenGrant_));
  form->addRow(rowTitle("Accessibility", "To click and type"),
               permissionValue(accessibilityGranted_, accessibilityGrant_));
  reopenNote_ = captionLabel(uiText("You may need to reopen Tandrel after granting Screen Recording permission."));
  form->addRow(reopenNote_);
  // A button with nowhere to lead would pretend: without a page it stays disabled.
  screenGrant_->setEnabled(static_cast<bool>(actions_.openScreenCaptureSettings));
  accessibilityGrant_->setEnabled(static_cast<bool>(actions_.openAccessibilitySettings));
  connect(screenGrant_, &QPushButton::clicked, this, [this] { run(actions_.openScreenCaptureSettings); });
  connect(accessibilityGrant_, &QPushButton::clicked, this, [this] { run(actions_.openAccessibilitySettings); });
  refresh(State{});
}

void PermissionsSection::refresh(const State& state) {
  // Label and button of a row get opposite visibility, so exactly one of them is on show. The note
  // about reopening follows the screen permission alone.
  screenGranted_->setVisible(state.screenPermission);
  screenGrant_->setVisible(!state.screenPermission);
  accessibilityGranted_->setVisible(state.accessibilityPermission);
  accessibilityGrant_->setVisible(!state.accessibilityPermission);
  reopenNote_->setVisible(!state.screenPermission);
}

// ---- Display ----

QString displayChoiceText(const HostModel::DisplayItem& display) {
  // A display labelled "Main" of 1920 by 1080 reads "Main (1920×1080)"; 0x00D7 is the
  // multiplication sign.
  return composedText(fromUtf8(display.label()) + QStringLiteral(" (") + QString::number(display.width) +
                      QChar(0x00D7) + QString::number(display.height) + QLatin1Char(')'));
}

DisplaySection::DisplaySection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Display"), parent), actions_(std::move(actions)) {
  auto* form = new QFormLayout(this);
  picker_ = new QComboBox;
  form->addRow(uiText("Shared display"), picker_);
  workspace_ = new QCheckBox(uiText("Allow experimental workspace display"));
  form->addRow(workspace_);
  workspaceNote_ = captionLabel();
  form->addRow(workspaceNote_);
  restore_ = new QPushButton;
  form->addRow(restore_);
  refresh_ = new QPushButton(uiText("Refresh permissions and displays"));
  form->addRow(refresh_);

  connect(picker_, &QComboBox::activated, this,
          [this](int index) { run(actions_.selectDisplay, picker_->itemData(index).toUInt()); });
  connect(workspace_, &QCheckBox::clicked, this, [this](bool checked) { run(actions_.setWorkspaceAllowed, checked); });
  connect(restore_, &QPushButton::clicked, this, [this] { run(actions_.restoreDesktopWindows); });
  connect(refresh_, &QPushButton::clicked, this, [this] { run(actions_.refreshDisplays); });
  refresh(State{});
}

void DisplaySection::refresh(const State& state) {
  // The picker is refilled only when the list differs from the one shown. Clearing it on each
  // refresh would pull the items away from a user who has the list open.
  if (state.displays != shown_) {
    shown_ = state.displays;
    picker_->clear();
    for (const auto& display : shown_) picker_->addItem(displayChoiceText(display), QVariant::fromValue(display.id));
  }
  // Set on each refresh, even when the list stayed the same, because the selection can change by
  // itself. No selection, or an id that is not in the list, gives index -1 and an empty picker.
  picker_->setCurrentIndex(state.selectedDisplayID ? picker_->findData(QVariant::fromValue(*state.selectedDisplayID))
                                                   : -1);

  workspace_->setVisible(state.workspaceSupported);
  workspace_->setChecked(state.workspaceAllowed);
  workspaceNote_->setText(
      uiText(state.workspaceSupported ? "A connected device can create a temporary HiDPI display. Disconnecting removes it."
                                      : "This computer does not support the experimental workspace display."));
  // The button appears only when there is something to restore: with three moved windows its text
  // carries a 3, with none it is hidden. Without the accessibility permission it stays visible but
  // cannot be pressed.
  restore_->setVisible(state.workspaceSupported && state.movedWindowCount > 0);
  restore_->setEnabled(state.accessibilityPermission);
  restore_->setText(QString::fromStdString(
      protocol::interfaceText("Restore desktop windows (%lld)", {std::to_string(state.movedWindowCount)})));
}

// ---- Pairing ----

PairingSection::PairingSection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Pairing"), parent), actions_(std::move(actions)) {
  // The problem line sits above the code. Below it the QR code is on the left, and the texts and
  // buttons fill the rest of the width.
  auto* column = new QVBoxLayout(this);
  problem_ = plainLabel(QString());
  problem_->setWordWrap(true);
  column->addWidget(problem_);
  auto* line = new QHBoxLayout;
  line->setSpacing(16);
  qr_ = new QLabel;
  // The size is fixed to the side refresh() scales to, so the picture fills the label exactly.
  qr_->setFixedSize(kQrSide, kQrSide);
  qr_->setAccessibleName(uiText("Pairing"));
  line->addWidget(qr_, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(6);
  auto* intro = plainLabel(uiText("Open Velorine on your iPhone and scan this code."));
  intro->setWordWrap(true);
  texts->addWidget(intro);
  addresses_ = captionLabel();
  addresses_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(addresses_);
  port_ = captionLabel();
  texts->addWidget(port_);
  texts->addSpacing(4);
  // The stretch pushes the buttons to the bottom of the column, however many lines the addresses
  // take.
  texts->addStretch();
  copy_ = new QPushButton(uiText("Copy pairing link"));
  newCode_ = new QPushButton(uiText("Generate new code"));
  texts->addWidget(copy_, 0, Qt::AlignLeft);
  texts->addWidget(newCode_, 0, Qt::AlignLeft);
  line->addLayout(texts, 1);
  column->addLayout(line);
  column->addWidget(captionLabel(uiText("Each code works once. When your iPhone scans it, it gets its own key and a new "
                                        "code appears. Keep the code private.")));

  connect(copy_, &QPushButton::clicked, this, [this] { run(actions_.copyPairingLink); });
  connect(newCode_, &QPushButton::clicked, this, [this] { run(actions_.generateNewCode); });
  refresh(State{});
}

void PairingSection::refresh(const State& state) {
  if (state.qrImage) {
    const GreyImage& image = *state.qrImage;
    // The QImage borrows the pixels without copying them and needs at least width * height bytes.
    // Passing the width as bytes per line says the rows are packed: an image 29 wide has 29 bytes
    // per row, where Qt would otherwise assume rows padded to 32.
    const QImage grey(image.pixels.data(), image.width, image.height, image.width, QImage::Format_Grayscale8);
    // Without smoothing each module stays a sharp square, which is what a scanner needs.
    qr_->setPixmap(QPixmap::fromImage(grey.scaled(kQrSide, kQrSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
    qr_->show();
  } else {
    qr_->clear();
    // Hidden as well as cleared, because the label has a fixed size and would leave an empty
    // square.
    qr_->hide();
  }
  // Several hosts are joined into one line, such as "Addresses: a, b"; an empty list leaves
  // nothing after the colon.
  QStringList hosts;
  for (const auto& host : state.hosts) hosts << fromUtf8(host);
  addresses_->setText(
      QString::fromStdString(protocol::interfaceText("Addresses: %@", {hosts.join(QStringLiteral(", ")).toStdString()})));
  port_->setText(composedText(QStringLiteral("Port: ") + QString::number(state.port)));
  // Both buttons are off while the keyring is being waited for. A keyring problem reported below
  // does not turn them off.
  copy_->setEnabled(!state.waitingForKeyring);
  newCode_->setEnabled(!state.waitingForKeyring);
  // Waiting is checked first, so when both are set the waiting message is shown and the problem
  // only after the wait is over.
  if (state.waitingForKeyring) {
    problem_->setText(uiText("Waiting for the keyring to read the paired iPhones…"));
    problem_->show();
  } else if (state.keychainProblem) {
    problem_->setText(QString::fromStdString(protocol::interfaceText(
        "Pairing is paused: the keyring cannot save a new iPhone (%@). It resumes when the keyring answers.",
        {*state.keychainProblem})));
    problem_->show();
  } else {
    problem_->clear();
    problem_->hide();
  }
}

// ---- Connect away from home ----

AwaySection::AwaySection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Connect away from home"), parent), actions_(std::move(actions)) {
  auto* form = new QFormLayout(this);
  address_ = plainLabel();
  form->addRow(composedText(QStringLiteral("Tailscale")), address_);
  note_ = captionLabel();
  form->addRow(note_);
  download_ = new QPushButton(uiText("Download Tailscale"));
  download_->setFlat(true);
  // Without an action to call, the button is shown disabled.
  download_->setEnabled(static_cast<bool>(actions_.openDownloadPage));
  form->addRow(download_);
  connect(download_, &QPushButton::clicked, this, [this] { run(actions_.openDownloadPage); });
  refresh(State{});
}

void AwaySection::refresh(const State& state) {
  // The presence of an address is the single switch for this section: it picks the text, the tone,
  // the note and, at the end, whether the download button is offered.
  if (state.address) {
    address_->setText(fromUtf8(*state.address));
    setTone(address_, Tone::positive);
    note_->setText(uiText("The QR code includes this address. To connect from anywhere, use the same Tailscale "
                          "account on your iPhone. Previously paired iPhones receive the address the next time they "
                          "connect."));
  } else {
    address_->setText(uiText("Not installed or turned off"));
    setTone(address_, Tone::secondary);
    note_->setText(uiText("To connect away from home, install Tailscale on this computer and your iPhone and sign in "
                          "to the same account on both. No port forwarding is needed."));
  }
  download_->setVisible(!state.address);
}

// ---- Remote wake ----

WakeSection::WakeSection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Remote wake"), parent), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  auto* head = new QFormLayout;
  auto* value = new QWidget;
  auto* line = new QHBoxLayout(value);
  line->setContentsMargins(0, 0, 0, 0);
  wake_ = plainLabel();
  openSettings_ = new QPushButton(uiText("Open Settings"));
  openSettings_->setFlat(true);
  line->addWidget(wake_);
  line->addWidget(openSettings_);
  line->addStretch();
  head->addRow(uiText("Wake for network access"), value);
  column->addLayout(head);
  // The targets have a form of their own, so refresh() can remove its rows down to zero without
  // touching the row above.
  targets_ = new QFormLayout;
  column->addLayout(targets_);
  column->addWidget(captionLabel(uiText(
      "Your iPhone can wake a sleeping computer on the same network. Ethernet works best. Waking your computer does "
      "not unlock it. Your computer stays awake while sharing.")));
  openSettings_->setEnabled(static_cast<bool>(actions_.openPowerSettings));
  connect(openSettings_, &QPushButton::clicked, this, [this] { run(actions_.openPowerSettings); });
  refresh(State{});
}

void WakeSection::refresh(const State& state) {
  // The value has three states, and an unset optional compares unequal to false. Unknown and on
  // therefore show the label, and only a known "off" shows the button in its place.
  wake_->setVisible(state.wakeForNetwork != false);
  openSettings_->setVisible(state.wakeForNetwork == false);
  // A known "off" needs no branch, since the label is hidden then.
  if (!state.wakeForNetwork) {
    wake_->setText(uiText("Unknown"));
    setTone(wake_, Tone::secondary);
  } else if (*state.wakeForNetwork) {
    wake_->setText(uiText("On"));
    setTone(wake_, Tone::positive);
  }

  // Rebuilt only when the targets changed: the status refresh reports them every two seconds.
  if (state.wakeTargets == shown_) return;
  // Remembered before the rebuild, for the comparison above. removeRow() deletes the row's widgets
  // and moves the others up, so taking row 0 until none is left empties the form.
  shown_ = state.wakeTargets;
  while (targets_->rowCount() > 0) targets_->removeRow(0);
  for (const auto& target : shown_) {
    auto* kind = captionLabel(fromUtf8(target.kind));
    setTone(kind, Tone::normal);
    auto* where = captionLabel(fromUtf8(target.ip) + QStringLiteral(" · ") + fromUtf8(target.mac));
    setTone(where, Tone::normal);
    targets_->addRow(kind, where);
  }
}

std::vector<std::pair<QString, QString>> WakeSection::targetRows() const {
  std::vector<std::pair<QString, QString>> rows;
  for (int row = 0; row < targets_->rowCount(); ++row) {
    // Relies on refresh() putting a QLabel in both columns of each row; another kind of widget
    // would make the cast return null.
    const auto* kind = qobject_cast<QLabel*>(targets_->itemAt(row, QFormLayout::LabelRole)->widget());
    const auto* where = qobject_cast<QLabel*>(targets_->itemAt(row, QFormLayout::FieldRole)->widget());
    rows.emplace_back(kind->text(), where->text());
  }
  return rows;
}

// ---- Paired iPhones ----

DevicesSection::DevicesSection(Actions actions, QWidget* parent)
    : QGroupBox(uiText("Paired iPhones"), parent), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  empty_ = plainLabel(uiText("No paired iPhones yet."));
  setTone(empty_, Tone::secondary);
  column->addWidget(empty_);
  // The rows live in a box of their own between the empty notice and the button, so rebuilding
  // them leaves the order of the section alone.
  rowsBox_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsBox_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(rowsBox_);
  removeAll_ = new QPushButton(uiText("Remove all"));
  column->addWidget(removeAll_, 0, Qt::AlignLeft);
  connect(removeAll_, &QPushButton::clicked, this, [this] { run(actions_.removeAll); });
  refresh(State{});
}

void DevicesSection::refresh(const State& state) {
  // The notice and the button exclude each other: with no devices there is nothing to remove.
  empty_->setVisible(state.devices.empty());
  removeAll_->setVisible(!state.devices.empty());
  // Unchanged devices keep their widgets. The size check also makes sure that a row exists for
  // each device in the copy.
  if (state.devices == shown_ && rows_.size() == shown_.size()) return;
  shown_ = state.devices;
  // Later, not now: the refresh may come from inside a row's own "Remove".
  for (const Row& row : rows_) {
    // The row's button was adopted by its box through the layout, so its parent is the box that
    // holds the whole row. Hiding it takes it off the screen at once; deleteLater() frees it only
    // when control is back in the event loop, and until then it would stand beside the new rows.
    QWidget* box = row.remove->parentWidget();
    box->hide();
    box->deleteLater();
  }
  // Rows hold plain pointers, and the boxes own the widgets. Dropping the rows here deletes
  // nothing, but keeps the next refresh from reaching widgets that are about to go.
  rows_.clear();
  for (const auto& device : shown_) {
    auto* box = new QWidget;
    auto* line = new QHBoxLayout(box);
    line->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    // The widgets start without a parent; adding them to the layouts below gives them to the box.
    Row row{plainLabel(fromUtf8(device.name)), captionLabel(shortDateTime(timeOf(device.pairedAt), QLocale())),
            new QPushButton(uiText("Remove"))};
    texts->addWidget(row.name);
    texts->addWidget(row.pairedAt);
    line->addLayout(texts, 1);
    setTone(row.remove, Tone::negative);
    line->addWidget(row.remove, 0, Qt::AlignVCenter);
    // The device is captured by value. The loop variable refers into shown_, which a later refresh
    // replaces while this row may still be handling its click.
    connect(row.remove, &QPushButton::clicked, this, [this, device] { run(actions_.remove, device); });
    rowsLayout_->addWidget(box);
    rows_.push_back(row);
  }
}

// ---- Events ----

EventsSection::EventsSection(QWidget* parent) : QGroupBox(uiText("Events"), parent) {
  auto* column = new QVBoxLayout(this);
  lines_ = new QPlainTextEdit;
  lines_->setReadOnly(true);
  lines_->setFixedHeight(kHeight);
  lines_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Scaled from the system's fixed font, so it follows the desktop setting: 10 points become 8.5.
  mono.setPointSizeF(mono.pointSizeF() * 0.85);
  lines_->setFont(mono);
  column->addWidget(lines_);
}

void EventsSection::refresh(const State& state) {
  QStringList newestFirst;
  // Walks the log backwards, so entries a, b, c are shown as c, b, a with the last one at the top.
  // The whole text is replaced on each refresh.
  for (auto line = state.log.rbegin(); line != state.log.rend(); ++line) newestFirst << fromUtf8(*line);
  // A plain-text document: a log line is never read as markup.
  lines_->setPlainText(newestFirst.join(QLatin1Char('\n')));
}

}  // namespace velorine::app::ui
