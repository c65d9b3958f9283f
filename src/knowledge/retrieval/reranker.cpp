/*
 * Scores retrieval hits against the query with a local model or a remote service, then sorts,
 * filters and cuts them. Reranker::rerank checks consent, answers from the score cache when it
 * covers every hit, and otherwise calls score, stores the new scores and finalizes the list. When
 * scoring fails it does not fail itself: it returns the hits by the scores they came with and
 * marks the trace as a fallback. Copies of a Reranker share one backend and one cache through
 * shared pointers, while threshold, floor and environment belong to each copy. The cache guards
 * its entries with its own mutex.
 */
#include "knowledge/retrieval/reranker.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "core/json_writer.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/providers/provider_endpoint.h"

namespace ombrix::knowledge {

namespace {

// Goes into each cache key in plain form, beside the hashed parts.
constexpr std::string_view kInputVersion = "rerank-input/v1";
constexpr std::string_view kConsentWarning = "rerank blocked by provider consent gate";
constexpr std::string_view kFallbackWarning = "rerank unavailable, using existing retrieval order";

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The revision is part of the cache key, so after it changes earlier scores are no longer found. A
// value that is absent or not valid UTF-8 counts as "unknown".
std::string index_revision(const EnvLookup& env) {
  auto value = env("RAG_INDEX_REVISION");
  if (!value || !is_valid_utf8(*value)) return "unknown";
  return *value;
}

// Works on a copy because rerank still needs the original hits, with their original scores, if
// scoring fails.
RetrievalHit with_score(const RetrievalHit& hit, float score) {
  RetrievalHit copy = hit;
  copy.score = score;
  return copy;
}

// Names the backend, not the cause: for a remote one, a consent refusal or a missing key also
// gives "api_unavailable".
std::string_view fallback_note(const RerankBackend& backend) {
  return std::holds_alternative<LocalRerankBackend>(backend) ? "local_inference_failed" : "api_unavailable";
}

// Ranks by the scores the hits arrived with. With a floor of 0.01, the scores 0.3, 0.005 and NaN
// leave only the first.
std::vector<RetrievalHit> fallback_order(std::vector<RetrievalHit> hits, float floor, std::size_t limit) {
  sort_by_score_descending(hits);
  std::vector<RetrievalHit> kept;
  for (auto& hit : hits) {
    if (kept.size() == limit) break;
    if (!std::isnan(hit.score) && hit.score >= floor) kept.push_back(std::move(hit));
  }
  return kept;
}

// A consent refusal for a remote backend that has an endpoint but no gate:
// without a gate nothing may be sent, whatever the configuration says.
RagError missing_gate_refusal() {
  return RagError::coded(std::string(kProviderConsentRequired),
                         "the rerank provider has no consent gate; nothing is sent until consent exists");
}

// The JSON answer of a rerank service: {"results":[{"index":N,
// "relevance_score":X},...]}; other members are ignored.
Result<std::vector<std::pair<std::uint64_t, float>>, std::string> decode_rerank_answer(const std::string& body) {
  auto parsed = parse_json(body);
  if (!parsed) return make_err(std::move(parsed).error().message);
  const nlohmann::json answer = std::move(parsed).value();
  if (!answer.is_object()) return make_err(std::string("answer is not an object"));
  const auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return make_err(std::string("results missing"));
  std::vector<std::pair<std::uint64_t, float>> items;
  // One malformed item refuses the whole answer. Whether an index fits the list of hits is not
  // checked here, since the list is not known; remote_rerank does that.
  for (const auto& item : *results) {
    if (!item.is_object()) return make_err(std::string("result is not an object"));
    const auto index = item.find("index");
    const auto score = item.find("relevance_score");
    // Requires an unsigned integer, so a negative or fractional index is refused before it could
    // be used as a position.
    if (index == item.end() || !index->is_number_unsigned()) return make_err(std::string("index missing"));
    if (score == item.end() || !score->is_number()) return make_err(std::string("relevance_score missing"));
    items.emplace_back(index->get<std::uint64_t>(), static_cast<float>(score->get<double>()));
  }
  return items;
}

}  // namespace

// A base ending in "/v1/" becomes "/v1/rerank", and one already ending in "/rerank/" only loses
// its slash, so applying this twice changes nothing.
std::string rerank_endpoint_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  if (!url.ends_with("/rerank")) url += "/rerank";
  return url;
}

// --- cache ---------------------------------------------------------------------

RerankCacheKey RerankCacheKey::make(std::string_view query, std::string_view text, std::string_view model,
                                    std::string_view index_revision) {
  // Hashing keeps the keys short however long the chunk text is. Each part has its own field, so
  // characters cannot shift from one part to the next and give the same key.
  return RerankCacheKey{sha256_hex(query), sha256_hex(text), sha256_hex(model), std::string(kInputVersion),
                        sha256_hex(index_revision)};
}

std::size_t RerankCache::KeyHash::operator()(const RerankCacheKey& key) const {
  std::size_t h = seed;
  for (const auto* part : {&key.query_sha256, &key.text_sha256, &key.model_sha256, &key.input_version,
                           &key.index_revision_sha256}) {
    // The shifts mix in what came before, so two parts that trade places give a different hash; a
    // plain xor would not.
    h ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

// The seed is drawn for each cache, so bucket order differs between caches and must not be relied
// on.
RerankCache::RerankCache(const Clock& clock)
    : clock_(clock), entries_(16, KeyHash{static_cast<std::size_t>(std::random_device{}())}) {}

// Callers must hold mutex_. It visits every entry, and get and insert run it first, so neither
// works with an expired score.
void RerankCache::evict_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    // A time at or before the insertion counts as age zero instead of going negative. An age of
    // exactly kTtl is already expired.
    const auto age = now > entry.second.inserted ? now - entry.second.inserted : std::chrono::steady_clock::duration{};
    return age >= kTtl;
  });
}

std::optional<float> RerankCache::get(const RerankCacheKey& key) {
  std::lock_guard lock(mutex_);
  evict_expired(clock_.now_steady());
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Reading does not renew the entry: its age runs from the last insert.
  return found->second.score;
}

void RerankCache::insert(const RerankCacheKey& key, float score) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now_steady();
  evict_expired(now);
  // Room is needed only for a new key, as replacing a score does not grow the map. The check for
  // an empty map keeps min_element from returning end(), which must not be erased.
  if (!entries_.empty() && entries_.size() >= kCapacity && !entries_.count(key)) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.inserted < b.second.inserted;
    });
    entries_.erase(oldest);
  }
  // Replaces both score and time, so a score computed again starts a fresh lifetime.
  entries_.insert_or_assign(key, Entry{now, score});
}

std::size_t RerankCache::size() const {
  std::lock_guard lock(mutex_);
  // May include expired entries that no get or insert has swept yet.
  return entries_.size();
}

// --- construction ----------------------------------------------------------------

Result<Reranker, RagError> Reranker::from_config(RerankConfig config, const inference::LocalRerankRuntime& local,
                                                 boost::asio::any_io_executor transfers, const Clock& clock) {
  Reranker reranker;
  if (config.use_local) {
    auto loaded = inference::LocalReranker::load(config.local_model, config.local_model_dir, config.local_threads, local);
    // A model that cannot be loaded fails construction; the fallback order covers only failures
    // during a request.
    if (!loaded) return make_err(std::move(loaded).error());
    // This name appears in the trace and goes into the cache key.
    reranker.model_ = config.local_model + " (local)";
    reranker.backend_ = std::make_shared<RerankBackend>(LocalRerankBackend{std::move(loaded).value()});
  } else {
    std::optional<std::string> endpoint;
    std::shared_ptr<HttpClient> client;
    // Ranking off is a backend without an endpoint, which never sends: it
    // gets no client, whose threads would only wait.
    if (config.endpoint) {
      auto valid = validate_provider_endpoint(*config.endpoint);
      if (!valid) return make_err(RagError::internal("rerank endpoint is invalid: " + valid.error()));
      endpoint = std::move(valid).value();
      HttpClientOptions options;
      options.timeout = config.timeout;
      auto created = HttpClient::create(options, std::move(transfers));
      if (!created) return make_err(RagError::internal("failed to build rerank HTTP client: " + created.error()));
      client = std::move(created).value();
    }
    reranker.model_ = config.model;
    // The gate starts empty. Until with_consent_gate sets one, a backend with an endpoint refuses
    // every request.
    reranker.backend_ = std::make_shared<RerankBackend>(
        RemoteRerankBackend{std::move(endpoint), std::move(config.api_key), std::nullopt, std::move(client)});
  }
  reranker.cache_ = std::make_shared<RerankCache>(clock);
  // NaN is handled first because clamp would pass it through. 1.5 becomes 1 and -0.2 becomes 0.
  reranker.threshold_ = std::isnan(config.threshold) ? 0.0f : std::clamp(config.threshold, 0.0f, 1.0f);
  reranker.fallback_min_score_ = 0.01f;
  return reranker;
}

// Sharing the cache with the original is sound because it holds scores from before the threshold;
// each copy applies its own when it finalizes.
Reranker Reranker::with_threshold(float threshold) const {
  Reranker copy = *this;
  copy.threshold_ = std::isnan(threshold) ? 0.0f : std::clamp(threshold, 0.0f, 1.0f);
  return copy;
}

Reranker Reranker::with_fallback_min_score(float floor) const {
  Reranker copy = *this;
  // Only the lower end is bounded, unlike the threshold: fallback scores come from the search,
  // which need not keep them between 0 and 1.
  copy.fallback_min_score_ = std::isnan(floor) ? 0.0f : std::max(floor, 0.0f);
  return copy;
}

Reranker Reranker::with_consent_gate(std::optional<ConsentGate> gate) {
  // Moves out of this object, which must not be used afterwards. A copy would raise the use count
  // to 2 and the test below would never pass; for the same reason, set the gate before taking
  // other copies.
  Reranker copy = std::move(*this);
  // Running requests must never see their gate change, so only a backend
  // without other holders is changed.
  if (copy.backend_ && copy.backend_.use_count() == 1) {
    if (auto* remote = std::get_if<RemoteRerankBackend>(copy.backend_.get())) remote->consent_gate = std::move(gate);
  }
  return copy;
}

Reranker Reranker::with_env(EnvLookup env) const {
  Reranker copy = *this;
  // The lookup is kept, not its result: rerank reads the index revision through it on each call.
  copy.env_ = std::move(env);
  return copy;
}

// --- scoring ---------------------------------------------------------------------

std::optional<float> logistic_score(float raw) {
  if (!std::isfinite(raw)) return std::nullopt;
  float value;
  // Two forms of one function, chosen so that exp never gets a positive argument: at -100 the
  // first form would need exp(100), which overflows a float. 0 gives 0.5, and -2 gives about 0.135
  // / 1.135 = 0.119.
  if (raw >= 0.0f) {
    value = 1.0f / (1.0f + std::exp(-raw));
  } else {
    const float e = std::exp(raw);
    value = e / (1.0f + e);
  }
  return std::min(value, 1.0f);
}

std::vector<RetrievalHit> finalize_reranked_hits(std::vector<RetrievalHit> hits, float threshold, std::size_t top_k) {
  const std::size_t limit = std::max<std::size_t>(top_k, 1);
  sort_by_score_descending(hits);
  std::vector<RetrievalHit> out;
  std::unordered_set<std::string> taken;
  for (auto& hit : hits) {
    // Ends the loop, which is right only because the list is sorted: later scores are no higher,
    // and NaN has to sort last.
    if (std::isnan(hit.score) || hit.score < threshold) break;
    // The first copy of a chunk has its best score, so later ones are skipped. With threshold 0.5
    // and limit 3, a 0.9, b 0.7, a 0.6, c 0.4 give a and b.
    if (!taken.insert(hit.chunk_id).second) continue;
    out.push_back(std::move(hit));
    if (out.size() == limit) break;
  }
  return out;
}

// Takes references and suspends, so the caller must keep the arguments alive until it has
// finished; score does so by awaiting it directly.
boost::asio::awaitable<Result<std::vector<RetrievalHit>, RagError>> remote_rerank(
    const std::string& query, const std::vector<RetrievalHit>& hits, std::size_t top_k, const std::string& model,
    const RemoteRerankBackend& backend) {
  // Configuration is checked before the empty list, so an unconfigured backend reports itself even
  // when there is nothing to rank. from_config creates the client whenever it sets an endpoint, so
  // this test also covers the use of the client below.
  if (!backend.endpoint) co_return make_err(RagError::internal("RERANK_BINDING_HOST is not configured"));
  if (!backend.api_key) co_return make_err(RagError::internal("RERANK_API_KEY is not configured"));
  if (hits.empty()) co_return std::vector<RetrievalHit>{};
  // Errors below are built from this label and a status or failure kind, which keeps the key, the
  // query and the chunk texts out of the log.
  const std::string label = "provider=" + provider_log_label(*backend.endpoint) + ", model=" + model;

  JsonWriter body;
  body.begin_object().member("model", model).member("query", query).key("documents").begin_array();
  // The order matters: the service answers with positions in this array, which are mapped back to
  // `hits` by index.
  for (const auto& hit : hits) body.string(hit.text);
  body.end_array().member("top_n", static_cast<std::uint64_t>(std::max<std::size_t>(top_k, 1))).end_object();
  auto request = backend.client->request(*backend.endpoint);
  request.header_lines = {"Authorization: Bearer " + *backend.api_key, "Content-Type: application/json"};
  request.body = body.take();

  auto response = co_await backend.client->post(std::move(request));
  if (!response) {
    co_return make_err(RagError::internal("rerank request failed: " + label + ", error_kind=" +
                                          std::string(request_failure_kind(response.error()))));
  }
  const int status = response->response.head.status;
  if (status < 200 || status > 299) {
    co_return make_err(RagError::internal("rerank request returned " + status_text(status) + ": " + label));
  }
  // The body may be absent or may have failed to arrive; both are told apart from a body that does
  // not parse, whose kind is "decode".
  if (!response->body || !*response->body) {
    const auto kind = response->body ? std::string(body_failure_kind(response->body->error())) : std::string("body");
    co_return make_err(RagError::internal("rerank response decode failed: " + label + ", error_kind=" + kind));
  }
  auto items = decode_rerank_answer(**response->body);
  if (!items) co_return make_err(RagError::internal("rerank response decode failed: " + label + ", error_kind=decode"));
  std::vector<RetrievalHit> scored;
  for (const auto& [index, score] : *items) {
    // With 3 hits an index of 3 is passed over and the rest still counts; only an answer with no
    // usable item fails. An index given twice yields two copies, which finalize_reranked_hits
    // reduces to one.
    if (index >= hits.size()) continue;
    scored.push_back(with_score(hits[static_cast<std::size_t>(index)], score));
  }
  if (scored.empty()) co_return make_err(RagError::internal("rerank response contained no usable results"));
  co_return scored;
}

boost::asio::awaitable<Result<std::vector<RetrievalHit>, RagError>> Reranker::score(
    const std::vector<RetrievalHit>& hits, const std::string& query, std::size_t top_k,
    boost::asio::any_io_executor blocking) const {
  if (const auto* remote = std::get_if<RemoteRerankBackend>(backend_.get())) {
    // Consent is asked for here as well as in rerank, because this is the last step before
    // anything is sent; a refusal is also logged here, not there.
    if (remote->consent_gate) {
      auto confirmed = co_await remote->consent_gate->require_confirmed();
      if (!confirmed) {
        log_event(EventLevel::Warn, kConsentWarning, {{"error", confirmed.error().display()}});
        co_return make_err(std::move(confirmed).error());
      }
    } else if (remote->endpoint) {
      auto refusal = missing_gate_refusal();
      log_event(EventLevel::Warn, kConsentWarning, {{"error", refusal.display()}});
      co_return make_err(std::move(refusal));
    }
    co_return co_await remote_rerank(query, hits, top_k, model_, *remote);
  }
  const auto& local = std::get<LocalRerankBackend>(*backend_);
  if (hits.empty()) co_return std::vector<RetrievalHit>{};
  std::vector<std::string> documents;
  documents.reserve(hits.size());
  for (const auto& hit : hits) documents.push_back(hit.text);
  using Scores = Result<std::vector<inference::RerankScore>, std::string>;
  std::optional<Scores> scores;
  // An exception from the pool or the model becomes an ordinary error, so rerank can still answer
  // with the fallback order.
  try {
    // The task owns its model handle, query and texts, as it runs on another executor. The
    // optional gives co_spawn a result type that can be default-constructed.
    auto work = [model = local.model, query, documents = std::move(documents)]() mutable
        -> boost::asio::awaitable<std::optional<Scores>> {
      co_return std::optional<Scores>(inference::run_local_rerank(std::move(model), std::move(query), std::move(documents)));
    };
    scores = co_await boost::asio::co_spawn(blocking, std::move(work), boost::asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return make_err(RagError::internal(std::string("local reranker task failed: ") + e.what()));
  }
  if (!*scores) co_return make_err(RagError::internal(std::move(*scores).error()));
  std::vector<RetrievalHit> scored;
  for (const auto& entry : **scores) {
    if (entry.index >= hits.size()) continue;
    const auto mapped = logistic_score(entry.score);
    // One non-finite score discards the whole batch, whereas an index out of range is merely
    // skipped.
    if (!mapped) co_return make_err(RagError::internal("local reranker produced a non-finite relevance score"));
    scored.push_back(with_score(hits[entry.index], *mapped));
  }
  if (scored.empty()) co_return make_err(RagError::internal("local reranker returned no usable results"));
  co_return scored;
}

boost::asio::awaitable<RerankStageResult> Reranker::rerank(std::vector<RetrievalHit> hits, std::string query,
                                                           std::size_t top_k,
                                                           boost::asio::any_io_executor blocking) const {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t limit = std::max<std::size_t>(top_k, 1);
  // Read once, so that lookups and inserts of this call use the same key even if the environment
  // changes in between.
  const std::string revision = index_revision(env_);
  RerankStageResult result;
  result.trace.rerank_model = model_;
  // Completes the result on every path. The size is read before the list is moved, and the time
  // covers all work up to this call.
  auto finish = [&](std::vector<RetrievalHit> out) {
    result.trace.rerank_ms = millis_since(start);
    result.trace.reranked_count = out.size();
    result.hits = std::move(out);
  };

  // Cached scores are used only while consent holds: a refusal must not be
  // answered from what an earlier, consented call learned.
  bool consent_confirmed = true;
  if (const auto* remote = std::get_if<RemoteRerankBackend>(backend_.get())) {
    if (remote->consent_gate) {
      // A refusal is only noted here; score asks again below, logs it and returns the error that
      // leads to the fallback.
      consent_confirmed = static_cast<bool>(co_await remote->consent_gate->require_confirmed());
    } else if (remote->endpoint) {
      consent_confirmed = false;
    }
  }
  // Without the check for empty hits, zero cached scores would equal zero hits and the trace would
  // claim a cache answer.
  if (consent_confirmed && !hits.empty()) {
    std::vector<RetrievalHit> cached;
    for (const auto& hit : hits) {
      const auto score = cache_->get(RerankCacheKey::make(query, hit.text, model_, revision));
      // All or nothing: one missing score sends the whole list to scoring, so scores of two runs
      // are not mixed in one ranking.
      if (!score) break;
      cached.push_back(with_score(hit, *score));
    }
    if (cached.size() == hits.size()) {
      result.trace.rerank_note = "runtime_score_cache";
      finish(finalize_reranked_hits(std::move(cached), threshold_, top_k));
      co_return result;
    }
  }

  // score takes the hits by const reference, which leaves them intact for the fallback below.
  auto scored = co_await score(hits, query, top_k, blocking);
  if (!scored) {
    const auto* remote = std::get_if<RemoteRerankBackend>(backend_.get());
    const bool unconfigured = remote != nullptr && (!remote->endpoint || !remote->api_key);
    // A backend without endpoint or key would warn on each query, so that is logged once; exchange
    // returns true from the second time on. Other failures are logged each time.
    if (!unconfigured || !unconfigured_reported_->exchange(true)) {
      log_event(EventLevel::Warn, kFallbackWarning, {{"error", scored.error().display()}});
    }
    result.trace.rerank_note = std::string(fallback_note(*backend_));
    result.trace.rerank_fallback = true;
    finish(fallback_order(std::move(hits), fallback_min_score_, limit));
    co_return result;
  }
  // Stores the scores before the threshold and the cut are applied, so a hit filtered out now can
  // still be answered from the cache. It has to precede the next line, which moves the list away.
  for (const auto& hit : *scored) cache_->insert(RerankCacheKey::make(query, hit.text, model_, revision), hit.score);
  auto finalized = finalize_reranked_hits(std::move(scored).value(), threshold_, top_k);
  if (finalized.size() < limit) result.trace.rerank_note = "threshold_filtered";
  finish(std::move(finalized));
  co_return result;
}

}  // namespace ombrix::knowledge
