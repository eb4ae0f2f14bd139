/*
 * Counts outstanding inhibitions as a set of cookies and sends the X server one suspend when the
 * set stops being empty and one resume when it empties again. connect checks the extension and its
 * version before an object exists, so later requests go to a server that knows them.
 */
#include "platform/x11_input/screen_saver_suspend.h"

#include <xcb/screensaver.h>

#include <utility>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform {

base::Expected<std::unique_ptr<XScreenSaverSuspender>, x11::X11Error> XScreenSaverSuspender::connect(
    const std::string& display) {
  auto x = x11::XcbConnection::open(display);
  if (!x) return base::Unexpected{x.error()};
  auto* conn = (*x)->get();
  const auto* extension = xcb_get_extension_data(conn, &xcb_screensaver_id);
  if (extension == nullptr || extension->present == 0) {
    return base::Unexpected{x11::X11Error::extension("the X server has no MIT-SCREEN-SAVER extension")};
  }
  // Suspend came with version 1.1.
  x11::XcbReply<xcb_screensaver_query_version_reply_t> version{
      xcb_screensaver_query_version_reply(conn, xcb_screensaver_query_version(conn, 1, 1), nullptr)};
  if (!version || version->server_major_version < 1 ||
      (version->server_major_version == 1 && version->server_minor_version < 1)) {
    return base::Unexpected{x11::X11Error::extension("the X server's MIT-SCREEN-SAVER cannot suspend")};
  }
  return std::unique_ptr<XScreenSaverSuspender>(new XScreenSaverSuspender(std::move(x).value()));
}

bool XScreenSaverSuspender::suspend(bool suspended) {
  // A one-way request: nothing waits for the server.
  xcb_screensaver_suspend(x_->get(), suspended ? 1 : 0);
  return x_->flush();
}

std::optional<std::uint32_t> XScreenSaverSuspender::inhibit(std::string_view /*reason*/) {
  // The request goes out before a cookie is made, so a failed flush leaves the set empty and the
  // next call tries again.
  if (held_.empty() && !suspend(true)) return std::nullopt;
  const std::uint32_t cookie = ++next_;
  held_.insert(cookie);
  return cookie;
}

void XScreenSaverSuspender::release(std::uint32_t cookie) {
  // An unknown cookie changes nothing. With 1 and 2 held, release(1) sends nothing and release(2)
  // resumes.
  if (held_.erase(cookie) == 0 || !held_.empty()) return;
  suspend(false);
}

}  // namespace velorine::platform
