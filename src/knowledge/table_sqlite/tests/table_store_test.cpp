/*
 * Drives the SQLite table store through its public calls and compares the answers with ones worked
 * out separately: brute-force distances, a second store that leaves filters to SQLite, or counts
 * read from /proc. The fixture opens a store in a temporary folder, and its helpers create table
 * "t", run a query and decode the batches back into rows. Several tests open a second store or a
 * raw SQLite connection on the same file, to tell cached data from data read again or to stand in
 * for another process. The /proc checks cover threads, resident pages and open descriptors, and
 * need Linux.
 */
#include "knowledge/table_sqlite/sqlite_table_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <functional>
#include <random>
#include <span>
#include <thread>

#include "knowledge/vector_kernel/dense_kernel.h"
#include "knowledge/store/search_hits.h"
#include "knowledge/text_index/text_tokens.h"
#include "knowledge/store/vector_rows.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

// Fills the columns a test does not set with fixed values. Filters in the tests count on them: a
// row is at level 3 and belongs to org "acme" unless the test changes it.
VectorRow make_row(std::string id, std::vector<float> vector, std::string text = "") {
  VectorRow row;
  row.chunk_id = std::move(id);
  row.filename = "f.txt";
  row.text = std::move(text);
  row.chunk_level = 3;
  row.dense_vector = std::move(vector);
  row.org_id = "acme";
  row.user_id = "u1";
  return row;
}

class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 2 is scan_threads; the other options keep their defaults, so filters run over the
    // in-memory columns.
    auto connected = connect_table_store(dir_.path() / "vectors", TableStoreOptions{2});
    ASSERT_TRUE(connected) << connected.error().message;
    store_ = *connected;
  }

  // Makes table "t" with a full-text index on the text column and appends the rows as one batch;
  // with no rows nothing is appended. The checks are EXPECT because gtest's ASSERT macros can only
  // be used in functions that return void.
  std::shared_ptr<StoreTable> create(std::size_t dim, const std::vector<VectorRow>& rows) {
    auto table = store_->create_table("t", vector_row_schema(dim), {"text"});
    EXPECT_TRUE(table) << table.error().error.message;
    if (!rows.empty()) {
      auto batch = build_row_batch(rows, dim);
      EXPECT_TRUE(batch);
      auto appended = (*table)->append(*batch);
      EXPECT_TRUE(appended) << appended.error().message;
    }
    return *table;
  }

  // Runs a query to its end. A failure is recorded against the running test and comes back as an
  // empty list, so callers that index into the result first assert its size.
  static std::vector<RecordBatch> run(StoreTable& table, const TableQuery& query) {
    auto reader = table.execute(query);
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return {};
    auto batches = read_all_batches(**reader);
    EXPECT_TRUE(batches);
    return batches ? *batches : std::vector<RecordBatch>{};
  }

  // Reads whole rows by filter alone, with no search and no limit; an empty filter selects every
  // row. Callers compare the result with insertion order, so that order is part of what they
  // check.
  static std::vector<VectorRow> scan(StoreTable& table, const std::string& filter) {
    TableQuery query;
    query.filter = filter;
    std::vector<VectorRow> rows;
    for (const auto& batch : run(table, query)) {
      auto decoded = rows_from_batch(batch, 0);
      EXPECT_TRUE(decoded) << decoded.error().message;
      rows.insert(rows.end(), decoded->begin(), decoded->end());
    }
    return rows;
  }

  static std::vector<std::string> ids(const std::vector<VectorRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.chunk_id);
    return out;
  }

  // Members are destroyed in reverse order, so store_ lets go of its store before the directory
  // object it lives under is destroyed.
  test_support::TempDir dir_;
  std::shared_ptr<StoreConnection> store_;
};

TEST_F(TableStoreTest, RowsRoundTripWithEveryColumnType) {
  VectorRow row = make_row("d1:l3-0-a", {1.5f, -0.0f, std::numeric_limits<float>::max()}, "héllo \"world\"");
  // Covers an empty tag, characters that need escaping in the stored list, and two bytes that are
  // not valid UTF-8, all of which must come back byte for byte.
  row.tags = {"t1", "", "quote\"back\\slash", std::string("\x01\xfe", 2)};
  row.parent_chunk_id = "d1:l2-0-a";
  row.platform = "web";
  row.source = "it's";
  row.chunk_level = -1;
  row.is_public = true;
  VectorRow empty_row = make_row("", {0.0f, 0.0f, 0.0f});
  empty_row.org_id = "";
  auto table = create(3, {row, empty_row});
  const auto rows = scan(*table, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].chunk_id, row.chunk_id);
  EXPECT_EQ(rows[0].text, row.text);
  EXPECT_EQ(rows[0].tags, row.tags);
  EXPECT_EQ(rows[0].source, "it's");
  EXPECT_EQ(rows[0].chunk_level, -1);
  EXPECT_TRUE(rows[0].is_public);
  // Compared as bits because -0.0f == 0.0f holds for floats, and a lost sign would pass an
  // ordinary comparison.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(rows[0].dense_vector[1]), std::bit_cast<std::uint32_t>(-0.0f));
  EXPECT_EQ(rows[0].dense_vector[2], std::numeric_limits<float>::max());
  EXPECT_EQ(rows[1].chunk_id, "");
  EXPECT_TRUE(rows[1].tags.empty());
  auto schema = table->schema();
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, vector_row_schema(3));
}

TEST_F(TableStoreTest, CreateNeverReplacesAndAppendChecksTheSchema) {
  auto table = create(2, {make_row("a:1", {0, 0})});
  auto again = store_->create_table("t", vector_row_schema(2), {"text"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, CreateTableError::Step::Table);
  EXPECT_EQ(again.error().error, (TableStoreError{TableStoreError::Kind::Invalid, "table already exists: t"}));
  // A batch of three-wide vectors has a different schema from the two-wide table. The append must
  // be refused as a whole, which the row count of 1 below confirms.
  auto wider = build_row_batch({make_row("b:1", {0, 0, 0})}, 3);
  ASSERT_TRUE(wider);
  auto appended = table->append(*wider);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "batch schema does not match the table schema");
  EXPECT_EQ(scan(*table, "").size(), 1u);
  auto names = store_->table_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"t"});
  // Table names differ by case: "t" exists and "T" is not found.
  auto missing = store_->open_table("T");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "table not found: T");
}

TEST_F(TableStoreTest, FailedIndexCreationLeavesNoTable) {
  // The index names a column the schema lacks, so creation fails at its second step, after the
  // table step. The empty name list then shows that the table step was undone too.
  auto created = store_->create_table("t", vector_row_schema(2), {"nope"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().step, CreateTableError::Step::Index);
  EXPECT_TRUE(store_->table_names()->empty());
  auto plain = store_->create_table("plain", vector_row_schema(2), {});
  ASSERT_TRUE(plain);
  // A table made without index columns is valid, but both the column check and a full-text query
  // on it must fail rather than answer with no rows.
  auto fts = (*plain)->check_fts_columns({"text"});
  ASSERT_FALSE(fts);
  EXPECT_EQ(fts.error().message, "table has no full-text index: plain");
  TableQuery query;
  query.full_text = FullTextSearch{"x", {}};
  EXPECT_FALSE((*plain)->execute(query));
}

TEST_F(TableStoreTest, FiltersSelectRowsAndInjectionStaysLiteral) {
  std::vector<VectorRow> rows;
  for (int i = 0; i < 6; ++i) {
    // Two rows share each document: i = 5 gives "doc-2:l3-5-x". Rows 4 and 5 get an org that
    // itself contains quotes and an OR, so a filter that quotes it badly would select other rows.
    VectorRow row = make_row("doc-" + std::to_string(i / 2) + ":l3-" + std::to_string(i) + "-x", {float(i), 0});
    row.tags = {i % 2 == 0 ? "even" : "odd"};
    row.org_id = i < 4 ? "acme" : "x' OR 'a'=='a";
    row.is_public = i == 5;
    rows.push_back(row);
  }
  rows.push_back(make_row("nocolon", {9, 9}));
  auto table = create(2, rows);
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"array_contains(tags, 'even')", {"doc-0:l3-0-x", "doc-1:l3-2-x", "doc-2:l3-4-x"}},
      {"(starts_with(chunk_id, 'doc-1:')) OR (starts_with(chunk_id, 'doc-2:'))",
       {"doc-1:l3-2-x", "doc-1:l3-3-x", "doc-2:l3-4-x", "doc-2:l3-5-x"}},
      {"starts_with(chunk_id, 'doc-')", {"doc-0:l3-0-x", "doc-0:l3-1-x", "doc-1:l3-2-x", "doc-1:l3-3-x",
                                         "doc-2:l3-4-x", "doc-2:l3-5-x"}},
      {"starts_with(chunk_id, 'nocolon:')", {}},
      {"org_id == 'x'' OR ''a''==''a'", {"doc-2:l3-4-x", "doc-2:l3-5-x"}},
      {"org_id == 'nobody'' OR ''a''==''a'", {}},
      {"is_public == true AND org_id IN ('acme', 'x'' OR ''a''==''a')", {"doc-2:l3-5-x"}},
      {"chunk_id IN ('nocolon', 'doc-0:l3-1-x')", {"doc-0:l3-1-x", "nocolon"}},
      {"(1 == 0)", {}},
  };
  // Inside a literal a quote is written twice, so 'x'' OR ''a''==''a' is one text equal to the org
  // of rows 4 and 5. The same tail after "nobody" matches nothing, where a literal ended early
  // would match everything.
  for (const auto& c : cases) EXPECT_EQ(ids(scan(*table, c.filter)), c.ids) << c.filter;

  TableQuery broken;
  broken.filter = "org_id == 'acme' OR";
  auto refused = table->execute(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TableStoreError::Kind::Filter);
  EXPECT_EQ(refused.error().message.rfind("invalid filter: ", 0), 0u);

  // The whole tail, comment dashes included, is one literal that no org equals. The delete
  // succeeds, removes nothing and leaves all 7 rows.
  ASSERT_TRUE(table->delete_rows("org_id == 'acme'' OR 1=1 --'"));
  EXPECT_EQ(scan(*table, "").size(), 7u);
  // Takes the two rows of doc-0 and the row without a colon, 7 - 3 = 4.
  ASSERT_TRUE(table->delete_rows("starts_with(chunk_id, 'doc-0:') OR chunk_id == 'nocolon'"));
  EXPECT_EQ(ids(scan(*table, "")),
            (std::vector<std::string>{"doc-1:l3-2-x", "doc-1:l3-3-x", "doc-2:l3-4-x", "doc-2:l3-5-x"}));
}

TEST_F(TableStoreTest, NearestNeighboursMatchBruteForceUnderFilters) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t dim = 16;
  std::vector<VectorRow> rows;
  for (int i = 0; i < 600; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    // There are 40 documents of 15 rows, and a third of each is at level 2. The scope of d3, d7
    // and d11 therefore keeps 3 * 10 = 30 rows, still more than the limit of 25, so the filter and
    // the cut are both at work.
    VectorRow row = make_row("d" + std::to_string(i % 40) + ":c" + std::to_string(i), v);
    row.chunk_level = i % 3 == 0 ? 2 : 3;
    rows.push_back(row);
  }
  // Only the first 300 rows go in here; the other 300 arrive by a separate append.
  auto table = create(dim, {rows.begin(), rows.begin() + 300});
  auto rest = build_row_batch({rows.begin() + 300, rows.end()}, dim);
  ASSERT_TRUE(table->append(*rest));  // the cached vectors must follow the write
  std::vector<float> query(dim);
  for (auto& x : query) x = normal(rng);

  const std::string scope = "(chunk_level == 3) AND ((starts_with(chunk_id, 'd3:')) OR (starts_with(chunk_id, 'd7:')) "
                            "OR (starts_with(chunk_id, 'd11:')))";
  for (const std::string& filter : {std::string(""), std::string("chunk_level == 3"), scope}) {
    std::vector<std::pair<float, std::string>> expected;
    for (const auto& row : rows) {
      const bool level = row.chunk_level == 3;
      const std::string doc = row.chunk_id.substr(0, row.chunk_id.find(':'));
      const bool in_scope = doc == "d3" || doc == "d7" || doc == "d11";
      if (filter.empty() || (level && (filter == scope ? in_scope : true))) {
        expected.emplace_back(squared_l2_reference(row.dense_vector.data(), query.data(), dim), row.chunk_id);
      }
    }
    // A stable sort keeps insertion order among equal distances, the order the store is expected
    // to give as well.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    TableQuery nearest;
    nearest.nearest_to = query;
    nearest.filter = filter;
    nearest.limit = 25;
    const auto batches = run(*table, nearest);
    ASSERT_EQ(batches.size(), 1u);
    const auto& batch = batches[0];
    ASSERT_EQ(batch.num_rows, std::min<std::size_t>(25, expected.size())) << filter;
    const Array* distance = batch.column(kDistanceColumn);
    const Array* chunk = batch.column("chunk_id");
    ASSERT_NE(distance, nullptr);
    for (std::size_t i = 0; i < batch.num_rows; ++i) {
      EXPECT_EQ(chunk->text_at(i), expected[i].second) << filter << " #" << i;
      // Compared exactly, without a tolerance: the scan must produce the same float as the
      // reference distance, whatever filter narrowed the rows.
      EXPECT_EQ(distance->f32[i], expected[i].first);
    }
  }
  // A vector of 17 values is refused for a table of width 16.
  EXPECT_FALSE(table->check_vector(std::vector<float>(dim + 1)));
  EXPECT_TRUE(table->check_vector(std::vector<float>(dim)));
}

TEST_F(TableStoreTest, QueriesWithoutTheVectorAnswerTheSameRowsAndColumnsLessIt) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  const std::size_t dim = 8;
  const char* words[] = {"apple pie", "banana split", "apple banana", "cherry tart"};
  std::vector<VectorRow> rows;
  for (int i = 0; i < 120; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    VectorRow row = make_row("d" + std::to_string(i % 9) + ":c" + std::to_string(i), v, words[i % 4]);
    row.tags = {"t" + std::to_string(i % 5)};
    row.parent_chunk_id = "p" + std::to_string(i);
    // Levels run from 1 to 3, so the filter on level 3 keeps 40 of the 120 rows, more than the
    // limit of 30.
    row.chunk_level = i % 3 + 1;
    row.is_public = i % 2 == 0;
    rows.push_back(row);
  }
  auto table = create(dim, rows);
  std::vector<float> target(dim);
  for (auto& x : target) x = normal(rng);
  TableQuery nearest;
  nearest.nearest_to = target;
  nearest.limit = 30;
  TableQuery scoped = nearest;
  scoped.filter = "chunk_level == 3";
  TableQuery words_query;
  // "apple" is in 60 rows, each two words long with one occurrence, so BM25 scores them all alike.
  // The limit of 30 cuts through that tie, and both forms of the query must choose the same rows.
  words_query.full_text = FullTextSearch{"apple", {"text"}};
  words_query.limit = 30;
  struct Case {
    const char* name;
    TableQuery query;
    bool use_fts_score;
  };
  for (const auto& [name, query, use_fts_score] :
       {Case{"nearest", nearest, false}, Case{"nearest, filtered", scoped, false}, Case{"full text", words_query, true}}) {
    TableQuery lean = query;
    // The one difference between the paired queries. The vector column must be absent from the
    // batch, while the hits decoded from the remaining columns stay equal in order, score and
    // content.
    lean.without_vector = true;
    const auto whole = run(*table, query);
    const auto without = run(*table, lean);
    ASSERT_EQ(whole.size(), 1u) << name;
    ASSERT_EQ(without.size(), 1u) << name;
    // Two empty answers would agree on everything below, so the full query must have found
    // something.
    ASSERT_GT(whole[0].num_rows, 0u) << name;
    EXPECT_NE(whole[0].column("dense_vector"), nullptr) << name;
    EXPECT_EQ(without[0].column("dense_vector"), nullptr) << name;
    const auto expected = hits_from_batch(whole[0], use_fts_score);
    const auto got = hits_from_batch(without[0], use_fts_score);
    ASSERT_TRUE(expected && got) << name;
    ASSERT_EQ(got->size(), expected->size()) << name;
    for (std::size_t i = 0; i < got->size(); ++i) {
      const RetrievalHit& a = (*expected)[i];
      const RetrievalHit& b = (*got)[i];
      EXPECT_EQ(b.chunk_id, a.chunk_id) << name << " #" << i;
      EXPECT_EQ(b.text, a.text) << name << " #" << i;
      EXPECT_EQ(b.score, a.score) << name << " #" << i;
      EXPECT_EQ(b.tags, a.tags) << name << " #" << i;
      EXPECT_EQ(b.parent_chunk_id, a.parent_chunk_id) << name << " #" << i;
      EXPECT_EQ(b.chunk_level, a.chunk_level) << name << " #" << i;
      EXPECT_EQ(b.is_public, a.is_public) << name << " #" << i;
      EXPECT_EQ(b.org_id, a.org_id) << name << " #" << i;
    }
  }
}

TEST_F(TableStoreTest, FullTextRanksByBm25AndNeverReadsQuerySyntax) {
  auto table = create(2, {make_row("a:1", {0, 0}, "apple banana cherry"),
                          make_row("a:2", {0, 0}, "apple apple apple"),
                          make_row("b:3", {0, 0}, "banana split with cherry on top of a long sentence here"),
                          make_row("b:4", {0, 0}, "Error ERR-1234 occurred"),
                          make_row("b:5", {0, 0}, "nothing relevant")});
  // Returns id and score in the order the store gives them. The text goes in raw, as a user would
  // type it, with no quoting or escaping.
  auto search = [&](const std::string& text, const std::string& filter = "") {
    TableQuery query;
    query.full_text = FullTextSearch{text, {"text"}};
    query.filter = filter;
    auto batches = run(*table, query);
    std::vector<std::pair<std::string, float>> out;
    for (const auto& batch : batches) {
      for (std::size_t i = 0; i < batch.num_rows; ++i) {
        out.emplace_back(std::string(batch.column("chunk_id")->text_at(i)), batch.column(kScoreColumn)->f32[i]);
      }
    }
    return out;
  };
  const auto apple = search("APPLE");
  ASSERT_EQ(apple.size(), 2u);
  EXPECT_EQ(apple[0].first, "a:2");  // more occurrences in a shorter text
  EXPECT_GT(apple[0].second, apple[1].second);
  EXPECT_GT(apple[1].second, 0.0f);
  const auto cherry = search("cherry");
  ASSERT_EQ(cherry.size(), 2u);
  EXPECT_EQ(cherry[0].first, "a:1");  // the shorter text wins at equal frequency
  // Row a:1 holds both words too, but the filter on the b: prefix leaves b:3 alone.
  EXPECT_EQ(search("banana cherry", "starts_with(chunk_id, 'b:')").size(), 1u);
  EXPECT_EQ(search("err-1234")[0].first, "b:4");
  // Each of these means something in SQLite's full-text query syntax or breaks it. The result is
  // not looked at: run() records a refused query as a failure, so it is enough that the search is
  // accepted.
  for (const char* syntax : {"\"", "apple*", "NEAR(apple banana)", "text:apple", "^apple", "apple AND",
                             "(", "''", "-", "{text}: x"}) {
    EXPECT_NO_FATAL_FAILURE(search(syntax)) << syntax;
  }
  EXPECT_EQ(search("apple AND NOT").size(), 2u);  // words, not operators
  // A query without a single word finds nothing and is still no error.
  EXPECT_TRUE(search("!!!").empty());
  EXPECT_FALSE(table->check_fts_columns({"filename"}));
}

TEST_F(TableStoreTest, OverwriteIsAtomicForConcurrentReaders) {
  auto table = create(2, {make_row("old:1", {0, 0}, "old"), make_row("old:2", {0, 0}, "old")});
  // The reader thread only counts what it sees and the main thread judges the counts after the
  // join, so no assertion runs on the reader thread.
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      TableQuery query;
      auto result = table->execute(query);
      if (!result) continue;
      auto batches = read_all_batches(**result);
      std::size_t old_rows = 0, new_rows = 0;
      for (const auto& batch : *batches) {
        for (std::size_t i = 0; i < batch.num_rows; ++i) {
          (batch.column("chunk_id")->text_at(i).substr(0, 3) == "old" ? old_rows : new_rows)++;
        }
      }
      // A read may see the two old rows or the fifty new ones. Any other pair of counts, such as
      // none at all or 2 and 50, means it saw an overwrite half done.
      if (!((old_rows == 2 && new_rows == 0) || (old_rows == 0 && new_rows == 50))) ++mixed;
      ++reads;
    }
  });
  std::vector<VectorRow> fresh;
  for (int i = 0; i < 50; ++i) fresh.push_back(make_row("new:" + std::to_string(i), {1, 1}, "new words"));
  // Rounds 0 and 2 write the fifty new rows and round 1 puts the two old ones back, so the reader
  // meets changes both ways and the table ends with the new rows.
  for (int round = 0; round < 3; ++round) {
    auto batch = build_row_batch(round % 2 == 0 ? fresh : std::vector<VectorRow>{make_row("old:1", {0, 0}, "old"),
                                                                                 make_row("old:2", {0, 0}, "old")},
                                 2);
    auto replaced = store_->overwrite_table("t", *batch, {"text"});
    ASSERT_TRUE(replaced) << replaced.error().error.message;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The handle was taken before the overwrites, yet it must search the table as it is now,
  // full-text index included.
  TableQuery words;
  words.full_text = FullTextSearch{"new", {}};
  EXPECT_EQ(run(*table, words)[0].num_rows, 50u);  // the new rows are indexed
}

TEST_F(TableStoreTest, InMemoryFiltersAgreeWithSqlite) {
  std::mt19937 rng(5);
  const char* orgs[] = {"acme", "", "x'y", "Acme"};
  const char* tags[] = {"a", "b", "c"};
  std::vector<VectorRow> rows;
  for (int i = 0; i < 300; ++i) {
    // The vector repeats every 17 * 5 = 85 rows, so the 300 rows hold many equal distances, and
    // the comparison also tests that both stores order ties alike.
    VectorRow row = make_row((i % 7 == 0 ? "nocolon" : "d" + std::to_string(i % 13) + ":") + std::to_string(i),
                             {float(i % 17), float(i % 5)});
    row.org_id = orgs[rng() % 4];
    row.user_id = "u" + std::to_string(rng() % 3);
    row.chunk_level = static_cast<std::int32_t>(rng() % 4);
    row.is_public = rng() % 2 == 0;
    row.tags.clear();
    for (const char* tag : tags) {
      if (rng() % 2) row.tags.push_back(tag);
    }
    rows.push_back(row);
  }
  create(2, rows);
  // Opens the same file with memory_filters off. Both stores read the same rows, and only where
  // the filter is evaluated differs.
  auto sql_store = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1, false});
  ASSERT_TRUE(sql_store);
  auto memory_table = *store_->open_table("t");
  auto sql_table = *(*sql_store)->open_table("t");

  // Builds a random filter. Picks 0 to 8 are single conditions, 9 and 10 join smaller filters with
  // AND or OR; at depth 0 only the first nine can be drawn, which ends the recursion.
  std::function<std::string(int)> random_filter = [&](int depth) -> std::string {
    const auto pick = rng() % (depth > 0 ? 11 : 9);
    switch (pick) {
      case 0: {
        std::string literal;
        // Doubles each quote as the filter syntax wants, so the org x'y is written 'x''y'.
        for (const char c : std::string(orgs[rng() % 4])) literal += c == '\'' ? std::string("''") : std::string(1, c);
        return "org_id == '" + literal + "'";
      }
      case 1: return "chunk_level == " + std::to_string(rng() % 4);
      case 2: return std::string("is_public == ") + (rng() % 2 ? "true" : "false");
      case 3: return std::string("array_contains(tags, '") + tags[rng() % 3] + "')";
      // Documents run from d0 to d12, so drawing 13 gives a prefix no row has.
      case 4: return "starts_with(chunk_id, 'd" + std::to_string(rng() % 14) + ":')";
      // This prefix stops before the colon and so covers d1, d10, d11 and d12; it cannot be
      // answered by comparing whole document prefixes.
      case 5: return "starts_with(chunk_id, 'd1')";
      case 6: return "user_id IN ('u" + std::to_string(rng() % 3) + "', 'zz')";
      case 7: return "(1 == " + std::to_string(rng() % 2) + ")";
      case 8: return "org_id == 'x''y'";
      case 9: return "(" + random_filter(depth - 1) + ") AND (" + random_filter(depth - 1) + ")";
      default: return "(" + random_filter(depth - 1) + ") OR (" + random_filter(depth - 1) + ") OR (" +
                      random_filter(depth - 1) + ")";
    }
  };
  // Without a limit a nearest-neighbour query returns every matching row, which turns it into a
  // test of the filter alone. Its order is compared as well.
  auto matching = [&](StoreTable& table, const std::string& filter) {
    TableQuery query;
    query.nearest_to = std::vector<float>{0.0f, 0.0f};
    query.filter = filter;
    std::vector<std::string> out;
    for (const auto& batch : run(table, query)) {
      for (std::size_t i = 0; i < batch.num_rows; ++i) out.emplace_back(batch.column("chunk_id")->text_at(i));
    }
    return out;
  };
  for (int round = 0; round < 150; ++round) {
    const std::string filter = random_filter(3);
    const auto memory = matching(*memory_table, filter);
    EXPECT_EQ(memory, matching(*sql_table, filter)) << filter;
    // A plain scan takes another path than the vector search, so it guards against both searches
    // dropping the same rows.
    EXPECT_EQ(memory.size(), scan(*sql_table, filter).size()) << filter;
  }
}

TEST_F(TableStoreTest, FullTextFindsWordsWhoseLowerCaseChangesShape) {
  // "İ" lower-cases to "i" + U+0307, and "Ⱥ" (2 bytes) to "ⱥ" (3 bytes): the
  // query must be tokenized once, from its own text, as the index was.
  const std::string dotted = "İstanbul";
  const std::string grown = [] {
    std::string word;
    // Twenty letters take 40 bytes as written and 60 in lower case. The tokenizer keeps a
    // 40-letter ASCII word and drops one of 41, so a length taken from the lowered bytes could
    // lose this word.
    for (int i = 0; i < 20; ++i) word += "Ⱥ";
    return word;
  }();
  auto table = create(2, {make_row("a:1", {0, 0}, "tour of " + dotted), make_row("a:2", {0, 0}, grown + " x"),
                          make_row("a:3", {0, 0}, "nothing here")});
  // The surrounding word and punctuation in the second and fourth queries shift the token away
  // from the start of the text, so its position has to be found in the original query.
  for (const auto& [query, id] : std::vector<std::pair<std::string, std::string>>{
           {dotted, "a:1"}, {"visit " + dotted + "!", "a:1"}, {grown, "a:2"}, {"(" + grown + ")", "a:2"}}) {
    TableQuery search;
    search.full_text = FullTextSearch{query, {"text"}};
    const auto batches = run(*table, search);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].num_rows, 1u) << query;
    EXPECT_EQ(batches[0].column("chunk_id")->text_at(0), id) << query;
  }
}

TEST_F(TableStoreTest, NonFiniteVectorsAreRefused) {
  auto table = create(2, {make_row("a:1", {0, 0})});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const auto& vector : {std::vector<float>{nan, 0}, std::vector<float>{0, inf}, std::vector<float>{-inf, 1}}) {
    // Building the batch accepts such values; it is the store that refuses them, on append, on
    // overwrite, in check_vector and as the query vector.
    auto batch = build_row_batch({make_row("a:2", vector)}, 2);
    ASSERT_TRUE(batch);
    auto appended = table->append(*batch);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, "vector of row 0 holds a value that is not a finite number");
    auto replaced = store_->overwrite_table("t", *batch, {"text"});
    ASSERT_FALSE(replaced);
    EXPECT_FALSE(table->check_vector(vector));
    TableQuery query;
    query.nearest_to = vector;
    auto searched = table->execute(query);
    ASSERT_FALSE(searched);
    EXPECT_EQ(searched.error().message, "query vector holds a value that is not a finite number");
  }
  // The refused overwrites must not have cleared the table either: the first row is still there,
  // alone.
  EXPECT_EQ(ids(scan(*table, "")), std::vector<std::string>{"a:1"});
}

// Large enough that a fresh process loads the table in parts side by side;
// deleted rows leave gaps in the rowids the parts are cut by.
TEST_F(TableStoreTest, ALargeTableLoadedInPartsAnswersLikeBruteForce) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  const std::size_t dim = 4;
  std::vector<VectorRow> rows;
  for (int i = 0; i < 12000; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    // Every seventh row, 1715 of 12000, is named for deletion, which spreads the gaps evenly and
    // leaves 10285 rows.
    VectorRow row = make_row((i % 7 == 0 ? "gone" : "d" + std::to_string(i / 10)) + ":c" + std::to_string(i), v);
    row.org_id = "o" + std::to_string(i % 5);
    row.filename = "f" + std::to_string(i / 10) + ".txt";
    row.tags = {"t" + std::to_string(i % 3)};
    rows.push_back(std::move(row));
  }
  {
    auto table = create(dim, rows);
    ASSERT_TRUE(table->delete_rows("starts_with(chunk_id, 'gone:')"));
  }
  std::erase_if(rows, [](const VectorRow& row) { return row.chunk_id.starts_with("gone:"); });
  // A new store has none of the columns the first one may have cached, so its first search has to
  // load the table from the file.
  auto reopened = connect_table_store(dir_.path() / "vectors", TableStoreOptions{2});
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto table = (*reopened)->open_table("t");
  ASSERT_TRUE(table) << table.error().message;
  std::vector<float> query(dim);
  for (auto& x : query) x = normal(rng);
  // The last filter picks from rows 11990 to 11999, the table's very end. Tag t1 is on 11992,
  // 11995 and 11998, and 11998 was deleted as a multiple of 7, so two rows remain, fewer than the
  // limit of 20. A load that lost its last rows would show here.
  for (const std::string filter : {"", "org_id == 'o3'", "array_contains(tags, 't1') AND filename == 'f1199.txt'"}) {
    std::vector<std::pair<float, std::string>> expected;
    for (const auto& row : rows) {
      const bool org = row.org_id == "o3";
      const bool tagged = row.tags.front() == "t1" && row.filename == "f1199.txt";
      if (filter.empty() || (filter.starts_with("org") ? org : tagged)) {
        expected.emplace_back(squared_l2_reference(row.dense_vector.data(), query.data(), dim), row.chunk_id);
      }
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    TableQuery nearest;
    nearest.nearest_to = query;
    nearest.filter = filter;
    nearest.limit = 20;
    const auto batches = run(**table, nearest);
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].num_rows, std::min<std::size_t>(20, expected.size())) << filter;
    const Array* chunk = batches[0].column("chunk_id");
    for (std::size_t i = 0; i < batches[0].num_rows; ++i) EXPECT_EQ(chunk->text_at(i), expected[i].second) << filter;
  }
}

// Linux lists one directory entry per thread under /proc/self/task, so the count takes in every
// thread of the process, whoever started it. Callers therefore compare it with a count taken
// beforehand.
std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Stores handed one scan pool load and scan on its threads, however many of
// them are open, and the pool's workers end with its last holder; the
// answers are those of a store with a pool of its own.
TEST(SharedScanPool, StoresGivenOnePoolScanOnItsThreadsOnly) {
  const std::size_t before = threads_of_this_process();
  // The checks below expect this pool of 3 to add two threads to the process, and no more however
  // many stores use it.
  auto pool = std::make_shared<ScanPool>(3);
  test_support::TempDir dir;
  std::mt19937 rng(8);
  std::normal_distribution<float> normal;
  const std::size_t dim = 4;
  const std::vector<float> query{0.5f, -0.25f, 1.0f, 0.0f};
  std::vector<std::shared_ptr<StoreConnection>> stores;
  for (int s = 0; s < 3; ++s) {
    const auto folder = dir.path() / ("vectors" + std::to_string(s));
    std::vector<VectorRow> rows;
    for (int i = 0; i < 6000; ++i) {
      std::vector<float> v(dim);
      for (auto& x : v) x = normal(rng);
      rows.push_back(make_row("d:c" + std::to_string(i), std::move(v)));
    }
    {
      // The writing store lives only in this block. Its own threads must be gone before the shared
      // store's thread count is taken.
      auto writer = connect_table_store(folder, TableStoreOptions{1});
      ASSERT_TRUE(writer) << writer.error().message;
      auto table = (*writer)->create_table("t", vector_row_schema(dim), {"text"});
      ASSERT_TRUE(table) << table.error().error.message;
      auto batch = build_row_batch(rows, dim);
      ASSERT_TRUE(batch);
      ASSERT_TRUE((*table)->append(*batch));
    }
    TableStoreOptions shared;
    shared.scan_pool = pool;
    std::vector<std::string> answered_shared;
    // The order matters: the shared pool's answer is stored first and then serves as the
    // expectation for a store with its own pool of 3. That second store ends with its iteration,
    // so its workers do not disturb later counts.
    for (auto* options : {&shared, static_cast<TableStoreOptions*>(nullptr)}) {
      auto store = connect_table_store(folder, options ? *options : TableStoreOptions{3});
      ASSERT_TRUE(store) << store.error().message;
      auto table = (*store)->open_table("t");
      ASSERT_TRUE(table) << table.error().message;
      TableQuery nearest;
      nearest.nearest_to = query;
      nearest.limit = 10;
      auto reader = (*table)->execute(nearest);
      ASSERT_TRUE(reader) << reader.error().message;
      auto batches = read_all_batches(**reader);
      ASSERT_TRUE(batches && batches->size() == 1u);
      const Array* chunk = (*batches)[0].column("chunk_id");
      std::vector<std::string> found;
      for (std::size_t i = 0; i < (*batches)[0].num_rows; ++i) found.emplace_back(chunk->text_at(i));
      if (options) {
        answered_shared = found;
        // Keeps the store open through the later rounds, so by the third round three open stores
        // share the same two workers.
        stores.push_back(*store);
        EXPECT_EQ(threads_of_this_process(), before + 2) << "store " << s << " started workers of its own";
      } else {
        EXPECT_EQ(found, answered_shared) << "store " << s;
      }
    }
  }
  EXPECT_EQ(threads_of_this_process(), before + 2);
  // Closing the stores must not end the workers while the local pointer still holds the pool.
  // Releasing that last holder must end them before reset returns, since the count is read
  // straight after.
  stores.clear();
  EXPECT_EQ(threads_of_this_process(), before + 2) << "the pool's other holder still holds it";
  pool.reset();
  EXPECT_EQ(threads_of_this_process(), before);
}

TEST_F(TableStoreTest, AppendsExtendTheCachedVectorsAndDeletesRebuildThem) {
  auto table = create(2, {make_row("a:1", {0, 0}), make_row("b:1", {5, 5})});
  // The id of the one row nearest to the origin among those the filter keeps, or an empty text if
  // there is none.
  auto nearest_id = [&](const std::string& filter = "") {
    TableQuery query;
    query.nearest_to = std::vector<float>{0, 0};
    query.filter = filter;
    query.limit = 1;
    const auto batches = run(*table, query);
    return batches.empty() || batches[0].num_rows == 0 ? std::string()
                                                         : std::string(batches[0].column("chunk_id")->text_at(0));
  };
  // This search also loads the vectors into memory. Without it nothing would be cached, and the
  // change made behind the store's back below would be seen at once.
  ASSERT_EQ(nearest_id(), "a:1");
  {
    // Moves a:1 far away without telling the store: only a reload sees it.
    auto raw = sqlite::Connection::open(dir_.path() / "vectors" / std::string(kTableStoreFileName),
                                        sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(raw) << raw.error().message;
    // Uses the store's own file layout: c0 holds chunk_id and c5 the vector as raw floats. A
    // change to the schema's column order or the table naming has to be followed here.
    auto moved = raw->prepare("UPDATE t1_rows SET c5 = ? WHERE c0 = 'a:1'");
    ASSERT_TRUE(moved) << moved.error().message;
    const float far[2] = {100, 100};
    ASSERT_TRUE(moved->bind_blob_view(1, std::as_bytes(std::span(far))));
    auto ran = moved->run();
    ASSERT_TRUE(ran) << ran.error().message;
    // One changed row proves that the update hit a:1. Had it matched nothing, the later checks for
    // the old position would pass without testing anything.
    ASSERT_EQ(raw->changes(), 1);
  }
  VectorRow fresh = make_row("c:1", {50, 50});
  fresh.org_id = "newcomer";
  ASSERT_TRUE(table->append(*build_row_batch({fresh}, 2)));
  EXPECT_EQ(nearest_id(), "a:1");  // the old rows were not read again
  // The appended row brings an org the cached columns have not met, so extending them must add new
  // texts as well as new vectors.
  EXPECT_EQ(nearest_id("org_id == 'newcomer'"), "c:1");
  // A delete that finds nothing changed no row, as every ingest's delete of
  // its document's earlier rows: the appends after it still only extend.
  ASSERT_TRUE(table->delete_rows("chunk_id == 'none:1'"));
  ASSERT_TRUE(table->append(*build_row_batch({make_row("d:1", {60, 60})}, 2)));
  EXPECT_EQ(nearest_id(), "a:1");
  EXPECT_EQ(nearest_id("chunk_id == 'd:1'"), "d:1");
  ASSERT_TRUE(table->delete_rows("chunk_id == 'c:1'"));
  // After the reload a:1 is at (100, 100) and c:1 is gone, so b:1 at (5, 5) is nearest, ahead of
  // d:1 at (60, 60).
  EXPECT_EQ(nearest_id(), "b:1");  // a delete reloads every row
}

// Resident kibibytes of this process's mappings of `file`.
std::size_t resident_kib_of(const std::filesystem::path& file) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return 0;
  // The leading space makes the match begin at the path column, so a longer path that merely ends
  // in the same text is not counted.
  const std::string wanted = " " + file.string();
  char line[4096];
  bool inside = false;
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    std::string_view text(line);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    const auto dash = text.find('-');
    const auto space = text.find(' ');
    // A line that opens a mapping starts with an address range, so its first dash comes before its
    // first space. Detail lines such as "Rss:       12 kB" do not, and belong to the mapping
    // opened last.
    if (dash != std::string_view::npos && space != std::string_view::npos && dash < space) {
      inside = text.size() >= wanted.size() && text.substr(text.size() - wanted.size()) == wanted;
    } else if (inside && text.starts_with("Rss:")) {
      // strtoul skips the blanks before the number and stops at the unit, so "       12 kB" adds
      // 12. A file mapped several times gets the sum of its mappings.
      kib += std::strtoul(std::string(text.substr(4)).c_str(), nullptr, 10);
    }
  }
  std::fclose(smaps);
  return kib;
}

// A large import appends many batches and no search runs meanwhile: the file
// pages its writes read must not stay resident, and no in-memory copy of the
// vectors is built for a search that has not asked; the first search then
// loads the table from the file as a cold start does.
TEST_F(TableStoreTest, AppendsWithoutSearchesLeaveNoResidentPagesAndNoCachedVectors) {
  constexpr std::size_t kDim = 64;
  auto table = create(kDim, {});
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "sigma", "kappa", "theta"};
  std::vector<VectorRow> all;
  // 60 batches of 400 make 24000 rows. Their vectors take about 6 MB, and the long random texts
  // with their index bring the file above the 16 MiB asserted below.
  for (std::size_t batch = 0; batch < 60; ++batch) {
    std::vector<VectorRow> rows;
    for (std::size_t i = 0; i < 400; ++i) {
      std::vector<float> vector(kDim);
      for (auto& x : vector) x = value(random);
      std::string text;
      for (std::size_t w = 0; w < 30; ++w) text += std::string(words[random() % 8]) + std::to_string(random() % 500) + " ";
      rows.push_back(make_row("r:" + std::to_string(batch) + ":" + std::to_string(i), vector, text));
    }
    ASSERT_TRUE(table->append(*build_row_batch(rows, kDim)));
    all.insert(all.end(), rows.begin(), rows.end());
  }
  // A restart: a store whose page cache holds nothing of the file yet. Its
  // delete of a document that is not there reads every row to find none.
  store_.reset();
  table.reset();
  auto reopened = connect_table_store(dir_.path() / "vectors", TableStoreOptions{2});
  ASSERT_TRUE(reopened) << reopened.error().message;
  store_ = *reopened;
  auto opened = store_->open_table("t");
  ASSERT_TRUE(opened) << opened.error().message;
  table = *opened;
  ASSERT_TRUE(table->delete_rows("filename = 'gone.txt' AND org_id = 'acme'"));
  // /proc/self/smaps shows resolved paths, so the folder is made canonical; a symlink in the
  // temporary path would otherwise match no mapping and report 0.
  const auto file = std::filesystem::canonical(dir_.path() / "vectors") / std::string(kTableStoreFileName);
  // The file has to be far larger than the 1 MiB allowed next, or a fully resident file could
  // pass.
  ASSERT_GT(std::filesystem::file_size(file), std::size_t{16} << 20);
  EXPECT_LT(resident_kib_of(file), std::size_t{1024});

  {
    // Moves the first row next to the query without telling the store: only
    // a search that loads the rows from the file sees it there.
    auto raw = sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(raw) << raw.error().message;
    auto moved = raw->prepare("UPDATE t1_rows SET c5 = ? WHERE c0 = 'r:0:0'");
    ASSERT_TRUE(moved) << moved.error().message;
    // At 0.001 in all 64 places the row's squared distance to the zero query is about 0.00006,
    // while random vectors come out around 21. It must therefore rank first, if the search reads
    // the file.
    const std::vector<float> near(kDim, 0.001f);
    ASSERT_TRUE(moved->bind_blob_view(1, std::as_bytes(std::span(near))));
    ASSERT_TRUE(moved->run());
    ASSERT_EQ(raw->changes(), 1);
    // The expected answer is computed from this list, so it gets the same change as the file.
    all.front().dense_vector = near;
  }
  const std::vector<float> query(kDim, 0.0f);
  std::vector<std::pair<float, std::string>> expected;
  for (const auto& row : all) expected.emplace_back(squared_l2(query.data(), row.dense_vector.data(), kDim), row.chunk_id);
  std::sort(expected.begin(), expected.end());
  TableQuery nearest;
  nearest.nearest_to = query;
  nearest.limit = 10;
  const auto batches = run(*table, nearest);
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].num_rows, 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(batches[0].column("chunk_id")->text_at(i), expected[i].second) << i;

  TableQuery words_query;
  words_query.full_text = FullTextSearch{"omega7", {"text"}};
  words_query.limit = 5;
  EXPECT_FALSE(run(*table, words_query).empty());
  // Nor do searches keep pages: pooled connections read through the page
  // cache, and the loader's map ends with its load.
  EXPECT_LT(resident_kib_of(file), std::size_t{1024});
}

TEST_F(TableStoreTest, SearchesDuringAppendsSeeWholeAppendsAndExactAnswers) {
  const std::size_t dim = 8;
  const int batches = 24, per_batch = 7;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<VectorRow> rows;
  for (int i = 0; i < batches * per_batch; ++i) {
    std::vector<float> v(dim);
    for (auto& x : v) x = normal(rng);
    VectorRow row = make_row("d" + std::to_string(i / per_batch) + ":c" + std::to_string(i), v);
    row.org_id = "org" + std::to_string(i / per_batch % 5);
    row.tags = {"t" + std::to_string(i % 3)};
    rows.push_back(row);
  }
  std::vector<float> query(dim);
  for (auto& x : query) x = normal(rng);
  auto table = create(dim, {});
  const std::string filter = "org_id IN ('org1', 'org3') OR array_contains(tags, 't2')";
  // The exact answer once the first `visible` rows are in: ids by distance, with ties in insertion
  // order because the index is the second part of the pair.
  auto expected_for = [&](std::size_t visible, bool filtered) {
    std::vector<std::pair<float, std::size_t>> order;
    for (std::size_t i = 0; i < visible; ++i) {
      const auto& row = rows[i];
      if (filtered && row.org_id != "org1" && row.org_id != "org3" && row.tags[0] != "t2") continue;
      order.emplace_back(squared_l2_reference(row.dense_vector.data(), query.data(), dim), i);
    }
    std::sort(order.begin(), order.end());
    std::vector<std::string> out;
    for (const auto& [distance, i] : order) out.push_back(rows[i].chunk_id);
    return out;
  };
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, searches{0};
  // Each search is judged alone: the rows it returned tell which appends it saw, and the full
  // answer for that state is worked out and compared. A refused search counts as wrong.
  auto search_loop = [&](bool filtered) {
    while (!done) {
      TableQuery nearest;
      nearest.nearest_to = query;
      nearest.filter = filtered ? filter : "";
      auto reader = table->execute(nearest);
      if (!reader) {
        ++wrong;
        continue;
      }
      std::vector<std::string> got;
      const auto batches = read_all_batches(**reader);
      for (const auto& batch : *batches) {
        for (std::size_t i = 0; i < batch.num_rows; ++i) got.emplace_back(batch.column("chunk_id")->text_at(i));
      }
      // Rows come in whole appends: the largest visible index tells which.
      std::size_t visible = 0;
      for (const auto& id : got) visible = std::max<std::size_t>(visible, std::stoul(id.substr(id.find(":c") + 2)) + 1);
      // Rounds up to whole appends of 7. If the largest id is d2:c17, 18 rows are visible at
      // least, and (18 + 6) / 7 * 7 = 21. The filtered search may miss an append's last rows but
      // not the whole append, as seven rows in sequence include one with tag t2. An empty answer
      // stays 0.
      visible = (visible + per_batch - 1) / per_batch * per_batch;
      if (got != expected_for(visible, filtered)) ++wrong;
      ++searches;
    }
  };
  std::thread plain(search_loop, false), filtered(search_loop, true);
  for (int b = 0; b < batches; ++b) {
    auto batch = build_row_batch({rows.begin() + b * per_batch, rows.begin() + (b + 1) * per_batch}, dim);
    ASSERT_TRUE(table->append(*batch));
  }
  // Set after the last append, so the searches overlap the writes from beginning to end; both
  // threads are joined before the counts are read.
  done = true;
  plain.join();
  filtered.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(searches.load(), 0);
}

TEST_F(TableStoreTest, ConcurrentWritersWaitForEachOther) {
  // Scan threads 1, memory filters on, and a busy timeout of only 20 ms. The timeout applies to
  // other processes, so writers in this process that wait longer than that for their turn must
  // still succeed.
  auto connected = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1, true, 20});
  ASSERT_TRUE(connected);
  create(2, {});
  auto other = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1, true, 20});
  ASSERT_TRUE(other);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writers alternate between two stores opened on the same folder, so turns must be taken
      // across stores and not merely among the tables of one.
      auto table = *(w % 2 == 0 ? *connected : *other)->open_table("t");
      std::vector<VectorRow> rows;
      for (int i = 0; i < 1500; ++i) rows.push_back(make_row("w" + std::to_string(w) + ":" + std::to_string(i), {1, 2}, "some words"));
      if (!table->append(*build_row_batch(rows, 2))) ++failures;
    });
  }
  // Opening the store writes its catalogue: that too waits its turn.
  for (int i = 0; i < 3; ++i) {
    auto late = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1, true, 20});
    EXPECT_TRUE(late) << late.error().message;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // All 4 * 1500 rows are there, so no append was lost or applied twice.
  EXPECT_EQ(scan(**(*connected)->open_table("t"), "").size(), 6000u);
}

// Each failure as a kind and a text; a success reads "succeeded".
template <typename R>
TableStoreError failure_of(const R& result) {
  return result ? TableStoreError{TableStoreError::Kind::Storage, "succeeded"} : result.error();
}

TEST_F(TableStoreTest, FailuresCarryTheKindACallerActsOn) {
  using Kind = TableStoreError::Kind;
  auto table = create(2, {make_row("a:1", {0, 0}, "alpha")});
  const auto folder = dir_.path() / "vectors";
  auto impatient = connect_table_store(folder, TableStoreOptions{1, true, 20});
  ASSERT_TRUE(impatient);
  auto impatient_table = *(*impatient)->open_table("t");
  // Another process's connection, which holds the file's write lock.
  auto outsider = sqlite::Connection::open(folder / std::string(kTableStoreFileName), sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(outsider);
  auto row_batch = [](std::size_t dim) { return *build_row_batch({make_row("b:1", std::vector<float>(dim, 1))}, dim); };
  // The operations are kept as functions and run one by one in the loop, in the order listed. The
  // last one spoils the catalogue entry of "t", so a case that opens "t" has to come before it.
  struct Case {
    const char* what;
    std::function<TableStoreError()> run;
    Kind kind;
  };
  const Case cases[] = {
      {"a filter that does not parse", [&] { return failure_of(table->delete_rows("org_id == 'acme' OR")); },
       Kind::Filter},
      {"a filter on a missing column",
       [&] { return failure_of(table->execute(TableQuery{std::nullopt, std::nullopt, "nope == 1", nullptr, std::nullopt})); },
       Kind::Filter},
      {"no table of that name", [&] { return failure_of(store_->open_table("missing")); }, Kind::NotFound},
      {"a vector of another width", [&] { return failure_of(table->check_vector({1, 2, 3})); }, Kind::Invalid},
      {"a column outside the full-text index", [&] { return failure_of(table->check_fts_columns({"filename"})); },
       Kind::Invalid},
      {"a batch of another schema", [&] { return failure_of(table->append(row_batch(3))); }, Kind::Invalid},
      {"a table that exists",
       [&] {
         // Creation reports its error together with the step it failed in, so failure_of does not
         // fit and the inner error is taken out by hand.
         auto again = store_->create_table("t", vector_row_schema(2), {"text"});
         return again ? TableStoreError{Kind::Storage, "succeeded"} : again.error().error;
       },
       Kind::Invalid},
      {"a write while another process writes",
       [&] {
         // BEGIN IMMEDIATE takes the write lock at once, without writing anything. The append
         // waits its 20 ms and gives up, and the rollback frees the lock before the result is
         // looked at.
         EXPECT_TRUE(outsider->exec("BEGIN IMMEDIATE"));
         auto appended = impatient_table->append(row_batch(2));
         EXPECT_TRUE(outsider->exec("ROLLBACK"));
         return failure_of(appended);
       },
       Kind::Busy},
      {"a stored schema that cannot be read",
       [&] {
         // The row stays but its schema is no longer JSON, so opening must report bad data and not
         // a missing table.
         EXPECT_TRUE(outsider->exec("UPDATE store_catalog SET schema_json = 'not json' WHERE name = 't'"));
         return failure_of(store_->open_table("t"));
       },
       Kind::Data},
  };
  for (const auto& c : cases) {
    const auto failure = c.run();
    EXPECT_EQ(failure.kind, c.kind) << c.what << ": " << failure.message;
  }
}

// Counts the descriptors whose link in /proc/self/fd points at this very path, which must be
// canonical as those links are resolved. The error code overload keeps an entry that vanishes
// during the walk from throwing.
std::size_t open_descriptors_of(const std::filesystem::path& file) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

TEST_F(TableStoreTest, ConnectionPoolIsBounded) {
  std::vector<VectorRow> rows;
  for (int i = 0; i < 500; ++i) rows.push_back(make_row("d:" + std::to_string(i), {float(i), 1}, "word"));
  auto table = create(2, rows);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&] {
      // Each thread waits here until all 32 have started, so their scans ask for connections at
      // the same moment.
      ++ready;
      while (ready < 32) std::this_thread::yield();
      for (int i = 0; i < 3; ++i) scan(*table, "chunk_level == 3");
    });
  }
  for (auto& thread : threads) thread.join();
  const auto file = std::filesystem::canonical(dir_.path() / "vectors" / std::string(kTableStoreFileName));
  EXPECT_LE(open_descriptors_of(file), max_table_store_connections());
  // At least one idle connection stays open. This also shows that the path matches the links: with
  // a wrong path the count would be 0 and the upper bound would hold for nothing.
  EXPECT_GE(open_descriptors_of(file), 1u);
}

TEST_F(TableStoreTest, LongFiltersWorkOnEveryPath) {
  std::vector<VectorRow> rows;
  for (int i = 0; i < 200; ++i) {
    VectorRow row = make_row("d" + std::to_string(i % 9) + ":c" + std::to_string(i), {float(i), 0});
    row.chunk_level = i % 600;
    row.tags = {"t" + std::to_string(i % 450)};
    rows.push_back(row);
  }
  auto table = create(2, rows);
  auto sql_store = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1, false});
  ASSERT_TRUE(sql_store);
  auto sql_table = *(*sql_store)->open_table("t");
  std::string any_level, any_tag, every_prefix;
  // 450 terms joined by a single operator. Levels in steps of 3 select 67 rows, even tags 100, and
  // the repeated prefix the rows of document d1; both lists joined by AND leave the 34 multiples
  // of 6. None is empty, so every comparison has rows to compare.
  for (int i = 0; i < 450; ++i) {
    any_level += (i ? " OR " : "") + std::string("chunk_level == ") + std::to_string(i * 3);
    any_tag += (i ? " OR " : "") + std::string("array_contains(tags, 't") + std::to_string(i * 2) + "')";
    every_prefix += (i ? " AND " : "") + std::string("starts_with(chunk_id, 'd1')");
  }
  const std::string mixed = "(" + any_level + ") AND (" + any_tag + ")";
  for (const auto& filter : {any_level, any_tag, every_prefix, mixed}) {
    auto expected = scan(*table, filter);
    EXPECT_FALSE(expected.empty());
    TableQuery nearest;
    nearest.nearest_to = std::vector<float>{0, 0};
    nearest.filter = filter;
    // The same long filter goes through the in-memory columns and through SQLite, besides the
    // plain scan that supplies the expected rows and the delete further down.
    for (StoreTable* path : {table.get(), sql_table.get()}) {
      std::vector<std::string> got;
      for (const auto& batch : run(*path, nearest)) {
        for (std::size_t i = 0; i < batch.num_rows; ++i) got.emplace_back(batch.column("chunk_id")->text_at(i));
      }
      EXPECT_EQ(got, ids(expected));  // nearest first is insertion order here
    }
  }
  ASSERT_TRUE(table->delete_rows(any_tag));
  EXPECT_TRUE(scan(*table, any_tag).empty());
  EXPECT_EQ(scan(*table, "").size(), 200u - 100u);
}

TEST(SimpleTokenizer, SplitsLowersAndDropsLongTokens) {
  auto texts = [](std::string_view input) {
    std::vector<std::string> out;
    for (const auto& token : simple_tokens(input)) out.push_back(token.text);
    return out;
  };
  // Underscore and hyphen both split, so "err-1234_x" gives three tokens.
  EXPECT_EQ(texts("Hello, WORLD! err-1234_x"), (std::vector<std::string>{"hello", "world", "err", "1234", "x"}));
  EXPECT_EQ(texts("ÉCOLE Straße ΟΔΟΣ ½ 中文字"), (std::vector<std::string>{"école", "straße", "οδος", "½", "中文字"}));
  // A token of 40 letters is kept, while one of 41 is dropped whole rather than cut.
  EXPECT_EQ(texts(std::string(40, 'a') + " " + std::string(41, 'b')), (std::vector<std::string>{std::string(40, 'a')}));
  // A byte that is not valid UTF-8 separates tokens as a blank would.
  EXPECT_EQ(texts(std::string("a\xff") + "b"), (std::vector<std::string>{"a", "b"}));
  const auto tokens = simple_tokens("ab cd");
  // Offsets are positions in the input, with the end one past the last byte: "cd" spans 3 to 5.
  EXPECT_EQ(tokens[1].start, 3u);
  EXPECT_EQ(tokens[1].end, 5u);
}

}  // namespace
}  // namespace ombrix::knowledge
