#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/keychain_store.h"

struct _GCancellable;  // GLib's; its header stays out of ours

namespace velorine::platform {

// The desktop's Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...) through libsecret. Each
// item carries the attributes "service" and "account" and lives in the default collection.
//
// Every call is synchronous D-Bus traffic: call it off the GUI thread. There is no plaintext fallback; when
// no Secret Service answers, every call reports KeychainError::Kind::unavailable. Reading an item in a
// locked collection asks the desktop to unlock it; when that is refused the read fails (it is not "no item").
//
// A call can wait on the desktop's password prompt, and one that a restarted, locked daemon puts up where
// nobody sees it never ends; nor does libsecret always let go when such a wait is cancelled. So each call runs
// on a thread of its own and the caller waits at most `callLimit` for it: past that it answers `unavailable`
// and the call is left to finish (or not) by itself, holding nothing of the store's. A program that is
// quitting calls `cancelPending` from any thread: the call waiting ends at once, and so does every later one,
// with an `unavailable` error.
class SecretServiceStore final : public server::KeychainStore {
 public:
  // Long enough to type a password into the desktop's prompt.
  static constexpr std::chrono::milliseconds kDefaultCallLimit{30'000};

  explicit SecretServiceStore(std::string service = std::string(server::kKeychainService),
                              std::chrono::milliseconds callLimit = kDefaultCallLimit);
  ~SecretServiceStore() override;

  SecretServiceStore(const SecretServiceStore&) = delete;
  SecretServiceStore& operator=(const SecretServiceStore&) = delete;

  server::KeychainReadResult read(std::string_view account) override;
  std::optional<server::KeychainError> write(std::string_view account, base::ByteView data) override;
  std::optional<server::KeychainError> remove(std::string_view account) override;

  // Any thread. Ends the call in progress, if any, and makes every later call fail at once.
  void cancelPending();

 private:
  struct Gate;
  template <class Result>
  Result bounded(const std::string& what, std::function<Result(_GCancellable*)> call);

  std::string service_;
  std::chrono::milliseconds callLimit_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace velorine::platform
