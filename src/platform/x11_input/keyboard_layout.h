#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/executor.h"
#include "base/expected.h"
#include "platform/x11/x11_error.h"
#include "protocol/host_info.h"

namespace velorine::platform {

// The XKB rule names a keymap is compiled from (what setxkbmap takes and _XKB_RULES_NAMES records).
struct XkbRuleNames {
  std::string rules = "evdev";
  std::string model = "pc105";
  std::string layout = "us";
  std::string variant;
  std::string options;
};

// The keyboard layout as the phone draws its keys, for the keymap those names compile to and its first
// group, dead keys composed with `composeLocale`'s table (none found: dead keys type nothing and show
// nothing): see X11KeyboardLayout::current. Nothing when the names do not compile or no key types a
// character.
std::optional<protocol::HostKeyboardLayout> keyboardLayoutFromNames(const XkbRuleNames& names,
                                                                    const std::string& composeLocale);

// The X server's keyboard layout, read on request and watched for changes.
//
// The snapshot covers the phone's Mac key codes 0 to 50, each through control::evdevKeyCode to the key of
// the same place, in the group (layout) in force: the characters under no modifier, Shift, Caps Lock, and
// both; and under the third level (AltGr), which is what types a key's further characters here as Option
// does on the phone's keyboard, without and with Shift (empty where the key has no such level). Each legend
// is what the key types in this session, read as the lock screen's key plan reads it: a dead key shows what
// it gives when Space follows it through the session's compose table (dead acute then Space types "'" with
// en_US.UTF-8's, not "´"), so that a character the phone shows under no modifier, Shift, AltGr or both can
// be typed into the lock screen too (what only Caps Lock reaches, and white space other than the space,
// the key plan leaves out by its own rules); a dead key the table does not complete shows nothing. A key
// whose plain output is empty or a control character (Return, Tab) is left out. The name is the group's as
// the server gives it ("English (US)"); `iso` says the keyboard model is of the 102/105-key kind (pc102,
// pc105), the one with a key between left Shift and Z.
//
// The compose table is the one of the session's locale (LC_ALL, LC_CTYPE, LANG), read once when connecting,
// as X11ScreenLock reads it.
//
// Threads. `current` runs on the caller's thread (the main one) on a connection of its own; a thread of the
// object's own waits for the server's announcements of a new keymap or another group and posts `onChange`
// to the executor, once for a burst, never after the object is gone.
class X11KeyboardLayout {
 public:
  // `display` as xcb_connect takes it (empty: $DISPLAY). The reason when there is no X server or it lacks
  // XKEYBOARD.
  static base::Expected<std::unique_ptr<X11KeyboardLayout>, x11::X11Error> connect(
      const std::string& display, std::shared_ptr<base::Executor> executor, std::function<void()> onChange);
  ~X11KeyboardLayout();
  X11KeyboardLayout(const X11KeyboardLayout&) = delete;
  X11KeyboardLayout& operator=(const X11KeyboardLayout&) = delete;

  // The layout now; nothing when it cannot be read or no key types a character.
  std::optional<protocol::HostKeyboardLayout> current();

 private:
  struct Reader;
  struct Watcher;
  X11KeyboardLayout(std::unique_ptr<Reader> reader, std::unique_ptr<Watcher> watcher);
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace velorine::platform
