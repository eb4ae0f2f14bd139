/*
 * Checks that a received file gets its origin and publisher as extended attributes, and what
 * happens when it cannot. Each test marks a descriptor with a callback that collects log lines,
 * then compares the returned verdict and the log. A file system without attributes still gives
 * true, with one line logged; a bad descriptor gives false.
 */
#include "transfer/download_marker.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "protocol/localization.h"
#include "support/temp_dir.h"

namespace velorine::transfer {
namespace {

// The event log shows these in the interface language: each is an interface text of both languages.
constexpr std::string_view kNoAttributes =
    "The received file is not marked as downloaded: its file system has no extended attributes.";
constexpr std::string_view kNotMarked = "Could not mark the received file as downloaded: %@";

// A text absent from either language fails here, with the key and the language named.
void expectInterfaceTextOfBothLanguages(std::string_view key) {
  for (const auto language : {protocol::Language::english, protocol::Language::turkish}) {
    EXPECT_TRUE(protocol::findLocalizedString(protocol::kInterfaceTable, key, language))
        << key << " in " << protocol::languageCode(language);
  }
}

std::string attribute(int fd, std::string_view name) {
  std::array<char, 256> value{};
  const ssize_t length = ::fgetxattr(fd, std::string(name).c_str(), value.data(), value.size());
  // A missing attribute must read differently from an empty one. The length is passed on because
  // the value need not end in a zero byte.
  return length < 0 ? "<none>" : std::string(value.data(), static_cast<std::size_t>(length));
}

TEST(DownloadMarker, MarksTheFileWithItsOriginAndPublisher) {
  testing::TempDir folder;
  // O_EXCL makes sure the file is new, so the attributes read below come from this marking.
  const base::UniqueFd file(::open((folder.path() / "f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  std::vector<std::string> log;
  const auto mark = downloadMarker("velorine://phone/dev-1", [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(mark(file.get()));
  EXPECT_EQ(attribute(file.get(), "user.xdg.origin.url"), "velorine://phone/dev-1");
  EXPECT_EQ(attribute(file.get(), "user.xdg.publisher"), "Velorine");
  EXPECT_TRUE(log.empty());
}

// procfs has no extended attributes: the mark is logged as missing and the file is still taken.
TEST(DownloadMarker, FileSystemWithoutAttributesIsLoggedNotRefused) {
  const base::UniqueFd file(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!file) GTEST_SKIP() << "no /proc";
  std::vector<std::string> log;
  EXPECT_TRUE(markDownloaded(file.get(), "velorine://phone", [&](const std::string& line) { log.push_back(line); }));
  EXPECT_EQ(log, std::vector{protocol::interfaceText(kNoAttributes)});
  expectInterfaceTextOfBothLanguages(kNoAttributes);
}

TEST(DownloadMarker, OtherErrorsRefuseTheFile) {
  std::vector<std::string> log;
  EXPECT_FALSE(markDownloaded(-1, "velorine://phone", [&](const std::string& line) { log.push_back(line); }));
  // Descriptor -1 is not open, so the expected line carries the system's text for EBADF in place
  // of %@.
  EXPECT_EQ(log, std::vector{protocol::interfaceText(kNotMarked, {std::strerror(EBADF)})});
  expectInterfaceTextOfBothLanguages(kNotMarked);
}

}  // namespace
}  // namespace velorine::transfer
