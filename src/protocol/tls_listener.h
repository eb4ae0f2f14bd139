#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "protocol/constants.h"
#include "protocol/tls_context.h"
#include "protocol/tls_transport.h"
#include "protocol/transport.h"

namespace velorine::protocol {

struct TlsListenerOptions {
  std::chrono::steady_clock::duration handshakeTimeout = kHandshakeTimeout;
  // Handshakes in flight at once. A connection beyond this drops the one that has waited longest: a
  // phone's handshake takes milliseconds, so the oldest is the likeliest to be a peer that stays silent.
  std::size_t maxHandshakes = 256;
  // The pause before accepting again when the process or the system ran out of descriptors or memory.
  std::chrono::steady_clock::duration acceptRetryDelay = std::chrono::milliseconds(100);
};

// Accepts TCP connections on one address and port, gives each accepted socket the connection options
// (no delay, keep-alive 5 s idle / 2 s interval / 3 probes), runs its TLS handshake under a deadline and
// hands every connection that completed it to the owner. A connection whose handshake fails (unknown
// identity, wrong key, wrong version or cipher, silence) never reaches the owner.
//
// Nothing a peer does stops it: running out of descriptors or memory (a flood of silent connections
// reaches the file limit) pauses accepting briefly, errors of one connection are skipped, and the
// handshakes in flight are bounded. Only an error of the listening socket itself ends accepting.
//
// All of it runs on the io_context given at construction; call every member there.
class TlsListener : public std::enable_shared_from_this<TlsListener> {
 public:
  using TransportHandler = std::function<void(std::shared_ptr<TlsTransport>)>;
  using FailureHandler = std::function<void(const NetworkError&)>;

  using Options = TlsListenerOptions;

  static std::shared_ptr<TlsListener> create(asio::io_context& context,
                                             std::shared_ptr<const TlsServerContext> tls,
                                             Options options = {});
  ~TlsListener();

  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Called with each connection that completed its handshake; the transport is ready and not yet started.
  void onTransport(TransportHandler handler) { onTransport_ = std::move(handler); }
  // Called with the reason whenever a handshake fails or times out (for the log; nothing to act on).
  void onHandshakeFailure(FailureHandler handler) { onHandshakeFailure_ = std::move(handler); }
  // Called once when accepting stops because of an error.
  void onFailure(FailureHandler handler) { onFailure_ = std::move(handler); }
  // Called when accepting starts failing for want of descriptors or memory (again only after an accept
  // has succeeded since). The listener pauses and accepts again by itself; this is for the log.
  void onAcceptPaused(FailureHandler handler) { onAcceptPaused_ = std::move(handler); }

  // Binds (address reuse on, port sharing off) and starts accepting. Returns the error when it cannot,
  // and when it is listening already (which it goes on doing, untouched).
  std::optional<NetworkError> listen(const asio::ip::address& address, std::uint16_t port);
  // The bound port (useful after listening on port 0).
  std::uint16_t port() const;
  // Handshakes that start from now on use `tls`; connections already accepted keep theirs.
  void setContext(std::shared_ptr<const TlsServerContext> tls) { tls_ = std::move(tls); }
  // Stops accepting and drops the handshakes in progress. Connections already handed over are untouched.
  void stop();

  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }

 private:
  struct Handshake {
    std::shared_ptr<TlsTransport> transport;
    std::unique_ptr<asio::steady_timer> deadline;
  };

  TlsListener(asio::io_context& context, std::shared_ptr<const TlsServerContext> tls, Options options);
  void accept();
  void acceptFailed(const asio::error_code& error);
  void accepted(asio::ip::tcp::socket socket);
  // Drops the handshake that has waited longest, to make room for a new one.
  void dropOldestHandshake();
  void finishHandshake(std::uint64_t id, const std::optional<NetworkError>& error);

  asio::io_context& context_;
  std::shared_ptr<const TlsServerContext> tls_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  bool stopped_ = false;
  // Counts stop() calls: an accept or a retry that completes after a stop belongs to an earlier run, even
  // when listen() has been called again since.
  std::uint64_t run_ = 0;
  bool paused_ = false;
  TransportHandler onTransport_;
  FailureHandler onHandshakeFailure_;
  FailureHandler onFailure_;
  FailureHandler onAcceptPaused_;
  std::uint64_t nextHandshake_ = 0;
  // Ordered by id, so the first one has waited longest.
  std::map<std::uint64_t, Handshake> handshakes_;
};

// Applies the options every accepted connection gets: TCP_NODELAY and keep-alive 5 s / 2 s / 3 probes.
std::optional<NetworkError> configureAcceptedSocket(asio::ip::tcp::socket& socket);

}  // namespace velorine::protocol
