#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
//
// Typing never holds the server queue for long: a text (`text`, `dictate`) is typed a slice at a time, each
// slice a task of its own, and input that arrives meanwhile waits and follows it in order. A text longer
// than kMaxTextCharacters is refused with a status text and typed not at all.
class RemoteInput final : public ServerConcern {
 public:
  // The longest text typed, in characters (code points): pages of dictation, far above anything a person
  // types or dictates at once.
  static constexpr std::size_t kMaxTextCharacters = 20'000;
  // Characters (graphemes) typed per task: a few milliseconds of XTest requests.
  static constexpr std::size_t kSliceCharacters = 200;
  // What may wait behind a text in progress: messages, and their texts' bytes. Input beyond that is dropped
  // (a waiting text is answered as refused).
  static constexpr std::size_t kMaxWaitingMessages = 1024;
  static constexpr std::size_t kMaxWaitingTextBytes = 4 * kMaxTextCharacters * 4;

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

  // Whether a text is being typed (later input waits for it).
  bool typing() const { return typing_.has_value(); }

  void clientLeft() override;
  void serverStopped() override {}

 private:
  // A text being typed, slice by slice.
  struct Typing {
    std::uint64_t number;
    std::string text;
    std::vector<std::size_t> sliceEnds;  // byte offsets, at grapheme boundaries
    std::size_t slice = 0;
    bool guarded = false;
    std::optional<std::pair<Link, base::Uuid>> dictation;  // answered when done
  };
  using Waiting = std::variant<protocol::ClientMessage, std::pair<Link, protocol::client::Dictate>>;

  // A left press on a dock item of the shared display; its release on the same spot brings the item's
  // application onto the display.
  struct DockPress {
    control::Point point;
    std::string bundleID;
    std::function<void(const control::WorkspaceAppSelection&)> select;  // the target's, at the press
  };

  // Hands the message to the input sink; false when the message ends nothing yet (guarded text was refused,
  // or a text began typing and ends later).
  bool performInput(const protocol::ClientMessage& message);
  // The dock press and pointer update that end a message carried out.
  void inputDone();
  // A text too long to type: the phone is told, false. Otherwise true.
  bool acceptableLength(std::string_view text);
  // Starts typing `text`; the first slice runs now.
  void beginTyping(std::string_view text, bool guarded, std::optional<std::pair<Link, base::Uuid>> dictation);
  void typeNextSlice(std::uint64_t number);
  void typingEnded(bool typed);
  // Holds input that came while a text is typed; false when there is no room.
  bool wait(Waiting waiting, std::size_t textBytes);
  void stopTyping();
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
  std::optional<Typing> typing_;
  std::uint64_t typingCount_ = 0;
  std::deque<std::pair<Waiting, std::size_t>> waiting_;  // with each one's text bytes
  std::size_t waitingTextBytes_ = 0;
};

}  // namespace velorine::server
