#include "platform/x11_input/xinput_local_guard.h"

#include "platform/x11_input/xinput_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "control/local_use.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform {
namespace {


// What a grabbed device delivers to us: keys, buttons (scroll steps are buttons), motion and touches.
constexpr std::uint32_t kGrabMask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE |
                                    XCB_INPUT_XI_EVENT_MASK_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_BUTTON_RELEASE |
                                    XCB_INPUT_XI_EVENT_MASK_MOTION | XCB_INPUT_XI_EVENT_MASK_TOUCH_BEGIN |
                                    XCB_INPUT_XI_EVENT_MASK_TOUCH_UPDATE | XCB_INPUT_XI_EVENT_MASK_TOUCH_END;

// And, from XInput 2.4 on, a touchpad's pinches and swipes, which a server of that version sends instead of
// motion and buttons. The mask is a bit per event type, and these run up to type 32: a second word. An older
// server refuses bits past its last event type, so they are asked for only from one that has them.
constexpr std::uint64_t bit(int type) { return std::uint64_t{1} << type; }
constexpr std::uint64_t kGestureMask = bit(XCB_INPUT_GESTURE_PINCH_BEGIN) | bit(XCB_INPUT_GESTURE_PINCH_UPDATE) |
                                       bit(XCB_INPUT_GESTURE_PINCH_END) | bit(XCB_INPUT_GESTURE_SWIPE_BEGIN) |
                                       bit(XCB_INPUT_GESTURE_SWIPE_UPDATE) | bit(XCB_INPUT_GESTURE_SWIPE_END);
constexpr int kGestureMinor = 4;

}  // namespace

struct XInputLocalGuard::Impl {
  std::unique_ptr<x11::XcbConnection> x;
  std::uint8_t opcode = 0;
  bool gestures = false;  // the server speaks XInput 2.4
  xcb_atom_t xtestProperty = XCB_NONE;
  base::UniqueFd wake;  // eventfd: the reader thread's signal to end
  std::thread reader;

  mutable std::mutex mutex;  // guards the fields below; onLocalUse is called outside it
  control::LocalUseClassifier classifier;
  std::function<void()> onLocalUse;
  std::vector<int> grabbed;

  // Reader thread only: each device's last valuator 0 and 1, from which pointer travel is measured.
  DevicePositions positions;

  bool isXTest(const xcb_input_xi_device_info_t& device) {
    if (xtestProperty != XCB_NONE) {
      auto property = x11::waitReply(
          x->get(), xcb_input_xi_get_property_reply,
          xcb_input_xi_get_property(x->get(), device.deviceid, 0, xtestProperty, XCB_ATOM_ANY, 0, 1));
      if (property && property->type != XCB_NONE) return true;
    }
    // A server without the property still names them after their master.
    const std::string_view name(xcb_input_xi_device_info_name(&device),
                                static_cast<std::size_t>(xcb_input_xi_device_info_name_length(&device)));
    return name.find("XTEST") != std::string_view::npos;
  }

  // Grabs every physical slave not held yet; false when one of them could not be taken.
  bool grabNewDevices() {
    auto devices = x11::waitReply(x->get(), xcb_input_xi_query_device_reply,
                                  xcb_input_xi_query_device(x->get(), XCB_INPUT_DEVICE_ALL));
    if (!devices) return false;
    bool all = true;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      const auto& device = *it.data;
      if (device.type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && device.type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD &&
          device.type != XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE) {
        continue;
      }
      if (!device.enabled) continue;
      {
        std::lock_guard lock(mutex);
        if (std::find(grabbed.begin(), grabbed.end(), device.deviceid) != grabbed.end()) continue;
      }
      if (isXTest(device)) continue;
      const std::uint64_t events = kGrabMask | (gestures ? kGestureMask : 0);
      const std::uint32_t mask[2] = {static_cast<std::uint32_t>(events), static_cast<std::uint32_t>(events >> 32)};
      auto grab = x11::waitReply(
          x->get(), xcb_input_xi_grab_device_reply,
          xcb_input_xi_grab_device(x->get(), x->root(), XCB_CURRENT_TIME, XCB_NONE, device.deviceid,
                                   XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC,
                                   XCB_INPUT_GRAB_OWNER_NO_OWNER, gestures ? 2 : 1, mask));
      if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS) {
        all = false;
        continue;
      }
      std::lock_guard lock(mutex);
      grabbed.push_back(device.deviceid);
    }
    x->flush();
    return all;
  }

  // A device unplugged or disabled loses its grab; when it comes back it is grabbed again.
  void forgetGoneDevices(const xcb_input_hierarchy_event_t& event) {
    auto* hierarchy = const_cast<xcb_input_hierarchy_event_t*>(&event);
    const xcb_input_hierarchy_info_t* infos = xcb_input_hierarchy_infos(hierarchy);
    const int count = xcb_input_hierarchy_infos_length(hierarchy);
    std::lock_guard lock(mutex);
    for (int i = 0; i < count; ++i) {
      if ((infos[i].flags & (XCB_INPUT_HIERARCHY_MASK_SLAVE_REMOVED | XCB_INPUT_HIERARCHY_MASK_DEVICE_DISABLED)) == 0) {
        continue;
      }
      std::erase(grabbed, static_cast<int>(infos[i].deviceid));
      positions.erase(infos[i].deviceid);
    }
  }

  void handle(xcb_generic_event_t* event) {
    if ((event->response_type & 0x7F) != XCB_GE_GENERIC) return;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension != opcode) return;
    if (generic->event_type == XCB_INPUT_HIERARCHY) {
      forgetGoneDevices(*reinterpret_cast<const xcb_input_hierarchy_event_t*>(event));
      // A keyboard or mouse plugged in now is held like the others; one we cannot take is use we cannot
      // see, so it counts as local use.
      if (!grabNewDevices()) report(control::LocalInputEvent{});
      return;
    }
    if (auto local = localInputEvent(*generic, positions)) report(*local);
  }

  void report(const control::LocalInputEvent& event) {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex);
      if (classifier.classify(event, base::Clock::now()) == control::LocalUseClassifier::Decision::report) {
        call = onLocalUse;
      }
    }
    if (call) call();
  }

  void read() {
    const int fd = xcb_get_file_descriptor(x->get());
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(x->get())) {
        handle(event);
        std::free(event);
      }
      if (!x->alive()) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }
};

XInputLocalGuard::XInputLocalGuard(std::string display) : display_(std::move(display)) {}

XInputLocalGuard::~XInputLocalGuard() { stop(); }

bool XInputLocalGuard::start(std::function<void()> onLocalUse) {
  stop();
  auto impl = std::make_unique<Impl>();
  auto x = x11::XcbConnection::open(display_);
  if (!x) return false;
  impl->x = std::move(x).value();
  xcb_connection_t* c = impl->x->get();
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
  if (extension == nullptr || extension->present == 0) return false;
  impl->opcode = extension->major_opcode;
  // The server answers with the lower of its version and ours, and sends gestures only to a client that
  // said it knows them.
  auto version =
      x11::waitReply(c, xcb_input_xi_query_version_reply, xcb_input_xi_query_version(c, 2, kGestureMinor));
  if (!version || (version->major_version < 2)) return false;
  impl->gestures = version->major_version > 2 || version->minor_version >= kGestureMinor;
  constexpr std::string_view kXTestProperty = "XTEST Device";
  auto atom = x11::waitReply(
      c, xcb_intern_atom_reply,
      xcb_intern_atom(c, 1, static_cast<std::uint16_t>(kXTestProperty.size()), kXTestProperty.data()));
  if (atom) impl->xtestProperty = atom->atom;

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } hierarchy{{XCB_INPUT_DEVICE_ALL, 1}, XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
  xcb_input_xi_select_events(c, impl->x->root(), 1, &hierarchy.head);
  {
    std::lock_guard lock(impl->mutex);
    impl->classifier.start();
    impl->onLocalUse = std::move(onLocalUse);
  }
  // Every device or none: a keyboard left to the desktop would type under the curtain unseen.
  if (!impl->grabNewDevices()) return false;
  impl->wake = base::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return false;
  impl->reader = std::thread([self = impl.get()] { self->read(); });
  impl_ = std::move(impl);
  return true;
}

void XInputLocalGuard::stop() {
  if (!impl_) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(impl_->wake.get(), &one, sizeof one);
  impl_->reader.join();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->classifier.stop();
    impl_->onLocalUse = nullptr;
    for (const int device : impl_->grabbed) {
      xcb_input_xi_ungrab_device(impl_->x->get(), XCB_CURRENT_TIME, static_cast<xcb_input_device_id_t>(device));
    }
  }
  // Closing the connection would give them back as well; this only makes it certain before we return.
  x11::waitReply(impl_->x->get(), xcb_get_input_focus_reply, xcb_get_input_focus(impl_->x->get()));
  impl_.reset();
}

void XInputLocalGuard::rearm() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->classifier.rearm();
}

std::vector<int> XInputLocalGuard::grabbedDevices() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mutex);
  return impl_->grabbed;
}

}  // namespace velorine::platform

namespace velorine::platform {

std::optional<control::LocalInputEvent> localInputEvent(const xcb_ge_generic_event_t& event,
                                                         DevicePositions& positions) {
  switch (event.event_type) {
    case XCB_INPUT_KEY_PRESS:
    case XCB_INPUT_KEY_RELEASE:
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
    case XCB_INPUT_TOUCH_BEGIN:
    case XCB_INPUT_TOUCH_UPDATE:
    case XCB_INPUT_TOUCH_END:
    case XCB_INPUT_GESTURE_PINCH_BEGIN:
    case XCB_INPUT_GESTURE_PINCH_UPDATE:
    case XCB_INPUT_GESTURE_PINCH_END:
    case XCB_INPUT_GESTURE_SWIPE_BEGIN:
    case XCB_INPUT_GESTURE_SWIPE_UPDATE:
    case XCB_INPUT_GESTURE_SWIPE_END:
      return control::LocalInputEvent{control::LocalInputEvent::Kind::other, 0, 0};
    case XCB_INPUT_MOTION: {
      auto* motion = const_cast<xcb_input_motion_event_t*>(reinterpret_cast<const xcb_input_motion_event_t*>(&event));
      const std::uint32_t* mask = xcb_input_button_press_valuator_mask(motion);
      const xcb_input_fp3232_t* values = xcb_input_button_press_axisvalues(motion);
      const int valueCount = xcb_input_button_press_axisvalues_length(motion);
      // Valuators come in the order of the mask's bits; 0 and 1 are the pointer's x and y, absolute in the
      // device's space, so travel is the change since the device's previous event.
      std::optional<double> axis[2];
      int index = 0;
      for (int bit = 0; bit < 2 && motion->valuators_len > 0; ++bit) {
        if ((mask[0] & (1u << bit)) == 0) continue;
        if (index >= valueCount) break;
        axis[bit] = static_cast<double>(values[index].integral) + static_cast<double>(values[index].frac) / 4294967296.0;
        ++index;
      }
      auto& last = positions[motion->sourceid];
      double dx = 0;
      double dy = 0;
      if (axis[0] && last.first) dx = *axis[0] - *last.first;
      if (axis[1] && last.second) dy = *axis[1] - *last.second;
      if (axis[0]) last.first = axis[0];
      if (axis[1]) last.second = axis[1];
      return control::LocalInputEvent{control::LocalInputEvent::Kind::motion, dx, dy};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace velorine::platform
