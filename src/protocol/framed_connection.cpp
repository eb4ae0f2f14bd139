/*
 * Turns a transport's byte stream into whole frames and passes them to one handler. Once the
 * transport is ready, reading is a loop of callbacks: a header sets the counters, body pieces fill
 * payload_ until bodyLeft_ reaches 0, the frame is emitted, and the next header is requested.
 * Errors, end of stream and cancellation all lead to close(), which lets only its first call
 * through. Sending is separate: send() posts to the queue and keeps an atomic count of what is
 * outstanding.
 */
#include "protocol/framed_connection.h"

#include <algorithm>
#include <utility>

#include "base/thread_affinity.h"
#include "protocol/constants.h"

namespace velorine::protocol {

std::string ConnectionError::description() const {
  if (const auto* wire = wireError()) return wire->description();
  return networkError()->description();
}

// The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
// required because the callbacks rely on weak_from_this().
std::shared_ptr<FramedConnection> FramedConnection::create(std::shared_ptr<Transport> connection,
                                                           base::Executor& queue) {
  return std::shared_ptr<FramedConnection>(new FramedConnection(std::move(connection), queue));
}

FramedConnection::FramedConnection(std::shared_ptr<Transport> connection, base::Executor& queue)
    : connection_(std::move(connection)), queue_(queue) {}

// Events emitted while no handler is installed are dropped, not kept for a later one, so install
// it before start().
void FramedConnection::setEventHandler(EventHandler handler) {
  base::assertOnQueue(queue_);
  if (closed_ || !handler) {
    onEvent_.reset();
    return;
  }
  onEvent_ = std::make_shared<const EventHandler>(std::move(handler));
}

void FramedConnection::start() {
  base::assertOnQueue(queue_);
  if (started_) return;
  started_ = true;
  // The transport must never keep its framed connection alive.
  connection_->setStateHandler(
      [weak = weak_from_this()](TransportState state, const std::optional<NetworkError>& error) {
        if (auto self = weak.lock()) self->handleState(state, error);
      });
  connection_->start();
}

void FramedConnection::handleState(TransportState state, const std::optional<NetworkError>& error) {
  base::assertOnQueue(queue_);
  switch (state) {
    case TransportState::waiting:
      // A connection that has to wait for the network is given up at once.
    case TransportState::failed:
      // The state may come without an error, so a generic one stands in and the owner still sees a
      // failure, not a clean end.
      close(ConnectionError(error.value_or(NetworkError{{}, "connection failed"})));
      return;
    case TransportState::ready:
      if (closed_) return;
      // The owner's reaction to `ready` is queued before the first frame can arrive.
      emit(Ready{});
      // The handler runs inside emit() and may have caused a close, so closed_ is tested again
      // before reading.
      if (!closed_) readHeader();
      return;
    case TransportState::cancelled:
      // When close() itself cancelled the transport, closed_ is already set and this call does
      // nothing.
      close(std::nullopt);
      return;
    case TransportState::setup:
    case TransportState::preparing:
      return;
  }
}

void FramedConnection::readHeader() {
  connection_->receive(kFrameHeaderLength, kFrameHeaderLength,
                       [weak = weak_from_this()](base::ByteView data, bool isComplete,
                                                 const std::optional<NetworkError>& error) {
                         if (auto self = weak.lock()) self->receiveHeader(data, isComplete, error);
                       });
}

void FramedConnection::receiveHeader(base::ByteView data, bool isComplete,
                                     const std::optional<NetworkError>& error) {
  base::assertOnQueue(queue_);
  if (closed_) return;
  if (error) {
    close(ConnectionError(*error));
    return;
  }
  if (data.size() != kFrameHeaderLength) {
    endOfStream(isComplete);
    return;
  }
  const auto length = frameLength(data);
  if (!length) {
    close(ConnectionError(WireError::tooLarge()));
    return;
  }
  kind_.reset();
  bodyLeft_ = *length;
  // L counts the kind byte, so L = 1 leaves a payload length of 0 and a body of one byte.
  payloadLength_ = *length - 1;
  readBody();
}

void FramedConnection::readBody() {
  // A minimum of 1 lets the body arrive in pieces. bodyLeft_ is at least 1 on every path here.
  connection_->receive(1, bodyLeft_,
                       [weak = weak_from_this()](base::ByteView data, bool isComplete,
                                                 const std::optional<NetworkError>& error) {
                         if (auto self = weak.lock()) self->receiveBody(data, isComplete, error);
                       });
}

void FramedConnection::receiveBody(base::ByteView data, bool isComplete, const std::optional<NetworkError>& error) {
  base::assertOnQueue(queue_);
  if (closed_) return;
  if (error) {
    close(ConnectionError(*error));
    return;
  }
  // These bounds keep the subtraction below from wrapping and guarantee that data[0] exists.
  if (data.empty() || data.size() > bodyLeft_) {
    endOfStream(isComplete);
    return;
  }
  // With L = 301 arriving as 100 and then 201 bytes, bodyLeft_ goes from 301 to 201 to 0, and the
  // payload grows to 99 and then 300 bytes, since the first piece loses its kind byte.
  bodyLeft_ -= static_cast<std::uint32_t>(data.size());
  if (!kind_) {
    const std::uint8_t kind = data[0];
    if (kind != static_cast<std::uint8_t>(FrameKind::control) && kind != static_cast<std::uint8_t>(FrameKind::video)) {
      close(ConnectionError(WireError::unknownKind(kind)));
      return;
    }
    kind_ = static_cast<FrameKind>(kind);
    data = data.subspan(1);
  }
  // The payload is the frame's one copy: the transport's buffer is reused after this call returns.
  appendToPayload(data);
  if (bodyLeft_ > 0) {
    // The end of the stream matters here only if bytes are still due; a frame completed by the
    // final piece is still delivered.
    if (isComplete) {
      endOfStream(true);
    } else {
      readBody();
    }
    return;
  }
  base::Bytes payload = std::exchange(payload_, {});
  if (*kind_ == FrameKind::control) {
    emit(Control{std::move(payload)});
  } else {
    emit(Video{std::move(payload)});
  }
  // One read at a time: the owner has finished with this frame before the next one is read.
  if (!closed_) readHeader();
}

void FramedConnection::appendToPayload(base::ByteView data) {
  // This never exceeds payloadLength_, because receiveBody bounds each piece by bodyLeft_, so the
  // cap below cannot reserve too little. With an announced payload of 1000, a capacity of 400 and
  // 600 bytes needed, 800 are reserved; when 900 are needed, doubling would give 1600 and the cap
  // makes it 1000.
  const std::size_t needed = payload_.size() + data.size();
  if (needed > payload_.capacity()) {
    // Doubling keeps the copies few; the announced length caps it, so a whole frame costs its size.
    payload_.reserve(std::min<std::size_t>(payloadLength_, std::max(needed, 2 * payload_.capacity())));
  }
  payload_.insert(payload_.end(), data.begin(), data.end());
}

void FramedConnection::endOfStream(bool isComplete) {
  // A peer that ends the stream between frames or inside one has simply gone away.
  if (isComplete) {
    close(std::nullopt);
  } else {
    close(ConnectionError(WireError::truncated()));
  }
}

// closed_ is set before cancel() and emit(), so a close triggered from inside either returns at
// once and Closed is emitted only once. The handler is released last because emit() still needs
// it.
void FramedConnection::close(std::optional<ConnectionError> error) {
  if (closed_) return;
  closed_ = true;
  // Swapping with an empty buffer gives the memory back, whereas clear() would keep the capacity.
  base::Bytes().swap(payload_);
  connection_->cancel();
  emit(Closed{std::move(error)});
  onEvent_.reset();
}

void FramedConnection::emit(Event event) {
  if (!onEvent_) return;
  auto handler = onEvent_;
  (*handler)(std::move(event));
}

void FramedConnection::send(base::Bytes frame) {
  // Taken before the frame is moved away and carried along, so the same amount is subtracted
  // later. A 100-byte frame counts as 612.
  const std::size_t size = frame.size() + kQueuedSendCost;
  sendBacklog_.fetch_add(size, std::memory_order_relaxed);
  queue_.post([weak = weak_from_this(), frame = std::move(frame), size]() mutable {
    auto self = weak.lock();
    if (!self) return;
    // The connection may have closed between send() and this task, so the frame's share is
    // returned here.
    if (self->closed_) {
      self->sendBacklog_.fetch_sub(size, std::memory_order_relaxed);
      return;
    }
    self->connection_->send(std::move(frame), [weak, size](const std::optional<NetworkError>& error) {
      auto owner = weak.lock();
      if (!owner) return;
      // Subtracted before the error is looked at, so a failed write also leaves the backlog.
      owner->sendBacklog_.fetch_sub(size, std::memory_order_relaxed);
      if (error) owner->close(ConnectionError(*error));
    });
  });
}

}  // namespace velorine::protocol
