#include "oauth/pending.h"

#include <algorithm>

#include "oauth/credentials.h"

namespace ombrix::oauth {

void PendingAuthorizations::prune_expired(std::int64_t now) {
  std::erase_if(entries_, [now](const PendingCallback& entry) { return entry.expires_at_ms <= now; });
}

std::optional<PendingCallback> PendingAuthorizations::note_pending(std::string_view client_id,
                                                                   std::string_view redirect_uri, std::int64_t now) {
  prune_expired(now);
  for (const auto& entry : entries_) {
    if (entry.client_id == client_id && entry.redirect_uri == redirect_uri) return entry;
  }
  PendingCallback entry{random_prefixed_token(random_, "pcr_", 32), std::string(client_id),
                        std::string(redirect_uri), now + kPendingCallbackLifetimeMs};
  const auto of_client = [&](const PendingCallback& noted) { return noted.client_id == client_id; };
  if (static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), of_client)) >= kMaxEntriesPerClient) {
    entries_.erase(std::find_if(entries_.begin(), entries_.end(), of_client));
  } else if (entries_.size() >= kMaxEntries) {
    entries_.erase(entries_.begin());
  }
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
  PendingCallback entry = std::move(*found);
  entries_.erase(found);
  return entry;
}

}  // namespace ombrix::oauth
