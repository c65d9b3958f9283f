#pragma once
// The shared state of the authorisation server: the store, the client-token
// view, the tunnel's origin, the metadata resolver, the rate budgets of
// the token and authorisation endpoints, and the reconciliation of grants with the current
// public origin. Built once at runtime start; any thread may use it, but
// store calls and metadata fetches wait on SQLite or the network, so the
// HTTP handlers make them through on_blocking, never on a connection thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.h"
#include "core/thread_group.h"
#include "logging/diagnostics_sink.h"
#include "oauth/metadata_resolver.h"
#include "oauth/origin_source.h"
#include "oauth/store.h"

namespace ombrix::oauth {

// The answer to the OAuth server's questions about a client token.
struct ClientTokenStatus {
  enum class Kind : std::uint8_t {
    Active,       // with the client id and its credential revision
    Invalid,      // no such active token
    Unavailable,  // cannot tell now: not started, set locked, or store failure
  };
  Kind kind = Kind::Unavailable;
  std::string client_id;
  std::int64_t credential_revision = 0;

  bool operator==(const ClientTokenStatus&) const = default;
};

// What the authorisation server asks about local client tokens. Both calls
// answer Active (with id and revision), Invalid, or Unavailable while the
// client-token state is being updated or cannot be read. The bearer check
// asks source_credential on connection threads, so it must answer from
// memory, never waiting for the disk.
class ClientTokenAuthority {
 public:
  virtual ~ClientTokenAuthority() = default;
  // The client token the user pasted (possibly empty).
  virtual ClientTokenStatus verify_client_token(std::string_view token) = 0;
  // The current state of the client token a grant was made from.
  virtual ClientTokenStatus source_credential(std::string_view client_id) = 0;
};

struct VerifyOutcome {
  enum class Kind : std::uint8_t { Valid, Invalid, Unavailable };
  Kind kind = Kind::Invalid;
  std::string client_id;  // Valid: the grant's source client token
};

struct OAuthServiceParts {
  std::shared_ptr<OAuthStore> store;
  std::shared_ptr<ClientTokenAuthority> client_tokens;
  std::shared_ptr<const TunnelOriginSource> origin_source;
  std::shared_ptr<ClientMetadataFetcher> metadata_fetcher;  // may be null
  std::shared_ptr<DiagnosticsSink> diagnostics;             // may be null
  const Clock* clock = nullptr;                             // null: the system clock
  // The pool for blocking work; none (tests without a runtime): the work
  // of on_blocking runs on the calling thread.
  std::optional<boost::asio::any_io_executor> blocking;
};

namespace detail {
template <typename Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run_work(Work work) {
  co_return std::optional<std::invoke_result_t<Work&>>(work());
}
}  // namespace detail

// What a token or authorisation request has shown by the time it is
// charged. Each registered client has a budget per class, so requests that
// anyone can send naming the client (its id stands in every authorisation
// URL) cannot spend the budget of those that prove something.
enum class RateClass : std::uint8_t {
  // Its credential checked out: a code with its verifier, a live refresh
  // token (and the client's secret where it has one), or the client token
  // on an approval. Charged after the check and before anything is issued.
  Verified,
  // It failed a check or carries no credential (a denial): charged after
  // the checks, or before a denial acts.
  Unverified,
  // GET "/authorize", which carries no credential by design: charged only
  // when it failed its checks (after them) or notes a pending callback
  // (before the note, which is skipped over the budget). A page that shows
  // the request and writes nothing is not charged.
  ConsentPage,
};

class OAuthService;

// The budget one request is charged to, at most once: the first charge
// decides, later ones answer the same. Used by the one thread handling the
// request.
class RequestBudget {
 public:
  RequestBudget(OAuthService& service, std::optional<std::string> registered_client)
      : service_(&service), client_id_(std::move(registered_client)) {}

  // False when the request is over its budget and must be answered 429.
  bool charge(RateClass kind);
  // Charges Unverified unless something was charged already.
  bool settle() { return charge(RateClass::Unverified); }
  // A request naming no registered client, charged to the shared budget
  // whatever its class.
  bool anonymous() const { return !client_id_; }

 private:
  OAuthService* service_;
  std::optional<std::string> client_id_;
  bool charged_ = false;
  bool admitted_ = false;
};

class OAuthService {
 public:
  // Per window of one wall-clock second, for the shared budget and for
  // each class of each registered client. Windows restart with each whole
  // second; refused requests count too.
  static constexpr std::uint64_t kRequestsPerSecond = 60;

  explicit OAuthService(OAuthServiceParts parts);
  // Waits for the commands still running on threads of their own.
  ~OAuthService();
  OAuthService(const OAuthService&) = delete;
  OAuthService& operator=(const OAuthService&) = delete;

  // Runs `work` (whatever calls the store or the metadata resolver) on the
  // blocking pool and resumes the caller on its own executor, so a
  // connection thread never waits for SQLite, the store's lock or a fetch.
  // What `work` refers to must live until it completes; the awaiting
  // coroutine keeps its frame, so its locals qualify.
  template <typename Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking(Work work) {
    if (!blocking_) co_return work();
    auto done = co_await boost::asio::co_spawn(*blocking_, detail::run_work(std::move(work)),
                                               boost::asio::use_awaitable);
    co_return std::move(*done);
  }

  // Runs a Settings command that may wait seconds for a metadata document
  // on a thread the service owns, so it holds no thread of the command
  // pool. The service joins these threads when it goes away, before any of
  // its parts, so `work` may use the service through a plain pointer. Each
  // fetch ends within its time limit, which bounds that wait. False when no
  // thread could be started (`work` has not run).
  bool run_command_thread(std::function<void()> work);

  OAuthStore& store() { return *store_; }
  ClientTokenAuthority& client_tokens() { return *client_tokens_; }
  ClientMetadataResolver& metadata_resolver() { return metadata_resolver_; }
  std::optional<OriginSnapshot> current_origin() const { return origin_source_->current_origin(); }
  std::int64_t now_ms() const { return clock_.now_epoch_ms(); }

  // The budget of a request that names `client_id`: that client's own
  // when the registry holds it, else the one budget shared by every request
  // that names no registered client (none, an unknown id, or the registry
  // unreadable). May wait for SQLite: the blocking pool's.
  RequestBudget budget_for(std::optional<std::string_view> client_id);
  // The shared budget alone, for refusals that cannot name a client.
  bool take_anonymous_rate_slot();
  // One request of a registered client, in its budget of that class. Memory
  // only: callable from any thread, also inside the store's checks (the
  // rate lock is taken under the store's, never the other way round).
  bool take_client_rate_slot(std::string_view client_id, RateClass kind);

  // Revokes every active grant of another resource once per newly ready
  // origin; repeated until the revocation commits.
  void reconcile_origin();
  // The ready origin's resource, else the last reconciled one.
  std::optional<std::string> expected_resource() const;
  std::optional<std::string> ready_public_origin() const;

  // A live access token of an active grant for the current resource whose
  // source client token is unchanged. A grant whose source token died is
  // revoked on the spot. May wait for SQLite: the blocking pool's.
  VerifyOutcome verify_access_token(std::string_view token);
  // The same verdict from memory alone (the access-token table and the
  // client-token view), for connection threads; nothing when reaching it
  // needs the disk (a store failure to recover from, a grant to revoke):
  // verify_access_token then gives it.
  std::optional<VerifyOutcome> verify_access_token_in_memory(std::string_view token);

  // Adds a client-ID metadata document client, approved now.
  Result<RegisteredClient, RegistryError> register_client(std::string client_id, std::string display_name,
                                                          std::vector<std::string> redirect_uris);

  // Tunnel-authentication rows of the diagnostics database; dropped when no
  // diagnostics writer is available.
  void record_tunnel_auth_succeeded(std::string_view token);
  void record_tunnel_auth_failed(std::optional<std::string_view> reason);

 private:
  // The verdict on an authenticated grant; nothing when its source client
  // token died, so the grant must be revoked.
  std::optional<VerifyOutcome> verdict_for(const AuthenticatedGrant& grant) const;

  std::shared_ptr<OAuthStore> store_;
  std::shared_ptr<ClientTokenAuthority> client_tokens_;
  std::shared_ptr<const TunnelOriginSource> origin_source_;
  std::shared_ptr<DiagnosticsSink> diagnostics_;
  const Clock& clock_;
  ClientMetadataResolver metadata_resolver_;
  std::atomic<std::int64_t> rate_window_second_{0};
  std::atomic<std::uint64_t> rate_count_{0};
  // Per client id and class; holds only registered clients, so the
  // registry's own limit bounds it. Never held across SQLite.
  std::mutex client_rate_lock_;
  std::int64_t client_rate_second_ = 0;
  std::map<std::string, std::array<std::uint64_t, 3>, std::less<>> client_rate_counts_;
  mutable std::mutex reconciled_resource_lock_;  // taken before reconciled_lock_
  std::optional<std::string> reconciled_resource_;
  mutable std::mutex reconciled_lock_;
  bool reconciled_ = false;
  std::optional<boost::asio::any_io_executor> blocking_;
  // Last, so they are joined while everything they use still exists. Their
  // work ends within the metadata fetch's own 5 s limit, well inside the
  // group's wait.
  ThreadGroup command_threads_{std::chrono::seconds(30)};
};

}  // namespace ombrix::oauth
