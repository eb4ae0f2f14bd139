#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <QByteArray>
#include <QObject>
#include <QString>

#include "base/unique_fd.h"

class QSocketNotifier;

namespace velorine::app::ui {

// One host per user: two would fight over the port and over the keyring item that holds the paired phones.
// The first launch takes a lock in the user's runtime directory and keeps it for its life; beside it, it
// listens on a local socket for later launches. A later launch finds the lock taken, asks the first through
// the socket to show its window, and exits. The kernel lets go of the lock however the holder ends, so a
// host that crashed stops no later start; the socket it left is replaced.
//
// The socket's request is one line, "show\n", answered by "shown\n" once the first host has shown its
// window. Main thread, after the QApplication: the first host's side runs on its event loop and never waits.
class InstanceGuard final : public QObject {
 public:
  enum class Outcome {
    first,          // this launch is the host; `guard` holds the lock
    shownTheOther,  // another host runs and has shown its window
    otherSilent,    // another host holds the lock but did not answer within the bound
    unguarded,      // the lock cannot be taken here (`problem` says why): this launch runs without it
  };
  struct Claim {
    Outcome outcome = Outcome::unguarded;
    std::unique_ptr<InstanceGuard> guard;  // for `first`
    std::string problem;                   // for `otherSilent` and `unguarded`, and for a `first` nobody can reach
  };

  // The user's runtime directory ($XDG_RUNTIME_DIR, or Qt's private fallback for it) and our folder in it.
  static QString defaultDirectory();

  // Takes the lock in `directory` (made, private to the user, when missing), or asks its holder to show its
  // window. Asking blocks for at most `bound`: it runs before this launch has a window, and covers a first
  // host that has the lock but is not listening yet.
  static Claim claim(const QString& directory, std::chrono::milliseconds bound);

  ~InstanceGuard() override;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Runs for each later launch that asks, on the main thread; requests that came before it was set are
  // answered once it is.
  void onShowRequested(std::function<void()> show);

  // Later launches that have asked and wait for their answer (those that came before onShowRequested).
  std::size_t waitingRequests() const {
    return static_cast<std::size_t>(std::ranges::count_if(peers_, [](const Peer& peer) { return peer.asked; }));
  }

 private:
  // A later launch on the socket, until it has asked and been answered.
  struct Peer {
    base::UniqueFd socket;
    QSocketNotifier* readable = nullptr;
    QByteArray received;
    bool asked = false;
  };

  InstanceGuard(base::UniqueFd lock, QByteArray socketPath);
  void listen(std::string& problem);
  void accept();
  void read(Peer& peer);
  void answer(Peer& peer);
  void drop(Peer& peer);

  base::UniqueFd lock_;
  QByteArray socketPath_;
  base::UniqueFd listener_;
  std::list<Peer> peers_;
  std::function<void()> show_;
};

}  // namespace velorine::app::ui
