#pragma once

#include <chrono>

#include <QLabel>
#include <QLocale>
#include <QString>

namespace velorine::app::ui {

// The colour roles the window's texts take.
enum class Tone { normal, secondary, positive, negative };

// A label shown exactly as given: texts from outside (names, addresses, log lines) must never be read as
// markup, so no label of ours guesses the format.
QLabel* plainLabel(const QString& text = {});
// A plain label in the caption font and the secondary colour, wrapping: the notes under the rows.
QLabel* captionLabel(const QString& text = {});

void setTone(QWidget* widget, Tone tone);
// What setTone last gave the widget (normal when never).
Tone toneOf(const QWidget* widget);

// A moment in the locale's short date and time forms, in the local time zone.
QString shortDateTime(std::chrono::system_clock::time_point when, const QLocale& locale);

}  // namespace velorine::app::ui
