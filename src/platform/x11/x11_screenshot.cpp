/*
 * Takes a single picture from a display capture and turns it into a JPEG. takeScreenshot looks the
 * display up on the queue, builds a Shot as the capture's output and starts the driver; the first
 * complete picture goes through encodeJPEG, and its bytes become the answer. A start error, a
 * stopped capture, an empty encoding and the timeout all meet in Shot::finish, which lets just the
 * first outcome through and stops the driver.
 */
#include "platform/x11/x11_screenshot.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "platform/x11/x11_display_list.h"
#include "platform/x11/xcb_connection.h"

namespace velorine::platform::x11 {
namespace {

using Result = control::QuickControl::ScreenshotResult;
using Failure = control::QuickControl::ScreenshotFailure;

// libjpeg reports errors by calling a function that must not return; it jumps back to the encoder instead
// of ending the process.
struct JpegError {
  // Must stay the first member: libjpeg keeps a pointer to it, and jumpOnError casts that pointer
  // back to the whole JpegError.
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void jumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Waits for the capture's first picture and answers once, with it or with why there is none.
class Shot final : public streaming::CaptureOutput, public std::enable_shared_from_this<Shot> {
 public:
  Shot(std::shared_ptr<base::Executor> queue, int width, int height, std::function<void(Result)> done)
      : queue_(std::move(queue)), width_(width), height_(height), done_(std::move(done)) {}

  void start(std::shared_ptr<streaming::DisplayCaptureDriver> driver, const streaming::CaptureConfiguration& config) {
    driver_ = std::move(driver);
    // The timer's task holds a strong reference, so the shot lives while it waits even if nothing
    // else owns it. The start callback below holds a weak one and so does not prolong its life.
    timeout_ = queue_->postAfter(kScreenshotWait, [self = shared_from_this()] { self->finish(Failure::failed); });
    driver_->start(config, [weak = weak_from_this(), queue = queue_](std::optional<streaming::StreamerError> error) {
      // A successful start answers nothing yet; the shot goes on waiting for a picture or the
      // timeout.
      if (!error) return;
      queue->post([weak] {
        if (auto self = weak.lock()) self->finish(Failure::failed);
      });
    });
  }

  void captureDidOutputScreen(streaming::ScreenSample sample) override {
    // Once answered, done_ is null, so pictures that still arrive before the driver stops are not
    // encoded.
    if (!done_ || sample.status != streaming::FrameStatus::complete || !sample.picture) return;
    auto jpeg = encodeJPEG(*sample.picture, width_, height_, 90);
    if (jpeg.empty()) return finish(Failure::failed);
    finish(std::move(jpeg));
  }

  void captureDidStop(streaming::StreamerError) override {
    queue_->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(Failure::failed);
    });
  }

 private:
  void finish(Result result) {
    // Emptying done_ before anything else makes a second call return at once, even one made from
    // inside stop or done.
    auto done = std::exchange(done_, nullptr);
    if (!done) return;
    timeout_.cancel();
    // The stop callback holds the driver, which keeps it alive until the stop has been answered.
    if (auto driver = std::exchange(driver_, nullptr)) driver->stop([driver](std::optional<streaming::StreamerError>) {});
    done(std::move(result));
  }

  std::shared_ptr<base::Executor> queue_;
  int width_;
  int height_;
  std::function<void(Result)> done_;
  std::shared_ptr<streaming::DisplayCaptureDriver> driver_;
  base::Timer timeout_;
};

}  // namespace

base::Bytes encodeJPEG(const streaming::PixelBuffer& picture, int width, int height, int quality) {
  // The inner max keeps the upper bound at 1 or more, as clamp is undefined when it lies below the
  // lower one; an empty picture is then turned away below.
  width = std::clamp(width, 1, std::max(picture.width, 1));
  height = std::clamp(height, 1, std::max(picture.height, 1));
  if (picture.width <= 0 || picture.height <= 0 || !picture.data) return {};

  // Area averaging: each output pixel is the mean of the input pixels its square covers.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * 3 * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Shrinking 1080 rows to 720, y = 1 gives top 1 and bottom 3, so input rows 1 and 2 are
    // averaged, while y = 0 takes row 0 alone. The products are 64-bit so that large pictures do
    // not overflow. As the output is never larger than the input, each square holds at least one
    // pixel and count is not zero.
    const int top = static_cast<int>(static_cast<std::int64_t>(y) * picture.height / height);
    const int bottom = std::max(top + 1, static_cast<int>(static_cast<std::int64_t>(y + 1) * picture.height / height));
    for (int x = 0; x < width; ++x) {
      const int left = static_cast<int>(static_cast<std::int64_t>(x) * picture.width / width);
      const int right = std::max(left + 1, static_cast<int>(static_cast<std::int64_t>(x + 1) * picture.width / width));
      std::uint64_t sum[3] = {0, 0, 0};
      for (int sy = top; sy < bottom; ++sy) {
        const std::uint8_t* pixel = picture.data + sy * picture.stride + left * streaming::PixelBuffer::kBytesPerPixel;
        for (int sx = left; sx < right; ++sx, pixel += streaming::PixelBuffer::kBytesPerPixel) {
          sum[0] += pixel[2];  // BGRA in, RGB out
          sum[1] += pixel[1];
          sum[2] += pixel[0];
        }
      }
      const auto count = static_cast<std::uint64_t>(bottom - top) * static_cast<std::uint64_t>(right - left);
      std::uint8_t* out = &rows[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(sum[c] / count);
    }
  }

  jpeg_compress_struct info{};
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jumpOnError;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // An error in any libjpeg call below lands here with 1. No object with a destructor may be
  // created between this point and the last of those calls, since longjmp would skip its
  // destructor; rows is therefore filled before, and jpeg made after.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Needs in_color_space set already, and has to precede jpeg_set_quality, whose tables it would
  // otherwise overwrite.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = &rows[static_cast<std::size_t>(info.next_scanline) * static_cast<std::size_t>(width) * 3];
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // libjpeg allocated the buffer with malloc and leaves it to the caller, so the bytes are copied
  // out and it is freed.
  base::Bytes jpeg(buffer, buffer + size);
  std::free(buffer);
  return jpeg;
}

void takeScreenshot(const std::string& display, std::uint32_t displayID, streaming::DisplayCaptureFactory capture,
                    std::shared_ptr<base::Executor> queue, std::function<void(Result)> done) {
  queue->post([display, displayID, capture = std::move(capture), queue, done = std::move(done)]() mutable {
    auto x = XcbConnection::open(display);
    if (!x) return done(Failure::failed);
    auto displays = readDisplays(**x);
    if (!displays) return done(Failure::failed);
    const streaming::DisplayDescription* found = nullptr;
    for (const auto& d : *displays) {
      if (d.id == displayID) found = &d;
    }
    if (!found) return done(Failure::displayGone);
    const auto [width, height] = control::screenshotSize(found->bounds.width, found->bounds.height);
    streaming::CaptureConfiguration config;
    // The capture runs at the display's full size; the reduction to width and height happens in
    // encodeJPEG.
    config.width = static_cast<int>(found->bounds.width);
    config.height = static_cast<int>(found->bounds.height);
    config.frameRate = 30;
    config.queueDepth = 2;
    // Relative to the display and not the desktop: a monitor whose bounds start at x = 1920 still
    // gets an origin of 0, 0.
    config.sourceRect = {0, 0, found->bounds.width, found->bounds.height};
    // done is moved only here, after the last early return that needs it. The shot must exist
    // before the driver, which takes it as its output, and must be owned by a shared_ptr before
    // start calls shared_from_this.
    auto shot = std::make_shared<Shot>(queue, width, height, std::move(done));
    auto driver = capture(found->info(), shot, queue);
    shot->start(std::move(driver), config);
  });
}

}  // namespace velorine::platform::x11
