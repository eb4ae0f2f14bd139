// What the JSON coding scheme costs per message, next to what its two ingredients cost alone in the same
// run: the JSON library parsing or writing the same text, and Base64 on the same byte field. Three shapes
// of message: a pointer move with a pencil sample (small, all numbers), an audio frame (~4 KiB of samples)
// and a 64 KiB file chunk. Build with optimisation and without sanitizers for meaningful figures.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/uuid.h"
#include "protocol/coding.h"
#include "protocol/input_payloads.h"
#include "protocol/media_frames.h"

namespace velorine::protocol {
namespace {

// A pointer move as the phone sends it: one case of a tagged variant, with a nested record.
struct MoveTo {
  static constexpr std::string_view kName = "moveTo";
  double x = 0;
  double y = 0;
  std::optional<PencilSample> pencil;
  static constexpr auto kFields =
      std::make_tuple(field("x", &MoveTo::x), field("y", &MoveTo::y), field("pencil", &MoveTo::pencil));
};
struct ReleaseAll {
  static constexpr std::string_view kName = "releaseAll";
  static constexpr auto kFields = std::make_tuple();
};
using PointerMessage = std::variant<MoveTo, ReleaseAll>;

// Shaped like the file-transfer chunk: which transfer, where in the file, and the bytes.
struct FileChunk {
  base::Uuid id;
  std::int64_t offset = 0;
  base::Bytes data;
  static constexpr auto kFields = std::make_tuple(field("id", &FileChunk::id), field("offset", &FileChunk::offset),
                                                  field("data", &FileChunk::data));
};

base::Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  base::Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// Everything one message's benchmarks need, built once.
struct Sample {
  std::string label;
  std::string text;        // the message as it travels
  Json dom;                // the same message as a parsed JSON value, for the library-only baseline
  base::Bytes bytes;       // its byte field, if any, for the Base64-only baseline
  std::string base64;      // that field as Base64
  std::function<bool(std::string_view)> decode;
  std::function<bool()> encode;
};

template <class T>
Sample makeSample(std::string label, T value, base::Bytes bytes) {
  Sample s;
  s.label = std::move(label);
  s.text = sharedEncoder().encode(value).value();
  s.dom = Json::parse(s.text);
  s.base64 = base::base64Encode(bytes);
  s.bytes = std::move(bytes);
  s.decode = [](std::string_view text) {
    auto decoded = sharedDecoder().decode<T>(text);
    benchmark::DoNotOptimize(decoded);
    return decoded.hasValue();
  };
  s.encode = [value = std::move(value)] {
    auto encoded = sharedEncoder().encode(value);
    benchmark::DoNotOptimize(encoded);
    return encoded.has_value();
  };
  return s;
}

std::vector<Sample> makeSamples() {
  std::vector<Sample> samples;
  samples.push_back(makeSample("pointer", PointerMessage{MoveTo{0.4182, 0.77341, PencilSample{0.4375, -0.21, 0.6}}}, {}));

  AudioFrame audio;
  audio.seq = 4711;
  audio.time = 1234.5625;
  audio.rate = 48000;
  audio.channels = 2;
  audio.samples = randomBytes(4096, 1);
  audio.codec = "pcm";
  audio.frameCount = 512;
  samples.push_back(makeSample("audio 4 KiB", audio, audio.samples));

  FileChunk chunk;
  chunk.id = *base::Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  chunk.offset = 7 * 65536;
  chunk.data = randomBytes(65536, 2);
  samples.push_back(makeSample("chunk 64 KiB", chunk, chunk.data));
  return samples;
}

// Records the time per message of every run so that a summary can set the scheme beside its baselines.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; a single run stands for itself.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        nsPerMessage[run.run_name.str()] = run.GetAdjustedRealTime();  // unit is set to ns below
      }
    }
  }
  std::map<std::string, double> nsPerMessage;
};

}  // namespace
}  // namespace velorine::protocol

int main(int argc, char** argv) {
  using namespace velorine;
  using namespace velorine::protocol;
  static const std::vector<Sample> samples = makeSamples();

  for (const auto& s : samples) {
    const auto bytes = static_cast<std::int64_t>(s.text.size());
    const std::string d = "decode/" + s.label + "/";
    const std::string e = "encode/" + s.label + "/";
    benchmark::RegisterBenchmark((d + "scheme").c_str(), [&s, bytes](benchmark::State& state) {
      for (auto _ : state) {
        if (!s.decode(s.text)) state.SkipWithError("decoding failed");
      }
      state.SetBytesProcessed(state.iterations() * bytes);
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((d + "json-parse-only").c_str(), [&s, bytes](benchmark::State& state) {
      for (auto _ : state) {
        Json json = Json::parse(s.text);
        benchmark::DoNotOptimize(json);
      }
      state.SetBytesProcessed(state.iterations() * bytes);
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((e + "scheme").c_str(), [&s, bytes](benchmark::State& state) {
      for (auto _ : state) {
        if (!s.encode()) state.SkipWithError("encoding failed");
      }
      state.SetBytesProcessed(state.iterations() * bytes);
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((e + "json-dump-only").c_str(), [&s, bytes](benchmark::State& state) {
      for (auto _ : state) {
        std::string text = s.dom.dump();
        benchmark::DoNotOptimize(text);
      }
      state.SetBytesProcessed(state.iterations() * bytes);
    })->Unit(benchmark::kNanosecond);
    if (s.bytes.empty()) continue;
    benchmark::RegisterBenchmark((d + "base64-only").c_str(), [&s](benchmark::State& state) {
      for (auto _ : state) {
        auto decoded = base::base64Decode(s.base64);
        benchmark::DoNotOptimize(decoded);
      }
      state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.base64.size()));
    })->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark((e + "base64-only").c_str(), [&s](benchmark::State& state) {
      for (auto _ : state) {
        auto encoded = base::base64Encode(s.bytes);
        benchmark::DoNotOptimize(encoded);
      }
      state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.base64.size()));
    })->Unit(benchmark::kNanosecond);
  }

  // Medians of five repetitions by default, so that a busy machine skews the comparison less; flags given
  // on the command line come later and win.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=5";
  char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, aggregatesOnly});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The scheme beside its parts: what the JSON library alone and Base64 alone take on the same message.
  // "extra" is the scheme's own share: field lookup, range checks, building typed values or the JSON tree.
  const auto ns = [&](const std::string& name) {
    auto it = reporter.nsPerMessage.find(name);
    return it == reporter.nsPerMessage.end() ? -1.0 : it->second;
  };
  std::printf("\nper message, median; MB/s counts the JSON text\n%-14s %-7s %9s %12s %10s %10s %10s %9s\n", "message", "op", "bytes", "scheme ns", "MB/s",
              "json ns", "base64 ns", "extra ns");
  for (const auto& s : samples) {
    for (const char* op : {"decode", "encode"}) {
      const std::string prefix = std::string(op) + "/" + s.label + "/";
      const double scheme = ns(prefix + "scheme");
      const double json = ns(prefix + (std::string(op) == "decode" ? "json-parse-only" : "json-dump-only"));
      const double base64 = s.bytes.empty() ? 0.0 : ns(prefix + "base64-only");
      if (scheme < 0 || json < 0 || base64 < 0) continue;  // filtered out or failed
      const double mbPerSecond = static_cast<double>(s.text.size()) / scheme * 1e3;
      std::printf("%-14s %-7s %9zu %12.0f %10.1f %10.0f %10.0f %9.0f\n", s.label.c_str(), op, s.text.size(), scheme,
                  mbPerSecond, json, base64, scheme - json - base64);
    }
  }
  return 0;
}
