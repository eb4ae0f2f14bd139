#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "base/bytes.h"

namespace velorine::protocol {

// A failure of the network or of TLS: the system's error code where there is one, and a description for
// logs (never secret material).
struct NetworkError {
  std::error_code code;
  std::string text;

  std::string description() const {
    if (text.empty()) return code.message();
    if (!code) return text;
    return text + " (" + code.message() + ")";
  }
  bool operator==(const NetworkError&) const = default;
};

enum class TransportState {
  setup,      // made, not started
  waiting,    // cannot proceed for now (comes with an error)
  preparing,  // handshake under way
  ready,      // bytes can flow
  failed,     // ended by an error (comes with the error)
  cancelled,  // ended by cancel()
};

// One byte-stream connection to a peer. The framed connection is written against this interface so that
// its reader can be driven by a scripted fake in tests; the program's implementation is TLS over TCP.
//
// Contract:
// - Every callback runs on the executor the transport belongs to, and never from inside the call that
//   caused it (start, receive, send, cancel return before any callback of theirs runs).
// - At most one receive is outstanding. It completes once: with min..max bytes; or with fewer (possibly
//   none) and isComplete = true when the peer ended the stream; or with an error. The data view is only
//   valid during the callback.
// - Sends are written in the order they were submitted; each completion reports once.
// - cancel() ends the connection: the state handler is told `cancelled`, and an outstanding receive and
//   unsent data complete with an error. The order between those reports is not fixed.
class Transport {
 public:
  using StateHandler = std::function<void(TransportState, const std::optional<NetworkError>&)>;
  using ReceiveCompletion =
      std::function<void(base::ByteView data, bool isComplete, const std::optional<NetworkError>& error)>;
  using SendCompletion = std::function<void(const std::optional<NetworkError>& error)>;

  virtual ~Transport() = default;

  // Set before start(); the transport reports every state change to it.
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start() = 0;
  virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
  virtual void send(base::Bytes bytes, SendCompletion completion) = 0;
  virtual void cancel() = 0;
  // From now on the connection is only finishing (its last message going out): the transport keeps no read
  // buffer while nothing is buffered, giving back what it holds now, at the cost of allocating per read.
  virtual void releaseIdleBuffers() = 0;
};

}  // namespace velorine::protocol
