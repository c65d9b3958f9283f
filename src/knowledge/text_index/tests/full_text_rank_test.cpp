// The bounded full-text ranking (which skips the rows that cannot enter the
// limit) against ranking every match: the same rows, in the same order, with
// the same scores, on real Chinese text (the CMRC 2018 passages and
// questions) and on generated text whose word frequencies fall off as in
// natural language, with filters, several limits and a column restriction.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <nlohmann/json.hpp>

#include "knowledge/text_index/full_text_rank.h"
#include "knowledge/store/search_hits.h"
#include "knowledge/table_sqlite/sqlite_table_store.h"
#include "knowledge/text_index/simple_tokenizer.h"
#include "knowledge/store/vector_rows.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

struct Ranked {
  std::string chunk_id;
  float score;
  bool operator==(const Ranked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ranked& hit) { return out << hit.chunk_id << "=" << hit.score; }

VectorRow text_row(std::string id, std::string text, std::string filename = "f.txt") {
  VectorRow row;
  row.chunk_id = std::move(id);
  row.filename = std::move(filename);
  row.text = std::move(text);
  row.chunk_level = 3;
  row.dense_vector = {0.0f, 1.0f};
  return row;
}

// Passages cut after a full stop once a piece has 240 bytes (about 80
// characters), as leaves are about that long.
std::vector<std::string> pieces(const std::string& passage) {
  static const std::string kStop = "。";
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < passage.size();) {
    const bool stop = passage.compare(i, kStop.size(), kStop) == 0;
    const std::size_t step = stop ? kStop.size() : 1;
    current += passage.substr(i, step);
    i += step;
    if (stop && current.size() >= 240) out.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

struct Corpus {
  std::vector<VectorRow> rows;
  std::vector<std::string> queries;
};

// The shared corpus beside the source tree (or beside the folder of work
// trees that holds it).
std::filesystem::path cmrc_path() {
  const std::filesystem::path source(OMBRIX_SOURCE_DIR);
  for (const auto& shared : {source / ".." / "shared", source / ".." / ".." / "shared"}) {
    const auto path = shared / "corpus" / "cmrc2018" / "cmrc2018_dev.json";
    if (std::filesystem::exists(path)) return path;
  }
  return source / ".." / "shared" / "corpus" / "cmrc2018" / "cmrc2018_dev.json";
}

// The first 300 CMRC passages and every eighth of their questions.
Corpus cmrc_corpus() {
  Corpus corpus;
  std::ifstream in(cmrc_path());
  const auto data = nlohmann::json::parse(in);
  std::size_t passages = 0, questions = 0;
  for (const auto& article : data.at("data")) {
    for (const auto& paragraph : article.at("paragraphs")) {
      if (passages == 300) return corpus;
      const auto context = paragraph.at("context").get<std::string>();
      std::size_t n = 0;
      for (const auto& piece : pieces(context)) {
        corpus.rows.push_back(text_row("p" + std::to_string(passages) + ":" + std::to_string(n++), piece));
      }
      for (const auto& qa : paragraph.at("qas")) {
        if (questions++ % 8 == 0) corpus.queries.push_back(qa.at("question").get<std::string>());
      }
      ++passages;
    }
  }
  return corpus;
}

// Words drawn with probability falling as 1/rank, as in natural text: the
// first few are in nearly every row, most are rare. Filenames hold words too,
// so that a search restricted to the text column differs from one over both.
Corpus zipf_corpus() {
  std::mt19937 rng(59);
  const std::vector<std::string> common = {"的", "是", "在", "了", "和", "the", "of", "年", "中国", "一个"};
  std::vector<double> weights;
  for (std::size_t rank = 1; rank <= 3000; ++rank) weights.push_back(1.0 / static_cast<double>(rank));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  auto word_text = [&](std::size_t w) { return w < common.size() ? common[w] : "w" + std::to_string(w); };
  Corpus corpus;
  for (std::size_t r = 0; r < 1500; ++r) {
    std::string text;
    const std::size_t length = 5 + rng() % 60;
    for (std::size_t i = 0; i < length; ++i) text += word_text(word(rng)) + " ";
    corpus.rows.push_back(text_row("p" + std::to_string(r % 10) + ":" + std::to_string(r), text,
                                   word_text(word(rng)) + " " + word_text(word(rng)) + ".txt"));
  }
  for (std::size_t q = 0; q < 80; ++q) {
    std::string text;
    const std::size_t length = 1 + rng() % 12;
    for (std::size_t i = 0; i < length; ++i) text += word_text(q % 3 == 0 ? rng() % 4000 : word(rng)) + " ";
    corpus.queries.push_back(text);
  }
  // Words in no row, repeated words, and words that are all common.
  corpus.queries.insert(corpus.queries.end(), {"w99999 nowhere", "w7 w7 w7 的", "的 是 在 了 和 the of",
                                               "中国 w2999", "的"});
  return corpus;
}

// The first `count` rows of a corpus, with all its queries.
Corpus first_rows(const Corpus& corpus, std::size_t count) {
  return Corpus{std::vector<VectorRow>(corpus.rows.begin(), corpus.rows.begin() + static_cast<std::ptrdiff_t>(count)),
                corpus.queries};
}

class FullTextRankTest : public ::testing::Test {
 protected:
  // One table searched through two stores on the same file: bounded and not.
  void load(const Corpus& corpus, const std::vector<std::string>& fts_columns) {
    const auto folder = dir_.path() / "vectors";
    auto bounded = connect_table_store(folder, TableStoreOptions{1});
    ASSERT_TRUE(bounded) << bounded.error().message;
    TableStoreOptions every_match_options{1};
    every_match_options.bounded_full_text = false;
    auto every_match = connect_table_store(folder, every_match_options);
    ASSERT_TRUE(every_match) << every_match.error().message;
    bounded_store_ = *bounded;
    every_match_store_ = *every_match;
    auto created = bounded_store_->create_table("t", vector_row_schema(2), fts_columns);
    ASSERT_TRUE(created) << created.error().error.message;
    bounded_ = *created;
    auto batch = build_row_batch(corpus.rows, 2);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(bounded_->append(*batch));
    auto opened = every_match_store_->open_table("t");
    ASSERT_TRUE(opened) << opened.error().message;
    every_match_ = *opened;
  }

  static std::vector<Ranked> search(StoreTable& table, const std::string& text, const std::vector<std::string>& columns,
                                    const std::string& filter, std::size_t limit) {
    TableQuery query;
    query.full_text = FullTextSearch{text, columns};
    query.filter = filter;
    query.limit = limit;
    auto reader = table.execute(query);
    return ranked_rows(reader, kScoreColumn);
  }

  // Each answered row's chunk id and its value in `column`.
  static std::vector<Ranked> ranked_rows(Result<std::unique_ptr<BatchReader>, TableStoreError>& reader,
                                         std::string_view column) {
    std::vector<Ranked> out;
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return out;
    auto batches = read_all_batches(**reader);
    EXPECT_TRUE(batches) << batches.error().message;
    for (const auto& batch : *batches) {
      for (std::size_t i = 0; i < batch.num_rows; ++i) {
        out.push_back(Ranked{std::string(batch.column("chunk_id")->text_at(i)), batch.column(column)->f32[i]});
      }
    }
    return out;
  }

  // Every query with every limit and filter; returns how many answers were
  // compared that had hits.
  std::size_t expect_same_answers(const Corpus& corpus, const std::vector<std::string>& columns,
                                  const std::vector<std::size_t>& limits = {1, 20, 200},
                                  const std::vector<std::string>& filters = {"", "starts_with(chunk_id, 'p1')",
                                                                             "chunk_level == 2"}) {
    std::size_t answered = 0;
    for (const auto& text : corpus.queries) {
      for (const std::size_t limit : limits) {
        for (const auto& filter : filters) {
          const auto expected = search(*every_match_, text, columns, filter, limit);
          const auto got = search(*bounded_, text, columns, filter, limit);
          EXPECT_EQ(got, expected) << "query \"" << text << "\", limit " << limit << ", filter " << filter;
          if (!expected.empty()) ++answered;
        }
      }
    }
    return answered;
  }

  test_support::TempDir dir_;
  std::shared_ptr<StoreConnection> bounded_store_, every_match_store_;
  std::shared_ptr<StoreTable> bounded_, every_match_;
};

TEST_F(FullTextRankTest, BoundedRankingAnswersLikeEveryMatchOnRealText) {
  if (!std::filesystem::exists(cmrc_path())) GTEST_SKIP() << "no CMRC 2018 set at " << cmrc_path();
  const auto corpus = cmrc_corpus();
  ASSERT_GT(corpus.rows.size(), 600u);
  load(corpus, {"text"});
  // Most questions find rows, and a full limit of 200 is reached.
  EXPECT_GT(expect_same_answers(corpus, {"text"}), corpus.queries.size() * 4);
  EXPECT_EQ(search(*bounded_, corpus.queries[0], {"text"}, "", 200).size(), 200u);
}

TEST_F(FullTextRankTest, BoundedRankingAnswersLikeEveryMatchOnNaturalFrequencies) {
  const auto corpus = zipf_corpus();
  load(corpus, {"text", "filename"});
  EXPECT_GT(expect_same_answers(corpus, {"text"}), corpus.queries.size() * 4);
  EXPECT_GT(expect_same_answers(corpus, {}), corpus.queries.size() * 4);
  EXPECT_TRUE(search(*bounded_, "w99999 nowhere", {}, "", 10).empty());
}

// Rows far apart by rowid (thousands deleted between them) are ranked alike
// too: the bounds are then summed by merging the phrases' rows rather than
// in an array indexed by rowid.
TEST_F(FullTextRankTest, BoundedRankingAnswersLikeEveryMatchOnRowsFarApart) {
  const auto zipf = zipf_corpus();
  const Corpus corpus = first_rows(zipf, 40);
  load(corpus, {"text"});
  std::vector<VectorRow> filler;
  for (int i = 0; i < 6000; ++i) filler.push_back(text_row("filler:" + std::to_string(i), "w1 w2 w3"));
  auto filler_batch = build_row_batch(filler, 2);
  ASSERT_TRUE(filler_batch);
  ASSERT_TRUE(bounded_->append(*filler_batch));
  auto later = build_row_batch(std::vector<VectorRow>(zipf.rows.begin() + 40, zipf.rows.begin() + 80), 2);
  ASSERT_TRUE(later);
  ASSERT_TRUE(bounded_->append(*later));
  ASSERT_TRUE(bounded_->delete_rows("starts_with(chunk_id, 'filler')"));
  EXPECT_GT(expect_same_answers(corpus, {"text"}), corpus.queries.size() * 2);
}

// Rows more than 2^32 rowids after a phrase's first row are beyond the
// compact form the bounded ranking keeps a phrase's rows in: they are ranked
// alike all the same, and found.
TEST_F(FullTextRankTest, BoundedRankingAnswersLikeEveryMatchOnRowidsBeyondThirtyTwoBits) {
  const Corpus corpus = first_rows(zipf_corpus(), 200);
  load(corpus, {"text"});
  {
    auto raw = sqlite::Connection::open(dir_.path() / "vectors" / std::string(kTableStoreFileName),
                                        sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(register_simple_tokenizer(raw->raw()));
    auto id = raw->prepare("SELECT table_id FROM store_catalog WHERE name = 't'");
    ASSERT_TRUE(id);
    auto stepped = id->step();
    ASSERT_TRUE(stepped && *stepped);
    const std::string rows = "t" + std::to_string(id->column_int64(0)) + "_rows";
    std::string columns;
    for (int c = 1; c < 12; ++c) columns += ", c" + std::to_string(c);
    // Copies of the first 100 rows, 2^33 rowids on; the insert trigger
    // indexes their text.
    ASSERT_TRUE(raw->exec("INSERT INTO " + rows + " (rowid, c0" + columns + ", _prefix) SELECT rowid + 8589934592, 'far' || c0" +
                          columns + ", _prefix FROM " + rows + " WHERE rowid <= 100"));
  }
  std::size_t answered = 0;
  bool found_far = false;
  for (const auto& text : corpus.queries) {
    for (const std::size_t limit : {1u, 20u, 400u}) {
      const auto expected = search(*every_match_, text, {"text"}, "", limit);
      EXPECT_EQ(search(*bounded_, text, {"text"}, "", limit), expected) << "query \"" << text << "\", limit " << limit;
      if (!expected.empty()) ++answered;
      for (const auto& hit : expected) found_far = found_far || hit.chunk_id.starts_with("far");
    }
  }
  EXPECT_GT(answered, corpus.queries.size() * 2);
  EXPECT_TRUE(found_far);
}

// The bounded ranking keeps each phrase's rows for the next queries of the
// same table state. After every kind of write (an append, a delete of some
// rows, a delete that removes nothing) every query still answers as ranking
// every match does, from rows kept before the write or read afresh.
TEST_F(FullTextRankTest, KeptPhraseRowsAnswerLikeEveryMatchAcrossWrites) {
  const auto zipf = zipf_corpus();
  load(first_rows(zipf, 500), {"text", "filename"});
  Corpus queries;
  for (std::size_t q = 0; q < zipf.queries.size(); q += 4) queries.queries.push_back(zipf.queries[q]);
  queries.queries.insert(queries.queries.end(), zipf.queries.end() - 5, zipf.queries.end());
  auto append = [&](std::size_t from, std::size_t to) {
    auto batch = build_row_batch(std::vector<VectorRow>(zipf.rows.begin() + static_cast<std::ptrdiff_t>(from),
                                                        zipf.rows.begin() + static_cast<std::ptrdiff_t>(to)),
                                 2);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(bounded_->append(*batch));
  };
  const std::vector<std::function<void()>> writes = {
      [&] { append(500, 900); },
      [&] { ASSERT_TRUE(bounded_->delete_rows("starts_with(chunk_id, 'p3')")); },
      [&] { ASSERT_TRUE(bounded_->delete_rows("starts_with(chunk_id, 'nothing')")); },
      [&] { append(900, 1500); },
  };
  // Twice per state: the second pass answers from the kept rows.
  auto expect_same = [&](const std::vector<std::string>& columns) {
    EXPECT_GT(expect_same_answers(queries, columns, {1, 20}, {"", "starts_with(chunk_id, 'p1')"}),
              queries.queries.size() * 2);
  };
  for (int pass = 0; pass < 2; ++pass) expect_same({"text"});
  for (const auto& write : writes) {
    write();
    for (int pass = 0; pass < 2; ++pass) {
      expect_same({"text"});
      expect_same({});
    }
  }
}

// Rows kept for one generation of a table answer only that generation; an
// older one is not kept over a newer one, a newer one drops them, and the
// least recently used phrases go first once the budget is spent.
TEST(FullTextPostingsCacheTest, AnswersOnlyItsGenerationWithinItsBudget) {
  auto rows_of = [](std::size_t count) {
    auto rows = std::make_shared<FullTextPostingsCache::KeptRows>();
    rows->rows = count;
    rows->bytes.assign(2 * count, 1);
    return std::shared_ptr<const FullTextPostingsCache::KeptRows>(rows);
  };
  FullTextPostingsCache cache(64 << 10);
  const FullTextPostingsCache::TableCounts counts{100, 2500};
  cache.keep("t1_fts", 5, counts, {{"a", rows_of(10)}, {"b", rows_of(20)}});
  EXPECT_EQ(cache.find("t1_fts", 5, "a")->rows, 10u);
  EXPECT_EQ(cache.counts("t1_fts", 5)->tokens, 2500);
  for (const std::int64_t other : {4, 6}) {
    EXPECT_EQ(cache.find("t1_fts", other, "a"), nullptr) << other;
    EXPECT_FALSE(cache.counts("t1_fts", other)) << other;
  }
  EXPECT_EQ(cache.find("t2_fts", 5, "a"), nullptr);

  cache.keep("t1_fts", 4, counts, {{"c", rows_of(30)}});
  EXPECT_EQ(cache.find("t1_fts", 4, "c"), nullptr);
  EXPECT_NE(cache.find("t1_fts", 5, "b"), nullptr);

  cache.keep("t1_fts", 7, std::nullopt, {{"c", rows_of(0)}});
  EXPECT_EQ(cache.find("t1_fts", 5, "a"), nullptr);
  EXPECT_EQ(cache.find("t1_fts", 7, "a"), nullptr);
  EXPECT_EQ(cache.find("t1_fts", 7, "c")->rows, 0u);
  EXPECT_FALSE(cache.counts("t1_fts", 7));

  // 40 phrases of about 4 KiB each in 64 KiB; "c" is used all along.
  for (int i = 0; i < 40; ++i) {
    cache.keep("t1_fts", 7, counts, {{"p" + std::to_string(i), rows_of(2000)}});
    ASSERT_NE(cache.find("t1_fts", 7, "c"), nullptr) << i;
  }
  EXPECT_LE(cache.bytes(), std::size_t{64} << 10);
  EXPECT_EQ(cache.find("t1_fts", 7, "p0"), nullptr);
  EXPECT_NE(cache.find("t1_fts", 7, "p39"), nullptr);
  // One phrase larger than a quarter of the budget is not kept.
  cache.keep("t1_fts", 7, counts, {{"huge", rows_of(10000)}});
  EXPECT_EQ(cache.find("t1_fts", 7, "huge"), nullptr);
}

// A hybrid search runs its full-text leg on the calling thread while the
// scan threads look for the nearest rows; each leg must answer exactly as it
// does alone (the full-text one as FTS5's own order), with and without a
// filter, from a store whose scans use several threads.
TEST_F(FullTextRankTest, EachLegOfAHybridSearchAnswersAsItDoesAlone) {
  auto corpus = std::filesystem::exists(cmrc_path()) ? cmrc_corpus() : zipf_corpus();
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  for (auto& row : corpus.rows) row.dense_vector = {normal(rng), normal(rng)};
  load(corpus, {"text"});
  auto threaded_store = connect_table_store(dir_.path() / "vectors", TableStoreOptions{4});
  ASSERT_TRUE(threaded_store) << threaded_store.error().message;
  auto threaded = (*threaded_store)->open_table("t");
  ASSERT_TRUE(threaded) << threaded.error().message;

  std::size_t answered = 0;
  for (std::size_t q = 0; q < corpus.queries.size(); q += 2) {
    const auto& text = corpus.queries[q];
    for (const char* filter : {"", "starts_with(chunk_id, 'p1')"}) {
      TableQuery nearest;
      nearest.nearest_to = std::vector<float>{normal(rng), normal(rng)};
      nearest.filter = filter;
      nearest.limit = 10;
      TableQuery full_text;
      full_text.full_text = FullTextSearch{text, {"text"}};
      full_text.filter = filter;
      full_text.limit = 10;
      auto together = (*threaded)->execute_together({nearest, full_text});
      ASSERT_TRUE(together) << together.error().message;
      ASSERT_EQ(together->size(), 2u);
      auto nearest_alone = (*threaded)->execute(nearest);
      const auto expected_text = search(*every_match_, text, {"text"}, filter, 10);
      EXPECT_EQ(ranked_rows((*together)[0], kDistanceColumn), ranked_rows(nearest_alone, kDistanceColumn))
          << "query \"" << text << "\", filter " << filter;
      EXPECT_EQ(ranked_rows((*together)[1], kScoreColumn), expected_text)
          << "query \"" << text << "\", filter " << filter;
      if (!expected_text.empty()) ++answered;
    }
  }
  EXPECT_GT(answered, corpus.queries.size() / 2);
}

}  // namespace
}  // namespace ombrix::knowledge
