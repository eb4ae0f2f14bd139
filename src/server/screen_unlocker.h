#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "control/screen_lock_control.h"
#include "protocol/server_message.h"
#include "server/peer_connection.h"
#include "server/unlock_attempts.h"

namespace velorine::server {

// The server's side of the lock screen: it tells the client whether the screen is locked (read once a
// second on the main thread, sent at once and then only on change), and carries out the phone's `unlock`:
// its checks and pacing (UnlockAttempts), then the sequence that alternates between the server queue and
// the main thread: wake the display, plan the keys, type them one at a time while the asking phone may still
// act, press Return, and watch for the lock screen to go, answering the phone with `lockState` at the end.
//
// The password lives only in the running attempt: the caller's copy is wiped when the request is taken, the
// attempt's once the keys are planned, and the plan and the key list when they are done with. Nothing of it
// is logged.
//
// Threads. Everything but the screen-lock control's calls runs on the server queue; those run on the main
// thread, and the delays before them are timed on the server queue. Hops hold the unlocker weakly: once its
// owner lets go, work still under way ends silently.
class ScreenUnlocker final : public std::enable_shared_from_this<ScreenUnlocker> {
 public:
  // A connection as the unlocker answers it: the server's number for it, and a send that still reaches it
  // after it stopped being the client (a send to a closed connection is dropped).
  struct Peer {
    ConnectionId id = 0;
    std::function<void(const protocol::ServerMessage&)> send;
  };

  struct Environment {
    base::Executor* queue = nullptr;  // the server queue; outlives the unlocker
    // Runs the work on the main thread; whatever the unlocker's answers reach must live while it runs.
    std::function<void(std::function<void()>)> postToMain;
    std::shared_ptr<control::ScreenLockControl> control;  // none: unlocking is not supported
    // Server queue, each asked when needed:
    std::function<bool()> inputAllowed;
    std::function<bool()> trusted;
    // The connection is the current client and has identified itself.
    std::function<bool(ConnectionId)> isIdentifiedClient;
    // The connection may go on typing: the identified client, remote input on, its phone still paired.
    std::function<bool(ConnectionId)> mayContinue;
    // A line for the event log (the host localizes it).
    std::function<void(std::string_view)> log;
  };

  static constexpr std::chrono::seconds kMonitorInterval{1};
  static constexpr std::chrono::milliseconds kWakeDelay{800};
  static constexpr std::chrono::milliseconds kVerifyInterval{250};
  static constexpr int kVerifyReads = 25;

  static std::shared_ptr<ScreenUnlocker> create(Environment environment);

  // ---- server queue ----
  // The client changed to `client`: its lock state is read now and then every second, sent when it changes.
  void startMonitor(Peer client);
  // No client any more: the monitor stops and the last state sent is forgotten. An attempt under way, the
  // pause and the failure count are left as they are. The monitor also stops by itself at its first tick after
  // its client stopped being the identified client.
  void stopMonitor();
  // The phone's `unlock` from `client` (none: the request has no client to answer). Wipes `password`.
  void handleUnlock(const std::optional<Peer>& client, std::string& password);

  std::optional<bool> lockedState() const { return lockedState_; }
  const UnlockAttempts& attempts() const { return attempts_; }

 private:
  struct Attempt;
  explicit ScreenUnlocker(Environment environment);

  void monitorTick(std::uint64_t monitor, base::Clock::time_point due);
  void lockRead(std::uint64_t monitor, bool locked);
  void send(const Peer& to, bool locked, std::optional<std::string_view> message);
  // The lock state last sent, else locked: what a refusal tells the phone.
  bool currentLockState() const { return lockedState_.value_or(true); }

  // The sequence's steps; each names where it runs.
  void checkLocked(const std::shared_ptr<Attempt>& attempt);                       // main
  void planKeys(const std::shared_ptr<Attempt>& attempt);                          // main
  void keysPlanned(const std::shared_ptr<Attempt>& attempt, std::vector<control::KeyPlanEntry> plan);  // queue
  void typeKey(const std::shared_ptr<Attempt>& attempt, std::size_t index);       // main
  void keyTyped(const std::shared_ptr<Attempt>& attempt, std::size_t index, control::LockScreenPress result);  // queue
  void verify(const std::shared_ptr<Attempt>& attempt, int read);                 // queue
  void finish(const std::shared_ptr<Attempt>& attempt, std::optional<std::string_view> message, bool locked);  // queue

  template <class Work>
  void onQueue(Work work);
  template <class Work>
  void onMain(Work work, base::Clock::duration delay = {});

  const Environment env_;
  UnlockAttempts attempts_;
  std::optional<bool> lockedState_;
  std::optional<Peer> monitored_;
  std::uint64_t monitor_ = 0;  // counts monitor starts and stops; a tick of an older one does nothing
  std::optional<base::Timer> monitorTimer_;
};

}  // namespace velorine::server
