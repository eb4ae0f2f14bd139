/*
 * Checks when updateNotice turns the outcome of an update check into a notice and what that notice
 * says. A newer version gives one whoever asked, while the up-to-date and failed outcomes give one
 * only if userInitiated is true.
 */
#include "app/ui/update_prompt.h"

#include <gtest/gtest.h>

#include "app/ui/qt_test_application.h"

namespace velorine::app::ui {
namespace {

using Outcome = UpdateChecker::Outcome;

class UpdatePromptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensureQtTestApplication(); }
  // Version and build, which the notice text joins as "1.4 (27)".
  const AppVersion current{"1.4", "27"};
};

TEST_F(UpdatePromptTest, ANewerVersionIsToldWithItsPageWhoeverAsked) {
  for (const bool userInitiated : {true, false}) {
    Outcome outcome{Outcome::Kind::updateAvailable, userInitiated,
                    UpdateFeed{"1.5", "31", "https://velorine.example/download"}, std::nullopt};
    const auto notice = updateNotice(outcome, current);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Velorine Tandrel 1.5 (31) is available; you have 1.4 (27).");
    EXPECT_EQ(notice->downloadPage, QUrl("https://velorine.example/download"));
  }
}

TEST_F(UpdatePromptTest, OtherOutcomesAreToldOnlyToAUserWhoAsked) {
  const Outcome upToDate{Outcome::Kind::upToDate, true, UpdateFeed{"1.4", "27", "https://v.example/"}, std::nullopt};
  const Outcome failed{Outcome::Kind::failed, true, std::nullopt,
                       UpdateError{UpdateError::Code::badSignature, "The update feed's signature is not valid."}};

  const auto told = updateNotice(upToDate, current);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->title, "You're up to date.");
  // The feed in upToDate does carry a page, but the notice leaves it out because there is nothing
  // newer to download.
  EXPECT_FALSE(told->downloadPage);
  const auto error = updateNotice(failed, current);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "The update feed's signature is not valid.");
  EXPECT_FALSE(error->downloadPage);

  // Each outcome is copied, and only the flag changes, so the empty result can come from nothing
  // else.
  for (Outcome quiet : {upToDate, failed}) {
    quiet.userInitiated = false;
    EXPECT_FALSE(updateNotice(quiet, current));
  }
}

}  // namespace
}  // namespace velorine::app::ui
