#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/executor.h"
#include "protocol/auth.h"
#include "protocol/coding.h"
#include "protocol/credential.h"
#include "server/memory_keychain_store.h"  // the store it falls back to, and the one tests give it

namespace velorine::server {

// 32 bytes from the system's secure random generator: pairing codes, device keys, connection challenges.
// If the generator fails the process stops; nothing is ever made from unfilled bytes.
base::Bytes randomKeyBytes();

// A fresh identifier: the prefix, then 16 characters from A-Z a-z 0-9 "-" "_" (12 random bytes).
std::string makeIdentifier(std::string_view prefix);

inline constexpr std::string_view kPairingIdentifierPrefix = "pair-";
inline constexpr std::string_view kDeviceIdentifierPrefix = "dev-";

// Deletes the item an older pairing scheme kept; the application does it at every start. The outcome is
// of no interest: the item is normally long gone.
void deleteLegacyPairingItem(KeychainStore& store);

// The phones this host trusts and the current one-time pairing code. It is the single source of the
// listener's pre-shared keys, verifies pairing and hello proofs, keeps itself in the keychain and
// announces every change through the change handler.
//
// Every operation may be called from any thread. One mutex guards the state for the whole of each
// operation, including the keychain write or the queueing of it on the writer, so two changes never
// interleave or reach the keychain out of order. The change handler runs after the mutex is released, on
// the thread that made the change, so it may call the registry again; the log handler runs there too, or on
// the writer for a write that failed there.
class DeviceRegistry {
 public:
  struct Device {
    std::string id;  // "dev-" and 16 characters
    std::string name;  // as the phone sent it when it paired
    base::Bytes key;  // 32 bytes, shared with that phone only
    base::Date pairedAt;

    bool operator==(const Device&) const = default;

    static constexpr auto kFields =
        std::make_tuple(protocol::field("id", &Device::id), protocol::field("name", &Device::name),
                        protocol::field("key", &Device::key), protocol::field("pairedAt", &Device::pairedAt));
  };

  struct PairingCode {
    std::string id;  // "pair-" and 16 characters
    base::Bytes key;  // 32 bytes

    bool operator==(const PairingCode&) const = default;
  };

  using ChangeHandler = std::function<void()>;
  // Told once whether the keychain holds a new pairing: true when a write with the device in it has landed,
  // false when the device was removed before any did. On the writer's thread (on the pairing's own thread
  // without a writer), after the registry's lock is released.
  using SavedHandler = std::function<void(bool saved)>;
  // Plain English lines for the event log; they never hold key material.
  using LogHandler = std::function<void(const std::string&)>;
  using Clock = std::function<base::Date()>;

  struct Options {
    LogHandler log;
    Clock clock;  // the time a pairing is recorded with; base::Date::now when unset
    // Where the keychain writes run, one after another in the order of the changes. A Secret Service write
    // can wait on the desktop (an unlock prompt, a busy daemon), and the server must not wait with it: the
    // registry answers from memory at once and saves behind. Unset: each write runs on the thread of the
    // change, inside the operation.
    std::shared_ptr<base::Executor> writer;
  };

  // Loads the saved state from the store's "paired-devices" item, or starts afresh and saves that. When
  // the item cannot be read (no Secret Service, or an error), the saved pairings are left untouched and
  // the registry keeps its state in memory for this run; the log says so.
  //
  // With a writer the load runs there too, since a keyring can take long to answer: the registry is made at
  // once and is empty until then (no credentials, no pairing code, every pairing and change refused), and
  // announces the loaded state through the change handler. Without one it is loaded when this returns.
  explicit DeviceRegistry(std::shared_ptr<KeychainStore> store, Options options = {});
  // Waits for the writes still queued on the writer, so that no change is lost at exit.
  ~DeviceRegistry();

  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  // The listener's pre-shared keys: the pairing code first, then one per paired phone in pairing order.
  std::vector<protocol::Credential> credentials() const;

  // A copy of the first device with this identifier.
  std::optional<Device> device(const std::optional<std::string>& id) const;

  // Adds a phone that proved it holds the current pairing key (role "pair", the current pairing
  // identifier, the connection's challenge), then replaces the pairing code so that it never works again.
  // A failure changes nothing and calls nothing (but the log, when the proof could not be checked).
  //
  // The device is in the registry at once, but the keychain may take it later (or, with the keyring gone,
  // not at all): `saved`, when given, tells when it does. A caller that must not promise more than a restart
  // keeps (the server answering the phone) waits for it, and removes the device when it gives up waiting.
  // A write still owed for an earlier change refuses the pairing at once and uses up nothing.
  std::optional<Device> pair(const std::string& name, const std::optional<std::string>& pairingID,
                             const std::optional<base::Bytes>& proof, base::ByteView challenge,
                             SavedHandler saved = {});

  // The device whose key made `proof` over the "hello" transcript for `deviceID`. Never changes the state.
  // A proof that cannot be checked (the host's cryptography failed) is refused too, and logged.
  std::optional<Device> authenticate(const std::optional<std::string>& deviceID,
                                     const std::optional<base::Bytes>& proof, base::ByteView challenge) const;

  // Removes every device with this identifier; saves and announces the change even when none matched.
  void remove(std::string_view id);
  void regeneratePairingCode();
  // No devices and a new pairing code, even when there were no devices.
  void removeAll();

  std::vector<Device> devices() const;
  PairingCode pairingCode() const;

  // Set during start-up by the server and then by the application, which chains the previous handler
  // before its own.
  ChangeHandler onChange() const;
  void setOnChange(ChangeHandler handler);

  // False when the keychain could not be read at start and the state lives in memory for this run.
  bool isPersistent() const;
  // False until the saved state has been read (or found unreadable).
  bool isLoaded() const;

  // Why the last keychain write failed, while no later one has succeeded; nothing when every change is
  // saved. While it is set a new pairing is refused, since the phone would be forgotten at the next start.
  // The registry writes what is owed again, with a pause that grows from 2 s to a minute, until the keychain
  // takes it (a Secret Service that came back, a collection that was unlocked); the change handler runs when
  // this changes.
  std::optional<std::string> saveProblem() const;

  // Tries a write that is owed now, on the writer, instead of at its next retry: a program that is quitting
  // calls it before it gives the writer its last seconds, so that a keychain that came back meanwhile holds
  // the latest state (the pairing code that replaced a used one above all). Nothing when nothing is owed.
  void saveOwedNow();

  // The first pause before an owed write is tried again, and the longest.
  static constexpr std::chrono::seconds kFirstRetryDelay{2};
  static constexpr std::chrono::seconds kLongestRetryDelay{60};

 private:
  struct State {
    std::vector<Device> devices;
    std::string pairingID;
    base::Bytes pairingKey;

    static constexpr auto kFields = std::make_tuple(protocol::field("devices", &State::devices),
                                                    protocol::field("pairingID", &State::pairingID),
                                                    protocol::field("pairingKey", &State::pairingKey));
  };

  // Reads the store and takes its state, then logs and, made with a writer, announces it. lock_ not held.
  void load();
  static State freshState();
  static void replacePairingCode(State& state);
  // Writes the whole state to the store, or queues the write on the writer; returns a log line when that
  // did not happen. Called with lock_ held.
  std::optional<std::string> saveLocked();
  // Notes how the write of `generation` went; answers whether the save problem changed. The pairings it
  // saved are settled. lock_ held.
  bool noteWriteLocked(std::uint64_t generation, const std::optional<KeychainError>& error);
  // Moves the waiting pairings that a landed write holds, or whose device is gone, to `settled_`. lock_ held.
  void settlePairingsLocked();
  // Calls the handlers of the pairings settled so far. lock_ not held.
  void tellSettled();
  // On the writer: writes the current state again when it is not saved yet, and schedules the next attempt
  // when that fails too.
  void retryOwedWrite();
  void scheduleRetryLocked();
  // After lock_ is released: the log line of the save, if any, then the change handler.
  void announce(const std::optional<std::string>& logLine) const;
  void log(const std::string& line) const;
  // A proof that could not be checked is refused like a wrong one; unlike a wrong one it is a fault of this
  // host, so the log says so.
  void logProofFault(const protocol::CryptoError& error) const;

  mutable std::mutex handlerLock_;  // only for onChange_, which is read on every change's thread
  ChangeHandler onChange_;
  mutable std::mutex lock_;
  State state_;
  std::shared_ptr<KeychainStore> store_;
  bool persistent_ = true;
  bool loaded_ = false;
  LogHandler log_;
  Clock clock_;
  std::shared_ptr<base::Executor> writer_;
  std::uint64_t generation_ = 0;       // of the newest change
  std::uint64_t savedGeneration_ = 0;  // of the newest change the keychain holds
  std::optional<std::string> saveProblem_;
  std::chrono::seconds retryDelay_ = kFirstRetryDelay;
  // New pairings whose device no write that landed held yet, each with the generation that added it.
  struct WaitingPairing {
    std::string deviceID;
    std::uint64_t generation = 0;
    SavedHandler handler;
  };
  std::vector<WaitingPairing> waitingPairings_;
  std::vector<std::pair<SavedHandler, bool>> settled_;  // to be told once lock_ is released
  base::Timer retry_;
};

}  // namespace velorine::server
