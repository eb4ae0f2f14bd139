#include "platform/x11_input/xtest_event_poster.h"

#include <unicode/utf8.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/wheel_steps.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "platform/x11_input/xcb_xkb.h"
#include "platform/x11_input/xkb_handles.h"
#include "platform/x11_input/xkb_keyboard.h"

namespace velorine::platform {
namespace {

using x11::XcbConnection;
using x11::XcbReply;

// What types one keysym: a key, with the modifier keys that select its level held around it.
struct Stroke {
  xcb_keycode_t key = 0;
  std::vector<xcb_keycode_t> modifiers;
};

// A key code the map left empty, bound by us to a keysym for the moment.
struct Binding {
  xcb_keycode_t key;
  xkb_keysym_t keysym;
  std::uint64_t lastUse;
};

// X11 wheel buttons.
constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;
// evdev and libinput keymaps number X key codes as the kernel's codes plus 8.
constexpr unsigned kEvdevKeycodeOffset = 8;

std::int16_t coordinate(double value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::round(value), double{std::numeric_limits<std::int16_t>::min()},
                                              double{std::numeric_limits<std::int16_t>::max()}));
}

std::uint8_t buttonNumber(protocol::MouseButton button) {
  switch (button) {
    case protocol::MouseButton::left:
      return 1;
    case protocol::MouseButton::middle:
      return 2;
    case protocol::MouseButton::right:
      return 3;
  }
  return 1;
}

}  // namespace

struct XTestEventPoster::State {
  State(std::unique_ptr<XcbConnection> connection, base::Executor& q) : x(std::move(connection)), queue(q) {}

  std::unique_ptr<XcbConnection> x;
  base::Executor& queue;
  std::int32_t keyboard = -1;
  XkbContext context;
  XkbKeymap keymap;
  // Set when the server announced a new map, and when we changed it ourselves.
  bool keymapStale = true;

  // Keysym → stroke on the current map, for the lock state and group it was made for.
  std::unordered_map<xkb_keysym_t, Stroke> strokes;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> strokesFor;
  std::vector<xcb_keycode_t> emptyKeys;
  std::vector<Binding> bindings;
  std::uint64_t uses = 0;
  // The stroke textDown left pressed.
  std::optional<Stroke> held;
  // Where the pointer was last seen or put; a button press there needs no move first.
  std::optional<std::pair<std::int16_t, std::int16_t>> pointerAt;
  base::Timer restoreTimer;
  control::WheelSteps wheel;

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t rootX = 0, std::int16_t rootY = 0) {
    xcb_test_fake_input(x->get(), type, detail, XCB_CURRENT_TIME, x->root(), rootX, rootY, XCB_NONE);
  }

  bool isBound(xcb_keycode_t key) const {
    return std::any_of(bindings.begin(), bindings.end(), [key](const Binding& b) { return b.key == key; });
  }

  // Notices map changes announced since the last look; any event on this connection is one (nothing else
  // is selected), and errors carry nothing we act on.
  void drainEvents() {
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(x->get())}) {
      if (event->response_type != 0) keymapStale = true;
    }
  }

  bool refreshKeymap() {
    drainEvents();
    if (keymap && !keymapStale) return true;
    keymap.reset(xkb_x11_keymap_new_from_device(context.get(), x->get(), keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS));
    keymapStale = false;
    strokes.clear();
    strokesFor.reset();
    emptyKeys.clear();
    if (!keymap) return false;
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= xkb_keymap_max_keycode(keymap.get()); ++key) {
      if (key <= 255 && xkb_keymap_num_layouts_for_key(keymap.get(), key) == 0) {
        emptyKeys.push_back(static_cast<xcb_keycode_t>(key));
      }
    }
    return true;
  }

  std::optional<xcb_keycode_t> keyWithFirstSymbol(std::initializer_list<xkb_keysym_t> wanted) const {
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get()); key <= std::min(xkb_keymap_max_keycode(keymap.get()), 255u);
         ++key) {
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap.get(), key, 0, 0, &syms) > 0 &&
          std::find(wanted.begin(), wanted.end(), syms[0]) != wanted.end()) {
        return static_cast<xcb_keycode_t>(key);
      }
    }
    return std::nullopt;
  }

  // Finds, for every keysym the current group produces, the key and the fewest level modifiers (Shift,
  // AltGr) that type it under the locks now in force; a key Caps Lock turns upper-case is then found with
  // Shift for its lower-case letter. Levels are found by asking xkbcommon what each combination gives, so
  // any layout's key types are honoured without reading them.
  void buildStrokes(std::uint8_t lockedMods, std::uint8_t group) {
    strokes.clear();
    strokesFor = std::pair{lockedMods, group};
    std::vector<std::vector<xcb_keycode_t>> combinations = {{}};
    const auto shift = keyWithFirstSymbol({XKB_KEY_Shift_L, XKB_KEY_Shift_R});
    const auto level3 = keyWithFirstSymbol({XKB_KEY_ISO_Level3_Shift});
    if (shift) combinations.push_back({*shift});
    if (level3) combinations.push_back({*level3});
    if (shift && level3) combinations.push_back({*shift, *level3});

    for (const auto& modifiers : combinations) {
      XkbState state(xkb_state_new(keymap.get()));
      if (!state) continue;
      xkb_state_update_mask(state.get(), 0, 0, lockedMods, 0, 0, group);
      for (const auto m : modifiers) xkb_state_update_key(state.get(), m, XKB_KEY_DOWN);
      for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap.get());
           key <= std::min(xkb_keymap_max_keycode(keymap.get()), 255u); ++key) {
        const auto keycode = static_cast<xcb_keycode_t>(key);
        if (isBound(keycode) || std::find(modifiers.begin(), modifiers.end(), keycode) != modifiers.end()) continue;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), key);
        if (sym != XKB_KEY_NoSymbol) strokes.try_emplace(sym, Stroke{keycode, modifiers});
      }
    }
  }

  // A key code bound to `keysym` for the moment: one already bound to it, else an empty one, else the
  // binding used longest ago.
  std::optional<Stroke> bind(xkb_keysym_t keysym) {
    ++uses;
    for (auto& b : bindings) {
      if (b.keysym == keysym) {
        b.lastUse = uses;
        return Stroke{b.key, {}};
      }
    }
    Binding* slot = nullptr;
    for (const auto key : emptyKeys) {
      if (!isBound(key)) {
        slot = &bindings.emplace_back(Binding{key, keysym, uses});
        break;
      }
    }
    if (slot == nullptr) {
      if (bindings.empty()) return std::nullopt;
      slot = &*std::min_element(bindings.begin(), bindings.end(),
                                [](const Binding& a, const Binding& b) { return a.lastUse < b.lastUse; });
      *slot = Binding{slot->key, keysym, uses};
    }
    // Both levels the same, so that neither Shift nor Caps Lock changes what the key types.
    const xcb_keysym_t syms[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(x->get(), 1, slot->key, 2, syms);
    keymapStale = true;
    return Stroke{slot->key, {}};
  }

  void press(const Stroke& stroke) {
    for (const auto m : stroke.modifiers) fake(XCB_KEY_PRESS, m);
    fake(XCB_KEY_PRESS, stroke.key);
  }
  void release(const Stroke& stroke) {
    fake(XCB_KEY_RELEASE, stroke.key);
    for (auto it = stroke.modifiers.rbegin(); it != stroke.modifiers.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
  }
  void releaseHeld() {
    if (held) release(*held);
    held.reset();
  }

  void scheduleRestore() {
    restoreTimer.cancel();
    if (bindings.empty()) return;
    restoreTimer = queue.postAfter(kBindingLifetime, [this] { restore(); });
  }

  void restore() {
    restoreTimer.cancel();
    if (bindings.empty()) return;
    releaseHeld();
    // Put back only what still is ours: a layout switched meanwhile replaced the whole map, and its keys
    // must not be blanked.
    keymapStale = true;
    if (refreshKeymap()) {
      for (const auto& b : bindings) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap.get(), b.key, 0, 0, &syms) > 0 && syms[0] == b.keysym) {
          const xcb_keysym_t none = XCB_NO_SYMBOL;
          xcb_change_keyboard_mapping(x->get(), 1, b.key, 1, &none);
        }
      }
    }
    bindings.clear();
    keymapStale = true;
    x->flush();
  }
};

XTestEventPoster::XTestEventPoster(std::unique_ptr<State> state) : state_(std::move(state)) {}

XTestEventPoster::~XTestEventPoster() {
  state_->releaseHeld();
  state_->restore();
}

base::Expected<std::unique_ptr<XTestEventPoster>, x11::X11Error> XTestEventPoster::connect(const std::string& display,
                                                                                          base::Executor& queue) {
  auto connection = XcbConnection::open(display);
  if (!connection) return base::Unexpected{std::move(connection.error())};
  const auto* xtest = xcb_get_extension_data((*connection)->get(), &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) return base::Unexpected{x11::X11Error::extension("the X server has no XTEST extension")};
  if (xkb_x11_setup_xkb_extension((*connection)->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) != 1) {
    return base::Unexpected{x11::X11Error::extension("the X server has no usable XKEYBOARD extension")};
  }

  auto state = std::make_unique<State>(std::move(*connection), queue);
  auto* conn = state->x->get();
  state->keyboard = xkb_x11_get_core_keyboard_device_id(conn);
  state->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (state->keyboard < 0 || !state->context || !state->refreshKeymap()) {
    return base::Unexpected{x11::X11Error::request("cannot read the keyboard map of the X server")};
  }
  // Hear of every new map (another layout, xmodmap, our own bindings) so that text is looked up afresh.
  selectKeymapChanges(conn, state->keyboard);
  if (!state->x->flush()) return base::Unexpected{x11::X11Error::connection("the X connection broke while setting up")};
  return std::unique_ptr<XTestEventPoster>(new XTestEventPoster(std::move(state)));
}

control::Rect XTestEventPoster::primaryBounds() {
  auto* conn = state_->x->get();
  const auto& screen = state_->x->screen();
  const control::Rect whole{0, 0, double(screen.width_in_pixels), double(screen.height_in_pixels)};
  const auto* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return whole;
  XcbReply<xcb_randr_get_monitors_reply_t> monitors{
      xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, state_->x->root(), 1), nullptr)};
  if (!monitors) return whole;
  std::optional<control::Rect> first;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    const control::Rect bounds{double(it.data->x), double(it.data->y), double(it.data->width), double(it.data->height)};
    if (it.data->primary != 0) return bounds;
    if (!first) first = bounds;
  }
  return first.value_or(whole);
}

void XTestEventPoster::restoreKeymap() { state_->restore(); }

std::optional<control::Point> XTestEventPoster::pointerLocation() {
  auto* conn = state_->x->get();
  XcbReply<xcb_query_pointer_reply_t> reply{
      xcb_query_pointer_reply(conn, xcb_query_pointer(conn, state_->x->root()), nullptr)};
  if (!reply) return std::nullopt;
  state_->pointerAt = std::pair{reply->root_x, reply->root_y};
  return control::Point{double(reply->root_x), double(reply->root_y)};
}

bool XTestEventPoster::movePointer(control::Point to, control::PointerMotion, const std::optional<control::PenFields>&) {
  // A drag is a move while the button is down: the server knows which buttons are.
  state_->pointerAt = std::pair{coordinate(to.x), coordinate(to.y)};
  state_->fake(XCB_MOTION_NOTIFY, 0, state_->pointerAt->first, state_->pointerAt->second);
  return state_->x->flush();
}

bool XTestEventPoster::postButton(protocol::MouseButton button, bool down, control::Point at, int,
                                  const std::optional<control::PenFields>&) {
  // The press lands where the injector says, even if the pointer has been moved locally since; applications
  // would take a move to where the pointer already is for a jitter of the hand.
  const std::pair point{coordinate(at.x), coordinate(at.y)};
  if (state_->pointerAt != point) {
    state_->pointerAt = point;
    state_->fake(XCB_MOTION_NOTIFY, 0, point.first, point.second);
  }
  state_->fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, buttonNumber(button));
  return state_->x->flush();
}

bool XTestEventPoster::postScroll(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase) {
  const auto steps = state_->wheel.add(dx, dy, phase);
  const auto clicks = [this](std::int64_t count, std::uint8_t positive, std::uint8_t negative) {
    for (std::int64_t i = 0; i < std::abs(count); ++i) {
      state_->fake(XCB_BUTTON_PRESS, count > 0 ? positive : negative);
      state_->fake(XCB_BUTTON_RELEASE, count > 0 ? positive : negative);
    }
  };
  clicks(steps.up, kWheelUp, kWheelDown);
  clicks(steps.left, kWheelLeft, kWheelRight);
  return state_->x->flush();
}

bool XTestEventPoster::postKey(std::uint16_t evdevCode, bool down) {
  const auto* setup = xcb_get_setup(state_->x->get());
  const unsigned key = evdevCode + kEvdevKeycodeOffset;
  if (key < setup->min_keycode || key > setup->max_keycode) return false;
  state_->fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(key));
  return state_->x->flush();
}

bool XTestEventPoster::textDown(std::string_view text) {
  auto& s = *state_;
  s.releaseHeld();
  s.restoreTimer.cancel();
  if (!s.refreshKeymap()) return false;

  auto* conn = s.x->get();
  XcbReply<xcb_xkb_get_state_reply_t> lockState{xcb_xkb_get_state_reply(
      conn, xcb_xkb_get_state(conn, static_cast<xcb_xkb_device_spec_t>(s.keyboard)), nullptr)};
  if (!lockState) return false;
  if (s.strokesFor != std::pair{lockState->lockedMods, lockState->group}) {
    s.buildStrokes(lockState->lockedMods, lockState->group);
  }

  std::vector<xkb_keysym_t> keysyms;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 scalar = 0;
    U8_NEXT(bytes, i, length, scalar);
    const xkb_keysym_t keysym = scalar < 0 ? XKB_KEY_NoSymbol : xkb_utf32_to_keysym(static_cast<std::uint32_t>(scalar));
    if (keysym == XKB_KEY_NoSymbol) return false;  // malformed, or a noncharacter: nothing types it
    keysyms.push_back(keysym);
  }

  bool typed = true;
  for (std::size_t i = 0; i < keysyms.size() && typed; ++i) {
    const auto found = s.strokes.find(keysyms[i]);
    const auto stroke = found != s.strokes.end() ? std::optional(found->second) : s.bind(keysyms[i]);
    if (!stroke) {
      typed = false;
      break;
    }
    s.press(*stroke);
    if (i + 1 < keysyms.size()) {
      s.release(*stroke);
    } else {
      s.held = stroke;
    }
  }
  if (!typed) s.releaseHeld();
  const bool sent = s.x->flush();
  if (!typed) s.scheduleRestore();
  return typed && sent;
}

bool XTestEventPoster::textUp() {
  state_->releaseHeld();
  state_->scheduleRestore();
  return state_->x->flush();
}

bool XTestEventPoster::tapKeysym(std::uint32_t keysym) {
  auto& s = *state_;
  s.releaseHeld();
  s.restoreTimer.cancel();
  if (!s.refreshKeymap()) return false;
  // Media keys have one level: the key whose first symbol it is, with no modifiers.
  const auto key = s.keyWithFirstSymbol({keysym});
  const auto stroke = key ? std::optional(Stroke{*key, {}}) : s.bind(keysym);
  if (stroke) {
    s.press(*stroke);
    s.release(*stroke);
  }
  const bool sent = s.x->flush();
  s.scheduleRestore();
  return stroke && sent;
}

std::optional<std::uint32_t> mediaKeysym(protocol::QuickAction action) {
  using enum protocol::QuickAction;
  switch (action) {
    case playPause:
      return XKB_KEY_XF86AudioPlay;
    case next:
      return XKB_KEY_XF86AudioNext;
    case previous:
      return XKB_KEY_XF86AudioPrev;
    case volumeUp:
      return XKB_KEY_XF86AudioRaiseVolume;
    case volumeDown:
      return XKB_KEY_XF86AudioLowerVolume;
    case mute:
      return XKB_KEY_XF86AudioMute;
    case brightnessUp:
      return XKB_KEY_XF86MonBrightnessUp;
    case brightnessDown:
      return XKB_KEY_XF86MonBrightnessDown;
    case lock:
    case sleep:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velorine::platform
