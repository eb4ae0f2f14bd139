/*
 * Checks that the process's soft limit on open files is lifted to the hard one, by lowering it
 * first and restoring it afterwards.
 */
#include "base/file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace velorine::base {
namespace {

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "the hard limit is unlimited here";
  if (saved.rlim_max < 128) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";

  rlimit lowered = saved;
  // Far below the hard limit, so the raise has something to do: 64 against at least 128.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = raiseOpenFileLimit();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Restored before the result is asserted, since a failing ASSERT would return with the whole
  // process still changed.
  setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit is left alone";

  // Already at the hard limit: nothing to do, same answer.
  const auto again = raiseOpenFileLimit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *raised);
}

}  // namespace
}  // namespace velorine::base
