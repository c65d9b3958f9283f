/*
 * Keeps callbacks awaiting the user's answer in one vector, each under a random request id. A call
 * that reads or adds entries first drops those expired at its `now`, so the search after it meets
 * live entries alone. note_pending renews a matching entry or, when has_room allows, appends one;
 * its request id is then what find_pending and take look for. Callers must serialise the calls, as
 * nothing here locks the vector.
 */
#include "oauth/pending.h"

#include <algorithm>

#include "oauth/authorize_request.h"
#include "oauth/credentials.h"

namespace ombrix::oauth {

void PendingAuthorizations::prune_expired(std::int64_t now) {
  std::erase_if(entries_, [now](const PendingCallback& entry) { return entry.expires_at_ms <= now; });
}

namespace {

// Whether `requested` names the place `noted` names for the same client: the
// same text, or two loopback callbacks that differ in port at most.
bool same_callback(std::string_view noted, std::string_view requested, bool loopback) {
  if (!loopback) return noted == requested;
  return is_loopback_redirect(noted) && redirect_uri_matches(noted, requested);
}

}  // namespace

bool PendingAuthorizations::has_room(std::string_view client_id, bool loopback) const {
  std::size_t foreign = 0;
  std::size_t foreign_of_client = 0;
  for (const auto& entry : entries_) {
    const bool entry_loopback = is_loopback_redirect(entry.redirect_uri);
    // note_pending has already tried to match, so a loopback entry of this client found here
    // differs in more than its port, and the new callback is refused.
    if (entry.client_id == client_id && loopback && entry_loopback) return false;
    if (entry_loopback) continue;
    ++foreign;
    if (entry.client_id == client_id) ++foreign_of_client;
  }
  // With 8 foreign entries of this client, or 64 in all, another foreign one is refused; 7 and 63
  // still leave room. A loopback callback skips both limits.
  return loopback || (foreign < kMaxForeignEntries && foreign_of_client < kMaxForeignEntriesPerClient);
}

std::optional<PendingCallback> PendingAuthorizations::note_pending(std::string_view client_id,
                                                                   std::string_view redirect_uri, std::int64_t now,
                                                                   PendingNote note) {
  prune_expired(now);
  const bool loopback = is_loopback_redirect(redirect_uri);
  for (auto& entry : entries_) {
    if (entry.client_id != client_id || !same_callback(entry.redirect_uri, redirect_uri, loopback)) continue;
    entry.expires_at_ms = now + kPendingCallbackLifetimeMs;
    return entry;
  }
  if (note == PendingNote::Asked && !has_room(client_id, loopback)) return std::nullopt;
  PendingCallback entry{random_prefixed_token(random_, "pcr_", 32), std::string(client_id),
                        std::string(redirect_uri), now + kPendingCallbackLifetimeMs};
  entries_.push_back(entry);
  return entry;
}

std::optional<PendingCallback> PendingAuthorizations::find_pending(std::string_view request_id, std::int64_t now) {
  prune_expired(now);
  for (const auto& entry : entries_) {
    if (entry.request_id == request_id) return entry;
  }
  return std::nullopt;
}

std::vector<PendingCallback> PendingAuthorizations::list_live(std::int64_t now) {
  prune_expired(now);
  return entries_;
}

std::optional<PendingCallback> PendingAuthorizations::take(std::string_view request_id, std::int64_t now) {
  prune_expired(now);
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const PendingCallback& entry) { return entry.request_id == request_id; });
  if (found == entries_.end()) return std::nullopt;
  // Moved out first, as erasing the entry ends its life and the iterator's.
  PendingCallback entry = std::move(*found);
  entries_.erase(found);
  return entry;
}

}  // namespace ombrix::oauth
