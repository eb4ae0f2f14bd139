#pragma once

// A WindowArranger whose answers the test scripts and whose calls it records. The fit answers at once with
// `fitResult` and, when it fits, makes `fitted` the window the check reads; the workspace moves hold their
// completions until the test answers them, the way the arranger's own queue would answer later.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/window_arranger.h"

namespace velorine::fakes {

class FakeWindowArranger final : public workspace::WindowArranger {
 public:
  struct FitCall {
    double width = 0;
    double height = 0;
    control::Rect bounds;
    friend bool operator==(const FitCall&, const FitCall&) = default;
  };
  struct DesktopMove {
    std::vector<workspace::DesktopWindow> windows;
    std::uint32_t displayID = 0;
    std::function<bool()> stillAllowed;
    std::function<void(int)> done;
  };
  struct Restore {
    std::optional<std::uint32_t> excluding;
    std::function<void()> completion;
  };
  struct SelectedMove {
    control::WorkspaceAppSelection selection;
    std::uint32_t displayID = 0;
    std::function<bool()> stillAllowed;
    std::function<void(std::optional<protocol::QuickStatusCode>)> done;
  };

  // ---- the fit ----
  // What the next fit answers; a `fitted` answer also makes its frame the fitted window's.
  workspace::WindowFitResult fitResult{workspace::WindowFitResult::Fitted{{10, 20, 300, 600}, "Editor"}};
  // The fitted window's frame as the window system shows it now; nothing: none, or it closed.
  std::optional<control::Rect> fitted;
  std::vector<FitCall> fits;
  int frameReads = 0;
  int fittedRestores = 0;

  // ---- the workspace moves ----
  int moved = 0;  // what count() answers
  std::vector<std::function<void(std::optional<std::vector<workspace::DesktopWindow>>)>> listings;
  std::vector<DesktopMove> desktopMoves;
  std::vector<Restore> restores;
  std::vector<SelectedMove> selectedMoves;
  int finishes = 0;
  // Runs inside finishQueuedWork, where the real arranger waits for its queue.
  std::function<void()> whenFinishing;
  // The calls in order, by name: "fit", "restoreFitted", "list", "moveDesktop", "restoreMoved",
  // "moveSelected", "finish".
  std::vector<std::string> calls;

  void fit(double width, double height, const control::Rect& bounds,
           std::function<void(workspace::WindowFitResult)> done) override {
    calls.emplace_back("fit");
    fits.push_back({width, height, bounds});
    if (const auto* result = std::get_if<workspace::WindowFitResult::Fitted>(&fitResult.value)) {
      fitted = result->frame;
    }
    done(fitResult);
  }
  void fittedWindowFrame(std::function<void(std::optional<control::Rect>)> done) override {
    ++frameReads;
    done(fitted);
  }
  void restoreFittedWindow() override {
    calls.emplace_back("restoreFitted");
    ++fittedRestores;
    fitted.reset();
  }

  int count() const override { return moved; }
  void listDesktopWindows(std::function<void(std::optional<std::vector<workspace::DesktopWindow>>)> done) override {
    calls.emplace_back("list");
    listings.push_back(std::move(done));
  }
  void moveDesktopWindows(std::vector<workspace::DesktopWindow> windows, std::uint32_t displayID,
                          std::function<bool()> stillAllowed, std::function<void(int)> done) override {
    calls.emplace_back("moveDesktop");
    desktopMoves.push_back({std::move(windows), displayID, std::move(stillAllowed), std::move(done)});
  }
  void restoreMovedWindows(std::optional<std::uint32_t> excluding, std::function<void()> completion) override {
    calls.emplace_back("restoreMoved");
    restores.push_back({excluding, std::move(completion)});
  }
  void moveSelectedWindow(const control::WorkspaceAppSelection& selection, std::uint32_t displayID,
                          std::function<bool()> stillAllowed,
                          std::function<void(std::optional<protocol::QuickStatusCode>)> done) override {
    calls.emplace_back("moveSelected");
    selectedMoves.push_back({selection, displayID, std::move(stillAllowed), std::move(done)});
  }
  void finishQueuedWork() override {
    calls.emplace_back("finish");
    ++finishes;
    if (whenFinishing) whenFinishing();
  }

  // Answers the oldest held restore after leaving `remaining` windows away from home.
  void finishRestore(int remaining = 0) {
    auto restore = takeFront(restores);
    moved = remaining;
    if (restore.completion) restore.completion();
  }
  // Answers the oldest held desktop move with `count` windows on the workspace display.
  void finishDesktopMove(int count) {
    auto move = takeFront(desktopMoves);
    moved = count;
    move.done(count);
  }
  void finishSelectedMove(std::optional<protocol::QuickStatusCode> code, int count) {
    auto move = takeFront(selectedMoves);
    moved = count;
    move.done(code);
  }
  void answerListing(std::optional<std::vector<workspace::DesktopWindow>> windows) {
    auto done = takeFront(listings);
    done(std::move(windows));
  }

 private:
  template <class T>
  static T takeFront(std::vector<T>& held) {
    T front = std::move(held.front());
    held.erase(held.begin());
    return front;
  }
};

}  // namespace velorine::fakes
