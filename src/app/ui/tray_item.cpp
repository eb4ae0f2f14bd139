/*
 * Builds the tray icon and its menu, and turns menu choices into calls to the callbacks in
 * `actions_`. The constructor creates the menu entries first, then the icon, and ends with a
 * refresh from a default state. After that, state flows in through `refresh`, which rewrites
 * texts, check marks and the picture, while choices flow out through `triggered`; an unset
 * callback makes its entry do nothing.
 */
#include "app/ui/tray_item.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/ui/ui_text.h"

namespace velorine::app::ui {

namespace {

// How long a notice stays beside the icon, in milliseconds.
constexpr int kNoticeTime = 10'000;

// A phone outline; with waves on both sides while a phone is connected. Drawn rather than taken from the
// icon theme, which has no such pair everywhere.
QIcon phoneIcon(bool connected) {
  constexpr int kSize = 64;
  QPixmap pixmap(kSize, kSize);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(0x30, 0x30, 0x30));
  pen.setWidthF(4);
  painter.setPen(pen);
  painter.drawRoundedRect(QRectF(22, 6, 20, 52), 5, 5);
  painter.drawLine(QPointF(29, 50), QPointF(35, 50));
  if (connected) {
    for (const int step : {0, 1}) {
      const qreal inset = 14 - 7 * step;
      // Angles are in sixteenths of a degree, counterclockwise from three o'clock: 120° to 240°
      // bulges left here, and -60° to 60° bulges right below. Step 1 grows the box from 16×24 to
      // 28×36 and keeps its middle at y = 32.
      painter.drawArc(QRectF(inset - 10, 20 - 6 * step, 16 + 12 * step, 24 + 12 * step), 120 * 16, 120 * 16);
      painter.drawArc(QRectF(kSize - inset - 6 - 12 * step, 20 - 6 * step, 16 + 12 * step, 24 + 12 * step), -60 * 16,
                      120 * 16);
    }
  }
  return QIcon(pixmap);
}

}  // namespace

// Menus read a single `&` as a shortcut marker, so "A & B" must become "A && B" to be displayed as
// written.
QString escapedMenuText(const QString& text) {
  QString escaped = text;
  escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
  return escaped;
}

TrayItem::TrayItem(Actions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  sharing_ = menu_->addAction(QString());
  input_ = menu_->addAction(uiText("Allow remote keyboard and mouse input"));
  input_->setCheckable(true);
  menu_->addSeparator();
  status_ = menu_->addAction(QString());
  status_->setEnabled(false);
  menu_->addSeparator();
  checkForUpdates_ = menu_->addAction(uiText("Check for Updates…"));
  quit_ = menu_->addAction(uiText("Quit"));

  // `triggered` comes only from a person's choice (or trigger()), never from setChecked in refresh().
  connect(sharing_, &QAction::triggered, this, [this] {
    if (actions_.toggleSharing) actions_.toggleSharing();
  });
  // Qt has already flipped the check mark by now, so `checked` is the new value; the next
  // `refresh` overwrites it with the model's.
  connect(input_, &QAction::triggered, this, [this](bool checked) {
    if (actions_.setInputAllowed) actions_.setInputAllowed(checked);
  });
  connect(checkForUpdates_, &QAction::triggered, this, [this] {
    if (actions_.checkForUpdates) actions_.checkForUpdates();
  });
  connect(quit_, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  icon_ = new QSystemTrayIcon(this);
  // The icon does not take ownership of the menu, so `menu_` must keep it alive.
  icon_->setContextMenu(menu_.get());
  icon_->setToolTip(QStringLiteral("Velorine Tandrel"));
  // Must come last: it uses the actions and the icon created above, and fills in the texts left
  // empty.
  refresh(TrayState{});
}

TrayItem::~TrayItem() = default;

void TrayItem::showNotice(const QString& text) {
  // Recorded whether or not the desktop displays the message; repeats are kept.
  notices_.push_back(text);
  icon_->showMessage(QStringLiteral("Velorine Tandrel"), text, QSystemTrayIcon::Information, kNoticeTime);
}

void TrayItem::refresh(const TrayState& state) {
  state_ = state;
  sharing_->setText(uiText(state.sharing ? "Stop Sharing" : "Start Sharing"));
  sharing_->setEnabled(state.sharingAvailable);
  input_->setChecked(state.inputAllowed);
  input_->setEnabled(state.sharingAvailable);
  // A client name wins over `sharing`, which only chooses between the two texts used without one.
  if (state.clientName) {
    status_->setText(uiText("Connected: ") + escapedMenuText(QString::fromStdString(*state.clientName)));
  } else {
    status_->setText(uiText(state.sharing ? "Waiting for iPhone" : "Sharing is off"));
  }
  checkForUpdates_->setEnabled(state.canCheckForUpdates);

  const bool connected = state.clientName.has_value();
  const QString name = connected ? QStringLiteral("phone-connected") : QStringLiteral("phone");
  // The picture is redrawn only when the connection state changes, not on each refresh.
  if (name != iconName_) {
    iconName_ = name;
    icon_->setIcon(phoneIcon(connected));
  }
}

}  // namespace velorine::app::ui
