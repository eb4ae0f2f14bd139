#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/client_message.h"
#include "protocol/media_frames.h"
#include "server/server_concern.h"
#include "server/server_context.h"
#include "streaming/audio_send_window.h"
#include "protocol/localization.h"
#include "streaming/screen_streamer.h"

namespace velorine::control {
class InputSink;
}

namespace velorine::server {

class WindowFit;

// The rate of the bitrate log line in megabits per second with one decimal, written with the decimal
// separator of `language` ("12.3", "6,5").
std::string bitrateText(std::int64_t bitsPerSecond, protocol::Language language);

// Makes the client's streamer for a target's configuration, with the callbacks that carry its output to
// the server queue.
using StreamerFactory = std::function<std::shared_ptr<streaming::ScreenStreamer>(
    const streaming::ScreenStreamer::Config&, streaming::ScreenStreamer::Callbacks)>;
// Starts capture of `source` on `streamer` and calls `done` once (on any thread) with the error that
// stopped it, if any.
using StartCapture = std::function<void(const std::shared_ptr<streaming::ScreenStreamer>& streamer,
                                        streaming::CaptureSource source,
                                        streaming::ScreenStreamer::StartCompletion done)>;

// The client's screen stream and its sound: the streamer's life, what it produces (video, audio under the
// audio send window, edge colours), and what the phone is told about it (`welcome`, `displayChanged`,
// `status`, `audioState`).
//
// A streamer's reports count only while it is the current one: the number its start was given is still
// the latest and the streamer is present. Server queue, like every concern.
//
// One streamer at a time holds the display: a start waits until the streamer it replaces has finished its
// teardown (its capture, with its X connections and threads, is gone), and the starts asked for meanwhile
// fold into that one, made for the target and sound setting in force when it runs. A burst of `hello`,
// `audioEnabled` or target changes so costs one streamer, not one each.
class StreamSession final : public ServerConcern {
 public:
  StreamSession(ServerContext& server, StreamerFactory makeStreamer, StartCapture startCapture,
                std::shared_ptr<control::InputSink> input, WindowFit& window);

  // Whether a streamer runs for the client (`status` says so).
  bool streaming() const { return streamer_ != nullptr; }
  // Replaces the streamer by one for the current target; without a target the client is told so. While a
  // replaced streamer is still tearing down, the start waits for it (see above).
  void start();
  // `welcome` to the client with the current target's size.
  void sendWelcome();
  // The shared target was replaced: a fitted window is put back, the phone is told the new size and the
  // stream starts over. Nothing without an identified client.
  void targetChanged();
  // The client's sound switch (only the client sends it).
  void handleAudioEnabled(bool enabled);
  void acknowledgeAudio(std::uint32_t sequence);
  void applyViewport(const protocol::client::Viewport& viewport);
  void acknowledgeFrame(std::uint32_t sequence);
  void requestKeyFrame();
  // Input was carried out: the streamer looks for a change sooner.
  void noteInput();
  // The capture reads the program's own windows again (a privacy curtain went up), to keep them out.
  void refreshFilter();

  void clientLeft() override;
  void serverStopped() override {}

 private:
  // Stops the current streamer, if any; a start waits until its teardown ran.
  void stopStreamer();
  void streamerStopped();
  // The start itself, once no replaced streamer is tearing down, and the answer to `audioEnabled`.
  void startNow();
  void rebuild();
  streaming::ScreenStreamer::Callbacks streamerCallbacks(std::uint64_t number, const ShareTarget& target);
  bool isCurrentStreamer(std::uint64_t number) const { return streamer_ && number == streamerNumber_; }
  void captureStarted(std::uint64_t number);
  void captureFailed(std::uint64_t number, const streaming::StreamerError& error, const ShareTarget& target);
  void captureStopped(const streaming::StreamerError& error, const ShareTarget& target);
  void streamStartFailed(const streaming::StreamerError& error, const ShareTarget& target);
  void sendVideoFrame(const protocol::VideoFrame& frame);
  void sendAudioFrame(protocol::AudioFrame frame);
  // The monotonic clock in seconds: the audio window's times.
  double uptime() const;

  ServerContext& server_;
  const StreamerFactory makeStreamer_;
  const StartCapture startCapture_;
  const std::shared_ptr<control::InputSink> input_;
  WindowFit& window_;

  std::shared_ptr<streaming::ScreenStreamer> streamer_;
  std::uint64_t streamerNumber_ = 0;  // counts the streamers made
  int stopsInFlight_ = 0;      // streamers told to stop whose teardown has not finished
  bool startWanted_ = false;   // a start waits for those teardowns
  // The latest `audioEnabled` not yet answered: its answer follows the stream it rebuilt.
  std::optional<bool> audioAnswer_;
  bool audioEnabled_ = false;
  streaming::AudioSendWindow audioInFlight_;
};

}  // namespace velorine::server
