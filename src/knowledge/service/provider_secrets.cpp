#include "core/core_messages.h"
#include "knowledge/service/provider_secrets.h"

#include "core/event_log.h"
#include "knowledge/knowledge_messages.h"

namespace ombrix::knowledge {

namespace {

constexpr std::string_view kNoStoreText = "no credential store is reachable";

// No store reachable, whether none was found at start or the one found has
// gone, is a missing part of the system, not a fault of the program: the
// answer says so, and a restart alone brings none, so the next step says
// what to start first (the same steps as every other path that needs the
// store), and what works without a key. The store's own error text goes to
// the log only.
ErrorEnvelope no_store(KnowledgeMessageKey message) {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(message),
                             std::string(user_message(CoreMessageKey::start_credential_store_then_retry)) +
                                 user_message(KnowledgeMessageKey::or_use_keyless_local_model));
}

ErrorEnvelope secret_error(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InternalError, std::move(message), std::move(next_step));
}

std::string bracketed(std::string_view lead, std::string_view detail) {
  return user_message_with(KnowledgeMessageKey::failure_detail_restart_and_retry, {lead, detail});
}

void log_store_failure(std::string_view message, std::string_view capability, std::string_view error) {
  log_event(EventLevel::Error, message, {{"capability", std::string(capability)}, {"error", std::string(error)}});
}

}  // namespace

std::optional<std::string> ProviderSecrets::read(std::string_view capability) const {
  if (!store_) return std::nullopt;
  auto found = store_->read(kKnowledgeSecretService, capability);
  if (!found || !*found || (*found)->empty()) return std::nullopt;
  return **found;
}

Status<ErrorEnvelope> ProviderSecrets::store(std::string_view capability, std::string_view key) const {
  if (!store_) {
    log_store_failure("keyring Entry::new failed", capability, kNoStoreText);
    return make_err(no_store(KnowledgeMessageKey::cannot_save_secret));
  }
  if (auto written = store_->write(kKnowledgeSecretService, capability, key); !written) {
    const platform::CredentialStoreError& error = written.error();
    if (error.kind == platform::CredentialStoreErrorKind::unavailable) {
      log_store_failure("keyring Entry::new failed", capability, error.message);
      return make_err(no_store(KnowledgeMessageKey::cannot_save_secret));
    }
    log_store_failure("keyring set_password failed", capability, error.message);
    return make_err(secret_error(user_message(KnowledgeMessageKey::cannot_save_secret), bracketed(user_message(KnowledgeMessageKey::credential_store_write_failed), error.message)));
  }
  auto back = read(capability);
  if (!back || *back != key) {
    log_event(EventLevel::Error, "credential store verification failed", {{"capability", std::string(capability)}});
    return make_err(secret_error(user_message(KnowledgeMessageKey::api_key_not_saved), user_message(KnowledgeMessageKey::credential_store_did_not_return_key)));
  }
  return Unit{};
}

Status<ErrorEnvelope> ProviderSecrets::remove(std::string_view capability) const {
  if (!store_) {
    log_store_failure("keyring Entry::new failed", capability, kNoStoreText);
    return make_err(no_store(KnowledgeMessageKey::cannot_update_secret));
  }
  // The store treats a missing entry as removed; the caller only removes a
  // key it has just seen, so a missing one means the store changed under it.
  auto existing = store_->read(kKnowledgeSecretService, capability);
  if (!existing) {
    const platform::CredentialStoreError& error = existing.error();
    if (error.kind == platform::CredentialStoreErrorKind::unavailable) {
      log_store_failure("keyring Entry::new failed", capability, error.message);
      return make_err(no_store(KnowledgeMessageKey::cannot_update_secret));
    }
    log_store_failure("keyring delete_credential failed", capability, error.message);
    return make_err(secret_error(user_message(KnowledgeMessageKey::cannot_update_secret), bracketed(user_message(KnowledgeMessageKey::credential_store_delete_failed), error.message)));
  }
  if (!*existing) {
    log_store_failure("keyring delete_credential failed", capability, "no entry");
    return make_err(secret_error(user_message(KnowledgeMessageKey::cannot_update_secret), bracketed(user_message(KnowledgeMessageKey::credential_store_delete_failed), "no entry")));
  }
  if (auto removed = store_->remove(kKnowledgeSecretService, capability); !removed) {
    log_store_failure("keyring delete_credential failed", capability, removed.error().message);
    return make_err(secret_error(user_message(KnowledgeMessageKey::cannot_update_secret), bracketed(user_message(KnowledgeMessageKey::credential_store_delete_failed), removed.error().message)));
  }
  return Unit{};
}

}  // namespace ombrix::knowledge
