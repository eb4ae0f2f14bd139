/*
 * Plays a steady sine tone into a PulseAudio sink from a thread of its own. The constructor starts
 * that thread, started() blocks on a promise the thread fulfils exactly once, and the destructor
 * raises the stop flag and joins.
 */
#include "support/pulse_tone.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>

#include <cstring>
#include <utility>

#include "support/audio_signal.h"

namespace velorine::testing {

TonePlayer::TonePlayer(std::string sink) : sink_(std::move(sink)) {
  thread_ = std::thread([this] { play(); });
}

TonePlayer::~TonePlayer() {
  stop_ = true;
  thread_.join();
}

// Call at most once: a second get_future() on the same promise throws.
bool TonePlayer::started() { return started_.get_future().get(); }

void TonePlayer::play() {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  pa_buffer_attr attributes;
  // All bits set leaves a field to the server's default.
  std::memset(&attributes, 0xff, sizeof attributes);
  // A deep buffer, so that a busy test machine does not starve the sink.
  attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(250 * PA_USEC_PER_MSEC, &spec));
  int error = 0;
  const char* device = sink_.empty() ? nullptr : sink_.c_str();
  pa_simple* out = pa_simple_new(nullptr, "velorine-test", PA_STREAM_PLAYBACK, device, "tone", &spec, nullptr,
                                 &attributes, &error);
  if (!out) {
    ADD_FAILURE() << "cannot play: " << pa_strerror(error);
    started_.set_value(false);
    return;
  }
  bool first = true;
  // Each block is 480 frames, 10 ms at 48 kHz.
  for (std::size_t frame = 0; !stop_; frame += 480) {
    const auto samples = sineFrames(kFrequency, kAmplitude, 2, 480, frame);
    if (pa_simple_write(out, samples.data(), samples.size() * sizeof(float), &error) < 0) break;
    if (std::exchange(first, false)) started_.set_value(true);
  }
  // Covers a failed first write and a stop before it.
  if (first) started_.set_value(false);
  pa_simple_free(out);
}

}  // namespace velorine::testing
