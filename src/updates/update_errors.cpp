#include "updates/update_errors.h"

#include "core/user_messages.h"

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
  return "prepare_failed";
}

ErrorEnvelope update_error_envelope(UpdateErrorKind kind) {
  using Code = StableErrorCode;
  switch (kind) {
    case UpdateErrorKind::Network:
    case UpdateErrorKind::Timeout:
      return ErrorEnvelope::make(Code::InternalError, user_message(MessageKey::cannot_check_for_updates), user_message(MessageKey::check_network));
    case UpdateErrorKind::ManifestInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(MessageKey::update_manifest_invalid), user_message(MessageKey::retry_later_or_contact_support));
    case UpdateErrorKind::SignatureInvalid:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(MessageKey::update_signature_invalid), user_message(MessageKey::update_not_installed_app_usable));
    case UpdateErrorKind::UntrustedSource:
      return ErrorEnvelope::make(Code::InvalidArgument, user_message(MessageKey::update_source_untrusted), user_message(MessageKey::package_not_downloaded_app_usable));
    case UpdateErrorKind::Cancelled:
      return ErrorEnvelope::make(Code::OperationCancelled, user_message(MessageKey::update_cancelled), user_message(MessageKey::unsaved_work_kept_update_later));
    case UpdateErrorKind::PrepareFailed:
      return ErrorEnvelope::make(Code::InternalError, user_message(MessageKey::cannot_prepare_update), user_message(MessageKey::save_work_and_retry));
  }
  return ErrorEnvelope::make(Code::InternalError, user_message(MessageKey::cannot_prepare_update), user_message(MessageKey::save_work_and_retry));
}

ErrorEnvelope no_pending_update_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(MessageKey::no_pending_update), user_message(MessageKey::check_for_updates_first));
}

ErrorEnvelope update_restart_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(MessageKey::update_unfinished_work_saved), user_message(MessageKey::restart_and_check_updates));
}

ErrorEnvelope invalid_update_intent_envelope() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(MessageKey::invalid_update_action), user_message(MessageKey::choose_update_now_or_later));
}

}  // namespace ombrix::updates
