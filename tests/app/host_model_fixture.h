/*
 * Puts the model on queues that move when a test drains them, so the test decides when work posted
 * to main or to the server queue happens. services() hands out the fixture's own fakes, create()
 * builds the model from them and starts recording its notices, and answerDisplays, pairPhone and
 * connectClient then play the desktop and the phones; they need a model first. Settings and
 * keychain belong to the fixture, not to the model, so a second create() starts from what the
 * first one stored.
 */
#pragma once

// A HostModel over recording fakes on a manual main queue and server queue, shared by the model's tests and
// the window's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/host_model.h"
#include "app/network_info.h"
#include "app/secret_clipboard.h"
#include "base/manual_executor.h"
#include "control/session_checks.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_display_sleep_inhibitor.h"
#include "fakes/fake_file_transfer.h"
#include "fakes/fake_input_sink.h"
#include "fakes/fake_network_system.h"
#include "fakes/fake_quick_executor.h"
#include "fakes/fake_settings_store.h"
#include "fakes/fake_window_arranger.h"
#include "server/scripted_listener.h"
#include "server/scripted_peer_connection.h"
#include "support/pairing.h"

namespace velorine::app::testing {

// Lists when the test answers; tells at once which displays are connected: all but `disconnected`.
class FakeDisplayInventory final : public streaming::DisplayInventory {
 public:
  explicit FakeDisplayInventory(std::shared_ptr<base::Executor> main) : main_(std::move(main)) {}
  std::deque<Completion> waiting;  // oldest request first
  std::set<std::uint32_t> disconnected;  // gone from the desktop, whatever the last list said

  // A request stays here until a test takes it out and calls it, which lets a test answer two of
  // them in the wrong order or not at all.
  void list(Completion done) override { waiting.push_back(std::move(done)); }
  void connected(std::vector<std::uint32_t> ids, ConnectedCompletion done) override {
    // `disconnected` is read at the call, not when the answer is delivered: a display added to it
    // in between still counts as connected. The answer itself is posted, so it arrives as a later
    // task on main.
    std::erase_if(ids, [this](std::uint32_t id) { return disconnected.contains(id); });
    main_->post([ids = std::move(ids), done = std::move(done)] { done(ids); });
  }

 private:
  std::shared_ptr<base::Executor> main_;
};

class FakeSecretClipboard final : public SecretClipboard {
 public:
  // Goes up with each write and each clear. A test raises it by hand to play another program's
  // copy; `secret` then keeps its old value, so such a test looks at `clears` instead.
  std::int64_t count = 0;
  std::optional<std::string> secret;  // what is on the clipboard, when it is ours
  int clears = 0;
  std::int64_t changeCount() const override { return count; }
  void writeSecretText(std::string_view text) override {
    secret = std::string(text);
    ++count;
  }
  void clear() override {
    secret.reset();
    ++clears;
    ++count;
  }
};

class FakeSessionControl final : public control::SessionControl {
 public:
  bool locked = false;
  bool lockWorks = true;
  bool sleepWorks = true;
  int lockRequests = 0;
  int sleepRequests = 0;
  bool known = true;  // false: the session cannot be found
  control::LockState screenLock() override {
    // An unknown session hides `locked`, whatever its value, and does so for sessionLock as well.
    if (!known) return control::LockState::unknown;
    return locked ? control::LockState::locked : control::LockState::unlocked;
  }
  control::LockState sessionLock() override { return screenLock(); }
  void lockScreen() override {
    // Counted before the outcome is decided: with lockWorks false the request still shows, while
    // `locked` stays as it was.
    ++lockRequests;
    if (lockWorks) locked = true;
  }
  void sleepSystem(std::function<void(bool)> completion) override {
    // Reports failure and is not counted in sleepRequests, which is for the displays.
    if (completion) completion(false);
  }
  void sleepDisplays(std::function<void(bool)> completion) override {
    ++sleepRequests;
    if (completion) completion(sleepWorks);
  }
};

// Virtual displays whose every request is recorded; each display knows whether it still exists.
class FakeVirtualDisplays final : public workspace::VirtualDisplays {
 public:
  // Shared by `made` and the Screen handed out, so a test can still read the sizes, and see
  // `alive` turn false, after the Screen is destroyed.
  struct Record {
    std::uint32_t id = 0;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> sizes;  // created, then each resize
    std::vector<std::pair<std::uint32_t, std::uint32_t>> hiDPIRequests;
    bool alive = true;
  };
  bool isSupported = true;
  bool refuseCreate = false;
  // Counts up with each display made, so an ended display's id does not come back; it starts well
  // away from kMain and kSide.
  std::uint32_t nextID = 900;
  std::vector<std::shared_ptr<Record>> made;

  bool supported() override { return isSupported; }
  std::unique_ptr<workspace::WorkspaceScreen> create(std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t frameRate) override {
    if (refuseCreate || !workspace::withinDisplayLimits(width, height, frameRate)) return nullptr;
    auto record = std::make_shared<Record>();
    record->id = nextID++;
    record->sizes.emplace_back(width, height, frameRate);
    made.push_back(record);
    return std::make_unique<Screen>(record);
  }

 private:
  class Screen final : public workspace::WorkspaceScreen {
   public:
    explicit Screen(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~Screen() override { record_->alive = false; }
    std::uint32_t displayID() const override { return record_->id; }
    void selectHiDPI(std::uint32_t width, std::uint32_t height) override {
      record_->hiDPIRequests.emplace_back(width, height);
    }
    bool resize(std::uint32_t width, std::uint32_t height, std::uint32_t frameRate) override {
      // The last entry is the display's current size, since a resize is accepted as asked.
      record_->sizes.emplace_back(width, height, frameRate);
      return true;
    }

   private:
    std::shared_ptr<Record> record_;
  };
};

inline streaming::DisplayDescription display(std::uint32_t id, streaming::PointRect bounds, bool primary = false,
                                            std::string name = {}) {
  // The struct's order is id, name, bounds, primary, which is not the order of the parameters.
  return {id, std::move(name), bounds, primary};
}

class HostModelFixture : public ::testing::Test {
 public:
  // Two screens side by side, the main one on the left; and the same with the workspace display `id` at
  // their right, `width` x `height`.
  static constexpr std::uint32_t kMain = 7;
  static constexpr std::uint32_t kSide = 8;
  static std::vector<streaming::DisplayDescription> desktopDisplays() {
    return {display(kMain, {0, 0, 1920, 1080}, true), display(kSide, {1920, 0, 1280, 1024})};
  }
  static streaming::DisplayInventory::Listing desktop() { return {desktopDisplays(), 1}; }
  static streaming::DisplayInventory::Listing withWorkspace(std::uint32_t id, double width, double height) {
    auto displays = desktopDisplays();
    // 3200 is 1920 + 1280, the right edge of the side screen, so the workspace touches it without
    // overlapping.
    displays.push_back(display(id, {3200, 0, width, height}, false, "Velorine"));
    return {displays, 1};
  }

  // The queues come before the members built from them (listeners, network, inventory), since
  // members are initialized in the order of their declaration. `model` stands after the fakes
  // because destruction runs the other way: the fixture lets go of it before them.
  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> queue = std::make_shared<base::ManualExecutor>();
  server::testing::ScriptedListenerFactory listeners{*queue};
  fakes::FakeFileTransferFactory transfers;
  std::shared_ptr<fakes::FakeSettingsStore> settings = std::make_shared<fakes::FakeSettingsStore>();
  std::shared_ptr<server::MemoryKeychainStore> keychain = std::make_shared<server::MemoryKeychainStore>();
  fakes::FakeNetworkSystem networkSystem;
  std::shared_ptr<NetworkInfo> network =
      std::make_shared<NetworkInfo>(networkSystem, [this] { return main->now(); });
  std::shared_ptr<FakeDisplayInventory> inventory = std::make_shared<FakeDisplayInventory>(main);
  std::shared_ptr<fakes::FakeDisplaySleepInhibitor> inhibitor = std::make_shared<fakes::FakeDisplaySleepInhibitor>();
  std::shared_ptr<FakeSessionControl> session = std::make_shared<FakeSessionControl>();
  std::shared_ptr<FakeSecretClipboard> clipboard = std::make_shared<FakeSecretClipboard>();
  std::shared_ptr<FakeVirtualDisplays> virtualDisplays = std::make_shared<FakeVirtualDisplays>();
  bool screenCapturable = true;
  bool trusted = true;  // whether windows of other applications may be moved
  std::shared_ptr<fakes::FakeWindowArranger> windows = std::make_shared<fakes::FakeWindowArranger>();
  std::vector<HostModel::Field> notices;
  std::shared_ptr<HostModel> model;
  // The server's DNS-SD advertiser, when a test gives one before create().
  std::function<std::unique_ptr<server::ServiceAdvertiser>(server::ServiceAdvertiser::EventHandler)> makeAdvertiser;

  void SetUp() override { networkSystem.entries = {fakes::FakeNetworkSystem::ipv4("eth0", "192.168.1.20")}; }

  // Each call gives a new value that shares the fixture's fakes, except the input sink, cursor
  // provider and quick executor, which are made afresh. A test may change the result before
  // passing it to HostModel::create.
  HostModel::Services services() {
    HostModel::Services s;
    s.main = main;
    s.server.queue = queue;
    s.server.makeListener = listeners.factory();
    s.server.makeAdvertiser = makeAdvertiser;
    s.server.makeTransfer = transfers.factory();
    s.server.input = std::make_shared<fakes::FakeInputSink>();
    s.server.cursor = std::make_shared<fakes::FakeCursorProvider>();
    s.server.quickControl = std::make_shared<fakes::FakeQuickExecutor>();
    // Reads the flag at each call, as screenPermission below does, so a test can flip it after
    // create().
    s.server.isTrusted = [this] { return trusted; };
    s.server.windows = windows;
    s.keychain = keychain;
    s.settings = settings;
    s.network = network;
    s.displays = inventory;
    s.sleepInhibitor = inhibitor;
    s.session = session;
    s.clipboard = clipboard;
    s.computerName = "Studio";
    s.virtualDisplays = virtualDisplays;
    s.screenPermission = [this] { return screenCapturable; };
    // 2023-11-14 22:13:20 UTC
    s.wallClock = [] { return std::chrono::system_clock::from_time_t(1'700'000'000); };
    return s;
  }

  template <class F>
  auto onMain(F work) {
    return main->sync(std::move(work));
  }

  void create() {
    onMain([&] {
      model = HostModel::create(services());
      // Added once the model exists: changes made during HostModel::create leave no notice.
      model->addObserver([this](HostModel::Field field) { notices.push_back(field); });
    });
  }

  void run() {
    // Each queue may post to the other, so passes repeat until one in which neither ran anything.
    // The sum drains both in each pass; a short-circuiting || would leave main waiting while the
    // server queue had work.
    while (queue->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }
  // Answers the oldest display-list request.
  void answerDisplays(streaming::DisplayInventory::Result listing) {
    run();  // the model's first refresh runs in a task of its own
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_FALSE(inventory->waiting.empty());
    // Taken out before it is called, so a request the model makes while handling the answer queues
    // up behind it as a new one.
    auto done = std::move(inventory->waiting.front());
    inventory->waiting.pop_front();
    main->post([&, done = std::move(done), listing = std::move(listing)]() mutable { done(std::move(listing)); });
    run();
  }
  // The arranger answers the restores asked so far: the windows are home, and an ended workspace display
  // leaves the desktop.
  void windowsHome() {
    while (!windows->restores.empty()) onMain([&] { windows->finishRestore(0); });
    run();
  }
  std::size_t noticesOf(HostModel::Field field) const { return std::count(notices.begin(), notices.end(), field); }

  server::DeviceRegistry::Device pairPhone(const std::string& name) {
    // The leading :: is needed: inside velorine::app a plain testing:: would name the fixture's
    // own namespace.
    auto device = ::velorine::testing::pairDirectly(model->registry(), name);
    run();
    return device;
  }

  std::shared_ptr<server::testing::ScriptedPeerConnection> connectClient(const server::DeviceRegistry::Device& device) {
    auto connection = server::testing::ScriptedPeerConnection::create(*queue);
    queue->post([&] { model->server().accept(connection); });
    run();
    // The order follows the handshake: the connection is accepted before it becomes ready, and the
    // challenge must have been sent before front() reads it, since front() on an empty list is
    // undefined. The hello then answers that very challenge.
    connection->becomeReady();
    run();
    const auto challenge = connection->sent<protocol::server::AuthenticationChallenge>().front().value;
    connection->receive(::velorine::testing::helloMessage(device, challenge));
    run();
    return connection;
  }
};

}  // namespace velorine::app::testing
