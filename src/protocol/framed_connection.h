#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/executor.h"
#include "protocol/frame.h"
#include "protocol/transport.h"

namespace velorine::protocol {

// Why a framed connection ended, when it did not end cleanly: bad input from the peer (WireError) or a
// failure of the network or TLS (NetworkError).
class ConnectionError {
 public:
  ConnectionError(WireError error) : value_(error) {}            // NOLINT(google-explicit-constructor)
  ConnectionError(NetworkError error) : value_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  const WireError* wireError() const { return std::get_if<WireError>(&value_); }
  const NetworkError* networkError() const { return std::get_if<NetworkError>(&value_); }
  std::string description() const;

  bool operator==(const ConnectionError&) const = default;

 private:
  std::variant<WireError, NetworkError> value_;
};

// One accepted connection seen as a sequence of frames. It reads a 4-byte length, then that many bytes,
// hands each complete frame to its owner as an event, writes already-framed bytes in order, and reports the
// end of the connection exactly once.
//
// It never reads past the frame it is in. The kind byte is checked as soon as it arrives, and a frame's
// payload grows with the bytes that actually came (to at most twice those), so a header that announces
// 16 MiB and a peer that then goes quiet cost what it sent, not what it announced.
//
// Everything runs on `queue`, which must be the executor the transport calls back on: the owner sets the
// handler, starts and cancels there, and every event arrives there. Only send() may be called from
// anywhere. The object is held by shared_ptr; its callbacks hold it weakly, so dropping the owner's
// reference ends all further work.
class FramedConnection : public std::enable_shared_from_this<FramedConnection> {
 public:
  struct Control {
    base::Bytes payload;
  };
  struct Video {
    base::Bytes payload;
  };
  struct Closed {
    std::optional<ConnectionError> error;  // none for a clean end or the owner's cancel
  };
  struct Ready {};
  using Event = std::variant<Control, Video, Closed, Ready>;
  using EventHandler = std::function<void(Event)>;

  static std::shared_ptr<FramedConnection> create(std::shared_ptr<Transport> connection, base::Executor& queue);

  FramedConnection(const FramedConnection&) = delete;
  FramedConnection& operator=(const FramedConnection&) = delete;

  // The network connection. The owner ends the framed connection by cancelling it; the single `closed`
  // event follows.
  Transport& connection() { return *connection_; }
  void cancel() { connection_->cancel(); }

  // Installs or (with nullptr) clears the handler. An owner that wants no further events clears it before
  // cancelling. Once the connection has closed the handler stays cleared.
  void setEventHandler(EventHandler handler);

  // Starts the network connection; `ready` is the first event once it is up. Call once.
  void start();

  // Queues already-framed bytes (see makeFrame) for writing, always asynchronously on `queue`, after
  // whatever the caller is doing there now. Dropped silently once closed; the caller never hears back. A
  // failed write closes the connection with its error.
  void send(base::Bytes frame);

  // What the frames given to send() that the transport has not taken yet hold in memory: their bytes and,
  // for each, kQueuedSendCost. A peer that stops reading makes this grow without bound, and the owner decides
  // when to cut it. Counted from the moment send() is called, on any thread; back to 0 once everything was
  // written or dropped after the close.
  std::size_t sendBacklog() const { return sendBacklog_.load(std::memory_order_relaxed); }

  // What one queued frame holds besides its bytes, on its way through the queue and the transport: the
  // posted task, the transport's entry and its completion, and the allocator's headers (measured at about
  // 470 bytes over TLS). A flood of tiny replies costs this, not the few bytes each carries.
  static constexpr std::size_t kQueuedSendCost = 512;

  bool isClosed() const { return closed_; }

 private:
  FramedConnection(std::shared_ptr<Transport> connection, base::Executor& queue);

  void handleState(TransportState state, const std::optional<NetworkError>& error);
  void readHeader();
  void receiveHeader(base::ByteView data, bool isComplete, const std::optional<NetworkError>& error);
  // Asks for the rest of the current frame, whatever part of it has arrived.
  void readBody();
  void receiveBody(base::ByteView data, bool isComplete, const std::optional<NetworkError>& error);
  void appendToPayload(base::ByteView data);
  void endOfStream(bool isComplete);
  void close(std::optional<ConnectionError> error);
  void emit(Event event);

  std::shared_ptr<Transport> connection_;
  base::Executor& queue_;
  // Shared so that a handler that replaces or clears itself while it runs is not destroyed mid-call.
  std::shared_ptr<const EventHandler> onEvent_;
  bool closed_ = false;
  bool started_ = false;

  // The frame being read: its kind once the first body byte came, the body bytes still to come, and the
  // payload so far.
  std::optional<FrameKind> kind_;
  std::uint32_t bodyLeft_ = 0;
  std::uint32_t payloadLength_ = 0;
  base::Bytes payload_;

  std::atomic<std::size_t> sendBacklog_{0};
};

}  // namespace velorine::protocol
