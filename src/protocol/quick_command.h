#pragma once

// Quick commands: the phone's one-shot requests (media keys, lock and sleep, application and window
// listings, display choice, the workspace display, screenshots). Each arrives in the client message
// "quick" with an identifier of the phone's choosing and is answered at most once with a QuickReply.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/coding.h"

namespace velorine::protocol {

// One system action: lock, sleep, or one press of a media, sound or brightness key.
enum class QuickAction {
  lock,
  sleep,
  playPause,
  next,
  previous,
  volumeUp,
  volumeDown,
  mute,
  brightnessUp,
  brightnessDown,
};

// Preset sizes of the workspace display, from the largest text on the phone to the most room.
enum class WorkspacePreset { largerText, largeText, balanced, moreSpace };

// How much room a workspace display fitted to the phone gets, from the least to the most.
enum class DeviceWorkspaceScale { larger, standard, moreSpace };

template <>
struct EnumNames<QuickAction> {
  static constexpr std::array kNames{
      std::pair{QuickAction::lock, std::string_view("lock")},
      std::pair{QuickAction::sleep, std::string_view("sleep")},
      std::pair{QuickAction::playPause, std::string_view("playPause")},
      std::pair{QuickAction::next, std::string_view("next")},
      std::pair{QuickAction::previous, std::string_view("previous")},
      std::pair{QuickAction::volumeUp, std::string_view("volumeUp")},
      std::pair{QuickAction::volumeDown, std::string_view("volumeDown")},
      std::pair{QuickAction::mute, std::string_view("mute")},
      std::pair{QuickAction::brightnessUp, std::string_view("brightnessUp")},
      std::pair{QuickAction::brightnessDown, std::string_view("brightnessDown")},
  };
};

template <>
struct EnumNames<WorkspacePreset> {
  static constexpr std::array kNames{
      std::pair{WorkspacePreset::largerText, std::string_view("largerText")},
      std::pair{WorkspacePreset::largeText, std::string_view("largeText")},
      std::pair{WorkspacePreset::balanced, std::string_view("balanced")},
      std::pair{WorkspacePreset::moreSpace, std::string_view("moreSpace")},
  };
};

template <>
struct EnumNames<DeviceWorkspaceScale> {
  static constexpr std::array kNames{
      std::pair{DeviceWorkspaceScale::larger, std::string_view("larger")},
      std::pair{DeviceWorkspaceScale::standard, std::string_view("standard")},
      std::pair{DeviceWorkspaceScale::moreSpace, std::string_view("moreSpace")},
  };
};

// The phone's screen, as sent in "fitDevice" and echoed in WorkspaceStatus.deviceFit. Every field is
// required; decoding checks only kinds and ranges, the workspace sizing judges whether the screen is usable.
struct DeviceWorkspaceGeometry {
  double width = 0;  // points
  double height = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  double nativeScale = 0;  // pixels per point
  bool landscape = false;
  bool isPad = false;
  double insetTop = 0;  // safe-area insets, points
  double insetLeading = 0;
  double insetBottom = 0;
  double insetTrailing = 0;
  bool useSafeArea = false;
  DeviceWorkspaceScale scale = DeviceWorkspaceScale::standard;
  std::int64_t refreshRate = 0;  // frames per second

  friend bool operator==(const DeviceWorkspaceGeometry&, const DeviceWorkspaceGeometry&) = default;

  static constexpr auto kFields = std::make_tuple(
      field("width", &DeviceWorkspaceGeometry::width), field("height", &DeviceWorkspaceGeometry::height),
      field("pixelWidth", &DeviceWorkspaceGeometry::pixelWidth),
      field("pixelHeight", &DeviceWorkspaceGeometry::pixelHeight),
      field("nativeScale", &DeviceWorkspaceGeometry::nativeScale),
      field("landscape", &DeviceWorkspaceGeometry::landscape), field("isPad", &DeviceWorkspaceGeometry::isPad),
      field("insetTop", &DeviceWorkspaceGeometry::insetTop),
      field("insetLeading", &DeviceWorkspaceGeometry::insetLeading),
      field("insetBottom", &DeviceWorkspaceGeometry::insetBottom),
      field("insetTrailing", &DeviceWorkspaceGeometry::insetTrailing),
      field("useSafeArea", &DeviceWorkspaceGeometry::useSafeArea), field("scale", &DeviceWorkspaceGeometry::scale),
      field("refreshRate", &DeviceWorkspaceGeometry::refreshRate));
};

// The twelve cases of QuickCommand. An unlabelled payload travels under "_0" and is the member `value`.
namespace quick {

struct Action {
  static constexpr std::string_view kName = "action";
  QuickAction value = QuickAction::lock;
  friend bool operator==(const Action&, const Action&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &Action::value));
};

// List the windows of the running applications.
struct Applications {
  static constexpr std::string_view kName = "applications";
  friend bool operator==(const Applications&, const Applications&) = default;
  static constexpr auto kFields = std::make_tuple();
};

// Bring forward one row of the last "applications" listing, by the row's id.
struct Activate {
  static constexpr std::string_view kName = "activate";
  std::string value;
  friend bool operator==(const Activate&, const Activate&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &Activate::value));
};

// List the displays and the workspace state.
struct Displays {
  static constexpr std::string_view kName = "displays";
  friend bool operator==(const Displays&, const Displays&) = default;
  static constexpr auto kFields = std::make_tuple();
};

// Share the display with this identifier.
struct SelectDisplay {
  static constexpr std::string_view kName = "selectDisplay";
  std::uint32_t value = 0;
  friend bool operator==(const SelectDisplay&, const SelectDisplay&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &SelectDisplay::value));
};

// Create or resize the workspace display from a preset; `aspect` is the wanted width-to-height ratio.
struct Workspace {
  static constexpr std::string_view kName = "workspace";
  std::optional<WorkspacePreset> preset;
  std::optional<double> aspect;
  friend bool operator==(const Workspace&, const Workspace&) = default;
  static constexpr auto kFields = std::make_tuple(field("preset", &Workspace::preset), field("aspect", &Workspace::aspect));
};

// Create or resize the workspace display sized for the phone's own screen.
struct FitDevice {
  static constexpr std::string_view kName = "fitDevice";
  DeviceWorkspaceGeometry value;
  friend bool operator==(const FitDevice&, const FitDevice&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &FitDevice::value));
};

// true: move the desktop's windows onto the workspace display; false: move them back.
struct WorkspaceWindows {
  static constexpr std::string_view kName = "workspaceWindows";
  bool move = false;
  friend bool operator==(const WorkspaceWindows&, const WorkspaceWindows&) = default;
  static constexpr auto kFields = std::make_tuple(field("move", &WorkspaceWindows::move));
};

struct Screenshot {
  static constexpr std::string_view kName = "screenshot";
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
  static constexpr auto kFields = std::make_tuple();
};

struct InstalledApps {
  static constexpr std::string_view kName = "installedApps";
  friend bool operator==(const InstalledApps&, const InstalledApps&) = default;
  static constexpr auto kFields = std::make_tuple();
};

// Send the icons of the applications with these identifiers (an empty list asks for none).
struct AppIcons {
  static constexpr std::string_view kName = "appIcons";
  std::vector<std::string> value;
  friend bool operator==(const AppIcons&, const AppIcons&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &AppIcons::value));
};

// Open the application with this identifier.
struct Launch {
  static constexpr std::string_view kName = "launch";
  std::string value;
  friend bool operator==(const Launch&, const Launch&) = default;
  static constexpr auto kFields = std::make_tuple(field("_0", &Launch::value));
};

}  // namespace quick

using QuickCommand = std::variant<quick::Action, quick::Applications, quick::Activate, quick::Displays,
                                  quick::SelectDisplay, quick::Workspace, quick::FitDevice, quick::WorkspaceWindows,
                                  quick::Screenshot, quick::InstalledApps, quick::AppIcons, quick::Launch>;

// The case name of a command as it travels ("action", "selectDisplay", ...), for routing and log lines.
std::string_view quickCommandName(const QuickCommand& command);

// Commands the host application's display hook answers.
bool isDisplayCommand(const QuickCommand& command);

// Commands the host application's workspace hook answers (only for the client connection).
bool isWorkspaceCommand(const QuickCommand& command);

}  // namespace velorine::protocol
