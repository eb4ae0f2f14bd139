/*
 * Keeps each account's bytes in one map behind a mutex, shared by the KeychainStore overrides and
 * the test's own helpers. put and text pass by the scripted errors and the write count, so a test
 * can seed or inspect items while failures are switched on.
 */
#pragma once

// A keychain store that a test can make fail: it holds items in memory like the real one, counts writes,
// and fails reads or writes when told to.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/keychain_store.h"

namespace velorine::server::testing {

class ScriptedKeychainStore final : public KeychainStore {
 public:
  // An error stays in force for later calls until the test resets it.
  std::optional<KeychainError> readError;
  std::optional<KeychainError> writeError;

  KeychainReadResult read(std::string_view account) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (readError) return base::Unexpected{*readError};
    const auto it = items_.find(account);
    // A missing account is a successful read with no value, distinct from an error.
    if (it == items_.end()) return std::optional<base::Bytes>{};
    return std::optional<base::Bytes>{it->second};
  }

  std::optional<KeychainError> write(std::string_view account, base::ByteView data) override {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed attempts count too; they leave the stored item
    // unchanged.
    ++writes_;
    if (writeError) return writeError;
    items_.insert_or_assign(std::string(account), base::Bytes(data.begin(), data.end()));
    return std::nullopt;
  }

  std::optional<KeychainError> remove(std::string_view account) override {
    std::lock_guard lock(mutex_);
    // Removing an absent account succeeds, and writeError has no effect here.
    if (const auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return std::nullopt;
  }

  void put(std::string_view account, std::string_view text) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), base::toBytes(text));
  }
  std::optional<std::string> text(std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return std::string(base::asText(it->second));
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, base::Bytes, std::less<>> items_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace velorine::server::testing
