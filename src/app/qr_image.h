#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velorine::app {

// An 8-bit grey picture, rows top to bottom without padding: 0 is black, 255 white.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height bytes

  bool operator==(const GreyImage&) const = default;
};

// The number of light modules around the code that scanners need to find it.
inline constexpr int kQrQuietZoneModules = 4;

// The QR code of `text` (its UTF-8 bytes in byte mode, error correction level M), each module `scale`
// pixels square, with a quiet zone of 4 modules. None when the text does not fit in a QR code or the scale
// is not positive. The same text and scale give the same pixels every time. Any thread.
std::optional<GreyImage> makeQRImage(std::string_view text, int scale);

}  // namespace velorine::app
