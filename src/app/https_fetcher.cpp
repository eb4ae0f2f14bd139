/*
 * Fetches a document with a single HTTP/1.0 GET over TLS and hands its body, or an UpdateError, to
 * a completion. The public call posts a job to the object's own queue, which parses the address,
 * builds a TLS context and starts a Fetch on that queue's io_context. From there control goes
 * through resolve, connect, handshake, write and repeated reads, with the handler of one step
 * starting the next. A started Fetch ends in finish(), whose done_ flag lets the completion run
 * once. A bad address or an unusable TLS context is reported before any Fetch exists.
 */
#include "app/https_fetcher.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <string>
#include <utility>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/serial_queue.h"
#include "protocol/localization.h"

namespace velorine::app {

namespace {

// Allowance for the status line and headers, added to the body limit while reading. It bounds the
// sum, not the header alone.
constexpr std::size_t kMaxHeaderSize = 16 * 1024;

UpdateError networkError(std::string description) {
  return {UpdateError::Code::network,
          protocol::interfaceText("Could not fetch the update feed: %@", {std::move(description)})};
}

// The same for a reason of ours: an interface text, with the system's words where it has a placeholder.
UpdateError networkFailure(const char* key, std::initializer_list<std::string> values = {}) {
  return networkError(protocol::interfaceText(key, values));
}

// from_chars takes no sign or space for an unsigned value, and the end check refuses trailing text
// such as "443x". "70000" parses but fails the range test.
bool isPortText(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc{} && end == text.data() + text.size() && value > 0 && value < 65536;
}

// The body of an HTTP/1.0 answer, or why there is none.
base::Expected<std::string, UpdateError> responseBody(const std::string& response) {
  // The head stops before the blank line, so its last header has no line end. Each header still
  // follows a "\r\n", which is why the searches below start with one: they match a name at the
  // start of a line, not inside a value.
  const std::size_t headerEnd = response.find("\r\n\r\n");
  if (headerEnd == std::string::npos) return base::Unexpected{networkFailure("the server's answer was cut short")};
  const std::string_view head(response.data(), headerEnd);
  // With no headers at all find() gives npos, and min turns that into the whole head.
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is the shortest form accepted: 8 characters of version, a space at index 8 and
  // three digits at 9 to 11. The size test comes first so that index 8 exists.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') {
    return base::Unexpected{networkFailure("the server did not answer in HTTP")};
  }
  const std::string_view status = statusLine.substr(9, 3);
  // Redirects are not followed, so a 301 ends here as an error too. The message gets the code and
  // the phrase, for example "404 Not Found".
  if (status != "200") {
    return base::Unexpected{networkFailure("the server answered %@", {std::string(statusLine.substr(9))})};
  }

  std::string body = response.substr(headerEnd + 4);
  // Header names are matched without regard to case.
  std::string lowerHead(head);
  std::transform(lowerHead.begin(), lowerHead.end(), lowerHead.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // A chunked body would still have its chunk sizes mixed into the text, and nothing here decodes
  // them.
  if (lowerHead.find("\r\ntransfer-encoding:") != std::string::npos) {
    return base::Unexpected{networkFailure("the server sent an encoded body to an HTTP/1.0 request")};
  }
  if (const std::size_t at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:".
    std::size_t start = at + 17;
    while (start < lowerHead.size() && lowerHead[start] == ' ') ++start;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(lowerHead.data() + start, lowerHead.data() + lowerHead.size(), length);
    // The length must match exactly: a header saying 500 with 320 bytes received is a cut answer,
    // and surplus bytes are refused as well. Without the header, whatever came before the close is
    // taken as the body.
    if (error != std::errc{} || length != body.size()) {
      return base::Unexpected{networkFailure("the server's answer was cut short")};
    }
  }
  return body;
}

}  // namespace

std::optional<HttpsAddress> parseHttpsAddress(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return std::nullopt;
  if (!std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); })) {
    return std::nullopt;
  }
  // Refuses spaces, control characters and bytes outside ASCII. The target is later pasted into
  // the request line, where a space or line break would change the request's structure.
  if (std::any_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c >= 0x7f; })) return std::nullopt;
  url.remove_prefix(kScheme.size());
  // A fragment is for the client and is not sent to a server.
  url = url.substr(0, url.find('#'));
  const std::size_t pathStart = std::min(url.find_first_of("/?"), url.size());
  const std::string_view authority = url.substr(0, pathStart);
  HttpsAddress address;
  address.target = pathStart == url.size() ? "/" : std::string(url.substr(pathStart));
  // A query directly after the host still needs a path in the request line.
  if (address.target.front() == '?') address.target.insert(0, "/");
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address contains colons itself, so the brackets mark where it ends: "[::1]:8443" gives
  // host "::1" and port "8443". The brackets are dropped here and put back for the Host header.
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    std::error_code error;
    // Parsed for validation; the text itself is what is kept.
    asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon. In "a:1:2" the port becomes "1:2", which isPortText refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || (!port.empty() && !isPortText(port))) return std::nullopt;
  if (authority.front() != '[' && !std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  address.host = std::string(host);
  address.port = port.empty() ? "443" : std::string(port);
  return address;
}

struct HttpsFeedFetcher::State {
  explicit State(HttpsFetchOptions fetchOptions) : options(std::move(fetchOptions)) {}

  HttpsFetchOptions options;
  // Declared after the options and so destroyed before them; jobs on this queue read the options
  // through a raw State pointer.
  base::SerialQueue queue{"dev.velorine.updates"};
};

namespace {

// One fetch, alive through the handlers that hold it.
class Fetch : public std::enable_shared_from_this<Fetch> {
 public:
  Fetch(asio::io_context& context, std::shared_ptr<asio::ssl::context> tls, HttpsAddress address,
        const HttpsFetchOptions& options, FeedFetcher::Completion completion)
      : tls_(std::move(tls)),
        resolver_(context),
        stream_(context, *tls_),
        timer_(context),
        address_(std::move(address)),
        maxBody_(options.maxBodySize),
        completion_(std::move(completion)) {
    // The time starts at construction and covers the whole fetch, not a single step.
    timer_.expires_after(options.timeout);
  }

  // Needs an object already owned by a shared_ptr, because the handlers take shared_from_this().
  void start() {
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      // Cancelling the timer in finish() also calls this handler, but with an error, so it is not
      // taken for a timeout.
      if (!error) self->fail(protocol::interfaceText("the server did not answer in time"));
    });
    SSL* ssl = stream_.native_handle();
    std::error_code notAnAddress;
    const asio::ip::address ip = asio::ip::make_address(address_.host, notAnAddress);
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
    // verify_peer checks the certificate chain but not whom it was issued to, so the expected name
    // or address must be set before the handshake. A name is also sent as SNI; an IP address is
    // not, since SNI carries host names.
    const bool named = notAnAddress ? SSL_set_tlsext_host_name(ssl, address_.host.c_str()) == 1 &&
                                          X509_VERIFY_PARAM_set1_host(parameters, address_.host.c_str(), 0) == 1
                                    : X509_VERIFY_PARAM_set1_ip_asc(parameters, ip.to_string().c_str()) == 1;
    if (!named) return fail(protocol::interfaceText("the host name could not be set up for checking"));
    resolver_.async_resolve(address_.host, address_.port,
                            [self = shared_from_this()](const std::error_code& error, const auto& results) {
                              if (error) return self->fail("the server's name could not be found (%@)", error);
                              self->connect(results);
                            });
  }

 private:
  void connect(const asio::ip::tcp::resolver::results_type& results) {
    // finish() may have run while this step's successful handler was already queued. Going on
    // would open the closed socket again, so the later steps make the same check.
    if (done_) return;
    // Tries the resolved endpoints in turn until one accepts.
    asio::async_connect(stream_.lowest_layer(), results,
                        [self = shared_from_this()](const std::error_code& error, const auto&) {
                          if (error) return self->fail("no connection (%@)", error);
                          self->handshake();
                        });
  }

  void handshake() {
    if (done_) return;
    stream_.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const std::error_code& error) {
      if (error) return self->fail("the secure connection failed (%@)", error);
      self->sendRequest();
    });
  }

  void sendRequest() {
    if (done_) return;
    // The parser lets a colon into the host only from the bracketed form, so a colon means IPv6.
    const bool ipv6 = address_.host.find(':') != std::string::npos;
    // Kept in a member because async_write reads the buffer after this method has returned.
    // HTTP/1.0 with "Connection: close" lets the end of the stream mark the end of the body.
    request_ = "GET " + address_.target + " HTTP/1.0\r\nHost: " + (ipv6 ? "[" + address_.host + "]" : address_.host) +
               (address_.port == "443" ? "" : ":" + address_.port) +
               "\r\nAccept: application/json\r\nUser-Agent: velorine-host\r\nConnection: close\r\n\r\n";
    asio::async_write(stream_, asio::buffer(request_), [self = shared_from_this()](const std::error_code& error, std::size_t) {
      if (error) return self->fail("the request could not be sent (%@)", error);
      self->readMore();
    });
  }

  void readMore() {
    if (done_) return;
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
      self->onRead(error, n);
    });
  }

  void onRead(const std::error_code& error, std::size_t n) {
    if (done_) return;
    // Appended before the error is looked at, so bytes delivered along with an error are kept.
    response_.append(chunk_.data(), n);
    // Checked after each read, so the buffer passes the limit by at most one chunk before the
    // fetch fails.
    if (response_.size() > maxBody_ + kMaxHeaderSize) return fail(protocol::interfaceText("the answer is larger than an update feed can be"));
    if (!error) return readMore();
    // A server that closes without TLS's closing message is common; Content-Length tells a cut answer.
    if (error != asio::error::eof && error != asio::ssl::error::stream_truncated) {
      return fail("the connection failed (%@)", error);
    }
    auto body = responseBody(response_);
    // The running limit includes the header allowance: with a 1 KiB header, a body 15 KiB over its
    // limit gets this far.
    if (body && body->size() > maxBody_) {
      return fail(protocol::interfaceText("the answer is larger than an update feed can be"));
    }
    finish(std::move(body));
  }

  // A reason of ours with the system's words for `error` in it.
  void fail(const char* key, const std::error_code& error) { fail(protocol::interfaceText(key, {error.message()})); }
  void fail(std::string description) { finish(base::Unexpected{networkError(std::move(description))}); }

  // The one exit of a started fetch. Closing the socket makes pending operations end with an
  // error; their handlers come back through fail() and stop at done_.
  void finish(base::Expected<std::string, UpdateError> result) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    resolver_.cancel();
    std::error_code ignored;
    stream_.lowest_layer().close(ignored);
    // Moved out so that what the completion captured is released when this call returns, even if
    // cancelled handlers still hold the Fetch.
    auto completion = std::move(completion_);
    completion(std::move(result));
  }

  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::resolver resolver_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  asio::steady_timer timer_;
  HttpsAddress address_;
  std::size_t maxBody_;
  FeedFetcher::Completion completion_;
  std::string request_;
  std::string response_;
  std::array<char, 16 * 1024> chunk_{};
  bool done_ = false;
};

// Returns null, with `problem` set, when the extra certificates cannot be read. An unreadable
// system store sets `problem` but still yields a context, and the caller reads the text only on
// null.
std::shared_ptr<asio::ssl::context> makeClientContext(const HttpsFetchOptions& options, std::string& problem) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  std::error_code error;
  context->set_default_verify_paths(error);
  if (error) problem = protocol::interfaceText("the system's trusted certificates could not be read");
  if (options.extraTrustedCertificates) {
    // Adds to the system's certificates rather than replacing them.
    context->add_certificate_authority(asio::buffer(*options.extraTrustedCertificates), error);
    if (error) {
      problem = protocol::interfaceText("the extra trusted certificates could not be read");
      return nullptr;
    }
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

}  // namespace

HttpsFeedFetcher::HttpsFeedFetcher(HttpsFetchOptions options) : state_(std::make_unique<State>(std::move(options))) {}

HttpsFeedFetcher::~HttpsFeedFetcher() = default;

// Returns without waiting for the network. The completion runs from this object's queue, not on
// the caller's executor, so a caller bound to another one has to hop there itself.
void HttpsFeedFetcher::fetch(std::string url, Completion completion) {
  state_->queue.post([state = state_.get(), url = std::move(url), completion = std::move(completion)]() mutable {
    auto address = parseHttpsAddress(url);
    if (!address) {
      return completion(base::Unexpected{
          UpdateError{UpdateError::Code::notConfigured,
                      protocol::interfaceText("The update feed's address is not an https address.")}});
    }
    std::string problem;
    // Built anew for each fetch, so the certificate stores are read again each time.
    auto tls = makeClientContext(state->options, problem);
    if (!tls) return completion(base::Unexpected{networkError(problem)});
    // No owner is kept here: the pending handlers hold the Fetch, and it goes away with the last
    // of them.
    std::make_shared<Fetch>(state->queue.context(), std::move(tls), std::move(*address), state->options,
                            std::move(completion))
        ->start();
  });
}

}  // namespace velorine::app
