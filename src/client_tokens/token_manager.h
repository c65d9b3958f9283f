#pragma once
// The owner of the client tokens: the four token commands over the client
// token store, and the shared credential set that the MCP bearer check
// consults, kept equal to the active stored tokens and locked whenever that
// cannot be guaranteed. One per process; started by the runtime start with
// its own domain database connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/random.h"
#include "core/result.h"
#include "mcp/client_token_store.h"
#include "mcp/credential_set.h"
#include "oauth/oauth_service.h"
#include "storage/sqlite.h"
#include "wire_records/access_inputs.h"
#include "wire_records/token_oauth_tunnel_update_records.h"

namespace ombrix::client_tokens {

// The view of a stored token the front end is shown: times as decimal
// milliseconds, no digest, no revision.
ombrix::ClientTokenSummary client_token_view(const mcp::ClientTokenSummary& summary);

// The error record of a store failure of a token write.
ErrorEnvelope token_store_error_to_user_error(const mcp::ClientTokenStoreError& error);

// Called from the command threads and, for status questions, from the
// OAuth server's threads. Writes take turns on the mutation lock and use the
// manager's own connection, which it owns; questions about a token are
// answered from memory under the authority lock, which is held for memory
// work only. The credential set is republished whole after each write, so
// neither a question nor the bearer check on the MCP threads waits on a
// write.
class TokenManager {
 public:
  // `credentials` is the process's one set (created locked); the manager is
  // the only code that changes it.
  explicit TokenManager(mcp::ClientCredentialSet credentials, const Clock& clock = system_clock(),
                        RandomSource& random = os_random_source());

  // A handle to the shared credential set.
  mcp::ClientCredentialSet credentials() const { return credentials_; }

  // Loads every stored token into the credential set (which it unlocks) and
  // keeps `connection` for the commands. On failure the connection is closed
  // and the set stays locked.
  Status<ErrorEnvelope> start(sqlite::Connection connection);

  // client_token_list: every token, oldest first.
  Result<ClientTokenListResult, ErrorEnvelope> list_tokens();
  // client_token_create: a new token; its plain text is in the result only.
  Result<ClientTokenIssueResult, ErrorEnvelope> create_token(const CreateClientTokenInput& input);
  // client_token_rotate: a new token text for an active client id.
  Result<ClientTokenIssueResult, ErrorEnvelope> rotate_token(const RotateClientTokenInput& input);
  // client_token_revoke.
  Result<ClientTokenRevokeResult, ErrorEnvelope> revoke_token(const RevokeClientTokenInput& input);

  // Which active token `token` is; unavailable while the set is locked.
  // Reads memory only (the set and the revisions published with it), never
  // waiting for a token write: any thread, network threads included.
  oauth::ClientTokenStatus resolve_bearer(std::string_view token);
  // Whether `client_id` names an active token, and its revision. Memory
  // only, like resolve_bearer.
  oauth::ClientTokenStatus client_state(std::string_view client_id);

 private:
  // Reloads every stored token and publishes them as the set; a failed
  // reload locks the set.
  Status<ErrorEnvelope> reload_credentials();
  // Ends a failed write: the set keeps serving unless the outcome of the
  // commit is unknown, which locks it.
  ErrorEnvelope write_failed(const mcp::ClientTokenStoreError& error);
  // Publishes the loaded rows as the set and their revisions.
  void publish(const std::vector<mcp::ClientTokenRecord>& records,
               std::map<std::string, std::int64_t, std::less<>> revisions);
  // Under authority_lock_.
  oauth::ClientTokenStatus state_lookup(std::string_view client_id);
  std::int64_t now_ms() const { return clock_.now_epoch_ms(); }

  mcp::ClientCredentialSet credentials_;
  const Clock& clock_;
  RandomSource& random_;
  mcp::ClientTokenStore store_;
  std::mutex mutation_lock_;    // "token mutation lock": serialises writes
  std::mutex connection_lock_;  // "token connection lock": guards connection_
  std::optional<sqlite::Connection> connection_;
  // Guards what the authority questions read: the active revisions as last
  // published with the set. Held for memory work only, never across SQLite.
  std::mutex authority_lock_;
  bool started_ = false;
  std::map<std::string, std::int64_t, std::less<>> revisions_;
};

// The token manager as the OAuth server's client token authority.
std::shared_ptr<oauth::ClientTokenAuthority> token_manager_authority(std::shared_ptr<TokenManager> manager);

}  // namespace ombrix::client_tokens
