/*
 * Builds and parses the length-prefixed header of a frame and puts wire errors into words.
 * makeFrame copies a payload into a new buffer, while completeFrame fills the header into a buffer
 * that already holds the payload; both must produce the same five leading bytes. frameLength is
 * the reading side and sees only the four length bytes, so checking the kind byte is left to its
 * caller.
 */
#include "protocol/frame.h"

#include <limits>
#include <stdexcept>

#include "protocol/constants.h"

namespace velorine::protocol {

std::string WireError::description() const {
  switch (code_) {
    case Code::unknownKind:
      return "unknown frame kind " + std::to_string(kind_);
    case Code::truncated:
      return "truncated frame";
    case Code::tooLarge:
      return "frame length out of range";
  }
  // Reached only when code_ holds none of the listed values.
  return "wire error";
}

void completeFrame(FrameKind kind, base::Bytes& frame) {
  if (frame.size() < kFrameHeaderLength + 1) throw std::length_error("no room for the frame header");
  // The size check above keeps this subtraction from wrapping. A buffer of exactly 5 bytes is a
  // valid frame with an empty payload and L = 1.
  const std::size_t payload = frame.size() - kFrameHeaderLength - 1;
  // The maximum itself is refused too, because adding 1 for the kind byte would wrap the length to
  // 0.
  if (payload >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("frame payload does not fit a 32-bit length");
  }
  const auto length = static_cast<std::uint32_t>(payload + 1);
  // For a 300-byte payload L is 301, or 0x12D, so the four bytes are 00 00 01 2D.
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  frame[4] = static_cast<std::uint8_t>(kind);
}

base::Bytes makeFrame(FrameKind kind, base::ByteView payload) {
  if (payload.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("frame payload does not fit a 32-bit length");
  }
  const auto length = static_cast<std::uint32_t>(payload.size() + 1);
  // Reserved, then appended: a video frame is written once, not zeroed first.
  base::Bytes frame;
  frame.reserve(kFrameHeaderLength + length);
  frame.push_back(static_cast<std::uint8_t>(length >> 24));
  frame.push_back(static_cast<std::uint8_t>(length >> 16));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.push_back(static_cast<std::uint8_t>(kind));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::optional<std::uint32_t> frameLength(base::ByteView header) {
  if (header.size() != kFrameHeaderLength) return std::nullopt;
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // One unsigned comparison catches both 0 (wraps to the maximum) and anything above the limit.
  if (length - 1u > kMaxFrameLength - 1u) return std::nullopt;
  return length;
}

}  // namespace velorine::protocol
