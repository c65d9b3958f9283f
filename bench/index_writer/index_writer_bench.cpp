// Benchmark of the document index writer and the sparse-index statistics.
//
// 1. Chunks written per second: generated Markdown documents through the
//    writer (no chat model, a deterministic in-process embedder, real stores
//    in a temporary folder), against a bare loop that writes the very same
//    chunk rows and vector rows straight into a second set of stores, and
//    against the same plus a bare synced write of the statistics rows each
//    document changes: its terms' rows and counters alone (the earlier
//    anchor), and those with the document's record of its terms, which the
//    statistics write in the same transaction.
// 2. The statistics update of one document (ten level-3 texts) as the
//    library grows to 50,000 documents: the median replace_document, against
//    a bare synced SQLite write of the rows it changes (into a table as large
//    as the library's terms), and against its own cost at the first size.
//    Each library starts as the older single record, so the one-off move
//    into rows on opening is reported too.
//
// 3. On demand, one large file generated at run time through the writer
//    (parse, chunks, stores): the time and the peak resident memory of the
//    process, and the size the metadata store and its log reached. The
//    python-docx kind is written by python-docx (/usr/bin/python3).
//
//   ombrix_bench_index_writer [documents for part 1] [library sizes, comma-separated]
//   ombrix_bench_index_writer --large csv|one-line-csv|unique-token-csv|docx|python-docx MEGABYTES [STORE FOLDER]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/file_system.h"
#include "knowledge/index/bm25_terms.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "storage/sqlite.h"
#include "zip/zip_writer.h"

using namespace ombrix;
using namespace ombrix::knowledge;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDimension = 256;
constexpr std::size_t kLeavesPerDocument = 10;
constexpr std::size_t kTermsPerLeaf = 30;

double ms_since(Steady::time_point start) { return std::chrono::duration<double, std::milli>(Steady::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename T>
T run(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::optional<T> out;
  boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
                        [](std::exception_ptr failure) {
                          if (failure) std::rethrow_exception(failure);
                        });
  context.run();
  return std::move(*out);
}

class NoCloudParser final : public CloudDocumentParser {
 public:
  const CloudParseSettings& settings() const override { return settings_; }
  boost::asio::awaitable<Result<std::string, ParseError>> parse(std::string_view, std::string_view,
                                                                std::string) const override {
    co_return make_err(ParseError{std::nullopt, "not configured"});
  }

 private:
  CloudParseSettings settings_;
};

// Deterministic vectors from the bytes of each text, so the figure is the
// writer's own cost rather than a model's.
class HashEmbedder final : public Embedder {
 public:
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override {
    EmbeddingVectors vectors;
    vectors.reserve(texts.size());
    for (const auto& text : texts) {
      std::vector<float> v(kDimension, 0.0F);
      std::uint64_t h = 1469598103934665603ULL;
      for (const unsigned char c : text) {
        h = (h ^ c) * 1099511628211ULL;
        v[h % kDimension] += 1.0F;
      }
      vectors.push_back(std::move(v));
    }
    co_return vectors;
  }
  std::size_t dimension() const override { return kDimension; }
  std::string describe() const override { return "hash (bench)"; }
};

// Words drawn from a Zipf-like vocabulary of made-up syllable words.
class WordSource {
 public:
  explicit WordSource(std::uint32_t seed) : random_(seed) {
    static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu", "ba", "do"};
    for (std::size_t i = 0; i < 20000; ++i) {
      std::string word;
      for (std::size_t n = i + 1; n > 0; n /= 12) word += syllables[n % 12];
      words_.push_back(word);
    }
  }
  const std::string& next() {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    const auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(words_.size()), u)) - 1;
    return words_[std::min(rank, words_.size() - 1)];
  }

 private:
  std::mt19937 random_;
  std::vector<std::string> words_;
};

std::string markdown_document(WordSource& words, std::size_t sections) {
  std::string text;
  for (std::size_t s = 0; s < sections; ++s) {
    text += "# Section " + std::to_string(s) + "\n\n";
    for (std::size_t p = 0; p < 3; ++p) {
      for (std::size_t w = 0; w < 90; ++w) text += words.next() + (w % 15 == 14 ? ". " : " ");
      text += "\n\n";
    }
  }
  return text;
}

struct Stores {
  std::shared_ptr<RagSqliteStore> rag;
  std::unique_ptr<Bm25Store> bm25;
  std::shared_ptr<KnowledgeVectorStore> vectors;
};

Stores open_stores(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Stores stores;
  stores.rag = RagSqliteStore::connect(RagStoreOptions{folder / "rag.db"}).value();
  auto bm25 = Bm25Store::open(folder / "bm25.kv", std::chrono::seconds(30));
  stores.bm25 = std::move(bm25).value();
  stores.vectors = KnowledgeVectorStore::connect(folder / "vectors", kVectorTableName, kDimension, 60).value();
  return stores;
}

// The rows one update changes: for each distinct term of its units the
// term's row and the document's record of it, the three counters, the
// generation, the document's own row and its recorded text count.
struct ChangedRows {
  std::size_t terms = 0;
  std::size_t records = 0;
};
ChangedRows changed_rows(const std::vector<TermSet>& sets) {
  std::set<std::string> distinct;
  for (const auto& set : sets) distinct.insert(set.terms.begin(), set.terms.end());
  return ChangedRows{distinct.size() + 5, distinct.size() + 1};
}

// A plain synced SQLite table as large as the library's term rows, and one
// of the documents' records beside it.
class BareRows {
 public:
  BareRows(const std::filesystem::path& path, std::size_t rows) : connection_(open_table(path)) {
    auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
    for (std::size_t r = 0; r < rows; ++r) put("seed-" + std::to_string(r), r);
    (void)transaction->commit();
  }
  // One synced transaction, as the statistics' own guarantee asks.
  void write(ChangedRows rows, std::size_t round) {
    auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
    for (std::size_t r = 0; r < rows.terms; ++r) {
      put("seed-" + std::to_string((r * 7919 + round) % (rows.terms * 50)), round);
    }
    const std::string document = "doc-" + std::to_string(round);
    for (std::size_t r = 0; r < rows.records; ++r) {
      record_->reset();
      (void)record_->bind_text(1, document);
      (void)record_->bind_text(2, "term-" + std::to_string(r));
      (void)record_->bind_int64(3, static_cast<std::int64_t>(r));
      (void)record_->run();
    }
    (void)transaction->commit();
  }

 private:
  static sqlite::Connection open_table(const std::filesystem::path& path) {
    auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate).value();
    (void)connection.exec(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE rows(key TEXT PRIMARY KEY NOT NULL, a INTEGER, b INTEGER) WITHOUT ROWID;"
        "CREATE TABLE records(doc TEXT NOT NULL, term TEXT NOT NULL, leaves INTEGER NOT NULL,"
        "  PRIMARY KEY(doc, term)) WITHOUT ROWID;");
    return connection;
  }
  void put(const std::string& key, std::size_t value) {
    statement_->reset();
    (void)statement_->bind_text(1, key);
    (void)statement_->bind_int64(2, static_cast<std::int64_t>(value));
    (void)statement_->run();
  }
  sqlite::Connection connection_;
  std::optional<sqlite::Statement> statement_ =
      connection_.prepare("INSERT OR REPLACE INTO rows(key, a, b) VALUES(?1, ?2, ?2)").value();
  std::optional<sqlite::Statement> record_ =
      connection_.prepare("INSERT OR REPLACE INTO records(doc, term, leaves) VALUES(?1, ?2, ?3)").value();
};

void writer_throughput(const std::filesystem::path& root, std::size_t documents) {
  WordSource words(7);
  std::vector<std::string> texts;
  for (std::size_t d = 0; d < documents; ++d) texts.push_back(markdown_document(words, 4));

  auto stores = open_stores(root / "writer");
  NoCloudParser cloud;
  auto converter = make_builtin_converter();
  IngestLlmConfig ingest;
  IdeaBlockSettings ideablock;
  HashEmbedder embedder;
  const IndexWriterContext context{cloud, *converter, ingest, ideablock, embedder, *stores.bm25,
                                   *stores.rag, *stores.rag, *stores.vectors, nullptr};
  // The segmenter's dictionary loads once per process; keep it out of the
  // figure.
  (void)bm25_tokenize("warm up");
  std::size_t chunks = 0;
  std::size_t leaves = 0;
  const auto started = Steady::now();
  for (std::size_t d = 0; d < documents; ++d) {
    IngestDocument doc;
    doc.doc_id = "doc-" + std::to_string(d);
    doc.filename = "doc-" + std::to_string(d) + ".md";
    doc.org_id = "org";
    auto report = run(write_document_index(context, texts[d], doc));
    if (!report.ok()) {
      std::fprintf(stderr, "write failed: %s\n", report.error().display().c_str());
      std::exit(1);
    }
    chunks += report->chunk_count;
    leaves += report->leaf_count;
  }
  const double writer_ms = ms_since(started);

  // The bare loop: the same rows, read back, written straight into fresh
  // stores.
  std::vector<std::vector<RetrievalHit>> records(documents);
  std::vector<std::vector<VectorRow>> rows(documents);
  for (std::size_t d = 0; d < documents; ++d) {
    records[d] = stores.rag->fetch_parent_chunks_by_doc_id("doc-" + std::to_string(d)).value();
    rows[d] = stores.vectors->list_document_rows("doc-" + std::to_string(d) + ".md", "org").value();
  }
  auto bare = open_stores(root / "bare");
  const auto bare_started = Steady::now();
  for (std::size_t d = 0; d < documents; ++d) {
    (void)bare.rag->replace_document_source("doc-" + std::to_string(d), records[d], texts[d], LocatorKind::TextLines);
    (void)bare.vectors->insert_rows(rows[d]);
  }
  const double bare_ms = ms_since(bare_started);
  // The statistics rows each document changes, written bare (one synced
  // transaction per document, as the statistics' own guarantee asks).
  std::vector<ChangedRows> statistics_rows(documents);
  for (std::size_t d = 0; d < documents; ++d) {
    std::vector<TermSet> sets;
    for (const auto& row : rows[d]) sets.push_back(bm25_term_set(row.text));
    statistics_rows[d] = changed_rows(sets);
  }
  const std::size_t library_terms = stores.bm25->load_state().value()->vocab.size();
  BareRows bare_terms(root / "bare" / "terms.db", library_terms);
  const auto terms_started = Steady::now();
  for (std::size_t d = 0; d < documents; ++d) bare_terms.write(ChangedRows{statistics_rows[d].terms, 0}, d);
  const double terms_ms = ms_since(terms_started);
  BareRows bare_statistics(root / "bare" / "statistics.db", library_terms);
  const auto statistics_started = Steady::now();
  for (std::size_t d = 0; d < documents; ++d) bare_statistics.write(statistics_rows[d], d);
  const double statistics_ms = ms_since(statistics_started);

  std::printf("writer: %zu documents, %zu chunks (%zu leaves)\n", documents, chunks, leaves);
  std::printf("  writer                       %10.1f ms  %10.0f chunks/s\n", writer_ms,
              1000.0 * static_cast<double>(chunks) / writer_ms);
  std::printf("  bare chunk + vector rows     %10.1f ms\n", bare_ms);
  std::printf("  bare statistics term rows    %10.1f ms\n", terms_ms);
  std::printf("  bare statistics with records %10.1f ms\n", statistics_ms);
  std::printf("  writer / bare chunk+vector   %10.2f\n", writer_ms / bare_ms);
  std::printf("  writer / bare + term rows    %10.2f\n", writer_ms / (bare_ms + terms_ms));
  std::printf("  writer / bare all rows       %10.2f\n", writer_ms / (bare_ms + statistics_ms));
}

std::vector<TermSet> document_term_sets(WordSource& words) {
  std::vector<TermSet> sets;
  for (std::size_t l = 0; l < kLeavesPerDocument; ++l) {
    std::string text;
    for (std::size_t w = 0; w < kTermsPerLeaf * 2; ++w) text += words.next() + " ";
    sets.push_back(bm25_term_set(text));
  }
  return sets;
}

void statistics_growth(const std::filesystem::path& root, const std::vector<std::size_t>& sizes) {
  constexpr std::size_t kSamples = 9;
  std::printf("statistics update per document (%zu level-3 texts), median of %zu:\n", kLeavesPerDocument, kSamples);
  std::printf("  %8s %10s %12s %11s %10s %11s %14s %7s %9s\n", "library", "terms", "record MB", "migrate ms", "reopen ms",
              "update ms", "bare rows ms", "ratio", "vs first");
  double first_update = 0.0;
  for (const auto size : sizes) {
    WordSource words(11);
    Bm25State state;
    for (std::size_t d = 0; d < size; ++d) state.upsert_document("doc-" + std::to_string(d), document_term_sets(words), {});
    const auto folder = root / ("stats-" + std::to_string(size));
    std::filesystem::create_directories(folder);
    const auto path = folder / "bm25.kv";
    // The library as the single-record version left it; opening moves it
    // into rows.
    const std::string record = encode_bm25_state(state);
    {
      auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate).value();
      (void)connection.exec("PRAGMA journal_mode=WAL; CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);");
      auto statement = connection.prepare("INSERT INTO kv(key, value) VALUES('bm25_state', ?1)");
      (void)statement->bind_text(1, record);
      (void)statement->run();
    }
    const auto migrate_started = Steady::now();
    auto opened = Bm25Store::open(path, std::chrono::seconds(30));
    const double migrate_ms = ms_since(migrate_started);
    auto store = std::move(opened).value();
    if (store->load_state().value()->total_docs != state.total_docs) std::exit(1);
    BareRows bare_rows(folder / "bare.db", state.vocab.size());

    std::vector<double> updates;
    std::vector<double> bare;
    for (std::size_t s = 0; s < kSamples; ++s) {
      const auto sets = document_term_sets(words);
      const auto started = Steady::now();
      if (!store->replace_document("new-" + std::to_string(s), sets, {}).ok()) std::exit(1);
      updates.push_back(ms_since(started));
      const auto bare_started = Steady::now();
      bare_rows.write(changed_rows(sets), s);
      bare.push_back(ms_since(bare_started));
    }
    const double update_ms = median(updates);
    const double bare_ms = median(bare);
    if (first_update == 0.0) first_update = update_ms;
    store.reset();
    const auto reopen_started = Steady::now();
    auto reopened = Bm25Store::open(path, std::chrono::seconds(30));
    const double reopen_ms = ms_since(reopen_started);
    std::printf("  %8zu %10zu %12.1f %11.0f %10.0f %11.2f %14.2f %7.2f %9.2f\n", size, state.vocab.size(),
                static_cast<double>(record.size()) / 1048576.0, migrate_ms, reopen_ms, update_ms, bare_ms,
                update_ms / bare_ms, update_ms / first_update);
  }
}

// The process's peak resident memory since start or since reset_peak_rss
// (VmHWM, which counts the mapped file's resident pages too).
double peak_rss_mb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0.0;
  char line[256];
  double kilobytes = 0.0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kilobytes = std::strtod(line + 6, nullptr);
  }
  std::fclose(status);
  return kilobytes / 1024.0;
}

// Starts the peak over from the memory in use now, so that generating the
// file does not count as the ingest's.
void reset_peak_rss() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return;
  std::fputs("5", refs);
  std::fclose(refs);
}

double file_mb(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// A CSV of rows, a CSV of one line (no record ends at all), or a DOCX whose
// paragraphs hold a tenth of the size and whose stored picture fills the
// rest, as large office files are.
std::string large_file(const std::string& kind, std::size_t bytes) {
  WordSource words(5);
  std::string text;
  if (kind == "unique-token-csv") {
    // One word per line that no other line holds: the statistics' worst case.
    for (std::size_t row = 0; text.size() < bytes; ++row) {
      std::string word = "q";
      for (std::size_t rest = row; rest > 0; rest /= 26) word += static_cast<char>('a' + rest % 26);
      text += word + "\n";
    }
    return text;
  }
  if (kind == "csv" || kind == "one-line-csv") {
    const char* end = kind == "csv" ? "\n" : ",";
    text.reserve(bytes + 256);
    for (std::size_t row = 0; text.size() < bytes; ++row) {
      text += std::to_string(row) + "," + words.next() + " " + words.next() + "," + std::to_string(row * 37 % 1009) +
              ",\"" + words.next() + " " + words.next() + " " + words.next() + "\"" + end;
    }
    return text;
  }
  std::string body;
  for (std::size_t p = 0; body.size() < bytes / 10; ++p) {
    body += "<w:p><w:r><w:t>";
    for (std::size_t w = 0; w < 60; ++w) body += words.next() + " ";
    body += "</w:t></w:r></w:p>";
  }
  ZipWriter writer;
  ZipEntrySettings stored;
  stored.method = kZipMethodStored;
  (void)writer.add_entry("[Content_Types].xml",
                         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                         R"(<Override PartName="/word/document.xml" ContentType="application/)"
                         R"(vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
  (void)writer.add_entry("_rels/.rels",
                         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                         R"(relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  (void)writer.add_entry("word/document.xml",
                         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                             body + "</w:body></w:document>");
  std::mt19937_64 random(3);
  std::string picture(bytes - std::min(bytes, body.size() / 4), '\0');
  for (std::size_t i = 0; i + 8 <= picture.size(); i += 8) {
    const auto value = random();
    std::memcpy(picture.data() + i, &value, 8);
  }
  (void)writer.add_entry("word/media/image1.png", picture, stored);
  return std::move(writer.finish()).value();
}

// A DOCX as python-docx writes it: headings, paragraphs of Latin and
// Chinese words and small tables holding a tenth of the size, a picture
// the rest.
constexpr const char* kPythonDocxScript = R"(import os, random, struct, sys, zlib
from docx import Document
out, size = sys.argv[1], int(sys.argv[2])
random.seed(5)
syllables = ['ka', 'lo', 'mi', 'ne', 'ru', 'sa', 'to', 'vi', 'ze', 'qu', 'ba', 'do']
vocab = [''.join(syllables[(i * 7 + k) % 12] for k in range(1 + i % 4)) + str(i % 97) for i in range(5000)]
document = Document()
written, p = 0, 0
while written < size // 10:
    if p % 40 == 0:
        document.add_heading('Section %d 第%d节' % (p // 40, p // 40), level=1)
    if p % 200 == 199:
        table = document.add_table(rows=3, cols=3)
        for r in range(3):
            for c in range(3):
                table.cell(r, c).text = ' '.join(random.choice(vocab) for _ in range(4))
    text = ' '.join(random.choice(vocab) for _ in range(60)) + ' 知识库把文件切成三级片段。'
    document.add_paragraph(text)
    written += len(text.encode())
    p += 1
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
picture = out + '.png'
with open(picture, 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 4000, 4000, 8, 2, 0, 0, 0)))
    f.write(chunk(b'IDAT', os.urandom(max(size - size // 25, 1024))) + chunk(b'IEND', b''))
document.add_picture(picture)
document.save(out)
os.remove(picture)
)";

std::filesystem::path python_docx_file(const std::filesystem::path& folder, std::size_t bytes) {
  std::filesystem::create_directories(folder);
  const auto script = folder / "make_docx.py";
  const auto out = folder / "large.docx";
  {
    std::FILE* file = std::fopen(script.c_str(), "w");
    if (file == nullptr) std::exit(1);
    std::fputs(kPythonDocxScript, file);
    std::fclose(file);
  }
  const std::string command = "/usr/bin/python3 " + script.string() + " " + out.string() + " " + std::to_string(bytes);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "python-docx did not write the file\n");
    std::exit(1);
  }
  return out;
}

// The file is written to disk and ingested from a mapping of it, as the
// engine reads a staged file. With a store folder given, the stores stay
// there after the run, so a run killed part-way can be started again over
// what it left (a restart's resume).
void large_file_ingest(const std::filesystem::path& root, const std::string& kind, std::size_t megabytes,
                       const std::optional<std::filesystem::path>& kept_stores) {
  const bool docx = kind == "docx" || kind == "python-docx";
  std::filesystem::path file = root / "made" / (docx ? "large.docx" : "large.csv");
  std::filesystem::create_directories(file.parent_path());
  if (kind == "python-docx") {
    file = python_docx_file(root / "made", megabytes << 20);
  } else {
    const std::string made = large_file(kind, megabytes << 20);
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr || std::fwrite(made.data(), 1, made.size(), out) != made.size()) std::exit(1);
    std::fclose(out);
  }
  const std::filesystem::path store_folder = kept_stores.value_or(root / "large");
  const bool resumed = std::filesystem::exists(store_folder / "rag.db");
  auto stores = open_stores(store_folder);
  NoCloudParser cloud;
  auto converter = make_builtin_converter();
  IngestLlmConfig ingest;
  IdeaBlockSettings ideablock;
  HashEmbedder embedder;
  // The log's size after every stored window: its peak, not only where it
  // ended. A run over stores an earlier run left resumes that one's write.
  double peak_log_mb = 0;
  IndexWriterContext context{cloud, *converter, ingest, ideablock, embedder, *stores.bm25,
                             *stores.rag, *stores.rag, *stores.vectors, nullptr};
  // When the leaves stored first pass what the run began with: how long a
  // resume takes to add to them.
  std::optional<std::size_t> first_stored;
  bool told_added = false;
  const auto began = Steady::now();
  context.on_progress = [&](const WriteProgress& progress) {
    peak_log_mb = std::max(peak_log_mb, file_mb(store_folder / "rag.db-wal"));
    if (!first_stored) first_stored = progress.leaves_written;
    if (!told_added && progress.leaves_written > *first_stored) {
      told_added = true;
      std::printf("  %.1f s to the first leaves added (%zu stored at the start, %zu now, of %zu)\n",
                  ms_since(began) / 1000.0, *first_stored, progress.leaves_written, progress.leaves_total);
      std::fflush(stdout);
    }
  };
  context.resumes_interrupted = resumed;
  (void)bm25_tokenize("warm up");
  const double generated_mb = peak_rss_mb();
  reset_peak_rss();
  const double before_mb = peak_rss_mb();
  IngestDocument doc;
  doc.doc_id = "large";
  doc.filename = file.filename().string();
  doc.org_id = "org";
  const auto started = Steady::now();
  auto bytes = posix_file_system().map_file(file, std::size_t{256} << 20);
  if (!bytes) {
    std::fprintf(stderr, "cannot map %s\n", file.c_str());
    std::exit(1);
  }
  std::printf("large %s: %.1f MB file%s\n", kind.c_str(), static_cast<double>(bytes->size()) / (1024.0 * 1024.0),
              resumed ? ", over the stores an earlier run left" : "");
  std::fflush(stdout);
  auto report = run(write_document_index(context, *bytes, doc));
  const double seconds = ms_since(started) / 1000.0;
  if (!report.ok()) {
    std::printf("  refused: %s\n", report.error().display().c_str());
  } else {
    std::printf("  %zu chunks (%zu leaves)\n", report->chunk_count, report->leaf_count);
  }
  std::printf("  time %.1f s, peak resident %.0f MB (%.0f MB in use before the write; %.0f MB while generating)\n",
              seconds, peak_rss_mb(), before_mb, generated_mb);
  std::printf("  rag.db %.0f MB, its log %.0f MB (at most %.0f MB after a window)\n", file_mb(store_folder / "rag.db"),
              file_mb(store_folder / "rag.db-wal"), peak_log_mb);
}

std::vector<std::size_t> parse_sizes(const char* text) {
  std::vector<std::size_t> sizes;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) sizes.push_back(std::stoul(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  const auto root = std::filesystem::temp_directory_path() / ("ombrix-bench-index-" + std::to_string(::getpid()));
  if (argc > 3 && std::string_view(argv[1]) == "--large") {
    const auto kept = argc > 4 ? std::optional<std::filesystem::path>(argv[4]) : std::nullopt;
    large_file_ingest(root, argv[2], std::stoul(argv[3]), kept);
    std::filesystem::remove_all(root);
    return 0;
  }
  const std::size_t documents = argc > 1 ? std::stoul(argv[1]) : 100;
  const auto sizes = parse_sizes(argc > 2 ? argv[2] : "100,1000,10000,50000");
  writer_throughput(root, documents);
  statistics_growth(root, sizes);
  std::filesystem::remove_all(root);
  return 0;
}
