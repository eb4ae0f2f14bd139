/*
 * Drives HostModel through the commands a phone sends, with fakes for the display list, the
 * virtual displays, the session and the clock. A test sends a command, which makes or changes a
 * virtual display at once, then feeds in display lists by hand until the model accepts the display
 * or gives up and answers. List requests queue up and the oldest is answered first, so the order
 * of the answers in a test is part of what it checks. An ended workspace display counts as gone
 * only after windowsHome(), so tests call that before they look at `alive` and at the display
 * shared instead.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/host_model.h"
#include "app/host_model_fixture.h"

namespace velorine::app {
namespace {

using namespace std::chrono_literals;
using protocol::QuickStatusCode;
using testing::display;

class HostWorkspaceTest : public testing::HostModelFixture {
 public:
  // Two screens side by side; the main one shared; sharing on.
  void SetUp() override {
    // The model's own first list request is answered before sharing starts. Left waiting, it would
    // take the first listing a test means for its workspace, since answers go to the oldest
    // request.
    HostModelFixture::SetUp();
    create();
    answerDisplays(desktop());
    onMain([&] { model->startSharing(); });
    run();
  }

  // Sends a workspace command as the server would; the reply lands in `reply` once given.
  void command(protocol::QuickCommand asked, std::optional<protocol::QuickReply>& reply) {
    // The permission callback reads phoneMayAct through `this` whenever the model calls it, not
    // once at the start. A test can therefore take the phone away from a workspace that is already
    // running. `reply` is captured by reference, so it has to live until the model answers.
    onMain([&] {
      model->handleWorkspaceCommand(asked, [this] { return phoneMayAct; },
                                                 [&reply](protocol::QuickReply answer) { reply = std::move(answer); });
    });
    run();
  }
  // Without an aspect the preset's usual size applies: balanced gives 1280 x 800. An aspect of 0.0
  // is a given value, not a missing one, and is refused. A Workspace with no preset at all is the
  // command that turns the workspace off.
  static protocol::QuickCommand preset(protocol::WorkspacePreset value, std::optional<double> aspect = std::nullopt) {
    return protocol::quick::Workspace{value, aspect};
  }

  // Answers the oldest display-list request with `listing`, then lets 125 ms pass.
  void answerAndWait(streaming::DisplayInventory::Result listing) {
    // The time passes after the answer, so a model that could not use this list has asked for its
    // next one by the time the helper returns.
    answerDisplays(std::move(listing));
    main->advance(HostModel::kWorkspaceWaitInterval);
    run();
  }

  // Without a code the command must have succeeded, so a status code is then a failure. The ASSERT
  // lines leave only this helper; the calling test goes on after them.
  static void expectCode(const std::optional<protocol::QuickReply>& reply, std::optional<QuickStatusCode> code) {
    ASSERT_TRUE(reply.has_value());
    if (code) {
      EXPECT_EQ(reply->statusCode, std::string(protocol::quickStatusCodeText(*code)));
    } else {
      // The streamed part is evaluated only when the expectation fails, and the status code is
      // then present, so reading it is fine.
      EXPECT_FALSE(reply->statusCode.has_value()) << *reply->statusCode;
    }
    ASSERT_TRUE(reply->workspace.has_value()) << "every workspace reply carries the state";
  }

  // Sends a display command as the server would; the reply lands in `reply` once given.
  void displayCommand(protocol::QuickCommand asked, std::optional<protocol::QuickReply>& reply) {
    // Display commands take no permission callback, so phoneMayAct has no say here.
    onMain([&] {
      model->handleDisplayCommand(asked, [&reply](protocol::QuickReply answer) { reply = std::move(answer); });
    });
    run();
  }

  // What the phone's connection answers when the model asks whether it may still act; commands
  // sent with command() share it.
  bool phoneMayAct = true;
};

// Each case breaks one condition, or two to show which is checked first, and expects the code of
// that check.
TEST_F(HostWorkspaceTest, ChecksInOrderWithTheirCodes) {
  struct Case {
    const char* name;
    // A plain function pointer holds only lambdas without captures, so a case reaches the fixture
    // through its argument.
    void (*arrange)(HostWorkspaceTest&);
    protocol::QuickCommand asked;
    QuickStatusCode code;
  };
  const auto balanced = preset(protocol::WorkspacePreset::balanced);
  const Case cases[] = {
      {"not sharing", [](auto& t) { t.onMain([&] { t.model->stopSharing(); }); }, balanced,
       QuickStatusCode::remoteInputDisabled},
      {"remote input off", [](auto& t) { t.onMain([&] { t.model->setInputAllowed(false); }); }, balanced,
       QuickStatusCode::remoteInputDisabled},
      {"connection gone, even before the unsupported desktop",
       [](auto& t) {
         // Both conditions fail here. An unsupported desktop alone gives workspaceOptInRequired,
         // so remoteInputDisabled shows that the connection is checked first.
         t.phoneMayAct = false;
         t.virtualDisplays->isSupported = false;
       },
       balanced, QuickStatusCode::remoteInputDisabled},
      {"unsupported though allowed", [](auto& t) { t.virtualDisplays->isSupported = false; }, balanced,
       QuickStatusCode::workspaceOptInRequired},
      {"not allowed", [](auto& t) { t.onMain([&] { t.model->setWorkspaceAllowed(false); }); }, balanced,
       QuickStatusCode::workspaceOptInRequired},
      {"locked though capturable", [](auto& t) { t.session->locked = true; }, balanced,
       QuickStatusCode::workspaceScreenRecordingRequired},
      {"not capturable", [](auto& t) { t.screenCapturable = false; }, balanced,
       QuickStatusCode::workspaceScreenRecordingRequired},
      {"aspect 0 has no size", [](auto&) {}, preset(protocol::WorkspacePreset::balanced, 0.0),
       QuickStatusCode::workspaceCreationFailed},
      {"display refused", [](auto& t) { t.virtualDisplays->refuseCreate = true; }, balanced,
       QuickStatusCode::workspaceCreationFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run against one model, so what an earlier case changed is put back first. The
    // first case leaves sharing stopped, for example, and every later one would then get
    // remoteInputDisabled for that reason alone.
    virtualDisplays->isSupported = true;
    virtualDisplays->refuseCreate = false;
    session->locked = false;
    screenCapturable = true;
    phoneMayAct = true;
    onMain([&] {
      model->setInputAllowed(true);
      model->setWorkspaceAllowed(true);
      if (!model->sharing()) model->startSharing();
    });
    run();
    c.arrange(*this);
    std::optional<protocol::QuickReply> reply;
    command(c.asked, reply);
    expectCode(reply, c.code);
    // The list of made displays is not cleared between cases, so this covers the earlier ones too.
    // A refused creation adds nothing to it.
    EXPECT_TRUE(virtualDisplays->made.empty()) << "no display was made";
    EXPECT_EQ(model->selectedDisplayID(), kMain);
  }
}

TEST_F(HostWorkspaceTest, ADisplayListedAtOnceIsSharedAfterOneList) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  ASSERT_EQ(virtualDisplays->made.size(), 1u);
  const auto id = virtualDisplays->made[0]->id;
  EXPECT_EQ(virtualDisplays->made[0]->sizes.front(), std::make_tuple(1280u, 800u, 60u));
  EXPECT_FALSE(reply) << "it waits for the display to be listed";

  answerDisplays(withWorkspace(id, 1280, 800));
  expectCode(reply, std::nullopt);
  EXPECT_EQ(model->selectedDisplayID(), id);
  EXPECT_EQ(model->displays().size(), 3u);
  EXPECT_EQ(reply->workspace->preset, protocol::WorkspacePreset::balanced);
  EXPECT_TRUE(reply->workspace->enabled);
  const auto target = model->server().target().value();
  // The workspace lies right of both screens: 1920 for the main one plus 1280 for the side one
  // gives x = 3200.
  EXPECT_EQ(target.bounds, (control::Rect{3200, 0, 1280, 800}));
  EXPECT_EQ(target.config.maxLongSide, 1920) << "a preset streams with the defaults";
  EXPECT_EQ(target.config.bitRate, 8'000'000);
  // The target carries a callback for a failed capture; calling it on the current target ends the
  // workspace.
  EXPECT_TRUE(target.captureFailed);
  EXPECT_TRUE(inventory->waiting.empty()) << "no further list was asked for";
}

TEST_F(HostWorkspaceTest, APhoneFittedDisplayStreamsWithTheFittedConfiguration) {
  protocol::DeviceWorkspaceGeometry phone;
  phone.width = 393;
  phone.height = 852;
  phone.pixelWidth = 1179;
  phone.pixelHeight = 2556;
  phone.nativeScale = 3;
  phone.scale = protocol::DeviceWorkspaceScale::larger;
  phone.refreshRate = 120;
  std::optional<protocol::QuickReply> reply;
  command(protocol::quick::FitDevice{phone}, reply);
  ASSERT_EQ(virtualDisplays->made.size(), 1u);
  // The display keeps the phone's shape: 560 * 852 / 393 is about 1214. It is made with the
  // phone's own 120 Hz.
  EXPECT_EQ(virtualDisplays->made[0]->sizes.front(), std::make_tuple(560u, 1214u, 120u));
  answerDisplays(withWorkspace(virtualDisplays->made[0]->id, 560, 1214));
  expectCode(reply, std::nullopt);
  EXPECT_EQ(reply->workspace->deviceFit, phone);
  const auto config = model->server().target()->config;
  // Twice the display's long side, 2 * 1214 = 2428, where a preset would have stopped at 1920.
  EXPECT_EQ(config.maxLongSide, 2428);
  EXPECT_EQ(config.frameRate, 60) << "a monitor without a known rate counts as 60 Hz";
}

TEST_F(HostWorkspaceTest, ADisplayNeverListedIsEndedAfter32ListsWithHiDPIRequestsAfterTheThirdAndEighth) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::largerText), reply);
  // The fake keeps its record of a display after the display has ended, so this reference can
  // still be read at the end.
  auto& made = *virtualDisplays->made.at(0);
  for (int query = 1; query <= 32; ++query) {
    ASSERT_FALSE(reply) << "answered after " << query - 1 << " lists";
    // Odd lists lack the display and even ones fail outright; both use up one of the 32 tries. The
    // eighth is a failed one, so the second HiDPI request goes by the number of lists, not by
    // their success.
    answerAndWait(query % 2 ? desktop() : streaming::DisplayInventory::Result(
                                              base::Unexpected{streaming::DisplayInventory::Error{"no list"}}));
    if (query == 3) EXPECT_EQ(made.hiDPIRequests.size(), 1u);
    if (query == 7) EXPECT_EQ(made.hiDPIRequests.size(), 1u);
    if (query == 8) EXPECT_EQ(made.hiDPIRequests.size(), 2u);
  }
  expectCode(reply, QuickStatusCode::workspaceCaptureFailed);
  EXPECT_TRUE(inventory->waiting.empty()) << "exactly 32 lists";
  // Both requests ask for the size the display was made for, 960 x 600 with largerText.
  EXPECT_EQ(made.hiDPIRequests, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{960, 600}, {960, 600}}));
  windowsHome();
  EXPECT_FALSE(made.alive);
  EXPECT_EQ(model->selectedDisplayID(), kMain);
  EXPECT_FALSE(model->workspace().screen());
}

TEST_F(HostWorkspaceTest, ADisplayListedAtAnotherSizeThroughoutFailsAsUnavailable) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  const auto id = virtualDisplays->made.at(0)->id;
  // The right id is not enough: the display was asked for at 1280 x 800. One listed at 640 x 400
  // keeps the model waiting, and in the end gives another code than one never listed.
  for (int query = 1; query <= 32 && !reply; ++query) answerAndWait(withWorkspace(id, 640, 400));
  expectCode(reply, QuickStatusCode::workspaceHiDPIUnavailable);
  windowsHome();
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  EXPECT_EQ(model->selectedDisplayID(), kMain);
}

TEST_F(HostWorkspaceTest, ASecondStartWhileTheFirstWaitsTakesOver) {
  // Starts from the side screen, so that going back to it later cannot be mistaken for the
  // fallback to the main one.
  onMain([&] { model->setSelectedDisplayID(kSide); });
  std::optional<protocol::QuickReply> first;
  std::optional<protocol::QuickReply> second;
  command(preset(protocol::WorkspacePreset::balanced), first);
  answerAndWait(desktop());  // not listed yet
  command(preset(protocol::WorkspacePreset::moreSpace), second);
  EXPECT_EQ(virtualDisplays->made.size(), 1u) << "the display is resized, not made again";
  EXPECT_EQ(virtualDisplays->made[0]->sizes.back(), std::make_tuple(1440u, 900u, 60u));

  // The first wait's next list sees the new revision and steps aside; the second waits on.
  const auto id = virtualDisplays->made[0]->id;
  // This list would have satisfied the first start, which is nevertheless overtaken. It is
  // answered without a status code, and the second start goes on waiting for its own list.
  answerDisplays(withWorkspace(id, 1280, 800));
  expectCode(first, std::nullopt);
  EXPECT_FALSE(second);
  // A refresh meanwhile is dropped: the start owns the list until its display is shown.
  onMain([&] { model->refreshDisplays(); });
  run();
  // The second start's request is older than the refresh's, so it gets this answer. It then asks
  // again, behind the refresh, which is why the next answer goes to the refresh.
  answerAndWait(desktop());  // the second start's list: not there yet
  answerDisplays(streaming::DisplayInventory::Listing{{display(kMain, {0, 0, 1920, 1080}, true)}, 1});  // the refresh's
  // The refresh's list held one display; a count of 1 would mean it had replaced the model's list.
  EXPECT_EQ(model->displays().size(), 2u);
  answerDisplays(withWorkspace(id, 1440, 900));
  expectCode(second, std::nullopt);
  EXPECT_EQ(model->selectedDisplayID(), id);
  // Taking over keeps the display chosen before the first start as the one to go back to.
  EXPECT_EQ(model->workspace().previousDisplay(), kSide);

  // Ending it shares the display chosen before.
  std::optional<protocol::QuickReply> off;
  command(protocol::quick::Workspace{}, off);
  expectCode(off, std::nullopt);
  windowsHome();
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  EXPECT_EQ(model->selectedDisplayID(), kSide);
  EXPECT_EQ(model->displays().size(), 2u);
}

TEST_F(HostWorkspaceTest, TurningOffNeedsAConnectionThatMayAct) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  answerDisplays(withWorkspace(virtualDisplays->made.at(0)->id, 1280, 800));
  // Another connection, or one whose input was taken away, cannot turn it off.
  std::optional<protocol::QuickReply> off;
  // The refusal comes from the asker's own callback: phoneMayAct is still true, so the phone that
  // started the workspace may still act.
  onMain([&] {
    model->handleWorkspaceCommand(protocol::quick::Workspace{}, [] { return false; },
                                  [&off](protocol::QuickReply answer) { off = std::move(answer); });
  });
  run();
  expectCode(off, QuickStatusCode::remoteInputDisabled);
  EXPECT_TRUE(virtualDisplays->made[0]->alive);
}

TEST_F(HostWorkspaceTest, OnlyTheCurrentWorkspaceCaptureFailureEndsIt) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  const auto id = virtualDisplays->made.at(0)->id;
  answerDisplays(withWorkspace(id, 1280, 800));
  // Keeps the first target, with its callback, past the second start that replaces it in the
  // server.
  const auto older = model->server().target().value();

  // The phone asks again: same display, new revision, new target.
  std::optional<protocol::QuickReply> again;
  command(preset(protocol::WorkspacePreset::moreSpace), again);
  answerDisplays(withWorkspace(id, 1440, 900));
  expectCode(again, std::nullopt);

  onMain([&] { older.captureFailed(); });
  EXPECT_TRUE(virtualDisplays->made[0]->alive) << "a stale target changes nothing";
  // The target is read from the server again, so this is the callback of the second start.
  onMain([&] { model->server().target()->captureFailed(); });
  windowsHome();
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  EXPECT_EQ(model->selectedDisplayID(), kMain);
}

TEST_F(HostWorkspaceTest, ChoosingAnotherDisplayEndsTheWorkspace) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  answerDisplays(withWorkspace(virtualDisplays->made.at(0)->id, 1280, 800));
  onMain([&] { model->setSelectedDisplayID(kSide); });
  windowsHome();
  EXPECT_FALSE(virtualDisplays->made[0]->alive);
  // The chosen display stays shared; ending the workspace does not bring back the main screen that
  // was shared before it.
  EXPECT_EQ(model->server().target()->bounds, (control::Rect{1920, 0, 1280, 1024}));
}

TEST_F(HostWorkspaceTest, AWorkspaceOfAPhoneThatLeftIsEndedByTheNextStart) {
  std::optional<protocol::QuickReply> reply;
  command(preset(protocol::WorkspacePreset::balanced), reply);
  answerDisplays(withWorkspace(virtualDisplays->made.at(0)->id, 1280, 800));
  phoneMayAct = false;  // the owner's connection is gone...
  std::optional<protocol::QuickReply> other;
  // The new phone passes a callback of its own that says yes, while the one kept from the first
  // start now says no. That difference lets the model end the old workspace instead of resizing
  // its display.
  onMain([&] {
    model->handleWorkspaceCommand(preset(protocol::WorkspacePreset::largeText), [] { return true; },
                                               [&other](protocol::QuickReply answer) { other = std::move(answer); });
  });
  run();
  EXPECT_EQ(virtualDisplays->made.size(), 1u) << "...so it ends, and the new one waits for its windows";
  windowsHome();
  EXPECT_FALSE(virtualDisplays->made[0]->alive) << "...and for its display to go";
  ASSERT_EQ(virtualDisplays->made.size(), 2u);
  EXPECT_EQ(virtualDisplays->made[1]->sizes.front(), std::make_tuple(1120u, 700u, 60u));
}

// A changed setting or stopped sharing ends the workspace without any time passing. A lost capture
// permission or phone sends the model no call, so those cases move the clock on by kStatusInterval
// to reach its regular check.
TEST_F(HostWorkspaceTest, TheWorkspaceEndsWithWhatItNeeds) {
  struct Case {
    const char* name;
    void (*end)(HostWorkspaceTest&);
  };
  const Case cases[] = {
      {"remote input off", [](auto& t) { t.onMain([&] { t.model->setInputAllowed(false); }); }},
      {"workspace not allowed", [](auto& t) { t.onMain([&] { t.model->setWorkspaceAllowed(false); }); }},
      {"sharing stopped", [](auto& t) { t.onMain([&] { t.model->stopSharing(); }); }},
      {"capture no longer possible",
       [](auto& t) {
         t.screenCapturable = false;
         t.main->advance(HostModel::kStatusInterval);
       }},
      {"its phone went",
       [](auto& t) {
         t.phoneMayAct = false;
         t.main->advance(HostModel::kStatusInterval);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    screenCapturable = true;
    phoneMayAct = true;
    onMain([&] {
      model->setInputAllowed(true);
      model->setWorkspaceAllowed(true);
      if (!model->sharing()) model->startSharing();
    });
    run();
    std::optional<protocol::QuickReply> reply;
    command(preset(protocol::WorkspacePreset::balanced), reply);
    // Each round makes a new display and the ended ones stay in the list, so the current one is
    // the last.
    answerDisplays(withWorkspace(virtualDisplays->made.back()->id, 1280, 800));
    expectCode(reply, std::nullopt);
    c.end(*this);
    run();
    windowsHome();
    EXPECT_FALSE(virtualDisplays->made.back()->alive);
    EXPECT_EQ(model->selectedDisplayID(), kMain);
  }
}


// "displays" reads the list again and answers with it; displays without a name are named by their id.
TEST_F(HostWorkspaceTest, TheDisplaysCommandAnswersWithTheListReadAgain) {
  std::optional<protocol::QuickReply> reply;
  displayCommand(protocol::quick::Displays{}, reply);
  EXPECT_FALSE(reply) << "answered once the list was read";
  auto listing = desktop();
  listing.displays.push_back(display(31, {3200, 0, 800, 600}, false, "Projector"));
  answerDisplays(listing);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->statusCode);
  // The flag marks the shared display, still the main one here. The new display 31 is listed
  // without being chosen.
  EXPECT_EQ(reply->displays, (std::vector<protocol::RemoteDisplay>{
                                 {kMain, "Ekran 7", true}, {kSide, "Ekran 8", false}, {31, "Projector", false}}));
  ASSERT_TRUE(reply->workspace);
  // No workspace was started in this test, so `enabled` does not mean that one is running.
  EXPECT_TRUE(reply->workspace->enabled);
}

// "selectDisplay" shares a display of the list only while it is still connected: the list may be older than
// the desktop.
TEST_F(HostWorkspaceTest, SelectingADisplayAsksWhetherItIsStillConnected) {
  struct Case {
    const char* name;
    std::uint32_t id;
    std::set<std::uint32_t> unplugged;  // since the list was read
    bool chosen;
  };
  // Id 31 is not in the unplugged set, so its refusal comes from the list alone. The last case
  // shows that only the requested display has to be connected.
  const Case cases[] = {
      {"listed and connected", kSide, {}, true},
      {"never listed", 31, {}, false},
      {"listed, unplugged since", kSide, {kSide}, false},
      {"listed, another one unplugged", kSide, {kMain}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes back to the main screen, so that a refused choice can be seen to have changed nothing.
    onMain([&] { model->setSelectedDisplayID(kMain); });
    inventory->disconnected = c.unplugged;
    std::optional<protocol::QuickReply> reply;
    displayCommand(protocol::quick::SelectDisplay{c.id}, reply);
    ASSERT_TRUE(reply);
    // Both accepted cases choose the side screen, so its bounds and its place at index 1 are
    // written out. An accepted case with another id would need its own values.
    if (c.chosen) {
      EXPECT_FALSE(reply->statusCode);
      EXPECT_EQ(model->selectedDisplayID(), c.id);
      EXPECT_EQ(model->server().target()->bounds, (control::Rect{1920, 0, 1280, 1024}));
      ASSERT_TRUE(reply->displays);
      EXPECT_EQ(reply->displays->at(1), (protocol::RemoteDisplay{kSide, "Ekran 8", true}));
    } else {
      EXPECT_EQ(reply->statusCode, "display.disconnected");
      EXPECT_EQ(reply->message, "Ekran artık bağlı değil.");
      EXPECT_FALSE(reply->displays) << "a refusal carries nothing else";
      EXPECT_FALSE(reply->workspace);
      EXPECT_EQ(model->selectedDisplayID(), kMain);
    }
  }
}

// The end of the workspace display shares the display shared before it, when that is still connected; else
// the main display.
TEST_F(HostWorkspaceTest, TheDisplaySharedBeforeTheWorkspaceComesBackOnlyWhileConnected) {
  for (const bool unplugged : {false, true}) {
    SCOPED_TRACE(unplugged ? "unplugged meanwhile" : "still connected");
    inventory->disconnected.clear();
    onMain([&] { model->setSelectedDisplayID(kSide); });
    std::optional<protocol::QuickReply> reply;
    command(preset(protocol::WorkspacePreset::balanced), reply);
    answerDisplays(withWorkspace(virtualDisplays->made.back()->id, 1280, 800));
    expectCode(reply, std::nullopt);
    // Unplugged only once the workspace is shared: what counts is whether the display is connected
    // when the workspace ends, not when it was remembered.
    if (unplugged) inventory->disconnected = {kSide};
    std::optional<protocol::QuickReply> off;
    command(protocol::quick::Workspace{}, off);
    expectCode(off, std::nullopt);
    windowsHome();
    EXPECT_EQ(model->selectedDisplayID(), unplugged ? kMain : kSide);
    // The server's target has to follow the selected id, otherwise the phone would see another
    // display than the one the model names.
    EXPECT_EQ(model->server().target()->bounds,
              unplugged ? (control::Rect{0, 0, 1920, 1080}) : (control::Rect{1920, 0, 1280, 1024}));
  }
}

}  // namespace
}  // namespace velorine::app
