#include "app/ui/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>

namespace velorine::app::ui {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kLockName[] = "/host.lock";
constexpr char kSocketName[] = "/host.socket";
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "shown\n";
// A peer that sends more than this without the request is not a launch of ours.
constexpr std::size_t kLongestMessage = 64;
// Launches that may wait on the socket at once; more are turned away, so that nothing on the socket can take
// the descriptors the host keeps for phones.
constexpr std::size_t kMostPeers = 8;
// How often a launch tries the socket again while the lock's holder is not listening yet.
constexpr std::chrono::milliseconds kRetryInterval{50};

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket's address; none when the path is too long for one.
std::optional<sockaddr_un> socketAddress(const QByteArray& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  return address;
}

// Sends the request on a connected socket and waits for the answer, until `deadline`.
bool exchange(int socket, Clock::time_point deadline, std::string& problem) {
  if (::send(socket, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    problem = failure("the request could not be sent");
    return false;
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() <= kLongestMessage) {
    pollfd readable{socket, POLLIN, 0};
    const int ready = ::poll(&readable, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[kLongestMessage];
    const ssize_t count = ::read(socket, buffer, sizeof buffer);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  if (answer.starts_with(kAnswer)) return true;
  problem = answer.empty() ? "it did not answer" : "it answered something else";
  return false;
}

// Asks the lock's holder to show its window, until `deadline`. The holder takes the lock a moment before it
// listens, so a socket that is not there yet (or whose queue is full) is tried again.
bool askToShow(const QByteArray& socketPath, Clock::time_point deadline, std::string& problem) {
  const auto address = socketAddress(socketPath);
  if (!address) {
    problem = "the socket's path is too long";
    return false;
  }
  for (;;) {
    const base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
      problem = failure("no socket");
      return false;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      return exchange(socket.get(), deadline, problem);
    }
    problem = failure("its socket cannot be reached");
    if (Clock::now() + kRetryInterval >= deadline) return false;
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace

QString InstanceGuard::defaultDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/velorine");
}

InstanceGuard::Claim InstanceGuard::claim(const QString& directory, std::chrono::milliseconds bound) {
  const QByteArray folder = QFile::encodeName(directory);
  if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST) {
    return {Outcome::unguarded, nullptr, failure(folder.toStdString())};
  }
  const QByteArray lockPath = folder + kLockName;
  base::UniqueFd lock(::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return {Outcome::unguarded, nullptr, failure(lockPath.toStdString())};

  const QByteArray socketPath = folder + kSocketName;
  int locked = 0;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return {Outcome::unguarded, nullptr, failure(lockPath.toStdString())};
    lock.reset();
    Claim claim{Outcome::shownTheOther, nullptr, {}};
    if (!askToShow(socketPath, Clock::now() + bound, claim.problem)) claim.outcome = Outcome::otherSilent;
    return claim;
  }

  Claim claim{Outcome::first, std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(lock), socketPath)), {}};
  claim.guard->listen(claim.problem);
  return claim;
}

InstanceGuard::InstanceGuard(base::UniqueFd lock, QByteArray socketPath)
    : lock_(std::move(lock)), socketPath_(std::move(socketPath)) {}

InstanceGuard::~InstanceGuard() {
  qDeleteAll(findChildren<QSocketNotifier*>());
  // The socket goes before the lock: once the lock is free, the next host makes a socket of its own there,
  // which a later removal of ours would take away.
  if (listener_) ::unlink(socketPath_.constData());
}

void InstanceGuard::listen(std::string& problem) {
  const auto address = socketAddress(socketPath_);
  if (!address) {
    problem = "later launches cannot reach this one: the socket's path is too long";
    return;
  }
  // Whoever made a socket here held the lock, and we hold it now: that host has ended.
  ::unlink(socketPath_.constData());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(socketPath_.constData(), 0600) != 0 || ::listen(listener.get(), static_cast<int>(kMostPeers)) != 0) {
    problem = failure("later launches cannot reach this one");
    if (listener) ::unlink(socketPath_.constData());
    return;
  }
  listener_ = std::move(listener);
  auto* incoming = new QSocketNotifier(listener_.get(), QSocketNotifier::Read, this);
  connect(incoming, &QSocketNotifier::activated, this, [this] { accept(); });
}

void InstanceGuard::accept() {
  for (;;) {
    base::UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket) return;  // none left (or none to be had): the notifier says when there is another
    if (peers_.size() >= kMostPeers) continue;
    Peer& peer = peers_.emplace_back();
    peer.socket = std::move(socket);
    peer.readable = new QSocketNotifier(peer.socket.get(), QSocketNotifier::Read, this);
    connect(peer.readable, &QSocketNotifier::activated, this, [this, &peer] { read(peer); });
  }
}

void InstanceGuard::read(Peer& peer) {
  char buffer[kLongestMessage];
  const ssize_t count = ::read(peer.socket.get(), buffer, sizeof buffer);
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (count <= 0) return drop(peer);  // it went away
  peer.received.append(buffer, count);
  const QByteArray request(kRequest.data(), static_cast<qsizetype>(kRequest.size()));
  if (peer.received.size() < request.size() && request.startsWith(peer.received)) return;  // more to come
  if (!peer.received.startsWith(request)) return drop(peer);
  // Asked: nothing more is read from it, and it is answered once the window is shown.
  peer.asked = true;
  peer.readable->setEnabled(false);
  if (!show_) return;
  show_();
  answer(peer);
}

void InstanceGuard::answer(Peer& peer) {
  // A few bytes into an empty socket: they fit, and a launch that left meanwhile is no matter.
  [[maybe_unused]] const auto sent = ::send(peer.socket.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  drop(peer);
}

void InstanceGuard::drop(Peer& peer) {
  // Later: this may run inside the notifier's own signal.
  peer.readable->setEnabled(false);
  peer.readable->deleteLater();
  peers_.remove_if([&](const Peer& each) { return &each == &peer; });
}

void InstanceGuard::onShowRequested(std::function<void()> show) {
  show_ = std::move(show);
  std::vector<Peer*> waiting;
  for (Peer& peer : peers_) {
    if (peer.asked) waiting.push_back(&peer);
  }
  if (waiting.empty()) return;
  show_();
  for (Peer* peer : waiting) answer(*peer);
}

}  // namespace velorine::app::ui
