#include "protocol/tls_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/post.hpp>

#include "base/thread_affinity.h"
#include "protocol/tls_handles.h"

namespace velorine::protocol {
namespace {

// Reads are served from one buffer that OpenSSL fills in chunks of at least this size.
constexpr std::size_t kReadChunk = 64 * 1024;
// What one turn of serving a receive may read from the socket before it lets the queue serve others. A
// file chunk's frame is about 90 KiB.
constexpr std::size_t kReadTurn = 1024 * 1024;
// A buffer grown beyond this for one large frame is given back once it is empty.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
// Encrypted bytes gathered before they are written with one system call. Past a few hundred KiB larger
// writes gain nothing on loopback. The outgoing buffer holds at most about twice this.
constexpr std::size_t kWriteBatch = 256 * 1024;

// The io_context an accepted socket belongs to; none for a socket made on another kind of executor.
asio::io_context* contextOf(asio::ip::tcp::socket& socket) {
  const auto executor = socket.get_executor();
  const auto* ioExecutor = executor.target<asio::io_context::executor_type>();
  return ioExecutor != nullptr ? &ioExecutor->context() : nullptr;
}

// assertOnQueue for the transport's entry points, naming the caller.
void assertOnContext(asio::io_context* context, const char* function = __builtin_FUNCTION(),
                     const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (context != nullptr) base::assertOnQueue(context->get_executor(), function, file, line);
}

// Closing a socket that holds unread bytes makes the kernel send a reset, and a reset throws away whatever
// of ours the network has not delivered yet, such as the reason a refused phone is given just before the
// cut. What the peer already sent is read and dropped first so that the close is an orderly one; a peer
// that keeps flooding is not waited on.
void discardUnread(int fd) {
  constexpr int kMaxReads = 64;
  std::array<std::byte, 16 * 1024> sink;
  for (int i = 0; i < kMaxReads; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
}

NetworkError cancelledError() {
  return NetworkError{std::make_error_code(std::errc::operation_canceled), "connection cancelled"};
}

}  // namespace

std::shared_ptr<TlsTransport> TlsTransport::create(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<const TlsServerContext> context) {
  return std::shared_ptr<TlsTransport>(new TlsTransport(std::move(socket), std::move(context)));
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, std::shared_ptr<const TlsServerContext> context)
    : socket_(std::move(socket)), queue_(contextOf(socket_)), context_(std::move(context)) {
  asio::error_code ignored;
  socket_.native_non_blocking(true, ignored);
  ssl_ = SSL_new(context_->native());
  BIO* in = ssl_ != nullptr ? tls::newSocketBio(socket_.native_handle()) : nullptr;
  BIO* out = in != nullptr ? tls::newBufferBio(&outgoing_) : nullptr;
  if (out != nullptr) {
    SSL_set_bio(ssl_, in, out);  // the SSL object owns the BIOs; asio owns the descriptor
    SSL_set_accept_state(ssl_);
    SSL_set_msg_callback(ssl_, &TlsTransport::observeRecord);
    SSL_set_msg_callback_arg(ssl_, this);
  } else {
    BIO_free(in);
    // Reported when the handshake starts, the first moment anyone listens.
    endError_ = tls::sslFailure("TLS setup", SSL_ERROR_SSL);
    phase_ = Phase::failed;
  }
}

TlsTransport::~TlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsTransport::observeRecord(int isWrite, int /*version*/, int contentType, const void* data, std::size_t length,
                                 ssl_st* ssl, void* self) {
  // OpenSSL refuses a renegotiation (the context forbids it) with a no_renegotiation warning alert, and then
  // reads on inside the same SSL_read: a peer streaming ClientHellos would keep that read going, an alert
  // piling up for each. The socket gives it nothing more, and the shutdown mark makes OpenSSL drop the
  // records it already holds (it throws away what arrives after a peer's close), so the read returns at
  // once and the connection ends.
  const auto* alert = static_cast<const std::uint8_t*>(data);
  if (isWrite != 0 && contentType == SSL3_RT_ALERT && length == 2 && alert[1] == SSL_AD_NO_RENEGOTIATION) {
    static_cast<TlsTransport*>(self)->renegotiationRefused_ = true;
    tls::setReadBudget(SSL_get_rbio(ssl), 0);
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  }
}

void TlsTransport::post(std::function<void()> task) { asio::post(socket_.get_executor(), std::move(task)); }

void TlsTransport::reportState(TransportState state, std::optional<NetworkError> error) {
  post([weak = weak_from_this(), state, error = std::move(error)] {
    auto self = weak.lock();
    if (self && self->stateHandler_) self->stateHandler_(state, error);
  });
}

void TlsTransport::setStateHandler(StateHandler handler) {
  assertOnContext(queue_);
  stateHandler_ = std::move(handler);
}

// ---- handshake ----

void TlsTransport::handshake(HandshakeCompletion completion) {
  assertOnContext(queue_);
  if (ended()) {
    post([completion = std::move(completion), error = endError_] { completion(error); });
    return;
  }
  if (phase_ == Phase::ready) {
    post([completion = std::move(completion)] { completion(std::nullopt); });
    return;
  }
  handshakeCompletion_ = std::move(completion);
  if (phase_ == Phase::handshaking) return;
  phase_ = Phase::handshaking;
  post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->driveHandshake();
  });
}

void TlsTransport::driveHandshake() {
  if (phase_ != Phase::handshaking) return;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    // end() still tries to send the alert OpenSSL wrote.
    end(Phase::failed, tls::sslFailure("TLS handshake", error));
    return;
  }
  // The handshake messages OpenSSL wrote go out now; if the socket is full, flush() finishes them.
  if (!writeOutgoing() && ended()) return;
  if (error != SSL_ERROR_NONE) {
    waitFor(error == SSL_ERROR_WANT_READ, &TlsTransport::driveHandshake, &TlsTransport::handshakeWaiting_);
    return;
  }
  phase_ = Phase::ready;
  // A transport started before its handshake finished hears `ready` now; one started by the completion
  // below hears it from start().
  if (started_) reportState(TransportState::ready);
  if (auto completion = std::exchange(handshakeCompletion_, nullptr)) completion(std::nullopt);
  // Anything asked for before the handshake finished can go now.
  if (!ended() && receive_) serve();
  if (!ended() && !sends_.empty() && !writeWaiting_) flush();
}

void TlsTransport::start() {
  assertOnContext(queue_);
  if (started_) return;
  started_ = true;
  if (ended()) {
    reportState(phase_ == Phase::cancelled ? TransportState::cancelled : TransportState::failed, endError_);
    return;
  }
  if (phase_ == Phase::ready) {
    reportState(TransportState::ready);
    return;
  }
  reportState(TransportState::preparing);
  if (phase_ == Phase::idle) handshake([](const std::optional<NetworkError>&) {});
}

// ---- waiting on the socket ----

void TlsTransport::waitFor(bool readable, void (TlsTransport::*next)(), bool TlsTransport::*busy) {
  if (this->*busy) return;
  this->*busy = true;
  socket_.async_wait(readable ? asio::ip::tcp::socket::wait_read : asio::ip::tcp::socket::wait_write,
                     [weak = weak_from_this(), next, busy](const asio::error_code& error) {
                       auto self = weak.lock();
                       if (!self) return;
                       self.get()->*busy = false;
                       if (self->ended()) return;
                       if (error) {
                         self->end(Phase::failed, NetworkError{error, "socket wait failed"});
                         return;
                       }
                       (self.get()->*next)();
                     });
}

// ---- receiving ----

void TlsTransport::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
  assertOnContext(queue_);
  if (ended()) {
    post([completion = std::move(completion), error = endError_] { completion({}, false, error); });
    return;
  }
  receive_ = PendingReceive{minimum, std::max(minimum, maximum), std::move(completion)};
  if (phase_ == Phase::ready) postServe();
}

void TlsTransport::postServe() {
  if (servePosted_) return;
  servePosted_ = true;
  post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->servePosted_ = false;
    self->serve();
  });
}

void TlsTransport::releaseIdleBuffers() {
  assertOnContext(queue_);
  keepsNoIdleBuffers_ = true;
  // OpenSSL then frees its read-ahead buffer whenever it is empty, and its write buffer likewise.
  if (ssl_ != nullptr) {
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    SSL_free_buffers(ssl_);
  }
  releaseIdleReadBuffers();
}

void TlsTransport::releaseIdleReadBuffers() {
  if (!keepsNoIdleBuffers_ || begin_ != end_) return;
  base::Bytes().swap(buffer_);
  begin_ = end_ = 0;
}

void TlsTransport::reserveFor(std::size_t minimum) {
  const std::size_t buffered = end_ - begin_;
  if (buffered == 0) begin_ = end_ = 0;
  // Keep room for a whole chunk after the data, so OpenSSL is never asked for a sliver.
  const std::size_t needed = std::max(minimum, buffered + kReadChunk);
  if (begin_ + needed <= buffer_.size()) return;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered);
    begin_ = 0;
    end_ = buffered;
  }
  if (needed > buffer_.size()) {
    // A minimum is met exactly; room for what keeps arriving doubles, so that reading on past the minimum
    // copies the buffer a few times, not once per record. Either way the buffer is at most twice the
    // bytes that came, plus one chunk.
    const std::size_t size = needed > std::max(minimum, kReadChunk) ? std::max(needed, 2 * buffer_.size()) : needed;
    // Exactly that: resize() alone may double the capacity.
    if (size > buffer_.capacity()) buffer_.reserve(size);
    buffer_.resize(size);
  }
}

void TlsTransport::serve() {
  if (!receive_ || phase_ != Phase::ready) return;
  BIO* socket = SSL_get_rbio(ssl_);
  // One turn reads a bounded amount from the socket; a receive that needs more goes on in a later turn, so
  // the queue's other connections are served in between whatever one peer sends.
  tls::setReadBudget(socket, kReadTurn);
  // First the receive's minimum, waiting for the socket as long as it takes. Then, up to its maximum,
  // whatever OpenSSL already holds (it reads ahead from the socket): a large frame that has arrived is
  // handed over in one completion instead of one 16 KiB record at a time, and the buffer still only grows
  // with bytes that came.
  for (;;) {
    const std::size_t buffered = end_ - begin_;
    const bool enough = buffered >= receive_->minimum;
    if (!enough && readError_) {
      end(Phase::failed, *std::exchange(readError_, std::nullopt));
      return;
    }
    if (endOfStream_ || readError_ || buffered >= receive_->maximum || (enough && SSL_has_pending(ssl_) == 0)) break;
    reserveFor(receive_->minimum);
    std::size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, buffer_.data() + end_, buffer_.size() - end_, &got);
    if (result == 1 && !renegotiationRefused_) {
      end_ += got;
      continue;
    }
    const int error = SSL_get_error(ssl_, result);
    if (renegotiationRefused_) {
      // OpenSSL answered with a warning and would go on reading: a peer repeating the attempt piles up
      // alerts. A phone never renegotiates, so the connection ends here (after the alert).
      end(Phase::failed, NetworkError{std::make_error_code(std::errc::protocol_error),
                                      "TLS renegotiation attempted by the peer"});
      return;
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // Reading can make OpenSSL answer (an alert); it goes out now, not with the next frame.
      if (hasOutgoing() && !writeWaiting_) {
        flush();
        if (ended()) return;
      }
      if (enough) break;
      if (error == SSL_ERROR_WANT_READ && tls::readBudgetSpent(socket)) {
        postServe();
        return;
      }
      releaseIdleReadBuffers();
      waitFor(error == SSL_ERROR_WANT_READ, &TlsTransport::serve, &TlsTransport::readWaiting_);
      return;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      endOfStream_ = true;
      break;
    }
    // What came before the failure is still handed over; the failure ends the connection at the next
    // receive that needs more.
    readError_ = tls::sslFailure("TLS read", error);
  }
  // Reading can make OpenSSL answer (a refused renegotiation, say); that goes out in order with the rest.
  if (hasOutgoing() && !writeWaiting_) {
    flush();
    if (ended()) return;
  }
  const std::size_t count = std::min(end_ - begin_, receive_->maximum);
  auto completion = std::move(receive_->completion);
  receive_.reset();
  // The view stays valid while the completion runs: the buffer only moves in a later serve().
  const base::ByteView data(buffer_.data() + begin_, count);
  begin_ += count;
  const bool isComplete = endOfStream_ && begin_ == end_;
  completion(data, isComplete, std::nullopt);
  // The view is gone now; a receive the completion issued only waits for the next serve(). A buffer one
  // large read grew is given back as soon as little is left in it, even while reads go on.
  if (buffer_.size() > kKeptBuffer && end_ - begin_ <= kReadChunk) {
    base::Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                     buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    buffer_.swap(rest);
    begin_ = 0;
    end_ = buffer_.size();
  }
}

// ---- sending ----

void TlsTransport::send(base::Bytes bytes, SendCompletion completion) {
  assertOnContext(queue_);
  if (ended()) {
    post([completion = std::move(completion), error = endError_] { completion(error); });
    return;
  }
  sends_.push_back(PendingSend{std::move(bytes), 0, std::move(completion)});
  // While a wait for the socket is outstanding, its flush() takes this send along.
  if (phase_ == Phase::ready && !writeWaiting_) flush();
}

void TlsTransport::flush() {
  for (;;) {
    if (!writeOutgoing()) return;
    if (phase_ != Phase::ready || sends_.empty()) return;
    // Encrypt the next batch. The write BIO takes everything, so each SSL_write_ex encrypts all it is
    // given, in full records.
    outgoing_.clear();
    outgoingSent_ = 0;
    while (!sends_.empty() && outgoing_.size() < kWriteBatch) {
      auto& front = sends_.front();
      if (front.offset < front.bytes.size()) {
        const std::size_t chunk = std::min(front.bytes.size() - front.offset, kWriteBatch);
        std::size_t written = 0;
        ERR_clear_error();
        const int result = SSL_write_ex(ssl_, front.bytes.data() + front.offset, chunk, &written);
        if (result != 1) {
          end(Phase::failed, tls::sslFailure("TLS write", SSL_get_error(ssl_, result)));
          return;
        }
        front.offset += written;
        if (front.offset < front.bytes.size()) continue;
      }
      // Reported later, never from inside send().
      post([completion = std::move(front.completion)] { completion(std::nullopt); });
      sends_.pop_front();
    }
  }
}

bool TlsTransport::writeOutgoing() {
  if (ended()) return false;
  while (hasOutgoing()) {
    const ssize_t result = ::send(socket_.native_handle(), outgoing_.data() + outgoingSent_,
                                  outgoing_.size() - outgoingSent_, MSG_NOSIGNAL);
    if (result >= 0) {
      outgoingSent_ += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(false, &TlsTransport::flush, &TlsTransport::writeWaiting_);
      return false;
    }
    end(Phase::failed, NetworkError{std::error_code(errno, std::generic_category()), "TLS write failed"});
    return false;
  }
  return true;
}

// ---- ending ----

void TlsTransport::cancel() {
  assertOnContext(queue_);
  if (ended()) return;
  if (phase_ == Phase::ready) {
    // Best effort close_notify; whatever the socket cannot take now is not waited for.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  end(Phase::cancelled, cancelledError());
}

void TlsTransport::abort(NetworkError error) {
  assertOnContext(queue_);
  end(Phase::failed, std::move(error));
}

void TlsTransport::end(Phase phase, NetworkError error) {
  if (ended()) return;
  phase_ = phase;
  endError_ = error;
  // What OpenSSL already wrote (an alert, close_notify, the end of a batch) goes out if the socket takes
  // it right now; nothing waits for it.
  if (hasOutgoing() && socket_.is_open()) {
    ::send(socket_.native_handle(), outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_,
           MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  base::Bytes().swap(outgoing_);
  outgoingSent_ = 0;
  // From here on OpenSSL is never touched again: its descriptor is closed and could be reused.
  if (socket_.is_open()) discardUnread(socket_.native_handle());
  asio::error_code ignored;
  socket_.close(ignored);
  if (started_) {
    reportState(phase == Phase::cancelled ? TransportState::cancelled : TransportState::failed,
                phase == Phase::cancelled ? std::nullopt : std::optional(error));
  }
  if (auto completion = std::exchange(handshakeCompletion_, nullptr)) {
    post([completion = std::move(completion), error] { completion(error); });
  }
  if (receive_) {
    post([completion = std::move(receive_->completion), error] { completion({}, false, error); });
    receive_.reset();
  }
  for (auto& pending : sends_) {
    post([completion = std::move(pending.completion), error] { completion(error); });
  }
  sends_.clear();
}

}  // namespace velorine::protocol
