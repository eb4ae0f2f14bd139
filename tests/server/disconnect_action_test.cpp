#include <gtest/gtest.h>

#include "server/disconnect_action.h"

namespace velorine::server {
namespace {

TEST(DisconnectActionTest, RawTextsReadBackExactly) {
  for (const auto action : {DisconnectAction::none, DisconnectAction::sleepDisplay, DisconnectAction::lock}) {
    EXPECT_EQ(disconnectActionFromRaw(rawValue(action)), action);
  }
  EXPECT_EQ(rawValue(DisconnectAction::none), "none");
  EXPECT_EQ(rawValue(DisconnectAction::sleepDisplay), "sleepDisplay");
  EXPECT_EQ(rawValue(DisconnectAction::lock), "lock");
}

TEST(DisconnectActionTest, OtherTextsAreNoAction) {
  for (const auto* text : {"", "Lock", "sleepdisplay", "sleep", "lock ", "none\n"}) {
    EXPECT_FALSE(disconnectActionFromRaw(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velorine::server
