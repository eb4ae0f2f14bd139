#pragma once

// Points, sizes and rectangles in global display points (origin at the top-left of the desktop, y growing
// downwards), as the input and cursor services exchange them with the server.

namespace velorine::control {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  Point center() const { return {x + width / 2, y + height / 2}; }

  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace velorine::control
