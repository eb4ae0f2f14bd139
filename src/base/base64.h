#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velorine::base {

// Standard Base64 (RFC 4648 section 4), padded with '=' to a multiple of four characters, no line breaks.
std::string base64Encode(ByteView data);
// Accepts exactly that form: characters of the standard alphabet, length a multiple of four, at most two
// '=' and only at the end. Anything else (whitespace, URL-safe letters, missing padding) is refused.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5) without padding, as used inside links.
std::string base64UrlEncode(ByteView data);
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace velorine::base
