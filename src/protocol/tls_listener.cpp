#include "protocol/tls_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <asio/ip/v6_only.hpp>

#include "base/thread_affinity.h"

namespace velorine::protocol {

std::optional<NetworkError> configureAcceptedSocket(asio::ip::tcp::socket& socket) {
  asio::error_code error;
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  if (!error) socket.set_option(asio::socket_base::keep_alive(true), error);
  if (error) return NetworkError{error, "cannot set socket options"};
  const int fd = socket.native_handle();
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int count = kKeepAliveCount;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return NetworkError{std::error_code(errno, std::generic_category()), "cannot set keep-alive timing"};
  }
  return std::nullopt;
}

std::shared_ptr<TlsListener> TlsListener::create(asio::io_context& context,
                                                 std::shared_ptr<const TlsServerContext> tls, Options options) {
  return std::shared_ptr<TlsListener>(new TlsListener(context, std::move(tls), options));
}

TlsListener::TlsListener(asio::io_context& context, std::shared_ptr<const TlsServerContext> tls, Options options)
    : context_(context), tls_(std::move(tls)), options_(options), acceptor_(context), retryTimer_(context) {}

TlsListener::~TlsListener() { stop(); }

std::optional<NetworkError> TlsListener::listen(const asio::ip::address& address, std::uint16_t port) {
  base::assertOnQueue(context_.get_executor());
  if (acceptor_.is_open()) {
    return NetworkError{asio::error::already_open, "already listening on port " + std::to_string(this->port())};
  }
  const asio::ip::tcp::endpoint endpoint(address, port);
  asio::error_code error;
  acceptor_.open(endpoint.protocol(), error);
  // A restart must be able to bind again while old connections linger in TIME_WAIT; SO_REUSEPORT stays
  // off so that no other process can share the port.
  if (!error) acceptor_.set_option(asio::socket_base::reuse_address(true), error);
  // The IPv6 wildcard takes IPv4 peers too, so phones reach the host on whichever address they resolved.
  if (!error && address.is_v6() && address.is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return NetworkError{error, "cannot listen on port " + std::to_string(port)};
  }
  stopped_ = false;
  paused_ = false;
  accept();
  return std::nullopt;
}

std::uint16_t TlsListener::port() const {
  asio::error_code error;
  auto endpoint = acceptor_.local_endpoint(error);
  return error ? 0 : endpoint.port();
}

void TlsListener::stop() {
  stopped_ = true;
  ++run_;
  retryTimer_.cancel();
  asio::error_code ignored;
  acceptor_.close(ignored);
  auto handshakes = std::move(handshakes_);
  handshakes_.clear();
  for (auto& [id, handshake] : handshakes) handshake.transport->cancel();
}

void TlsListener::accept() {
  acceptor_.async_accept(
      [weak = weak_from_this(), run = run_](const asio::error_code& error, asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        // An accept of an earlier run belongs to an acceptor that stop() closed; a listen() after that one
        // has its own.
        if (!self || self->stopped_ || run != self->run_) return;
        if (error) {
          self->acceptFailed(error);
          return;
        }
        self->paused_ = false;
        self->accepted(std::move(socket));
        // The owner's handlers may have stopped the listener (and listened again, which accepts by itself).
        if (!self->stopped_ && run == self->run_) self->accept();
      });
}

namespace {

enum class AcceptFailure {
  connection,  // belongs to the one connection being accepted: skip it
  resources,   // the process or the system is out of descriptors or memory for now: pause
  listener,    // the listening socket itself is broken: stop
};

AcceptFailure classify(const asio::error_code& error) {
  if (error.category() != asio::system_category()) return AcceptFailure::listener;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::resources;
    // A client that gave up while queued, a firewall's refusal, and the network errors Linux passes on
    // from the new connection.
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return AcceptFailure::connection;
    default:
      return AcceptFailure::listener;
  }
}

}  // namespace

void TlsListener::acceptFailed(const asio::error_code& error) {
  switch (classify(error)) {
    case AcceptFailure::connection:
      accept();
      return;
    case AcceptFailure::resources:
      // The connection stays queued in the kernel and is accepted once descriptors are free again (the
      // handshake deadline frees those of silent peers).
      if (!paused_) {
        paused_ = true;
        if (onAcceptPaused_) onAcceptPaused_(NetworkError{error, "accepting connections paused"});
      }
      retryTimer_.expires_after(options_.acceptRetryDelay);
      retryTimer_.async_wait([weak = weak_from_this(), run = run_](const asio::error_code& timerError) {
        auto self = weak.lock();
        if (timerError || !self || self->stopped_ || run != self->run_) return;
        self->accept();
      });
      return;
    case AcceptFailure::listener:
      stopped_ = true;
      if (onFailure_) onFailure_(NetworkError{error, "accepting connections failed"});
      return;
  }
}

void TlsListener::dropOldestHandshake() {
  auto oldest = handshakes_.begin();
  Handshake handshake = std::move(oldest->second);
  handshakes_.erase(oldest);
  handshake.deadline->cancel();
  const NetworkError error{std::make_error_code(std::errc::connection_aborted),
                           "TLS handshake dropped for a newer connection (too many in flight)"};
  // Its completion finds no entry any more and does nothing.
  handshake.transport->abort(error);
  if (onHandshakeFailure_) onHandshakeFailure_(error);
}

void TlsListener::accepted(asio::ip::tcp::socket socket) {
  base::assertOnQueue(context_.get_executor());
  if (auto error = configureAcceptedSocket(socket)) {
    if (onHandshakeFailure_) onHandshakeFailure_(*error);
    return;
  }
  while (!handshakes_.empty() && handshakes_.size() >= std::max<std::size_t>(options_.maxHandshakes, 1)) {
    dropOldestHandshake();
  }
  if (stopped_) return;
  const std::uint64_t id = nextHandshake_++;
  auto transport = TlsTransport::create(std::move(socket), tls_);
  auto deadline = std::make_unique<asio::steady_timer>(context_, options_.handshakeTimeout);
  deadline->async_wait([weak = weak_from_this(), id](const asio::error_code& error) {
    auto self = weak.lock();
    if (error || !self) return;
    auto it = self->handshakes_.find(id);
    if (it == self->handshakes_.end()) return;
    it->second.transport->abort(
        NetworkError{std::make_error_code(std::errc::timed_out), "TLS handshake did not finish in time"});
  });
  handshakes_.emplace(id, Handshake{transport, std::move(deadline)});
  transport->handshake([weak = weak_from_this(), id](const std::optional<NetworkError>& error) {
    if (auto self = weak.lock()) self->finishHandshake(id, error);
  });
}

void TlsListener::finishHandshake(std::uint64_t id, const std::optional<NetworkError>& error) {
  base::assertOnQueue(context_.get_executor());
  auto it = handshakes_.find(id);
  if (it == handshakes_.end()) return;
  Handshake handshake = std::move(it->second);
  handshakes_.erase(it);
  handshake.deadline->cancel();
  if (error) {
    if (onHandshakeFailure_) onHandshakeFailure_(*error);
    return;
  }
  if (stopped_ || !onTransport_) {
    handshake.transport->cancel();
    return;
  }
  onTransport_(std::move(handshake.transport));
}

}  // namespace velorine::protocol
