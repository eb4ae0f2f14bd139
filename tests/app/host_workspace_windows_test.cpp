// Windows and the workspace display: "workspaceWindows" with its checks, the restore of moved windows and
// the phone's unasked status after it, the application window a dock press brings over, and the windows
// put back when the workspace display or the application ends.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/host_model.h"
#include "app/host_model_fixture.h"

namespace velorine::app {
namespace {

using protocol::QuickReply;
using protocol::QuickStatusCode;
using testing::display;

// Drives a HostModel built on scripted parts. A test sends a command, reads from windows what the
// arranger was asked and from virtualDisplays what was made, then feeds the arranger's answer by
// hand and calls run() to let the model react. Until that answer is fed the operation stays in
// flight, which is how a test can change the lock, the permission or the workspace in the middle
// of it. Calls that change the model and answers of the arranger go through onMain.
class HostWorkspaceWindowsTest : public testing::HostModelFixture {
 public:
  // Holds what the model sent to the phone; unasked() picks the status messages out of it.
  std::shared_ptr<server::testing::ScriptedPeerConnection> phone;
  // The default check of command() and commandLater() reads this each time the model asks, not
  // when the command is sent. Clearing it later therefore also changes the answer for a workspace
  // that this phone made earlier.
  bool phoneMayAct = true;

  void SetUp() override {
    HostModelFixture::SetUp();
    // A phone is connected to hear the unasked replies; the capture of what it is shown starts and never
    // answers, so no capture failure ends the workspace display under the test.
    onMain([&] {
      auto s = services();
      s.server.makeStreamer = [this](const streaming::ScreenStreamer::Config& config,
                                     streaming::ScreenStreamer::Callbacks callbacks) {
        // The streamer is put on the fixture's queue rather than on one of its own.
        streaming::ScreenStreamer::Environment environment;
        environment.queue = queue;
        return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
      };
      s.server.startCapture = [](const std::shared_ptr<streaming::ScreenStreamer>&, streaming::CaptureSource,
                                 streaming::ScreenStreamer::StartCompletion) {};
      model = HostModel::create(std::move(s));
      // Added before the displays are answered and sharing starts, so notices from those steps are
      // recorded as well.
      model->addObserver([this](HostModel::Field field) { notices.push_back(field); });
    });
    // The model gets its displays first, then shares, and the phone connects last, to a host that
    // is already sharing.
    answerDisplays(desktop());
    onMain([&] { model->startSharing(); });
    run();
    phone = connectClient(pairPhone("Ayşe"));
  }

  // Returns the reply if it has come by the end of run(), otherwise nullopt. The callback writes
  // into a local variable, so this is for commands answered at once; one that waits for the
  // arranger or for a display list needs commandLater, whose slot outlives the call.
  std::optional<QuickReply> command(protocol::QuickCommand asked, std::function<bool()> current = {}) {
    if (!current) current = [this] { return phoneMayAct; };
    std::optional<QuickReply> reply;
    onMain([&] {
      model->handleWorkspaceCommand(asked, current, [&reply](QuickReply answer) { reply = std::move(answer); });
    });
    run();
    return reply;
  }
  // The same, for a reply that comes once the arranger answered: it lands in `reply`.
  void commandLater(protocol::QuickCommand asked, std::shared_ptr<std::optional<QuickReply>> reply) {
    // The callback holds its own copy of the shared pointer, so a reply may arrive many steps
    // later, even while the model is being destroyed.
    onMain([&] {
      model->handleWorkspaceCommand(asked, [this] { return phoneMayAct; },
                                    [reply](QuickReply answer) { *reply = std::move(answer); });
    });
    run();
  }
  // A workspace display at a preset, shared; its id.
  std::uint32_t presetWorkspace() {
    // Sharing takes two steps. The command makes a virtual display, whose id is known from then
    // on, and the model selects that display and replies once a display list containing the id is
    // answered.
    const auto reply = std::make_shared<std::optional<QuickReply>>();
    commandLater(protocol::quick::Workspace{protocol::WorkspacePreset::balanced, std::nullopt}, reply);
    const auto id = virtualDisplays->made.back()->id;
    answerDisplays(withWorkspace(id, 1280, 800));
    EXPECT_TRUE(*reply && !(*reply)->statusCode) << (*reply ? (*reply)->statusCode.value_or("") : "no reply");
    EXPECT_EQ(model->selectedDisplayID(), id);
    EXPECT_TRUE(model->workspace().screen());
    return id;
  }
  // Points and pixels agree with the native scale of 3: 393 x 3 = 1179 and 852 x 3 = 2556.
  static protocol::DeviceWorkspaceGeometry phoneGeometry() {
    protocol::DeviceWorkspaceGeometry phone;
    phone.width = 393;
    phone.height = 852;
    phone.pixelWidth = 1179;
    phone.pixelHeight = 2556;
    phone.nativeScale = 3;
    phone.scale = protocol::DeviceWorkspaceScale::larger;
    phone.refreshRate = 60;
    return phone;
  }
  // A workspace display fitted to the phone, shared; its id.
  std::uint32_t phoneWorkspace() {
    const auto reply = std::make_shared<std::optional<QuickReply>>();
    commandLater(protocol::quick::FitDevice{phoneGeometry()}, reply);
    const auto id = virtualDisplays->made.back()->id;
    // The listed size keeps the shape of the phone: 560 x 852 / 393 is about 1214.
    answerDisplays(withWorkspace(id, 560, 1214));
    EXPECT_TRUE(*reply);
    return id;
  }

  // Collects every status since the phone connected, those from setting up a workspace included.
  // Tests therefore compare the size before and after a step instead of expecting an absolute
  // number.
  std::vector<QuickReply> unasked() const {
    std::vector<QuickReply> replies;
    for (const auto& quick : phone->sent<protocol::server::Quick>()) replies.push_back(quick.reply);
    return replies;
  }
  // Wrapped in an optional to compare directly with QuickReply::statusCode, where nullopt means
  // that nothing was refused.
  static std::optional<std::string> code(QuickStatusCode value) { return std::string(protocol::quickStatusCodeText(value)); }
  // Windows differ in nothing but their id, so comparing two lists checks which windows were
  // passed on and in what order.
  static workspace::DesktopWindow window(workspace::WindowID id) { return {4242, id, {100, 100, 640, 480}, "Notes"}; }
};

TEST_F(HostWorkspaceWindowsTest, RestoringWithNothingMovedSendsTheStatusThenAnswersPlainly) {
  const auto reply = std::make_shared<std::optional<QuickReply>>();
  const auto before = unasked().size();
  // The flag false asks for the restore; true asks for the move onto the workspace display.
  commandLater(protocol::quick::WorkspaceWindows{false}, reply);
  ASSERT_EQ(windows->restores.size(), 1u);
  EXPECT_EQ(windows->restores[0].excluding, std::nullopt) << "no workspace display to leave out";
  EXPECT_FALSE(*reply) << "answered once the windows are back";

  // The argument is the number of windows still away. The reply, the unasked status and the notice
  // all wait for this answer.
  onMain([&] { windows->finishRestore(0); });
  run();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, std::nullopt);
  EXPECT_EQ((*reply)->remainingWindowCount, std::nullopt);
  const auto sent = unasked();
  ASSERT_EQ(sent.size(), before + 1) << "one unasked status";
  EXPECT_EQ(sent.back().workspace->movedWindows, 0);
  EXPECT_EQ(sent.back().statusCode, std::nullopt);
  EXPECT_EQ(noticesOf(HostModel::Field::movedWindowCount), 1u);
}

TEST_F(HostWorkspaceWindowsTest, ARestoreThatLeavesWindowsAwayAnswersPendingWithTheirNumber) {
  const auto reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::WorkspaceWindows{false}, reply);
  // Two windows stay away, and the same 2 has to reach the reply, the model's count and the status
  // sent to the phone.
  onMain([&] { windows->finishRestore(2); });
  run();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, code(QuickStatusCode::workspaceRestorePending));
  EXPECT_EQ((*reply)->remainingWindowCount, 2);
  EXPECT_EQ(model->movedWindowCount(), 2);
  EXPECT_EQ(unasked().back().workspace->movedWindows, 2);
}

TEST_F(HostWorkspaceWindowsTest, ChecksComeInOrderWithTheirCodes) {
  // With a shared workspace display in place, a refused move below comes from the check under test
  // and not from a missing display.
  presetWorkspace();
  struct Row {
    const char* what;
    bool move;
    // A plain function pointer is enough because the lambdas in the table capture nothing and get
    // the fixture as their argument.
    void (*arrange)(HostWorkspaceWindowsTest&);
    std::optional<std::string> code;
  };
  // The move flag also shows how far a check reaches: input, the connection's permission and the
  // lock refuse even a restore, while the workspace permission and the trust are tried with a
  // move.
  const Row rows[] = {
      {"remote input off", false, [](auto& t) { t.onMain([&] { t.model->setInputAllowed(false); }); },
       code(QuickStatusCode::remoteInputDisabled)},
      {"the workspace not allowed", true, [](auto& t) { t.onMain([&] { t.model->setWorkspaceAllowed(false); }); },
       code(QuickStatusCode::remoteInputDisabled)},
      {"the connection may not act, even while locked", false,
       [](auto& t) {
         // Two conditions fail at once here. The expected code is that of the connection, which
         // proves that it is checked before the lock; the other order would give
         // workspaceAccessibilityRequired.
         t.phoneMayAct = false;
         t.session->locked = true;
       },
       code(QuickStatusCode::remoteInputDisabled)},
      {"the screen locked", false, [](auto& t) { t.session->locked = true; },
       code(QuickStatusCode::workspaceAccessibilityRequired)},
      {"not trusted to move windows", true, [](auto& t) { t.trusted = false; },
       code(QuickStatusCode::workspaceAccessibilityRequired)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.arrange(*this);
    // Making the workspace display may already have logged calls, so the log is compared with its
    // length at this point.
    const auto calls = windows->calls.size();
    const auto reply = command(protocol::quick::WorkspaceWindows{row.move});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->statusCode, row.code);
    EXPECT_TRUE(reply->workspace) << "every reply carries the workspace state";
    EXPECT_EQ(windows->calls.size(), calls) << "the arranger is not asked";
    // Every condition is put back after each row, otherwise an earlier refusal would hide the one
    // the next row is about.
    phoneMayAct = true;
    session->locked = false;
    trusted = true;
    onMain([&] {
      model->setInputAllowed(true);
      model->setWorkspaceAllowed(true);
    });
    run();
  }
}

TEST_F(HostWorkspaceWindowsTest, MovingNeedsTheSharedWorkspaceDisplayOfThisPhone) {
  // No workspace display at all.
  EXPECT_EQ(command(protocol::quick::WorkspaceWindows{true})->statusCode, code(QuickStatusCode::workspaceInactive));

  // One of this phone that is not shared yet: it waits to be listed, and the main display is still shared.
  const auto waiting = std::make_shared<std::optional<QuickReply>>();
  // The display is made but no list has named it yet, so the command stays open and the main
  // display stays selected.
  commandLater(protocol::quick::Workspace{protocol::WorkspacePreset::balanced, std::nullopt}, waiting);
  ASSERT_TRUE(model->workspace().screen());
  ASSERT_EQ(model->selectedDisplayID(), kMain);
  // The move does not queue behind the pending start: it is refused within this one call, and the
  // arranger is not asked for a list.
  const auto notShared = command(protocol::quick::WorkspaceWindows{true});
  ASSERT_TRUE(notShared) << "answered at once";
  EXPECT_EQ(notShared->statusCode, code(QuickStatusCode::workspaceInactive));
  EXPECT_TRUE(windows->listings.empty());
  // The list now names the new display, which completes the start that was left waiting above.
  answerDisplays(withWorkspace(virtualDisplays->made.back()->id, 1280, 800));
  ASSERT_TRUE(*waiting);
  EXPECT_FALSE((*waiting)->statusCode);
  EXPECT_EQ(model->selectedDisplayID(), virtualDisplays->made.back()->id);

  // One made by a phone connection that is gone, asked by another.
  phoneMayAct = false;
  // The workspace was made with the check that reads phoneMayAct, so clearing that flag makes its
  // maker look gone. The asker brings a check that says yes, which leaves the ownership of the
  // display as the reason for the refusal.
  const auto other = command(protocol::quick::WorkspaceWindows{true}, [] { return true; });
  EXPECT_EQ(other->statusCode, code(QuickStatusCode::workspaceInactive));
  EXPECT_TRUE(windows->listings.empty());
}

TEST_F(HostWorkspaceWindowsTest, MovingListsTheDesktopAndMovesItOntoTheWorkspaceDisplay) {
  const auto id = presetWorkspace();
  auto reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::WorkspaceWindows{true}, reply);
  ASSERT_EQ(windows->listings.size(), 1u);
  // A move has two stages: the arranger first lists the desktop's windows, and that list is then
  // handed back to it together with the target display and a check it can ask while moving.
  onMain([&] { windows->answerListing(std::vector{window(31), window(32)}); });
  run();
  ASSERT_EQ(windows->desktopMoves.size(), 1u);
  EXPECT_EQ(windows->desktopMoves[0].displayID, id);
  EXPECT_EQ(windows->desktopMoves[0].windows, (std::vector{window(31), window(32)}));
  EXPECT_TRUE(windows->desktopMoves[0].stillAllowed());
  // Two windows were moved, and this number becomes the model's count as well as the one in the
  // reply.
  onMain([&] { windows->finishDesktopMove(2); });
  run();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, std::nullopt);
  EXPECT_EQ((*reply)->workspace->movedWindows, 2);
  EXPECT_EQ(model->movedWindowCount(), 2);

  // Nothing that could be moved.
  reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::WorkspaceWindows{true}, reply);
  // An empty list is still handed to the mover. The refusal comes from its result of 0, and the
  // count is replaced rather than added to, so it falls from 2 to 0.
  onMain([&] { windows->answerListing(std::vector<workspace::DesktopWindow>{}); });
  run();
  onMain([&] { windows->finishDesktopMove(0); });
  run();
  EXPECT_EQ((*reply)->statusCode, code(QuickStatusCode::workspaceNoMovableWindows));
  EXPECT_EQ(model->movedWindowCount(), 0);

  // A list that could not be read.
  reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::WorkspaceWindows{true}, reply);
  // nullopt means that reading failed, which gets a code of its own and, unlike an empty list,
  // ends the command before any move is asked for.
  onMain([&] { windows->answerListing(std::nullopt); });
  run();
  EXPECT_EQ((*reply)->statusCode, code(QuickStatusCode::workspaceWindowsUnavailable));
  EXPECT_TRUE(windows->desktopMoves.empty());
}

TEST_F(HostWorkspaceWindowsTest, AMoveStopsWhenTheWorkspaceChangesUnderIt) {
  presetWorkspace();
  // Changed while the list was read: nothing is moved, and nothing refused.
  auto reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::WorkspaceWindows{true}, reply);
  // The lock comes after the command passed its checks but before the list arrives, so the model
  // has to check again at that point. It then drops the move and replies without a code.
  session->locked = true;
  onMain([&] { windows->answerListing(std::vector{window(31)}); });
  run();
  EXPECT_TRUE(windows->desktopMoves.empty());
  EXPECT_EQ((*reply)->statusCode, std::nullopt);
  session->locked = false;

  // Re-activated during the move: its next question answers no.
  commandLater(protocol::quick::WorkspaceWindows{true}, std::make_shared<std::optional<QuickReply>>());
  onMain([&] { windows->answerListing(std::vector{window(31)}); });
  run();
  ASSERT_EQ(windows->desktopMoves.size(), 1u);
  // Copied out so that it can be asked again after the next command, whatever happens to the
  // recorded move.
  const auto stillAllowed = windows->desktopMoves[0].stillAllowed;
  EXPECT_TRUE(stillAllowed());
  // phoneMayAct is still true, so the check turns to no because the workspace was activated anew,
  // not because the phone lost its permission.
  commandLater(protocol::quick::Workspace{protocol::WorkspacePreset::moreSpace, std::nullopt},
               std::make_shared<std::optional<QuickReply>>());
  EXPECT_FALSE(stillAllowed());
}

TEST_F(HostWorkspaceWindowsTest, ADockPressBringsTheWindowOverOnlyForThePhoneFittedDisplayThatAsked) {
  const control::WorkspaceAppSelection selection{control::WorkspaceAppSelection::Dock{"org.example.Notes.desktop"}};
  presetWorkspace();
  // An empty selectWindow is how the target shows that dock presses bring no window over.
  EXPECT_FALSE(model->server().target()->selectWindow) << "a preset display does not take windows by itself";

  const auto id = phoneWorkspace();
  // A copy of the target, which keeps the callback of this phone-fitted display usable after the
  // display is re-made further down.
  const auto target = model->server().target().value();
  ASSERT_TRUE(target.selectWindow);
  struct Row {
    const char* what;
    std::optional<QuickStatusCode> code;
    int count;
    bool sent;
  };
  // The rows build on each other, so their order matters. The count goes 0, 0, 1, 1, 1 from the
  // start, and a status is sent when the count changes or a code is given: the third row repeats 1
  // without a code and stays silent, the fourth repeats 1 with a code and is sent.
  const Row rows[] = {
      {"nothing changed", std::nullopt, 0, false},
      {"a window came over", std::nullopt, 1, true},
      {"the same count again", std::nullopt, 1, false},
      {"the application did not answer", QuickStatusCode::workspaceNoMovableWindows, 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    onMain([&] { target.selectWindow(selection); });
    // Finishing a move takes it off the list, so each round finds exactly its own request at index
    // 0.
    ASSERT_EQ(windows->selectedMoves.size(), 1u);
    EXPECT_EQ(windows->selectedMoves[0].displayID, id);
    EXPECT_EQ(windows->selectedMoves[0].selection, selection);
    EXPECT_TRUE(windows->selectedMoves[0].stillAllowed());
    const auto before = unasked().size();
    onMain([&] { windows->finishSelectedMove(row.code, row.count); });
    run();
    ASSERT_EQ(unasked().size(), before + (row.sent ? 1 : 0));
    if (row.sent) {
      EXPECT_EQ(unasked().back().statusCode, row.code ? code(*row.code) : std::nullopt);
      EXPECT_EQ(unasked().back().workspace->movedWindows, row.count);
    }
    EXPECT_EQ(model->movedWindowCount(), row.count);
  }

  // The display re-made at a preset: the move in flight stops and leaves no trace.
  onMain([&] { target.selectWindow(selection); });
  presetWorkspace();
  // The old request is still first in the list, but it belonged to the phone-fitted workspace that
  // the preset has replaced.
  EXPECT_FALSE(windows->selectedMoves[0].stillAllowed());
  const auto before = unasked().size();
  // A late result with both a code and a new count would normally send a status. It is dropped, so
  // the count keeps the 1 of the last row instead of becoming 3.
  onMain([&] { windows->finishSelectedMove(QuickStatusCode::workspaceNoMovableWindows, 3); });
  run();
  EXPECT_EQ(unasked().size(), before);
  EXPECT_EQ(model->movedWindowCount(), 1);
}

TEST_F(HostWorkspaceWindowsTest, EndingTheWorkspaceSendsItsWindowsHome) {
  const auto id = presetWorkspace();
  // Forgets the calls made while the display was set up, so the exact sequence below belongs to
  // the ending alone.
  windows->calls.clear();
  onMain([&] { model->endWorkspace(false); });
  run();
  ASSERT_EQ(windows->restores.size(), 1u);
  EXPECT_EQ(windows->restores[0].excluding, id) << "asked while the display still existed";
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"restoreFitted", "restoreFitted", "restoreMoved"}))
      << "the window fitted to the phone goes back, once without reselection and once as the shared display";
  onMain([&] { windows->finishRestore(0); });
  run();
  EXPECT_EQ(model->movedWindowCount(), 0);
}

// Taking the display away moves whatever is still on it, as the window manager does with a shrinking screen:
// were the windows on their way home still there, two movers would race and either could win.
TEST_F(HostWorkspaceWindowsTest, AnEndedWorkspaceDisplayStaysOnTheDesktopUntilItsWindowsAreHome) {
  const auto id = presetWorkspace();
  // The record stays readable after the display is taken away; alive tells whether it still
  // stands.
  const auto& ended = *virtualDisplays->made.back();
  // Pretends that one window was moved earlier, so there is something to bring home.
  windows->moved = 1;
  const auto before = unasked().size();
  const auto reply = std::make_shared<std::optional<QuickReply>>();
  // A Workspace command without a preset switches the workspace off.
  commandLater(protocol::quick::Workspace{}, reply);
  ASSERT_EQ(windows->restores.size(), 1u);
  EXPECT_EQ(windows->restores[0].excluding, id);

  // The phone learns at once that the workspace is over and what it is shown instead.
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, std::nullopt);
  const auto told = unasked();
  // One status goes out at the end of the workspace, before the windows are home, and a second one
  // follows the restore with the final count.
  ASSERT_EQ(told.size(), before + 1);
  ASSERT_TRUE(told.back().displays);
  for (const auto& shown : *told.back().displays) EXPECT_NE(shown.id, id);
  EXPECT_EQ(model->selectedDisplayID(), kMain);
  EXPECT_FALSE(model->workspace().screen());
  EXPECT_TRUE(ended.alive) << "the display went while its windows were on their way home";

  // The restore's answer is what lets the display go.
  onMain([&] { windows->finishRestore(0); });
  run();
  EXPECT_FALSE(ended.alive);
  ASSERT_EQ(unasked().size(), before + 2);
  EXPECT_EQ(unasked().back().workspace->movedWindows, 0);
}

TEST_F(HostWorkspaceWindowsTest, TheEndedDisplayIsNotListedAgainWhileItWaitsForItsWindows) {
  const auto id = presetWorkspace();
  onMain([&] { model->endWorkspace(true); });
  run();
  onMain([&] { model->refreshDisplays(); });
  // The system still lists the ended display. The model has to leave it out, which keeps the
  // desktop's own two displays.
  answerDisplays(withWorkspace(id, 1280, 800));
  EXPECT_EQ(model->displays().size(), 2u) << "the display that is going was offered again";
  EXPECT_EQ(model->selectedDisplayID(), kMain);

  // A list read while it still stood and answered once it is gone changes nothing either.
  onMain([&] { model->refreshDisplays(); });
  // Lets the refresh go out before the restore finishes, so that the list answered below is an old
  // one.
  run();
  onMain([&] { windows->finishRestore(0); });
  run();
  answerDisplays(withWorkspace(id, 1280, 800));
  EXPECT_EQ(model->displays().size(), 2u);
  EXPECT_EQ(model->selectedDisplayID(), kMain);
}

TEST_F(HostWorkspaceWindowsTest, AStartWhileTheEndedDisplayWaitsForItsWindowsMakesTheNewOneAfterwards) {
  const auto id = presetWorkspace();
  std::optional<QuickReply> off;
  onMain([&] { model->handleWorkspaceCommand(protocol::quick::Workspace{}, [] { return true; },
                                             [&off](QuickReply answer) { off = std::move(answer); }); });
  run();
  ASSERT_TRUE(off);

  const auto reply = std::make_shared<std::optional<QuickReply>>();
  // The new start is accepted but held back: no reply and no second display until the old one is
  // gone.
  commandLater(protocol::quick::FitDevice{phoneGeometry()}, reply);
  EXPECT_FALSE(*reply);
  ASSERT_EQ(virtualDisplays->made.size(), 1u) << "a display was made beside the one still going";
  EXPECT_TRUE(virtualDisplays->made[0]->alive);

  // One answer sets off the whole chain: the old display goes, then the waiting start makes its
  // own, which in turn needs a display list before the phone gets its reply.
  onMain([&] { windows->finishRestore(0); });
  run();
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  ASSERT_EQ(virtualDisplays->made.size(), 2u);
  const auto next = virtualDisplays->made[1]->id;
  answerDisplays(withWorkspace(next, 560, 1214));
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, std::nullopt) << (*reply)->statusCode.value_or("");
  EXPECT_EQ(model->selectedDisplayID(), next);
  EXPECT_NE(next, id);
}

TEST_F(HostWorkspaceWindowsTest, AStartWaitingForTheEndedDisplayIsAnsweredWhenTheHostStops) {
  presetWorkspace();
  onMain([&] { model->endWorkspace(true); });
  run();
  const auto reply = std::make_shared<std::optional<QuickReply>>();
  commandLater(protocol::quick::Workspace{protocol::WorkspacePreset::moreSpace, std::nullopt}, reply);
  ASSERT_FALSE(*reply);
  // The restore is left unfinished on purpose. Destroying the model must still answer the waiting
  // start, take the old display away and make no new one.
  onMain([&] { model.reset(); });
  run();
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->statusCode, code(QuickStatusCode::hostStopping));
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  EXPECT_EQ(virtualDisplays->made.size(), 1u);
}

TEST_F(HostWorkspaceWindowsTest, QuittingPutsMovedWindowsBackAndWaitsForTheWindowWork) {
  windows->moved = 2;  // moved onto a workspace display that is gone
  onMain([&] { model->applicationWillTerminate(); });
  run();
  ASSERT_EQ(windows->restores.size(), 1u);
  EXPECT_EQ(windows->restores[0].excluding, std::nullopt);
  // Queued restores would be lost if the program ended before this wait, so it has to come after
  // them.
  EXPECT_EQ(windows->calls.back(), "finish") << "the queued window work is waited for last";
  EXPECT_FALSE(model->sharing());
}

TEST_F(HostWorkspaceWindowsTest, QuittingWithAWorkspaceDisplayRestoresOnceThroughItsEnd) {
  presetWorkspace();
  const auto& shown = *virtualDisplays->made.back();
  bool standingWhileWaited = false;
  // Samples the display at the moment the model waits for the window work. Looking after
  // termination would not do, as the display is gone by then in either order.
  windows->whenFinishing = [&] { standingWhileWaited = shown.alive; };
  onMain([&] { model->applicationWillTerminate(); });
  run();
  // Ending the workspace already asks for the restore, so quitting must not ask a second time.
  EXPECT_EQ(windows->restores.size(), 1u);
  EXPECT_EQ(windows->calls.back(), "finish");
  EXPECT_FALSE(model->workspace().screen());
  EXPECT_TRUE(standingWhileWaited) << "the display went before the window work was done";
  EXPECT_FALSE(shown.alive) << "the display outlived the program's end";
}

}  // namespace
}  // namespace velorine::app
