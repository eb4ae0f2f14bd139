#pragma once

// The one fake video encoder of the tests: it records what the streamer submits, and either answers each
// picture at once or leaves the test to decide when and how each comes out. Header-only; the includer links
// velorine_streaming.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "streaming/video_encoder.h"

namespace velorine::testing {

// What the fake encoders of one streamer (or of a test's streamers) were asked, shared with the test.
struct EncoderLog {
  struct Submission {
    int tag = 0;  // first byte of the picture
    std::uint64_t changedSince = 0;
    std::vector<streaming::PixelRect> changed;
    bool forceKeyFrame = false;
    double time = 0;
    streaming::VideoEncoder::OutputHandler handler;  // empty for a picture answered at once
  };
  std::vector<Submission> submissions;
  std::vector<streaming::VideoEncoderSettings> made;
  std::vector<std::int64_t> bitRates;
  int refuseWith = 0;        // status answered by the next encode
  int failCreationWith = 0;  // status answered by the next creations
  // Every picture comes out as soon as it is submitted (finish); otherwise the test finishes or fails each.
  bool answerAtOnce = false;

  // The picture comes out: a key frame as asked (with parameter sets), its tag as its NAL unit's last byte.
  void finish(std::size_t index) {
    auto& s = submissions.at(index);
    streaming::EncodedPicture picture;
    picture.isKeyFrame = s.forceKeyFrame;
    if (picture.isKeyFrame) {
      picture.sps = base::Bytes{0x67, 0x42};
      picture.pps = base::Bytes{0x68};
    }
    picture.nalus = {0, 0, 0, 2, 0x41, static_cast<std::uint8_t>(s.tag)};
    s.handler(0, std::move(picture));
  }
  void fail(std::size_t index) { submissions.at(index).handler(-1, std::nullopt); }
  std::vector<int> tags() const {
    std::vector<int> out;
    for (const auto& s : submissions) out.push_back(s.tag);
    return out;
  }
};

class FakeVideoEncoder final : public streaming::VideoEncoder {
 public:
  explicit FakeVideoEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}

  // The streamer's encoder factory over `log`: it records each creation's settings and fails while
  // `failCreationWith` is set.
  static auto factory(std::shared_ptr<EncoderLog> log) {
    return [log = std::move(log)](const streaming::VideoEncoderSettings& settings)
               -> base::Expected<std::unique_ptr<streaming::VideoEncoder>, int> {
      log->made.push_back(settings);
      if (log->failCreationWith != 0) return base::Unexpected{log->failCreationWith};
      return std::unique_ptr<streaming::VideoEncoder>(new FakeVideoEncoder(log));
    };
  }

  int encode(const streaming::PixelBuffer& picture, double time, bool forceKeyFrame,
             OutputHandler handler) override {
    if (int status = std::exchange(log_->refuseWith, 0); status != 0) return status;
    log_->submissions.push_back(
        {picture.data[0], picture.changedSince, picture.changed, forceKeyFrame, time, std::move(handler)});
    if (log_->answerAtOnce) {
      const auto index = log_->submissions.size() - 1;
      log_->finish(index);
      // What the streamer's handler holds is not kept beyond the answer.
      log_->submissions.at(index).handler = nullptr;
    }
    return 0;
  }
  void setAverageBitRate(std::int64_t bitsPerSecond) override { log_->bitRates.push_back(bitsPerSecond); }

 private:
  std::shared_ptr<EncoderLog> log_;
};

}  // namespace velorine::testing
