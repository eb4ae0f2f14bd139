/*
 * Checks how the server ties file transfer engines to connections: when one is made, which
 * messages pass in either direction and what ends it. A transfer message from the phone goes to
 * the engine of its connection, and what the engine emits hops onto the server queue before it is
 * sent back. The file chooser feeds the same engine with a file to send. Much of the testing
 * concerns late events, where an engine or a chooser speaks after its connection, permission or
 * server is gone. The fakes keep engines and chooser completions within reach, so a test can fire
 * them at the wrong moment on purpose.
 */
#include <cstddef>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using namespace std::chrono_literals;
using protocol::server::TransferStatus;

// Sent when input is off or no chooser is installed; kCancelled answers a chooser that was closed
// without a choice.
constexpr const char* kUnavailable = "Mac'te dosya seçimi kullanılamıyor.";
constexpr const char* kCancelled = "Dosya seçimi iptal edildi.";

// The id is random, so a test that compares what arrived has to keep the message in a variable
// rather than call this twice.
protocol::TransferMessage offer(const std::string& name = "a.txt") {
  return protocol::TransferOffer{base::Uuid::random(), name, 3};
}
protocol::TransferMessage ack() { return protocol::TransferAck{base::Uuid::random(), 3}; }

// Adds a file chooser to the common fixture and reads back what the phone was sent about
// transfers.
class FileTransferRoutingTest : public HostServerTest {
 public:
  // The chooser's completions, in the order it was opened.
  std::vector<HostServer::FilesChosen> choosers;

  // Starts from the fixture's hooks and stores the chooser's completion instead of calling it. The
  // test decides when the user answers, and may answer late or more than once.
  HostServer::Hooks hooks() {
    auto h = HostServerTest::hooks();
    h.onChooseFiles = [this](HostServer::FilesChosen done) { choosers.push_back(std::move(done)); };
    return h;
  }
  // Takes the place of the fixture's SetUp, so that the hooks with the chooser are in before
  // anything connects. Tests with a table of cases call it again for a new server.
  void SetUp() override {
    server = HostServer::create(services());
    server->setHooks(hooks());
  }
  // Unwraps the engine messages that reached the phone, in sending order, so they compare directly
  // with what the engine emitted.
  std::vector<protocol::TransferMessage> relayed(const Connection& connection) const {
    std::vector<protocol::TransferMessage> out;
    for (const auto& m : connection->sent<protocol::server::Transfer>()) out.push_back(m.value);
    return out;
  }
  std::vector<std::string> statuses(const Connection& connection) const {
    std::vector<std::string> out;
    for (const auto& m : connection->sent<TransferStatus>()) out.push_back(m.value);
    return out;
  }
};

// An engine is made at the first transfer message, not on connecting: two connections are open,
// yet there is one engine until the client sends something too.
TEST_F(FileTransferRoutingTest, EachConnectionHasOneEngineForItsLife) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);
  const auto first = offer();
  const auto second = ack();
  auxiliary->receive(c::Transfer{first});
  auxiliary->receive(c::Transfer{second});
  run();
  ASSERT_EQ(transfers.engines.size(), 1u);
  EXPECT_EQ(transfers.engines[0]->handled, (std::vector{first, second}));
  EXPECT_EQ(transfers.engines[0]->directory, "/nonexistent/Velorine");

  client->receive(c::Transfer{first});
  run();
  ASSERT_EQ(transfers.engines.size(), 2u) << "the client's connection has an engine of its own";
  EXPECT_EQ(transfers.engines[0]->handled.size(), 2u);

  // Closing one connection ends its own engine and leaves the client's alone, although both belong
  // to the same phone.
  auxiliary->end();
  run();
  EXPECT_TRUE(transfers.engines[0]->isClosed());
  EXPECT_FALSE(transfers.engines[1]->isClosed());
  auto again = connectAuxiliary(device);
  again->receive(c::Transfer{first});
  run();
  ASSERT_EQ(transfers.engines.size(), 3u) << "a new connection of the same phone gets a new engine";
  EXPECT_EQ(transfers.engines[2]->handled, std::vector{first});

  server->stop();
  run();
  for (const auto& engine : transfers.engines) EXPECT_TRUE(engine->isClosed());
}

// Permission is looked at when the message is about to be sent, not when the engine was made.
TEST_F(FileTransferRoutingTest, EngineMessagesReachTheirConnectionOnlyWhileItMayAct) {
  const auto device = pairedDevice();
  auto auxiliary = connectAuxiliary(device);
  auxiliary->receive(c::Transfer{offer()});
  run();
  // The fake's list still holds the engine after the server has let go of it, which is what lets
  // the test emit from it later.
  auto& engine = *transfers.engines.at(0);
  const auto answer = ack();
  engine.emit(answer);
  EXPECT_TRUE(relayed(auxiliary).empty()) << "hops onto the server queue first";
  run();
  EXPECT_EQ(relayed(auxiliary), std::vector{answer});

  // The phone is unpaired: its connection no longer passes, whatever the engine still says.
  registry->remove(device.id);
  run();
  engine.emit(answer);
  run();
  EXPECT_EQ(relayed(auxiliary).size(), 1u);
}

// Turning input off ends the engine for good. Turning it on again does not bring the old one back;
// the next transfer gets a new one on the same connection.
TEST_F(FileTransferRoutingTest, InputOffMidTransferClosesTheEngineAndRelaysNothingMore) {
  auto client = connectClient(pairedDevice());
  client->receive(c::Transfer{offer()});
  run();
  auto old = transfers.engines.at(0);
  old->emit(ack());  // on its way when the switch goes off
  server->setInputAllowed(false);
  run();
  EXPECT_TRUE(old->isClosed());
  old->emit(ack());
  run();
  EXPECT_TRUE(relayed(client).empty());

  server->setInputAllowed(true);
  client->receive(c::Transfer{offer()});
  run();
  ASSERT_EQ(transfers.engines.size(), 2u) << "the next transfer starts a fresh engine";
  old->emit(ack());  // stale, although input is back on and the connection has an engine again
  transfers.engines[1]->emit(ack());
  run();
  // Four messages were emitted in all, three by the old engine. The one that arrives is the new
  // engine's.
  EXPECT_EQ(relayed(client).size(), 1u);
}

// The ways a connection's engine ends beyond its connection closing, the switch and a stop (above).
TEST_F(FileTransferRoutingTest, EngineEndsWhenItsConnectionIsCutOrReplaced) {
  struct Case {
    const char* name;
    bool client;  // whose engine: the client's, else an auxiliary connection's
    // Runs once the engine exists and has to end it without calling the engine itself.
    std::function<void(FileTransferRoutingTest&, const DeviceRegistry::Device&)> cut;
  };
  const Case cases[] = {
      // The old connection is silenced as it goes, so no closed event does it for the server.
      {"the phone connects again as the client", true,
       [](FileTransferRoutingTest& t, const DeviceRegistry::Device& phone) { t.connectClient(phone); }},
      {"the watchdog cuts a silent auxiliary connection", false,
       [](FileTransferRoutingTest& t, const DeviceRegistry::Device&) { t.advance(32s); }},
      {"the phone is unpaired", false,
       [](FileTransferRoutingTest& t, const DeviceRegistry::Device& phone) { t.registry->remove(phone.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The list belongs to the fixture and outlives the server, so it is emptied to make index 0
    // this case's engine.
    transfers.engines.clear();
    EXPECT_EQ(server->start("MAC-X", "Ofis", 51700), std::nullopt);
    run();
    const auto phone = pairedDevice();
    auto connection = c.client ? connectClient(phone) : connectAuxiliary(phone);
    connection->receive(c::Transfer{offer()});
    run();
    ASSERT_EQ(transfers.engines.size(), 1u);
    c.cut(*this, phone);
    run();
    EXPECT_TRUE(transfers.engines[0]->isClosed());
    server->stop();
    run();
  }
}

// Engines made one after the other in the same memory, as an allocator may well place them: a message the
// first sent just before it was closed must not pass for one of its successor's.
TEST_F(FileTransferRoutingTest, MessageOfAClosedEngineIsDroppedEvenAtItsSuccessorsAddress) {
  // Both engines are built in this one buffer, so they surely share an address. An identity check
  // by pointer alone would then take the first for the second.
  alignas(fakes::FakeFileTransfer) static std::byte storage[sizeof(fakes::FakeFileTransfer)];
  static int live = 0;
  // Kept outside the engines, so the first one's callback can still be called after that engine is
  // destroyed.
  std::vector<transfer::FileTransfer::Emit> emits;
  auto s = services();
  s.makeTransfer = [&](std::filesystem::path, transfer::FileTransfer::PrepareReceived,
                       transfer::FileTransfer::Emit emit) -> std::shared_ptr<transfer::FileTransfer> {
    emits.push_back(std::move(emit));
    // Building over a living object would corrupt it. The test fails here instead and goes on with
    // an ordinary engine elsewhere.
    if (live > 0) {
      ADD_FAILURE() << "an engine was made while the one before it still lived";
      return std::make_shared<fakes::FakeFileTransfer>();
    }
    ++live;
    // The deleter runs the destructor without freeing, since the memory is static and is used
    // again by the next engine.
    return std::shared_ptr<transfer::FileTransfer>(new (storage) fakes::FakeFileTransfer,
                                                   [](transfer::FileTransfer* engine) {
                                                     engine->~FileTransfer();
                                                     --live;
                                                   });
  };
  makeServer(s);
  auto client = connectClient(pairedDevice());
  client->receive(c::Transfer{offer()});
  run();
  ASSERT_EQ(emits.size(), 1u);

  // The switch goes off and on, and the phone offers a file again; the first engine's last message is
  // still on its way to the server queue.
  server->setInputAllowed(false);
  // Nothing runs between these calls. The late message is queued behind the second offer, so by
  // the time it is looked at the first engine is gone and its successor already sits at the same
  // address.
  server->setInputAllowed(true);
  client->receive(c::Transfer{offer()});
  emits[0](ack());
  run();
  ASSERT_EQ(emits.size(), 2u);
  EXPECT_TRUE(relayed(client).empty());

  // Shows that the drop above was aimed at the old engine: the new one's message still gets
  // through.
  const auto answer = ack();
  emits[1](answer);
  run();
  EXPECT_EQ(relayed(client), std::vector{answer});
  // The factory refers to locals of this test, so the server goes first. With it gone, a count of
  // 0 shows that nothing held on to the second engine.
  server.reset();
  EXPECT_EQ(live, 0);
}

// The server fills in the engine's hooks when it makes one. A received file is logged by its name
// alone, without the folders, and an error is logged as it stands.
TEST_F(FileTransferRoutingTest, EngineReportsGoToTheLog) {
  auto auxiliary = connectAuxiliary(pairedDevice());
  auxiliary->receive(c::Transfer{offer()});
  run();
  const auto& hooks = transfers.engines.at(0)->hooks;
  ASSERT_TRUE(hooks.onReceived);
  ASSERT_TRUE(hooks.onError);
  EXPECT_FALSE(hooks.onSent) << "a file sent is not logged";
  hooks.onReceived("/home/ayse/İndirilenler/Velorine/3F2504E0-4F89-11D3-9A0C-0305E82C3301/rapor.pdf");
  hooks.onError("Aktarım zaman aşımına uğradı.");
  run();
  EXPECT_EQ(logLines, (std::vector<std::string>{"File received: rapor.pdf", "Aktarım zaman aşımına uğradı."}));
  EXPECT_TRUE(auxiliary->sent<protocol::server::Error>().empty()) << "errors reach the phone as the engine's cancel";
}

// One file goes out per request: of a.pdf and b.pdf the second is dropped. An empty choice counts
// as cancelled and is told to the phone.
TEST_F(FileTransferRoutingTest, RequestFilesAsksTheChooserAndSendsTheFirstChoice) {
  auto client = connectClient(pairedDevice());
  client->receive(c::RequestFiles{});
  run();
  ASSERT_EQ(choosers.size(), 1u);
  EXPECT_TRUE(client->sent<TransferStatus>().empty());
  // No transfer has come from the phone yet, so it is this answer that makes the connection's
  // engine.
  choosers[0]({"/home/ayse/a.pdf", "/home/ayse/b.pdf"});
  run();
  ASSERT_EQ(transfers.engines.size(), 1u);
  EXPECT_EQ(transfers.engines[0]->sent, std::vector<std::filesystem::path>{"/home/ayse/a.pdf"});

  // The same engine receives on this connection.
  client->receive(c::Transfer{offer()});
  client->receive(c::RequestFiles{});
  run();
  EXPECT_EQ(transfers.engines.size(), 1u);
  ASSERT_EQ(choosers.size(), 2u);
  choosers[1]({});
  run();
  EXPECT_EQ(statuses(client), std::vector<std::string>{kCancelled});
  EXPECT_EQ(transfers.engines[0]->sent.size(), 1u);
}

// Both obstacles give the phone the same text. With input off the chooser is not even opened,
// although one is installed.
TEST_F(FileTransferRoutingTest, RequestFilesWithoutInputOrChooserIsAnsweredAtOnce) {
  auto client = connectClient(pairedDevice());
  server->setInputAllowed(false);
  run();
  client->receive(c::RequestFiles{});
  run();
  EXPECT_TRUE(choosers.empty());
  EXPECT_EQ(statuses(client), std::vector<std::string>{kUnavailable});

  // A second server with the plain hooks, to reach the case without a chooser while input has not
  // been turned off.
  server = HostServer::create(services());
  server->setHooks(HostServerTest::hooks());  // no chooser
  auto other = connectClient(pairedDevice("iPad"));
  other->receive(c::RequestFiles{});
  run();
  EXPECT_EQ(statuses(other), std::vector<std::string>{kUnavailable});
}

// The user may answer long after the question. The completion has to stay callable then, even once
// the server is destroyed, and must do nothing.
TEST_F(FileTransferRoutingTest, LateChoicesAreDropped) {
  struct Case {
    const char* name;
    std::function<void(FileTransferRoutingTest&, const Connection&, const std::string& deviceID)> meanwhile;
  };
  const Case cases[] = {
      {"input turned off",
       [](FileTransferRoutingTest& t, const Connection&, const std::string&) { t.server->setInputAllowed(false); }},
      {"connection closed", [](FileTransferRoutingTest&, const Connection& client, const std::string&) { client->end(); }},
      {"phone unpaired",
       [](FileTransferRoutingTest& t, const Connection&, const std::string& deviceID) { t.registry->remove(deviceID); }},
      {"server gone", [](FileTransferRoutingTest& t, const Connection&, const std::string&) { t.server.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Completions of the case before would otherwise still sit at index 0.
    choosers.clear();
    transfers.engines.clear();
    const auto device = pairedDevice();
    auto client = connectClient(device);
    client->receive(c::RequestFiles{});
    run();
    ASSERT_EQ(choosers.size(), 1u);
    c.meanwhile(*this, client, device.id);
    run();
    // Counted after the event, because the event itself may send something to the phone.
    const auto before = client->frames.size();
    // Both kinds of answer are tried: a file must not start a transfer, and an empty choice must
    // not send the cancelled text.
    choosers[0]({"/home/ayse/a.pdf"});
    choosers[0]({});
    run();
    EXPECT_EQ(client->frames.size(), before);
    // The list may well be empty here. What counts is that no engine was given a file.
    for (const auto& engine : transfers.engines) EXPECT_TRUE(engine->sent.empty());
  }
}

}  // namespace
}  // namespace velorine::server::testing
