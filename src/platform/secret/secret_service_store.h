#pragma once

#include <string>
#include <string_view>

#include "server/keychain_store.h"

namespace velorine::platform {

// The desktop's Secret Service (gnome-keyring, KWallet's bridge, KeePassXC ...) through libsecret. Each
// item carries the attributes "service" and "account" and lives in the default collection.
//
// Every call is synchronous D-Bus traffic: call it off the GUI thread. There is no plaintext fallback; when
// no Secret Service answers, every call reports KeychainError::Kind::unavailable. Reading an item in a
// locked collection asks the desktop to unlock it; when that is refused the read fails (it is not "no item").
class SecretServiceStore final : public server::KeychainStore {
 public:
  explicit SecretServiceStore(std::string service = std::string(server::kKeychainService));

  server::KeychainReadResult read(std::string_view account) override;
  std::optional<server::KeychainError> write(std::string_view account, base::ByteView data) override;
  std::optional<server::KeychainError> remove(std::string_view account) override;

 private:
  std::string service_;
};

}  // namespace velorine::platform
