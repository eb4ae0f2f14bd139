#pragma once

#include <memory>

#include "streaming/audio_capture_driver.h"

namespace velorine::platform {

// The monitor of the sound server's default sink through libpulse (PulseAudio, or PipeWire's Pulse server),
// run on libpulse's own thread. When the default sink changes, recording moves to the new one's monitor; with
// no default sink nothing is delivered until one appears. Recording does not keep an idle sink awake: a
// suspended sink delivers nothing, and the encoder starts a new line when sound comes back.
//
// The program plays no sound of its own, so the monitor, which carries all that the sink plays, holds none of
// ours.
class PulseAudioCapture final : public streaming::AudioCaptureDriver {
 public:
  // Fits streaming::AudioCaptureFactory.
  static std::shared_ptr<streaming::AudioCaptureDriver> create(std::weak_ptr<streaming::AudioCaptureOutput> output,
                                                               std::shared_ptr<base::Executor> queue);
  ~PulseAudioCapture() override;

  void start() override;
  void stop() override;

 private:
  struct Impl;
  explicit PulseAudioCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorine::platform
