// What a start shows of the imports the last run left unfinished, before any
// engine is built: read from the stores as the last run left them, for the
// unfinished documents only, and given up once an engine is published.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "knowledge/index/bm25_store.h"
#include "knowledge/index/bm25_terms.h"
#include "knowledge/runtime/runtime_ports.h"
#include "knowledge/runtime/tests/runtime_fakes.h"
#include "knowledge/runtime/tests/runtime_test_support.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"
#include "test_support/io_runner.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;
namespace fs = std::filesystem;

// The vector table is opened with this dimension and leave_stores fills a leaf's dense_vector to
// the same length, so the two stay in step.
constexpr std::size_t kDimension = 4;

using Shown = std::optional<ombrix::KnowledgeDocumentEntry::Progress>;

// written/total/resumed, or "none".
std::string text_of(const Shown& shown) {
  // Flattening the counters into one string lets a single EXPECT_EQ compare all three and absence
  // as well, and a mismatch prints readably. 5 written, 9 in total and 5 resumed gives "5/9/5".
  if (!shown) return "none";
  return std::to_string(shown->leaves_written) + "/" + std::to_string(shown->leaves_total) + "/" +
         std::to_string(shown->leaves_resumed);
}

// Looks up without inserting, so asking for an unknown id leaves the reading as it was and yields
// nullopt, which text_of turns into "none".
Shown in(const InterruptedWrites& read, const std::string& doc_id) {
  const auto found = read.find(doc_id);
  if (found == read.end()) return std::nullopt;
  return found->second;
}

// The stores under `root` as a run that was stopped leaves them: `leaves`
// vector rows of each named document, its row in `status`, and the counts of
// `counted` texts recorded for it (none when 0).
struct StoredDocument {
  std::string doc_id;
  std::string status;
  std::size_t leaves = 0;
  std::size_t counted = 0;
};

// Returns void because gtest's ASSERT macros need it. A failed ASSERT ends this helper but not the
// calling test, which then goes on with half-filled stores. The store handles are locals, released
// on return before the caller reads the files.
void leave_stores(const fs::path& root, const std::vector<StoredDocument>& documents) {
  const auto layout = RagStorageLayout::under(root);
  fs::create_directories(root);
  RagStoreOptions options;
  options.path = layout.rag_db;
  auto rows = RagSqliteStore::connect(options).value();
  auto vectors = KnowledgeVectorStore::connect(layout.vector_dir, kVectorTableName, kDimension, 60).value();
  auto statistics = Bm25Store::open(layout.sparse_index, std::chrono::seconds(0)).value();
  for (const auto& document : documents) {
    DocumentMetaRecord record;
    record.doc_id = document.doc_id;
    record.filename = document.doc_id + ".csv";
    record.status = "processing";
    record.metadata = {{"org_id", "local"}, {"user_id", "local"}, {"platform", "knowledge"}};
    ASSERT_TRUE(rows->begin_processing(record, "local"));
    // The row already stands at "processing" after begin_processing, so a second write is needed
    // just for documents that ended in another status.
    if (document.status != "processing") {
      ASSERT_TRUE(rows->update_status(document.doc_id, document.status));
    }
    std::vector<VectorRow> leaves;
    for (std::size_t at = 0; at < document.leaves; ++at) {
      VectorRow leaf;
      // Ids count up from 0 within a document: "cut" with 5 leaves gets "cut:3-0" to "cut:3-4".
      leaf.chunk_id = document.doc_id + ":3-" + std::to_string(at);
      leaf.filename = record.filename;
      leaf.text = "row " + std::to_string(at);
      leaf.chunk_level = 3;
      leaf.dense_vector.assign(kDimension, 0.5f);
      leaf.platform = "knowledge";
      leaf.org_id = leaf.user_id = "local";
      leaves.push_back(std::move(leaf));
    }
    if (!leaves.empty()) {
      ASSERT_TRUE(vectors->insert_rows(leaves));
    }
    // With a count of 0 the statistics store hears nothing about the document, which is what the
    // "uncounted" case relies on. Otherwise one term set is staged per counted text, independent
    // of the number of leaves: "cut" has 9 texts counted but 5 rows stored.
    if (document.counted > 0) {
      std::vector<TermSet> texts;
      for (std::size_t at = 0; at < document.counted; ++at) texts.push_back(bm25_term_set("row " + std::to_string(at)));
      ASSERT_TRUE(statistics->begin_document(document.doc_id, {}));
      ASSERT_TRUE(statistics->stage_texts(document.doc_id, texts));
      ASSERT_TRUE(statistics->commit_staged(document.doc_id));
      ASSERT_TRUE(statistics->finish_document(document.doc_id));
    }
  }
}

struct InterruptedWritesTest : ::testing::Test {
  test_support::IoRunner io{2};
  boost::asio::thread_pool blocking{1};
  TempDir dir;
  fs::path root = dir.path() / "knowledge";
  ModelCatalog catalog = tiny_catalog("https://127.0.0.1:9");
  std::shared_ptr<FakeEngineFactory> engines = std::make_shared<FakeEngineFactory>();
  // The initializer runs make_runtime, which reads io, blocking, root, catalog and engines, so
  // this member must stay declared after them.
  std::shared_ptr<KnowledgeRuntime> runtime = make_runtime();

  std::shared_ptr<KnowledgeRuntime> make_runtime() {
    RuntimeEnvironment environment;
    environment.executor = io.executor();
    environment.blocking = blocking.get_executor();
    environment.catalog = catalog;
    environment.engines = engines;
    // Fixed memory figures (16 GiB and 8 GiB) and an empty environment keep the results
    // independent of the machine running the tests.
    environment.memory = [] { return PhysicalMemory{16ull << 30, 8ull << 30}; };
    environment.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto made = KnowledgeRuntime::create(root, std::move(environment));
    engines->runtime = made.get();
    return made;
  }
  void TearDown() override { run_to_end(io.executor(), runtime->shutdown()); }
};

TEST_F(InterruptedWritesTest, AStartReadsTheLeavesOfTheUnfinishedWritesOnly) {
  // "settled" and "refused" have both rows and counts, so their status alone keeps them out of the
  // reading. "unstarted" has the right status but no stored leaf.
  leave_stores(root, {{"cut", "processing", 5, 9},
                      {"uncounted", "processing", 3, 0},
                      {"unstarted", "processing", 0, 0},
                      {"settled", "active", 7, 7},
                      {"refused", "failed", 2, 4}});
  const InterruptedWrites read = read_interrupted_writes(*runtime);
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(text_of(in(read, "cut")), "5/9/5");
  // Without recorded counts the total is what is stored.
  EXPECT_EQ(text_of(in(read, "uncounted")), "3/3/3");
  for (const char* none : {"unstarted", "settled", "refused"}) EXPECT_EQ(text_of(in(read, none)), "none") << none;
}

TEST_F(InterruptedWritesTest, AFirstStartReadsNothingAndCreatesNoStore) {
  EXPECT_TRUE(read_interrupted_writes(*runtime).empty());
  // Reading must not create the database as a side effect of opening it; the fixture's runtime
  // exists here but nothing has written under its root.
  EXPECT_FALSE(fs::exists(RagStorageLayout::under(root).rag_db));
}

TEST_F(InterruptedWritesTest, TheListingShowsTheReadingUntilAnEngineIsPublished) {
  leave_stores(root, {{"cut", "processing", 5, 9}});
  // The reading is taken once, here, and handed to the port; the port answers from it while the
  // runtime has no engine.
  auto port = runtime_access_port(runtime, io.executor(), nullptr, read_interrupted_writes(*runtime));
  EXPECT_EQ(text_of(port->ingest_progress("cut")), "5/9/5");
  EXPECT_EQ(text_of(port->ingest_progress("other")), "none");

  // Without the model files the initialisation would end with no engine, and the last expectation
  // would not test the switch from the reading to the engine.
  write_model_files(root / "models" / catalog.descriptor(ModelKind::Embedding).folder_name,
                    catalog.descriptor(ModelKind::Embedding));
  run_to_end(io.executor(), runtime->initialize({}, ModelTrigger::None));
  ASSERT_NE(runtime->current_engine(), nullptr);
  // From here only an engine answers (this one is no store-backed engine, so
  // it shows nothing): the stores may change once one runs.
  EXPECT_EQ(text_of(port->ingest_progress("cut")), "none");
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
