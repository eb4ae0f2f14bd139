#pragma once

// A desktop of windows and displays that the test scripts: what the window manager answers, what it does with
// a move, a resize or a full-screen request, and a log of every change asked of it. Thread-safe, so that it
// can stand behind a real window queue; tests change its fields while no queued job runs.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/window_system.h"

namespace velorine::fakes {

struct FakeWindow {
  std::int32_t pid = 0;
  control::Rect frame;
  workspace::WindowKind kind = workspace::WindowKind::standard;
  bool minimized = false;
  bool fullScreen = false;
  std::string title;
  std::optional<bool> movable = true;    // none: the window manager's answer cannot be read
  std::optional<bool> resizable = true;
  bool unreadable = false;  // its client does not answer: unavailable, no frame
  // The frame it takes when it leaves full screen; unset: keeps `frame`.
  std::optional<control::Rect> windowedFrame;
  // Whether a request to enter full screen takes effect.
  bool entersFullScreen = true;
  bool refusesFullScreenChange = false;  // setFullScreen answers false
};

struct FakeDisplay {
  control::Rect bounds;
  control::Rect area;
};

class FakeWindowSystem final : public workspace::WindowSystem {
 public:
  using Rect = control::Rect;
  using WindowID = workspace::WindowID;

  bool isTrusted = true;
  std::vector<workspace::Application> apps;
  std::optional<std::int32_t> frontmost;
  std::map<WindowID, FakeWindow> windows;        // gone windows are erased
  std::map<std::int32_t, WindowID> focused;      // an application's focused window
  std::map<std::int32_t, WindowID> main;         // its main window
  std::map<std::uint32_t, FakeDisplay> displays;
  std::optional<std::uint32_t> primary;
  // The desktop's window list; unset: every window that is not minimized, in id order.
  std::optional<std::optional<std::vector<workspace::DesktopWindow>>> desktopList;
  // Called at the start of every call with its name ("state", "attributes", "setPosition", ...), under the
  // fake's lock: a test moves time or the desktop from here.
  std::function<void(const std::string& call, WindowID window)> onCall;
  // What the window manager does with a position request; unset: puts the window there.
  std::function<void(FakeWindow&, control::Point)> placePosition;
  // Set: moves and resizes are not carried out when asked but wait for placePending(), the way a window
  // manager gets to them in its own time.
  bool deferPlacement = false;

  // Every change asked: "position 3 10,20", "size 3 800x600", "fullscreen 3 0", "raise 3".
  std::vector<std::string> changes;

  // ---- conveniences for tests ----
  // The references they return hold until the next window or application is added.
  void addDisplay(std::uint32_t id, const Rect& bounds, std::optional<Rect> area = std::nullopt) {
    std::lock_guard lock(mutex_);
    displays[id] = {bounds, area.value_or(bounds)};
  }
  workspace::Application& addApplication(std::int32_t pid, std::optional<std::string> name = "Editor",
                                         std::optional<std::string> bundleID = std::nullopt) {
    std::lock_guard lock(mutex_);
    workspace::Application app;
    app.pid = pid;
    app.name = std::move(name);
    app.bundleID = std::move(bundleID);
    app.regular = true;
    app.launched = true;
    apps.push_back(app);
    return apps.back();
  }
  FakeWindow& addWindow(WindowID id, std::int32_t pid, const Rect& frame, std::string title = {}) {
    std::lock_guard lock(mutex_);
    FakeWindow& window = windows[id];
    window.pid = pid;
    window.frame = frame;
    window.title = std::move(title);
    return window;
  }
  std::optional<Rect> frameOf(WindowID id) {
    std::lock_guard lock(mutex_);
    auto found = windows.find(id);
    if (found == windows.end()) return std::nullopt;
    return found->second.frame;
  }
  // Carries out the moves and resizes held back by `deferPlacement`, in the order asked.
  void placePending() {
    std::lock_guard lock(mutex_);
    for (auto& place : std::exchange(pending_, {})) place();
  }
  std::vector<std::string> takeChanges() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes, {});
  }
  // The window as the window list shows it.
  workspace::DesktopWindow listed(WindowID id, bool withTitle = true) {
    std::lock_guard lock(mutex_);
    const FakeWindow& window = windows.at(id);
    return {window.pid, id, window.frame, withTitle ? std::optional(window.title) : std::nullopt};
  }

  // ---- WindowSystem ----
  bool trusted() override {
    std::lock_guard lock(mutex_);
    called("trusted");
    return isTrusted;
  }
  std::vector<workspace::Application> applications() override {
    std::lock_guard lock(mutex_);
    called("applications");
    return apps;
  }
  std::optional<workspace::Application> application(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    called("application");
    auto found = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == pid; });
    if (found == apps.end()) return std::nullopt;
    return *found;
  }
  std::optional<workspace::Application> frontmostApplication() override {
    std::lock_guard lock(mutex_);
    called("frontmostApplication");
    if (!frontmost) return std::nullopt;
    auto found = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == *frontmost; });
    if (found == apps.end()) return std::nullopt;
    return *found;
  }
  std::optional<std::vector<workspace::DesktopWindow>> desktopWindows() override {
    std::lock_guard lock(mutex_);
    called("desktopWindows");
    if (desktopList) return *desktopList;
    std::vector<workspace::DesktopWindow> list;
    for (const auto& [id, window] : windows) {
      if (!window.minimized) list.push_back({window.pid, id, window.frame, window.title});
    }
    return list;
  }
  std::optional<std::vector<WindowID>> applicationWindows(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    called("applicationWindows");
    std::vector<WindowID> list;
    for (const auto& [id, window] : windows) {
      if (window.pid == pid) list.push_back(id);
    }
    return list;
  }
  std::optional<WindowID> focusedWindow(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    called("focusedWindow");
    return lookup(focused, pid);
  }
  std::optional<WindowID> mainWindow(std::int32_t pid) override {
    std::lock_guard lock(mutex_);
    called("mainWindow");
    return lookup(main, pid);
  }
  std::optional<workspace::WindowAttributes> attributes(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("attributes", id);
    FakeWindow* window = find(id);
    if (!window || window->unreadable) return std::nullopt;
    return workspace::WindowAttributes{window->frame, window->kind, window->minimized, window->fullScreen,
                                       window->title};
  }
  workspace::WindowState state(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("state", id);
    FakeWindow* window = find(id);
    if (!window) return workspace::WindowGone{};
    if (window->fullScreen || window->unreadable) return workspace::WindowUnavailable{};
    return window->frame;
  }
  std::optional<Rect> frame(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("frame", id);
    FakeWindow* window = find(id);
    if (!window || window->unreadable) return std::nullopt;
    return window->frame;
  }
  std::optional<bool> fullScreen(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("fullScreen", id);
    FakeWindow* window = find(id);
    if (!window || window->unreadable) return std::nullopt;
    return window->fullScreen;
  }
  std::optional<bool> canMove(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("canMove", id);
    FakeWindow* window = find(id);
    if (!window) return std::nullopt;
    return window->movable;
  }
  std::optional<bool> canResize(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("canResize", id);
    FakeWindow* window = find(id);
    if (!window) return std::nullopt;
    return window->resizable;
  }
  bool setPosition(WindowID id, control::Point origin) override {
    std::lock_guard lock(mutex_);
    called("setPosition", id);
    FakeWindow* window = find(id);
    if (!window) return false;
    changes.push_back("position " + std::to_string(id) + " " + number(origin.x) + "," + number(origin.y));
    place(id, [this, origin](FakeWindow& window) {
      if (window.movable != true) return;
      if (placePosition) {
        placePosition(window, origin);
      } else {
        window.frame.x = origin.x;
        window.frame.y = origin.y;
      }
    });
    return true;
  }
  bool setSize(WindowID id, control::Size size) override {
    std::lock_guard lock(mutex_);
    called("setSize", id);
    FakeWindow* window = find(id);
    if (!window) return false;
    changes.push_back("size " + std::to_string(id) + " " + number(size.width) + "x" + number(size.height));
    place(id, [size](FakeWindow& window) {
      if (window.resizable != true) return;
      window.frame.width = size.width;
      window.frame.height = size.height;
    });
    return true;
  }
  bool setFullScreen(WindowID id, bool on) override {
    std::lock_guard lock(mutex_);
    called("setFullScreen", id);
    FakeWindow* window = find(id);
    if (!window || window->refusesFullScreenChange) return false;
    changes.push_back("fullscreen " + std::to_string(id) + " " + (on ? "1" : "0"));
    if (on) {
      if (window->entersFullScreen) window->fullScreen = true;
    } else if (window->fullScreen) {
      window->fullScreen = false;
      if (window->windowedFrame) window->frame = *window->windowedFrame;
    }
    return true;
  }
  bool raise(WindowID id) override {
    std::lock_guard lock(mutex_);
    called("raise", id);
    if (!find(id)) return false;
    changes.push_back("raise " + std::to_string(id));
    return true;
  }
  std::map<std::uint32_t, Rect> displayAreas() override {
    std::lock_guard lock(mutex_);
    called("displayAreas");
    std::map<std::uint32_t, Rect> areas;
    for (const auto& [id, display] : displays) areas[id] = display.area;
    return areas;
  }
  std::optional<std::uint32_t> mainDisplay() override {
    std::lock_guard lock(mutex_);
    called("mainDisplay");
    return primary;
  }
  Rect visibleArea(const Rect& bounds) override {
    std::lock_guard lock(mutex_);
    called("visibleArea");
    for (const auto& [id, display] : displays) {
      if (display.bounds == bounds) return display.area;
    }
    return bounds;
  }

 private:
  void called(const char* name, WindowID id = 0) {
    if (onCall) onCall(name, id);
  }
  // Carries a move or resize out now, or once placePending() is called (on the window if it still exists).
  void place(WindowID id, std::function<void(FakeWindow&)> change) {
    if (!deferPlacement) {
      change(windows.at(id));
      return;
    }
    pending_.push_back([this, id, change = std::move(change)] {
      if (FakeWindow* window = find(id)) change(*window);
    });
  }
  FakeWindow* find(WindowID id) {
    auto found = windows.find(id);
    return found == windows.end() ? nullptr : &found->second;
  }
  static std::optional<WindowID> lookup(const std::map<std::int32_t, WindowID>& map, std::int32_t pid) {
    auto found = map.find(pid);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
  static std::string number(double value) {
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  }

  std::recursive_mutex mutex_;
  std::vector<std::function<void()>> pending_;
};

}  // namespace velorine::fakes
