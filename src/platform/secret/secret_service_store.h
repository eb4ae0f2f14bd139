#pragma once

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
// A call can wait for as long as the desktop's password prompt stays open. A program that is quitting calls
// `cancelPending` from any thread: the call waiting ends at once, and so does every later one, with an
// `unavailable` error.
class SecretServiceStore final : public server::KeychainStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(server::kKeychainService));
  ~SecretServiceStore() override;

  server::KeychainReadResult read(std::string_view account) override;
  std::optional<server::KeychainError> write(std::string_view account, base::ByteView data) override;
  std::optional<server::KeychainError> remove(std::string_view account) override;

  // Any thread. Ends the call in progress, if any, and makes every later call fail at once.
  void cancelPending();

 private:
  struct CancellableDeleter {
    void operator()(_GCancellable* cancellable) const;
  };
  std::string service_;
  std::unique_ptr<_GCancellable, CancellableDeleter> cancellable_;
};

}  // namespace velorine::platform
