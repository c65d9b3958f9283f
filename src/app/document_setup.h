#pragma once
// Start-up of the document store: built once, its quarantine recovered
// before anything can reach it, its two listener slots connected to the
// front-end events, and registered with the runtime owner for the shutdown
// drain and with the shell for the document commands.

#include <filesystem>
#include <memory>

#include "app/runtime_owner.h"
#include "core/result.h"
#include "documents/document_store.h"
#include "platform/shell.h"

namespace ombrix::app {

// The store's part in the shutdown drain: refuse new writes, then wait for
// the admitted ones.
class DocumentStoreDrain final : public DrainParticipant {
 public:
  explicit DocumentStoreDrain(std::shared_ptr<documents::DocumentStore> store) : store_(std::move(store)) {}
  void close_for_drain() override { store_->refuse_new_writes(); }
  void wait_drained() override { store_->wait_for_writes(); }

 private:
  std::shared_ptr<documents::DocumentStore> store_;
};

// Fails with "brisko quarantine recovery failed: " and the kind's name when
// the recovery fails; nothing is registered then.
Result<std::shared_ptr<documents::DocumentStore>, platform::ShellError> setup_document_store(
    platform::Shell& shell, RuntimeOwner& owner, const std::filesystem::path& data_root);

}  // namespace ombrix::app
