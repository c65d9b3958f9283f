/*
 * Checks how retrieval hits are ordered and decoded, and how vector rows turn into record batches
 * and back. The decoding tests build their input with the real row builder plus one score column,
 * so a change to the row layout shows up here too. Malformed batches are made by swapping or
 * dropping one column of a good batch, and streams are faked from a fixed list of results. Several
 * checks compare exact error text, so rewording a message in the store breaks them.
 */
#include "knowledge/store/search_hits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/event_log.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

RetrievalHit hit(std::string id, float score = 0.0f, std::string text = "") {
  RetrievalHit h;
  h.chunk_id = std::move(id);
  h.score = score;
  h.text = std::move(text);
  return h;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

// Scores descend by IEEE total order, so a positive NaN sorts above infinity, 0.0 comes before
// -0.0, and a negative NaN falls below -infinity. A plain float comparison could not order NaN at
// all. Ties on score go by the bytes of the id, which puts "B" (0x42) before "a" (0x61), and "a"
// before its extension "ab".
TEST(HitOrder, ScoreByTotalOrderThenIdBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<RetrievalHit> hits = {hit("b", 0.9f),  hit("a", 0.9f),  hit("c", 0.95f), hit("z", -0.0f),
                                    hit("y", 0.0f),  hit("n", -nan),  hit("m", -inf),  hit("p", nan),
                                    hit("q", inf),   hit("B", 0.5f),  hit("a", 0.5f),  hit("ab", 0.5f)};
  hits.push_back(hit("a", 0.5f, "second"));
  sort_hits(hits);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"p", "q", "c", "a", "b", "B", "a", "a", "ab", "y", "z", "m", "n"}));
  EXPECT_EQ(hits[7].text, "second");  // equal hits keep their input order
}

// Gives one row per score, named c0, c1 and so on, with the score column appended after the row
// columns. Only the first row has tags, so both a filled and an empty list are present.
RecordBatch hit_batch(std::vector<float> scores, std::string score_name = "_distance") {
  std::vector<VectorRow> rows;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    VectorRow row;
    row.chunk_id = "c" + std::to_string(i);
    // One item, to match the dimension of 1 passed to build_row_batch below, which refuses any
    // other length.
    row.dense_vector = {0.0f};
    row.tags = i == 0 ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{};
    rows.push_back(row);
  }
  auto batch = build_row_batch(rows, 1);
  // The schema is copied because a field is added to it; the columns get the same addition, as the
  // two must stay parallel.
  auto schema = std::make_shared<Schema>(*batch->schema);
  schema->fields.push_back(Field{score_name, DataType::float32(), false});
  auto columns = batch->columns;
  columns.push_back(make_float32_array(std::move(scores)));
  return *make_record_batch(schema, columns);
}

TEST(HitDecoding, ScoresAndAbsentFields) {
  auto hits = hits_from_batch(hit_batch({0.0f, 1.0f, 3.0f, -0.5f, std::nanf("")}), false);
  ASSERT_TRUE(hits);
  std::vector<float> scores;
  for (const auto& h : *hits) scores.push_back(h.score);
  // A distance d becomes 1 / (1 + d), so 1 gives 0.5 and 3 gives 0.25. The -0.5 would give 2 by
  // that formula but comes out as 1, as does NaN, so neither can outrank an exact match.
  EXPECT_EQ(scores, (std::vector<float>{1.0f, 0.5f, 0.25f, 1.0f, 1.0f}));
  // The batch holds empty strings for these columns; decoding turns them into absent values, while
  // an empty text stays a plain empty string.
  EXPECT_FALSE((*hits)[0].parent_chunk_id);
  EXPECT_FALSE((*hits)[0].filename);
  EXPECT_EQ((*hits)[0].text, "");
  EXPECT_EQ((*hits)[0].tags, (std::vector<std::string>{"a", "b"}));
  // With the flag true the _score value is passed through unchanged. With it false that column is
  // not consulted, and a batch without distances scores 0.
  EXPECT_EQ(hits_from_batch(hit_batch({7.25f}, "_score"), true)->front().score, 7.25f);
  EXPECT_EQ(hits_from_batch(hit_batch({7.25f}, "_score"), false)->front().score, 0.0f);
}

TEST(HitDecoding, RefusesMissingAndMistypedColumns) {
  const RecordBatch good = hit_batch({1.0f});
  // Works on copies of the schema and columns, so each case starts from the intact batch. An array
  // replaces the column and its declared type together; nullopt removes both the field and the
  // column.
  auto replace = [&](const std::string& name, std::optional<ArrayPtr> array) {
    auto schema = std::make_shared<Schema>(*good.schema);
    auto columns = good.columns;
    const auto index = *schema->index_of(name);
    if (array) {
      schema->fields[index].type = (*array)->type;
      columns[index] = *array;
    } else {
      schema->fields.erase(schema->fields.begin() + static_cast<std::ptrdiff_t>(index));
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(index));
    }
    return *make_record_batch(schema, columns);
  };
  auto level64 = replace("chunk_level", make_int64_array({3}));
  EXPECT_EQ(hits_from_batch(level64, false).error(),
            (TableStoreError{TableStoreError::Kind::Data, "vectorstore result column type mismatch: chunk_level"}));
  auto large_text = replace("text", make_large_utf8_array({"x"}));
  EXPECT_EQ(hits_from_batch(large_text, false).error().message, "vectorstore result column type mismatch: text");
  auto no_text = replace("text", std::nullopt);
  auto schema = std::make_shared<Schema>(*no_text.schema);
  auto columns = no_text.columns;
  // The index is looked up again in the reduced schema, since erasing text moved the later columns
  // down by one. With both columns gone, the error has to name text, which pins the order of the
  // checks.
  const auto tags_index = *schema->index_of("tags");
  schema->fields.erase(schema->fields.begin() + static_cast<std::ptrdiff_t>(tags_index));
  columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(tags_index));
  EXPECT_EQ(hits_from_batch(*make_record_batch(schema, columns), false).error().message,
            "vectorstore result missing column: text");
  // The column is still a list, so the outer type check passes and the refusal comes from the
  // check on the item type.
  auto int_tags = replace("tags", make_list_array({"item", DataType::int32(), true}, {0, 1}, make_int32_array({1})));
  EXPECT_EQ(hits_from_batch(int_tags, false).error().message, "tags column must be Utf8 list");
  // A fixed-size list passes the column check whatever its items are. Float64 items are not
  // copied, so the row has 0 values against the 1 expected; with an expected width of 0 the same
  // batch is accepted.
  auto f64_vector = replace("dense_vector", make_fixed_size_list_array({"item", DataType::float64(), true}, 1,
                                                                       make_float64_array({1.0})));
  EXPECT_EQ(rows_from_batch(f64_vector, 1).error().message, "dense vector dim mismatch for chunk c0");
  EXPECT_TRUE(rows_from_batch(f64_vector, 0));
  auto list_vector = replace("dense_vector", make_list_array({"item", DataType::float32(), true}, {0, 1},
                                                             make_float32_array({1.0f})));
  EXPECT_EQ(rows_from_batch(list_vector, 1).error().message, "vectorstore result column type mismatch: dense_vector");
}

TEST(HitDecoding, StreamIsReadWholeBeforeDecoding) {
  class Stream final : public BatchReader {
   public:
    explicit Stream(std::vector<Result<std::optional<RecordBatch>, TableStoreError>> items) : items_(std::move(items)) {}
    // Hands out the items in order with no end check, so each list has to finish with an error or
    // an empty optional.
    Result<std::optional<RecordBatch>, TableStoreError> next() override { return items_[next_++]; }

   private:
    std::vector<Result<std::optional<RecordBatch>, TableStoreError>> items_;
    std::size_t next_ = 0;
  };
  // The good batch before the error is not returned as a partial answer. The error keeps its Busy
  // kind and gains a prefix.
  Stream failing({std::optional<RecordBatch>(hit_batch({1.0f})), store_err(TableStoreError::Kind::Busy, "disk gone")});
  EXPECT_EQ(collect_hits(failing, false).error(),
            (TableStoreError{TableStoreError::Kind::Busy, "Vectorstore read rows failed: disk gone"}));
  Stream empty({std::optional<RecordBatch>()});
  EXPECT_TRUE(collect_hits(empty, false)->empty());
  Stream two({std::optional<RecordBatch>(hit_batch({1.0f, 2.0f})), std::optional<RecordBatch>(hit_batch({3.0f})),
              std::optional<RecordBatch>()});
  EXPECT_EQ(collect_hits(two, false)->size(), 3u);
}

TEST(RowBatch, LayoutFollowsTheSchema) {
  std::vector<VectorRow> rows(3);
  const std::vector<std::vector<std::string>> tags = {{"a", "b"}, {}, {"c", "d", "e"}};
  for (int i = 0; i < 3; ++i) {
    rows[i].chunk_id = "c" + std::to_string(i);
    // The last item differs from the other three, so a wrong stride or offset in the flattened
    // vectors would show.
    rows[i].dense_vector = {float(i), float(i), float(i), float(i) + 0.5f};
    rows[i].tags = tags[i];
  }
  rows[1].chunk_level = -1;
  rows[1].sparse_vector = {{1, 0.5f}};
  auto batch = build_row_batch(rows, 4);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->num_rows, 3u);
  EXPECT_EQ(*batch->schema, vector_row_schema(4));
  EXPECT_EQ(batch->column("dense_vector")->child->f32.size(), 12u);
  EXPECT_EQ(batch->column("dense_vector")->child->f32[3], 0.5f);
  // Offsets are running totals of 2, 0 and 3 tags; the repeated 2 is the row without tags.
  EXPECT_EQ(batch->column("tags")->offsets32, (std::vector<std::int32_t>{0, 2, 2, 5}));
  EXPECT_EQ(batch->column("chunk_level")->i32[1], -1);
  auto back = rows_from_batch(*batch, 4);
  ASSERT_TRUE(back);
  // Sparse vectors have no column in the batch, so the one set on this row does not come back.
  EXPECT_TRUE((*back)[1].sparse_vector.empty());
  EXPECT_EQ((*back)[2].tags, tags[2]);
  // Three items against a dimension of 4 make the whole batch fail, not just this row.
  rows[2].dense_vector.pop_back();
  EXPECT_EQ(build_row_batch(rows, 4).error().kind, TableStoreError::Kind::Invalid);
  EXPECT_EQ(build_row_batch(rows, 4).error().message.rfind("Columnar record batch build failed: ", 0), 0u);
  EXPECT_EQ(build_row_batch({}, 4)->num_rows, 0u);
}

}  // namespace
}  // namespace ombrix::knowledge
