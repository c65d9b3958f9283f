#pragma once
// Recorded first-send consent decisions, one row per provider identity in
// "knowledge_provider_consents". Rows written under the port-explicit form of
// an origin ("https://host:443|vendor") are folded into the identity's own
// row whenever they are met, the more restrictive decision winning.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "domain/database_handle.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_endpoint.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

// "confirmed", "declined", "dismissed", "unknown", "disabled": the stored text.
std::string_view consent_decision_text(ConsentDecision decision);
// The decision a stored text names; nothing for any other text.
std::optional<ConsentDecision> consent_decision_from_text(std::string_view text);

// The port-explicit key of an http or https origin without a port
// (scheme "://" host ":" 80|443 "|" vendor); nothing for any other origin or
// when it equals the identity key.
std::optional<std::string> consent_alternate_key(const ProviderIdentity& identity);

// Inserts or updates the identity's row (created_at_ms kept on update).
Status<sqlite::Error> upsert_provider_consent(sqlite::Connection& connection, const ProviderIdentity& identity,
                                              ConsentDecision decision, std::string_view display_name,
                                              std::int64_t now_ms);

// Reads the identity's decision, folding a row under the alternate key into
// it, in one transaction. Unknown when no row exists.
Result<ConsentDecision, sqlite::Error> read_provider_consent(sqlite::Connection& connection,
                                                             const ProviderIdentity& identity,
                                                             const Clock& clock = system_clock());

// Rows removed under `identity_key`.
Result<std::int64_t, sqlite::Error> delete_provider_consent(sqlite::Connection& connection,
                                                            std::string_view identity_key);

// The consent source handed to the engine. Works before and without the
// governance store, on a connection of its own taken from the domain
// database's handle on first use and kept. It never creates the database: a
// missing file is simply "unknown". Any thread may ask; one lock serialises
// the reads on the provider's connection. A read is one indexed row and runs
// on the asking thread, also when awaited through decision().
class DomainConsentProvider final : public ConsentProvider {
 public:
  explicit DomainConsentProvider(std::shared_ptr<domain::DatabaseHandle> domain_db,
                                 const Clock& clock = system_clock())
      : database_(std::move(domain_db)), clock_(clock) {}

  boost::asio::awaitable<ConsentDecision> decision(ProviderIdentity identity) override;
  // The same, for callers off the asynchronous runtime.
  ConsentDecision decision_now(const ProviderIdentity& identity);

 private:
  std::optional<ConsentDecision> attempt(const ProviderIdentity& identity);

  std::shared_ptr<domain::DatabaseHandle> database_;
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<domain::DatabaseHandle::Lease> connection_;
};

}  // namespace ombrix::knowledge
