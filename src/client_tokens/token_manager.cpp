/*
 * Issues, rotates, revokes and lists client tokens in the domain database, and answers from memory
 * whether a token or client is valid. A write changes the store, reloads every record and
 * publishes the credential set together with the active revisions. Locks are taken in the order
 * mutation_lock_, connection_lock_, authority_lock_; the questions take only the last, so they do
 * not wait for the database. Until start succeeds nothing is served. Whenever memory may no longer
 * match the store, the set is locked and each question answers Unavailable.
 */
#include "client_tokens/token_manager.h"

#include <array>

#include "client_tokens/client_tokens_messages.h"
#include "core/base64url.h"
#include "core/core_messages.h"

namespace ombrix::client_tokens {

namespace {

using Kind = mcp::ClientTokenStoreError::Kind;

// data_affected is true where the stored tokens have changed, or may have, although the request is
// answered with an error.
ErrorEnvelope envelope(StableErrorCode code, std::string message, std::string next_step, bool data_affected = false) {
  ErrorEnvelope error = ErrorEnvelope::make(code, std::move(message), std::move(next_step));
  error.data_affected = data_affected;
  return error;
}

ErrorEnvelope not_ready() {
  return envelope(StableErrorCode::RuntimeNotReady, user_message(ClientTokensMessageKey::token_runtime_not_ready), user_message(CoreMessageKey::wait_for_runtime_latin));
}

// Used only after a write has been committed, hence data_affected is true.
ErrorEnvelope refresh_failed() {
  return envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_verifier_refresh_failed), user_message(ClientTokensMessageKey::restart_to_reload_token_state), true);
}

// An absent time stays absent, so a token that was never rotated shows no rotation time rather
// than a zero.
std::optional<std::string> optional_ms_text(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return std::to_string(*ms);
}

// The one place where a plaintext token goes into an answer; lists and revocations are built from
// the summary alone.
ClientTokenIssueResult issue_result(mcp::IssuedClientToken& issued) {
  return ClientTokenIssueResult{client_token_view(issued.summary), std::string(issued.token.view()), std::nullopt};
}

}  // namespace

// Times become decimal text of their milliseconds, for example "1700000000000".
ombrix::ClientTokenSummary client_token_view(const mcp::ClientTokenSummary& summary) {
  return ombrix::ClientTokenSummary{summary.client_id,
                                    summary.display_name,
                                    std::string(mcp::client_token_state_text(summary.state)),
                                    std::to_string(summary.created_at_ms),
                                    optional_ms_text(summary.rotated_at_ms),
                                    optional_ms_text(summary.revoked_at_ms)};
}

ErrorEnvelope token_store_error_to_user_error(const mcp::ClientTokenStoreError& error) {
  switch (error.kind) {
    // The only store error that reports affected data: the commit may have taken effect, so
    // repeating the request could act twice.
    case Kind::CommitUnknown:
      return envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_commit_unknown),
                      user_message(ClientTokensMessageKey::keep_locked_and_restart), true);
    case Kind::Unavailable:
      return envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_store_unavailable), user_message(CoreMessageKey::retry_later));
    case Kind::AlreadyExists:
      return envelope(StableErrorCode::InvalidArgument, user_message(ClientTokensMessageKey::client_id_taken), user_message(ClientTokensMessageKey::use_new_client_id));
    case Kind::NotFound:
      return envelope(StableErrorCode::InvalidArgument, user_message(ClientTokensMessageKey::client_id_missing_or_revoked), user_message(ClientTokensMessageKey::choose_active_client));
    // Has no text of its own and falls to the general failure below the switch.
    case Kind::CorruptCredential:
      break;
  }
  return envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_operation_failed), user_message(CoreMessageKey::retry_later));
}

// The same random source feeds the store and the ids drawn in create_token.
TokenManager::TokenManager(mcp::ClientCredentialSet credentials, const Clock& clock, RandomSource& random)
    : credentials_(std::move(credentials)), clock_(clock), random_(random), store_(random) {}

// Loads everything before it changes any member, so a failure leaves the manager as it was,
// without a connection.
Status<ErrorEnvelope> TokenManager::start(sqlite::Connection connection) {
  auto records = mcp::ClientTokenStore::load_all(connection);
  auto revisions = mcp::ClientTokenStore::active_revisions(connection);
  if (!records || !revisions) {
    return make_err(envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_state_load_failed), user_message(CoreMessageKey::restart_app_and_retry)));
  }
  // Refuses every token until publish has put the loaded records in place.
  credentials_.set_locked(true);
  publish(*records, std::move(revisions).value());
  // The connection is stored last, and its presence is what opens the list and the writes. publish
  // has already released authority_lock_, so the two locks are not nested here against the usual
  // order.
  std::lock_guard lock(connection_lock_);
  connection_ = std::move(connection);
  return Unit{};
}

void TokenManager::publish(const std::vector<mcp::ClientTokenRecord>& records,
                           std::map<std::string, std::int64_t, std::less<>> revisions) {
  // Both under the authority lock, so a question never pairs the new set
  // with the old revisions or the other way round.
  std::lock_guard authority_guard(authority_lock_);
  revisions_ = std::move(revisions);
  started_ = true;
  // rebuild also unlocks the set, which is how a set locked by an earlier failure comes back into
  // use.
  credentials_.rebuild(records);
}

// The caller holds connection_lock_ and has checked that connection_ is set. All records are read
// again, not just the changed one, so a success also clears up any doubt left by an earlier write.
Status<ErrorEnvelope> TokenManager::reload_credentials() {
  auto records = mcp::ClientTokenStore::load_all(*connection_);
  auto revisions = mcp::ClientTokenStore::active_revisions(*connection_);
  if (!records || !revisions) {
    // The stored tokens changed and the set cannot follow: a revoked token
    // must not stay usable, so nothing is accepted until a reload works.
    credentials_.set_locked(true);
    return make_err(refresh_failed());
  }
  publish(*records, std::move(revisions).value());
  return Unit{};
}

ErrorEnvelope TokenManager::write_failed(const mcp::ClientTokenStoreError& error) {
  // A write that failed changed nothing, and the published set still holds;
  // only when the commit's outcome is unknown can it no longer be trusted,
  // and it stays locked until a later write reloads it or a restart.
  if (error.kind == Kind::CommitUnknown) credentials_.set_locked(true);
  return token_store_error_to_user_error(error);
}

// Reads the database and not the credential set, so it still answers while the set is locked. It
// shares connection_lock_ with the writes and therefore waits for one in progress.
Result<ClientTokenListResult, ErrorEnvelope> TokenManager::list_tokens() {
  std::lock_guard connection_guard(connection_lock_);
  if (!connection_) return make_err(not_ready());
  auto listed = mcp::ClientTokenStore::list(*connection_);
  if (!listed) return make_err(envelope(StableErrorCode::InternalError, user_message(ClientTokensMessageKey::token_list_unavailable), user_message(CoreMessageKey::retry_later)));
  ClientTokenListResult result;
  for (const auto& summary : *listed) result.items.push_back(client_token_view(summary));
  return result;
}

Result<ClientTokenIssueResult, ErrorEnvelope> TokenManager::create_token(const CreateClientTokenInput& input) {
  std::lock_guard mutation_guard(mutation_lock_);
  std::lock_guard connection_guard(connection_lock_);
  if (!connection_) return make_err(not_ready());
  const std::string client_id = "clt_" + uuid_v4(random_);
  const std::int64_t now = now_ms();
  // Both kinds of creation give the same result type, so the failure and reload steps below serve
  // both.
  auto created = [&] {
    if (!input.generate_oauth_credential) return store_.create(*connection_, client_id, input.display_name, now);
    std::array<std::uint8_t, 16> raw{};
    random_.fill(raw);
    // 16 bytes encode to 22 characters, 26 with the prefix.
    const std::string oauth_client_id = "ocl_" + base64url_encode(raw);
    return store_.create_with_oauth_client(*connection_, client_id, input.display_name, oauth_client_id, now);
  }();
  if (!created) return make_err(write_failed(created.error()));
  if (auto reloaded = reload_credentials(); !reloaded) {
    // A token the set does not hold must not stay usable elsewhere.
    (void)store_.revoke(*connection_, client_id, now_ms());
    // The answer is the reload's error whatever the revocation gave, and the plaintext is not
    // handed out.
    return make_err(std::move(reloaded).error());
  }
  // Reached only after the new set is published, so the token works by the time the caller sees
  // it.
  return issue_result(*created);
}

Result<ClientTokenIssueResult, ErrorEnvelope> TokenManager::rotate_token(const RotateClientTokenInput& input) {
  std::lock_guard mutation_guard(mutation_lock_);
  std::lock_guard connection_guard(connection_lock_);
  if (!connection_) return make_err(not_ready());
  auto rotated = store_.rotate(*connection_, input.client_id, now_ms());
  if (!rotated) return make_err(write_failed(rotated.error()));
  // The rotation stays stored when the reload fails; the locked set then refuses the old token and
  // the new one alike.
  if (auto reloaded = reload_credentials(); !reloaded) return make_err(std::move(reloaded).error());
  return issue_result(*rotated);
}

Result<ClientTokenRevokeResult, ErrorEnvelope> TokenManager::revoke_token(const RevokeClientTokenInput& input) {
  std::lock_guard mutation_guard(mutation_lock_);
  std::lock_guard connection_guard(connection_lock_);
  if (!connection_) return make_err(not_ready());
  auto revoked = store_.revoke(*connection_, input.client_id, now_ms());
  if (!revoked) return make_err(write_failed(revoked.error()));
  // Success is reported only once the token is out of the published set. If the reload fails, the
  // lock keeps the token from being accepted.
  if (auto reloaded = reload_credentials(); !reloaded) return make_err(std::move(reloaded).error());
  return ClientTokenRevokeResult{client_token_view(*revoked)};
}

oauth::ClientTokenStatus TokenManager::resolve_bearer(std::string_view token) {
  std::lock_guard authority_guard(authority_lock_);
  // Must come before the lookup: a locked set finds nothing, and a good token would be called
  // Invalid instead of Unavailable.
  if (credentials_.is_locked()) return oauth::ClientTokenStatus{};
  auto client_id = credentials_.lookup(token);
  if (!client_id) return oauth::ClientTokenStatus{oauth::ClientTokenStatus::Kind::Invalid, {}, 0};
  return state_lookup(*client_id);
}

oauth::ClientTokenStatus TokenManager::client_state(std::string_view client_id) {
  std::lock_guard authority_guard(authority_lock_);
  // revisions_ is not updated when a reload fails, so without this check a client that was just
  // revoked could still be reported as Active.
  if (credentials_.is_locked()) return oauth::ClientTokenStatus{};
  return state_lookup(client_id);
}

// The caller holds authority_lock_.
oauth::ClientTokenStatus TokenManager::state_lookup(std::string_view client_id) {
  if (!started_) return oauth::ClientTokenStatus{};
  auto found = revisions_.find(client_id);
  // The map holds active clients only, so revoked and unknown ids both end here.
  if (found == revisions_.end()) return oauth::ClientTokenStatus{oauth::ClientTokenStatus::Kind::Invalid, {}, 0};
  // The revision is 1 after creation and 2 after the first rotation, which lets a caller notice a
  // changed token under the same id.
  return oauth::ClientTokenStatus{oauth::ClientTokenStatus::Kind::Active, std::string(client_id), found->second};
}

namespace {

// Lets the OAuth side ask its two questions through its own interface, without seeing the
// manager's write methods.
class TokenManagerAuthority final : public oauth::ClientTokenAuthority {
 public:
  explicit TokenManagerAuthority(std::shared_ptr<TokenManager> manager) : manager_(std::move(manager)) {}
  oauth::ClientTokenStatus verify_client_token(std::string_view token) override {
    return manager_->resolve_bearer(token);
  }
  oauth::ClientTokenStatus source_credential(std::string_view client_id) override {
    return manager_->client_state(client_id);
  }

 private:
  // Shared ownership keeps the manager alive for as long as anyone holds the authority.
  std::shared_ptr<TokenManager> manager_;
};

}  // namespace

std::shared_ptr<oauth::ClientTokenAuthority> token_manager_authority(std::shared_ptr<TokenManager> manager) {
  return std::make_shared<TokenManagerAuthority>(std::move(manager));
}

}  // namespace ombrix::client_tokens
