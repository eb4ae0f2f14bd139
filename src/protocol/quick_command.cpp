/*
 * Tells which alternative a quick command holds, by name or by group.
 */
#include "protocol/quick_command.h"

namespace velorine::protocol {

std::string_view quickCommandName(const QuickCommand& command) {
  // Every alternative needs a static kName, or this does not compile.
  return std::visit([](const auto& c) -> std::string_view { return std::decay_t<decltype(c)>::kName; }, command);
}

bool isDisplayCommand(const QuickCommand& command) {
  return std::holds_alternative<quick::Displays>(command) || std::holds_alternative<quick::SelectDisplay>(command);
}

// The groups are explicit lists, so an unlisted alternative gives false.
bool isWorkspaceCommand(const QuickCommand& command) {
  return std::holds_alternative<quick::Workspace>(command) || std::holds_alternative<quick::FitDevice>(command) ||
         std::holds_alternative<quick::WorkspaceWindows>(command);
}

}  // namespace velorine::protocol
