#pragma once
// Search hits of the vector store: the hit record, the answer of a search,
// decoding of result batches into hits, the two fixed orders of ranked lists
// and the reciprocal-rank fusion of the hybrid search.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/table/columnar.h"
#include "knowledge/table/table_store.h"

namespace ombrix::knowledge {

struct RetrievalHit {
  std::string chunk_id;
  std::string text;
  std::int32_t chunk_level = 0;
  std::optional<std::string> parent_chunk_id;
  std::optional<std::string> source_chunk_id;  // set by retrieval only
  std::optional<std::string> doc_id;           // parent chunks of the metadata store only
  std::optional<std::string> filename;
  std::optional<std::string> platform;
  std::optional<std::string> source;
  std::vector<std::string> tags;
  std::optional<std::string> org_id;
  std::optional<std::string> user_id;
  bool is_public = false;
  float score = 0.0f;  // higher is better
  std::optional<SourceExcerpt> source_reference;
};

struct StoreSearchOutcome {
  std::vector<RetrievalHit> hits;
  std::optional<std::size_t> dense_candidates_before;
  std::optional<std::size_t> dense_candidates_after;
  bool identifier_query = false;
  bool lexical_gate_applied = false;
};

// The hits of one batch in row order. The score column is _score when
// `use_fts_score`, else _distance turned into 1 / (max(distance, 0) + 1) (a
// not-a-number distance counts as 0); a missing or non-Float32 score column
// gives 0.0. Empty optional texts read as absent.
Result<std::vector<RetrievalHit>, TableStoreError> hits_from_batch(const RecordBatch& batch,
                                                               bool use_fts_score);

// Reads the whole stream first ("Vectorstore read rows failed: " on a stream
// error), then decodes every batch in order; the first failure wins.
Result<std::vector<RetrievalHit>, TableStoreError> collect_hits(BatchReader& reader, bool use_fts_score);

// Reads every batch of a stream; the error is the stream's own text.
Result<std::vector<RecordBatch>, TableStoreError> read_all_batches(BatchReader& reader);

// The hit order: score descending by the IEEE 754 totalOrder of 32-bit floats
// (+NaN first, -NaN last, +0 before -0), then chunk_id ascending bytewise.
bool hit_before(const RetrievalHit& a, const RetrievalHit& b);
// Stable sort by the hit order.
void sort_hits(std::vector<RetrievalHit>& hits);

struct FusedCandidate {
  double rrf_score = 0.0;
  std::size_t dense_position = std::numeric_limits<std::size_t>::max();
  RetrievalHit hit;
};

// The fused order: rrf_score descending (equal or not-a-number: next rule),
// dense_position ascending, chunk_id ascending bytewise.
bool fused_before(const FusedCandidate& a, const FusedCandidate& b);

// Reciprocal-rank fusion: each list position i adds 1 / (rank_constant + 1 + i)
// to its chunk's score; a chunk keeps the first dense hit (else the first
// full-text hit) as its fields. Returns at most `limit` hits in the fused
// order, each scored with its fused score.
std::vector<RetrievalHit> fuse_reciprocal_rank(std::vector<RetrievalHit> dense,
                                               std::vector<RetrievalHit> full_text,
                                               std::uint64_t rank_constant, std::size_t limit);

// True when the trimmed query is 1 to 32 bytes of ASCII letters, digits, '.',
// '_' and '-', with a digit, or with letters none of which is lower case.
bool looks_like_identifier_query(std::string_view query);

// The query trimmed of Unicode white space with ASCII letters lowered.
std::string fold_query(std::string_view query);

// Whether the text with ASCII letters lowered contains the folded query.
bool text_contains_lowercase_query(std::string_view text, std::string_view folded_query);

// Moves the hits whose chunk the full-text list found with the query in its
// text to the front, in full-text rank order; only reorders.
std::vector<RetrievalHit> prefer_exact_fts_hits(std::vector<RetrievalHit> hits,
                                                const std::vector<RetrievalHit>& fts_hits,
                                                std::string_view query);

// The lexical gate: keeps the hits whose text contains the folded query.
std::vector<RetrievalHit> filter_hits_by_lowercase_query(std::vector<RetrievalHit> hits,
                                                         std::string_view query);

// When `apply`: marks the gate applied, logs the decision once, prefers exact
// full-text hits (when a list is given) and applies the gate. Always cuts to k.
std::vector<RetrievalHit> apply_identifier_preference(std::vector<RetrievalHit> hits,
                                                      const std::vector<RetrievalHit>* fts_hits,
                                                      std::string_view query, bool apply,
                                                      StoreSearchOutcome& outcome, std::size_t k);

}  // namespace ombrix::knowledge
