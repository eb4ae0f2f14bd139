/*
 * Runs tasks on the thread this QObject lives in, by queuing them on its event loop. Delayed tasks
 * take the same road first and then wait in a Qt timer; the shared TimerState links them to the
 * returned handle.
 */
#include "app/ui/qt_main_executor.h"

#include <chrono>
#include <memory>

#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace velorine::app::ui {

QtMainExecutor::QtMainExecutor() = default;

void QtMainExecutor::post(base::Task task) {
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

base::Timer QtMainExecutor::postAfter(base::Clock::duration delay, base::Task task) {
  auto state = std::make_shared<base::detail::TimerState>();
  // Qt timers belong to the thread that starts them, so the timer is started on the GUI thread.
  post([this, state, delay, task = std::move(task)]() mutable {
    // Cancellation may come before the timer starts or while it waits, so it is checked at both
    // points.
    if (state->cancelled) return;
    // Rounded up so the task never runs early: 1.2 ms waits 2 ms.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(delay);
    QTimer::singleShot(wait, Qt::PreciseTimer, this, [state, task = std::move(task)] {
      if (state->cancelled) return;
      state->fired = true;
      task();
    });
  });
  return base::Timer(state);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == thread(); }

void QtMainExecutor::runAndWait(const std::function<void()>& fn) {
  // Called on the GUI thread itself this would deadlock. Blocking is what keeps the reference to
  // fn valid.
  QMetaObject::invokeMethod(this, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

}  // namespace velorine::app::ui
