#pragma once

// The keyboard-map steps this directory's X11 adapters share, for its sources only.

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "control/key_plan.h"
#include "platform/x11_input/keyboard_layout.h"
#include "platform/x11_input/xcb_xkb.h"
#include "platform/x11_input/xkb_handles.h"

namespace velorine::platform {

// Compiles the keymap `names` describe; null when xkbcommon cannot.
inline XkbKeymap keymapFromNames(xkb_context* context, const XkbRuleNames& names) {
  const xkb_rule_names rules{names.rules.c_str(), names.model.c_str(), names.layout.c_str(), names.variant.c_str(),
                             names.options.c_str()};
  return XkbKeymap(xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Asks the X server to tell of every new keymap of `keyboard` (another layout, xmodmap, our own bindings), with
// all the parts a key lookup reads. The caller flushes.
inline void selectKeymapChanges(xcb_connection_t* c, std::int32_t keyboard) {
  constexpr std::uint16_t kEvents = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  constexpr std::uint16_t kMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                      XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS |
                                      XCB_XKB_MAP_PART_KEY_ACTIONS | XCB_XKB_MAP_PART_VIRTUAL_MODS |
                                      XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(keyboard), kEvents, 0, 0, kMapParts, kMapParts,
                            &details);
}

// The bit of the keymap's modifier `name` (XKB_MOD_NAME_SHIFT, ...); none when the keymap has no such one.
xkb_mod_mask_t namedModifier(xkb_keymap* keymap, const char* name);

// The first key whose first level in `group` is one of `wanted`: how a modifier is pressed on this map.
std::optional<xkb_keycode_t> keyWithFirstSymbol(xkb_keymap* keymap, xkb_layout_index_t group,
                                                std::initializer_list<xkb_keysym_t> wanted);

// The modifiers that holding the map's ISO_Level3_Shift key (AltGr) sets, whichever real modifier the map
// bound it to; none when the map has no such key.
xkb_mod_mask_t thirdLevelModifiers(xkb_keymap* keymap, xkb_layout_index_t group);

// The key of the keymap at the place of the phone's Mac key code (control::evdevKeyCode; evdev and libinput
// keymaps number X key codes as the kernel's codes plus 8); none when the keymap has no such key.
std::optional<xkb_keycode_t> keyOfMacCode(xkb_keymap* keymap, std::uint16_t macKeyCode);

// The locale whose compose table the session's clients use (LC_ALL, else LC_CTYPE, else LANG, else "C").
std::string sessionLocale();

// `locale`'s compose table, as Xlib and xkbcommon pick it; null when there is none.
XkbComposeTable composeTable(xkb_context* context, const std::string& locale);

// What `key` types in `state`, the one answer both the phone's key legends and the lock screen's key plan
// are made from: its text; for a dead key, what it composes to when Space follows it in `compose` (what a
// client reading keys with that table gets), flagged as a dead key. Nothing when the key types nothing, or
// is a dead key that `compose` (null: no table) does not complete with Space.
std::optional<control::KeyOutput> keyOutput(xkb_state* state, xkb_keycode_t key, xkb_compose_table* compose);

}  // namespace velorine::platform
