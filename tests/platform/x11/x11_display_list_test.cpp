/*
 * Checks the direct reading of monitors and pointer over one connection, without the executor used
 * by the inventory tests. The fixture's connection both changes the server and reads it back, and
 * the last test kills the server under that open connection.
 */
#include "platform/x11/x11_display_list.h"

#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

using DisplayListTest = X11Fixture;

TEST_F(DisplayListTest, ListsTheMonitorsWithTheirNamesBoundsAndTheNameAtomAsId) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(addSideMonitor());
  ASSERT_TRUE(xrandr("--output screen --primary"));

  auto displays = readDisplays(*x);
  ASSERT_TRUE(displays) << displays.error().description;
  ASSERT_EQ(displays->size(), 2u);
  const auto& desktop = displays->at(0).name == "screen" ? displays->at(0) : displays->at(1);
  const auto& side = displays->at(0).name == "side" ? displays->at(0) : displays->at(1);
  EXPECT_EQ(desktop.name, "screen");
  EXPECT_EQ(desktop.bounds, (streaming::PointRect{0, 0, 640, 480}));
  EXPECT_TRUE(desktop.primary);
  EXPECT_EQ(side.name, "side");
  EXPECT_EQ(side.bounds, (streaming::PointRect{640, 0, 640, 480}));
  EXPECT_FALSE(side.primary);

  // The id is the atom of the name, the same for every client of the server.
  auto atom = xcb_intern_atom_reply(x->get(), xcb_intern_atom(x->get(), 1, 4, "side"), nullptr);
  // The lookup asks for existing atoms only. A name nobody interned still gets a reply, holding
  // atom 0, so the comparison below is what catches it.
  ASSERT_TRUE(atom);
  EXPECT_EQ(side.id, atom->atom);
  std::free(atom);
  EXPECT_EQ(side.info().width, 640);
}

TEST_F(DisplayListTest, APointerWarpIsReadBackFromTheRootWindow) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  // With the root window as destination, 123 and 45 are absolute positions on the screen.
  xcb_warp_pointer(x->get(), XCB_NONE, x->root(), 0, 0, 0, 0, 123, 45);
  sync();
  EXPECT_EQ(x->pointer(), (RootPoint{123, 45}));
}

TEST_F(DisplayListTest, AServerThatIsGoneGivesAnError) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  xvfb->kill();
  EXPECT_FALSE(readDisplays(*x));
  EXPECT_EQ(x->pointer(), std::nullopt);
  EXPECT_FALSE(x->alive());
}

}  // namespace
}  // namespace velorine::platform::x11
