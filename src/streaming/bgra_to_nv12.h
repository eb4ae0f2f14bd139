#pragma once

#include <cstdint>
#include <span>

namespace velorine::streaming {

// BGRA to NV12 (BT.709, limited range) for pictures of even width and height at the same size, in one pass
// over each pair of rows: every pixel gives its luma, and each 2x2 square's chroma is the bottom-right
// pixel's. The arithmetic is libswscale's for BGRA to NV12 with SWS_POINT | SWS_FULL_CHR_H_INP, bit for bit,
// so pictures converted here and pictures libswscale converts (odd sizes, scaling) look alike to the last
// bit: luma (5983 R + 20127 G + 2032 B + 16.5 * 2^15 + 2^8) >> 15, chroma likewise around 128; alpha is
// ignored.

// The instruction sets a row pair can be converted with; every one gives the same bytes.
enum class Nv12Kernel { scalar, sse2, avx2 };

// The fastest kernel this processor runs.
Nv12Kernel bestNv12Kernel();
// The kernels this processor runs, slowest first (scalar always).
std::span<const Nv12Kernel> supportedNv12Kernels();

// Converts with `kernel` (one of supportedNv12Kernels()) `width` pixels (even, > 0) of the rows `top` and
// `bottom` (BGRA) into the luma rows `yTop` and `yBottom` and the interleaved chroma row `uv` (width bytes).
// Nothing beyond `width` pixels is read or written.
void bgraRowsToNv12(Nv12Kernel kernel, const std::uint8_t* top, const std::uint8_t* bottom, int width,
                    std::uint8_t* yTop, std::uint8_t* yBottom, std::uint8_t* uv);

}  // namespace velorine::streaming
