#pragma once
// The pending callbacks of preregistered clients: redirect URIs that wait
// for the user's local confirmation, kept in memory only and for at most 10
// minutes after they were last asked for. Not thread-safe: the OAuth store
// owns one and uses it under its lock.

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
  // Anyone may open a client's authorisation page with a callback of their
  // choosing, and nothing tells the user's request from a stranger's, so no
  // note ever pushes out an entry: one that finds no room is refused, and
  // an entry leaves only when it is resolved or expires. A client has one
  // entry for its loopback callbacks (native clients wait on whatever port
  // was free, so the ports do not count), which callbacks on other hosts
  // never take the room of: those are bounded on their own, per client and
  // in all.
  static constexpr std::size_t kMaxForeignEntries = 64;
  static constexpr std::size_t kMaxForeignEntriesPerClient = 8;

  explicit PendingAuthorizations(RandomSource& random) : random_(random) {}

  // Drops every entry that expired at or before `now`.
  void prune_expired(std::int64_t now);
  // The live entry for this pair (for a loopback callback, the client's
  // loopback entry that differs from it in port at most), its life renewed
  // as its client still waits; or a new one. An asked-for one that finds no
  // room is refused (nothing); one being approved always fits.
  std::optional<PendingCallback> note_pending(std::string_view client_id, std::string_view redirect_uri,
                                              std::int64_t now, PendingNote note);
  std::optional<PendingCallback> find_pending(std::string_view request_id, std::int64_t now);
  std::vector<PendingCallback> list_live(std::int64_t now);
  // Removes the live entry with this request id and returns it.
  std::optional<PendingCallback> take(std::string_view request_id, std::int64_t now);

 private:
  bool has_room(std::string_view client_id, bool loopback) const;

  RandomSource& random_;
  std::vector<PendingCallback> entries_;  // in the order they were noted
};

}  // namespace ombrix::oauth
