#pragma once

#include <QFileDialog>
#include <QPointer>

#include "server/host_server.h"


namespace velorine::app::ui {

// The phone's "choose a file for me": the program's own file dialog for one existing file, titled "Choose
// the file to send to your iPhone.". It never blocks: the window and the tray stay usable while it is open,
// and the answer comes when the person accepts or cancels it.
//
// Qt's own dialog, never a desktop portal or native one: it is a window of this program, so it shows on any
// X11 desktop (a bare window manager included) and assistive technology reaches it like the settings window.
//
// Main thread.
class FileChooser {
 public:
  FileChooser() = default;
  // An open dialog closes without an answer.
  ~FileChooser();
  FileChooser(const FileChooser&) = delete;
  FileChooser& operator=(const FileChooser&) = delete;

  // Opens the dialog; `done` gets the chosen file, or nothing when the dialog is cancelled or closed. While
  // a dialog is open a new request brings it to the front and its answer goes to the request that opened
  // it: a phone asking twice still gets one file, and one asking in a loop opens one window.
  void choose(server::HostServer::FilesChosen done);

  // The open dialog, if any (tests).
  QFileDialog* dialog() const { return dialog_.data(); }

 private:
  QPointer<QFileDialog> dialog_;
};

}  // namespace velorine::app::ui
