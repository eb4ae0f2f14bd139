#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/settings.h"
#include "protocol/localization.h"

namespace velorine::app {

// The settings as one JSON object in a file of their own ($XDG_CONFIG_HOME/velorine/settings.json). The
// file is read once, when the object is made; every change rewrites it whole through a temporary file that
// is flushed to disk and renamed over the old one, so a crash or a full disk leaves either the old file or
// the new one, never a mix. Keys this version does not know are kept as they were.
class SettingsFile final : public SettingsStore {
 public:
  explicit SettingsFile(std::filesystem::path path);
  ~SettingsFile() override;

  // $XDG_CONFIG_HOME/velorine/settings.json when XDG_CONFIG_HOME is an absolute path, else
  // $HOME/.config/velorine/settings.json, else the same under the home directory of the user database.
  static std::filesystem::path defaultPath(const protocol::EnvironmentLookup& getenv);

  std::optional<SettingValue> value(std::string_view key) const override;
  std::optional<SettingsError> setValue(std::string_view key, SettingValue value) override;
  std::optional<SettingsError> removeValue(std::string_view key) override;

  // Why the file could not be read when the object was made, for the log; none when it was read or did not
  // exist yet. A file that is not a JSON object is moved aside to "<name>.unreadable" first, so that the
  // next write does not destroy the only copy of what the user had.
  const std::optional<SettingsError>& loadProblem() const { return loadProblem_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Document;
  std::optional<SettingsError> write();

  std::filesystem::path path_;
  std::unique_ptr<Document> document_;
  std::optional<SettingsError> loadProblem_;
};

}  // namespace velorine::app
