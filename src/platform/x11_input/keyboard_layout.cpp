/*
 * Turns an XKB keymap into a table of what the character keys type under shift, caps and the third
 * level, and reports when the server's keyboard changes. The keymap comes either from rule names
 * or from the server's core keyboard; both paths end in `snapshot`, which calls `legend` for each
 * state of a key. Two connections split the work: the reader's answers the requests of `current`,
 * the watcher's feeds events to a thread. That thread reads no keymap; it posts `onChange` to the
 * executor, and a fresh table is built when `current` is called.
 */
#include "platform/x11_input/keyboard_layout.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply.h"
#include "platform/x11_input/xcb_xkb.h"
#include "platform/x11_input/xkb_handles.h"
#include "platform/x11_input/xkb_keyboard.h"

namespace velorine::platform {
namespace {

using x11::XcbConnection;
using x11::XcbReply;

// The phone's character keys: Mac key codes 0 to 50. Delete, Escape, the function and arrow keys come after.
constexpr std::uint16_t kLastCharacterKey = 50;
// What a keyboard layout is called when the keymap names none.
constexpr std::string_view kUnnamedLayout = "Mac";

// C0, DEL and C1 controls (Unicode's Cc) in UTF-8.
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls are two bytes in UTF-8: U+0085 is C2 85 and is caught here, while the no-break
    // space U+00A0 is C2 A0 and passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The real modifiers each legend's state holds.
struct Modifiers {
  xkb_mod_mask_t shift = 0;
  xkb_mod_mask_t caps = 0;
  xkb_mod_mask_t third = 0;  // none when the keymap has no third-level key
};

// The default is the plain legend; each flag adds one condition, and they combine freely.
struct LegendState {
  bool shift = false;
  bool caps = false;
  bool third = false;
};

// One legend: what the key types in the state, read as the lock screen's key plan reads it (keyOutput), so
// that the two never part on a dead key.
std::string legend(xkb_keymap* keymap, xkb_keycode_t key, xkb_layout_index_t group, const Modifiers& mods,
                   xkb_compose_table* compose, LegendState wanted) {
  // A new state for each legend, so no modifier carries over from the one before.
  XkbState state(xkb_state_new(keymap));
  if (!state) return {};
  xkb_mod_mask_t depressed = wanted.shift ? mods.shift : 0;
  if (wanted.third) {
    if (mods.third == 0) return {};
    depressed |= mods.third;
  }
  // Shift and the third level count as held, caps as locked, as on a real keyboard. For shift with
  // caps, the depressed mask is mods.shift and the locked mask mods.caps; the group goes in as the
  // locked layout.
  xkb_state_update_mask(state.get(), depressed, 0, wanted.caps ? mods.caps : 0, 0, 0, group);
  // A key without a third level types its first-level character with AltGr held, which is not a character
  // of that level.
  if (wanted.third && xkb_state_mod_mask_remove_consumed(state.get(), key, mods.third) == mods.third) return {};
  const auto output = keyOutput(state.get(), key, compose);
  if (!output || hasControlCharacter(output->text)) return {};
  return output->text;
}

// Matches by prefix, so variants of a model count too; "pc104" or an empty model gives false.
bool isIsoModel(std::string_view model) { return model.starts_with("pc102") || model.starts_with("pc105"); }

// Builds the table for one group of the keymap. Empty when not a single key has a plain legend, so
// a returned layout holds at least one key.
std::optional<protocol::HostKeyboardLayout> snapshot(xkb_keymap* keymap, xkb_layout_index_t group, bool iso,
                                                     xkb_compose_table* compose) {
  // A group the keymap lacks falls back to the first: group 2 of a keymap with two layouts (0 and
  // 1) becomes 0.
  if (group >= xkb_keymap_num_layouts(keymap)) group = 0;
  const Modifiers mods{namedModifier(keymap, XKB_MOD_NAME_SHIFT), namedModifier(keymap, XKB_MOD_NAME_CAPS),
                       thirdLevelModifiers(keymap, group)};
  protocol::HostKeyboardLayout layout;
  const char* name = xkb_keymap_layout_get_name(keymap, group);
  layout.name = name != nullptr && *name != '\0' ? std::string(name) : std::string(kUnnamedLayout);
  layout.iso = iso;
  for (std::uint16_t mac = 0; mac <= kLastCharacterKey; ++mac) {
    const auto key = keyOfMacCode(keymap, mac);
    if (!key) continue;
    const auto of = [&](LegendState wanted) { return legend(keymap, *key, group, mods, compose, wanted); };
    protocol::HostKeyboardLayout::Legend entry;
    entry.plain = of({});
    // A key without a plain character is left out whole, even if it types something with shift.
    // The other legends may be empty in a key that is kept.
    if (entry.plain.empty()) continue;
    entry.shifted = of({.shift = true});
    entry.caps = of({.caps = true});
    entry.shiftCaps = of({.shift = true, .caps = true});
    entry.option = of({.third = true});
    entry.shiftOption = of({.shift = true, .third = true});
    layout.keys.emplace(mac, std::move(entry));
  }
  if (layout.keys.empty()) return std::nullopt;
  return layout;
}

// The keyboard model of the server's rule names (_XKB_RULES_NAMES: rules, model, layout, variant and
// options, each ended by a NUL); empty when the server records none.
std::string serverKeyboardModel(const XcbConnection& x) {
  xcb_connection_t* c = x.get();
  constexpr std::string_view kProperty = "_XKB_RULES_NAMES";
  // The 1 means "only if it exists": a server that has never seen the name answers with no atom,
  // and none is created.
  XcbReply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(kProperty.size()), kProperty.data()), nullptr));
  if (!atom || atom->atom == XCB_ATOM_NONE) return {};
  // The length counts 4-byte units, so up to 4096 bytes are read. A missing property answers with
  // format 0, and one of another type with no value; both end as an empty model.
  XcbReply<xcb_get_property_reply_t> names(xcb_get_property_reply(
      c, xcb_get_property(c, 0, x.root(), atom->atom, XCB_ATOM_STRING, 0, 1024), nullptr));
  if (!names || names->format != 8) return {};
  const std::string_view text(static_cast<const char*>(xcb_get_property_value(names.get())),
                              static_cast<std::size_t>(xcb_get_property_value_length(names.get())));
  const auto rulesEnd = text.find('\0');
  if (rulesEnd == std::string_view::npos) return {};
  // For "evdev", NUL, "pc105", NUL, "us", the first NUL is at 5, the rest starts at "pc105" and is
  // cut at the next NUL. Without a second NUL, the whole rest is the model.
  const std::string_view rest = text.substr(rulesEnd + 1);
  return std::string(rest.substr(0, rest.find('\0')));
}

// The extension must be set up on each connection separately, before its keymap, device or
// event-selection calls, so both the reader and the watcher come through here.
base::Expected<std::unique_ptr<XcbConnection>, x11::X11Error> connectWithXkb(const std::string& display) {
  auto connection = XcbConnection::open(display);
  if (!connection) return connection;
  if (xkb_x11_setup_xkb_extension((*connection)->get(), XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr) != 1) {
    return base::Unexpected{x11::X11Error::extension("the X server has no usable XKEYBOARD extension")};
  }
  return connection;
}

}  // namespace

// Needs no server connection. The first group is the one described, and ISO is decided by the
// model in the names given.
std::optional<protocol::HostKeyboardLayout> keyboardLayoutFromNames(const XkbRuleNames& names,
                                                                    const std::string& composeLocale) {
  XkbContext context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::nullopt;
  const XkbKeymap keymap = keymapFromNames(context.get(), names);
  if (!keymap) return std::nullopt;
  const auto compose = composeTable(context.get(), composeLocale);
  return snapshot(keymap.get(), 0, isIsoModel(names.model), compose.get());
}

// What `current` works with; apart from the thread's connection, so that requests and events do
// not mix.
struct X11KeyboardLayout::Reader {
  std::unique_ptr<XcbConnection> x;
  std::int32_t keyboard = -1;
  XkbContext context;
  XkbComposeTable compose;  // the session's, as the lock screen's key plan uses it
};

// The thread that hears the server's announcements, on a connection of its own.
struct X11KeyboardLayout::Watcher {
  // What the posted tasks reach; they hold it weakly, so none runs `onChange` once the object is gone.
  struct Notice {
    std::function<void()> onChange;
    std::atomic<bool> pending{false};
  };

  std::unique_ptr<XcbConnection> x;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<Notice> notice;
  // An eventfd that ends the thread's wait; -1 until `connect` makes it.
  int wake = -1;
  std::thread thread;

  // The thread waits in poll without a timeout, so it must be woken before the join. The join
  // comes before the eventfd is closed and before the members, the connection among them, are
  // destroyed. When `connect` fails early there is no thread, and only an eventfd already made is
  // closed.
  ~Watcher() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
  }

  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(x->get()), POLLIN, 0}, {wake, POLLIN, 0}};
    while (x->alive()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      bool changed = false;
      // Nothing but the keyboard's announcements is selected here.
      while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(x->get())}) changed |= event->response_type != 0;
      // While a task waits to run, further changes join it: three quick changes can give a single
      // `onChange`.
      if (changed && !notice->pending.exchange(true)) {
        executor->post([weak = std::weak_ptr<Notice>(notice)] {
          auto self = weak.lock();
          if (!self) return;
          // Cleared before the call, so a change that arrives while `onChange` runs posts another
          // task instead of being lost.
          self->pending = false;
          if (self->onChange) self->onChange();
        });
      }
    }
  }
};

// The reader comes first because the watcher selects events on the keyboard id it finds. On any
// failure the parts built so far are released by their owners.
base::Expected<std::unique_ptr<X11KeyboardLayout>, x11::X11Error> X11KeyboardLayout::connect(
    const std::string& display, std::shared_ptr<base::Executor> executor, std::function<void()> onChange) {
  auto readerConnection = connectWithXkb(display);
  if (!readerConnection) return base::Unexpected{std::move(readerConnection.error())};
  auto reader = std::make_unique<Reader>();
  reader->x = std::move(*readerConnection);
  reader->keyboard = xkb_x11_get_core_keyboard_device_id(reader->x->get());
  reader->context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (reader->keyboard < 0 || !reader->context) {
    return base::Unexpected{x11::X11Error::request("the X server names no core keyboard")};
  }
  reader->compose = composeTable(reader->context.get(), sessionLocale());

  auto watcherConnection = connectWithXkb(display);
  if (!watcherConnection) return base::Unexpected{std::move(watcherConnection.error())};
  auto watcher = std::make_unique<Watcher>();
  watcher->x = std::move(*watcherConnection);
  watcher->executor = std::move(executor);
  watcher->notice = std::make_shared<Watcher::Notice>();
  watcher->notice->onChange = std::move(onChange);
  watcher->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->wake < 0) return base::Unexpected{x11::X11Error::local("cannot make an eventfd")};

  // Another keymap (setxkbmap, a new keyboard) or another group of the same one (the layout switch).
  xcb_connection_t* c = watcher->x->get();
  constexpr std::uint16_t kEvents =
      XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY | XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  constexpr std::uint16_t kMapParts = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS |
                                      XCB_XKB_MAP_PART_MODIFIER_MAP | XCB_XKB_MAP_PART_VIRTUAL_MODS;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  // Only changes of the group are asked for, so pressing shift or caps does not wake the thread.
  details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
  details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
  xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(reader->keyboard), kEvents, 0, 0, kMapParts,
                            kMapParts, &details);
  // The selection must be sent here: the thread only polls and reads, and a request left in XCB's
  // buffer would bring no events.
  if (!watcher->x->flush()) return base::Unexpected{x11::X11Error::connection("the X connection broke while setting up")};
  // The raw pointer stays good when the unique_ptr is moved below, since the Watcher itself does
  // not move, and its destructor joins the thread.
  watcher->thread = std::thread([w = watcher.get()] { w->run(); });

  return std::unique_ptr<X11KeyboardLayout>(new X11KeyboardLayout(std::move(reader), std::move(watcher)));
}

X11KeyboardLayout::X11KeyboardLayout(std::unique_ptr<Reader> reader, std::unique_ptr<Watcher> watcher)
    : reader_(std::move(reader)), watcher_(std::move(watcher)) {}

// Destroying the watcher stops its thread and drops its Notice, so a task still queued finds
// nothing to call. A task that already holds the Notice keeps it alive until it finishes.
X11KeyboardLayout::~X11KeyboardLayout() = default;

// Reads keymap, state and model from the server on every call; nothing is cached, so the answer
// follows the latest change.
std::optional<protocol::HostKeyboardLayout> X11KeyboardLayout::current() {
  xcb_connection_t* c = reader_->x->get();
  XkbKeymap keymap(
      xkb_x11_keymap_new_from_device(reader_->context.get(), c, reader_->keyboard, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::nullopt;
  XkbState state(xkb_x11_state_new_from_device(keymap.get(), c, reader_->keyboard));
  if (!state) return std::nullopt;
  // The effective group combines the held, latched and locked ones, so it is the layout the next
  // key press would use.
  const xkb_layout_index_t group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  return snapshot(keymap.get(), group, isIsoModel(serverKeyboardModel(*reader_->x)), reader_->compose.get());
}

}  // namespace velorine::platform
