#pragma once

#include <string>

namespace velorine::streaming {

// Why a stream could not start or stopped.
struct StreamerError {
  enum class Code {
    encoder,    // the H.264 encoder could not be made; `status` is the encoder library's status
    cancelled,  // the streamer was stopped before or during the start
    capture,    // the capture driver failed; `detail` says how
  };

  Code code = Code::cancelled;
  int status = 0;
  std::string detail;

  static StreamerError encoder(int status) { return {Code::encoder, status, {}}; }
  static StreamerError cancelled() { return {Code::cancelled, 0, {}}; }
  static StreamerError capture(std::string detail) { return {Code::capture, 0, std::move(detail)}; }

  // English text for logs and the user; the interface layer looks the encoder text up in its string table
  // with the status as the one argument.
  std::string description() const;

  friend bool operator==(const StreamerError&, const StreamerError&) = default;
};

}  // namespace velorine::streaming
