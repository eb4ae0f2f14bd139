#pragma once

// Everything the phone can say to the host: one case per control frame, as {"<case>": {<payload>}}. Each
// case struct names its JSON key (kName), its payload keys in order (kFields), and which kinds of
// connection may send it (kSenders); a case arriving on any other kind of connection is ignored.
//
// Decoding checks only shape, types and integer widths. Limits of meaning (versions, sizes, lengths) are the
// handlers' to apply.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "protocol/coding.h"
#include "protocol/input_payloads.h"
#include "protocol/quick_command.h"
#include "protocol/transfer_message.h"

namespace velorine::protocol {

// Who sent a frame: a connection that has its challenge but is not identified yet, the identified client,
// or an auxiliary connection opened with shareHello.
enum class ConnectionKind : std::uint8_t { pending, client, auxiliary };

// A set of connection kinds.
class Senders {
 public:
  constexpr Senders(std::initializer_list<ConnectionKind> kinds) {
    for (const auto kind : kinds) bits_ = static_cast<std::uint8_t>(bits_ | bit(kind));
  }
  constexpr bool contains(ConnectionKind kind) const { return (bits_ & bit(kind)) != 0; }

 private:
  static constexpr std::uint8_t bit(ConnectionKind kind) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind));
  }
  std::uint8_t bits_ = 0;
};

namespace client {

// Run a quick command; answered by the server message `quick` with the same id.
struct Quick {
  static constexpr std::string_view kName = "quick";
  static constexpr Senders kSenders{ConnectionKind::client, ConnectionKind::auxiliary};
  base::Uuid id;
  QuickCommand command;
  static constexpr auto kFields = std::make_tuple(field("id", &Quick::id), field("command", &Quick::command));
  friend bool operator==(const Quick&, const Quick&) = default;
};

// Open an auxiliary connection for a paired phone.
struct ShareHello {
  static constexpr std::string_view kName = "shareHello";
  static constexpr Senders kSenders{ConnectionKind::pending, ConnectionKind::client};
  std::int64_t version = 0;
  std::string deviceID;
  base::Bytes proof;
  static constexpr auto kFields = std::make_tuple(field("version", &ShareHello::version),
                                                  field("deviceID", &ShareHello::deviceID),
                                                  field("proof", &ShareHello::proof));
  friend bool operator==(const ShareHello&, const ShareHello&) = default;
};

struct ClipboardRequest {
  static constexpr std::string_view kName = "clipboardRequest";
  static constexpr Senders kSenders{ConnectionKind::client};
  static constexpr auto kFields = std::make_tuple();
  friend bool operator==(const ClipboardRequest&, const ClipboardRequest&) = default;
};

// Start (true) or stop watching the host's clipboard.
struct ClipboardWatch {
  static constexpr std::string_view kName = "clipboardWatch";
  static constexpr Senders kSenders{ConnectionKind::client};
  bool value = false;
  static constexpr auto kFields = std::make_tuple(field("_0", &ClipboardWatch::value));
  friend bool operator==(const ClipboardWatch&, const ClipboardWatch&) = default;
};

struct Transfer {
  static constexpr std::string_view kName = "transfer";
  static constexpr Senders kSenders{ConnectionKind::client, ConnectionKind::auxiliary};
  TransferMessage value;
  static constexpr auto kFields = std::make_tuple(field("_0", &Transfer::value));
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct RequestFiles {
  static constexpr std::string_view kName = "requestFiles";
  static constexpr Senders kSenders{ConnectionKind::client};
  static constexpr auto kFields = std::make_tuple();
  friend bool operator==(const RequestFiles&, const RequestFiles&) = default;
};

struct AudioEnabled {
  static constexpr std::string_view kName = "audioEnabled";
  static constexpr Senders kSenders{ConnectionKind::client};
  bool value = false;
  static constexpr auto kFields = std::make_tuple(field("_0", &AudioEnabled::value));
  friend bool operator==(const AudioEnabled&, const AudioEnabled&) = default;
};

// The audio frame with this sequence number arrived.
struct AudioAck {
  static constexpr std::string_view kName = "audioAck";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::uint32_t value = 0;
  static constexpr auto kFields = std::make_tuple(field("_0", &AudioAck::value));
  friend bool operator==(const AudioAck&, const AudioAck&) = default;
};

// Become the client. Without deviceID or proof it decodes but cannot authenticate.
struct Hello {
  static constexpr std::string_view kName = "hello";
  static constexpr Senders kSenders{ConnectionKind::pending, ConnectionKind::client};
  std::int64_t version = 0;
  std::string deviceName;
  std::optional<std::string> deviceID;
  std::optional<base::Bytes> proof;
  static constexpr auto kFields = std::make_tuple(field("version", &Hello::version),
                                                  field("deviceName", &Hello::deviceName),
                                                  field("deviceID", &Hello::deviceID), field("proof", &Hello::proof));
  friend bool operator==(const Hello&, const Hello&) = default;
};

// Pair by the current one-time code. Without pairingID or proof the pairing fails.
struct Pair {
  static constexpr std::string_view kName = "pair";
  static constexpr Senders kSenders{ConnectionKind::pending, ConnectionKind::client};
  std::string deviceName;
  std::optional<std::string> pairingID;
  std::optional<base::Bytes> proof;
  static constexpr auto kFields = std::make_tuple(field("deviceName", &Pair::deviceName),
                                                  field("pairingID", &Pair::pairingID), field("proof", &Pair::proof));
  friend bool operator==(const Pair&, const Pair&) = default;
};

// The zoomed part of the shared screen, as fractions of its width and height.
struct Viewport {
  static constexpr std::string_view kName = "viewport";
  static constexpr Senders kSenders{ConnectionKind::client};
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  static constexpr auto kFields = std::make_tuple(field("x", &Viewport::x), field("y", &Viewport::y),
                                                  field("width", &Viewport::width), field("height", &Viewport::height));
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

struct FrameAck {
  static constexpr std::string_view kName = "frameAck";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::uint32_t seq = 0;
  static constexpr auto kFields = std::make_tuple(field("seq", &FrameAck::seq));
  friend bool operator==(const FrameAck&, const FrameAck&) = default;
};

struct RequestKeyFrame {
  static constexpr std::string_view kName = "requestKeyFrame";
  static constexpr Senders kSenders{ConnectionKind::client};
  static constexpr auto kFields = std::make_tuple();
  friend bool operator==(const RequestKeyFrame&, const RequestKeyFrame&) = default;
};

struct MoveBy {
  static constexpr std::string_view kName = "moveBy";
  static constexpr Senders kSenders{ConnectionKind::client};
  double dx = 0;
  double dy = 0;
  static constexpr auto kFields = std::make_tuple(field("dx", &MoveBy::dx), field("dy", &MoveBy::dy));
  friend bool operator==(const MoveBy&, const MoveBy&) = default;
};

// Move to fractions (0…1) of the shared screen, with the pencil's state when it drew.
struct MoveTo {
  static constexpr std::string_view kName = "moveTo";
  static constexpr Senders kSenders{ConnectionKind::client};
  double x = 0;
  double y = 0;
  std::optional<PencilSample> pencil;
  static constexpr auto kFields = std::make_tuple(field("x", &MoveTo::x), field("y", &MoveTo::y),
                                                  field("pencil", &MoveTo::pencil));
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};

struct Button {
  static constexpr std::string_view kName = "button";
  static constexpr Senders kSenders{ConnectionKind::client};
  MouseButton button = MouseButton::left;
  bool down = false;
  static constexpr auto kFields = std::make_tuple(field("button", &Button::button), field("down", &Button::down));
  friend bool operator==(const Button&, const Button&) = default;
};

struct Click {
  static constexpr std::string_view kName = "click";
  static constexpr Senders kSenders{ConnectionKind::client};
  MouseButton button = MouseButton::left;
  std::int64_t count = 0;
  static constexpr auto kFields = std::make_tuple(field("button", &Click::button), field("count", &Click::count));
  friend bool operator==(const Click&, const Click&) = default;
};

struct Scroll {
  static constexpr std::string_view kName = "scroll";
  static constexpr Senders kSenders{ConnectionKind::client};
  double dx = 0;
  double dy = 0;
  ScrollPhase phase = ScrollPhase::began;
  static constexpr auto kFields = std::make_tuple(field("dx", &Scroll::dx), field("dy", &Scroll::dy),
                                                  field("phase", &Scroll::phase));
  friend bool operator==(const Scroll&, const Scroll&) = default;
};

// A key by its Mac virtual key code.
struct Key {
  static constexpr std::string_view kName = "key";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::uint16_t code = 0;
  bool down = false;
  static constexpr auto kFields = std::make_tuple(field("code", &Key::code), field("down", &Key::down));
  friend bool operator==(const Key&, const Key&) = default;
};

struct Shortcut {
  static constexpr std::string_view kName = "shortcut";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::uint16_t code = 0;
  KeyModifiers modifiers;
  static constexpr auto kFields = std::make_tuple(field("code", &Shortcut::code),
                                                  field("modifiers", &Shortcut::modifiers));
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Type the text; with onlyWhenUnlocked true only while the session is unlocked (a refusal is answered with
// guardedTextRejected). Absent means false.
struct Text {
  static constexpr std::string_view kName = "text";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::string value;
  std::optional<bool> onlyWhenUnlocked;
  static constexpr auto kFields = std::make_tuple(field("_0", &Text::value),
                                                  field("onlyWhenUnlocked", &Text::onlyWhenUnlocked));
  bool isGuarded() const { return onlyWhenUnlocked.value_or(false); }
  friend bool operator==(const Text&, const Text&) = default;
};

// Dictated text, typed guarded; answered with dictationResult under the same id.
struct Dictate {
  static constexpr std::string_view kName = "dictate";
  static constexpr Senders kSenders{ConnectionKind::client};
  base::Uuid id;
  std::string text;
  static constexpr auto kFields = std::make_tuple(field("id", &Dictate::id), field("text", &Dictate::text));
  friend bool operator==(const Dictate&, const Dictate&) = default;
};

struct ReleaseAll {
  static constexpr std::string_view kName = "releaseAll";
  static constexpr Senders kSenders{ConnectionKind::client};
  static constexpr auto kFields = std::make_tuple();
  friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};

// Answered at once with pong carrying the same t.
struct Ping {
  static constexpr std::string_view kName = "ping";
  static constexpr Senders kSenders{ConnectionKind::pending, ConnectionKind::client, ConnectionKind::auxiliary};
  double t = 0;
  static constexpr auto kFields = std::make_tuple(field("t", &Ping::t));
  friend bool operator==(const Ping&, const Ping&) = default;
};

// Raise (true) or lower the privacy curtain.
struct Privacy {
  static constexpr std::string_view kName = "privacy";
  static constexpr Senders kSenders{ConnectionKind::client};
  bool enabled = false;
  static constexpr auto kFields = std::make_tuple(field("enabled", &Privacy::enabled));
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

// Put these items on the host's clipboard.
struct Clipboard {
  static constexpr std::string_view kName = "clipboard";
  static constexpr Senders kSenders{ConnectionKind::client, ConnectionKind::auxiliary};
  std::vector<ClipboardItem> items;
  static constexpr auto kFields = std::make_tuple(field("items", &Clipboard::items));
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};

// true: fit the frontmost window to width × height points; false: put the fitted window back.
struct FitWindow {
  static constexpr std::string_view kName = "fitWindow";
  static constexpr Senders kSenders{ConnectionKind::client};
  bool enabled = false;
  double width = 0;
  double height = 0;
  static constexpr auto kFields = std::make_tuple(field("enabled", &FitWindow::enabled),
                                                  field("width", &FitWindow::width),
                                                  field("height", &FitWindow::height));
  friend bool operator==(const FitWindow&, const FitWindow&) = default;
};

// Type this password into the lock screen. Never logged, never kept beyond the unlock.
struct Unlock {
  static constexpr std::string_view kName = "unlock";
  static constexpr Senders kSenders{ConnectionKind::client};
  std::string password;
  static constexpr auto kFields = std::make_tuple(field("password", &Unlock::password));
  friend bool operator==(const Unlock&, const Unlock&) = default;
};

}  // namespace client

// In declared order; the index of a case is stable.
using ClientMessage =
    std::variant<client::Quick, client::ShareHello, client::ClipboardRequest, client::ClipboardWatch,
                 client::Transfer, client::RequestFiles, client::AudioEnabled, client::AudioAck, client::Hello,
                 client::Pair, client::Viewport, client::FrameAck, client::RequestKeyFrame, client::MoveBy,
                 client::MoveTo, client::Button, client::Click, client::Scroll, client::Key, client::Shortcut,
                 client::Text, client::Dictate, client::ReleaseAll, client::Ping, client::Privacy,
                 client::Clipboard, client::FitWindow, client::Unlock>;

// Whether a connection of this kind may send this case; the server ignores the message otherwise.
bool allowedOn(const ClientMessage& message, ConnectionKind kind);

// The case's JSON key. Log lines name a message by this alone: passwords, typed and dictated text and
// clipboard contents never reach a log.
std::string_view caseName(const ClientMessage& message);

}  // namespace velorine::protocol
