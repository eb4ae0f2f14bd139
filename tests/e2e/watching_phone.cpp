/*
 * Plays a phone on one connection: it keeps the link alive, acknowledges video and collects
 * decoded control messages while a test waits for something. All reading happens inside until(),
 * on the caller's thread, so nothing is read or pinged between calls. Messages are appended to one
 * list and stay there; next() walks it with taken_, while ask() searches from a position of its
 * own, so a reply found by ask() is still returned by next() later.
 */
#include "e2e/watching_phone.h"

#include <algorithm>

#include "protocol/coding.h"
#include "support/phone_decoder.h"

namespace velorine::testing {

using namespace std::chrono_literals;

bool WatchingPhone::send(const protocol::ClientMessage& message) {
  return client_.sendFrame(protocol::FrameKind::control,
                           base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

bool WatchingPhone::until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time limit, so what has already arrived counts even with a
  // limit of zero.
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      problem = "timed out";
      return false;
    }
    // With reads of at most 200 ms, an idle connection gets a ping about every 1.2 seconds at the
    // latest.
    if (std::chrono::steady_clock::now() - lastPing_ > 1s) {
      if (!send(protocol::client::Ping{0})) {
        problem = "the ping was not sent";
        return false;
      }
      lastPing_ = std::chrono::steady_clock::now();
    }
    // Short reads, so that the pings keep their pace while nothing comes.
    const auto read = client_.readFrame(std::min<std::chrono::milliseconds>(left, 200ms));
    if (read.status == TestClient::ReadStatus::timeout) continue;
    if (read.status != TestClient::ReadStatus::frame) {
      problem = read.status == TestClient::ReadStatus::closed ? "the connection was closed" : "the connection failed";
      return false;
    }
    if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(read.frame.payload));
      if (!message) {
        problem = "an undecodable message";
        return false;
      }
      messages.push_back(std::move(message).value());
    } else if (read.frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::video)) {
      const auto frame = parseVideoFrame(read.frame.payload);
      // Acknowledged before the handler runs, so a slow handler does not delay it.
      if (!send(protocol::client::FrameAck{frame.seq})) {
        problem = "the acknowledgement was not sent";
        return false;
      }
      if (onVideo_) onVideo_(frame);
    }
  }
  return true;
}

std::optional<protocol::ServerMessage> WatchingPhone::next(std::chrono::milliseconds limit) {
  if (!until(limit, [&] { return messages.size() > taken_; })) return std::nullopt;
  return messages[taken_++];
}

std::optional<protocol::QuickReply> WatchingPhone::ask(const protocol::QuickCommand& command,
                                                       std::chrono::milliseconds limit) {
  const auto id = base::Uuid::random();
  std::size_t seen = messages.size();  // its reply comes after the command
  if (!send(protocol::client::Quick{id, command})) return std::nullopt;
  std::optional<protocol::QuickReply> answer;
  until(limit, [&] {
    // `seen` keeps its value between calls, so each message is examined once; replies to other
    // commands are skipped by their id.
    for (; seen < messages.size() && !answer; ++seen) {
      if (const auto* reply = std::get_if<protocol::server::Quick>(&messages[seen]); reply && reply->id == id) {
        answer = reply->reply;
      }
    }
    return answer.has_value();
  });
  return answer;
}

}  // namespace velorine::testing
