/*
 * Carries out the document commands by checking the input, calling the store and packing its
 * answer into a record. A store failure arrives as a DocStoreError kind and goes through one
 * shared mapping, except where a command knows enough to give a more exact message. Import and
 * save-as first put up a dialog, and a cancelled dialog is an empty success, not an error.
 * Deletion spans two commands: the first has a confirmation handle issued for a document version
 * and a discard choice, and the second consumes the handle and deletes with exactly those values.
 * The table at the end binds each body to its command name and to the states it takes.
 */
#include "app/document_commands.h"

#include <sys/stat.h>

#include <limits>

#include "app/app_messages.h"
#include "app/runtime_owner.h"
#include "core/base64.h"
#include "documents/document_errors.h"
#include "documents/document_naming.h"
#include "documents/documents_messages.h"
#include "documents/file_export.h"
#include "wire_records/result_writing.h"

namespace ombrix::app {
namespace fs = std::filesystem;
using documents::DocStoreError;
using documents::DocumentStore;

namespace {

// The longest Base64 text a document of the permitted size can have, so that document_save can
// refuse by text length before decoding. Padded Base64 spends 4 characters on each started group
// of 3 bytes: 4 bytes and 6 bytes both take 8 characters. Text length therefore only bounds the
// size, and the decoded bytes are measured again.
constexpr std::size_t kMaxSaveBase64Chars = base64_length(std::size_t(documents::kMaxDocxBytes));

// The default answer for a store failure; commands bypass it only where they can tell the user
// something more specific.
ErrorEnvelope mapped(DocStoreError kind) { return documents::document_error_to_user_error(kind); }

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

ErrorEnvelope invalid_request() { return mapped(DocStoreError::InvalidArgument); }

DocumentWritability writability_of(const documents::ProjectionSummary& projection) {
  return DocumentWritability{projection.writable, projection.reason};
}

}  // namespace

// Restriction is tested first and wins over the package class: a restricted document that is also
// ReadOnlyPreserved reports Restricted. Without a restriction, ReadOnlyPreserved gives Ready and
// the other classes give Saved. The update time travels as decimal text of the milliseconds, not
// as a number.
DocumentRecord document_info_from_record(const documents::DocumentRecord& record, DocumentStore& store) {
  WorkbookSaveState state = WorkbookSaveState::Saved;
  if (store.is_restricted(record.document_id)) {
    state = WorkbookSaveState::Restricted;
  } else if (record.package_class == documents::PackageClass::ReadOnlyPreserved) {
    state = WorkbookSaveState::Ready;
  }
  return DocumentRecord{record.document_id, record.display_name, std::to_string(record.updated_at_ms), state,
                        record.content_version, DocumentFormat::BriskoDocx};
}

CommandResult<DocumentList> document_list(DocumentStore& store) {
  auto ids = store.list_document_ids();
  if (!ids) return make_err(mapped(ids.error()));
  // Checked before any summary is read, so an overfull store costs only the id listing. 200
  // documents pass, 201 are refused; the list is never cut short silently.
  if (ids->size() > kMaxListedDocuments) {
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(AppMessageKey::document_count_over_list_limit), user_message(AppMessageKey::reduce_document_count)));
  }
  DocumentList list;
  for (const std::string& id : *ids) {
    auto summary = store.summarize_for_list(id);
    // One unreadable document fails the whole list, while one that has no summary any more is just
    // left out.
    if (!summary) return make_err(mapped(summary.error()));
    if (!*summary) continue;  // deleted meanwhile
    DocumentRecord info = document_info_from_record((*summary)->record, store);
    // The record's state came from is_restricted, but the projection can give restriction as its
    // reason too. Either one is enough, so an entry cannot report Saved beside a writability whose
    // reason is Restricted.
    if ((*summary)->projection.reason == WritabilityReason::Restricted) info.save_state = WorkbookSaveState::Restricted;
    list.documents.push_back(DocumentListEntry{info.document_id, info.display_name, info.updated_at, info.save_state,
                                               info.content_version, DocumentFormat::BriskoDocx,
                                               writability_of((*summary)->projection)});
  }
  // The count limit does not bound the text, because names vary in length, so the finished JSON is
  // measured as well. Exactly 1048576 bytes still pass.
  if (result_json_text(list).size() > kMaxDocumentListJsonBytes) {
    return make_err(refusal(StableErrorCode::PayloadTooLarge, user_message(AppMessageKey::document_list_over_size_limit), user_message(AppMessageKey::reduce_document_count)));
  }
  return list;
}

CommandResult<DocumentOpenResult> document_open(DocumentStore& store, const BriskoDocumentOpenInput& input) {
  auto loaded = store.open_document(input.document_id);
  if (!loaded) return make_err(mapped(loaded.error()));
  // Repacks the loaded fields as a store record, so that opening describes a document through the
  // same function as the other commands.
  documents::DocumentRecord record{loaded->document_id, loaded->display_name, loaded->updated_at_ms,
                                   loaded->content_version, loaded->package_class};
  const bool restricted = store.is_restricted(input.document_id);
  // The answer holds two states that can differ: for an ordinary document the inner record says
  // Saved while the outer state says Ready. Restricted shows in both.
  return DocumentOpenResult{document_info_from_record(record, store), base64_encode(loaded->docx),
                            loaded->content_version, restricted ? WorkbookSaveState::Restricted : WorkbookSaveState::Ready};
}

CommandResult<DocumentResult> document_save(DocumentStore& store, const BriskoDocumentSaveInput& input) {
  // Built up front because both size checks, before and after decoding, answer with it.
  const auto too_large = refusal(StableErrorCode::PayloadTooLarge, user_message(DocumentsMessageKey::document_over_64_mib), user_message(DocumentsMessageKey::shrink_document));
  if (input.docx.size() > kMaxSaveBase64Chars) return make_err(too_large);
  auto bytes = base64_decode(input.docx);
  if (!bytes) return make_err(refusal(StableErrorCode::InvalidArgument, user_message(AppMessageKey::document_content_encoding_invalid), user_message(AppMessageKey::reload_document_then_retry)));
  // Catches content whose text length fits the limit but which decodes to a byte or two more than
  // is allowed.
  if (static_cast<std::int64_t>(bytes->size()) > documents::kMaxDocxBytes) return make_err(too_large);
  // The expected version goes to the store with the bytes, and a refusal there comes back as an
  // error kind. An absent removed_parts is passed as an empty list.
  auto saved = store.save_document(input.document_id, *bytes, input.expected_content_version,
                                   input.removed_parts.value_or(std::vector<std::string>{}));
  if (!saved) return make_err(mapped(saved.error()));
  return DocumentResult{document_info_from_record(*saved, store)};
}

CommandResult<DocumentCreateResult> document_create(DocumentStore& store, const BriskoDocumentCreateInput& input) {
  // A bad name given by the caller is answered here with its own error; otherwise the loop below
  // would treat the store's InvalidArgument as a reason to try another candidate.
  if (input.display_name) {
    if (auto valid = documents::validate_display_name(*input.display_name); !valid) {
      return make_err(mapped(valid.error()));
    }
  }
  for (const std::string& candidate : documents::creation_name_candidates(input.display_name)) {
    auto created = store.create_from_template(candidate);
    if (created) return DocumentCreateResult{document_info_from_record(*created, store), created->content_version};
    // InvalidArgument means this candidate was not accepted, so the next one is tried. Any other
    // kind would not be cured by a new name and ends the command at once.
    if (created.error() != DocStoreError::InvalidArgument) return make_err(mapped(created.error()));
  }
  // Reached when no candidate was accepted.
  return make_err(invalid_request());
}

CommandResult<DocumentImportResult> document_import(DocumentStore& store, platform::DialogService& dialogs,
                                                    const BriskoDocumentImportInput& input) {
  // Checked before the dialog opens, so the user does not pick a file for a name that would be
  // refused afterwards.
  if (input.display_name) {
    if (auto valid = documents::validate_display_name(*input.display_name); !valid) {
      return make_err(mapped(valid.error()));
    }
  }
  platform::PickedPaths picked =
      platform::open_file_and_wait(dialogs, {user_message(AppMessageKey::import_word_document_title), {{"Word", {"docx", "doc"}}}, false, false});
  // Nothing was picked: the result stays without its Imported part, which tells the caller that
  // the dialog was cancelled.
  if (picked.empty()) return DocumentImportResult{};
  auto grant = documents::FileGrant::for_import(picked.front());
  // The grant is redeemed straight away, for reading only, and the path it yields is the one used
  // from here on. No document id is given because the import has not created a document yet.
  auto path = grant.redeem(documents::GrantAccess::ImportRead, std::nullopt);
  if (!path) return make_err(mapped(path.error()));
  auto bytes = documents::read_import_file(*path);
  // The cause of a read failure is not passed on; each one is answered as an invalid request.
  if (!bytes) return make_err(invalid_request());
  auto name = documents::choose_import_name(store, input.display_name, *path);
  if (!name) return make_err(mapped(name.error()));
  auto imported = store.import_document(*bytes, *name);
  if (!imported) {
    // The store answers with a kind; the file itself says which content
    // keeps it out, and the scan is a pure function of its bytes.
    if (auto explained = documents::explain_package_refusal(*bytes)) return make_err(std::move(*explained));
    return make_err(mapped(imported.error()));
  }
  return DocumentImportResult{
      DocumentImportResult::Imported{document_info_from_record(*imported, store), imported->content_version}};
}

CommandResult<DocumentResult> document_rename(DocumentStore& store, const BriskoDocumentRenameInput& input) {
  if (auto valid = documents::validate_display_name(input.display_name); !valid) {
    return make_err(mapped(valid.error()));
  }
  auto renamed = store.rename_document(input.document_id, input.display_name);
  if (!renamed) {
    // The name has already passed validation, so InvalidArgument from the store is reported as a
    // name in use instead of the general message.
    if (renamed.error() == DocStoreError::InvalidArgument) {
      return make_err(refusal(StableErrorCode::InvalidArgument, user_message(AppMessageKey::name_in_use), user_message(AppMessageKey::choose_other_name)));
    }
    return make_err(mapped(renamed.error()));
  }
  return DocumentResult{document_info_from_record(*renamed, store)};
}

CommandResult<DocumentSaveAsResult> document_save_as(DocumentStore& store, platform::DialogService& dialogs,
                                                     const BriskoDocumentSaveAsInput& input) {
  // Only the name is needed here. Opening the document would also record the
  // editor's session as clean, and the unsaved-edits check of the export
  // source below would then never see the editor's unsaved changes.
  auto record = store.document_record(input.document_id);
  if (!record) return make_err(mapped(record.error()));
  auto chosen = platform::save_file_and_wait(
      dialogs, {user_message(AppMessageKey::save_as_word_document_title), {{"Word", {"docx"}}}, record->display_name + ".docx"});
  // A cancelled dialog answers a result without its Written part, before the source is read or
  // anything is written.
  if (!chosen) return DocumentSaveAsResult{};
  auto grant = documents::FileGrant::for_save_as(*chosen, input.document_id);
  // The document id appears both in the grant and in its redemption, which ties the write
  // permission to this one document.
  auto path = grant.redeem(documents::GrantAccess::ExportWrite, input.document_id);
  if (!path) return make_err(mapped(path.error()));
  if (!path->is_absolute()) return make_err(invalid_request());
  auto managed = store.export_target_is_managed(*path);
  if (!managed) return make_err(mapped(managed.error()));
  // An export into the store's own folders is refused, since it could overwrite files that the
  // store manages. This has to come before the export below touches the target.
  if (*managed) {
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(AppMessageKey::cannot_save_into_managed_documents), user_message(AppMessageKey::choose_location_outside_app_data)));
  }
  // Taken only after the target has passed its checks. The expected version lets the store refuse
  // when the caller's view of the document is out of date.
  auto source = store.save_as_source(input.document_id, input.expected_content_version);
  if (!source) return make_err(mapped(source.error()));

  // Shared by the two places where a target that was there turns out to be gone: listeners are
  // told first, then the command fails with NotFound.
  const auto vanished = [&] {
    store.notify_external_change(input.document_id, DocumentChangeKind::ExternalTargetMissing);
    return make_err(mapped(DocStoreError::NotFound));
  };
  // Stays empty when stat finds no file, which marks the target as new. For an existing file it
  // records the content found now, so the export can tell whether somebody changed the file before
  // it is replaced.
  std::optional<documents::TargetFingerprint> earlier;
  struct stat info {};
  if (::stat(path->c_str(), &info) == 0) {
    auto print = documents::fingerprint_target(*path);
    if (!print) return vanished();
    earlier = *print;
  }
  auto exported = documents::export_docx_to_target(*path, source->docx, earlier);
  if (!exported) {
    if (exported.error() == DocStoreError::NotFound) return vanished();
    // A conflict is both announced to the listeners and returned as an error; other failures are
    // only returned.
    if (exported.error() == DocStoreError::WriteConflict) {
      store.notify_external_change(input.document_id, DocumentChangeKind::ExternalTargetChanged);
    }
    return make_err(mapped(exported.error()));
  }
  return DocumentSaveAsResult{DocumentSaveAsResult::Written{input.document_id, true, false}};
}

// First half of a deletion: nothing is deleted here. The version that prepare_delete answers is
// bound to the handle and also returned to the caller.
CommandResult<DocumentDeletePrepareResult> document_delete_prepare(DocumentStore& store,
                                                                   ConfirmationStore& confirmations,
                                                                   const BriskoDocumentDeletePrepareInput& input) {
  auto admission = store.admit_write(input.document_id, documents::WriteKind::Delete);
  if (!admission) return make_err(mapped(admission.error()));
  auto version = store.prepare_delete(input.document_id, input.discard_unsaved);
  if (!version) {
    // InvalidArgument can stand for a malformed id or for unsaved changes. Testing the id again
    // separates them: if it is valid, the user is asked to discard the changes first.
    if (version.error() == DocStoreError::InvalidArgument && documents::validate_document_id(input.document_id)) {
      return make_err(refusal(StableErrorCode::InvalidArgument, user_message(AppMessageKey::document_has_unsaved_changes), user_message(AppMessageKey::discard_unsaved_changes_before_delete)));
    }
    return make_err(mapped(version.error()));
  }
  auto handle = confirmations.issue_document_delete(input.document_id, static_cast<std::uint64_t>(*version),
                                                    input.discard_unsaved);
  if (!handle) return make_err(handle.error());
  // The wire field is a signed 32-bit number, so a plain cast could turn a large lifetime
  // negative. Up to 2147483647 seconds is passed on as it is; anything above is reported as 60.
  const std::int32_t expires = handle->expires_in_secs <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                                   ? static_cast<std::int32_t>(handle->expires_in_secs)
                                   : 60;
  return DocumentDeletePrepareResult{handle->confirmation_handle, expires, *version};
}

CommandResult<DocumentDeleteResult> document_delete(DocumentStore& store, ConfirmationStore& confirmations,
                                                    const BriskoDocumentDeleteInput& input) {
  // Comes before the handle is consumed, so that a refused admission does not use up the user's
  // confirmation.
  auto admission = store.admit_write(input.document_id, documents::WriteKind::Delete);
  if (!admission) return make_err(mapped(admission.error()));
  auto approval = confirmations.consume_document_delete(input.document_id, input.confirmation_handle);
  if (!approval) return make_err(approval.error());
  // Version and discard choice come from the approval, not from this command's input, so the
  // caller cannot widen what was confirmed. The admission moves into the store call and must not
  // be used afterwards.
  auto deleted = store.delete_document(std::move(admission).value(), input.document_id,
                                       static_cast<std::int64_t>(approval->approval_value), approval->discard_unsaved);
  if (!deleted) {
    switch (deleted.error()) {
      case DocStoreError::WriteConflict:
        return make_err(
            refusal(StableErrorCode::DocumentWriteConflict, user_message(AppMessageKey::document_changed_after_confirmation), user_message(AppMessageKey::confirm_again_before_delete)));
      case DocStoreError::InvalidArgument:
        // As in the prepare step, a valid id leaves unsaved changes as the cause, here ones that
        // the confirmation did not cover. A malformed id breaks out to the general mapping.
        if (documents::validate_document_id(input.document_id)) {
          return make_err(refusal(StableErrorCode::InvalidArgument, user_message(AppMessageKey::document_has_new_unsaved_changes),
                                  user_message(AppMessageKey::confirm_discard_again_before_delete)));
        }
        break;
      case DocStoreError::SnapshotSaveFailed: {
        ErrorEnvelope envelope = refusal(StableErrorCode::SnapshotSaveFailed, user_message(AppMessageKey::delete_unfinished_folder_not_restored),
                                         user_message(AppMessageKey::restart_to_finish_delete));
        // Set because the deletion stopped halfway and the folder was not put back, unlike the
        // refusals above.
        envelope.data_affected = true;
        return make_err(envelope);
      }
      default: break;
    }
    return make_err(mapped(deleted.error()));
  }
  // This build has no browser viewer, so there are no viewer sessions of the
  // document to close.
  return DocumentDeleteResult{input.document_id};
}

CommandResult<DocumentCloseResult> document_close(DocumentStore& store, const BriskoDocumentCloseInput& input) {
  // The store decides what closing means for unsaved edits from the discard flag; its answer is
  // passed on unchanged in the result.
  auto closed = store.close_document(input.document_id, input.discard_unsaved);
  if (!closed) return make_err(mapped(closed.error()));
  return DocumentCloseResult{input.document_id, *closed};
}

CommandResult<DocumentSessionUpdateResult> document_session_update(DocumentStore& store,
                                                                   const BriskoDocumentSessionUpdateInput& input) {
  // The version goes along so the store can judge which content the reported state belongs to. The
  // state is echoed only after the store has accepted it.
  auto updated = store.update_session(input.document_id, input.state, input.expected_content_version);
  if (!updated) return make_err(mapped(updated.error()));
  return DocumentSessionUpdateResult{input.document_id, input.state};
}

// --- Dispatcher arms ---

namespace {

using Store = Managed<DocumentStore, "store">;
using Confirmations = Managed<ConfirmationStore, "confirmations">;

// A deleted document's viewer sessions end with it.
CommandResult<DocumentDeleteResult> delete_document(DocumentStore& store, ConfirmationStore& confirmations,
                                                    platform::Shell& shell, const BriskoDocumentDeleteInput& input) {
  auto deleted = document_delete(store, confirmations, input);
  if (deleted) {
    // Runs only after a successful deletion, so a refused one leaves the sessions open. Without a
    // runtime owner the step is skipped and the deletion still counts as done.
    if (auto owner = shell.try_state<RuntimeOwner>()) owner->close_viewer_sessions_for_document(input.document_id);
  }
  return deleted;
}

// Each row names the input type, the body and then the sources of the body's other parameters, in
// the order the body declares them. The delete row must name delete_document, not document_delete,
// or viewer sessions would outlive their document.
constexpr CommandEntry kDocumentCommands[] = {
    answered_now<NoInput, document_list, Store>("brisko_document_list"),
    answered_now<BriskoDocumentOpenInput, document_open, Store>("brisko_document_open"),
    answered_now<BriskoDocumentSaveInput, document_save, Store>("brisko_document_save"),
    answered_now<BriskoDocumentCreateInput, document_create, Store>("brisko_document_create"),
    answered_now<BriskoDocumentImportInput, document_import, Store, CallerDialogs>("brisko_document_import"),
    answered_now<BriskoDocumentRenameInput, document_rename, Store>("brisko_document_rename"),
    answered_now<BriskoDocumentSaveAsInput, document_save_as, Store, CallerDialogs>("brisko_document_save_as"),
    answered_now<BriskoDocumentDeletePrepareInput, document_delete_prepare, Store, Confirmations>(
        "brisko_document_delete_prepare"),
    answered_now<BriskoDocumentDeleteInput, delete_document, Store, Confirmations, CallingShell>(
        "brisko_document_delete"),
    answered_now<BriskoDocumentCloseInput, document_close, Store>("brisko_document_close"),
    answered_now<BriskoDocumentSessionUpdateInput, document_session_update, Store>("brisko_document_session_update"),
};

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it.
std::span<const CommandEntry> document_command_entries() { return kDocumentCommands; }

}  // namespace ombrix::app
