/*
 * Checks how a HelperThreadScope changes the scheduling policy that new threads inherit from the
 * thread that starts them. Each case runs on a throwaway thread with a known policy, and
 * short-lived probe threads report what they were given.
 */
#include "base/helper_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace velorine::base {
namespace {

// Runs `body` on a thread of its own whose policy starts as `policy`, so the test thread's stays untouched.
template <typename Body>
void onThreadWithPolicy(int policy, Body body) {
  std::thread([&] {
    sched_param param{};
    // Both policies used here take priority 0, which the zeroed param gives. A failed ASSERT
    // leaves only this lambda, so body is skipped and the caller's -1 values fail its checks.
    ASSERT_EQ(pthread_setschedparam(pthread_self(), policy, &param), 0);
    body();
  }).join();
}

int policyOfThreadStartedHere() {
  int policy = -1;
  // join() makes the write to policy visible before it is returned.
  std::thread([&] { policy = currentThreadPolicy(); }).join();
  return policy;
}

TEST(HelperThreadScope, ThreadsStartedInsideRunAsBatchAndTheCallerKeepsItsPolicy) {
  struct Case {
    const char* name;
    int callerPolicy;
  };
  for (const Case& c : {Case{"ordinary caller", SCHED_OTHER}, Case{"batch caller", SCHED_BATCH}}) {
    SCOPED_TRACE(c.name);
    int inside = -1, insideCaller = -1, afterCaller = -1, startedAfter = -1;
    onThreadWithPolicy(c.callerPolicy, [&] {
      {
        const HelperThreadScope helpers;
        inside = policyOfThreadStartedHere();
        insideCaller = currentThreadPolicy();
      }
      afterCaller = currentThreadPolicy();
      startedAfter = policyOfThreadStartedHere();
    });
    EXPECT_EQ(inside, SCHED_BATCH);
    EXPECT_EQ(insideCaller, SCHED_BATCH) << "the caller makes its threads batch by being so while they start";
    EXPECT_EQ(afterCaller, c.callerPolicy);
    EXPECT_EQ(startedAfter, c.callerPolicy) << "threads started after the scope are ordinary again";
  }
}

TEST(HelperThreadScope, NestedScopesGiveTheOutermostPolicyBack) {
  int afterInner = -1, afterOuter = -1;
  onThreadWithPolicy(SCHED_OTHER, [&] {
    {
      const HelperThreadScope outer;
      { const HelperThreadScope inner; }
      // The inner scope began under batch, so ending it must leave batch in place; ordinary comes
      // back only with the outer one.
      afterInner = policyOfThreadStartedHere();
    }
    afterOuter = currentThreadPolicy();
  });
  EXPECT_EQ(afterInner, SCHED_BATCH);
  EXPECT_EQ(afterOuter, SCHED_OTHER);
}

}  // namespace
}  // namespace velorine::base
