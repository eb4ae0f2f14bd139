// The pointer stream: the place relative to the shared target at most 60 times a second when it changed, and
// the image at most four times a second when it changed; looked at after the provider announces a change, or
// on every tick of a timer when it cannot.

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

using protocol::server::Cursor;
constexpr auto kInterval = PointerStream::kInterval;
constexpr auto kImageInterval = PointerStream::kImageInterval;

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
    cursor->move(row.pointer);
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
  cursor->move({1, 0});
  tick();
  cursor->move({1, 0.5});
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

TEST_F(HostServerCursorTest, AProviderThatCannotAnnounceIsAskedEveryTickAndForTheImageEveryFifteenth) {
  cursor->announces = false;
  share();
  cursor->pointer = control::Point{600, 300};
  cursor->image = image(1);
  auto client = connectClient(pairedDevice());
  ASSERT_EQ(client->sent<Cursor>().size(), 1u);
  const int locations = cursor->locations;
  tick(15);
  EXPECT_EQ(cursor->locations, locations + 15);
  EXPECT_EQ(cursor->requests, 1);
  cursor->pointer = control::Point{700, 300};  // unannounced
  tick(15);
  EXPECT_EQ(cursor->requests, 2);
  EXPECT_EQ(client->sent<Cursor>().size(), 2u);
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

TEST_F(HostServerCursorTest, ARestingPointerIsNotAskedFor) {
  share();
  cursor->pointer = control::Point{600, 300};
  cursor->image = image(1);
  auto client = connectClient(pairedDevice());
  ASSERT_TRUE(cursor->followed());
  tick(15);
  EXPECT_EQ(client->sent<Cursor>().size(), 1u);
  EXPECT_EQ(client->sent<protocol::server::CursorImage>().size(), 1u);  // fetched at once, not on a tick
  const int locations = cursor->locations;
  const int requests = cursor->requests;
  advance(std::chrono::seconds(10));
  EXPECT_EQ(cursor->locations, locations);
  EXPECT_EQ(cursor->requests, requests);
}

// Announcements as fast as they come are looked at no more than once per step, the look seeing the latest
// place; the first after a rest is looked at at once.
TEST_F(HostServerCursorTest, AnnouncedMovesAreLookedAtAtOnceAfterARestAndThenOncePerStep) {
  share({0, 0, 1000, 500});
  cursor->pointer = control::Point{0, 0};
  auto client = connectClient(pairedDevice());
  tick(3);  // a rest of more than one step
  ASSERT_EQ(client->sent<Cursor>().size(), 1u);
  cursor->move({100, 0});
  run();
  ASSERT_EQ(client->sent<Cursor>().size(), 2u) << "the first move after a rest waits for no step";
  const int locations = cursor->locations;
  for (int i = 1; i <= 10; ++i) {
    cursor->move({100.0 + i * 10, 0});
    advance(kInterval / 20);
  }
  EXPECT_EQ(cursor->locations, locations) << "looked again within one step";
  advance(kInterval);
  EXPECT_EQ(cursor->locations, locations + 1);
  const auto sent = client->sent<Cursor>();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NEAR(sent.back().x, 0.2, 1e-9);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(cursor->locations, locations + 1) << "looks go on without announcements";
}

TEST_F(HostServerCursorTest, AnnouncedImagesAreFetchedAtMostFourTimesASecondAndARepeatGoesOutOnce) {
  cursor->image = image(1);
  auto client = connectClient(pairedDevice());
  ASSERT_EQ(cursor->requests, 1);
  advance(std::chrono::seconds(1));
  cursor->changeImage(image(2));
  run();
  EXPECT_EQ(cursor->requests, 2) << "the first change after a rest waits for no step";
  cursor->changeImage(image(3));
  cursor->changeImage(image(2));
  advance(kImageInterval - kInterval);
  EXPECT_EQ(cursor->requests, 2);
  advance(kInterval);
  EXPECT_EQ(cursor->requests, 3);
  // The image went back to the one sent last: nothing goes out for it.
  EXPECT_EQ(client->sent<protocol::server::CursorImage>(),
            (std::vector<protocol::server::CursorImage>{{{0x89, 1}, 1, 2, 16, 16}, {{0x89, 2}, 1, 2, 16, 16}}));
  cursor->changeImage(std::nullopt);  // no image keeps the last one as the reference
  advance(kImageInterval);
  cursor->changeImage(image(2));
  advance(kImageInterval);
  EXPECT_EQ(cursor->requests, 5);
  EXPECT_EQ(client->sent<protocol::server::CursorImage>().size(), 2u);
}

TEST_F(HostServerCursorTest, FollowingEndsWithTheClientAndALateAnnouncementSendsNothing) {
  share();
  cursor->pointer = control::Point{600, 300};
  const auto device = pairedDevice();
  auto first = connectClient(device);
  ASSERT_TRUE(cursor->followed());
  auto late = cursor->changed;
  first->end();
  run();
  EXPECT_FALSE(cursor->followed());
  const int locations = cursor->locations;
  late(control::CursorProvider::Change::moved);
  late(control::CursorProvider::Change::image);
  tick(30);
  EXPECT_EQ(cursor->locations, locations);

  auto second = connectClient(device);
  EXPECT_TRUE(cursor->followed());
  EXPECT_EQ(cursor->follows, 2);
  EXPECT_EQ(second->sent<Cursor>().size(), 1u);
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
