#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/app_selection.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"

namespace velorine::control {

// Carries out the quick commands that act on the desktop itself (media and brightness keys, lock, sleep,
// application and window activation, launching, listings, icons, screenshots). Display and workspace
// commands never reach it: the server hands those to the host model.
class QuickExecutor {
 public:
  using OnActivated = std::function<void(const WorkspaceAppSelection&)>;
  using Completion = std::function<void(protocol::QuickReply)>;

  virtual ~QuickExecutor() = default;

  // Starts `command` on the main thread and calls `done` there exactly once with the reply; never fails
  // (every failure is a reply with a message). `sharedDisplayID` is the display being shared, used by
  // screenshots only. `onActivated` is called on the main thread before `done`, once, after a successful
  // activate or launch, and never otherwise.
  virtual void execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
                       OnActivated onActivated, Completion done) = 0;
};

// The executor the server builds, over injected system operations so that the decision logic is testable.
class QuickControl final : public QuickExecutor {
 public:
  struct Functions {
    std::function<bool()> isLocked;      // whether the session's screen is locked
    std::function<void()> lockScreen;    // locks the session
    std::function<bool()> sleepSystem;   // asks the system to suspend; true when accepted
    std::function<bool()> isTrusted;     // whether input injection and window control are available
    // The installed applications; the set names those running. Callable from any thread.
    std::function<std::vector<protocol::RemoteApp>(const std::set<std::string>& runningBundleIDs)> scanApps;
    // The named applications with their icons. Callable from any thread.
    std::function<std::vector<protocol::RemoteApp>(const std::vector<std::string>& bundleIDs)> appIcons;
  };

  // An activation target of the last window listing: an application row has no window.
  struct Target {
    RunningApplication app;
    std::optional<WindowHandle> window;
  };

  explicit QuickControl(Functions functions) : functions_(std::move(functions)) {}

  void execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
               OnActivated onActivated, Completion done) override;

  // Row identifier → target, replaced as a whole by every applications listing that finishes unlocked.
  // Main thread only.
  std::map<std::string, Target> targets;

 private:
  Functions functions_;
};

}  // namespace velorine::control
