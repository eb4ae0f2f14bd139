/*
 * Turns the outcome of an update check into the words for the user, and shows them in a message
 * box. updateNotice decides whether there is anything to say and touches no widget; an empty
 * result means silence. presentUpdateNotice takes a notice that was made and picks the buttons by
 * whether it carries a download page.
 */
#include "app/ui/update_prompt.h"

#include <QMessageBox>
#include <QPushButton>

#include "app/ui/ui_text.h"
#include "protocol/localization.h"

namespace velorine::app::ui {

std::optional<UpdateNotice> updateNotice(const UpdateChecker::Outcome& outcome, const AppVersion& current) {
  using Kind = UpdateChecker::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::updateAvailable: {
      // Reads outcome.feed without a test, so it relies on the checker setting the feed with this
      // kind. The two %@ are filled in order, the newer version first.
      const std::string available = versionString({outcome.feed->version, outcome.feed->build});
      return UpdateNotice{uiText("A new version is available"),
                          QString::fromStdString(protocol::interfaceText(
                              "Velorine Tandrel %@ is available; you have %@.", {available, versionString(current)})),
                          QUrl(QString::fromStdString(outcome.feed->downloadPage), QUrl::StrictMode)};
    }
    case Kind::upToDate:
      if (!outcome.userInitiated) return std::nullopt;
      return UpdateNotice{uiText("You're up to date."),
                          QString::fromStdString(protocol::interfaceText("Velorine Tandrel %@ is the newest version.",
                                                                         {versionString(current)})),
                          std::nullopt};
    case Kind::failed:
      if (!outcome.userInitiated) return std::nullopt;
      return UpdateNotice{uiText("Could not check for updates"), QString::fromStdString(outcome.error->description),
                          std::nullopt};
  }
  return std::nullopt;
}

void presentUpdateNotice(const UpdateNotice& notice, QWidget* parent, std::function<void(const QUrl&)> openPage) {
  auto* box = new QMessageBox(parent);
  // open() returns at once, so the box lives on the heap and deletes itself when closed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  box->setWindowTitle(notice.title);
  box->setText(notice.title);
  box->setInformativeText(notice.text);
  if (notice.downloadPage) {
    QPushButton* open = box->addButton(uiText("Open Download Page"), QMessageBox::AcceptRole);
    box->addButton(uiText("Later"), QMessageBox::RejectRole);
    // The click comes after this function has returned, so the lambda holds its own copies of the
    // address and the callback, not a reference to the notice.
    QObject::connect(open, &QPushButton::clicked, box,
                     [page = *notice.downloadPage, openPage = std::move(openPage)] { openPage(page); });
  } else {
    box->addButton(QMessageBox::Ok);
  }
  box->open();
}

}  // namespace velorine::app::ui
