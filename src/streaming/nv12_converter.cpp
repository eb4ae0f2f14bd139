#include "streaming/nv12_converter.h"

#include "base/helper_threads.h"
#include "streaming/bgra_to_nv12.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#define XXH_STATIC_LINKING_ONLY  // the hashing state on the stack
#include <xxhash.h>

namespace velorine::streaming {
namespace {

struct SwsDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsDeleter>;

// For pictures of odd size or of another size than the target. At the same size, nearest-sample chroma from
// full-resolution chroma input is what bgraRowsToNv12 computes for even sizes. Scaling needs a real filter.
// Never SWS_FAST_BILINEAR: its horizontal step is deliberately a little long, so a 1920-pixel row drifts by
// half a pixel and one-pixel strokes on the right of the screen become grey pairs.
int scalerFlags(bool sameSize) { return (sameSize ? SWS_POINT : SWS_BILINEAR) | SWS_FULL_CHR_H_INP; }

SwsPtr makeScaler(int sourceWidth, int sourceHeight, int width, int height, int threads) {
  SwsPtr scaler(sws_alloc_context());
  if (!scaler) return nullptr;
  SwsContext* s = scaler.get();
  av_opt_set_int(s, "srcw", sourceWidth, 0);
  av_opt_set_int(s, "srch", sourceHeight, 0);
  av_opt_set_int(s, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(s, "dstw", width, 0);
  av_opt_set_int(s, "dsth", height, 0);
  av_opt_set_int(s, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(s, "sws_flags", scalerFlags(sourceWidth == width && sourceHeight == height), 0);
  av_opt_set_int(s, "threads", threads, 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) return nullptr;
  // RGB input is full range; the stream is BT.709 limited range, as its VUI says.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(s, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
  return scaler;
}

// The columns of one band that changed, [begin, end); empty when begin >= end.
struct Span {
  int begin = 0;
  int end = 0;
};

}  // namespace

struct Nv12Converter::Impl {
  // Below this many pixels to compare or convert per thread, waking one more costs more than it saves: a
  // thread converts 512 Ki pixels in about a quarter of a millisecond, and a 1080p picture split over 8
  // threads instead of 4 took a tenth less time for a third more CPU.
  static constexpr std::int64_t kPixelsPerThread = 512 * 1024;

  explicit Impl(int threadCount) : threads(std::max(1, threadCount)) {
    if (threads > 1) {
      // The caller wakes the helpers and then converts too: a helper that took the caller's CPU as it woke
      // would hold the rest of the picture back until it had done its bands.
      const base::HelperThreadScope helpers;
      pool.emplace(static_cast<std::size_t>(threads - 1));
    }
  }
  ~Impl() {
    if (pool) pool->join();
  }

  const int threads;
  std::optional<asio::thread_pool> pool;  // the caller is the last thread
  const Nv12Kernel kernel = bestNv12Kernel();

  // A digest of each block (64 columns of a 16-row band) of the previous picture, band by band: a block whose
  // digest is unchanged is taken as unchanged (a 64-bit digest misses a change once in 2^64), and the
  // picture itself is not kept. Not kept after a picture that changed everywhere: comparing bought nothing
  // then, and pictures that say where they changed are converted there without comparing, until one that
  // does not say is converted whole and its digests kept again.
  std::vector<std::uint64_t> digests;
  int blocksPerBand = 0;
  bool previousKept = false;
  bool converted = false;  // the target holds the conversion of the picture numbered `previousSerial`
  int previousWidth = 0;
  int previousHeight = 0;
  std::uint64_t previousSerial = 0;  // the capture's number of the picture converted last; 0: none

  // Whole-picture scaling, for pictures of another size than the target.
  SwsPtr scaler;
  int scalerKey[4] = {};

  std::int64_t convertedPixels = 0;
  bool fresh = true;  // the picture being converted is converted whole and kept
  bool compare = true;  // the picture being converted is compared with the kept digests, and its own kept

  int scaleWhole(const PixelBuffer& picture, AVFrame& target) {
    const int key[4] = {picture.width, picture.height, target.width, target.height};
    if (!scaler || !std::equal(key, key + 4, scalerKey)) {
      scaler = makeScaler(picture.width, picture.height, target.width, target.height, threads);
      if (!scaler) return AVERROR(EINVAL);
      std::copy(key, key + 4, scalerKey);
    }
    const std::uint8_t* source[4] = {picture.data};
    const int sourceStride[4] = {static_cast<int>(picture.stride)};
    const int rows = sws_scale(scaler.get(), source, sourceStride, 0, picture.height, target.data, target.linesize);
    if (rows < 0) return rows;
    convertedPixels = static_cast<std::int64_t>(picture.width) * picture.height;
    return 0;
  }

  // Compares one band with the previous picture (only its blocks in `blocks`), keeps its digests, and converts
  // what changed.
  void convertBand(const PixelBuffer& picture, AVFrame& target, int band, Span blocks,
                   std::atomic<std::int64_t>& pixels) {
    const int width = picture.width;
    const int top = band * kBandRows;
    const int rows = std::min(kBandRows, picture.height - top);
    // No digests are kept while pictures change everywhere.
    std::uint64_t* kept = fresh || compare ? digests.data() + static_cast<std::size_t>(band) * blocksPerBand : nullptr;

    Span span{0, width};
    if (fresh) {
      keepDigests(picture, top, rows, Span{0, blocksPerBand}, kept);
    } else {
      span = compare ? changedSpan(picture, top, rows, kept, blocks)
                     : Span{blocks.begin * kBlockColumns, std::min(width, blocks.end * kBlockColumns)};
    }
    if (span.begin >= span.end) return;
    const auto [begin, end] = span;
    const std::size_t offset = static_cast<std::size_t>(begin) * PixelBuffer::kBytesPerPixel;

    std::uint8_t* luma = target.data[0] + begin;
    std::uint8_t* chroma = target.data[1] + begin;
    for (int y = top; y < top + rows; y += 2) {
      bgraRowsToNv12(kernel, picture.row(y) + offset, picture.row(y + 1) + offset, end - begin,
                     luma + static_cast<std::ptrdiff_t>(y) * target.linesize[0],
                     luma + static_cast<std::ptrdiff_t>(y + 1) * target.linesize[0],
                     chroma + static_cast<std::ptrdiff_t>(y / 2) * target.linesize[1]);
    }
    pixels.fetch_add(static_cast<std::int64_t>(end - begin) * rows, std::memory_order_relaxed);
  }

  // The digest of one block: its columns of the band's rows, one after another.
  static std::uint64_t blockDigest(const PixelBuffer& picture, int top, int rows, int block, XXH3_state_t& state) {
    const int left = block * kBlockColumns;
    const auto offset = static_cast<std::size_t>(left) * PixelBuffer::kBytesPerPixel;
    const auto bytes = static_cast<std::size_t>(std::min(kBlockColumns, picture.width - left)) * PixelBuffer::kBytesPerPixel;
    XXH3_64bits_reset(&state);
    for (int y = 0; y < rows; ++y) XXH3_64bits_update(&state, picture.row(top + y) + offset, bytes);
    return XXH3_64bits_digest(&state);
  }

  // Keeps the digests of the band's blocks in `blocks`.
  static void keepDigests(const PixelBuffer& picture, int top, int rows, Span blocks, std::uint64_t* kept) {
    XXH3_state_t state;
    for (int block = blocks.begin; block < blocks.end; ++block) kept[block] = blockDigest(picture, top, rows, block, state);
  }

  // Spans are whole blocks, so both ends are even and chroma samples fall where a whole-picture conversion
  // puts them.
  // Only the blocks in `blocks` ([begin, end) in blocks) are compared, and their digests kept; the caller
  // knows the others kept.
  static Span changedSpan(const PixelBuffer& picture, int top, int rows, std::uint64_t* kept, Span blocks) {
    if (blocks.begin >= blocks.end) return {};
    XXH3_state_t state;
    int first = blocks.end;  // first changed block, and one past the last
    int last = blocks.begin;
    for (int block = blocks.begin; block < blocks.end; ++block) {
      const std::uint64_t digest = blockDigest(picture, top, rows, block, state);
      if (digest == kept[block]) continue;
      kept[block] = digest;
      first = std::min(first, block);
      last = block + 1;
    }
    if (first >= last) return {};
    return {first * kBlockColumns, std::min(picture.width, last * kBlockColumns)};
  }

  // The blocks of each band that may have changed: all of them, unless the picture says where it differs
  // from the previous one.
  std::vector<Span> blocksToCompare(const PixelBuffer& picture, int bands) const {
    const int blocks = (picture.width + kBlockColumns - 1) / kBlockColumns;
    if (fresh || !toldChanges(picture)) return std::vector<Span>(static_cast<std::size_t>(bands), Span{0, blocks});
    const bool same = picture.serial != 0 && picture.serial == previousSerial;
    std::vector<Span> spans(static_cast<std::size_t>(bands), Span{blocks, 0});
    if (same) return spans;
    for (const PixelRect& rect : picture.changed) {
      const int left = std::max(rect.x, 0);
      const int right = std::min(rect.x + rect.width, picture.width);
      const int top = std::max(rect.y, 0);
      const int bottom = std::min(rect.y + rect.height, picture.height);
      if (left >= right || top >= bottom) continue;
      for (int band = top / kBandRows; band <= (bottom - 1) / kBandRows; ++band) {
        Span& span = spans[static_cast<std::size_t>(band)];
        span.begin = std::min(span.begin, left / kBlockColumns);
        span.end = std::max(span.end, (right - 1) / kBlockColumns + 1);
      }
    }
    return spans;
  }

  // Whether the picture says where it differs from the one converted last (or is that one).
  bool toldChanges(const PixelBuffer& picture) const {
    const bool known = picture.changedSince != 0 && picture.changedSince == previousSerial;
    const bool same = picture.serial != 0 && picture.serial == previousSerial;
    return known || same;
  }

  static bool everywhere(const std::vector<Span>& blocks, int width) {
    const int all = (width + kBlockColumns - 1) / kBlockColumns;
    return std::all_of(blocks.begin(), blocks.end(), [all](Span s) { return s.begin == 0 && s.end == all; });
  }

  // One picture's bands, shared by the caller and the helpers it woke.
  struct Job {
    int bands = 0;
    std::atomic<int> nextBand{0};
    std::atomic<int> finished{0};  // bands converted
    std::atomic<std::int64_t> pixels{0};
  };

  void convertChanges(const PixelBuffer& picture, AVFrame& target) {
    const bool sameSize = converted && previousWidth == picture.width && previousHeight == picture.height;
    const bool told = sameSize && toldChanges(picture);
    fresh = !sameSize || (!previousKept && !told);
    if (fresh) {
      previousWidth = picture.width;
      previousHeight = picture.height;
    }
    const int bands = (picture.height + kBandRows - 1) / kBandRows;
    if (fresh) {
      blocksPerBand = (picture.width + kBlockColumns - 1) / kBlockColumns;
      digests.resize(static_cast<std::size_t>(bands) * blocksPerBand);
    }
    const std::vector<Span> blocks = blocksToCompare(picture, bands);
    // A picture that changed everywhere is converted whole; one told where it changed since a picture that
    // was not kept is converted there.
    compare = !fresh && previousKept && !(told && everywhere(blocks, picture.width));
    previousKept = fresh || compare;
    converted = true;
    previousSerial = picture.serial;
    // Helpers are woken for the work there is: a band's worth of changed blocks does not wake every thread.
    std::int64_t pixelsToDo = 0;
    if (fresh) {
      pixelsToDo = static_cast<std::int64_t>(picture.width) * picture.height;
    } else {
      for (const Span& span : blocks) pixelsToDo += std::max(0, span.end - span.begin) * kBlockColumns * kBandRows;
    }
    // The caller works through the bands too, and waits only for bands a helper has taken, never for a
    // helper to wake: on a busy machine one may wake a scheduler tick late, and the picture would wait for it.
    // A helper that wakes after the last band was taken finds nothing to do and touches nothing but the job.
    auto job = std::make_shared<Job>();
    job->bands = bands;
    const auto work = [this, &picture, &target, &blocks](Job& shared) {
      for (int band = shared.nextBand++; band < shared.bands; band = shared.nextBand++) {
        const Span bandBlocks = blocks[static_cast<std::size_t>(band)];
        convertBand(picture, target, band, bandBlocks, shared.pixels);
        if (shared.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == shared.bands) shared.finished.notify_one();
      }
    };
    const auto worthThreads = static_cast<int>(std::min<std::int64_t>(threads, (pixelsToDo + kPixelsPerThread - 1) / kPixelsPerThread));
    const int helpers = std::max(0, std::min(worthThreads, bands) - 1);
    for (int i = 0; i < helpers; ++i) {
      asio::post(*pool, [job, work] { work(*job); });
    }
    work(*job);
    for (int finished = job->finished.load(std::memory_order_acquire); finished < bands;
         finished = job->finished.load(std::memory_order_acquire)) {
      job->finished.wait(finished, std::memory_order_acquire);
    }
    convertedPixels = job->pixels;
  }
};

Nv12Converter::Nv12Converter(int threads) : impl_(std::make_unique<Impl>(threads)) {}
Nv12Converter::~Nv12Converter() = default;

int Nv12Converter::convert(const PixelBuffer& picture, AVFrame& target) {
  Impl& d = *impl_;
  const bool sameSize = picture.width == target.width && picture.height == target.height;
  // Odd sizes have a chroma column or row that no even split reproduces; they are converted whole.
  if (!sameSize || picture.width % 2 != 0 || picture.height % 2 != 0) {
    d.digests.clear();
    d.previousKept = false;
    d.converted = false;
    d.previousSerial = 0;
    return d.scaleWhole(picture, target);
  }
  d.convertChanges(picture, target);
  return 0;
}

void Nv12Converter::forget() {
  impl_->digests.clear();
  impl_->previousKept = false;
  impl_->converted = false;
  impl_->previousSerial = 0;
}

void Nv12Converter::reserve(int width, int height) {
  if (width <= 0 || height <= 0) return;
  const int bands = (height + kBandRows - 1) / kBandRows;
  const int blocks = (width + kBlockColumns - 1) / kBlockColumns;
  impl_->digests.reserve(static_cast<std::size_t>(bands) * static_cast<std::size_t>(blocks));
}

std::int64_t Nv12Converter::lastConvertedPixels() const { return impl_->convertedPixels; }

}  // namespace velorine::streaming
