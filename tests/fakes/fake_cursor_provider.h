#pragma once

// A CursorProvider that hands out whatever image the test put in `image`, counting the requests.

#include <optional>

#include "control/cursor_provider.h"

namespace velorine::fakes {

class FakeCursorProvider final : public control::CursorProvider {
 public:
  std::optional<control::CursorImage> image;
  int requests = 0;

  std::optional<control::CursorImage> current() override {
    ++requests;
    return image;
  }
};

}  // namespace velorine::fakes
