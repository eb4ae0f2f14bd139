#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.h"
#include "base/expected.h"
#include "control/event_poster.h"
#include "platform/x11/x11_error.h"
#include "protocol/quick_command.h"

namespace velorine::platform {

// Posts the injector's events into the X server through XTest, so that they reach applications exactly as
// a device's would (and come from the XTEST devices, which is how the privacy curtain tells them apart).
//
// What X cannot carry: the pen's pressure and tilt and the click state are dropped (applications count
// multiple clicks themselves); pixel scrolling becomes wheel clicks, buttons 4 to 7, through WheelSteps.
//
// Text is typed one character at a time on the current keyboard map (xkbcommon): a character the current
// layout has is typed with its key and the modifiers of its level; any other is bound for the moment to a
// key code the map leaves empty and typed there. Those bindings are put back after a quiet spell, so that
// applications that read the map only when they process the key still find the character.
class XTestEventPoster final : public control::EventPoster {
 public:
  // How long a temporary key binding outlives the last text typed with it.
  static constexpr std::chrono::seconds kBindingLifetime{1};

  // Connects to `display` (empty: $DISPLAY). `queue` is the one all calls come from; the bindings are put
  // back on it. The reason when there is no X server or it lacks XTest or XKB.
  static base::Expected<std::unique_ptr<XTestEventPoster>, x11::X11Error> connect(const std::string& display,
                                                                                base::Executor& queue);
  ~XTestEventPoster() override;

  // The primary monitor in root-window coordinates (the whole screen when no monitor is primary): where the
  // injector's display bounds start.
  control::Rect primaryBounds();
  // Puts back every temporary key binding now. Also done by the destructor.
  void restoreKeymap();

  std::optional<control::Point> pointerLocation() override;
  bool movePointer(control::Point to, control::PointerMotion motion,
                   const std::optional<control::PenFields>& pen) override;
  bool postButton(protocol::MouseButton button, bool down, control::Point at, int clickState,
                  const std::optional<control::PenFields>& pen) override;
  bool postScroll(std::int32_t dx, std::int32_t dy, protocol::ScrollPhase phase) override;
  bool postKey(std::uint16_t evdevCode, bool down) override;
  bool textDown(std::string_view text) override;
  bool textUp() override;

  // Presses and releases the key of `keysym` (a media or brightness key's XF86 keysym): the map's own key
  // when it has one, else a key code bound to it for the moment, as text typing does.
  bool tapKeysym(std::uint32_t keysym);

 private:
  struct State;
  explicit XTestEventPoster(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The XF86 keysym of a media, sound or brightness action; nothing for lock and sleep.
std::optional<std::uint32_t> mediaKeysym(protocol::QuickAction action);

}  // namespace velorine::platform
