/*
 * Moves windows of other applications onto a workspace display, brings them home again, and fits
 * the front window to a requested size. Requests start on the main executor, the window system is
 * worked on the window queue, and results return to main through onWindowQueue. The records of
 * moved, full-screen and fitted windows are used on the window queue, while the count and the
 * generation have locks because both sides read them. Each move carries the generation it started
 * with; asking for a restore replaces it, which stops moves still under way.
 */
#include "workspace/accessibility_window_arranger.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/thread_affinity.h"

namespace velorine::workspace {

using control::Point;
using control::Rect;
using control::Size;
using protocol::QuickStatusCode;

namespace {

using namespace std::chrono_literals;

// A window's centre is on a display when it lies in the display's area, right and bottom edges excluded.
bool contains(const Rect& area, Point point) {
  // With the far edges left out, a point at x = 1920 between displays 0..1920 and 1920..3840
  // belongs to the second one alone.
  return point.x >= area.minX() && point.x < area.maxX() && point.y >= area.minY() && point.y < area.maxY();
}

// Written as a negation so that a NaN size counts as empty too.
bool isEmpty(const Rect& rect) { return !(rect.width > 0) || !(rect.height > 0); }

// The first display (by id) whose area holds the point.
std::optional<std::pair<std::uint32_t, Rect>> displayAt(const DisplayAreas& areas, Point point) {
  for (const auto& [id, area] : areas) {
    if (contains(area, point)) return std::pair{id, area};
  }
  return std::nullopt;
}

// Where a window lies in the free space of its area, from 0 (flush with the near edge) to 1 (flush with the
// far one); exactly in the middle when there is no free space.
double fraction(double offset, double freeSpace) {
  if (!(freeSpace > 0)) return 0.5;
  const double value = offset / freeSpace;
  // clamp would hand a NaN on unchanged, and it would end up in a window position.
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, 1.0);
}

// A difference of one unit per value is accepted. The size of a window that cannot be resized is
// ignored, since it is not asked to change.
bool inPlace(const Rect& current, const Rect& target, bool resizable) {
  const auto near = [](double a, double b) { return std::abs(a - b) <= 1; };
  if (!near(current.minX(), target.minX()) || !near(current.minY(), target.minY())) return false;
  return !resizable || (near(current.width, target.width) && near(current.height, target.height));
}

// The position is asked for again after the size, in case the old size limited the first move or
// the resizing shifted the window. The answers are ignored here; callers judge the outcome by
// reading the frame afterwards.
void setWindowFrame(WindowSystem& windows, WindowID window, bool setSize, const Rect& frame) {
  windows.setPosition(window, {frame.x, frame.y});
  if (setSize) windows.setSize(window, {frame.width, frame.height});
  windows.setPosition(window, {frame.x, frame.y});
}

// Signal 0 delivers nothing and only tests for the process. Just ESRCH means that it is gone; a
// refusal for lack of permission still proves that it exists. Zero and negative ids are turned
// away first, because kill takes them for process groups.
bool processExists(std::int32_t pid) { return pid > 0 && !(::kill(pid, 0) != 0 && errno == ESRCH); }

// Missing functions are filled in with the real clock and a real sleep, so the waiting loops can
// call both without a check.
WindowWaits withDefaults(WindowWaits waits) {
  if (!waits.now) waits.now = [] { return base::Clock::now(); };
  if (!waits.sleep) waits.sleep = [](base::Clock::duration delay) { std::this_thread::sleep_for(delay); };
  return waits;
}

// The fit's texts go to the phone as they stand.
constexpr char kNotTrusted[] = "Mac'te Erişilebilirlik izni yok; pencere boyutlandırılamaz.";
constexpr char kNoFrontApplication[] = "Mac'te önde bir uygulama yok.";
constexpr char kOwnApplicationInFront[] = "Önde Velorine Tandrel var. Önce Mac'te başka bir uygulamaya geç.";
constexpr char kUnnamedApplication[] = "Uygulama";
// This text and the ones below start with a space because the application's name is put in front
// of them.
constexpr char kNoWindow[] = " uygulamasının açık bir penceresi yok.";
constexpr char kFullScreen[] = " tam ekranda. Önce tam ekrandan çık.";
constexpr char kNotResizable[] = " penceresinin boyutu değiştirilemiyor.";
constexpr char kFitNotReadBack[] = " penceresi boyutlandırılamadı.";

}  // namespace

// ---- origins and their restore ----

Rect WorkspaceWindowOrigin::restoredFrame(const Rect& target) const {
  // Keeps the window's relative place. A 960x540 window at (240, 135) on a 1920x1080 area has 960
  // and 540 free, so both fractions are 0.25. On a 1280x720 area starting at (1920, 0) there is
  // 320 and 180 free, which puts it at (2000, 45).
  const double width = resizable ? std::min(frame.width, target.width) : frame.width;
  const double height = resizable ? std::min(frame.height, target.height) : frame.height;
  const double fractionX = fraction(frame.minX() - area.minX(), area.width - frame.width);
  const double fractionY = fraction(frame.minY() - area.minY(), area.height - frame.height);
  // A window that cannot shrink and is larger than the target has no free space, so it starts at
  // the near edge and reaches past the far one.
  const double freeX = std::max(target.width - width, 0.0);
  const double freeY = std::max(target.height - height, 0.0);
  return {std::round(target.minX() + fractionX * freeX), std::round(target.minY() + fractionY * freeY), width,
          height};
}

void WorkspaceWindowRestorations::restore(WindowSystem& windows, std::optional<WindowID> only,
                                          const DisplayAreas& displays, std::optional<std::uint32_t> fallback,
                                          const WindowWaits& waits) {
  struct Sent {
    WindowID window;
    Rect target;
    bool resizable;
  };
  // The moves are sent first and watched afterwards, so that several windows share one wait
  // instead of each having its own.
  std::vector<Sent> sent;
  // A copy is walked because entries are erased from origins on the way.
  const auto snapshot = origins;
  for (const auto& [window, origin] : snapshot) {
    if (only && *only != window) continue;
    const WindowState state = windows.state(window);
    if (std::holds_alternative<WindowGone>(state)) {
      origins.erase(window);
      continue;
    }
    const auto* current = std::get_if<Rect>(&state);
    // Neither gone nor readable at the moment: the origin is kept for a later restore.
    if (!current) continue;

    Rect target;
    if (auto own = displays.find(origin.displayID); own != displays.end()) {
      // On an unchanged display the window gets its exact old frame; if the area differs, it gets
      // the same relative place in the new one.
      target = own->second == origin.area ? origin.frame : origin.restoredFrame(own->second);
    } else {
      // Without a display to go to, the origin stays, so a later restore can still bring the
      // window back.
      if (!fallback) continue;
      auto other = displays.find(*fallback);
      if (other == displays.end()) continue;
      target = origin.restoredFrame(other->second);
    }

    if (inPlace(*current, target, origin.resizable)) {
      origins.erase(window);
      continue;
    }
    setWindowFrame(windows, window, origin.resizable, target);
    sent.push_back({window, target, origin.resizable});
  }

  // The windows sent home are looked at together until each is home or gone (nothing left to bring back
  // either way).
  lookUntilPlaced(waits, [&] {
    std::erase_if(sent, [&](const Sent& each) {
      const WindowState after = windows.state(each.window);
      const auto* frame = std::get_if<Rect>(&after);
      if (!std::holds_alternative<WindowGone>(after) && !(frame && inPlace(*frame, each.target, each.resizable))) {
        return false;
      }
      origins.erase(each.window);
      return true;
    });
    // With nothing sent this is true at the first look, so no time is spent waiting. Windows not
    // yet home at the deadline keep their origins.
    return sent.empty();
  });
}

// Looks at once, then after each pause, and blocks the calling thread meanwhile. The deadline is
// tested after a look, so the last pause is still followed by one more look.
bool lookUntilPlaced(const WindowWaits& waits, const std::function<bool()>& placed) {
  const auto deadline = waits.now() + WorkspaceWindowRestorations::kPlacementWait;
  for (;;) {
    if (placed()) return true;
    if (waits.now() >= deadline) return false;
    waits.sleep(WorkspaceWindowRestorations::kPlacementPoll);
  }
}

// Waits for an animated change to end: the frame counts once it has stayed the same for 250 ms
// while the window can be moved. A frame first seen at 100 ms and unchanged since is returned at
// about 350 ms. Gives nothing when the window is gone or 3 s have passed.
std::optional<Rect> settledFrame(WindowSystem& windows, WindowID window, const WindowWaits& waits) {
  constexpr auto kLimit = 3s;
  constexpr auto kRest = 250ms;
  constexpr auto kPoll = 50ms;
  const auto deadline = waits.now() + kLimit;
  auto stableSince = waits.now();
  std::optional<Rect> last;
  for (;;) {
    const WindowState state = windows.state(window);
    if (std::holds_alternative<WindowGone>(state)) return std::nullopt;
    const auto* frame = std::get_if<Rect>(&state);
    if (!frame || isEmpty(*frame) || windows.canMove(window) != true) {
      // Forgetting the last frame makes the rest period start over at the next usable look.
      last.reset();
    } else {
      const auto now = waits.now();
      if (!last || *last != *frame) {
        last = *frame;
        stableSince = now;
      }
      if (now - stableSince >= kRest) return *frame;
    }
    waits.sleep(kPoll);
    if (waits.now() >= deadline) return std::nullopt;
  }
}

// ---- the arranger ----

struct AccessibilityWindowArranger::DesktopMove {
  std::uint32_t displayID = 0;
  std::function<bool()> stillAllowed;
  std::function<void(int)> done;
  base::Uuid token;
  // Both are read once by the scan and serve the whole move.
  DisplayAreas areas;
  std::vector<Candidate> candidates;
  // Index of the next candidate to look at; it goes up before the candidate is judged, so a
  // skipped one does not come up again.
  std::size_t next = 0;
};

// What one selection carries from attempt to attempt. The deadline is fixed at the start and is
// not extended by retries, while interval grows with each wait.
struct AccessibilityWindowArranger::SelectionMove {
  control::WorkspaceAppSelection selection;
  std::uint32_t displayID = 0;
  std::function<bool()> stillAllowed;
  std::function<void(std::optional<QuickStatusCode>)> done;
  base::Uuid token;
  base::Clock::time_point deadline;
  base::Clock::duration interval = kFirstRetryWait;
};

// The lock check, the process check and the waits are optional: without them the screen counts as
// unlocked, processes are probed with processExists, and real time is used.
AccessibilityWindowArranger::AccessibilityWindowArranger(Environment environment)
    : windows_(std::move(environment.windows)),
      main_(std::move(environment.main)),
      windowQueue_(std::move(environment.windowQueue)),
      screenLocked_(environment.screenLocked ? std::move(environment.screenLocked) : [] { return false; }),
      ownProcess_(environment.ownProcess),
      processRunning_(environment.processRunning ? std::move(environment.processRunning) : processExists),
      waits_(withDefaults(std::move(environment.waits))),
      generation_(base::Uuid::random()) {
  if (!windows_ || !main_ || !windowQueue_) {
    throw std::invalid_argument("AccessibilityWindowArranger needs a window system, a main executor and a queue");
  }
}

// alive_ goes first, so results that reach main later are dropped instead of calling into a
// destroyed object. Waiting on the window queue from a job of that same queue would wait for
// itself, hence the test.
AccessibilityWindowArranger::~AccessibilityWindowArranger() {
  alive_.reset();
  // Jobs already queued use this object; let them finish before it goes.
  if (!windowQueue_->isCurrent()) windowQueue_->sync([] {});
}

base::Uuid AccessibilityWindowArranger::generation() const {
  std::lock_guard lock(generationLock_);
  return generation_;
}

// False means that a restore has been asked for since the token was taken, so the move holding it
// must change nothing more.
bool AccessibilityWindowArranger::isGeneration(const base::Uuid& token) const {
  std::lock_guard lock(generationLock_);
  return generation_ == token;
}

// The number is kept apart from the records it comes from, so that it can be read without waiting
// for the window queue.
int AccessibilityWindowArranger::count() const {
  std::lock_guard lock(countLock_);
  return count_;
}

// Runs job on the window queue and hands its result to then on main. The job may use this object
// freely because the destructor waits for it; then is skipped once the arranger is gone, so a
// caller's callback may not come at all in that case.
template <class Job, class Then>
void AccessibilityWindowArranger::onWindowQueue(Job job, Then then) {
  windowQueue_->post([this, job = std::move(job), then = std::move(then), alive = std::weak_ptr(alive_)]() mutable {
    auto result = job();
    main_->post([alive = std::move(alive), then = std::move(then), result = std::move(result)]() mutable {
      if (alive.lock()) then(std::move(result));
    });
  });
}

// Counts windows with a recorded origin and those still due back in full screen, each once:
// origins {1, 2} and full screen {2, 3} give 3.
void AccessibilityWindowArranger::recountMoved() {
  base::assertOnQueue(*windowQueue_);
  std::lock_guard lock(countLock_);
  int total = static_cast<int>(moved_.origins.size());
  for (WindowID window : resumeFullScreen_) {
    if (!moved_.origins.contains(window)) ++total;
  }
  count_ = total;
}

void AccessibilityWindowArranger::reenterFullScreen(WindowID window) {
  base::assertOnQueue(*windowQueue_);
  // A window that still has an origin is not home yet, and making it full screen now would hold it
  // on the wrong display.
  if (!resumeFullScreen_.contains(window) || moved_.origins.contains(window)) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Looked at again before each request, since a change asked for in the previous round may have
    // come through late.
    if (std::holds_alternative<WindowGone>(windows_->state(window)) || windows_->fullScreen(window) == true) {
      resumeFullScreen_.erase(window);
      return;
    }
    // After a refusal the window stays in the set as well, so a later restore can ask again.
    if (!windows_->setFullScreen(window, true)) return;
    // Twelve looks 75 ms apart give each request 0.9 s, so three requests hold the queue for about
    // 2.7 s at most.
    for (int poll = 0; poll < 12; ++poll) {
      waits_.sleep(75ms);
      if (windows_->fullScreen(window) == true) {
        resumeFullScreen_.erase(window);
        return;
      }
    }
  }
  // Still not in full screen: it stays in the set, and the next restore tries again.
}

// Blocks until the jobs queued so far have run; their results may still be waiting on main.
void AccessibilityWindowArranger::finishQueuedWork() { windowQueue_->sync([] {}); }

void AccessibilityWindowArranger::listDesktopWindows(
    std::function<void(std::optional<std::vector<DesktopWindow>>)> done) {
  onWindowQueue([this] { return windows_->desktopWindows(); }, std::move(done));
}

// ---- moving the desktop's windows onto the workspace display ----

void AccessibilityWindowArranger::moveDesktopWindows(std::vector<DesktopWindow> windows, std::uint32_t displayID,
                                                     std::function<bool()> stillAllowed,
                                                     std::function<void(int)> done) {
  base::assertOnQueue(*main_);
  auto move = std::make_shared<DesktopMove>();
  move->displayID = displayID;
  move->stillAllowed = std::move(stillAllowed);
  move->done = std::move(done);
  // Taken before the scan is queued, so a restore asked for during the scan already stops this
  // move.
  move->token = generation();

  struct Scan {
    DisplayAreas areas;
    std::vector<Candidate> candidates;
  };
  onWindowQueue(
      [this, windows = std::move(windows), displayID]() -> std::optional<Scan> {
        // Without permission or without the target display nothing is moved, and done gets the
        // count as it stands.
        if (!windows_->trusted()) return std::nullopt;
        DisplayAreas areas = windows_->displayAreas();
        if (!areas.contains(displayID)) return std::nullopt;
        return Scan{std::move(areas), collectCandidates(windows)};
      },
      [this, move](std::optional<Scan> scan) {
        if (!scan) {
          move->done(count());
          return;
        }
        move->areas = std::move(scan->areas);
        move->candidates = std::move(scan->candidates);
        continueDesktopMove(move);
      });
}

// Handles one window per queue job and comes back to main in between, where the generation and
// stillAllowed are checked before the next window. Other jobs can also run between two windows.
void AccessibilityWindowArranger::continueDesktopMove(std::shared_ptr<DesktopMove> move) {
  // The scan gave a result only if it contained this display, so at() finds it.
  const Rect target = move->areas.at(move->displayID);
  while (move->next < move->candidates.size()) {
    if (!isGeneration(move->token) || !move->stillAllowed()) break;
    const Candidate candidate = move->candidates[move->next++];
    const auto source = displayAt(move->areas, candidate.frame.center());
    // Windows already on the target display, or with their centre on no display, are left alone.
    if (!source || source->first == move->displayID) continue;
    onWindowQueue(
        [this, candidate, source = *source, target, token = move->token] {
          placeDesktopWindow(candidate, source.first, source.second, target, token);
          return true;
        },
        [this, move](bool) { continueDesktopMove(move); });
    return;
  }
  // Reached at the end of the list and after an early stop alike. The number covers what is away
  // from home in total, not just the windows of this move.
  move->done(count());
}

// Pairs the listed windows with the applications' own window elements by frame and title, and
// keeps a pair only when it is unambiguous from both sides. The result follows the order of the
// owners and, within one owner, the order of the list.
std::vector<AccessibilityWindowArranger::Candidate> AccessibilityWindowArranger::collectCandidates(
    const std::vector<DesktopWindow>& visible) {
  base::assertOnQueue(*windowQueue_);
  const auto start = waits_.now();
  // Tested before each application and each element, because each takes calls to the window
  // system. An application cut short in the middle gives no candidates; those of earlier ones are
  // still returned.
  const auto outOfTime = [&] { return waits_.now() - start >= kScanBudget; };

  // The visible windows by owner, the owners in the order they first appear.
  std::vector<std::int32_t> owners;
  // The map sorts by process id, which is why owners keeps the order separately. The pointers lead
  // into visible and are used only during this call.
  std::map<std::int32_t, std::vector<const DesktopWindow*>> byOwner;
  for (const DesktopWindow& window : visible) {
    if (!window.pid) continue;
    auto& group = byOwner[*window.pid];
    if (group.empty()) owners.push_back(*window.pid);
    group.push_back(&window);
  }

  std::vector<Candidate> result;
  for (std::int32_t pid : owners) {
    if (outOfTime()) return result;
    if (pid == ownProcess_) continue;
    const auto application = windows_->application(pid);
    if (!application || !application->regular) continue;
    const auto elements = windows_->applicationWindows(pid);
    if (!elements) continue;

    // Under each visible window's id, the elements that match it and no other visible window. The element
    // and the listed window are the same on this desktop, but the window may have moved or been retitled
    // between the list and the scan: the same rule keeps such a window where it is.
    const auto& group = byOwner[pid];
    std::map<WindowID, std::vector<Candidate>> matches;
    for (WindowID element : *elements) {
      if (outOfTime()) return result;
      const auto attributes = windows_->attributes(element);
      if (!attributes || attributes->kind != WindowKind::standard || attributes->minimized ||
          attributes->fullScreen || isEmpty(attributes->frame)) {
        continue;
      }
      const Rect& frame = attributes->frame;
      const DesktopWindow* match = nullptr;
      int found = 0;
      for (const DesktopWindow* window : group) {
        // Two units of difference are accepted per value, and the title is compared only when the
        // list has one.
        const auto near = [](double a, double b) { return std::abs(a - b) <= 2; };
        if (near(window->frame.minX(), frame.minX()) && near(window->frame.minY(), frame.minY()) &&
            near(window->frame.width, frame.width) && near(window->frame.height, frame.height) &&
            (!window->title || *window->title == attributes->title)) {
          match = window;
          ++found;
        }
      }
      // An element that fits two listed windows, such as two untitled ones in the same place, is
      // dropped here. Two elements that fit one listed window are dropped below, where their group
      // has size 2.
      if (found == 1) matches[match->id].push_back({element, frame});
    }
    for (const DesktopWindow* window : group) {
      auto noted = matches.find(window->id);
      if (noted != matches.end() && noted->second.size() == 1) {
        result.push_back(noted->second.front());
        matches.erase(noted);  // a window listed twice gives one candidate
      }
    }
  }
  return result;
}

void AccessibilityWindowArranger::placeDesktopWindow(const Candidate& candidate, std::uint32_t sourceID,
                                                     const Rect& sourceArea, const Rect& targetArea,
                                                     const base::Uuid& token) {
  base::assertOnQueue(*windowQueue_);
  const WindowID window = candidate.window;
  const WindowState state = windows_->state(window);
  const auto* now = std::get_if<Rect>(&state);
  // The frame must match exactly, because candidate.frame is about to be recorded as the window's
  // home.
  if (!now || *now != candidate.frame) return;  // moved since the scan
  if (windows_->canMove(window) != true) return;
  const bool resizable = windows_->canResize(window) == true;
  const WorkspaceWindowOrigin origin{candidate.frame, sourceID, sourceArea, resizable};
  const Rect target = origin.restoredFrame(targetArea);
  // Last test before the first change. A restore asked for after this point queues its job behind
  // this one and so finds the origin recorded below.
  if (!isGeneration(token) || screenLocked_()) return;

  // When the move is refused nothing is recorded, so the window does not count as moved.
  if (!windows_->setPosition(window, {target.x, target.y})) return;
  // try_emplace keeps an existing origin: a window moved before and not yet brought back must
  // return to its first home, not to a place in between.
  moved_.origins.try_emplace(window, origin);
  recountMoved();
  if (resizable && (target.width != candidate.frame.width || target.height != candidate.frame.height)) {
    windows_->setSize(window, {target.width, target.height});
  }
  windows_->setPosition(window, {target.x, target.y});
}

// ---- bringing them home ----

void AccessibilityWindowArranger::restoreMovedWindows(std::optional<std::uint32_t> excluding,
                                                      std::function<void()> completion) {
  base::assertOnQueue(*main_);
  {
    std::lock_guard lock(generationLock_);
    // Replaced before the job is queued, so moves under way stop at their next check, and what
    // they have already moved is on record when the job runs.
    generation_ = base::Uuid::random();
  }
  onWindowQueue(
      [this, excluding] {
        DisplayAreas areas = windows_->displayAreas();
        // The excluded display no longer counts as a home; windows that came from it go to the
        // fallback.
        if (excluding) areas.erase(*excluding);
        std::optional<std::uint32_t> fallback;
        // The fallback is the main display if it is still among the areas, else the first one
        // left. With none left, windows without their own display keep their origins.
        if (auto main = windows_->mainDisplay(); main && areas.contains(*main)) {
          fallback = *main;
        } else if (!areas.empty()) {
          fallback = areas.begin()->first;
        }

        // Windows that left full screen for the workspace leave it again if it was re-entered meanwhile,
        // so that they can be placed.
        for (WindowID window : std::set(resumeFullScreen_)) {
          if (!moved_.origins.contains(window) || windows_->fullScreen(window) != true) continue;
          // The settled frame itself is not needed; the wait lets the window finish leaving full
          // screen before the restore below reads and moves it.
          if (windows_->setFullScreen(window, false)) settledFrame(*windows_, window, waits_);
        }
        moved_.restore(*windows_, std::nullopt, areas, fallback, waits_);
        // Comes after the restore, since only windows whose origin has been cleared may go back to
        // full screen. A copy is walked because reenterFullScreen erases from the set.
        for (WindowID window : std::set(resumeFullScreen_)) reenterFullScreen(window);
        recountMoved();
        return true;
      },
      [completion = std::move(completion)](bool) {
        // Called once the attempt is over, even if some windows have not reached home.
        if (completion) completion();
      });
}

// ---- one selected application's window ----

void AccessibilityWindowArranger::moveSelectedWindow(
    const control::WorkspaceAppSelection& selection, std::uint32_t displayID, std::function<bool()> stillAllowed,
    std::function<void(std::optional<QuickStatusCode>)> done) {
  base::assertOnQueue(*main_);
  auto move = std::make_shared<SelectionMove>();
  move->selection = selection;
  move->displayID = displayID;
  move->stillAllowed = std::move(stillAllowed);
  move->done = std::move(done);
  move->token = generation();
  // Counts from the request, so the permission check and the waits between attempts use up the
  // same time.
  move->deadline = main_->now() + kSelectionDeadline;
  // Permission is asked once here and not again for each attempt.
  onWindowQueue([this] { return windows_->trusted(); },
                [this, move](bool trusted) {
                  if (!trusted) {
                    move->done(QuickStatusCode::workspaceAccessibilityRequired);
                    return;
                  }
                  attemptSelection(move);
                });
}

// One round of the retry loop: check on main, try on the window queue, then either report or wait
// for the next round. A move that is no longer wanted ends with no code, so the caller has no
// failure to show.
void AccessibilityWindowArranger::attemptSelection(std::shared_ptr<SelectionMove> move) {
  if (!move->stillAllowed() || screenLocked_() || !isGeneration(move->token)) {
    move->done(std::nullopt);
    return;
  }
  onWindowQueue(
      [this, selection = move->selection, displayID = move->displayID, token = move->token] {
        return selectionAttempt(selection, displayID, token);
      },
      [this, move](Attempt attempt) {
        if (attempt.retry) {
          waitForNextAttempt(move);
        } else {
          move->done(attempt.code);
        }
      });
}

void AccessibilityWindowArranger::waitForNextAttempt(std::shared_ptr<SelectionMove> move) {
  const auto wait = move->interval;
  // Each wait is twice the one before until kLongestRetryWait is reached.
  move->interval = std::min(move->interval * 2, kLongestRetryWait);
  main_->postAfter(wait, [this, move, alive = std::weak_ptr(alive_)] {
    if (!alive.lock()) return;
    if (main_->now() >= move->deadline) {
      // At the deadline a move that is still current reports that no window could be moved; one
      // overtaken by a restore ends without a code.
      move->done(isGeneration(move->token) ? std::optional(QuickStatusCode::workspaceNoMovableWindows)
                                           : std::nullopt);
      return;
    }
    attemptSelection(move);
  });
}

// Finds the application the selection means and passes its window on for placing. A retry is for
// states that may still change, such as an application that is starting; a final answer without a
// code ends the move quietly.
AccessibilityWindowArranger::Attempt AccessibilityWindowArranger::selectionAttempt(
    const control::WorkspaceAppSelection& selection, std::uint32_t displayID, const base::Uuid& token) {
  base::assertOnQueue(*windowQueue_);
  constexpr Attempt kRetry{true, std::nullopt};
  std::optional<Application> application;
  std::optional<WindowID> preferred;
  if (const auto* dock = std::get_if<control::WorkspaceAppSelection::Dock>(&selection.value)) {
    std::vector<Application> instances;
    for (Application& running : windows_->applications()) {
      if (running.bundleID == dock->bundleID) instances.push_back(std::move(running));
    }
    // Several instances may share the bundle id. The active one wins and a sole one is taken as it
    // is; with none, or several and none active, it is tried again rather than picking one.
    auto active = std::find_if(instances.begin(), instances.end(), [](const Application& a) { return a.active; });
    if (active != instances.end()) {
      application = *active;
    } else if (instances.size() == 1) {
      application = instances.front();
    } else {
      return kRetry;
    }
  } else {
    const auto& running = std::get<control::WorkspaceAppSelection::Running>(selection.value);
    if (running.window) preferred = running.window->id;
    application = windows_->application(running.app.processID);
    if (!application) {
      // No managed window: still starting, or ended.
      if (!processRunning_(running.app.processID)) return {false, std::nullopt};
      return kRetry;
    }
  }

  // Launching and hiding are passing states, so they are retried; being this process or not a
  // regular application will not change and ends the move.
  if (!application->launched || application->hidden) return kRetry;
  if (application->pid == ownProcess_ || !application->regular) {
    return {false, QuickStatusCode::workspaceNoMovableWindows};
  }
  const DisplayAreas areas = windows_->displayAreas();
  const auto target = areas.find(displayID);
  // The workspace display has gone in the meantime, so there is nowhere to move to.
  if (target == areas.end()) return {false, std::nullopt};
  return placeSelectedWindow(preferred, application->pid, areas, target->second, token);
}

// A preferred window is the only one considered: if it is minimized or of the wrong kind, no other
// window takes its place. Without a preference the focused window is tried, then the main one.
// Dialogs are accepted here, unlike in the desktop scan.
std::optional<AccessibilityWindowArranger::Candidate> AccessibilityWindowArranger::movableWindow(
    std::int32_t pid, std::optional<WindowID> preferred) {
  std::optional<WindowID> window = preferred;
  if (!window) window = windows_->focusedWindow(pid);
  if (!window) window = windows_->mainWindow(pid);
  if (!window) return std::nullopt;
  const auto attributes = windows_->attributes(*window);
  if (!attributes || (attributes->kind != WindowKind::standard && attributes->kind != WindowKind::dialog)) {
    return std::nullopt;
  }
  if (attributes->minimized || isEmpty(attributes->frame)) return std::nullopt;
  return Candidate{*window, attributes->frame};
}

// Takes the window out of full screen if need be, moves it, and waits for its centre to reach the
// target. An ordinary window that does not arrive is retried, while one taken out of full screen
// is brought back at once and reported as not movable.
AccessibilityWindowArranger::Attempt AccessibilityWindowArranger::placeSelectedWindow(
    std::optional<WindowID> preferred, std::int32_t pid, const DisplayAreas& areas, const Rect& targetArea,
    const base::Uuid& token) {
  base::assertOnQueue(*windowQueue_);
  constexpr Attempt kDone{false, std::nullopt};
  constexpr Attempt kRetry{true, std::nullopt};
  constexpr Attempt kNoMovableWindow{false, QuickStatusCode::workspaceNoMovableWindows};
  if (!isGeneration(token)) return kDone;
  auto candidate = movableWindow(pid, preferred);
  if (!candidate) return kRetry;
  const WindowID window = candidate->window;
  // Already on the target display: nothing is changed or recorded.
  if (contains(targetArea, candidate->frame.center())) return kDone;
  const auto source = displayAt(areas, candidate->frame.center());
  // With its centre on no display the window has no home that could be recorded, so it is left for
  // a later attempt.
  if (!source) return kRetry;

  const bool wasFullScreen = windows_->fullScreen(window) == true;
  if (wasFullScreen) {
    if (screenLocked_() || !isGeneration(token) || !windows_->setFullScreen(window, false)) {
      return kNoMovableWindow;
    }
    // A window that already has an origin has a home to return to, so it is not newly marked for
    // full screen.
    if (!moved_.origins.contains(window)) resumeFullScreen_.insert(window);
    const auto settled = settledFrame(*windows_, window, waits_);
    if (!settled) {
      reenterFullScreen(window);
      recountMoved();
      return kNoMovableWindow;
    }
    // The frame read earlier was the full-screen one. The settled frame is what gets recorded as
    // home and compared with the current one below.
    candidate->frame = *settled;
  }

  // Tells whether a move was accepted, which decides between waiting for its effect and a single
  // look.
  bool asked = false;
  const WindowState state = windows_->state(window);
  if (const auto* now = std::get_if<Rect>(&state);
      now && *now == candidate->frame && windows_->canMove(window) == true) {
    const auto sizable = windows_->canResize(window);
    // If it is unknown whether the window can be resized, it is treated as fixed and only its
    // position is changed.
    const bool resizable = sizable.value_or(false);
    const WorkspaceWindowOrigin origin{candidate->frame, source->first, source->second, resizable};
    // A window that was full screen fills the workspace display instead.
    const Rect target = wasFullScreen && resizable ? targetArea : origin.restoredFrame(targetArea);
    // Checked again because leaving full screen may have taken seconds, during which a restore or
    // a screen lock can have come.
    if (isGeneration(token) && !screenLocked_() && windows_->setPosition(window, {target.x, target.y})) {
      asked = true;
      // On a retry the origin from the first attempt stays, so the window still returns to where
      // it started.
      moved_.origins.try_emplace(window, origin);
      recountMoved();
      if (resizable && (target.width != candidate->frame.width || target.height != candidate->frame.height)) {
        windows_->setSize(window, {target.width, target.height});
      }
      windows_->setPosition(window, {target.x, target.y});
    }
  }

  // Once moves were asked, looked at until the window manager has carried them out: a window taken out of
  // full screen and found still at home would be sent back into full screen, and the moves still on their
  // way would then land it on the workspace display with no record of where it came from.
  const auto arrived = [&] {
    const auto frame = windows_->frame(window);
    // The centre is enough, since a window may not take the exact frame it was asked for.
    return frame && contains(targetArea, frame->center());
  };
  if (asked ? lookUntilPlaced(waits_, arrived) : arrived()) {
    if (wasFullScreen && isGeneration(token) && !screenLocked_()) windows_->raise(window);
    return kDone;
  }
  // An origin recorded above remains; the next attempt either finds the window arrived or asks
  // again.
  if (!wasFullScreen) return kRetry;
  // A window taken out of full screen goes straight back rather than wait somewhere in between.
  moved_.restore(*windows_, window, areas, source->first, waits_);
  // Does nothing if the restore has not seen the window home. It then keeps both its origin and
  // its full-screen mark for the next restore.
  reenterFullScreen(window);
  recountMoved();
  return kNoMovableWindow;
}

// ---- fitting the front window to the phone ----

void AccessibilityWindowArranger::fit(double width, double height, const Rect& bounds,
                                      std::function<void(WindowFitResult)> done) {
  base::assertOnQueue(*main_);
  onWindowQueue([this, width, height, bounds] { return fitFrontWindow(width, height, bounds); }, std::move(done));
}

void AccessibilityWindowArranger::fittedWindowFrame(std::function<void(std::optional<Rect>)> done) {
  base::assertOnQueue(*main_);
  // window_ belongs to the window queue, so it is read inside the job. The answer is empty when no
  // window is fitted or its frame cannot be read.
  onWindowQueue([this]() -> std::optional<Rect> { return window_ ? windows_->frame(*window_) : std::nullopt; },
                std::move(done));
}

void AccessibilityWindowArranger::restoreFittedWindow() {
  base::assertOnQueue(*main_);
  // Queued jobs use this object; its destructor waits for them.
  windowQueue_->post([this] { putFittedWindowBack(); });
}

// The tests up to reading the current frame change nothing, so a failure there also leaves an
// earlier fitted window as it is.
WindowFitResult AccessibilityWindowArranger::fitFrontWindow(double width, double height, const Rect& bounds) {
  base::assertOnQueue(*windowQueue_);
  const auto failed = [](std::string message) { return WindowFitResult{WindowFitResult::Failed{std::move(message)}}; };
  if (!windows_->trusted()) return failed(kNotTrusted);
  const auto application = windows_->frontmostApplication();
  if (!application) return failed(kNoFrontApplication);
  const std::string name = application->name.value_or(kUnnamedApplication);
  if (application->pid == ownProcess_) return failed(kOwnApplicationInFront);

  std::optional<WindowID> window = windows_->focusedWindow(application->pid);
  if (!window) window = windows_->mainWindow(application->pid);
  if (!window) return failed(name + kNoWindow);
  if (windows_->fullScreen(*window) == true) return failed(name + kFullScreen);
  if (windows_->canResize(*window) != true) return failed(name + kNotResizable);
  const auto before = windows_->frame(*window);
  if (!before) return failed(name + kNotResizable);

  // Only one window is fitted at a time, so a different earlier one goes back first. Fitting the
  // same window again keeps the first original_, since its present frame is already a fitted one.
  if (window_ && *window_ != *window) putFittedWindowBack();
  if (!window_) {
    window_ = *window;
    original_ = *before;
  }

  const Rect area = windows_->visibleArea(bounds);
  // Shrinks to fit but does not enlarge, keeping the proportions: 1000x2000 in a 1600x900 area
  // gives min(0.45, 1.6, 1) = 0.45, so 450x900, centred at x = 800 - 225 = 575.
  const double scale = std::min(area.height / height, std::min(area.width / width, 1.0));
  const Size size{std::round(width * scale), std::round(height * scale)};
  const Rect target{std::round(area.center().x - size.width / 2), std::round(area.center().y - size.height / 2),
                    size.width, size.height};
  setWindowFrame(*windows_, *window, true, target);

  // The phone is told the frame the window manager gave the window, not the one it had before it got to the
  // request (a window that cannot take that size is reported where it came to after the wait).
  std::optional<Rect> after;
  lookUntilPlaced(waits_, [&] {
    after = windows_->frame(*window);
    // A frame that can no longer be read ends the wait early, and the failure path below follows.
    return !after || inPlace(*after, target, true);
  });
  if (after) return {WindowFitResult::Fitted{*after, name}};
  putFittedWindowBack();
  return failed(name + kFitNotReadBack);
}

// Does nothing but clear the fields when no window is fitted. They are cleared even if the window
// has not reached its old frame within the wait, so the next fit starts afresh.
void AccessibilityWindowArranger::putFittedWindowBack() {
  base::assertOnQueue(*windowQueue_);
  if (window_ && original_) {
    setWindowFrame(*windows_, *window_, true, *original_);
    // Until the window manager has got to it the window still has its fitted frame, which a fit asked next
    // would take for the one to come back to.
    lookUntilPlaced(waits_, [&] {
      const auto frame = windows_->frame(*window_);
      return !frame || inPlace(*frame, *original_, true);
    });
  }
  window_.reset();
  original_.reset();
}

}  // namespace velorine::workspace
