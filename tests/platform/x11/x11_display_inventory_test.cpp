/*
 * Checks how the inventory turns a server's monitors and its resource text into a list of displays
 * with one scale, and how it tells which ids are still connected. The scale table runs on plain
 * strings. The other tests start a private server, change it with xrandr, a property write or a
 * kill, and then ask the inventory again. Requests and answers pass through a manual executor, so
 * nothing is delivered until the test runs it.
 */
#include "platform/x11/x11_display_inventory.h"

#include <optional>
#include <vector>

#include "base/manual_executor.h"
#include "x11_fixture.h"

namespace velorine::platform::x11 {
namespace {

TEST(ScreenScaleTest, XftDpiOver96) {
  // The scale is the dpi divided by 96: 144 gives 1.5, and 72 would give 0.75 but is raised to 1.
  // A value that is not a positive number to its last character, like 192x, gives 1, and so does a
  // key other than exactly Xft.dpi. The last line needs no newline.
  const struct {
    const char* resources;
    double scale;
  } cases[] = {
      {"", 1},
      {"Xft.dpi:\t192\n", 2},
      {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5},
      {"Xft.dpi: 120", 1.25},
      {"Xft.dpi:\t96\n", 1},
      {"Xft.dpi:\t72\n", 1},  // the screen never has fewer device pixels than its size
      {"Xft.dpi:\tlarge\n", 1},
      {"Xft.dpi:\t192x\n", 1},
      {"Xft.dpi:\tnan\n", 1},
      {"Xft.dpi:\t-192\n", 1},
      {"Xft.dpiScale:\t192\n", 1},
      {"*dpi:\t192\n", 1},
      {"Xft.dpi:\t192\nXft.dpi:\t96\n", 1},  // the last entry wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resources);
    EXPECT_DOUBLE_EQ(screenScaleFromResources(c.resources), c.scale);
  }
}

class DisplayInventoryTest : public X11Fixture {
 protected:
  streaming::DisplayInventory::Result listOnce(X11DisplayInventory& inventory) {
    std::optional<streaming::DisplayInventory::Result> answer;
    // The callback writes to a local by reference, so it has to run before this returns; running
    // the executor until idle covers both the request and the answer posted after it.
    main->post([&] { inventory.list([&](auto result) { answer = std::move(result); }); });
    main->runUntilIdle();
    if (!answer) return base::Unexpected{streaming::DisplayInventory::Error{"no answer on the main executor"}};
    return std::move(*answer);
  }

  std::vector<std::uint32_t> connectedOnce(X11DisplayInventory& inventory, std::vector<std::uint32_t> ids) {
    std::optional<std::vector<std::uint32_t>> answer;
    main->post([&] { inventory.connected(ids, [&](auto found) { answer = std::move(found); }); });
    main->runUntilIdle();
    // An empty list is a valid answer, for instance from a dead server, so a missing answer must
    // fail here: the fallback below would look just the same.
    EXPECT_TRUE(answer) << "no answer on the main executor";
    return answer.value_or(std::vector<std::uint32_t>{});
  }

  void setResources(const std::string& text) {
    // Replace mode drops the earlier text, so a second call leaves no older Xft.dpi entry behind.
    // With format 8 the length counts bytes.
    xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, x->root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
    // The round trip makes sure the server has stored the property before the inventory reads it.
    sync();
  }

  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
};

TEST_F(DisplayInventoryTest, ListsTheMonitorsAndSeesOneAdded) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_TRUE(xrandr("--output screen --primary"));
  X11DisplayInventory inventory(main, xvfb->display());

  // The answer comes in a task of its own, never inside list().
  bool answered = false;
  main->post([&] {
    inventory.list([&](auto) { answered = true; });
    EXPECT_FALSE(answered);
  });
  main->runUntilIdle();
  EXPECT_TRUE(answered);

  auto first = listOnce(inventory);
  ASSERT_TRUE(first) << first.error().description;
  ASSERT_EQ(first->displays.size(), 1u);
  EXPECT_EQ(first->displays[0].name, "screen");
  EXPECT_EQ(first->displays[0].bounds, (streaming::PointRect{0, 0, 640, 480}));
  EXPECT_TRUE(first->displays[0].primary);
  EXPECT_EQ(first->scale, 1) << "a plain X server";

  ASSERT_NO_FATAL_FAILURE(addSideMonitor());
  auto second = listOnce(inventory);
  ASSERT_TRUE(second) << second.error().description;
  ASSERT_EQ(second->displays.size(), 2u);
  // The order of the list is not assumed. If neither entry is called side, the second is taken and
  // the name check fails.
  const auto& side = second->displays[0].name == "side" ? second->displays[0] : second->displays[1];
  EXPECT_EQ(side.name, "side");
  EXPECT_EQ(side.id, monitorNamed("side")) << "the capture driver's id";
  EXPECT_EQ(side.bounds, (streaming::PointRect{640, 0, 640, 480}));
  EXPECT_FALSE(side.primary);
}

// Read from the server each time: a monitor removed since is no longer connected, and a server gone has none.
TEST_F(DisplayInventoryTest, TellsWhichDisplaysAreConnectedNow) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(addSideMonitor());
  X11DisplayInventory inventory(main, xvfb->display());
  const std::uint32_t screen = monitorNamed("screen");
  const std::uint32_t side = monitorNamed("side");
  constexpr std::uint32_t kNever = 12345;
  // The unknown id drops out and the others keep the places they were asked in, side before
  // screen.
  EXPECT_EQ(connectedOnce(inventory, {side, kNever, screen}), (std::vector{side, screen})) << "in the order asked";
  // This listing still holds side, so an answer drawn from it after the removal would wrongly
  // include side.
  ASSERT_TRUE(listOnce(inventory));
  ASSERT_TRUE(xrandr("--delmonitor side"));
  EXPECT_EQ(connectedOnce(inventory, {screen, side}), (std::vector{screen}));
  xvfb->kill();
  EXPECT_EQ(connectedOnce(inventory, {screen}), (std::vector<std::uint32_t>{}));
}

TEST_F(DisplayInventoryTest, TheScaleFollowsTheResourceDatabase) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  X11DisplayInventory inventory(main, xvfb->display());
  setResources("Xft.antialias:\t1\nXft.dpi:\t192\n");
  auto listing = listOnce(inventory);
  ASSERT_TRUE(listing) << listing.error().description;
  EXPECT_EQ(listing->scale, 2);

  // The inventory object stays the same, so the scale has to be read anew for each listing: 192 /
  // 96 first, then 144 / 96.
  setResources("Xft.dpi:\t144\n");
  listing = listOnce(inventory);
  ASSERT_TRUE(listing) << listing.error().description;
  EXPECT_EQ(listing->scale, 1.5);
}

TEST_F(DisplayInventoryTest, NoServerIsAnErrorAndNotAnEmptyList) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  X11DisplayInventory inventory(main, xvfb->display());
  // A listing that works first shows that the later error comes from the kill and not from the
  // setup.
  ASSERT_TRUE(listOnce(inventory));
  xvfb->kill();
  const auto gone = listOnce(inventory);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().description.empty());
}

}  // namespace
}  // namespace velorine::platform::x11
