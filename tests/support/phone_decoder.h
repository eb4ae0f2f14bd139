#pragma once

// The phone's H.264 decoding for tests: libavcodec's decoder fed as the phone feeds it.

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "base/bytes.h"
#include "protocol/media_frames.h"
#include "support/guarded_buffer.h"

namespace velorine::testing {

inline void appendWithStartCode(base::Bytes& out, const std::uint8_t* data, std::size_t size) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), data, data + size);
}

// Walks the 4-byte length prefixes; fails the test when they do not tile the buffer exactly.
inline std::vector<std::pair<const std::uint8_t*, std::size_t>> splitNalus(const base::Bytes& nalus) {
  std::vector<std::pair<const std::uint8_t*, std::size_t>> units;
  std::size_t at = 0;
  while (at < nalus.size()) {
    if (nalus.size() - at < 4) {
      ADD_FAILURE() << "truncated length prefix";
      break;
    }
    const std::size_t length = (std::size_t{nalus[at]} << 24) | (std::size_t{nalus[at + 1]} << 16) |
                               (std::size_t{nalus[at + 2]} << 8) | nalus[at + 3];
    at += 4;
    if (length == 0 || length > nalus.size() - at) {
      ADD_FAILURE() << "bad NAL unit length " << length;
      break;
    }
    units.emplace_back(nalus.data() + at, length);
    at += length;
  }
  return units;
}

// The frame a video payload carries, as the phone reads it (the inverse of protocol::encodeVideoFrame).
inline protocol::VideoFrame parseVideoFrame(const base::Bytes& p) {
  auto u16 = [&](std::size_t at) { return std::uint16_t(p.at(at) << 8 | p.at(at + 1)); };
  protocol::VideoFrame frame;
  frame.seq = std::uint32_t(p.at(0)) << 24 | std::uint32_t(p.at(1)) << 16 | std::uint32_t(p.at(2)) << 8 | p.at(3);
  frame.isKeyFrame = p.at(4) == 1;
  frame.viewport = {u16(17) / 65535.0, u16(19) / 65535.0, u16(21) / 65535.0, u16(23) / 65535.0};
  std::size_t at = protocol::kVideoFrameHeaderSize;
  if (frame.isKeyFrame) {
    for (auto* set : {&frame.sps, &frame.pps}) {
      const std::size_t length = u16(at);
      *set = base::Bytes(p.begin() + long(at + 2), p.begin() + long(at + 2 + length));
      at += 2 + length;
    }
  }
  frame.nalus.assign(p.begin() + long(at), p.end());
  return frame;
}

// `picture` converted by `scaler` (made for its size, to BGRA), in rows of exactly width x 4 bytes.
// swscale's vector code writes whole blocks of pixels, past the end of a row that is no multiple of 16
// pixels (32 bytes past a 1400-pixel row), so it converts into rows padded to 64 bytes, which are copied
// out. They are in `scratch`, which is guarded: a write past even those fails the test at the write.
inline base::Bytes scaleToBgra(SwsContext* scaler, const AVFrame& picture, GuardedBuffer& scratch) {
  const int rowBytes = picture.width * 4;
  const int stride = (rowBytes + 63) / 64 * 64;
  scratch.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(picture.height));
  std::uint8_t* planes[4] = {scratch.data()};
  const int strides[4] = {stride};
  sws_scale(scaler, picture.data, picture.linesize, 0, picture.height, planes, strides);
  base::Bytes bgra(static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(picture.height));
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(bgra.data() + static_cast<std::size_t>(y) * rowBytes,
                scratch.data() + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(rowBytes));
  }
  return bgra;
}

// libavcodec's H.264 decoder fed as a phone is: parameter sets of key frames, then the frame's NAL units.
class PhoneDecoder {
 public:
  PhoneDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    EXPECT_EQ(avcodec_open2(context_, codec, nullptr), 0);
  }
  ~PhoneDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
    sws_freeContext(scaler_);
  }
  PhoneDecoder(const PhoneDecoder&) = delete;
  PhoneDecoder& operator=(const PhoneDecoder&) = delete;

  // Decodes one frame; answers its pixels as BGRA, or an empty buffer when the decoder gave nothing.
  base::Bytes decode(const protocol::VideoFrame& frame) {
    base::Bytes annexB;
    if (frame.isKeyFrame && frame.sps && frame.pps) {
      appendWithStartCode(annexB, frame.sps->data(), frame.sps->size());
      appendWithStartCode(annexB, frame.pps->data(), frame.pps->size());
    }
    for (const auto& [data, size] : splitNalus(frame.nalus)) appendWithStartCode(annexB, data, size);
    packet_->data = annexB.data();
    packet_->size = static_cast<int>(annexB.size());
    if (avcodec_send_packet(context_, packet_) != 0) return {};
    if (avcodec_receive_frame(context_, frame_) != 0) return {};
    width = frame_->width;
    height = frame_->height;
    format = static_cast<AVPixelFormat>(frame_->format);
    colorspace = frame_->colorspace;
    range = frame_->color_range;
    scaler_ = sws_getCachedContext(scaler_, width, height, format, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                   nullptr, nullptr, nullptr);
    const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_, coefficients, range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1, 0,
                             1 << 16, 1 << 16);
    auto bgra = scaleToBgra(scaler_, *frame_, scratch_);
    av_frame_unref(frame_);
    return bgra;
  }

  int width = 0;
  int height = 0;
  AVPixelFormat format = AV_PIX_FMT_NONE;
  AVColorSpace colorspace = AVCOL_SPC_UNSPECIFIED;
  AVColorRange range = AVCOL_RANGE_UNSPECIFIED;

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  GuardedBuffer scratch_;
};

}  // namespace velorine::testing
