#include "base/thread_affinity.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "base/manual_executor.h"
#include "base/serial_queue.h"

namespace velorine::base {
namespace {

// A queue-bound object as the program writes them.
struct BoundCounter {
  explicit BoundCounter(Executor& queue) : queue(queue) {}
  void increment() {
    assertOnQueue(queue);
    ++count;
  }
  Executor& queue;
  int count = 0;
};

class ThreadAffinityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kCheckAffinity) GTEST_SKIP() << "built without VELORINE_CHECK_AFFINITY";
    // The death test's child runs the statement in a fresh process, so the queues of the parent are not
    // forked with it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ThreadAffinityTest, CallOnTheQueuePasses) {
  ManualExecutor manual;
  BoundCounter onManual(manual);
  manual.post([&] { onManual.increment(); });
  manual.runUntilIdle();
  manual.sync([&] { onManual.increment(); });
  EXPECT_EQ(onManual.count, 2);

  SerialQueue queue("dev.velorine.test");
  BoundCounter onQueue(queue);
  queue.sync([&] { onQueue.increment(); });
  EXPECT_EQ(onQueue.count, 1);
}

TEST_F(ThreadAffinityTest, CallOffTheQueueIsCaught) {
  // The test's own thread, outside any task, is not the queue.
  EXPECT_DEATH(
      {
        ManualExecutor manual;
        BoundCounter counter(manual);
        counter.increment();
      },
      "increment.* ran off its queue");
  // Nor is another queue's thread.
  EXPECT_DEATH(
      {
        SerialQueue queue("dev.velorine.test");
        SerialQueue other("dev.velorine.other");
        BoundCounter counter(queue);
        other.sync([&] { counter.increment(); });
      },
      "increment.* ran off its queue");
}

TEST_F(ThreadAffinityTest, AsioContextIsCheckedThroughItsExecutor) {
  asio::io_context context;
  bool ran = false;
  asio::post(context, [&] {
    assertOnQueue(context.get_executor());
    ran = true;
  });
  context.run();
  EXPECT_TRUE(ran);
  EXPECT_DEATH(assertOnQueue(context.get_executor()), "ran off its queue");
}

}  // namespace
}  // namespace velorine::base
