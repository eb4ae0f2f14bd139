#include "platform/x11/x11_cursor.h"

#include <png.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {

// The thread that hears the pointer move and its image change while the cursor is followed, on a
// connection of its own. What it selects follows `following`: nothing while nobody follows, so the local
// user's mouse wakes nothing of ours then.
class X11Cursor::Watcher {
 public:
  Watcher(std::unique_ptr<XcbConnection> x, std::uint8_t xinput, std::uint8_t xfixesEvents)
      : x_(std::move(x)), xinput_(xinput), cursorNotify_(xfixesEvents + XCB_XFIXES_CURSOR_NOTIFY) {}

  ~Watcher() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      poke();
      thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
  }

  bool start() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void follow(std::function<void(Change)> changed) {
    {
      std::lock_guard lock(mutex_);
      changed_ = std::move(changed);
    }
    // The place may have moved while nobody followed.
    moved_ = true;
    poke();
  }

  void stopFollowing() {
    {
      std::lock_guard lock(mutex_);
      changed_ = nullptr;
    }
    poke();
  }

  // Whether the pointer moved since the last call while followed (true when not followed).
  bool takeMoved() {
    std::lock_guard lock(mutex_);
    return !changed_ || moved_.exchange(false);
  }

 private:
  using Change = control::CursorProvider::Change;
  static constexpr auto kWarpCheck = std::chrono::seconds(1);
  static constexpr auto kMotionPause = std::chrono::microseconds(16'667);

  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  }

  // Selects raw motion and cursor changes on the root, or nothing; false once the connection broke.
  bool select(bool on) {
    xcb_connection_t* c = x_->get();
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION} : 0};
    xcb_input_xi_select_events(c, x_->root(), 1, &selection.head);
    xcb_xfixes_select_cursor_input(c, x_->root(), on ? XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR : 0);
    return x_->flush();
  }

  void announce(Change change) {
    std::lock_guard lock(mutex_);
    if (change == Change::moved) moved_ = true;
    if (changed_) changed_(change);
  }

  void run() {
    bool selected = false;
    std::optional<RootPoint> checked;  // the place at the last warp check
    auto nextCheck = std::chrono::steady_clock::now() + kWarpCheck;
    pollfd fds[2] = {{xcb_get_file_descriptor(x_->get()), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (x_->alive()) {
      bool following = false;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        following = changed_ != nullptr;
      }
      if (following != selected) {
        if (!select(following)) return;
        selected = following;
        checked = following ? x_->pointer() : std::nullopt;
        nextCheck = std::chrono::steady_clock::now() + kWarpCheck;
      }
      int timeout = -1;
      if (following) {
        const auto left = nextCheck - std::chrono::steady_clock::now();
        timeout = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      if (::poll(fds, 2, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
      }
      bool moved = false;
      bool image = false;
      while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(x_->get())}) {
        const auto type = event->response_type & 0x7F;
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event.get());
        if (type == XCB_GE_GENERIC && generic->extension == xinput_ && generic->event_type == XCB_INPUT_RAW_MOTION) {
          moved = true;
        } else if (type == cursorNotify_) {
          image = true;
        }
      }
      if (!following) continue;
      if (std::chrono::steady_clock::now() >= nextCheck) {
        // A warp moves the pointer without raw motion.
        nextCheck = std::chrono::steady_clock::now() + kWarpCheck;
        const auto place = x_->pointer();
        if (place != checked) moved = true;
        checked = place;
      }
      if (image) announce(Change::image);
      if (moved) {
        announce(Change::moved);
        // Motion comes as fast as the mouse reports (up to 1000 times a second); the events of the next
        // 1/60 s wait in the socket and make one announcement. A stop still ends the pause.
        pollfd wake{wake_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kMotionPause).count()));
      }
    }
  }

  const std::unique_ptr<XcbConnection> x_;
  const std::uint8_t xinput_;
  const std::uint8_t cursorNotify_;
  int wake_ = -1;
  std::mutex mutex_;
  std::function<void(Change)> changed_;  // guarded by mutex_; set while followed
  bool stopping_ = false;                // guarded by mutex_
  std::atomic<bool> moved_{true};
  std::thread thread_;
};

base::Expected<std::unique_ptr<X11Cursor>, X11Error> X11Cursor::open(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection) return base::Unexpected{connection.error()};
  xcb_connection_t* c = (*connection)->get();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return base::Unexpected{X11Error::extension("the X server has no XFIXES extension")};
  auto version = waitReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  if (!version || version->major_version < 2) return base::Unexpected{X11Error::extension("the X server's XFIXES is too old")};
  return std::unique_ptr<X11Cursor>(new X11Cursor(std::move(*connection), openWatcher(display)));
}

// The watcher on a connection of its own, or nothing when the server has no XInput 2 (the place is then
// asked every time).
std::unique_ptr<X11Cursor::Watcher> X11Cursor::openWatcher(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection) return nullptr;
  xcb_connection_t* c = (*connection)->get();
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
  if (!xfixes || !xfixes->present || !input || !input->present) return nullptr;
  auto fixesVersion = waitReply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
  auto inputVersion = waitReply(c, xcb_input_xi_query_version_reply, xcb_input_xi_query_version(c, 2, 0));
  if (!fixesVersion || !inputVersion || inputVersion->major_version < 2) return nullptr;
  // Raw motion selected once, checked, to know the server takes it; then nothing until someone follows.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  if (!succeeded(c, xcb_input_xi_select_events_checked(c, (*connection)->root(), 1, &selection.head))) return nullptr;
  selection.mask = 0;
  if (!succeeded(c, xcb_input_xi_select_events_checked(c, (*connection)->root(), 1, &selection.head))) return nullptr;
  auto watcher = std::make_unique<Watcher>(std::move(*connection), input->major_opcode, xfixes->first_event);
  if (!watcher->start()) return nullptr;
  return watcher;
}

X11Cursor::X11Cursor(std::unique_ptr<XcbConnection> x, std::unique_ptr<Watcher> watcher)
    : x_(std::move(x)), watcher_(std::move(watcher)) {}

X11Cursor::~X11Cursor() = default;

bool X11Cursor::follow(std::function<void(Change)> changed) {
  if (!watcher_) return false;
  watcher_->follow(std::move(changed));
  return true;
}

void X11Cursor::stopFollowing() {
  if (watcher_) watcher_->stopFollowing();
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

std::optional<control::Point> X11Cursor::location() {
  if (!x_->alive()) {
    lastLocation_.reset();
    return std::nullopt;
  }
  // While followed, the place only changes after an announced move.
  if (lastLocation_ && watcher_ && !watcher_->takeMoved()) return lastLocation_;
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
