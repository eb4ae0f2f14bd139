/*
 * Answers two kinds of question about a compiled keymap: which key or modifier bit does a job, and
 * what text a key gives. Lookups by symbol scan the keymap itself, while questions that depend on
 * modifiers go through an xkb_state. Text comes either straight from that state or, for dead keys,
 * from a short-lived compose state, so neither path changes the caller's state.
 */
#include "platform/x11_input/xkb_keyboard.h"

#include <cstdlib>
#include <cstring>

#include "control/key_codes.h"

namespace velorine::platform {
namespace {

constexpr xkb_keycode_t kEvdevKeycodeOffset = 8;

bool isDeadKey(xkb_keysym_t sym) {
  char name[64];
  return xkb_keysym_get_name(sym, name, sizeof name) > 0 && std::strncmp(name, "dead_", 5) == 0;
}

std::optional<control::KeyOutput> composedWithSpace(xkb_keysym_t dead, xkb_compose_table* compose) {
  if (compose == nullptr) return std::nullopt;
  XkbComposeState state(xkb_compose_state_new(compose, XKB_COMPOSE_STATE_NO_FLAGS));
  if (!state) return std::nullopt;
  xkb_compose_state_feed(state.get(), dead);
  xkb_compose_state_feed(state.get(), XKB_KEY_space);
  // Only a sequence that ends exactly at Space counts; one still waiting for more keys or
  // cancelled gives nothing.
  if (xkb_compose_state_get_status(state.get()) != XKB_COMPOSE_COMPOSED) return std::nullopt;
  char buffer[64];
  const int length = xkb_compose_state_get_utf8(state.get(), buffer, sizeof buffer);
  // The length leaves out the terminating NUL and is the full size needed, so 64 or more means the
  // text was cut short.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return control::KeyOutput{std::string(buffer, static_cast<std::size_t>(length)), true};
}

}  // namespace

xkb_mod_mask_t namedModifier(xkb_keymap* keymap, const char* name) {
  const xkb_mod_index_t index = xkb_keymap_mod_get_index(keymap, name);
  // An index becomes a mask bit: index 3 gives 8. Zero for an unknown name adds nothing when
  // combined with other masks.
  return index == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << index;
}

std::optional<xkb_keycode_t> keyWithFirstSymbol(xkb_keymap* keymap, xkb_layout_index_t group,
                                                std::initializer_list<xkb_keysym_t> wanted) {
  // Core X key codes fit in one byte, hence the stop at 255. The lowest matching key code wins,
  // whatever the order of `wanted`.
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap) && key <= 255; ++key) {
    const xkb_keysym_t* syms = nullptr;
    // A key with fewer groups than the one asked for is read in its first group.
    const xkb_layout_index_t keyGroup = group < xkb_keymap_num_layouts_for_key(keymap, key) ? group : 0;
    if (xkb_keymap_key_get_syms_by_level(keymap, key, keyGroup, 0, &syms) == 1) {
      for (const auto sym : wanted) {
        if (syms[0] == sym) return key;
      }
    }
  }
  return std::nullopt;
}

xkb_mod_mask_t thirdLevelModifiers(xkb_keymap* keymap, xkb_layout_index_t group) {
  const auto key = keyWithFirstSymbol(keymap, group, {XKB_KEY_ISO_Level3_Shift});
  if (!key) return 0;
  XkbState state(xkb_state_new(keymap));
  if (!state) return 0;
  // The group must be set before the key goes down, because the state looks up the key's action in
  // its current group.
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
  xkb_state_update_key(state.get(), *key, XKB_KEY_DOWN);
  return xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED);
}

std::optional<xkb_keycode_t> keyOfMacCode(xkb_keymap* keymap, std::uint16_t macKeyCode) {
  const auto evdev = control::evdevKeyCode(macKeyCode);
  if (!evdev) return std::nullopt;
  // Kernel code 30, for example, becomes X key code 38.
  const xkb_keycode_t key = *evdev + kEvdevKeycodeOffset;
  if (key < xkb_keymap_min_keycode(keymap) || key > xkb_keymap_max_keycode(keymap) || key > 255) return std::nullopt;
  return key;
}

std::string sessionLocale() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, and the next one is tried.
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

XkbComposeTable composeTable(xkb_context* context, const std::string& locale) {
  return XkbComposeTable(xkb_compose_table_new_from_locale(context, locale.c_str(), XKB_COMPOSE_COMPILE_NO_FLAGS));
}

std::optional<control::KeyOutput> keyOutput(xkb_state* state, xkb_keycode_t key, xkb_compose_table* compose) {
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, key);
  if (sym == XKB_KEY_NoSymbol) return std::nullopt;
  // Must come before the text lookup: a dead key has no text of its own and would be dropped as
  // typing nothing.
  if (isDeadKey(sym)) return composedWithSpace(sym, compose);
  char buffer[64];
  const int length = xkb_state_key_get_utf8(state, key, buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return control::KeyOutput{std::string(buffer, static_cast<std::size_t>(length)), false};
}

}  // namespace velorine::platform
