// The desktop's applications for real: desktop entries in a temporary pair of XDG data directories (read
// through GIO), and running applications under a private Xvfb with openbox.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "platform/desktop/desktop_entries.h"
#include "platform/desktop/x11_desktop_applications.h"
#include "support/openbox.h"
#include "support/temp_dir.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace velorine::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GLib reads the XDG directories once, at its first use: they are set before any test runs.
//   home:   applications/ with the entries below, icons/hicolor/48x48/apps/velorine-test-icon.png, and an
//           entry outside the applications folder that no id may reach
//   system: applications/ with a second "shadowed" entry and "Writer 9"
struct Desktop {
  // Must stay the first member: the paths below are initialised from it, in the order of
  // declaration.
  testing::TempDir root;
  fs::path home = root.path() / "home";
  fs::path system = root.path() / "system";
  // Made by the program of "Writer 10" when it runs. Its counterpart escapedMarker is made only if
  // the entry outside the applications folder is run.
  fs::path launchedMarker = root.path() / "launched";
  fs::path escapedMarker = root.path() / "escaped";
  // The constructor runs outside any test, so the result of saving the icon is kept here for the
  // icon test to assert.
  bool iconSaved = false;

  Desktop() {
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    // Replacing the whole search list keeps the machine's own entries out, which lets the scan
    // test expect an exact list.
    setenv("XDG_DATA_DIRS", system.c_str(), 1);
    fs::create_directories(home / "applications");
    fs::create_directories(system / "applications");
    fs::create_directories(home / "icons/hicolor/48x48/apps");
    // StartupWMClass links windows of that class to this entry. The window tests expect their
    // helpers to be listed with this entry's id and name.
    entry(home / "applications/velorine-test-window.desktop",
          "Name=Test Window\nExec=true\nIcon=velorine-test-icon\nStartupWMClass=VelorineTestWindow\n");
    entry(home / "applications/velorine-writer.desktop", "Name=Writer 10\nExec=touch " + launchedMarker.string() + "\n");
    entry(home / "applications/velorine-hidden.desktop", "Name=Hidden\nExec=true\nNoDisplay=true\n");
    // The same id in both directories: the user's directory comes before the system's, so "First
    // Copy" has to win and "Second Copy" must not show up.
    entry(home / "applications/shadowed.desktop", "Name=First Copy\nExec=true\n");
    entry(system / "applications/shadowed.desktop", "Name=Second Copy\nExec=true\n");
    // Together with "Writer 10" this tells the sort orders apart: compared character by character,
    // 10 would come before 9.
    entry(system / "applications/velorine-writer9.desktop", "Name=Writer 9\nExec=true\n");
    // One level above applications/, exactly where "../x.desktop" would lead from there.
    entry(home / "x.desktop", "Name=Outside\nExec=touch " + escapedMarker.string() + "\n");
    // An opaque red square of 48 pixels, 8 bits a channel with alpha. The icon test looks for this
    // red after the icon has been scaled.
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 48, 48);
    gdk_pixbuf_fill(icon, 0xFF0000FF);
    // The options are a variadic list that ends at a null pointer; here it is empty.
    iconSaved = gdk_pixbuf_save(icon, (home / "icons/hicolor/48x48/apps/velorine-test-icon.png").c_str(), "png", nullptr,
                                static_cast<char*>(nullptr));
    g_object_unref(icon);
  }

  static void entry(const fs::path& path, const std::string& fields) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it.
    std::ofstream(path) << "[Desktop Entry]\nType=Application\n" << fields;
  }
};

// Built at the first call and shared by all tests of this program, so tests must not change the
// entries.
Desktop& desktop() {
  static Desktop d;
  return d;
}
// Initialising this constant calls desktop() while the program's globals are set up, which puts
// the environment in place without a test having to ask for it.
const bool kDesktopReady = (desktop(), true);

// Polls every 20 ms. The condition is tested before the deadline, so it is tried at least once,
// and a change during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(DesktopFileID, OnlyPlainNamesNameAnEntry) {
  // "a" passes too: the check is about the characters of the name and does not ask for the
  // .desktop suffix.
  for (const char* id : {"velorine-writer.desktop", "org.example.App_2.desktop", "a"}) {
    EXPECT_TRUE(desktop_entries::isDesktopFileID(id)) << id;
  }
  // Refused are the empty name, a leading dot, and any character such as a slash, space,
  // semicolon, line break or non-ASCII letter. Without a slash no id can lead out of the
  // application folders.
  for (const char* id : {"", ".hidden.desktop", "../x", "../x.desktop", "a/b.desktop", "/etc/x.desktop", "a b.desktop",
                         "x;rm.desktop", "ä.desktop", "a\nb"}) {
    EXPECT_FALSE(desktop_entries::isDesktopFileID(id)) << id;
  }
}

TEST(DesktopEntries, TheScanListsShownEntriesOnceSortedByNameAndCut) {
  // The first argument holds the ids to be marked as running, the second the greatest number of
  // entries to return.
  const auto apps = desktop_entries::scanInstalledApps({"velorine-writer.desktop"}, 300);
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& app : apps) found.emplace_back(app.id, app.name);
  // The NoDisplay entry and the one outside applications/ are missing, the shadowed id appears
  // once with the user's copy, and 9 sorts before 10.
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"shadowed.desktop", "First Copy"},
                       {"velorine-test-window.desktop", "Test Window"},
                       {"velorine-writer9.desktop", "Writer 9"},
                       {"velorine-writer.desktop", "Writer 10"},
                   }));
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_TRUE(apps[3].running);
  EXPECT_FALSE(apps[2].running);
  EXPECT_FALSE(apps[0].icon);
  // Four entries are there to be listed, so a limit of 2 has to cut the list.
  EXPECT_EQ(desktop_entries::scanInstalledApps({}, 2).size(), 2u);
}

TEST(DesktopEntries, IconsArriveAsSquarePNGsAndUnknownIdsAreLeftOut) {
  ASSERT_TRUE(desktop().iconSaved);
  // Two of the four ids name no installed entry. They are dropped without a placeholder, and the
  // others keep the order of the request.
  const auto apps = desktop_entries::loadAppIcons(
      {"velorine-test-window.desktop", "nothing.desktop", "../x.desktop", "velorine-writer.desktop"});
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].id, "velorine-test-window.desktop");
  EXPECT_EQ(apps[0].name, "Test Window");
  EXPECT_FALSE(apps[0].running);
  ASSERT_TRUE(apps[0].icon);
  EXPECT_EQ(apps[1].id, "velorine-writer.desktop");
  EXPECT_FALSE(apps[1].icon) << "the entry names no icon";

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, apps[0].icon->data(), apps[0].icon->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  // The source has 48 pixels a side, so 64 shows that the icon was scaled and not passed on as the
  // file is.
  EXPECT_EQ(gdk_pixbuf_get_width(image), 64);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 64);
  // Address of the pixel at (32, 32). Rows may be padded, so the step from one to the next is the
  // rowstride and not width times channels.
  const guchar* centre = gdk_pixbuf_get_pixels(image) + 32 * gdk_pixbuf_get_rowstride(image) +
                         32 * gdk_pixbuf_get_n_channels(image);
  EXPECT_EQ(centre[0], 0xFF);
  EXPECT_EQ(centre[1], 0x00);
  // The pixbuf belongs to the loader and goes with it, so it gets no unref of its own.
  g_object_unref(loader);
}

TEST(DesktopEntries, LaunchStartsTheEntryAndRefusesWhatNamesNoInstalledEntry) {
  const auto started = desktop_entries::launch("velorine-writer.desktop");
  ASSERT_TRUE(std::holds_alternative<control::RunningApplication>(started));
  const auto& app = std::get<control::RunningApplication>(started);
  EXPECT_GT(app.processID, 0);
  EXPECT_EQ(app.bundleID, "velorine-writer.desktop");
  EXPECT_EQ(app.name, "Writer 10");
  // launch() returns without waiting for the program to do its work, so the marker is polled for.
  EXPECT_TRUE(waitFor([] { return fs::exists(desktop().launchedMarker); })) << "the entry's program did not run";

  // Paths are refused even when they lead to a real entry, as
  // "applications/velorine-writer.desktop" does, and so is an installed id without its suffix.
  for (const char* id : {"../x.desktop", "../x", "applications/velorine-writer.desktop", "unknown.desktop",
                         "velorine-writer", ""}) {
    const auto refused = desktop_entries::launch(id);
    ASSERT_TRUE(std::holds_alternative<control::DesktopApplications::LaunchFailure>(refused)) << id;
    EXPECT_EQ(std::get<control::DesktopApplications::LaunchFailure>(refused),
              control::DesktopApplications::LaunchFailure::notFound)
        << id;
  }
  // An absence cannot be waited for: this gives a program started by mistake the time to leave its
  // marker before the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(desktop().escapedMarker)) << "an entry outside the application folders ran";
}

// ---- running applications ----

class X11DesktopApplicationsTest : public ::testing::Test {
 protected:
  // The order matters: openbox needs the display, and the applications are opened on a display
  // that already has its window manager.
  void SetUp() override {
    VELORINE_START_XVFB_OR_SKIP(xvfb);
    VELORINE_START_OPENBOX_OR_SKIP(openbox, xvfb->display());
    auto opened = X11DesktopApplications::open(xvfb->display());
    ASSERT_TRUE(opened) << opened.error().description;
    apps = std::move(opened).value();
  }

  // The listed application of `pid`, once the window manager lists it.
  std::optional<control::RunningApplication> listed(pid_t pid) {
    std::optional<control::RunningApplication> found;
    waitFor([&] {
      for (const auto& app : apps->runningApplications()) {
        if (app.processID == pid) found = app;
      }
      return found.has_value();
    });
    return found;
  }

  // The windows the window manager manages now (_NET_CLIENT_LIST), read on a connection of the test's own.
  std::set<std::uint32_t> managedWindows() const {
    // Stays empty when the connection, the atom or the property cannot be had. Callers poll, so an
    // empty answer just means another try.
    std::set<std::uint32_t> managed;
    xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
      constexpr std::string_view kName = "_NET_CLIENT_LIST";
      auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, kName.size(), kName.data()), nullptr);
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      // The length is counted in units of 32 bits, so up to 1024 windows are read.
      auto* list = atom == nullptr ? nullptr
                                   : xcb_get_property_reply(
                                         c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
      // A property that does not exist still gets a reply, with format 0, so a reply alone does
      // not mean that there is a list.
      if (list != nullptr && list->format == 32) {
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
        // The value's length is in bytes and a window id takes four: ten windows are 40 bytes.
        managed.insert(windows, windows + xcb_get_property_value_length(list) / 4);
      }
      // xcb leaves its replies to the caller to free; a null one does no harm here.
      std::free(list);
      std::free(atom);
    }
    // Needed after a failed connection too, since xcb_connect returns an object to release even
    // then.
    xcb_disconnect(c);
    return managed;
  }

  // Destroyed in reverse order: the applications' connection closes first, then the window manager
  // ends, and the display server goes last.
  std::unique_ptr<testing::Xvfb> xvfb;
  std::unique_ptr<testing::Openbox> openbox;
  std::unique_ptr<X11DesktopApplications> apps;
};

// The phone is offered what task lists offer: a process stands for an application through its normal
// windows and dialogs (a window of no type, or of a type the window manager does not know, is normal), not
// through the panels, desktop and other furniture that the window manager lists as its clients too.
TEST_F(X11DesktopApplicationsTest, OnlyApplicationWindowsAreListedNotPanelsOrTheDesktop) {
  struct Case {
    const char* type;  // _NET_WM_WINDOW_TYPE_<type>; none when empty
    bool listed;
  };
  const Case cases[] = {{"", true},          {"NORMAL", true},  {"DIALOG", true},  {"VELORINE_UNKNOWN", true},
                        {"DOCK", false},     {"DESKTOP", false}, {"UTILITY", false}, {"TOOLBAR", false},
                        {"SPLASH", false},   {"NOTIFICATION", false}};
  // The title is the key by which a case's row is found in the phone's list, so it has to be
  // unique; the case without a type becomes "Kind none".
  const auto titleOf = [](const Case& c) { return std::string("Kind ") + (*c.type != '\0' ? c.type : "none"); };
  std::vector<std::unique_ptr<testing::TestWindowProcess>> processes;
  for (const auto& c : cases) {
    const auto title = titleOf(c);
    // Each window is placed 40 pixels to the right of the one before, at x = 10, 50, 90 and so on.
    processes.push_back(testing::TestWindowProcess::open(xvfb->display(), 10 + 40 * static_cast<int>(processes.size()),
                                                         40, 160, 120, 0x336699, {.title = title, .type = c.type}));
    ASSERT_TRUE(processes.back()) << title;
  }
  // Every one of them is a client of the window manager before the listing is read: what the listing leaves
  // out, it left out itself.
  ASSERT_TRUE(waitFor([&] {
    testing::Openbox::wake(xvfb->display());
    const auto managed = managedWindows();
    return std::all_of(processes.begin(), processes.end(), [&](const auto& p) { return managed.contains(p->window()); });
  })) << "the window manager did not manage every window";

  const auto running = apps->runningApplications();
  // The same desktop as the phone is shown it. Each case is checked in both views, so a filter
  // that works in only one of them is noticed.
  const auto listing = control::QuickControl::makeListing(*apps, [] { return base::Clock::now(); });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].type);
    const pid_t pid = processes[i]->pid();
    const auto app = std::find_if(running.begin(), running.end(), [&](const auto& a) { return a.processID == pid; });
    EXPECT_EQ(app != running.end(), cases[i].listed);
    const auto title = titleOf(cases[i]);
    const bool rowShown = std::any_of(listing.rows.begin(), listing.rows.end(), [&](const auto& row) { return row.title == title; });
    EXPECT_EQ(rowShown, cases[i].listed) << "the phone's list";
    if (app == running.end()) {
      // The process is alive and has a managed window, yet it must be refused, because that window
      // is not an application's.
      EXPECT_FALSE(apps->bringToFront(control::RunningApplication{pid, std::nullopt, {}})) << "nothing of it to bring";
    }
  }
}

TEST_F(X11DesktopApplicationsTest, ListsHelpersWithTheirEntriesAndWindowsAndBringsThemForward) {
  auto first = testing::TestWindowProcess::open(xvfb->display(), 20, 20, 200, 150, 0xFF0000, "Helper A");
  auto second = testing::TestWindowProcess::open(xvfb->display(), 120, 80, 200, 150, 0x00FF00, "Helper B");
  ASSERT_TRUE(first && second);
  // listed() waits for the window manager, so both helpers are known before anything is compared.
  const auto a = listed(first->pid());
  const auto b = listed(second->pid());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->bundleID, "velorine-test-window.desktop");
  EXPECT_EQ(a->name, "Test Window");
  const auto windows = apps->windows(*a);
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(apps->title(windows[0]), "Helper A");

  // The listing over the real desktop names the helper's row and window.
  const auto listing = control::QuickControl::makeListing(*apps, [] { return base::Clock::now(); });
  bool sawWindow = false;
  for (const auto& row : listing.rows) sawWindow |= row.app == "Test Window" && row.title == "Helper A";
  EXPECT_TRUE(sawWindow);

  // First A, then B: whichever was in front at the start, the second round has to change it, so
  // the test cannot pass on the starting order alone.
  for (const auto& target : {std::pair{*a, windows[0]}, std::pair{*b, apps->windows(*b).at(0)}}) {
    const pid_t pid = target.first.processID;
    EXPECT_TRUE(apps->bringToFront(target.first));
    EXPECT_TRUE(apps->raise(target.second));
    // The window manager acts on the requests in its own time, so the new front process is polled
    // for.
    EXPECT_TRUE(waitFor([&] { return apps->frontmostProcess() == pid; })) << "process " << pid << " did not come forward";
  }

  EXPECT_FALSE(apps->isTerminated(*a));
  // Taken before the reset, which destroys the object that knows it.
  const pid_t gone = first->pid();
  first.reset();
  // Asked at once, without polling, so this relies on the helper having ended by the time reset()
  // returns. The process id alone is enough for the question.
  EXPECT_TRUE(apps->isTerminated(control::RunningApplication{gone, std::nullopt, {}}));
  // The window's disappearance may take a moment to reach this connection, so raise() is repeated
  // until it refuses.
  EXPECT_TRUE(waitFor([&] { return !apps->raise(windows[0]); })) << "a window that is gone cannot be raised";
}

}  // namespace
}  // namespace velorine::platform
