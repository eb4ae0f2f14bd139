#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace velorine::server {

// Where the host keeps its secrets: the desktop's Secret Service in the application, memory in tests and
// when no Secret Service is running. Every item is addressed by the service below and an account.
inline constexpr std::string_view kKeychainService = "dev.velorine";
// The registry of paired phones (compact JSON holding every key: a secret as a whole).
inline constexpr std::string_view kPairedDevicesAccount = "paired-devices";
// An item an older pairing scheme left behind; it is only ever deleted.
inline constexpr std::string_view kLegacyPairingKeyAccount = "pairing-key";

struct KeychainError {
  enum class Kind {
    unavailable,  // no Secret Service answers (no session bus, no keyring daemon)
    failed,       // the service answered with an error (locked collection, refused, broken item)
  };
  Kind kind = Kind::failed;
  // For the log. Never holds secret material.
  std::string description;
};

// The outcome of a read: the item's bytes, nothing when no such item exists, or an error. An error is not
// "no item": a caller that treated it so would write a fresh state over saved data.
using KeychainReadResult = base::Expected<std::optional<base::Bytes>, KeychainError>;

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  virtual KeychainReadResult read(std::string_view account) = 0;
  // Creates the item or replaces its bytes.
  virtual std::optional<KeychainError> write(std::string_view account, base::ByteView data) = 0;
  // Deletes the item; deleting an item that does not exist succeeds.
  virtual std::optional<KeychainError> remove(std::string_view account) = 0;
};

}  // namespace velorine::server
