#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/executor.h"
#include "base/uuid.h"
#include "workspace/window_arranger.h"
#include "workspace/window_system.h"

namespace velorine::workspace {

// Each display's usable area by display id, as `WindowSystem::displayAreas` gives it.
using DisplayAreas = std::map<std::uint32_t, control::Rect>;

// The clock and sleep that blocking waits on the window queue use; virtual in tests.
struct WindowWaits {
  std::function<base::Clock::time_point()> now;
  std::function<void(base::Clock::duration)> sleep;
};

// Where a window was before the workspace took it: its frame then, the display whose area held its centre,
// that area as it was then, and whether the window's size could be set.
struct WorkspaceWindowOrigin {
  control::Rect frame;
  std::uint32_t displayID = 0;
  control::Rect area;
  bool resizable = false;

  // The frame the window gets in `target` so that it keeps its relative position in the free space around
  // it: flush edges stay flush, a centred window stays centred. A resizable window is shrunk to fit; the
  // origin is rounded to whole points (halves away from zero), the size is not.
  control::Rect restoredFrame(const control::Rect& target) const;

  friend bool operator==(const WorkspaceWindowOrigin&, const WorkspaceWindowOrigin&) = default;
};

// One origin per window that is on the workspace display and not back yet. A window's record is written by
// its first move only, so that a restore always aims at where it was before the workspace took it.
struct WorkspaceWindowRestorations {
  std::map<WindowID, WorkspaceWindowOrigin> origins;

  // Sends the recorded windows (only `only` when given) back to their displays in `displays`, or to
  // `fallback` when their own display has gone, and drops the records of windows that are back in place or
  // gone. A window that cannot be placed now, or has nowhere to go, keeps its record for the next restore.
  // The window manager places a window when it gets to it, so the windows sent home are looked at again for
  // up to kPlacementWait in all (`lookUntilPlaced`) before those not there count as still away.
  void restore(WindowSystem& windows, std::optional<WindowID> only, const DisplayAreas& displays,
               std::optional<std::uint32_t> fallback, const WindowWaits& waits);

  static constexpr base::Clock::duration kPlacementWait = std::chrono::seconds(1);
  static constexpr base::Clock::duration kPlacementPoll = std::chrono::milliseconds(25);
};

// A window manager carries out moves and resizes when it gets to them, so a frame read right after asking
// may still be the old one. Asks `placed` at once and then every kPlacementPoll until it answers true, for
// up to kPlacementWait in all (blocking the calling thread, with `waits`); its last answer.
bool lookUntilPlaced(const WindowWaits& waits, const std::function<bool()>& placed);

// Waits on the calling thread until the window has rested for 0.25 s at a placeable frame, for at most 3 s;
// nothing when it is gone, or did not come to rest in time.
std::optional<control::Rect> settledFrame(WindowSystem& windows, WindowID window, const WindowWaits& waits);

// The window arranger over the desktop's window manager. The main executor runs every completion and the
// control of each operation (the checks of `stillAllowed`, the candidate loop, the waits between attempts);
// every call into the window system (moves, placements, restores and the fit alike) runs as a job on the
// window queue, so the main thread never waits on another application or the window manager.
//
// Destroy it on the main thread: its destructor waits for the window-queue jobs already queued, and the
// completions still to come are dropped.
class AccessibilityWindowArranger final : public WindowArranger {
 public:
  struct Environment {
    std::shared_ptr<WindowSystem> windows;
    // The main thread's executor: where every call is made and every completion runs.
    std::shared_ptr<base::Executor> main;
    // A serial queue of the arranger's own; the program gives it "dev.velorine.workspace-windows".
    std::shared_ptr<base::Executor> windowQueue;
    // Whether the screen is locked now: a cheap read of a snapshot, made on the main thread and on the window
    // queue.
    std::function<bool()> screenLocked;
    // This program's process: its windows are never moved or fitted.
    std::int32_t ownProcess = 0;
    // Whether a process still exists (a selected application that has no window yet may be starting or may
    // have ended); unset: asks the kernel.
    std::function<bool(std::int32_t pid)> processRunning;
    // The clock and sleep of the blocking waits on the window queue; unset: the monotonic clock and a real
    // sleep.
    WindowWaits waits;
  };

  explicit AccessibilityWindowArranger(Environment environment);
  ~AccessibilityWindowArranger() override;

  AccessibilityWindowArranger(const AccessibilityWindowArranger&) = delete;
  AccessibilityWindowArranger& operator=(const AccessibilityWindowArranger&) = delete;

  void fit(double width, double height, const control::Rect& bounds,
           std::function<void(WindowFitResult)> done) override;
  void fittedWindowFrame(std::function<void(std::optional<control::Rect>)> done) override;
  void restoreFittedWindow() override;

  int count() const override;
  void listDesktopWindows(std::function<void(std::optional<std::vector<DesktopWindow>>)> done) override;
  void moveDesktopWindows(std::vector<DesktopWindow> windows, std::uint32_t displayID,
                          std::function<bool()> stillAllowed, std::function<void(int)> done) override;
  void restoreMovedWindows(std::optional<std::uint32_t> excluding, std::function<void()> completion) override;
  void moveSelectedWindow(const control::WorkspaceAppSelection& selection, std::uint32_t displayID,
                          std::function<bool()> stillAllowed,
                          std::function<void(std::optional<protocol::QuickStatusCode>)> done) override;
  void finishQueuedWork() override;

  // The first wait between two attempts of a selected window's move, the longest one, and how long the
  // attempts go on.
  static constexpr base::Clock::duration kFirstRetryWait = std::chrono::milliseconds(80);
  static constexpr base::Clock::duration kLongestRetryWait = std::chrono::milliseconds(600);
  static constexpr base::Clock::duration kSelectionDeadline = std::chrono::seconds(15);
  // How long the scan of the desktop's windows may take before the windows found so far are moved.
  static constexpr base::Clock::duration kScanBudget = std::chrono::seconds(2);

 private:
  // A window that may be moved, with the frame it had when it was found.
  struct Candidate {
    WindowID window = 0;
    control::Rect frame;
  };
  struct DesktopMove;
  struct SelectionMove;
  // What one attempt of a selected window's move came to: done (with the status for the phone, if any), or
  // wait and try again.
  struct Attempt {
    bool retry = false;
    std::optional<protocol::QuickStatusCode> code;
  };

  base::Uuid generation() const;
  bool isGeneration(const base::Uuid& token) const;

  // Runs `job` on the window queue and `then` with its result on the main executor, unless the arranger has
  // gone by then.
  template <class Job, class Then>
  void onWindowQueue(Job job, Then then);

  std::vector<Candidate> collectCandidates(const std::vector<DesktopWindow>& visible);
  void placeDesktopWindow(const Candidate& candidate, std::uint32_t sourceID, const control::Rect& sourceArea,
                          const control::Rect& targetArea, const base::Uuid& token);
  void continueDesktopMove(std::shared_ptr<DesktopMove> move);

  void attemptSelection(std::shared_ptr<SelectionMove> move);
  void waitForNextAttempt(std::shared_ptr<SelectionMove> move);
  Attempt selectionAttempt(const control::WorkspaceAppSelection& selection, std::uint32_t displayID,
                           const base::Uuid& token);
  Attempt placeSelectedWindow(std::optional<WindowID> preferred, std::int32_t pid, const DisplayAreas& areas,
                              const control::Rect& targetArea, const base::Uuid& token);
  std::optional<Candidate> movableWindow(std::int32_t pid, std::optional<WindowID> preferred);

  void recountMoved();
  void reenterFullScreen(WindowID window);

  WindowFitResult fitFrontWindow(double width, double height, const control::Rect& bounds);
  void putFittedWindowBack();

  const std::shared_ptr<WindowSystem> windows_;
  const std::shared_ptr<base::Executor> main_;
  const std::shared_ptr<base::Executor> windowQueue_;
  const std::function<bool()> screenLocked_;
  const std::int32_t ownProcess_;
  const std::function<bool(std::int32_t)> processRunning_;
  const WindowWaits waits_;

  // Window queue only: the window fitted to the phone and its frame before its first fit; the moved windows.
  std::optional<WindowID> window_;
  std::optional<control::Rect> original_;
  WorkspaceWindowRestorations moved_;
  std::set<WindowID> resumeFullScreen_;

  mutable std::mutex countLock_;
  int count_ = 0;
  mutable std::mutex generationLock_;
  base::Uuid generation_;

  // Dropped first thing in the destructor: completions on the main executor check it before they run.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velorine::workspace
