#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "server/keychain_store.h"

namespace velorine::server {

// Keeps items in memory for the life of the object. The registry falls back to one when the keychain
// cannot be read, so that a run without a Secret Service still works (and forgets its pairings at exit).
class MemoryKeychainStore final : public KeychainStore {
 public:
  KeychainReadResult read(std::string_view account) override;
  std::optional<KeychainError> write(std::string_view account, base::ByteView data) override;
  std::optional<KeychainError> remove(std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::string, base::Bytes, std::less<>> items_;
};

}  // namespace velorine::server
