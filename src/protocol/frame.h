#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace velorine::protocol {

// What a frame carries: a JSON control message or one binary video frame. The values are the wire bytes.
enum class FrameKind : std::uint8_t {
  control = 1,
  video = 2,
};

// The reasons a framed connection gives up on what its peer sent.
class WireError {
 public:
  enum class Code {
    unknownKind,  // a complete frame with a kind byte other than 1 or 2; kind() tells which
    truncated,    // a read returned fewer bytes than asked for while the stream went on
    tooLarge,     // a header announced L = 0 or L > kMaxFrameLength
  };

  static WireError unknownKind(std::uint8_t kind) { return WireError(Code::unknownKind, kind); }
  static WireError truncated() { return WireError(Code::truncated, 0); }
  static WireError tooLarge() { return WireError(Code::tooLarge, 0); }

  Code code() const { return code_; }
  // The offending kind byte for unknownKind, 0 otherwise.
  std::uint8_t kind() const { return kind_; }
  std::string description() const;

  bool operator==(const WireError&) const = default;

 private:
  WireError(Code code, std::uint8_t kind) : code_(code), kind_(kind) {}
  Code code_;
  std::uint8_t kind_;
};

// The only writer of the frame format: L = payload size + 1 as 4 bytes big-endian, the kind byte, then the
// payload, in one new buffer. It does not apply the reader's limit; callers with large payloads check the
// size themselves. Throws std::length_error when L would not fit in 32 bits.
base::Bytes makeFrame(FrameKind kind, base::ByteView payload);

// The frame whose payload was written in place: `frame` begins with kFrameHeaderLength + 1 bytes left for
// the header and the kind byte, and the payload follows them; this fills those bytes in. Throws
// std::length_error like makeFrame.
void completeFrame(FrameKind kind, base::Bytes& frame);

// Reads L from a 4-byte header. Returns nothing when the reader must refuse the frame as tooLarge.
std::optional<std::uint32_t> frameLength(base::ByteView header);

}  // namespace velorine::protocol
