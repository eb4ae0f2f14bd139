#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "control/quick_control.h"
#include "protocol/quick_reply.h"

namespace velorine::platform {

// The installed applications of this desktop: its desktop entries, as the XDG application directories
// ($XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS) hold them, read through GIO. An application's
// identifier is its desktop-file id ("org.example.Editor.desktop"); where two directories hold the same id
// the first wins, and an entry marked hidden hides it. Every function may be called from any thread.
namespace desktop_entries {

// Whether `id` may name a desktop entry at all: letters, digits, '.', '_' and '-' only, not starting with a
// dot. Anything else (a path, "..", an empty text) names nothing, whatever lies on disk.
bool isDesktopFileID(std::string_view id);

// The applications that show in menus, sorted by name and cut to `limit`; those named in `running` are
// marked so. No icons.
std::vector<protocol::RemoteApp> scanInstalledApps(const std::set<std::string>& running, std::size_t limit);

// The named applications with their icons at 64 x 64 pixels as PNG (absent when none is found); ids that
// name no installed application are left out.
std::vector<protocol::RemoteApp> loadAppIcons(const std::vector<std::string>& ids);

// The icon of the entry `id`, looked up in the icon theme (hicolor, then the shared pixmaps) or taken from
// the file the entry names, drawn centred on a transparent square of `size` pixels, as PNG.
std::optional<base::Bytes> iconPNG(const std::string& id, int size);

// Starts the entry `id` with no files or arguments, as its Exec line says, without a shell. Its process id
// is that of the started program (0 when the system started it on the entry's behalf, over D-Bus).
control::DesktopApplications::LaunchResult launch(const std::string& id);

// What a window tells of its application, for finding its desktop entry.
struct WindowClues {
  std::int32_t processID = 0;
  std::string instance;  // WM_CLASS, first part
  std::string className; // WM_CLASS, second part
};

// The desktop entries as one lookup, made once per listing.
class Index {
 public:
  Index();
  // The entry of a window's application: the one GIO started it from, else the one whose StartupWMClass
  // names its class, else the one whose id or program is named like its class. Nothing when none fits.
  std::optional<control::RunningApplication> match(const WindowClues& clues) const;

 private:
  struct Entry {
    std::string id;
    std::string name;
    std::string path;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::size_t>> wmClasses_;  // lower-case StartupWMClass → entry
  std::vector<std::pair<std::string, std::size_t>> stems_;      // lower-case id stems and program names → entry
};

}  // namespace desktop_entries
}  // namespace velorine::platform
