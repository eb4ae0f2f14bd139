/*
 * Puts a byte buffer into a file of its own inside a newly made directory and ties both to one
 * object. The object is created between making the directory and opening the file, so a return on
 * a later error destroys it, and the destructor removes what was made.
 */
#include "transfer/outgoing_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace velorine::transfer {
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

base::Expected<std::unique_ptr<OutgoingFile>, std::error_code> OutgoingFile::write(const std::string& name,
                                                                                   base::ByteView bytes,
                                                                                   std::filesystem::path parent) {
  // The name must stay one path component; a slash or a dot name would lead out of the new
  // directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return base::Unexpected{std::make_error_code(std::errc::invalid_argument)};
  }
  std::error_code error;
  if (parent.empty()) parent = std::filesystem::temp_directory_path(error);
  if (error) return base::Unexpected{error};
  // mkdtemp replaces the six X in place, so afterwards this string is the directory's real path.
  std::string pattern = (parent / "velorine-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::Unexpected{lastError()};
  // From here on the directory is ours, and goes again with the object however the writing ends.
  std::unique_ptr<OutgoingFile> file(new OutgoingFile(pattern, std::filesystem::path(pattern) / name));
  const base::UniqueFd fd(::open(file->file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Unexpected{lastError()};
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it gets an error code of its own.
    if (n <= 0) return base::Unexpected{n < 0 ? lastError() : std::make_error_code(std::errc::io_error)};
    written += static_cast<std::size_t>(n);
  }
  return file;
}

OutgoingFile::~OutgoingFile() {
  ::unlink(file_.c_str());
  ::rmdir(directory_.c_str());
}

}  // namespace velorine::transfer
