#include "oauth/metadata_resolver.h"

#include <algorithm>

namespace ombrix::oauth {

namespace {

// Returns the permit when the resolution ends, also when it is abandoned.
class PermitGuard {
 public:
  explicit PermitGuard(std::counting_semaphore<4>& permits) : permits_(permits) {}
  ~PermitGuard() { permits_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  std::counting_semaphore<4>& permits_;
};

}  // namespace

ClientMetadataResolver::ClientMetadataResolver(std::shared_ptr<ClientMetadataFetcher> fetcher, const Clock& clock)
    : fetcher_(std::move(fetcher)), clock_(clock) {}

MetadataOutcome ClientMetadataResolver::resolve(const std::string& url) {
  {
    std::lock_guard guard(cache_lock_);
    if (auto hit = lookup_cached_document(url, clock_.now_epoch_ms())) return std::move(*hit);
  }
  if (!permits_.try_acquire()) return MetadataBusy{};
  PermitGuard permit(permits_);
  std::optional<ClientMetadataDocument> document;
  if (fetcher_) document = fetcher_->fetch(url, std::chrono::duration_cast<std::chrono::milliseconds>(kFetchLimit));
  const std::int64_t now = clock_.now_epoch_ms();
  std::lock_guard guard(cache_lock_);
  const std::int64_t expires = now + (document ? kDocumentLifetimeMs : kFailureLifetimeMs);
  store_cached_document(url, document, expires);
  if (document) return std::move(*document);
  return MetadataFailure{};
}

std::optional<MetadataOutcome> ClientMetadataResolver::lookup_cached_document(const std::string& url,
                                                                              std::int64_t now) {
  ++tick_;
  auto found = cache_.find(url);
  if (found == cache_.end()) return std::nullopt;
  if (now >= found->second.expires_at_ms) {
    cache_.erase(found);
    return std::nullopt;
  }
  found->second.last_use = tick_;
  if (found->second.document) return MetadataOutcome(*found->second.document);
  return MetadataOutcome(MetadataFailure{});
}

void ClientMetadataResolver::store_cached_document(const std::string& url,
                                                   std::optional<ClientMetadataDocument> document,
                                                   std::int64_t expires_at_ms) {
  ++tick_;
  if (!cache_.contains(url) && cache_.size() >= kCapacity) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.second.last_use < b.second.last_use;
    });
    cache_.erase(oldest);
  }
  cache_[url] = Entry{std::move(document), expires_at_ms, tick_};
}

}  // namespace ombrix::oauth
