/*
 * Keeps provider consent decisions in SQLite and answers whether a provider identity may be used.
 * DomainConsentProvider guards one leased connection with a mutex and passes it to
 * read_provider_consent, which reads up to two rows, keeps the stricter decision and leaves a
 * single row behind. The upsert and delete used for that fold open no transaction of their own, so
 * they join the one begun by the read. Below the provider, errors travel as sqlite::Error; at the
 * provider they end as Unknown after one retry.
 */
#include "knowledge/governance/consent_store.h"

#include <system_error>

#include "url/url.h"

namespace ombrix::knowledge {
namespace {

// Lower ranks are more restrictive.
int restrictiveness(ConsentDecision decision) {
  // The ranks serve comparison only. The three refusals tie at 0, and Unknown ranks last so that
  // any recorded decision beats it: Declined (0) beats Confirmed (1), which beats Unknown (2).
  switch (decision) {
    case ConsentDecision::Declined:
    case ConsentDecision::Dismissed:
    case ConsentDecision::Disabled: return 0;
    case ConsentDecision::Confirmed: return 1;
    case ConsentDecision::Unknown: return 2;
  }
  return 2;
}

struct StoredConsent {
  // A default-built value stands in for a missing row, so it must carry the weakest rank.
  ConsentDecision decision = ConsentDecision::Unknown;
  std::string display_name;
};

Result<std::optional<StoredConsent>, sqlite::Error> read_row(sqlite::Connection& connection,
                                                             std::string_view key) {
  auto statement =
      connection.prepare("SELECT decision, display_name FROM knowledge_provider_consents WHERE identity_key = ?1");
  if (!statement) return make_err(statement.error());
  if (auto bound = statement->bind_text(1, key); !bound) return make_err(bound.error());
  auto row = statement->step();
  if (!row) return make_err(row.error());
  // A missing row is a successful, empty result; the caller needs to tell it from a row that holds
  // Unknown.
  if (!*row) return std::optional<StoredConsent>{};
  StoredConsent stored;
  // Text outside the five known spellings reads as Unknown, so it can neither confirm nor outrank
  // a real decision.
  stored.decision = consent_decision_from_text(statement->column_text(0)).value_or(ConsentDecision::Unknown);
  stored.display_name = statement->column_text(1);
  return std::optional<StoredConsent>(std::move(stored));
}

}  // namespace

std::string_view consent_decision_text(ConsentDecision decision) {
  switch (decision) {
    case ConsentDecision::Confirmed: return "confirmed";
    case ConsentDecision::Declined: return "declined";
    case ConsentDecision::Dismissed: return "dismissed";
    case ConsentDecision::Unknown: return "unknown";
    case ConsentDecision::Disabled: return "disabled";
  }
  return "unknown";
}

// Searches through consent_decision_text, so the spellings exist once. The match is exact. A new
// enumerator has to join this list too, or its stored text would read back as nothing.
std::optional<ConsentDecision> consent_decision_from_text(std::string_view text) {
  for (auto decision : {ConsentDecision::Confirmed, ConsentDecision::Declined, ConsentDecision::Dismissed,
                        ConsentDecision::Unknown, ConsentDecision::Disabled}) {
    if (consent_decision_text(decision) == text) return decision;
  }
  return std::nullopt;
}

std::optional<std::string> consent_alternate_key(const ProviderIdentity& identity) {
  auto parsed = url::parse_url(identity.origin);
  if (!parsed || parsed->port) return std::nullopt;
  std::uint16_t port = 0;
  if (parsed->scheme == "https") {
    port = 443;
  } else if (parsed->scheme == "http") {
    port = 80;
  } else {
    return std::nullopt;
  }
  // The parser leaves a written default port out, so "https://h:443" lands
  // here too; its alternate key equals its identity key and counts as none.
  if (!parsed->host || parsed->host->empty()) return std::nullopt;
  std::string key = parsed->scheme + "://" + *parsed->host + ":" + std::to_string(port) + "|" + identity.vendor;
  if (key == identity.identity_key()) return std::nullopt;
  return key;
}

Status<sqlite::Error> upsert_provider_consent(sqlite::Connection& connection, const ProviderIdentity& identity,
                                              ConsentDecision decision, std::string_view display_name,
                                              std::int64_t now_ms) {
  // ?6 fills all three times on insert. On conflict the row also keeps its first origin and
  // vendor; only the decision, the name and the two later times change.
  auto statement = connection.prepare(
      "INSERT INTO knowledge_provider_consents "
      "(identity_key, origin, vendor, decision, display_name, created_at_ms, updated_at_ms, decided_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?6) "
      "ON CONFLICT (identity_key) DO UPDATE SET decision = excluded.decision, "
      "display_name = excluded.display_name, updated_at_ms = excluded.updated_at_ms, "
      "decided_at_ms = excluded.decided_at_ms");
  if (!statement) return make_err(statement.error());
  const std::string key = identity.identity_key();
  for (auto bound : {statement->bind_text(1, key), statement->bind_text(2, identity.origin),
                     statement->bind_text(3, identity.vendor),
                     statement->bind_text(4, consent_decision_text(decision)),
                     statement->bind_text(5, display_name), statement->bind_int64(6, now_ms)}) {
    if (!bound) return make_err(bound.error());
  }
  return statement->run();
}

Result<std::int64_t, sqlite::Error> delete_provider_consent(sqlite::Connection& connection,
                                                            std::string_view identity_key) {
  auto statement = connection.prepare("DELETE FROM knowledge_provider_consents WHERE identity_key = ?1");
  if (!statement) return make_err(statement.error());
  if (auto bound = statement->bind_text(1, identity_key); !bound) return make_err(bound.error());
  if (auto ran = statement->run(); !ran) return make_err(ran.error());
  // SQLite counts the rows of the latest completed change on the connection, so this must directly
  // follow the run. Zero means no such row and is not an error.
  return connection.changes();
}

Result<ConsentDecision, sqlite::Error> read_provider_consent(sqlite::Connection& connection,
                                                             const ProviderIdentity& identity,
                                                             const Clock& clock) {
  // Both reads, the write and the delete share this transaction, so a failure between write and
  // delete cannot commit half a fold.
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return make_err(transaction.error());

  auto own = read_row(connection, identity.identity_key());
  if (!own) return make_err(own.error());
  const auto alternate_key = consent_alternate_key(identity);
  std::optional<StoredConsent> alternate;
  if (alternate_key) {
    auto read = read_row(connection, *alternate_key);
    if (!read) return make_err(read.error());
    alternate = std::move(read).value();
  }

  const StoredConsent own_value = own->value_or(StoredConsent{});
  StoredConsent kept = own_value;
  // Strictly less, so a tie keeps the identity's own row. Own Confirmed (1) against alternate
  // Declined (0) keeps Declined; own Declined against alternate Dismissed (both 0) stays Declined.
  if (alternate && restrictiveness(alternate->decision) < restrictiveness(own_value.decision)) kept = *alternate;
  // The alternate row's name goes along when it won, or when the identity
  // had no row of its own.
  if (alternate && !own->has_value()) kept.display_name = alternate->display_name;

  if (alternate) {
    // Unknown is not worth a row, but the alternate row is still deleted below. Any other outcome
    // is written even if the own decision won, which moves its updated and decided times to now.
    if (kept.decision != ConsentDecision::Unknown) {
      auto written = upsert_provider_consent(connection, identity, kept.decision, kept.display_name,
                                             clock.now_epoch_ms());
      if (!written) return make_err(written.error());
    }
    auto removed = delete_provider_consent(connection, *alternate_key);
    if (!removed) return make_err(removed.error());
  }
  // The decision is reported only once the fold is committed; a failed commit returns the error
  // instead.
  if (auto committed = transaction->commit(); !committed) return make_err(committed.error());
  return kept.decision;
}

std::optional<ConsentDecision> DomainConsentProvider::attempt(const ProviderIdentity& identity) {
  std::error_code error;
  // Checked on each attempt, before a connection is acquired, so a database that appears later is
  // picked up by the next question.
  if (!std::filesystem::is_regular_file(database_->path(), error)) return std::nullopt;
  if (!connection_) {
    auto opened = database_->acquire();
    if (!opened) return std::nullopt;
    connection_.emplace(std::move(opened).value());
  }
  auto decision = read_provider_consent(connection_->connection(), identity, clock_);
  if (!decision) return std::nullopt;
  return *decision;
}

// The lock spans both attempts, so no other thread sees the connection between its discard and its
// replacement. With no database file both attempts stop at the file check and the answer is
// Unknown.
ConsentDecision DomainConsentProvider::decision_now(const ProviderIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (auto decided = attempt(identity)) return *decided;
  // The retry opens afresh: the failed connection goes nowhere else either.
  if (connection_) connection_->discard();
  connection_.reset();
  if (auto decided = attempt(identity)) return *decided;
  return ConsentDecision::Unknown;
}

// The identity is taken by value because the coroutine body starts only when awaited, when a
// caller's reference might be gone.
boost::asio::awaitable<ConsentDecision> DomainConsentProvider::decision(ProviderIdentity identity) {
  co_return decision_now(identity);
}

}  // namespace ombrix::knowledge
