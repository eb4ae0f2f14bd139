#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "streaming/display_list.h"

namespace velorine::streaming {

// The displays the desktop offers for sharing: RandR monitors on X11, a scripted list in tests.
class DisplayInventory {
 public:
  struct Listing {
    std::vector<DisplayDescription> displays;  // in the window system's order
    // Device pixels per point. X11 gives the whole screen one scale (1 on a plain X server), so it is the
    // listing's and not each display's.
    double scale = 1;
  };

  // Why the list could not be read, for the log; the caller goes without displays until the next listing.
  struct Error {
    std::string description;
    friend bool operator==(const Error&, const Error&) = default;
  };

  using Result = base::Expected<Listing, Error>;
  using Completion = std::function<void(Result)>;
  // The displays of those asked about that are connected and active, in the order asked.
  using ConnectedCompletion = std::function<void(std::vector<std::uint32_t>)>;

  virtual ~DisplayInventory() = default;

  // Reads the list and calls `done` once on the main thread, never before `list` has returned; an error
  // says why the list could not be read.
  virtual void list(Completion done) = 0;
  // Which of `ids` are connected and active now, read from the system and not from any earlier list (a
  // display may have gone since); calls `done` once on the main thread, never before `connected` has
  // returned. A system that cannot be read answers none.
  virtual void connected(std::vector<std::uint32_t> ids, ConnectedCompletion done) = 0;
};

}  // namespace velorine::streaming
