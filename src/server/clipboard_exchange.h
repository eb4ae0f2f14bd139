#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "protocol/client_message.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class ClipboardSink;
}

namespace velorine::server {

// The clipboard exchange with the phone: the phone's items written to the desktop clipboard ("clipboard",
// from the client or an auxiliary connection), the desktop's sent on request ("clipboardRequest") and,
// while the client watches ("clipboardWatch"), whenever they change.
//
// The clipboard belongs to the main thread: every sink call hops there and its result comes back to the
// server queue. The revision is the sink's change count at the last content the phone wrote, was sent, or
// found when the watch began; the watch sends only what is newer, so the phone's own writes and what was
// there before it asked never come back to it. At most one read runs at a time, requests and ticks
// together. Stale work is dropped by the server's generation (writes), the watch's own generation (watch
// starts) and the revision (watch results).
//
// Each connection has at most one write under way, from its message until the clipboard was set (or the
// write refused); a write sent meanwhile is refused at once with the quick commands' busy text, as a quick
// command is while the previous one runs. So a phone that floods the clipboard holds one message in memory and
// one picture decoding, and the main thread only ever sets the clipboard: the sink decodes elsewhere.
//
// Server queue, like every concern; the watch ends when the client leaves.
class ClipboardExchange final : public ServerConcern {
 public:
  static constexpr std::chrono::seconds kWatchInterval{1};
  // Texts the phone is shown, as they stand.
  static constexpr std::string_view kInputOff = "Mac'te uzaktan kontrol kapalı; panoya yazılamaz.";
  static constexpr std::string_view kUnsupported = "Bu Mac panoya yazmayı desteklemiyor.";
  static constexpr std::string_view kTooLarge = "Öğeler toplamda çok büyük. Daha az ya da daha küçük resim seç.";
  static constexpr std::string_view kNothingToOffer = "Mac panosu boş, desteklenmiyor veya 10 MB sınırını aşıyor.";

  ClipboardExchange(ServerContext& server, std::shared_ptr<control::ClipboardSink> clipboard);

  void handleItems(const Link& from, const std::vector<protocol::ClipboardItem>& items);
  // The desktop's clipboard to `to`: on request, or as a tick of the watch (only when it changed).
  void send(const Link& to, bool watch);
  void setWatch(bool enabled);

  void clientLeft() override;
  void serverStopped() override;

 private:
  // What a read on the main thread found.
  struct Read {
    bool allowed = false;   // the connection might still be answered when the read began
    bool deliver = false;   // there is something to send (a request, or a tick that saw a change)
    std::int64_t changeCount = 0;
    std::optional<std::vector<protocol::ClipboardItem>> items;
  };

  // How a write ended, told back to the server queue.
  struct Outcome {
    std::optional<std::string> error;  // the text for the phone
    std::int64_t changeCount = 0;      // after a write
    bool allowed = true;               // false: dropped unanswered before the clipboard was touched
  };

  void written(ConnectionId from, std::size_t count, Outcome outcome);
  void read(ConnectionId to, bool watch);
  void readDone(ConnectionId to, bool watch, Read read);
  void startWatch(ConnectionId client, std::uint64_t generation, std::int64_t changeCount);
  void scheduleTick(ConnectionId client, base::Clock::time_point due);

  ServerContext& server_;
  const std::shared_ptr<control::ClipboardSink> clipboard_;  // optional
  std::optional<base::Timer> timer_;                         // present exactly while a watch runs
  std::int64_t revision_ = -1;                               // -1: none yet
  std::uint64_t watchGeneration_ = 0;
  bool polling_ = false;                                     // a read is under way
  std::set<ConnectionId> writing_;                           // connections with a write under way
};

}  // namespace velorine::server
