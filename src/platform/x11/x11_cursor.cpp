#include "platform/x11/x11_cursor.h"

#include <png.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <vector>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {

base::Expected<std::unique_ptr<X11Cursor>, X11Error> X11Cursor::open(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection) return base::Unexpected{connection.error()};
  xcb_connection_t* c = (*connection)->get();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return base::Unexpected{X11Error::extension("the X server has no XFIXES extension")};
  auto version = waitReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  if (!version || version->major_version < 2) return base::Unexpected{X11Error::extension("the X server's XFIXES is too old")};
  // Without XInput 2 the place is asked for every time.
  std::optional<std::uint8_t> xinput;
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  if (input && input->present) {
    auto inputVersion = waitReply(c, xcb_input_xi_query_version_reply, xcb_input_xi_query_version(c, 2, 0));
    if (inputVersion && inputVersion->major_version >= 2) {
      struct {
        xcb_input_event_mask_t head;
        std::uint32_t mask;
      } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
      if (succeeded(c, xcb_input_xi_select_events_checked(c, (*connection)->root(), 1, &selection.head))) {
        xinput = input->major_opcode;
      }
    }
  }
  return std::unique_ptr<X11Cursor>(new X11Cursor(std::move(*connection), xinput));
}

std::optional<control::CursorImage> X11Cursor::current() {
  xcb_connection_t* c = x_->get();
  auto image = waitReply(c, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c));
  if (!image) return lastImage_;
  if (lastSerial_ == image->cursor_serial) return lastImage_;
  // Remembered before converting, so a picture that fails to convert is not tried again until it changes.
  lastSerial_ = image->cursor_serial;
  if (xcb_xfixes_get_cursor_image_cursor_image_length(image.get()) < image->width * image->height) return lastImage_;
  ++conversions_;
  auto png = encodeArgbPng(xcb_xfixes_get_cursor_image_cursor_image(image.get()), image->width, image->height);
  if (!png) return lastImage_;
  lastImage_ = control::CursorImage{std::move(*png), {static_cast<double>(image->xhot), static_cast<double>(image->yhot)},
                                    {static_cast<double>(image->width), static_cast<double>(image->height)}};
  return lastImage_;
}

bool X11Cursor::pointerMoved() {
  bool moved = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if ((event->response_type & 0x7F) == XCB_GE_GENERIC && xinput_ && generic->extension == *xinput_ &&
        generic->event_type == XCB_INPUT_RAW_MOTION) {
      moved = true;
    }
    std::free(event);
  }
  return moved;
}

std::optional<control::Point> X11Cursor::location() {
  constexpr auto kRequery = std::chrono::seconds(1);
  if (!x_->alive()) {
    lastLocation_.reset();
    return std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  const bool moved = pointerMoved();
  if (xinput_ && lastLocation_ && !moved && now - lastQuery_ < kRequery) return lastLocation_;
  lastQuery_ = now;
  const auto point = x_->pointer();
  if (!point) {
    lastLocation_.reset();
    return std::nullopt;
  }
  lastLocation_ = control::Point{static_cast<double>(point->x), static_cast<double>(point->y)};
  return lastLocation_;
}

std::optional<base::Bytes> encodeArgbPng(const std::uint32_t* pixels, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // Straight (not premultiplied) RGBA rows, as PNG stores them.
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * static_cast<std::size_t>(height); ++i) {
    const std::uint32_t argb = pixels[i];
    const std::uint32_t alpha = argb >> 24;
    const auto straight = [alpha](std::uint32_t channel) -> std::uint8_t {
      if (alpha == 0) return 0;
      return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
    };
    rows[i * 4] = straight((argb >> 16) & 0xFF);
    rows[i * 4 + 1] = straight((argb >> 8) & 0xFF);
    rows[i * 4 + 2] = straight(argb & 0xFF);
    rows[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rows.data(), 0, nullptr)) return std::nullopt;
  base::Bytes png(size);
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rows.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  png.resize(size);
  return png;
}

}  // namespace velorine::platform::x11
