#pragma once
// Search hits of the vector store: the hit record, the answer of a search,
// decoding of result batches into hits and the fixed order of a ranked list.
// How ranked lists are fused and preferred is retrieval's
// (knowledge/retrieval/hit_fusion.h).

#include <cstddef>
#include <cstdint>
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

}  // namespace ombrix::knowledge
