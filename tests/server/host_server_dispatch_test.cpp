/*
 * Feeds single messages into fake connections and compares what the server writes back, so the
 * rules on who may send what are checked from outside. A case connects, notes or clears what setup
 * left behind, delivers its message with receive and calls run so that the queued work happens
 * before anything is read. The large table covers pending, client and auxiliary connections alike.
 * The tests after it go deeper into ping, transfers with input off, dictation and the audio
 * switch.
 */
#include <string>

#include "protocol/message_sender.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using protocol::ConnectionKind;

// Makes a new random id on each call, so two offers never count as the same transfer.
protocol::TransferMessage offer() {
  return protocol::TransferMessage{protocol::TransferOffer{base::Uuid::random(), "a.txt", 3}};
}

// Takes each row through three kinds of connection and compares the kinds of message that came
// back. A message the connection may not send is either ignored, seen as an empty string, or
// answered with an error.
TEST_F(HostServerTest, EachMessageReachesItsHandlerOnlyFromTheConnectionsThatMaySendIt) {
  struct Row {
    const char* name;
    // The three columns below hold message names as sentSince lists them, separated by spaces and
    // in sending order: "status audioState" means two messages, and "" means that nothing came
    // back.
    protocol::ClientMessage message;
    // What comes back from a pending connection, the client and an auxiliary connection.
    const char* pending;
    const char* client;
    const char* auxiliary;
  };
  const Row rows[] = {
      {"ping", c::Ping{1.5}, "pong", "pong", "pong"},
      {"audioEnabled", c::AudioEnabled{true}, "", "status audioState", ""},  // the restart finds no target
      {"dictate", c::Dictate{base::Uuid::random(), "merhaba"}, "", "dictationResult", ""},
      {"hello of another version", c::Hello{7, "iPhone", std::nullopt, std::nullopt}, "error", "error", ""},
      {"pair without code", c::Pair{"iPhone", std::nullopt, std::nullopt}, "error", "error", ""},
      {"shareHello of another version", c::ShareHello{7, "dev-x", base::Bytes(32)}, "error", "error", ""},
      {"audioAck", c::AudioAck{3}, "", "", ""},
      {"viewport", c::Viewport{0, 0, 0.5, 0.5}, "", "", ""},
      {"frameAck", c::FrameAck{9}, "", "", ""},
      {"requestKeyFrame", c::RequestKeyFrame{}, "", "", ""},
      {"key", c::Key{0, true}, "", "", ""},
      {"moveBy", c::MoveBy{1, 1}, "", "", ""},
      {"text", c::Text{"x", true}, "", "", ""},
      {"releaseAll", c::ReleaseAll{}, "", "", ""},
      {"privacy", c::Privacy{true}, "", "privacy", ""},
      {"requestFiles without a chooser", c::RequestFiles{}, "", "transferStatus", ""},
      {"transfer", c::Transfer{offer()}, "", "", ""},
      {"quick", c::Quick{base::Uuid::random(), protocol::QuickCommand{}}, "", "", ""},
      {"unlock", c::Unlock{"parola"}, "", "", ""},
  };
  for (const auto& row : rows) {
    for (const auto kind : {ConnectionKind::pending, ConnectionKind::client, ConnectionKind::auxiliary}) {
      SCOPED_TRACE(::testing::Message() << row.name << " from " << static_cast<int>(kind));
      // gtest calls SetUp once per test, so the loop calls it again to keep one combination from
      // leaning on the state another left.
      SetUp();
      const auto device = pairedDevice();
      Connection connection = kind == ConnectionKind::pending ? connect()
                              : kind == ConnectionKind::client ? connectClient(device)
                                                               : connectAuxiliary(device);
      // Connecting may itself cause input calls and frames. Clearing the one and counting the
      // other leaves what this message alone brought about.
      input->calls.clear();
      const auto before = connection->frames.size();
      connection->receive(row.message);
      run();
      const char* expected = kind == ConnectionKind::pending  ? row.pending
                             : kind == ConnectionKind::client ? row.client
                                                              : row.auxiliary;
      EXPECT_EQ(sentSince(connection, before), expected);
      // Input belongs to the client. Its own calls are not compared here, since rows such as key
      // and moveBy answer with nothing.
      if (kind != ConnectionKind::client) EXPECT_TRUE(input->calls.empty());
    }
  }
}

// The raw JSON goes in and the raw JSON is compared, so a number that came back equal but written
// differently, such as 12.50 for 12.5, would fail.
TEST_F(HostServerTest, PingIsAnsweredWithItsOwnTimeByteForByte) {
  auto connection = connect();
  connection->receiveRaw(base::toBytes(R"({"ping":{"t":12.5}})"));
  run();
  ASSERT_EQ(connection->frames.size(), 2u);
  // The first frame was there before the ping was answered. The five bytes skipped are the frame's
  // header in front of the JSON.
  EXPECT_EQ(base::asText(base::ByteView(connection->frames[1]).subspan(5)), R"({"pong":{"t":12.5}})");
}

// Both connections are refused and then cut, but each is told so in its own words. Losing the
// client is also reported through clientChanges as nullopt.
TEST_F(HostServerTest, TransferWhileInputIsOff) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  auto auxiliary = connectAuxiliary(device);
  server->setInputAllowed(false);
  run();
  client->receive(c::Transfer{offer()});
  auxiliary->receive(c::Transfer{offer()});
  run();
  EXPECT_EQ(errors(client), (std::vector<std::string>{"Mac'te uzaktan kontrol kapalı."}));
  EXPECT_EQ(errors(auxiliary), (std::vector<std::string>{"Aktarım izni kaldırıldı."}));
  // The cut comes with a delay after the error, so the time has to be moved on before cancels is
  // looked at.
  advance(HostServer::kRejectDelay);
  EXPECT_EQ(client->cancels, 1);
  EXPECT_EQ(auxiliary->cancels, 1);
  EXPECT_EQ(clientChanges.back(), std::nullopt);
}

// Two gates stand in the way of the text. With input off or not trusted the sink is never asked;
// past that, the sink is asked for guarded typing and the session decides. The phone gets a result
// with its own id either way.
TEST_F(HostServerTest, DictationIsTypedOnlyWhenInputIsOnTrustedAndTheSessionUnlocked) {
  using control::LockState;
  struct Case {
    bool allowed;
    bool isTrusted;
    bool hasSessionControl;
    control::LockState session;
    bool typed;     // the sink was asked to type
    bool accepted;
  };
  const Case cases[] = {
      {true, true, true, LockState::unlocked, true, true},
      {false, true, true, LockState::unlocked, false, false},
      {true, false, true, LockState::unlocked, false, false},
      {true, true, true, LockState::locked, true, false},   // the guard refuses
      {true, true, true, LockState::unknown, true, false},  // not known to be unlocked: refused as well
      {true, true, false, LockState::unlocked, true, false},  // no session control: never unlocked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.allowed << c.isTrusted << c.hasSessionControl << static_cast<int>(c.session));
    auto s = services();
    // The fake still says unlocked in this row, but the server has no session to ask, so the
    // refusal comes from the missing service alone.
    if (!c.hasSessionControl) s.session = nullptr;
    makeServer(std::move(s));
    trusted = c.isTrusted;
    session->session = c.session;
    auto client = connectClient(pairedDevice());
    server->setInputAllowed(c.allowed);
    run();
    // Drops whatever connecting and switching input caused, so that only the dictation is counted.
    input->calls.clear();
    const auto id = base::Uuid::random();
    client->receive(c::Dictate{id, "Günaydın"});
    run();
    const auto typed = input->callsOf<fakes::FakeInputSink::TypeGuardedText>();
    EXPECT_EQ(typed.size(), c.typed ? 1u : 0u);
    if (!typed.empty()) EXPECT_EQ(typed[0].text, "Günaydın");
    EXPECT_EQ(client->sent<protocol::server::DictationResult>(),
              (std::vector<protocol::server::DictationResult>{{id, c.accepted}}));
  }
}

// All three messages are queued before run. The repeated true still gets its own answer, and each
// answer carries the flag of its own request, not the last one.
TEST_F(HostServerTest, AudioEnabledAnswersEveryTimeWithTheRequestedFlag) {
  auto client = connectClient(pairedDevice());
  for (const bool flag : {true, true, false}) client->receive(c::AudioEnabled{flag});
  run();
  EXPECT_EQ(client->sent<protocol::server::AudioState>(),
            (std::vector<protocol::server::AudioState>{{true, std::nullopt}, {true, std::nullopt}, {false, std::nullopt}}));
}

}  // namespace
}  // namespace velorine::server::testing
