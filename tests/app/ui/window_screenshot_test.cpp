// The window as a person sees it on a real X server: its QR code, read off the screen, pairs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include "app/host_model_fixture.h"
#include "app/ui/host_window.h"
#include "app/ui/qt_test_application.h"
#include "app/ui/settings_window.h"
#include "support/qr_decode.h"
#include "support/xvfb.h"

namespace velorine::app::ui {
namespace {

// The picture as 8-bit grey rows without padding, as a scanner takes it.
GreyImage greyOf(const QImage& picture) {
  const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
  GreyImage image{grey.width(), grey.height(), {}};
  image.pixels.resize(static_cast<std::size_t>(grey.width()) * grey.height());
  for (int y = 0; y < grey.height(); ++y) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * grey.width(), grey.constScanLine(y),
                static_cast<std::size_t>(grey.width()));
  }
  return image;
}

class WindowScreenshotTest : public app::testing::HostModelFixture {
 protected:
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb_);
    application_ = makeQtX11Application(xvfb_->display());
    HostModelFixture::SetUp();
  }

  void TearDown() override {
    if (model) onMain([&] { model.reset(); });
    application_.reset();
  }

  std::unique_ptr<velorine::testing::Xvfb> xvfb_;
  std::unique_ptr<QApplication> application_;
};

TEST_F(WindowScreenshotTest, TheQrCodeOnTheScreenDecodesToThePairingLink) {
  create();
  run();
  SettingsWindow window;
  onMain([&] { buildSettingsWindow(*model, window, nullptr, {}); });
  window.move(0, 0);
  onMain([&] { window.show(); });
  const std::string link = model->pairing().link();

  // The X server draws the window some time after show(): grab the screen until the code reads, within a bound.
  std::optional<std::string> read;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!read && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!screen.isNull()) read = velorine::testing::decodeQr(greyOf(screen.toImage()));
  }
  ASSERT_TRUE(read) << "no QR code could be read from the X screen";
  EXPECT_EQ(*read, link);
}

}  // namespace
}  // namespace velorine::app::ui
