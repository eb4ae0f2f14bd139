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

#include "base/serial_queue.h"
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

// What prepare() makes of the phone's items: the text as Qt's text, the picture as PNG (its pixels are not
// kept: a picture of 8192 x 8192 takes 256 MiB decoded).
struct PreparedEntry final : control::ClipboardSink::Prepared {
  std::optional<std::string> text;
  QByteArray png;  // empty without a picture
};

// The one entry a write puts on the clipboard: the text as Qt's text, the picture as PNG and TIFF, the TIFF
// made the first time a program asks for it (most pastes want one format, many want none).
class EntryMimeData final : public QMimeData {
 public:
  EntryMimeData(const std::optional<std::string>& text, QByteArray png) : png_(std::move(png)) {
    if (text) setText(QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())));
  }

  QStringList formats() const override {
    QStringList list = QMimeData::formats();
    if (!png_.isEmpty()) {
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
    if (png_.isEmpty() || (type != kPngType && type != kTiffType)) return QMimeData::retrieveData(type, preferred);
    if (type == kPngType) return png_;
    // Made on the GUI thread, since Qt answers another program's request for it there; once, even when it
    // fails, so that a program asking again and again does not decode the picture each time.
    if (!tiffTried_) {
      tiffTried_ = true;
      tiff_ = encodeImage(readPicture(png_, "png", control::clipboardWriteImageSizeAllowed).image, "TIFF");
    }
    return tiff_;
  }

 private:
  QByteArray png_;
  mutable QByteArray tiff_;
  mutable bool tiffTried_ = false;
};

// Whether the phone's bytes are a picture that may be written, from their header: a format Qt reads and a
// size within control::clipboardWriteImageSizeAllowed. A format that tells its size only by decoding is
// decoded.
bool looksWritable(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  if (!reader.canRead()) return false;
  if (!reader.supportsOption(QImageIOHandler::Size)) {
    return !readPicture(bytes, "", control::clipboardWriteImageSizeAllowed).image.isNull();
  }
  const QSize size = reader.size();
  return size.isValid() && control::clipboardWriteImageSizeAllowed(size.width(), size.height());
}

// Off the main thread: the picture the clipboard keeps is decoded (so that one that does not decode leaves
// the clipboard as it was) and kept as PNG: the phone's own bytes when it sent a PNG that needs no turning,
// else its pixels encoded. The other pictures only need to look readable; they are not kept.
control::ClipboardSink::Preparation prepareEntry(const std::vector<protocol::ClipboardItem>& items) {
  const auto unreadable = base::Unexpected{std::string(control::kClipboardImageUnreadable)};
  const control::ClipboardEntry entry = control::clipboardEntryFor(items);
  for (const auto& item : items) {
    const auto* image = std::get_if<protocol::ClipboardImage>(&item);
    if (image && &image->value != entry.image && !looksWritable(view(image->value))) return unreadable;
  }
  auto prepared = std::make_shared<PreparedEntry>();
  prepared->text = entry.text;
  if (entry.image) {
    const QByteArray bytes = view(*entry.image);
    const Picture picture = readPicture(bytes, "", control::clipboardWriteImageSizeAllowed);
    if (picture.image.isNull()) return unreadable;
    prepared->png = picture.format == "png" && !picture.turned ? QByteArray(bytes.constData(), bytes.size())
                                                                : encodeImage(picture.image);
    if (prepared->png.isEmpty()) return base::Unexpected{std::string(control::kClipboardWriteRefused)};
  }
  return std::shared_ptr<const control::ClipboardSink::Prepared>(std::move(prepared));
}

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

Picture readPicture(const QByteArray& bytes, const char* format, bool (*allowed)(int width, int height)) {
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
  if (announced.isValid() && !allowed(announced.width(), announced.height())) return {};
  Picture picture;
  if (!reader.read(&picture.image)) return {};
  // Formats that tell their size only by decoding are checked afterwards; the allocation limit set above
  // bounds what they may take meanwhile.
  if (!allowed(picture.image.width(), picture.image.height())) return {};
  picture.format = reader.format().toLower();
  picture.turned = reader.transformation() != QImageIOHandler::TransformationNone;
  return picture;
}

QImage decodeClipboardImage(const QByteArray& bytes, const char* format) {
  return readPicture(bytes, format, control::clipboardImageSizeAllowed).image;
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

QtClipboard::~QtClipboard() {
  QObject::disconnect(watch_);
  // A picture still decoding is finished first; its answer, queued for the context, is then dropped with it.
  helper_.reset();
  context_.reset();
}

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

void QtClipboard::prepare(std::vector<protocol::ClipboardItem> items, std::function<void(Preparation)> ready) {
  helper_->post([items = std::move(items), ready = std::move(ready), context = context_.get()]() mutable {
    auto prepared = prepareEntry(items);
    items = {};
    // The context goes only after the helper has ended; a call queued for it is dropped then.
    QMetaObject::invokeMethod(
        context, [ready = std::move(ready), prepared = std::move(prepared)] { ready(prepared); }, Qt::QueuedConnection);
  });
}

std::optional<std::string> QtClipboard::write(const Prepared& prepared) {
  const auto& entry = static_cast<const PreparedEntry&>(prepared);
  QClipboard* clipboard = QGuiApplication::clipboard();
  auto* data = new EntryMimeData(entry.text, entry.png);
  // The clipboard takes the data over, whether or not the X server lets us own the selection. It may not:
  // Qt claims the selection with the time of the last X event it handled, and a claim older than the
  // selection's last change (an owner that left a moment ago) has no effect.
  clipboard->setMimeData(data, QClipboard::Clipboard);
  if (clipboard->mimeData(QClipboard::Clipboard) != data) return std::string(control::kClipboardWriteRefused);
  return std::nullopt;
}

}  // namespace velorine::app::ui
