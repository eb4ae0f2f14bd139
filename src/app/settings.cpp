/*
 * Reads the host's settings from a SettingsStore and supplies the host's identifier. Reading
 * starts from a default HostSettings and replaces a field when the stored value has the right type
 * and passes its check; it writes nothing back. The identifier is written when the store holds no
 * text for it.
 */
#include "app/settings.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/uuid.h"

namespace velorine::app {
namespace {

bool readBool(const SettingsStore& store, std::string_view key, bool fallback) {
  const auto stored = store.value(key);
  const bool* value = stored ? std::get_if<bool>(&*stored) : nullptr;
  return value != nullptr ? *value : fallback;
}

std::optional<std::int64_t> integerValue(const SettingValue& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return *integer;
  // A hand-edited file may say 10.0; JSON has no separate integer type.
  if (const auto* real = std::get_if<double>(&value); real != nullptr && std::isfinite(*real) &&
                                                      std::trunc(*real) == *real && std::abs(*real) < 1e15) {
    // The bound keeps the cast well inside the range of int64: 10.0 becomes 10, while 10.5 and
    // 1e15 give none.
    return static_cast<std::int64_t>(*real);
  }
  return std::nullopt;
}

}  // namespace

HostSettings readHostSettings(const SettingsStore& store) {
  HostSettings settings;
  settings.workspaceAllowed = readBool(store, kWorkspaceAllowedKey, settings.workspaceAllowed);
  settings.inputAllowed = readBool(store, kInputAllowedKey, settings.inputAllowed);
  settings.keepAwake = readBool(store, kKeepAwakeKey, settings.keepAwake);

  if (const auto stored = store.value(kDisconnectActionKey)) {
    if (const auto* raw = std::get_if<std::string>(&*stored)) {
      settings.disconnectAction = server::disconnectActionFromRaw(*raw).value_or(server::DisconnectAction::none);
    }
  }
  if (const auto stored = store.value(kDisconnectDelayKey)) {
    const auto delay = integerValue(*stored);
    // A stored 300 is taken; 45 is not among the choices and leaves the default of 60.
    if (delay && std::find(std::begin(kDisconnectDelayChoices), std::end(kDisconnectDelayChoices), *delay) !=
                     std::end(kDisconnectDelayChoices)) {
      settings.disconnectDelay = *delay;
    }
  }
  return settings;
}

MacIDResult loadOrCreateMacID(SettingsStore& store) {
  if (const auto stored = store.value(kMacIDKey)) {
    // A value of another type counts as missing and is overwritten below.
    if (const auto* text = std::get_if<std::string>(&*stored)) return {*text, std::nullopt};
  }
  MacIDResult result{base::Uuid::random().toString(), std::nullopt};
  result.storeError = store.setValue(kMacIDKey, result.macID);
  return result;
}

}  // namespace velorine::app
