#include "streaming/bgra_to_nv12.h"

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELORINE_NV12_X86 1
#endif

namespace velorine::streaming {
namespace {

// Coefficients in 1/2^15 (B, G, R), and what is added before the shift: the offset (16 or 128) plus a half
// and 2^8, the rounding libswscale's two steps (to 15 bits, then to 8) add up to.
constexpr int kLumaB = 2032, kLumaG = 20127, kLumaR = 5983;
constexpr int kUB = 14392, kUG = -11094, kUR = -3298;
constexpr int kVB = -1320, kVG = -13073, kVR = 14392;
constexpr int kLumaAdd = (16 << 15) + (1 << 14) + (1 << 8);
constexpr int kChromaAdd = (128 << 15) + (1 << 14) + (1 << 8);

inline std::uint8_t lumaOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kLumaB * p[0] + kLumaG * p[1] + kLumaR * p[2] + kLumaAdd) >> 15);
}
inline std::uint8_t uOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kUB * p[0] + kUG * p[1] + kUR * p[2] + kChromaAdd) >> 15);
}
inline std::uint8_t vOf(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((kVB * p[0] + kVG * p[1] + kVR * p[2] + kChromaAdd) >> 15);
}

// Pixels [from, width) of a row pair, `from` even.
void scalarRows(const std::uint8_t* top, const std::uint8_t* bottom, int from, int width, std::uint8_t* yTop,
                std::uint8_t* yBottom, std::uint8_t* uv) {
  for (int x = from; x < width; x += 2) {
    const std::uint8_t* t = top + static_cast<std::ptrdiff_t>(x) * 4;
    const std::uint8_t* b = bottom + static_cast<std::ptrdiff_t>(x) * 4;
    yTop[x] = lumaOf(t);
    yTop[x + 1] = lumaOf(t + 4);
    yBottom[x] = lumaOf(b);
    yBottom[x + 1] = lumaOf(b + 4);
    uv[x] = uOf(b + 4);
    uv[x + 1] = vOf(b + 4);
  }
}

#ifdef VELORINE_NV12_X86

// The integer arithmetic is exact in 32 bits: each pixel's channels widened to 16 bits are multiplied
// pairwise with _madd_epi16 ((B, G) and (R, A) against (cB, cG) and (cR, 0)), and the two halves of each
// pixel added.

// Adds neighbouring 32-bit lanes: [a0+a1, a2+a3, b0+b1, b2+b3] in each 128-bit half (SSE2 has no hadd).
inline __m128i pairSums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a);
  const __m128 fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

struct Sse2Constants {
  __m128i zero = _mm_setzero_si128();
  __m128i luma = _mm_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
  __m128i chroma = _mm_setr_epi16(kUB, kUG, kUR, 0, kVB, kVG, kVR, 0);
  __m128i lumaAdd = _mm_set1_epi32(kLumaAdd);
  __m128i chromaAdd = _mm_set1_epi32(kChromaAdd);
};

// Luma of 4 pixels (widened halves `lo` and `hi`), as 32-bit lanes.
inline __m128i luma4(const Sse2Constants& k, __m128i lo, __m128i hi) {
  const __m128i sums = pairSums(_mm_madd_epi16(lo, k.luma), _mm_madd_epi16(hi, k.luma));
  return _mm_srai_epi32(_mm_add_epi32(sums, k.lumaAdd), 15);
}

// U, V of pixels 1 and 3 of 4 (the odd ones), as 32-bit lanes U1 V1 U3 V3.
inline __m128i chroma2(const Sse2Constants& k, __m128i lo, __m128i hi) {
  const __m128i one = _mm_madd_epi16(_mm_unpackhi_epi64(lo, lo), k.chroma);
  const __m128i three = _mm_madd_epi16(_mm_unpackhi_epi64(hi, hi), k.chroma);
  return _mm_srai_epi32(_mm_add_epi32(pairSums(one, three), k.chromaAdd), 15);
}

// 16 pixels of a row: their luma, and (for the bottom row) the chroma of their odd pixels.
template <bool kChroma>
inline void sse2Chunk(const Sse2Constants& k, const std::uint8_t* row, std::uint8_t* y, std::uint8_t* uv) {
  __m128i lumas[4];
  __m128i chromas[4];
  for (int i = 0; i < 4; ++i) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * i));
    const __m128i lo = _mm_unpacklo_epi8(pixels, k.zero);
    const __m128i hi = _mm_unpackhi_epi8(pixels, k.zero);
    lumas[i] = luma4(k, lo, hi);
    if constexpr (kChroma) chromas[i] = chroma2(k, lo, hi);
  }
  const __m128i y16 = _mm_packus_epi16(_mm_packs_epi32(lumas[0], lumas[1]), _mm_packs_epi32(lumas[2], lumas[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), y16);
  if constexpr (kChroma) {
    const __m128i uv16 =
        _mm_packus_epi16(_mm_packs_epi32(chromas[0], chromas[1]), _mm_packs_epi32(chromas[2], chromas[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv), uv16);
  }
}

// Pixels [from, width) of a row pair, `from` even.
void sse2Rows(const std::uint8_t* top, const std::uint8_t* bottom, int from, int width, std::uint8_t* yTop,
              std::uint8_t* yBottom, std::uint8_t* uv) {
  const Sse2Constants k;
  int x = from;
  for (; x + 16 <= width; x += 16) {
    const auto offset = static_cast<std::ptrdiff_t>(x) * 4;
    sse2Chunk<false>(k, top + offset, yTop + x, nullptr);
    sse2Chunk<true>(k, bottom + offset, yBottom + x, uv + x);
  }
  scalarRows(top, bottom, x, width, yTop, yBottom, uv);
}

__attribute__((target("avx2"))) inline __m256i pairSums(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a);
  const __m256 fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi32(even, odd);
}

// 32 pixels of a row. AVX2 widens and packs within each 128-bit half, so the luma of four loads comes out
// as 4-pixel groups in the order 0 2 4 6 | 1 3 5 7 and the chroma the same way: one dword permutation puts
// both in order.
template <bool kChroma>
__attribute__((target("avx2"))) inline void avx2Chunk(const std::uint8_t* row, std::uint8_t* y, std::uint8_t* uv) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i luma = _mm256_setr_epi16(kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG, kLumaR, 0, kLumaB, kLumaG,
                                         kLumaR, 0, kLumaB, kLumaG, kLumaR, 0);
  const __m256i chroma =
      _mm256_setr_epi16(kUB, kUG, kUR, 0, kVB, kVG, kVR, 0, kUB, kUG, kUR, 0, kVB, kVG, kVR, 0);
  const __m256i lumaAdd = _mm256_set1_epi32(kLumaAdd);
  const __m256i chromaAdd = _mm256_set1_epi32(kChromaAdd);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  __m256i lumas[4];
  __m256i chromas[4];
  for (int i = 0; i < 4; ++i) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * i));
    const __m256i lo = _mm256_unpacklo_epi8(pixels, zero);
    const __m256i hi = _mm256_unpackhi_epi8(pixels, zero);
    const __m256i sums = pairSums(_mm256_madd_epi16(lo, luma), _mm256_madd_epi16(hi, luma));
    lumas[i] = _mm256_srai_epi32(_mm256_add_epi32(sums, lumaAdd), 15);
    if constexpr (kChroma) {
      const __m256i one = _mm256_madd_epi16(_mm256_unpackhi_epi64(lo, lo), chroma);
      const __m256i three = _mm256_madd_epi16(_mm256_unpackhi_epi64(hi, hi), chroma);
      chromas[i] = _mm256_srai_epi32(_mm256_add_epi32(pairSums(one, three), chromaAdd), 15);
    }
  }
  const __m256i y8 =
      _mm256_packus_epi16(_mm256_packs_epi32(lumas[0], lumas[1]), _mm256_packs_epi32(lumas[2], lumas[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permutevar8x32_epi32(y8, order));
  if constexpr (kChroma) {
    const __m256i uv8 =
        _mm256_packus_epi16(_mm256_packs_epi32(chromas[0], chromas[1]), _mm256_packs_epi32(chromas[2], chromas[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv), _mm256_permutevar8x32_epi32(uv8, order));
  }
}

__attribute__((target("avx2"))) void avx2Rows(const std::uint8_t* top, const std::uint8_t* bottom, int width,
                                              std::uint8_t* yTop, std::uint8_t* yBottom, std::uint8_t* uv) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const auto offset = static_cast<std::ptrdiff_t>(x) * 4;
    avx2Chunk<false>(top + offset, yTop + x, nullptr);
    avx2Chunk<true>(bottom + offset, yBottom + x, uv + x);
  }
  sse2Rows(top, bottom, x, width, yTop, yBottom, uv);
}

#endif  // VELORINE_NV12_X86

std::span<const Nv12Kernel> detectKernels() {
#ifdef VELORINE_NV12_X86
  static constexpr std::array<Nv12Kernel, 3> kAll{Nv12Kernel::scalar, Nv12Kernel::sse2, Nv12Kernel::avx2};
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const bool sse2 = __builtin_cpu_supports("sse2") != 0;
  return std::span(kAll).first(avx2 ? 3 : sse2 ? 2 : 1);
#else
  static constexpr std::array<Nv12Kernel, 1> kAll{Nv12Kernel::scalar};
  return kAll;
#endif
}

}  // namespace

std::span<const Nv12Kernel> supportedNv12Kernels() {
  static const std::span<const Nv12Kernel> kernels = detectKernels();
  return kernels;
}

Nv12Kernel bestNv12Kernel() { return supportedNv12Kernels().back(); }

void bgraRowsToNv12(Nv12Kernel kernel, const std::uint8_t* top, const std::uint8_t* bottom, int width,
                    std::uint8_t* yTop, std::uint8_t* yBottom, std::uint8_t* uv) {
  switch (kernel) {
#ifdef VELORINE_NV12_X86
    case Nv12Kernel::avx2:
      avx2Rows(top, bottom, width, yTop, yBottom, uv);
      return;
    case Nv12Kernel::sse2:
      sse2Rows(top, bottom, 0, width, yTop, yBottom, uv);
      return;
#endif
    default:
      scalarRows(top, bottom, 0, width, yTop, yBottom, uv);
      return;
  }
}

}  // namespace velorine::streaming
