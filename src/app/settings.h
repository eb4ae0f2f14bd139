#pragma once

// The user's settings: what they are called in the settings file, how a stored value is read back, and the
// store that keeps them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/disconnect_action.h"

namespace velorine::app {

// A stored value as the store gives it back. The settings file is JSON; values of any other JSON kind
// (null, lists, objects) read as missing.
using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

struct SettingsError {
  std::string description;  // for the log
};

// Where the settings live: a JSON file in the application, memory in tests. Used from one thread at a time
// (the main thread).
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;

  virtual std::optional<SettingValue> value(std::string_view key) const = 0;
  // Stores the value under `key`, replacing what was there. When it cannot be made durable the store still
  // answers the new value for the rest of the run, and the error says why it will be lost at exit.
  virtual std::optional<SettingsError> setValue(std::string_view key, SettingValue value) = 0;
  // Removes the value under `key`, if any; errors as for setValue.
  virtual std::optional<SettingsError> removeValue(std::string_view key) = 0;
};

inline constexpr std::string_view kMacIDKey = "macID";
inline constexpr std::string_view kInputAllowedKey = "inputAllowed";
inline constexpr std::string_view kWorkspaceAllowedKey = "workspaceAllowed";
inline constexpr std::string_view kKeepAwakeKey = "keepAwake";
inline constexpr std::string_view kDisconnectActionKey = "disconnectAction";
inline constexpr std::string_view kDisconnectDelayKey = "disconnectDelay";
// The sound changes the privacy curtain must undo, kept while it is up so that a run that dies with it up is
// repaired at the next launch (control::encodeSavedAudio's text).
inline constexpr std::string_view kPrivacySavedAudioKey = "privacySavedAudio";

// The delays, in seconds, the settings window offers and a stored value may hold.
inline constexpr std::int64_t kDisconnectDelayChoices[] = {10, 60, 300};
inline constexpr std::int64_t kDefaultDisconnectDelay = 60;

// The settings the host reads once when it starts. A value that is missing, of another kind or outside
// its allowed values reads as the default below, silently: an edited or older file never stops the host.
struct HostSettings {
  bool inputAllowed = true;
  bool workspaceAllowed = true;
  bool keepAwake = true;
  server::DisconnectAction disconnectAction = server::DisconnectAction::none;
  std::int64_t disconnectDelay = kDefaultDisconnectDelay;

  bool operator==(const HostSettings&) const = default;
};

HostSettings readHostSettings(const SettingsStore& store);

struct MacIDResult {
  std::string macID;
  // Set when a new identifier could not be stored: the next start will make another one, and phones
  // paired now will not recognise the host by it.
  std::optional<SettingsError> storeError;
};

// The host's identifier: the stored text, used unchanged; when there is none, a new upper-case UUID that
// is stored at once. Once stored it is never written again.
MacIDResult loadOrCreateMacID(SettingsStore& store);

}  // namespace velorine::app
