/*
 * Works out where received files go from the environment, the password database and the text of
 * user-dirs.dirs. The public entry finds the home directory, then the configuration directory,
 * reads the file in one bounded read and hands its text to a line parser. Lines the parser does
 * not accept are passed over, and a file that cannot be read counts as empty text, which leads to
 * the fallback under home.
 */
#include "transfer/receive_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velorine::transfer {
namespace {

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kHomeVariable = "$HOME";
// Text past this size is not looked at; a line cut in two here has lost its closing quote and is
// refused.
constexpr std::streamsize kMaxUserDirsBytes = 64 * 1024;

std::string_view skipBlanks(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The download folder a single line names, if it is an XDG_DOWNLOAD_DIR line in the expected form.
std::optional<std::filesystem::path> parseLine(std::string_view line, const std::filesystem::path& home) {
  line = skipBlanks(line);
  if (!line.starts_with(kDownloadKey)) return std::nullopt;
  line = skipBlanks(line.substr(kDownloadKey.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skipBlanks(line.substr(1));
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  const bool relative = line.starts_with(kHomeVariable);
  if (relative) {
    line.remove_prefix(kHomeVariable.size());
    if (!line.starts_with('/') && !line.starts_with('"')) return std::nullopt;  // "$HOMEWORK" is no home
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      if (!relative) return std::filesystem::path(value);
      // Joining a path that starts with a slash would discard home, so leading slashes go first:
      // "$HOME//Files" gives home/Files, and "$HOME/" gives home itself.
      const auto inside = value.find_first_not_of('/');
      return inside == std::string::npos ? home : home / value.substr(inside);
    }
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // value.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return std::nullopt;  // no closing quote
}

std::filesystem::path homeDirectory(const protocol::EnvironmentLookup& getenv) {
  if (const char* home = getenv("HOME"); home && *home) return home;
  // A session without HOME still has a home in the password database.
  std::vector<char> buffer(16 * 1024);
  // The strings in entry point into buffer, so the path is made from them before buffer goes.
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

std::optional<std::filesystem::path> downloadDirectoryFromUserDirs(std::string_view contents,
                                                                   const std::filesystem::path& home) {
  std::optional<std::filesystem::path> directory;
  while (!contents.empty()) {
    const auto end = contents.find('\n');
    if (auto named = parseLine(contents.substr(0, end), home)) directory = std::move(named);
    contents = end == std::string_view::npos ? std::string_view() : contents.substr(end + 1);
  }
  return directory;
}

std::filesystem::path receiveDirectory(const protocol::EnvironmentLookup& getenv) {
  const auto home = homeDirectory(getenv);
  std::filesystem::path config = home / ".config";
  if (const char* value = getenv("XDG_CONFIG_HOME"); value && *value == '/') config = value;

  std::string contents(static_cast<std::size_t>(kMaxUserDirsBytes), '\0');
  std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
  file.read(contents.data(), kMaxUserDirsBytes);
  // A short file makes read fail, yet gcount still tells how many bytes came; it is 0 when the
  // file did not open.
  contents.resize(static_cast<std::size_t>(file.gcount()));

  const auto downloads = downloadDirectoryFromUserDirs(contents, home).value_or(home / "Downloads");
  return downloads / kReceiveFolderName;
}

std::filesystem::path receiveDirectory() {
  return receiveDirectory([](const char* name) { return std::getenv(name); });
}

}  // namespace velorine::transfer
