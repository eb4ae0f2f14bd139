#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/geometry.h"
#include "protocol/client_message.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class InputSink;
class SessionControl;
}  // namespace velorine::control

namespace velorine::server {

class PointerStream;
class StreamSession;
class WindowFit;

// Remote input from the client: the switch and trust guards, each message to its input-sink operation,
// guarded typing and dictation, the dock press, and the pointer update that ends every message carried
// out. Server queue, like every concern.
class RemoteInput final : public ServerConcern {
 public:
  struct Services {
    std::shared_ptr<control::InputSink> input;
    // Optional; without it guarded typing is always refused. Asked on the server queue.
    std::shared_ptr<control::SessionControl> session;
    // Whether input injection and window control are available.
    std::function<bool()> isTrusted;
    // Which dock item, if any, lies under a point (global display points).
    std::function<std::optional<std::string>(control::Point)> dockApplicationAtPoint;
  };

  RemoteInput(ServerContext& server, Services services, StreamSession& stream, PointerStream& pointer,
              WindowFit& window);

  // One of the nine input messages (moveBy, moveTo, button, click, scroll, key, shortcut, text, releaseAll).
  void handleInput(const protocol::ClientMessage& message);
  void handleDictate(const Link& from, const protocol::client::Dictate& dictate);
  // The remote-input switch went off: held keys and buttons are let go and a dock press forgotten.
  void switchedOff();
  // Lets go of every held key and button (the client is about to be cut).
  void releaseAll();

  void clientLeft() override;
  void serverStopped() override {}

 private:
  // A left press on a dock item of the shared display; its release on the same spot brings the item's
  // application onto the display.
  struct DockPress {
    control::Point point;
    std::string bundleID;
    std::function<void(const control::WorkspaceAppSelection&)> select;  // the target's, at the press
  };

  // Hands the message to the input sink; false when guarded text was refused.
  bool performInput(const protocol::ClientMessage& message);
  std::optional<DockPress> dockApplicationAtPress();
  void releaseDockPress();
  void selectFromDock(const DockPress& press);
  bool trusted() const { return services_.isTrusted && services_.isTrusted(); }
  // The guard of guarded typing: the console session is active and unlocked.
  std::function<bool()> sessionUnlocked() const;

  ServerContext& server_;
  const Services services_;
  StreamSession& stream_;
  PointerStream& pointer_;
  WindowFit& window_;
  std::optional<DockPress> dockPress_;
};

}  // namespace velorine::server
