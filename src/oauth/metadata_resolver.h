#pragma once
// Client-ID metadata documents as the consent submission sees them: looked
// up through a small cache (24 hours for a document, 5 minutes for a
// failure), fetched with at most 4 fetches in flight across the service.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace ombrix::oauth {

struct ClientMetadataDocument {
  std::string client_id;
  std::vector<std::string> redirect_uris;
  std::optional<std::string> token_endpoint_auth_method;
  std::vector<std::string> grant_types;

  bool operator==(const ClientMetadataDocument&) const = default;
};

struct MetadataFailure {
  bool operator==(const MetadataFailure&) const = default;
};

class ClientMetadataFetcher {
 public:
  virtual ~ClientMetadataFetcher() = default;
  // Fetches and parses the document at `url`, giving up after `limit`
  // (which counts as a failure). Keeps no state; callable from any thread.
  virtual std::optional<ClientMetadataDocument> fetch(const std::string& url, std::chrono::milliseconds limit) = 0;
};

// A document, a failure (fresh or cached), or every fetch permit taken.
struct MetadataBusy {
  bool operator==(const MetadataBusy&) const = default;
};
using MetadataOutcome = std::variant<ClientMetadataDocument, MetadataFailure, MetadataBusy>;

class ClientMetadataResolver {
 public:
  static constexpr std::size_t kCapacity = 128;
  static constexpr std::int64_t kDocumentLifetimeMs = 86'400'000;
  static constexpr std::int64_t kFailureLifetimeMs = 300'000;
  static constexpr std::chrono::seconds kFetchLimit{5};

  // Without a fetcher every lookup that misses the cache fails.
  ClientMetadataResolver(std::shared_ptr<ClientMetadataFetcher> fetcher, const Clock& clock);

  // Never waits for a permit: with 4 fetches in flight the answer is busy
  // and nothing is cached.
  MetadataOutcome resolve(const std::string& url);

 private:
  struct Entry {
    std::optional<ClientMetadataDocument> document;  // none: a failure
    std::int64_t expires_at_ms = 0;
    std::uint64_t last_use = 0;
  };
  std::optional<MetadataOutcome> lookup_cached_document(const std::string& url, std::int64_t now);
  void store_cached_document(const std::string& url, std::optional<ClientMetadataDocument> document,
                             std::int64_t expires_at_ms);

  std::shared_ptr<ClientMetadataFetcher> fetcher_;
  const Clock& clock_;
  std::counting_semaphore<4> permits_{4};
  std::mutex cache_lock_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::uint64_t tick_ = 0;
};

}  // namespace ombrix::oauth
