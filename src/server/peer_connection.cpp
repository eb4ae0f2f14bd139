#include "server/peer_connection.h"

#include <system_error>
#include <utility>
#include <vector>

namespace velorine::server {
namespace {

// Sits between the framed connection and the network to count the frames not yet written, so that a
// connection can be ended right after a last message without cutting it off, and the bytes received, so
// that a peer that has not authenticated cannot make the reader hold more than its bound.
class SendTracker final : public protocol::Transport, public std::enable_shared_from_this<SendTracker> {
 public:
  explicit SendTracker(std::shared_ptr<protocol::Transport> inner) : inner_(std::move(inner)) {}

  void setStateHandler(StateHandler handler) override {
    inner_->setStateHandler([weak = weak_from_this(), handler = std::move(handler)](
                                protocol::TransportState state, const std::optional<protocol::NetworkError>& error) {
      if (auto self = weak.lock(); self && (state == protocol::TransportState::failed ||
                                           state == protocol::TransportState::cancelled)) {
        self->ended_ = true;
        self->release();
      }
      handler(state, error);
    });
  }
  void start() override { inner_->start(); }
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
    inner_->receive(minimum, maximum,
                    [weak = weak_from_this(), completion = std::move(completion)](
                        base::ByteView data, bool isComplete, const std::optional<protocol::NetworkError>& error) {
                      auto self = weak.lock();
                      if (self && !error) {
                        self->received_ += data.size();
                        if (self->receiveLimit_ && self->received_ > *self->receiveLimit_) {
                          completion({}, false,
                                     protocol::NetworkError{std::make_error_code(std::errc::message_size),
                                                            "the peer sent too much before it authenticated"});
                          return;
                        }
                      }
                      completion(data, isComplete, error);
                    });
  }
  void send(base::Bytes bytes, SendCompletion completion) override {
    ++unwritten_;
    inner_->send(std::move(bytes), [weak = weak_from_this(), completion = std::move(completion)](
                                       const std::optional<protocol::NetworkError>& error) {
      if (auto self = weak.lock()) {
        --self->unwritten_;
        if (self->unwritten_ == 0) self->release();
      }
      completion(error);
    });
  }
  void cancel() override {
    ended_ = true;
    inner_->cancel();
    release();
  }
  void releaseIdleBuffers() override { inner_->releaseIdleBuffers(); }

  void limitReceived(std::optional<std::size_t> bytes) { receiveLimit_ = bytes; }

  // Runs `done` once nothing is left to write (now, when that is already so).
  void whenWritten(std::function<void()> done) {
    if (ended_ || unwritten_ == 0) {
      done();
      return;
    }
    waiting_.push_back(std::move(done));
  }

 private:
  void release() {
    auto waiting = std::exchange(waiting_, {});
    for (auto& done : waiting) done();
  }

  std::shared_ptr<protocol::Transport> inner_;
  std::size_t unwritten_ = 0;
  std::size_t received_ = 0;
  std::optional<std::size_t> receiveLimit_;
  bool ended_ = false;
  std::vector<std::function<void()>> waiting_;
};

class FramedPeerConnection final : public PeerConnection {
 public:
  FramedPeerConnection(std::shared_ptr<protocol::Transport> transport, base::Executor& queue)
      : tracker_(std::make_shared<SendTracker>(std::move(transport))),
        queue_(queue),
        connection_(protocol::FramedConnection::create(tracker_, queue)) {}

  void setEventHandler(EventHandler handler) override { connection_->setEventHandler(std::move(handler)); }
  void start() override { connection_->start(); }
  void send(base::Bytes frame) override { connection_->send(std::move(frame)); }
  void afterSending(std::function<void()> done) override {
    // FramedConnection::send hands its frame to the transport in a task of its own; this task comes after
    // it, so every frame sent before this call is counted by then.
    queue_.post([weak = std::weak_ptr(tracker_), done = std::move(done)]() mutable {
      if (auto tracker = weak.lock()) {
        tracker->whenWritten(std::move(done));
      } else {
        done();
      }
    });
  }
  void cancel() override { connection_->cancel(); }
  void limitReceived(std::optional<std::size_t> bytes) override { tracker_->limitReceived(bytes); }
  void releaseIdleBuffers() override { tracker_->releaseIdleBuffers(); }
  std::size_t sendBacklog() const override { return connection_->sendBacklog(); }

 private:
  std::shared_ptr<SendTracker> tracker_;
  base::Executor& queue_;
  std::shared_ptr<protocol::FramedConnection> connection_;
};

}  // namespace

std::shared_ptr<PeerConnection> makeFramedPeerConnection(std::shared_ptr<protocol::Transport> transport,
                                                         base::Executor& queue) {
  return std::make_shared<FramedPeerConnection>(std::move(transport), queue);
}

}  // namespace velorine::server
