/*
 * Reads the server's monitors in one pass and their names in a second. RandR is checked for
 * presence and then for version, because the monitor request exists only from 1.5 on; a failure up
 * to and including that request ends the read with an error.
 */
#include "platform/x11/x11_display_list.h"

#include <xcb/randr.h>

#include "platform/x11/xcb_reply.h"

namespace velorine::platform::x11 {

base::Expected<std::vector<streaming::DisplayDescription>, X11Error> readDisplays(const XcbConnection& x) {
  xcb_connection_t* c = x.get();
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return base::Unexpected{X11Error::extension("the X server has no RandR extension")};
  auto version = waitReply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
  if (!version || version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return base::Unexpected{X11Error::extension("the X server's RandR is older than 1.5 (no monitors)")};
  }
  auto monitors = waitReply(c, xcb_randr_get_monitors_reply, xcb_randr_get_monitors(c, x.root(), 1));
  if (!monitors) return base::Unexpected{X11Error::request("the X server did not list its monitors")};

  std::vector<streaming::DisplayDescription> displays;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    streaming::DisplayDescription display;
    // An atom keeps its value until the server resets, so the id means the same monitor name on
    // another connection.
    display.id = m.name;
    display.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                      static_cast<double>(m.height)};
    display.primary = m.primary != 0;
    displays.push_back(std::move(display));
    // Sent without waiting, so the names share about one round trip; names[i] belongs to
    // displays[i].
    names.push_back(xcb_get_atom_name(c, m.name));
  }
  for (std::size_t i = 0; i < displays.size(); ++i) {
    // A monitor whose name cannot be read stays listed, its name left unset. The reply's text has
    // no terminating null, so its length is passed.
    if (auto name = waitReply(c, xcb_get_atom_name_reply, names[i])) {
      displays[i].name.assign(xcb_get_atom_name_name(name.get()),
                              static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
  }
  return displays;
}

}  // namespace velorine::platform::x11
