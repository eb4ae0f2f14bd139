// The lock state and remote unlock.

#include "server/lock_monitor.h"

#include <utility>

#include "base/thread_affinity.h"
#include "base/wipe.h"
#include "control/screen_lock_control.h"

namespace velorine::server {

LockMonitor::LockMonitor(ServerContext& server, std::shared_ptr<control::ScreenLockControl> screenLock,
                         std::function<bool()> isTrusted)
    : server_(server), screenLock_(std::move(screenLock)), isTrusted_(std::move(isTrusted)), unlocker_(makeUnlocker()) {}

std::shared_ptr<ScreenUnlocker> LockMonitor::makeUnlocker() {
  // The server owns this concern and so the unlocker: whatever the unlocker asks runs while both live. Its
  // main-thread steps hold the server for their run, since they wait on the server queue.
  ServerContext& server = server_;
  ScreenUnlocker::Environment env;
  env.queue = &server.queue();
  env.postToMain = [&server](std::function<void()> work) {
    server.postToMain(server.whileAlive([work = std::move(work)] { work(); }));
  };
  env.control = screenLock_;
  env.inputAllowed = [&server] { return server.inputAllowed(); };
  env.trusted = [trusted = isTrusted_] { return trusted && trusted(); };
  env.isIdentifiedClient = [&server](ConnectionId id) { return server.client() == id; };
  // The client still, remote input on, and its phone still paired (only a removed phone counts).
  env.mayContinue = [&server](ConnectionId id) {
    return server.client() == id && server.inputAllowed() && server.isAuthorized(id);
  };
  env.log = [&server](std::string_view line) { server.log(std::string(line)); };
  return ScreenUnlocker::create(std::move(env));
}

ScreenUnlocker::Peer LockMonitor::peer(ConnectionId id) {
  // A connection that is neither the client nor an auxiliary connection any more is being cut: what it
  // would be told is dropped.
  return {id, [&server = server_, id](const protocol::ServerMessage& message) { server.send(id, message); }};
}

void LockMonitor::start() {
  base::assertOnQueue(server_.queue());
  if (const auto client = server_.client()) {
    unlocker_->startMonitor(peer(*client));
  } else {
    unlocker_->stopMonitor();
  }
}

void LockMonitor::handleUnlock(std::string& password) {
  base::assertOnQueue(server_.queue());
  const auto client = server_.client();
  unlocker_->handleUnlock(client ? std::optional(peer(*client)) : std::nullopt, password);
  base::wipe(password);
}

void LockMonitor::clientLeft() {
  base::assertOnQueue(server_.queue());
  unlocker_->stopMonitor();
}

void LockMonitor::serverStopped() {
  base::assertOnQueue(server_.queue());
  // A new run starts afresh: an attempt still under way ends unanswered (its connection is gone), and the
  // pause and the failure count go with it.
  unlocker_ = makeUnlocker();
}

}  // namespace velorine::server
