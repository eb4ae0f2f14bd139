#pragma once

// Reading a QR code back as a phone's scanner would (zbar): a test-only dependency, linked by the tests
// that include this.

#include <zbar.h>

#include <optional>
#include <string>

#include "app/qr_image.h"

namespace velorine::testing {

// What a phone's scanner reads from the picture (zbar), or none.
inline std::optional<std::string> decodeQr(const app::GreyImage& image) {
  using namespace zbar;  // the C interface, which zbar.h wraps in its namespace for C++
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_t* frame = zbar_image_create();
  zbar_image_set_format(frame, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(frame, static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
  zbar_image_set_data(frame, image.pixels.data(), image.pixels.size(), nullptr);
  std::optional<std::string> text;
  if (zbar_scan_image(scanner, frame) > 0) {
    const zbar_symbol_t* symbol = zbar_image_first_symbol(frame);
    text.emplace(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(frame);
  zbar_image_scanner_destroy(scanner);
  return text;
}

}  // namespace velorine::testing
