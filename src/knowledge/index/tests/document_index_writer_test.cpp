// The document index writer over real stores in a temporary folder: a
// Markdown, a DOCX and a CSV file through a scripted chat server and a
// scripted embeddings server, a rewrite of the same document, and every
// store failing in turn with all three stores read back afterwards.

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/work_stop.h"
#include "knowledge/index/bm25_terms.h"
#include "knowledge/index/stored_conversion.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/source_map.h"
#include "knowledge/providers/dense_embedding_client.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/providers/tests/provider_test_support.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using namespace std::chrono_literals;
using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;

// Width shared by the test embedder, the scripted embedding replies, the remote client's config
// and the vector table that open_library connects to. They have to agree, so a change belongs here
// and not in one of the places that use it.
constexpr std::size_t kDimension = 8;

// Fills the cloud parser slot of the writer's context without a network. Its settings are the
// default ones, and a document that did get routed to it would come back as an error, which fails
// the write visibly.
class NoCloudParser final : public CloudDocumentParser {
 public:
  const CloudParseSettings& settings() const override { return settings_; }
  boost::asio::awaitable<Result<std::string, ParseError>> parse(std::string_view, std::string_view,
                                                                std::string) const override {
    co_return make_err(ParseError{std::nullopt, "the cloud service is not configured"});
  }

 private:
  CloudParseSettings settings_;
};

// Vectors from the text itself, so identical texts embed alike.
class TextEmbedder final : public Embedder {
 public:
  // The call is counted before either fault is looked at, so a refused call and a dying call both
  // show in `calls`. That is how the tests tell "embedding was tried and failed" (1) from
  // "embedding was not reached" (0).
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override {
    ++calls;
    if (fail) co_return make_err(RagError::internal("embedding service unavailable"));
    // The process dies here: nothing after this point runs, no undo either.
    if (calls == die_on_call) throw std::runtime_error("process killed");
    EmbeddingVectors vectors;
    for (const auto& text : texts) vectors.push_back(hashing.vector_of(text));
    co_return vectors;
  }
  std::size_t dimension() const override { return kDimension; }
  std::string describe() const override { return "text-hash (test)"; }

  // Deterministic vectors are what let the tests compare a resumed library with a clean one float
  // by float: the same leaf text gives the same vector in either library.
  testing::HashingEmbedder hashing{kDimension};
  bool fail = false;
  // Counts calls from 1: with 3, two calls answer and the third throws, so two windows can be
  // stored before the write dies. At 0 it matches no call, since `calls` is at least 1 when the
  // two are compared.
  int die_on_call = 0;
  // Mutable because embed is const in the interface. It runs on for the life of the object and
  // open_library doesn't reset it, so tests using the fixture's embedder take the difference from
  // a value read before the write.
  mutable int calls = 0;
};

// The real statistics store, with a replace or the reads after the first
// replace made to fail.
class FaultyBm25 final : public Bm25StatisticsStore {
 public:
  // Keeps a reference, not ownership. open_library destroys the Bm25Store it refers to, so a
  // wrapper serves one opening of the library and a new one has to be built after the next.
  explicit FaultyBm25(const Bm25Store& real) : real_(real) {}
  Result<Bm25Snapshot, RagError> load_state() const override {
    // Both conditions matter: reads before the commit still succeed, so the write gets as far as
    // putting its counts in, and the reads that follow fail. The rollback then has committed
    // statistics to take back.
    if (fail_loads_after_replace && replaced_) return make_err(RagError::internal("BM25 read failed: disk gone"));
    return real_.load_state();
  }
  Result<Bm25Snapshot, RagError> add_document(const TermSet& terms) const override { return real_.add_document(terms); }
  Result<Bm25Snapshot, RagError> remove_document(const TermSet& terms) const override {
    return real_.remove_document(terms);
  }
  Status<RagError> remove_document_once(const std::string& doc_id,
                                        const std::vector<TermSet>& fallback) const override {
    return real_.remove_document_once(doc_id, fallback);
  }
  // Passes straight through. The two replace faults hang on commit_staged, so a call here neither
  // fails nor marks the store as replaced.
  Result<Bm25Snapshot, RagError> replace_document(const std::string& doc_id, std::vector<TermSet> fresh,
                                                  const std::vector<TermSet>& old) const override {
    return real_.replace_document(doc_id, std::move(fresh), old);
  }
  Result<Bm25Snapshot, RagError> load_terms(const std::vector<std::string>& terms) const override {
    // Same condition as in load_state, so the fault strikes whichever of the two reads the sparse
    // weights are computed from.
    if (fail_loads_after_replace && replaced_) return make_err(RagError::internal("BM25 read failed: disk gone"));
    return real_.load_terms(terms);
  }
  Status<RagError> begin_document(const std::string& doc_id,
                                  const std::function<std::vector<TermSet>()>& legacy) const override {
    return real_.begin_document(doc_id, legacy);
  }
  Status<RagError> stage_texts(const std::string& doc_id, const std::vector<TermSet>& texts) const override {
    // Added before the real store is asked, and by the number of texts, not calls. A test can so
    // tell how many leaves a start counted, whatever batches they came in: two batches of 64 give
    // 128.
    staged_texts += texts.size();
    return real_.stage_texts(doc_id, texts);
  }
  Result<std::uint64_t, RagError> begin_cut_document(const std::string& doc_id,
                                                     const std::function<std::vector<TermSet>()>& legacy,
                                                     const std::string& cut, bool keep_staged) const override {
    return real_.begin_cut_document(doc_id, legacy, cut, keep_staged);
  }
  Status<RagError> commit_staged(const std::string& doc_id) const override {
    // Returns before the real store is touched: the terms staged so far remain staged, but none of
    // them reaches the counts. The write then has to undo its stored rows with no committed
    // statistics behind them.
    if (fail_replace) return make_err(RagError::internal("BM25 replace failed: store transaction failed"));
    replaced_ = true;
    return real_.commit_staged(doc_id);
  }
  // The undo stays real under every fault of this class, so the statistics read back after a
  // failed write show what the writer's own rollback achieved.
  Status<RagError> undo_commit(const std::string& doc_id) const override { return real_.undo_commit(doc_id); }
  Status<RagError> finish_document(const std::string& doc_id) const override {
    return real_.finish_document(doc_id);
  }
  Result<std::optional<std::uint64_t>, RagError> recorded_texts(const std::string& doc_id) const override {
    return real_.recorded_texts(doc_id);
  }
  Status<RagError> note_cut(const std::string& doc_id, const std::string& note) const override {
    return real_.note_cut(doc_id, note);
  }
  Result<std::optional<std::string>, RagError> noted_cut(const std::string& doc_id) const override {
    return real_.noted_cut(doc_id);
  }
  Status<RagError> forget_cut(const std::string& doc_id) const override { return real_.forget_cut(doc_id); }

  bool fail_replace = false;
  bool fail_loads_after_replace = false;
  // Starts at zero in a new wrapper. Tests that build one wrapper per start therefore read what
  // that start alone staged.
  mutable std::size_t staged_texts = 0;  // texts whose terms a write staged

 private:
  const Bm25Store& real_;
  // Set by commit_staged and not cleared again, so once a commit was let through, the read fault
  // lasts for the rest of the wrapper's life. Each failure case needs its own wrapper.
  mutable bool replaced_ = false;
};

// A pass-through to the real vector store in which appends and two of the deletes can be made to
// fail. Tests read the rows back from the real store, so a fault here doesn't disturb the check
// that follows it.
class FaultyVectors final : public VectorRowStore {
 public:
  explicit FaultyVectors(VectorRowStore& real) : real_(real) {}
  Status<TableStoreError> insert_rows(const std::vector<VectorRow>& rows) override {
    ++inserts;
    // `inserts` was raised just before, so fail_on_insert compares against the number of this very
    // call. With 3, the first two batches land whole, and the third lands its first row and
    // reports failure; the rollback then has to clear rows of all three.
    if (fail_insert || inserts == fail_on_insert) {
      // A failed batch may still have landed in part.
      if (!rows.empty()) (void)real_.insert_rows({rows.front()});
      return store_err(TableStoreError::Kind::Storage, "Vectorstore insert failed: disk full");
    }
    return real_.insert_rows(rows);
  }
  Status<TableStoreError> delete_document_rows(std::string_view filename, std::string_view org_id) override {
    return real_.delete_document_rows(filename, org_id);
  }
  // Shares its flag with delete_doc_id_rows, so an undo fails whether it names the rows by chunk
  // id or by document id. delete_document_rows, which goes by filename, stays unaffected.
  Status<TableStoreError> delete_chunk_rows(const std::vector<std::string>& ids) override {
    if (fail_delete) return store_err(TableStoreError::Kind::Storage, "Vectorstore delete failed");
    return real_.delete_chunk_rows(ids);
  }
  Status<TableStoreError> delete_doc_id_rows(std::string_view doc_id) override {
    if (fail_delete) return store_err(TableStoreError::Kind::Storage, "Vectorstore delete failed");
    return real_.delete_doc_id_rows(doc_id);
  }
  Result<std::vector<VectorRow>, TableStoreError> list_document_rows(std::string_view filename,
                                                                 std::string_view org_id) override {
    return real_.list_document_rows(filename, org_id);
  }
  Result<std::vector<VectorRow>, TableStoreError> fetch_chunk_rows(const std::vector<std::string>& ids) override {
    return real_.fetch_chunk_rows(ids);
  }
  Result<std::vector<VectorRow>, CodedError> list_scope_rows(const RetrievalFilter& scope) override {
    return real_.list_scope_rows(scope);
  }
  // The waiting rows are outside the faults: they neither raise `inserts` nor fail, so
  // fail_on_insert counts nothing but calls of insert_rows.
  Status<TableStoreError> insert_waiting_rows(const std::vector<VectorRow>& rows) override {
    return real_.insert_waiting_rows(rows);
  }
  Result<std::vector<VectorRow>, TableStoreError> fetch_waiting_rows(std::string_view doc_id,
                                                                  std::size_t limit) override {
    return real_.fetch_waiting_rows(doc_id, limit);
  }
  Status<TableStoreError> delete_waiting_rows(const std::vector<std::string>& ids) override {
    return real_.delete_waiting_rows(ids);
  }
  Status<TableStoreError> delete_waiting_doc_rows(std::string_view doc_id) override {
    return real_.delete_waiting_doc_rows(doc_id);
  }

  bool fail_insert = false;
  bool fail_delete = false;
  int fail_on_insert = 0;  // the 1-based append that fails; 0 for none
  // Includes the calls that failed. A test can so check that a write stopped appending at the
  // failure: after a fault on the third append the count must still be 3.
  int inserts = 0;

 private:
  VectorRowStore& real_;
};

// A pass-through to the real source store in which the write of a document's rows and text, or
// their removal, can be refused. The first makes a write fail at its metadata step, the second
// makes its undo fail.
class FaultySources final : public SourceTextStore {
 public:
  explicit FaultySources(SourceTextStore& real) : real_(real) {}
  Status<RagStoreError> replace_document_source(std::string_view doc_id, const std::vector<RetrievalHit>& chunks,
                                                std::string_view text, LocatorKind kind) override {
    // Refuses before the real store is called, so no row and no text is written and the failed
    // write has nothing of its own to leave in that store.
    if (fail_replace) {
      return make_err(RagStoreError{RagStoreError::Kind::Busy, "rag store write failed: database is locked"});
    }
    return real_.replace_document_source(doc_id, chunks, text, kind);
  }
  Result<std::uint64_t, RagStoreError> delete_document_source(std::string_view doc_id) override {
    // Strikes the removal of rows and text together. delete_source_text, which removes the text
    // alone, has no fault.
    if (fail_delete) {
      return make_err(RagStoreError{RagStoreError::Kind::Statement, "rag store delete failed"});
    }
    return real_.delete_document_source(doc_id);
  }
  Result<std::uint64_t, RagStoreError> delete_source_text(std::string_view doc_id) override {
    return real_.delete_source_text(doc_id);
  }
  Result<std::optional<std::string>, RagStoreError> fetch_source_text(std::string_view doc_id) override {
    return real_.fetch_source_text(doc_id);
  }
  Result<std::optional<LocatorKind>, RagStoreError> fetch_locator_kind(std::string_view doc_id) override {
    return real_.fetch_locator_kind(doc_id);
  }

  bool fail_replace = false;
  // Set together with a fault elsewhere, it gives a write two failures: the one that ends it and
  // the one of its undo.
  bool fail_delete = false;

 private:
  SourceTextStore& real_;
};

// A DOCX file whose document part holds `body` (WordprocessingML).
std::string docx_with_body(const std::string& body) {
  // Three parts make up the package: the content types, the root relationship that names
  // word/document.xml as the document, and that part itself. `body` is pasted in as it is, so
  // callers hand over finished XML with quotes, ampersands and angle brackets already escaped.
  ZipWriter zip;
  (void)zip.add_entry("[Content_Types].xml",
                      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                      R"(<Default Extension="xml" ContentType="application/xml"/>)"
                      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)");
  (void)zip.add_entry("_rels/.rels",
                      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)");
  (void)zip.add_entry("word/document.xml",
                      R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
                          body + "</w:body></w:document>");
  // finish gives the package as bytes in a string, which is how the tests hand files to the
  // writer; nothing is written to disk.
  return std::move(zip.finish()).value();
}

// One paragraph with a single run per string. The strings aren't escaped, so they must hold no
// ampersand or angle bracket.
std::string minimal_docx(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& paragraph : paragraphs) body += "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
  return docx_with_body(body);
}

// The built-in converter, counting the conversions asked of it.
class CountingConverter final : public DocumentConverter {
 public:
  CountingConverter() : real_(make_builtin_converter()) {}
  std::string_view label() const override { return real_->label(); }
  std::optional<DocumentFormat> format_for_extension(std::string_view extension) const override {
    return real_->format_for_extension(extension);
  }
  Result<std::string, ConvertError> to_markdown(std::string_view bytes, DocumentFormat format) const override {
    // Both ways of converting raise the same counter, so a test needn't know which one the writer
    // picks for a format. It is raised before the real converter runs, so a conversion that fails
    // counts too.
    ++conversions;
    return real_->to_markdown(bytes, format);
  }
  Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view bytes, DocumentFormat format) const override {
    ++conversions;
    return real_->to_blocks(bytes, format);
  }
  // Runs on across reopened libraries, because the fixture keeps its converter when it reopens the
  // stores. Tests compare it with a value taken before the write.
  mutable int conversions = 0;

 private:
  std::unique_ptr<DocumentConverter> real_;
};

// A converter that reads, as the built-in readers do, until the work it
// serves says stop (work_stop.h), and then answers what the real converter
// gives for the whole file: an answer a stop cut off must not be taken.
class ReadsUntilStopped final : public DocumentConverter {
 public:
  ReadsUntilStopped() : real_(make_builtin_converter()) {}
  std::string_view label() const override { return real_->label(); }
  std::optional<DocumentFormat> format_for_extension(std::string_view extension) const override {
    return real_->format_for_extension(extension);
  }
  Result<std::string, ConvertError> to_markdown(std::string_view bytes, DocumentFormat format) const override {
    read_until_stopped();
    return real_->to_markdown(bytes, format);
  }
  Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view bytes, DocumentFormat format) const override {
    read_until_stopped();
    return real_->to_blocks(bytes, format);
  }
  // Without it, the converter reads no longer than the real one.
  bool reads_until_stopped = true;
  // How long it reads when nothing stops it.
  std::chrono::nanoseconds reads_for = 60s;
  // Rises by at most one per conversion, as the read returns at the first stop it sees. It stays
  // put when the time ran out or reading was switched off, so it proves that the stop reached the
  // converter.
  mutable int stopped = 0;

 private:
  void read_until_stopped() const {
    // A steady clock, so a change of the system time can't shorten or stretch the read. The loop
    // ends at the first of two things: a requested stop, or reads_for having passed. With
    // reads_until_stopped false its body doesn't run at all.
    const auto given_up = std::chrono::steady_clock::now() + reads_for;
    while (reads_until_stopped && std::chrono::steady_clock::now() < given_up) {
      if (work_stop_requested()) {
        ++stopped;
        return;
      }
      // The stop is polled, so it is noticed within a few milliseconds and without keeping a core
      // busy for the whole read.
      std::this_thread::sleep_for(2ms);
    }
  }
  std::unique_ptr<DocumentConverter> real_;
};

// Three headed sections, the last one in Chinese, so multi-byte text goes through the cutting, the
// term counting and the byte limits along with the English. The text ends in a newline.
const std::string kMarkdown =
    "# Refund policy\n\n"
    "Refunds are paid to the original card within three working days after the return is approved. "
    "Orders paid by bank transfer are refunded to the same account and may take up to seven days.\n\n"
    "## Exceptions\n\n"
    "Gift cards and downloadable software cannot be refunded once they have been opened or activated. "
    "Damaged goods must be reported within 48 hours together with photos of the parcel.\n\n"
    "## 联系方式\n\n"
    "客服热线每天早上八点到晚上十点开放，节假日照常服务。退款申请需要提供订单号和付款凭证。\n";

// A header line and four rows; read as a CSV it gives row locators, where the Markdown text gives
// line locators.
const std::string kCsv =
    "city,country,population\n"
    "Lisbon,Portugal,545000\n"
    "Porto,Portugal,232000\n"
    "Madrid,Spain,3300000\n"
    "Barcelona,Spain,1620000\n";

// One idea block per reply, told apart by `i`. For i = 2 the question is "What does part 2 say?",
// the answer names 15838 (2 * 7919) and the keyword is "part2". Question and keyword carry the
// same number, so a test can check that they stayed together.
std::string chat_reply(int i) {
  const nlohmann::json blocks = {
      {"ideablocks",
       {{{"critical_question", "What does part " + std::to_string(i) + " say?"},
         {"trusted_answer", "Part " + std::to_string(i) + " states fact number " + std::to_string(i * 7919) + "."},
         {"keywords", {"part" + std::to_string(i)}}}}}};
  // The blocks go in as a string holding JSON, not as nested JSON: a chat completion's message
  // content is text, and the reader of the reply has to parse it a second time.
  const nlohmann::json body = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", blocks.dump()}}}}}}};
  return body.dump();
}

// Holds a single vector with index 0, so it answers a request for one text. A client that sends
// several texts at once would find too few vectors in it.
std::string embedding_reply(int i) {
  nlohmann::json vector = nlohmann::json::array();
  // Position i % 8 holds 1.0 and the others 0.1 * i. Reply 3 has 1.0 in position 3 and 0.3
  // elsewhere; reply 0 has 1.0 in front and zeros behind.
  for (std::size_t d = 0; d < kDimension; ++d) vector.push_back(d == static_cast<std::size_t>(i) % kDimension ? 1.0 : 0.1 * i);
  return nlohmann::json{{"data", {{{"index", 0}, {"embedding", vector}}}}}.dump();
}

// Owns a real library in a temporary folder and the knobs of a write. write() reads window, stop,
// resumes, staged, progress and conversion_budget afresh at each call, and they keep their values
// in between, so a test that sets one for a single write has to set it back itself.
struct WriterFixture : ::testing::Test {
  // Declared before the stores and so destroyed after them: their files are closed by the time the
  // folder's own destructor runs.
  test_support::TempDir dir;
  std::shared_ptr<RagSqliteStore> rag;
  std::unique_ptr<Bm25Store> bm25;
  std::shared_ptr<KnowledgeVectorStore> vectors;
  NoCloudParser cloud;
  std::unique_ptr<DocumentConverter> converter = make_builtin_converter();
  IngestLlmConfig ingest;
  IdeaBlockSettings ideablock;
  // Used by write() when a test passes no embedder of its own.
  TextEmbedder embedder;
  // Leaves embedded and appended per window. Tests set it to 2 or 3 so that a short text spans
  // several windows and a write can be cut off between two of them.
  std::size_t window = kWriteWindowLeaves;
  std::function<bool()> stop;  // the writes' stop request; none: they run to their end
  bool resumes = false;        // the writes resume an interrupted one
  std::size_t staged = kStagedLeaves;
  std::function<void(const WriteProgress&)> progress;  // told the writes' progress
  ConversionTimeBudget conversion_budget;
  testing::EventCapture events;

  WriterFixture() {
    // The default library lies at the root of the temporary folder. Tests that compare libraries
    // open others in subfolders of it, each with its own three store files.
    open_library(dir.path());
    ingest.semantic_chunking_enabled = false;
    ingest.ideablock_model = "idea-model";
    ingest.ideablock_concurrency = 1;
    ingest.ideablock_short_target_chars = 10;
    // Built from `ingest` as it stands at this call, which is why the fields above are set first.
    ideablock = IdeaBlockSettings::from_ingest(ingest, dir.path() / "ideablock_extract.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a write can come to read the prompt.
    std::ofstream(ideablock.prompt_path) << "<context>\n{context}\n</context>\n<target>\n{target}\n</target>\n";
  }

  // The three stores of the library in `folder`, as a fresh process opens
  // them (the handles before are closed first).
  void open_library(const std::filesystem::path& folder) {
    // Anything that refers to the old stores, such as a fault wrapper made earlier, must not be
    // used after this point.
    rag.reset();
    bm25.reset();
    vectors.reset();
    // An existing folder is no error, so the same call serves a new library and the reopening of
    // one that an interrupted write left behind.
    std::filesystem::create_directories(folder);
    auto opened_rag = RagSqliteStore::connect(RagStoreOptions{folder / "rag.db"});
    EXPECT_TRUE(opened_rag.ok());
    rag = std::move(opened_rag).value();
    auto opened_bm25 = Bm25Store::open(folder / "bm25.kv", 30s);
    EXPECT_TRUE(opened_bm25.ok());
    bm25 = std::move(opened_bm25).value();
    auto opened_vectors = KnowledgeVectorStore::connect(folder / "vectors", kVectorTableName, kDimension, 60);
    EXPECT_TRUE(opened_vectors.ok());
    vectors = std::move(opened_vectors).value();
  }

  // Only the id and the filename differ between test documents. Both should be distinct within one
  // library: the rows and statistics are looked up by id, but the vector rows by filename and
  // organisation.
  IngestDocument document(std::string doc_id, std::string filename) {
    IngestDocument doc;
    doc.doc_id = std::move(doc_id);
    doc.filename = std::move(filename);
    doc.platform = "desktop";
    doc.source = "upload";
    doc.tags = {"team-a", "kb"};
    doc.org_id = "org";
    doc.user_id = "user";
    return doc;
  }

  // A null argument stands for the fixture's real store or embedder, so a test names just the part
  // it wants to fail. `llm` is the exception: null is passed on as null, and the write then runs
  // without a chat model.
  Result<IndexWriteReport, RagError> write(const IngestDocument& doc, std::string_view bytes,
                                           const Bm25StatisticsStore* statistics = nullptr,
                                           VectorRowStore* rows = nullptr, const Embedder* dense = nullptr,
                                           const LlmClient* llm = nullptr, SourceTextStore* sources = nullptr) {
    // Initialised by position, so the order here must follow the struct's. The real source store
    // is given twice: one slot stays real in every write, while the other can be swapped for a
    // failing one.
    IndexWriterContext context{cloud,
                                     *converter,
                                     ingest,
                                     ideablock,
                                     dense != nullptr ? *dense : embedder,
                                     statistics != nullptr ? *statistics : *bm25,
                                     *rag,
                                     sources != nullptr ? *sources : *rag,
                                     rows != nullptr ? *rows : *vectors,
                                     llm,
                                     window,
                                     stop,
                                     progress,
                                     kEmbedCallLeaves,
                                     resumes};
    context.staged_leaves = staged;
    context.conversion_budget = conversion_budget;
    // Runs the coroutine to its end before returning, so the references in the local context stay
    // valid throughout. The bytes are copied into a string of their own. An exception thrown
    // inside comes out here, which the tests use to play a killed process.
    return testing::run_to_end(write_document_index(context, FileBytes(std::string(bytes)), doc));
  }

  // Everything the three stores hold for one document.
  struct Stored {
    std::size_t metadata_rows = 0;
    std::optional<std::string> full_text;
    std::vector<VectorRow> vector_rows;
    std::size_t bm25_units = 0;
  };
  // Reads the real stores directly, past any fault wrapper, so it shows what a write truly left
  // behind. Missing pieces come back as zero rows, an empty optional or an empty list.
  Stored stored(const IngestDocument& doc) {
    Stored out;
    out.metadata_rows = rag->fetch_parent_chunks_by_doc_id(doc.doc_id).value().size();
    out.full_text = rag->fetch_source_text(doc.doc_id).value();
    // Looked up by filename and organisation, not by document id, so two documents sharing a
    // filename would be counted together here.
    out.vector_rows = vectors->list_document_rows(doc.filename, doc.org_id).value();
    out.bm25_units = bm25->document_record(doc.doc_id).value().leaves;
    return out;
  }
  // The statistics as search sees them. Terms stay in the vocabulary once
  // counted (ids are never reused), so an undone write may leave entries
  // whose count is 0; those count as absent.
  std::string bm25_bytes() {
    // A separate copy that may be edited, so the store's own state isn't changed by taking the
    // picture. The vocabulary and its counter are emptied because an undone write leaves them
    // larger without changing a count.
    Bm25State state = *bm25->load_state().value();
    std::erase_if(state.doc_freq, [](const auto& entry) { return entry.second == 0; });
    state.vocab.clear();
    state.vocab_counter = 0;
    return encode_bm25_state(state);
  }
};

LlmClient chat_client(const FakeProviderServer& server, std::shared_ptr<ConsentProvider> consent) {
  LlmConfig config;
  config.api_key = "sk-test";
  config.base_url = server.base_url();
  config.model = "idea-model";
  config.retry_base_delay = 1ms;
  // With no retries a failed request shows up as the write's error at once, and the number of
  // requests the server saw isn't inflated by repeats.
  config.max_retries = 0;
  return std::move(LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt),
                                                          std::move(consent)), test_support::provider_transfers()))
      .value();
}

TEST_F(WriterFixture, MarkdownDocxAndCsvGoThroughChatAndEmbeddingServersIntoAllThreeStores) {
  FakeProviderServer chat;
  FakeProviderServer embeddings;
  std::vector<ScriptedReply> chat_replies;
  std::vector<ScriptedReply> embedding_replies;
  // Enough replies for all three documents. The servers hand them out across the cases, so the
  // part numbers go on rising from one document to the next.
  for (int i = 0; i < 200; ++i) {
    chat_replies.push_back(ScriptedReply::json(200, "OK", chat_reply(i)));
    embedding_replies.push_back(ScriptedReply::json(200, "OK", embedding_reply(i)));
  }
  chat.script(std::move(chat_replies));
  embeddings.script(std::move(embedding_replies));
  // One consent object stands behind both the chat gate and the embedding gate, though each gate
  // is made for its own server's origin.
  auto consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  const auto llm = chat_client(chat, consent);
  EmbeddingConfig embedding_config;
  embedding_config.base_url = embeddings.base_url();
  embedding_config.model = "embed-model";
  embedding_config.api_key = "sk-test";
  // One text per request, matching the scripted replies, which hold one vector each. It also makes
  // the request count equal the leaf count, which is checked after the loop.
  embedding_config.batch_size = 1;
  embedding_config.dimension = kDimension;
  embedding_config.provider = EmbeddingProviderKind::Remote;
  auto remote = DenseEmbeddingClient::create(
      embedding_config, ConsentGate(provider_origin_from_endpoint(embedding_config.base_url, std::nullopt), consent),
          test_support::provider_transfers());
  ASSERT_TRUE(remote.ok());

  struct Case {
    IngestDocument doc;
    std::string bytes;
    LocatorKind locator;
  };
  const std::vector<Case> cases = {
      {document("doc-md", "policy.md"), kMarkdown, LocatorKind::TextLines},
      {document("doc-docx", "report.docx"),
       minimal_docx({"Quarterly revenue grew by twelve percent compared with the previous quarter.",
                     "The board approved a new warehouse in Porto, opening in the spring."}),
       LocatorKind::Docx},
      {document("doc-csv", "cities.csv"), kCsv, LocatorKind::CsvRows},
  };
  std::size_t total_leaves = 0;
  for (const auto& c : cases) {
    // The server keeps the requests of earlier cases, so the growth during this write is what
    // shows that this document went through the chat model.
    const std::size_t chat_before = chat.requests().size();
    auto report = write(c.doc, c.bytes, nullptr, nullptr, remote->get(), &llm);
    ASSERT_TRUE(report.ok()) << c.doc.filename << ": " << report.error().display();
    EXPECT_GT(report->leaf_count, 0u) << c.doc.filename;
    EXPECT_GT(chat.requests().size(), chat_before) << c.doc.filename;
    // Leaves and parents are both chunks and both get a metadata row, but only the leaves get a
    // vector row and count in the statistics. That is why the checks below compare against two
    // different numbers.
    EXPECT_EQ(report->chunk_count, report->leaf_count + report->parent_count);
    total_leaves += report->leaf_count;

    const auto kept = stored(c.doc);
    EXPECT_EQ(kept.metadata_rows, report->chunk_count) << c.doc.filename;
    ASSERT_TRUE(kept.full_text.has_value()) << c.doc.filename;
    EXPECT_EQ(rag->fetch_locator_kind(c.doc.doc_id).value(), c.locator) << c.doc.filename;
    EXPECT_EQ(kept.bm25_units, report->leaf_count) << c.doc.filename;
    ASSERT_EQ(kept.vector_rows.size(), report->leaf_count) << c.doc.filename;
    for (const auto& row : kept.vector_rows) {
      // Ids carry the document's id in front, then the level: l3 for a leaf, l2 for its parent.
      // Without the prefix, equal chunks of two documents would have the same id.
      EXPECT_TRUE(row.chunk_id.starts_with(c.doc.doc_id + ":l3-")) << row.chunk_id;
      EXPECT_TRUE(row.parent_chunk_id.starts_with(c.doc.doc_id + ":l2-")) << row.parent_chunk_id;
      EXPECT_TRUE(row.text.starts_with("Q: What does part ")) << row.text;
      EXPECT_EQ(row.tags.front(), "team-a");
      // "Q: What does part " is 18 characters long, so the number starts at position 18 and ends
      // before the next space. In "Q: What does part 12 say?" that space is at 20, which leaves
      // two characters, "12".
      const auto number = row.text.substr(18, row.text.find(' ', 18) - 18);
      // The keyword came in the same reply as the question, so finding its number among the tags
      // shows that a leaf wasn't given the keywords of another block.
      EXPECT_TRUE(std::find(row.tags.begin(), row.tags.end(), "kw-part" + number) != row.tags.end()) << row.text;
      EXPECT_EQ(row.dense_vector.size(), kDimension);
    }
  }
  EXPECT_EQ(embeddings.requests().size(), total_leaves);
  // The statistics count leaves as their documents, so three files add up to their leaves and not
  // to 3.
  EXPECT_EQ(bm25->load_state().value()->total_docs, total_leaves);

  // Every leaf's terms are in the vocabulary it was weighed against.
  for (const auto& c : cases) {
    for (const auto& row : stored(c.doc).vector_rows) {
      auto weights = bm25_sparse_vector(*bm25, row.text);
      ASSERT_TRUE(weights.ok());
      // A term the vocabulary lacked could get no weight, so one weight per term shows that the
      // leaf's terms were counted before its weights were computed.
      EXPECT_EQ(weights->size(), bm25_term_set(row.text).terms.size()) << row.text;
    }
  }
}

TEST_F(WriterFixture, ASecondWriteOfTheSameDocumentReplacesEverything) {
  const auto doc = document("doc-1", "notes.md");
  auto first = write(doc, kMarkdown);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Meant to cut into fewer leaves than the first text. With as many or more, the new rows could
  // cover leftovers of the old ones; the assertion on the leaf counts below guards this.
  const std::string shorter = "# Only section\n\nA single short paragraph about invoices and receipts.\n";
  auto second = write(doc, shorter);
  ASSERT_TRUE(second.ok()) << second.error().display();
  ASSERT_LT(second->leaf_count, first->leaf_count);

  const auto kept = stored(doc);
  EXPECT_EQ(kept.metadata_rows, second->chunk_count);
  // Cutting off the last character and adding a newline gives `shorter` again, so the stored text
  // has to match it to the final newline.
  EXPECT_EQ(kept.full_text, shorter.substr(0, shorter.size() - 1) + "\n");
  EXPECT_EQ(kept.vector_rows.size(), second->leaf_count);
  EXPECT_EQ(kept.bm25_units, second->leaf_count);
  const auto state = bm25->load_state().value();
  EXPECT_EQ(state->total_docs, second->leaf_count);
  // The expected length is the sum of the term set sizes over the leaves, so a term found in two
  // leaves adds to it twice. The library holds just this document, so any count left over from the
  // first version would make the stored sum too large.
  std::size_t distinct = 0;
  for (const auto& row : kept.vector_rows) distinct += bm25_term_set(row.text).terms.size();
  EXPECT_EQ(state->sum_token_len, distinct);
}

TEST_F(WriterFixture, EachFailingStoreLeavesTheOthersAgreeing) {
  // A bystander indexed before the faults. A rollback that removed too much, or subtracted the
  // wrong counts, would show on it after the failing case.
  const auto keep = document("keep", "keep.md");
  ASSERT_TRUE(write(keep, "# Kept\n\nThis document is indexed before every failure and must stay whole.\n").ok());
  const auto keep_before = stored(keep);

  // Listed in the order a write reaches them: source rows, embedding, committed counts, sparse
  // weights, vector rows. The later the fault, the more stores the rollback has to clear.
  enum class Fault { Metadata, Embedder, Bm25Replace, SparseVector, Insert, InsertAndRollbackDelete };
  struct Case {
    const char* name;
    Fault fault;
    std::string code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"metadata rows", Fault::Metadata, "", "rag store write failed"},
      {"embedder", Fault::Embedder, "", "embedding service unavailable"},
      {"BM25 write", Fault::Bm25Replace, "154002", "BM25 write failed during ingestion: "},
      {"sparse vector", Fault::SparseVector, "154002", "BM25 sparse vector query failed during ingestion: "},
      {"vector insert", Fault::Insert, "", "Vectorstore insert failed"},
      {"vector insert and its undo", Fault::InsertAndRollbackDelete, "", "Vectorstore insert failed"},
  };
  for (const auto& c : cases) {
    // A fresh id and filename per case, so what one case leaves behind, such as the row of the
    // last one, can't be taken for the result of another.
    const auto doc = document(std::string("doc-") + c.name, std::string(c.name) + ".md");
    const std::string statistics_before = bm25_bytes();
    // The wrappers and the embedder are made anew in each round because they remember: `calls` and
    // `replaced_` would otherwise carry over from the case before.
    TextEmbedder failing_embedder;
    failing_embedder.fail = c.fault == Fault::Embedder;
    FaultyBm25 statistics(*bm25);
    statistics.fail_replace = c.fault == Fault::Bm25Replace;
    // The commit goes through and the next read fails, so this case tests the undo of counts that
    // are already in the store.
    statistics.fail_loads_after_replace = c.fault == Fault::SparseVector;
    FaultyVectors rows(*vectors);
    rows.fail_insert = c.fault == Fault::Insert || c.fault == Fault::InsertAndRollbackDelete;
    rows.fail_delete = c.fault == Fault::InsertAndRollbackDelete;
    FaultySources sources(*rag);
    sources.fail_replace = c.fault == Fault::Metadata;

    auto result = write(doc, kMarkdown, &statistics, &rows, &failing_embedder, nullptr, &sources);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.message_start)) << c.name << ": " << result.error().message;

    // The metadata rows are written before anything is embedded, so their failure costs no
    // embedding call. In the other cases one call was made, and no second one followed the
    // failure.
    EXPECT_EQ(failing_embedder.calls, c.fault == Fault::Metadata ? 0 : 1) << c.name;
    const auto after = stored(doc);
    EXPECT_EQ(after.metadata_rows, 0u) << c.name;
    EXPECT_FALSE(after.full_text.has_value()) << c.name;
    // Holds for the faults before the commit, where nothing was added, and for those after it,
    // where the added counts had to be taken back.
    EXPECT_EQ(bm25_bytes(), statistics_before) << c.name;
    if (c.fault == Fault::InsertAndRollbackDelete) {
      // The undo of the rows could not run: the row that landed stays, and
      // the failed delete is reported.
      EXPECT_EQ(after.vector_rows.size(), 1u) << c.name;
      // With both the append and the delete failing, the result carries the insert error, so the
      // event log is the place where the leftover row can be noticed.
      const auto all = events.events();
      EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const InternalEvent& event) {
        return event.message == "Zilliz rollback delete failed after insert error";
      })) << c.name;
    } else {
      EXPECT_TRUE(after.vector_rows.empty()) << c.name;
    }
    const auto keep_after = stored(keep);
    EXPECT_EQ(keep_after.metadata_rows, keep_before.metadata_rows) << c.name;
    EXPECT_EQ(keep_after.vector_rows.size(), keep_before.vector_rows.size()) << c.name;
    EXPECT_EQ(keep_after.bm25_units, keep_before.bm25_units) << c.name;
  }
}

// Two faults at once: the embedder ends the write, and the removal of the source rows fails during
// its undo. The caller must still see the first error, as it names the cause, while the second
// goes to the event log with its reason and document id.
TEST_F(WriterFixture, AFailingUndoIsLoggedAndNeverReplacesTheError) {
  const auto doc = document("doc-u", "undo.md");
  TextEmbedder failing_embedder;
  failing_embedder.fail = true;
  FaultySources sources(*rag);
  sources.fail_delete = true;
  auto result = write(doc, kMarkdown, nullptr, nullptr, &failing_embedder, nullptr, &sources);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "embedding service unavailable");
  const auto all = events.events();
  const auto undo = std::find_if(all.begin(), all.end(), [](const InternalEvent& event) {
    return event.message == "source store rollback failed (parent chunks + full text)";
  });
  ASSERT_NE(undo, all.end());
  EXPECT_EQ(testing::EventCapture::field(*undo, "reason"), "embedding failure");
  EXPECT_EQ(testing::EventCapture::field(*undo, "doc_id"), "doc-u");
}

TEST_F(WriterFixture, AFailedRewriteRestoresTheEarlierStatistics) {
  const auto doc = document("doc-r", "rewrite.md");
  ASSERT_TRUE(write(doc, kMarkdown).ok());
  const std::string statistics_before = bm25_bytes();
  FaultyVectors rows(*vectors);
  // The first append fails after one row has landed, by which time the new text's counts have
  // replaced the old ones. The rollback therefore has to bring back the earlier version's counts
  // and not just subtract the new ones.
  rows.fail_insert = true;
  ASSERT_FALSE(write(doc, "# New\n\nA completely different body text for the second version.\n", nullptr, &rows).ok());
  EXPECT_EQ(bm25_bytes(), statistics_before);
  const auto after = stored(doc);
  EXPECT_EQ(after.metadata_rows, 0u);
  EXPECT_TRUE(after.vector_rows.empty());
}

// A write killed after its chunk rows are in (before the statistics took the
// document, or after, between two windows) and retried by a later process
// leaves the statistics exactly as one clean write of the library does:
// the retry subtracts only what the statistics added.
TEST_F(WriterFixture, AWriteKilledBetweenTheRowsAndTheStatisticsRetriesToTheCleanStatistics) {
  std::string long_text = "# Ledger\n\n";
  // Multiplying by 7919 and reducing by 211 scatters the supplier numbers: 0, 112, 13 and so on.
  // The words "shared", "ledger" and "invoices" also stand in the kept document, so a term
  // subtracted once too often would show in a count both documents feed.
  for (int i = 0; i < 12; ++i) {
    long_text += "Entry " + std::to_string(i) + " pays supplier " + std::to_string(i * 7919 % 211) +
                 " for the shared ledger review of invoices.\n\n";
  }
  const auto keep = document("keep", "keep.md");
  const auto doc = document("ledger", "ledger.md");
  const std::string keep_text = "# Kept\n\nThe shared ledger of invoices stays indexed throughout.\n";
  // Two leaves per window, so that the text needs several windows and the second embedding call
  // falls after the statistics took the document.
  window = 2;
  open_library(dir.path() / "clean");
  ASSERT_TRUE(write(keep, keep_text).ok());
  ASSERT_TRUE(write(doc, long_text).ok());
  // Encodes the whole state, vocabulary and ids included, which is stricter than bm25_bytes().
  // This works because both libraries take the same two documents in the same order, so the terms
  // get the same ids.
  const std::string clean = encode_bm25_state(*bm25->load_state().value());
  const auto clean_record = bm25->document_record(doc.doc_id).value();
  const auto clean_rows = stored(doc).vector_rows.size();

  struct Case {
    const char* name;
    // The first embedding call comes after the source rows are stored but before the counts are
    // committed. By the second call the counts and the first window's vectors are in. The two
    // values so cover both sides of the commit.
    int die_on_call;  // the embedding call the process dies in
    bool older_file;  // statistics file made by an earlier version: a write marks its document first
  };
  for (const auto& c : {Case{"before the statistics", 1, false}, Case{"after the first window", 2, false},
                        Case{"before the statistics, older file", 1, true},
                        Case{"after the first window, older file", 2, true}}) {
    if (c.older_file) {
      // The file must exist before the library is opened, so its folder is made here. The
      // connection closes at the end of this block, before the statistics store opens the same
      // file.
      std::filesystem::create_directories(dir.path() / c.name);
      auto older = sqlite::Connection::open(dir.path() / c.name / "bm25.kv", sqlite::OpenMode::ReadWriteCreate);
      ASSERT_TRUE(older);
      ASSERT_TRUE(older->exec("CREATE TABLE kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);")) << c.name;
    }
    open_library(dir.path() / c.name);
    ASSERT_TRUE(write(keep, keep_text).ok()) << c.name;
    TextEmbedder dying;
    dying.die_on_call = c.die_on_call;
    // The exception leaves the coroutine without an error result, so the writer's rollback doesn't
    // run. What the stores held at that moment is what a killed process would leave.
    EXPECT_ANY_THROW((void)write(doc, long_text, nullptr, nullptr, &dying)) << c.name;
    ASSERT_GT(stored(doc).metadata_rows, 0u) << c.name << ": the rows of the killed write stay";

    // Reopening stands in for the later process: nothing held in memory by the killed write
    // carries over, just what is in the files.
    open_library(dir.path() / c.name);
    // An ordinary write, with `resumes` false: even one that isn't told of the interruption must
    // not subtract counts that were not added, nor add the same leaves twice.
    ASSERT_TRUE(write(doc, long_text).ok()) << c.name;
    EXPECT_EQ(encode_bm25_state(*bm25->load_state().value()), clean) << c.name;
    const auto record = bm25->document_record(doc.doc_id).value();
    EXPECT_TRUE(record.recorded) << c.name;
    EXPECT_EQ(record.leaves, clean_record.leaves) << c.name;
    EXPECT_EQ(record.terms, clean_record.terms) << c.name;
    EXPECT_EQ(stored(doc).vector_rows.size(), clean_rows) << c.name;
  }
}

// A write cut off after two windows, stopped at a safe point or with the
// process killed while it embeds the third, keeps what it stored; the next
// write of the same text embeds only the windows after those two, and the
// stores end as one uninterrupted write leaves them.
TEST_F(WriterFixture, AWriteAfterAnInterruptedOneEmbedsOnlyTheWindowsNotStored) {
  std::string long_text = "# Ledger\n\n";
  for (int i = 0; i < 60; ++i) {
    long_text += "Entry " + std::to_string(i) + " records a payment of " + std::to_string(i * 37 % 101) +
                 " euros to supplier " + std::to_string(i * 7919 % 211) + ", approved after the monthly review.\n\n";
  }
  window = 3;
  const auto doc = document("ledger", "ledger.md");
  // Id and text together, sorted, so that two libraries compare equal whatever order their rows
  // are listed in.
  auto row_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& row : stored(doc).vector_rows) texts.push_back(row.chunk_id + "|" + row.text);
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  open_library(dir.path() / "clean");
  const int clean_calls_before = embedder.calls;
  auto clean = write(doc, long_text);
  ASSERT_TRUE(clean.ok()) << clean.error().display();
  const int windows = embedder.calls - clean_calls_before;
  // Two windows are stored before the interruption, so more than four in all leave the resume real
  // work, and make the saved calls show clearly.
  ASSERT_GT(windows, 4);
  const auto clean_rows = row_texts();
  const auto clean_bm25 = bm25_bytes();

  auto metadata_rows = [&] { return rag->fetch_parent_chunks_by_doc_id(doc.doc_id).value().size(); };
  for (const bool killed : {false, true}) {
    const std::string name = killed ? "killed" : "stopped";
    open_library(dir.path() / name);
    if (killed) {
      TextEmbedder dying;
      // Calls one and two answer and their windows are stored; the third throws. That leaves the
      // same two windows as the stop in the other branch.
      dying.die_on_call = 3;
      EXPECT_ANY_THROW((void)write(doc, long_text, nullptr, nullptr, &dying)) << name;
    } else {
      const int calls_before = embedder.calls;
      // Turns true once the second window has been embedded. The write heeds it at its next safe
      // point, after that window's rows are in, so six rows are stored.
      stop = [&] { return embedder.calls - calls_before >= 2; };
      auto stopped = write(doc, long_text);
      // The request refers to a local of this block, so it has to be cleared before the block
      // ends; left in place it would also stop the next write.
      stop = nullptr;
      ASSERT_FALSE(stopped.ok()) << name;
      EXPECT_EQ(stopped.error().message, kIndexWriteStopped) << name;
    }
    EXPECT_EQ(stored(doc).vector_rows.size(), 2 * window) << name << ": the stored windows stay";

    // The resume is stopped in its turn once it has cut the chunks again
    // (its second report of progress), before it rewrote a leaf: the rows it
    // would have kept stay for the next one, and the metadata rows the
    // interrupted write stored never go in between. From its start it
    // shows the leaves stored, and what it shows never goes down.
    resumes = true;
    const std::size_t rows_stored = metadata_rows();
    std::size_t fewest_rows = rows_stored;
    std::vector<WriteProgress> reports;
    progress = [&](const WriteProgress& seen) { reports.push_back(seen); };
    stop = [&] {
      // Sampled whenever the write asks whether to stop, so rows that were deleted and then
      // written again would still be caught as a dip. A comparison of the state before and after
      // would miss that.
      fewest_rows = std::min(fewest_rows, metadata_rows());
      return reports.size() >= 2;
    };
    const int calls_before_cut = embedder.calls;
    auto cut_again = write(doc, long_text);
    stop = nullptr;
    ASSERT_FALSE(cut_again.ok()) << name;
    EXPECT_EQ(cut_again.error().message, kIndexWriteStopped) << name;
    // Exactly two: the write reported nothing more after the stop was asked for.
    ASSERT_EQ(reports.size(), 2u) << name;
    EXPECT_EQ(reports.front().leaves_written, 2 * window) << name;
    EXPECT_EQ(reports.front().leaves_kept, 2 * window) << name;
    EXPECT_GT(reports.front().leaves_total, 2 * window) << name;
    EXPECT_EQ(embedder.calls, calls_before_cut) << name;
    EXPECT_EQ(stored(doc).vector_rows.size(), 2 * window) << name << ": a second stop keeps the stored windows";
    EXPECT_GT(rows_stored, 0u) << name;
    EXPECT_EQ(fewest_rows, rows_stored) << name << ": the stored metadata rows never went down";

    const int calls_before = embedder.calls;
    // Still a resume, with the progress callback still adding to `reports`. The checks below
    // therefore run across both writes, and the progress must not drop from the end of the stopped
    // one to the start of this one.
    auto resumed = write(doc, long_text);
    resumes = false;
    // The callback refers to `reports`, which goes away at the end of this round, so it must not
    // outlive it.
    progress = nullptr;
    ASSERT_TRUE(resumed.ok()) << name << ": " << resumed.error().display();
    for (std::size_t at = 1; at < reports.size(); ++at) {
      EXPECT_GE(reports[at].leaves_written, reports[at - 1].leaves_written) << name << " report " << at;
      EXPECT_GE(reports[at].leaves_written, 2 * window) << name << " report " << at;
    }
    EXPECT_EQ(reports.back().leaves_written, reports.back().leaves_total) << name;
    // The clean write's calls less the two windows already stored: with 20 windows in all, the
    // resume would make 18 calls.
    EXPECT_EQ(embedder.calls - calls_before, windows - 2) << name;
    EXPECT_EQ(row_texts(), clean_rows) << name;
    EXPECT_EQ(bm25_bytes(), clean_bm25) << name;
  }
}

// A CSV of one word per line that no other line holds, the statistics'
// costliest kind of text for its size.
std::string unique_word_csv(std::size_t bytes) {
  std::string csv;
  // Rows count from 1, and the number is written in base 26 with its lowest digit first: 1 gives
  // "qb", 26 gives "qab", 27 gives "qbb". The last letter stands for a digit other than zero, so
  // no two rows share a word. The text may pass `bytes` by part of a line.
  for (std::size_t row = 1; csv.size() < bytes; ++row) {
    std::string word = "q";
    for (std::size_t rest = row; rest > 0; rest /= 26) word += static_cast<char>('a' + rest % 26);
    csv += word + "\n";
  }
  return csv;
}

// An import killed soon after every start, as by a user who quits each time
// before it ends: once a start has committed the document's counts, the
// restarts neither cut nor count it again (no text's terms are staged), so
// every start stores more leaves, and the stores end as one uninterrupted
// write leaves them: the same rows, full text, vectors and statistics. A
// write that is no resume, stopped while it cuts, leaves no reuse behind
// over the rows it replaced: the next start cuts again.
TEST_F(WriterFixture, AnImportKilledSoonAfterEveryStartStoresMoreWithEveryStart) {
  const std::string csv = unique_word_csv(std::size_t{1} << 18);
  window = 32;
  const auto doc = document("words", "words.csv");
  // Vectors compare exactly, with no tolerance. The embedder is deterministic and a leaf's weights
  // follow from the same final statistics, so a resumed library has no reason to differ in even
  // one bit.
  struct Leaf {
    std::string text;
    std::vector<float> dense;
    SparseVector sparse;
    bool operator==(const Leaf&) const = default;
  };
  auto leaves = [&] {
    std::map<std::string, Leaf> by_id;
    for (const auto& row : stored(doc).vector_rows) by_id[row.chunk_id] = Leaf{row.text, row.dense_vector, row.sparse_vector};
    return by_id;
  };
  open_library(dir.path() / "clean");
  auto clean = write(doc, csv);
  ASSERT_TRUE(clean.ok()) << clean.error().display();
  // Each start stores two windows before it is killed, so a text of more than 20 windows needs
  // over ten starts. One or two starts would hardly show a steady gain.
  ASSERT_GT(clean->leaf_count, 20 * window);
  const auto clean_leaves = leaves();
  const auto clean_bm25 = bm25_bytes();
  const auto clean_stored = stored(doc);

  for (const bool fresh_write_stopped_in_its_cut : {false, true}) {
    const std::string name = fresh_write_stopped_in_its_cut ? "fresh write stopped" : "kills only";
    const auto folder = dir.path() / (fresh_write_stopped_in_its_cut ? "stopped" : "killed");
    std::vector<std::size_t> stored_leaves;
    bool finished = false;
    // The limit of 40 keeps a write that makes no headway from looping for ever; the test then
    // fails at the assertion that it finished.
    for (int start = 0; !finished && start < 40; ++start) {
      open_library(folder);
      FaultyBm25 counted(*bm25);
      if (fresh_write_stopped_in_its_cut && start == 1) {
        // Its stop comes while it cuts: it replaced the rows the earlier
        // start stored.
        int asks = 0;
        // The first three questions are answered with no, which lets the write get under way and
        // replace the earlier rows; the fourth stops it while it is still cutting.
        stop = [&] { return ++asks > 3; };
        auto stopped = write(doc, csv, &counted);
        stop = nullptr;
        ASSERT_FALSE(stopped.ok()) << name;
        ASSERT_EQ(stopped.error().message, kIndexWriteStopped) << name;
        // `counted` refers to the store closed here, so the start that follows gets a wrapper of
        // its own over the new one.
        open_library(folder);
      }
      FaultyBm25 restarted(*bm25);
      // The first start has nothing to resume. Later ones say so, including the one right after
      // the stopped fresh write, which must find out for itself that there is no earlier cut it
      // may reuse.
      resumes = start > 0;
      TextEmbedder dying;
      dying.die_on_call = 3;  // killed while it embeds its third window
      try {
        auto written = write(doc, csv, &restarted, nullptr, &dying);
        ASSERT_TRUE(written.ok()) << name << ": " << written.error().display();
        finished = true;
      } catch (const std::runtime_error&) {
      }
      resumes = false;
      const bool cuts_again = start == 0 || (fresh_write_stopped_in_its_cut && start == 1);
      if (cuts_again) {
        // The whole document is counted in this one start although it dies in its third window, so
        // the counts are complete before the first leaf is stored.
        EXPECT_EQ(restarted.staged_texts, clean->leaf_count) << name << " start " << start;
      } else {
        EXPECT_EQ(restarted.staged_texts, 0u) << name << " start " << start << " cut and counted the document again";
      }
      stored_leaves.push_back(stored(doc).vector_rows.size());
    }
    ASSERT_TRUE(finished) << name;
    // The fresh write dropped the vectors stored before it, by design.
    for (std::size_t at = fresh_write_stopped_in_its_cut ? 2 : 1; at < stored_leaves.size(); ++at) {
      EXPECT_GT(stored_leaves[at], stored_leaves[at - 1]) << name << " start " << at;
    }
    const auto resumed_stored = stored(doc);
    EXPECT_EQ(resumed_stored.metadata_rows, clean_stored.metadata_rows) << name;
    EXPECT_EQ(resumed_stored.full_text, clean_stored.full_text) << name;
    EXPECT_TRUE(leaves() == clean_leaves) << name;
    EXPECT_EQ(bm25_bytes(), clean_bm25) << name;
    EXPECT_FALSE(bm25->noted_cut(doc.doc_id).value()) << name << ": the finished write leaves no note";
  }
}

// An import stopped (or killed) while it counts a long text's leaves, before
// any of them is stored: the next start counts only the leaves after those
// the stopped one staged, and the stores end as one uninterrupted write
// leaves them. A start of the file changed in between counts it all again.
TEST_F(WriterFixture, AnImportStoppedWhileItCountsCountsOnlyTheRestAtTheNextStart) {
  const std::string csv = unique_word_csv(std::size_t{1} << 18);
  window = 32;
  // A small staging batch, so the counting of this text takes many steps and a stop can fall
  // between two of them.
  staged = 64;
  const auto doc = document("words", "words.csv");
  auto leaves = [&] {
    std::map<std::string, std::tuple<std::string, std::vector<float>, SparseVector>> by_id;
    for (const auto& row : stored(doc).vector_rows) by_id[row.chunk_id] = {row.text, row.dense_vector, row.sparse_vector};
    return by_id;
  };
  open_library(dir.path() / "clean");
  auto clean = write(doc, csv);
  ASSERT_TRUE(clean.ok()) << clean.error().display();
  // Far above the two batches after which the first write is stopped, so there are surely leaves
  // left to count.
  ASSERT_GT(clean->leaf_count, 3 * std::size_t{256});
  const auto clean_stored = stored(doc);
  const auto clean_leaves = leaves();
  const auto clean_bm25 = bm25_bytes();

  for (const bool changed : {false, true}) {
    const auto folder = dir.path() / (changed ? "changed" : "same");
    open_library(folder);
    FaultyBm25 first(*bm25);
    // Asks for the stop once 128 leaf texts have been staged. The write may stage a little more
    // before it looks, so the test goes on with the number it really reached.
    stop = [&] { return first.staged_texts >= 2 * staged; };
    // One more line at the end changes the file while leaving its beginning alike, so the later
    // start can't take the staged leaves for its own just because the first ones match.
    auto stopped = write(doc, changed ? csv + "qzzzz\n" : csv, &first);
    stop = nullptr;
    ASSERT_FALSE(stopped.ok());
    ASSERT_EQ(stopped.error().message, kIndexWriteStopped);
    ASSERT_GT(first.staged_texts, 0u);
    ASSERT_LT(first.staged_texts, clean->leaf_count);
    // The stop fell in the counting, before the commit, so no vector row may exist yet. What the
    // next start saves is counting work alone.
    EXPECT_TRUE(stored(doc).vector_rows.empty());

    open_library(folder);
    FaultyBm25 restarted(*bm25);
    resumes = true;
    auto resumed = write(doc, csv, &restarted);
    resumes = false;
    ASSERT_TRUE(resumed.ok()) << resumed.error().display();
    // For the same file the two starts together stage each leaf once: with 1000 leaves and 128
    // staged before the stop, the resume stages 872. After a change it stages all 1000.
    EXPECT_EQ(restarted.staged_texts, changed ? clean->leaf_count : clean->leaf_count - first.staged_texts);
    const auto resumed_stored = stored(doc);
    EXPECT_EQ(resumed_stored.metadata_rows, clean_stored.metadata_rows) << changed;
    EXPECT_EQ(resumed_stored.full_text, clean_stored.full_text) << changed;
    EXPECT_TRUE(leaves() == clean_leaves) << changed;
    EXPECT_EQ(bm25_bytes(), clean_bm25) << changed;
  }
}

// A resume whose text cuts into other leaves than the interrupted write
// stored (the file or the chunking changed in between): none of the rows
// that write left stays beside the new ones.
TEST_F(WriterFixture, AResumeOverOtherLeavesLeavesNoEarlierRowBehind) {
  // Two texts of the same shape that differ in one verb per entry. Their leaves hold different
  // text, so rows of the interrupted version are easy to tell from the new ones.
  auto ledger = [](const std::string& verb) {
    std::string text = "# Ledger\n\n";
    for (int i = 0; i < 60; ++i) {
      text += "Entry " + std::to_string(i) + " " + verb + " a payment of " + std::to_string(i * 37 % 101) +
              " euros to supplier " + std::to_string(i * 7919 % 211) + ".\n\n";
    }
    return text;
  };
  window = 3;
  const auto doc = document("ledger", "ledger.md");
  auto rows = [&] {
    std::vector<std::string> texts;
    for (const auto& row : stored(doc).vector_rows) texts.push_back(row.chunk_id + "|" + row.text);
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  open_library(dir.path() / "clean");
  ASSERT_TRUE(write(doc, ledger("records")).ok());
  const auto clean_rows = rows();

  open_library(dir.path() / "resumed");
  const int calls_before = embedder.calls;
  stop = [&] { return embedder.calls - calls_before >= 2; };
  ASSERT_FALSE(write(doc, ledger("books")).ok());
  stop = nullptr;
  // Makes sure that rows of the other text are really there. Without them the comparison at the
  // end would prove nothing about their removal.
  ASSERT_EQ(stored(doc).vector_rows.size(), 2 * window);
  resumes = true;
  auto resumed = write(doc, ledger("records"));
  resumes = false;
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_EQ(rows(), clean_rows);
}

// A report with headings (quotes, non-ASCII letters, and a line break in
// its chapter titles' locators), a paragraph per entry.
std::string report_docx(const std::string& verb) {
  std::string body;
  // Six chapters of three sections with twelve entries each make 216 entries. Outline level 0
  // marks a chapter title and level 1 a section title. The quotes are written as entities because
  // the body goes into the XML as it is.
  for (int chapter = 0; chapter < 6; ++chapter) {
    body += "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Chapter " + std::to_string(chapter) +
            " &quot;Ledger&quot; 账目</w:t></w:r></w:p>";
    for (int section = 0; section < 3; ++section) {
      body += "<w:p><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr><w:r><w:t>Section " + std::to_string(section) +
              "</w:t><w:br/><w:t>of chapter " + std::to_string(chapter) + "</w:t></w:r></w:p>";
      for (int entry = 0; entry < 12; ++entry) {
        // Unique for each entry: section * 12 + entry reaches 35 at most, well under the 100
        // between chapters. Chapter 2, section 1, entry 5 gives 217.
        const int i = chapter * 100 + section * 12 + entry;
        body += "<w:p><w:r><w:t>Entry " + std::to_string(i) + " " + verb + " a payment of " +
                std::to_string(i * 37 % 101) + " euros to supplier " + std::to_string(i * 7919 % 211) +
                ", approved after the monthly review of the harbour office.</w:t></w:r></w:p>";
      }
    }
  }
  return docx_with_body(body);
}

// Rows in the document's own tables for a kept conversion.
std::size_t kept_conversion_rows(const std::filesystem::path& rag_db) {
  // A second, read-only connection beside the open store, so the count is taken from the database
  // itself and can't change what the test is about to check.
  auto db = sqlite::Connection::open(rag_db, sqlite::OpenMode::ReadOnly).value();
  auto stmt = db.prepare("SELECT (SELECT count(*) FROM document_conversions) + (SELECT count(*) FROM "
                         "document_conversion_pieces)")
                  .value();
  return stmt.step().value() ? static_cast<std::size_t>(stmt.column_int64(0)) : 0;
}

// A converted file's write cut off after its first windows (stopped, or
// the process killed while it embeds): the next start of the same file
// reads the conversion back beside the stored text instead of converting
// again, and the stores end as one uninterrupted write leaves them, to the
// chunk rows' locators. A file changed in between, or a write that is no
// resume, converts again. Nothing of the conversion stays once the write
// has ended.
TEST_F(WriterFixture, AResumeOfAConvertedFileDoesNotConvertItAgainAndEndsAsAnUninterruptedWrite) {
  auto counting = std::make_unique<CountingConverter>();
  // Taken before the converter moves into the fixture. Moving the unique_ptr doesn't move the
  // object, so the reference stays good while the fixture owns it.
  CountingConverter& converter_calls = *counting;
  converter = std::move(counting);
  window = 8;
  const std::string docx = report_docx("records");
  const auto doc = document("report", "report.docx");
  auto chunk_rows = [&] {
    std::vector<std::string> rows;
    const auto stored_rows = rag->fetch_parent_chunks_by_doc_id(doc.doc_id).value();
    for (const auto& row : stored_rows) {
      // Level, parent, text and locator go into one line per chunk, so a heading path or line
      // break lost on the way through the stored conversion shows as a difference. Chunks without
      // a source get "-".
      rows.push_back(row.chunk_id + "|" + std::to_string(row.chunk_level) + "|" + row.parent_chunk_id.value_or("") +
                     "|" + row.text + "|" +
                     (row.source_reference ? row.source_reference->locator.serialize() : std::string("-")));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  auto leaves = [&] {
    std::map<std::string, std::tuple<std::string, std::vector<float>, SparseVector>> by_id;
    for (const auto& row : stored(doc).vector_rows) by_id[row.chunk_id] = {row.text, row.dense_vector, row.sparse_vector};
    return by_id;
  };
  open_library(dir.path() / "clean");
  auto clean = write(doc, docx);
  ASSERT_TRUE(clean.ok()) << clean.error().display();
  ASSERT_EQ(converter_calls.conversions, 1);
  ASSERT_GT(clean->leaf_count, 6 * window);
  const auto clean_rows = chunk_rows();
  const auto clean_leaves = leaves();
  const auto clean_bm25 = bm25_bytes();
  const auto clean_text = stored(doc).full_text;
  // Checks that the locators being compared hold headings at all; otherwise equal rows would say
  // little about how well they survived.
  ASSERT_NE(clean_rows.front().find("heading_path"), std::string::npos) << clean_rows.front();
  EXPECT_EQ(kept_conversion_rows(dir.path() / "clean" / "rag.db"), 0u);

  enum class Cut { Stopped, Killed };
  struct Case {
    const char* name;
    Cut cut;
    std::string interrupted_file;  // what the interrupted write was given
    bool resumes;
    // Zero needs both the same file and a write that resumes. If either is missing, the file has
    // to be converted once more.
    int conversions;  // by the second write
  };
  const std::vector<Case> cases = {
      {"stopped, same file", Cut::Stopped, docx, true, 0},
      {"killed, same file", Cut::Killed, docx, true, 0},
      {"killed, file changed since", Cut::Killed, report_docx("books"), true, 1},
      {"stopped, written again afresh", Cut::Stopped, docx, false, 1},
  };
  int folder = 0;
  for (const auto& c : cases) {
    const auto library = dir.path() / ("case" + std::to_string(folder++));
    open_library(library);
    if (c.cut == Cut::Killed) {
      TextEmbedder dying;
      dying.die_on_call = 3;
      EXPECT_ANY_THROW((void)write(doc, c.interrupted_file, nullptr, nullptr, &dying)) << c.name;
    } else {
      const int calls_before = embedder.calls;
      stop = [&] { return embedder.calls - calls_before >= 2; };
      auto stopped = write(doc, c.interrupted_file);
      stop = nullptr;
      ASSERT_FALSE(stopped.ok()) << c.name;
      ASSERT_EQ(stopped.error().message, kIndexWriteStopped) << c.name;
    }
    ASSERT_GT(stored(doc).vector_rows.size(), 0u) << c.name;
    // Without this, a second write that converted nothing could be put down to something other
    // than the kept conversion, and the zero at the end would hold trivially.
    EXPECT_GT(kept_conversion_rows(library / "rag.db"), 0u) << c.name << ": the interrupted write kept its conversion";

    open_library(library);
    // One converter serves all the cases, so the count is compared with its value before this
    // write.
    const int conversions_before = converter_calls.conversions;
    resumes = c.resumes;
    auto resumed = write(doc, docx);
    resumes = false;
    ASSERT_TRUE(resumed.ok()) << c.name << ": " << resumed.error().display();
    EXPECT_EQ(converter_calls.conversions - conversions_before, c.conversions) << c.name;
    // Parser and language must match the clean write even where the converter was not asked, so a
    // resume can't leave them blank or settle on others.
    EXPECT_EQ(resumed->parser, clean->parser) << c.name;
    EXPECT_EQ(resumed->language, clean->language) << c.name;
    EXPECT_EQ(chunk_rows(), clean_rows) << c.name;
    EXPECT_EQ(stored(doc).full_text, clean_text) << c.name;
    EXPECT_EQ(rag->fetch_locator_kind(doc.doc_id).value(), LocatorKind::Docx) << c.name;
    EXPECT_TRUE(leaves() == clean_leaves) << c.name;
    EXPECT_EQ(bm25_bytes(), clean_bm25) << c.name;
    EXPECT_EQ(kept_conversion_rows(library / "rag.db"), 0u) << c.name << ": the ended write kept its conversion";
  }
}

// A stop that comes while the file converts ends the conversion where it
// reads and the write as stopped, keeping no conversion. The run is not one
// the program ended during: the note of an earlier run that did (a crash)
// keeps its count through any number of stops, and the next write converts
// the file instead of refusing it.
TEST_F(WriterFixture, AStopDuringTheConversionEndsItAndIsNotCountedAsARunThatEndedTheProgram) {
  auto reading = std::make_unique<ReadsUntilStopped>();
  ReadsUntilStopped& converter_calls = *reading;
  converter = std::move(reading);
  const std::string docx = minimal_docx({"The tide tables of the north harbour.", "Gauges are read at dawn."});
  const auto doc = document("tides", "tides.docx");
  // Plants the note that one earlier run would have left by ending the program during the
  // conversion, so that a stopped run which was counted would show as 2.
  ASSERT_TRUE(rag->keep_conversion(doc.doc_id, kConversionInFlightKey, conversion_runs_note(1)).ok());
  resumes = true;
  for (int run = 0; run < 3; ++run) {
    const auto began = std::chrono::steady_clock::now();
    // Says no for the first 50 ms, which gives the write time to enter the converter, and yes from
    // then on. The converter would otherwise read for 60 seconds, so it is the stop that ends it.
    stop = [began] { return std::chrono::steady_clock::now() - began > 50ms; };
    auto stopped = write(doc, docx);
    ASSERT_FALSE(stopped.ok()) << run;
    EXPECT_EQ(stopped.error().message, kIndexWriteStopped) << run;
    // A stop says nothing about the file, so the failure mustn't be marked permanent; the same
    // write may be run again.
    EXPECT_FALSE(stopped.error().permanent) << run;
    EXPECT_EQ(converter_calls.stopped, run + 1) << "the conversion did not see the stop";
    const auto note = rag->kept_conversion(doc.doc_id, kConversionInFlightKey).value();
    ASSERT_TRUE(note) << run;
    EXPECT_EQ(conversion_runs_in_note(*note), 1u) << run << ": a stopped run was counted";
    EXPECT_EQ(stored(doc).metadata_rows, 0u) << run;
  }
  stop = nullptr;
  // The last write reads no longer than the real converter does. It still counts as a resume and
  // still finds the note of one run, which must not keep it from converting.
  converter_calls.reads_until_stopped = false;
  auto written = write(doc, docx);
  ASSERT_TRUE(written.ok()) << written.error().display();
  EXPECT_GT(written->leaf_count, 0u);
  // Once a conversion has come through, the note of the crashed run is gone, so it can't count
  // against a later write of this document.
  EXPECT_FALSE(rag->kept_conversion(doc.doc_id, kConversionInFlightKey).value());
}

// A conversion that outlasts its time budget refuses the file, with the
// budget in its reason, however the converter would have answered; the
// write stores nothing and keeps nothing for a resume.
TEST_F(WriterFixture, AConversionPastItsTimeBudgetRefusesTheFileWithTheBudgetInItsReason) {
  converter = std::make_unique<ReadsUntilStopped>();
  // A floor of 1 second and a step of 0, so the file's size adds nothing. The converter would read
  // for 60 seconds, far past that.
  conversion_budget = ConversionTimeBudget{1s, 0s};
  const auto doc = document("slow", "slow.docx");
  const auto began = std::chrono::steady_clock::now();
  auto refused = write(doc, minimal_docx({"A file the converter reads for ever."}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(refused.ok());
  // Unlike a stop, running out of time is held against the file: the failure is permanent.
  EXPECT_TRUE(refused.error().permanent);
  EXPECT_EQ(refused.error().reason, "转换此文件超过 1 秒的时间上限，已停止导入");
  EXPECT_GE(took, 1s);
  EXPECT_EQ(stored(doc).metadata_rows, 0u);
  EXPECT_FALSE(stored(doc).full_text);
  EXPECT_EQ(kept_conversion_rows(dir.path() / "rag.db"), 0u);
}

// A conversion that takes longer than a small file's budget but less than
// a larger file's is accepted for the larger file and refused for the
// small one, with the budget its size gave in the reason.
TEST_F(WriterFixture, TheSameConversionTimeIsWithinTheBudgetOfALargerFileAndPastASmallerOnes) {
  auto reading = std::make_unique<ReadsUntilStopped>();
  reading->reads_for = 3s;
  converter = std::move(reading);
  // No floor and 2 seconds per MiB begun: the small file gets 2 seconds, and the large one,
  // between 1 and 2 MiB, gets 4. The 3 seconds the converter reads lie between the two.
  conversion_budget = ConversionTimeBudget{0s, 2s};
  // Bytes that do not compress, so the package passes 1 MiB.
  std::string noise(std::size_t{5} << 18, '\0');
  std::uint32_t state = 7;
  for (char& byte : noise) {
    // Unsigned arithmetic wraps by definition, so the bytes are the same in every run. The top
    // eight bits are taken, as the low bits of such a generator repeat in short cycles.
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  ZipWriter zip;
  auto small = docx_with_body("<w:p><w:r><w:t>Harbour gauges.</w:t></w:r></w:p>");
  auto opened = ZipReader::open(small);
  ASSERT_TRUE(opened.ok());
  // The entries of the small package are copied over and one large entry is added that the
  // document text doesn't mention. Both files so hold the same text and differ in size alone.
  for (std::size_t i = 0; i < opened->entry_count(); ++i) {
    ASSERT_TRUE(zip.add_entry(opened->entry(i).name, opened->read_entry(i, 1u << 20).value()));
  }
  ASSERT_TRUE(zip.add_entry("word/media/scan.bin", noise));
  const std::string large = std::move(zip.finish()).value();
  // The budget depends on these bounds: at 1 MiB or less the file would get 2 seconds and be
  // refused, and past 2 MiB it would get more than the 4 meant here.
  ASSERT_GT(large.size(), std::size_t{1} << 20);
  ASSERT_LT(large.size(), std::size_t{2} << 20);

  auto accepted = write(document("large", "large.docx"), large);
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
  EXPECT_GT(accepted->leaf_count, 0u);
  auto refused = write(document("small", "small.docx"), small);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().permanent);
  EXPECT_EQ(refused.error().reason, "转换此文件超过 2 秒的时间上限，已停止导入");
}

// The budget grows with the file: a floor for any file and a step for
// every MiB begun.
TEST(WriterRecords, ConversionBudgetGrowsWithEveryMibOfTheFile) {
  const ConversionTimeBudget budget{10s, 2s};
  // No byte means no MiB begun, so the floor stands alone. One byte begins the first MiB (10 + 2),
  // exactly 1 MiB is still the first, and one byte more begins the second (10 + 4). At 200 MiB it
  // is 10 + 400.
  EXPECT_EQ(budget.for_bytes(0), 10s);
  EXPECT_EQ(budget.for_bytes(1), 12s);
  EXPECT_EQ(budget.for_bytes(std::size_t{1} << 20), 12s);
  EXPECT_EQ(budget.for_bytes((std::size_t{1} << 20) + 1), 14s);
  EXPECT_EQ(budget.for_bytes(std::size_t{200} << 20), 410s);
}

// A large text's resumed write, as the program's stores take it: the
// write-ahead log of rag.db, looked at after every stored window, never
// passes the checkpoint bound by more than the document's text (written
// in one transaction with its first rows) and a window.
TEST_F(WriterFixture, TheWriteAheadLogStaysBoundedThroughAnInterruptedWriteAndItsResume) {
  constexpr std::uint64_t kCheckpointBytes = std::uint64_t{1} << 20;
  const auto folder = dir.path() / "bounded";
  std::filesystem::create_directories(folder);
  // Opened by hand and not through open_library, because the checkpoint bound has to be in the
  // options when the store connects.
  RagStoreOptions options{folder / "rag.db"};
  options.wal_checkpoint_bytes = kCheckpointBytes;
  rag = RagSqliteStore::connect(options).value();
  bm25 = Bm25Store::open(folder / "bm25.kv", 30s).value();
  vectors = KnowledgeVectorStore::connect(folder / "vectors", kVectorTableName, kDimension, 60).value();

  std::string csv = "id,region,note\n";
  for (int row = 0; csv.size() < (std::size_t{3} << 19); ++row) {
    csv += std::to_string(row) + ",north-" + std::to_string(row % 97) +
           ",tide gauge reading taken at dawn by the harbour office of quay " + std::to_string(row % 389) + "\n";
  }
  // Added up, the bound is 1 MiB for the checkpoint, about 1.5 MiB for the text and 1 MiB for a
  // window's rows. A log that grew with the number of windows would pass it.
  const std::uint64_t bound = kCheckpointBytes + csv.size() + (std::uint64_t{1} << 20);
  const auto wal = folder / "rag.db-wal";
  std::uint64_t largest = 0;
  auto look = [&] {
    std::error_code missing;
    largest = std::max<std::uint64_t>(largest, std::filesystem::file_size(wal, missing));
  };
  const auto doc = document("gauges", "gauges.csv");
  // Builds its own context with the default window size and looks at the log at each progress
  // report, so the peak is caught during the write and not just at its end.
  auto write_with = [&](bool resumes_interrupted, std::function<bool()> stop_when) {
    IndexWriterContext context{cloud,
                                     *converter,
                                     ingest,
                                     ideablock,
                                     embedder,
                                     *bm25,
                                     *rag,
                                     *rag,
                                     *vectors,
                                     nullptr,
                                     kWriteWindowLeaves,
                                     std::move(stop_when),
                                     [&](const WriteProgress&) { look(); },
                                     kEmbedCallLeaves,
                                     resumes_interrupted};
    return testing::run_to_end(write_document_index(context, FileBytes(std::string(csv)), doc));
  };
  // Stops the first write after twelve windows, with enough of them left for the resume to go
  // through many checkpoints as well.
  const int calls_before = embedder.calls;
  auto first = write_with(false, [&] { return embedder.calls - calls_before >= 12; });
  ASSERT_FALSE(first.ok());
  auto resumed = write_with(true, nullptr);
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  look();
  EXPECT_GT(resumed->leaf_count, 10 * kWriteWindowLeaves);
  // Shows that the log was really seen with something in it; without that, the upper bound could
  // hold for a file that was never measured.
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, bound) << "rag.db-wal grew to " << largest << " bytes";
}

TEST_F(WriterFixture, ARefusedConsentStopsBeforeParsingOrSending) {
  FakeProviderServer chat;
  // The gate is asked and answers with a dismissal, so the client exists but may not send anything
  // to this server.
  const auto llm = chat_client(chat, std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Dismissed}));
  const auto doc = document("doc-c", "consent.md");
  auto result = write(doc, kMarkdown, nullptr, nullptr, nullptr, &llm);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, kProviderConsentRequired);
  EXPECT_NE(result.error().message.find("dismissed"), std::string::npos) << result.error().message;
  // An empty request list shows that no part of the document left the process, and the two checks
  // below that nothing was embedded or stored either.
  EXPECT_TRUE(chat.requests().empty());
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_EQ(stored(doc).metadata_rows, 0u);
}

// A long document is embedded and appended a window of leaves at a time,
// with the same rows and statistics as one whole write; a window that fails
// to append takes the windows already written with it.
TEST_F(WriterFixture, LeavesAreEmbeddedAndWrittenInWindows) {
  std::string long_text = "# Ledger\n\n";
  for (int i = 0; i < 40; ++i) {
    long_text += "Entry " + std::to_string(i) + " records a payment of " + std::to_string(i * 37 % 101) +
                 " euros to supplier " + std::to_string(i * 7919 % 211) +
                 ", approved by the finance office after the monthly review of open invoices.\n\n";
  }
  const auto whole_doc = document("whole", "whole.md");
  auto whole = write(whole_doc, long_text);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  // The first write runs with the default window. Its calls are set aside here, so that the second
  // write's can be counted on their own.
  const int whole_calls = embedder.calls;

  window = 3;
  const auto windowed_doc = document("windowed", "windowed.md");
  auto windowed = write(windowed_doc, long_text);
  ASSERT_TRUE(windowed.ok()) << windowed.error().display();
  ASSERT_GT(windowed->leaf_count, 3 * window);
  // One call per window, rounded up: 40 leaves in windows of 3 make (40 + 2) / 3 = 14 calls, the
  // last of them for a single leaf.
  EXPECT_EQ(embedder.calls - whole_calls, static_cast<int>((windowed->leaf_count + window - 1) / window));
  // Texts without ids, because the two documents' ids start with different document names and
  // would not match.
  auto texts = [&](const IngestDocument& doc) {
    std::vector<std::string> out;
    for (const auto& row : stored(doc).vector_rows) out.push_back(row.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(texts(windowed_doc), texts(whole_doc));
  EXPECT_EQ(stored(windowed_doc).metadata_rows, stored(whole_doc).metadata_rows);
  EXPECT_EQ(stored(windowed_doc).full_text, stored(whole_doc).full_text);
  EXPECT_EQ(stored(windowed_doc).bm25_units, windowed->leaf_count);

  const std::string statistics_before = bm25_bytes();
  FaultyVectors rows(*vectors);
  // Two windows are stored whole and the third leaves its first row before it fails, so the
  // rollback has seven rows to remove and not just those of the failing window.
  rows.fail_on_insert = 3;
  const auto failed_doc = document("failed", "failed.md");
  auto failed = write(failed_doc, long_text, nullptr, &rows);
  ASSERT_FALSE(failed.ok());
  // The write gave up at the failure: it neither tried the window again nor went on to the next.
  EXPECT_EQ(rows.inserts, 3);
  const auto after = stored(failed_doc);
  EXPECT_TRUE(after.vector_rows.empty());
  EXPECT_EQ(after.metadata_rows, 0u);
  EXPECT_EQ(bm25_bytes(), statistics_before);
}

TEST_F(WriterFixture, AnUnparsableFileWritesNothing) {
  const auto doc = document("doc-bad", "broken.docx");
  // The name promises a DOCX, but the bytes aren't a zip package, so the write ends in the
  // conversion, before any store or the embedder is reached.
  auto result = write(doc, "this is not a zip package");
  ASSERT_FALSE(result.ok());
  // The same bytes would fail the same way: the failure is marked for the
  // worker not to run it again.
  EXPECT_TRUE(result.error().permanent);
  EXPECT_EQ(embedder.calls, 0);
  EXPECT_EQ(stored(doc).metadata_rows, 0u);
  EXPECT_EQ(bm25->load_state().value()->total_docs, 0u);
}

TEST(WriterRecords, LeafSizeLimitIsCheckedInBytes) {
  struct Case {
    std::size_t bytes;
    bool passes;
  };
  // The limit itself still passes and one byte more doesn't. The text is made of one-byte
  // characters, so its length here is its size in bytes.
  for (const auto& c : std::vector<Case>{{0, true}, {4096, true}, {4097, false}}) {
    ChunkRecord leaf;
    leaf.chunk_id = "l3-0-abcdefabcdef";
    leaf.text = std::string(c.bytes, 'x');
    leaf.level = 3;
    // The leaf stands second, behind a default record, so the check has to go through the list and
    // not just look at the first entry.
    auto checked = check_leaf_text_limits({ChunkRecord{}, leaf});
    EXPECT_EQ(checked.ok(), c.passes) << c.bytes;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().code, "153001");
      EXPECT_EQ(checked.error().message,
                "L3 chunk text exceeds vector store limit before embedding: chunk_id=l3-0-abcdefabcdef, "
                "bytes=4097, max_bytes=4096");
    }
  }
  EXPECT_TRUE(check_leaf_text_limits({}).ok());
}

TEST(WriterRecords, MetadataRowsCarryPrefixedIdsAndMergedTags) {
  IngestDocument doc;
  doc.doc_id = "d1";
  doc.filename = "a.md";
  doc.tags = {"a", "b"};
  doc.is_public = true;
  ChunkRecord chunk;
  chunk.chunk_id = "l3-2-0123456789ab";
  chunk.parent_chunk_id = "l2-1-ba9876543210";
  chunk.text = "text";
  chunk.tags = {"b", "c"};
  chunk.level = 3;
  const auto row = build_stored_chunk_record(chunk, doc);
  // The document id and a colon go in front of the chunk's own id and of its parent's alike, so
  // the link between the two rows still holds after the prefixing.
  EXPECT_EQ(row.chunk_id, "d1:l3-2-0123456789ab");
  EXPECT_EQ(row.parent_chunk_id, "d1:l2-1-ba9876543210");
  // The document's tags come first, then those of the chunk that aren't there yet: {a, b} and {b,
  // c} give {a, b, c}.
  EXPECT_EQ(row.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(row.chunk_level, 3);
  EXPECT_TRUE(row.is_public);
  // A chunk without a parent must stay without one. Prefixing a missing id would give "d1:", a
  // link to a row that doesn't exist.
  chunk.parent_chunk_id.reset();
  EXPECT_FALSE(build_stored_chunk_record(chunk, doc).parent_chunk_id.has_value());
}

TEST(WriterRecords, TagMergeKeepsFirstOccurrencesUpToThirtyTwo) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("t" + std::to_string(i));
  struct Case {
    std::vector<std::string> a, b, merged;
  };
  // The order of first appearance is kept, and case matters, so "Tag" and "tag" both stay. With
  // forty tags in the first list, t0 to t31 fill the limit, and "late" from the second list finds
  // no room.
  const std::vector<Case> cases = {
      {{"x", "y"}, {"y", "z"}, {"x", "y", "z"}},
      {{"Tag"}, {"tag", "Tag"}, {"Tag", "tag"}},
      {forty, {"late"}, std::vector<std::string>(forty.begin(), forty.begin() + 32)},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_unique_tags(c.a, c.b), c.merged);
}

TEST(WriterRecords, LocatorKindIsSharedOrUnavailable) {
  const auto lines = text_line_segments("a\nb");
  const auto rows = csv_row_segments("a,b\nc,d\n");
  // Line segments with one CSV row segment added: two kinds in one document. No single kind
  // describes it, so the answer is Unavailable, the same as for a document with no segments.
  auto mixed = lines;
  mixed.push_back(rows.front());
  EXPECT_EQ(document_locator_kind(lines), LocatorKind::TextLines);
  EXPECT_EQ(document_locator_kind(rows), LocatorKind::CsvRows);
  EXPECT_EQ(document_locator_kind(pdf_page_segments({"p1", "p2"})), LocatorKind::PdfPages);
  EXPECT_EQ(document_locator_kind(mixed), LocatorKind::Unavailable);
  EXPECT_EQ(document_locator_kind({}), LocatorKind::Unavailable);
}

}  // namespace
}  // namespace ombrix::knowledge
