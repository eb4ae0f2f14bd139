#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

#include "app/update_checker.h"

class QWidget;

namespace velorine::app::ui {

// What the user is told when a check ends. Automatic checks speak only of a newer version.
struct UpdateNotice {
  QString title;
  QString text;                      // plain text: an error may quote the server
  std::optional<QUrl> downloadPage;  // offered as "Open Download Page"

  bool operator==(const UpdateNotice&) const = default;
};

std::optional<UpdateNotice> updateNotice(const UpdateChecker::Outcome& outcome, const AppVersion& current);

// Shows the notice in a window of its own (not blocking the event loop); "Open Download Page" calls
// `openPage`, which hands the address to the desktop's browser. Nothing is downloaded.
void presentUpdateNotice(const UpdateNotice& notice, QWidget* parent, std::function<void(const QUrl&)> openPage);

}  // namespace velorine::app::ui
