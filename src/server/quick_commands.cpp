// Quick commands and screenshots.

#include "server/quick_commands.h"

#include <utility>

#include "base/overloaded.h"
#include "base/thread_affinity.h"
#include "control/quick_control.h"
#include "server/file_transfers.h"
#include "server/window_fit.h"
#include "transfer/outgoing_file.h"

namespace velorine::server {
namespace {

protocol::QuickReply failed(std::string_view text) { return protocol::QuickReply::failed(std::string(text)); }

bool activatesAnApplication(const protocol::QuickCommand& command) {
  return std::holds_alternative<protocol::quick::Activate>(command) ||
         std::holds_alternative<protocol::quick::Launch>(command);
}

}  // namespace

QuickCommands::QuickCommands(ServerContext& server, std::shared_ptr<control::QuickExecutor> quick,
                             FileTransfers& files, WindowFit& window)
    : server_(server), quick_(std::move(quick)), files_(files), window_(window) {}

void QuickCommands::serverStopped() {
  base::assertOnQueue(server_.queue());
  busy_.clear();
}

void QuickCommands::deliverUnrequested(protocol::QuickReply reply) {
  base::assertOnQueue(server_.queue());
  if (!server_.client()) return;
  server_.sendToClient(protocol::server::Quick{base::Uuid::random(), std::move(reply)});
}

void QuickCommands::handleQuick(const Link& from, const base::Uuid& id, const protocol::QuickCommand& command) {
  base::assertOnQueue(server_.queue());
  const auto answer = [&](protocol::QuickReply reply) { server_.send(from, protocol::server::Quick{id, std::move(reply)}); };
  if (!server_.inputAllowed() || !server_.isAuthorized(from.id)) {
    return answer(protocol::QuickReply::refused(protocol::QuickStatusCode::remoteInputDisabled));
  }
  const bool fromClient = server_.client() == from.id;
  // The client's connection carries the stream; a screenshot's file would hold it up.
  if (std::holds_alternative<protocol::quick::Screenshot>(command) && fromClient) {
    return answer(failed(kScreenshotOnClientText));
  }
  if (busy_.size() >= kMaxBusyConnections || !busy_.insert(from.id).second) {
    return answer(protocol::QuickReply::refused(protocol::QuickStatusCode::commandBusy));
  }

  auto request = std::make_shared<Request>();
  request->from = from.id;
  request->id = id;
  request->command = command;
  if (const auto target = server_.target()) {
    if (const auto* display = std::get_if<streaming::DisplaySource>(&target->source)) {
      request->sharedDisplayID = display->display.id;
    }
    if (fromClient) request->selectWindow = target->selectWindow;
  }
  request->displayHook = server_.hooks().onDisplayCommand;
  request->workspaceHook = server_.hooks().onWorkspaceCommand;

  // The way back: always to the server queue, so that the busy mark goes whatever became of the
  // connection; deliver checks whether the reply may still go out.
  auto back = server_.toQueue([this, request, generation = server_.generation()](std::optional<Outcome> outcome) {
    busy_.erase(request->from);
    if (outcome && server_.generation() == generation) deliver(*request, std::move(*outcome));
  });
  server_.postToMain(server_.whileAlive([this, request, back = std::move(back)]() mutable {
    run(std::move(request), std::move(back));
  }));
}

void QuickCommands::run(std::shared_ptr<Request> request, std::function<void(std::optional<Outcome>)> back) {
  // Whether the asking connection may still act, asked on the server queue; `asClient` also wants it to be
  // the client. False once the server is gone. Main thread only: the server queue never waits for it.
  auto mayAct = [check = server_.whileAlive([this, from = request->from](bool& answer, bool asClient) {
                   answer = server_.queue().sync([&] {
                     return server_.inputAllowed() && server_.isAuthorized(from) &&
                            (!asClient || server_.client() == from);
                   });
                 })](bool asClient) mutable {
    bool answer = false;
    check(answer, asClient);
    return answer;
  };
  // Remote input may have gone off, or the phone been removed, since the command was accepted: then it
  // does not run and gets no answer.
  if (!mayAct(false)) return back(std::nullopt);

  // The reply is handed back once, whoever answers.
  auto once = std::make_shared<std::function<void(std::optional<Outcome>)>>(std::move(back));
  const auto reply = [once](protocol::QuickReply r, std::optional<control::WorkspaceAppSelection> activated = {}) {
    if (auto answer = std::exchange(*once, nullptr)) answer(Outcome{std::move(r), std::move(activated), false});
  };
  const auto& command = request->command;

  if (protocol::isWorkspaceCommand(command)) {
    if (!mayAct(true)) {
      if (auto answer = std::exchange(*once, nullptr)) {
        answer(Outcome{protocol::QuickReply::refused(protocol::QuickStatusCode::workspaceDesktopRequired), std::nullopt,
                     true});
      }
      return;
    }
    if (!request->workspaceHook) {
      return reply(protocol::QuickReply::refused(protocol::QuickStatusCode::displaySelectionUnavailable));
    }
    return request->workspaceHook(command, [mayAct]() mutable { return mayAct(true); },
                                  [reply](protocol::QuickReply r) { reply(std::move(r)); });
  }
  if (protocol::isDisplayCommand(command)) {
    if (!request->displayHook) {
      return reply(protocol::QuickReply::refused(protocol::QuickStatusCode::displaySelectionUnavailable));
    }
    return request->displayHook(command, [reply](protocol::QuickReply r) { reply(std::move(r)); });
  }
  if (!quick_) return reply(failed(control::QuickControl::kUnsupportedText));
  // A later activation replaces an earlier one; the executor reports at most one.
  auto activated = std::make_shared<std::optional<control::WorkspaceAppSelection>>();
  quick_->execute(
      command, request->sharedDisplayID,
      [activated](const control::WorkspaceAppSelection& selection) { *activated = selection; },
      [reply, activated](protocol::QuickReply r) { reply(std::move(r), *activated); });
}

void QuickCommands::deliver(const Request& request, Outcome outcome) {
  base::assertOnQueue(server_.queue());
  const ConnectionId to = request.from;
  if (outcome.always) {
    server_.send(to, protocol::server::Quick{request.id, std::move(outcome.reply)});
    return;
  }
  // Remote input went off, or the phone was removed, while the command ran: nothing of it reaches the
  // phone or the desktop.
  if (!server_.inputAllowed() || !server_.isAuthorized(to)) return;
  if (activatesAnApplication(request.command) && outcome.reply.succeeded()) {
    window_.restore(true, std::nullopt);
    if (server_.client() == to && request.selectWindow && outcome.activated) {
      server_.postToMain([select = request.selectWindow, selection = *outcome.activated] { select(selection); });
    }
  }
  if (outcome.reply.image) return sendScreenshot(to, request.id, *outcome.reply.image);
  server_.send(to, protocol::server::Quick{request.id, std::move(outcome.reply)});
}

void QuickCommands::sendScreenshot(ConnectionId to, const base::Uuid& id, const base::Bytes& jpeg) {
  base::assertOnQueue(server_.queue());
  const auto answer = [&](protocol::QuickReply reply) { server_.send(to, protocol::server::Quick{id, std::move(reply)}); };
  if (files_.sendingScreenshot(to)) return answer(failed(kScreenshotInFlightText));
  auto file = transfer::OutgoingFile::write("Velorine-" + base::Uuid::random().toString() + ".jpg", jpeg);
  if (!file) return answer(failed(kScreenshotNotWrittenText));
  protocol::QuickReply onItsWay;
  onItsWay.imageTransfer = true;
  answer(std::move(onItsWay));
  files_.sendScreenshot(to, std::move(file).value(), [this, to, id](std::string text) {
    server_.send(to, protocol::server::Quick{id, protocol::QuickReply::failed(std::move(text))});
  });
}

}  // namespace velorine::server
