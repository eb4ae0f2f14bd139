/*
 * Runs the screen capture check, and the permission built on it, against a test X server that each
 * test starts and may strip of an extension or kill. The check borrows the fixture's connection,
 * while a permission is handed one of its own by move, so that connection is not touched again
 * afterwards. The server has to be up before either is used.
 */
#include "platform/x11/screen_capture_probe.h"

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

using ScreenCaptureProbeTest = X11Fixture;

TEST_F(ScreenCaptureProbeTest, ALocalServerWithEverythingCanBeCaptured) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const auto problem = screenCaptureProblem(*x);
  // The message is evaluated only when the expectation fails, which is when there is a problem to
  // dereference.
  EXPECT_FALSE(problem) << problem->description;
}

TEST_F(ScreenCaptureProbeTest, AServerThatCannotTellOurWindowsApartCannot) {
  auto options = smallScreen();
  // The server's -extension switch turns the named extension off; the other options stay those of
  // the small screen.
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

// Asked again, a server that could be captured still can, until it goes away; one that could not is asked
// again each time.
TEST_F(ScreenCaptureProbeTest, ThePermissionHoldsOnceGrantedUntilTheServerGoes) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  auto own = XcbConnection::open(xvfb->display());
  ASSERT_TRUE(own) << own.error().description;
  ScreenCapturePermission permission(std::move(*own));
  EXPECT_TRUE(permission.granted());
  EXPECT_TRUE(permission.granted());
  xvfb->kill();
  EXPECT_FALSE(permission.granted());
}

TEST_F(ScreenCaptureProbeTest, ThePermissionIsRefusedWhileOurWindowsCannotBeToldApart) {
  auto options = smallScreen();
  options.extraArguments = {"-extension", "X-Resource"};
  ASSERT_NO_FATAL_FAILURE(startServer(options));
  auto own = XcbConnection::open(xvfb->display());
  ASSERT_TRUE(own) << own.error().description;
  ScreenCapturePermission permission(std::move(*own));
  EXPECT_FALSE(permission.granted());
  EXPECT_FALSE(permission.granted());
}

}  // namespace
}  // namespace velorine::platform::x11
