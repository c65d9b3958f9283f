#include "documents/document_errors.h"

#include <optional>
#include <string>

#include "core/user_messages.h"
#include "documents/package_scan.h"

namespace ombrix::documents {
namespace {

// Both audiences are told which bound the package broke: the limit that
// refused it, not the size of the file, which is small.
std::optional<ErrorEnvelope> package_shape_refusal(DocStoreError kind) {
  if (kind == DocStoreError::InflationRatioExceeded) {
    return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge,
                               user_message_with(MessageKey::document_part_inflation_over_ratio,
                                                 {std::to_string(kMaxCompressionRatio)}),
                               user_message(MessageKey::resave_document_from_trusted_source));
  }
  if (kind == DocStoreError::NestingTooDeep) {
    return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge,
                               user_message_with(MessageKey::document_nesting_over_limit,
                                                 {std::to_string(kMaxXmlNestingDepth)}),
                               user_message(MessageKey::resave_document_from_trusted_source));
  }
  return std::nullopt;
}

}  // namespace

ErrorEnvelope document_error_to_user_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::InflationRatioExceeded:
    case DocStoreError::NestingTooDeep: return *package_shape_refusal(kind);
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, user_message(MessageKey::document_not_found), user_message(MessageKey::choose_document_again));
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, user_message(MessageKey::document_updated_elsewhere), user_message(MessageKey::reload_before_save));
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, user_message(MessageKey::document_restricted_writes_stopped),
                                 user_message(MessageKey::reopen_document_hold_writes));
    case DocStoreError::InvalidArgument:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::invalid_document_request), user_message(MessageKey::check_document_name_or_choice));
    case DocStoreError::LegacyBinaryFormat:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::legacy_word_format), user_message(MessageKey::save_as_docx_first));
    case DocStoreError::UnrecognizedFormat:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::unrecognized_document_format), user_message(MessageKey::choose_word_document));
    case DocStoreError::ReadOnlyPreservedSave:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::document_has_read_only_parts), user_message(MessageKey::use_save_as_copy));
    case DocStoreError::EmbeddedObjectReadOnly:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::embedded_object_read_only), user_message(MessageKey::edit_other_content));
    case DocStoreError::PartPreservationFailed:
      return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::save_unconfirmed_changes),
                                 user_message(MessageKey::undo_delete_or_discard));
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, user_message(MessageKey::document_over_64_mib), user_message(MessageKey::shrink_document));
    case DocStoreError::SnapshotSaveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(MessageKey::document_save_failed), user_message(MessageKey::retry_save_edits_kept));
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(MessageKey::delete_not_started_document_kept), user_message(MessageKey::retry_delete_document_kept));
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, user_message(MessageKey::app_exiting_document_not_written), user_message(MessageKey::reopen_after_exit));
    case DocStoreError::Storage: break;
  }
  return ErrorEnvelope::make(C::InternalError, user_message(MessageKey::document_store_failed), user_message(MessageKey::retry_complete_document_kept));
}

ErrorEnvelope document_error_to_tool_error(DocStoreError kind) {
  using C = StableErrorCode;
  switch (kind) {
    case DocStoreError::InflationRatioExceeded:
    case DocStoreError::NestingTooDeep: return *package_shape_refusal(kind);
    case DocStoreError::NotFound: return ErrorEnvelope::make(C::DocumentNotFound, user_message(MessageKey::document_not_found), user_message(MessageKey::refresh_document_list));
    case DocStoreError::WriteConflict:
      return ErrorEnvelope::make(C::DocumentWriteConflict, user_message(MessageKey::document_version_conflict),
                                 user_message(MessageKey::reread_latest_content_version));
    case DocStoreError::SessionNotReady:
      return ErrorEnvelope::make(C::DocumentSessionNotReady, user_message(MessageKey::document_session_not_ready),
                                 user_message(MessageKey::reopen_document_hold_writes));
    case DocStoreError::PayloadTooLarge:
      return ErrorEnvelope::make(C::PayloadTooLarge, user_message(MessageKey::document_operation_over_limit), user_message(MessageKey::shrink_operation_batch));
    case DocStoreError::SnapshotSaveFailed:
    case DocStoreError::Storage:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(MessageKey::document_save_failed), user_message(MessageKey::retry_last_complete_file_kept));
    case DocStoreError::QuarantineMoveFailed:
      return ErrorEnvelope::make(C::SnapshotSaveFailed, user_message(MessageKey::delete_not_started_document_kept), user_message(MessageKey::retry_delete_document_kept));
    case DocStoreError::Shutdown:
      return ErrorEnvelope::make(C::RuntimeNotReady, user_message(MessageKey::runtime_exiting_document_not_written), user_message(MessageKey::wait_for_exit));
    case DocStoreError::InvalidArgument:
    case DocStoreError::LegacyBinaryFormat:
    case DocStoreError::UnrecognizedFormat:
    case DocStoreError::ReadOnlyPreservedSave:
    case DocStoreError::EmbeddedObjectReadOnly:
    case DocStoreError::PartPreservationFailed: break;
  }
  return ErrorEnvelope::make(C::InvalidArgument, user_message(MessageKey::invalid_document_operation), user_message(MessageKey::check_paragraph_range_style_content));
}

}  // namespace ombrix::documents
