/*
 * Checks that bytes written out for sending land in a private directory made for them under a
 * given parent, and that file and directory both go when the returned object is destroyed. A
 * refused write must leave the parent empty.
 */
#include "transfer/outgoing_file.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velorine::transfer {
namespace {

namespace fs = std::filesystem;

TEST(OutgoingFile, LivesInAPrivateDirectoryOfItsOwnAndGoesWithIt) {
  testing::TempDir parent;
  const base::Bytes bytes{0xFF, 0xD8, 0x00, 0x01};
  // Kept outside the inner block, whose end destroys the object and with it the directory; the
  // path is needed afterwards to see that it has gone.
  fs::path directory;
  {
    auto file = OutgoingFile::write("Velorine-1.jpg", bytes, parent.path());
    ASSERT_TRUE(file) << file.error().message();
    const fs::path path = (*file)->path();
    directory = path.parent_path();
    EXPECT_EQ(path.filename(), "Velorine-1.jpg");
    EXPECT_EQ(directory.parent_path(), parent.path());
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // lstat does not follow links, so a symbolic link in the file's place would fail the
    // regular-file check below.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(base::Bytes(std::istreambuf_iterator<char>(in), {}), bytes);
  }
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(OutgoingFile, NamesThatAreNotPlainFileNamesAreRefusedAndLeaveNothing) {
  testing::TempDir parent;
  for (const char* name : {"", ".", "..", "../x.jpg", "a/b.jpg"}) {
    EXPECT_FALSE(OutgoingFile::write(name, base::Bytes{1}, parent.path())) << name;
  }
  EXPECT_FALSE(OutgoingFile::write("x.jpg", base::Bytes{1}, parent.path() / "missing"));
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

}  // namespace
}  // namespace velorine::transfer
