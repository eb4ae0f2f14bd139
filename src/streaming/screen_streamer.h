#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "protocol/host_info.h"
#include "protocol/media_frames.h"
#include "streaming/audio_capture_driver.h"
#include "streaming/bitrate_controller.h"
#include "streaming/capture_source.h"
#include "streaming/display_capture_driver.h"
#include "streaming/streamer_error.h"
#include "streaming/video_encoder.h"

namespace velorine::streaming {

class AudioEncoder;

// The next number of the one counter that numbers the frames of every streamer in the process (the first
// is 1; wraps from 2^32 - 1 to 0), so a new streamer never reuses the numbers of the one it replaced.
std::uint32_t nextFrameSequence();

// Turns one capture source into numbered H.264 frames for the phone. All work runs on the streamer's own
// serial queue ("dev.velorine.capture"); the public operations post onto it and return at once, and every
// callback is called from it, a capture that the system stopped included. Flow control keeps at most two
// frames unacknowledged (three for one frame after typed input) and only the newest waiting sample;
// acknowledgements drive the bit rate. With `capturesAudio` it also captures the system's sound once the
// picture runs and hands it on as AAC packets; a failure of the sound ends the sound only.
//
// Used once: create with the callbacks, `start` once, the other operations at any time, `stop` last.
class ScreenStreamer final : public CaptureOutput,
                             public AudioCaptureOutput,
                             public std::enable_shared_from_this<ScreenStreamer> {
 public:
  struct Config {
    int maxLongSide = 1920;                  // longer side of the encoded picture at most, pixels
    int frameRate = 60;                      // capture and encoder frame rate
    std::int64_t bitRate = 8'000'000;        // starting average bit rate; raised to at least 1,000,000
    std::int64_t peakBitRate = 8'000'000;    // the highest average bit rate; also caps the start
    bool capturesAudio = false;              // capture and encode the system's sound as well
  };

  // What the streamer runs on and with: the application gives its "dev.velorine.capture" queue and the
  // H.264 encoder, tests a manual executor and a fake encoder.
  struct Environment {
    std::shared_ptr<base::Executor> queue;
    VideoEncoderFactory makeEncoder;
    DisplayCaptureFactory makeDisplayCapture;  // empty: display sources fail to start
    AudioCaptureFactory makeAudioCapture;      // empty: sound, when asked for, ends at once with an error
  };

  // Where results go, all called on the capture queue. Fixed at creation, so the queue never reads a
  // callback while another thread replaces it. Any of them may be empty.
  struct Callbacks {
    std::function<void(protocol::VideoFrame)> onFrame;
    std::function<void(protocol::AudioFrame)> onAudio;                  // every AAC packet, in order
    // The picture's edge colours when they changed, at most twice a second; without it nothing is sampled.
    std::function<void(protocol::EdgeColors)> onEdgeColors;
    std::function<void(std::int64_t)> onBitrateChange;
    // The capture refused a zoom area; the picture keeps showing the area it showed.
    std::function<void(const StreamerError&)> onViewportError;
    // The system stopped the capture (`capture`): the stream itself is left as it is and the owner decides.
    // Or the sound failed (`audio`): it has ended for this streamer, and the picture goes on.
    std::function<void(const StreamerError&)> onError;
  };

  using StartCompletion = std::function<void(std::optional<StreamerError>)>;

  static constexpr const char* kQueueLabel = "dev.velorine.capture";
  static constexpr std::int64_t kMinBitRate = 1'000'000;
  static constexpr int kMaxKeyFrameInterval = 600;
  static constexpr int kSyntheticFramesPerSecond = 30;
  static constexpr double kInputFeedbackWindow = 0.15;
  static constexpr double kEdgeSampleInterval = 0.5;

  static std::shared_ptr<ScreenStreamer> create(Config config, Environment environment, Callbacks callbacks);

  ~ScreenStreamer() override;

  // Starts capturing `source`. `done` is called once on the capture queue: no error when capture runs,
  // the encoder's or the driver's error, or `cancelled` when the streamer was stopped before or during the
  // start (in which case a capture that was made is stopped again).
  void start(CaptureSource source, StartCompletion done);
  // Final: stops capture, the synthetic timer and the encoder, and forgets every frame. Output that is still
  // on its way is dropped. `stopped`, when given, is called once on the capture queue when the capture has
  // answered its stop (a start still under way first answers and is stopped again): the display capture's
  // connections and threads are gone then, and a next capture may open its own.
  void stop(std::function<void()> stopped = {});
  void acknowledgeFrame(std::uint32_t seq);
  void requestKeyFrame();
  // For the next 0.15 s one frame more than usual may be in flight, so typed text shows sooner.
  void noteInput();
  // Rebuilds the capture's content filter; remembered until the capture is ready.
  void refreshFilter();
  // Shows only `area` of the display (unit coordinates, normalised by normalizedViewport) at the unchanged
  // frame size. One change of the capture is under way at a time and the last area asked for meanwhile
  // follows it; the first frame that shows a new area is a key frame and carries it as its viewport.
  void setViewport(const protocol::UnitRect& area);

  // The encoded size for a source of `width` x `height` pixels: the longer side at most `maxLongSide`,
  // both sides even.
  static std::pair<int, int> targetSize(int width, int height, int maxLongSide);

 private:
  ScreenStreamer(Config config, Environment environment, Callbacks callbacks);

  struct Captured {
    PixelBuffer buffer;
    double time = 0;
    protocol::UnitRect viewport;
  };
  struct Delivery {
    bool sent = false;  // false: submitted to the encoder, no output yet
    double sentAt = 0;  // media time the frame went to `onFrame`
  };

  // CaptureOutput
  void captureDidOutputScreen(ScreenSample sample) override;
  // Any thread: hops onto the capture queue before `onError` hears of it.
  void captureDidStop(StreamerError error) override;
  // AudioCaptureOutput
  void captureDidOutputAudio(AudioSampleBuffer buffer) override;
  void audioCaptureDidFail(std::string reason) override;

  // Runs `work` on the capture queue with the streamer, unless it is gone by then.
  template <class Work>
  void onQueue(Work work);
  double mediaTime() const;
  BitrateController& rate();

  void startSynthetic(SyntheticSource source, const StartCompletion& done);
  void startDisplay(DisplaySource source, const StartCompletion& done);
  std::optional<StreamerError> prepareCapture(int width, int height, std::shared_ptr<DisplayCaptureDriver> driver,
                                              const DisplayInfo& points, CaptureConfiguration& configuration);
  bool captureStarted(const std::shared_ptr<DisplayCaptureDriver>& driver);
  void updateViewportIfNeeded();
  void viewportUpdateFinished(std::optional<StreamerError> error, const std::shared_ptr<DisplayCaptureDriver>& driver,
                              const protocol::UnitRect& area);
  void applyViewport(const protocol::UnitRect& area);
  void sampleEdges(const PixelBuffer& buffer, double now);
  void captureStartAnswered(std::optional<StreamerError> error, const StartCompletion& done);
  void scheduleSyntheticTick(std::uint64_t counter);
  void syntheticTick(std::uint64_t counter);

  static std::optional<StreamerError> sessionSizeError(int width, int height);
  std::optional<StreamerError> makeSession(int width, int height);
  void intake(PixelBuffer buffer, double time);
  void encodeFrame(const Captured& sample);
  void deliverFrame(std::uint32_t seq, protocol::VideoFrame frame);
  void frameDropped(std::uint32_t seq);
  void handleAcknowledgement(std::uint32_t seq);
  void drainPending();
  void keyFrameRequested();
  void teardown();
  // Calls the owner's `stopped`, once teardown is complete.
  void stopFinished();

  void startAudio();
  void endAudio(const StreamerError& error);

  const Config config_;
  Environment environment_;
  const Callbacks callbacks_;
  std::shared_ptr<base::Executor> queue_;

  std::shared_ptr<DisplayCaptureDriver> capture_;
  // The driver of a display start that has not answered yet; a stop leaves it, so the start can finish.
  std::shared_ptr<DisplayCaptureDriver> startingCapture_;
  // Why the encoder of a display start being set up could not be made; its start fails with it.
  std::optional<StreamerError> startEncoderError_;
  bool captureReady_ = false;
  bool filterRefreshPending_ = false;
  bool stopped_ = false;
  std::function<void()> onStopped_;
  std::optional<base::Timer> syntheticTimer_;
  std::function<std::optional<PixelBuffer>(const protocol::UnitRect&)> render_;
  base::Clock::time_point syntheticStart_;
  std::unique_ptr<VideoEncoder> session_;
  double inputFeedbackUntil_ = 0;
  std::map<std::uint32_t, Delivery> inFlight_;
  std::optional<Captured> pending_;
  std::optional<Captured> latest_;
  bool forceKeyFrame_ = true;
  std::optional<BitrateController> rate_;
  int width_ = 0;
  int height_ = 0;
  protocol::UnitRect requestedViewport_;  // the area last asked for
  protocol::UnitRect activeViewport_;     // the area the samples now taken in show
  bool updatingViewport_ = false;         // one change of the capture's area is under way
  DisplayInfo displayPoints_;             // the captured display's size in points
  std::optional<CaptureConfiguration> streamConfig_;  // what the running display capture was given
  std::optional<double> lastEdgeSample_;  // media time of the last edge sampling
  std::optional<protocol::EdgeColors> lastEdgeColors_;

  bool capturesAudio_ = false;  // cleared for good when the sound fails
  std::shared_ptr<AudioCaptureDriver> audioCapture_;
  std::unique_ptr<AudioEncoder> audioEncoder_;  // made on the first usable buffer
  std::uint32_t audioSequence_ = 0;             // number of the next PCM frame
};

}  // namespace velorine::streaming
