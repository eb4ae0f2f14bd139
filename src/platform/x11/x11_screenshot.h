#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/executor.h"
#include "control/quick_control.h"
#include "streaming/display_capture_driver.h"
#include "streaming/pixel_buffer.h"

namespace velorine::platform::x11 {

// One picture of a display taken through the display capture, so that the program's own windows are left
// out exactly as they are from the stream, cut to the screenshot size and encoded as JPEG at quality 90.
//
// Everything runs on `queue` (the display lookup, the wait for the first picture, the encoding); `done` is
// called there once. A display that is not (or no longer) listed answers displayGone; a capture that fails
// or gives no picture within kScreenshotWait answers failed.
void takeScreenshot(const std::string& display, std::uint32_t displayID, streaming::DisplayCaptureFactory capture,
                    std::shared_ptr<base::Executor> queue,
                    std::function<void(control::QuickControl::ScreenshotResult)> done);

inline constexpr auto kScreenshotWait = std::chrono::seconds(5);

// A BGRA picture shrunk by area averaging to `width` x `height` (no larger than it) and encoded as JPEG at
// `quality`; empty when the encoder fails.
base::Bytes encodeJPEG(const streaming::PixelBuffer& picture, int width, int height, int quality);

}  // namespace velorine::platform::x11
