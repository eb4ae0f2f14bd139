// Fitting the front window to the phone: the request with its guards, the fit on the main thread and its
// answer, the check that follows the fitted window, putting it back, and the `windowFit` messages.

#include "server/window_fit.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/thread_affinity.h"
#include "workspace/window_arranger.h"

namespace velorine::server {

WindowFit::WindowFit(ServerContext& server, std::shared_ptr<workspace::WindowArranger> windows)
    : server_(server), windows_(std::move(windows)) {}

void WindowFit::handleFitWindow(bool enabled, double width, double height) {
  base::assertOnQueue(server_.queue());
  if (!windows_) {
    sendInactive(enabled ? std::optional<std::string>(kUnsupportedText) : std::nullopt);
    return;
  }
  if (!enabled) return restore(true, std::nullopt);
  if (!server_.inputAllowed()) return sendWindowFit(frame_, std::nullopt, std::string(kInputOffText));
  const auto shared = server_.target();
  if (!shared || !std::isfinite(width) || !std::isfinite(height) || width < kMinimumSide || height < kMinimumSide) {
    return sendWindowFit(frame_, std::nullopt, std::string(kInvalidSizeText));
  }
  const auto asker = server_.client();
  if (!asker) return;  // only the identified client's messages reach here
  const double fitWidth = std::min(width, kMaximumSide) * kEnlargement;
  const double fitHeight = std::min(height, kMaximumSide) * kEnlargement;
  const std::int64_t generation = server_.generation();

  // Not askMain: its answer is dropped when the client changed, but a window fitted for a client that is
  // gone must still be put back, so the answer comes back whatever happened and windowFitted decides.
  auto answer = server_.toQueue([this, asker = *asker, generation](workspace::WindowFitResult result,
                                                                    std::optional<control::Rect> current) {
    windowFitted(asker, generation, std::move(result), current);
  });
  // Read on the main thread before fitting: a stop that came in between (and put the windows back) means
  // nothing is fitted at all, and neither is anything once the server is gone.
  auto stillRunning = server_.whileAlive([this, generation](bool& running) {
    running = server_.generation() == generation;
  });
  // The arranger keeps its completions until its queue has run them: they hold it weakly.
  server_.postToMain([windows = std::weak_ptr(windows_), bounds = shared->bounds, fitWidth, fitHeight,
                      stillRunning = std::move(stillRunning), answer = std::move(answer)]() mutable {
    bool running = false;
    stillRunning(running);
    const auto arranger = windows.lock();
    if (!running || !arranger) return;
    arranger->fit(fitWidth, fitHeight, bounds, [windows, answer](workspace::WindowFitResult result) {
      if (const auto arranger = windows.lock()) {
        arranger->fittedWindowFrame([result = std::move(result), answer](std::optional<control::Rect> current) {
          answer(result, current);
        });
      }
    });
  });
}

void WindowFit::windowFitted(ConnectionId asker, std::int64_t generation, workspace::WindowFitResult result,
                             std::optional<control::Rect> current) {
  base::assertOnQueue(server_.queue());
  if (server_.generation() != generation || server_.client() != asker) {
    // Nobody is left to see this window at the phone's size: it goes back, and nobody is told.
    server_.postToMain([windows = windows_] { windows->restoreFittedWindow(); });
    return;
  }
  ++epoch_;
  if (const auto* failed = std::get_if<workspace::WindowFitResult::Failed>(&result.value)) {
    if (!current) {
      if (timer_) timer_->cancel();
      timer_.reset();
      frame_.reset();
      sendInactive(failed->message);
      return;
    }
    // A window fitted earlier is still there and stays fitted.
    frame_ = current;
    sendWindowFit(frame_, std::nullopt, failed->message);
    startTimer();
    return;
  }
  auto& fitted = std::get<workspace::WindowFitResult::Fitted>(result.value);
  frame_ = fitted.frame;
  server_.logLocalized("Resized %@ window to fit the phone.", {fitted.app});
  sendWindowFit(frame_, std::move(fitted.app), std::nullopt);
  startTimer();
}

// ---- following the fitted window ----

void WindowFit::startTimer() {
  if (timer_ || !windows_) return;
  scheduleCheck(server_.queue().now() + kCheckInterval);
}

void WindowFit::scheduleCheck(base::Clock::time_point due) {
  auto& queue = server_.queue();
  // Fixed steps from the first deadline, so the checks do not drift with the time each one takes.
  timer_ = queue.postAfter(std::max(due - queue.now(), base::Clock::duration::zero()),
                           server_.whileAlive([this, due] {
                             scheduleCheck(due + kCheckInterval);
                             check();
                           }));
}

void WindowFit::check() {
  base::assertOnQueue(server_.queue());
  const auto client = server_.client();
  if (!frame_ || !client) return;
  server_.askMain(
      *client, [windows = windows_](auto answer) { windows->fittedWindowFrame(answer); },
      [this, epoch = epoch_](std::optional<control::Rect> current) { checked(epoch, current); });
}

void WindowFit::checked(std::uint64_t epoch, std::optional<control::Rect> current) {
  base::assertOnQueue(server_.queue());
  // A fit or a restore since the question: the answer may be about another window, or about none.
  if (epoch != epoch_ || !frame_) return;
  if (!current) return restore(true, std::string(kClosedText));
  if (*current == *frame_) return;
  frame_ = current;
  sendWindowFit(frame_, std::nullopt, std::nullopt);
}

// ---- putting it back ----

void WindowFit::clientLeft() { restore(false, std::nullopt); }

void WindowFit::restore(bool notify, std::optional<std::string> message) {
  base::assertOnQueue(server_.queue());
  if (timer_) timer_->cancel();
  timer_.reset();
  ++epoch_;
  const bool wasFitted = std::exchange(frame_, std::nullopt).has_value();
  if (wasFitted && windows_) {
    server_.postToMain([windows = windows_] { windows->restoreFittedWindow(); });
    server_.log(std::string(kRestoredLog));
  }
  if (notify) sendInactive(std::move(message));
}

// ---- the replies ----

void WindowFit::sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                              std::optional<std::string> message) {
  base::assertOnQueue(server_.queue());
  const auto shared = server_.target();
  if (frame && shared && shared->bounds.width > 0 && shared->bounds.height > 0) {
    const control::Rect& bounds = shared->bounds;
    // The part of the window on the shared display; a window wholly off it is reported as it is.
    control::Rect area = *frame;
    const double left = std::max(frame->minX(), bounds.minX());
    const double top = std::max(frame->minY(), bounds.minY());
    const double right = std::min(frame->maxX(), bounds.maxX());
    const double bottom = std::min(frame->maxY(), bounds.maxY());
    if (left < right && top < bottom) area = {left, top, right - left, bottom - top};
    server_.sendToClient(protocol::server::WindowFit{true, (area.minX() - bounds.minX()) / bounds.width,
                                                     (area.minY() - bounds.minY()) / bounds.height,
                                                     area.width / bounds.width, area.height / bounds.height,
                                                     std::move(app), std::move(message)});
    return;
  }
  server_.sendToClient(protocol::server::WindowFit{false, 0, 0, 0, 0, std::move(app), std::move(message)});
}

void WindowFit::sendInactive(std::optional<std::string> message) {
  server_.sendToClient(protocol::server::WindowFit{false, 0, 0, 0, 0, std::nullopt, std::move(message)});
}

}  // namespace velorine::server
