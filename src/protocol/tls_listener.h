#pragma once

#include <chrono>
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
};

// Accepts TCP connections on one address and port, gives each accepted socket the connection options
// (no delay, keep-alive 5 s idle / 2 s interval / 3 probes), runs its TLS handshake under a deadline and
// hands every connection that completed it to the owner. A connection whose handshake fails (unknown
// identity, wrong key, wrong version or cipher, silence) never reaches the owner.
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

  // Binds (address reuse on, port sharing off) and starts accepting. Returns the error when it cannot.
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
  void accepted(asio::ip::tcp::socket socket);
  void finishHandshake(std::uint64_t id, const std::optional<NetworkError>& error);

  asio::io_context& context_;
  std::shared_ptr<const TlsServerContext> tls_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  bool stopped_ = false;
  TransportHandler onTransport_;
  FailureHandler onHandshakeFailure_;
  FailureHandler onFailure_;
  std::uint64_t nextHandshake_ = 0;
  std::map<std::uint64_t, Handshake> handshakes_;
};

// Applies the options every accepted connection gets: TCP_NODELAY and keep-alive 5 s / 2 s / 3 probes.
std::optional<NetworkError> configureAcceptedSocket(asio::ip::tcp::socket& socket);

}  // namespace velorine::protocol
