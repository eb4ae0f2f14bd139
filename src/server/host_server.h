#pragma once

#include <array>
#include <chrono>
#include <deque>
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
#include "server/clipboard_exchange.h"
#include "server/device_registry.h"
#include "server/file_transfers.h"
#include "server/lock_monitor.h"
#include "server/pointer_stream.h"
#include "server/privacy_curtain_control.h"
#include "server/quick_commands.h"
#include "server/remote_input.h"
#include "server/server_concern.h"
#include "server/server_context.h"
#include "server/stream_session.h"
#include "server/window_fit.h"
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

// The host's connection server: it accepts phone connections, authenticates them, keeps one client and up
// to four auxiliary connections, and hands every client message to the concern that handles it: the
// stream and its sound, the pointer stream, remote input, file transfers, the clipboard, the privacy
// curtain, the lock state, quick commands and window fit (each a ServerConcern of its own file, which
// reaches the server through ServerContext). The server itself keeps the connection table, the intake,
// authentication, the dispatch (where every message's handler is found), the listener and its
// advertisement, the watchdog and the disconnect action.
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
class HostServer final : public std::enable_shared_from_this<HostServer>, private ServerContext {
 public:
  using Target = ShareTarget;
  using StartCapture = server::StartCapture;
  using StreamerFactory = server::StreamerFactory;
  using FilesChosen = server::FilesChosen;
  using QuickReplyCompletion = server::QuickReplyCompletion;
  using Hooks = ServerHooks;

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
  // How long a pairing waits for the keychain to hold it before the phone is refused (and the device
  // removed again): well within the pending timeout, and time for a keyring that was restarted to answer.
  static constexpr std::chrono::seconds kPairingSaveLimit{10};
  static constexpr std::chrono::milliseconds kRejectDelay{300};
  // How long a refused connection may take, beyond kRejectDelay, to write its reason before it is cut
  // anyway: a peer that reads nothing must not keep its connection.
  static constexpr std::chrono::seconds kRejectFlushLimit{5};
  // Refused connections waiting for their reason to be written. A newer one beyond the bound cuts the one
  // refused longest ago: a peer guessing proofs as fast as it can must not hold a connection (and its
  // buffers) per guess for those seconds.
  static constexpr std::size_t kMaxRefusedConnections = 32;
  static constexpr std::size_t kMaxAuxiliaryConnections = 4;
  static constexpr std::chrono::nanoseconds kCursorInterval = PointerStream::kInterval;
  static constexpr std::int64_t kCursorImageEveryTicks = PointerStream::kImageEveryTicks;
  static constexpr double kCursorThreshold = PointerStream::kThreshold;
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
  bool inputAllowed() const override;
  // Stores the switch, then lets the server react on its queue ("off" releases held input and closes
  // receiving transfers; the client gets `status` either way).
  void setInputAllowed(bool allowed);
  std::optional<Target> target() const override;
  // Replaces the target at once for every reader; the stream follows on the queue.
  void setTarget(std::optional<Target> target);
  std::int64_t generation() const override;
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
  bool isAuthorized(ConnectionId connection) const override;
  void setDisconnectAction(DisconnectAction action);
  void setDisconnectDelay(double seconds);

 private:
  struct Auxiliary {
    std::shared_ptr<PeerConnection> connection;
    std::string deviceID;
  };

  // What a client whose phone was unpaired meanwhile is told before it is cut.
  static constexpr std::string_view kClientUnpaired = "Bu iPhone'un eşleştirmesi Mac'te kaldırıldı.";

  explicit HostServer(Services services);
  void installHandlers();

  // Runs `work` on the queue with the server, unless it is gone by then.
  template <class Work>
  void onQueue(Work work);

  // ---- ServerContext (host_server.cpp) ----
  void log(std::string line) const override;
  void logLocalized(std::string_view key, std::initializer_list<std::string> values) const override;
  void postToMain(std::function<void()> work) const override;
  base::Executor& queue() const override { return *queue_; }
  const ServerHooks& hooks() const override { return hooks_; }
  const std::string& macName() const override { return macName_; }
  std::optional<ConnectionId> client() const override;
  std::optional<std::string> deviceOf(ConnectionId connection) const override;
  void send(const Link& to, const protocol::ServerMessage& message) override;
  void send(ConnectionId to, const protocol::ServerMessage& message) override;
  void sendToClient(const protocol::ServerMessage& message) override;
  void sendFramedToClient(base::Bytes frame) override;
  void sendStatus(std::optional<std::string> message = std::nullopt) override;
  std::weak_ptr<const ServerContext> weakContext() const override;

  // ---- lifecycle (host_server.cpp) ----
  void inputAllowedChanged(bool allowed);
  void applyKeyboardLayout(std::optional<protocol::HostKeyboardLayout> layout);
  void stopAll();

  // ---- intake (host_server_intake.cpp) ----
  void connectionEvent(const Link& link, PeerConnection::Event event);
  void pendingTimeout(ConnectionId id);
  void connectionClosed(const Link& link, const std::optional<protocol::ConnectionError>& error);
  // Tells every concern that the client left, then forgets the client's phone.
  void dropClient();
  bool isClient(ConnectionId id) const { return client_ && client_->id == id; }

  // ---- authentication (host_server_auth.cpp) ----
  void handle(const Link& from, base::ByteView payload);
  void handleHello(const Link& from, const protocol::client::Hello& hello);
  void handlePair(const Link& from, const protocol::client::Pair& pair);
  // The keychain holds the connection's new pairing, or will not in time (or the device went meanwhile).
  void pairingSettled(ConnectionId id, bool saved);
  void handleShareHello(const Link& from, const protocol::client::ShareHello& hello);
  void promoteToClient(const Link& link);
  void reject(std::string message, const Link& link);

  // ---- dispatch (host_server_dispatch.cpp) ----
  // Hands a decoded message to its handler, or drops it when this kind of connection may not send it.
  void dispatch(const Link& from, protocol::ConnectionKind kind, protocol::ClientMessage message);

  // ---- listener and advertisement (host_server_listener.cpp) ----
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
  // The same for a refused connection in `refused_`, which holds it until then; nothing when it is gone.
  void cutRefusedAfterSending(ConnectionId id);
  void cutRefused(ConnectionId id);

  // ---- watchdog and disconnect action (host_server_watchdog.cpp) ----
  void startWatchdog();
  void stopWatchdog();
  void watchdogTick();
  void clientEnded(const std::optional<std::string>& deviceID);
  void schedulePendingDisconnect();
  void cancelPendingDisconnect();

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
  std::deque<Link> refused_;  // oldest first, at most kMaxRefusedConnections
  std::map<ConnectionId, base::Bytes> challenges_;
  std::optional<Link> client_;
  std::optional<std::string> clientDeviceID_;
  std::optional<std::string> clientName_;
  base::Clock::time_point lastHeard_;
  std::map<ConnectionId, Auxiliary> auxiliary_;
  std::map<ConnectionId, base::Clock::time_point> auxiliaryHeard_;
  // Pairings accepted by the registry whose phone waits for the keychain to hold them.
  struct PendingPairing {
    Link link;
    DeviceRegistry::Device device;
    std::string name;  // as the phone sent it
    base::Timer limit;
  };
  std::map<ConnectionId, PendingPairing> pairings_;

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

  // ---- the concerns: server queue, each with its own state ----
  // Declared in the order they are told that the client left or the server stopped (after the members they
  // use, which they are given at construction).
  FileTransfers files_;
  ClipboardExchange clipboard_;
  WindowFit window_;
  LockMonitor lockMonitor_;
  StreamSession stream_;
  PointerStream pointer_;
  RemoteInput remoteInput_;
  PrivacyCurtainControl privacy_;
  QuickCommands quick_;
  const std::array<ServerConcern*, 9> concerns_;
};

template <class Work>
void HostServer::onQueue(Work work) {
  queue_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

}  // namespace velorine::server
