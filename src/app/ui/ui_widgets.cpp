/*
 * Makes the interface's plain and caption labels, colours widgets by role and formats a moment as
 * local date and time. The role is stored as a dynamic property on the widget itself, so setTone
 * writes it and toneOf reads it back with no table on the side. Captions start as plain labels and
 * get their colour through setTone, so toneOf reports them as secondary.
 */
#include "app/ui/ui_widgets.h"

#include <QApplication>
#include <QDateTime>
#include <QPalette>
#include <QVariant>

namespace velorine::app::ui {

namespace {
constexpr const char* kToneProperty = "velorineTone";
}

QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLabel* captionLabel(const QString& text) {
  QLabel* label = plainLabel(text);
  label->setWordWrap(true);
  QFont caption = label->font();
  // Scaling the label's own size keeps captions in step with the style's font: 10 points become
  // 8.5.
  caption.setPointSizeF(caption.pointSizeF() * 0.85);
  label->setFont(caption);
  setTone(label, Tone::secondary);
  return label;
}

void setTone(QWidget* widget, Tone tone) {
  widget->setProperty(kToneProperty, static_cast<int>(tone));
  QPalette palette = widget->palette();
  // Start from the style's colour each time, so a widget can go back to normal.
  const QPalette base = QApplication::palette(widget);
  QColor colour = base.color(QPalette::WindowText);
  switch (tone) {
    case Tone::normal:
      break;
    case Tone::secondary:
      colour = base.color(QPalette::PlaceholderText);
      break;
    case Tone::positive:
      colour = QColor(0x1e, 0x8e, 0x3e);
      break;
    case Tone::negative:
      colour = QColor(0xd9, 0x30, 0x25);
      break;
  }
  // Qt has separate colour roles for text on windows and on buttons; setting both lets one tone
  // work for labels and buttons alike.
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  widget->setPalette(palette);
}

Tone toneOf(const QWidget* widget) {
  const QVariant tone = widget->property(kToneProperty);
  return tone.isValid() ? static_cast<Tone>(tone.toInt()) : Tone::normal;
}

QString shortDateTime(std::chrono::system_clock::time_point when, const QLocale& locale) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime();
  return locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(local.time(), QLocale::ShortFormat);
}

}  // namespace velorine::app::ui
