#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/executor.h"
#include "protocol/framed_connection.h"
#include "protocol/transport.h"

namespace velorine::server {

// The server's tables hold per-connection state under this key: a running number the server gives each
// connection it accepts, never reused in a run and never derived from an address.
using ConnectionId = std::uint64_t;

// One phone connection as the server sees it. The program's implementation is a FramedConnection over the
// TLS transport; tests script it by hand.
//
// Contract (the server relies on each point):
// - Everything is called on the server queue, and every event arrives there, never from inside the call
//   that caused it.
// - `ready` comes first, once, when the connection is up; `control` and `video` follow, one per frame, in
//   order; `closed` comes exactly once, last, after cancel() or when the peer or the network ends it.
// - send() queues already-framed bytes; they are written in order and dropped once the connection closed.
// - afterSending(done) calls `done` once, on the queue, when every frame sent before it has been written
//   to the network, or when the connection has ended (the frames are then gone): whichever comes first.
// - A handler cleared with setEventHandler(nullptr) is never called again, not even for `closed`.
// - Under limitReceived(n), once more than n bytes have come from the peer in all, the connection ends
//   with an error (`closed` follows) before they are handed on.
// - sendBacklog() counts what the frames sent that the network has not taken yet hold in memory (their
//   bytes and the cost of queueing each).
class PeerConnection {
 public:
  using Event = protocol::FramedConnection::Event;
  using EventHandler = std::function<void(Event)>;

  virtual ~PeerConnection() = default;

  virtual void setEventHandler(EventHandler handler) = 0;
  virtual void start() = 0;
  virtual void send(base::Bytes frame) = 0;
  virtual void afterSending(std::function<void()> done) = 0;
  // Bounds what the peer may send in all, counted from the start (nullopt: no bound). A peer that has not
  // authenticated must not make the host hold more than a handful of bytes.
  virtual void limitReceived(std::optional<std::size_t> bytes) = 0;
  // What is waiting to be written: it grows without end under a peer that stopped reading.
  virtual std::size_t sendBacklog() const = 0;
  // Ends the connection; the single `closed` event follows (unless the handler was cleared).
  virtual void cancel() = 0;
  // The connection is only finishing (a refusal going out): it keeps no read buffer while nothing is
  // buffered, giving back what it holds now.
  virtual void releaseIdleBuffers() = 0;
};

// The program's connection: a FramedConnection on `queue` over `transport`.
std::shared_ptr<PeerConnection> makeFramedPeerConnection(std::shared_ptr<protocol::Transport> transport,
                                                         base::Executor& queue);

}  // namespace velorine::server
