#pragma once
// The Knowledge app's commands over the knowledge service: status, listing,
// search, imports, removal, reindex, rebuild, provider settings and consent,
// the local model commands and the provider test. Each takes the service
// from the runtime owner (KNOWLEDGE_NOT_READY while there is none). The
// reading and settings commands answer on the calling thread; those that
// search, show a dialog, copy files or wait on the engine run through
// the knowledge pool, off the thread that delivers calls.

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "app/runtime_owner.h"
#include "knowledge/service/knowledge_service.h"
#include "platform/command_channel.h"
#include "platform/dialogs.h"
#include "platform/shell.h"

namespace ombrix::app {

// The registered service, or KNOWLEDGE_NOT_READY.
Result<std::shared_ptr<knowledge::KnowledgeService>, ErrorEnvelope> knowledge_service_of(RuntimeOwner& owner);

// The asking steps of the commands over the dialog layer. A dialog that is
// closed or cannot be shown answers as cancelled.
class DialogFilePicker final : public knowledge::KnowledgeFilePicker {
 public:
  explicit DialogFilePicker(platform::DialogService& dialogs) : dialogs_(dialogs) {}
  knowledge::ServiceResult<std::optional<std::vector<std::filesystem::path>>> pick_files() override;

 private:
  platform::DialogService& dialogs_;
};

class DialogRemovalConfirmer final : public knowledge::RemovalConfirmer {
 public:
  explicit DialogRemovalConfirmer(platform::DialogService& dialogs) : dialogs_(dialogs) {}
  knowledge::ServiceResult<knowledge::RemovalAnswer> confirm_removal(const std::string& display_name) override;

 private:
  platform::DialogService& dialogs_;
};

class DialogModelFolderPicker final : public knowledge::ModelFolderPicker {
 public:
  explicit DialogModelFolderPicker(platform::DialogService& dialogs) : dialogs_(dialogs) {}
  knowledge::ServiceResult<std::optional<std::filesystem::path>> pick_folder() override;

 private:
  platform::DialogService& dialogs_;
};

// The dispatcher's rows of the knowledge commands.
std::span<const CommandEntry> knowledge_command_entries();

}  // namespace ombrix::app
