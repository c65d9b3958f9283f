#pragma once
// The desktop side of the knowledge tools: an AI client's delete is
// confirmed in the removal command's dialog.

#include <functional>
#include <memory>

#include "knowledge/service/knowledge_service.h"
#include "mcp/knowledge_tools.h"
#include "platform/dialogs.h"

namespace ombrix::app {

// The delete dialog of the knowledge tools is the desktop's removal
// confirmation, with the same three answers.
class RemovalDeletePrompter final : public mcp::DeletePrompter {
 public:
  explicit RemovalDeletePrompter(std::shared_ptr<knowledge::RemovalConfirmer> confirmer)
      : confirmer_(std::move(confirmer)) {}
  Result<mcp::DeleteDecision, ErrorEnvelope> confirm_delete(const std::string& display_name) override;

 private:
  std::shared_ptr<knowledge::RemovalConfirmer> confirmer_;
};

// The removal confirmation the knowledge tools get in the running program:
// an AI client's delete is confirmed at the desktop in the removal
// command's dialog; with no display to show it on, the delete needs an
// interactive desktop and nothing is asked.
class DesktopRemovalConfirmer final : public knowledge::RemovalConfirmer {
 public:
  DesktopRemovalConfirmer(std::shared_ptr<platform::DialogService> dialogs, std::function<bool()> display_available)
      : dialogs_(std::move(dialogs)), display_available_(std::move(display_available)) {}
  knowledge::ServiceResult<knowledge::RemovalAnswer> confirm_removal(const std::string& display_name) override;

 private:
  std::shared_ptr<platform::DialogService> dialogs_;
  std::function<bool()> display_available_;
};

}  // namespace ombrix::app
