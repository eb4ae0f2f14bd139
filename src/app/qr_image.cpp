#include "app/qr_image.h"

#include <qrencode.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace velorine::app {
namespace {

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<GreyImage> makeQRImage(std::string_view text, int scale) {
  if (scale <= 0 || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // Version 0 lets the library take the smallest version the data fits in.
  const std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
      static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;

  const int modules = code->width + 2 * kQrQuietZoneModules;
  if (modules > std::numeric_limits<int>::max() / scale) return std::nullopt;
  GreyImage image;
  image.width = image.height = modules * scale;
  image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 255);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each module's byte says dark; the other bits describe what the module is part of.
      if ((code->data[y * code->width + x] & 1) == 0) continue;
      const auto left = static_cast<std::size_t>((x + kQrQuietZoneModules) * scale);
      for (int row = 0; row < scale; ++row) {
        const auto top = static_cast<std::size_t>((y + kQrQuietZoneModules) * scale + row);
        std::fill_n(image.pixels.begin() + static_cast<std::ptrdiff_t>(top * static_cast<std::size_t>(image.width) + left),
                    scale, std::uint8_t{0});
      }
    }
  }
  return image;
}

}  // namespace velorine::app
