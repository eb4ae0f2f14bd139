#pragma once

// A phone connection as the phone keeps it while it watches the host: for the tests that drive the whole
// program, each of which keeps what it looks for (fitted windows, display sizes, pictures) on top of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/client_message.h"
#include "protocol/media_frames.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "protocol/server_message.h"
#include "support/test_client.h"

namespace velorine::testing {

// Reads the connection until what the test waits for has come, in whatever order the host sends it: it pings
// every second (the host drops a phone that stays silent), acknowledges every video frame and hands it to
// `onVideo`, and keeps every control message in `messages`, in the order they came. Blocking, on the test's
// thread; the connection stays the caller's.
class WatchingPhone {
 public:
  using VideoObserver = std::function<void(const protocol::VideoFrame&)>;

  // `onVideo`, when given, sees each video frame once it is acknowledged.
  explicit WatchingPhone(TestClient& client, VideoObserver onVideo = {})
      : client_(client), onVideo_(std::move(onVideo)) {}
  WatchingPhone(const WatchingPhone&) = delete;
  WatchingPhone& operator=(const WatchingPhone&) = delete;

  bool send(const protocol::ClientMessage& message);

  // Reads until `done` holds (asked before each read); false when `limit` passed first or the connection
  // failed, and `problem` says which.
  bool until(std::chrono::milliseconds limit, const std::function<bool()>& done);

  // The control message after the last one `next` returned; none when none came within `limit`.
  std::optional<protocol::ServerMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Sends the quick command and reads until its reply came; none when it did not within `limit`.
  std::optional<protocol::QuickReply> ask(const protocol::QuickCommand& command,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Every control message of type M so far, in order.
  template <class M>
  std::vector<M> received() const {
    std::vector<M> found;
    for (const auto& message : messages) {
      if (const auto* m = std::get_if<M>(&message)) found.push_back(*m);
    }
    return found;
  }
  // The last control message of type M, or null.
  template <class M>
  const M* last() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (const auto* m = std::get_if<M>(&*it)) return m;
    }
    return nullptr;
  }

  std::vector<protocol::ServerMessage> messages;  // every control message, in order
  // Why the last wait ended early: "timed out", "the connection was closed", "the connection failed", "an
  // undecodable message", or a ping or acknowledgement that could not be sent.
  std::string problem;

 private:
  TestClient& client_;
  VideoObserver onVideo_;
  std::chrono::steady_clock::time_point lastPing_;
  std::size_t taken_ = 0;  // how many of `messages` `next` returned
};

}  // namespace velorine::testing
