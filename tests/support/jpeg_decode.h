#pragma once

// JPEG files as the phone sees them, decoded to RGB with libjpeg (the test links jpeg).

#include <jpeglib.h>

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace velorine::testing {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // three bytes a pixel, row after row

  const std::uint8_t* at(int x, int y) const {
    return &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3];
  }
  // 0xRRGGBB.
  std::uint32_t pixel(int x, int y) const {
    const auto* p = at(x, y);
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  }
};

namespace detail {
struct JpegDecodeError {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};
}  // namespace detail

// Nothing when `jpeg` is no JPEG libjpeg can read.
inline std::optional<DecodedJpeg> decodeJpeg(const base::Bytes& jpeg) {
  jpeg_decompress_struct info{};
  detail::JpegDecodeError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr i) {
    std::longjmp(reinterpret_cast<detail::JpegDecodeError*>(i->err)->jump, 1);
  };
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  DecodedJpeg out{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  out.rgb.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(out.width) * 3];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

}  // namespace velorine::testing
