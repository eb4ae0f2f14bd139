/*
 * Exercises the handling of a phone's input messages in a real host server, from the message
 * arriving on a scripted connection to the calls recorded by the fake input sink, the frames sent
 * back and the window selections handed to the host application. Each test starts with a shared
 * target and one connected client. Most messages go through send, which runs the executors until
 * idle; tests about ordering call receive themselves and drive the queues by hand. Table tests
 * call SetUp again to get a new server and client, while the fakes live on, so recorded calls and
 * counts must be cleared or compared with an earlier reading.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using Sink = fakes::FakeInputSink;
using protocol::MouseButton;

// The status text expected word for word when the Accessibility permission is missing: the picture
// arrives, but clicks and typing do not. A change of wording in the server has to be repeated
// here.
constexpr const char* kNotTrusted = "Mac'te Erişilebilirlik izni yok. Görüntü gelir ama tıklama ve yazı gitmez.";

class RemoteInputTest : public HostServerTest {
 public:
  // What the host application was asked to bring onto the workspace display, in order.
  std::vector<control::WorkspaceAppSelection> selections;

  // The shared display spans 0…1440 × 0…900; its dock is the bottom 50 points.
  HostServer::Target target(bool withSelect = true) {
    // The server may still use the returned target long after this call, so selectWindow captures
    // the fixture, whose selections outlive the call, and not a local.
    HostServer::Target t;
    t.bounds = {0, 0, 1440, 900};
    if (withSelect) t.selectWindow = [this](const control::WorkspaceAppSelection& s) { selections.push_back(s); };
    return t;
  }
  // Hides the base's services() and does not override it, since that one is not virtual.
  // HostServerTest::SetUp would therefore build a server without the dock lookup, which is why
  // SetUp below calls makeServer itself.
  HostServer::Services services() {
    auto s = HostServerTest::services();
    // Looks at the height alone: (100, 880) and (1440, 880) both give the application, (100, 500)
    // gives none. A point outside the target's width thus still finds a dock item here, so
    // refusing it is left to the server's check of the bounds.
    s.dockApplicationAtPoint = [](control::Point p) -> std::optional<std::string> {
      if (p.y >= 850) return "org.example.Files";
      return std::nullopt;
    };
    return s;
  }
  // Also called in the middle of table tests to start a row with a new server and client. The
  // calls are cleared last, so that nothing recorded while connecting is mistaken for the effect
  // of a test's message.
  void SetUp() override {
    makeServer(services());
    server->setTarget(target());
    client = connectClient(pairedDevice());
    input->calls.clear();
  }
  // On return every slice of a text, every answer to the phone and every selection posted to the
  // main thread has been carried out. A test that needs to act between those steps must call
  // client->receive and run the queues itself.
  void send(const protocol::ClientMessage& message) {
    client->receive(message);
    run();
  }

  Connection client;
};

// Only a text whose guarded flag is true takes the guarded path; a missing flag and false both
// type plainly. The second value of TypeGuardedText is what the guard answers at that moment, true
// here because the session is unlocked.
TEST_F(RemoteInputTest, EachMessageReachesItsSinkOperation) {
  const protocol::PencilSample pencil{0.5, 0.1, -0.2};
  const protocol::KeyModifiers modifiers{protocol::KeyModifiers::command};
  struct Row {
    protocol::ClientMessage message;
    Sink::Call call;
  };
  const Row rows[] = {
      {c::MoveBy{3.5, -2}, Sink::MoveBy{3.5, -2}},
      {c::MoveTo{0.25, 0.75, pencil}, Sink::MoveTo{0.25, 0.75, pencil}},
      {c::Button{MouseButton::right, true}, Sink::Button{MouseButton::right, true}},
      {c::Click{MouseButton::middle, 2}, Sink::Click{MouseButton::middle, 2}},
      {c::Scroll{-12.5, 40, protocol::ScrollPhase::changed}, Sink::Scroll{-12.5, 40, protocol::ScrollPhase::changed}},
      {c::Key{36, false}, Sink::Key{36, false}},
      {c::Shortcut{8, modifiers}, Sink::Shortcut{8, modifiers}},
      {c::Text{"Grüße", std::nullopt}, Sink::TypeText{"Grüße"}},
      {c::Text{"Grüße", false}, Sink::TypeText{"Grüße"}},
      {c::Text{"Grüße", true}, Sink::TypeGuardedText{"Grüße", true}},
      {c::ReleaseAll{}, Sink::ReleaseAll{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(protocol::caseName(row.message));
    input->calls.clear();
    send(row.message);
    // Comparing the whole list, and not just looking for the call, also shows that the message
    // caused no second operation.
    EXPECT_EQ(input->calls, std::vector<Sink::Call>{row.call});
  }
}

// The two refusals differ on purpose: with the switch off the phone hears nothing, while without
// trust each message gets a status of its own.
TEST_F(RemoteInputTest, SwitchOffPostsAndSendsNothingAndMissingTrustAnswersEveryMessage) {
  server->setInputAllowed(false);
  run();
  input->calls.clear();
  auto before = client->frames.size();
  send(c::Key{0, true});
  send(c::Text{"x", true});
  EXPECT_TRUE(input->calls.empty());
  EXPECT_EQ(client->frames.size(), before) << "not even a status or a cursor";

  server->setInputAllowed(true);
  trusted = false;
  run();
  // Counted only after the run, so that a status caused by turning the switch back on is not taken
  // for an answer to the moves below.
  const auto statuses = count<protocol::server::Status>(client);
  before = client->frames.size();
  // The same message goes out twice to show that an identical status is repeated and not
  // suppressed: two moves, two more frames.
  send(c::MoveBy{1, 1});
  send(c::MoveBy{1, 1});
  EXPECT_TRUE(input->calls.empty());
  EXPECT_EQ(client->frames.size(), before + 2);
  const auto sent = client->sent<protocol::server::Status>();
  ASSERT_EQ(sent.size(), statuses + 2);
  EXPECT_EQ(sent.back(), (protocol::server::Status{false, false, std::string(kNotTrusted)}))
      << "inputAllowed false whatever the switch says";
}

TEST_F(RemoteInputTest, RefusedGuardedTextIsAnsweredAndEndsThere) {
  session->session = control::LockState::locked;
  const auto before = client->frames.size();
  send(c::Text{"parola", true});
  // The sink is still called while the session is locked, with a guard that answers false; the
  // refusal is its result and not a check that skips the call.
  EXPECT_EQ(input->calls, (std::vector<Sink::Call>{Sink::TypeGuardedText{"parola", false}}));
  ASSERT_EQ(client->frames.size(), before + 1) << "no cursor after a refusal";
  EXPECT_EQ(count<protocol::server::GuardedTextRejected>(client), 1u);

  // A refusal half-way through (the session locked while typing) is a refusal all the same.
  session->session = control::LockState::unlocked;
  // The guard now answers true and the sink itself reports failure, which must reach the phone as
  // the same rejection.
  input->typeGuardedTextResult = false;
  send(c::Text{"parola", true});
  EXPECT_EQ(count<protocol::server::GuardedTextRejected>(client), 2u);
  // Unguarded text that cannot be typed completely is not reported.
  input->typeTextResult = false;
  send(c::Text{"parola", false});
  EXPECT_EQ(count<protocol::server::GuardedTextRejected>(client), 2u);
}

// A text longer than the bound is refused with a status text and nothing of it is typed; one at the bound,
// counted in characters and not bytes, is typed.
TEST_F(RemoteInputTest, ATextLongerThanTheBoundIsRefusedWithATextAndNotTyped) {
  constexpr const char* kTooLong = "Metin çok uzun; gönderilmedi.";
  const std::string tooLong(RemoteInput::kMaxTextCharacters + 1, 'a');
  std::string atBound;
  // This letter takes two bytes in UTF-8, so the string has twice as many bytes as the bound
  // allows characters. A limit counted in bytes would refuse it.
  for (std::size_t i = 0; i < RemoteInput::kMaxTextCharacters; ++i) atBound += "ş";
  struct Case {
    const char* name;
    protocol::ClientMessage message;
    bool typed;
  };
  const auto id = base::Uuid::random();
  // Both dictations carry the same id, and the second is expected to be typed and answered with
  // true. A refusal must therefore not be remembered as the final answer for its id.
  const std::vector<Case> cases = {
      {"text", c::Text{tooLong, std::nullopt}, false},
      {"guarded text", c::Text{tooLong, true}, false},
      {"dictation", c::Dictate{id, tooLong}, false},
      {"text at the bound", c::Text{atBound, std::nullopt}, true},
      {"dictation at the bound", c::Dictate{id, atBound}, true},
  };
  // The loop variable shares its name with the namespace alias. A name before :: is looked up
  // among namespaces and types only, so c::Dictate below still means the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input->calls.clear();
    const auto statuses = client->sent<protocol::server::Status>().size();
    const auto results = client->sent<protocol::server::DictationResult>().size();
    send(c.message);
    std::string typed;
    // Joins the pieces of both kinds, because a text at the bound may arrive in several slices and
    // dictation is typed through the guarded operation.
    for (const auto& call : input->calls) {
      if (const auto* t = std::get_if<Sink::TypeText>(&call)) typed += t->text;
      if (const auto* t = std::get_if<Sink::TypeGuardedText>(&call)) typed += t->text;
    }
    EXPECT_EQ(typed, c.typed ? atBound : "");
    const auto status = client->sent<protocol::server::Status>();
    if (c.typed) {
      EXPECT_EQ(status.size(), statuses);
    } else {
      ASSERT_EQ(status.size(), statuses + 1);
      EXPECT_EQ(status.back(), (protocol::server::Status{true, false, std::string(kTooLong)}));
    }
    // A guarded text that is too long gets the status text only; the rejection message is kept for
    // a refusal by the guard or the sink.
    EXPECT_EQ(count<protocol::server::GuardedTextRejected>(client), 0u);
    if (std::holds_alternative<c::Dictate>(c.message)) {
      const auto answers = client->sent<protocol::server::DictationResult>();
      ASSERT_EQ(answers.size(), results + 1);
      EXPECT_EQ(answers.back(), (protocol::server::DictationResult{id, c.typed}));
    }
  }
}

// A long text is typed a slice at a time, each slice a task of its own, so the server queue runs other
// work between them; input that came after the text follows it, in order.
TEST_F(RemoteInputTest, TypingGoesInSlicesBetweenOtherWorkAndLaterInputFollowsIt) {
  std::string text;
  // Three full slices and ten characters more make four slices, the last one short. Line breaks
  // fall inside the slices to show that they do not change where the text is cut.
  for (std::size_t i = 0; i < 3 * RemoteInput::kSliceCharacters + 10; ++i) text += i % 50 == 49 ? '\n' : 'x';
  client->receive(c::Text{text, std::nullopt});
  client->receive(c::Key{36, true});
  client->receive(c::Dictate{base::Uuid::random(), "son"});
  client->receive(c::MoveBy{1, 1});
  // Another task of the server queue, run again and again while typing goes on: it sees every slice
  // typed in a task of its own.
  std::vector<std::size_t> seen;
  // Posts itself again behind whatever is already queued, so it gets a turn between slices. It
  // stops at four slices or 20 turns; without the second limit a text that never finished would
  // keep run() from returning.
  std::function<void()> heartbeat = [&] {
    seen.push_back(input->callsOf<Sink::TypeText>().size());
    if (seen.size() < 20 && seen.back() < 4) queue->post(heartbeat);
  };
  queue->post(heartbeat);
  run();
  std::vector<Sink::Call> expected;
  // Cutting by bytes matches the server's slices only because this text is plain ASCII; substr
  // shortens the last piece to the ten characters left.
  for (std::size_t begin = 0; begin < text.size(); begin += RemoteInput::kSliceCharacters) {
    expected.emplace_back(Sink::TypeText{text.substr(begin, RemoteInput::kSliceCharacters)});
  }
  expected.emplace_back(Sink::Key{36, true});
  expected.emplace_back(Sink::TypeGuardedText{"son", true});
  expected.emplace_back(Sink::MoveBy{1, 1});
  EXPECT_EQ(input->calls, expected);
  // Each count from 1 to 3 must have been seen by the heartbeat. Had the text been typed in a
  // single task, the counts would jump from 0 to 4.
  for (std::size_t slices = 1; slices < 4; ++slices) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), slices), seen.end()) << slices << " slices typed";
  }
}

// The guard is asked for every slice: a session that locks half-way stops the text there, refused, and
// what waited behind it still follows. A client that leaves mid-text stops it and lets go of every key.
TEST_F(RemoteInputTest, ALockHalfWayOrTheClientLeavingStopsTheTextInProgress) {
  const std::string text(3 * RemoteInput::kSliceCharacters, 'p');
  client->receive(c::Text{text, true});
  client->receive(c::Key{36, true});
  // Waits its turn until the first slice is recorded, then locks the session. The second slice is
  // then tried with a guard that answers false, the third is never tried, and the key still
  // follows.
  std::function<void()> lockAfterFirstSlice = [&] {
    if (input->callsOf<Sink::TypeGuardedText>().empty()) return queue->post(lockAfterFirstSlice);
    session->session = control::LockState::locked;
  };
  queue->post(lockAfterFirstSlice);
  run();
  EXPECT_EQ(input->calls, (std::vector<Sink::Call>{Sink::TypeGuardedText{text.substr(0, RemoteInput::kSliceCharacters), true},
                                                   Sink::TypeGuardedText{text.substr(RemoteInput::kSliceCharacters,
                                                                                     RemoteInput::kSliceCharacters),
                                                                         false},
                                                   Sink::Key{36, true}}));
  EXPECT_EQ(count<protocol::server::GuardedTextRejected>(client), 1u);

  session->session = control::LockState::unlocked;
  input->calls.clear();
  client->receive(c::Text{text, std::nullopt});
  client->receive(c::Key{36, false});
  // Ends the connection as soon as one slice is recorded, while the rest of the text and the key
  // up are still waiting.
  std::function<void()> leaveAfterFirstSlice = [&] {
    if (input->callsOf<Sink::TypeText>().empty()) return queue->post(leaveAfterFirstSlice);
    client->end();
  };
  queue->post(leaveAfterFirstSlice);
  run();
  // The slice already on the queue when the phone left still ran; the third did not.
  EXPECT_EQ(input->callsOf<Sink::TypeText>().size(), 2u);
  EXPECT_TRUE(input->callsOf<Sink::Key>().empty()) << "what waited behind the text leaves with the client";
  EXPECT_TRUE(std::holds_alternative<Sink::ReleaseAll>(input->calls.back()));
}

// Every message carried out ends with the pointer's place, when it moved. Typing (a key going down, a
// shortcut, text) also lets one more frame through while two wait for the phone's acknowledgement, so that
// the characters show at once; a key going up does not. A refused guarded text does neither.
TEST_F(RemoteInputTest, CarriedOutMessagesSendThePointerAndTypingLetsTheNextFrameThrough) {
  // cursor says whether one pointer message is expected after the row's message, and noted whether
  // a third picture gets through although two are unacknowledged.
  struct Row {
    const char* name;
    protocol::ClientMessage message;
    bool unlocked;
    bool cursor;
    bool noted;
  };
  const Row rows[] = {
      {"key down", c::Key{0, true}, true, true, true},
      {"key up", c::Key{0, false}, true, true, false},
      {"shortcut", c::Shortcut{9, protocol::KeyModifiers{protocol::KeyModifiers::command}}, true, true, true},
      {"text", c::Text{"a", std::nullopt}, true, true, true},
      {"guarded text, unlocked", c::Text{"a", true}, true, true, true},
      {"guarded text, locked", c::Text{"a", true}, false, false, false},
      {"move", c::MoveBy{1, 1}, true, true, false},
      {"click", c::Click{MouseButton::left, 1}, true, true, false},
      {"releaseAll", c::ReleaseAll{}, true, true, false},
  };
  const auto videoFrames = [](const Connection& connection) {
    return std::count_if(connection->frames.begin(), connection->frames.end(), [](const base::Bytes& frame) {
      return frame.at(4) == static_cast<std::uint8_t>(protocol::FrameKind::video);
    });
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set before SetUp, so that the move to (720, 450) further down is a real change for the new
    // client. The pointer is sent only when it moved, and the fake still holds the previous row's
    // place.
    cursor->pointer = control::Point{100, 100};  // where the new client's pointer starts
    SetUp();
    auto shared = target();
    shared.source = streaming::DisplaySource{{1, 1440, 900}, 1.0};
    server->setTarget(shared);
    run();
    displayCaptures.back()->completeStart(std::nullopt);
    run();
    // Hands over the picture in a task of the capture queue, the one the streamer was given. The
    // output is held weakly, so a streamer that is gone simply gets nothing.
    const auto deliverPicture = [this] {
      capture->post([output = displayCaptures.back()->output] {
        if (auto out = output.lock()) {
          out->captureDidOutputScreen({streaming::FrameStatus::complete, streaming::PixelBuffer::allocate(16, 16), 1.0});
        }
      });
      run();
    };
    // The phone never acknowledges in this test, so these two pictures use up what may be under
    // way. The third, sent after the row's message, arrives only if that message let it through.
    deliverPicture();
    deliverPicture();
    ASSERT_EQ(videoFrames(client), 2) << "two frames wait for the phone";
    session->session = row.unlocked ? control::LockState::unlocked : control::LockState::locked;
    cursor->pointer = control::Point{720, 450};
    const auto cursors = count<protocol::server::Cursor>(client);

    send(row.message);
    EXPECT_EQ(count<protocol::server::Cursor>(client), cursors + (row.cursor ? 1 : 0));
    deliverPicture();
    EXPECT_EQ(videoFrames(client), row.noted ? 3 : 2);
  }
}

// The first two are beyond the 32-bit integer range, one on each axis and one of them negative,
// and a single bad axis drops the whole message. The last rounds to 2147483647, the largest such
// integer, and is passed on unrounded.
TEST_F(RemoteInputTest, ScrollsOfNoMeaningfulSizeAreDropped) {
  send(c::Scroll{1e300, 0, protocol::ScrollPhase::began});
  send(c::Scroll{0, -3e9, protocol::ScrollPhase::changed});
  EXPECT_TRUE(input->calls.empty());
  send(c::Scroll{0, 2147483647.4, protocol::ScrollPhase::ended});
  EXPECT_EQ(input->calls, (std::vector<Sink::Call>{Sink::Scroll{0, 2147483647.4, protocol::ScrollPhase::ended}}));
}

TEST_F(RemoteInputTest, DockPressSelectsOnlyAReleaseOnTheSameSpotWithoutModifiers) {
  const control::WorkspaceAppSelection files{control::WorkspaceAppSelection::Dock{"org.example.Files"}};
  struct Row {
    const char* name;
    std::function<void(RemoteInputTest&)> act;
    bool selects;
  };
  // Only places the fake's pointer; the server is told nothing until the next message comes in.
  const auto at = [](double x, double y) { return [=](RemoteInputTest& t) { t.input->pointer = {x, y}; }; };
  const auto press = [](RemoteInputTest& t) { t.send(c::Button{MouseButton::left, true}); };
  const auto release = [](RemoteInputTest& t) { t.send(c::Button{MouseButton::left, false}); };
  // The phone's small moves: the pointer goes where the test puts it, then a move message comes in.
  const auto moveTo = [](double x, double y) {
    return [=](RemoteInputTest& t) {
      t.input->pointer = {x, y};
      t.send(c::MoveBy{0, 0});
    };
  };
  const auto steps = [](std::vector<std::function<void(RemoteInputTest&)>> all) {
    // Copies the list, because the returned function runs long after the parameter is gone.
    return [all](RemoteInputTest& t) {
      for (const auto& step : all) step(t);
    };
  };
  // Distance is measured from the place of the press: 884 and 876 are 8 points apart but each 4
  // from 880, so the press survives. At 104.1 it is 4.1 away, which spoils the press for good,
  // even when the pointer comes back. The right edge, 1440, no longer belongs to the target.
  const Row rows[] = {
      {"moves of at most 4 points", steps({at(100, 880), press, moveTo(100, 884), moveTo(100, 876), release}),
       true},
      {"a drag beyond 4 points and back", steps({at(100, 880), press, moveTo(104.1, 880), moveTo(100, 880), release}),
       false},
      {"shift held from a key message",
       steps({[](RemoteInputTest& t) { t.input->modifiers.insert(control::ModifierFlags::shift); }, at(100, 880), press,
              release}),
       false},
      {"shift pressed during the press",
       steps({at(100, 880), press, [](RemoteInputTest& t) { t.input->modifiers.insert(control::ModifierFlags::shift); },
              moveTo(100, 880), [](RemoteInputTest& t) { t.input->modifiers = {}; }, release}),
       false},
      {"on the right edge of the target", steps({at(1440, 880), press, release}), false},
      {"not on a dock item", steps({at(100, 500), press, release}), false},
      {"releaseAll before the release", steps({at(100, 880), press, [](RemoteInputTest& t) { t.send(c::ReleaseAll{}); },
                                               release}),
       false},
      {"left click", steps({at(100, 880), [](RemoteInputTest& t) { t.send(c::Click{MouseButton::left, 1}); }}), true},
      {"right click", steps({at(100, 880), [](RemoteInputTest& t) { t.send(c::Click{MouseButton::right, 1}); }}), false},
      {"right button", steps({at(100, 880), [](RemoteInputTest& t) { t.send(c::Button{MouseButton::right, true}); },
                              [](RemoteInputTest& t) { t.send(c::Button{MouseButton::right, false}); }}),
       false},
      {"a target without selectWindow",
       steps({[](RemoteInputTest& t) {
                t.server->setTarget(t.target(false));
                t.run();
              },
              at(100, 880), press, release}),
       false},
      {"a second press replaces the first", steps({at(100, 880), press, at(600, 500), press, release}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    selections.clear();
    row.act(*this);
    EXPECT_EQ(selections, row.selects ? std::vector{files} : std::vector<control::WorkspaceAppSelection>{});
    // Selecting a window comes on top of the ordinary press and never replaces it, so a button or
    // click must be recorded whether or not the row selects.
    EXPECT_FALSE(input->callsOf<Sink::Button>().empty() && input->callsOf<Sink::Click>().empty())
        << "the press reaches the desktop in every case";
  }
}

// The press keeps the target it was made on. Although the target is replaced before the release,
// the selection goes to the first one's selectWindow and the new one hears nothing.
TEST_F(RemoteInputTest, DockSelectionUsesTheTargetOfThePressAndRunsOnTheMainThread) {
  input->pointer = {100, 880};
  send(c::Button{MouseButton::left, true});
  std::vector<control::WorkspaceAppSelection> later;
  auto changed = target();
  changed.selectWindow = [&](const control::WorkspaceAppSelection& s) { later.push_back(s); };
  server->setTarget(changed);
  run();
  client->receive(c::Button{MouseButton::left, false});
  // Runs the server queue alone and leaves the main thread's work waiting, which send would have
  // carried out at once; this is what makes the two threads distinguishable.
  queue->runUntilIdle();
  EXPECT_TRUE(selections.empty()) << "not on the server queue";
  main->runUntilIdle();
  EXPECT_EQ(selections.size(), 1u);
  EXPECT_TRUE(later.empty());
}

// In both cases the release arrives with the pointer still on the dock item where the press was
// made, so only the forgotten press can explain that nothing is selected.
TEST_F(RemoteInputTest, SwitchOffAndClientDropForgetThePendingPress) {
  for (const bool dropClient : {false, true}) {
    SCOPED_TRACE(dropClient ? "client dropped" : "switch off");
    SetUp();
    selections.clear();
    input->pointer = {100, 880};
    send(c::Button{MouseButton::left, true});
    if (dropClient) {
      client->end();
      run();
      // A different device connects, and its release must not complete the press that the previous
      // client left behind.
      client = connectClient(pairedDevice("iPad"));
    } else {
      server->setInputAllowed(false);
      run();
      // The switch is turned on again so that the release is really handled; with it off, the
      // release would be ignored and the test would show nothing.
      server->setInputAllowed(true);
      run();
    }
    send(c::Button{MouseButton::left, false});
    EXPECT_TRUE(selections.empty());
  }
}

}  // namespace
}  // namespace velorine::server::testing
