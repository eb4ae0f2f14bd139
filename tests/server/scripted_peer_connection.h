#pragma once

// A phone connection that a test plays by hand: it becomes ready, delivers frames and closes when told,
// records every frame the server sends, and holds its writes back when asked, so a test can see whether
// the server cuts a connection before its last message went out.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "protocol/coding.h"
#include "protocol/frame.h"
#include "protocol/server_message.h"
#include "server/peer_connection.h"

namespace velorine::server::testing {

class ScriptedPeerConnection final : public PeerConnection,
                                     public std::enable_shared_from_this<ScriptedPeerConnection> {
 public:
  static std::shared_ptr<ScriptedPeerConnection> create(base::Executor& queue) {
    return std::shared_ptr<ScriptedPeerConnection>(new ScriptedPeerConnection(queue));
  }

  // ---- what the test reads ----
  std::vector<base::Bytes> frames;  // whole frames, in the order the server sent them
  bool started = false;
  int cancels = 0;
  bool buffersReleased = false;
  bool closed = false;
  // True while a write is held back: frames sent are not written to the network yet.
  bool holdWrites = false;
  // The bound the server set on what the peer may send.
  std::optional<std::size_t> receiveLimit;
  // Bytes the network has not taken: what a peer that stopped reading leaves behind.
  std::size_t unwritten = 0;

  // Every frame as the server message it carries; an empty payload (a message that could not be encoded)
  // comes out as no message.
  std::vector<std::optional<protocol::ServerMessage>> messages() const {
    std::vector<std::optional<protocol::ServerMessage>> out;
    for (const auto& frame : frames) {
      const auto payload = base::ByteView(frame).subspan(5);
      auto decoded = protocol::sharedDecoder().decode<protocol::ServerMessage>(payload);
      out.push_back(decoded ? std::optional(std::move(decoded.value())) : std::nullopt);
    }
    return out;
  }
  template <class M>
  std::vector<M> sent() const {
    std::vector<M> out;
    for (const auto& message : messages()) {
      if (message && std::holds_alternative<M>(*message)) out.push_back(std::get<M>(*message));
    }
    return out;
  }

  // ---- what the test does (each event arrives on the queue, as a real connection's would) ----
  void becomeReady() { deliver(protocol::FramedConnection::Ready{}); }
  void receive(const protocol::ClientMessage& message) {
    receiveRaw(base::toBytes(protocol::sharedEncoder().encode(message).value()));
  }
  void receiveRaw(base::Bytes payload) { deliver(protocol::FramedConnection::Control{std::move(payload)}); }
  // The peer or the network ends the connection.
  void end(std::optional<protocol::ConnectionError> error = std::nullopt) {
    if (closed) return;
    closed = true;
    deliver(protocol::FramedConnection::Closed{std::move(error)});
  }
  // Writes what was held back.
  // The writes complete on the queue, as the network's completions would.
  void releaseWrites() {
    holdWrites = false;
    for (auto& done : std::exchange(waiting_, {})) queue_.post(std::move(done));
  }

  // ---- PeerConnection ----
  void setEventHandler(EventHandler handler) override { handler_ = std::move(handler); }
  void start() override { started = true; }
  void send(base::Bytes frame) override {
    if (!closed) frames.push_back(std::move(frame));
  }
  void afterSending(std::function<void()> done) override {
    queue_.post([weak = weak_from_this(), done = std::move(done)]() mutable {
      auto self = weak.lock();
      if (self && self->holdWrites && !self->closed) {
        self->waiting_.push_back(std::move(done));
      } else {
        done();
      }
    });
  }
  void limitReceived(std::optional<std::size_t> bytes) override { receiveLimit = bytes; }
  void releaseIdleBuffers() override { buffersReleased = true; }
  std::size_t sendBacklog() const override { return unwritten; }
  void cancel() override {
    ++cancels;
    if (closed) return;
    closed = true;
    for (auto& done : std::exchange(waiting_, {})) done();
    deliver(protocol::FramedConnection::Closed{});
  }

 private:
  explicit ScriptedPeerConnection(base::Executor& queue) : queue_(queue) {}

  void deliver(Event event) {
    queue_.post([weak = weak_from_this(), event = std::move(event)]() mutable {
      auto self = weak.lock();
      // Read when the event arrives: a handler cleared meanwhile hears nothing.
      if (self && self->handler_) self->handler_(std::move(event));
    });
  }

  base::Executor& queue_;
  EventHandler handler_;
  std::vector<std::function<void()>> waiting_;
};

}  // namespace velorine::server::testing
