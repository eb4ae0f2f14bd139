/*
 * Writes two extended attributes through a received file's open descriptor; the engine runs this
 * between its fsync and the move into place, and false makes it delete the partial file.
 */
#include "transfer/download_marker.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "protocol/localization.h"

namespace velorine::transfer {

bool markDownloaded(int descriptor, std::string_view originUrl, const LogLine& log) {
  const auto set = [descriptor](std::string_view name, std::string_view value) {
    // Flags 0 creates the attribute or replaces an existing one.
    return ::fsetxattr(descriptor, std::string(name).c_str(), value.data(), value.size(), 0) == 0;
  };
  if (set(kOriginAttribute, originUrl) && set(kPublisherAttribute, kPublisher)) return true;
  // Saved before logging can change errno; && stops at the first failed call, so this is its
  // error.
  const int error = errno;
  if (error == ENOTSUP) {
    if (log) {
      log(protocol::interfaceText(
          "The received file is not marked as downloaded: its file system has no extended attributes."));
    }
    return true;
  }
  if (log) log(protocol::interfaceText("Could not mark the received file as downloaded: %@", {std::strerror(error)}));
  return false;
}

FileTransfer::PrepareReceived downloadMarker(std::string originUrl, LogLine log) {
  // The closure owns both values because it runs after this function has returned.
  return [originUrl = std::move(originUrl), log = std::move(log)](int descriptor) {
    return markDownloaded(descriptor, originUrl, log);
  };
}

}  // namespace velorine::transfer
