#pragma once

// The phone's side of pairing and of saying hello, for every test and benchmark that needs a paired phone:
// the proofs it computes, a phone paired directly with the registry as an earlier session would have left
// it, and its hello messages. Header-only; the includer links velorine_server.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "protocol/auth.h"
#include "protocol/client_message.h"
#include "protocol/constants.h"
#include "server/device_registry.h"

namespace velorine::testing {

// What a phone sends with `pair`: the one-time pairing key over the pairing transcript of `challenge`.
inline base::Bytes pairProof(base::ByteView pairingKey, base::ByteView challenge, std::string_view pairingID) {
  return protocol::hmacSha256(pairingKey, protocol::authenticationTranscript(challenge, false, pairingID)).value();
}

// What a paired phone sends with `hello` and `shareHello`: its key over the hello transcript of `challenge`.
inline base::Bytes helloProof(base::ByteView deviceKey, base::ByteView challenge, std::string_view deviceID) {
  return protocol::hmacSha256(deviceKey, protocol::authenticationTranscript(challenge, true, deviceID)).value();
}
inline base::Bytes helloProof(const server::DeviceRegistry::Device& device, base::ByteView challenge) {
  return helloProof(device.key, challenge, device.id);
}

// A phone paired directly with the registry over the current one-time code, as an earlier session would
// have left it (the registry then offers a new code).
inline server::DeviceRegistry::Device pairDirectly(server::DeviceRegistry& registry, const std::string& name,
                                                   const base::Bytes& challenge = base::Bytes(32, 0x42)) {
  const auto code = registry.pairingCode();
  return registry.pair(name, code.id, pairProof(code.key, challenge, code.id), challenge).value();
}

// The messages a paired phone sends to become the client, or an auxiliary connection, on a connection that
// was given `challenge`.
inline protocol::client::Hello helloMessage(const server::DeviceRegistry::Device& device, base::ByteView challenge,
                                            std::int64_t version = protocol::kProtocolVersion) {
  return {version, device.name, device.id, helloProof(device, challenge)};
}
inline protocol::client::ShareHello shareHelloMessage(const server::DeviceRegistry::Device& device,
                                                      base::ByteView challenge) {
  return {protocol::kProtocolVersion, device.id, helloProof(device, challenge)};
}

}  // namespace velorine::testing
