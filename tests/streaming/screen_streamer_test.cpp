/*
 * Drives a ScreenStreamer on a hand-run executor against a fake display capture, video encoder and
 * sound capture, and checks what it submits to the encoder and what it hands its owner. A picture
 * goes from `sample` through the capture queue into the streamer and shows up as a submission in
 * the encoder log; `finish` lets that submission come out as a frame, and `ack` reports the frame
 * as received, which frees room for another. The display must be started before pictures are
 * delivered, because the fake driver comes into being during the start. Time stands still until a
 * test advances the executor, so windows, ticks and delays are exact. The encoder log outlives a
 * single streamer, so submission indexes run on when a test makes a second one.
 */
#include "streaming/screen_streamer.h"

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "base/thread_affinity.h"
#include "fakes/fake_audio_capture.h"
#include "support/fake_display_capture.h"
#include "support/fake_video_encoder.h"

namespace velorine::streaming {
namespace {

using namespace std::chrono_literals;
using protocol::VideoFrame;

using velorine::testing::EncoderLog;
using velorine::testing::FakeDisplayCapture;
using velorine::testing::FakeVideoEncoder;

// `frames` frames of a quiet noise-free ramp, so that the encoder has something to code.
AudioSampleBuffer sound(double time, int channels = 2, std::size_t frames = 480, int rate = 48000,
                        SampleFormat format = SampleFormat::float32) {
  // The vector holds frames times channels values between 0 and 96/970, about 0.1, so nothing
  // clips. The default 480 frames at 48000 last 10 ms, which is why callers step `time` by 0.01 to
  // get sound without gaps.
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 97) / 970.0f;
  return fakes::sampleBuffer(samples, channels, time, rate, format);
}

// The tag in the first byte is how tests recognise a picture later, in the submissions and in the
// finished frames. It is stored in one byte, so tags must stay within 0 to 255. The 4 x 2 size has
// nothing to do with the encoded size, which comes from the source.
PixelBuffer picture(int tag) {
  auto buffer = PixelBuffer::allocate(4, 2);
  buffer.data[0] = static_cast<std::uint8_t>(tag);
  return buffer;
}

// Gives each test a streamer wired to fakes and records what its callbacks deliver. The callbacks
// write into members through `this`, so `streamer` is declared after the vectors: members are
// destroyed in reverse order, and the streamer goes before them.
class ScreenStreamerTest : public ::testing::Test {
 protected:
  // The member initialisers have already run here, so `make` can use the executor and the log.
  // Tests that need another config assign a new streamer before they start it.
  ScreenStreamerTest() { streamer = make(); }

  // Builds a streamer without starting it. Each call shares the executor, the log and the result
  // vectors with earlier ones, so a test that makes several must clear what it counts or work with
  // differences.
  std::shared_ptr<ScreenStreamer> make(ScreenStreamer::Config config = {}) {
    ScreenStreamer::Environment environment;
    environment.queue = executor;
    environment.makeEncoder = FakeVideoEncoder::factory(log);
    // Called by the streamer when a display start begins, so `driver` is null before the first
    // start and belongs to the latest one afterwards. The output is held weakly; the fake driver
    // does not keep the streamer alive.
    environment.makeDisplayCapture = [this](const DisplayInfo& display, std::weak_ptr<CaptureOutput> output,
                                            std::shared_ptr<base::Executor> queue) {
      displays.push_back(display);
      driver = std::make_shared<FakeDisplayCapture>();
      driver->output = std::move(output);
      driver->queue = std::move(queue);
      return driver;
    };
    // Read while the streamer is being made, so a test must change the flag before calling `make`.
    // With the flag off, the factory stays empty, which stands for a system that cannot capture
    // sound.
    if (withAudioCapture) {
      environment.makeAudioCapture = fakes::FakeAudioCapture::factory(audio);
    }
    ScreenStreamer::Callbacks callbacks;
    callbacks.onFrame = [this](VideoFrame frame) {
      noteCallbackQueue();
      frames.push_back(std::move(frame));
    };
    callbacks.onBitrateChange = [this](std::int64_t rate) {
      noteCallbackQueue();
      rateChanges.push_back(rate);
    };
    callbacks.onError = [this](const StreamerError& error) {
      noteCallbackQueue();
      errors.push_back(error);
    };
    callbacks.onAudio = [this](protocol::AudioFrame packet) {
      noteCallbackQueue();
      packets.push_back(std::move(packet));
    };
    callbacks.onViewportError = [this](const StreamerError& error) {
      noteCallbackQueue();
      viewportErrors.push_back(error);
    };
    callbacks.onEdgeColors = [this](protocol::EdgeColors colours) {
      noteCallbackQueue();
      edgeColours.push_back(colours);
    };
    return ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
  }

  // Every callback reaches the owner on the capture queue.
  void noteCallbackQueue() { EXPECT_TRUE(executor->isCurrent()) << "callback off the capture queue"; }

  // Runs a display start in its two halves: first the streamer asks the driver to start, then the
  // driver answers and the streamer passes the answer on. Returns nullopt when the start
  // succeeded.
  std::optional<StreamerError> startDisplay(DisplaySource source = {{7, 1920, 1080}, 1.0}) {
    // The outer optional says whether an answer came, the inner one whether it was an error. An
    // empty outer value means still waiting; a filled outer value with an empty inner one means
    // success.
    std::optional<std::optional<StreamerError>> result;
    streamer->start(source, [&](std::optional<StreamerError> error) { result = std::move(error); });
    executor->runUntilIdle();
    EXPECT_FALSE(result) << "answered before the capture started";
    driver->completeStart(std::nullopt);
    executor->runUntilIdle();
    EXPECT_TRUE(result);
    // A missing answer turns into an error, so that callers comparing with nullopt fail instead of
    // taking silence for success.
    return result.value_or(StreamerError::capture("no answer"));
  }

  // One complete screen sample, delivered on the capture queue as the driver does; numbered `tag` and
  // changed in `changed` since picture `tag` - 1 when `changed` is given.
  void sample(int tag, FrameStatus status = FrameStatus::complete,
              std::optional<std::vector<PixelRect>> changed = std::nullopt) {
    PixelBuffer buffer = picture(tag);
    if (changed) {
      // Picture 4, for example, gets serial 4 and says what changed since 3. Without `changed` the
      // buffer keeps the values from allocation and makes no statement about changes.
      buffer.serial = static_cast<std::uint64_t>(tag);
      buffer.changedSince = buffer.serial - 1;
      buffer.changed = *changed;
    }
    deliver(std::move(buffer), status);
  }
  void deliver(PixelBuffer buffer, FrameStatus status = FrameStatus::complete) {
    // The weak output is copied into the task and locked when the task runs, so a sample for a
    // streamer that is gone is dropped. Going through the executor matters: the streamer accepts
    // samples on its capture queue only.
    executor->post([output = driver->output, buffer = std::move(buffer), status, time = nextTime_] {
      if (auto out = output.lock()) out->captureDidOutputScreen({status, buffer, time});
    });
    // Capture times advance by a sixtieth per sample whether or not the executor's clock moves.
    // The two are independent: tests of windows and delays must advance the executor.
    nextTime_ += 1.0 / 60;
    executor->runUntilIdle();
  }
  // Lets the encoder finish submission `index` and the streamer hand the frame on.
  void finish(std::size_t index) {
    // `index` counts accepted submissions from 0 over the whole log; it is not the picture's tag.
    // When a picture is skipped or encoded twice, the two drift apart.
    log->finish(index);
    executor->runUntilIdle();
  }
  void ack(std::uint32_t seq) {
    streamer->acknowledgeFrame(seq);
    executor->runUntilIdle();
  }
  // Finds a frame by the picture tag that ends its coded data. It sees delivered frames only, so
  // `finish` must come first, and for a picture encoded twice it returns the earlier frame.
  std::uint32_t seqOf(int tag) const {
    for (const auto& frame : frames) {
      if (frame.nalus.back() == tag) return frame.seq;
    }
    ADD_FAILURE() << "no frame with tag " << tag;
    return 0;
  }

  std::shared_ptr<base::ManualExecutor> executor = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  std::shared_ptr<FakeDisplayCapture> driver;
  bool withAudioCapture = true;
  std::shared_ptr<fakes::FakeAudioCapture> audio;
  std::vector<protocol::AudioFrame> packets;
  std::vector<DisplayInfo> displays;
  std::vector<VideoFrame> frames;
  std::vector<std::int64_t> rateChanges;
  std::vector<StreamerError> errors;
  std::vector<StreamerError> viewportErrors;
  std::vector<protocol::EdgeColors> edgeColours;
  std::shared_ptr<ScreenStreamer> streamer;

 private:
  // The first sample of a test therefore carries the capture time 10.0.
  double nextTime_ = 10.0;
};

TEST_F(ScreenStreamerTest, FirstFrameIsAKeyFrameWithParameterSetsAndNumbersFollowOneCounter) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  finish(1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].isKeyFrame);
  EXPECT_TRUE(frames[0].sps && frames[0].pps);
  EXPECT_FALSE(frames[1].isKeyFrame);
  EXPECT_FALSE(frames[1].sps || frames[1].pps);
  EXPECT_EQ(frames[1].seq, frames[0].seq + 1);
  EXPECT_EQ(frames[0].width, 1920);
  EXPECT_EQ(frames[0].height, 1080);
  // The time of the first sample, passed through the encoder unchanged.
  EXPECT_DOUBLE_EQ(frames[0].captureTime, 10.0);
  EXPECT_EQ(frames[0].viewport, (protocol::UnitRect{0, 0, 1, 1}));

  // A second streamer continues the same numbering, and its first frame is a key frame again.
  streamer->stop();
  executor->runUntilIdle();
  const auto last = frames.back().seq;
  streamer = make();
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(3);
  // The log is shared with the first streamer, whose two submissions have indexes 0 and 1, so this
  // one is 2.
  finish(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].seq, last + 1);
  EXPECT_TRUE(frames[2].isKeyFrame);
}

// At most two frames may be in flight, and a frame counts from its submission until its
// acknowledgement. One sample can wait beyond that, and a newer one takes its place, so the viewer
// gets the latest picture rather than a backlog.
TEST_F(ScreenStreamerTest, ThirdSampleWaitsFourthReplacesItAndAnAcknowledgementReleasesTheNewest) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  finish(1);
  sample(3);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
  sample(4);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
  ack(seqOf(2));  // either sent frame releases the waiting sample
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 4}));
  // Picture 3 was never encoded, so skipping it leaves no gap in what later frames build on, and
  // no key frame is needed.
  EXPECT_FALSE(log->submissions.back().forceKeyFrame);
  // Two in flight again (1 sent, 4 encoding): the next sample waits.
  sample(5);
  EXPECT_EQ(log->tags().size(), 3u);
}

// The encoder's converter compares only where a picture says it changed since the one it converted last;
// a sample replaced while waiting never reached it, so its changes must travel with the one that replaces it.
TEST_F(ScreenStreamerTest, AReplacedWaitingSampleHandsItsChangesOn) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  // Four separate one-pixel areas, so the test can tell which changes arrived.
  const PixelRect a{0, 0, 1, 1}, b{1, 0, 1, 1}, c{2, 0, 1, 1}, d{3, 0, 1, 1};
  sample(1, FrameStatus::complete, std::vector{a});
  sample(2, FrameStatus::complete, std::vector{b});
  sample(3, FrameStatus::complete, std::vector{c});
  sample(4, FrameStatus::complete, std::vector{d});
  finish(0);
  // Picture 2 is still encoding, so this leaves one in flight and lets 4 go.
  ack(seqOf(1));
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 2, 4}));
  // The encoder last saw picture 2. Picture 3 changed c since 2 and picture 4 changed d since 3,
  // so 4 must claim c and d since 2. With its own d alone, the converter would miss the change at
  // c.
  EXPECT_EQ(log->submissions[2].changedSince, 2u);
  EXPECT_THAT(log->submissions[2].changed, ::testing::UnorderedElementsAre(c, d));

  // A replaced sample whose changes are not known makes the next one's unknown too.
  finish(2);
  // Pictures 2 and 4 are in flight here, so 5 waits, 6 replaces it without known changes, and 7
  // replaces 6.
  sample(5, FrameStatus::complete, std::vector{a});
  sample(6);
  sample(7, FrameStatus::complete, std::vector{b});
  ack(seqOf(4));
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 2, 4, 7}));
  // Zero stands for unknown. Passing on b alone would hide whatever changed in picture 6.
  EXPECT_EQ(log->submissions.back().changedSince, 0u);
}

TEST_F(ScreenStreamerTest, ChangesThatPileUpWhileWaitingBecomeTheRectangleAroundThem) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  // Samples 3 to `last` bring one rectangle more than the limit. With a limit of 8, `last` would
  // be 11 and nine rectangles would pile up.
  const int last = 3 + static_cast<int>(PixelBuffer::kMaxChangedRects);
  for (int number = 3; number <= last; ++number) {
    sample(number, FrameStatus::complete, std::vector{PixelRect{number, 5, 1, 1}});
  }
  finish(0);
  ack(seqOf(1));
  ASSERT_EQ(log->submissions.size(), 3u);
  EXPECT_EQ(log->submissions[2].changedSince, 2u);
  // The rectangles lie side by side from x = 3 to x = `last`, so the one around them is last - 3 +
  // 1 = last - 2 wide. It may cover unchanged pixels, but must not leave out a changed one.
  EXPECT_THAT(log->submissions[2].changed, ::testing::ElementsAre(PixelRect{3, 5, last - 2, 1}));
}

// Nothing has been sent yet when picture 3 arrives, so the limit has to count frames inside the
// encoder as well as frames awaiting an acknowledgement.
TEST_F(ScreenStreamerTest, TwoFramesStillEncodingAlsoHoldTheNextSample) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  sample(3);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
  finish(0);
  ack(seqOf(1));
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 3}));
}

// Input raises the limit from two to three for a single frame, so that its effect on the screen
// shows sooner. The window closes by use or by time, whichever comes first.
TEST_F(ScreenStreamerTest, InputWindowLetsExactlyOneMoreFrameThrough) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  streamer->noteInput();
  executor->advance(100ms);
  sample(3);  // within 0.15 s: a third frame
  sample(4);  // the window is used up, even though 0.15 s have not passed
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 3}));

  finish(0);
  finish(1);
  finish(2);
  ack(seqOf(1));  // three in flight -> two: the waiting sample still waits (at most one in flight to drain)
  EXPECT_EQ(log->tags().size(), 3u);
  ack(seqOf(2));
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ScreenStreamerTest, InputWindowExpiresAfterPointOneFiveSeconds) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  streamer->noteInput();
  // Exactly 0.15 s is already too late; the window includes its start but not its end.
  executor->advance(150ms);
  sample(3);
  EXPECT_EQ(log->tags().size(), 2u);
}

TEST_F(ScreenStreamerTest, AFrameEncodedBelowTheLimitUsesUpTheInputWindow) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  streamer->noteInput();
  executor->advance(10ms);
  // Had the window stayed open, picture 3 would have gone out as a third frame in flight.
  sample(2);  // fewer than two in flight: encoded, and the window closes
  sample(3);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
}

TEST_F(ScreenStreamerTest, AcknowledgementsOfUnknownEncodingOrRepeatedNumbersDoNothing) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);  // 1 sent, 2 still encoding
  sample(3);  // waits
  const auto seq1 = seqOf(1);
  // Frame 2 has not been delivered, so `seqOf` cannot find it. Numbers are given out in order at
  // submission, which makes its number the next one.
  const auto seq2 = seq1 + 1;

  ack(seq1 + 100);
  // A frame that is still encoding cannot have been received. If this counted, one frame would be
  // left in flight and picture 3 would go out.
  ack(seq2);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(frames.size() == 1);

  ack(seq1);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 3}));
  sample(4);  // 2 and 3 in flight: waits
  // Room is freed per frame, not per acknowledgement. If each call simply lowered a counter, the
  // repeated one would let picture 4 through.
  ack(seq1);  // a second acknowledgement of the same frame
  EXPECT_EQ(log->tags().size(), 3u);

  // The frame acknowledged while encoding is still delivered normally afterwards.
  finish(1);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].seq, seq2);
}

// The streamer keeps the latest picture so that a key frame can be made without a new sample,
// which may be long in coming when the screen is still.
TEST_F(ScreenStreamerTest, RequestKeyFrameWithOneInFlightReencodesTheLatestAtOnce) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  finish(0);
  streamer->requestKeyFrame();
  executor->runUntilIdle();
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(log->submissions[1].forceKeyFrame);
  // Frame 1 is unacknowledged and its second encoding is running, so the repeated picture takes up
  // a place like any other.
  sample(2);  // two in flight now
  EXPECT_EQ(log->tags().size(), 2u);
}

// A request does not break the limit of two. With nothing waiting, the latest picture, 2, takes
// the waiting place and is encoded a second time, now as a key frame, once there is room.
TEST_F(ScreenStreamerTest, RequestKeyFrameWithTwoInFlightMakesTheLatestWaitAsAKeyFrame) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  finish(1);
  streamer->requestKeyFrame();
  executor->runUntilIdle();
  EXPECT_EQ(log->tags().size(), 2u);
  ack(seqOf(1));
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 2, 2}));
  EXPECT_TRUE(log->submissions[2].forceKeyFrame);
}

// The waiting picture 3 is newer than the last encoded one, so the request marks it instead of
// putting picture 2 back in its place.
TEST_F(ScreenStreamerTest, RequestKeyFrameKeepsAWaitingSampleAndMarksIt) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  finish(1);
  sample(3);
  streamer->requestKeyFrame();
  executor->runUntilIdle();
  ack(seqOf(2));
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log->submissions[2].forceKeyFrame);
}

TEST_F(ScreenStreamerTest, RequestKeyFrameBeforeAnySampleOnlySetsTheFlag) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  streamer->requestKeyFrame();
  executor->runUntilIdle();
  // There is no picture to encode yet, so the request is remembered for the first one that
  // arrives.
  EXPECT_TRUE(log->submissions.empty());
  sample(1);
  ASSERT_EQ(log->tags(), (std::vector<int>{1}));
  EXPECT_TRUE(log->submissions[0].forceKeyFrame);
}

TEST_F(ScreenStreamerTest, ADroppedFrameForcesAKeyFrameAndSendsTheWaitingSample) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  sample(3);  // waits
  // Losing submission 1 leaves one frame in flight, so picture 3 goes at once without waiting for
  // an acknowledgement. It must be a key frame, since the next frames cannot build on a picture
  // the viewer never got.
  log->fail(1);
  executor->runUntilIdle();
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log->submissions[2].forceKeyFrame);
  EXPECT_EQ(frames.size(), 1u);
  // A late output of the dropped frame is not delivered.
  log->finish(1);
  executor->runUntilIdle();
  EXPECT_EQ(frames.size(), 1u);
}

TEST_F(ScreenStreamerTest, ARefusedSubmissionIsForgottenAtOnce) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  finish(0);
  // Works for one submission: picture 3 below is accepted without the test resetting it. The log
  // does not record the refused picture, so picture 3 gets index 1.
  log->refuseWith = -5;
  sample(2);
  EXPECT_EQ(log->tags(), (std::vector<int>{1}));
  sample(3);
  sample(4);  // 1 sent and 3 encoding: 4 waits, so the refused frame is no longer counted
  ASSERT_EQ(log->tags(), (std::vector<int>{1, 3}));
  // The refusal leaves the same gap as a frame lost inside the encoder, and is closed the same
  // way.
  EXPECT_TRUE(log->submissions[1].forceKeyFrame);
}

TEST_F(ScreenStreamerTest, OutputAfterStopIsDroppedAndStopIsFinal) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  finish(0);
  streamer->stop();
  executor->runUntilIdle();
  EXPECT_EQ(driver->stops, 1);
  log->finish(1);
  // Frame 2 was still encoding at the stop, so its output comes after the end and must not reach
  // the owner.
  executor->runUntilIdle();
  EXPECT_EQ(frames.size(), 1u);
  ack(seqOf(1));
  streamer->requestKeyFrame();
  sample(3);
  EXPECT_EQ(log->tags().size(), 2u);

  std::optional<std::optional<StreamerError>> result;
  // Counted before the second start, to show that a stopped streamer answers cancelled without
  // making an encoder.
  const auto encodersMade = log->made.size();
  streamer->start(SyntheticSource{64, 64, [](const protocol::UnitRect&) { return std::optional(picture(9)); }},
                  [&](std::optional<StreamerError> error) { result = error; });
  executor->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, StreamerError::cancelled());
  EXPECT_EQ(log->made.size(), encodersMade);
  // A running synthetic source would have rendered about thirty pictures in this second.
  executor->advance(1s);
  EXPECT_EQ(log->tags().size(), 2u);
}

// The system ends a capture on a thread of its own; the owner hears of it on the capture queue, and the
// stream is left as it was.
TEST_F(ScreenStreamerTest, CaptureStoppedBySystemReachesOnErrorOnTheCaptureQueue) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  const auto gone = StreamerError::capture("the display went away");
  auto stopFromDriverThread = [&] {
    // A real thread, joined before returning, so the notice is certain to have been given off the
    // capture queue by the time the test goes on.
    std::thread([output = driver->output, gone] {
      if (auto out = output.lock()) out->captureDidStop(gone);
    }).join();
  };
  stopFromDriverThread();
  EXPECT_TRUE(errors.empty()) << "reported before the capture queue ran";
  executor->runUntilIdle();
  EXPECT_EQ(errors, std::vector<StreamerError>{gone});  // on the queue: checked by the callback
  // The streamer reports the end but does not stop itself. That decision is the owner's, and the
  // sample that follows is still encoded.
  EXPECT_EQ(driver->stops, 0);
  sample(1);
  finish(0);
  EXPECT_EQ(frames.size(), 1u);

  // Once the owner has stopped the stream, a late stop notice is dropped like other output.
  streamer->stop();
  // The queue has not run since `stop`, so the notice comes in behind it and finds the stream
  // ended.
  stopFromDriverThread();
  executor->runUntilIdle();
  EXPECT_EQ(errors.size(), 1u);
}

// A driver that delivers samples off the capture queue breaks the streamer's one rule; test builds catch it.
TEST_F(ScreenStreamerTest, SampleDeliveredOffTheCaptureQueueIsCaught) {
  // Without the affinity check the call below would not end the process, and the death test would
  // fail for no good reason.
  if (!base::kCheckAffinity) GTEST_SKIP() << "built without VELORINE_CHECK_AFFINITY";
  ASSERT_EQ(startDisplay(), std::nullopt);
  // Called straight from the test body rather than from a task on the executor. The death test
  // runs it in a child process, so this test's own streamer is untouched.
  EXPECT_DEATH(driver->output.lock()->captureDidOutputScreen({FrameStatus::complete, picture(1), 0}),
               "captureDidOutputScreen ran off its queue");
}

TEST_F(ScreenStreamerTest, OnlyCompleteSamplesAreEncoded) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  for (auto status : {FrameStatus::idle, FrameStatus::blank, FrameStatus::suspended, FrameStatus::started,
                      FrameStatus::stopped}) {
    sample(1, status);
  }
  EXPECT_TRUE(log->submissions.empty());
  // The five ignored samples took up no place in flight, so a complete one is encoded straight
  // away.
  sample(2);
  EXPECT_EQ(log->tags(), (std::vector<int>{2}));
}

TEST_F(ScreenStreamerTest, AcknowledgementDelaysDriveTheBitRate) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  ASSERT_EQ(log->made.size(), 1u);
  EXPECT_EQ(log->made[0].averageBitRate, 8'000'000);
  // Five round trips: one fast (the base), four slow; the fifth acknowledgement triggers the first check.
  const std::chrono::milliseconds delays[] = {10ms, 200ms, 200ms, 200ms, 200ms};
  // The clock moves between delivery and acknowledgement, so each delay is exactly the table's
  // value. Every frame is acknowledged before the next sample, so the limit on frames in flight
  // plays no part.
  for (std::size_t i = 0; i < 5; ++i) {
    sample(static_cast<int>(i));
    finish(i);
    executor->advance(delays[i]);
    ack(frames.back().seq);
  }
  // 5,600,000 is 0.7 of the starting 8,000,000. One change is expected, made in the encoder and
  // reported to the owner with the same value.
  EXPECT_EQ(log->bitRates, (std::vector<std::int64_t>{5'600'000}));
  EXPECT_EQ(rateChanges, (std::vector<std::int64_t>{5'600'000}));
}

TEST_F(ScreenStreamerTest, StartingRateFollowsTheConfig) {
  struct Case {
    std::int64_t bitRate, peak, expected;
  };
  // The first case is raised to the floor of 1,000,000; in the second the peak of 6,000,000 caps
  // the wanted 20,000,000.
  for (const Case& c : {Case{200'000, 8'000'000, 1'000'000}, Case{20'000'000, 6'000'000, 6'000'000}}) {
    // The log keeps encoders from earlier rounds, so without this the count below would be wrong
    // in the second round.
    log->made.clear();
    streamer = make({1920, 60, c.bitRate, c.peak});
    ASSERT_EQ(startDisplay(), std::nullopt);
    ASSERT_EQ(log->made.size(), 1u);
    EXPECT_EQ(log->made[0].averageBitRate, c.expected);
    EXPECT_EQ(log->made[0].frameRate, 60);
    // At 60 frames a second, 600 frames are ten seconds.
    EXPECT_EQ(log->made[0].maxKeyFrameInterval, 600);
  }
}

// --- start paths -------------------------------------------------------------------------------------------

TEST_F(ScreenStreamerTest, DisplayStartConfiguresTheCaptureAtTheEncodedSize) {
  streamer = make({1920, 30, 8'000'000, 8'000'000});
  ASSERT_EQ(startDisplay({{3, 1512, 982}, 2.0}), std::nullopt);
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].id, 3u);
  ASSERT_EQ(driver->starts.size(), 1u);
  const auto& configuration = driver->starts[0];
  EXPECT_EQ(configuration.width, 1920);  // 3024 x 1964 scaled to a long side of 1920
  // 1964 x 1920 / 3024 is 1246.98, which is cut to 1246 rather than rounded up to 1247, since both
  // sides must be even.
  EXPECT_EQ(configuration.height, 1246);
  EXPECT_EQ(configuration.frameRate, 30);
  EXPECT_EQ(configuration.queueDepth, 6);
  EXPECT_FALSE(configuration.showsCursor);
  // The source area is given in points, so the display scale of 2 does not enter into it; the
  // scale affects the picture size alone.
  EXPECT_EQ(configuration.sourceRect, (PointRect{0, 0, 1512, 982}));
  EXPECT_EQ(log->made.at(0).width, 1920);
  EXPECT_EQ(log->made.at(0).height, 1246);
}

// The stop comes between the two halves of the start. The driver's later success must still be
// answered, as cancelled, and the capture that has just come up must be stopped once so it does
// not run on unowned.
TEST_F(ScreenStreamerTest, StopDuringADisplayStartCancelsItAndStopsTheCapture) {
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  streamer->stop();
  executor->runUntilIdle();
  EXPECT_EQ(driver->stops, 0);  // not ready yet: the start path stops it
  driver->completeStart(std::nullopt);
  executor->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, StreamerError::cancelled());
  EXPECT_EQ(driver->stops, 1);
}

// In production only the streamer holds the driver, so the fixture lets go of its own reference.
TEST_F(ScreenStreamerTest, StopDuringADisplayStartKeepsTheDriverUntilItHasAnswered) {
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  // Leaves `driver` null and keeps a weak reference, which shows whether something else still owns
  // the driver.
  std::weak_ptr<FakeDisplayCapture> weakDriver = std::exchange(driver, nullptr);
  streamer->stop();
  executor->runUntilIdle();

  // Stopping must not release the driver while its answer is outstanding, or the start callback
  // would never be called.
  auto alive = weakDriver.lock();
  ASSERT_TRUE(alive) << "the driver ended in the middle of its start";
  alive->completeStart(std::nullopt);
  executor->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, StreamerError::cancelled());
  EXPECT_EQ(alive->stops, 1);
  // The test's own reference was the last one expected. If the object lives on, the streamer or a
  // stored completion still holds it.
  alive.reset();
  EXPECT_TRUE(weakDriver.expired()) << "nothing may keep the driver once the start has answered";
}

TEST_F(ScreenStreamerTest, DisplaySizesWithoutAPictureFailTheStartWithAnEncoderError) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One side far too large, a scale that is not a number, an infinite scale, a negative side and
  // an empty side: none of them gives a size that can be encoded.
  const DisplaySource sources[] = {
      {{1, 1e12, 600}, 1.0}, {{1, 800, 600}, nan}, {{1, 800, 600}, inf}, {{1, -800, 600}, 1.0}, {{1, 0, 600}, 2.0},
  };
  for (const auto& source : sources) {
    streamer = make();
    std::optional<std::optional<StreamerError>> result;
    streamer->start(source, [&](std::optional<StreamerError> e) { result = e; });
    executor->runUntilIdle();
    ASSERT_TRUE(result && *result) << source.display.width << " x " << source.scale;
    EXPECT_EQ((*result)->code, StreamerError::Code::encoder);
    // The driver has been made by now but was never asked to start, so the size is checked before
    // the capture is touched.
    EXPECT_TRUE(driver->starts.empty());
  }
  EXPECT_TRUE(log->made.empty());
}

TEST_F(ScreenStreamerTest, ADriverStartErrorStopsTheStreamerAndIsAnswered) {
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  driver->completeStart(StreamerError::capture("no permission"));
  executor->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, StreamerError::capture("no permission"));
  // The driver is stopped even though its start failed, and samples it may still deliver are
  // ignored.
  EXPECT_EQ(driver->stops, 1);
  sample(1);
  EXPECT_TRUE(log->submissions.empty());
}

TEST_F(ScreenStreamerTest, EncoderCreationFailureIsAnsweredWithItsStatus) {
  log->failCreationWith = -12;
  std::optional<std::optional<StreamerError>> result;
  // A synthetic source has no capture to wait for, so the encoder's failure is the answer after a
  // single run of the queue.
  streamer->start(SyntheticSource{640, 480, [](const protocol::UnitRect&) { return std::optional(picture(1)); }},
                  [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, StreamerError::encoder(-12));
  EXPECT_EQ((*result)->description(protocol::Language::english), "Could not start the H.264 encoder (-12).");
  EXPECT_EQ((*result)->description(protocol::Language::turkish), "H.264 kodlayıcı başlatılamadı (-12).");
  // No ticks may be left running after a failed start.
  executor->advance(1s);
  EXPECT_TRUE(log->submissions.empty());
}

TEST_F(ScreenStreamerTest, AnEncoderThatCannotBeMadeFailsADisplayStartOnceTheCaptureAnswers) {
  // The encoder is made while the capture starts; the capture is stopped again and the start fails with
  // the encoder's status, not the capture's success.
  log->failCreationWith = -12;
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  // The failure is already known here but is held back, because a capture in the middle of its
  // start cannot be stopped yet.
  EXPECT_FALSE(result);
  driver->completeStart(std::nullopt);
  executor->runUntilIdle();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, StreamerError::encoder(-12));
  EXPECT_EQ(driver->stops, 1);
  sample(1);
  EXPECT_TRUE(log->submissions.empty());
}

// A refresh asked for during the start is remembered and carried out once when the capture
// answers. Later refreshes go straight to the driver.
TEST_F(ScreenStreamerTest, RefreshFilterWaitsForTheCaptureToBeReady) {
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  streamer->refreshFilter();
  executor->runUntilIdle();
  EXPECT_EQ(driver->filterUpdates, 0);
  driver->completeStart(std::nullopt);
  executor->runUntilIdle();
  EXPECT_EQ(driver->filterUpdates, 1);
  streamer->refreshFilter();
  executor->runUntilIdle();
  EXPECT_EQ(driver->filterUpdates, 2);
}

TEST_F(ScreenStreamerTest, DisplaySourceWithoutACaptureFacilityFails) {
  ScreenStreamer::Environment environment;
  environment.queue = executor;
  // This encoder factory always fails as well, so the expected code `capture` shows that the
  // missing display capture decides the answer, not the encoder.
  environment.makeEncoder = [](const VideoEncoderSettings&) -> base::Expected<std::unique_ptr<VideoEncoder>, int> {
    return base::Unexpected{-1};
  };
  auto bare = ScreenStreamer::create({}, std::move(environment), {});
  std::optional<std::optional<StreamerError>> result;
  bare->start(DisplaySource{{1, 800, 600}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->code, StreamerError::Code::capture);
}

TEST_F(ScreenStreamerTest, SyntheticSourceRendersThirtyFramesASecondUntilStopped) {
  std::vector<protocol::UnitRect> viewports;
  int renders = 0;
  SyntheticSource source{1000, 500, [&](const protocol::UnitRect& viewport) -> std::optional<PixelBuffer> {
                           viewports.push_back(viewport);
                           ++renders;
                           // The tick still counts, so later pictures keep their own times rather
                           // than moving up.
                           if (renders == 2) return std::nullopt;  // a tick without a picture is skipped
                           return picture(renders);
                         }};
  std::optional<std::optional<StreamerError>> result;
  streamer->start(source, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(renders, 1);  // the first tick comes at once
  ASSERT_EQ(log->made.size(), 1u);
  EXPECT_EQ(log->made[0].width, 1000);
  EXPECT_EQ(log->made[0].height, 500);

  executor->advance(1s);
  // One render at the start plus thirty in the second that follows.
  EXPECT_EQ(renders, 31);
  EXPECT_EQ(viewports.back(), (protocol::UnitRect{0, 0, 1, 1}));
  // Tick n carries the time n/30; the second tick had no picture. Only two submissions fit in flight.
  ASSERT_EQ(log->submissions.size(), 2u);
  EXPECT_DOUBLE_EQ(log->submissions[0].time, 1.0 / 30);
  // Render 2 gave nothing, so the second submission is render 3 at 3/30. Those two fill the limit,
  // and each later picture replaces the one waiting.
  EXPECT_DOUBLE_EQ(log->submissions[1].time, 3.0 / 30);
  finish(0);
  finish(1);
  ack(frames[0].seq);
  EXPECT_EQ(log->tags().back(), 31);  // the newest sample went next

  streamer->stop();
  executor->runUntilIdle();
  executor->advance(1s);
  EXPECT_EQ(renders, 31);
}

// --- zoom area and edge colours ----------------------------------------------------------------------------

constexpr protocol::UnitRect kWhole{0, 0, 1, 1};

TEST_F(ScreenStreamerTest, AZoomCapturesItsSquareOfTheDisplayAndItsFirstFrameIsAKeyFrameCarryingIt) {
  ASSERT_EQ(startDisplay({{7, 1512, 982}, 2.0}), std::nullopt);
  EXPECT_EQ(driver->starts.at(0).sourceRect, (PointRect{0, 0, 1512, 982}));
  sample(1);
  finish(0);
  streamer->setViewport({0.9, 0.9, 0.5, 0.5});
  executor->runUntilIdle();
  ASSERT_EQ(driver->updates.size(), 1u);
  // The request is first pushed back inside the display to 0.5, 0.5, 0.5, 0.5, then multiplied by
  // 1512 x 982 points: x and width give 756, y and height give 491. A square in unit coordinates
  // keeps the display's proportions.
  EXPECT_EQ(driver->updates[0].sourceRect, (PointRect{756, 491, 756, 491}));
  EXPECT_EQ(driver->updates[0].width, driver->starts[0].width);  // the frame size stays
  sample(2);  // taken in before the capture changed: still the whole display
  finish(1);

  // The driver's answer marks the boundary: samples before it belong to the old area, samples
  // after it to the new one. Switching at the request would label picture 2 with an area it does
  // not show.
  driver->completeUpdate(std::nullopt);
  executor->runUntilIdle();
  ack(seqOf(1));
  sample(3);
  finish(2);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].viewport, kWhole);
  EXPECT_FALSE(frames[1].isKeyFrame);
  EXPECT_EQ(frames[2].viewport, (protocol::UnitRect{0.5, 0.5, 0.5, 0.5}));
  EXPECT_TRUE(frames[2].isKeyFrame);
}

// A waiting picture shows the old area. Sent after the change, it would reach the viewer as a
// picture of the new one, so it is thrown away and the next sample takes its place.
TEST_F(ScreenStreamerTest, AZoomDropsTheWaitingPictureOfTheOldArea) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  sample(1);
  sample(2);
  sample(3);  // waits
  streamer->setViewport({0, 0, 0.5, 0.5});
  executor->runUntilIdle();
  driver->completeUpdate(std::nullopt);
  executor->runUntilIdle();
  finish(0);
  ack(seqOf(1));
  // There is room for a frame now, and still nothing goes out: picture 3 is gone.
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2}));
  sample(4);
  EXPECT_EQ(log->tags(), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(log->submissions.back().forceKeyFrame);
}

TEST_F(ScreenStreamerTest, RequestsDuringAnUpdateGiveOneMoreUpdateWithTheLastArea) {
  ASSERT_EQ(startDisplay({{7, 1000, 1000}, 1.0}), std::nullopt);
  streamer->setViewport({0, 0, 0.5, 0.5});
  executor->runUntilIdle();
  streamer->setViewport({0.1, 0, 0.5, 0.5});
  streamer->setViewport({0.2, 0, 0.5, 0.5});
  streamer->setViewport({0.3, 0, 0.5, 0.5});
  executor->runUntilIdle();
  // One update runs at a time. The three later requests overwrite each other while it is under
  // way, so the areas at 0.1 and 0.2 never reach the driver.
  ASSERT_EQ(driver->updates.size(), 1u);
  driver->completeUpdate(std::nullopt);
  executor->runUntilIdle();
  ASSERT_EQ(driver->updates.size(), 2u);
  // 0.3 x 1000 = 300 and 0.5 x 1000 = 500.
  EXPECT_EQ(driver->updates[1].sourceRect, (PointRect{300, 0, 500, 500}));
  driver->completeUpdate(std::nullopt);
  executor->runUntilIdle();
  EXPECT_EQ(driver->updates.size(), 2u);

  // Asking for the area already shown changes nothing.
  streamer->setViewport({0.3, 0, 0.5, 0.5});
  executor->runUntilIdle();
  EXPECT_EQ(driver->updates.size(), 2u);
}

TEST_F(ScreenStreamerTest, ARefusedZoomIsReportedOnceAndNotTriedAgain) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  streamer->setViewport({0, 0, 0.5, 0.5});
  executor->runUntilIdle();
  driver->completeUpdate(StreamerError::capture("refused"));
  executor->runUntilIdle();
  ASSERT_EQ(viewportErrors.size(), 1u);
  EXPECT_EQ(viewportErrors[0], StreamerError::capture("refused"));
  EXPECT_EQ(driver->updates.size(), 1u);
  sample(1);
  finish(0);
  // After a refusal, frames go on carrying the area that is really being captured.
  EXPECT_EQ(frames.back().viewport, kWhole);

  // A newer area asked for while the refused one was under way goes next.
  streamer->setViewport({0.5, 0.5, 0.5, 0.5});
  executor->runUntilIdle();
  streamer->setViewport({0.25, 0.25, 0.5, 0.5});
  executor->runUntilIdle();
  driver->completeUpdate(StreamerError::capture("refused"));
  executor->runUntilIdle();
  // The second refusal is reported too, although a newer area is about to be tried.
  EXPECT_EQ(viewportErrors.size(), 2u);
  ASSERT_EQ(driver->updates.size(), 3u);
  // A quarter of 1920 x 1080 is 480, 270 and half of it is 960, 540.
  EXPECT_EQ(driver->updates[2].sourceRect, (PointRect{480, 270, 960, 540}));
}

TEST_F(ScreenStreamerTest, AZoomAskedForDuringTheStartIsAppliedOnceTheCaptureRuns) {
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{7, 1000, 1000}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  streamer->setViewport({0.5, 0, 0.5, 0.5});
  executor->runUntilIdle();
  // The capture is not ready, so the area is kept and sent as an update after the start has been
  // answered.
  EXPECT_TRUE(driver->updates.empty());
  driver->completeStart(std::nullopt);
  executor->runUntilIdle();
  ASSERT_EQ(driver->updates.size(), 1u);
  EXPECT_EQ(driver->updates[0].sourceRect, (PointRect{500, 0, 500, 500}));
}

TEST_F(ScreenStreamerTest, AZoomCompletionAfterStopIsIgnored) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  streamer->setViewport({0, 0, 0.5, 0.5});
  executor->runUntilIdle();
  streamer->stop();
  executor->runUntilIdle();
  // An update cut short by the stop is not a refused zoom, so the owner hears nothing of it.
  driver->completeUpdate(StreamerError::cancelled());
  executor->runUntilIdle();
  EXPECT_TRUE(viewportErrors.empty());
  streamer->setViewport({0.5, 0.5, 0.5, 0.5});
  executor->runUntilIdle();
  EXPECT_EQ(driver->updates.size(), 1u);
}

TEST_F(ScreenStreamerTest, ASyntheticSourceRendersANewAreaFromItsNextTickAsAKeyFrame) {
  std::vector<protocol::UnitRect> viewports;
  SyntheticSource source{64, 64, [&](const protocol::UnitRect& viewport) -> std::optional<PixelBuffer> {
                           viewports.push_back(viewport);
                           return picture(static_cast<int>(viewports.size()));
                         }};
  // The completion may be left empty; the start works without anyone listening.
  streamer->start(source, {});
  executor->runUntilIdle();
  finish(0);
  ack(frames[0].seq);
  streamer->setViewport({0.2, 0.3, 0.4, 0.1});
  executor->runUntilIdle();
  EXPECT_EQ(viewports.back(), kWhole);
  // Ticks are 33.3 ms apart, so 34 ms bring exactly one.
  executor->advance(std::chrono::milliseconds(34));
  // The longer side, 0.4, becomes both sides.
  EXPECT_EQ(viewports.back(), (protocol::UnitRect{0.2, 0.3, 0.4, 0.4}));
  ASSERT_EQ(log->submissions.size(), 2u);
  EXPECT_TRUE(log->submissions[1].forceKeyFrame);
}

// A BGRA picture of one colour with a different first row, so the sampler is seen to keep off the edge row.
PixelBuffer uniform(int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  auto buffer = PixelBuffer::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = buffer.row(y) + 4 * x;
      // Bytes go blue, green, red, alpha. Row 0 holds the opposite colour, such as 5 for 250, so
      // reading it would shift the averages and fail the comparison.
      pixel[0] = y == 0 ? 255 - blue : blue;
      pixel[1] = y == 0 ? 255 - green : green;
      pixel[2] = y == 0 ? 255 - red : red;
      pixel[3] = 255;
    }
  }
  return buffer;
}

TEST_F(ScreenStreamerTest, EdgeColoursAreReportedWhenTheyChangeAtMostTwiceASecond) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  const auto red = protocol::EdgeColors::rgb(248, 0, 0);
  const auto blue = protocol::EdgeColors::rgb(0, 0, 248);
  // 250 is reported as 248, because colours are made coarser before they are compared; small
  // flicker then causes no new report.
  deliver(uniform(32, 16, 250, 0, 0));  // the first colours always go out
  ASSERT_EQ(edgeColours.size(), 1u);
  EXPECT_EQ(edgeColours[0], (protocol::EdgeColors{red, red, red, red}));

  deliver(uniform(32, 16, 0, 0, 250));  // within 0.5 s: not sampled
  EXPECT_EQ(edgeColours.size(), 1u);
  executor->advance(std::chrono::milliseconds(501));
  // The first two pictures are still encoding, so this one has to wait for the encoder, yet its
  // colours are reported. Sampling does not depend on a free place in flight.
  deliver(uniform(32, 16, 0, 0, 250));
  ASSERT_EQ(edgeColours.size(), 2u);
  EXPECT_EQ(edgeColours[1].top, blue);

  executor->advance(std::chrono::milliseconds(501));
  // 251 also becomes 248. The half second has passed, so it is the comparison with the last
  // reported colours that holds this one back.
  deliver(uniform(32, 16, 0, 0, 251));  // the same colours after rounding: not reported again
  EXPECT_EQ(edgeColours.size(), 2u);
}

// --- system sound ------------------------------------------------------------------------------------------

ScreenStreamer::Config withSound() {
  ScreenStreamer::Config config;
  config.capturesAudio = true;
  return config;
}

TEST_F(ScreenStreamerTest, WithoutCapturesAudioNoSoundIsCaptured) {
  ASSERT_EQ(startDisplay(), std::nullopt);
  // The pointer is filled when the streamer makes a sound capture, so null means none was made.
  EXPECT_FALSE(audio);
}

TEST_F(ScreenStreamerTest, SoundStartsOnceThePictureRunsAndItsPacketsReachOnAudio) {
  streamer = make(withSound());
  std::optional<std::optional<StreamerError>> result;
  streamer->start(DisplaySource{{7, 1920, 1080}, 1.0}, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  EXPECT_FALSE(audio) << "sound started before the picture";
  driver->completeStart(std::nullopt);
  executor->runUntilIdle();
  ASSERT_TRUE(result && !*result);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->starts, 1);

  // Twenty buffers of 10 ms make 9600 frames. At the usual 1024 frames per AAC packet that is a
  // little over nine packets.
  for (int i = 0; i < 20; ++i) audio->deliver(sound(30.0 + 0.01 * i));
  executor->runUntilIdle();
  // Fewer than nine are asked for, since the encoder may still be holding the last of the sound.
  ASSERT_GE(packets.size(), 5u);
  for (std::size_t k = 0; k < packets.size(); ++k) {
    // Sound packets are numbered from 0 without gaps.
    EXPECT_EQ(packets[k].seq, k);
    EXPECT_EQ(packets[k].codec, "aac");
    EXPECT_TRUE(packets[k].isValid());
  }
  // The first packet takes its time from the first buffer.
  EXPECT_EQ(packets[0].time, 30.0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ScreenStreamerTest, ASyntheticSourceCapturesSoundToo) {
  streamer = make(withSound());
  SyntheticSource source{64, 64, [](const protocol::UnitRect&) -> std::optional<PixelBuffer> { return picture(1); }};
  std::optional<std::optional<StreamerError>> result;
  streamer->start(source, [&](std::optional<StreamerError> e) { result = e; });
  executor->runUntilIdle();
  ASSERT_TRUE(result && !*result);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->starts, 1);
}

TEST_F(ScreenStreamerTest, BuffersTheEncoderDoesNotTakeAreSkippedSilently) {
  streamer = make(withSound());
  ASSERT_EQ(startDisplay(), std::nullopt);
  // Four buffers, each wrong in one way: too many frames, a rate of 44100, 16-bit samples, and six
  // channels. None is treated as a failure, unlike a channel count that changes once the encoder
  // exists.
  audio->deliver(sound(1.0, 2, 9601));
  audio->deliver(sound(1.0, 2, 441, 44100));
  audio->deliver(sound(1.0, 2, 480, 48000, SampleFormat::int16));
  audio->deliver(sound(1.0, 6));
  executor->runUntilIdle();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(packets.empty());
  // A skipped six-channel buffer made no encoder: a stereo one is still welcome.
  for (int i = 0; i < 20; ++i) audio->deliver(sound(2.0 + 0.01 * i));
  executor->runUntilIdle();
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(packets.empty());
}

// The sound ends in three ways; each time the owner hears of it once, the sound capture is stopped, and the
// picture goes on.
TEST_F(ScreenStreamerTest, ASoundFailureEndsTheSoundOnlyAndIsReportedOnce) {
  struct Case {
    const char* name;
    bool withCapture;
    std::function<void(fakes::FakeAudioCapture&)> fault;
    std::string detail;
  };
  const Case cases[] = {
      {"mono, then stereo", true,
       [](fakes::FakeAudioCapture& capture) {
         // The first buffer settles the channel count at one, so the stereo buffer after it no
         // longer fits and ends the sound.
         capture.deliver(sound(1.0, 1));
         capture.deliver(sound(1.01, 2));
       },
       "an audio buffer did not fit the encoder"},
      {"the capture failed", true, [](fakes::FakeAudioCapture& capture) { capture.fail("The sound server is gone"); },
       "The sound server is gone"},
      {"no sound capture on this system", false, nullptr, "system sound capture is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    packets.clear();
    // Forgets the capture of the previous round. In the last case none is made, and a leftover one
    // would be checked by mistake below.
    audio.reset();
    withAudioCapture = c.withCapture;
    streamer = make(withSound());
    ASSERT_EQ(startDisplay(), std::nullopt);
    // Without a sound capture the failure comes from the start itself, so there is nothing to
    // trigger.
    if (c.fault) c.fault(*audio);
    executor->runUntilIdle();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, StreamerError::Code::audio);
    EXPECT_EQ(errors[0].detail, c.detail);
    EXPECT_EQ(errors[0].description(), "System sound stopped: " + c.detail);
    if (audio) {
      EXPECT_EQ(audio->stops, 1);
      // Nothing more is heard of the sound, good or bad.
      for (int i = 0; i < 20; ++i) audio->deliver(sound(5.0 + 0.01 * i, 1));
      // The capture may go on delivering after it has been told to stop; neither its buffers nor a
      // second failure may reach the owner.
      audio->fail("again");
      executor->runUntilIdle();
      EXPECT_EQ(errors.size(), 1u);
      EXPECT_TRUE(packets.empty());
    }
    // The log runs on over the three cases, so the count before the sample is also the index of
    // the submission it will make.
    const auto before = log->submissions.size();
    sample(1);
    ASSERT_EQ(log->submissions.size(), before + 1) << "the picture stopped";
    finish(before);
    EXPECT_EQ(frames.back().nalus.back(), 1);
    streamer->stop();
    executor->runUntilIdle();
  }
}

TEST_F(ScreenStreamerTest, StopEndsTheSoundCaptureAndDropsWhatIsStillOnItsWay) {
  streamer = make(withSound());
  ASSERT_EQ(startDisplay(), std::nullopt);
  // The queue is not run here. The buffers and the failure below arrive while the stop is still
  // waiting, and none of them may be reported.
  streamer->stop();
  // Posted by the capture's thread while the stop was on its way.
  for (int i = 0; i < 20; ++i) audio->deliver(sound(1.0 + 0.01 * i));
  audio->fail("late");
  executor->runUntilIdle();
  EXPECT_EQ(audio->stops, 1);
  EXPECT_TRUE(packets.empty());
  EXPECT_TRUE(errors.empty());
}

// Sides are scaled down to the limit but never up, as 1001 x 333 with a limit of 4096 shows, and
// then made even downwards: 1919 x 1079 gives 1918 x 1078. The limit applies to whichever side is
// longer, so 1080 x 1920 at 1280 gives 720 x 1280. A scaled long side can also end just under the
// limit, as 2940 does at 1918.
TEST(TargetSizeTest, LongSideLimitAndEvenSides) {
  struct Case {
    int width, height, maxLongSide, expectedWidth, expectedHeight;
  };
  const Case cases[] = {
      {3024, 1964, 1920, 1920, 1246}, {3840, 2160, 1920, 1920, 1080}, {2940, 1912, 1920, 1918, 1248},
      {1920, 1080, 1920, 1920, 1080}, {1919, 1079, 1920, 1918, 1078}, {1080, 1920, 1280, 720, 1280},
      {1001, 333, 4096, 1000, 332},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenStreamer::targetSize(c.width, c.height, c.maxLongSide),
              std::make_pair(c.expectedWidth, c.expectedHeight))
        << c.width << "x" << c.height << " at " << c.maxLongSide;
  }
}

}  // namespace
}  // namespace velorine::streaming
