/*
 * Each deleter gives back one reference, so a handle stands for exactly one. The library's "new"
 * functions return an object with a reference already held and can be wrapped directly; a borrowed
 * pointer needs its own ref first. A null result is fine, since unique_ptr then skips the deleter.
 */
#pragma once

// xkbcommon's reference-counted objects behind unique_ptr, for this directory's sources only.

#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace velorine::platform {

struct ContextUnref {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapUnref {
  void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
struct StateUnref {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};

// A compose state holds its own reference to its table, so either handle may go first.
struct ComposeTableUnref {
  void operator()(xkb_compose_table* table) const { xkb_compose_table_unref(table); }
};
struct ComposeStateUnref {
  void operator()(xkb_compose_state* state) const { xkb_compose_state_unref(state); }
};

using XkbContext = std::unique_ptr<xkb_context, ContextUnref>;
using XkbKeymap = std::unique_ptr<xkb_keymap, KeymapUnref>;
using XkbState = std::unique_ptr<xkb_state, StateUnref>;
using XkbComposeTable = std::unique_ptr<xkb_compose_table, ComposeTableUnref>;
using XkbComposeState = std::unique_ptr<xkb_compose_state, ComposeStateUnref>;

}  // namespace velorine::platform
