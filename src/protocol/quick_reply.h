#pragma once

// The host's answer to one quick command: a record of nine optional fields, and the list entries and
// workspace state it carries. A reply with no field set means "done, nothing to report".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "protocol/coding.h"
#include "protocol/quick_command.h"
#include "protocol/quick_status.h"

namespace velorine::protocol {

// One row of the "applications" listing; `id` is fresh for every listing and comes back in "activate".
struct RemoteAppWindow {
  std::string id;
  std::string app;
  std::string title;

  friend bool operator==(const RemoteAppWindow&, const RemoteAppWindow&) = default;
  static constexpr auto kFields = std::make_tuple(field("id", &RemoteAppWindow::id), field("app", &RemoteAppWindow::app),
                                                  field("title", &RemoteAppWindow::title));
};

// One application; `icon` (PNG) only in the answer to "appIcons".
struct RemoteApp {
  std::string id;
  std::string name;
  std::optional<base::Bytes> icon;
  bool running = false;

  friend bool operator==(const RemoteApp&, const RemoteApp&) = default;
  static constexpr auto kFields = std::make_tuple(field("id", &RemoteApp::id), field("name", &RemoteApp::name),
                                                  field("icon", &RemoteApp::icon), field("running", &RemoteApp::running));
};

// One display of the host; `selected` marks the one that is shared while sharing is on.
struct RemoteDisplay {
  std::uint32_t id = 0;
  std::string name;
  bool selected = false;

  friend bool operator==(const RemoteDisplay&, const RemoteDisplay&) = default;
  static constexpr auto kFields = std::make_tuple(field("id", &RemoteDisplay::id), field("name", &RemoteDisplay::name),
                                                  field("selected", &RemoteDisplay::selected));
};

// The name of a display the system gives no name: "Ekran " and its identifier in decimal.
std::string fallbackDisplayName(std::uint32_t id);

// The state of the workspace display. At most one of `preset` and `deviceFit` is set, neither while no
// workspace display is active.
struct WorkspaceStatus {
  bool enabled = false;
  std::optional<WorkspacePreset> preset;
  std::optional<double> aspect;
  std::optional<std::int64_t> movedWindows;
  std::optional<bool> supportsDeviceFit;
  std::optional<DeviceWorkspaceGeometry> deviceFit;

  friend bool operator==(const WorkspaceStatus&, const WorkspaceStatus&) = default;
  static constexpr auto kFields = std::make_tuple(
      field("enabled", &WorkspaceStatus::enabled), field("preset", &WorkspaceStatus::preset),
      field("aspect", &WorkspaceStatus::aspect), field("movedWindows", &WorkspaceStatus::movedWindows),
      field("supportsDeviceFit", &WorkspaceStatus::supportsDeviceFit),
      field("deviceFit", &WorkspaceStatus::deviceFit));
};

struct QuickReply {
  std::optional<std::string> statusCode;          // a QuickStatusCode's text
  std::optional<std::int64_t> remainingWindowCount;  // only with "workspace.restore_pending"
  std::optional<std::string> message;             // Turkish text for the phone's user; absent on success
  std::optional<std::vector<RemoteAppWindow>> windows;
  std::optional<std::vector<RemoteDisplay>> displays;
  std::optional<WorkspaceStatus> workspace;
  std::optional<base::Bytes> image;  // a screenshot's JPEG; the server sends it as a file, never in a reply
  std::optional<bool> imageTransfer;
  std::optional<std::vector<RemoteApp>> apps;

  // A refusal with a code: the code's text and its Turkish message, always both.
  static QuickReply refused(QuickStatusCode code);
  // A failure without a code: only the message.
  static QuickReply failed(std::string message);

  // Success is told from failure by the absence of a message.
  bool succeeded() const { return !message.has_value(); }

  friend bool operator==(const QuickReply&, const QuickReply&) = default;
  static constexpr auto kFields = std::make_tuple(
      field("statusCode", &QuickReply::statusCode), field("remainingWindowCount", &QuickReply::remainingWindowCount),
      field("message", &QuickReply::message), field("windows", &QuickReply::windows),
      field("displays", &QuickReply::displays), field("workspace", &QuickReply::workspace),
      field("image", &QuickReply::image), field("imageTransfer", &QuickReply::imageTransfer),
      field("apps", &QuickReply::apps));
};

}  // namespace velorine::protocol

template <>
struct std::hash<velorine::protocol::RemoteApp> {
  std::size_t operator()(const velorine::protocol::RemoteApp& app) const noexcept;
};
