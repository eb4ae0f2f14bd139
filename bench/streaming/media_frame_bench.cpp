// encodeVideoFrame throughput against the floor it cannot beat: one copy of the NAL data into a fresh
// buffer. Equal figures mean the payload costs nothing beyond that single copy.

#include <cstring>

#include <benchmark/benchmark.h>

#include "protocol/media_frames.h"

namespace {

using velorine::base::Bytes;
using velorine::protocol::VideoFrame;

VideoFrame frame(std::size_t naluBytes, bool key) {
  VideoFrame f;
  f.seq = 1234;
  f.isKeyFrame = key;
  f.width = 1920;
  f.height = 1080;
  f.captureTime = 12.5;
  f.viewport = {0.1, 0.2, 0.5, 0.5};
  if (key) {
    f.sps = Bytes(24, 0x67);
    f.pps = Bytes(6, 0x68);
  }
  f.nalus = Bytes(naluBytes, 0x41);
  return f;
}

void BM_EncodeVideoFrame(benchmark::State& state) {
  const auto f = frame(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto payload = velorine::protocol::encodeVideoFrame(f);
    benchmark::DoNotOptimize(payload->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Baseline: allocate a buffer of the payload's size and copy the NAL units into it once.
void BM_SingleCopyBaseline(benchmark::State& state) {
  const auto f = frame(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    Bytes copy;
    copy.reserve(f.nalus.size() + 64);
    copy.insert(copy.end(), f.nalus.begin(), f.nalus.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Delta frames of typical 8 Mbit/s desktop sizes and a large key frame.
#define MEDIA_SIZES Args({2'000, 0})->Args({16'000, 0})->Args({120'000, 0})->Args({600'000, 1})
BENCHMARK(BM_EncodeVideoFrame)->MEDIA_SIZES;
BENCHMARK(BM_SingleCopyBaseline)->MEDIA_SIZES;

}  // namespace

BENCHMARK_MAIN();
