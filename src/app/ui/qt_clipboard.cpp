#include "app/ui/qt_clipboard.h"

#include <utility>
#include <variant>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QHash>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>

#include "control/clipboard_content.h"

namespace velorine::app::ui {
namespace {

constexpr int kDecodeLimitMiB =
    static_cast<int>(std::int64_t{control::kMaxClipboardImageSide} * control::kMaxClipboardImageSide * 4 >> 20);

const QString kPngType = QStringLiteral("image/png");
const QString kTiffType = QStringLiteral("image/tiff");

// The item's bytes as Qt sees them, without a copy; valid while the item is.
QByteArray view(const base::Bytes& bytes) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

base::Bytes toBytes(const QByteArray& bytes) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  return base::Bytes(begin, begin + bytes.size());
}

// The one entry a write puts on the clipboard: the text as Qt's text, the picture as PNG and TIFF, each
// encoded the first time a program asks for it (most pastes want one format, many want none).
class EntryMimeData final : public QMimeData {
 public:
  EntryMimeData(const std::optional<std::string>& text, QImage picture) : picture_(std::move(picture)) {
    if (text) setText(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())));
  }

  QStringList formats() const override {
    QStringList list = QMimeData::formats();
    if (!picture_.isNull()) {
      list << kPngType;
      // Asked on every check of what the clipboard holds; the plugins do not change while we run.
      static const bool canWriteTiff = QImageWriter::supportedImageFormats().contains("tiff");
      if (canWriteTiff) list << kTiffType;
    }
    return list;
  }
  bool hasFormat(const QString& type) const override { return formats().contains(type); }

 protected:
  QVariant retrieveData(const QString& type, QMetaType preferred) const override {
    if (picture_.isNull() || (type != kPngType && type != kTiffType)) return QMimeData::retrieveData(type, preferred);
    auto it = encoded_.find(type);
    if (it == encoded_.end()) it = encoded_.insert(type, encodeImage(picture_, type == kPngType ? "PNG" : "TIFF"));
    return *it;
  }

 private:
  QImage picture_;
  mutable QHash<QString, QByteArray> encoded_;
};

// The clipboard's contents as the reader asks for them. Qt shows an X selection as one entry; data that
// must come from another program is fetched when asked for, waiting for its answer.
class MimeSource final : public control::ClipboardSource {
 public:
  explicit MimeSource(const QMimeData* data) : data_(data) {}

  std::optional<std::size_t> entryCount() override { return formats().isEmpty() ? 0 : 1; }
  bool offers(std::size_t /*entry*/, Format format) override {
    switch (format) {
      case Format::png: return formats().contains(kPngType);
      case Format::tiff: return formats().contains(kTiffType);
      case Format::text: return data_ && data_->hasText();
    }
    return false;
  }
  std::optional<base::Bytes> data(std::size_t /*entry*/, Format format) override {
    if (format == Format::text) return toBytes(data_->text().toUtf8());
    // No picture is empty: nothing came, or the owner's wait ran out.
    const QByteArray bytes = data_->data(format == Format::png ? kPngType : kTiffType);
    if (bytes.isEmpty()) return std::nullopt;
    return toBytes(bytes);
  }
  std::optional<base::Bytes> tiffAsPng(base::ByteView tiff) override {
    const QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(tiff.data()), static_cast<qsizetype>(tiff.size()));
    const QImage image = decodeClipboardImage(bytes, "tiff");
    if (image.isNull()) return std::nullopt;
    const QByteArray png = encodeImage(image);
    if (png.isEmpty()) return std::nullopt;
    return toBytes(png);
  }

 private:
  // Asked of the owner once: another program answers with a round trip.
  const QStringList& formats() {
    if (!formats_) formats_ = data_ ? data_->formats() : QStringList();
    return *formats_;
  }

  const QMimeData* data_;
  std::optional<QStringList> formats_;
};

}  // namespace

QImage decodeClipboardImage(const QByteArray& bytes, const char* format) {
  // Qt refuses to decode into more than its allocation limit (128 MiB by default), less than the largest
  // picture the exchange takes: 8192 x 8192 in 32 bits. The limit is the process's; nothing else of ours
  // decodes pictures that large. Set once, before the first decode.
  static const bool limitSet = [] {
    QImageReader::setAllocationLimit(kDecodeLimitMiB);
    return true;
  }();
  (void)limitSet;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, QByteArray(format));
  reader.setAutoTransform(true);
  const QSize announced = reader.size();
  if (announced.isValid() && !control::clipboardImageSizeAllowed(announced.width(), announced.height())) return {};
  QImage image;
  if (!reader.read(&image)) return {};
  // Formats that tell their size only by decoding are checked afterwards; the allocation limit set above
  // bounds what they may take meanwhile.
  if (!control::clipboardImageSizeAllowed(image.width(), image.height())) return {};
  return image;
}

QByteArray encodeImage(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, format)) return {};
  return bytes;
}

QtClipboard::QtClipboard() {
  watch_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed,
                            [changes = changes_](QClipboard::Mode mode) {
                              if (mode == QClipboard::Clipboard) ++*changes;
                            });
}

QtClipboard::~QtClipboard() { QObject::disconnect(watch_); }

std::optional<std::vector<protocol::ClipboardItem>> QtClipboard::read() {
  const std::int64_t now = *changes_;
  if (stalledAt_ == now) return std::nullopt;
  QClipboard* clipboard = QGuiApplication::clipboard();
  const auto started = std::chrono::steady_clock::now();
  MimeSource source(clipboard->mimeData(QClipboard::Clipboard));
  auto items = control::readClipboard(source);
  // Our own entry answers at once; only another program can keep us waiting.
  if ((!items || items->empty()) && !clipboard->ownsClipboard() &&
      std::chrono::steady_clock::now() - started >= kStalledRead) {
    stalledAt_ = now;
    return std::nullopt;
  }
  return items;
}

std::optional<std::string> QtClipboard::write(const std::vector<protocol::ClipboardItem>& items) {
  const control::ClipboardEntry entry = control::clipboardEntryFor(items);
  // Every image is decoded before anything changes: one that does not leaves the clipboard as it was.
  QImage picture;
  for (const auto& item : items) {
    const auto* image = std::get_if<protocol::ClipboardImage>(&item);
    if (!image) continue;
    QImage decoded = decodeClipboardImage(view(image->value));
    if (decoded.isNull()) return std::string(control::kClipboardImageUnreadable);
    if (&image->value == entry.image) picture = std::move(decoded);
  }

  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* data = new EntryMimeData(entry.text, std::move(picture));
  // The clipboard takes the data over, whether or not the X server lets us own the selection. It may not:
  // Qt claims the selection with the time of the last X event it handled, and a claim older than the
  // selection's last change (an owner that left a moment ago) has no effect.
  clipboard->setMimeData(data, QClipboard::Clipboard);
  if (clipboard->mimeData(QClipboard::Clipboard) != data) return std::string(control::kClipboardWriteRefused);
  return std::nullopt;
}

}  // namespace velorine::app::ui
