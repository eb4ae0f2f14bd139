/*
 * Keeps the settings as one JSON object in memory and mirrors it to a file. The constructor loads
 * the file once, and lookups are answered from memory after that. A change goes into the object
 * first, then the whole object is written to a temporary file that is renamed over the old one. A
 * failed load is recorded in loadProblem_ and leaves an empty object, so the store still works and
 * its readers fall back to defaults. Nothing here locks, so calls must not overlap.
 */
#include "app/settings_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velorine::app {

// Holds an object from the start, never null or a list: the constructor moves in a parsed value
// after checking its type, and the lookups by key rely on that.
struct SettingsFile::Document {
  nlohmann::json object = nlohmann::json::object();
};

namespace {

constexpr std::string_view kDirectoryName = "velorine";
constexpr std::string_view kFileName = "settings.json";

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes a descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // Negative after a failed open and after close(), so a descriptor is not closed twice.
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error on some file systems) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Takes the error number as a value, since later calls may overwrite errno.
std::optional<SettingsError> failure(const std::string& what, const std::filesystem::path& path, int error) {
  return SettingsError{what + " " + path.string() + ": " + errnoText(error)};
}

// Makes the directory and its missing parents, private to the user as configuration directories are.
std::optional<SettingsError> makeDirectories(const std::filesystem::path& directory) {
  // A bare file name has no parent, so there is nothing to make.
  if (directory.empty()) return std::nullopt;
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    // For "/home/u/.config" this tries "/", "/home", "/home/u" and then the whole path. EEXIST is
    // the usual answer for the first ones, and directories that exist keep their mode.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return failure("could not create", partial, errno);
  }
  return std::nullopt;
}

std::optional<SettingsError> writeAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return failure("could not write", path, errno);
    }
    // write may take fewer bytes than it was given; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

// Temporary file in the same directory, flushed, renamed over the target, and the directory flushed so
// the rename itself survives a power cut.
std::optional<SettingsError> replaceFile(const std::filesystem::path& target, std::string_view bytes) {
  const auto directory = target.parent_path();
  if (auto error = makeDirectories(directory)) return error;

  std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  // mkostemp writes the chosen name over the X's in place, so it needs a writable buffer that ends
  // in a null byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FileDescriptor file(::mkostemp(name.data(), O_CLOEXEC));
  if (file.get() < 0) return failure("could not create a file in", directory, errno);
  const std::filesystem::path temporary(name.data());

  auto error = writeAll(file.get(), bytes, temporary);
  // Flushed before the rename; otherwise a power cut could leave the settings' name on a file
  // whose contents never reached the disk.
  if (!error && ::fsync(file.get()) != 0) error = failure("could not flush", temporary, errno);
  // Closes even after an earlier failure, but keeps the first error as the one reported.
  if (file.close() != 0 && !error) error = failure("could not close", temporary, errno);
  if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = failure("could not replace", target, errno);
  // Up to here the old settings file is untouched, so a failure costs no more than the temporary
  // file.
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  FileDescriptor directoryFd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directoryFd.get() >= 0) ::fsync(directoryFd.get());  // best effort: the file itself is complete
  return std::nullopt;
}

std::optional<SettingValue> toSettingValue(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean:
      return SettingValue{json.get<bool>()};
    case nlohmann::json::value_t::number_integer:
      return SettingValue{json.get<std::int64_t>()};
    // The parser gives whole numbers without a minus sign this type, so an ordinary 60 arrives
    // here. Above 9223372036854775807 the value no longer fits int64 and becomes a double, which
    // may round it.
    case nlohmann::json::value_t::number_unsigned: {
      const auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return SettingValue{static_cast<std::int64_t>(value)};
      return SettingValue{static_cast<double>(value)};
    }
    case nlohmann::json::value_t::number_float:
      return SettingValue{json.get<double>()};
    case nlohmann::json::value_t::string:
      return SettingValue{json.get<std::string>()};
    default:
      return std::nullopt;
  }
}

nlohmann::json toJson(const SettingValue& value) {
  // The held type picks the JSON type: an int64 60 is written as 60, a double as 60.0, so each
  // reads back as the type it was.
  return std::visit([](const auto& held) { return nlohmann::json(held); }, value);
}

}  // namespace

SettingsFile::SettingsFile(std::filesystem::path path)
    : path_(std::move(path)), document_(std::make_unique<Document>()) {
  FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    // A missing file is the normal first start and not a problem.
    if (errno != ENOENT) loadProblem_ = failure("could not read", path_, errno);
    return;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      // The part already read is dropped and the object stays empty.
      loadProblem_ = failure("could not read", path_, errno);
      return;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // With exceptions off, broken text parses to a discarded value, which is not an object either;
  // it takes the same path below as valid JSON such as [1].
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    document_->object = std::move(parsed);
    return;
  }
  // Moved aside now, because the next write would replace the file at path_. For settings.json the
  // copy is settings.json.unreadable, and rename replaces an earlier one of that name.
  auto aside = path_;
  aside += ".unreadable";
  std::string problem = path_.string() + " is not a JSON object; the defaults are used";
  if (::rename(path_.c_str(), aside.c_str()) == 0) problem += " and the file was kept as " + aside.string();
  loadProblem_ = SettingsError{std::move(problem)};
}

// Defined here, where Document is complete, as the unique_ptr needs that to delete it.
SettingsFile::~SettingsFile() = default;

std::filesystem::path SettingsFile::defaultPath(const protocol::EnvironmentLookup& getenv) {
  const auto underConfig = [](std::filesystem::path base) {
    return std::move(base) / kDirectoryName / kFileName;
  };
  // Relative values are invalid in the base-directory rules and must be ignored.
  if (const char* config = getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return underConfig(config);
  }
  // With HOME=/home/u the path is /home/u/.config/velorine/settings.json; XDG_CONFIG_HOME above
  // already stands for the .config part.
  if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
    return underConfig(std::filesystem::path(home) / ".config");
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are checked. pw_dir points into
  // `buffer`, which must live until the path is built.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return underConfig(std::filesystem::path(found->pw_dir) / ".config");
  }
  // No home at all (a system account): the working directory is all there is.
  return underConfig(std::filesystem::path(".config"));
}

std::optional<SettingValue> SettingsFile::value(std::string_view key) const {
  const auto found = document_->object.find(key);
  if (found == document_->object.end()) return std::nullopt;
  return toSettingValue(*found);
}

std::optional<SettingsError> SettingsFile::setValue(std::string_view key, SettingValue value) {
  // Memory changes before the write, so value() answers the new value even if the write fails.
  document_->object[std::string(key)] = toJson(value);
  return write();
}

std::optional<SettingsError> SettingsFile::removeValue(std::string_view key) {
  const auto found = document_->object.find(key);
  // An absent key is a success that leaves the file alone.
  if (found == document_->object.end()) return std::nullopt;
  document_->object.erase(found);
  return write();
}

// Writes the whole object, so keys this program does not know, loaded from the file, are kept.
std::optional<SettingsError> SettingsFile::write() {
  // A text that is not UTF-8 must not stop the write: its bad bytes become U+FFFD.
  return replaceFile(path_, document_->object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

}  // namespace velorine::app
