/*
 * Covers the desktop's screens with opaque black windows carrying a short grey notice. show() and
 * hide() only record the wanted state and build or drop the windows; cover() does the building.
 * The signal handlers set up in watchScreens() also call cover(), but only while shown_ is set, so
 * a screen change with the curtain down creates nothing. After each change of the set, the new
 * window ids go to windowsChanged_, with an empty list after hide().
 */
#include "app/ui/qt_curtain_screens.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>

#include "app/ui/ui_text.h"

namespace velorine::app::ui {
namespace {

// The notice's grey: white level 0.35.
QColor noticeColor() { return QColor::fromRgbF(0.35f, 0.35f, 0.35f); }

// Black, with a struck-through eye and the two lines of the notice in the middle, 8 points apart.
class CurtainWindow final : public QWidget {
 public:
  CurtainWindow()
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                             Qt::WindowTransparentForInput),
        title_(uiText("This computer is being used remotely.")),
        warning_(uiText("Using the keyboard or mouse will lock this computer.")) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // With this attribute and the next one Qt clears nothing before painting, so paintEvent() has
    // to fill the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setWindowTitle(title_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFont body = font();
    QFont callout = body;
    callout.setPointSizeF(body.pointSizeF() > 1 ? body.pointSizeF() - 1 : body.pointSizeF());
    const QFontMetrics bodyMetrics(body);
    const QFontMetrics calloutMetrics(callout);
    constexpr int kSymbol = 28;
    constexpr int kSpacing = 8;
    // The height of the whole block, used to centre it. With line heights of 16 and 14 it is 28 +
    // 8 + 16 + 8 + 14 = 74, so on a 1080 high window drawing starts at y = (1080 - 74) / 2 = 503.
    const int height = kSymbol + kSpacing + bodyMetrics.height() + kSpacing + calloutMetrics.height();
    int y = (this->height() - height) / 2;

    const QPointF eye(width() / 2.0, y + kSymbol / 2.0);
    QPen pen(noticeColor(), 2.5);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    QPainterPath lid;
    lid.moveTo(eye.x() - kSymbol / 2.0, eye.y());
    lid.quadTo(eye.x(), eye.y() - kSymbol * 0.55, eye.x() + kSymbol / 2.0, eye.y());
    lid.quadTo(eye.x(), eye.y() + kSymbol * 0.55, eye.x() - kSymbol / 2.0, eye.y());
    painter.drawPath(lid);
    painter.drawEllipse(eye, kSymbol * 0.14, kSymbol * 0.14);
    painter.drawLine(QPointF(eye.x() - kSymbol * 0.42, eye.y() - kSymbol * 0.42),
                     QPointF(eye.x() + kSymbol * 0.42, eye.y() + kSymbol * 0.42));
    y += kSymbol + kSpacing;

    painter.setFont(body);
    painter.drawText(QRect(0, y, width(), bodyMetrics.height()), Qt::AlignCenter, title_);
    y += bodyMetrics.height() + kSpacing;
    painter.setFont(callout);
    painter.drawText(QRect(0, y, width(), calloutMetrics.height()), Qt::AlignCenter, warning_);
  }

 private:
  QString title_;
  QString warning_;
};

}  // namespace

QtCurtainScreens::QtCurtainScreens(WindowsChanged windowsChanged) : windowsChanged_(std::move(windowsChanged)) {
  watchScreens();
}

QtCurtainScreens::~QtCurtainScreens() = default;

void QtCurtainScreens::watchScreens() {
  // The context object of each connection below: destroying it disconnects them, so no handler
  // runs with a dead `this`.
  screenWatch_ = std::make_unique<QObject>();
  const auto follow = [this](QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, screenWatch_.get(), [this] {
      if (shown_) cover();
    });
  };
  for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  QObject::connect(qApp, &QGuiApplication::screenAdded, screenWatch_.get(), [this, follow](QScreen* screen) {
    follow(screen);
    if (shown_) cover();
  });
  QObject::connect(qApp, &QGuiApplication::screenRemoved, screenWatch_.get(), [this] {
    if (shown_) cover();
  });
}

void QtCurtainScreens::show() {
  shown_ = true;
  cover();
}

void QtCurtainScreens::hide() {
  shown_ = false;
  windows_.clear();
  if (windowsChanged_) windowsChanged_({});
}

void QtCurtainScreens::cover() {
  // The windows are rebuilt from nothing rather than matched to screens, so the ids change with
  // each call and those reported earlier are no longer valid.
  windows_.clear();
  for (QScreen* screen : QGuiApplication::screens()) {
    auto window = std::make_unique<CurtainWindow>();
    window->setScreen(screen);
    window->setGeometry(screen->geometry());
    window->show();
    window->raise();
    windows_.push_back(std::move(window));
  }
  if (!windowsChanged_) return;
  std::vector<std::uint32_t> ids;
  for (const auto& window : windows_) ids.push_back(static_cast<std::uint32_t>(window->winId()));
  windowsChanged_(std::move(ids));
}

}  // namespace velorine::app::ui
