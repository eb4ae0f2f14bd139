/*
 * Reads desktop entries through GIO and turns them into application lists, PNG icons, started
 * processes and a window-to-entry lookup. Work on a single id goes through lookUp, which checks
 * the id's form before GIO sees it. An icon passes from iconFile, which settles on a path, to
 * renderPNG, which decodes it through loadFitted and encodes the finished square. Index gathers
 * its tables once, at construction, and match only reads them. The free functions keep no state
 * between calls.
 */
#include "platform/desktop/desktop_entries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace velorine::platform::desktop_entries {
namespace {

namespace fs = std::filesystem;

// unique_ptr calls its deleter only for a non-null pointer, so a GLib constructor that returned
// null needs no check here.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// g_app_info_get_all hands over the list and a reference on each element, and the destructor gives
// back both. Pointers borrowed from the elements must not outlive this object, and it must not be
// copied, since both copies would free the same list.
struct AppInfoList {
  GList* list = g_app_info_get_all();
  ~AppInfoList() { g_list_free_full(list, g_object_unref); }
};

// GLib getters may return null for an absent value, from which std::string cannot be built; it
// becomes empty text.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

std::string lower(std::string value) {
  // std::tolower is defined only for unsigned char values (and EOF), hence the parameter type.
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// The desktop entry with this id, when the id is well formed and an application directory holds it.
GObjectPtr<GDesktopAppInfo> lookUp(const std::string& id) {
  if (!isDesktopFileID(id)) return nullptr;
  return GObjectPtr<GDesktopAppInfo>(g_desktop_app_info_new(id.c_str()));
}

// The directories icon themes live in, most personal first.
std::vector<fs::path> iconDirectories() {
  std::vector<fs::path> bases{fs::path(g_get_user_data_dir()) / "icons", fs::path(g_get_home_dir()) / ".icons"};
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) bases.push_back(fs::path(*dir) / "icons");
  return bases;
}

// The file of a themed icon name: the hicolor theme's sizes from the one wanted outwards (larger ones
// first, since shrinking looks better than enlarging), then the shared pixmaps.
std::optional<fs::path> findIconFile(const std::string& name) {
  // A slash would let the name lead out of the icon directories once it is joined to them.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  static constexpr std::array kSizes{"64x64", "scalable", "96x96", "128x128", "256x256", "512x512",
                                     "72x72", "48x48",    "32x32", "24x24",   "16x16"};
  static constexpr std::array kExtensions{".png", ".svg"};
  std::error_code error;
  const auto bases = iconDirectories();
  // Size is the outer loop, so a 64x64 icon in the last base directory beats a scalable one in the
  // first. The directory order decides only between files of the same size, and PNG goes before
  // SVG within a directory.
  for (const char* size : kSizes) {
    for (const auto& base : bases) {
      for (const char* extension : kExtensions) {
        auto candidate = base / "hicolor" / size / "apps" / (name + extension);
        // With the error_code overload a path that cannot be examined counts as no match instead
        // of throwing.
        if (fs::is_regular_file(candidate, error)) return candidate;
      }
    }
  }
  std::vector<fs::path> pixmaps{fs::path(g_get_user_data_dir()) / "pixmaps"};
  for (const char* const* dir = g_get_system_data_dirs(); *dir; ++dir) pixmaps.push_back(fs::path(*dir) / "pixmaps");
  for (const auto& base : pixmaps) {
    for (const char* extension : {".png", ".svg", ".xpm"}) {
      auto candidate = base / (name + extension);
      if (fs::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> iconFile(GAppInfo* info) {
  GIcon* icon = g_app_info_get_icon(info);  // owned by the entry
  if (!icon) return std::nullopt;
  if (G_IS_FILE_ICON(icon)) {
    GFile* file = g_file_icon_get_file(G_FILE_ICON(icon));
    // Null when the file has no local path; otherwise a newly allocated string, freed once it is
    // copied.
    char* path = g_file_get_path(file);
    if (!path) return std::nullopt;
    fs::path found(path);
    g_free(path);
    return found;
  }
  if (G_IS_THEMED_ICON(icon)) {
    // The names run from the preferred one to its fallbacks, so the first that has a file wins.
    for (const char* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name) {
      if (auto found = findIconFile(*name)) return found;
    }
  }
  return std::nullopt;
}

// The icon file's picture, fitted into `size` x `size` as it is decoded. The loader is chosen by the file's
// extension rather than by content sniffing, which needs the shared MIME database in the data directories.
GObjectPtr<GdkPixbuf> loadFitted(const fs::path& file, int size) {
  constexpr std::uintmax_t kMaxIconFile = 4 * 1024 * 1024;
  std::error_code error;
  const auto length = fs::file_size(file, error);
  // Empty files and files over 4 MiB are turned away before anything is read, which also bounds
  // the buffer allocated from this length below.
  if (error || length == 0 || length > kMaxIconFile) return nullptr;
  std::string extension = lower(file.extension().string());
  if (extension.empty()) return nullptr;
  // Drops the leading dot: ".PNG" was lowered to ".png" and reaches the loader as "png".
  extension.erase(0, 1);
  GError* rawError = nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(extension.c_str(), &rawError));
  GErrorPtr loaderError(rawError);
  if (!loader) return nullptr;
  // The signal comes when the picture's dimensions are known but its pixels are not yet decoded,
  // so the size set here shapes the decoding itself. The longer side becomes `size`: 128 x 64
  // fitted into 64 gives a scale of 0.5 and 64 x 32. The lower bound of 1 keeps a very thin
  // picture from rounding down to nothing. The handler gets the address of the parameter, which
  // works because the loader is fed and closed within this function.
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint width, gint height, gpointer data) {
                     const int side = *static_cast<int*>(data);
                     if (width <= 0 || height <= 0) return;
                     const double scale = static_cast<double>(side) / std::max(width, height);
                     gdk_pixbuf_loader_set_size(l, std::max(1, static_cast<int>(width * scale)),
                                                std::max(1, static_cast<int>(height * scale)));
                   }),
                   &size);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes(static_cast<std::size_t>(length));
  const bool read = static_cast<bool>(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
  const bool written = read && gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                                       bytes.size(), &rawError);
  // Takes over any write error before rawError is used again, because GLib wants the error slot to
  // be null when a call starts.
  GErrorPtr writeError(rawError);
  rawError = nullptr;
  // Closed even after a failed read or write: gdk-pixbuf wants a loader closed before its last
  // reference is dropped.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &rawError);
  GErrorPtr closeError(rawError);
  if (!written || !closed) return nullptr;
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  // The extra reference lets the picture outlive the loader, which is released on return.
  return picture ? GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(picture))) : nullptr;
}

std::optional<base::Bytes> renderPNG(const fs::path& file, int size) {
  auto loaded = loadFitted(file, size);
  if (!loaded) return std::nullopt;
  if (gdk_pixbuf_get_width(loaded.get()) > size || gdk_pixbuf_get_height(loaded.get()) > size) {
    // A format whose loader ignored the size asked for.
    const double scale = static_cast<double>(size) / std::max(gdk_pixbuf_get_width(loaded.get()), gdk_pixbuf_get_height(loaded.get()));
    loaded.reset(gdk_pixbuf_scale_simple(loaded.get(), std::max(1, static_cast<int>(gdk_pixbuf_get_width(loaded.get()) * scale)),
                                         std::max(1, static_cast<int>(gdk_pixbuf_get_height(loaded.get()) * scale)),
                                         GDK_INTERP_BILINEAR));
    if (!loaded) return std::nullopt;
  }
  // Gives the picture the same RGBA layout as the canvas; FALSE means that no colour is turned
  // transparent.
  GObjectPtr<GdkPixbuf> withAlpha(gdk_pixbuf_add_alpha(loaded.get(), FALSE, 0, 0, 0));
  GObjectPtr<GdkPixbuf> canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!withAlpha || !canvas) return std::nullopt;
  // A new pixbuf's memory is not cleared, so without this fill the margins around the picture
  // would hold arbitrary pixels.
  gdk_pixbuf_fill(canvas.get(), 0);
  const int width = std::min(gdk_pixbuf_get_width(withAlpha.get()), size);
  const int height = std::min(gdk_pixbuf_get_height(withAlpha.get()), size);
  // The offsets halve the spare room: a 64 x 32 picture on a 64 x 64 canvas starts at (0, 16).
  gdk_pixbuf_copy_area(withAlpha.get(), 0, 0, width, height, canvas.get(), (size - width) / 2, (size - height) / 2);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* rawError = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(canvas.get(), &buffer, &length, "png", &rawError, static_cast<char*>(nullptr));
  GErrorPtr error(rawError);
  if (!saved) return std::nullopt;
  base::Bytes png(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + length);
  g_free(buffer);
  return png;
}

// The environment variable GIO gives the programs it starts, naming the entry they came from.
std::optional<std::string> launchedFrom(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  // Fails when the process has ended or its environment may not be read; match then goes by the
  // window's names.
  if (!environ) return std::nullopt;
  constexpr std::string_view kName = "GIO_LAUNCHED_DESKTOP_FILE=";
  constexpr std::size_t kMaxEnvironment = 1 << 20;
  std::string entry;
  std::size_t read = 0;
  // The entries in environ end with a NUL byte, hence the delimiter. The limit is tested between
  // entries, so the last one read may go past it.
  while (read < kMaxEnvironment && std::getline(environ, entry, '\0')) {
    read += entry.size() + 1;
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return std::nullopt;
}

}  // namespace

bool isDesktopFileID(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  // Explicit ranges, unlike std::isalnum, give the same answer in every locale.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::vector<protocol::RemoteApp> scanInstalledApps(const std::set<std::string>& running, std::size_t limit) {
  std::vector<control::InstalledApplication> found;
  AppInfoList all;
  for (GList* item = all.list; item; item = item->next) {
    auto* info = G_APP_INFO(item->data);
    const std::string id = text(g_app_info_get_id(info));
    // Without an id the application could not be looked up or started later. Whether an entry
    // shows in menus is no reason to drop it here; that travels along as a flag for
    // control::installedApps.
    if (id.empty()) continue;
    found.push_back({id, text(g_app_info_get_name(info)), g_app_info_should_show(info) != FALSE});
  }
  return control::installedApps(found, running, limit);
}

std::optional<base::Bytes> iconPNG(const std::string& id, int size) {
  auto info = lookUp(id);
  if (!info) return std::nullopt;
  const auto file = iconFile(G_APP_INFO(info.get()));
  return file ? renderPNG(*file, size) : std::nullopt;
}

// The result keeps the order of `ids` but can be shorter, so callers must pair the two by id and
// not by position. A known application whose icon cannot be found or decoded stays in, without an
// icon.
std::vector<protocol::RemoteApp> loadAppIcons(const std::vector<std::string>& ids) {
  constexpr int kIconSize = 64;
  std::vector<protocol::RemoteApp> apps;
  for (const auto& id : ids) {
    auto info = lookUp(id);
    if (!info) continue;
    std::optional<base::Bytes> icon;
    if (const auto file = iconFile(G_APP_INFO(info.get()))) icon = renderPNG(*file, kIconSize);
    apps.push_back({id, text(g_app_info_get_name(G_APP_INFO(info.get()))), std::move(icon), false});
  }
  return apps;
}

control::DesktopApplications::LaunchResult launch(const std::string& id) {
  using Failure = control::DesktopApplications::LaunchFailure;
  auto info = lookUp(id);
  if (!info) return Failure::notFound;
  // Stays 0 unless GIO reports a process through the callback below, which runs during the launch
  // call, while this local still exists.
  GPid pid = 0;
  GError* rawError = nullptr;
  // No files, no arguments: only what the entry's own Exec line says, split by GIO, never given to a shell.
  const bool started = g_desktop_app_info_launch_uris_as_manager(
      info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid started, gpointer data) { *static_cast<GPid*>(data) = started; }, &pid, &rawError);
  GErrorPtr error(rawError);
  if (!started) return Failure::failed;
  return control::RunningApplication{pid, id, text(g_app_info_get_name(G_APP_INFO(info.get())))};
}

Index::Index() {
  AppInfoList all;
  for (GList* item = all.list; item; item = item->next) {
    if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
    auto* desktop = G_DESKTOP_APP_INFO(item->data);
    auto* info = G_APP_INFO(desktop);
    Entry entry{text(g_app_info_get_id(info)), text(g_app_info_get_name(info)),
                text(g_desktop_app_info_get_filename(desktop))};
    if (entry.id.empty()) continue;
    // The position this entry takes at the push_back below. Nothing in between may skip that
    // push_back, or the tables would point at the wrong entry.
    const std::size_t index = entries_.size();
    if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(desktop)) wmClasses_.emplace_back(lower(wmClass), index);
    // The 8 is the length of ".desktop". For "org.example.Editor.desktop" the stems are
    // "org.example.editor" and, from after the last dot, "editor". A program named "editor" adds
    // that key again, which changes nothing, as match stops at the first hit.
    std::string stem = lower(entry.id.substr(0, entry.id.size() - (entry.id.ends_with(".desktop") ? 8 : 0)));
    stems_.emplace_back(stem, index);
    if (const auto dot = stem.rfind('.'); dot != std::string::npos) stems_.emplace_back(stem.substr(dot + 1), index);
    if (const char* executable = g_app_info_get_executable(info)) {
      stems_.emplace_back(lower(fs::path(executable).filename().string()), index);
    }
    entries_.push_back(std::move(entry));
  }
}

std::optional<control::RunningApplication> Index::match(const WindowClues& clues) const {
  const auto application = [&](std::size_t index) {
    const auto& entry = entries_[index];
    return control::RunningApplication{clues.processID, entry.id, entry.name};
  };
  // The strongest clue, since it names the entry's file itself. A path that equals none of the
  // indexed ones falls through to the names.
  if (const auto path = launchedFrom(clues.processID)) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].path == *path) return application(i);
    }
  }
  const std::string names[] = {lower(clues.className), lower(clues.instance)};
  // The table is the outer loop, so a StartupWMClass equal to the instance beats a stem equal to
  // the class name. Within a table the class name is tried before the instance, and among equal
  // keys the entry indexed first wins.
  for (const auto& table : {&wmClasses_, &stems_}) {
    for (const auto& name : names) {
      if (name.empty()) continue;
      for (const auto& [key, index] : *table) {
        if (key == name) return application(index);
      }
    }
  }
  return std::nullopt;
}

}  // namespace velorine::platform::desktop_entries
