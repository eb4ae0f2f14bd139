/*
 * Builds the bytes a proof covers, and checks a received proof by computing the HMAC of such bytes
 * afresh and comparing the two. verifyProof takes the transcript ready-made and gets the expected
 * value from hmacSha256, whose error it hands on in its result. Nothing is kept between calls.
 */
#include "protocol/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <string>

#include "protocol/constants.h"
#include "protocol/tls_handles.h"

namespace velorine::protocol {
namespace {

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

}  // namespace

base::Bytes authenticationTranscript(base::ByteView challenge, bool hello, std::string_view identifier) {
  std::string text;
  // The 8 is three zero bytes plus five for "hello"; with "pair" one reserved byte stays unused.
  text.reserve(kAuthenticationLabel.size() + 8 + identifier.size());
  text.append(kAuthenticationLabel);
  text.push_back('\0');
  text.append(hello ? "hello" : "pair");
  text.push_back('\0');
  text.append(identifier);
  text.push_back('\0');
  base::Bytes transcript = base::toBytes(text);
  transcript.insert(transcript.end(), challenge.begin(), challenge.end());
  return transcript;
}

base::Expected<base::Bytes, CryptoError> hmacSha256(base::ByteView key, base::ByteView data) {
  // Called with a phone's proof on the server queue: a failure is answered, never thrown.
  auto failure = [](std::string what) {
    const auto details = tls::drainErrors();
    if (!details.empty()) what += ": " + details;
    return base::Unexpected{CryptoError{std::move(what)}};
  };
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return failure("HMAC is not available");
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) return failure("cannot create an HMAC context");
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the string itself. The parameter only points at digest, so that
  // array must live until EVP_MAC_init has read it.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  // EVP_MAC_init refuses a null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const unsigned char* keyData = key.empty() ? &kNoKey : key.data();
  base::Bytes out(kProofLength);
  std::size_t written = 0;
  // The steps run in this order and stop at the first failure. Checking written ensures that all
  // kProofLength bytes of out were filled.
  if (EVP_MAC_init(context.get(), keyData, key.size(), params) != 1 ||
      EVP_MAC_update(context.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1 || written != kProofLength) {
    return failure("HMAC-SHA256 failed");
  }
  return out;
}

ProofCheck verifyProof(base::ByteView key, base::ByteView transcript, base::ByteView proof) {
  if (proof.size() != kProofLength) return {};
  auto expected = hmacSha256(key, transcript);
  if (!expected) return {false, expected.error()};
  // Both buffers hold kProofLength bytes here: proof was measured above, and hmacSha256 succeeds
  // only with that length.
  return {CRYPTO_memcmp(expected->data(), proof.data(), kProofLength) == 0, std::nullopt};
}

}  // namespace velorine::protocol
