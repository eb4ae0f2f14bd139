#include "app/ui/qt_secret_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace velorine::app::ui {

QtSecretClipboard::QtSecretClipboard() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  watch_ = QObject::connect(clipboard, &QClipboard::changed, [this](QClipboard::Mode mode) {
    if (mode == QClipboard::Clipboard) ++changes_;
  });
}

QtSecretClipboard::~QtSecretClipboard() {
  // After the application has gone there is no clipboard left to clear (nor any to ask).
  if (QGuiApplication::instance() == nullptr) return;
  if (secretAt_ == changes_) clear();
  QObject::disconnect(watch_);
}

void QtSecretClipboard::writeSecretText(std::string_view text) {
  auto* data = new QMimeData;
  data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  data->setData(QString::fromLatin1(kPasswordHintType), QByteArray(kPasswordHintValue));
  // The clipboard takes the data over.
  QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
  secretAt_ = changes_;
}

void QtSecretClipboard::clear() { QGuiApplication::clipboard()->clear(QClipboard::Clipboard); }

}  // namespace velorine::app::ui
