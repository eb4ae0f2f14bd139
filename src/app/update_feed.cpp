/*
 * Parses the update feed, verifies its Ed25519 signature with OpenSSL and compares versions.
 * parseSignedFeed checks the form of each field, rebuilds the signed message from the parsed
 * fields and returns a feed only if the signature matches. The same strict number parser serves
 * the form check and the comparison, so a feed that passed can always be ordered against a
 * well-formed version. Failures come back as values with a description in the interface language.
 */
#include "app/update_feed.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/base64.h"
#include "protocol/localization.h"

namespace velorine::app {

namespace {

// Part of the signed bytes: changing it makes every signature made with the old prefix fail.
constexpr std::string_view kMessagePrefix = "velorine-update-feed-v1\n";
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kMaxFieldSize = 2048;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Dotted decimal numbers: "1", "1.4", "10.0.2". Each number fits in 64 bits.
std::optional<std::vector<std::uint64_t>> numbers(std::string_view text) {
  std::vector<std::uint64_t> result;
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    // With no further dot, find gives npos and min turns it into the end of the text, so the last
    // part is handled like the others. "1.4" yields 1 and 4; "1." leaves an empty part and is
    // refused.
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), isDigit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports a number beyond 64 bits as an error, so it is refused rather than
    // wrapped.
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    result.push_back(value);
    if (dot == text.size()) return result;
    start = dot + 1;
  }
}

// Printable ASCII without spaces: an address the browser is given as it is, and nothing a terminal or a
// label could be fooled by.
bool isPlainAddress(std::string_view text) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below the
  // space, as positive ones above 0x7f.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

UpdateError malformed(std::string description) {
  return {UpdateError::Code::malformedFeed,
          protocol::interfaceText("The update feed is not valid: %@", {std::move(description)})};
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool verifyEd25519(base::ByteView publicKey, std::string_view message, base::ByteView signature) {
  // The sizes are checked first because both come from decoded text and may have any length.
  if (publicKey.size() != kUpdateKeySize || signature.size() != kEd25519SignatureSize) return false;
  const std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  const std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  if (!key || !context) return false;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes the whole
  // message in one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as failure.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::string signedFeedMessage(const UpdateFeed& feed) {
  std::string message(kMessagePrefix);
  // The order and the separators must match what the signer used; no line break follows the last
  // field.
  message.append(feed.version).append("\n").append(feed.build).append("\n").append(feed.downloadPage);
  return message;
}

base::Expected<UpdateFeed, UpdateError> parseSignedFeed(std::string_view body, base::ByteView publicKey) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // next test.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return base::Unexpected{malformed(protocol::interfaceText("not a JSON object"))};

  // A missing field, one that is not a string and one over the size limit all give none, so they
  // share one error message.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    const auto found = document.find(name);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    std::string value = found->get<std::string>();
    if (value.size() > kMaxFieldSize) return std::nullopt;
    return value;
  };
  const auto version = text("version");
  const auto build = text("build");
  const auto page = text("downloadPage");
  const auto signature = text("signature");
  if (!version || !numbers(*version)) return base::Unexpected{malformed(protocol::interfaceText("\"version\" is missing or not a version"))};
  // numbers() also accepts dotted text, so a build such as "3.1" has to be refused by the search
  // for a dot.
  if (!build || !numbers(*build) || build->find('.') != std::string::npos) {
    return base::Unexpected{malformed(protocol::interfaceText("\"build\" is missing or not a number"))};
  }
  if (!page || !page->starts_with("https://") || page->size() == 8 || !isPlainAddress(*page)) {
    return base::Unexpected{malformed(protocol::interfaceText("\"downloadPage\" is missing or not an https address"))};
  }
  if (!signature) return base::Unexpected{malformed(protocol::interfaceText("\"signature\" is missing"))};

  UpdateFeed feed{*version, *build, *page};
  const auto signatureBytes = base::base64Decode(*signature);
  // The message is built from the three parsed fields, not the raw body, so spacing and key order
  // in the JSON do not matter, and other keys are neither signed nor used.
  if (!signatureBytes || !verifyEd25519(publicKey, signedFeedMessage(feed), *signatureBytes)) {
    return base::Unexpected{
        UpdateError{UpdateError::Code::badSignature,
                    protocol::interfaceText("The update feed's signature is not valid; the feed was ignored.")}};
  }
  return feed;
}

std::string versionString(const AppVersion& version) {
  return version.version.value_or("?") + " (" + version.build.value_or("?") + ")";
}

std::optional<std::strong_ordering> compareVersions(std::string_view versionA, std::string_view buildA,
                                                    std::string_view versionB, std::string_view buildB) {
  auto a = numbers(versionA);
  auto b = numbers(versionB);
  const auto a2 = numbers(buildA);
  const auto b2 = numbers(buildB);
  // A build must be a single number, since only its first component is compared below.
  if (!a || !b || !a2 || !b2 || a2->size() != 1 || b2->size() != 1) return std::nullopt;
  // Trailing zeros do not make a version later: "1.4" and "1.4.0" are the same release.
  const std::size_t length = std::max(a->size(), b->size());
  a->resize(length, 0);
  b->resize(length, 0);
  // Vectors compare from the first component on. For 1.4 (27) against 1.4.0 (31), padding makes
  // the versions equal and 27 against 31 decides: less.
  if (const auto order = *a <=> *b; order != 0) return order;
  return a2->front() <=> b2->front();
}

bool isNewerThan(const UpdateFeed& feed, const AppVersion& current) {
  if (!current.version || !current.build) return false;
  const auto order = compareVersions(feed.version, feed.build, *current.version, *current.build);
  // An equal version is not newer, and a pair that cannot be compared counts as not newer either.
  return order && *order == std::strong_ordering::greater;
}

}  // namespace velorine::app
