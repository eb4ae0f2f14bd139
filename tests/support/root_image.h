#pragma once

// The screen as the room sees it: what the X server shows on the root window, read back with GetImage.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace velorine::testing {

// Whether the rectangle of the root window shows nothing but black (24-bit depth, 4 bytes a pixel).
inline bool rootAreaBlack(xcb_connection_t* c, xcb_window_t root, int x, int y, int width, int height) {
  auto* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                       static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0xFFFFFFFF),
      nullptr);
  if (image == nullptr) return false;
  const std::uint8_t* p = xcb_get_image_data(image);
  const int length = xcb_get_image_data_length(image);
  bool black = length >= width * height * 4;
  for (int i = 0; black && i < length; i += 4) black = (p[i] | p[i + 1] | p[i + 2]) == 0;
  std::free(image);
  return black;
}

}  // namespace velorine::testing
