/*
 * Drives a host server with `Quick` messages from a phone's connections and checks where each
 * command goes, what is answered and what is left behind. A command passes the guards first, then
 * reaches either a hook or the fake executor `quick`, which records it in `requests` and holds it
 * until the test calls `complete` with its index. Replies are matched to commands by the random id
 * made in `ask`. The screenshot tests carry on from the reply to a fake transfer engine and the
 * temporary file it was given. Between steps `run()` lets the queued work happen, so an
 * expectation placed before it would see the old state.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "server/host_server_fixture.h"
#include "server/quick_commands.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
namespace quick = protocol::quick;
namespace fs = std::filesystem;
using protocol::QuickReply;
using protocol::QuickStatusCode;

// Records what the server hands to the hooks and to the target's window selection, so a test can
// tell a command that was routed from one that was refused.
class QuickCommandsTest : public HostServerTest {
 public:
  std::vector<protocol::QuickCommand> displayCommands;
  std::vector<protocol::QuickCommand> workspaceCommands;
  // Kept from the last workspace command so a test can call it after the hook has answered, when
  // the server's state has changed.
  std::function<bool()> mayContinue;
  // Read when `start()` builds the hooks: changing it has no effect on a server that is already
  // running.
  bool withHooks = true;
  std::vector<control::WorkspaceAppSelection> selections;

  // Both hooks answer at once with an empty reply, so a hooked command does not leave its
  // connection busy for the next step of a test.
  HostServer::Hooks hooks() {
    auto h = HostServerTest::hooks();
    if (!withHooks) return h;
    h.onDisplayCommand = [this](const protocol::QuickCommand& command, QuickReplyCompletion done) {
      displayCommands.push_back(command);
      done(QuickReply{});
    };
    h.onWorkspaceCommand = [this](const protocol::QuickCommand& command, std::function<bool()> mayGoOn,
                                  QuickReplyCompletion done) {
      workspaceCommands.push_back(command);
      mayContinue = std::move(mayGoOn);
      done(QuickReply{});
    };
    return h;
  }
  void SetUp() override { start(); }
  // Puts a fresh server in place of the present one, so clients must be connected after it. The
  // display has the id 7, which the executor is later expected to receive as the shared display.
  void start() {
    server = HostServer::create(services());
    server->setHooks(hooks());
    HostServer::Target t;
    t.source = streaming::DisplaySource{{7, 1440, 900}, 1.0};
    t.bounds = {0, 0, 1440, 900};
    t.selectWindow = [this](const control::WorkspaceAppSelection& s) { selections.push_back(s); };
    server->setTarget(t);
    run();
  }

  // Sends the command and runs the queues before returning, so an immediate refusal can be looked
  // up by the returned id straight away. A test that must stop between the queues has to call
  // `receive` itself.
  base::Uuid ask(const Connection& connection, protocol::QuickCommand command) {
    const auto id = base::Uuid::random();
    connection->receive(c::Quick{id, std::move(command)});
    run();
    return id;
  }
  static std::vector<protocol::server::Quick> replies(const Connection& connection) {
    return connection->sent<protocol::server::Quick>();
  }
  // Gives the first reply with this id. An empty result means nothing was answered, which is how
  // the tests tell a dropped reply from a refusal. Where a command is answered twice, as when a
  // screenshot's transfer fails, the later answer has to be read with `replies(...).back()`.
  static std::optional<QuickReply> replyTo(const Connection& connection, const base::Uuid& id) {
    for (const auto& r : replies(connection)) {
      if (r.id == id) return r.reply;
    }
    return std::nullopt;
  }
  // Selections made here differ in their pid alone, so `selection(5)` and `selection(6)` show
  // which completion reached the target.
  static control::WorkspaceAppSelection selection(std::int32_t pid) {
    return {control::WorkspaceAppSelection::Running{{pid, "a.desktop", "A"}, std::nullopt}};
  }
};

TEST_F(QuickCommandsTest, GuardsAnswerAtOnceWithTheirCodes) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);

  // The screenshot channel: only an auxiliary connection, and the refusal does not make the client busy.
  const auto onClient = ask(client, quick::Screenshot{});
  EXPECT_EQ(replyTo(client, onClient), QuickReply::failed(std::string(QuickCommands::kScreenshotOnClientText)));
  // Left uncompleted on purpose: the connection stays busy, so the second command is refused
  // without reaching the executor and `requests` stays at one.
  const auto first = ask(client, quick::Applications{});
  const auto second = ask(client, quick::Applications{});
  EXPECT_EQ(replyTo(client, second), QuickReply::refused(QuickStatusCode::commandBusy));
  ASSERT_EQ(quick->requests.size(), 1u);
  quick->complete(0, QuickReply{});
  run();
  EXPECT_EQ(replyTo(client, first), QuickReply{}) << "the first command's reply still arrives";

  server->setInputAllowed(false);
  run();
  const auto off = ask(client, quick::Applications{});
  EXPECT_EQ(replyTo(client, off), QuickReply::refused(QuickStatusCode::remoteInputDisabled));
  EXPECT_EQ(quick->requests.size(), 1u);
}

// The limit counts across connections: the fifth is refused although it has nothing of its own in
// flight.
TEST_F(QuickCommandsTest, AtMostFourConnectionsHaveACommandInFlight) {
  const auto device = pairedDevice();
  std::vector<Connection> connections{connectClient(device)};
  for (int i = 0; i < 4; ++i) connections.push_back(connectAuxiliary(device));
  for (std::size_t i = 0; i < 4; ++i) ask(connections[i], quick::Applications{});
  const auto fifth = ask(connections[4], quick::Applications{});
  EXPECT_EQ(replyTo(connections[4], fifth), QuickReply::refused(QuickStatusCode::commandBusy));
  EXPECT_EQ(quick->requests.size(), 4u);
  // Ends the command of `connections[2]`, not that of the connection that was refused. The place
  // it frees can be taken by another connection, so the retry becomes the fifth request.
  quick->complete(2, QuickReply{});
  run();
  ask(connections[4], quick::Applications{});
  EXPECT_EQ(quick->requests.size(), 5u) << "a finished command frees its place";
}

TEST_F(QuickCommandsTest, DisplayAndWorkspaceCommandsGoToTheirHooks) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);

  // Workspace commands need the client connection; the refusal comes before the hook is called.
  // Display commands, further down, are accepted from an auxiliary one.
  const auto fromAuxiliary = ask(auxiliary, quick::Workspace{});
  EXPECT_EQ(replyTo(auxiliary, fromAuxiliary), QuickReply::refused(QuickStatusCode::workspaceDesktopRequired));
  EXPECT_TRUE(workspaceCommands.empty());

  const auto workspace = ask(client, quick::WorkspaceWindows{true});
  EXPECT_EQ(replyTo(client, workspace), QuickReply{});
  ASSERT_EQ(workspaceCommands.size(), 1u);
  // The hook has already answered by now. The check reads the server's current state at each call,
  // so the same function turns false once remote input is switched off.
  EXPECT_TRUE(mayContinue());
  server->setInputAllowed(false);
  run();
  EXPECT_FALSE(mayContinue()) << "the hook learns that the phone may no longer act";
  server->setInputAllowed(true);
  run();

  const auto displays = ask(auxiliary, quick::Displays{});
  EXPECT_EQ(replyTo(auxiliary, displays), QuickReply{});
  EXPECT_EQ(displayCommands.size(), 1u);
  // Hooked commands bypass the executor altogether.
  EXPECT_TRUE(quick->requests.empty());
}

TEST_F(QuickCommandsTest, WithoutTheHooksDisplayCommandsAreUnavailable) {
  withHooks = false;
  // `SetUp` has already built a server with hooks, so it is built again now that `withHooks` is
  // false.
  start();
  auto client = connectClient(pairedDevice());
  for (const protocol::QuickCommand& command :
       {protocol::QuickCommand{quick::Displays{}}, protocol::QuickCommand{quick::FitDevice{}}}) {
    const auto id = ask(client, command);
    EXPECT_EQ(replyTo(client, id), QuickReply::refused(QuickStatusCode::displaySelectionUnavailable));
  }
}

TEST_F(QuickCommandsTest, TheExecutorGetsTheSharedDisplayAndActivationsReachTheClientsTarget) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);

  ask(client, quick::Activate{"row"});
  ASSERT_EQ(quick->requests.size(), 1u);
  EXPECT_EQ(quick->requests[0].sharedDisplayID, 7u);
  // Taken as a baseline because the tests below count the fits sent from here on: one for the
  // client's activation, one for the auxiliary's launch, none for the failed launch.
  const auto windowFitsBefore = count<protocol::server::WindowFit>(client);
  quick->complete(0, QuickReply{}, selection(5));
  run();
  EXPECT_EQ(selections, std::vector{selection(5)});
  EXPECT_EQ(count<protocol::server::WindowFit>(client), windowFitsBefore + 1) << "a fitted window is put back";

  // From an auxiliary connection: the fit ends, but nothing is moved onto the target.
  ask(auxiliary, quick::Launch{"a.desktop"});
  quick->complete(1, QuickReply{}, selection(6));
  run();
  EXPECT_EQ(selections.size(), 1u);
  EXPECT_EQ(count<protocol::server::WindowFit>(client), windowFitsBefore + 2);

  // A failed launch neither ends a fit nor selects.
  ask(client, quick::Launch{"b.desktop"});
  quick->complete(2, QuickReply::failed("Bu uygulama Mac'te bulunamadı."));
  run();
  EXPECT_EQ(selections.size(), 1u);
  EXPECT_EQ(count<protocol::server::WindowFit>(client), windowFitsBefore + 2);
}

TEST_F(QuickCommandsTest, ARemoteInputSwitchedOffWhileACommandRunsDropsItsReplyButFreesTheConnection) {
  auto client = connectClient(pairedDevice());
  const auto dropped = ask(client, quick::Activate{"row"});
  server->setInputAllowed(false);
  run();
  // The executor finishes normally, selection included, but remote input is off by then: neither
  // the reply nor the selection may get through.
  quick->complete(0, QuickReply{}, selection(5));
  run();
  EXPECT_FALSE(replyTo(client, dropped));
  EXPECT_TRUE(selections.empty());

  server->setInputAllowed(true);
  run();
  const auto next = ask(client, quick::Applications{});
  ASSERT_EQ(quick->requests.size(), 2u);
  quick->complete(1, QuickReply{});
  run();
  EXPECT_EQ(replyTo(client, next), QuickReply{}) << "the connection is free for the next command";

  // Switched off after the command was accepted but before it reaches the main thread: it never runs, is
  // never answered, and leaves the connection free.
  const auto late = base::Uuid::random();
  client->receive(c::Quick{late, quick::Applications{}});
  // Runs the server's queue but not the main thread, which leaves the command accepted and still
  // waiting. `ask` would have run both and missed this moment.
  queue->runUntilIdle();
  ASSERT_FALSE(replyTo(client, late)) << "accepted, not refused at once";
  server->setInputAllowed(false);
  run();
  EXPECT_EQ(quick->requests.size(), 2u) << "it ran although remote input was off";
  EXPECT_FALSE(replyTo(client, late));
  server->setInputAllowed(true);
  run();
  ask(client, quick::Applications{});
  // Two requests came before, and the late command added none, so this one is the third. Had the
  // late command kept the connection busy, the count would have stayed at two.
  EXPECT_EQ(quick->requests.size(), 3u);
}

class QuickScreenshotTest : public QuickCommandsTest {
 public:
  // A successful screenshot as the executor returns it: the picture's bytes inside the reply. The
  // server turns them into a file transfer.
  static QuickReply image(base::Bytes bytes) {
    QuickReply r;
    r.image = std::move(bytes);
    return r;
  }
};

TEST_F(QuickScreenshotTest, GoesOutAsAFileFromAPrivateDirectoryThatIsGoneOnceSent) {
  const auto device = pairedDevice();
  connectClient(device);
  auto auxiliary = connectAuxiliary(device);
  const auto id = ask(auxiliary, quick::Screenshot{});
  quick->complete(0, image({0xFF, 0xD8, 0xFF}));
  run();
  // The phone is told that a transfer follows and does not get the bytes in the reply itself: the
  // comparison would fail if `image` were still filled.
  QuickReply onItsWay;
  onItsWay.imageTransfer = true;
  EXPECT_EQ(replies(auxiliary).back().id, id);
  EXPECT_EQ(replies(auxiliary).back().reply, onItsWay);
  ASSERT_EQ(transfers.engines.size(), 1u);
  const auto& engine = transfers.engines[0];
  ASSERT_EQ(engine->sent.size(), 1u);
  const fs::path file = engine->sent[0];
  EXPECT_TRUE(file.filename().string().starts_with("Velorine-") && file.extension() == ".jpg") << file;
  // Leaves 36 characters between the prefix and the four of ".jpg".
  EXPECT_EQ(file.filename().string().size(), std::string("Velorine-").size() + 36 + 4);
  struct stat info {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  // The mask drops the file type bits from the mode; what remains must let the owner in and nobody
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Read before `onSent` is raised below, since that deletes the file.
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(base::Bytes(std::istreambuf_iterator<char>(in), {}), (base::Bytes{0xFF, 0xD8, 0xFF}));

  // The engine's messages reach the phone; its answers reach the engine.
  engine->emit(protocol::TransferOffer{base::Uuid::random(), file.filename().string(), 3});
  run();
  EXPECT_EQ(count<protocol::server::Transfer>(auxiliary), 1u);
  auxiliary->receive(c::Transfer{protocol::TransferAck{base::Uuid::random(), 0}});
  run();
  EXPECT_EQ(engine->handled.size(), 1u);

  // A second screenshot while the first is on its way is dropped with its own reply.
  const auto again = ask(auxiliary, quick::Screenshot{});
  quick->complete(1, image({0xFF, 0xD8}));
  run();
  EXPECT_EQ(replyTo(auxiliary, again), QuickReply::failed(std::string(QuickCommands::kScreenshotInFlightText)));
  EXPECT_EQ(transfers.engines.size(), 1u);

  engine->hooks.onSent(file.filename().string());
  run();
  EXPECT_TRUE(engine->isClosed());
  EXPECT_FALSE(fs::exists(file.parent_path())) << "the private directory is gone with the file";
}

TEST_F(QuickScreenshotTest, AFailedTransferTellsThePhoneAndDeletesTheFile) {
  const auto device = pairedDevice();
  auto auxiliary = connectAuxiliary(device);
  const auto id = ask(auxiliary, quick::Screenshot{});
  quick->complete(0, image({1, 2, 3}));
  run();
  ASSERT_EQ(transfers.engines.size(), 1u);
  const auto& engine = transfers.engines[0];
  // A copy of the path, needed after the transfer has failed to check that the directory is gone.
  const fs::path file = engine->sent.at(0);

  // While remote input is off the engine's messages are dropped, not kept for later.
  server->setInputAllowed(false);
  run();
  engine->emit(protocol::TransferOffer{base::Uuid::random(), "x.jpg", 3});
  run();
  // Switched on again before counting: an offer that had merely been held back would show up now.
  server->setInputAllowed(true);
  run();
  EXPECT_EQ(count<protocol::server::Transfer>(auxiliary), 0u);

  engine->hooks.onError("Aktarım zaman aşımına uğradı.");
  run();
  // The same id is answered a second time: first that the transfer was on its way, now that it
  // failed.
  EXPECT_EQ(replies(auxiliary).back().id, id);
  EXPECT_EQ(replies(auxiliary).back().reply, QuickReply::failed("Aktarım zaman aşımına uğradı."));
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // A connection that ends takes its screenshot with it.
  ask(auxiliary, quick::Screenshot{});
  quick->complete(1, image({1}));
  run();
  ASSERT_EQ(transfers.engines.size(), 2u);
  const fs::path second = transfers.engines[1]->sent.at(0);
  auxiliary->end();
  run();
  EXPECT_TRUE(transfers.engines[1]->isClosed());
  EXPECT_FALSE(fs::exists(second.parent_path()));
}

}  // namespace
}  // namespace velorine::server::testing
