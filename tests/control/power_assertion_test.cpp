#include "control/power_assertion.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(inhibitor.inhibitReasons.size(), 2u);
}

TEST(PowerAssertionTest, HeldInhibitionEndsWithTheOwner) {
  fakes::FakeDisplaySleepInhibitor inhibitor;
  {
    PowerAssertion power(inhibitor);
    power.set(true);
    power.set(false);
    power.set(true);
    EXPECT_EQ(power.id(), 2u);
  }
  EXPECT_EQ(inhibitor.released, (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace velorine::control
