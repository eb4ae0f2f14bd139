/*
 * Checks that a switch set on and off any number of times holds at most one display sleep
 * inhibition, and that a chain of two inhibitors falls back to the second when the first refuses.
 * The fakes record the reasons they were asked with and the cookies they got back. Taking and
 * giving back are therefore compared as whole lists, which also shows extra calls.
 */
#include "control/power_assertion.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fakes/fake_display_sleep_inhibitor.h"
#include "protocol/localization.h"

namespace velorine::control {
namespace {

TEST(PowerAssertionTest, RepeatedSetsNeverStackInhibitions) {
  fakes::FakeDisplaySleepInhibitor inhibitor;
  PowerAssertion power(inhibitor);
  EXPECT_FALSE(power.isActive());
  EXPECT_EQ(power.id(), 0u);

  // Only the first true takes an inhibition and only the first false gives it back, so four calls
  // leave one reason and one released cookie.
  for (const bool active : {true, true, false, false}) power.set(active);
  EXPECT_EQ(inhibitor.inhibitReasons,
            std::vector<std::string>{protocol::interfaceText("Velorine screen sharing")});
  EXPECT_EQ(inhibitor.released, std::vector<std::uint32_t>{1});
  EXPECT_FALSE(power.isActive());
}

TEST(PowerAssertionTest, RefusedInhibitionHoldsNothingAndIsTriedAgain) {
  fakes::FakeDisplaySleepInhibitor inhibitor;
  inhibitor.refuse = true;
  PowerAssertion power(inhibitor);
  power.set(true);
  EXPECT_FALSE(power.isActive());
  power.set(false);
  EXPECT_TRUE(inhibitor.released.empty()) << "nothing to release";

  inhibitor.refuse = false;
  power.set(true);
  EXPECT_TRUE(power.isActive());
  EXPECT_EQ(power.id(), 1u);
  // The fake notes the refused request too, which makes two reasons, but the id above is 1 because
  // a refusal uses up no cookie.
  EXPECT_EQ(inhibitor.inhibitReasons.size(), 2u);
}

TEST(PowerAssertionTest, HeldInhibitionEndsWithTheOwner) {
  fakes::FakeDisplaySleepInhibitor inhibitor;
  {
    // The inner scope ends before the check, so the destructor has run by then. Cookie 1 went back
    // through set(false), cookie 2 through the destructor. The inhibitor is declared outside
    // because it has to outlive its user.
    PowerAssertion power(inhibitor);
    power.set(true);
    power.set(false);
    power.set(true);
    EXPECT_EQ(power.id(), 2u);
  }
  EXPECT_EQ(inhibitor.released, (std::vector<std::uint32_t>{1, 2}));
}

TEST(FallbackSleepInhibitorTest, TheFallbackHoldsOnlyWhatTheFirstRefuses) {
  auto first = std::make_shared<fakes::FakeDisplaySleepInhibitor>();
  auto fallback = std::make_shared<fakes::FakeDisplaySleepInhibitor>();
  FallbackSleepInhibitor chain(first, fallback);

  const auto byFirst = chain.inhibit("sharing");
  ASSERT_TRUE(byFirst);
  EXPECT_TRUE(fallback->inhibitReasons.empty());

  first->refuse = true;  // the session's service went away
  const auto byFallback = chain.inhibit("sharing");
  ASSERT_TRUE(byFallback);
  // Both fakes number their cookies from 1, so the chain has to hand out numbers of its own to
  // know later whose cookie comes back.
  EXPECT_NE(*byFallback, *byFirst);
  EXPECT_EQ(fallback->inhibitReasons, std::vector<std::string>{"sharing"});

  // Each cookie goes back to the inhibitor that gave it, under that inhibitor's own cookie; unknown and
  // repeated ones are ignored.
  chain.release(*byFallback);
  chain.release(*byFallback);
  chain.release(999);
  EXPECT_EQ(fallback->released, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(first->released.empty());
  // The first inhibitor still refuses new requests here, but what it granted earlier must reach it
  // all the same.
  chain.release(*byFirst);
  EXPECT_EQ(first->released, std::vector<std::uint32_t>{1});

  fallback->refuse = true;
  EXPECT_FALSE(chain.inhibit("sharing"));
  EXPECT_FALSE(FallbackSleepInhibitor(first, nullptr).inhibit("sharing"));
}

}  // namespace
}  // namespace velorine::control
