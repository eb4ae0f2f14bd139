#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "base/manual_executor.h"
#include "base/serial_queue.h"

using namespace std::chrono_literals;
using velorine::base::ManualExecutor;
using velorine::base::SerialQueue;

TEST(ManualExecutor, RunsPostedWorkInOrderOnlyWhenDriven) {
  ManualExecutor executor;
  std::vector<int> order;
  executor.post([&] { order.push_back(1); });
  executor.post([&] {
    order.push_back(2);
    executor.post([&] { order.push_back(3); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(executor.runUntilIdle(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualExecutor, TimersFireAtTheirVirtualTimeInDueOrder) {
  ManualExecutor executor;
  const auto start = executor.now();
  std::vector<std::pair<int, std::chrono::milliseconds>> fired;
  auto record = [&](int id) {
    return [&, id] {
      fired.emplace_back(id, std::chrono::duration_cast<std::chrono::milliseconds>(executor.now() - start));
    };
  };
  executor.postAfter(300ms, record(3));
  executor.postAfter(100ms, record(1));
  executor.postAfter(200ms, record(2));

  executor.advance(150ms);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0], std::make_pair(1, 100ms));
  executor.advance(1s);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[1], std::make_pair(2, 200ms));
  EXPECT_EQ(fired[2], std::make_pair(3, 300ms));
  EXPECT_EQ(executor.now() - start, 1150ms);
}

TEST(ManualExecutor, CancelledTimerNeverRuns) {
  ManualExecutor executor;
  bool ran = false;
  auto timer = executor.postAfter(5s, [&] { ran = true; });
  EXPECT_TRUE(timer.pending());
  timer.cancel();
  timer.cancel();  // idempotent
  EXPECT_FALSE(timer.pending());
  EXPECT_EQ(executor.pending(), 0u);
  executor.advance(10s);
  EXPECT_FALSE(ran);
}

TEST(ManualExecutor, TimerArmedByATimerCountsFromItsOwnFiringTime) {
  ManualExecutor executor;
  const auto start = executor.now();
  std::chrono::steady_clock::duration second{};
  executor.postAfter(1s, [&] { executor.postAfter(2s, [&] { second = executor.now() - start; }); });
  executor.advance(10s);
  EXPECT_EQ(second, 3s);
}

TEST(ManualExecutor, SyncFromInsideItsOwnWorkIsRefused) {
  ManualExecutor executor;
  EXPECT_EQ(executor.sync([] { return 7; }), 7);
  bool refused = false;
  executor.post([&] {
    try {
      executor.sync([] {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  executor.runUntilIdle();
  EXPECT_TRUE(refused);
}

TEST(SerialQueue, RunsWorkInOrderOnItsOwnThread) {
  SerialQueue queue("dev.velorine.test");
  EXPECT_FALSE(queue.isCurrent());
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
  const bool onQueue = queue.sync([&] { return queue.isCurrent() && SerialQueue::current() == &queue; });
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, SyncReturnsValuesAndPassesExceptionsOn) {
  SerialQueue queue("dev.velorine.test");
  EXPECT_EQ(queue.sync([] { return std::string("done"); }), "done");
  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(SerialQueue, SyncOntoItselfThrowsInsteadOfDeadlocking) {
  SerialQueue queue("dev.velorine.test");
  std::promise<bool> refused;
  queue.post([&] {
    try {
      queue.sync([] {});
      refused.set_value(false);
    } catch (const std::logic_error&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
}

TEST(SerialQueue, DelayedWorkRunsUnlessCancelled) {
  SerialQueue queue("dev.velorine.test");
  // The queue is held busy until both timers are set and one is cancelled, so the cancel always comes
  // before the cancelled timer's due time is handled, however loaded the machine is.
  std::promise<void> release;
  queue.post([held = release.get_future().share()] { held.wait(); });
  std::promise<void> fired;
  std::atomic<bool> cancelledRan{false};
  auto cancelled = queue.postAfter(1ms, [&] { cancelledRan = true; });
  cancelled.cancel();
  EXPECT_FALSE(cancelled.pending());
  // Due order: the kept timer is due after the cancelled one, so when it fires the other has been skipped.
  auto kept = queue.postAfter(5ms, [&] { fired.set_value(); });
  EXPECT_TRUE(kept.pending());
  release.set_value();
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(cancelledRan);
}

TEST(SerialQueue, ATaskThatThrowsStopsTheProcessNamingTheQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("dev.velorine.thrower");
        queue.post([] { throw std::runtime_error("boom"); });
        // Ends the statement (and fails the test) if the queue went on after all.
        queue.sync([] {});
      },
      "a task on dev.velorine.thrower threw \\(boom\\); stopping");
}

TEST(SerialQueue, MayBeDestroyedByOneOfItsOwnTasks) {
  auto queue = std::make_unique<SerialQueue>("dev.velorine.test");
  std::promise<bool> finished;
  auto* raw = queue.get();
  // The task waits until post() has returned: once the queue is gone its thread may end and destroy the
  // io_context, which post() must have finished with.
  std::promise<void> posted;
  raw->post([&queue, &finished, posted = posted.get_future().share()] {
    posted.wait();
    queue.reset();  // the last owner lets go on the queue's own thread
    // The rest of the task still runs; the queue no longer claims the thread.
    finished.set_value(SerialQueue::current() == nullptr);
  });
  posted.set_value();
  auto result = finished.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(SerialQueue, ExitWaitsForAThreadLeftToEndOnItsOwn) {
  ASSERT_TRUE(SerialQueue::awaitDetachedThreads(std::chrono::seconds(10)));
  auto queue = std::make_unique<SerialQueue>("dev.velorine.test");
  std::promise<void> released;
  std::promise<void> destroyed;
  // What the rest of the task lets go of, and the queue's pending work, must be gone when the wait ends.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  auto* raw = queue.get();
  raw->post([&queue, &destroyed, release = released.get_future().share(), held = std::move(held)]() mutable {
    queue.reset();
    destroyed.set_value();
    release.wait();
    held.reset();
  });
  destroyed.get_future().wait();

  // The thread still runs its task: the exit would have to wait.
  EXPECT_FALSE(SerialQueue::awaitDetachedThreads(std::chrono::milliseconds(20)));
  released.set_value();
  EXPECT_TRUE(SerialQueue::awaitDetachedThreads(std::chrono::seconds(10)));
  EXPECT_TRUE(watch.expired());
}
