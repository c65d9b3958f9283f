/*
 * Answers one query by passing hits through a fixed chain: scope filter, store search, lexical
 * preference, auto-merge, rerank, and the climb to level-1 ancestors. retrieve_hybrid drives the
 * chain and runs at most one fallback search, chosen by the kind of the first failure. Searches,
 * merge and climb go through on_blocking_pool, and the reranker is handed the same executor.
 * Stages hand their hits on by move, so counts for the trace are read before the next stage takes
 * the list. State lives in the call itself, such as the ancestry cache that one walk fills.
 */
#include "knowledge/retrieval/hybrid_retrieval.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "knowledge/retrieval/auto_merge.h"
#include "knowledge/retrieval/hit_fusion.h"
#include "knowledge/retrieval/lexical_terms.h"

namespace ombrix::knowledge {

namespace {

// Stands in only for an absent top_k; an explicit 0 is kept and raised to 1 where the candidate
// count is computed.
constexpr std::size_t kDefaultTopK = 5;
// Enough for a level-3 hit: its own record, then level 2, then level 1.
constexpr int kMaxAncestryRecords = 3;

template <typename F>
auto on_blocking_pool(boost::asio::any_io_executor blocking, F work)
    -> boost::asio::awaitable<decltype(work())> {
  // The program starts each retrieval on this very pool: a hop there and
  // back would only post twice to the pool's queue, whose lock searches
  // running side by side then took turns on.
  if (co_await boost::asio::this_coro::executor == blocking) co_return work();
  // co_spawn hands back default-constructed values, which results lack.
  using Value = decltype(work());
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Value>> {
    co_return std::optional<Value>(work());
  };
  // An exception thrown by the work is rethrown by this await, so past it `done` holds a value.
  auto done = co_await boost::asio::co_spawn(blocking, std::move(task), boost::asio::use_awaitable);
  co_return std::move(*done);
}

// Used both when the full-text fallback fails and when it finds nothing; either way the caller
// sees the embedder's message, not the fallback's.
RagError query_not_embedded(const TableStoreError& failure) {
  return RagError::coded(std::string(kQueryNotEmbeddedCode), failure.message);
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// The level-1 record above `hit`, walking at most three records.
std::optional<RetrievalHit> find_root(const RetrievalHit& hit, ParentChunkLookup& parents,
                                      std::unordered_map<std::string, std::optional<RetrievalHit>>& cache) {
  // The walk begins with the hit's own stored record, not its parent. A level-3 hit reads itself,
  // then expects level 2, then level 1, and returns that third record.
  std::string current = hit.chunk_id;
  std::optional<std::string> expected_doc = hit.doc_id;
  std::optional<std::int32_t> expected_level;
  for (int pass = 0; pass < kMaxAncestryRecords; ++pass) {
    auto cached = cache.find(current);
    // An empty lookup is cached too, so several hits under one missing parent cost a single store
    // call.
    if (cached == cache.end()) cached = cache.emplace(current, parents.get_parent_chunk(current)).first;
    if (!cached->second) return std::nullopt;
    const RetrievalHit& record = *cached->second;
    if (record.chunk_id != current || record.chunk_level < 1 || record.chunk_level > 3) return std::nullopt;
    // Levels must fall by exactly one per step, which also keeps a circular parent link from being
    // followed.
    if (expected_level && record.chunk_level != *expected_level) return std::nullopt;
    // A hit without a document accepts the one its first record names; from then on each record
    // must name the same one.
    if (!record.doc_id || (expected_doc && *record.doc_id != *expected_doc)) return std::nullopt;
    expected_doc = record.doc_id;
    if (record.chunk_level == 1) return record;
    expected_level = record.chunk_level - 1;
    if (!record.parent_chunk_id) return std::nullopt;
    current = *record.parent_chunk_id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<RetrievalHit> resolve_source_ancestry(std::vector<RetrievalHit> hits, ParentChunkLookup& parents) {
  // Shared by all hits of this call, since neighbouring chunks often climb through the same
  // parents.
  std::unordered_map<std::string, std::optional<RetrievalHit>> cache;
  std::vector<RetrievalHit> resolved;
  resolved.reserve(hits.size());
  for (auto& hit : hits) {
    const auto root = find_root(hit, parents, cache);
    if (!root) {
      // One row whose parent chunks are gone (an interrupted ingest or
      // deletion) must not make every query that finds it fail.
      log_event(EventLevel::Warn, "retrieval hit dropped: source ancestry unavailable", {{"chunk_id", hit.chunk_id}});
      continue;
    }
    const std::string filename = root->filename && !root->filename->empty() ? *root->filename : "document";
    // Without a source reference the excerpt is built with a default locator, and the flag set
    // below tells readers that it points nowhere.
    SourceLocator locator = root->source_reference ? root->source_reference->locator : SourceLocator{};
    hit.source_reference = build_source_excerpt(filename, locator, root->text);
    if (!root->source_reference || root->source_reference->locator_unavailable) {
      hit.source_reference->locator_unavailable = true;
    }
    // Only text, document and source are replaced; chunk_id and score still describe the chunk
    // that was found. Two hits under one root therefore both stay, with equal text.
    hit.text = root->text;
    hit.doc_id = root->doc_id;
    resolved.push_back(std::move(hit));
  }
  return resolved;
}

RetrievalTrace build_retrieval_trace(std::string mode, std::uint64_t hit_count, std::uint64_t elapsed_ms,
                                     const RetrievalTrace& merge, const RetrievalTrace& rerank,
                                     const StoreSearchOutcome& stats, bool identifier_query) {
  RetrievalTrace trace;
  trace.mode = std::move(mode);
  trace.hit_count = hit_count;
  trace.elapsed_ms = elapsed_ms;
  trace.merge_input_count = merge.merge_input_count;
  trace.merge_output_count = merge.merge_output_count;
  trace.auto_merged = merge.auto_merged;
  trace.rerank_ms = rerank.rerank_ms;
  trace.reranked_count = rerank.reranked_count;
  trace.rerank_model = rerank.rerank_model;
  trace.rerank_note = rerank.rerank_note;
  trace.rerank_fallback = rerank.rerank_fallback;
  // Copied only when the store reported them, so the trace otherwise keeps its own defaults.
  if (stats.dense_candidates_before) trace.dense_before_filter = *stats.dense_candidates_before;
  if (stats.dense_candidates_after) trace.dense_after_filter = *stats.dense_candidates_after;
  trace.identifier_query = stats.identifier_query || identifier_query;
  trace.lexical_gate_applied = stats.lexical_gate_applied;
  return trace;
}

boost::asio::awaitable<Result<RetrievalOutcome, RagError>> retrieve_hybrid(RetrievalRequest request,
                                                                           RetrievalConfig config,
                                                                           RetrievalHandles handles) {
  // A request without a scope still goes through the builder, with a default filter, so the search
  // gets an expression in either case.
  auto filter = request.scope ? build_scope_filter(*request.scope) : build_scope_filter(RetrievalFilter{});
  if (!filter) {
    auto& refusal = filter.error();
    co_return make_err(refusal.code.empty() ? RagError::internal(refusal.message)
                                            : RagError::coded(refusal.code, refusal.message));
  }
  const std::size_t wanted = request.top_k.value_or(kDefaultTopK);
  const auto start = std::chrono::steady_clock::now();
  // Both factors are at least 1: a multiplier of 4 with 5 wanted asks for 20 candidates, and 0
  // with 0 still asks for 1.
  const std::size_t candidates = std::max<std::size_t>(config.candidate_k_multiplier, 1) * std::max<std::size_t>(wanted, 1);
  const bool identifier = looks_like_identifier_query(request.query);
  // Refers into `request`, which the coroutine holds by value, so it stays valid across the awaits
  // below.
  const std::string& query = request.query;
  const ScopeFilter& expression = *filter;

  const SearchMode* mode = &kHybridSearch;
  // Captures `mode` by reference: pointing it at another mode and running the same lambda again is
  // the whole fallback.
  auto search = [&] { return handles.search.search(*mode, query, expression, candidates); };
  auto searched = co_await on_blocking_pool(handles.blocking, search);
  std::optional<TableStoreError> embedding_failure;
  if (!searched && searched.error().kind == TableStoreError::Kind::Embedding) {
    // The dense-only search would embed the same query and fail the same
    // way; the full-text leg needs no vector.
    log_event(EventLevel::Warn, "query embedding failed, answering from the full-text leg",
              {{"error", searched.error().message}});
    // Copied before `searched` is overwritten by the second search; it also marks, further down,
    // which leg never ran.
    embedding_failure = searched.error();
    mode = &kFullTextFallback;
    searched = co_await on_blocking_pool(handles.blocking, search);
  } else if (!searched) {
    log_event(EventLevel::Warn, "hybrid retrieval failed, falling back to dense-only", {{"error", searched.error().message}});
    mode = &kDenseFallback;
    searched = co_await on_blocking_pool(handles.blocking, search);
  }
  if (!searched) {
    // Nothing was searched: an empty answer would read as "no evidence".
    log_event(EventLevel::Error, embedding_failure ? "full-text retrieval failed" : "dense retrieval failed",
              {{"error", searched.error().message}});
    // The embedding failure wins over the full-text one, as it is what set off the fallback.
    if (embedding_failure) co_return make_err(query_not_embedded(*embedding_failure));
    co_return make_err(RagError::internal("retrieval failed: " + searched.error().message));
  }
  if (embedding_failure && searched->hits.empty()) {
    // The full-text leg found nothing, but the dense leg never ran: that is
    // no evidence of absence.
    co_return make_err(query_not_embedded(*embedding_failure));
  }

  // Takes only the hits out of the outcome; its counters and flags are still read for the trace.
  auto preferred = prefer_lexical_matches(std::move(searched->hits), query);
  auto merged = co_await on_blocking_pool(handles.blocking, [&] {
    // The limit is the candidate count, not the wanted count, so that the reranker still has a
    // choice to make.
    return auto_merge(std::move(preferred), handles.parents, candidates, config.auto_merge_threshold);
  });
  std::string rerank_query = query;
  auto reranked = co_await handles.reranker.rerank(std::move(merged.hits), std::move(rerank_query), wanted, handles.blocking);

  RetrievalOutcome outcome;
  // Must come before the walk below, which moves reranked.hits away. The elapsed time thus ends
  // with the rerank.
  outcome.trace = build_retrieval_trace(std::string(mode->name), reranked.hits.size(), millis_since(start), merged.trace, reranked.trace,
                                        *searched, identifier);
  outcome.hits = co_await on_blocking_pool(handles.blocking, [&] {
    return resolve_source_ancestry(std::move(reranked.hits), handles.parents);
  });
  co_return outcome;
}

}  // namespace ombrix::knowledge
