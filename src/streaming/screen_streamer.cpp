#include "streaming/screen_streamer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "base/thread_affinity.h"
#include "streaming/audio_encoder.h"
#include "streaming/picture_area.h"

namespace velorine::streaming {
namespace {

std::atomic<std::uint32_t> frameCounter{0};

constexpr int kMaxFrameSide = std::numeric_limits<std::uint16_t>::max();

int roundDownToEven(int value) { return value - value % 2; }

void ignoreCompletion(std::optional<StreamerError>) {}

// A display side in pixels, truncated toward zero. A side that is not a usable int (not finite, negative or
// too large for the conversion) answers 0, which no encoder session accepts.
int pixelSide(double points, double scale) {
  const double pixels = points * scale;
  if (!(pixels >= 0) || pixels >= static_cast<double>(std::numeric_limits<int>::max())) return 0;
  return static_cast<int>(pixels);
}

}  // namespace

std::uint32_t nextFrameSequence() {
  // Unsigned arithmetic wraps from 2^32 - 1 to 0 by itself.
  return frameCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string StreamerError::description() const { return description(protocol::interfaceLanguage()); }

std::string StreamerError::description(protocol::Language language) const {
  switch (code) {
    case Code::encoder:
      return protocol::interfaceText("Could not start the H.264 encoder (%@).", language, {std::to_string(status)});
    case Code::cancelled:
      return protocol::interfaceText("The screen stream was stopped.", language);
    // A capture driver's reason is one of the interface table's texts where it is a fixed one of ours; a
    // reason that carries the system's own words comes already in the interface language or as given.
    case Code::capture:
      return protocol::interfaceText("Screen capture failed: %@", language,
                                     {protocol::localizedString(protocol::kInterfaceTable, detail, language)});
    case Code::audio:
      return protocol::interfaceText("System sound stopped: %@", language,
                                     {protocol::localizedString(protocol::kInterfaceTable, detail, language)});
  }
  return {};
}

std::shared_ptr<ScreenStreamer> ScreenStreamer::create(Config config, Environment environment, Callbacks callbacks) {
  return std::shared_ptr<ScreenStreamer>(new ScreenStreamer(config, std::move(environment), std::move(callbacks)));
}

ScreenStreamer::ScreenStreamer(Config config, Environment environment, Callbacks callbacks)
    : config_(config),
      environment_(std::move(environment)),
      callbacks_(std::move(callbacks)),
      queue_(std::move(environment_.queue)),
      capturesAudio_(config.capturesAudio) {}

ScreenStreamer::~ScreenStreamer() {
  session_.reset();
  capture_.reset();
  startingCapture_.reset();
}

std::pair<int, int> ScreenStreamer::targetSize(int width, int height, int maxLongSide) {
  const int longSide = std::max(width, height);
  if (maxLongSide >= longSide) return {roundDownToEven(width), roundDownToEven(height)};
  const double factor = static_cast<double>(maxLongSide) / static_cast<double>(longSide);
  return {roundDownToEven(static_cast<int>(static_cast<double>(width) * factor)),
          roundDownToEven(static_cast<int>(factor * static_cast<double>(height)))};
}

double ScreenStreamer::mediaTime() const {
  return std::chrono::duration<double>(queue_->now().time_since_epoch()).count();
}

BitrateController& ScreenStreamer::rate() {
  if (!rate_) rate_ = BitrateController::make(config_.bitRate, config_.peakBitRate, kMinBitRate);
  return *rate_;
}

// --- public operations -------------------------------------------------------------------------------------

void ScreenStreamer::start(CaptureSource source, StartCompletion done) {
  // The start keeps the streamer alive until it has answered.
  queue_->post([self = shared_from_this(), source = std::move(source), done = std::move(done)]() mutable {
    StartCompletion finish = [done = std::move(done)](std::optional<StreamerError> error) {
      if (done) done(std::move(error));
    };
    if (auto* synthetic = std::get_if<SyntheticSource>(&source)) {
      self->startSynthetic(std::move(*synthetic), finish);
    } else {
      self->startDisplay(std::get<DisplaySource>(source), finish);
    }
  });
}

template <class Work>
void ScreenStreamer::onQueue(Work work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void ScreenStreamer::stop(std::function<void()> stopped) {
  // The stop keeps the streamer alive until it has run: an owner lets go right after asking, and the
  // capture must still be stopped then.
  queue_->post([self = shared_from_this(), stopped = std::move(stopped)]() mutable {
    if (stopped) self->onStopped_ = std::move(stopped);
    self->teardown();
  });
}

void ScreenStreamer::stopFinished() {
  if (auto stopped = std::exchange(onStopped_, nullptr)) stopped();
}

void ScreenStreamer::acknowledgeFrame(std::uint32_t seq) {
  onQueue([seq](ScreenStreamer& self) { self.handleAcknowledgement(seq); });
}

void ScreenStreamer::requestKeyFrame() {
  onQueue([](ScreenStreamer& self) { self.keyFrameRequested(); });
}

void ScreenStreamer::noteInput() {
  onQueue([](ScreenStreamer& self) { self.inputFeedbackUntil_ = self.mediaTime() + kInputFeedbackWindow; });
}

void ScreenStreamer::setViewport(const protocol::UnitRect& area) {
  onQueue([area = normalizedViewport(area)](ScreenStreamer& self) {
    if (self.stopped_) return;
    self.requestedViewport_ = area;
    self.updateViewportIfNeeded();
  });
}

void ScreenStreamer::refreshFilter() {
  onQueue([](ScreenStreamer& self) {
    if (!self.capture_ || !self.captureReady_) {
      self.filterRefreshPending_ = true;
    } else {
      self.capture_->updateFilter(ignoreCompletion);
    }
  });
}

// --- starting ----------------------------------------------------------------------------------------------

void ScreenStreamer::startSynthetic(SyntheticSource source, const StartCompletion& done) {
  if (stopped_) return done(StreamerError::cancelled());
  const auto [width, height] = targetSize(source.pixelWidth, source.pixelHeight, config_.maxLongSide);
  if (auto error = makeSession(width, height)) return done(error);
  render_ = std::move(source.render);
  syntheticStart_ = queue_->now();
  scheduleSyntheticTick(0);
  done(std::nullopt);
  startAudio();
}

void ScreenStreamer::scheduleSyntheticTick(std::uint64_t counter) {
  // Ticks are due at fixed points from the start, so the rate does not drift with the work of each tick.
  const auto due = syntheticStart_ + std::chrono::nanoseconds(std::chrono::seconds(1)) *
                                         static_cast<std::int64_t>(counter) / kSyntheticFramesPerSecond;
  syntheticTimer_ = queue_->postAfter(due - queue_->now(), [weak = weak_from_this(), counter] {
    if (auto self = weak.lock()) self->syntheticTick(counter);
  });
}

void ScreenStreamer::syntheticTick(std::uint64_t counter) {
  if (stopped_ || !render_) return;
  const std::uint64_t number = counter + 1;
  // A zoom area asked for takes effect at the next tick of a synthetic source, which cannot refuse it.
  applyViewport(requestedViewport_);
  if (auto picture = render_(activeViewport_)) {
    intake(std::move(*picture), static_cast<double>(number) / kSyntheticFramesPerSecond);
  }
  if (!stopped_) scheduleSyntheticTick(number);
}

void ScreenStreamer::startDisplay(DisplaySource source, const StartCompletion& done) {
  if (!environment_.makeDisplayCapture) {
    return done(StreamerError::capture("display capture is not available"));
  }
  auto driver = environment_.makeDisplayCapture(source.display, weak_from_this(), queue_);
  if (!driver) return done(StreamerError::capture("display capture is not available"));
  const int width = pixelSide(source.display.width, source.scale);
  const int height = pixelSide(source.display.height, source.scale);

  CaptureConfiguration configuration;
  // An error here is answered as it is; nothing was started, so nothing is undone.
  if (auto error = prepareCapture(width, height, driver, source.display, configuration)) return done(error);

  // The start keeps the streamer alive until it has answered, and the streamer keeps the driver in
  // `startingCapture_` until then: a stop meanwhile lets go of `capture_`, and the driver must still be there
  // to finish its start and be stopped again. The completions hold the streamer only, so the streamer, which
  // owns the queue the driver was given, is never outlived by them.
  startingCapture_ = driver;
  driver->start(configuration, [self = shared_from_this(), done](std::optional<StreamerError> error) {
    self->queue_->post([self, done, error] { self->captureStartAnswered(error, done); });
  });
  // The encoder is made while the capture sets up on its own thread (a connection and a few round trips to the
  // X server): the two take some milliseconds each, and the first picture needs both. The answer and the
  // pictures come through this queue, after it; an encoder that could not be made fails the start there.
  startEncoderError_ = makeSession(configuration.width, configuration.height);
}

void ScreenStreamer::captureStartAnswered(std::optional<StreamerError> error, const StartCompletion& done) {
  if (auto encoderError = std::exchange(startEncoderError_, std::nullopt); encoderError && !error) error = encoderError;
  if (!error && captureStarted(startingCapture_)) {
    startingCapture_.reset();  // `capture_` holds it from here on
    done(std::nullopt);
    return startAudio();
  }
  const StreamerError failure = error.value_or(StreamerError::cancelled());
  startingCapture_->stop([self = shared_from_this(), done, failure](std::optional<StreamerError>) {
    self->queue_->post([self, done, failure] {
      self->startingCapture_.reset();
      self->teardown();
      done(failure);
    });
  });
}

std::optional<StreamerError> ScreenStreamer::prepareCapture(int width, int height,
                                                            std::shared_ptr<DisplayCaptureDriver> driver,
                                                            const DisplayInfo& points,
                                                            CaptureConfiguration& configuration) {
  if (stopped_) return StreamerError::cancelled();
  const auto [encodedWidth, encodedHeight] = targetSize(width, height, config_.maxLongSide);
  // What makeSession refuses before it asks for an encoder is refused here, before the capture starts.
  if (auto error = sessionSizeError(encodedWidth, encodedHeight)) return error;
  if (!environment_.makeEncoder) return StreamerError::encoder(0);
  CaptureConfiguration built;
  built.width = encodedWidth;
  built.height = encodedHeight;
  built.frameRate = config_.frameRate;
  built.sourceRect = {requestedViewport_.x * points.width, requestedViewport_.y * points.height,
                      requestedViewport_.width * points.width, requestedViewport_.height * points.height};
  displayPoints_ = points;
  activeViewport_ = requestedViewport_;
  capture_ = std::move(driver);
  streamConfig_ = built;
  configuration = built;
  return std::nullopt;
}

bool ScreenStreamer::captureStarted(const std::shared_ptr<DisplayCaptureDriver>& driver) {
  if (stopped_ || capture_ != driver) return false;
  captureReady_ = true;
  // A zoom area asked for during the start is applied now.
  updateViewportIfNeeded();
  if (filterRefreshPending_) {
    filterRefreshPending_ = false;
    driver->updateFilter(ignoreCompletion);
  }
  return true;
}

// --- zoom area ---------------------------------------------------------------------------------------------

void ScreenStreamer::updateViewportIfNeeded() {
  // A synthetic source has no capture to change: its ticks take the requested area themselves.
  if (!captureReady_ || updatingViewport_ || !capture_ || !streamConfig_) return;
  if (requestedViewport_ == activeViewport_) return;
  const protocol::UnitRect area = requestedViewport_;
  updatingViewport_ = true;
  streamConfig_->sourceRect = {area.x * displayPoints_.width, area.y * displayPoints_.height,
                               area.width * displayPoints_.width, area.height * displayPoints_.height};
  // The completion may come on any thread; it holds neither the streamer nor the driver.
  capture_->updateConfiguration(
      *streamConfig_, [weak = weak_from_this(), driver = std::weak_ptr<DisplayCaptureDriver>(capture_),
                       queue = std::weak_ptr<base::Executor>(queue_), area](std::optional<StreamerError> error) {
        auto executor = queue.lock();
        if (!executor) return;
        executor->post([weak, driver, area, error = std::move(error)] {
          auto self = weak.lock();
          auto capture = driver.lock();
          if (self && capture) self->viewportUpdateFinished(error, capture, area);
        });
      });
}

void ScreenStreamer::viewportUpdateFinished(std::optional<StreamerError> error,
                                            const std::shared_ptr<DisplayCaptureDriver>& driver,
                                            const protocol::UnitRect& area) {
  base::assertOnQueue(*queue_);
  if (stopped_ || capture_ != driver) return;
  updatingViewport_ = false;
  if (error) {
    if (callbacks_.onViewportError) callbacks_.onViewportError(*error);
    // The same area is not tried again until the phone asks for another.
    if (requestedViewport_ == area) return;
  } else {
    applyViewport(area);
  }
  updateViewportIfNeeded();
}

void ScreenStreamer::applyViewport(const protocol::UnitRect& area) {
  if (area == activeViewport_) return;
  activeViewport_ = area;
  // Waiting pictures show the old area: the next sample carries the new one, as a key frame, so the phone
  // never decodes a picture of one area against a reference of another.
  pending_.reset();
  latest_.reset();
  forceKeyFrame_ = true;
}

// --- edge colours ------------------------------------------------------------------------------------------

void ScreenStreamer::sampleEdges(const PixelBuffer& buffer, double now) {
  if (!callbacks_.onEdgeColors) return;  // nobody listens: no pixel is read
  if (lastEdgeSample_ && now - *lastEdgeSample_ <= kEdgeSampleInterval) return;
  lastEdgeSample_ = now;
  PictureView view;
  view.format = PictureView::Format::bgra;
  view.width = buffer.width;
  view.height = buffer.height;
  view.planes[0] = buffer.data;
  view.strides[0] = buffer.stride;
  const auto colours = sampleEdgeColors(view);
  if (!colours || colours == lastEdgeColors_) return;
  lastEdgeColors_ = colours;
  callbacks_.onEdgeColors(*colours);
}

void ScreenStreamer::captureDidOutputScreen(ScreenSample sample) {
  base::assertOnQueue(*queue_);
  // Idle, blank and other status samples repeat the previous picture or carry none.
  if (stopped_ || sample.status != FrameStatus::complete || !sample.picture) return;
  intake(std::move(*sample.picture), sample.presentationTime);
}

void ScreenStreamer::captureDidStop(StreamerError error) {
  // A stop notice still on its way when the owner stopped the stream is output like any other: dropped.
  onQueue([error = std::move(error)](ScreenStreamer& self) {
    if (!self.stopped_ && self.callbacks_.onError) self.callbacks_.onError(error);
  });
}

// --- encoding and flow control -----------------------------------------------------------------------------

std::optional<StreamerError> ScreenStreamer::sessionSizeError(int width, int height) {
  // A frame side must fit the 16 bits a video frame carries.
  if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
    return StreamerError::encoder(-EINVAL);
  }
  return std::nullopt;
}

std::optional<StreamerError> ScreenStreamer::makeSession(int width, int height) {
  session_.reset();
  if (auto error = sessionSizeError(width, height)) return error;
  if (!environment_.makeEncoder) return StreamerError::encoder(0);
  VideoEncoderSettings settings;
  settings.width = width;
  settings.height = height;
  settings.frameRate = config_.frameRate;
  settings.averageBitRate = rate().current;
  settings.maxKeyFrameInterval = kMaxKeyFrameInterval;
  auto encoder = environment_.makeEncoder(settings);
  if (!encoder) return StreamerError::encoder(encoder.error());
  if (!*encoder) return StreamerError::encoder(0);
  session_ = std::move(*encoder);
  width_ = width;
  height_ = height;
  forceKeyFrame_ = true;
  return std::nullopt;
}

void ScreenStreamer::intake(PixelBuffer buffer, double time) {
  const double now = mediaTime();
  sampleEdges(buffer, now);
  Captured sample{std::move(buffer), time, activeViewport_};
  const auto inFlight = inFlight_.size();
  const bool encodeNow = inFlight < 2 || (inFlight == 2 && inputFeedbackUntil_ > now);
  // A waiting sample that is replaced never reaches the encoder: where it changed counts for the new one.
  if (!encodeNow && pending_) sample.buffer.absorbChanges(pending_->buffer);
  latest_ = sample;
  if (encodeNow) {
    // Every frame encoded here closes the input window: one noteInput lets at most one third frame through.
    inputFeedbackUntil_ = 0;
    pending_.reset();
    encodeFrame(sample);
  } else {
    pending_ = std::move(sample);
  }
}

void ScreenStreamer::encodeFrame(const Captured& sample) {
  if (!session_) return;
  const bool forceKeyFrame = forceKeyFrame_;
  forceKeyFrame_ = false;
  const std::uint32_t seq = nextFrameSequence();
  inFlight_[seq] = Delivery{};

  // The handler may run on an encoder thread: it only carries values and hops back onto the queue. Called on
  // the queue itself, inside `encode`, it delivers at once: posted, the frame would wait behind a picture
  // already queued, whose whole conversion and encoding come first.
  auto handler = [weak = weak_from_this(), queue = std::weak_ptr<base::Executor>(queue_), seq,
                  width = static_cast<std::uint16_t>(width_), height = static_cast<std::uint16_t>(height_),
                  captureTime = sample.time,
                  viewport = sample.viewport](int status, std::optional<EncodedPicture> picture) {
    auto executor = queue.lock();
    if (!executor || weak.expired()) return;
    if (status != 0 || !picture) {
      executor->post([weak, seq] {
        if (auto self = weak.lock()) self->frameDropped(seq);
      });
      return;
    }
    protocol::VideoFrame frame;
    frame.seq = seq;
    frame.isKeyFrame = picture->isKeyFrame;
    frame.width = width;
    frame.height = height;
    frame.captureTime = captureTime;
    frame.viewport = viewport;
    if (picture->isKeyFrame) {
      frame.sps = std::move(picture->sps);
      frame.pps = std::move(picture->pps);
    }
    frame.nalus = std::move(picture->nalus);
    if (executor->isCurrent()) {
      if (auto self = weak.lock()) self->deliverFrame(seq, std::move(frame));
      return;
    }
    executor->post([weak, seq, frame = std::move(frame)]() mutable {
      if (auto self = weak.lock()) self->deliverFrame(seq, std::move(frame));
    });
  };
  if (session_->encode(sample.buffer, sample.time, forceKeyFrame, std::move(handler)) != 0) frameDropped(seq);
}

void ScreenStreamer::deliverFrame(std::uint32_t seq, protocol::VideoFrame frame) {
  auto it = inFlight_.find(seq);
  if (it == inFlight_.end() || it->second.sent) return;  // stopped meanwhile
  it->second = Delivery{true, mediaTime()};
  if (callbacks_.onFrame) callbacks_.onFrame(std::move(frame));
}

void ScreenStreamer::frameDropped(std::uint32_t seq) {
  auto it = inFlight_.find(seq);
  if (it == inFlight_.end() || it->second.sent) return;
  inFlight_.erase(it);
  // The phone cannot decode what follows a lost frame until the next key frame.
  forceKeyFrame_ = true;
  drainPending();
}

void ScreenStreamer::handleAcknowledgement(std::uint32_t seq) {
  auto it = inFlight_.find(seq);
  if (it == inFlight_.end() || !it->second.sent) return;
  const double sentAt = it->second.sentAt;
  inFlight_.erase(it);
  const double now = mediaTime();
  if (auto newRate = rate().update(now - sentAt, now); newRate && session_) {
    session_->setAverageBitRate(*newRate);
    if (callbacks_.onBitrateChange) callbacks_.onBitrateChange(*newRate);
  }
  drainPending();
}

void ScreenStreamer::drainPending() {
  if (inFlight_.size() > 1 || !pending_) return;
  Captured sample = std::move(*pending_);
  pending_.reset();
  encodeFrame(sample);
}

void ScreenStreamer::keyFrameRequested() {
  forceKeyFrame_ = true;
  if (pending_ || !latest_) return;  // a waiting sample goes out as the key frame
  if (inFlight_.size() > 1) {
    pending_ = latest_;
  } else {
    encodeFrame(*latest_);
  }
}

void ScreenStreamer::teardown() {
  stopped_ = true;
  auto oldCapture = std::move(capture_);
  const bool wasReady = captureReady_;
  capture_.reset();
  captureReady_ = false;
  updatingViewport_ = false;
  streamConfig_.reset();
  // A capture that never became ready is stopped by the start path, which tears down again once it has.
  if (oldCapture && wasReady) {
    oldCapture->stop([self = shared_from_this()](std::optional<StreamerError>) {
      self->queue_->post([self] { self->stopFinished(); });
    });
  }
  if (syntheticTimer_) syntheticTimer_->cancel();
  syntheticTimer_.reset();
  render_ = nullptr;
  session_.reset();
  pending_.reset();
  latest_.reset();
  inFlight_.clear();
  if (auto audio = std::move(audioCapture_)) audio->stop();
  if (!(oldCapture && wasReady) && !startingCapture_) stopFinished();
}

// --- system sound ------------------------------------------------------------------------------------------

void ScreenStreamer::startAudio() {
  // The sound has its own capture on this system, started once the picture runs, so a sound that cannot be
  // captured never holds the picture back.
  if (!capturesAudio_ || stopped_) return;
  if (environment_.makeAudioCapture) audioCapture_ = environment_.makeAudioCapture(weak_from_this(), queue_);
  if (!audioCapture_) return endAudio(StreamerError::audio("system sound capture is not available"));
  audioCapture_->start();
}

void ScreenStreamer::captureDidOutputAudio(AudioSampleBuffer buffer) {
  base::assertOnQueue(*queue_);
  if (stopped_ || !capturesAudio_) return;
  // Buffers the encoder does not take are skipped without complaint, and use no number.
  auto pcm = pcmFrame(std::move(buffer), audioSequence_);
  if (!pcm) return;
  if (!audioEncoder_) {
    auto made = AudioEncoder::create(static_cast<int>(pcm->channels));
    if (!made) return endAudio(StreamerError::audio(made.error().description(), made.error().status));
    audioEncoder_ = std::move(*made);
  }
  auto packets = audioEncoder_->encode(*pcm);
  if (!packets) return endAudio(StreamerError::audio(packets.error().description(), packets.error().status));
  for (auto& packet : *packets) {
    if (callbacks_.onAudio) callbacks_.onAudio(std::move(packet));
  }
  ++audioSequence_;  // wraps
}

void ScreenStreamer::audioCaptureDidFail(std::string reason) {
  base::assertOnQueue(*queue_);
  if (stopped_ || !capturesAudio_) return;
  endAudio(StreamerError::audio(std::move(reason)));
}

void ScreenStreamer::endAudio(const StreamerError& error) {
  capturesAudio_ = false;
  if (auto audio = std::move(audioCapture_)) audio->stop();
  if (callbacks_.onError) callbacks_.onError(error);
}

}  // namespace velorine::streaming
