/*
 * Checks how the folder for received files is found. The table feeds configuration text straight
 * to the parser, while the fixture tests go through the whole lookup with a made-up environment
 * and a temporary home, so the real user's settings play no part. A usable download folder gets
 * "Velorine" appended, and so does the fallback in the home folder.
 */
#include "transfer/receive_directory.h"

#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velorine::transfer {
namespace {

namespace fs = std::filesystem;

TEST(ReceiveDirectory, UserDirsTable) {
  const fs::path home = "/home/ayse";
  struct Row {
    const char* what;
    std::string contents;
    std::optional<fs::path> download;
  };
  // A bad line yields nothing by itself and leaves an earlier good one in force: "one" then "two"
  // gives two, but "one" then the relative "rel" still gives one. The variable name and $HOME must
  // match as whole words.
  const Row rows[] = {
      {"as written by xdg-user-dirs-update",
       "# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Masa\xC3\xBCst\xC3\xBC\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/\xC4\xB0ndirilenler\"\n",
       home / "\xC4\xB0ndirilenler"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/in\"\n", fs::path("/data/in")},
      {"blanks around", "  XDG_DOWNLOAD_DIR = \"$HOME/dl\"  \n", home / "dl"},
      {"escaped quote and backslash", "XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\" \\\\c\"", home / "a \"b\" \\c"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", home},
      {"home with a slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
      {"last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", home / "two"},
      {"a broken line does not undo a good one", "XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"rel\"\n",
       home / "one"},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"another variable", "XDG_DOWNLOAD_DIRS=\"/x\"\nXDG_MUSIC_DIR=\"/music\"", std::nullopt},
      {"not a home", "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/dl", std::nullopt},
      {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/dl", std::nullopt},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"/x\"", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(downloadDirectoryFromUserDirs(row.contents, home), row.download);
  }
}

class ReceiveDirectoryFromEnvironment : public ::testing::Test {
 protected:
  // Answers like getenv: a null pointer for an unset name, otherwise a pointer into the map's
  // string, which stays valid as long as that entry is not changed.
  std::filesystem::path lookup() {
    return receiveDirectory([this](const char* name) -> const char* {
      const auto it = environment.find(name);
      return it == environment.end() ? nullptr : it->second.c_str();
    });
  }
  void writeUserDirs(const fs::path& folder, const std::string& contents) {
    fs::create_directories(folder);
    // The temporary stream is closed at the end of the statement, so the contents are on disk
    // before a lookup reads them.
    std::ofstream(folder / "user-dirs.dirs") << contents;
  }

  // Declaration order matters here: home is built from root, and the environment from home.
  testing::TempDir root;
  const fs::path home = root.path() / "home";
  std::map<std::string, std::string> environment{{"HOME", home.string()}};
};

TEST_F(ReceiveDirectoryFromEnvironment, ReadsTheConfigFolder) {
  writeUserDirs(root.path() / "config", "XDG_DOWNLOAD_DIR=\"$HOME/\xC4\xB0ndirilenler\"\n");
  environment["XDG_CONFIG_HOME"] = (root.path() / "config").string();
  EXPECT_EQ(lookup(), home / "\xC4\xB0ndirilenler" / "Velorine");
}

TEST_F(ReceiveDirectoryFromEnvironment, UsesDotConfigWhenTheVariableIsUnsetOrRelative) {
  writeUserDirs(home / ".config", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  EXPECT_EQ(lookup(), fs::path("/srv/dl/Velorine"));
  environment["XDG_CONFIG_HOME"] = "relative/config";
  EXPECT_EQ(lookup(), fs::path("/srv/dl/Velorine"));
}

TEST_F(ReceiveDirectoryFromEnvironment, FallsBackToDownloadsInTheHomeFolder) {
  // The home folder has not been created at this point, so the answer cannot depend on it
  // existing.
  EXPECT_EQ(lookup(), home / "Downloads" / "Velorine");
  writeUserDirs(home / ".config", "XDG_DOWNLOAD_DIR=\"elsewhere\"\n");
  EXPECT_EQ(lookup(), home / "Downloads" / "Velorine");
}

}  // namespace
}  // namespace velorine::transfer
