#pragma once
// The in-memory proof of every active client token, against which the local
// MCP endpoint tests a presented bearer token. Copies of a set are handles to
// the same shared parts; only the token manager changes it.
//
// The list is published whole: a lookup works on the list published when it
// began, so a token write never makes a valid token fail in between.

#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/client_token_store.h"

namespace ombrix::mcp {

struct ClientCredential {
  std::string client_id;
  ClientTokenDigest digest;
};

// Lookups may run on any thread at once with a rebuild; only the token
// manager rebuilds or locks the set.
class ClientCredentialSet {
 public:
  // A set with no credentials that refuses everything until rebuilt.
  static ClientCredentialSet new_locked();

  // The client id of the first credential that `token` matches, in list
  // order; nothing for an empty token, no match, or while the set is locked.
  // A credential that cannot be tested counts as no match.
  std::optional<std::string> lookup(std::string_view token) const;
  // Publishes the active records, in their order, as the new list, and
  // unlocks. Lookups running meanwhile see the old list or the whole new one.
  void rebuild(const std::vector<ClientTokenRecord>& records) const;
  bool is_locked() const;
  void set_locked(bool locked) const;
  // Number of credentials in the list (locked or not).
  std::size_t size() const;

 private:
  using List = std::vector<ClientCredential>;
  struct Shared {
    mutable std::mutex mutex;  // guards `published` only: held for a pointer copy
    std::shared_ptr<const List> published = std::make_shared<const List>();
    std::atomic<bool> locked{true};
  };
  std::shared_ptr<const List> published() const;
  explicit ClientCredentialSet(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace ombrix::mcp
