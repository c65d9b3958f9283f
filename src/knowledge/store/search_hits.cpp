/*
 * Decodes the record batches of a store search into retrieval hits and defines their ranking.
 * collect_hits drains the reader through read_all_batches, then has hits_from_batch decode each
 * batch and appends the results in arrival order. It does not rank them: sort_hits is a separate
 * step, ordered by hit_before.
 */
#include "knowledge/store/search_hits.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

// Treats an empty stored text as an absent value.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Maps a float to an integer whose order is the float's total order. For negative values every bit
// but the sign is flipped, since a larger magnitude must rank lower: -2.0 gives 0xBFFFFFFF, below
// 0xC07FFFFF for -1.0. Non-negative values keep their bits.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  const auto spread = static_cast<std::uint32_t>(bits >> 31) >> 1;
  return bits ^ static_cast<std::int32_t>(spread);
}

}  // namespace

Result<std::vector<RetrievalHit>, TableStoreError> hits_from_batch(const RecordBatch& batch,
                                                               bool use_fts_score) {
  auto chunk_id = text_result_column(batch, "chunk_id");
  if (!chunk_id) return make_err(std::move(chunk_id).error());
  auto text = text_result_column(batch, "text");
  if (!text) return make_err(std::move(text).error());
  auto level = level_result_column(batch, "chunk_level");
  if (!level) return make_err(std::move(level).error());
  const Array* optional_text[4];
  // The order is tied to the indexes 0 to 3 used when the row is filled below.
  const char* first_names[4] = {"parent_chunk_id", "filename", "platform", "source"};
  for (int i = 0; i < 4; ++i) {
    auto column = text_result_column(batch, first_names[i]);
    if (!column) return make_err(std::move(column).error());
    optional_text[i] = *column;
  }
  auto tags = tag_list_result_column(batch, "tags");
  if (!tags) return make_err(std::move(tags).error());
  auto org_id = text_result_column(batch, "org_id");
  if (!org_id) return make_err(std::move(org_id).error());
  auto user_id = text_result_column(batch, "user_id");
  if (!user_id) return make_err(std::move(user_id).error());
  auto flag = flag_result_column(batch, "is_public");
  if (!flag) return make_err(std::move(flag).error());

  // A score column that is missing or not Float32 is no error: the hits then keep their default
  // score.
  const Array* score = batch.column(use_fts_score ? kScoreColumn : kDistanceColumn);
  if (score != nullptr && score->type.id != TypeId::Float32) score = nullptr;

  std::vector<RetrievalHit> hits;
  hits.reserve(batch.num_rows);
  for (std::size_t i = 0; i < batch.num_rows; ++i) {
    RetrievalHit hit;
    if (score != nullptr) {
      const float value = score->f32[i];
      if (use_fts_score) {
        hit.score = value;
      } else {
        // Distances turn into scores that fall as distance grows: 0 gives 1, 1 gives 0.5, 3 gives
        // 0.25. Negative and NaN distances count as 0, which keeps the divisor at 1 or more.
        const float distance = value > 0.0f ? value : 0.0f;  // NaN compares false
        hit.score = 1.0f / (distance + 1.0f);
      }
    }
    hit.chunk_id = std::string((*chunk_id)->text_at(i));
    hit.text = std::string((*text)->text_at(i));
    hit.chunk_level = (*level)->i32[i];
    hit.parent_chunk_id = non_empty(optional_text[0]->text_at(i));
    hit.filename = non_empty(optional_text[1]->text_at(i));
    hit.platform = non_empty(optional_text[2]->text_at(i));
    hit.source = non_empty(optional_text[3]->text_at(i));
    auto row_tag_list = row_tags(**tags, i);
    if (!row_tag_list) return make_err(std::move(row_tag_list).error());
    hit.tags = std::move(row_tag_list).value();
    hit.org_id = non_empty((*org_id)->text_at(i));
    hit.user_id = non_empty((*user_id)->text_at(i));
    hit.is_public = (*flag)->bools[i] != 0;
    hits.push_back(std::move(hit));
  }
  return hits;
}

Result<std::vector<RecordBatch>, TableStoreError> read_all_batches(BatchReader& reader) {
  std::vector<RecordBatch> batches;
  while (true) {
    auto next = reader.next();
    if (!next) return make_err(std::move(next).error());
    // An empty result marks the end of the stream, as opposed to an error.
    if (!*next) return batches;
    batches.push_back(std::move(**next));
  }
}

Result<std::vector<RetrievalHit>, TableStoreError> collect_hits(BatchReader& reader, bool use_fts_score) {
  auto batches = read_all_batches(reader);
  // Only read failures get this prefix; decoding errors below are passed on as they are.
  if (!batches) return make_err(prefixed(std::string(kStoreWord) + " read rows failed: ", batches.error()));
  std::vector<RetrievalHit> hits;
  for (const auto& batch : *batches) {
    auto decoded = hits_from_batch(batch, use_fts_score);
    if (!decoded) return make_err(std::move(decoded).error());
    hits.insert(hits.end(), std::make_move_iterator(decoded->begin()),
                std::make_move_iterator(decoded->end()));
  }
  return hits;
}

// Higher scores come first, and equal ones go by ascending chunk_id. Comparing integer keys keeps
// the order consistent even with NaN scores, which the sort requires and plain float comparison
// would not give.
bool hit_before(const RetrievalHit& a, const RetrievalHit& b) {
  const auto ka = total_order_key(a.score);
  const auto kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return std::string_view(a.chunk_id) < std::string_view(b.chunk_id);
}

// Hits equal in both score and chunk_id keep their incoming order.
void sort_hits(std::vector<RetrievalHit>& hits) { std::stable_sort(hits.begin(), hits.end(), hit_before); }

}  // namespace ombrix::knowledge
