#pragma once

// Values the phone and the host must agree on. Each lives here once; everything else refers to these names.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velorine::protocol {

// The TCP port the host listens on unless told otherwise.
inline constexpr std::uint16_t kDefaultPort = 51700;
// The protocol version the phone announces in `hello` and `shareHello`, and the host in its TXT record.
inline constexpr int kProtocolVersion = 8;
// The DNS-SD service type the host advertises.
inline constexpr std::string_view kServiceType = "_velorine._tcp";

// Frame header: a 4-byte big-endian length L that counts the kind byte plus the payload.
inline constexpr std::size_t kFrameHeaderLength = 4;
// The largest L a reader accepts (0x1000000). L = 0 is refused as well.
inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;

// The fixed ASCII label that opens every authentication transcript; it names the scheme and its version,
// and the phone app uses the same 17 bytes.
inline constexpr std::string_view kAuthenticationLabel = "velorine-auth-v08";
static_assert(kAuthenticationLabel.size() == 17);

// Sizes of the random values that the host makes: connection challenges, pairing and device keys.
inline constexpr std::size_t kChallengeLength = 32;
inline constexpr std::size_t kKeyLength = 32;
// HMAC-SHA256 output.
inline constexpr std::size_t kProofLength = 32;

// TCP behaviour of every accepted connection: a peer that vanishes is noticed after 5 + 2 * 3 s of silence,
// and a connection that has not finished its TLS handshake 6 s after it was accepted is dropped.
inline constexpr std::chrono::seconds kKeepAliveIdle{5};
inline constexpr std::chrono::seconds kKeepAliveInterval{2};
inline constexpr int kKeepAliveCount = 3;
inline constexpr std::chrono::seconds kHandshakeTimeout{6};

}  // namespace velorine::protocol
