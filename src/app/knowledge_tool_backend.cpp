/*
 * Turns the answer of a removal confirmation into the decision an AI client's delete gets, and
 * asks at the desktop only while a display is available.
 */
#include "app/knowledge_tool_backend.h"

#include "app/knowledge_commands.h"

namespace ombrix::app {

Result<mcp::DeleteDecision, ErrorEnvelope> RemovalDeletePrompter::confirm_delete(const std::string& display_name) {
  auto answer = confirmer_->confirm_removal(display_name);
  if (!answer) return make_err(std::move(answer).error());
  switch (*answer) {
    case knowledge::RemovalAnswer::Confirmed:
      return mcp::DeleteDecision::Confirmed;
    case knowledge::RemovalAnswer::InteractionRequired:
      return mcp::DeleteDecision::InteractionRequired;
    // Leaves the switch for the shared return below, so an answer without a case of its own also
    // ends as a refused delete.
    case knowledge::RemovalAnswer::Cancelled:
      break;
  }
  return mcp::DeleteDecision::Cancelled;
}

knowledge::ServiceResult<knowledge::RemovalAnswer> DesktopRemovalConfirmer::confirm_removal(
    const std::string& display_name) {
  if (!display_available_()) return knowledge::RemovalAnswer::InteractionRequired;
  return DialogRemovalConfirmer(*dialogs_).confirm_removal(display_name);
}

}  // namespace ombrix::app
