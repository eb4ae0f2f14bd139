#pragma once

// The six messages of a file transfer. The same vocabulary serves both directions: the side that has the
// file sends offer, chunk and finish; the other side answers ack and complete; either may cancel. A
// transfer message never travels alone but as the "_0" of a client or server `transfer` message.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/bytes.h"
#include "base/uuid.h"
#include "protocol/coding.h"

namespace velorine::protocol {

// Announces one file: its transfer id, its name without any folder part, and its length in bytes.
struct TransferOffer {
  static constexpr std::string_view kName = "offer";
  base::Uuid id;
  std::string name;
  std::int64_t size = 0;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferOffer::id), field("name", &TransferOffer::name),
                                                  field("size", &TransferOffer::size));
  friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};

// The file's bytes starting at `offset`.
struct TransferChunk {
  static constexpr std::string_view kName = "chunk";
  base::Uuid id;
  std::int64_t offset = 0;
  base::Bytes data;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferChunk::id), field("offset", &TransferChunk::offset),
                                                  field("data", &TransferChunk::data));
  friend bool operator==(const TransferChunk&, const TransferChunk&) = default;
};

// Every byte was acknowledged; `digest` is the SHA-256 of the whole file.
struct TransferFinish {
  static constexpr std::string_view kName = "finish";
  base::Uuid id;
  base::Bytes digest;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferFinish::id), field("digest", &TransferFinish::digest));
  friend bool operator==(const TransferFinish&, const TransferFinish&) = default;
};

// Offset 0 accepts an offer; afterwards the number of bytes stored so far.
struct TransferAck {
  static constexpr std::string_view kName = "ack";
  base::Uuid id;
  std::int64_t offset = 0;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferAck::id), field("offset", &TransferAck::offset));
  friend bool operator==(const TransferAck&, const TransferAck&) = default;
};

// The file was verified and stored.
struct TransferComplete {
  static constexpr std::string_view kName = "complete";
  base::Uuid id;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferComplete::id));
  friend bool operator==(const TransferComplete&, const TransferComplete&) = default;
};

// Ends the transfer; `reason` is a text for the user. Never answered.
struct TransferCancel {
  static constexpr std::string_view kName = "cancel";
  base::Uuid id;
  std::string reason;
  static constexpr auto kFields = std::make_tuple(field("id", &TransferCancel::id), field("reason", &TransferCancel::reason));
  friend bool operator==(const TransferCancel&, const TransferCancel&) = default;
};

using TransferMessage =
    std::variant<TransferOffer, TransferChunk, TransferFinish, TransferAck, TransferComplete, TransferCancel>;

// The transfer every message belongs to.
const base::Uuid& transferID(const TransferMessage& message);

// The case name ("offer", "chunk", …), for log lines that must not carry file contents.
std::string_view caseName(const TransferMessage& message);

}  // namespace velorine::protocol
