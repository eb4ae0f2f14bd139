#pragma once

// A CursorProvider that hands out whatever image and place the test put in `image` and `pointer`, counting
// the requests. It announces changes when the test calls `move` or `changeImage` while followed, or, with
// `announces` false, declines to follow, so its user asks on a timer.

#include <functional>
#include <optional>
#include <utility>

#include "control/cursor_provider.h"

namespace velorine::fakes {

class FakeCursorProvider final : public control::CursorProvider {
 public:
  std::optional<control::CursorImage> image;
  std::optional<control::Point> pointer;
  bool announces = true;
  int requests = 0;   // image requests
  int locations = 0;  // place requests
  int follows = 0;    // follow calls answered with true
  std::function<void(Change)> changed;  // set while followed

  std::optional<control::CursorImage> current() override {
    ++requests;
    return image;
  }
  std::optional<control::Point> location() override {
    ++locations;
    return pointer;
  }
  bool follow(std::function<void(Change)> announce) override {
    if (!announces) return false;
    ++follows;
    changed = std::move(announce);
    return true;
  }
  void stopFollowing() override { changed = nullptr; }
  bool followed() const { return changed != nullptr; }

  void move(control::Point to) {
    pointer = to;
    if (changed) changed(Change::moved);
  }
  void changeImage(std::optional<control::CursorImage> to) {
    image = std::move(to);
    if (changed) changed(Change::image);
  }
};

}  // namespace velorine::fakes
