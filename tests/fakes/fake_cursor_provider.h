#pragma once

// A CursorProvider that hands out whatever image and place the test put in `image` and `pointer`, counting the
// image requests.

#include <optional>

#include "control/cursor_provider.h"

namespace velorine::fakes {

class FakeCursorProvider final : public control::CursorProvider {
 public:
  std::optional<control::CursorImage> image;
  std::optional<control::Point> pointer;
  int requests = 0;

  std::optional<control::CursorImage> current() override {
    ++requests;
    return image;
  }
  std::optional<control::Point> location() override { return pointer; }
};

}  // namespace velorine::fakes
