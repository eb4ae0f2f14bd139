#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <asio/ip/tcp.hpp>

#include "base/bytes.h"
#include "protocol/tls_context.h"
#include "protocol/transport.h"

struct ssl_st;

namespace velorine::protocol {

// The server side of one TLS connection over an accepted TCP socket, driven by the socket's io_context
// (the server queue). Everything, callbacks included, runs on that io_context's thread.
//
// Reads are buffered: the transport pulls as much as OpenSSL has into its own buffer and serves each
// min/max receive from there, so a 4-byte frame header costs no system call of its own, and a receive gets
// everything up to its maximum that OpenSSL already holds, so a large frame that has arrived comes at once.
// The buffer holds what the current receive's minimum needs, grows only with bytes that came, and gives back
// anything large once it has been read. Writes are
// batched: OpenSSL encrypts into an outgoing buffer, and many TLS records leave with one system call
// (on loopback a call per 16 KiB record costs about as much as encrypting it). Whatever OpenSSL writes
// while reading (an alert) goes out before the transport waits for more input. A peer that tries to
// renegotiate after the handshake is refused and the connection ends; a peer that closes TCP without
// close_notify ends the stream cleanly, as the phone may hang up either way.
class TlsTransport final : public Transport, public std::enable_shared_from_this<TlsTransport> {
 public:
  using HandshakeCompletion = std::function<void(const std::optional<NetworkError>&)>;

  static std::shared_ptr<TlsTransport> create(asio::ip::tcp::socket socket,
                                              std::shared_ptr<const TlsServerContext> context);
  ~TlsTransport() override;

  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // Runs the handshake; the completion runs once, on the io_context, with nothing on success. The
  // listener does this before it hands the transport over, so start() then reports `ready` at once.
  void handshake(HandshakeCompletion completion);
  // Ends the connection with `error` (the listener's handshake deadline uses this).
  void abort(NetworkError error);

  bool isReady() const { return phase_ == Phase::ready; }
  // The TCP socket, for diagnostics and tests.
  asio::ip::tcp::socket& socket() { return socket_; }

  // Transport
  void setStateHandler(StateHandler handler) override;
  void start() override;
  void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override;
  void send(base::Bytes bytes, SendCompletion completion) override;
  void releaseIdleBuffers() override;
  void cancel() override;

 private:
  enum class Phase { idle, handshaking, ready, failed, cancelled };
  struct PendingReceive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;
  };
  struct PendingSend {
    base::Bytes bytes;
    std::size_t offset;
    SendCompletion completion;
  };

  TlsTransport(asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerContext> context);

  bool ended() const { return phase_ == Phase::failed || phase_ == Phase::cancelled; }
  void driveHandshake();
  void serve();
  // Gives the read buffers back when nothing is buffered in them, if the connection is only finishing.
  void releaseIdleReadBuffers();
  // Runs serve() from the queue, once however often it is asked for before it runs.
  void postServe();
  // Encrypts queued sends in batches and writes them out, until the queue is empty or the socket is full.
  void flush();
  // Writes the encrypted bytes waiting in `outgoing_`. False when the socket is full (a wait for it is
  // set up, which resumes flush()) or the connection ended.
  bool writeOutgoing();
  bool hasOutgoing() const { return outgoingSent_ < outgoing_.size(); }
  // Waits until the socket can be read (or written), then runs `next` unless the transport ended. `busy`
  // marks the wait as outstanding so that the same step never waits twice.
  void waitFor(bool readable, void (TlsTransport::*next)(), bool TlsTransport::*busy);
  void reserveFor(std::size_t minimum);
  void end(Phase phase, NetworkError error);
  // OpenSSL's message callback: notes the alert with which it refuses a renegotiation.
  static void observeRecord(int isWrite, int version, int contentType, const void* data, std::size_t length,
                            ssl_st* ssl, void* self);
  void reportState(TransportState state, std::optional<NetworkError> error = std::nullopt);
  void post(std::function<void()> task);

  asio::ip::tcp::socket socket_;
  // The socket's io_context, whose thread every member runs on (checked in test builds).
  asio::io_context* queue_ = nullptr;
  std::shared_ptr<const TlsServerContext> context_;
  ssl_st* ssl_ = nullptr;
  Phase phase_ = Phase::idle;
  bool started_ = false;
  std::optional<NetworkError> endError_;
  StateHandler stateHandler_;
  HandshakeCompletion handshakeCompletion_;

  base::Bytes buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last byte read
  bool endOfStream_ = false;
  // A read failed after bytes that the current receive takes had come; it ends the connection once those
  // have been handed over.
  std::optional<NetworkError> readError_;
  std::optional<PendingReceive> receive_;
  bool servePosted_ = false;
  bool readWaiting_ = false;
  bool handshakeWaiting_ = false;
  bool renegotiationRefused_ = false;
  bool keepsNoIdleBuffers_ = false;  // releaseIdleBuffers() was called

  std::deque<PendingSend> sends_;
  // TLS records that OpenSSL wrote (handshake messages, alerts, encrypted sends), in order, and how much
  // of them the socket has taken. OpenSSL's write BIO appends here.
  base::Bytes outgoing_;
  std::size_t outgoingSent_ = 0;
  bool writeWaiting_ = false;
};

}  // namespace velorine::protocol
