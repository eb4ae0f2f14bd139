#include <string>
#include <vector>

#include "control/clipboard_content.h"
#include "fakes/fake_clipboard_sink.h"
#include "server/clipboard_exchange.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using namespace std::chrono_literals;
using protocol::ClipboardImage;
using protocol::ClipboardItem;
using protocol::ClipboardText;
using protocol::server::ClipboardContent;
using protocol::server::ClipboardResult;
using Items = std::vector<ClipboardItem>;

const std::string kItemCount = "Bir seferde 1 ile 10 arasında öğe gönderilebilir.";
const std::string kInputOff(ClipboardExchange::kInputOff);
const std::string kUnsupported(ClipboardExchange::kUnsupported);
const std::string kTooLarge(ClipboardExchange::kTooLarge);
const std::string kNothing(ClipboardExchange::kNothingToOffer);
constexpr std::size_t kMiB = 1024 * 1024;

ClipboardItem image(std::size_t size) { return ClipboardImage{base::Bytes(size, 0x42)}; }
ClipboardItem text(std::string value) { return ClipboardText{std::move(value)}; }

class ClipboardExchangeTest : public HostServerTest {
 public:
  std::shared_ptr<fakes::FakeClipboardSink> sink = std::make_shared<fakes::FakeClipboardSink>();
  DeviceRegistry::Device device;
  Connection client;

  void SetUp() override {
    auto s = services();
    s.clipboard = sink;
    makeServer(std::move(s));
    device = pairedDevice();
    client = connectClient(device);
  }

  static std::vector<ClipboardResult> results(const Connection& connection) {
    return connection->sent<ClipboardResult>();
  }
  static std::vector<ClipboardContent> contents(const Connection& connection) {
    return connection->sent<ClipboardContent>();
  }
  void watch(bool enabled) {
    client->receive(c::ClipboardWatch{enabled});
    run();
  }
};

TEST_F(ClipboardExchangeTest, WritesWithinTheLimits) {
  std::string tenMiBOfTwoByteChars;  // "ş" is two bytes in UTF-8: fewer characters than bytes
  for (std::size_t i = 0; i < 5 * kMiB; ++i) tenMiBOfTwoByteChars += "ş";
  struct Case {
    const char* name;
    Items items;
    std::optional<std::string> refusal;
  } cases[] = {
      {"no item", {}, kItemCount},
      {"one item", {text("a")}, std::nullopt},
      {"ten items of 1 MiB", Items(10, image(kMiB)), std::nullopt},
      {"eleven items, however small", Items(11, text("a")), kItemCount},
      {"exactly 10 MiB", {image(control::kMaxClipboardBytes - 2), text("ab")}, std::nullopt},
      {"one byte more", {image(control::kMaxClipboardBytes - 2), text("abc")}, kTooLarge},
      {"10 MiB of text counted in UTF-8 bytes", {text(tenMiBOfTwoByteChars)}, std::nullopt},
      {"fewer characters than 10 MiB but more bytes", {text(tenMiBOfTwoByteChars + "ş")}, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto writes = sink->writes.size();
    const auto before = results(client).size();
    client->receive(c::Clipboard{c.items});
    run();
    const auto answers = results(client);
    ASSERT_EQ(answers.size(), before + 1);
    if (c.refusal) {
      EXPECT_EQ(answers.back(), (ClipboardResult{0, c.refusal}));
      EXPECT_EQ(sink->writes.size(), writes) << "nothing was written";
    } else {
      EXPECT_EQ(answers.back(), (ClipboardResult{static_cast<std::int64_t>(c.items.size()), std::nullopt}));
      ASSERT_EQ(sink->writes.size(), writes + 1);
      EXPECT_TRUE(sink->writes.back() == c.items);
    }
  }
}

TEST_F(ClipboardExchangeTest, AWriteIsLoggedAndAnsweredOnTheConnectionThatSentIt) {
  auto auxiliary = connectAuxiliary(device);
  auxiliary->receive(c::Clipboard{{text("a"), image(3)}});
  run();
  EXPECT_EQ(results(auxiliary), (std::vector<ClipboardResult>{{2, std::nullopt}}));
  EXPECT_TRUE(results(client).empty());
  EXPECT_EQ(logLines.back(), "Copied 2 items from iPhone to the clipboard.");
}

TEST_F(ClipboardExchangeTest, TheSinksRefusalIsPassedOnAndMovesNothing) {
  sink->writeError = std::string(control::kClipboardImageUnreadable);
  client->receive(c::Clipboard{{image(3)}});
  run();
  EXPECT_EQ(results(client), (std::vector<ClipboardResult>{{0, sink->writeError}}));
  EXPECT_TRUE(logLines.empty() || logLines.back().find("Copied") == std::string::npos);

  // A picture that does not decode is refused before the clipboard is touched.
  sink->writeError.reset();
  sink->prepareError = "Bir resim okunamadı; hiçbir şey kopyalanmadı.";
  const auto count = sink->count;
  client->receive(c::Clipboard{{image(3)}});
  run();
  EXPECT_EQ(results(client).back(), (ClipboardResult{0, "Bir resim okunamadı; hiçbir şey kopyalanmadı."}));
  EXPECT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->count, count);
}

// A connection has one write under way at a time, from its message until the clipboard was set or the
// write refused: one sent meanwhile is refused at once and never reaches the main thread, while other
// connections and other main-thread work go on.
TEST_F(ClipboardExchangeTest, EachConnectionHasOneWriteUnderWayAndTheNextIsRefusedAsBusy) {
  const std::string busy = "Önceki komut tamamlanmadı.";
  sink->holdPreparations = true;
  auto auxiliary = connectAuxiliary(device);
  client->receive(c::Clipboard{{text("first")}});
  run();
  ASSERT_EQ(sink->preparing(), 1u);
  for (int i = 0; i < 5; ++i) client->receive(c::Clipboard{{text("flood"), image(kMiB)}});
  run();
  EXPECT_EQ(results(client), std::vector<ClipboardResult>(5, ClipboardResult{0, busy}));
  EXPECT_EQ(sink->prepares, 1) << "the refused writes never reached the sink";

  // Another connection has its own turn, and the main thread answers meanwhile.
  auxiliary->receive(c::Clipboard{{text("aux")}});
  sink->setLocally({text("on the computer")});
  client->receive(c::ClipboardRequest{});
  run();
  EXPECT_EQ(sink->preparing(), 2u);
  EXPECT_EQ(contents(client).size(), 1u) << "the main thread was free while pictures decoded";

  // Done, the first write answers and frees the turn.
  sink->finishPreparation();
  run();
  EXPECT_EQ(results(client).back(), (ClipboardResult{1, std::nullopt}));
  client->receive(c::Clipboard{{text("second")}});
  run();
  EXPECT_EQ(sink->prepares, 3);
  EXPECT_EQ(results(client).size(), 6u);

  // A refused preparation frees it too, and so does a write dropped because input went off meanwhile.
  sink->prepareError = "Bir resim okunamadı; hiçbir şey kopyalanmadı.";
  sink->finishPreparation();  // the auxiliary connection's
  sink->finishPreparation();  // the client's second
  run();
  EXPECT_EQ(results(client).back(), (ClipboardResult{0, "Bir resim okunamadı; hiçbir şey kopyalanmadı."}));
  sink->prepareError.reset();
  client->receive(c::Clipboard{{text("third")}});
  run();
  server->setInputAllowed(false);
  sink->finishPreparation();
  run();
  EXPECT_EQ(results(client).size(), 7u) << "dropped unanswered";
  server->setInputAllowed(true);
  run();
  client->receive(c::Clipboard{{text("fourth")}});
  run();
  sink->finishPreparation();
  run();
  EXPECT_EQ(results(client).back(), (ClipboardResult{1, std::nullopt}));
  EXPECT_TRUE(sink->writes.back() == Items{text("fourth")});
}

TEST_F(ClipboardExchangeTest, WithInputOffAWriteIsRefusedAndNothingWritten) {
  server->setInputAllowed(false);
  run();
  client->receive(c::Clipboard{{text("a")}});
  run();
  EXPECT_EQ(results(client), (std::vector<ClipboardResult>{{0, kInputOff}}));
  EXPECT_TRUE(sink->writes.empty());
}

TEST_F(ClipboardExchangeTest, AWriteNoLongerAllowedWhenItReachesTheMainThreadIsDropped) {
  const auto writeWhile = [&](const std::function<void()>& between) {
    client->receive(c::Clipboard{{text("a")}});
    queue->runUntilIdle();  // the write is on its way to the main thread, which has not run yet
    between();
    run();
  };
  writeWhile([&] { server->setInputAllowed(false); });
  EXPECT_TRUE(sink->writes.empty()) << "remote input turned off";
  server->setInputAllowed(true);

  writeWhile([&] { server->stop(); });
  EXPECT_TRUE(sink->writes.empty()) << "the server stopped";
  EXPECT_TRUE(results(client).empty());
}

TEST_F(ClipboardExchangeTest, AWriteForAPhoneUnpairedMeanwhileIsDropped) {
  client->receive(c::Clipboard{{text("a")}});
  queue->runUntilIdle();
  registry->remove(device.id);
  run();
  EXPECT_TRUE(sink->writes.empty());
  EXPECT_TRUE(results(client).empty());
}

using ClipboardWithoutSinkTest = HostServerTest;

TEST_F(ClipboardWithoutSinkTest, WritesAreRefusedAndReadsUnanswered) {
  auto client = connectClient(pairedDevice());
  client->receive(c::Clipboard{{text("a")}});
  client->receive(c::ClipboardRequest{});
  client->receive(c::ClipboardWatch{true});
  run();
  advance(3s);
  EXPECT_EQ(client->sent<ClipboardResult>(), (std::vector<ClipboardResult>{{0, kUnsupported}}));
  EXPECT_TRUE(client->sent<ClipboardContent>().empty());
}

TEST_F(ClipboardExchangeTest, ARequestIsAnsweredWithTheItemsOrWhyThereAreNone) {
  struct Case {
    const char* name;
    std::optional<Items> content;
    ClipboardContent expected;
  } cases[] = {
      {"items", Items{text("a"), image(2)}, {Items{text("a"), image(2)}, std::nullopt}},
      {"an empty clipboard", Items{}, {Items{}, std::nullopt}},
      {"nothing that can be offered", std::nullopt, {Items{}, kNothing}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->content = c.content;
    client->receive(c::ClipboardRequest{});
    run();
    ASSERT_FALSE(contents(client).empty());
    EXPECT_TRUE(contents(client).back() == c.expected);
  }
  EXPECT_EQ(contents(client).size(), 3u);
}

TEST_F(ClipboardExchangeTest, RequestsThatCannotBeAnsweredGetNoReply) {
  sink->content = Items{text("a")};
  // Remote input off.
  server->setInputAllowed(false);
  client->receive(c::ClipboardRequest{});
  run();
  EXPECT_TRUE(contents(client).empty());
  EXPECT_EQ(sink->reads, 0);

  // A request while another read is under way.
  server->setInputAllowed(true);
  client->receive(c::ClipboardRequest{});
  client->receive(c::ClipboardRequest{});
  queue->runUntilIdle();
  client->receive(c::ClipboardRequest{});
  run();
  EXPECT_EQ(contents(client).size(), 1u);
  EXPECT_EQ(sink->reads, 1);
}

TEST_F(ClipboardExchangeTest, TheWatchSendsEachChangeOnceAndNotWhatWasThereBefore) {
  sink->setLocally({text("before")});
  watch(true);
  advance(3s);
  EXPECT_TRUE(contents(client).empty()) << "what was on the clipboard when the watch began";
  EXPECT_EQ(sink->reads, 0) << "an unchanged clipboard is not read";

  sink->setLocally({text("copied"), image(4)});
  advance(1s);
  EXPECT_EQ(contents(client), (std::vector<ClipboardContent>{{Items{text("copied"), image(4)}, std::nullopt}}));
  advance(5s);
  EXPECT_EQ(contents(client).size(), 1u) << "once";
}

TEST_F(ClipboardExchangeTest, ThePhonesOwnWriteIsNotSentBack) {
  watch(true);
  advance(1s);
  client->receive(c::Clipboard{{text("from the phone")}});
  run();
  ASSERT_EQ(results(client).size(), 1u);
  advance(5s);
  EXPECT_TRUE(contents(client).empty());

  // A later change of the computer's own is.
  sink->setLocally({text("local")});
  advance(1s);
  EXPECT_EQ(contents(client).size(), 1u);
}

TEST_F(ClipboardExchangeTest, AWatchTickDoesNotResendWhatARequestSent) {
  watch(true);
  sink->setLocally({text("x")});
  client->receive(c::ClipboardRequest{});
  run();
  ASSERT_EQ(contents(client).size(), 1u);
  advance(3s);
  EXPECT_EQ(contents(client).size(), 1u);
}

TEST_F(ClipboardExchangeTest, WatchOffAndOnLeavesOneTimer) {
  // The first start is still on its way to the main thread when the second comes.
  client->receive(c::ClipboardWatch{true});
  client->receive(c::ClipboardWatch{false});
  client->receive(c::ClipboardWatch{true});
  run();
  const int asked = sink->countReads;
  advance(1s);
  EXPECT_EQ(sink->countReads, asked + 1) << "one tick a second";
  advance(1s);
  EXPECT_EQ(sink->countReads, asked + 2);

  sink->setLocally({text("x")});
  advance(1s);
  EXPECT_EQ(contents(client).size(), 1u);

  // Off stops it.
  watch(false);
  const int stopped = sink->countReads;
  sink->setLocally({text("y")});
  advance(3s);
  EXPECT_EQ(sink->countReads, stopped);
  EXPECT_EQ(contents(client).size(), 1u);
}

TEST_F(ClipboardExchangeTest, TheWatchEndsWithItsClientAndWithRemoteInput) {
  watch(true);
  // Input off: ticks read nothing and send nothing.
  server->setInputAllowed(false);
  run();
  sink->setLocally({text("x")});
  advance(2s);
  EXPECT_TRUE(contents(client).empty());
  EXPECT_EQ(sink->reads, 0);

  // The client leaves; its successor is not watched until it asks.
  server->setInputAllowed(true);
  client->end();
  run();
  auto next = connectClient(device);
  const int asked = sink->countReads;
  sink->setLocally({text("y")});
  advance(3s);
  EXPECT_EQ(sink->countReads, asked);
  EXPECT_TRUE(contents(next).empty());
}

}  // namespace
}  // namespace velorine::server::testing
