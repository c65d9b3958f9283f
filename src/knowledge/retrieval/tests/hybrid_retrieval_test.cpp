// Retrieval over real stores filled through their own operations: ranked
// level-1 texts with excerpts, the dense-only, full-text and failed paths, the scope
// refusal, and hits whose ancestry cannot be walked.

#include "knowledge/retrieval/hybrid_retrieval.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/event_log.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::DocumentTree;
using testing::run_to_end;

// Collects the events emitted while it lives and puts the earlier sink back when destroyed. The
// mutex is needed because retrievals run work on pool threads while the test thread reads. The
// sink captures this, so the object must stay in place; its mutex already rules out copying and
// moving.
struct Events {
  std::mutex mutex;
  std::vector<InternalEvent> seen;
  EventSink previous;
  Events() {
    previous = set_event_sink([this](const InternalEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  }
  ~Events() { set_event_sink(previous); }
  std::vector<InternalEvent> named(std::string_view message) {
    std::lock_guard lock(mutex);
    // Matches are copied out under the lock, so the caller can inspect them without holding it.
    std::vector<InternalEvent> out;
    for (const auto& e : seen) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
};

// A reranker built from default settings, with which retrievals keep their order and report a
// fallback in the trace. It throws on failure because it initialises a fixture member, where a
// gtest assertion could not stop the test.
Reranker unavailable_reranker() {
  auto reranker = Reranker::from_config(RerankConfig{}, inference::LocalRerankRuntime{},
      test_support::provider_transfers());
  if (!reranker) throw std::runtime_error(reranker.error().display());
  return *reranker;
}

// Shared documents that tests pick by index: 0 alpha, 1 beta, 2 gamma. Each has an id, a path and
// a list of parts, and each part is a list of leaf texts. The first parts of alpha and beta have
// two leaves, which gives the merge siblings to work on. Changing a text can change which queries
// match it.
const std::vector<DocumentTree>& library() {
  static const std::vector<DocumentTree> docs = {
      {"alpha", "reports/alpha.txt",
       {{"The quarterly revenue report for 2024 shows strong growth.", "Revenue grew in every region this year."},
        {"Staff holidays are listed in the appendix."}}},
      {"beta", "beta.md", {{"长江是亚洲第一长河，全长约6300公里。", "长江流经上海并注入东海。"}, {"黄河是中国第二长河。"}}},
      {"gamma", "gamma.txt", {{"Error ERR-504 means the upstream gateway timed out."}, {"Restart the proxy to recover."}}},
  };
  return docs;
}

class HybridRetrievalTest : public ::testing::Test {
 protected:
  // Only the tests that need Chinese text add it: the first Chinese text a
  // process indexes loads the word segmenter, which takes seconds in a
  // sanitizer build.
  void SetUp() override {
    stores_ = testing::KnowledgeStores::open(dir_.path());
    stores_.add({library()[0], library()[2]});
    adapter_ = std::make_unique<VectorSearchAdapter>(*stores_.vectors, stores_.embedder);
  }
  void add_chinese() { stores_.add({library()[1]}); }

  // Runs one retrieval to its end with the default configuration and returns its result. Without a
  // search argument it uses the real adapter; a test passes its own backend to script failures.
  // The parent records come from the real store in both cases.
  Result<RetrievalOutcome, RagError> retrieve(RetrievalRequest request, ChunkSearchBackend* search = nullptr) {
    RetrievalHandles handles{search ? *search : *adapter_, *stores_.meta, reranker_, pool_.get_executor()};
    return run_to_end(retrieve_hybrid(std::move(request), RetrievalConfig{}, handles));
  }

  // Members are destroyed in reverse order, so this order matters: the pool stops and joins its
  // threads first, then the adapter and the stores go, and the directory under the stores goes
  // last.
  test_support::TempDir dir_;
  testing::KnowledgeStores stores_;
  std::unique_ptr<VectorSearchAdapter> adapter_;
  Reranker reranker_ = unavailable_reranker();
  boost::asio::thread_pool pool_{2};
};

TEST_F(HybridRetrievalTest, QueriesReturnTheirSectionsWithExcerpts) {
  add_chinese();
  struct Case {
    std::string query;
    std::string doc_id;
    std::string display_name;
  };
  const std::vector<Case> cases = {
      {"quarterly revenue report", "alpha", "alpha.txt"},
      {"长江全长多少公里", "beta", "beta.md"},
      {"ERR-504", "gamma", "gamma.txt"},
  };
  for (const auto& c : cases) {
    auto outcome = retrieve({c.query, 3, std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_FALSE(outcome->hits.empty()) << c.query;
    const auto& best = outcome->hits.front();
    EXPECT_EQ(best.doc_id, c.doc_id) << c.query;
    // The first parent record of a document is its level-1 section. A hit found through a small
    // leaf must carry the text of that whole section, so the expected text is built from the same
    // tree that filled the stores.
    const auto section = testing::parent_records(*std::find_if(
        library().begin(), library().end(), [&](const DocumentTree& d) { return d.doc_id == c.doc_id; }))[0];
    EXPECT_EQ(best.text, section.text) << c.query;
    ASSERT_TRUE(best.source_reference);
    // Only the last path component is shown: reports/alpha.txt becomes alpha.txt.
    EXPECT_EQ(best.source_reference->display_name, c.display_name);
    EXPECT_EQ(best.source_reference->preview, section.text);
    EXPECT_TRUE(best.source_reference->locator_unavailable);
    EXPECT_EQ(outcome->trace.mode, "hybrid");
    // An unusable reranker must not fail the query; the trace says that reranking was skipped and
    // why.
    EXPECT_EQ(outcome->trace.rerank_fallback, true);
    EXPECT_EQ(outcome->trace.rerank_note, "api_unavailable");
    EXPECT_EQ(outcome->trace.hit_count, outcome->hits.size());
  }
}

// A retrieval whose answer a future can hold (it needs a default value).
boost::asio::awaitable<std::optional<Result<RetrievalOutcome, RagError>>> held_retrieval(std::string query,
                                                                                         RetrievalHandles handles) {
  // Named first: g++ 12 destroys a braced temporary inside a co_await twice.
  RetrievalRequest request{std::move(query), 3, std::nullopt};
  // The query and the handles are parameters taken by value, so the coroutine frame keeps its own
  // copies while suspended. The search backend behind the handles is still the fixture's and must
  // outlive the retrieval.
  co_return co_await retrieve_hybrid(std::move(request), RetrievalConfig{}, handles);
}

// The program starts each retrieval on the pool its store calls are given,
// so those calls run in place. Many such retrievals at once on that pool
// answer, each, exactly as the same query answers alone through the hops.
TEST_F(HybridRetrievalTest, RetrievalsSideBySideOnTheirOwnPoolAnswerAsEachAlone) {
  add_chinese();
  const std::vector<std::string> queries = {"quarterly revenue report", "长江全长多少公里", "ERR-504",
                                            "Restart the proxy",        "黄河",             "holidays appendix"};
  // Id, text and score are compared exactly, floats included, so any effect of running side by
  // side on ranking or scoring would show.
  auto hits_of = [](const RetrievalOutcome& outcome) {
    std::vector<std::tuple<std::string, std::string, float>> hits;
    for (const RetrievalHit& hit : outcome.hits) hits.emplace_back(hit.chunk_id, hit.text, hit.score);
    return hits;
  };
  std::vector<std::vector<std::tuple<std::string, std::string, float>>> alone;
  for (const std::string& query : queries) {
    auto outcome = retrieve({query, 3, std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_FALSE(outcome->hits.empty()) << query;
    alone.push_back(hits_of(*outcome));
  }

  boost::asio::thread_pool own{4};
  // The handles name the same pool that co_spawn uses below; that is what makes the store calls
  // run in place. With another executor here the test would take the hopping path again.
  const RetrievalHandles handles{*adapter_, *stores_.meta, reranker_, own.get_executor()};
  using Answer = Result<RetrievalOutcome, RagError>;
  std::vector<std::future<std::optional<Answer>>> answers;
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& query : queries) {
      answers.push_back(boost::asio::co_spawn(own, held_retrieval(query, handles), boost::asio::use_future));
    }
  }
  // Answers were pushed round by round, six queries each, so i % 6 finds the query: answer 13
  // belongs to query 1. Each answer needs two checks, that the optional is filled and that the
  // result is a success.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer && *answer) << queries[i % queries.size()];
    EXPECT_EQ(hits_of(**answer), alone[i % queries.size()]) << queries[i % queries.size()];
  }
}

TEST_F(HybridRetrievalTest, SiblingLeavesMergeIntoTheirPart) {
  add_chinese();
  // Only the two leaves with this word reach the merge, hence an input count of 2; the leaf about
  // the other river is gone by then. The part is then the only hit under its section, so merging
  // stops at level 2.
  auto outcome = retrieve({"长江", 5, std::nullopt});
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Both leaves of the first part hold the word: they come back as the part.
  EXPECT_EQ(outcome->trace.merge_input_count, 2u);
  EXPECT_EQ(outcome->trace.merge_output_count, 1u);
  EXPECT_EQ(outcome->trace.auto_merged, true);
  ASSERT_EQ(outcome->hits.size(), 1u);
  EXPECT_EQ(outcome->hits[0].chunk_id, "beta:s0-p0");
  EXPECT_EQ(outcome->hits[0].chunk_level, 2);
}

TEST_F(HybridRetrievalTest, AnOrphanRowIsLeftOutInsteadOfFailingTheQuery) {
  Events events;
  // The row goes straight into the vector store, with no parent records written for it. Its text
  // holds the query word and its vector comes from the same embedder, so the search can find it.
  // It must fall out later, when its ancestry is resolved, and leave one event naming it.
  VectorRow ghost;
  ghost.chunk_id = "ghost:s0-p0-l0";
  ghost.filename = "ghost.txt";
  ghost.text = "Revenue figures of a document whose parent chunks are gone.";
  ghost.chunk_level = 3;
  ghost.parent_chunk_id = "ghost:s0-p0";
  ghost.dense_vector = stores_.embedder.vector_of(ghost.text);
  ASSERT_TRUE(stores_.vectors->insert_rows({ghost}));

  auto outcome = retrieve({"revenue", 5, std::nullopt});
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_FALSE(outcome->hits.empty());
  for (const auto& hit : outcome->hits) EXPECT_NE(hit.chunk_id, ghost.chunk_id);
  EXPECT_EQ(outcome->hits.front().doc_id, "alpha");
  const auto dropped = events.named("retrieval hit dropped: source ancestry unavailable");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields.at(0).value, ghost.chunk_id);
}

// Search backend whose answers and failures a test sets in advance. All three modes return the
// same hits, so a test tells them apart by the calls log and the trace. An unset failure means
// that mode succeeds. The failure kind matters for the hybrid search: Storage leads to the dense
// fallback, Embedding to the full-text one.
class ScriptedSearch final : public ChunkSearchBackend {
 public:
  std::optional<std::string> hybrid_failure;
  TableStoreError::Kind hybrid_failure_kind = TableStoreError::Kind::Storage;
  std::optional<std::string> dense_failure;
  std::optional<std::string> full_text_failure;
  std::vector<RetrievalHit> hits;
  std::vector<std::pair<std::string, std::size_t>> calls;  // which search and its k

  Result<StoreSearchOutcome, TableStoreError> search(const SearchMode& mode, std::string_view, const ScopeFilter&,
                                                     std::size_t k) override {
    // Modes are told apart by address, so the retrieval must pass the shared mode objects
    // themselves; a copy would count as full text.
    if (&mode == &kHybridSearch) {
      // Recorded before the failure check, so failed searches appear in the log as well.
      calls.emplace_back("hybrid", k);
      if (hybrid_failure) return store_err(hybrid_failure_kind, *hybrid_failure);
      return StoreSearchOutcome{hits, 7, 4, false, false};
    }
    if (&mode == &kDenseFallback) {
      calls.emplace_back("dense", k);
      if (dense_failure) return store_err(TableStoreError::Kind::Storage, *dense_failure);
      // The counts differ from the 7 and 4 of the hybrid answer, so a trace showing 3 proves that
      // it came from this search.
      return StoreSearchOutcome{hits, 3, 2, false, false};
    }
    calls.emplace_back("full_text", k);
    if (full_text_failure) return store_err(TableStoreError::Kind::Storage, *full_text_failure);
    return StoreSearchOutcome{hits, std::nullopt, std::nullopt, false, false};
  }
};

TEST_F(HybridRetrievalTest, SearchFailuresFallBackAndAFailedFallbackIsTheError) {
  Events events;
  ScriptedSearch search;
  RetrievalHit leaf;
  // The scripted hit uses the id, text and parent of a leaf that is really stored; an invented id
  // would be dropped when its ancestry is walked. It has no document id, so the gamma expected
  // below can only come from the parent records.
  leaf.chunk_id = testing::leaf_id(library()[2], 0, 0);
  leaf.text = library()[2].parts[0][0];
  leaf.chunk_level = 3;
  leaf.parent_chunk_id = testing::part_id(library()[2], 0);
  leaf.score = 0.5f;
  search.hits = {leaf};

  search.hybrid_failure = "Vectorstore FTS search failed: boom";
  auto dense = retrieve({"gateway", 2, std::nullopt}, &search);
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->trace.mode, "dense_fallback");
  EXPECT_EQ(dense->trace.dense_before_filter, 3u);
  ASSERT_EQ(dense->hits.size(), 1u);
  EXPECT_EQ(dense->hits[0].doc_id, "gamma");
  ASSERT_EQ(events.named("hybrid retrieval failed, falling back to dense-only").size(), 1u);
  EXPECT_EQ(events.named("hybrid retrieval failed, falling back to dense-only")[0].fields[0].value,
            "Vectorstore FTS search failed: boom");

  // Both searches failing is an error, never an empty answer.
  search.dense_failure = "Vectorstore dense search failed: disk";
  auto failed = retrieve({"ERR-1", 2, std::nullopt}, &search);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "");
  EXPECT_EQ(failed.error().message, "retrieval failed: Vectorstore dense search failed: disk");
  EXPECT_EQ(events.named("dense retrieval failed").size(), 1u);
  EXPECT_EQ(events.named("dense retrieval failed")[0].level, EventLevel::Error);
}

// A query the embedding provider cannot embed is answered by the full-text
// leg, which embeds nothing; the dense-only search, which would fail the
// same way, is not tried. When that leg finds nothing, or fails, the
// retrieval fails naming the embedder's failure.
TEST_F(HybridRetrievalTest, AQueryThatCannotBeEmbeddedIsAnsweredByTheFullTextLeg) {
  Events events;
  ScriptedSearch search;
  RetrievalHit leaf;
  leaf.chunk_id = testing::leaf_id(library()[2], 0, 0);
  leaf.text = library()[2].parts[0][0];
  leaf.chunk_level = 3;
  leaf.parent_chunk_id = testing::part_id(library()[2], 0);
  leaf.score = 0.5f;
  search.hybrid_failure = "embedding request failed: provider=provider-0123456789ab, model=m, error_kind=connect";
  // This kind, not the message text, is what the scripted search changes to send the retrieval to
  // the full-text leg.
  search.hybrid_failure_kind = TableStoreError::Kind::Embedding;

  search.hits = {leaf};
  auto answered = retrieve({"gateway", 2, std::nullopt}, &search);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->trace.mode, "full_text_fallback");
  ASSERT_EQ(answered->hits.size(), 1u);
  EXPECT_EQ(answered->hits[0].doc_id, "gamma");
  // A top_k of 2 asks for 2 * 3 = 6 candidates, and the fallback asks for as many as the hybrid
  // search did. No dense entry may appear.
  const std::vector<std::pair<std::string, std::size_t>> order = {{"hybrid", 6}, {"full_text", 6}};
  EXPECT_EQ(search.calls, order);
  ASSERT_EQ(events.named("query embedding failed, answering from the full-text leg").size(), 1u);

  // The hybrid failure stays set for both cases. The second one also has a hit ready, to show that
  // a failing leg yields no answer, and its own disk error must not replace the embedder's
  // message.
  const struct {
    std::string name;
    std::vector<RetrievalHit> hits;
    std::optional<std::string> full_text_failure;
  } failures[] = {
      {"the full-text leg finds nothing", {}, std::nullopt},
      {"the full-text leg fails", {leaf}, "Vectorstore FTS search failed: disk"},
  };
  for (const auto& c : failures) {
    search.hits = c.hits;
    search.full_text_failure = c.full_text_failure;
    auto failed = retrieve({"gateway", 2, std::nullopt}, &search);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().code, kQueryNotEmbeddedCode) << c.name;
    EXPECT_EQ(failed.error().message, *search.hybrid_failure) << c.name;
  }
}

// The same over the real stores, with an embedder that cannot answer: the
// passage whose words the query shares is found all the same.
TEST_F(HybridRetrievalTest, RealStoresAnswerFromTheFullTextLegWhenTheEmbedderFails) {
  // Fails on every call, as an unreachable provider would, so the real adapter has no query vector
  // to search with.
  class FailingEmbedder final : public Embedder {
   public:
    boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string>) const override {
      co_return make_err(RagError::internal("embedding request failed: provider=provider-0123456789ab, model=m, "
                                            "error_kind=connect"));
    }
    std::size_t dimension() const override { return 256; }
    std::string describe() const override { return "unreachable (remote)"; }
  };
  FailingEmbedder embedder;
  // Searches the fixture's own vector store, whose rows were embedded while the working embedder
  // was in use. Only the query side fails.
  VectorSearchAdapter failing(*stores_.vectors, embedder);
  auto found = retrieve({"upstream gateway timed out", 3, std::nullopt}, &failing);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->trace.mode, "full_text_fallback");
  ASSERT_FALSE(found->hits.empty());
  EXPECT_EQ(found->hits[0].doc_id, "gamma");

  // No stored text contains this word, so the full-text leg finds nothing and the embedder's
  // failure becomes the error.
  auto nothing = retrieve({"zeppelin", 3, std::nullopt}, &failing);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, kQueryNotEmbeddedCode);
  EXPECT_NE(nothing.error().message.find("error_kind=connect"), std::string::npos) << nothing.error().message;
}

TEST_F(HybridRetrievalTest, CandidateCountFollowsTopKAndTheMultiplier) {
  ScriptedSearch search;
  // The count is three times top_k, with 5 for a missing value and at least 1: none gives 5 * 3 =
  // 15, 0 and 1 both give 3, and 4 gives 12. The scripted hits are empty, and the single call
  // shows that an empty hybrid answer is a success and triggers no fallback.
  for (const auto& [top_k, k] : std::vector<std::pair<std::optional<std::size_t>, std::size_t>>{
           {std::nullopt, 15}, {0, 3}, {1, 3}, {4, 12}}) {
    search.calls.clear();
    auto outcome = retrieve({"anything", top_k, std::nullopt}, &search);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(search.calls.size(), 1u);
    EXPECT_EQ(search.calls[0].second, k);
  }
}

TEST_F(HybridRetrievalTest, ARefusedScopeIsTheError) {
  RetrievalFilter scope;
  // The quote, semicolon and blanks are not accepted in a platform name, so the request ends with
  // an error instead of an empty answer.
  scope.platform = "web'; DROP TABLE x";
  auto refused = retrieve({"anything", 3, scope});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "151001");
  EXPECT_EQ(refused.error().message, "platform contains invalid characters");
  // A valid scope limits the documents searched.
  RetrievalFilter gamma;
  gamma.doc_ids = std::vector<std::string>{"gamma"};
  // The first word occurs only in alpha and the second only in gamma, so without the scope both
  // documents could match.
  auto scoped = retrieve({"revenue gateway", 3, gamma});
  ASSERT_TRUE(scoped) << scoped.error().display();
  for (const auto& hit : scoped->hits) EXPECT_EQ(hit.doc_id, "gamma");
}

// Parent records by id, for the ancestry rules.
class MapLookup final : public ParentChunkLookup {
 public:
  std::map<std::string, RetrievalHit> records;
  // Counts misses too. The test below expects 10: the nine added records and the missing w:1. d:1
  // and d:1-1 are ancestors of several hits but are counted once.
  int lookups = 0;
  std::optional<RetrievalHit> get_parent_chunk(std::string_view id) override {
    ++lookups;
    auto found = records.find(std::string(id));
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  void add(std::string id, int level, std::optional<std::string> parent, std::optional<std::string> doc,
           std::optional<std::string> filename = "f.txt") {
    RetrievalHit hit;
    hit.chunk_id = id;
    // The text names its record, so a test can see which level a hit's text was taken from.
    hit.text = "text of " + id;
    hit.chunk_level = level;
    hit.parent_chunk_id = std::move(parent);
    hit.doc_id = std::move(doc);
    hit.filename = std::move(filename);
    records[id] = hit;
  }
};

TEST(SourceAncestry, WalksToTheLevelOneRecordOrDropsTheHit) {
  MapLookup parents;
  parents.add("d:1", 1, std::nullopt, "d");
  parents.add("d:1-1", 2, "d:1", "d");
  parents.add("d:1-1-1", 3, "d:1-1", "d");
  parents.add("d:1-1-2", 3, "d:1-1", "d");
  parents.add("n:1", 1, std::nullopt, "n", "");
  parents.add("x:1-1", 2, "d:1", "x");        // ancestor of another document
  parents.add("s:1-1", 3, "d:1", "d");        // skips a level
  parents.add("w:1-1", 2, "w:1", "w");        // parent missing
  parents.add("m:1-1", 2, "d:1", std::nullopt);  // no document

  // Hits carry just an id, an optional document and a score, so the text and source reference
  // checked below must come from the records.
  auto hit = [](std::string id, std::optional<std::string> doc = std::nullopt) {
    RetrievalHit h;
    h.chunk_id = std::move(id);
    h.doc_id = std::move(doc);
    h.score = 0.25f;
    return h;
  };
  // Four of nine hits survive, in input order. x:1-1 leads to a section of document d, s:1-1 jumps
  // from level 3 to 1, w:1-1 has no stored parent, m:1-1 has no document, and the second d:1-1-1
  // claims a document its record contradicts. n:1 and d:1 are level 1 already and need no walk.
  auto resolved = resolve_source_ancestry(
      {hit("d:1-1-1"), hit("x:1-1"), hit("d:1-1-2"), hit("s:1-1"), hit("w:1-1"), hit("n:1"), hit("d:1-1-1", "other"),
       hit("m:1-1"), hit("d:1")},
      parents);
  std::vector<std::string> ids;
  for (const auto& h : resolved) ids.push_back(h.chunk_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"d:1-1-1", "d:1-1-2", "n:1", "d:1"}));
  // The text is the section's, while the id and the score stay those of the hit.
  EXPECT_EQ(resolved[0].text, "text of d:1");
  EXPECT_EQ(resolved[0].doc_id, "d");
  EXPECT_EQ(resolved[0].score, 0.25f);
  EXPECT_EQ(resolved[0].source_reference->display_name, "f.txt");
  // An empty filename gives the fallback name.
  EXPECT_EQ(resolved[2].source_reference->display_name, "document");
  EXPECT_EQ(resolved[2].text, "text of n:1");
  // Every record is fetched once per call, shared ancestors included.
  EXPECT_EQ(parents.lookups, 10);
}

}  // namespace
}  // namespace ombrix::knowledge
