/*
 * Each call holds the mutex from start to finish and copies bytes in or out, so callers never
 * refer to the map's own storage.
 */
#include "server/memory_keychain_store.h"

namespace velorine::server {

KeychainReadResult MemoryKeychainStore::read(std::string_view account) {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(account);
  // An absent account gives an empty optional, while an item stored with zero bytes gives one
  // holding empty bytes.
  if (it == items_.end()) return std::optional<base::Bytes>{};
  return std::optional<base::Bytes>{it->second};
}

std::optional<KeychainError> MemoryKeychainStore::write(std::string_view account, base::ByteView data) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(account), base::Bytes(data.begin(), data.end()));
  return std::nullopt;
}

std::optional<KeychainError> MemoryKeychainStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return std::nullopt;
}

}  // namespace velorine::server
