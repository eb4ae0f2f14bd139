/*
 * Opens at most one file dialog at a time and passes its result, as a list of paths, to the
 * callback of the request that opened it.
 */
#include "app/ui/file_chooser.h"

#include <filesystem>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileDialog>

#include "app/ui/ui_text.h"

namespace velorine::app::ui {

FileChooser::~FileChooser() { delete dialog_.data(); }

void FileChooser::choose(server::HostServer::FilesChosen done) {
  // The new `done` is dropped here without being called.
  if (dialog_) {
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  auto* dialog = new QFileDialog(nullptr, uiText("Choose the file to send to your iPhone."), QDir::homePath());
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setWindowModality(Qt::NonModal);
  // Closing the dialog deletes it and so clears dialog_, which lets the next request open a fresh
  // one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::vector<std::filesystem::path> files;
    if (result == QDialog::Accepted) {
      // The file system's own bytes for the name, whatever its encoding.
      for (const QString& file : dialog->selectedFiles()) files.emplace_back(QFile::encodeName(file).toStdString());
    }
    // Runs for a cancel too, with an empty list.
    done(std::move(files));
  });
  dialog_ = dialog;
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace velorine::app::ui
