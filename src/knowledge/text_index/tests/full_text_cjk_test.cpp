// Chinese text in the full-text index: CJK runs are cut into words on both
// the stored and the query side, Latin text keeps the simple rules, and an
// index built by another tokenizer version is rebuilt when the store opens.

#include <gtest/gtest.h>

#include <random>

#include "knowledge/store/search_hits.h"
#include "knowledge/table_sqlite/sqlite_table_store.h"
#include "knowledge/text_index/simple_tokenizer.h"
#include "knowledge/text_index/text_tokens.h"
#include "knowledge/store/vector_rows.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

VectorRow text_row(std::string id, std::string text) {
  VectorRow row;
  row.chunk_id = std::move(id);
  row.filename = "f.txt";
  row.text = std::move(text);
  row.chunk_level = 3;
  row.dense_vector = {0.0f, 1.0f};
  return row;
}

const std::vector<VectorRow>& passages() {
  static const std::vector<VectorRow> rows = {
      text_row("d:1", "北京大学是中国最早的国立综合性大学，创办于1898年。"),
      text_row("d:2", "长江是亚洲第一长河，全长约6300公里。"),
      text_row("d:3", "The release notes of v2.1.0-rc1 list ERR-504 fixes."),
      text_row("d:4", "iPhone手机的电池续航时间比较长"),
  };
  return rows;
}

class FullTextCjkTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open() {
    table_.reset();
    store_.reset();
    auto connected = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1});
    ASSERT_TRUE(connected) << connected.error().message;
    store_ = *connected;
    auto table = store_->open_table("t");
    if (table) {
      table_ = *table;
      return;
    }
    auto created = store_->create_table("t", vector_row_schema(2), {"text"});
    ASSERT_TRUE(created) << created.error().error.message;
    table_ = *created;
    auto batch = build_row_batch(passages(), 2);
    ASSERT_TRUE(batch);
    ASSERT_TRUE(table_->append(*batch));
  }

  std::vector<std::string> search(const std::string& text) {
    TableQuery query;
    query.full_text = FullTextSearch{text, {"text"}};
    auto reader = table_->execute(query);
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return {};
    auto hits = collect_hits(**reader, true);
    EXPECT_TRUE(hits) << hits.error().message;
    std::vector<std::string> ids;
    for (const auto& hit : *hits) ids.push_back(hit.chunk_id);
    return ids;
  }

  test_support::TempDir dir_;
  std::shared_ptr<StoreConnection> store_;
  std::shared_ptr<StoreTable> table_;
};

TEST_F(FullTextCjkTest, ChineseWordsFindTheirPassages) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      // A word inside a sentence with no separators.
      {"北京大学", {"d:1"}},
      {"长江有多长？", {"d:2"}},
      // A shorter dictionary word inside a long stored word.
      {"大学", {"d:1"}},
      {"亚洲", {"d:2"}},
      // Latin text beside Chinese without a separator.
      {"iphone", {"d:4"}},
      {"电池", {"d:4"}},
      // Latin text, digits and identifiers keep the simple rules.
      {"RELEASE notes", {"d:3"}},
      {"ERR-504", {"d:3"}},
      {"1898", {"d:1"}},
      {"上海", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.query), c.ids) << c.query;
}

TEST_F(FullTextCjkTest, TokensCutOnlyTheCjkRuns) {
  auto tokens = full_text_tokens("Hello, WORLD! 北京大学的iPhone err-1234_x");
  ASSERT_TRUE(tokens) << tokens.error().message;
  std::vector<std::string> texts;
  std::vector<bool> colocated;
  for (const auto& token : *tokens) {
    texts.push_back(token.text);
    colocated.push_back(token.colocated);
    EXPECT_LT(token.start, token.end);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "world", "北京大学", "北京", "大学", "的", "iphone", "err",
                                             "1234", "x"}));
  EXPECT_EQ(colocated, (std::vector<bool>{false, false, false, true, true, false, false, false, false, false}));
  // Without CJK text the tokens are exactly the simple ones.
  const std::string latin = "ÉCOLE Straße ΟΔΟΣ ½ " + std::string(41, 'b') + " a\xff" "b";
  auto full = full_text_tokens(latin);
  ASSERT_TRUE(full);
  const auto simple = simple_tokens(latin);
  ASSERT_EQ(full->size(), simple.size());
  for (std::size_t i = 0; i < simple.size(); ++i) {
    EXPECT_EQ((*full)[i].text, simple[i].text);
    EXPECT_EQ((*full)[i].start, simple[i].start);
    EXPECT_FALSE((*full)[i].colocated);
  }
}

TEST_F(FullTextCjkTest, AnIndexOfAnotherTokenizerIsRebuiltAtOpen) {
  ASSERT_EQ(search("长江"), std::vector<std::string>{"d:2"});
  table_.reset();
  store_.reset();
  {
    // What an older build leaves behind: an index it wrote with its own
    // tokenizer (here: emptied) under another version.
    auto db = sqlite::Connection::open(dir_.path() / "vectors" / "tables.sqlite", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(db);
    ASSERT_TRUE(register_simple_tokenizer(db->raw()));
    auto done = db->exec(
        "INSERT INTO t1_fts (t1_fts) VALUES ('delete-all');"
        "UPDATE store_settings SET value = 'simple' WHERE key = 'fts_tokenizer';");
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
  }
  open();
  EXPECT_EQ(search("长江"), std::vector<std::string>{"d:2"});
  EXPECT_EQ(search("release"), std::vector<std::string>{"d:3"});
  // The same version opens without another rebuild and finds the same.
  open();
  EXPECT_EQ(search("北京大学"), std::vector<std::string>{"d:1"});
}

}  // namespace
}  // namespace ombrix::knowledge

namespace ombrix::knowledge {
namespace {

// Random mixes of Chinese, Latin, digits, punctuation and stray bytes: every
// token lies inside the text, words follow each other, colocated parts lie
// inside their word, and Chinese words are the text itself.
TEST(FullTextTokens, OffsetsHoldOnRandomMixedText) {
  const std::vector<std::string> pieces = {"北京", "大学", "中华人民共和国", "的", "长江", "ABC", "x9", "-", " ", "，",
                                           "\xff", "É", "1898", "鍀", "计算机科学与技术学院研究生"};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += pieces[random() % pieces.size()];
    auto tokens = full_text_tokens(text);
    ASSERT_TRUE(tokens) << tokens.error().message;
    std::size_t word_start = 0, word_end = 0, previous_end = 0;
    for (const auto& token : *tokens) {
      ASSERT_LT(token.start, token.end) << text;
      ASSERT_LE(token.end, text.size()) << text;
      EXPECT_LE(token.end - token.start, kMaxTokenBytes) << text;
      if (token.colocated) {
        EXPECT_TRUE(word_start <= token.start && token.end <= word_end) << text;
      } else {
        EXPECT_GE(token.start, previous_end) << text;
        word_start = token.start;
        word_end = token.end;
        previous_end = token.end;
      }
      const auto source = text.substr(token.start, token.end - token.start);
      EXPECT_EQ(token.text, lowercase_full(source)) << text;
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
