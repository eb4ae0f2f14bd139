// Fitting the front window to the phone: the guards and the size rule of "fitWindow", the four outcomes of
// a fit, the check that follows the fitted window every half second, the fit that comes back too late, and
// the window put back by a stop and by a Dock press.

#include <algorithm>
#include <string>

#include "fakes/fake_window_arranger.h"
#include "protocol/localization.h"
#include "server/host_server_fixture.h"

namespace velorine::server::testing {
namespace {

namespace c = protocol::client;
using Fit = protocol::server::WindowFit;
using Fitted = workspace::WindowFitResult::Fitted;
using Failed = workspace::WindowFitResult::Failed;

constexpr control::Rect kShared{100, 50, 1000, 500};
// What the phone and the log are told, as the texts stand.
constexpr std::string_view kClosedText = "Uydurulan pencere kapandı.";
constexpr std::string_view kRestoredLog = "Pencere eski boyutuna döndü.";

class HostServerWindowTest : public HostServerTest {
 public:
  std::shared_ptr<fakes::FakeWindowArranger> windows = std::make_shared<fakes::FakeWindowArranger>();

  void SetUp() override {
    auto s = services();
    s.windows = windows;
    makeServer(std::move(s));
    share();
  }
  void share(std::optional<control::Rect> bounds = kShared) {
    if (!bounds) {
      server->setTarget(std::nullopt);
    } else {
      HostServer::Target t;
      t.source = streaming::DisplaySource{{1, bounds->width, bounds->height}, 1.0};
      t.bounds = *bounds;
      server->setTarget(t);
    }
    run();
  }
  static void fitWindow(const Connection& client, bool enabled, double width = 390, double height = 844) {
    client->receive(c::FitWindow{enabled, width, height});
  }
  // What the client was sent about the fitted window since `skip` such messages.
  static std::vector<Fit> fitsSince(const Connection& client, std::size_t skip) {
    auto sent = client->sent<Fit>();
    return {sent.begin() + static_cast<std::ptrdiff_t>(std::min(skip, sent.size())), sent.end()};
  }
  static Fit active(control::Rect frame, std::optional<std::string> app = std::nullopt,
                          std::optional<std::string> message = std::nullopt) {
    return {true,
            (frame.x - kShared.x) / kShared.width,
            (frame.y - kShared.y) / kShared.height,
            frame.width / kShared.width,
            frame.height / kShared.height,
            std::move(app),
            std::move(message)};
  }
  static Fit inactive(std::optional<std::string_view> message = std::nullopt) {
    Fit fit;
    if (message) fit.message = std::string(*message);
    return fit;
  }
  std::size_t logged(std::string_view line) const { return std::count(logLines.begin(), logLines.end(), line); }
  // A window fitted at `frame` for `client`.
  void fitAt(const Connection& client, control::Rect frame) {
    windows->fitResult = {Fitted{frame, "Editor"}};
    fitWindow(client, true);
    run();
  }
};

TEST_F(HostServerWindowTest, RequestsThatCannotBeFittedAnswerTheStateAsItIs) {
  auto client = connectClient(pairedDevice());
  struct Row {
    const char* what;
    double width;
    double height;
    bool inputAllowed;
    bool target;
    std::string_view message;
  };
  constexpr std::string_view kInvalidSize = "Pencere için geçersiz boyut.";
  const Row rows[] = {
      {"a side below 50", 49.9, 800, true, true, kInvalidSize},
      {"a height below 50", 400, 12, true, true, kInvalidSize},
      {"a negative side", -400, 800, true, true, kInvalidSize},
      {"remote input off, even with a bad size", 10, 800, false, true,
       "Mac'te uzaktan kontrol kapalı; pencere boyutlandırılamaz."},
      // Last: the shared target going away puts a fitted window back by itself.
      {"nothing shared", 400, 800, true, false, kInvalidSize},
  };
  for (const bool withFittedWindow : {false, true}) {
    if (withFittedWindow) fitAt(client, {200, 100, 400, 300});
    for (const auto& row : rows) {
      SCOPED_TRACE(::testing::Message() << row.what << (withFittedWindow ? ", a window fitted" : ""));
      server->setInputAllowed(row.inputAllowed);
      if (!row.target) share(std::nullopt);
      const auto before = client->sent<Fit>().size();
      const auto fitsBefore = windows->fits.size();
      fitWindow(client, true, row.width, row.height);
      run();
      EXPECT_EQ(windows->fits.size(), fitsBefore) << "nothing changes on this computer";
      // With nothing shared there are no fractions to give, even for a fitted window.
      const auto expected = withFittedWindow && row.target
                                ? active({200, 100, 400, 300}, std::nullopt, std::string(row.message))
                                : inactive(row.message);
      EXPECT_EQ(fitsSince(client, before), std::vector<Fit>{expected});
    }
    server->setInputAllowed(true);
    share();
  }
  EXPECT_EQ(windows->fittedRestores, 1) << "no refusal put the fitted window back, only the target's end";

  // A side that is not a finite number cannot even be written in the message: it never reaches the fit.
  std::string text = protocol::sharedEncoder().encode(protocol::ClientMessage{c::FitWindow{true, 390, 844}}).value();
  text.replace(text.find("390"), 3, "1e400");
  const auto fitsBefore = windows->fits.size();
  client->receiveRaw(base::toBytes(text));
  run();
  EXPECT_EQ(windows->fits.size(), fitsBefore);
}

TEST_F(HostServerWindowTest, TheSizeIsCappedThenEnlargedAndFittedIntoTheSharedDisplay) {
  auto client = connectClient(pairedDevice());
  struct Row {
    double width;
    double height;
    double fitWidth;
    double fitHeight;
  };
  const Row rows[] = {
      {50, 50, 62.5, 62.5}, {100, 844, 125, 1055}, {4000, 4000.5, 5000, 5000}, {9000, 3999, 5000, 4998.75}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.width << " x " << row.height);
    fitWindow(client, true, row.width, row.height);
    run();
    ASSERT_FALSE(windows->fits.empty());
    EXPECT_EQ(windows->fits.back(), (fakes::FakeWindowArranger::FitCall{row.fitWidth, row.fitHeight, kShared}));
  }
}

TEST_F(HostServerWindowTest, AFittedWindowIsReportedLoggedAndFollowedUntilItCloses) {
  auto client = connectClient(pairedDevice());
  // Wider than the shared display at its right: the phone is told the part that lies on it.
  windows->fitResult = {Fitted{{600, 100, 800, 300}, "Editor"}};
  fitWindow(client, true);
  run();
  EXPECT_EQ(client->sent<Fit>(), std::vector<Fit>{active({600, 100, 500, 300}, "Editor")});
  EXPECT_EQ(logged(protocol::interfaceText("Resized %@ window to fit the phone.", {"Editor"})), 1u);

  // Unchanged: nothing is sent; moved on this computer: the new place within half a second.
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(client->sent<Fit>().size(), 1u);
  windows->fitted = control::Rect{150, 50, 500, 250};
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(fitsSince(client, 1), std::vector<Fit>{active({150, 50, 500, 250})});
  EXPECT_EQ(windows->fittedRestores, 0);

  // Closed: the phone learns it, the log says the window went back, and the checks stop.
  windows->fitted.reset();
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(fitsSince(client, 2), std::vector<Fit>{inactive(kClosedText)});
  EXPECT_EQ(logged(kRestoredLog), 1u);
  EXPECT_EQ(windows->fittedRestores, 1);
  const int reads = windows->frameReads;
  advance(5 * server::WindowFit::kCheckInterval);
  EXPECT_EQ(windows->frameReads, reads) << "no check after the window closed";
  EXPECT_EQ(client->sent<Fit>().size(), 3u);
}

TEST_F(HostServerWindowTest, AFailedFitKeepsAWindowFittedEarlierAndOtherwiseReportsNone) {
  auto client = connectClient(pairedDevice());
  windows->fitResult = {Failed{"Editor tam ekranda. Önce tam ekrandan çık."}};
  fitWindow(client, true);
  run();
  EXPECT_EQ(client->sent<Fit>(), std::vector<Fit>{inactive("Editor tam ekranda. Önce tam ekrandan çık.")});
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(windows->frameReads, 1) << "only the fit read the frame: no check runs without a fitted window";

  fitAt(client, {200, 100, 400, 300});
  windows->fitResult = {Failed{"Mac'te önde bir uygulama yok."}};
  fitWindow(client, true);
  run();
  EXPECT_EQ(fitsSince(client, 2),
            std::vector<Fit>{active({200, 100, 400, 300}, std::nullopt, "Mac'te önde bir uygulama yok.")});
  windows->fitted = control::Rect{220, 100, 400, 300};
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(fitsSince(client, 3), std::vector<Fit>{active({220, 100, 400, 300})}) << "still followed";
}

TEST_F(HostServerWindowTest, PuttingBackAnswersEvenWithNothingFittedAndLogsOnlyARealRestore) {
  auto client = connectClient(pairedDevice());
  fitWindow(client, false);
  run();
  EXPECT_EQ(client->sent<Fit>(), std::vector<Fit>{inactive()});
  EXPECT_EQ(logged(kRestoredLog), 0u);
  EXPECT_EQ(windows->fittedRestores, 0);

  fitAt(client, {200, 100, 400, 300});
  fitWindow(client, false);
  run();
  EXPECT_EQ(fitsSince(client, 2), std::vector<Fit>{inactive()});
  EXPECT_EQ(logged(kRestoredLog), 1u);
  EXPECT_EQ(windows->fittedRestores, 1);
}

TEST_F(HostServerWindowTest, AFitThatComesBackAfterTheClientLeftIsUndoneAndToldToNobody) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  fitWindow(client, true);
  queue->runUntilIdle();  // the fit is asked of the main thread, which has not run it yet
  client->end();
  run();
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"fit", "restoreFitted"}));
  EXPECT_TRUE(client->sent<Fit>().empty());
  EXPECT_EQ(logged(protocol::interfaceText("Resized %@ window to fit the phone.", {"Editor"})), 0u);

  // The same for a newer client of the same phone: the fit was asked by the connection it replaced.
  auto first = connectClient(device);
  fitWindow(first, true);
  queue->runUntilIdle();
  // The newer connection comes in on the server queue alone: the main thread has still not fitted.
  auto second = ScriptedPeerConnection::create(*queue);
  queue->post([&] { server->accept(second); });
  queue->runUntilIdle();
  second->becomeReady();
  queue->runUntilIdle();
  second->receive(hello(device, second));
  queue->runUntilIdle();
  ASSERT_TRUE(windows->fits.size() == 1) << "the second fit has not run yet";
  run();
  EXPECT_EQ(windows->calls, (std::vector<std::string>{"fit", "restoreFitted", "fit", "restoreFitted"}));
  EXPECT_TRUE(first->sent<Fit>().empty());
  EXPECT_TRUE(second->sent<Fit>().empty());
  advance(server::WindowFit::kCheckInterval);
  EXPECT_EQ(windows->frameReads, 2) << "no check follows an undone fit";
}

TEST_F(HostServerWindowTest, TheWindowGoesBackWhenThePhoneLeavesOrTheServerStops) {
  const auto device = pairedDevice();
  auto client = connectClient(device);
  fitAt(client, {200, 100, 400, 300});
  const auto sent = client->sent<Fit>().size();
  client->end();
  run();
  EXPECT_EQ(windows->fittedRestores, 1);
  EXPECT_EQ(client->sent<Fit>().size(), sent) << "nobody to tell";

  auto next = connectClient(device);
  fitAt(next, {200, 100, 400, 300});
  main->post([&] { server->stop(); });
  run();
  // The stop puts it back at once on the main thread, and once more through the dropped client; the second
  // finds nothing fitted.
  EXPECT_GE(windows->fittedRestores, 2);
  EXPECT_FALSE(windows->fitted);
}

// At quit the main thread may run nothing after the stop, so the restore the dropped client posts could
// come too late: the stop, made on the main thread, puts the window back before it returns.
TEST_F(HostServerWindowTest, AStopOnTheMainThreadPutsTheWindowBackBeforeItReturns) {
  auto client = connectClient(pairedDevice());
  fitAt(client, {200, 100, 400, 300});
  std::optional<int> restoredByTheStop;
  main->post([&] {
    server->stop();
    restoredByTheStop = windows->fittedRestores;
  });
  run();
  EXPECT_EQ(restoredByTheStop, 1);
  EXPECT_FALSE(windows->fitted);
}

// A press on a Dock item brings another application forward: the fitted window goes back before the
// application is asked for, and the phone hears that nothing is fitted.
TEST_F(HostServerWindowTest, ADockPressPutsTheFittedWindowBackFirst) {
  auto s = services();
  s.windows = windows;
  s.dockApplicationAtPoint = [](control::Point point) -> std::optional<std::string> {
    if (point.y >= 500) return "org.example.Files";  // the bottom 50 points of the shared display
    return std::nullopt;
  };
  makeServer(std::move(s));
  std::vector<int> restoresWhenSelected;
  HostServer::Target t;
  t.source = streaming::DisplaySource{{1, kShared.width, kShared.height}, 1.0};
  t.bounds = kShared;
  t.selectWindow = [&](const control::WorkspaceAppSelection&) { restoresWhenSelected.push_back(windows->fittedRestores); };
  server->setTarget(t);
  run();
  auto client = connectClient(pairedDevice());
  fitAt(client, {200, 100, 400, 300});

  input->pointer = {300, 520};
  client->receive(c::Button{protocol::MouseButton::left, true});
  client->receive(c::Button{protocol::MouseButton::left, false});
  run();
  EXPECT_EQ(restoresWhenSelected, std::vector<int>{1});
  EXPECT_EQ(fitsSince(client, 1), std::vector<Fit>{inactive()});
  EXPECT_EQ(logged(server::WindowFit::kRestoredLog), 1u);
}

TEST_F(HostServerWindowTest, AFitAskedBeforeAStopRunsNoFitAfterIt) {
  auto client = connectClient(pairedDevice());
  fitWindow(client, true);
  queue->runUntilIdle();
  server->stop();
  run();
  EXPECT_TRUE(windows->fits.empty()) << "the stop put the windows back; nothing may be fitted after it";
}

TEST(HostServerWindowUnsupported, WithoutAnArrangerTheRequestIsAnsweredInactive) {
  struct Fixture : HostServerTest {
    void TestBody() override {}
  } f;
  f.SetUp();
  auto client = f.connectClient(f.pairedDevice());
  client->receive(c::FitWindow{true, 390, 844});
  client->receive(c::FitWindow{false, 390, 844});
  f.run();
  Fit refused;
  refused.message = "Bu Mac pencere uydurmayı desteklemiyor.";
  EXPECT_EQ(client->sent<Fit>(), (std::vector<Fit>{refused, Fit{}}));
  f.TearDown();
}

}  // namespace
}  // namespace velorine::server::testing
