#pragma once

// A byte-stream transport that a test scripts by hand: it becomes ready when told, serves receives from
// the bytes fed to it with the minimum/maximum rules of a real stream, ends the stream or fails when told,
// and records what the code under test asked of it.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/executor.h"
#include "protocol/transport.h"

namespace velorine::fakes {

class ScriptedTransport final : public protocol::Transport,
                                public std::enable_shared_from_this<ScriptedTransport> {
 public:
  using NetworkError = protocol::NetworkError;
  using TransportState = protocol::TransportState;

  // Which report a cancel delivers first: the cancelled state, or the error of the receive it ended.
  enum class CancelOrder { stateFirst, receiveErrorFirst };

  struct Request {
    std::size_t minimum;
    std::size_t maximum;
  };

  // Held by shared_ptr: the state reports it posts must not outlive it.
  static std::shared_ptr<ScriptedTransport> create(base::Executor& executor) {
    return std::shared_ptr<ScriptedTransport>(new ScriptedTransport(executor));
  }

  // ---- driven by the test ----
  void reportState(TransportState state, std::optional<NetworkError> error = std::nullopt) {
    executor_.post([weak = weak_from_this(), state, error] {
      auto self = weak.lock();
      if (self && self->stateHandler_) self->stateHandler_(state, error);
    });
  }
  void becomeReady() { reportState(TransportState::ready); }

  // Bytes arriving from the peer.
  void feed(base::ByteView bytes) {
    if (readOffset_ > 0 && readOffset_ == stream_.size()) {
      stream_.clear();
      readOffset_ = 0;
    }
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
    serve();
  }
  // The peer ends the stream cleanly.
  void finish() {
    finished_ = true;
    serve();
  }
  // The outstanding receive completes with an error.
  void failReceive(NetworkError error) {
    if (!pending_) return;
    complete(std::exchange(pending_, std::nullopt)->completion, {}, false, std::move(error));
  }
  // The outstanding receive completes with exactly these bytes, whatever it asked for (a transport that
  // misbehaves, or a stream that hands over less than the minimum).
  void completeReceiveWith(base::Bytes data, bool isComplete) {
    if (!pending_) return;
    consumed_ += data.size();
    complete(std::exchange(pending_, std::nullopt)->completion, std::move(data), isComplete, std::nullopt);
  }
  void setCancelOrder(CancelOrder order) { cancelOrder_ = order; }
  // Every later send completes with this error.
  void failSends(NetworkError error) { sendError_ = std::move(error); }
  // Later sends stay unwritten and uncompleted, as with a peer that stopped reading, until releaseSends()
  // or cancel().
  void holdSends() { holdSends_ = true; }
  void releaseSends() {
    holdSends_ = false;
    for (auto& [bytes, completion] : std::exchange(heldSends_, {})) {
      sent_.push_back(std::move(bytes));
      executor_.post([completion = std::move(completion)] { completion(std::nullopt); });
    }
  }

  // ---- what the code under test did ----
  bool started() const { return started_; }
  int cancelCount() const { return cancelCount_; }
  bool hasPendingReceive() const { return pending_.has_value(); }
  const std::vector<Request>& requests() const { return requests_; }
  // Bytes of the stream handed out so far.
  std::size_t consumed() const { return consumed_; }
  // A receive issued while another was still outstanding.
  bool overlappingReceive() const { return overlapping_; }
  const std::vector<base::Bytes>& sent() const { return sent_; }

  // ---- protocol::Transport ----
  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }
  void start() override { started_ = true; }

  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
    if (pending_) overlapping_ = true;
    requests_.push_back({minimum, maximum});
    if (cancelCount_ > 0) {
      complete(std::move(completion), {}, false, cancelledError());
      return;
    }
    pending_ = Pending{minimum, maximum, std::move(completion)};
    serve();
  }

  void send(base::Bytes bytes, SendCompletion completion) override {
    std::optional<NetworkError> error = cancelCount_ > 0 ? std::optional(cancelledError()) : sendError_;
    if (!error && holdSends_) {
      heldSends_.emplace_back(std::move(bytes), std::move(completion));
      return;
    }
    if (!error) sent_.push_back(std::move(bytes));
    executor_.post([completion = std::move(completion), error] { completion(error); });
  }

  void releaseIdleBuffers() override {}
  void cancel() override {
    if (cancelCount_++ > 0) return;
    auto pending = std::exchange(pending_, std::nullopt);
    auto reportCancelled = [this] { reportState(TransportState::cancelled); };
    if (cancelOrder_ == CancelOrder::stateFirst) reportCancelled();
    if (pending) complete(std::move(pending->completion), {}, false, cancelledError());
    if (cancelOrder_ == CancelOrder::receiveErrorFirst) reportCancelled();
    for (auto& held : std::exchange(heldSends_, {})) {
      executor_.post([completion = std::move(held.second)] { completion(cancelledError()); });
    }
  }

  static NetworkError cancelledError() {
    return NetworkError{std::error_code(ECANCELED, std::generic_category()), "cancelled"};
  }

 private:
  explicit ScriptedTransport(base::Executor& executor) : executor_(executor) {}

  struct Pending {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;
  };

  void serve() {
    if (!pending_) return;
    const std::size_t available = stream_.size() - readOffset_;
    if (available < pending_->minimum && !finished_) return;
    const std::size_t count = std::min(available, pending_->maximum);
    const auto first = stream_.begin() + static_cast<std::ptrdiff_t>(readOffset_);
    base::Bytes data(first, first + static_cast<std::ptrdiff_t>(count));
    readOffset_ += count;
    consumed_ += count;
    const bool atEnd = finished_ && readOffset_ == stream_.size();
    complete(std::exchange(pending_, std::nullopt)->completion, std::move(data), atEnd, std::nullopt);
  }

  void complete(ReceiveCompletion completion, base::Bytes data, bool isComplete,
                std::optional<NetworkError> error) {
    executor_.post([completion = std::move(completion), data = std::move(data), isComplete, error] {
      completion(base::ByteView(data), isComplete, error);
    });
  }

  base::Executor& executor_;
  StateHandler stateHandler_;
  base::Bytes stream_;
  std::size_t readOffset_ = 0;
  bool finished_ = false;
  std::optional<Pending> pending_;
  std::vector<Request> requests_;
  std::vector<base::Bytes> sent_;
  std::size_t consumed_ = 0;
  bool started_ = false;
  bool overlapping_ = false;
  int cancelCount_ = 0;
  CancelOrder cancelOrder_ = CancelOrder::stateFirst;
  std::optional<NetworkError> sendError_;
  bool holdSends_ = false;
  std::vector<std::pair<base::Bytes, SendCompletion>> heldSends_;
};

}  // namespace velorine::fakes
