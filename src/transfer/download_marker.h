#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "transfer/file_transfer.h"

namespace velorine::transfer {

inline constexpr std::string_view kOriginAttribute = "user.xdg.origin.url";
inline constexpr std::string_view kPublisherAttribute = "user.xdg.publisher";
inline constexpr std::string_view kPublisher = "Velorine";

using LogLine = std::function<void(const std::string&)>;

// Marks a received file as coming from outside, the way downloads are marked on the desktop: its origin
// URL and this program as its publisher, in extended attributes. A file system that has no extended
// attributes cannot carry the mark; that is logged and is no failure. Any other error is. The log lines are
// interface texts, in the interface language.
bool markDownloaded(int descriptor, std::string_view originUrl, const LogLine& log);

// The engine's prepare-received step that marks every received file with `originUrl`. `log` is called on
// the engine's queue.
FileTransfer::PrepareReceived downloadMarker(std::string originUrl, LogLine log);

}  // namespace velorine::transfer
