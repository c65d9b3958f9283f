/*
 * Builds the store on the owner's shared database handle, recovers it, connects its listeners and
 * only then hands it to the drain, the owner's fields and the shell. Commands therefore never meet
 * a store without listeners.
 */
#include "app/document_setup.h"

#include "app/change_events.h"
#include "app/domain_database.h"

namespace ombrix::app {

Result<std::shared_ptr<documents::DocumentStore>, platform::ShellError> setup_document_store(
    platform::Shell& shell, RuntimeOwner& owner, const std::filesystem::path& data_root) {
  auto store = std::make_shared<documents::DocumentStore>(domain_database(owner, data_root), data_root);
  if (auto recovered = store->recover_quarantine(); !recovered) {
    // Returning here drops the store before the owner or the shell has seen it.
    return make_err(platform::ShellError{"brisko quarantine recovery failed: " +
                                         std::string(documents::doc_store_error_name(recovered.error()))});
  }
  // The shell outlives the store's listeners: both live until the process ends.
  store->set_content_updated_listener([&shell](const std::string& id, std::int64_t version) {
    emit_document_content_updated(shell, id, version);
  });
  store->set_external_change_listener([&shell](const std::string& id, DocumentChangeKind kind) {
    emit_document_external_change(shell, id, kind);
  });
  owner.register_drain_participant(std::make_shared<DocumentStoreDrain>(store));
  // Drain, owner and shell share this one store, so refusing writes at shutdown also affects the
  // commands.
  owner.with_fields([&](RuntimeOwner::Fields& f) { f.documents = store; });
  shell.manage(store);
  return store;
}

}  // namespace ombrix::app
