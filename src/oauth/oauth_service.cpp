/*
 * Holds the state behind the OAuth endpoints: rate counters, the resource that grants are bound
 * to, and the checks on access tokens. A handler gets a RequestBudget from budget_for and charges
 * it against either the shared anonymous counter or the client's own counters. Token checks go
 * from the store's grant to verdict_for, which compares it with the current origin and the client
 * token it came from. When the origin changes, reconcile_origin has the store revoke grants made
 * for another resource and remembers whether that succeeded.
 */
#include "oauth/oauth_service.h"

#include <algorithm>
#include <system_error>

#include "core/event_log.h"
#include "oauth/credentials.h"

namespace ombrix::oauth {

namespace {

// The "/mcp" suffix matches the one the routes pass to validate_authorize_request; if the two
// differed, verdict_for would compare grants with a different resource.
std::optional<std::string> resource_of(const std::optional<OriginSnapshot>& snapshot) {
  if (!snapshot) return std::nullopt;
  auto origin = snapshot->ready_origin();
  if (!origin) return std::nullopt;
  return *origin + "/mcp";
}

}  // namespace

// Members initialise in declaration order, and metadata_resolver_ is built from clock_, so clock_
// must stay declared before it.
OAuthService::OAuthService(OAuthServiceParts parts)
    : store_(std::move(parts.store)),
      client_tokens_(std::move(parts.client_tokens)),
      origin_source_(std::move(parts.origin_source)),
      diagnostics_(std::move(parts.diagnostics)),
      clock_(parts.clock != nullptr ? *parts.clock : system_clock()),
      metadata_resolver_(std::move(parts.metadata_fetcher), clock_),
      blocking_(std::move(parts.blocking)) {}

OAuthService::~OAuthService() = default;

// The work is taken by value and moved on, so a caller that may have to run it after a false
// result needs its own copy.
bool OAuthService::run_command_thread(std::function<void()> work) {
  try {
    return command_threads_.start(std::move(work));
  } catch (const std::system_error&) {
    return false;  // no thread to be had: the caller runs the work itself
  }
}

namespace {
// Division truncates toward zero, so -999 to 999 all give second 0; 1999 gives 1, and anything
// below -999 is clamped to 0.
std::int64_t whole_second(std::int64_t now_ms) { return now_ms < -999 ? 0 : now_ms / 1000; }
}  // namespace

bool OAuthService::take_anonymous_rate_slot() {
  const std::int64_t second = whole_second(now_ms());
  // exchange returns the previous second, so the request that moves the window on is the one that
  // resets the count.
  if (rate_window_second_.exchange(second) != second) rate_count_.store(0);
  // fetch_add returns the count before this request, hence "<". Refused requests are counted as
  // well.
  return rate_count_.fetch_add(1) < kRequestsPerSecond;
}

// A missing, empty or unknown id, or a failed lookup, falls back to the anonymous budget.
// Otherwise each made-up id would bring a fresh budget and its own map entry.
RequestBudget OAuthService::budget_for(std::optional<std::string_view> client_id) {
  if (!client_id || client_id->empty()) return RequestBudget(*this, std::nullopt);
  auto client = store_->find_client(*client_id);
  if (!client || !*client) return RequestBudget(*this, std::nullopt);
  return RequestBudget(*this, std::string(*client_id));
}

bool OAuthService::take_client_rate_slot(std::string_view client_id, RateClass kind) {
  const std::int64_t second = whole_second(now_ms());
  std::lock_guard guard(client_rate_lock_);
  if (client_rate_second_ != second) {
    client_rate_second_ = second;
    // Dropping all entries each new second resets the counts and keeps the map to clients seen
    // within one second.
    client_rate_counts_.clear();
  }
  auto counted = client_rate_counts_.try_emplace(std::string(client_id), std::array<std::uint64_t, 3>{}).first;
  // RateClass is the index into three counters, so another class needs a larger array. The classes
  // count separately: using up ConsentPage leaves Verified untouched.
  return counted->second[static_cast<std::size_t>(kind)]++ < kRequestsPerSecond;
}

// Only the first call takes a slot, and its class decides the counter; later calls repeat that
// answer whatever kind they pass. An anonymous GET charged up front is therefore not charged again
// when its page fails.
bool RequestBudget::charge(RateClass kind) {
  if (charged_) return admitted_;
  charged_ = true;
  admitted_ = client_id_ ? service_->take_client_rate_slot(*client_id_, kind) : service_->take_anonymous_rate_slot();
  return admitted_;
}

void OAuthService::reconcile_origin() {
  const auto resource = resource_of(current_origin());
  if (!resource) return;
  {
    // Both locks are taken in this order, resource first, and released before the store call
    // below.
    std::lock_guard resource_guard(reconciled_resource_lock_);
    std::lock_guard reconciled_guard(reconciled_lock_);
    if (reconciled_resource_ == resource && reconciled_) return;
    reconciled_resource_ = resource;
    // Cleared before the revocation, so if that fails the early return above is not taken and the
    // next call tries again.
    reconciled_ = false;
  }
  auto revoked = store_->revoke_grants_off_resource(*resource);
  if (revoked) {
    std::lock_guard reconciled_guard(reconciled_lock_);
    reconciled_ = true;
    return;
  }
  log_event(EventLevel::Warn, "OAuth origin reconciliation did not commit; will retry on the next request",
            {{"kind", "oauth_reconcile_failed"},
             {"unavailable", revoked.error() == StoreError::Unavailable ? "true" : "false"}});
}

// While no origin is ready, this falls back to the last resource reconcile_origin recorded, which
// is empty until its first run with a ready origin.
std::optional<std::string> OAuthService::expected_resource() const {
  if (auto resource = resource_of(current_origin())) return resource;
  std::lock_guard resource_guard(reconciled_resource_lock_);
  return reconciled_resource_;
}

std::optional<std::string> OAuthService::ready_public_origin() const {
  auto snapshot = current_origin();
  if (!snapshot) return std::nullopt;
  return snapshot->ready_origin();
}

// Nothing means the source client token is no longer active or its revision has changed, which
// verify_access_token answers by revoking the grant. A resource mismatch or an unavailable
// credential check gives an outcome instead, so neither leads to revocation there.
std::optional<VerifyOutcome> OAuthService::verdict_for(const AuthenticatedGrant& grant) const {
  const auto resource = resource_of(current_origin());
  if (!resource || grant.resource != *resource) return VerifyOutcome{};
  const ClientTokenStatus source = client_tokens_->source_credential(grant.source_client_id);
  if (source.kind == ClientTokenStatus::Kind::Unavailable) {
    return VerifyOutcome{VerifyOutcome::Kind::Unavailable, {}};
  }
  if (source.kind == ClientTokenStatus::Kind::Active &&
      source.credential_revision == grant.source_credential_revision) {
    return VerifyOutcome{VerifyOutcome::Kind::Valid, source.client_id};
  }
  return std::nullopt;
}

// Neither recovers the store nor revokes. Nothing is also returned when the store lookup fails, so
// the caller has to go on to verify_access_token for an answer.
std::optional<VerifyOutcome> OAuthService::verify_access_token_in_memory(std::string_view token) {
  auto grant = store_->authenticate_access(token, now_ms());
  if (!grant) return std::nullopt;
  if (!*grant) return VerifyOutcome{};
  // Nothing: the grant's source died and verify_access_token revokes it.
  return verdict_for(**grant);
}

VerifyOutcome OAuthService::verify_access_token(std::string_view token) {
  const std::int64_t now = now_ms();
  auto grant = store_->authenticate_access(token, now);
  if (!grant) {
    // One recovery and one retry; if either fails the answer is Unavailable, which keeps a store
    // fault distinct from a token without a grant.
    if (!store_->recover()) return VerifyOutcome{VerifyOutcome::Kind::Unavailable, {}};
    grant = store_->authenticate_access(token, now);
    if (!grant) return VerifyOutcome{VerifyOutcome::Kind::Unavailable, {}};
  }
  if (!*grant) return VerifyOutcome{};
  if (auto verdict = verdict_for(**grant)) return *verdict;
  // The grant dies with its source client token; a failed revocation is
  // found again on the next request.
  (void)store_->revoke_grant((*grant)->grant_id);
  return VerifyOutcome{};
}

Result<RegisteredClient, RegistryError> OAuthService::register_client(std::string client_id, std::string display_name,
                                                                      std::vector<std::string> redirect_uris) {
  RegisteredClient client;
  client.client_id = std::move(client_id);
  client.display_name = std::move(display_name);
  client.redirect_uris = std::move(redirect_uris);
  // Any kind but Preregistered makes the consent submission resolve the client's metadata document
  // and require the callback in both lists.
  client.kind = ClientKind::Cimd;
  client.approved_at_ms = now_ms();
  return store_->add_client(client);
}

void OAuthService::record_tunnel_auth_succeeded(std::string_view token) {
  if (!diagnostics_) return;
  DiagnosticLogEntry entry;
  entry.tool_name = "tunnel";
  entry.status = "ok";
  // The entry carries a fingerprint in place of the token itself.
  entry.request_id = token_fingerprint(token);
  entry.message = "kind=tunnel_auth_succeeded";
  diagnostics_->record(std::move(entry));
}

void OAuthService::record_tunnel_auth_failed(std::optional<std::string_view> reason) {
  if (!diagnostics_) return;
  DiagnosticLogEntry entry;
  entry.tool_name = "tunnel";
  entry.status = "error";
  entry.message = reason ? "kind=tunnel_auth_failed reason=" + std::string(*reason) : "kind=tunnel_auth_failed";
  entry.error_code = "UNAUTHORIZED";
  diagnostics_->record(std::move(entry));
}

void OriginChangeHook::install(const std::shared_ptr<OAuthService>& service) {
  std::lock_guard guard(lock_);
  service_ = service;
}

// service_ is held weakly, so a notification after the service is gone does nothing. The local
// shared pointer keeps it alive during the call, and reconcile_origin runs after lock_ is
// released, so its store work does not block install.
void OriginChangeHook::notify_origin_changed() const {
  std::shared_ptr<OAuthService> service;
  {
    std::lock_guard guard(lock_);
    service = service_.lock();
  }
  if (service) service->reconcile_origin();
}

}  // namespace ombrix::oauth
