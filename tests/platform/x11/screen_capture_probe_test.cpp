#include "platform/x11/screen_capture_probe.h"

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

using ScreenCaptureProbeTest = X11Fixture;

TEST_F(ScreenCaptureProbeTest, ALocalServerWithEverythingCanBeCaptured) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto problem = screenCaptureProblem(*x);
  EXPECT_FALSE(problem) << problem->description;
}

TEST_F(ScreenCaptureProbeTest, AServerThatCannotTellOurWindowsApartCannot) {
  auto options = smallScreen();
  options.extraArguments = {"-extension", "X-Resource"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  const auto problem = screenCaptureProblem(*x);
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->description.find("X-Resource"), std::string::npos) << problem->description;
}

TEST_F(ScreenCaptureProbeTest, AServerThatIsGoneCannot) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  xvfb->kill();
  EXPECT_TRUE(screenCaptureProblem(*x));
}

}  // namespace
}  // namespace velorine::platform::x11
