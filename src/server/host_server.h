#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/executor.h"
#include "control/app_selection.h"
#include "control/cursor_provider.h"
#include "control/geometry.h"
#include "protocol/client_message.h"
#include "protocol/constants.h"
#include "protocol/host_info.h"
#include "protocol/localization.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "protocol/server_message.h"
#include "protocol/transport.h"
#include "server/disconnect_action.h"
#include "server/listener.h"
#include "server/peer_connection.h"
#include "server/service_advertiser.h"
#include "streaming/audio_send_window.h"
#include "streaming/capture_source.h"
#include "streaming/screen_streamer.h"
#include "transfer/file_transfer.h"

namespace velorine::control {
class ClipboardSink;
class InputSink;
class PrivacyShield;
class QuickExecutor;
class ScreenLockControl;
class SessionControl;
}  // namespace velorine::control

namespace velorine::workspace {
class WindowArranger;
}

namespace velorine::server {

class DeviceRegistry;

// The rate of the bitrate log line in megabits per second with one decimal, written with the decimal
// separator of `language` ("12.3", "6,5").
std::string bitrateText(std::int64_t bitsPerSecond, protocol::Language language);
// The host's connection server: it accepts phone connections, authenticates them, keeps one client and up
// to four auxiliary connections, carries every client message to the desktop services and streams the
// shared screen to the client.
//
// Threads. All of its state belongs to its queue (a SerialQueue "dev.velorine.server" in the program, a
// ManualExecutor in tests); connections, timers and delayed steps run there. Three values are also read or
// written from other threads and sit under one mutex, held only for the single read or write: the
// remote-input switch, the capture target and the generation. The main executor is where the host
// application's hooks run; the server posts to it and never waits for it. start(), stop() and the
// disconnect-action setters wait for the server queue, so none of them may be called on it.
//
// The generation counts stops (start begins with one): work that leaves the queue or waits records it and
// is dropped when it differs on return, so nothing begun before a stop acts after it.
class HostServer final : public std::enable_shared_from_this<HostServer> {
 public:
  // What is shared: built by the host application and replaced as a whole.
  struct Target {
    streaming::CaptureSource source;
    control::Rect bounds;  // global display points
    streaming::ScreenStreamer::Config config;
    // Only for targets that show the workspace display (main thread; the server does not wait for them):
    // bring the chosen application's window onto it, and report that its capture stopped or never began.
    std::function<void(const control::WorkspaceAppSelection&)> selectWindow;
    std::function<void()> captureFailed;
  };

  // Starts capture of `source` on `streamer` and calls `done` once (on any thread) with the error that
  // stopped it, if any.
  using StartCapture = std::function<void(const std::shared_ptr<streaming::ScreenStreamer>& streamer,
                                          streaming::CaptureSource source,
                                          streaming::ScreenStreamer::StartCompletion done)>;
  // Makes the client's streamer for a target's configuration, with the callbacks that carry its output to
  // the server queue.
  using StreamerFactory = std::function<std::shared_ptr<streaming::ScreenStreamer>(
      const streaming::ScreenStreamer::Config&, streaming::ScreenStreamer::Callbacks)>;
  using FilesChosen = std::function<void(std::vector<std::filesystem::path>)>;
  using QuickReplyCompletion = std::function<void(protocol::QuickReply)>;

  // The host application's side. Each hook is optional; an absent one is skipped. Installed once on the
  // main thread before the first start and never changed.
  struct Hooks {
    // Main executor: the new client's name, or nothing when no phone is connected any more.
    std::function<void(const std::optional<std::string>&)> onClientChanged;
    // Main executor: one line for the event log (already localized where the line carries values).
    std::function<void(const std::string&)> onLog;
    // Main executor: nothing when the listener is ready, else the text of its failure.
    std::function<void(const std::optional<std::string>&)> onListenerState;
    // Server queue, synchronous: the `hostInfo` message for this keyboard layout. Cannot fail.
    std::function<protocol::ServerMessage(const std::optional<protocol::HostKeyboardLayout>&)> hostInfo;
    // Server queue, synchronous: carry out the configured disconnect action.
    std::function<void(DisconnectAction)> onDisconnectAction;
    // Main executor, asynchronous: answer a display command ("displays", "selectDisplay").
    std::function<void(const protocol::QuickCommand&, QuickReplyCompletion)> onDisplayCommand;
    // Main executor, asynchronous: answer a workspace command; `mayContinue` tells, whenever asked on the
    // main thread, whether the requesting connection may still act.
    std::function<void(const protocol::QuickCommand&, std::function<bool()> mayContinue, QuickReplyCompletion)>
        onWorkspaceCommand;
    // Main executor: let the user choose the file to send; empty when cancelled.
    std::function<void(FilesChosen)> onChooseFiles;
  };

  // Where the server runs and what it reaches the desktop through. Optional services may be null.
  struct Services {
    std::shared_ptr<base::Executor> queue;  // the server queue
    std::shared_ptr<base::Executor> main;   // where hooks run
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<control::InputSink> input;
    std::shared_ptr<control::CursorProvider> cursor;
    std::shared_ptr<control::PrivacyShield> privacy;         // optional
    std::shared_ptr<control::ClipboardSink> clipboard;       // optional
    std::shared_ptr<workspace::WindowArranger> windows;      // optional
    std::shared_ptr<control::ScreenLockControl> screenLock;  // optional
    // Optional; without it guarded typing is always refused. Asked on the server queue.
    std::shared_ptr<control::SessionControl> session;
    std::shared_ptr<control::QuickExecutor> quickControl;
    StreamerFactory makeStreamer;
    StartCapture startCapture;  // empty: ScreenStreamer::start
    transfer::FileTransferFactory makeTransfer;  // the program's: transfer::fileTransferFactory()
    // Whether input injection and window control are available (the X connection and XTest).
    std::function<bool()> isTrusted;
    // Which dock item, if any, lies under a point (global display points).
    std::function<std::optional<std::string>(control::Point)> dockApplicationAtPoint;
    // Where received files go (the download directory with "Velorine" appended; not created here).
    std::filesystem::path receiveDirectory;
    // Makes the listener; the program's is tlsListenerFactory (TLS-PSK on every address, on the
    // server queue's io_context).
    ListenerFactory makeListener;
    // Optional: makes the DNS-SD advertiser, whose events are delivered on the server queue.
    std::function<std::unique_ptr<ServiceAdvertiser>(ServiceAdvertiser::EventHandler)> makeAdvertiser;
  };

  static constexpr std::chrono::seconds kPendingTimeout{15};
  static constexpr std::chrono::milliseconds kRejectDelay{300};
  // How long a refused connection may take, beyond kRejectDelay, to write its reason before it is cut
  // anyway: a peer that reads nothing must not keep its connection.
  static constexpr std::chrono::seconds kRejectFlushLimit{5};
  static constexpr std::size_t kMaxAuxiliaryConnections = 4;
  static constexpr std::chrono::nanoseconds kCursorInterval{1'000'000'000 / 60};
  static constexpr std::int64_t kCursorImageEveryTicks = 15;
  static constexpr double kCursorThreshold = 0.0002;
  // Connections that completed TLS but have not said hello yet. A newer one beyond the bound cuts the one
  // that has waited longest: a phone answers its challenge within a round trip, a flood does not.
  static constexpr std::size_t kMaxPendingConnections = 32;
  // What such a connection may send before it is the client or an auxiliary connection: a hello or a pair
  // takes a few hundred bytes.
  static constexpr std::size_t kPendingReceiveLimit = 64 * 1024;
  // A listener that fails because its address is in use is made again this often, this many times.
  static constexpr std::chrono::milliseconds kListenerRetryDelay{150};
  static constexpr int kListenerRetries = 20;
  static constexpr std::chrono::seconds kWatchdogInterval{2};
  static constexpr std::chrono::seconds kClientSilenceLimit{8};
  static constexpr std::chrono::seconds kAuxiliarySilenceLimit{30};
  // What a phone may leave unread. Video and sound wait for its acknowledgements and a file for its acks,
  // so a phone that reads stays far below this.
  static constexpr std::size_t kMaxSendBacklog = 32 * 1024 * 1024;
  // The longest disconnect delay kept; anything longer (infinity included) is this.
  static constexpr double kMaxDisconnectDelay = 24.0 * 60 * 60;

  // Main thread. Installs the server's handlers on the registry and the privacy curtain.
  static std::shared_ptr<HostServer> create(Services services);
  ~HostServer();

  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Main thread, once, before the first start.
  void setHooks(Hooks hooks);

  // ---- any thread ----
  bool inputAllowed() const;
  // Stores the switch, then lets the server react on its queue ("off" releases held input and closes
  // receiving transfers; the client gets `status` either way).
  void setInputAllowed(bool allowed);
  std::optional<Target> target() const;
  // Replaces the target at once for every reader; the stream follows on the queue.
  void setTarget(std::optional<Target> target);
  std::int64_t generation() const;
  // A quick reply that no request asked for, sent to the identified client under a fresh id.
  void sendQuickReply(protocol::QuickReply reply);
  // Stored; sent to the identified client in `hostInfo` when it differs from the last one.
  void updateKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout);

  // ---- caller's thread, never the server queue ----
  // Ends everything of a previous run, then listens on `port` and starts the watchdog. Answers the
  // listener's creation error, e.g. the port is taken (nothing is then started).
  [[nodiscard]] std::optional<protocol::NetworkError> start(std::string macIDForTXT, std::string macName,
                                                            std::uint16_t port);
  // Ends the listener, every connection and transfer, the client's state and a pending disconnect action;
  // the generation goes up by one. Harmless without a start.
  void stop();

  // ---- server queue ----
  // Takes over a connection the listener accepted (its TLS handshake done).
  void accept(std::shared_ptr<protocol::Transport> transport);
  void accept(std::shared_ptr<PeerConnection> connection);
  // Whether the connection is the identified client, or an auxiliary connection, whose phone is still
  // paired. Work that finishes later asks it before it answers.
  bool isAuthorized(ConnectionId connection) const;
  void setDisconnectAction(DisconnectAction action);
  void setDisconnectDelay(double seconds);

 private:
  struct Link {
    ConnectionId id = 0;
    std::shared_ptr<PeerConnection> connection;
  };
  struct Auxiliary {
    std::shared_ptr<PeerConnection> connection;
    std::string deviceID;
  };
  struct Screenshot {
    std::shared_ptr<transfer::FileTransfer> transfer;
    std::filesystem::path file;
  };
  // A left press on a dock item of the shared display; its release on the same spot brings the item's
  // application onto the display.
  struct DockPress {
    control::Point point;
    std::string bundleID;
    std::function<void(const control::WorkspaceAppSelection&)> select;  // the target's, at the press
  };

  // What a client whose phone was unpaired meanwhile is told before it is cut.
  static constexpr std::string_view kClientUnpaired = "Bu iPhone'un eşleştirmesi Mac'te kaldırıldı.";

  explicit HostServer(Services services);
  void installHandlers();

  // Runs `work` on the queue with the server, unless it is gone by then.
  template <class Work>
  void onQueue(Work work);
  // The monotonic clock in seconds: the audio window's times.
  double uptime() const;

  // ---- lifecycle (host_server.cpp) ----
  void inputAllowedChanged(bool allowed);
  void applyKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout);
  void deliverQuickReply(protocol::QuickReply reply);
  void stopAll();
  void sendStatus(std::optional<std::string> message = std::nullopt);
  void send(const Link& to, const protocol::ServerMessage& message);
  void send(PeerConnection& to, const protocol::ServerMessage& message);
  void sendToClient(const protocol::ServerMessage& message);
  void log(std::string line) const;
  void logLocalized(std::string_view key, std::initializer_list<std::string> values) const;
  void closeTransfer(ConnectionId id);

  // ---- intake (host_server_intake.cpp) ----
  void connectionEvent(const Link& link, PeerConnection::Event event);
  void pendingTimeout(ConnectionId id);
  void connectionClosed(const Link& link, const std::optional<protocol::ConnectionError>& error);
  void removeScreenshot(ConnectionId id);
  void dropClient();
  bool isClient(ConnectionId id) const { return client_ && client_->id == id; }

  // ---- authentication (host_server_auth.cpp) ----
  void handle(const Link& from, base::ByteView payload);
  void handleHello(const Link& from, const protocol::client::Hello& hello);
  void handlePair(const Link& from, const protocol::client::Pair& pair);
  void handleShareHello(const Link& from, const protocol::client::ShareHello& hello);
  void promoteToClient(const Link& link);
  void reject(std::string message, const Link& link);

  // ---- dispatch (host_server_dispatch.cpp) ----
  // Hands a decoded message to its handler, or drops it when this kind of connection may not send it.
  void dispatch(const Link& from, protocol::ConnectionKind kind, protocol::ClientMessage message);
  void handleAudioEnabled(const Link& from, bool enabled);
  void handleDictate(const Link& from, const protocol::client::Dictate& dictate);
  // The guard of guarded typing: the console session is active and unlocked.
  std::function<bool()> sessionUnlocked() const;

  // ---- filled in by the later parts of the server, each in its own file ----
  // Listener and advertisement (host_server_listener.cpp).
  // Replaces the listener by one made from the registry's current credentials; the error when it cannot
  // be made (the old one is cancelled either way).
  std::optional<protocol::NetworkError> startListener(int attempt);
  void stopListener();
  void registryChanged();
  void listenerFailed(const protocol::NetworkError& error, int attempt, std::uint16_t port);
  void retryListener(const std::weak_ptr<Listener>& listener, int attempt);
  void reportListenerProblem(std::string text);
  void advertiserEvent(const AdvertiserEvent& event);
  // Takes a connection out of `pending_`: it became the client or an auxiliary connection.
  void leavePending(ConnectionId id);
  // Cuts the connection once everything sent to it so far has been written, or kRejectFlushLimit later
  // for a peer that reads nothing: the last message that says why always goes out first.
  void cutAfterSending(const std::shared_ptr<PeerConnection>& connection);
  // Watchdog and disconnect action (host_server_watchdog.cpp).
  void startWatchdog();
  void stopWatchdog();
  void watchdogTick();
  void clientEnded(const std::optional<std::string>& deviceID);
  void schedulePendingDisconnect();
  void cancelPendingDisconnect();
  // Streaming (host_server_stream.cpp). A streamer's reports count only while it is the current one: the
  // number its start was given is still `streamerNumber_` and `streamer_` is present.
  void targetChanged();
  void startStreamer();
  void sendWelcome();
  void applyViewport(const protocol::client::Viewport& viewport);
  streaming::ScreenStreamer::Callbacks streamerCallbacks(std::uint64_t number, const Target& target);
  bool isCurrentStreamer(std::uint64_t number) const { return streamer_ && number == streamerNumber_; }
  void captureStarted(std::uint64_t number);
  void captureFailed(std::uint64_t number, const streaming::StreamerError& error, const Target& target);
  void captureStopped(const streaming::StreamerError& error, const Target& target);
  void streamStartFailed(const streaming::StreamerError& error, const Target& target);
  void sendVideoFrame(const protocol::VideoFrame& frame);
  void sendAudioFrame(protocol::AudioFrame frame);
  // Pointer (host_server_cursor.cpp).
  void startCursorTimer();
  void scheduleCursorTick(base::Clock::time_point due);
  void cursorTick(base::Clock::time_point due);
  // Sends `cursor` when the pointer moved by at least kCursorThreshold of the target or crossed its edge.
  void sendCursorIfChanged();
  void fetchCursorImage();
  void cursorImageFetched(std::optional<control::CursorImage> image);
  // Remote input (host_server_input.cpp).
  void handleInput(const protocol::ClientMessage& message);
  // Hands the message to the input sink; false when guarded text was refused.
  bool performInput(const protocol::ClientMessage& message);
  std::optional<DockPress> dockApplicationAtPress();
  void releaseDockPress();
  void selectFromDock(const DockPress& press);
  // Privacy curtain (host_server_privacy.cpp).
  void handlePrivacy(bool enabled);
  void localActivityDetected();
  void curtainLockFailed();
  // Lock state (host_server_lock.cpp).
  void startLockMonitor();
  void handleUnlock(const std::string& password);
  // Quick commands (host_server_quick.cpp).
  void handleQuick(const Link& from, const base::Uuid& id, const protocol::QuickCommand& command);
  // Clipboard (host_server_clipboard.cpp).
  void handleClipboardItems(const Link& from, const std::vector<protocol::ClipboardItem>& items);
  void sendClipboard(const Link& to, bool watch);
  void setClipboardWatch(bool enabled);
  // Files (host_server_files.cpp).
  void handleTransfer(const Link& from, protocol::TransferMessage message);
  void handleRequestFiles(const Link& from);
  // The connection's engine, made on first use.
  std::shared_ptr<transfer::FileTransfer> receivingTransfer(const Link& link);
  // Sends an engine's message to its connection while that engine is still the connection's, the
  // connection may still act and remote input is on.
  void relayTransfer(const Link& to, const std::weak_ptr<const transfer::FileTransfer>& engine,
                     protocol::TransferMessage message);
  void filesChosen(const Link& to, std::vector<std::filesystem::path> files);
  // Window fit (host_server_window.cpp).
  void handleFitWindow(bool enabled, double width, double height);
  bool windowFitted() const;
  void restoreWindow(bool notify, std::optional<std::string> message);
  void sendWindowFit(const std::optional<control::Rect>& frame, std::optional<std::string> app,
                     std::optional<std::string> message);

  // ---- fixed at construction ----
  const Services services_;
  std::shared_ptr<base::Executor> queue_;
  std::shared_ptr<base::Executor> main_;
  Hooks hooks_;

  // ---- under lock_ ----
  mutable std::mutex lock_;
  bool inputAllowed_ = true;
  std::optional<Target> target_;
  std::int64_t generation_ = 0;

  // ---- written by start() on its caller's thread before it hops onto the queue (port_ also by the
  // listener's first start there, when it was 0) ----
  std::string macIDForTXT_;
  std::string macName_ = "Mac";
  std::uint16_t port_ = protocol::kDefaultPort;

  // ---- server queue ----
  std::optional<protocol::HostKeyboardLayout> keyboardLayout_;
  ConnectionId nextConnectionId_ = 1;
  std::vector<Link> pending_;
  std::map<ConnectionId, base::Bytes> challenges_;
  std::optional<Link> client_;
  std::optional<std::string> clientDeviceID_;
  std::optional<std::string> clientName_;
  base::Clock::time_point lastHeard_;
  std::map<ConnectionId, Auxiliary> auxiliary_;
  std::map<ConnectionId, base::Clock::time_point> auxiliaryHeard_;
  std::map<ConnectionId, std::shared_ptr<transfer::FileTransfer>> transfers_;
  std::map<ConnectionId, Screenshot> screenshots_;
  std::set<ConnectionId> quickBusy_;

  std::shared_ptr<streaming::ScreenStreamer> streamer_;
  std::uint64_t streamerNumber_ = 0;  // counts the streamers made
  bool audioEnabled_ = false;
  streaming::AudioSendWindow audioInFlight_;
  std::optional<DockPress> dockPress_;
  bool privacyActive_ = false;

  std::optional<base::Timer> clipboardTimer_;
  std::int64_t clipboardRevision_ = -1;
  std::uint64_t clipboardWatchGeneration_ = 0;
  std::optional<base::Timer> lockTimer_;
  std::optional<bool> lockedState_;
  std::optional<base::Timer> cursorTimer_;
  struct CursorPosition {
    double x = 0;
    double y = 0;
    bool visible = false;
  };
  std::optional<CursorPosition> lastCursor_;
  std::optional<control::CursorImage> lastCursorImage_;
  std::int64_t cursorTick_ = 0;  // counts pointer ticks for the server's life
  std::optional<control::Rect> windowFrame_;  // the window fitted to the phone, while one is
  std::optional<base::Timer> windowTimer_;

  std::shared_ptr<Listener> listener_;
  std::unique_ptr<ServiceAdvertiser> advertiser_;

  std::optional<base::Timer> watchdog_;
  base::Clock::time_point nextWatchdogTick_;
  DisconnectAction disconnectAction_ = DisconnectAction::none;
  double disconnectDelay_ = 60.0;
  struct PendingDisconnect {
    std::string device;
    base::Clock::time_point since;
    std::int64_t generation = 0;
  };
  std::optional<PendingDisconnect> pendingDisconnect_;
  std::optional<base::Timer> disconnectWork_;
};

template <class Work>
void HostServer::onQueue(Work work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

}  // namespace velorine::server
