#include "platform/x11_input/display_sleep.h"

#include <xcb/dpms.h>

#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {

bool turnDisplaysOff(const std::string& display) {
  const auto x = x11::XcbConnection::open(display);
  if (!x) return false;
  auto* conn = (*x)->get();
  const auto* dpms = xcb_get_extension_data(conn, &xcb_dpms_id);
  if (dpms == nullptr || dpms->present == 0) return false;
  x11::XcbReply<xcb_dpms_capable_reply_t> capable{xcb_dpms_capable_reply(conn, xcb_dpms_capable(conn), nullptr)};
  if (!capable || capable->capable == 0) return false;
  // Force-level is refused while DPMS is disabled, so enable it first (a desktop that disabled it gets its
  // timeouts back only as they were set; we change nothing else).
  x11::XcbReply<xcb_generic_error_t> enableError{xcb_request_check(conn, xcb_dpms_enable_checked(conn))};
  if (enableError) return false;
  x11::XcbReply<xcb_generic_error_t> forceError{
      xcb_request_check(conn, xcb_dpms_force_level_checked(conn, XCB_DPMS_DPMS_MODE_OFF))};
  return !forceError;
}

}  // namespace velorine::platform
