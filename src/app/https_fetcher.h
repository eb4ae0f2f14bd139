#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/update_feed.h"
#include "base/expected.h"

namespace velorine::app {

// Fetches the update feed.
class FeedFetcher {
 public:
  using Completion = std::function<void(base::Expected<std::string, UpdateError>)>;

  virtual ~FeedFetcher() = default;

  // Fetches the body at `url`. The completion runs once, on a thread of the fetcher's (callers hop to their
  // own queue), unless the fetcher is destroyed first: then it is dropped without being called.
  virtual void fetch(std::string url, Completion completion) = 0;
};

struct HttpsFetchOptions {
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  std::size_t maxBodySize = 64 * 1024;
  // PEM certificates trusted besides the system's store (a private feed, a test's server).
  std::optional<std::string> extraTrustedCertificates;
};

// A GET over HTTPS with OpenSSL on a queue of its own ("dev.velorine.updates"). The server's certificate
// is checked against the trusted roots and the address's host name (or IP address); anything else than a
// "200" answer within the size and time limits is an error. Redirects are not followed: the feed's address
// is a setting, and a feed that moved is told to the user as an error rather than fetched from elsewhere.
class HttpsFeedFetcher final : public FeedFetcher {
 public:
  explicit HttpsFeedFetcher(HttpsFetchOptions options = {});
  ~HttpsFeedFetcher() override;

  HttpsFeedFetcher(const HttpsFeedFetcher&) = delete;
  HttpsFeedFetcher& operator=(const HttpsFeedFetcher&) = delete;

  void fetch(std::string url, Completion completion) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The parts of an https:// address the fetcher uses. None for any other scheme, an address with user
// information, or a host or port out of form. `host` keeps no brackets around an IPv6 address.
struct HttpsAddress {
  std::string host;
  std::string port;    // "443" when the address has none
  std::string target;  // path and query, "/" when empty

  bool operator==(const HttpsAddress&) const = default;
};
std::optional<HttpsAddress> parseHttpsAddress(std::string_view url);

}  // namespace velorine::app
