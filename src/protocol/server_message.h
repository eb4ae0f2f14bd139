#pragma once

// Every control message the host sends to the phone: one case per control frame, as
// {"<case>": {<payload>}}, absent optional fields left out. Values are plain copies; a message refers to no
// server state. Sending goes through message_sender.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "protocol/coding.h"
#include "protocol/host_info.h"
#include "protocol/input_payloads.h"
#include "protocol/media_frames.h"
#include "protocol/quick_reply.h"
#include "protocol/transfer_message.h"

namespace velorine::protocol {
namespace server {

// A `text` sent with onlyWhenUnlocked was not typed.
struct GuardedTextRejected {
  static constexpr std::string_view kName = "guardedTextRejected";
  static constexpr auto kFields = std::make_tuple();
  friend bool operator==(const GuardedTextRejected&, const GuardedTextRejected&) = default;
};

// The answer to `dictate`: accepted only when the text was typed.
struct DictationResult {
  static constexpr std::string_view kName = "dictationResult";
  base::Uuid id;
  bool accepted = false;
  static constexpr auto kFields = std::make_tuple(field("id", &DictationResult::id),
                                                  field("accepted", &DictationResult::accepted));
  friend bool operator==(const DictationResult&, const DictationResult&) = default;
};

// The shared target was replaced: its size in points, 0 × 0 when nothing is shared.
struct DisplayChanged {
  static constexpr std::string_view kName = "displayChanged";
  double width = 0;
  double height = 0;
  static constexpr auto kFields = std::make_tuple(field("width", &DisplayChanged::width),
                                                  field("height", &DisplayChanged::height));
  friend bool operator==(const DisplayChanged&, const DisplayChanged&) = default;
};

// The answer to a quick command (same id), or an unsolicited reply under a fresh id.
struct Quick {
  static constexpr std::string_view kName = "quick";
  base::Uuid id;
  QuickReply reply;
  static constexpr auto kFields = std::make_tuple(field("id", &Quick::id), field("reply", &Quick::reply));
  friend bool operator==(const Quick&, const Quick&) = default;
};

// The host's clipboard; with nothing to offer, no items and a message saying why.
struct ClipboardContent {
  static constexpr std::string_view kName = "clipboardContent";
  std::vector<ClipboardItem> items;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("items", &ClipboardContent::items),
                                                  field("message", &ClipboardContent::message));
  friend bool operator==(const ClipboardContent&, const ClipboardContent&) = default;
};

struct Transfer {
  static constexpr std::string_view kName = "transfer";
  TransferMessage value;
  static constexpr auto kFields = std::make_tuple(field("_0", &Transfer::value));
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// About a file the phone asked for with requestFiles.
struct TransferStatus {
  static constexpr std::string_view kName = "transferStatus";
  std::string value;
  static constexpr auto kFields = std::make_tuple(field("_0", &TransferStatus::value));
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

struct Audio {
  static constexpr std::string_view kName = "audio";
  AudioFrame value;
  static constexpr auto kFields = std::make_tuple(field("_0", &Audio::value));
  // Field by field, so that whole server messages compare (the sending tests rely on it).
  friend bool operator==(const Audio& a, const Audio& b) {
    static_assert(std::tuple_size_v<decltype(AudioFrame::kFields)> == 8, "compare the new audio field too");
    const auto& x = a.value;
    const auto& y = b.value;
    return x.seq == y.seq && x.time == y.time && x.rate == y.rate && x.channels == y.channels &&
           x.samples == y.samples && x.codec == y.codec && x.frameCount == y.frameCount && x.cookie == y.cookie;
  }
};

struct AudioState {
  static constexpr std::string_view kName = "audioState";
  bool enabled = false;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("enabled", &AudioState::enabled),
                                                  field("message", &AudioState::message));
  friend bool operator==(const AudioState&, const AudioState&) = default;
};

// The connection's 32-byte challenge, sent once when it becomes ready.
struct AuthenticationChallenge {
  static constexpr std::string_view kName = "authenticationChallenge";
  base::Bytes value;
  static constexpr auto kFields = std::make_tuple(field("_0", &AuthenticationChallenge::value));
  friend bool operator==(const AuthenticationChallenge&, const AuthenticationChallenge&) = default;
};

// Greets the client (after hello and after every stream rebuild, without supportsSystemSleep) and an
// auxiliary connection (once, 0 × 0, input allowed, supportsSystemSleep true).
struct Welcome {
  static constexpr std::string_view kName = "welcome";
  std::int64_t version = 0;
  std::string macName;
  double displayWidth = 0;
  double displayHeight = 0;
  bool inputAllowed = false;
  std::optional<bool> supportsSystemSleep;
  static constexpr auto kFields = std::make_tuple(
      field("version", &Welcome::version), field("macName", &Welcome::macName),
      field("displayWidth", &Welcome::displayWidth), field("displayHeight", &Welcome::displayHeight),
      field("inputAllowed", &Welcome::inputAllowed), field("supportsSystemSleep", &Welcome::supportsSystemSleep));
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct Status {
  static constexpr std::string_view kName = "status";
  bool inputAllowed = false;
  bool sharing = false;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("inputAllowed", &Status::inputAllowed),
                                                  field("sharing", &Status::sharing),
                                                  field("message", &Status::message));
  friend bool operator==(const Status&, const Status&) = default;
};

struct Pong {
  static constexpr std::string_view kName = "pong";
  double t = 0;
  static constexpr auto kFields = std::make_tuple(field("t", &Pong::t));
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Why the connection is refused or ended; it is cancelled shortly after.
struct Error {
  static constexpr std::string_view kName = "error";
  std::string message;
  static constexpr auto kFields = std::make_tuple(field("message", &Error::message));
  friend bool operator==(const Error&, const Error&) = default;
};

// A successful pairing: the phone's new identifier and its 32-byte device key.
struct Paired {
  static constexpr std::string_view kName = "paired";
  std::string deviceID;
  base::Bytes key;
  static constexpr auto kFields = std::make_tuple(field("deviceID", &Paired::deviceID), field("key", &Paired::key));
  friend bool operator==(const Paired&, const Paired&) = default;
};

// The pointer relative to the shared target: 0…1 across it, visible exactly when both lie within.
struct Cursor {
  static constexpr std::string_view kName = "cursor";
  double x = 0;
  double y = 0;
  bool visible = false;
  static constexpr auto kFields = std::make_tuple(field("x", &Cursor::x), field("y", &Cursor::y),
                                                  field("visible", &Cursor::visible));
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The pointer image, hot spot and size in points, written flat.
struct CursorImage {
  static constexpr std::string_view kName = "cursorImage";
  base::Bytes png;
  double hotX = 0;
  double hotY = 0;
  double width = 0;
  double height = 0;
  static constexpr auto kFields = std::make_tuple(field("png", &CursorImage::png), field("hotX", &CursorImage::hotX),
                                                  field("hotY", &CursorImage::hotY),
                                                  field("width", &CursorImage::width),
                                                  field("height", &CursorImage::height));
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// Facts about the host. supportsGuardedText and dictationReceipts are always sent as true.
struct HostInfo {
  static constexpr std::string_view kName = "hostInfo";
  std::vector<std::string> hosts;
  std::vector<WakeTarget> wakeTargets;
  std::optional<bool> wakeForNetwork;
  std::optional<HostKeyboardLayout> keyboard;
  std::optional<bool> supportsGuardedText;
  std::optional<bool> dictationReceipts;
  static constexpr auto kFields = std::make_tuple(
      field("hosts", &HostInfo::hosts), field("wakeTargets", &HostInfo::wakeTargets),
      field("wakeForNetwork", &HostInfo::wakeForNetwork), field("keyboard", &HostInfo::keyboard),
      field("supportsGuardedText", &HostInfo::supportsGuardedText),
      field("dictationReceipts", &HostInfo::dictationReceipts));
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

struct Privacy {
  static constexpr std::string_view kName = "privacy";
  bool active = false;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("active", &Privacy::active),
                                                  field("message", &Privacy::message));
  friend bool operator==(const Privacy&, const Privacy&) = default;
};

// The answer to `clipboard`: how many items were written, 0 on refusal or failure.
struct ClipboardResult {
  static constexpr std::string_view kName = "clipboardResult";
  std::int64_t count = 0;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("count", &ClipboardResult::count),
                                                  field("message", &ClipboardResult::message));
  friend bool operator==(const ClipboardResult&, const ClipboardResult&) = default;
};

// Whether a window is fitted to the phone; the visible part of it as fractions of the target, all 0 when
// not active.
struct WindowFit {
  static constexpr std::string_view kName = "windowFit";
  bool active = false;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::string> app;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(
      field("active", &WindowFit::active), field("x", &WindowFit::x), field("y", &WindowFit::y),
      field("width", &WindowFit::width), field("height", &WindowFit::height), field("app", &WindowFit::app),
      field("message", &WindowFit::message));
  friend bool operator==(const WindowFit&, const WindowFit&) = default;
};

struct EdgeColors {
  static constexpr std::string_view kName = "edgeColors";
  protocol::EdgeColors value;
  static constexpr auto kFields = std::make_tuple(field("_0", &EdgeColors::value));
  friend bool operator==(const EdgeColors&, const EdgeColors&) = default;
};

struct LockState {
  static constexpr std::string_view kName = "lockState";
  bool locked = false;
  std::optional<std::string> message;
  static constexpr auto kFields = std::make_tuple(field("locked", &LockState::locked),
                                                  field("message", &LockState::message));
  friend bool operator==(const LockState&, const LockState&) = default;
};

}  // namespace server

// In declared order.
using ServerMessage =
    std::variant<server::GuardedTextRejected, server::DictationResult, server::DisplayChanged, server::Quick,
                 server::ClipboardContent, server::Transfer, server::TransferStatus, server::Audio,
                 server::AudioState, server::AuthenticationChallenge, server::Welcome, server::Status,
                 server::Pong, server::Error, server::Paired, server::Cursor, server::CursorImage,
                 server::HostInfo, server::Privacy, server::ClipboardResult, server::WindowFit,
                 server::EdgeColors, server::LockState>;

// The case's JSON key, for log lines.
std::string_view caseName(const ServerMessage& message);

}  // namespace velorine::protocol
