#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace velorine::protocol {

// The bytes a phone's proof covers: the label, 0, the role ("hello" when `hello` is true, else "pair"), 0,
// the identifier's UTF-8 bytes, 0, then the challenge unchanged. No lengths, no padding.
base::Bytes authenticationTranscript(base::ByteView challenge, bool hello, std::string_view identifier);

// A cryptographic operation of this host that failed (OpenSSL out of memory or missing an algorithm): a
// fault of the host, never of the peer. The text is OpenSSL's, for the log; it holds no key material.
struct CryptoError {
  std::string text;
  bool operator==(const CryptoError&) const = default;
};

// HMAC-SHA256 of `data` under `key` (32 bytes).
base::Expected<base::Bytes, CryptoError> hmacSha256(base::ByteView key, base::ByteView data);

// The outcome of checking a proof: `valid` only for a proof that matched. When the HMAC itself could not
// be computed, `error` says why and the proof counts as not valid.
struct ProofCheck {
  bool valid = false;
  std::optional<CryptoError> error;
};

// Checks whether `proof` is the HMAC-SHA256 of `transcript` under `key`. A proof of the wrong length is
// refused before any comparison; the comparison itself takes the same time wherever the bytes differ.
ProofCheck verifyProof(base::ByteView key, base::ByteView transcript, base::ByteView proof);

}  // namespace velorine::protocol
