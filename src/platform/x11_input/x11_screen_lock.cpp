/*
 * Types key strokes into a screen locker through XTEST, and works out beforehand which strokes
 * give which characters. connect reads the server's keymap and the session's compose table into
 * one State. keyPlan turns that map, with the group and locks in force, into strokes for a text;
 * press sends one stroke, once a probe under a server grab has shown that another client holds the
 * keyboard. Both refresh the keymap first, so a change announced since the last call is taken in
 * before keys are looked up.
 */
#include "platform/x11_input/x11_screen_lock.h"

#include <xcb/dpms.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <optional>
#include <utility>

#include "base/thread_affinity.h"
#include "base/wipe.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "platform/x11_input/xcb_xkb.h"
#include "platform/x11_input/xkb_handles.h"
#include "platform/x11_input/xkb_keyboard.h"

namespace velorine::platform {
namespace {

using x11::XcbConnection;
using x11::XcbReply;

// What each key types, read from a keymap in one group under the locks in force.
class KeymapReader {
 public:
  // A group past the keymap's last falls back to the first: with two groups, 2 reads as 0. group_
  // is declared before third_, so the third-level lookup gets the corrected value.
  KeymapReader(xkb_keymap* keymap, xkb_layout_index_t group, xkb_mod_mask_t locked, xkb_compose_table* compose)
      : keymap_(keymap),
        group_(group < xkb_keymap_num_layouts(keymap) ? group : 0),
        locked_(locked),
        shift_(namedModifier(keymap, XKB_MOD_NAME_SHIFT)),
        third_(thirdLevelModifiers(keymap, group_)),
        compose_(compose) {}

  std::optional<control::KeyOutput> operator()(std::uint16_t macKeyCode, protocol::KeyModifiers modifiers) const {
    using protocol::KeyModifiers;
    if (modifiers.contains(KeyModifiers::control) || modifiers.contains(KeyModifiers::command)) return std::nullopt;
    const auto key = keyOfMacCode(keymap_, macKeyCode);
    if (!key) return std::nullopt;
    const bool shift = modifiers.contains(KeyModifiers::shift);
    const bool third = modifiers.contains(KeyModifiers::option);
    // A zero mask means the keymap has no such modifier. Going on would report the key's output
    // without that modifier as if the modifier had been part of it.
    if ((shift && shift_ == 0) || (third && third_ == 0)) return std::nullopt;
    // A fresh state for each query, so no modifier carries over from the one before.
    XkbState state(xkb_state_new(keymap_));
    if (!state) return std::nullopt;
    const xkb_mod_mask_t held = (shift ? shift_ : 0) | (third ? third_ : 0);
    // The held modifiers go in as depressed and the session's locks as locked, so Caps Lock acts
    // on the key here as it does in the session.
    xkb_state_update_mask(state.get(), held, 0, locked_, 0, 0, group_);
    // A modifier the key ignores adds nothing: the key types the same without it, and it is found so.
    if (held != 0 && xkb_state_mod_mask_remove_consumed(state.get(), *key, held) != 0) return std::nullopt;
    // Reached only when the key used up each held modifier. Shift on a letter key is consumed in
    // choosing the capital and passes; a key with a single level leaves Shift over and was turned
    // away above.
    return keyOutput(state.get(), *key, compose_);
  }

 private:
  // Borrowed, like compose_: the caller keeps both alive while the reader is in use.
  xkb_keymap* keymap_;
  xkb_layout_index_t group_;
  xkb_mod_mask_t locked_;
  xkb_mod_mask_t shift_;
  xkb_mod_mask_t third_;
  xkb_compose_table* compose_;
};

control::CharacterMap characterMap(xkb_keymap* keymap, xkb_layout_index_t group, xkb_mod_mask_t locked,
                                   xkb_compose_table* compose) {
  const KeymapReader reader(keymap, group, locked, compose);
  return control::CharacterMap::build(std::cref(reader));
}

}  // namespace

std::optional<control::CharacterMap> characterMapFromNames(const XkbRuleNames& names, const std::string& composeLocale) {
  XkbContext context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::nullopt;
  const XkbKeymap keymap = keymapFromNames(context.get(), names);
  if (!keymap) return std::nullopt;
  const auto compose = composeTable(context.get(), composeLocale);
  // Group 0 with no locks: the first layout as it types with Caps Lock off.
  return characterMap(keymap.get(), 0, 0, compose.get());
}

// Members are destroyed in reverse order, so the keymap and compose table go before the context,
// and the connection goes last.
struct X11ScreenLock::State {
  std::unique_ptr<XcbConnection> x;
  std::shared_ptr<base::Executor> main;
  std::function<bool()> isLocked;
  std::int32_t keyboard = -1;
  XkbContext context;
  XkbComposeTable compose;
  XkbKeymap keymap;
  // Set when the server announced a new map.
  bool keymapStale = true;

  // Any event on this connection is a map change (nothing else is selected); errors carry nothing we act on.
  bool refreshKeymap() {
    // Polling does not wait for the server. Emptying the queue first folds several announcements
    // into a single reload.
    while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(x->get())}) {
      if (event->response_type != 0) keymapStale = true;
    }
    if (keymap && !keymapStale) return true;
    keymap.reset(xkb_x11_keymap_new_from_device(context.get(), x->get(), keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS));
    // A failed read leaves no keymap and keeps the flag set, so an outdated map is not used and
    // the next call tries again.
    keymapStale = !keymap;
    return keymap != nullptr;
  }

  // The group and the locked modifiers in force.
  std::optional<std::pair<xkb_layout_index_t, xkb_mod_mask_t>> lockState() {
    // Asked of the server on each call: Caps Lock or a group switch changes what keys type without
    // changing the map, so refreshKeymap would not notice it.
    xcb_connection_t* c = x->get();
    XcbReply<xcb_xkb_get_state_reply_t> reply{
        xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, static_cast<xcb_xkb_device_spec_t>(keyboard)), nullptr)};
    if (!reply) return std::nullopt;
    return std::pair{xkb_layout_index_t{reply->group}, xkb_mod_mask_t{reply->lockedMods}};
  }

  void fake(std::uint8_t type, xkb_keycode_t key) {
    // X key codes fit in eight bits, so the cast loses nothing. The request is only queued here;
    // the round trip at the end of press sends it.
    xcb_test_fake_input(x->get(), type, static_cast<std::uint8_t>(key), XCB_CURRENT_TIME, x->root(), 0, 0, XCB_NONE);
  }
};

X11ScreenLock::X11ScreenLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11ScreenLock::~X11ScreenLock() = default;

base::Expected<std::unique_ptr<X11ScreenLock>, x11::X11Error> X11ScreenLock::connect(const std::string& display,
                                                                                    std::shared_ptr<base::Executor> main,
                                                                                    std::function<bool()> isLocked) {
  auto connection = XcbConnection::open(display);
  if (!connection) return base::Unexpected{std::move(connection.error())};
  xcb_connection_t* c = (*connection)->get();
  const auto* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) return base::Unexpected{x11::X11Error::extension("the X server has no XTEST extension")};
  // XKB has to be negotiated on a connection before other XKB requests are made on it, so this
  // precedes reading the device id and the keymap.
  if (xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) != 1) {
    return base::Unexpected{x11::X11Error::extension("the X server has no usable XKEYBOARD extension")};
  }
  auto state = std::make_unique<State>();
  state->x = std::move(*connection);
  state->main = std::move(main);
  state->isLocked = std::move(isLocked);
  state->keyboard = xkb_x11_get_core_keyboard_device_id(c);
  state->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  // The order matters: refreshKeymap uses the device id and the context, so both are tested before
  // it runs.
  if (state->keyboard < 0 || !state->context || !state->refreshKeymap()) {
    return base::Unexpected{x11::X11Error::request("cannot read the keyboard map of the X server")};
  }
  // Without a compose table dead keys type nothing here, and characters only they reach are refused.
  state->compose = composeTable(state->context.get(), sessionLocale());

  selectKeymapChanges(c, state->keyboard);
  if (!state->x->flush()) return base::Unexpected{x11::X11Error::connection("the X connection broke while setting up")};
  return std::unique_ptr<X11ScreenLock>(new X11ScreenLock(std::move(state)));
}

// Without a callback the session counts as unlocked, and press then sends nothing.
bool X11ScreenLock::isLocked() const { return state_->isLocked && state_->isLocked(); }

void X11ScreenLock::wake() {
  xcb_connection_t* c = state_->x->get();
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  // libxcb shuts down a connection on which an absent extension is requested, and press needs this
  // same connection later, so DPMS is looked up first.
  const auto* dpms = xcb_get_extension_data(c, &xcb_dpms_id);
  if (dpms != nullptr && dpms->present != 0) xcb_dpms_force_level(c, XCB_DPMS_DPMS_MODE_ON);
  state_->x->flush();
}

std::vector<control::KeyPlanEntry> X11ScreenLock::keyPlan(std::string_view password) {
  auto& s = *state_;
  // The strokes suit the group and locks read here: with Caps Lock on, a capital letter is usually
  // found on its plain key, without Shift.
  const auto locks = s.refreshKeymap() ? s.lockState() : std::nullopt;
  // Without a map nothing is typable: every character comes back without strokes.
  const auto map = locks ? characterMap(s.keymap.get(), locks->first, locks->second, s.compose.get())
                         : control::CharacterMap::build([](std::uint16_t, protocol::KeyModifiers) {
                             return std::optional<control::KeyOutput>();
                           });
  return control::planKeys(map, password);
}

control::LockScreenPress X11ScreenLock::press(const control::KeyPress& keyPress) {
  using control::LockScreenPress;
  using protocol::KeyModifiers;
  auto& s = *state_;
  base::assertOnQueue(*s.main);
  if (!isLocked()) return LockScreenPress::notAtLockScreen;
  if (!s.refreshKeymap()) return LockScreenPress::failed;
  const auto locks = s.lockState();
  if (!locks) return LockScreenPress::failed;
  xkb_keymap* keymap = s.keymap.get();
  const auto key = keyOfMacCode(keymap, keyPress.code);
  if (!key) return LockScreenPress::failed;

  // The modifier keys held around the key, in the order they go down.
  std::vector<xkb_keycode_t> held;
  struct ModifierKey {
    KeyModifiers modifier;
    xkb_keysym_t left;
    xkb_keysym_t right;
  };
  constexpr ModifierKey kModifierKeys[] = {
      {KeyModifiers::control, XKB_KEY_Control_L, XKB_KEY_Control_R},
      {KeyModifiers::option, XKB_KEY_ISO_Level3_Shift, XKB_KEY_ISO_Level3_Shift},
      {KeyModifiers::shift, XKB_KEY_Shift_L, XKB_KEY_Shift_R},
      {KeyModifiers::command, XKB_KEY_Super_L, XKB_KEY_Super_R},
  };
  // All the modifier keys are found before the first event is sent, so a missing one fails the
  // call with nothing pressed.
  for (const auto& m : kModifierKeys) {
    if (!keyPress.modifiers.contains(m.modifier)) continue;
    const auto modifierKey = keyWithFirstSymbol(keymap, locks->first, {m.left, m.right});
    if (!modifierKey) return LockScreenPress::failed;
    held.push_back(*modifierKey);
  }

  // Nobody else's request runs while the server is ours, so the grab seen is the grab the keys go to.
  xcb_connection_t* c = s.x->get();
  // No return lies between this and xcb_ungrab_server; leaving the server grabbed would stall the
  // other clients.
  xcb_grab_server(c);
  XcbReply<xcb_grab_keyboard_reply_t> probe{xcb_grab_keyboard_reply(
      c,
      xcb_grab_keyboard(c, 0, s.x->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr)};
  // Stands for a successful grab too, and for any other status, such as a frozen keyboard: no key
  // is sent in those cases.
  LockScreenPress result = LockScreenPress::notAtLockScreen;
  if (!probe) {
    result = LockScreenPress::failed;
  } else if (probe->status == XCB_GRAB_STATUS_SUCCESS) {
    // Nobody held it: the probe's own grab goes at once.
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  } else if (probe->status == XCB_GRAB_STATUS_ALREADY_GRABBED) {
    // For Option and Shift the server sees third level down, Shift down, key down, key up, Shift
    // up, third level up. The key is released while its modifiers are still held, and none stays
    // down afterwards.
    for (const auto m : held) s.fake(XCB_KEY_PRESS, m);
    s.fake(XCB_KEY_PRESS, *key);
    s.fake(XCB_KEY_RELEASE, *key);
    for (auto it = held.rbegin(); it != held.rend(); ++it) s.fake(XCB_KEY_RELEASE, *it);
    result = LockScreenPress::posted;
  }
  xcb_ungrab_server(c);
  // A round trip: the strokes have been handled by the server when this returns.
  XcbReply<xcb_get_input_focus_reply_t> sync{xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)};
  // No reply means the connection broke, so the strokes cannot be reported as posted. The other
  // results stand, since no key was sent for them.
  if (!sync && result == LockScreenPress::posted) result = LockScreenPress::failed;
  return result;
}

}  // namespace velorine::platform
