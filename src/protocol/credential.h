#pragma once

#include <string>

#include "base/bytes.h"

namespace velorine::protocol {

// One pre-shared key the listener offers: the identity the phone names in its TLS handshake (sent as its
// UTF-8 bytes) and the secret that goes with it. The device registry lists the current pairing code's
// credential first, then one per paired phone.
struct Credential {
  std::string identity;
  base::Bytes key;

  bool operator==(const Credential&) const = default;
};

}  // namespace velorine::protocol
