#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "control/curtain_audio.h"

namespace velorine::platform {

// The privacy curtain's sound on PulseAudio (or PipeWire's Pulse server). Muting the output would not do:
// a sink's monitor carries its sound after its mute, and the phone's audio is recorded from the default
// sink's monitor. So the playing streams and the default move to a null sink of ours ("velorine_curtain"),
// which plays to no one in the room; the audio capture follows the default to its monitor, and the phone
// keeps hearing everything. Putting back moves each stream home and makes the old default the default
// again, then unloads the null sink.
//
// Calls come from the main thread and wait for the server's answers, each at most 2 s; libpulse runs on its
// own thread. The connection is made on first use and again after the server went away.
class PulseCurtainAudio final : public control::CurtainAudio {
 public:
  static constexpr char kCurtainSink[] = "velorine_curtain";

  // `main`: where the watch's notices are delivered.
  explicit PulseCurtainAudio(std::shared_ptr<base::Executor> main);
  ~PulseCurtainAudio() override;

  std::vector<control::SavedAudio> silence(const std::vector<control::SavedAudio>& saved) override;
  bool restore(const std::vector<control::SavedAudio>& entries) override;
  bool isSilenced(const std::vector<control::SavedAudio>& saved) override;
  void watch(std::function<void()> changed) override;
  void unwatch() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velorine::platform
