#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/bytes.h"
#include "base/uuid.h"
#include "control/app_selection.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"
#include "server/server_concern.h"
#include "server/server_context.h"

namespace velorine::control {
class QuickExecutor;
}

namespace velorine::server {

class FileTransfers;
class WindowFit;

// Quick commands ("quick"): media and brightness keys, lock and sleep, applications and windows, displays
// and the workspace, screenshots; and the replies nobody asked for that the host application pushes.
//
// A command passes its guards here (remote input on and the connection authorized, screenshots only on an
// auxiliary connection, one command at a time per connection and at most four connections with one), runs
// on the main thread (the host application's display or workspace hook, else the quick executor) and comes
// back with the server's hop to the connection that asked, checked again on the way. A successful activate
// or launch puts a fitted window back and, for the client, brings the application onto the shared target.
// A screenshot never travels in a reply: it is written to a private file and sent as a file.
//
// Server queue, like every concern.
class QuickCommands final : public ServerConcern {
 public:
  static constexpr std::size_t kMaxBusyConnections = 4;
  static constexpr std::string_view kScreenshotOnClientText =
      "Ekran görüntüsü ayrı bir bağlantıyla istenmeli; uygulamayı güncelle.";
  static constexpr std::string_view kScreenshotInFlightText = "Ekran görüntüsü aktarımı sürüyor.";
  static constexpr std::string_view kScreenshotNotWrittenText = "Ekran görüntüsü hazırlanamadı.";

  // `quick` may be null (no desktop to act on): every command then answers that it is not supported.
  QuickCommands(ServerContext& server, std::shared_ptr<control::QuickExecutor> quick, FileTransfers& files,
                WindowFit& window);

  void handleQuick(const Link& from, const base::Uuid& id, const protocol::QuickCommand& command);
  // A reply no request asked for, sent to the identified client under a fresh id (dropped without one).
  void deliverUnrequested(protocol::QuickReply reply);

  void clientLeft() override {}
  void serverStopped() override;

 private:
  // One command on its way, as the main thread gets it.
  struct Request {
    ConnectionId from = 0;
    base::Uuid id;
    protocol::QuickCommand command;
    std::optional<std::uint32_t> sharedDisplayID;
    // The shared target's, taken only for the client.
    std::function<void(const control::WorkspaceAppSelection&)> selectWindow;
    // The hooks as installed when the command arrived.
    std::function<void(const protocol::QuickCommand&, QuickReplyCompletion)> displayHook;
    std::function<void(const protocol::QuickCommand&, std::function<bool()>, QuickReplyCompletion)> workspaceHook;
  };
  // What comes back to the server queue.
  struct Outcome {
    protocol::QuickReply reply;
    std::optional<control::WorkspaceAppSelection> activated;
    // A refusal the phone gets even when remote input went off meanwhile.
    bool always = false;
  };

  // Main thread: routes the command and hands the outcome to `back` once; nothing when the connection may
  // no longer act and the command did not run.
  void run(std::shared_ptr<Request> request, std::function<void(std::optional<Outcome>)> back);
  // Server queue.
  void deliver(const Request& request, Outcome outcome);
  void sendScreenshot(ConnectionId to, const base::Uuid& id, const base::Bytes& jpeg);

  ServerContext& server_;
  const std::shared_ptr<control::QuickExecutor> quick_;  // optional
  FileTransfers& files_;
  WindowFit& window_;
  std::set<ConnectionId> busy_;
};

}  // namespace velorine::server
