#pragma once

// A QuickExecutor that records every command and holds its completion until the test answers it, so tests
// can check what happens while a command is in flight, or answers at once with `immediateReply`.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "control/quick_control.h"

namespace velorine::fakes {

class FakeQuickExecutor final : public control::QuickExecutor {
 public:
  struct Request {
    protocol::QuickCommand command;
    std::optional<std::uint32_t> sharedDisplayID;
    OnActivated onActivated;
    Completion done;
  };

  std::vector<Request> requests;
  std::optional<protocol::QuickReply> immediateReply;

  void execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
               OnActivated onActivated, Completion done) override {
    if (immediateReply) {
      requests.push_back({command, sharedDisplayID, std::move(onActivated), nullptr});
      done(*immediateReply);
      return;
    }
    requests.push_back({command, sharedDisplayID, std::move(onActivated), std::move(done)});
  }

  // Answers request `index`, first reporting an activation when one is given.
  void complete(std::size_t index, protocol::QuickReply reply,
                std::optional<control::WorkspaceAppSelection> activated = std::nullopt) {
    auto& request = requests.at(index);
    if (activated && request.onActivated) request.onActivated(*activated);
    if (auto done = std::exchange(request.done, nullptr)) done(std::move(reply));
  }
};

}  // namespace velorine::fakes
