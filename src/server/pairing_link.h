#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "protocol/host_info.h"

namespace velorine::server {

// Everything a phone needs to reach this host and pair with it. The host fills macID, name, hosts, port,
// key and pairingID; the other fields belong to the phone's copy of the record. The record's only
// serialised form is its link: it is never written as JSON, stored or sent in a message.
struct PairingInfo {
  std::string macID;               // the host's identifier (an upper-case UUID made once), the record's identity
  std::string name;                // the computer's name as the user sees it
  std::vector<std::string> hosts;  // IPv4 addresses, most preferred first
  std::uint16_t port = 0;
  base::Bytes key;                       // the current pairing key
  std::optional<std::string> pairingID;  // the current pairing code's identifier
  std::optional<std::string> deviceID;
  std::optional<base::Bytes> deviceKey;
  std::optional<std::vector<protocol::WakeTarget>> wakeTargets;
  std::optional<bool> wakeForNetwork;
  std::optional<base::Date> lastConnected;

  // velorine://pair?v=8&id=..&n=..&p=..[&h=..]*[&i=..]&k=..  The link holds the pairing key: it is shown
  // as a QR code and copied on request, and must never be written to a log.
  std::string link() const;

  bool operator==(const PairingInfo&) const = default;
};

inline constexpr std::string_view kPairingLinkScheme = "velorine";
inline constexpr std::string_view kPairingLinkHost = "pair";

// Percent-encodes a query item's name or value: every byte outside the unreserved characters of RFC 3986
// (A-Z a-z 0-9 - . _ ~) becomes %XX with upper-case hex. Besides what a query cannot hold at all (space,
// "#", non-ASCII), this escapes "&" and "=", which would split the item, and "+", which form decoders read
// as a space.
std::string percentEncodeQueryComponent(std::string_view text);

}  // namespace velorine::server
