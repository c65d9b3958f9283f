#pragma once
// The pending callbacks of preregistered clients: redirect URIs that wait
// for the user's local confirmation, kept in memory only and for at most 10
// minutes each. Not thread-safe: the OAuth store owns one and uses it under
// its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/random.h"
#include "oauth/store_types.h"

namespace ombrix::oauth {

class PendingAuthorizations {
 public:
  static constexpr std::size_t kMaxEntries = 64;
  // Anyone may open a client's authorisation page with a callback of their
  // choosing, so a client's entries are bounded on their own: a stranger's
  // pages push out the oldest of that client's entries, never the list's
  // room for a callback the user is approving.
  static constexpr std::size_t kMaxEntriesPerClient = 8;

  explicit PendingAuthorizations(RandomSource& random) : random_(random) {}

  // Drops every entry that expired at or before `now`.
  void prune_expired(std::int64_t now);
  // The live entry for exactly this pair, returned as it is (its life not
  // renewed), or a new one, which always fits: it drops the client's oldest
  // entry when the client has 8, else the oldest of all when 64 are live.
  std::optional<PendingCallback> note_pending(std::string_view client_id, std::string_view redirect_uri,
                                              std::int64_t now);
  std::optional<PendingCallback> find_pending(std::string_view request_id, std::int64_t now);
  std::vector<PendingCallback> list_live(std::int64_t now);
  // Removes the live entry with this request id and returns it.
  std::optional<PendingCallback> take(std::string_view request_id, std::int64_t now);

 private:
  RandomSource& random_;
  std::vector<PendingCallback> entries_;  // in the order they were noted
};

}  // namespace ombrix::oauth
