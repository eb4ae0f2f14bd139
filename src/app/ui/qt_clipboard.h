#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QImage>
#include <QMetaObject>
#include <QObject>

#include "base/serial_queue.h"
#include "control/clipboard_sink.h"

namespace velorine::app::ui {

// The desktop clipboard the phone exchanges contents with: X11's CLIPBOARD selection (never the primary
// selection) through QClipboard. GUI thread, after the QGuiApplication.
//
// The change count grows with every change Qt announces for the clipboard: our own writes at once, another
// program taking the selection when its XFIXES notice arrives. Reading asks the owning program for its
// formats and then for one of them; Qt waits up to 5 s for each answer (and for each piece of a large one),
// with the GUI thread blocked. A program that lets that wait run out is not asked again until the clipboard
// changes: reads in between answer that the clipboard cannot be offered.
//
// The clipboard holds one entry, so the phone's items land as one (control::clipboardEntryFor): its texts
// joined, its first image offered as PNG and TIFF. That picture is decoded on a helper thread of the
// adapter's own ("dev.velorine.clipboard"), one write after another, and kept as PNG (the phone's bytes
// when they are a PNG that needs no turning), the TIFF made when a program first asks for it; the other
// pictures of the list are only looked at (their header). The GUI thread only sets the clipboard.
class QtClipboard final : public control::ClipboardSink {
 public:
  // A read that waits this long and gets nothing ran into Qt's timeout.
  static constexpr std::chrono::seconds kStalledRead{3};

  QtClipboard();
  ~QtClipboard() override;
  QtClipboard(const QtClipboard&) = delete;
  QtClipboard& operator=(const QtClipboard&) = delete;

  std::int64_t changeCount() const override { return *changes_; }
  std::optional<std::vector<protocol::ClipboardItem>> read() override;
  void prepare(std::vector<protocol::ClipboardItem> items, std::function<void(Preparation)> ready) override;
  std::optional<std::string> write(const Prepared& prepared) override;

 private:
  // Shared with Qt's connection, which may outlive the adapter: the server that holds it may be let go of
  // on another thread while the GUI thread is announcing a change.
  std::shared_ptr<std::atomic<std::int64_t>> changes_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::optional<std::int64_t> stalledAt_;  // the change count at which the owner stopped answering
  QMetaObject::Connection watch_;
  // Where prepare() answers: the GUI thread, while the adapter lives.
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();
  std::unique_ptr<base::SerialQueue> helper_ = std::make_unique<base::SerialQueue>("dev.velorine.clipboard");
};

// A decoded picture, with the format it came in (lower case, "png") and whether its orientation tag turned it.
struct Picture {
  QImage image;  // null when it could not be read
  QByteArray format;
  bool turned = false;
};
// Decodes a picture only when `allowed` lets its size through, read from its header before any pixel is
// decoded wherever the format allows, and turned upright by its orientation tag (a phone's photo). `format`
// names the decoder ("tiff"); empty: told by the content. Any thread.
Picture readPicture(const QByteArray& bytes, const char* format, bool (*allowed)(int width, int height));
// The same within control::clipboardImageSizeAllowed (what the computer offers the phone); a null image
// otherwise.
QImage decodeClipboardImage(const QByteArray& bytes, const char* format = "");
// The PNG encoding of an image; empty when it cannot be made.
QByteArray encodeImage(const QImage& image, const char* format = "PNG");

}  // namespace velorine::app::ui
