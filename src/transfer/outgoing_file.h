#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/bytes.h"
#include "base/expected.h"

namespace velorine::transfer {

// A file written only to be sent, such as a screenshot: it lives in a directory of its own that only this
// user may enter (made by mkdtemp, mode 0700), and is created there with O_EXCL and O_NOFOLLOW, so nothing
// planted in the shared temporary directory is written through or read back. The object owns both: they are
// removed, file and directory, when it goes.
class OutgoingFile {
 public:
  // Writes `bytes` to `name` (a plain file name) in a new private directory under `parent` (the temporary
  // directory, std::filesystem::temp_directory_path(), when empty). The error when any step fails; nothing is
  // left behind then.
  static base::Expected<std::unique_ptr<OutgoingFile>, std::error_code> write(const std::string& name,
                                                                             base::ByteView bytes,
                                                                             std::filesystem::path parent = {});
  ~OutgoingFile();
  OutgoingFile(const OutgoingFile&) = delete;
  OutgoingFile& operator=(const OutgoingFile&) = delete;

  const std::filesystem::path& path() const { return file_; }

 private:
  OutgoingFile(std::filesystem::path directory, std::filesystem::path file)
      : directory_(std::move(directory)), file_(std::move(file)) {}
  std::filesystem::path directory_;
  std::filesystem::path file_;
};

}  // namespace velorine::transfer
