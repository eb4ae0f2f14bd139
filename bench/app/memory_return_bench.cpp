// What the host's heap keeps and gives back, with the application's allocator settings and its
// FreedMemoryReturner, beside glibc's defaults and beside the settings alone (what the application had
// before it gave memory back), each in a fresh child process:
//   - a burst: 900 MiB in blocks of 16 to 256 KiB from 8 threads (as a flood of connections allocates), then
//     all freed but 4 MiB; heap in use and resident memory at the peak and 10 s later;
//   - a stream: 8 MiB pictures and 3 MiB encoder buffers written and freed 60 times a second for 5 s, as a
//     running stream does; time and page faults per picture while it runs (the large-frame benefit the
//     settings are for), resident memory while it runs and 10 s after it stopped.
// Usage: memory_return_bench [--seconds-after N]

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/memory_return.h"

namespace {

using namespace std::chrono_literals;
using velorine::app::FreedMemoryReturner;
using Clock = std::chrono::steady_clock;

enum class Setup { glibcDefaults, settingsOnly, settingsAndReturner };

const char* name(Setup setup) {
  switch (setup) {
    case Setup::glibcDefaults: return "glibc defaults (baseline)";
    case Setup::settingsOnly: return "settings alone (before)";
    case Setup::settingsAndReturner: return "settings + returner (now)";
  }
  return "";
}

double mib(std::size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

std::optional<FreedMemoryReturner> prepare(Setup setup) {
  if (setup != Setup::glibcDefaults) velorine::app::keepLargeFramesOnTheHeap();
  if (setup == Setup::settingsAndReturner) return std::optional<FreedMemoryReturner>(std::in_place, FreedMemoryReturner::Options{});
  return std::nullopt;
}

void burst(Setup setup, std::chrono::seconds after) {
  auto returner = prepare(setup);
  constexpr std::size_t kTotal = std::size_t{900} << 20;
  constexpr std::size_t kKept = std::size_t{4} << 20;
  constexpr int kThreads = 8;
  std::vector<std::vector<void*>> blocks(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::size_t made = 0;
      while (made < kTotal / kThreads) {
        const std::size_t size = std::size_t{16} << 10 << (random() % 5);  // 16 to 256 KiB
        void* block = std::malloc(size);
        std::memset(block, 1, size);
        blocks[static_cast<std::size_t>(t)].push_back(block);
        made += size;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::size_t peakHeap = FreedMemoryReturner::heapInUseBytes();
  const std::size_t peakResident = FreedMemoryReturner::residentBytes();
  // Every connection goes but a few, scattered over the heap.
  std::size_t kept = 0;
  for (auto& list : blocks) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i % 97 == 0 && kept < kKept) {
        kept += 64 << 10;
        continue;
      }
      std::free(list[i]);
      list[i] = nullptr;
    }
  }
  std::this_thread::sleep_for(after);
  std::printf("  %-28s peak heap %6.1f MiB RSS %6.1f MiB | %lds later heap %6.1f MiB RSS %6.1f MiB\n", name(setup),
              mib(peakHeap), mib(peakResident), static_cast<long>(after.count()),
              mib(FreedMemoryReturner::heapInUseBytes()), mib(FreedMemoryReturner::residentBytes()));
  std::fflush(stdout);
  _exit(0);
}

void stream(Setup setup, std::chrono::seconds after) {
  auto returner = prepare(setup);
  const std::size_t startResident = FreedMemoryReturner::residentBytes();
  constexpr std::size_t kPicture = std::size_t{1920} * 1080 * 4;
  constexpr std::size_t kEncoderBuffer = std::size_t{1920} * 1080 * 3 / 2;
  constexpr int kFrames = 300;  // 5 s at 60 Hz
  std::vector<void*> held;  // two pictures in flight, as the streamer allows
  double busy = 0;
  std::size_t residentWhile = 0;
  const long faultsBefore = minorFaults();
  auto due = Clock::now();
  for (int frame = 0; frame < kFrames; ++frame) {
    const auto start = Clock::now();
    void* picture = std::malloc(kPicture);
    std::memset(picture, frame, kPicture);
    void* buffer = std::malloc(kEncoderBuffer);
    std::memset(buffer, frame, kEncoderBuffer);
    std::free(buffer);
    held.push_back(picture);
    if (held.size() > 2) {
      std::free(held.front());
      held.erase(held.begin());
    }
    busy += std::chrono::duration<double>(Clock::now() - start).count();
    residentWhile = std::max(residentWhile, FreedMemoryReturner::residentBytes());
    due += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(due);
  }
  const double faults = static_cast<double>(minorFaults() - faultsBefore) / kFrames;
  for (void* picture : held) std::free(picture);
  std::this_thread::sleep_for(after);
  std::printf("  %-28s %6.3f ms %7.0f faults per picture | RSS start %5.1f, streaming %6.1f, %lds after %6.1f MiB\n",
              name(setup), busy * 1000 / kFrames, faults, mib(startResident), mib(residentWhile),
              static_cast<long>(after.count()), mib(FreedMemoryReturner::residentBytes()));
  std::fflush(stdout);
  _exit(0);
}

void inChild(void (*run)(Setup, std::chrono::seconds), Setup setup, std::chrono::seconds after) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) run(setup, after);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds after = 10s;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds-after") == 0) after = std::chrono::seconds(std::atoi(argv[i + 1]));
  }
  const Setup setups[] = {Setup::glibcDefaults, Setup::settingsOnly, Setup::settingsAndReturner};
  std::printf("burst: 900 MiB in 16-256 KiB blocks from 8 threads, all but 4 MiB freed\n");
  for (const Setup setup : setups) inChild(burst, setup, after);
  std::printf("stream: 8 MiB pictures and 3 MiB buffers written and freed at 60 Hz for 5 s, then stopped\n");
  for (const Setup setup : setups) inChild(stream, setup, after);
  return 0;
}
