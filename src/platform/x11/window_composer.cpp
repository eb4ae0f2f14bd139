#include "platform/x11/window_composer.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {
namespace {

bool present(xcb_connection_t* c, xcb_extension_t* extension) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  return data && data->present;
}

xcb_rectangle_t rectangle(const Box& box, const Box& origin) {
  return {static_cast<std::int16_t>(box.x - origin.x), static_cast<std::int16_t>(box.y - origin.y),
          static_cast<std::uint16_t>(box.width), static_cast<std::uint16_t>(box.height)};
}

}  // namespace

WindowComposer::WindowComposer(xcb_connection_t* connection, const xcb_screen_t& screen, ImageReader& reader)
    : c_(connection), screen_(screen), reader_(reader) {
  if (!present(c_, &xcb_composite_id) || !present(c_, &xcb_render_id) || !present(c_, &xcb_xfixes_id) ||
      !present(c_, &xcb_damage_id)) {
    return;
  }
  // Asked together, answered in one round trip: the first picture waits for this.
  constexpr std::string_view kWallpaperProperty = "_XROOTPMAP_ID";
  const auto compositeAsked = xcb_composite_query_version(c_, 0, 4);
  const auto renderAsked = xcb_render_query_version(c_, 0, 11);
  const auto xfixesAsked = xcb_xfixes_query_version(c_, 5, 0);
  const auto formatsAsked = xcb_render_query_pict_formats(c_);
  const auto atomAsked = xcb_intern_atom(c_, 0, kWallpaperProperty.size(), kWallpaperProperty.data());
  auto composite = waitReply(c_, xcb_composite_query_version_reply, compositeAsked);
  auto render = waitReply(c_, xcb_render_query_version_reply, renderAsked);
  auto xfixes = waitReply(c_, xcb_xfixes_query_version_reply, xfixesAsked);
  auto formats = waitReply(c_, xcb_render_query_pict_formats_reply, formatsAsked);
  auto atom = waitReply(c_, xcb_intern_atom_reply, atomAsked);
  if (!composite || (composite->major_version == 0 && composite->minor_version < 2) || !render || !xfixes ||
      xfixes->major_version < 2 || !formats) {
    return;
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(formats.get()); s.rem > 0;
       xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem > 0; xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem > 0; xcb_render_pictvisual_next(&v)) {
        formats_[v.data->visual] = v.data->format;
      }
    }
  }
  const auto root = formats_.find(screen_.root_visual);
  if (root == formats_.end()) return;
  rootFormat_ = root->second;
  if (atom) wallpaperAtom_ = atom->atom;
  // The backdrop takes no input, which needs an empty input shape.
  backdropAllowed_ = present(c_, &xcb_shape_id);
  repaired_ = xcb_generate_id(c_);
  xcb_xfixes_create_region(c_, repaired_, 0, nullptr);
  available_ = true;
}

WindowComposer::~WindowComposer() {
  if (wallpaperAsked_) xcb_discard_reply(c_, wallpaperAsked_->sequence);
  if (canvasPicture_ != 0) xcb_render_free_picture(c_, canvasPicture_);
  if (canvas_ != 0) xcb_free_pixmap(c_, canvas_);
  unredirect();
  if (backdrop_ != XCB_NONE) xcb_destroy_window(c_, backdrop_);
  if (repaired_ != 0) xcb_xfixes_destroy_region(c_, repaired_);
  if (scratch_) reader_.release(*scratch_);
  xcb_flush(c_);
}

namespace {

bool overlapsAny(const Box& box, const std::vector<Box>& places) {
  return std::any_of(places.begin(), places.end(), [&](const Box& place) { return !box.intersect(place).empty(); });
}

}  // namespace

bool WindowComposer::redirect(WindowStack& stack, const Box& screen) {
  if (!available_) return false;
  if (redirected_) return true;
  // Without the backdrop, the wallpaper: its answer comes with the redirection's, so the first composition
  // need not wait for it.
  if (!showBackdrop(stack, screen)) askWallpaper();
  // Nothing moves until the server is let go: the stack read now is the screen the redirection copies.
  xcb_grab_server(c_);
  redirected_ = stack.refresh();
  if (redirected_) {
    // Only the windows that share a place with ours get pictures of their own: the others go on drawing
    // straight to the screen, which is where the capture reads them. A window's picture holds ours where one
    // of ours lay over it, and a window above ours that has not drawn yet may show ours too.
    const std::vector<TopLevel>& windows = stack.windows();
    std::vector<Box> oursPlaces;
    for (const TopLevel& window : windows) {
      if (window.viewable && window.ours) oursPlaces.push_back(window.outer);
    }
    std::vector<xcb_void_cookie_t> redirections;
    std::vector<Box> oursBelow;  // of the window at hand (the stack is read bottom to top)
    std::vector<Redraw> redraws;
    for (const TopLevel& window : windows) {
      if (window.ours) {
        if (window.viewable) oursBelow.push_back(window.outer);
        continue;
      }
      if (!window.viewable || !window.inputOutput || !overlapsAny(window.outer, oursPlaces)) continue;
      sizes_[window.id] = {window.outer.width, window.outer.height};
      const Box inside{window.outer.x + window.border, window.outer.y + window.border, 0, 0};
      std::vector<xcb_rectangle_t> parts;
      for (const Box& ours : oursPlaces) {
        if (const Box part = ours.intersect(window.outer); !part.empty()) parts.push_back(rectangle(part, inside));
      }
      Taint taint{xcb_generate_id(c_), xcb_generate_id(c_)};
      xcb_xfixes_create_region(c_, taint.region, static_cast<std::uint32_t>(parts.size()), parts.data());
      // Made before the redirection, which it watches (a new DAMAGE first reports all that shows of the window,
      // which is emptied at once). In the new picture the server exposes what ours hid: it paints the
      // background of the window and of every window inside it there (a background of None leaves the copy)
      // and asks their clients to draw it; what it paints counts as drawn, like what the clients draw later.
      xcb_damage_create(c_, taint.damage, window.id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      xcb_damage_subtract(c_, taint.damage, XCB_NONE, XCB_NONE);
      redirections.push_back(xcb_composite_redirect_window_checked(c_, window.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      pictured_.insert(window.id);
      taints_.emplace(window.id, taint);
      // Nothing is exposed where the window lay over ours (nothing was hidden there), nor in a window the
      // server had redirected already (it does so with every window that has an alpha channel): the window and
      // those inside it are asked to draw those parts again, in case they had not drawn there yet.
      Redraw redraw{window.id, inside.x, inside.y, {}};
      for (const Box& ours : window.depth == 32 ? oursPlaces : oursBelow) {
        if (const Box part = ours.intersect(window.outer); !part.empty()) redraw.parts.push_back(part);
      }
      if (!redraw.parts.empty()) redraws.push_back(std::move(redraw));
    }
    askRedraw(std::move(redraws));
    // What the server painted meanwhile is given back before the first composition, which follows at once.
    for (const auto& [window, taint] : taints_) repair(taint);
    for (const auto cookie : redirections) redirected_ = succeeded(c_, cookie) && redirected_;
  }
  xcb_ungrab_server(c_);
  xcb_flush(c_);
  if (!redirected_) {
    redirected_ = true;  // gives back what was made
    unredirect();
  }
  return redirected_;
}

void WindowComposer::askRedraw(std::vector<Redraw> windows) {
  // Deeper than any toolkit nests its windows; what lies deeper stays left out until it draws.
  constexpr int kRedrawDepth = 16;
  const auto clear = [&](const Redraw& window) {
    for (const Box& part : window.parts) {
      xcb_clear_area(c_, 1, window.window, static_cast<std::int16_t>(part.x - window.x),
                     static_cast<std::int16_t>(part.y - window.y), static_cast<std::uint16_t>(part.width),
                     static_cast<std::uint16_t>(part.height));
    }
  };
  std::vector<xcb_query_tree_cookie_t> trees;
  for (const Redraw& window : windows) {
    clear(window);
    trees.push_back(xcb_query_tree(c_, window.window));
  }
  // Each level's windows are asked about together with their children's lists, so a level costs one round trip.
  for (int level = 0; level < kRedrawDepth && !windows.empty(); ++level) {
    struct Child {
      xcb_window_t window;
      std::size_t parent;
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_query_tree_cookie_t tree;
    };
    std::vector<Child> children;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto tree = waitReply(c_, xcb_query_tree_reply, trees[i]);
      if (!tree) continue;  // gone meanwhile
      const xcb_window_t* listed = xcb_query_tree_children(tree.get());
      for (int k = 0; k < xcb_query_tree_children_length(tree.get()); ++k) {
        children.push_back({listed[k], i, xcb_get_window_attributes(c_, listed[k]), xcb_get_geometry(c_, listed[k]),
                            xcb_query_tree(c_, listed[k])});
      }
    }
    std::vector<Redraw> next;
    trees.clear();
    for (const Child& child : children) {
      auto attributes = waitReply(c_, xcb_get_window_attributes_reply, child.attributes);
      auto geometry = waitReply(c_, xcb_get_geometry_reply, child.geometry);
      if (attributes && geometry && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
          attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        const Redraw& parent = windows[child.parent];
        Redraw redraw{child.window, parent.x + geometry->x + geometry->border_width,
                      parent.y + geometry->y + geometry->border_width, {}};
        const Box inside{redraw.x, redraw.y, geometry->width, geometry->height};
        for (const Box& part : parent.parts) {
          if (const Box meets = part.intersect(inside); !meets.empty()) redraw.parts.push_back(meets);
        }
        if (!redraw.parts.empty()) {
          clear(redraw);
          next.push_back(std::move(redraw));
          trees.push_back(child.tree);
          continue;
        }
      }
      xcb_discard_reply(c_, child.tree.sequence);
    }
    windows = std::move(next);
  }
  for (const auto cookie : trees) xcb_discard_reply(c_, cookie.sequence);
}

bool WindowComposer::showBackdrop(WindowStack& stack, const Box& screen) {
  if (!backdropAllowed_ || screen.empty()) return false;
  const auto x = static_cast<std::int16_t>(screen.x), y = static_cast<std::int16_t>(screen.y);
  const auto width = static_cast<std::uint16_t>(screen.width), height = static_cast<std::uint16_t>(screen.height);
  if (backdrop_ == XCB_NONE) {
    backdrop_ = xcb_generate_id(c_);
    // Its background is the root's, pixel or pixmap, tiled from the root's corner as the root shows it.
    const std::uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, backdrop_, screen_.root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    // Clicks on the desktop go through it, to the root.
    const xcb_xfixes_region_t nothing = xcb_generate_id(c_);
    xcb_xfixes_create_region(c_, nothing, 0, nullptr);
    xcb_xfixes_set_window_shape_region(c_, backdrop_, XCB_SHAPE_SK_INPUT, 0, 0, nothing);
    xcb_xfixes_destroy_region(c_, nothing);
    // By hand: the server draws it offscreen and nobody copies it to the screen. Where that is refused (a
    // compositing manager redirects the root's children by hand already, and would show it), there is none.
    if (!succeeded(c_, xcb_composite_redirect_window_checked(c_, backdrop_, XCB_COMPOSITE_REDIRECT_MANUAL))) {
      xcb_destroy_window(c_, backdrop_);
      backdrop_ = XCB_NONE;
      backdropAllowed_ = false;
      return false;
    }
    stack.leaveOut(backdrop_);
    backdropPlace_ = screen;
  } else if (screen != backdropPlace_) {
    const std::uint32_t place[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), width, height};
    constexpr std::uint16_t kPlace =
        XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
    xcb_configure_window(c_, backdrop_, kPlace, place);
    backdropPlace_ = screen;
  }
  // At the bottom, where a window manager looking at the stack expects what lies under everything.
  const std::uint32_t bottom = XCB_STACK_MODE_BELOW;
  xcb_configure_window(c_, backdrop_, XCB_CONFIG_WINDOW_STACK_MODE, &bottom);
  xcb_map_window(c_, backdrop_);
  // Painted again before the first composition: the root's background may have changed since it was shown.
  backdropPainted_ = false;
  backdropPixmap_ = xcb_generate_id(c_);
  backdropPicture_ = xcb_generate_id(c_);
  const auto named = xcb_composite_name_window_pixmap_checked(c_, backdrop_, backdropPixmap_);
  const auto made = xcb_render_create_picture_checked(c_, backdropPicture_, backdropPixmap_, rootFormat_, 0, nullptr);
  // Checked here, once a redirection, so that no composition can draw from a picture that is not there.
  const bool ok = succeeded(c_, named);
  if (succeeded(c_, made) && ok) return true;
  hideBackdrop();
  return false;
}

void WindowComposer::hideBackdrop() {
  if (backdropPicture_ != XCB_NONE) xcb_render_free_picture(c_, std::exchange(backdropPicture_, XCB_NONE));
  if (backdropPixmap_ != XCB_NONE) xcb_free_pixmap(c_, std::exchange(backdropPixmap_, XCB_NONE));
  // Unmapped, it holds no picture in the server.
  if (backdrop_ != XCB_NONE) xcb_unmap_window(c_, backdrop_);
}

bool WindowComposer::pictures(const std::vector<TopLevel>& stack, const std::vector<Box>& parts) const {
  return std::all_of(stack.begin(), stack.end(), [&](const TopLevel& window) {
    return window.ours || !window.viewable || !window.inputOutput || pictured_.contains(window.id) ||
           !overlapsAny(window.outer, parts);
  });
}

void WindowComposer::unredirect() {
  if (!redirected_) return;
  redirected_ = false;
  // A window that is gone took its redirection and DAMAGE along; undoing them again fails harmlessly.
  for (const xcb_window_t window : pictured_) {
    xcb_composite_unredirect_window(c_, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  pictured_.clear();
  hideBackdrop();
  for (const auto& [window, taint] : taints_) {
    xcb_damage_destroy(c_, taint.damage);
    xcb_xfixes_destroy_region(c_, taint.region);
  }
  taints_.clear();
  sizes_.clear();
  xcb_flush(c_);
}

bool WindowComposer::resized(xcb_window_t window, int width, int height) {
  const auto it = sizes_.find(window);
  if (it == sizes_.end() || it->second == std::pair{width, height}) return false;
  it->second = {width, height};
  return true;
}

bool WindowComposer::damaged(std::uint32_t damage) {
  for (const auto& [window, taint] : taints_) {
    if (taint.damage != damage) continue;
    repair(taint);
    return true;
  }
  return false;
}

void WindowComposer::repair(const Taint& taint) {
  // Both regions are in the window's own coordinates; the server does it all, in order with the compositions
  // that follow.
  xcb_damage_subtract(c_, taint.damage, XCB_NONE, repaired_);
  xcb_xfixes_subtract_region(c_, taint.region, repaired_, taint.region);
}

void WindowComposer::ensureCanvas(int width, int height, std::vector<xcb_void_cookie_t>& checks) {
  if (canvas_ != 0 && canvasWidth_ >= width && canvasHeight_ >= height) return;
  dropCanvas();
  canvasWidth_ = std::max(width, canvasWidth_);
  canvasHeight_ = std::max(height, canvasHeight_);
  canvas_ = xcb_generate_id(c_);
  canvasPicture_ = xcb_generate_id(c_);
  checks.push_back(xcb_create_pixmap_checked(c_, screen_.root_depth, canvas_, screen_.root,
                                             static_cast<std::uint16_t>(canvasWidth_),
                                             static_cast<std::uint16_t>(canvasHeight_)));
  checks.push_back(xcb_render_create_picture_checked(c_, canvasPicture_, canvas_, rootFormat_, 0, nullptr));
}

void WindowComposer::dropCanvas() {
  // Either may not exist when its creation failed; freeing it then fails harmlessly.
  if (canvasPicture_ != 0) xcb_render_free_picture(c_, canvasPicture_);
  if (canvas_ != 0) xcb_free_pixmap(c_, canvas_);
  canvas_ = canvasPicture_ = 0;
  canvasWidth_ = canvasHeight_ = 0;
}

void WindowComposer::askWallpaper() {
  if (wallpaperKnown_ || wallpaperAsked_ || wallpaperAtom_ == XCB_NONE) return;
  wallpaperAsked_ = xcb_get_property(c_, 0, screen_.root, wallpaperAtom_, XCB_ATOM_PIXMAP, 0, 1);
}

xcb_pixmap_t WindowComposer::wallpaper() {
  if (wallpaperKnown_ || wallpaperAtom_ == XCB_NONE) return wallpaper_;
  askWallpaper();
  wallpaperKnown_ = true;
  wallpaper_ = XCB_NONE;
  auto reply = waitReply(c_, xcb_get_property_reply, *std::exchange(wallpaperAsked_, std::nullopt));
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) == 4) {
    std::memcpy(&wallpaper_, xcb_get_property_value(reply.get()), sizeof wallpaper_);
  }
  return wallpaper_;
}

namespace {

Box boundsOf(const std::vector<Box>& parts) {
  Box bounds = parts.front();
  for (const Box& part : parts) {
    const int right = std::max(bounds.x + bounds.width, part.x + part.width);
    const int bottom = std::max(bounds.y + bounds.height, part.y + part.height);
    bounds.x = std::min(bounds.x, part.x);
    bounds.y = std::min(bounds.y, part.y);
    bounds.width = right - bounds.x;
    bounds.height = bottom - bounds.y;
  }
  return bounds;
}

}  // namespace

bool WindowComposer::draw(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, xcb_render_picture_t target,
                          const Box& origin, std::vector<xcb_void_cookie_t>& checks) {
  const Box bounds = boundsOf(parts);
  const auto dx = [&](int x) { return static_cast<std::int16_t>(x - origin.x); };
  const auto dy = [&](int y) { return static_cast<std::int16_t>(y - origin.y); };
  // Only the parts asked for are drawn; the target elsewhere keeps what it held.
  std::vector<xcb_rectangle_t> rectangles;
  for (const Box& part : parts) rectangles.push_back(rectangle(part, origin));
  const xcb_xfixes_region_t area = xcb_generate_id(c_);
  xcb_xfixes_create_region(c_, area, static_cast<std::uint32_t>(rectangles.size()), rectangles.data());
  // Where no other window lies the screen shows the root's background: the backdrop's picture of it, else the
  // wallpaper, or black. The wallpaper's pixmap belongs to another client and may be gone or of another depth
  // by now: the requests then fail on their own and the black stays.
  const auto paintBackground = [&](xcb_xfixes_region_t where) {
    xcb_xfixes_set_picture_clip_region(c_, target, where, 0, 0);
    if (backdropPicture_ != XCB_NONE) {
      if (!std::exchange(backdropPainted_, true)) xcb_clear_area(c_, 0, backdrop_, 0, 0, 0, 0);
      xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, backdropPicture_, XCB_NONE, target,
                           static_cast<std::int16_t>(bounds.x - backdropPlace_.x),
                           static_cast<std::int16_t>(bounds.y - backdropPlace_.y), 0, 0, dx(bounds.x), dy(bounds.y),
                           static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height));
      return;
    }
    const xcb_render_color_t black{0, 0, 0, 0xFFFF};
    const xcb_rectangle_t whole = rectangle(bounds, origin);
    xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, target, black, 1, &whole);
    if (const xcb_pixmap_t background = wallpaper(); background != XCB_NONE) {
      const xcb_render_picture_t source = xcb_generate_id(c_);
      // Tiled from the root's corner, as the root shows a background smaller than the screen.
      const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
      xcb_render_create_picture(c_, source, background, rootFormat_, XCB_RENDER_CP_REPEAT, &repeat);
      xcb_render_composite(c_, XCB_RENDER_PICT_OP_SRC, source, XCB_NONE, target, static_cast<std::int16_t>(bounds.x),
                           static_cast<std::int16_t>(bounds.y), 0, 0, dx(bounds.x), dy(bounds.y),
                           static_cast<std::uint16_t>(bounds.width), static_cast<std::uint16_t>(bounds.height));
      xcb_render_free_picture(c_, source);
    }
  };
  // A window with an alpha channel is blended over what lies below, which must be drawn first. Opaque ones
  // hide it: then the background is drawn last, only where no window was drawn, since under a window that
  // fills the parts (the usual case) painting it first would cost as much again as the windows themselves.
  const auto drawnHere = [&](const TopLevel& window) {
    return !window.ours && window.viewable && window.inputOutput && !window.outer.intersect(bounds).empty();
  };
  const bool blending =
      std::any_of(stack.begin(), stack.end(), [&](const TopLevel& window) { return drawnHere(window) && window.depth == 32; });
  xcb_xfixes_region_t bare = XCB_NONE;  // what no window was drawn over yet
  if (blending) {
    paintBackground(area);
  } else {
    bare = xcb_generate_id(c_);
    xcb_xfixes_create_region(c_, bare, 0, nullptr);
    xcb_xfixes_copy_region(c_, area, bare);
  }

  bool drawn = true;
  for (const TopLevel& window : stack) {
    if (!drawnHere(window)) continue;
    const auto format = formats_.find(window.visual);
    if (format == formats_.end()) {
      drawn = false;  // a window Render cannot read: what lies there is not known
      break;
    }
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    const xcb_render_picture_t source = xcb_generate_id(c_);
    const xcb_xfixes_region_t shape = xcb_generate_id(c_);
    checks.push_back(xcb_composite_name_window_pixmap_checked(c_, window.id, pixmap));
    checks.push_back(xcb_render_create_picture_checked(c_, source, pixmap, format->second, 0, nullptr));
    // The window's bounding shape is relative to its inside corner, within the border.
    checks.push_back(xcb_xfixes_create_region_from_window_checked(c_, shape, window.id, XCB_SHAPE_SK_BOUNDING));
    xcb_xfixes_translate_region(c_, shape, dx(window.outer.x + window.border), dy(window.outer.y + window.border));
    xcb_xfixes_intersect_region(c_, shape, area, shape);
    if (const auto taint = taints_.find(window.id); taint != taints_.end()) {
      const xcb_xfixes_region_t left = xcb_generate_id(c_);
      xcb_xfixes_create_region(c_, left, 0, nullptr);
      xcb_xfixes_copy_region(c_, taint->second.region, left);
      xcb_xfixes_translate_region(c_, left, dx(window.outer.x + window.border), dy(window.outer.y + window.border));
      xcb_xfixes_subtract_region(c_, shape, left, shape);
      xcb_xfixes_destroy_region(c_, left);
    }
    xcb_xfixes_set_picture_clip_region(c_, target, shape, 0, 0);
    // Windows with an alpha channel are blended over what lies below, as the screen shows them.
    const std::uint8_t op = window.depth == 32 ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC;
    checks.push_back(xcb_render_composite_checked(c_, op, source, XCB_NONE, target, 0, 0, 0, 0, dx(window.outer.x),
                                                  dy(window.outer.y), static_cast<std::uint16_t>(window.outer.width),
                                                  static_cast<std::uint16_t>(window.outer.height)));
    if (bare != XCB_NONE) xcb_xfixes_subtract_region(c_, bare, shape, bare);
    xcb_xfixes_destroy_region(c_, shape);
    xcb_render_free_picture(c_, source);
    xcb_free_pixmap(c_, pixmap);
  }
  if (bare != XCB_NONE) {
    if (drawn) paintBackground(bare);
    xcb_xfixes_destroy_region(c_, bare);
  }
  xcb_xfixes_set_picture_clip_region(c_, target, XCB_NONE, 0, 0);
  xcb_xfixes_destroy_region(c_, area);
  return drawn;
}

bool WindowComposer::compose(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, const Box& origin,
                             std::uint8_t* picture, std::ptrdiff_t stride) {
  if (!redirected_) return false;
  if (parts.empty()) return true;
  const Box bounds = boundsOf(parts);
  const std::size_t bytes = static_cast<std::size_t>(bounds.width) * static_cast<std::size_t>(bounds.height) * 4;
  if (!scratch_ || scratch_->size < bytes) {
    if (scratch_) reader_.release(*scratch_);
    scratch_ = reader_.allocate(bytes);
    if (!scratch_) return false;
    // Faulted in here at once, cheaper than page by page in the X server while it writes the image below.
    scratch_->prefault();
  }
  // The canvas's creation is checked with the requests below, after the image's reply, at no round trip.
  std::vector<xcb_void_cookie_t> canvasChecks;
  ensureCanvas(bounds.width, bounds.height, canvasChecks);

  std::vector<xcb_void_cookie_t> checks;
  const bool drawn = draw(stack, parts, canvasPicture_, bounds, checks);
  // The image's reply comes after every error of the requests before it, so the checks cost no round trip.
  const bool read = drawn && reader_.read(canvas_, {0, 0, bounds.width, bounds.height}, *scratch_);
  bool ok = read;
  bool canvasMade = true;
  for (const auto cookie : canvasChecks) canvasMade = succeeded(c_, cookie) && canvasMade;
  if (!canvasMade) {
    dropCanvas();
    ok = false;
  }
  for (const auto cookie : checks) ok = succeeded(c_, cookie) && ok;
  if (!ok) return false;

  const std::size_t scratchStride = static_cast<std::size_t>(bounds.width) * 4;
  for (const Box& part : parts) {
    for (int y = part.y; y < part.y + part.height; ++y) {
      const std::uint8_t* from =
          scratch_->data + static_cast<std::size_t>(y - bounds.y) * scratchStride + static_cast<std::size_t>(part.x - bounds.x) * 4;
      std::uint8_t* to = picture + static_cast<std::ptrdiff_t>(y - origin.y) * stride + (part.x - origin.x) * 4;
      std::memcpy(to, from, static_cast<std::size_t>(part.width) * 4);
    }
  }
  return true;
}

bool WindowComposer::composeInto(const std::vector<TopLevel>& stack, const std::vector<Box>& parts, const Box& origin,
                                 xcb_pixmap_t pixmap) {
  if (!redirected_) return false;
  if (parts.empty()) return true;
  if (!intoPixmaps_) return false;
  const xcb_render_picture_t target = xcb_generate_id(c_);
  const auto made = xcb_render_create_picture_checked(c_, target, pixmap, rootFormat_, 0, nullptr);
  std::vector<xcb_void_cookie_t> checks;
  bool ok = draw(stack, parts, target, origin, checks);
  xcb_render_free_picture(c_, target);
  // Once this reply is here the server has drawn everything asked before it, and the errors are known.
  ok = waitReply(c_, xcb_get_input_focus_reply, xcb_get_input_focus(c_)) != nullptr && ok;
  // A server that will not draw there never will: the canvas is used from now on.
  if (!succeeded(c_, made)) intoPixmaps_ = false;
  for (const auto cookie : checks) ok = succeeded(c_, cookie) && ok;
  return ok && intoPixmaps_;
}

}  // namespace velorine::platform::x11
