#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "protocol/localization.h"

namespace velorine::transfer {

inline constexpr std::string_view kReceiveFolderName = "Velorine";

// The folder files from the phone go to: the desktop's download folder and "Velorine" in it. The download
// folder is XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when XDG_CONFIG_HOME is unset or
// not absolute), else $HOME/Downloads. Nothing is created here.
std::filesystem::path receiveDirectory(const protocol::EnvironmentLookup& getenv);
// The same from this process's environment.
std::filesystem::path receiveDirectory();

// The download folder that the text of a user-dirs.dirs file names, if it names one: the last
// XDG_DOWNLOAD_DIR line whose quoted value is "$HOME" or starts with "$HOME/" or "/"; backslash escapes a
// character, as in the shell.
std::optional<std::filesystem::path> downloadDirectoryFromUserDirs(std::string_view contents,
                                                                   const std::filesystem::path& home);

}  // namespace velorine::transfer
