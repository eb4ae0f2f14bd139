#pragma once

// A host server on virtual time: its queue, the main thread and the streamers' capture queue are manual
// executors, its connections are scripted, its services recording fakes, its streamers real ones over the
// fake encoder (answering at once) and fake captures of the picture and the sound, and the host
// application's hooks record what they are told.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/fake_audio_capture.h"
#include "fakes/fake_cursor_provider.h"
#include "fakes/fake_file_transfer.h"
#include "fakes/fake_input_sink.h"
#include "fakes/fake_privacy_shield.h"
#include "fakes/fake_quick_executor.h"
#include "fakes/fake_screen_lock_control.h"
#include "fakes/fake_session_control.h"
#include "protocol/constants.h"
#include "server/device_registry.h"
#include "server/host_server.h"
#include "server/scripted_keychain_store.h"
#include "server/scripted_listener.h"
#include "server/scripted_peer_connection.h"
#include "support/fake_display_capture.h"
#include "support/fake_video_encoder.h"
#include "support/pairing.h"

namespace velorine::server::testing {

using Connection = std::shared_ptr<ScriptedPeerConnection>;

using FakeDisplayCapture = ::velorine::testing::FakeDisplayCapture;

class HostServerTest : public ::testing::Test {
 public:
  std::shared_ptr<base::ManualExecutor> queue = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> main = std::make_shared<base::ManualExecutor>();
  std::shared_ptr<base::ManualExecutor> capture = std::make_shared<base::ManualExecutor>();
  // What the streamers' encoders were given; each picture comes out at once.
  std::shared_ptr<::velorine::testing::EncoderLog> encoded = [] {
    auto log = std::make_shared<::velorine::testing::EncoderLog>();
    log->answerAtOnce = true;
    return log;
  }();
  std::vector<std::shared_ptr<FakeDisplayCapture>> displayCaptures;  // one per display start, in order
  bool holdCaptureStops = false;  // display captures made from now on answer their stops by hand
  std::shared_ptr<fakes::FakeAudioCapture> audioCapture;                // the latest streamer's sound
  std::shared_ptr<ScriptedKeychainStore> store = std::make_shared<ScriptedKeychainStore>();
  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(store);
  std::shared_ptr<fakes::FakeInputSink> input = std::make_shared<fakes::FakeInputSink>();
  std::shared_ptr<fakes::FakeCursorProvider> cursor = std::make_shared<fakes::FakeCursorProvider>();
  std::shared_ptr<fakes::FakePrivacyShield> privacy = std::make_shared<fakes::FakePrivacyShield>();
  std::shared_ptr<fakes::FakeScreenLockControl> screenLock = std::make_shared<fakes::FakeScreenLockControl>();
  std::shared_ptr<fakes::FakeSessionControl> session = std::make_shared<fakes::FakeSessionControl>();
  std::shared_ptr<fakes::FakeQuickExecutor> quick = std::make_shared<fakes::FakeQuickExecutor>();
  fakes::FakeFileTransferFactory transfers;
  ScriptedListenerFactory listeners{*queue};
  std::shared_ptr<RecordingAdvertiser::Log> advertising = std::make_shared<RecordingAdvertiser::Log>();
  bool trusted = true;

  // What the host application was told, in order.
  std::vector<std::optional<std::string>> clientChanges;
  std::vector<std::string> logLines;
  std::vector<std::optional<std::string>> listenerStates;
  std::vector<DisconnectAction> disconnectActions;
  std::vector<std::optional<protocol::HostKeyboardLayout>> hostInfoRequests;

  std::shared_ptr<HostServer> server;

  HostServer::Services services() {
    HostServer::Services s;
    s.queue = queue;
    s.main = main;
    s.registry = registry;
    s.input = input;
    s.cursor = cursor;
    s.privacy = privacy;
    s.screenLock = screenLock;
    s.session = session;
    s.quickControl = quick;
    s.makeTransfer = transfers.factory();
    s.isTrusted = [this] { return trusted; };
    s.receiveDirectory = "/nonexistent/Velorine";
    s.makeStreamer = [this](const streaming::ScreenStreamer::Config& config,
                            streaming::ScreenStreamer::Callbacks callbacks) {
      streaming::ScreenStreamer::Environment environment;
      environment.queue = capture;
      environment.makeEncoder = ::velorine::testing::FakeVideoEncoder::factory(encoded);
      environment.makeDisplayCapture = [this](const streaming::DisplayInfo&,
                                              std::weak_ptr<streaming::CaptureOutput> output,
                                              std::shared_ptr<base::Executor> captureQueue) {
        auto driver = std::make_shared<FakeDisplayCapture>();
        driver->output = std::move(output);
        driver->queue = std::move(captureQueue);
        driver->holdStop = holdCaptureStops;
        displayCaptures.push_back(driver);
        return driver;
      };
      environment.makeAudioCapture = fakes::FakeAudioCapture::factory(audioCapture);
      return streaming::ScreenStreamer::create(config, std::move(environment), std::move(callbacks));
    };
    s.makeListener = listeners.factory();
    s.makeAdvertiser = [log = advertising](ServiceAdvertiser::EventHandler handler) {
      ++log->made;
      log->handler = std::move(handler);
      return std::make_unique<RecordingAdvertiser>(log);
    };
    return s;
  }

  HostServer::Hooks hooks() {
    HostServer::Hooks h;
    h.onClientChanged = [this](const std::optional<std::string>& name) { clientChanges.push_back(name); };
    h.onLog = [this](const std::string& line) { logLines.push_back(line); };
    h.onListenerState = [this](const std::optional<std::string>& problem) { listenerStates.push_back(problem); };
    h.onDisconnectAction = [this](DisconnectAction action) { disconnectActions.push_back(action); };
    h.hostInfo = [this](const std::optional<protocol::HostKeyboardLayout>& layout) -> protocol::ServerMessage {
      hostInfoRequests.push_back(layout);
      protocol::server::HostInfo info;
      info.keyboard = layout;
      info.supportsGuardedText = true;
      info.dictationReceipts = true;
      return info;
    };
    return h;
  }

  void SetUp() override { makeServer(services()); }
  // A driver holds its start's completion, which holds the streamer, which holds the driver: a start the
  // test never answered is answered now, as a stopped capture's would be.
  void TearDown() override {
    // Answering one may let a waiting start make the next streamer: answer until none is left.
    for (bool answered = true; answered;) {
      answered = false;
      for (std::size_t i = 0; i < displayCaptures.size(); ++i) {
        const auto driver = displayCaptures[i];
        driver->holdStop = false;
        answered = answered || driver->startDone || driver->updateDone || driver->stopDone;
        if (driver->startDone) driver->completeStart(streaming::StreamerError::cancelled());
        if (driver->updateDone) driver->completeUpdate(streaming::StreamerError::cancelled());
        if (driver->stopDone) driver->completeStop();
      }
      run();
    }
  }

  void makeServer(HostServer::Services s) {
    server = HostServer::create(std::move(s));
    server->setHooks(hooks());
  }

  // Runs the server queue, the capture queue and the main thread until none has anything due.
  void run() {
    while (queue->runUntilIdle() + capture->runUntilIdle() + main->runUntilIdle() > 0) {
    }
  }
  void advance(base::Clock::duration delta) {
    capture->advance(delta);
    queue->advance(delta);
    run();
  }
  template <class F>
  void onQueue(F work) {
    queue->post(std::move(work));
    run();
  }

  // A phone that connected and got its challenge.
  Connection connect() {
    auto connection = ScriptedPeerConnection::create(*queue);
    onQueue([&] { server->accept(connection); });
    connection->becomeReady();
    run();
    return connection;
  }

  static base::Bytes challengeOf(const Connection& connection) {
    const auto challenges = connection->sent<protocol::server::AuthenticationChallenge>();
    return challenges.empty() ? base::Bytes{} : challenges.front().value;
  }

  // A phone paired directly with the registry, as an earlier session would have left it.
  DeviceRegistry::Device pairedDevice(const std::string& name = "Ayşe'nin iPhone'u") {
    auto device = ::velorine::testing::pairDirectly(*registry, name);
    run();
    return device;
  }

  static base::Bytes helloProof(const DeviceRegistry::Device& device, const Connection& connection) {
    return ::velorine::testing::helloProof(device, challengeOf(connection));
  }
  static protocol::client::Hello hello(const DeviceRegistry::Device& device, const Connection& connection,
                                       std::int64_t version = protocol::kProtocolVersion) {
    return ::velorine::testing::helloMessage(device, challengeOf(connection), version);
  }
  static protocol::client::ShareHello shareHello(const DeviceRegistry::Device& device, const Connection& connection) {
    return ::velorine::testing::shareHelloMessage(device, challengeOf(connection));
  }

  // A connection that became the client of `device`.
  Connection connectClient(const DeviceRegistry::Device& device) {
    auto connection = connect();
    connection->receive(hello(device, connection));
    run();
    return connection;
  }
  Connection connectAuxiliary(const DeviceRegistry::Device& device) {
    auto connection = connect();
    connection->receive(shareHello(device, connection));
    run();
    return connection;
  }

  // The case names of what the connection was sent after its first `skip` frames, joined by spaces; a video
  // frame reads "video".
  static std::string sentSince(const Connection& connection, std::size_t skip) {
    std::string names;
    const auto messages = connection->messages();
    for (std::size_t i = skip; i < messages.size(); ++i) {
      if (!names.empty()) names += ' ';
      if (connection->frames[i].at(4) == static_cast<std::uint8_t>(protocol::FrameKind::video)) {
        names += "video";
      } else {
        names += messages[i] ? std::string(protocol::caseName(*messages[i])) : "<empty>";
      }
    }
    return names;
  }

  template <class M>
  static std::size_t count(const Connection& connection) {
    return connection->sent<M>().size();
  }
  static std::vector<std::string> errors(const Connection& connection) {
    std::vector<std::string> texts;
    for (const auto& error : connection->sent<protocol::server::Error>()) texts.push_back(error.message);
    return texts;
  }
  std::size_t releaseAlls() const { return input->callsOf<fakes::FakeInputSink::ReleaseAll>().size(); }
};

}  // namespace velorine::server::testing
