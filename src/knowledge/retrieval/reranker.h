#pragma once
// The rerank stage: a second scoring pass over retrieved hits by a remote
// rerank service or the local cross-encoder, with a score cache, a
// threshold and a fallback to the retrieval order whenever scoring is not
// available. Built once per engine (or ranking) initialisation and shared by
// every query.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "inference/local_reranker.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_request_client.h"
#include "ports/rag_error.h"
#include "knowledge/retrieval/retrieval_config.h"
#include "knowledge/retrieval/retrieval_records.h"

namespace ombrix::knowledge {

// The rerank section of the engine configuration.
struct RerankConfig {
  std::optional<std::size_t> local_threads;
  std::string model = "bge-reranker-v2-m3";
  std::string local_model = "bge-reranker-v2-m3";
  std::optional<std::filesystem::path> local_model_dir;
  std::optional<std::string> endpoint;  // the full rerank endpoint
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
  float threshold = 0.001f;
  bool use_local = false;
};

// The configured base address with trailing '/' removed and "/rerank"
// appended unless it already ends so.
std::string rerank_endpoint_url(std::string_view base);

struct RerankCacheKey {
  std::string query_sha256;
  std::string text_sha256;
  std::string model_sha256;
  std::string input_version;  // "rerank-input/v1"
  std::string index_revision_sha256;

  static RerankCacheKey make(std::string_view query, std::string_view text, std::string_view model,
                             std::string_view index_revision);
  bool operator==(const RerankCacheKey&) const = default;
};

// Scores by (query, text, model, index revision): at most 512 entries, each
// expiring 300 seconds after its insertion; expiry happens on lookups and
// inserts. Safe to share between queries.
class RerankCache {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::chrono::seconds kTtl{300};

  explicit RerankCache(const Clock& clock = system_clock());

  std::optional<float> get(const RerankCacheKey& key);
  // Stores or replaces a score; a full cache first drops its oldest entry
  // unless the key is already there.
  void insert(const RerankCacheKey& key, float score);
  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point inserted;
    float score;
  };
  struct KeyHash {
    std::size_t seed;
    std::size_t operator()(const RerankCacheKey& key) const;
  };
  void evict_expired(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<RerankCacheKey, Entry, KeyHash> entries_;
};

struct RemoteRerankBackend {
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<ConsentGate> consent_gate;
  std::shared_ptr<HttpClient> client;
};

struct LocalRerankBackend {
  std::shared_ptr<inference::LocalReranker> model;
};

using RerankBackend = std::variant<RemoteRerankBackend, LocalRerankBackend>;

struct RerankStageResult {
  std::vector<RetrievalHit> hits;
  // rerank_ms, reranked_count, rerank_model, and rerank_note and
  // rerank_fallback where they apply.
  RetrievalTrace trace;
};

class Reranker {
 public:
  // The local backend (model name, bundle folder and threads checked and
  // loaded through `local`) or the remote one (the endpoint validated and,
  // when there is one, an HTTP client with the configured time limit that
  // never follows redirects, its requests run on `transfers`). The remote
  // backend has no consent gate yet.
  static Result<Reranker, RagError> from_config(RerankConfig config, const inference::LocalRerankRuntime& local,
                                                boost::asio::any_io_executor transfers,
                                                const Clock& clock = system_clock());

  // The threshold clamped to [0, 1].
  Reranker with_threshold(float threshold) const;
  // The floor of the fallback order, at least 0.
  Reranker with_fallback_min_score(float floor) const;
  // Attaches the gate to a remote backend this reranker holds alone;
  // otherwise the gate is dropped and nothing changes.
  Reranker with_consent_gate(std::optional<ConsentGate> gate);
  // Where the index revision of the cache keys is read (tests).
  Reranker with_env(EnvLookup env) const;

  // Scores, thresholds and cuts the hits to max(top_k, 1), best first. Never
  // fails: whatever stops scoring ends in the retrieval order (see
  // RerankStageResult). Local inference runs on `blocking`.
  boost::asio::awaitable<RerankStageResult> rerank(std::vector<RetrievalHit> hits, std::string query,
                                                   std::size_t top_k, boost::asio::any_io_executor blocking) const;

  const std::string& model() const { return model_; }
  const std::shared_ptr<RerankBackend>& backend() const { return backend_; }
  const std::shared_ptr<RerankCache>& score_cache() const { return cache_; }
  float threshold() const { return threshold_; }
  float fallback_min_score() const { return fallback_min_score_; }

 private:
  Reranker() = default;
  boost::asio::awaitable<Result<std::vector<RetrievalHit>, RagError>> score(const std::vector<RetrievalHit>& hits,
                                                                             const std::string& query, std::size_t top_k,
                                                                             boost::asio::any_io_executor blocking) const;

  std::string model_;
  std::shared_ptr<RerankBackend> backend_;
  std::shared_ptr<RerankCache> cache_;
  float threshold_ = 0.001f;
  float fallback_min_score_ = 0.01f;
  EnvLookup env_ = process_env;
  // A remote backend without an endpoint or key fails every query the same
  // way; the fallback is reported once per built reranker, not per search.
  std::shared_ptr<std::atomic<bool>> unconfigured_reported_ = std::make_shared<std::atomic<bool>>(false);
};

// The remote service's scores: one copy of each hit the answer names (in
// the answer's order) with the service's relevance score. Sends nothing
// without an endpoint and a key, or for no hits.
boost::asio::awaitable<Result<std::vector<RetrievalHit>, RagError>> remote_rerank(
    const std::string& query, const std::vector<RetrievalHit>& hits, std::size_t top_k, const std::string& model,
    const RemoteRerankBackend& backend);

// 1 / (1 + e^-r), computed so it never overflows, at most 1; nothing for a
// value that is not finite.
std::optional<float> logistic_score(float raw);

// Sorted by score (stable, total order), stopped at the first score below
// the threshold or NaN, repeated chunks dropped, cut to max(top_k, 1).
std::vector<RetrievalHit> finalize_reranked_hits(std::vector<RetrievalHit> hits, float threshold, std::size_t top_k);

}  // namespace ombrix::knowledge
