#pragma once

// For the display capture's sources only (XCB types).

#include <xcb/render.h>
#include <xcb/xfixes.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/x11/shm_image.h"
#include "platform/x11/window_stack.h"

namespace velorine::platform::x11 {

// Draws parts of the screen again without the program's own windows: the other top-levels' own pictures,
// bottom to top, over the root's own background (what the screen shows where no window lies: a plain colour or
// a wallpaper's pixmap), or over black where that cannot be had. Composite keeps a top-level's picture while
// `redirect` is in force (automatic redirection of each top-level that shares a place with one of ours, which
// leaves what the screen shows unchanged but makes the server draw that window offscreen and copy it to the
// screen: it is turned on only while it is needed, and only for those windows), and Render puts them together
// on the server, clipped to the parts asked for and to each window's shape.
//
// When the redirection starts, the server fills each window's new picture with what the screen shows there,
// our windows included (as it does for a redirected window mapped again, or one that comes to lie under ours
// later and needs a picture: the caller redirects again then). Those parts of a window over which one of ours
// lies are left out of every composition (what lies below shows instead) until the window has drawn over them
// itself, or the server has painted its background there: the redirection itself does that under ours (what
// ours hid is exposed in the window's new picture, and its client asked to draw it), and for a window that
// lies above one of ours every window inside it is asked to draw those parts again.
//
// The root's background cannot be read back by any request, so the composer keeps a window of its own, the
// backdrop: a child of the root as large as the screen, whose background is the root's (ParentRelative), with
// no input, redirected by hand so that the server paints it offscreen only and it never shows on the screen.
// Its picture is the background of the compositions. Where the server refuses that, the wallpaper a desktop
// publishes on the root (_XROOTPMAP_ID) serves, or black.
class WindowComposer {
 public:
  WindowComposer(xcb_connection_t* connection, const xcb_screen_t& screen, ImageReader& reader);
  ~WindowComposer();
  WindowComposer(const WindowComposer&) = delete;
  WindowComposer& operator=(const WindowComposer&) = delete;

  // False when the server lacks Composite 0.2, Render or XFixes 2.
  bool available() const { return available_; }

  // Turns the redirection on. The server is held meanwhile, so `stack` is read again as the redirection
  // meets it. `screen` is the root's size, which the backdrop covers. False when the stack could not be read or
  // the server refused; the redirection is then off.
  bool redirect(WindowStack& stack, const Box& screen);
  // Turns it off, so the server draws straight to the screen again.
  void unredirect();
  // True when every window of `stack` that lies in `parts` (root coordinates) has a picture of its own, which
  // only those that shared a place with ours when the redirection was made have: another one that moved or
  // was mapped there since needs the redirection made again.
  bool pictures(const std::vector<TopLevel>& stack, const std::vector<Box>& parts) const;
  bool redirected() const { return redirected_; }
  // The server reported a top-level's new outer size. True when one that had a picture when the redirection
  // was made changed size since: its new picture's new parts are copied from the screen, which may show ours,
  // so the redirection must be made again (which leaves them out). A window mapped since is not known here.
  bool resized(xcb_window_t window, int width, int height);
  // A DAMAGE notify: true when `damage` is the composer's own (a window drew over parts left out), which
  // are then given back to compositions.
  bool damaged(std::uint32_t damage);

  // Draws, only while redirected, `parts` (root coordinates; they may overlap) from the windows of `stack` that are not ours into `picture`,
  // whose first pixel is the root's (`origin.x`, `origin.y`) and whose rows are `stride` bytes apart. False
  // when anything failed; `picture` may then hold a mixture and must not be shown.
  bool compose(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, const Box& origin,
               std::uint8_t* picture, std::ptrdiff_t stride);
  // The same, drawn by the server straight into `pixmap` (of the root's depth, its first pixel the root's
  // (`origin.x`, `origin.y`)): no picture of the parts travels back. Returns once the server has drawn them.
  // Only while `drawsIntoPixmaps`, which turns false for good when the server refuses such a target.
  bool composeInto(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, const Box& origin,
                   xcb_pixmap_t pixmap);
  bool drawsIntoPixmaps() const { return intoPixmaps_; }

  // The backdrop while there is one, whose events are no concern of the caller's: it never shows.
  xcb_window_t backdrop() const { return backdrop_; }

  // A property of the root changed. True when it was the wallpaper, which is read again (and the backdrop
  // painted again from the root's background, which a wallpaper setter changes with it) before the next
  // composition.
  bool rootPropertyChanged(xcb_atom_t property) {
    if (property != wallpaperAtom_) return false;
    wallpaperKnown_ = false;
    backdropPainted_ = false;
    // An answer still on its way may tell the old one.
    if (wallpaperAsked_) xcb_discard_reply(c_, std::exchange(wallpaperAsked_, std::nullopt)->sequence);
    return true;
  }

 private:
  // Parts of a window's picture that may hold ours (inside its border, its own coordinates), and the
  // DAMAGE that tells where it drew since.
  struct Taint {
    xcb_xfixes_region_t region = 0;
    std::uint32_t damage = 0;
  };
  // Takes what the window drew (or the server painted in it) since the last time from its parts left out.
  void repair(const Taint& taint);
  // Makes the canvas at least that large; the requests to check before it is used go to `checks`.
  void ensureCanvas(int width, int height, std::vector<xcb_void_cookie_t>& checks);
  void dropCanvas();
  // Asks for the wallpaper's pixmap where it is not known, without waiting; `wallpaper` takes the answer.
  void askWallpaper();
  // Makes the backdrop (the first time), covering `screen`, and maps it under every other window; false when
  // the server will not let us draw it offscreen, which leaves the wallpaper or black.
  bool showBackdrop(WindowStack& stack, const Box& screen);
  void hideBackdrop();
  // A window and the parts (root coordinates) it and every window inside it are asked to draw again.
  struct Redraw {
    xcb_window_t window;
    int x, y;  // its inside corner on the root
    std::vector<Box> parts;
  };
  // Asks those windows, and every viewable InputOutput window inside them that meets their parts, to draw the
  // parts again: the server paints each one's background there and tells its client. One round trip per
  // level of the trees, for all of them together.
  void askRedraw(std::vector<Redraw> windows);
  // Asks the server to draw `parts` into `target`, whose first pixel is the root's (`origin.x`, `origin.y`);
  // the cookies of the requests that may fail go to `checks`. False when a window cannot be drawn.
  bool draw(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, xcb_render_picture_t target,
            const Box& origin, std::vector<xcb_void_cookie_t>& checks);
  xcb_pixmap_t wallpaper();

  xcb_connection_t* c_;
  const xcb_screen_t& screen_;
  ImageReader& reader_;
  bool available_ = false;
  bool redirected_ = false;
  bool intoPixmaps_ = true;
  std::unordered_map<xcb_window_t, Taint> taints_;
  std::unordered_set<xcb_window_t> pictured_;  // the windows redirected
  xcb_xfixes_region_t repaired_ = 0;
  std::unordered_map<xcb_window_t, std::pair<int, int>> sizes_;  // of the others, as the server last said
  std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> formats_;
  xcb_render_pictformat_t rootFormat_ = 0;
  xcb_pixmap_t canvas_ = 0;
  xcb_render_picture_t canvasPicture_ = 0;
  int canvasWidth_ = 0;
  int canvasHeight_ = 0;
  std::shared_ptr<ImageMemory> scratch_;
  xcb_atom_t wallpaperAtom_ = XCB_NONE;
  bool wallpaperKnown_ = false;
  std::optional<xcb_get_property_cookie_t> wallpaperAsked_;
  xcb_pixmap_t wallpaper_ = XCB_NONE;
  bool backdropAllowed_ = false;  // the server has SHAPE (for its empty input) and has not refused it
  xcb_window_t backdrop_ = XCB_NONE;
  Box backdropPlace_;
  bool backdropPainted_ = false;
  xcb_pixmap_t backdropPixmap_ = XCB_NONE;  // named while it is shown
  xcb_render_picture_t backdropPicture_ = XCB_NONE;
};

}  // namespace velorine::platform::x11
