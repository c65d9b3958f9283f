// A document's full text written in pieces: stored as the bytes the whole
// text gives, never whole in memory on the way, and not at all when the
// pieces fail or do not add up to the announced length; and the chunk ids
// of a document read without its rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "knowledge/store/rag_store.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

// AddressSanitizer keeps freed blocks in a quarantine of a few hundred MB, so
// under it the peak resident size follows everything a write allocated and
// freed, not what it held at once; emptied now and then, it follows the latter.
void empty_sanitizer_quarantine() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
}

// Pieces cut from a generated text of `size` bytes, each `piece` long (the
// last shorter), made as they are handed out; `announced` may differ from
// what they add up to, and `fail_at` makes that piece's write fail.
class GeneratedText final : public SourceTextPieces {
 public:
  GeneratedText(std::size_t size, std::size_t piece) : size_(size), announced_(size), piece_(piece) {}
  std::size_t size() const override { return announced_; }
  Status<std::string> write_to(const std::function<Status<std::string>(std::string_view)>& write) const override {
    std::string buffer;
    std::size_t index = 0;
    for (std::size_t at = 0; at < size_; at += piece_, ++index) {
      if (index == fail_at) return make_err(std::string("reader failed"));
      buffer.clear();
      for (std::size_t i = at; i < std::min(size_, at + piece_); ++i) buffer.push_back(byte_at(i));
      if (auto done = write(buffer); !done) return done;
      if (auto done = write({}); !done) return done;  // an empty piece changes nothing
      if ((at + piece_) % kQuarantineEveryBytes < piece_) empty_sanitizer_quarantine();
    }
    return Unit{};
  }
  static char byte_at(std::size_t i) { return i % 61 == 60 ? '\n' : static_cast<char>('a' + (i * 13 + i / 97) % 26); }
  std::string whole() const {
    std::string text;
    for (std::size_t i = 0; i < size_; ++i) text.push_back(byte_at(i));
    return text;
  }
  std::size_t fail_at = static_cast<std::size_t>(-1);
  static constexpr std::size_t kQuarantineEveryBytes = std::size_t{4} << 20;

 private:
  std::size_t size_;

 public:
  std::size_t announced_;

 private:
  std::size_t piece_;
};

double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The type of the row's text and the length of the text it holds, in the
// row or in the pieces it names.
std::string stored_type(const std::filesystem::path& path, const std::string& doc_id) {
  auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly).value();
  auto stmt = db.prepare(
                    "SELECT typeof(text), length(CAST(text AS BLOB)) + (SELECT COALESCE(SUM(length(p.text)), 0) FROM "
                    "document_source_pieces p WHERE p.doc_id = t.doc_id AND p.text_id = t.pieces_id) FROM "
                    "document_source_text t WHERE doc_id = ?")
                  .value();
  EXPECT_TRUE(stmt.bind_text(1, doc_id));
  std::string type = "none";
  if (auto row = stmt.step(); row && *row) type = stmt.column_text(0) + ":" + std::to_string(stmt.column_int64(1));
  return type;
}

class SourceTextPiecesTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "rag.db";
  std::shared_ptr<RagSqliteStore> store_ = RagSqliteStore::connect(RagStoreOptions{path_}).value();
};

// A resumed write keeps the chunks the interrupted one stored; the text it
// finds stored as given is not written again (its row stays the one
// written first: the log takes the chunk alone), and any other text or
// kind replaces it.
TEST_F(SourceTextPiecesTest, KeepingTheChunksWritesTheTextOnlyWhenItDiffers) {
  auto chunk = [](const std::string& id) {
    RetrievalHit hit;
    hit.chunk_id = "d1:" + id;
    hit.doc_id = "d1";
    hit.text = "a section " + id;
    hit.chunk_level = 1;
    return hit;
  };
  const GeneratedText text((std::size_t{2} << 20) + 5, 4093);
  ASSERT_TRUE(store_->stream_document_source("d1", {chunk("l1-0"), chunk("l1-1")}, text, LocatorKind::CsvRows));
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  auto empty_log = [&] {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    ASSERT_EQ(std::filesystem::file_size(wal), 0u);
  };
  struct Case {
    const char* name;
    std::size_t size;
    LocatorKind kind;
    bool text_written;
  };
  for (const auto& c : {Case{"the same text", (std::size_t{2} << 20) + 5, LocatorKind::CsvRows, false},
                        Case{"another length", (std::size_t{2} << 20) + 6, LocatorKind::CsvRows, true},
                        Case{"another kind", (std::size_t{2} << 20) + 6, LocatorKind::TextLines, true}}) {
    SCOPED_TRACE(c.name);
    const GeneratedText given(c.size, 1021);
    empty_log();
    ASSERT_TRUE(store_->stream_source_keeping_chunks("d1", {chunk("l1-1")}, given, c.kind));
    EXPECT_EQ(std::filesystem::file_size(wal) > (std::size_t{1} << 20), c.text_written);
    EXPECT_EQ(store_->fetch_source_text("d1")->value(), given.whole());
    EXPECT_EQ(*store_->fetch_locator_kind("d1"), c.kind);
    EXPECT_EQ(store_->fetch_parent_chunks_by_doc_id("d1")->size(), 2U);
  }
}

TEST_F(SourceTextPiecesTest, PiecesOfAnySizeStoreTheWholeTextsBytes) {
  RetrievalHit chunk;
  chunk.chunk_id = "d1:l1-0";
  chunk.doc_id = "d1";
  chunk.text = "a section";
  chunk.chunk_level = 1;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{3} << 20}) {
    SCOPED_TRACE(piece);
    const GeneratedText text((std::size_t{5} << 20) + 3, piece);
    ASSERT_TRUE(store_->stream_document_source("d1", {chunk}, text, LocatorKind::CsvRows));
    EXPECT_EQ(store_->fetch_source_text("d1")->value(), text.whole());
    EXPECT_EQ(*store_->fetch_locator_kind("d1"), LocatorKind::CsvRows);
    EXPECT_EQ(store_->fetch_parent_chunks_by_doc_id("d1")->size(), 1U);
  }
  // The whole-text call stores the very same row.
  const std::string whole = GeneratedText(5000, 1).whole();
  ASSERT_TRUE(store_->replace_document_source("d2", {}, whole, LocatorKind::TextLines));
  ASSERT_TRUE(store_->stream_document_source("d3", {}, GeneratedText(5000, 9), LocatorKind::TextLines));
  EXPECT_EQ(stored_type(path_, "d2"), "blob:5000");  // read back as text all the same
  EXPECT_EQ(stored_type(path_, "d3"), stored_type(path_, "d2"));
  EXPECT_EQ(store_->fetch_source_text("d2")->value(), store_->fetch_source_text("d3")->value());
  ASSERT_TRUE(store_->replace_document_source("empty", {}, "", LocatorKind::TextLines));
  EXPECT_EQ(store_->fetch_source_text("empty")->value(), "");
}

TEST_F(SourceTextPiecesTest, AFailedOrMiscountedWriteLeavesTheEarlierVersion) {
  ASSERT_TRUE(store_->replace_document_source("d1", {}, "earlier text", LocatorKind::TextLines));
  GeneratedText failing(100000, 4096);
  failing.fail_at = 3;
  GeneratedText longer(100000, 4096);
  longer.announced_ = 99999;
  GeneratedText shorter(100000, 4096);
  shorter.announced_ = 100001;
  const struct {
    const char* name;
    const GeneratedText& text;
    const char* error;
  } cases[] = {{"reader fails", failing, "reader failed"},
               {"longer than announced", longer, "text longer than announced"},
               {"shorter than announced", shorter, "text shorter than announced"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = store_->stream_document_source("d1", {}, c.text, LocatorKind::CsvRows);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find(c.error), std::string::npos) << written.error().message;
    EXPECT_EQ(store_->fetch_source_text("d1")->value(), "earlier text");
    EXPECT_EQ(*store_->fetch_locator_kind("d1"), LocatorKind::TextLines);
  }
}

// A resumed write needs the ids of what an interrupted one left, not the
// rows, which hold a large document's text three times over.
TEST_F(SourceTextPiecesTest, ADocumentsChunkIdsComeWithoutTheirRows) {
  auto chunk = [](std::string id, std::string doc) {
    RetrievalHit hit;
    hit.chunk_id = std::move(id);
    hit.doc_id = std::move(doc);
    hit.text = std::string(1000, 'x');
    hit.chunk_level = 3;
    return hit;
  };
  ASSERT_TRUE(store_->replace_document_source("d1", {chunk("d1:a", "d1"), chunk("d1:b", "d1")}, "t",
                                              LocatorKind::TextLines));
  ASSERT_TRUE(store_->upsert_parent_chunks({chunk("d1:c", "d1"), chunk("d2:a", "d2")}));
  auto ids = store_->fetch_chunk_ids_by_doc_id("d1");
  ASSERT_TRUE(ids) << ids.error().message;
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"d1:a", "d1:b", "d1:c"}));
  EXPECT_TRUE(store_->fetch_chunk_ids_by_doc_id("none")->empty());
  // The interface's own answer, from the rows, is the same.
  auto from_rows = store_->DocumentMetaStore::fetch_chunk_ids_by_doc_id("d1");
  ASSERT_TRUE(from_rows);
  std::sort(from_rows->begin(), from_rows->end());
  EXPECT_EQ(*from_rows, *ids);
}

// The buffer bound: a 96 MB text goes in with the process's peak growing by
// well under its size (bound whole, it grew by twice the size; the margin
// is for sanitizer builds).
TEST_F(SourceTextPiecesTest, ALongTextIsWrittenWithoutBeingHeldWhole) {
  const std::size_t size = std::size_t{96} << 20;
  const GeneratedText text(size, std::size_t{1} << 16);
  ASSERT_TRUE(store_->replace_document_source("warm", {}, "x", LocatorKind::TextLines));
  reset_peak_rss();
  const double before = peak_rss_mb();
  ASSERT_TRUE(store_->stream_document_source("d1", {}, text, LocatorKind::TextLines));
  const double grown = peak_rss_mb() - before;
  EXPECT_LT(grown, 64.0) << "peak grew by " << grown << " MB writing " << (size >> 20) << " MB";
  EXPECT_EQ(stored_type(path_, "d1"), "blob:" + std::to_string(size));
}

// A text several times the log's bound goes in without the log passing the
// bound (written whole in one commit, the log kept the text's size); it is
// read back whole, a resumed write that finds it stored writes none of it,
// writing it again reuses the pages it had, and a write that fails part way
// leaves the text there was.
TEST_F(SourceTextPiecesTest, ALongTextLeavesTheLogWithinItsBound) {
  const std::uint64_t bound = RagStoreOptions{}.wal_checkpoint_bytes;
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  const GeneratedText text(std::size_t{24} << 20 | 3, std::size_t{1} << 16);
  const std::string whole = text.whole();
  ASSERT_TRUE(store_->stream_document_source("d1", {}, text, LocatorKind::TextLines));
  EXPECT_LE(std::filesystem::file_size(wal), bound);
  EXPECT_EQ(store_->fetch_source_text("d1")->value(), whole);
  EXPECT_EQ(*store_->fetch_locator_kind("d1"), LocatorKind::TextLines);

  ASSERT_TRUE(sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite)->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  ASSERT_TRUE(store_->stream_source_keeping_chunks("d1", {}, text, LocatorKind::TextLines));
  EXPECT_LT(std::filesystem::file_size(wal), std::uintmax_t{1} << 20);

  ASSERT_TRUE(store_->stream_document_source("d1", {}, text, LocatorKind::TextLines));
  const auto file_size = std::filesystem::file_size(path_);
  for (int again = 0; again < 2; ++again) {
    ASSERT_TRUE(store_->stream_document_source("d1", {}, text, LocatorKind::TextLines));
    EXPECT_LE(std::filesystem::file_size(wal), bound);
  }
  EXPECT_LE(std::filesystem::file_size(path_), file_size);

  GeneratedText failing(std::size_t{24} << 20, std::size_t{1} << 16);
  failing.fail_at = 300;  // past the first pieces
  ASSERT_FALSE(store_->stream_document_source("d1", {}, failing, LocatorKind::CsvRows));
  EXPECT_EQ(store_->fetch_source_text("d1")->value(), whole);
  EXPECT_EQ(*store_->fetch_locator_kind("d1"), LocatorKind::TextLines);
  EXPECT_EQ(stored_type(path_, "d1"), "blob:" + std::to_string(whole.size()));

  // A short text takes the place of the long one whole.
  ASSERT_TRUE(store_->replace_document_source("d1", {}, "short", LocatorKind::TextLines));
  EXPECT_EQ(store_->fetch_source_text("d1")->value(), "short");
  EXPECT_EQ(stored_type(path_, "d1"), "blob:5");
  ASSERT_EQ(store_->delete_source_text("d1").value(), 1u);
  EXPECT_FALSE(store_->fetch_source_text("d1")->has_value());
}

}  // namespace
}  // namespace ombrix::knowledge
