/*
 * Checks that work handed over from another thread runs on the GUI thread in posting order, and
 * that a cancelled timer stays silent. Each test first makes the shared offscreen application,
 * then turns its event loop through processEventsUntil until the awaited effect shows or the time
 * is up.
 */
#include "app/ui/qt_main_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "app/ui/qt_test_application.h"

namespace velorine::app::ui {
namespace {

// Runs the GUI thread's events until `done` holds, for at most ten seconds.
template <class Predicate>
bool processEventsUntil(Predicate done) {
  QDeadlineTimer deadline(10'000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

TEST(QtMainExecutorTest, RunsWorkPostedFromAnyThreadOnTheGuiThreadInOrder) {
  ensureQtTestApplication();
  QtMainExecutor main;
  std::vector<int> order;
  std::vector<bool> onMain;
  std::thread worker([&] {
    EXPECT_FALSE(main.isCurrent());
    for (int i = 0; i < 3; ++i) {
      main.post([&, i] {
        order.push_back(i);
        onMain.push_back(main.isCurrent());
      });
    }
  });
  // No event is handled before the worker has ended, so the lambdas run inside the wait below and
  // the two vectors need no lock.
  worker.join();
  ASSERT_TRUE(processEventsUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true, true}));
}

TEST(QtMainExecutorTest, ACancelledTimerNeverRuns) {
  ensureQtTestApplication();
  QtMainExecutor main;
  bool cancelledRan = false;
  bool laterRan = false;
  base::Timer cancelled = main.postAfter(std::chrono::milliseconds(0), [&] { cancelledRan = true; });
  // Due later than the cancelled one, so by the time this has run, a 0 ms timer still alive would
  // have had its turn.
  base::Timer later = main.postAfter(std::chrono::milliseconds(1), [&] { laterRan = true; });
  cancelled.cancel();
  EXPECT_TRUE(later.pending());
  ASSERT_TRUE(processEventsUntil([&] { return laterRan; }));
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(later.pending());
}

}  // namespace
}  // namespace velorine::app::ui
