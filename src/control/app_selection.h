#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velorine::control {

// A running desktop application as the window system shows it. The desktop-file id plays the part of a
// bundle identifier; applications started without a desktop entry have none.
struct RunningApplication {
  std::int32_t processID = 0;
  std::optional<std::string> bundleID;
  std::string name;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// A top-level window by its window-system id.
struct WindowHandle {
  std::uint32_t id = 0;
  friend bool operator==(const WindowHandle&, const WindowHandle&) = default;
};

// What should be brought onto the workspace display: a dock item the phone pressed, or a running
// application (and one of its windows) that a quick command activated or launched.
struct WorkspaceAppSelection {
  struct Dock {
    std::string bundleID;
    friend bool operator==(const Dock&, const Dock&) = default;
  };
  struct Running {
    RunningApplication app;
    std::optional<WindowHandle> window;
    friend bool operator==(const Running&, const Running&) = default;
  };
  std::variant<Dock, Running> value;
  friend bool operator==(const WorkspaceAppSelection&, const WorkspaceAppSelection&) = default;
};

}  // namespace velorine::control
