#pragma once

// The keyboard-map steps this directory's X11 adapters share, for its sources only.

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>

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

}  // namespace velorine::platform
