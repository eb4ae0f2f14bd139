#pragma once

#include <chrono>
#include <compare>

namespace velorine::base {

// A moment in time as seconds (with fraction) since 2001-01-01 00:00:00 UTC, the reference date that stored
// records and the phone use.
struct Date {
  static constexpr double kUnixOffset = 978307200.0;  // seconds from 1970-01-01 to 2001-01-01

  double secondsSinceReference = 0;

  static Date now() {
    using namespace std::chrono;
    const double unix = duration<double>(system_clock::now().time_since_epoch()).count();
    return Date{unix - kUnixOffset};
  }
  double unixTime() const { return secondsSinceReference + kUnixOffset; }

  auto operator<=>(const Date&) const = default;
};

}  // namespace velorine::base
