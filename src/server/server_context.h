#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/executor.h"
#include "base/thread_affinity.h"
#include "control/app_selection.h"
#include "control/geometry.h"
#include "protocol/host_info.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "protocol/server_message.h"
#include "server/disconnect_action.h"
#include "server/peer_connection.h"
#include "streaming/capture_source.h"
#include "streaming/screen_streamer.h"

namespace velorine::server {

// One connection in the server's tables: the number the server gave it and the connection itself.
struct Link {
  ConnectionId id = 0;
  std::shared_ptr<PeerConnection> connection;
};

// What is shared: built by the host application and replaced as a whole.
struct ShareTarget {
  streaming::CaptureSource source;
  control::Rect bounds;  // global display points
  streaming::ScreenStreamer::Config config;
  // Only for targets that show the workspace display (main thread; the server does not wait for them):
  // bring the chosen application's window onto it, and report that its capture stopped or never began.
  std::function<void(const control::WorkspaceAppSelection&)> selectWindow;
  std::function<void()> captureFailed;
};

using FilesChosen = std::function<void(std::vector<std::filesystem::path>)>;
using QuickReplyCompletion = std::function<void(protocol::QuickReply)>;

// The host application's side of the server. Each hook is optional; an absent one is skipped. Installed
// once on the main thread before the first start and never changed.
struct ServerHooks {
  // Main executor: the new client's name, or nothing when no phone is connected any more.
  std::function<void(const std::optional<std::string>&)> onClientChanged;
  // Main executor: one line for the event log (already localized where the line carries values).
  std::function<void(const std::string&)> onLog;
  // Main executor: nothing when the listener is ready, else the text of its failure.
  std::function<void(const std::optional<std::string>&)> onListenerState;
  // Server queue, synchronous: the `hostInfo` message for this keyboard layout. Cannot fail.
  std::function<protocol::ServerMessage(const std::optional<protocol::HostKeyboardLayout>&)> hostInfo;
  // Server queue, synchronous: carry out the configured disconnect action.
  std::function<void(DisconnectAction)> onDisconnectAction;
  // Main executor, asynchronous: answer a display command ("displays", "selectDisplay").
  std::function<void(const protocol::QuickCommand&, QuickReplyCompletion)> onDisplayCommand;
  // Main executor, asynchronous: answer a workspace command; `mayContinue` tells, whenever asked on the
  // main thread, whether the requesting connection may still act.
  std::function<void(const protocol::QuickCommand&, std::function<bool()> mayContinue, QuickReplyCompletion)>
      onWorkspaceCommand;
  // Main executor: let the user choose the file to send; empty when cancelled.
  std::function<void(FilesChosen)> onChooseFiles;
};

// What a concern of the server (server_concern.h) may ask of the server that owns it. The server outlives
// its concerns, so a concern keeps a plain reference; work that leaves the server queue comes back only
// through the hops below, which hold the server weakly.
//
// Threads: the methods under "any thread" may be called anywhere; the rest only on the server queue (they
// assert it where they touch the server's tables).
class ServerContext {
 public:
  virtual ~ServerContext() = default;

  // ---- any thread ----
  // The remote-input switch, the shared target and the generation (counts stops), each read under the
  // server's lock: a later read may see a newer value.
  virtual bool inputAllowed() const = 0;
  virtual std::optional<ShareTarget> target() const = 0;
  virtual std::int64_t generation() const = 0;
  // One line for the host application's event log, posted to the main executor (dropped without a log
  // hook). `logLocalized` fills the interface language's text for `key` with `values`.
  virtual void log(std::string line) const = 0;
  virtual void logLocalized(std::string_view key, std::initializer_list<std::string> values) const = 0;
  // Posts `work` to the main executor, where the host application's hooks and desktop services run. The
  // server never waits for the main thread; the work runs whether or not the server still lives.
  virtual void postToMain(std::function<void()> work) const = 0;
  // The server queue, fixed for the server's life: for timers and for asserting where code runs.
  virtual base::Executor& queue() const = 0;

  // ---- server queue ----
  // Installed before the first start; read on the server queue.
  virtual const ServerHooks& hooks() const = 0;
  // The computer's name the phone is told.
  virtual const std::string& macName() const = 0;
  // The identified client's connection (its hello accepted and the connection still open), if any.
  virtual std::optional<ConnectionId> client() const = 0;
  // The paired phone a client or auxiliary connection speaks for; nothing for any other connection.
  virtual std::optional<std::string> deviceOf(ConnectionId connection) const = 0;
  // Whether the connection is the identified client, or an auxiliary connection, whose phone is still
  // paired.
  virtual bool isAuthorized(ConnectionId connection) const = 0;
  // Frames go out in the order sent; a closed connection drops them.
  virtual void send(const Link& to, const protocol::ServerMessage& message) = 0;
  // To the client or auxiliary connection `to`; dropped when it is neither any more.
  virtual void send(ConnectionId to, const protocol::ServerMessage& message) = 0;
  // To the client's connection; dropped without one.
  virtual void sendToClient(const protocol::ServerMessage& message) = 0;
  // Bytes already framed (a video frame) to the client's connection; dropped without one.
  virtual void sendFramedToClient(base::Bytes frame) = 0;
  // `status` to the client: the switch, whether a screen is being streamed, and `message`.
  virtual void sendStatus(std::optional<std::string> message = std::nullopt) = 0;

  // ---- hops ----
  // Every piece of work that leaves the server queue comes back through one of these. Each returns (or
  // takes) a function that holds the server weakly: work arriving after the server is gone is dropped
  // unseen, and work that runs may use the concern that made it, since the server holds its concerns.

  // The result runs `work(args...)` where it is called (a timer's task on the server queue, a report that
  // touches nothing but the log on another queue), holding the server for the call, while it lives.
  template <class Work>
  auto whileAlive(Work work) const;
  // Made on any thread once the server exists (its creation included); the result may be called on any
  // thread, any number of times: each call posts `work(args...)` to the server queue, run there while the
  // server lives. The caller checks whatever else decides whether the result still counts.
  template <class Work>
  auto toQueue(Work work) const;
  // Made on the server queue. As toQueue, for work done on behalf of the connection `asker`: it runs only
  // if the generation is still the one when the hop was made (no stop came between) and `asker` is still
  // the client or an auxiliary connection whose phone is paired (connection numbers are never reused, so
  // that is the connection that asked). Otherwise the result is dropped unseen.
  template <class Work>
  auto toQueueFor(ConnectionId asker, Work work) const;
  // The hop to the main thread and back. Server queue. Posts `ask(answer)` to the main executor; `answer`
  // may be called later, on any thread, once or more. Each answer is carried back to the server queue and
  // given to `deliver` under the checks of toQueueFor(asker): the server lives, no stop came between, and
  // `asker` is still the client or auxiliary connection that asked and is still authorized. Neither side
  // waits for the other.
  template <class Ask, class Deliver>
  void askMain(ConnectionId asker, Ask ask, Deliver deliver) const;

 protected:
  // The server as a weak reference: it locks while the server (and so every concern) lives.
  virtual std::weak_ptr<const ServerContext> weakContext() const = 0;
};

template <class Work>
auto ServerContext::whileAlive(Work work) const {
  return [weak = weakContext(), work = std::move(work)](auto&&... args) mutable {
    if (const auto self = weak.lock()) work(std::forward<decltype(args)>(args)...);
  };
}

template <class Work>
auto ServerContext::toQueue(Work work) const {
  return [weak = weakContext(), work = std::move(work)](auto... args) {
    const auto self = weak.lock();
    if (!self) return;
    self->queue().post([weak, work, values = std::make_tuple(std::move(args)...)]() mutable {
      if (const auto server = weak.lock()) std::apply(work, std::move(values));
    });
  };
}

template <class Work>
auto ServerContext::toQueueFor(ConnectionId asker, Work work) const {
  base::assertOnQueue(queue());
  return toQueue([weak = weakContext(), asker, generation = generation(), work = std::move(work)](auto... args) mutable {
    // toQueue ran this only because the server lives; the lock is that same server.
    const auto self = weak.lock();
    if (!self || self->generation() != generation || !self->isAuthorized(asker)) return;
    work(std::move(args)...);
  });
}

template <class Ask, class Deliver>
void ServerContext::askMain(ConnectionId asker, Ask ask, Deliver deliver) const {
  postToMain([ask = std::move(ask), answer = toQueueFor(asker, std::move(deliver))]() mutable { ask(answer); });
}

}  // namespace velorine::server
