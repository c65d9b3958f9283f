/*
 * Maps each failure kind to a fixed name and to the error record shown to the user, which joins a
 * stable code with two catalogue messages. Network and Timeout share one record, so only the name
 * tells those two apart. Three more records cover cases that have no kind of their own: nothing to
 * install, a failure after preparation began, and an unknown intent. Nothing here keeps state.
 */
#include "updates/update_errors.h"

#include "updates/updates_messages.h"

namespace ombrix::updates {

std::string_view update_error_kind_name(UpdateErrorKind kind) {
  switch (kind) {
    case UpdateErrorKind::Network: return "network";
    case UpdateErrorKind::Timeout: return "timeout";
    case UpdateErrorKind::ManifestInvalid: return "manifest_invalid";
    case UpdateErrorKind::SignatureInvalid: return "signature_invalid";
    case UpdateErrorKind::UntrustedSource: return "untrusted_source";
    case UpdateErrorKind::Cancelled: return "cancelled";
    case UpdateErrorKind::PrepareFailed: return "prepare_failed";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; it takes
  // the name of PrepareFailed, and update_error_envelope falls back the same way.
  return "prepare_failed";
}

ErrorEnvelope update_error_envelope(UpdateErrorKind kind) {
  using Code = StableErrorCode;
  switch (kind) {
    case UpdateErrorKind::Network:
    case UpdateErrorKind::Timeout:
      return ErrorEnvelope::make(Code::InternalError, user_message(UpdatesMessageKey::cannot_check_for_updates), user_message(UpdatesMessageKey::check_network));
    // This kind and the next two use InvalidArgument because what was offered was refused;
    // InternalError is kept for failures to reach the server or to prepare.
    case UpdateErrorKind::ManifestInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(UpdatesMessageKey::update_manifest_invalid), user_message(UpdatesMessageKey::retry_later_or_contact_support));
    case UpdateErrorKind::SignatureInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(UpdatesMessageKey::update_signature_invalid), user_message(UpdatesMessageKey::update_not_installed_app_usable));
    case UpdateErrorKind::UntrustedSource:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(UpdatesMessageKey::update_source_untrusted), user_message(UpdatesMessageKey::package_not_downloaded_app_usable));
    case UpdateErrorKind::Cancelled:
      return ErrorEnvelope::make(Code::OperationCancelled, user_message(UpdatesMessageKey::update_cancelled), user_message(UpdatesMessageKey::unsaved_work_kept_update_later));
    case UpdateErrorKind::PrepareFailed:
      return ErrorEnvelope::make(Code::InternalError, user_message(UpdatesMessageKey::cannot_prepare_update), user_message(UpdatesMessageKey::save_work_and_retry));
  }
  return ErrorEnvelope::make(Code::InternalError, user_message(UpdatesMessageKey::cannot_prepare_update), user_message(UpdatesMessageKey::save_work_and_retry));
}

ErrorEnvelope no_pending_update_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(UpdatesMessageKey::no_pending_update), user_message(UpdatesMessageKey::check_for_updates_first));
}

// UpdateState picks this record over the one for the failure's kind as soon as its coordinator
// reports that preparation has started.
ErrorEnvelope update_restart_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(UpdatesMessageKey::update_unfinished_work_saved), user_message(UpdatesMessageKey::restart_and_check_updates));
}

ErrorEnvelope invalid_update_intent_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(UpdatesMessageKey::invalid_update_action), user_message(UpdatesMessageKey::choose_update_now_or_later));
}

}  // namespace ombrix::updates
