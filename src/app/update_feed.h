#pragma once

// The signed feed that announces new versions of the host, and how a version compares with ours.
//
// The feed is a small JSON object:
//   {"version": "1.5", "build": "31", "downloadPage": "https://...", "signature": "<Base64>"}
// The signature is Ed25519 over `signedFeedMessage`, made with the release key whose public half is built
// into the program (a setting may replace it). Nothing in the feed is acted on before it is verified, and
// the only thing the program ever does with it is tell the user and open the download page in the browser.

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace velorine::app {

// The size of an Ed25519 public key, the form of the release key.
inline constexpr std::size_t kUpdateKeySize = 32;

struct UpdateError {
  enum class Code {
    notConfigured,  // the feed's address or key setting is unusable
    network,        // no answer: name lookup, connection, TLS, HTTP status, size or time limit
    malformedFeed,  // an answer that is not a feed
    badSignature,   // a feed the release key did not sign
  };
  Code code;
  std::string description;  // for the log and the user
};

struct UpdateFeed {
  std::string version;       // dotted decimal numbers, "1.5"
  std::string build;         // decimal digits, "31"
  std::string downloadPage;  // an https:// address

  bool operator==(const UpdateFeed&) const = default;
};

// The bytes the feed's signature covers: a fixed prefix and the three fields, one per line. The fields
// can hold no line break, so no two feeds share a message.
std::string signedFeedMessage(const UpdateFeed& feed);

// Parses the feed and checks its signature with the 32-byte Ed25519 public key. Each field is checked
// before the signature: a feed with a field out of form is malformed even when signed.
base::Expected<UpdateFeed, UpdateError> parseSignedFeed(std::string_view body, base::ByteView publicKey);

// The version of this build of the program.
struct AppVersion {
  std::optional<std::string> version;
  std::optional<std::string> build;
};

// The version for display: "1.4 (27)"; a missing part reads "?".
std::string versionString(const AppVersion& version);

// Orders (version, build) pairs numerically, component by component ("1.10" after "1.9", "1.4" equal to
// "1.4.0"), the build deciding between equal versions. None when either side is not in form.
std::optional<std::strong_ordering> compareVersions(std::string_view versionA, std::string_view buildA,
                                                    std::string_view versionB, std::string_view buildB);

// True when the feed names a later version than `current`; false when either is not in form.
bool isNewerThan(const UpdateFeed& feed, const AppVersion& current);

}  // namespace velorine::app
