#pragma once

// Desktop-like 1080p pictures for the encoder benchmark: a gradient wallpaper, three windows full of
// text-like glyphs, one of them scrolling two pixels a frame, a line being typed and a moving pointer-sized
// block. Deterministic, so every encoder in a run gets the same pictures.

#include <cstdint>
#include <random>
#include <vector>

#include "streaming/pixel_buffer.h"

namespace velorine::bench {

class DesktopFrames {
 public:
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  DesktopFrames() : text_(static_cast<std::size_t>(kTextWidth) * kTextHeight, 255) {
    std::mt19937 random(42);
    // Rows of glyph boxes: each glyph a few dark strokes on white, words separated by gaps.
    for (int row = 0; row + 16 <= kTextHeight; row += 18) {
      int x = 4;
      while (x < kTextWidth - 12) {
        const int glyph = 5 + static_cast<int>(random() % 5);
        if (random() % 6 == 0) {
          x += 7;  // a space
          continue;
        }
        for (int gy = 3; gy < 14; ++gy) {
          for (int gx = 0; gx < glyph; ++gx) {
            if (random() % 3 == 0) text_[static_cast<std::size_t>(row + gy) * kTextWidth + x + gx] = 30;
          }
        }
        x += glyph + 1;
      }
    }
  }

  // Draws picture `index` into `buffer` (kWidth x kHeight BGRA).
  void render(int index, streaming::PixelBuffer& buffer) const {
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = buffer.row(y);
      const auto shade = static_cast<std::uint8_t>(60 + y * 80 / kHeight);
      for (int x = 0; x < kWidth; ++x) {
        row[x * 4 + 0] = static_cast<std::uint8_t>(shade + 60);
        row[x * 4 + 1] = static_cast<std::uint8_t>(shade + 20);
        row[x * 4 + 2] = shade;
        row[x * 4 + 3] = 255;
      }
    }
    window(buffer, 80, 60, 900, 700, 0);                 // a still document
    window(buffer, 1000, 120, 860, 860, 2 * index);      // a scrolling one
    window(buffer, 200, 700, 1100, 320, 400);            // a terminal-like one, typed into below
    // The line being typed: one more glyph every other picture.
    const int typed = (index / 2) % 120;
    fill(buffer, 220, 990, typed * 8, 12, 30);
    // A pointer-sized block moving across the screen.
    fill(buffer, (index * 13) % (kWidth - 24), 500 + (index * 7) % 200, 16, 24, 0);
  }

 private:
  static constexpr int kTextWidth = 1200;
  static constexpr int kTextHeight = 4000;

  void window(streaming::PixelBuffer& buffer, int left, int top, int width, int height, int scroll) const {
    fill(buffer, left, top, width, 28, 210);  // title bar
    for (int y = 0; y < height - 28; ++y) {
      const int textRow = (y + scroll) % kTextHeight;
      const std::uint8_t* source = text_.data() + static_cast<std::size_t>(textRow) * kTextWidth;
      std::uint8_t* row = buffer.row(top + 28 + y) + left * 4;
      for (int x = 0; x < width; ++x) {
        const std::uint8_t v = source[x % kTextWidth];
        row[x * 4 + 0] = v;
        row[x * 4 + 1] = v;
        row[x * 4 + 2] = v;
      }
    }
  }

  static void fill(streaming::PixelBuffer& buffer, int left, int top, int width, int height, std::uint8_t v) {
    for (int y = top; y < top + height; ++y) {
      std::uint8_t* row = buffer.row(y) + left * 4;
      for (int x = 0; x < width * 4; x += 4) {
        row[x] = v;
        row[x + 1] = v;
        row[x + 2] = v;
      }
    }
  }

  std::vector<std::uint8_t> text_;
};

}  // namespace velorine::bench
