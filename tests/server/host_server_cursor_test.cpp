// The pointer stream: the place relative to the shared target 60 times a second when it changed, and the
// image every 15th tick when it changed.

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using protocol::server::Cursor;

class HostServerCursorTest : public HostServerTest {
 protected:
  // A target away from the origin, so a pointer that cannot be read ((0, 0)) lies outside it.
  void share(control::Rect bounds = {100, 50, 1000, 500}) {
    HostServer::Target t;
    t.source = streaming::DisplaySource{{1, bounds.width, bounds.height}, 1.0};
    t.bounds = bounds;
    server->setTarget(t);
    run();
  }
  void tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) advance(HostServer::kCursorInterval);
  }
  static control::CursorImage image(std::uint8_t byte) { return {{0x89, byte}, {1, 2}, {16, 16}}; }
};

TEST_F(HostServerCursorTest, ThePlaceIsSentWhenItMovedByTheThresholdOrCrossedTheEdge) {
  share();
  cursor->pointer = control::Point{600, 300};
  auto client = connectClient(pairedDevice());
  ASSERT_EQ(client->sent<Cursor>(), (std::vector<Cursor>{{0.5, 0.5, true}}));  // the first tick sends

  struct Row {
    const char* what;
    control::Point pointer;
    std::optional<Cursor> sent;
  };
  // 0.0002 of 1000 points is 0.2 points across, of 500 points 0.1 points down.
  const Row rows[] = {
      {"less than the threshold both ways", {600.19, 300.09}, std::nullopt},
      {"exactly the threshold across", {600.25, 300}, Cursor{0.50025, 0.5, true}},
      {"back by less than the threshold", {600.1, 300}, std::nullopt},
      {"on the right and bottom edges", {1100, 550}, Cursor{1, 1, true}},
      {"past the edge by less than the threshold", {1100.1, 550}, Cursor{1.0001, 1, false}},
      {"one point past the right edge", {1101, 550}, Cursor{1.001, 1, false}},
      {"back on the edge", {1100, 550}, Cursor{1, 1, true}},
      {"on another display, left and above", {0, 0}, Cursor{-0.1, -0.1, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto before = client->sent<Cursor>().size();
    cursor->pointer = row.pointer;
    tick();
    const auto sent = client->sent<Cursor>();
    if (!row.sent) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NEAR(sent.back().x, row.sent->x, 1e-9);
    EXPECT_NEAR(sent.back().y, row.sent->y, 1e-9);
    EXPECT_EQ(sent.back().visible, row.sent->visible);
  }
}

// One point of 5000 across and half a point of 2500 down are exactly the threshold as a double, so a change
// of exactly 0.0002 is seen to send.
TEST_F(HostServerCursorTest, AChangeOfExactlyTheThresholdSends) {
  share({0, 0, 5000, 2500});
  cursor->pointer = control::Point{0, 0};
  auto client = connectClient(pairedDevice());
  ASSERT_EQ(client->sent<Cursor>(), (std::vector<Cursor>{{0, 0, true}}));
  cursor->pointer = control::Point{1, 0};
  tick();
  cursor->pointer = control::Point{1, 0.5};
  tick();
  EXPECT_EQ(client->sent<Cursor>(), (std::vector<Cursor>{{0, 0, true}, {0.0002, 0, true}, {0.0002, 0.0002, true}}));
}

TEST_F(HostServerCursorTest, ANewClientsFirstTickSendsThePlaceEvenUnmoved) {
  share();
  cursor->pointer = control::Point{600, 300};
  const auto device = pairedDevice();
  auto first = connectClient(device);
  auto second = connectClient(device);
  EXPECT_EQ(second->sent<Cursor>().size(), 1u);
}

TEST_F(HostServerCursorTest, NoTargetOrOneWithoutAreaSendsNoPlaceButTheImageStillGoes) {
  cursor->pointer = control::Point{10, 10};
  cursor->image = image(1);
  auto client = connectClient(pairedDevice());
  tick(15);
  EXPECT_TRUE(client->sent<Cursor>().empty());
  EXPECT_EQ(client->sent<protocol::server::CursorImage>().size(), 1u);

  // A zero height would make the place NaN, which no message can carry.
  share({0, 0, 800, 0});
  const auto before = client->frames.size();
  tick(3);
  EXPECT_TRUE(client->sent<Cursor>().empty());
  for (std::size_t i = before; i < client->frames.size(); ++i) EXPECT_GT(client->frames[i].size(), 5u) << "empty frame";
}

TEST_F(HostServerCursorTest, TheImageIsFetchedEveryFifteenthTickAndARepeatGoesOutOnce) {
  cursor->image = image(1);
  auto client = connectClient(pairedDevice());
  tick(15);
  const int fetchesAfter15 = cursor->requests;
  EXPECT_EQ(fetchesAfter15, 1);
  tick(15);
  EXPECT_EQ(cursor->requests, 2);
  EXPECT_EQ(client->sent<protocol::server::CursorImage>(),
            (std::vector<protocol::server::CursorImage>{{{0x89, 1}, 1, 2, 16, 16}}));
  cursor->image = image(2);
  tick(15);
  EXPECT_EQ(client->sent<protocol::server::CursorImage>().size(), 2u);
  // No image at all keeps the last one as the reference.
  cursor->image.reset();
  tick(15);
  cursor->image = image(2);
  tick(15);
  EXPECT_EQ(client->sent<protocol::server::CursorImage>().size(), 2u);
}

TEST_F(HostServerCursorTest, TheTimerStopsWithTheClient) {
  share();
  cursor->pointer = control::Point{600, 300};
  auto client = connectClient(pairedDevice());
  client->end();
  run();
  const auto requests = cursor->requests;
  tick(30);
  EXPECT_EQ(cursor->requests, requests);
}

}  // namespace
}  // namespace velorine::server::testing
