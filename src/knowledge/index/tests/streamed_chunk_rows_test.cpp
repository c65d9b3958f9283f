// A write without a chat model cuts its chunks from the text in pieces; the
// rows it stores must be those the whole-text chunking gives, for files as
// their producers write them: a CSV with quoted line breaks, a CSV of one
// line, a Chinese text and a DOCX of headings, tables and paragraphs made
// by python-docx, each read from a mapping of its file as the engine reads
// a staged file; the full text stored must be the whole-text path's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/file_system.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/ingest/char_chunking.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/source_map.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

using namespace std::chrono_literals;

// Must equal the number of values in each vector LengthEmbedder returns, as the vector store is
// opened with it.
constexpr std::size_t kDimension = 4;

// Refuses every parse, so a document can only be converted by the local converter; one sent here
// would fail the test.
class NoCloud final : public CloudDocumentParser {
 public:
  const CloudParseSettings& settings() const override { return settings_; }
  boost::asio::awaitable<Result<std::string, ParseError>> parse(std::string_view, std::string_view,
                                                                std::string) const override {
    co_return make_err(ParseError{std::nullopt, "not configured"});
  }

 private:
  CloudParseSettings settings_;
};

// Gives each text a vector from its byte length alone, in input order, so runs are repeatable
// without a model. The constant second value keeps the vector of an empty text from being all
// zeros.
class LengthEmbedder final : public Embedder {
 public:
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override {
    EmbeddingVectors vectors;
    for (const auto& text : texts) vectors.push_back({static_cast<float>(text.size()), 1.0F, 0.0F, 0.0F});
    co_return vectors;
  }
  std::size_t dimension() const override { return kDimension; }
  std::string describe() const override { return "length"; }
};

// One stored row as text, so a mismatch shows which field differs.
std::string row_text(const RetrievalHit& hit) {
  // Both sides of the comparison go through this function. The chunk id comes first, followed by a
  // space and a bar, because the vector row check at the end of the test matches on that prefix.
  return hit.chunk_id + " | level " + std::to_string(hit.chunk_level) + " | parent " +
         hit.parent_chunk_id.value_or("-") + " | " +
         (hit.source_reference ? ChunkSourceSpan::to_json(hit.source_reference->locator) : std::string("-")) + " | " +
         hit.text;
}

// Builds repeatable filler from the seed and the word's place, with a space after each word; a
// count of 0 gives an empty string. The syllable limit is worked out again after each division of
// `n`. For seed 0 and word 1, `n` is 40503 and the limit 4, giving "ne"; then 4050 and 3, giving
// "ka"; then 405 and 2, which ends the word. So words(2, 0) is "ka neka ".
std::string words(std::size_t count, std::uint32_t seed) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu"};
  std::string out;
  for (std::size_t w = 0; w < count; ++w) {
    std::uint32_t n = seed * 2654435761U + static_cast<std::uint32_t>(w) * 40503U;
    for (int s = 0; s < 1 + static_cast<int>(n % 4); ++s, n /= 10) out += syllables[n % 10];
    out += ' ';
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Headings, a table, Chinese and English paragraphs, long enough for many
// windows of every level.
std::string python_docx(const std::filesystem::path& folder) {
  const auto script = folder / "make.py";
  std::ofstream(script) << R"(import sys
from docx import Document
d = Document()
for s in range(12):
    d.add_heading('Section %d 第%d节' % (s, s), level=1 + s % 2)
    for p in range(4):
        d.add_paragraph(' '.join('word%d_%d_%d' % (s, p, w) for w in range(90)) + ' 知识库文件切分测试。' * (p + 1))
    t = d.add_table(rows=3, cols=3)
    for r in range(3):
        for c in range(3):
            t.cell(r, c).text = 'cell %d-%d-%d' % (s, r, c)
d.save(sys.argv[1])
)";
  const auto out = folder / "made.docx";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + out.string();
  // A failed script gives an empty string, which the test asserts against before it uses the
  // bytes.
  if (std::system(command.c_str()) != 0) return {};
  return read_file(out);
}

// The members are built in this order and destroyed in reverse, so `dir` has to stay first: the
// stores open their files under it and must be closed before it goes.
struct Fixture : ::testing::Test {
  test_support::TempDir dir;
  std::shared_ptr<RagSqliteStore> rag = RagSqliteStore::connect(RagStoreOptions{dir.path() / "rag.db"}).value();
  std::unique_ptr<Bm25Store> bm25 = Bm25Store::open(dir.path() / "bm25.kv", 30s).value();
  std::shared_ptr<KnowledgeVectorStore> vectors =
      KnowledgeVectorStore::connect(dir.path() / "vectors", kVectorTableName, kDimension, 60).value();
  NoCloud cloud;
  std::unique_ptr<DocumentConverter> converter = make_builtin_converter();
  IngestLlmConfig ingest;
  IdeaBlockSettings ideablock;
  LengthEmbedder embedder;

  IngestDocument document(const std::string& name) {
    IngestDocument doc;
    // The id comes from the file name, so the inputs can share one set of stores and still be read
    // back separately.
    doc.doc_id = "doc-" + name;
    doc.filename = name;
    doc.org_id = "org";
    doc.tags = {"t"};
    return doc;
  }

  // The rows of the whole-text path: parents, then leaves, each located
  // over the whole joined text.
  std::vector<std::string> whole_text_rows(std::string_view bytes, const IngestDocument& doc) {
    // Conversion and chunking run here on the complete bytes, apart from the writer under test.
    // Parents hold levels 1 and 2, leaves level 3. Each list gets its locators by itself, because
    // the search for a chunk moves forward from the one before it in the same list.
    auto parsed = testing::run_to_end(parse_document(cloud, *converter, bytes, doc.filename, std::nullopt)).value();
    const auto spans = segment_spans(parsed.segments);
    auto [parents, leaves] = partition_blocks_by_kind(parsed.text);
    assign_chunk_locators(parents, parsed.text, spans);
    assign_chunk_locators(leaves, parsed.text, spans);
    std::vector<std::string> rows;
    for (const auto* list : {&parents, &leaves}) {
      for (const auto& chunk : *list) rows.push_back(row_text(build_stored_chunk_record(chunk, doc)));
    }
    return rows;
  }
};

TEST_F(Fixture, StreamedWritesStoreTheWholeTextChunkRows) {
  std::string quoted_csv = "id,name,note\r\n";
  for (int row = 0; row < 1500; ++row) {
    // Each row holds doubled quotes around a comma and a line break inside a quoted field, so
    // neither a comma nor a line feed alone marks an end.
    quoted_csv += std::to_string(row) + ",\"" + words(3, row) + "\"\",\"\" said\",\"first line\nsecond " +
                  words(4, row + 1) + "\"\r\n";
  }
  std::string one_line;
  // At least 300000 bytes without a line break, so the whole text is one row and chunks cannot be
  // cut at lines.
  for (int field = 0; one_line.size() < 300000; ++field) one_line += std::to_string(field) + "," + words(2, field) + ",";
  std::string chinese;
  for (int line = 0; line < 600; ++line) {
    chinese += "第" + std::to_string(line) + "行：知识库把文件切成三级片段，每一级都记得它来自哪一行。" +
               words(line % 9, line) + "\n";
  }
  const std::string docx = python_docx(dir.path());
  ASSERT_FALSE(docx.empty()) << "python-docx did not write its file";

  const struct {
    const char* name;
    const std::string& bytes;
  } inputs[] = {{"quoted.csv", quoted_csv}, {"one-line.csv", one_line}, {"chinese.txt", chinese}, {"made.docx", docx}};
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    const auto doc = document(input.name);
    const IndexWriterContext context{cloud, *converter, ingest, ideablock, embedder, *bm25, *rag, *rag, *vectors};
    const auto file = dir.path() / input.name;
    std::ofstream(file, std::ios::binary) << input.bytes;
    auto mapped = posix_file_system().map_file(file, input.bytes.size());
    ASSERT_TRUE(mapped.ok());
    // Without this check the test could pass on bytes read into memory and not exercise a mapped
    // file.
    ASSERT_TRUE(mapped->mapped());
    auto report = testing::run_to_end(write_document_index(context, *mapped, doc));
    ASSERT_TRUE(report.ok()) << report.error().display();
    const auto expected = whole_text_rows(input.bytes, doc);
    // Makes sure the input yields enough leaves for the comparison to mean something.
    ASSERT_GT(report->leaf_count, kWriteWindowLeaves / 8);

    std::vector<std::string> stored;
    // Despite its name, this call must return the leaves too: the rows are compared with an
    // expected list that holds the parents and then the leaves.
    const auto hits = rag->fetch_parent_chunks_by_doc_id(doc.doc_id).value();
    for (const auto& hit : hits) stored.push_back(row_text(hit));
    ASSERT_EQ(stored.size(), expected.size());
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(report->chunk_count, expected.size());
    const auto parsed =
        testing::run_to_end(parse_document(cloud, *converter, input.bytes, doc.filename, std::nullopt)).value();
    const auto full_text = rag->fetch_source_text(doc.doc_id).value();
    ASSERT_TRUE(full_text.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of two very long
    // texts.
    EXPECT_TRUE(*full_text == parsed.text) << full_text->size() << " bytes stored, " << parsed.text.size() << " parsed";

    // The vector rows are the leaves, in order.
    const auto rows = vectors->list_document_rows(doc.filename, doc.org_id).value();
    ASSERT_EQ(rows.size(), report->leaf_count);
    // The expected rows end with the leaves, so with 10 rows and 7 leaves the first leaf is at
    // index 3. The size check above keeps the index in the loop within the list.
    const auto first_leaf = expected.size() - report->leaf_count;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_TRUE(expected[first_leaf + i].starts_with(rows[i].chunk_id + " |")) << rows[i].chunk_id;
    }
    EXPECT_EQ(bm25->document_record(doc.doc_id).value().leaves, report->leaf_count);
  }
}

}  // namespace
}  // namespace ombrix::knowledge
