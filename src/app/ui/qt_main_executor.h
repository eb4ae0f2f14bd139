#pragma once

#include <QObject>

#include "base/executor.h"

namespace velorine::app::ui {

// The Qt GUI thread as an executor: where the application's window-side objects live and their callbacks
// run. Posting is safe from any thread; timers run on the GUI thread's event loop.
class QtMainExecutor final : public QObject, public base::Executor {
 public:
  // Must be made on the GUI thread, after the QApplication.
  QtMainExecutor();

  void post(base::Task task) override;
  base::Timer postAfter(base::Clock::duration delay, base::Task task) override;
  base::Clock::time_point now() const override { return base::Clock::now(); }
  bool isCurrent() const override;

 protected:
  void runAndWait(const std::function<void()>& fn) override;
};

}  // namespace velorine::app::ui
