#include "platform/x11/x11_display_capture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/x11/frame_pacer.h"
#include "platform/x11/shm_image.h"
#include "platform/x11/window_composer.h"
#include "platform/x11/window_stack.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

using streaming::CaptureConfiguration;
using streaming::StreamerError;
using Completion = streaming::DisplayCaptureDriver::Completion;
using Clock = std::chrono::steady_clock;

// How often a changed stack is read again before one picture is given up (windows of ours kept moving).
constexpr int kStackAttempts = 3;

// Pictures held at most, whatever the queue depth asked: the streamer keeps one (the latest, which a key
// frame asked for again is made from) and the next is taken or waits on its queue. Each costs a shared
// segment of the area's size (8 MiB at 1920x1080) for the rest of the stream. When both are held, the
// streamer letting go of its older one wakes the capture, which takes the picture then, not at the next tick.
constexpr int kMostPicturesHeld = 2;

// The part of `monitor` that `source` (points of the monitor, a point being a pixel) selects; the whole
// monitor when `source` is empty.
Box captureArea(const Box& monitor, const streaming::PointRect& source) {
  if (!(source.width > 0) || !(source.height > 0)) return monitor;
  const Box asked{monitor.x + static_cast<int>(std::lround(source.x)), monitor.y + static_cast<int>(std::lround(source.y)),
                  static_cast<int>(std::lround(source.width)), static_cast<int>(std::lround(source.height))};
  return asked.intersect(monitor);
}

// An eventfd that wakes the capture thread. Pictures share it, since the one let go of last may be let go of
// after the capture ended.
class WakeEvent {
 public:
  WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeEvent() {
    if (fd_ >= 0) close(fd_);
  }
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  int fd() const { return fd_; }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(fd_, &one, sizeof one);
  }
  // Whether it was signalled since the last call.
  bool take() const {
    std::uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == sizeof count && count > 0;
  }

 private:
  const int fd_;
};

// The window a change of the root's children is about; none for any other event.
xcb_window_t childOf(const xcb_generic_event_t& event) {
  switch (event.response_type & 0x7F) {
    case XCB_CONFIGURE_NOTIFY:
      return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window;
    case XCB_MAP_NOTIFY:
      return reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
    case XCB_UNMAP_NOTIFY:
      return reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
    case XCB_CREATE_NOTIFY:
      return reinterpret_cast<const xcb_create_notify_event_t&>(event).window;
    case XCB_DESTROY_NOTIFY:
      return reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
    case XCB_REPARENT_NOTIFY:
      return reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window;
    case XCB_CIRCULATE_NOTIFY:
      return reinterpret_cast<const xcb_circulate_notify_event_t&>(event).window;
    case XCB_GRAVITY_NOTIFY:
      return reinterpret_cast<const xcb_gravity_notify_event_t&>(event).window;
    default:
      return XCB_NONE;
  }
}

Clock::duration frameInterval(int frameRate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / std::max(frameRate, 1)));
}

// One running capture: its own connection, read by its own thread. The driver talks to it only through
// the request methods, which wake the thread.
class CaptureSession {
 public:
  // `listed` is the monitor's size as the display list gave it, at (0, 0).
  CaptureSession(std::string display, std::uint32_t monitor, Box listed, std::weak_ptr<streaming::CaptureOutput> output,
                 std::shared_ptr<base::Executor> queue)
      : displayName_(std::move(display)),
        monitorId_(monitor),
        listed_(listed),
        output_(std::move(output)),
        queue_(std::move(queue)) {}

  // The thread's whole life: set up, answer `started`, capture until stopped or the display is gone.
  void run(const CaptureConfiguration& configuration, Completion started);

  void requestFilter(Completion done);
  void requestConfiguration(const CaptureConfiguration& configuration, Completion done);
  void requestStop(Completion done);

 private:
  struct Requests {
    std::vector<Completion> filters;
    std::vector<std::pair<CaptureConfiguration, Completion>> configurations;
    std::vector<Completion> stops;
    bool stop = false;
  };

  std::optional<StreamerError> setUp(const CaptureConfiguration& configuration);
  void prefault(std::shared_ptr<ImageMemory> memory);
  void loop();
  void finish(const std::optional<StreamerError>& why, std::vector<Completion> stops = {});
  void wake();
  bool takeRequests(Requests& requests);
  std::optional<StreamerError> applyConfiguration(const CaptureConfiguration& configuration);
  std::optional<StreamerError> followMonitor();
  // Handles the events that came, or with `queuedOnly` those XCB has read already; answers how many.
  int handleEvents(bool queuedOnly);
  void handleEvent(const xcb_generic_event_t& event);
  void stackChanged(xcb_window_t window, bool mayShowOurs);
  bool followOurs(const xcb_configure_notify_event_t& event, std::uint32_t sequence);
  bool refreshStack();
  bool redirect();
  void watchBelowOurs(const std::vector<Box>& ours);
  void fetchDamage();
  void capture();
  // Our viewable windows and where they are.
  using Places = std::unordered_map<xcb_window_t, Box>;
  Places ourPlaces() const;
  std::vector<Box> partsOf(const Places& places) const;  // of the captured area
  std::vector<Box> ourParts() const { return partsOf(ourPlaces()); }
  bool owed() const { return fullNext_ || !changes_.empty(); }
  std::size_t pictureBytes() const {
    return static_cast<std::size_t>(area_.width) * static_cast<std::size_t>(area_.height) * 4;
  }
  void stopped(StreamerError error);

  const std::string displayName_;
  const std::uint32_t monitorId_;
  const Box listed_;
  const std::weak_ptr<streaming::CaptureOutput> output_;
  const std::shared_ptr<base::Executor> queue_;
  const std::shared_ptr<WakeEvent> wake_ = std::make_shared<WakeEvent>();

  std::mutex mutex_;
  Requests requests_;
  bool ended_ = false;

  // Everything below belongs to the session's thread.
  std::unique_ptr<XcbConnection> x_;
  xcb_connection_t* c_ = nullptr;
  std::unique_ptr<ImageReader> reader_;
  std::unique_ptr<ImagePool> pool_;
  std::future<void> prefaulting_;  // the pool's first piece; ends before the pool does
  std::unique_ptr<WindowStack> stack_;
  std::unique_ptr<WindowComposer> composer_;
  std::uint8_t damageEvent_ = 0;
  std::uint8_t randrEvent_ = 0;
  xcb_damage_damage_t rootDamage_ = 0;
  xcb_xfixes_region_t damaged_ = 0;
  std::unordered_map<xcb_window_t, xcb_damage_damage_t> belowOurs_;  // windows under ours, watched apart

  CaptureConfiguration configuration_;
  FramePacer pacer_{{}};
  Box area_;  // on the root window
  Box screen_;  // the root's size

  bool dirty_ = true;         // a picture may be due
  bool fullNext_ = true;      // the next picture counts as changed everywhere
  bool layoutDirty_ = false;  // monitors or the screen size may have changed
  bool stackDirty_ = true;    // the window stack must be read again
  bool stackOk_ = false;      // the last read told our windows apart
  bool unsafeChange_ = false;  // a window that may be ours moved or appeared since the stack was read
  bool belowChanged_ = false;  // a window under ours drew
  bool belowStale_ = false;    // ours moved: other windows may be under it now
  bool redirectStale_ = false;  // a window was mapped while redirected
  std::optional<std::uint32_t> imageRequest_;  // the request of the picture being taken
  Places placesAtImage_;  // where ours were when it was taken, as far as they moved
  std::vector<streaming::PixelRect> changes_;  // since the last picture, in area coordinates
  std::uint64_t lastSerial_ = 0;
};

void CaptureSession::wake() {
  wake_->signal();
}

void CaptureSession::requestFilter(Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      requests_.filters.push_back(std::move(done));
      wake();
      return;
    }
  }
  done(StreamerError::capture("the capture has stopped"));
}

void CaptureSession::requestConfiguration(const CaptureConfiguration& configuration, Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      requests_.configurations.emplace_back(configuration, std::move(done));
      wake();
      return;
    }
  }
  done(StreamerError::capture("the capture has stopped"));
}

void CaptureSession::requestStop(Completion done) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      requests_.stop = true;
      if (done) requests_.stops.push_back(std::move(done));
      wake();
      return;
    }
  }
  if (done) done(std::nullopt);
}

bool CaptureSession::takeRequests(Requests& requests) {
  std::lock_guard lock(mutex_);
  requests = std::exchange(requests_, {});
  return requests.stop;
}

void CaptureSession::run(const CaptureConfiguration& configuration, Completion started) {
  // The completion is let go of once called: it may hold its caller.
  const auto answer = [&started](std::optional<StreamerError> error) { std::exchange(started, nullptr)(std::move(error)); };
  if (wake_->fd() < 0) {
    finish(std::nullopt);
    return answer(StreamerError::capture("no event descriptor for the capture thread"));
  }
  if (auto error = setUp(configuration)) {
    finish(std::nullopt);
    return answer(error);
  }
  answer(std::nullopt);
  loop();
}

// Ends the session: later requests are answered at once, waiting ones now. The X resources go with the
// connection.
void CaptureSession::finish(const std::optional<StreamerError>& why, std::vector<Completion> stops) {
  Requests left;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    left = std::exchange(requests_, {});
  }
  left.stops.insert(left.stops.end(), std::make_move_iterator(stops.begin()), std::make_move_iterator(stops.end()));
  composer_.reset();  // gives the screen's redirection back while the connection is still there
  x_.reset();
  const StreamerError gone = why.value_or(StreamerError::capture("the capture has stopped"));
  for (auto& done : left.filters) done(gone);
  for (auto& [configuration, done] : left.configurations) done(gone);
  for (auto& done : left.stops) done(std::nullopt);
}

// Puts `memory`'s pages in place on a thread of its own, which the first picture waits for.
void CaptureSession::prefault(std::shared_ptr<ImageMemory> memory) {
  try {
    prefaulting_ = std::async(std::launch::async, [memory = std::move(memory)] { memory->prefault(); });
  } catch (const std::system_error&) {
    // No thread to be had: the server faults the pages in while it writes the first picture, as it would.
  }
}

std::optional<StreamerError> CaptureSession::setUp(const CaptureConfiguration& configuration) {
  // The first picture's memory is made at once, for the area the display had when it was listed, and its
  // pages put in place while the set-up and the first redirection wait for the server, which would otherwise
  // fault each one in while it writes the first picture; that takes longer than either, and nothing else may
  // start sooner. It needs no server until it is given to one.
  const Box expected = captureArea(listed_, configuration.sourceRect);
  std::shared_ptr<ImageMemory> early =
      expected.empty() ? nullptr
                       : ImageMemory::inFile(static_cast<std::size_t>(expected.width) * static_cast<std::size_t>(expected.height) * 4);
  if (early) prefault(early);
  auto connection = XcbConnection::open(displayName_);
  if (!connection) return StreamerError::capture(connection.error().description);
  x_ = std::move(*connection);
  c_ = x_->get();
  // Each extension the capture and its helpers use is asked about at once, in one round trip rather than
  // one each: the X server answers slowly while it draws a busy screen, and the first picture waits for this.
  for (xcb_extension_t* extension : {&xcb_damage_id, &xcb_xfixes_id, &xcb_randr_id, &xcb_shm_id, &xcb_res_id,
                                     &xcb_composite_id, &xcb_render_id, &xcb_shape_id}) {
    xcb_prefetch_extension_data(c_, extension);
  }
  const xcb_screen_t& screen = x_->screen();
  if (screen.root_depth != 24 && screen.root_depth != 32) {
    return StreamerError::capture("the X screen's depth " + std::to_string(screen.root_depth) + " is not supported");
  }
  const xcb_setup_t* setup = xcb_get_setup(c_);
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen.root_depth && f.data->bits_per_pixel != 32) {
      return StreamerError::capture("the X screen's pixels are not 32 bits wide");
    }
  }
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return StreamerError::capture("the X server sends pictures in an unsupported byte order");
  }
  const std::pair<xcb_extension_t*, const char*> needed[] = {
      {&xcb_damage_id, "DAMAGE"}, {&xcb_xfixes_id, "XFIXES"}, {&xcb_randr_id, "RANDR"}};
  for (const auto& [extension, name] : needed) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c_, extension);
    if (!data || !data->present) return StreamerError::capture(std::string("the X server has no ") + name + " extension");
  }
  damageEvent_ = xcb_get_extension_data(c_, &xcb_damage_id)->first_event;
  randrEvent_ = xcb_get_extension_data(c_, &xcb_randr_id)->first_event;
  // Asked together, answered in one round trip.
  const auto damageAsked = xcb_damage_query_version(c_, 1, 1);
  const auto xfixesAsked = xcb_xfixes_query_version(c_, 5, 0);
  const auto randrAsked = xcb_randr_query_version(c_, 1, 5);
  auto damageVersion = waitReply(c_, xcb_damage_query_version_reply, damageAsked);
  auto xfixesVersion = waitReply(c_, xcb_xfixes_query_version_reply, xfixesAsked);
  auto randrVersion = waitReply(c_, xcb_randr_query_version_reply, randrAsked);
  if (!damageVersion || !xfixesVersion || xfixesVersion->major_version < 2 || !randrVersion ||
      (randrVersion->major_version == 1 && randrVersion->minor_version < 5)) {
    return StreamerError::capture("the X server's DAMAGE, XFIXES or RandR (1.5) is too old");
  }

  // Events about the screen's size, the windows on it, its monitors and its wallpaper.
  const std::uint32_t rootEvents =
      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, screen.root, XCB_CW_EVENT_MASK, &rootEvents);
  xcb_randr_select_input(c_, screen.root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);

  configuration_ = configuration;
  pacer_.setInterval(frameInterval(configuration.frameRate));
  if (auto error = followMonitor()) return error;

  reader_ = std::make_unique<ImageReader>(c_, screen);
  reader_->offer(early);
  pool_ = std::make_unique<ImagePool>(*reader_, std::clamp(configuration.queueDepth, 1, kMostPicturesHeld),
                                      [wake = wake_] { wake->signal(); });
  // The first picture's memory stays in the pool, free for that picture, which waits for its pages. Memory
  // made here instead (the area is not the one listed, or the server does not map files) is not waited for.
  if (const auto first = pool_->acquire(pictureBytes()); first && !early) prefault(first);
  reader_->offer(nullptr);  // not taken: not kept for later
  stack_ = std::make_unique<WindowStack>(c_, screen.root);
  composer_ = std::make_unique<WindowComposer>(c_, screen, *reader_);
  // Our windows must be told apart before anything is shown; without that the stream cannot run.
  if (!refreshStack()) {
    const std::string& why = stack_->error().description;
    return StreamerError::capture(why.empty() ? "this program's windows kept changing" : why);
  }

  damaged_ = xcb_generate_id(c_);
  xcb_xfixes_create_region(c_, damaged_, 0, nullptr);
  rootDamage_ = xcb_generate_id(c_);
  if (!succeeded(c_, xcb_damage_create_checked(c_, rootDamage_, screen.root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
    return StreamerError::capture("the X server would not report changes of the screen");
  }
  return std::nullopt;
}

std::optional<StreamerError> CaptureSession::followMonitor() {
  const auto monitorsAsked = xcb_randr_get_monitors(c_, x_->root(), 1);
  // The screen's size as it is now; a ConfigureNotify of the root may still be on its way.
  auto root = waitReply(c_, xcb_get_geometry_reply, xcb_get_geometry(c_, x_->root()));
  auto monitors = waitReply(c_, xcb_randr_get_monitors_reply, monitorsAsked);
  if (!monitors || !root) return StreamerError::capture("the X server did not list its monitors");
  std::optional<Box> found;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    if (it.data->name == monitorId_) found = Box{it.data->x, it.data->y, it.data->width, it.data->height};
  }
  if (!found) return StreamerError::capture("the display is no longer there");
  const Box area = captureArea(*found, configuration_.sourceRect);
  const Box screen{0, 0, root->width, root->height};
  if (area.empty() || area.intersect(screen) != area) {
    return StreamerError::capture("the screen no longer covers the captured display");
  }
  // The composer's backdrop covers the screen as it was when the redirection was made.
  if (screen != screen_ && composer_) composer_->unredirect();
  screen_ = screen;
  if (area != area_) {
    area_ = area;
    fullNext_ = true;
    dirty_ = true;
    changes_.clear();
  }
  return std::nullopt;
}

std::optional<StreamerError> CaptureSession::applyConfiguration(const CaptureConfiguration& configuration) {
  configuration_ = configuration;
  pacer_.setInterval(frameInterval(configuration.frameRate));
  return followMonitor();
}

void CaptureSession::stopped(StreamerError error) {
  if (auto output = output_.lock()) output->captureDidStop(error);
  finish(error);
}

void CaptureSession::loop() {
  pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
  while (true) {
    handleEvents(false);
    if (!x_->alive()) return stopped(StreamerError::capture("the X server went away"));

    {
      // Its completions are let go of at the end of this block, not kept while the thread waits below.
      Requests requests;
      const bool stop = takeRequests(requests);
      if (stop) {
        for (auto& done : requests.filters) done(StreamerError::cancelled());
        for (auto& [configuration, done] : requests.configurations) done(StreamerError::cancelled());
        // Stops are answered once the connection, and with it the redirection, is gone.
        return finish(std::nullopt, std::move(requests.stops));
      }
      for (auto& [configuration, done] : requests.configurations) {
        if (auto error = applyConfiguration(configuration)) {
          done(error);
          return stopped(*error);
        }
        done(std::nullopt);
      }
      if (!requests.filters.empty()) {
        stack_->forgetOwnership();
        const bool ok = refreshStack();
        for (auto& done : requests.filters) ok ? done(std::nullopt) : done(StreamerError::capture(stack_->error().description));
      }
    }
    if (layoutDirty_) {
      layoutDirty_ = false;
      if (auto error = followMonitor()) return stopped(*error);
    }

    auto now = Clock::now();
    if (dirty_ && pacer_.due(now)) {
      pacer_.taking(now);
      capture();
      handleEvents(true);
      if (!x_->alive()) return stopped(StreamerError::capture("the X server went away"));
      now = Clock::now();
    }

    // Writing may read too: events that came in meanwhile wait in XCB's queue, where poll does not see them.
    xcb_flush(c_);
    if (handleEvents(true) > 0 || layoutDirty_) continue;
    // To the nanosecond: a wait rounded up to whole milliseconds would make every period at least 17 ms.
    timespec timeout{};
    const std::optional<Clock::time_point> wakeAt = pacer_.wakeAt(dirty_);
    if (wakeAt) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(*wakeAt - now, Clock::duration{}));
      timeout.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
    }
    fds[0].revents = fds[1].revents = 0;
    ppoll(fds, 2, wakeAt ? &timeout : nullptr, nullptr);
    if ((fds[1].revents & POLLIN) && wake_->take()) pacer_.freed();
  }
}

int CaptureSession::handleEvents(bool queuedOnly) {
  int handled = 0;
  while (true) {
    XcbReply<xcb_generic_event_t> event(queuedOnly ? xcb_poll_for_queued_event(c_) : xcb_poll_for_event(c_));
    if (!event) return handled;
    handleEvent(*event);
    ++handled;
  }
}

void CaptureSession::handleEvent(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7F;
  if (type == 0) return;  // an error of an unchecked request: a window that went away meanwhile
  if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
    const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
    if (notify.damage != rootDamage_) {
      // Drawing under one of our windows does not change the screen, but the picture shows it.
      belowChanged_ = true;
      if (!composer_->damaged(notify.damage)) xcb_damage_subtract(c_, notify.damage, XCB_NONE, XCB_NONE);
    }
    dirty_ = true;
    return;
  }
  if (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY) {
    layoutDirty_ = true;
    return;
  }
  const xcb_window_t window = childOf(event);
  // The composer's backdrop comes and goes with the redirection and never shows: what it does changes nothing.
  if (const xcb_window_t backdrop = composer_ ? composer_->backdrop() : XCB_NONE;
      backdrop != XCB_NONE && window == backdrop) {
    return;
  }
  switch (type) {
    case XCB_CONFIGURE_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (window == x_->root()) {
        layoutDirty_ = true;
      } else if ((event.response_type & 0x80) != 0 || !followOurs(e, event.full_sequence)) {
        // Any client may send a ConfigureNotify: only the server's own are believed.
        if ((event.response_type & 0x80) == 0 &&
            composer_->resized(window, e.width + 2 * e.border_width, e.height + 2 * e.border_width)) {
          redirectStale_ = true;
          unsafeChange_ = true;
        }
        stackChanged(window, true);
      }
      return;
    }
    case XCB_PROPERTY_NOTIFY: {
      const auto& e = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (e.window == x_->root() && composer_ && composer_->rootPropertyChanged(e.atom)) {
        belowChanged_ = true;  // what is composed under our windows shows the old one
        dirty_ = true;
      }
      return;
    }
    case XCB_MAP_NOTIFY:
      // The window's new picture is a copy of what the screen showed there, ours included: a picture taken
      // meanwhile is not composed, and the redirection is made again, which leaves those parts out.
      if (composer_->redirected()) {
        redirectStale_ = true;
        unsafeChange_ = true;
      }
      return stackChanged(window, true);
    case XCB_REPARENT_NOTIFY:
      stack_->forgetOwnership();
      return stackChanged(window, true);
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY:
      return stackChanged(window, true);
    case XCB_CREATE_NOTIFY:
      return stackChanged(window, false);
    case XCB_UNMAP_NOTIFY:
    case XCB_DESTROY_NOTIFY:
      // A picture taken meanwhile would be composed where one of ours was, though the screen shows what lay
      // under it now, and nothing would change to send it again.
      if (stack_->knownOurs(window)) unsafeChange_ = true;
      return stackChanged(window, false);
    default:
      return;
  }
}

// A window that may be ours appearing or moving makes a picture taken since the stack was read unsafe.
void CaptureSession::stackChanged(xcb_window_t window, bool mayShowOurs) {
  stackDirty_ = true;
  if (mayShowOurs && !stack_->knownNotOurs(window)) unsafeChange_ = true;
  if (owed()) dirty_ = true;  // a picture held back for the stack may be possible now
}

// One of our windows moved or changed size, as the server reports: its place is in the event, so the stack
// need not be read again, and a window of ours being dragged cannot keep every picture back.
bool CaptureSession::followOurs(const xcb_configure_notify_event_t& event, std::uint32_t sequence) {
  const std::optional<Box> box = stack_->followOurs(event, sequence);
  if (!box) return false;
  // The last place reported before the picture's request is where the picture finds the window.
  if (imageRequest_ && static_cast<std::int32_t>(sequence - *imageRequest_) < 0) placesAtImage_[event.window] = *box;
  belowStale_ = true;
  return true;
}

bool CaptureSession::refreshStack() {
  for (int attempt = 0; attempt < kStackAttempts; ++attempt) {
    unsafeChange_ = false;
    stackDirty_ = false;
    stackOk_ = stack_->refresh();
    if (!stackOk_) {
      stackDirty_ = true;
      return false;
    }
    // Events that came in while the stack was read may be older or newer than what it read: read again.
    handleEvents(true);
    if (!unsafeChange_) {
      watchBelowOurs(ourParts());
      return true;
    }
  }
  stackOk_ = false;
  stackDirty_ = true;
  return false;
}

CaptureSession::Places CaptureSession::ourPlaces() const {
  Places places;
  for (const TopLevel& window : stack_->windows()) {
    if (window.ours && window.viewable) places.emplace(window.id, window.outer);
  }
  return places;
}

std::vector<Box> CaptureSession::partsOf(const Places& places) const {
  std::vector<Box> parts;
  for (const auto& [window, place] : places) {
    if (const Box part = place.intersect(area_); !part.empty()) parts.push_back(part);
  }
  return parts;
}

// The composer reads the stack again while it holds the server and redirects, so the picture may be taken at
// once from what it read. The events that came before it were sent before that read: they are handled first
// and told nothing the read does not. One that may be ours among those that came during it leaves the read
// to the next turn, with the picture. False when the picture waits.
bool CaptureSession::redirect() {
  handleEvents(true);
  unsafeChange_ = false;
  stackDirty_ = false;
  if (composer_->redirect(*stack_, screen_)) {
    handleEvents(true);
    if (!unsafeChange_) {
      watchBelowOurs(ourParts());
      return true;
    }
  }
  stackDirty_ = true;
  dirty_ = true;
  return false;
}

// Damage on the windows under ours: they draw into their own pictures, which the screen does not show there.
void CaptureSession::watchBelowOurs(const std::vector<Box>& ours) {
  std::unordered_map<xcb_window_t, xcb_damage_damage_t> watched;
  for (const TopLevel& window : stack_->windows()) {
    if (window.ours || !window.viewable || !window.inputOutput) continue;
    const bool below = std::any_of(ours.begin(), ours.end(), [&](const Box& part) { return !window.outer.intersect(part).empty(); });
    if (!below) continue;
    if (auto it = belowOurs_.find(window.id); it != belowOurs_.end()) {
      watched.insert(*it);
      belowOurs_.erase(it);
      continue;
    }
    const xcb_damage_damage_t damage = xcb_generate_id(c_);
    xcb_damage_create(c_, damage, window.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    watched.emplace(window.id, damage);
  }
  // A window that was destroyed took its damage with it; the error of destroying it again is ignored.
  for (const auto& [window, damage] : belowOurs_) xcb_damage_destroy(c_, damage);
  belowOurs_ = std::move(watched);
}

void CaptureSession::fetchDamage() {
  if (fullNext_) {
    // The next picture counts as changed everywhere: where it changed is not asked, a round trip saved.
    xcb_damage_subtract(c_, rootDamage_, XCB_NONE, XCB_NONE);
    changes_.clear();
    return;
  }
  xcb_damage_subtract(c_, rootDamage_, XCB_NONE, damaged_);
  auto region = waitReply(c_, xcb_xfixes_fetch_region_reply, xcb_xfixes_fetch_region(c_, damaged_));
  if (!region) {
    fullNext_ = true;  // where it changed is not known: all of it counts
    return;
  }
  const xcb_rectangle_t* rectangles = xcb_xfixes_fetch_region_rectangles(region.get());
  const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
  for (int i = 0; i < count; ++i) {
    const Box changed = Box{rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height}.intersect(area_);
    if (!changed.empty()) changes_.push_back({changed.x - area_.x, changed.y - area_.y, changed.width, changed.height});
  }
  streaming::PixelBuffer::limitChanges(changes_);
}

void CaptureSession::capture() {
  // Events from here on may ask for the next picture: DAMAGE reports a change only once until it is fetched.
  dirty_ = false;
  fetchDamage();
  // Nothing is shown while our windows cannot be told apart; a change of the stack tries again.
  if (stackDirty_ && !refreshStack()) return;
  if (!stackOk_) return;
  if (std::exchange(belowStale_, false)) watchBelowOurs(ourParts());
  Places places = ourPlaces();
  const std::vector<Box> oursAtStart = partsOf(places);
  if (std::exchange(belowChanged_, false)) {
    for (const Box& part : oursAtStart) changes_.push_back({part.x - area_.x, part.y - area_.y, part.width, part.height});
  }
  // The server draws every window offscreen while redirected: that is paid only while ours lie over the area.
  // The screen looks the same either way, so a picture may follow at once.
  if (oursAtStart.empty() || std::exchange(redirectStale_, false)) composer_->unredirect();
  if (!owed()) return;
  if (!oursAtStart.empty() && !composer_->redirected()) {
    // Without composition nothing is shown until our windows leave the area.
    if (!composer_->available()) return;
    // The stack the redirection read serves this picture, which does not wait for the next turn.
    if (!redirect()) return;
    places = ourPlaces();
  }

  if (prefaulting_.valid()) prefaulting_.get();
  auto memory = pool_->acquire(pictureBytes());
  // While ours lie over the area, and the server can draw into our memory, it composes under them in place:
  // what it composes needs no reading back.
  const bool intoPixmap = memory && !oursAtStart.empty() && composer_->drawsIntoPixmaps() &&
                          reader_->pixmapOf(*memory, x_->root(), area_.width, area_.height, x_->screen().root_depth);
  const Clock::time_point takenAt = Clock::now();
  // Every picture still held: taken once one is let go of. No memory, or a failed read: at the next tick.
  if (!memory || !reader_->read(x_->root(), area_, *memory)) {
    if (!memory && pool_->allHeld()) pacer_.heldBack();
    dirty_ = true;
    return;
  }
  // The events the server sent before it took the picture say where our windows were then; a window that may
  // be ours and appeared or moved meanwhile makes the picture unsafe.
  placesAtImage_.clear();
  imageRequest_ = reader_->lastRequest();
  handleEvents(true);
  imageRequest_.reset();
  for (const auto& [window, place] : placesAtImage_) {
    if (const auto it = places.find(window); it != places.end()) it->second = place;
  }
  const std::vector<Box> ours = partsOf(places);
  // A window that came to lie there since the redirection was made has no picture of its own yet.
  if (!ours.empty() && composer_->redirected() && !composer_->pictures(stack_->windows(), ours)) {
    redirectStale_ = true;
    dirty_ = true;
    return;
  }
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(area_.width) * 4;
  const xcb_pixmap_t pixmap = intoPixmap ? memory->pixmap : 0;  // 0 too when the read found it not made
  const auto composed = [&] {
    return pixmap != 0 ? composer_->composeInto(stack_->windows(), ours, area_, pixmap)
                       : composer_->compose(stack_->windows(), ours, area_, memory->data, stride);
  };
  // A window of ours that moved into the area meanwhile makes the redirection due first (compose fails then).
  if (unsafeChange_ || (!ours.empty() && !composed())) {
    dirty_ = true;
    return;
  }

  streaming::PixelBuffer picture;
  picture.width = area_.width;
  picture.height = area_.height;
  picture.stride = stride;
  picture.data = memory->data;
  picture.owner = memory;
  picture.serial = streaming::PixelBuffer::nextSerial();
  picture.changedSince = fullNext_ ? 0 : lastSerial_;
  picture.changed = std::move(changes_);
  changes_.clear();
  lastSerial_ = picture.serial;
  fullNext_ = false;

  const double time = std::chrono::duration<double>(takenAt.time_since_epoch()).count();
  queue_->post([output = output_, sample = streaming::ScreenSample{streaming::FrameStatus::complete, std::move(picture), time}]() mutable {
    if (auto target = output.lock()) target->captureDidOutputScreen(std::move(sample));
  });
}

class X11DisplayCapture final : public streaming::DisplayCaptureDriver {
 public:
  X11DisplayCapture(std::string display, std::uint32_t monitor, Box listed, std::weak_ptr<streaming::CaptureOutput> output,
                    std::shared_ptr<base::Executor> queue)
      : display_(std::move(display)),
        monitor_(monitor),
        listed_(listed),
        output_(std::move(output)),
        queue_(std::move(queue)) {}

  ~X11DisplayCapture() override {
    std::shared_ptr<CaptureSession> session;
    {
      std::lock_guard lock(mutex_);
      session = session_;
    }
    // The thread holds its session and ends soon after; waiting for it could block the caller on a stuck
    // server.
    if (session) session->requestStop(nullptr);
    if (thread_.joinable()) thread_.detach();
  }

  void start(const CaptureConfiguration& configuration, Completion done) override {
    // Nobody is left to take the pictures: no stream is made.
    if (output_.expired()) return done(StreamerError::cancelled());
    std::shared_ptr<CaptureSession> session;
    {
      std::lock_guard lock(mutex_);
      if (session_) {
        session.reset();
      } else {
        session_ = session = std::make_shared<CaptureSession>(display_, monitor_, listed_, output_, queue_);
      }
    }
    if (!session) return done(StreamerError::capture("the capture was started twice"));
    // The completion moves into the run, which lets go of it once called: the thread outlives the call.
    thread_ = std::thread([session, configuration, done = std::move(done)]() mutable {
      session->run(configuration, std::move(done));
    });
  }

  void updateFilter(Completion done) override {
    if (auto session = current()) return session->requestFilter(std::move(done));
    done(std::nullopt);
  }

  void updateConfiguration(const CaptureConfiguration& configuration, Completion done) override {
    if (auto session = current()) return session->requestConfiguration(configuration, std::move(done));
    done(StreamerError::cancelled());
  }

  void stop(Completion done) override {
    if (auto session = current()) return session->requestStop(std::move(done));
    done(std::nullopt);
  }

 private:
  std::shared_ptr<CaptureSession> current() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  const std::string display_;
  const std::uint32_t monitor_;
  const Box listed_;
  const std::weak_ptr<streaming::CaptureOutput> output_;
  const std::shared_ptr<base::Executor> queue_;
  std::mutex mutex_;
  std::shared_ptr<CaptureSession> session_;
  std::thread thread_;
};

}  // namespace

streaming::DisplayCaptureFactory x11DisplayCaptureFactory(std::string display) {
  return [display = std::move(display)](const streaming::DisplayInfo& info, std::weak_ptr<streaming::CaptureOutput> output,
                                        std::shared_ptr<base::Executor> queue) -> std::shared_ptr<streaming::DisplayCaptureDriver> {
    // Only its size matters: the monitor's place is read again when the capture starts.
    const Box listed{0, 0, static_cast<int>(std::lround(info.width)), static_cast<int>(std::lround(info.height))};
    return std::make_shared<X11DisplayCapture>(display, info.id, listed, std::move(output), std::move(queue));
  };
}

}  // namespace velorine::platform::x11
