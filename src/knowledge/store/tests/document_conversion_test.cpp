// What a document's conversion gave, kept in rag.db while its write is
// under way: read back under its own key only, in pieces that keep the log
// within its bound, replaced by the next keep, and gone with the document's
// text, with nothing left over from a keep that stopped part way.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "knowledge/store/rag_store.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

constexpr std::uint64_t kCheckpointBytes = std::uint64_t{4} << 20;

std::string generated(std::size_t size, char salt) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099 + salt) % 26);
  return text;
}

class DocumentConversionTest : public ::testing::Test {
 protected:
  DocumentConversionTest() {
    RagStoreOptions options{path_};
    options.wal_checkpoint_bytes = kCheckpointBytes;
    store_ = RagSqliteStore::connect(options).value();
  }
  // Rows of the conversion tables, the row and its pieces together.
  std::int64_t rows(const char* doc_id) {
    auto db = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly).value();
    auto stmt = db.prepare("SELECT (SELECT count(*) FROM document_conversions WHERE doc_id = ?1) + (SELECT count(*) "
                           "FROM document_conversion_pieces WHERE doc_id = ?1)")
                    .value();
    EXPECT_TRUE(stmt.bind_text(1, doc_id));
    return stmt.step().value() ? stmt.column_int64(0) : -1;
  }
  void sql(const std::string& statements) {
    auto db = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite).value();
    ASSERT_TRUE(db.exec(statements));
  }
  std::uint64_t wal_bytes() {
    std::error_code missing;
    const auto size = std::filesystem::file_size(path_.string() + "-wal", missing);
    return missing ? 0 : size;
  }

  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "rag.db";
  std::shared_ptr<RagSqliteStore> store_;
};

TEST_F(DocumentConversionTest, ReadsBackUnderItsOwnKeyWithTheLogWithinItsBound) {
  const std::string large = generated(std::size_t{21} << 20, 1);
  ASSERT_TRUE(store_->keep_conversion("d1", "convert:a", large));
  // The pieces went one per commit: the log never held the whole of it.
  EXPECT_LE(wal_bytes(), kCheckpointBytes + (std::uint64_t{6} << 20));
  ASSERT_TRUE(store_->keep_conversion("d2", "convert:b", ""));

  struct Case {
    const char* doc_id;
    const char* key;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"d1", "convert:a", large},
      {"d1", "convert:b", std::nullopt},
      {"d1", "convert:", std::nullopt},
      {"d2", "convert:b", std::string()},
      {"d3", "convert:a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = store_->kept_conversion(c.doc_id, c.key);
    ASSERT_TRUE(read) << c.doc_id << " " << c.key;
    EXPECT_EQ(*read, c.kept) << c.doc_id << " " << c.key;
  }

  // A keep replaces what the document had; rewriting it again and again
  // reuses the freed pages instead of growing the file.
  ASSERT_TRUE(store_->keep_conversion("d1", "convert:c", "short"));
  EXPECT_EQ(**store_->kept_conversion("d1", "convert:c"), "short");
  EXPECT_FALSE(*store_->kept_conversion("d1", "convert:a"));
  EXPECT_EQ(rows("d1"), 2);
  ASSERT_TRUE(store_->keep_conversion("d1", "convert:a", large));
  const auto size = std::filesystem::file_size(path_);
  for (int again = 0; again < 2; ++again) ASSERT_TRUE(store_->keep_conversion("d1", "convert:a", large));
  EXPECT_LE(std::filesystem::file_size(path_), size + (std::uint64_t{1} << 20));
  EXPECT_EQ(**store_->kept_conversion("d1", "convert:a"), large);
}

TEST_F(DocumentConversionTest, APieceGoneOrAKeepStoppedPartWayReadsAsNothing) {
  const std::string large = generated(std::size_t{9} << 20, 2);
  ASSERT_TRUE(store_->keep_conversion("d1", "convert:a", large));
  sql("DELETE FROM document_conversion_pieces WHERE doc_id = 'd1' AND piece = 1");
  EXPECT_FALSE(*store_->kept_conversion("d1", "convert:a"));

  // The row naming the pieces is refused, as a kill before it would leave
  // them: nothing reads back, and the next keep removes the pieces left.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON document_conversions BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(store_->keep_conversion("d1", "convert:a", large));
  EXPECT_FALSE(*store_->kept_conversion("d1", "convert:a"));
  EXPECT_EQ(rows("d1"), 3);
  sql("DROP TRIGGER refuse");
  ASSERT_TRUE(store_->keep_conversion("d1", "convert:b", "small"));
  EXPECT_EQ(rows("d1"), 2);
}

// Whatever removes the document's text removes its conversion too.
TEST_F(DocumentConversionTest, GoesWithTheDocumentsText) {
  const std::string large = generated(std::size_t{5} << 20, 3);
  struct Case {
    const char* name;
    std::function<bool(RagSqliteStore&)> remove;
  };
  const Case cases[] = {
      {"drop", [](RagSqliteStore& store) { return store.drop_conversion("d1").ok(); }},
      {"text deleted", [](RagSqliteStore& store) { return store.delete_source_text("d1").ok(); }},
      {"rows and text deleted", [](RagSqliteStore& store) { return store.delete_document_source("d1").ok(); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->replace_document_source("d1", {}, "the text", LocatorKind::Docx)) << c.name;
    ASSERT_TRUE(store_->keep_conversion("d1", "convert:a", large)) << c.name;
    ASSERT_TRUE(store_->keep_conversion("d2", "convert:a", "other")) << c.name;
    ASSERT_TRUE(c.remove(*store_)) << c.name;
    EXPECT_EQ(rows("d1"), 0) << c.name;
    EXPECT_EQ(**store_->kept_conversion("d2", "convert:a"), "other") << c.name;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
