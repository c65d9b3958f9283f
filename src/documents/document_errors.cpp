#include "core/core_messages.h"
#include "documents/document_errors.h"

#include <optional>
#include <string>

#include "core/reason_text.h"
#include "documents/documents_messages.h"
#include "documents/package_scan.h"

namespace ombrix::documents {
namespace {

// Both audiences are told which bound the package broke: the limit that
// refused it, not the size of the file, which is small.
std::optional<ErrorEnvelope> package_shape_refusal(DocStoreError kind) {
  if (kind == DocStoreError::InflationRatioExceeded) {
    return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge,
                               user_message_with(DocumentsMessageKey::document_part_inflation_over_ratio,
                                                 {std::to_string(kMaxCompressionRatio)}),
                               user_message(DocumentsMessageKey::resave_document_from_trusted_source));
  }
  if (kind == DocStoreError::NestingTooDeep) {
    return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge,
                               user_message_with(DocumentsMessageKey::document_nesting_over_limit,
                                                 {std::to_string(kMaxXmlNestingDepth)}),
                               user_message(DocumentsMessageKey::resave_document_from_trusted_source));
  }
  return std::nullopt;
}

// Room for a name from the file in a reason; the words around it take a
// few dozen bytes more.
constexpr std::size_t kShownNameBytes = 160;

std::string shown(std::string_view name) { return name_for_reason(name, kShownNameBytes); }

ErrorEnvelope invalid(DocumentsMessageKey message, std::string_view subject, DocumentsMessageKey step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message_with(message, {shown(subject)}),
                             user_message(step));
}

ErrorEnvelope too_large(std::string message, DocumentsMessageKey step) {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, std::move(message), user_message(step));
}

}  // namespace

ErrorEnvelope package_finding_to_user_error(const PackageFinding& f) {
  using K = PackageFindingKind;
  using M = DocumentsMessageKey;
  const auto figure = [](std::uint64_t value) { return std::to_string(value); };
  const std::string ratio = figure(kMaxCompressionRatio);
  switch (f.kind) {
    case K::PackageTooLarge: return document_error_to_user_error(DocStoreError::PayloadTooLarge);
    case K::TooManyEntries:
      return too_large(user_message_with(M::document_entries_over_limit, {figure(f.limit)}), M::reduce_document_parts);
    case K::DeclaredTotalTooLarge:
      return too_large(user_message_with(M::document_parts_over_byte_limit, {figure(f.limit)}), M::reduce_document_parts);
    case K::PartTooLarge:
      return too_large(user_message_with(M::document_part_over_byte_limit, {shown(f.subject), figure(f.limit)}),
                       M::reduce_document_parts);
    case K::PartInflatesTooFar:
      return too_large(user_message_with(M::document_part_inflates_too_far,
                                         {shown(f.subject), figure(f.compressed), figure(f.inflated), ratio}),
                       M::resave_document_from_trusted_source);
    case K::PackageInflatesTooFar:
      return too_large(user_message_with(M::document_parts_inflate_too_far, {figure(f.compressed), figure(f.inflated), ratio}),
                       M::resave_document_from_trusted_source);
    case K::NestingTooDeep:
      return too_large(user_message_with(M::document_part_nesting_over_limit, {shown(f.subject), figure(f.limit)}),
                       M::resave_document_from_trusted_source);
    case K::TooShort:
      return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(M::document_file_too_short),
                                 user_message(M::choose_word_document));
    case K::NotZip: return document_error_to_user_error(DocStoreError::UnrecognizedFormat);
    case K::LegacyBinary: return document_error_to_user_error(DocStoreError::LegacyBinaryFormat);
    case K::EncryptedPackage:
      return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(M::document_password_encrypted),
                                 user_message(M::remove_password_and_retry));
    case K::DamagedArchive:
      return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(M::document_zip_directory_unreadable),
                                 user_message(M::repair_or_resave_document));
    case K::DamagedEntry: return invalid(M::document_entry_damaged, f.subject, M::repair_or_resave_document);
    case K::UnsafePartName: return invalid(M::document_part_name_unsafe, f.subject, M::resave_as_new_docx);
    case K::DuplicatePartName: return invalid(M::document_part_name_repeated, f.subject, M::resave_as_new_docx);
    case K::EncryptedEntry: return invalid(M::document_entry_encrypted, f.subject, M::remove_password_and_retry);
    case K::SymbolicLink: return invalid(M::document_entry_is_link, f.subject, M::resave_as_new_docx);
    case K::DoctypeDeclared: return invalid(M::document_part_declares_doctype, f.subject, M::resave_as_new_docx);
    case K::XInclude: return invalid(M::document_part_has_xinclude, f.subject, M::resave_as_new_docx);
    case K::MissingPart: return invalid(M::document_missing_required_part, f.subject, M::repair_or_resave_document);
    case K::ActiveContent: return invalid(M::document_has_active_content, f.subject, M::save_without_macros);
    case K::ExternalTemplate: return invalid(M::document_links_external_template, f.subject, M::remove_template_link);
    case K::MailMergeSource: return invalid(M::document_has_mail_merge_source, f.subject, M::remove_mail_merge);
    case K::FileLink: return invalid(M::document_links_local_file, f.subject, M::remove_file_links);
    case K::ExternalTarget:
      return invalid(M::document_has_external_content, f.subject, M::embed_or_remove_external_content);
    case K::UnknownContentType:
      return invalid(M::document_has_unknown_content_type, f.subject, M::embed_or_remove_external_content);
    case K::AlternativeChunk:
      return invalid(M::document_has_alternative_chunk, f.subject, M::resave_in_word_to_convert_chunks);
    case K::None: break;
  }
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(M::document_unsupported_by_evidence),
                             user_message(CoreMessageKey::retry_or_restart_app));
}

std::optional<ErrorEnvelope> explain_package_refusal(std::string_view package) {
  auto inspected = inspect_docx_package(package);
  if (!inspected) return package_finding_to_user_error(inspected.error());
  if (inspected->package_class != PackageClass::Unsupported) return std::nullopt;
  return package_finding_to_user_error(inspected->unsupported_by);
}

ErrorEnvelope document_error_to_user_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::InflationRatioExceeded:
    case DocStoreError::NestingTooDeep: return *package_shape_refusal(kind);
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, user_message(DocumentsMessageKey::document_not_found), user_message(DocumentsMessageKey::choose_document_again));
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, user_message(DocumentsMessageKey::document_updated_elsewhere), user_message(DocumentsMessageKey::reload_before_save));
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, user_message(DocumentsMessageKey::document_restricted_writes_stopped),
                                 user_message(DocumentsMessageKey::reopen_document_hold_writes));
    case DocStoreError::InvalidArgument:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::invalid_document_request), user_message(DocumentsMessageKey::check_document_name_or_choice));
    case DocStoreError::LegacyBinaryFormat:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::legacy_word_format), user_message(DocumentsMessageKey::save_as_docx_first));
    case DocStoreError::UnrecognizedFormat:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::unrecognized_document_format), user_message(DocumentsMessageKey::choose_word_document));
    case DocStoreError::ReadOnlyPreservedSave:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::document_has_read_only_parts), user_message(DocumentsMessageKey::use_save_as_copy));
    case DocStoreError::EmbeddedObjectReadOnly:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::embedded_object_read_only), user_message(DocumentsMessageKey::edit_other_content));
    case DocStoreError::PartPreservationFailed:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::save_unconfirmed_changes),
                                 user_message(DocumentsMessageKey::undo_delete_or_discard));
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, user_message(DocumentsMessageKey::document_over_64_mib), user_message(DocumentsMessageKey::shrink_document));
    case DocStoreError::SnapshotSaveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(DocumentsMessageKey::document_save_failed), user_message(DocumentsMessageKey::retry_save_edits_kept));
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(DocumentsMessageKey::delete_not_started_document_kept), user_message(DocumentsMessageKey::retry_delete_document_kept));
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, user_message(DocumentsMessageKey::app_exiting_document_not_written), user_message(DocumentsMessageKey::reopen_after_exit));
    case DocStoreError::Storage: break;
  }
  return ErrorEnvelope::make(C::InternalError, user_message(DocumentsMessageKey::document_store_failed), user_message(DocumentsMessageKey::retry_complete_document_kept));
}

ErrorEnvelope document_error_to_tool_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::InflationRatioExceeded:
    case DocStoreError::NestingTooDeep: return *package_shape_refusal(kind);
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, user_message(DocumentsMessageKey::document_not_found), user_message(DocumentsMessageKey::refresh_document_list));
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, user_message(DocumentsMessageKey::document_version_conflict),
                                 user_message(DocumentsMessageKey::reread_latest_content_version));
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, user_message(DocumentsMessageKey::document_session_not_ready),
                                 user_message(DocumentsMessageKey::reopen_document_hold_writes));
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, user_message(DocumentsMessageKey::document_operation_over_limit), user_message(DocumentsMessageKey::shrink_operation_batch));
    case DocStoreError::SnapshotSaveFailed:
    case DocStoreError::Storage:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(DocumentsMessageKey::document_save_failed), user_message(DocumentsMessageKey::retry_last_complete_file_kept));
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(DocumentsMessageKey::delete_not_started_document_kept), user_message(DocumentsMessageKey::retry_delete_document_kept));
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, user_message(DocumentsMessageKey::runtime_exiting_document_not_written), user_message(DocumentsMessageKey::wait_for_exit));
    case DocStoreError::InvalidArgument:
    case DocStoreError::LegacyBinaryFormat:
    case DocStoreError::UnrecognizedFormat:
    case DocStoreError::ReadOnlyPreservedSave:
    case DocStoreError::EmbeddedObjectReadOnly:
    case DocStoreError::PartPreservationFailed: break;
  }
  return ErrorEnvelope::make(C::InvalidArgument, user_message(DocumentsMessageKey::invalid_document_operation), user_message(DocumentsMessageKey::check_paragraph_range_style_content));
}

}  // namespace ombrix::documents
