#pragma once

#include <string>

#include "protocol/localization.h"

namespace velorine::streaming {

// Why a stream could not start or stopped.
struct StreamerError {
  enum class Code {
    encoder,    // the H.264 encoder could not be made; `status` is the encoder library's status
    cancelled,  // the streamer was stopped before or during the start
    capture,    // the capture driver failed; `detail` says how
    audio,      // system sound failed and has ended; the picture goes on. `detail` says how
  };

  Code code = Code::cancelled;
  int status = 0;
  std::string detail;

  static StreamerError encoder(int status) { return {Code::encoder, status, {}}; }
  static StreamerError cancelled() { return {Code::cancelled, 0, {}}; }
  static StreamerError capture(std::string detail) { return {Code::capture, 0, std::move(detail)}; }
  static StreamerError audio(std::string detail, int status = 0) { return {Code::audio, status, std::move(detail)}; }

  // The text for the user and the log, in the interface language (or the one given).
  std::string description() const;
  std::string description(protocol::Language language) const;

  friend bool operator==(const StreamerError&, const StreamerError&) = default;
};

}  // namespace velorine::streaming
