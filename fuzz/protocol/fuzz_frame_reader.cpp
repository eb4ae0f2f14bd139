// Feeds arbitrary bytes, cut into arbitrary pieces, to the frame reader of FramedConnection and checks it
// against a straightforward reading of the frame format: the same frames in the same order, the same way
// of ending (an unknown kind as soon as its byte arrives), and never a byte taken from the stream beyond
// the frame at which the reader stopped; the bytes of a frame that has begun are taken as they arrive.
//
// Input layout: byte 0 chooses whether the peer ends the stream afterwards (bit 0) and seeds the piece
// sizes together with byte 1; the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/scripted_transport.h"
#include "protocol/constants.h"
#include "protocol/framed_connection.h"

namespace {

using velorine::base::Bytes;
using velorine::protocol::FramedConnection;
using velorine::protocol::kMaxFrameLength;
using velorine::protocol::WireError;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame reader mismatch: %s\n", what);
    std::abort();
  }
}

struct Expected {
  std::vector<std::pair<std::uint8_t, Bytes>> frames;
  // How the connection ends: nothing (still waiting), clean, or with a wire error.
  enum class End { open, clean, wire } end = End::open;
  std::optional<WireError> wireError;
  std::size_t consumed = 0;
  // An unknown kind: the reader stops at the kind byte or anywhere up to the frame's end, depending on
  // how the bytes were cut, so only that range is checked.
  bool kindRefused = false;
};

Expected readReference(const std::uint8_t* data, std::size_t size, bool finished) {
  Expected expected;
  std::size_t pos = 0;
  for (;;) {
    if (size - pos < 4) {
      expected.consumed = finished ? size : pos;
      expected.end = finished ? Expected::End::clean : Expected::End::open;
      return expected;
    }
    const std::uint32_t length = (std::uint32_t{data[pos]} << 24) | (std::uint32_t{data[pos + 1]} << 16) |
                                 (std::uint32_t{data[pos + 2]} << 8) | std::uint32_t{data[pos + 3]};
    if (length == 0 || length > kMaxFrameLength) {
      expected.consumed = pos + 4;
      expected.end = Expected::End::wire;
      expected.wireError = WireError::tooLarge();
      return expected;
    }
    if (size - pos > 4) {
      const std::uint8_t kind = data[pos + 4];
      if (kind != 1 && kind != 2) {
        // Refused with the kind byte; the reader may already hold more of the frame's body.
        expected.consumed = std::min<std::size_t>(pos + 4 + length, size);
        expected.end = Expected::End::wire;
        expected.wireError = WireError::unknownKind(kind);
        expected.kindRefused = true;
        return expected;
      }
    }
    if (size - pos - 4 < length) {
      expected.consumed = size;
      expected.end = finished ? Expected::End::clean : Expected::End::open;
      return expected;
    }
    expected.frames.emplace_back(data[pos + 4], Bytes(data + pos + 5, data + pos + 4 + length));
    pos += 4 + std::size_t{length};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool finished = (data[0] & 1) != 0;
  std::uint32_t seed = (std::uint32_t{data[0]} << 8) | data[1];
  const std::uint8_t* stream = data + 2;
  const std::size_t streamSize = size - 2;

  velorine::base::ManualExecutor queue;
  auto transport = velorine::fakes::ScriptedTransport::create(queue);
  auto connection = FramedConnection::create(transport, queue);
  std::vector<std::pair<std::uint8_t, Bytes>> frames;
  int closedCount = 0;
  bool eventAfterClose = false;
  std::optional<velorine::protocol::ConnectionError> closeError;
  queue.sync([&] {
    connection->setEventHandler([&](FramedConnection::Event event) {
      if (closedCount > 0) eventAfterClose = true;
      if (auto* control = std::get_if<FramedConnection::Control>(&event)) {
        frames.emplace_back(1, std::move(control->payload));
      } else if (auto* video = std::get_if<FramedConnection::Video>(&event)) {
        frames.emplace_back(2, std::move(video->payload));
      } else if (auto* closed = std::get_if<FramedConnection::Closed>(&event)) {
        ++closedCount;
        closeError = closed->error;
      }
    });
    connection->start();
  });
  transport->becomeReady();
  queue.runUntilIdle();

  std::size_t offset = 0;
  while (offset < streamSize) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(streamSize - offset, 1 + (seed >> 16) % 64);
    transport->feed(velorine::base::ByteView(stream + offset, piece));
    offset += piece;
    queue.runUntilIdle();
  }
  if (finished) transport->finish();
  queue.runUntilIdle();

  const auto expected = readReference(stream, streamSize, finished);
  check(frames == expected.frames, "frames differ");
  if (expected.kindRefused) {
    check(transport->consumed() <= expected.consumed, "reader took bytes past where it stopped");
  } else {
    check(transport->consumed() == expected.consumed, "reader took bytes past where it stopped");
  }
  check(!transport->overlappingReceive(), "two reads outstanding");
  check(!eventAfterClose, "event after closed");
  switch (expected.end) {
    case Expected::End::open:
      check(closedCount == 0, "closed while the stream was still open");
      break;
    case Expected::End::clean:
      check(closedCount == 1 && !closeError, "clean end not reported once without error");
      break;
    case Expected::End::wire:
      check(closedCount == 1 && closeError && closeError->wireError() &&
                *closeError->wireError() == *expected.wireError,
            "wire error not reported once");
      break;
  }
  for (const auto& request : transport->requests()) {
    check(request.minimum >= 1 && request.minimum <= request.maximum, "read size out of order");
  }
  return 0;
}
