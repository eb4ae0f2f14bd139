#pragma once

// The named reasons a quick command can be refused or fail. The code text travels in the reply's
// `statusCode`, the Turkish text in its `message`; the phone's user always reads the Turkish text, whatever
// the language of the host's own interface.

#include <array>
#include <optional>
#include <string_view>

namespace velorine::protocol {

enum class QuickStatusCode {
  remoteInputDisabled,
  commandBusy,
  hostStopping,
  displaySelectionUnavailable,
  displayDisconnected,
  workspaceDesktopRequired,
  workspaceOptInRequired,
  workspaceScreenRecordingRequired,
  workspaceCreationFailed,
  workspaceHiDPIUnavailable,
  workspaceCaptureFailed,
  workspaceInactive,
  workspaceAccessibilityRequired,
  workspaceWindowsUnavailable,
  workspaceNoMovableWindows,
  systemSleepRejected,
  workspaceRestorePending,
};

// Every code, in declared order.
inline constexpr std::array kAllQuickStatusCodes{
    QuickStatusCode::remoteInputDisabled,
    QuickStatusCode::commandBusy,
    QuickStatusCode::hostStopping,
    QuickStatusCode::displaySelectionUnavailable,
    QuickStatusCode::displayDisconnected,
    QuickStatusCode::workspaceDesktopRequired,
    QuickStatusCode::workspaceOptInRequired,
    QuickStatusCode::workspaceScreenRecordingRequired,
    QuickStatusCode::workspaceCreationFailed,
    QuickStatusCode::workspaceHiDPIUnavailable,
    QuickStatusCode::workspaceCaptureFailed,
    QuickStatusCode::workspaceInactive,
    QuickStatusCode::workspaceAccessibilityRequired,
    QuickStatusCode::workspaceWindowsUnavailable,
    QuickStatusCode::workspaceNoMovableWindows,
    QuickStatusCode::systemSleepRejected,
    QuickStatusCode::workspaceRestorePending,
};

// The dotted code text, e.g. "control.busy".
std::string_view quickStatusCodeText(QuickStatusCode code);

// The code whose text equals `text` exactly (no case folding, no trimming), or none.
std::optional<QuickStatusCode> quickStatusCodeFromText(std::string_view text);

// The fixed Turkish text for the phone's user.
std::string_view quickStatusMessage(QuickStatusCode code);

}  // namespace velorine::protocol
