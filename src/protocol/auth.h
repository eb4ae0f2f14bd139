#pragma once

#include <string_view>

#include "base/bytes.h"

namespace velorine::protocol {

// The bytes a phone's proof covers: the label, 0, the role ("hello" when `hello` is true, else "pair"), 0,
// the identifier's UTF-8 bytes, 0, then the challenge unchanged. No lengths, no padding.
base::Bytes authenticationTranscript(base::ByteView challenge, bool hello, std::string_view identifier);

// HMAC-SHA256 of `data` under `key` (32 bytes).
base::Bytes hmacSha256(base::ByteView key, base::ByteView data);

// Whether `proof` is the HMAC-SHA256 of `transcript` under `key`. A proof of the wrong length is refused
// before any comparison; the comparison itself takes the same time wherever the bytes differ.
bool verifyProof(base::ByteView key, base::ByteView transcript, base::ByteView proof);

}  // namespace velorine::protocol
