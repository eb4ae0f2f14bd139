#include "protocol/framed_connection.h"

#include <utility>

#include "base/thread_affinity.h"
#include "protocol/constants.h"

namespace velorine::protocol {

std::string ConnectionError::description() const {
  if (const auto* wire = wireError()) return wire->description();
  return networkError()->description();
}

std::shared_ptr<FramedConnection> FramedConnection::create(std::shared_ptr<Transport> connection,
                                                           base::Executor& queue) {
  return std::shared_ptr<FramedConnection>(new FramedConnection(std::move(connection), queue));
}

FramedConnection::FramedConnection(std::shared_ptr<Transport> connection, base::Executor& queue)
    : connection_(std::move(connection)), queue_(queue) {}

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
      close(ConnectionError(error.value_or(NetworkError{{}, "connection failed"})));
      return;
    case TransportState::ready:
      if (closed_) return;
      // The owner's reaction to `ready` is queued before the first frame can arrive.
      emit(Ready{});
      if (!closed_) readHeader();
      return;
    case TransportState::cancelled:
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
  connection_->receive(*length, *length,
                       [weak = weak_from_this(), length = *length](base::ByteView body, bool complete,
                                                                   const std::optional<NetworkError>& err) {
                         if (auto self = weak.lock()) self->receiveBody(length, body, complete, err);
                       });
}

void FramedConnection::receiveBody(std::uint32_t length, base::ByteView data, bool isComplete,
                                   const std::optional<NetworkError>& error) {
  base::assertOnQueue(queue_);
  if (closed_) return;
  if (error) {
    close(ConnectionError(*error));
    return;
  }
  if (data.size() != length) {
    endOfStream(isComplete);
    return;
  }
  const std::uint8_t kind = data[0];
  // The payload is the frame's one copy: the transport's buffer is reused after this call returns.
  auto payload = data.subspan(1);
  switch (kind) {
    case static_cast<std::uint8_t>(FrameKind::control):
      emit(Control{base::Bytes(payload.begin(), payload.end())});
      break;
    case static_cast<std::uint8_t>(FrameKind::video):
      emit(Video{base::Bytes(payload.begin(), payload.end())});
      break;
    default:
      close(ConnectionError(WireError::unknownKind(kind)));
      return;
  }
  // One read at a time: the owner has finished with this frame before the next one is read.
  if (!closed_) readHeader();
}

void FramedConnection::endOfStream(bool isComplete) {
  // A peer that ends the stream between frames or inside one has simply gone away.
  if (isComplete) {
    close(std::nullopt);
  } else {
    close(ConnectionError(WireError::truncated()));
  }
}

void FramedConnection::close(std::optional<ConnectionError> error) {
  if (closed_) return;
  closed_ = true;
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
  queue_.post([weak = weak_from_this(), frame = std::move(frame)]() mutable {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->connection_->send(std::move(frame), [weak](const std::optional<NetworkError>& error) {
      if (!error) return;
      if (auto owner = weak.lock()) owner->close(ConnectionError(*error));
    });
  });
}

}  // namespace velorine::protocol
