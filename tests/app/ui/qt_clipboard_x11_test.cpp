// The clipboard the phone exchanges contents with, on a real X server, against another X client (xclip):
// what the phone writes is what the other program pastes, what the other program copies is what the phone
// reads, within the limits on pictures, and a write that fails leaves the other program's clipboard alone.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/clipboard_x11_support.h"
#include "app/ui/qt_clipboard.h"
#include "control/clipboard_content.h"

namespace velorine::app::ui {
namespace {

using namespace std::chrono_literals;
using protocol::ClipboardImage;
using protocol::ClipboardItem;
using protocol::ClipboardText;
using Items = std::vector<ClipboardItem>;

using namespace clipboard_testing;

class QtClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    VELORINE_CLIPBOARD_DESKTOP_OR_SKIP();
    clipboard_ = std::make_unique<QtClipboard>();
    other_ = std::make_unique<OtherProgram>();
  }
  void TearDown() override {
    other_.reset();
    clipboard_.reset();
  }

  std::string display() const { return OtherProgram::display(); }
  void otherCopies(const std::string& type, const QByteArray& data) {
    ASSERT_TRUE(other_->copies(type, data)) << "the other program copied";
  }
  std::optional<QByteArray> otherPastes(const std::string& type) { return other_->pastes(type); }

  std::unique_ptr<QtClipboard> clipboard_;
  std::unique_ptr<OtherProgram> other_;
};

TEST_F(QtClipboardX11Test, WhatThePhoneWritesIsWhatAnotherProgramPastes) {
  const QByteArray png = encodeImage(picture());
  const auto before = clipboard_->changeCount();
  ASSERT_EQ(writeNow(*clipboard_, {ClipboardText{"ağaç"}, ClipboardImage{toBytes(png)}, ClipboardText{"ikinci"}}),
            std::nullopt);
  const auto written = clipboard_->changeCount();
  EXPECT_GT(written, before) << "our own write counts as a change at once";

  EXPECT_EQ(otherPastes("UTF8_STRING"), QByteArray("ağaç\nikinci"));
  const auto pastedPng = otherPastes("image/png");
  ASSERT_TRUE(pastedPng);
  EXPECT_TRUE(samePixels(QImage::fromData(*pastedPng, "PNG"), picture()));
  const auto pastedTiff = otherPastes("image/tiff");
  ASSERT_TRUE(pastedTiff);
  EXPECT_TRUE(samePixels(QImage::fromData(*pastedTiff, "TIFF"), picture()));

  settle();
  EXPECT_EQ(clipboard_->changeCount(), written) << "the X server's notice of our own ownership is no second change";
  // Read back, our own entry gives its picture first, as PNG.
  const auto items = clipboard_->read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto* image = std::get_if<ClipboardImage>(&items->front());
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(samePixels(QImage::fromData(toQt(image->value), "PNG"), picture()));
}

TEST_F(QtClipboardX11Test, WhatAnotherProgramCopiesIsReadOncePerCopy) {
  otherCopies("UTF8_STRING", QByteArray("merhaba dünya"));
  const auto afterText = clipboard_->changeCount();
  EXPECT_EQ(clipboard_->read(), std::optional<Items>(Items{ClipboardText{"merhaba dünya"}}));
  settle();
  EXPECT_EQ(clipboard_->changeCount(), afterText) << "reading is no change";

  // A PNG comes as its bytes, unchanged.
  const QByteArray png = encodeImage(picture(5, 2));
  otherCopies("image/png", png);
  EXPECT_EQ(clipboard_->changeCount(), afterText + 1);
  EXPECT_EQ(clipboard_->read(), std::optional<Items>(Items{ClipboardImage{toBytes(png)}}));

  // A TIFF comes as PNG.
  otherCopies("image/tiff", encodeImage(picture(6, 6), "TIFF"));
  const auto items = clipboard_->read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& converted = std::get<ClipboardImage>(items->front()).value;
  EXPECT_TRUE(samePixels(QImage::fromData(toQt(converted), "PNG"), picture(6, 6)));

  // A format the exchange does not carry is skipped: the clipboard then offers nothing.
  otherCopies("text/html", QByteArray("<b>x</b>"));
  EXPECT_EQ(clipboard_->read(), std::optional<Items>(Items{}));
}

TEST_F(QtClipboardX11Test, TiffsAreConvertedUpTo8192PixelsASide) {
  struct Case {
    int width, height;
    bool read;
  } cases[] = {{8192, 8192, true}, {8193, 1, false}, {1, 8193, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // One bit a pixel keeps the largest one small to hand over and to decode.
    QImage image(c.width, c.height, QImage::Format_Mono);
    image.fill(1);
    const QByteArray tiff = encodeImage(image, "TIFF");
    ASSERT_FALSE(tiff.isEmpty());
    otherCopies("image/tiff", tiff);
    const auto items = clipboard_->read();
    ASSERT_EQ(items.has_value(), c.read);
    if (!items) continue;
    ASSERT_EQ(items->size(), 1u);
    const QImage converted = QImage::fromData(toQt(std::get<ClipboardImage>(items->front()).value), "PNG");
    EXPECT_EQ(converted.size(), QSize(c.width, c.height));
  }
}

// What the phone writes may have any shape within the pixels of 8192 x 8192 (a long screenshot, a
// panorama): what the other program pastes is that picture.
TEST_F(QtClipboardX11Test, PicturesFromThePhoneAreWrittenWithinThePixelsOf8192By8192) {
  struct Case {
    int width, height;
    bool written;
  } cases[] = {{8192, 1, true},     {1, 8192, true},    {8193, 1, true},
               {1, 8193, true},     {1170, 20000, true}, {40000, 300, true},
               {8193, 8192, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // One colour, a stripe on the left: small to encode and to hand over, and its place is checked.
    QImage image(c.width, c.height, QImage::Format_RGB32);
    image.fill(qRgb(20, 120, 220));
    for (int y = 0; y < c.height; y += std::max(1, c.height / 64)) image.setPixel(0, y, qRgb(250, 10, 10));
    const QByteArray png = encodeImage(image);
    ASSERT_FALSE(png.isEmpty());
    const auto result = writeNow(*clipboard_, {ClipboardImage{toBytes(png)}});
    if (!c.written) {
      EXPECT_EQ(result, std::string(control::kClipboardImageUnreadable));
      continue;
    }
    ASSERT_EQ(result, std::nullopt);
    const auto pasted = otherPastes("image/png");
    ASSERT_TRUE(pasted);
    EXPECT_TRUE(samePixels(QImage::fromData(*pasted, "PNG"), image));
  }
}

TEST_F(QtClipboardX11Test, AWriteWithAnImageThatDoesNotDecodeLeavesTheClipboardAlone) {
  otherCopies("UTF8_STRING", QByteArray("keep me"));
  const auto before = clipboard_->changeCount();
  const base::Bytes notAnImage = base::toBytes("\x89PNG\r\n\x1a\nnot really");
  struct Case {
    const char* name;
    Items items;
  } cases[] = {
      {"garbage after a good text and image",
       {ClipboardText{"new"}, ClipboardImage{toBytes(encodeImage(picture()))}, ClipboardImage{notAnImage}}},
      {"no bytes at all", {ClipboardImage{}}},
      {"a second picture that only looks like one", {ClipboardImage{toBytes(encodeImage(picture()))}, ClipboardImage{notAnImage}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeNow(*clipboard_, c.items), std::string(control::kClipboardImageUnreadable));
  }
  settle();
  EXPECT_EQ(clipboard_->changeCount(), before);
  EXPECT_EQ(otherPastes("UTF8_STRING"), QByteArray("keep me"));
  EXPECT_EQ(clipboard_->read(), std::optional<Items>(Items{ClipboardText{"keep me"}}));
}

TEST_F(QtClipboardX11Test, AProgramThatDoesNotAnswerIsAskedOncePerChange) {
  // A client that takes the clipboard and never answers a request for it.
  xcb_connection_t* silent = xcb_connect(display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(silent), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(silent)).data;
  const xcb_window_t window = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    screen->root_visual, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  ASSERT_NE(atom, nullptr);
  const auto before = clipboard_->changeCount();
  xcb_set_selection_owner(silent, window, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  xcb_flush(silent);
  ASSERT_TRUE(pumpUntil([&] { return clipboard_->changeCount() != before; }));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(clipboard_->read(), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, QtClipboard::kStalledRead) << "Qt waited for it";
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(clipboard_->read(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "and is not asked again for the same copy";

  // A new copy is read again. The silent program leaving empties the clipboard, a change of its own.
  const auto stalled = clipboard_->changeCount();
  xcb_disconnect(silent);
  ASSERT_TRUE(pumpUntil([&] { return clipboard_->changeCount() != stalled; }));
  otherCopies("UTF8_STRING", QByteArray("back"));
  EXPECT_EQ(clipboard_->read(), std::optional<Items>(Items{ClipboardText{"back"}}));
}

}  // namespace
}  // namespace velorine::app::ui
