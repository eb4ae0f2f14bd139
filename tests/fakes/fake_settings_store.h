#pragma once

// Settings in memory, with a record of every write (an equal value written again is a write too) and a
// switch that makes writes fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings.h"

namespace velorine::fakes {

class FakeSettingsStore final : public app::SettingsStore {
 public:
  std::map<std::string, app::SettingValue, std::less<>> values;
  std::vector<std::pair<std::string, app::SettingValue>> writes;
  // When set, setValue still keeps the value (as the file does for the rest of the run) and answers this.
  std::optional<app::SettingsError> writeError;

  std::optional<app::SettingValue> value(std::string_view key) const override {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  }

  std::optional<app::SettingsError> setValue(std::string_view key, app::SettingValue value) override {
    writes.emplace_back(std::string(key), value);
    values.insert_or_assign(std::string(key), std::move(value));
    return writeError;
  }

  std::optional<app::SettingsError> removeValue(std::string_view key) override {
    removals.emplace_back(key);
    if (const auto found = values.find(key); found != values.end()) values.erase(found);
    return writeError;
  }
  std::vector<std::string> removals;
};

}  // namespace velorine::fakes
