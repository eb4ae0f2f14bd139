#include "platform/x11/screen_capture_probe.h"

#include "platform/x11/window_stack.h"
#include "platform/x11/xcb_reply.h"
#include "platform/x11/x11_display_list.h"

namespace velorine::platform::x11 {

std::optional<X11Error> screenCaptureProblem(const XcbConnection& x) {
  if (!x.alive()) return X11Error::connection("the connection to the X server is broken");
  if (auto displays = readDisplays(x); !displays) return std::move(displays.error());
  WindowStack stack(x.get(), x.root());
  if (!stack.refresh()) return stack.error();
  return std::nullopt;
}

bool ScreenCapturePermission::granted() {
  // Nothing is selected on this connection: a read finds only whether the server closed it.
  while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(x_->get())}) {
  }
  if (!x_->alive()) return false;
  if (!worked_) worked_ = !screenCaptureProblem(*x_);
  return worked_;
}

}  // namespace velorine::platform::x11
