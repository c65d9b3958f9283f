/*
 * Runs the vector store and its search adapter over a real table store wrapped in layers that can
 * fail on request. One Faults object is shared by the wrapped connection, the tables it opens and
 * their readers: a test sets failures or hooks in it, calls the store, then reads back the
 * filters, limits and opens it recorded. Small helpers run the dense and full-text legs alone or
 * together, and an event sink catches what the store logs. The scope test and the removal test use
 * stores without the wrapper, on directories of their own.
 */
#include "knowledge/store/knowledge_vector_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include "core/event_log.h"
#include "knowledge/retrieval/chunk_search.h"
#include "knowledge/table_sqlite/sqlite_table_store.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

// What the faulty store fails, by operation name.
struct Faults {
  // The names are looked up at the time of each call, so a change here also affects tables and
  // readers that are already open.
  std::set<std::string> fail;          // "list", "create", "index", "open", "overwrite", "reindex", "schema",
                                       // "vector", "fts_columns", "nearest", "full_text", "plain", "read",
                                       // "append", "delete"
  std::function<void(RecordBatch&)> transform;  // rewrites result batches
  std::vector<std::string> filters;    // filter texts the table received
  // A query without a limit is recorded as 0, the same as a query with limit 0.
  std::vector<std::size_t> limits;     // row limits of the queries
  // Counts attempts, including those that then fail, so an unchanged number shows that the store
  // did not ask for the table at all.
  int opens = 0;
  std::function<void()> after_query;   // runs after each query the table answers
};

class FaultyReader final : public BatchReader {
 public:
  // Keeps a reference to the faults, not a copy, so the Faults object has to outlive the reader.
  // The same holds for the table and connection wrappers below.
  FaultyReader(std::unique_ptr<BatchReader> inner, Faults& faults) : inner_(std::move(inner)), faults_(faults) {}
  Result<std::optional<RecordBatch>, TableStoreError> next() override {
    // Fails before the inner reader is asked, so no batch is consumed. The query itself has
    // already succeeded by then, which is how a test reaches the store's error path for reading
    // rows and not the one for searching.
    if (faults_.fail.count("read")) return store_err(TableStoreError::Kind::Data, "injected read failure");
    auto batch = inner_->next();
    // Two checks are needed: the first rules out a failed read, the second the end of the rows,
    // where there is no batch to rewrite.
    if (batch && *batch && faults_.transform) faults_.transform(**batch);
    return batch;
  }

 private:
  std::unique_ptr<BatchReader> inner_;
  Faults& faults_;
};

class FaultyTable final : public StoreTable {
 public:
  // Tables are wrapped in open_table only. What create_table and overwrite_table hand back is the
  // inner table itself, on which none of these faults act.
  FaultyTable(std::shared_ptr<StoreTable> inner, Faults& faults) : inner_(std::move(inner)), faults_(faults) {}
  const std::string& name() const override { return inner_->name(); }
  Result<Schema, TableStoreError> schema() override {
    if (faults_.fail.count("schema")) return store_err(TableStoreError::Kind::Storage, "injected schema failure");
    return inner_->schema();
  }
  Status<TableStoreError> check_vector(const std::vector<float>& vector) override {
    if (faults_.fail.count("vector")) return store_err(TableStoreError::Kind::Invalid, "injected vector refusal");
    return inner_->check_vector(vector);
  }
  Status<TableStoreError> check_fts_columns(const std::vector<std::string>& columns) override {
    if (faults_.fail.count("fts_columns")) return store_err(TableStoreError::Kind::Invalid, "injected column refusal");
    return inner_->check_fts_columns(columns);
  }
  Status<TableStoreError> load_vectors() override { return inner_->load_vectors(); }
  Result<std::unique_ptr<BatchReader>, TableStoreError> execute(const TableQuery& query) override {
    // Recorded before the fault check, so a refused query leaves its filter and limit behind as
    // well.
    faults_.filters.push_back(query.filter);
    faults_.limits.push_back(query.limit.value_or(0));
    // A query with a vector counts as nearest even if it also had text, and one with neither is
    // plain. The resulting word is both the fault's name and part of the injected message.
    const char* kind = query.nearest_to ? "nearest" : query.full_text ? "full_text" : "plain";
    if (faults_.fail.count(kind)) return store_err(TableStoreError::Kind::Storage, "injected " + std::string(kind) + " failure");
    auto reader = inner_->execute(query);
    // Runs when the inner table has answered but the rows have not yet been read through the
    // returned reader. A write made here therefore falls between the query and its reading.
    if (faults_.after_query) faults_.after_query();
    if (!reader) return reader;
    return std::unique_ptr<BatchReader>(new FaultyReader(std::move(reader).value(), faults_));
  }
  // Refuses single queries of a group while the rest still run together in one inner call. With
  // "nearest" failing and the queries dense then full-text, refused holds an error and an empty
  // slot, passed holds the full-text query alone, and the result is the error followed by the
  // first inner answer.
  Result<std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>>, TableStoreError> execute_together(
      const std::vector<TableQuery>& queries) override {
    std::vector<TableQuery> passed;
    std::vector<std::optional<TableStoreError>> refused;
    for (const auto& query : queries) {
      faults_.filters.push_back(query.filter);
      faults_.limits.push_back(query.limit.value_or(0));
      const char* kind = query.nearest_to ? "nearest" : query.full_text ? "full_text" : "plain";
      if (faults_.fail.count(kind)) {
        refused.emplace_back(TableStoreError{TableStoreError::Kind::Storage, "injected " + std::string(kind) + " failure"});
      } else {
        // An empty slot keeps the place of a query that was passed on; without it the answers
        // could not be put back in the order of the queries.
        refused.emplace_back();
        passed.push_back(query);
      }
    }
    auto answers = inner_->execute_together(passed);
    // Once for the whole group, however many queries it holds, and even if all of them were
    // refused. The snapshot test below counts on this.
    if (faults_.after_query) faults_.after_query();
    // A failure of the group as a whole replaces the single refusals too, as there are no inner
    // answers to merge them with.
    if (!answers) return answers;
    std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>> out;
    std::size_t next = 0;
    for (auto& refusal : refused) {
      if (refusal) {
        out.emplace_back(make_err(std::move(*refusal)));
        continue;
      }
      // The index moves on for passed queries only, which relies on the inner table giving one
      // answer per query, in order. Advancing it on a refusal would skip an answer and run past
      // the end.
      auto& answer = (*answers)[next++];
      if (!answer) {
        out.push_back(std::move(answer));
      } else {
        out.emplace_back(std::unique_ptr<BatchReader>(new FaultyReader(std::move(answer).value(), faults_)));
      }
    }
    return out;
  }
  Status<TableStoreError> append(const RecordBatch& batch) override {
    if (faults_.fail.count("append")) return store_err(TableStoreError::Kind::Storage, "injected append failure");
    return inner_->append(batch);
  }
  Status<TableStoreError> delete_rows(std::string_view filter) override {
    // Delete filters go into the same list as query filters, so the last entry is the latest of
    // either kind.
    faults_.filters.emplace_back(filter);
    if (faults_.fail.count("delete")) return store_err(TableStoreError::Kind::Storage, "injected delete failure");
    return inner_->delete_rows(filter);
  }

 private:
  std::shared_ptr<StoreTable> inner_;
  Faults& faults_;
};

class FaultyConnection final : public StoreConnection {
 public:
  // Wraps a real connection, so whatever is not told to fail works on real tables on disk.
  FaultyConnection(std::shared_ptr<StoreConnection> inner, Faults& faults) : inner_(std::move(inner)), faults_(faults) {}
  Result<std::vector<std::string>, TableStoreError> table_names() override {
    if (faults_.fail.count("list")) return store_err(TableStoreError::Kind::Busy, "injected list failure");
    return inner_->table_names();
  }
  Result<std::shared_ptr<StoreTable>, CreateTableError> create_table(std::string_view name, const Schema& schema,
                                                                    const std::vector<std::string>& fts) override {
    // The step in the error lets the store tell a failed table from a failed index and word its
    // message accordingly. Both faults return before the inner connection is called, so neither
    // leaves a table behind. If both names are set, the table step wins.
    if (faults_.fail.count("create")) return make_err(CreateTableError{CreateTableError::Step::Table, {TableStoreError::Kind::Storage, "injected create failure"}});
    if (faults_.fail.count("index")) return make_err(CreateTableError{CreateTableError::Step::Index, {TableStoreError::Kind::Storage, "injected index failure"}});
    return inner_->create_table(name, schema, fts);
  }
  Result<std::shared_ptr<StoreTable>, CreateTableError> overwrite_table(std::string_view name, const RecordBatch& batch,
                                                                       const std::vector<std::string>& fts) override {
    // As with creation, an injected failure of either step stops before the inner call, so the old
    // rows stay in place.
    if (faults_.fail.count("overwrite")) return make_err(CreateTableError{CreateTableError::Step::Table, {TableStoreError::Kind::Storage, "injected overwrite failure"}});
    if (faults_.fail.count("reindex")) return make_err(CreateTableError{CreateTableError::Step::Index, {TableStoreError::Kind::Storage, "injected index failure"}});
    return inner_->overwrite_table(name, batch, fts);
  }
  Result<std::shared_ptr<StoreTable>, TableStoreError> open_table(std::string_view name) override {
    // Counted before the fault check, so a refused open is counted too.
    ++faults_.opens;
    if (faults_.fail.count("open")) return store_err(TableStoreError::Kind::NotFound, "injected open failure");
    auto table = inner_->open_table(name);
    if (!table) return table;
    return std::shared_ptr<StoreTable>(std::make_shared<FaultyTable>(std::move(table).value(), faults_));
  }

 private:
  std::shared_ptr<StoreConnection> inner_;
  Faults& faults_;
};

class FixedEmbedder final : public Embedder {
 public:
  std::vector<float> vector;
  bool fail = false;
  bool empty = false;
  mutable int calls = 0;
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string>) const override {
    ++calls;
    if (fail) co_return make_err(RagError::internal("provider down"));
    if (empty) co_return EmbeddingVectors{};
    // Answers with two vectors whatever the texts are. The query is expected to be the first: with
    // 9 as the query, the hybrid test's row at 5 would come first in the dense list instead of the
    // row at 0.
    co_return EmbeddingVectors{vector, {9.0f}};
  }
  // Follows the vector a test sets, so it is 0 until one is set.
  std::size_t dimension() const override { return vector.size(); }
  std::string describe() const override { return "fixed (test)"; }
};

// Builds a row one dimension wide, so x alone places it: against a query of 0, rows come back in
// order of the size of x. The fixed level, organisation and user are what the scope filters in the
// tests match on.
VectorRow row(std::string id, float x, std::string text = "", std::string filename = "f.txt") {
  VectorRow r;
  r.chunk_id = std::move(id);
  r.filename = std::move(filename);
  r.text = std::move(text);
  r.chunk_level = 3;
  r.dense_vector = {x};
  r.org_id = "acme";
  r.user_id = "u1";
  return r;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

// The store's legs by name, each run alone or both over one snapshot, with
// the dense leg's counts as plain numbers.
const SearchLeg& leg_named(std::string_view name) {
  for (const SearchLeg* leg : registered_search_legs()) {
    if (leg->name() == name) return *leg;
  }
  // The function returns a reference and so has no value for "not found". The exception fails the
  // running test, where a silent fallback would test the wrong leg.
  throw std::logic_error("no such search leg");
}

struct DenseLeg {
  std::vector<RetrievalHit> hits;
  std::size_t before = 0;
  std::size_t after = 0;
};

// An unset count becomes 0 here, so a test that must tell "not counted" from "counted none" has to
// look at the adapter's outcome instead, as the hybrid test does.
Result<DenseLeg, TableStoreError> dense_of(Result<LegAnswer, TableStoreError> answer) {
  if (!answer) return make_err(std::move(answer).error());
  return DenseLeg{std::move(answer->hits), answer->candidates_before.value_or(0), answer->candidates_after.value_or(0)};
}

Result<std::vector<RetrievalHit>, TableStoreError> hits_of(Result<LegAnswer, TableStoreError> answer) {
  if (!answer) return make_err(std::move(answer).error());
  return std::move(answer->hits);
}

Result<DenseLeg, TableStoreError> dense_leg(const KnowledgeVectorStore& store, const std::vector<float>& vector,
                                            const ScopeFilter& filter, std::size_t k) {
  const SearchLeg* legs[] = {&leg_named("dense")};
  // One leg gives one answer, taken from the front of a temporary list. Moving out of it is fine
  // because the list lives until the end of the full expression and dense_of takes its argument by
  // value.
  return dense_of(std::move(store.run_legs(legs, LegInput{"", vector, filter}, k).front()));
}

Result<std::vector<RetrievalHit>, TableStoreError> fts_leg(const KnowledgeVectorStore& store, std::string_view query,
                                                           const ScopeFilter& filter, std::size_t limit) {
  // The full-text leg gets an empty vector, as the dense leg above gets an empty query text: each
  // is handed just the input it works on.
  const SearchLeg* legs[] = {&leg_named("fts")};
  return hits_of(std::move(store.run_legs(legs, LegInput{query, {}, filter}, limit).front()));
}

struct HybridLegs {
  Result<DenseLeg, TableStoreError> dense;
  Result<std::vector<RetrievalHit>, TableStoreError> fts;
};

HybridLegs hybrid_legs(const KnowledgeVectorStore& store, const std::vector<float>& vector, std::string_view query,
                       const ScopeFilter& filter, std::size_t limit) {
  const SearchLeg* legs[] = {&leg_named("dense"), &leg_named("fts")};
  // Answers come back in the order of the legs array, so 0 is dense and 1 is full-text. Reordering
  // the array without the two indexes below would swap them.
  auto answers = store.run_legs(legs, LegInput{query, vector, filter}, limit);
  return HybridLegs{dense_of(std::move(answers[0])), hits_of(std::move(answers[1]))};
}

struct CapturedEvents {
  std::vector<InternalEvent> events;
  EventSink previous;
  CapturedEvents() {
    // The sink holds this object's address, so it must stay where it was built; a copy or a move
    // would leave the sink writing to the old place.
    previous = set_event_sink([this](const InternalEvent& e) { events.push_back(e); });
  }
  // Puts the earlier sink back even when an ASSERT leaves the test early. Without it, later events
  // would be written into a destroyed object.
  ~CapturedEvents() { set_event_sink(previous); }
  // The pointers lead into the events list. An event that arrives later may make the list grow and
  // move, so they have to be used before the next store call that can log.
  std::vector<const InternalEvent*> named(std::string_view message) const {
    std::vector<const InternalEvent*> out;
    for (const auto& e : events) {
      if (e.message == message) out.push_back(&e);
    }
    return out;
  }
};

std::string field(const InternalEvent& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  // A missing field yields a visible text instead of a crash, so the failed comparison shows that
  // the field was absent.
  return "<none>";
}

class VectorStoreTest : public ::testing::Test {
 protected:
  // Builds a fresh store one dimension wide for each test. The faulty connection goes in before
  // the store connects, so creating and opening the table are already under its control.
  void SetUp() override {
    auto real = connect_table_store(dir_.path() / "vectors", TableStoreOptions{1});
    ASSERT_TRUE(real);
    faulty_ = std::make_shared<FaultyConnection>(*real, faults_);
    auto store = KnowledgeVectorStore::connect_with(faulty_, kVectorTableName, 1, 60);
    ASSERT_TRUE(store) << store.error().message;
    store_ = *store;
    embedder_.vector = {0.0f};
  }

 public:
  // Public because the failure table's lambdas reach these through a VectorStoreTest&, which
  // protected access from the derived test class would not allow. The order matters as well:
  // members are destroyed last to first, so the store and the connection go before the faults and
  // the directory they depend on.
  test_support::TempDir dir_;
  Faults faults_;
  std::shared_ptr<FaultyConnection> faulty_;
  std::shared_ptr<KnowledgeVectorStore> store_;
  FixedEmbedder embedder_;
};

TEST(VectorStoreConnect, CreatesTheTableOnceWithItsIndex) {
  test_support::TempDir dir;
  {
    auto real = connect_table_store(dir.path() / "v");
    // A table of another name, two dimensions wide, is there beforehand. Connecting must neither
    // take it for its own nor be stopped by it; the 1024-wide schema expected below shows that it
    // made a separate one.
    ASSERT_TRUE((*real)->create_table("Embeddings_Collection", vector_row_schema(2), {}));
  }
  auto first = KnowledgeVectorStore::connect(dir.path() / "v", kVectorTableName, 1024, 60);
  ASSERT_TRUE(first) << first.error().message;
  auto table = (*first)->open_table();
  ASSERT_TRUE(table);
  EXPECT_EQ(*(*table)->schema(), vector_row_schema(1024));
  EXPECT_TRUE((*table)->check_fts_columns({"text"}));
  // A later engine with another width opens the same table unchanged.
  auto second = KnowledgeVectorStore::connect(dir.path() / "v", kVectorTableName, 768, 60);
  ASSERT_TRUE(second);
  // The stored width stays 1024 although this store was connected with 768. Connecting opens what
  // is there; it does not rebuild or convert it.
  EXPECT_EQ((*(*second)->open_table())->schema()->fields[5].type.list_size, 1024);
  auto inserted = (*second)->insert_rows({row("a:1", 0.0f)});
  ASSERT_FALSE(inserted);
  // Rows are measured against the width the store was connected with, 768, not the 1024 of the
  // table on disk, and the message names the chunk at fault.
  EXPECT_EQ(inserted.error().message, "dense vector dim mismatch: expected 768, got 1 for chunk a:1");
  // The byte 0xff cannot occur in UTF-8. The path has to be refused before anything is created,
  // which the check for the missing directory confirms.
  auto bad_path = KnowledgeVectorStore::connect(dir.path() / std::string("\xff"), kVectorTableName, 4, 60);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, "Vectorstore path must be valid UTF-8");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string("\xff")));
}

// Each failure as a kind and a text, "ok" for a success.
template <typename R>
TableStoreError failure_of(const R& result) {
  // "ok" equals none of the expected messages, so a fault that did not surface is caught by the
  // text. The kind alone would not show it, since Storage is also what most cases expect.
  return result ? TableStoreError{TableStoreError::Kind::Storage, "ok"} : result.error();
}

TEST_F(VectorStoreTest, EveryStoreFailureHasItsMessageAndKeepsItsKind) {
  using Kind = TableStoreError::Kind;
  struct Case {
    const char* fault;
    std::function<TableStoreError(VectorStoreTest&)> run;
    const char* message;
    // Cases that leave the kind out expect Storage; the others name the kind that was injected,
    // which must come through the store's wording unchanged.
    Kind kind = Kind::Storage;
  };
  // Connects under a name that is not the fixture's, so the store has to list, create, index and
  // open a table again. That makes all four faults reachable after SetUp has already connected.
  auto table_name_other = [](VectorStoreTest& t) {
    auto store = KnowledgeVectorStore::connect_with(t.faulty_, "other", 1, 60);
    return failure_of(store);
  };
  auto dense = [](VectorStoreTest& t) {
    auto leg = dense_leg(*t.store_, {0.0f}, "", 5);
    return failure_of(leg);
  };
  auto fts = [](VectorStoreTest& t) {
    auto leg = fts_leg(*t.store_, "alpha", "", 5);
    return failure_of(leg);
  };
  auto fetch = [](VectorStoreTest& t) {
    auto rows = t.store_->fetch_chunk_rows({"a:1"});
    return failure_of(rows);
  };
  auto overwrite = [](VectorStoreTest& t) {
    auto done = t.store_->overwrite_table({row("a:1", 0.0f)});
    return failure_of(done);
  };
  auto insert = [](VectorStoreTest& t) {
    auto done = t.store_->insert_rows({row("a:1", 0.0f)});
    return failure_of(done);
  };
  auto remove = [](VectorStoreTest& t) {
    auto done = t.store_->delete_chunk_rows({"a:1"});
    return failure_of(done);
  };
  const Case cases[] = {
      {"list", table_name_other, "Vectorstore list tables failed: injected list failure", Kind::Busy},
      {"create", table_name_other, "Vectorstore create table failed: injected create failure"},
      {"index", table_name_other, "Vectorstore FTS index failed: injected index failure"},
      {"open", table_name_other, "Vectorstore open table failed: injected open failure", Kind::NotFound},
      {"overwrite", overwrite, "Vectorstore overwrite table failed: injected overwrite failure"},
      {"reindex", overwrite, "Vectorstore FTS index recreate failed: injected index failure"},
      {"open", dense, "Vectorstore open table failed: injected open failure", Kind::NotFound},
      {"vector", dense, "Vectorstore query vector rejected: injected vector refusal", Kind::Invalid},
      {"nearest", dense, "Vectorstore dense search failed: injected nearest failure"},
      {"read", dense, "Vectorstore read rows failed: injected read failure", Kind::Data},
      {"fts_columns", fts, "Vectorstore FTS column rejected: injected column refusal", Kind::Invalid},
      {"full_text", fts, "Vectorstore FTS search failed: injected full_text failure"},
      {"plain", fetch, "Vectorstore query failed: injected plain failure"},
      {"read", fetch, "Vectorstore read rows failed: injected read failure", Kind::Data},
      {"schema", fetch, "Vectorstore table schema failed: injected schema failure"},
      {"append", insert, "Vectorstore insert failed: injected append failure"},
      {"open", insert, "Vectorstore open table failed: injected open failure", Kind::NotFound},
      {"delete", remove, "Vectorstore delete failed: injected delete failure"},
  };
  for (const auto& c : cases) {
    // Replaces the whole set, so one fault is active at a time and a message can come only from
    // the step under test.
    faults_.fail = {c.fault};
    const auto failure = c.run(*this);
    EXPECT_EQ(failure.message, c.message) << c.fault;
    EXPECT_EQ(failure.kind, c.kind) << c.fault << ": " << c.message;
  }
  faults_.fail.clear();
  // A failed index creation left no table behind: the next ensure creates it.
  auto other = KnowledgeVectorStore::connect_with(faulty_, "other", 1, 60);
  ASSERT_TRUE(other);
  // Drops one column from what the reader returns, while the table on disk stays complete.
  // Inserting goes on working with this hook set, as it applies to batches that are read.
  faults_.transform = [](RecordBatch& batch) {
    // The batch points to its schema, so the change is made on a copy and the pointer swapped.
    // Field and column are removed at the same index; removing just one would shift the columns
    // after it against their names.
    auto schema = std::make_shared<Schema>(*batch.schema);
    const auto index = *schema->index_of("user_id");
    schema->fields.erase(schema->fields.begin() + static_cast<std::ptrdiff_t>(index));
    batch.columns.erase(batch.columns.begin() + static_cast<std::ptrdiff_t>(index));
    batch.schema = schema;
  };
  ASSERT_TRUE(store_->insert_rows({row("a:1", 0.0f)}));
  // A missing column is an error of kind Data, not a row with an empty user, and both the plain
  // fetch and the dense leg must report it alike.
  EXPECT_EQ(fetch(*this), (TableStoreError{Kind::Data, "vectorstore result missing column: user_id"}));
  EXPECT_EQ(dense(*this), (TableStoreError{Kind::Data, "vectorstore result missing column: user_id"}));
}

TEST_F(VectorStoreTest, DenseLegCutsFiltersAndConvertsQuotes) {
  // b:near and a:near share the same vector and are inserted in that order, yet a:near is expected
  // first: equal distances are ordered by chunk id, not by insertion.
  ASSERT_TRUE(store_->insert_rows({row("c:far", 1.00005f), row("b:near", 0.0f), row("a:mid", 1.0f),
                                   row("a:near", 0.0f)}));
  CapturedEvents events;
  auto all = dense_leg(*store_, {0.0f}, "org_id == \"acme\" AND \"x\" == 'x'", 3);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids(all->hits), (std::vector<std::string>{"a:near", "b:near", "a:mid"}));
  // All four rows match the filter, but the count is 3: candidates are counted after the cut to k.
  // The table was nevertheless asked for 6, twice k.
  EXPECT_EQ(all->before, 3u);
  EXPECT_EQ(all->after, 3u);
  EXPECT_EQ(faults_.filters.back(), "org_id == 'acme' AND 'x' == 'x'");
  EXPECT_EQ(faults_.limits.back(), 6u);
  EXPECT_TRUE(events.named("dense candidates filtered").empty());

  // With a minimum score of 0.5 the cut falls between the rows at 1.0 and 1.00005. The first stays
  // and the second goes, so 4 candidates become 3, and this time the filtering is logged.
  store_->set_tunables(0.5f, true);
  auto filtered = dense_leg(*store_, {0.0f}, "", 10);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(ids(filtered->hits), (std::vector<std::string>{"a:near", "b:near", "a:mid"}));
  EXPECT_EQ(filtered->before, 4u);
  EXPECT_EQ(filtered->after, 3u);
  const auto logged = events.named("dense candidates filtered");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->level, EventLevel::Debug);
  EXPECT_EQ(field(*logged[0], "action"), "dense_min_score_filter");
  EXPECT_EQ(field(*logged[0], "before"), "4");
  EXPECT_EQ(field(*logged[0], "after"), "3");
  EXPECT_EQ(field(*logged[0], "min_score"), "0.5");

  auto none = dense_leg(*store_, {0.0f}, "", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(faults_.limits.back(), 0u);
  // Doubling this k would overflow and wrap to SIZE_MAX - 1. The limit recorded below shows that
  // it stops at the largest value instead.
  EXPECT_EQ(dense_leg(*store_, {0.0f}, "", SIZE_MAX)->before, 4u);
  EXPECT_EQ(faults_.limits.back(), SIZE_MAX);
  // Not a number and a negative value both become 0. A NaN that was kept would make each score
  // comparison false.
  store_->set_tunables(std::nanf(""), true);
  EXPECT_EQ(store_->dense_min_score(), 0.0f);
  store_->set_tunables(-1.0f, true);
  EXPECT_EQ(store_->dense_min_score(), 0.0f);
}

TEST_F(VectorStoreTest, DenseSearchGatesIdentifierQueries) {
  ASSERT_TRUE(store_->insert_rows({row("a:1", 0.0f, "see ERR-1234 here"), row("a:2", 0.1f, "unrelated")}));
  VectorSearchAdapter adapter(*store_, embedder_);
  // With the gate off, the query is still recognised as an identifier, but both rows stay,
  // including the one that does not mention it.
  store_->set_tunables(0.0f, false);
  auto plain = adapter.search(kDenseFallback, "ERR-1234", "", 5);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->identifier_query);
  EXPECT_FALSE(plain->lexical_gate_applied);
  EXPECT_EQ(plain->hits.size(), 2u);
  store_->set_tunables(0.0f, true);
  // The blanks around the query and its lower case must not matter: the row with ERR-1234 is the
  // one kept. The candidate count stays at 2 because it is taken before the gate.
  auto gated = adapter.search(kDenseFallback, " err-1234 ", "", 5);
  ASSERT_TRUE(gated);
  EXPECT_TRUE(gated->lexical_gate_applied);
  EXPECT_EQ(ids(gated->hits), std::vector<std::string>{"a:1"});
  EXPECT_EQ(gated->dense_candidates_before, 2u);

  embedder_.empty = true;
  // Remembered so that the two failed searches below can be shown to stop at the embedder. An
  // empty reply and a provider error both end the search before the table is opened.
  const int opens = faults_.opens;
  EXPECT_EQ(adapter.search(kDenseFallback, "x", "", 5).error().message, "embedding response is empty");
  embedder_.empty = false;
  embedder_.fail = true;
  EXPECT_EQ(adapter.search(kHybridSearch, "x", "", 5).error().message, "provider down");
  EXPECT_EQ(faults_.opens, opens);  // no table access without a query vector
}

TEST_F(VectorStoreTest, HybridFusesLegsAndFallsBackToOne) {
  // Against the query 0 the dense order is d:1, d:2, d:3, f:1. Only d:3 and f:1 contain "alpha",
  // so they alone appear in both lists.
  ASSERT_TRUE(store_->insert_rows({row("d:1", 0.0f, "nothing"), row("d:2", 0.1f, "nothing"),
                                   row("d:3", 0.2f, "alpha"), row("f:1", 5.0f, "alpha beta gamma")}));
  VectorSearchAdapter adapter(*store_, embedder_);
  CapturedEvents events;
  auto both = adapter.search(kHybridSearch, "alpha", "(chunk_level == 3)", 10);
  ASSERT_TRUE(both) << both.error().message;
  // d:3 is third in the dense list and first in the full-text one.
  EXPECT_EQ(ids(both->hits), (std::vector<std::string>{"d:3", "f:1", "d:1", "d:2"}));
  // A hit scores 1/(60 + rank), summed over the lists it is in. d:3 has ranks 3 and 1, about
  // 0.03227; f:1 has 4 and 2, about 0.03175; d:1 and d:2 are in the dense list only, with 1/61 and
  // 1/62.
  EXPECT_EQ(both->hits.front().score, static_cast<float>(1.0 / 63 + 1.0 / 61));
  EXPECT_EQ(both->hits.front().text, "alpha");
  EXPECT_EQ(both->dense_candidates_before, 4u);
  // Rank 1 in both lists gives 2/61, the most a fused hit can reach.
  for (const auto& h : both->hits) EXPECT_LE(h.score, 2.0f / 61.0f);
  EXPECT_EQ(faults_.limits, (std::vector<std::size_t>{40, 40}));  // dense 2L, full-text 2L with L = 2k
  EXPECT_TRUE(events.named("vectorstore fts leg failed, returning dense-only").empty());

  faults_.fail = {"full_text"};
  // With k at 2 the dense leg still looks at all four rows, since more candidates are fetched than
  // returned. Its hits keep their own dense score, 1.0 for the row that equals the query, instead
  // of a score by rank.
  auto dense_only = adapter.search(kHybridSearch, "alpha", "", 2);
  ASSERT_TRUE(dense_only);
  EXPECT_EQ(ids(dense_only->hits), (std::vector<std::string>{"d:1", "d:2"}));
  EXPECT_EQ(dense_only->hits[0].score, 1.0f);
  EXPECT_EQ(dense_only->dense_candidates_after, 4u);
  auto warned = events.named("vectorstore fts leg failed, returning dense-only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]->level, EventLevel::Warn);
  EXPECT_EQ(field(*warned[0], "error"), "Vectorstore FTS search failed: injected full_text failure");

  faults_.fail = {"nearest"};
  auto fts_only = adapter.search(kHybridSearch, "alpha", "", 1);
  ASSERT_TRUE(fts_only);
  EXPECT_EQ(ids(fts_only->hits), std::vector<std::string>{"d:3"});
  // Scored by rank as fused hits are, never by a BM25 score that the
  // ranking's fallback floor would drop.
  EXPECT_EQ(fts_only->hits[0].score, static_cast<float>(1.0 / 61));
  // The count is unset, not 0, because the dense leg did not answer.
  EXPECT_FALSE(fts_only->dense_candidates_before);
  EXPECT_EQ(events.named("vectorstore dense leg failed, returning fts-only").size(), 1u);
  // The full-text leg on its own embeds nothing and scores the same way.
  auto full_text = adapter.search(kFullTextFallback, "alpha", "", 1);
  ASSERT_TRUE(full_text) << full_text.error().message;
  EXPECT_EQ(ids(full_text->hits), std::vector<std::string>{"d:3"});
  EXPECT_EQ(full_text->hits[0].score, static_cast<float>(1.0 / 61));

  faults_.fail = {"nearest", "full_text"};
  // When both legs fail, the dense error is the one returned and no fallback is logged, as there
  // is none. The number of events is therefore expected to stay as it is here.
  const auto before = events.events.size();
  EXPECT_EQ(adapter.search(kHybridSearch, "alpha", "", 3).error().message, "Vectorstore dense search failed: injected nearest failure");
  EXPECT_EQ(events.events.size(), before);
  faults_.fail.clear();

  // Cleared because the limits of the earlier searches are still in the list, and the comparison
  // below covers the whole of it.
  faults_.limits.clear();
  auto zero = adapter.search(kHybridSearch, "ERR-1", "", 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->hits.empty());
  EXPECT_TRUE(zero->identifier_query);
  // For k = 0 each leg is still asked for 2 rows, as for an L of 1, and the hits are then cut to
  // none. The query is still classified.
  EXPECT_EQ(faults_.limits, (std::vector<std::size_t>{2, 2}));

  // A filter that no row meets is an empty success: the dense count is set and 0, in contrast to
  // the unset count after a failed dense leg.
  auto nothing = adapter.search(kHybridSearch, "ERR-1", "(1 == 0)", 5);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->hits.empty());
  EXPECT_EQ(nothing->dense_candidates_before, 0u);
  EXPECT_FALSE(nothing->lexical_gate_applied);
}

TEST_F(VectorStoreTest, HybridLegsReadOneSnapshotDuringAnOverwrite) {
  ASSERT_TRUE(store_->insert_rows({row("old:1", 0.0f, "alpha"), row("old:2", 0.5f, "alpha beta")}));
  int overwrites = 0;
  // Replaces all rows right after the table has answered. If the legs were separate queries, the
  // first would see the old rows and the second the new ones, and fusing them would mix ids of
  // both generations.
  faults_.after_query = [&] {
    // The counter goes up on every run, while just the first one overwrites. The later check for
    // exactly 1 thus also proves that the search was answered by a single table call.
    if (overwrites++ > 0) return;
    auto replaced = store_->overwrite_table({row("new:1", 0.0f, "alpha"), row("new:2", 0.5f, "alpha beta")});
    ASSERT_TRUE(replaced) << replaced.error().message;
  };
  VectorSearchAdapter adapter(*store_, embedder_);
  auto found = adapter.search(kHybridSearch, "alpha", "", 10);
  // The hook refers to local variables of this test, so it is removed before they go out of scope
  // and before further queries can run it.
  faults_.after_query = nullptr;
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(overwrites, 1);
  std::set<std::string> generations;
  // The part before the colon, "old" or "new", names the generation a hit comes from. Either one
  // is acceptable, as long as there is only one.
  for (const auto& hit : found->hits) generations.insert(hit.chunk_id.substr(0, hit.chunk_id.find(':')));
  EXPECT_EQ(generations.size(), 1u) << testing::PrintToString(ids(found->hits));
  EXPECT_EQ(found->hits.size(), 2u);
}

TEST_F(VectorStoreTest, NonFiniteVectorsAreRefusedWithTheirChunk) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  VectorRow bad = row("d:2", nan);
  // The first row is valid and the second is not. The error names the second, and the empty table
  // at the end shows that the first was not written either.
  auto inserted = store_->insert_rows({row("d:1", 0.0f), bad});
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message, "dense vector holds a value that is not a finite number for chunk d:2");
  bad.dense_vector = {-std::numeric_limits<float>::infinity()};
  auto replaced = store_->overwrite_table({bad});
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "dense vector holds a value that is not a finite number for chunk d:2");
  // A query vector is held to the same rule as stored ones. Here the refusal comes from the real
  // table, not from an injected fault, and is passed on behind the store's prefix.
  auto searched = dense_leg(*store_, {nan}, "", 5);
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().message, "Vectorstore query vector rejected: query vector holds a value that is not a finite number");
  EXPECT_TRUE(store_->fetch_rows("")->empty());
}

TEST_F(VectorStoreTest, HybridPrefersExactIdentifierHits) {
  store_->set_tunables(0.0f, true);
  // In the dense list a:near is first and b:far third. The text of b:far is just the identifier,
  // though, and it is expected ahead of the nearer row that mentions it in a sentence. b:far2 has
  // the two parts without the hyphen and is dropped together with a:mid.
  ASSERT_TRUE(store_->insert_rows({row("a:near", 0.0f, "mentions abc-123 in passing and more words"),
                                   row("a:mid", 0.1f, "no identifier"), row("b:far", 3.0f, "ABC-123"),
                                   row("b:far2", 4.0f, "abc 123 split")}));
  VectorSearchAdapter adapter(*store_, embedder_);
  auto outcome = adapter.search(kHybridSearch, "ABC-123", "", 10);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->lexical_gate_applied);
  EXPECT_EQ(ids(outcome->hits), (std::vector<std::string>{"b:far", "a:near"}));
}

TEST_F(VectorStoreTest, RowOperationsByIdsDocumentAndScope) {
  // Quotes in the id and in the file name check the escaping: each must be doubled in the filter,
  // or the literal would end early and the filter would break.
  VectorRow obrien = row("O'Brien:1", 0.0f, "", "it's.txt");
  // Same file name, different organisation: listing or deleting the document for acme must leave
  // this row alone.
  VectorRow other_org = row("x:1", 0.0f, "", "it's.txt");
  other_org.org_id = "other";
  ASSERT_TRUE(store_->insert_rows({obrien, other_org, row("a:1", 1.0f), row("a:2", 2.0f)}));
  // An unknown id is no error; it is simply not among the rows returned.
  EXPECT_EQ(store_->fetch_chunk_rows({"a:2", "O'Brien:1", "missing"})->size(), 2u);
  EXPECT_EQ(faults_.filters.back(), "chunk_id IN ('a:2', 'O''Brien:1', 'missing')");
  auto listed = store_->list_document_rows("it's.txt", "acme");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().dense_vector, std::vector<float>{0.0f});
  EXPECT_EQ(faults_.filters.back(), "filename = 'it''s.txt' AND org_id = 'acme'");

  // The empty lists and the refused scope below are all settled without opening the table, which
  // the unchanged count proves.
  const int opens = faults_.opens;
  EXPECT_TRUE(store_->fetch_chunk_rows({})->empty());
  EXPECT_TRUE(store_->delete_chunk_rows({}));
  EXPECT_TRUE(store_->insert_rows({}));
  RetrievalFilter refused;
  // The blank makes this platform invalid. The scope has to fail while its filter is being built,
  // not turn into a listing with the condition left out.
  refused.platform = "bad platform";
  auto scope = store_->list_scope_rows(refused);
  ASSERT_FALSE(scope);
  EXPECT_EQ(scope.error().code, "151001");
  EXPECT_EQ(faults_.opens, opens);

  RetrievalFilter acme;
  acme.org_id = "acme";
  acme.scope = FilterScope::Org;
  // "a" matches a:1 and a:2 through the part before the colon, and "nothing" matches no row, so
  // two rows are expected.
  acme.doc_ids = std::vector<std::string>{"a", "nothing"};
  auto in_scope = store_->list_scope_rows(acme);
  ASSERT_TRUE(in_scope);
  EXPECT_EQ(in_scope->size(), 2u);
  EXPECT_EQ(faults_.filters.back().find('"'), std::string::npos);

  // Deleting a document that has no rows succeeds and changes nothing.
  ASSERT_TRUE(store_->delete_document_rows("nobody", "acme"));
  ASSERT_TRUE(store_->delete_document_rows("it's.txt", "acme"));
  ASSERT_TRUE(store_->delete_chunk_rows({"a:1"}));
  auto left = store_->fetch_rows("");
  ASSERT_TRUE(left);
  std::vector<std::string> left_ids;
  for (const auto& r : *left) left_ids.push_back(r.chunk_id);
  EXPECT_EQ(left_ids, (std::vector<std::string>{"x:1", "a:2"}));

  // The faulty row stands between two good ones, so the size check that follows can show that the
  // batch is written whole or not at all. Its id is empty, which is why the message ends in a
  // blank.
  auto wrong = store_->insert_rows({row("ok", 1.0f), VectorRow{}, row("ok2", 1.0f)});
  EXPECT_EQ(wrong.error().message, "dense vector dim mismatch: expected 1, got 0 for chunk ");
  EXPECT_EQ(store_->fetch_rows("")->size(), 2u);  // nothing of the refused batch was written

  ASSERT_TRUE(store_->overwrite_table({row("n:1", 1.0f, "fresh text")}));
  EXPECT_EQ(store_->fetch_rows("")->size(), 1u);
  // The new text is found through the index, so overwriting must renew the full-text index along
  // with the rows.
  EXPECT_EQ(fts_leg(*store_, "fresh", "", 5)->size(), 1u);
}

// What a search leg answers, as the caller sees it: ids in order and exact
// scores.
std::vector<std::pair<std::string, float>> ranked(const std::vector<RetrievalHit>& hits) {
  // Scores are kept as they are, with no tolerance. Two ways of writing a scope must yield equal
  // floats in equal order, not just similar results.
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.chunk_id, h.score);
  return out;
}

TEST(VectorStoreScope, ADocumentSetKeepsExactlyTheHitsOfTheScopeWrittenOut) {
  // 240 documents whose ids prefix one another ("d1", "d10", "d100"), a
  // parent row per document, rows without a document prefix, some tagged;
  // every 7th document inactive and a few active ids with no rows at all.
  const std::vector<std::string> words{"alpha", "beta", "gamma", "delta", "omega"};
  std::vector<VectorRow> rows;
  std::vector<std::string> active;
  for (int d = 0; d < 240; ++d) {
    const std::string doc = "d" + std::to_string(d);
    // Leaves out d3, d10, d17 and so on, 34 of the 240 documents, so inactive ids stand next to
    // active ones that share their beginning.
    if (d % 7 != 3) active.push_back(doc);
    for (int c = 0; c < 3; ++c) {
      VectorRow r;
      r.chunk_id = doc + ":" + std::to_string(c);
      r.filename = doc + ".txt";
      r.text = words[(d + c) % words.size()] + " " + words[(d * 3 + c) % words.size()] + " common";
      r.chunk_level = c == 2 ? 2 : 3;
      // The angles depend on document and chunk, so rows of one document are spread among the
      // others in the ranking and a wrongly kept row would change the order.
      r.dense_vector = {std::cos(0.05f * static_cast<float>(d * 3 + c)), std::sin(0.07f * static_cast<float>(d + c))};
      r.org_id = d % 2 == 0 ? "acme" : "other";
      r.user_id = "u1";
      // Multiples of 15 carry both tags, other multiples of 3 only t1, other multiples of 5 only
      // t2, and the rest none.
      if (d % 3 == 0) r.tags = {"t1"};
      if (d % 5 == 0) r.tags.push_back("t2");
      rows.push_back(std::move(r));
    }
  }
  // Ids that a careless match would let in: one without a colon, one with nothing before it, and
  // one whose document is "d5x", not the active "d5".
  for (const char* loose : {"loose", ":d5", "d5x:0"}) {
    VectorRow r = row(loose, 0.5f, "alpha common");
    r.dense_vector = {0.5f, 0.5f};
    rows.push_back(std::move(r));
  }
  // None of these has rows. "d" begins the id of each generated document and "d5x0" differs from
  // the row id "d5x:0" by the colon alone, so matching by beginning without the colon would show
  // up as extra hits.
  active.insert(active.end(), {"ghost", "d", "d5x0"});

  struct Case {
    const char* name;
    std::function<void(RetrievalFilter&)> narrow;
  };
  const std::vector<Case> cases{
      {"active set alone", [](RetrievalFilter&) {}},
      {"with request ids, some inactive", [](RetrievalFilter& f) {
         // d3, d10, d17 and d101 are inactive, each being 3 more than a multiple of 7, and ghost
         // has no rows. That leaves the rows of d1.
         f.doc_ids = std::vector<std::string>{"d1", "d10", "d3", "d101", "d17", "ghost"};
       }},
      {"with tags", [](RetrievalFilter& f) { f.tags = {"t1"}; }},
      {"with request ids and tags", [](RetrievalFilter& f) {
         // d3 and d45 are inactive. Of the others, d0, d15, d30 and d60 carry both tags and d200
         // only t2.
         f.doc_ids = std::vector<std::string>{"d0", "d3", "d15", "d30", "d45", "d60", "d200"};
         f.tags = {"t1", "t2"};
       }},
      {"with an owner scope", [](RetrievalFilter& f) {
         f.scope = FilterScope::Org;
         f.org_id = "acme";
       }},
      {"with no request id", [](RetrievalFilter& f) { f.doc_ids = std::vector<std::string>{}; }},
  };
  const std::vector<float> query{0.8f, 0.6f};
  // The same cases run with filters evaluated in memory and in SQLite, each on its own store, as
  // both paths must agree on which rows a scope keeps.
  for (const bool memory_filters : {true, false}) {
    test_support::TempDir dir;
    TableStoreOptions options;
    options.scan_threads = 1;
    options.memory_filters = memory_filters;
    auto connection = connect_table_store(dir.path() / "vectors", options);
    ASSERT_TRUE(connection);
    auto store = KnowledgeVectorStore::connect_with(*connection, kVectorTableName, 2, 60);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE((*store)->insert_rows(rows));
    for (const bool empty_library : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (memory_filters ? ", in memory" : ", in SQLite") +
                     (empty_library ? ", no active document" : ""));
        // The conditional yields a temporary copy in either case; binding it to a const reference
        // keeps it alive for the rest of the loop body.
        const auto& ids = empty_library ? std::vector<std::string>{} : active;
        // Before: the active ids as one more id list written into the text.
        RetrievalFilter written;
        c.narrow(written);
        // A filter has one list of ids, so the active ids take the place of any requested ones
        // here. The request's own expression is joined on with AND below; without that step the
        // text would be a wider scope than the one it is compared with.
        RetrievalFilter listed = written;
        listed.doc_ids = ids;
        auto text = build_scope_filter_expression(listed);
        ASSERT_TRUE(text);
        if (written.doc_ids) text = *text + " AND " + *build_scope_filter_expression(written);
        RetrievalFilter kept = written;
        // The active ids travel as a set beside the text, and the requested ids and tags stay in
        // the filter. An empty library gives an empty set, which is not the same as no set and
        // must keep the same rows as the empty list.
        kept.documents = std::make_shared<const DocumentSet>(ids);
        auto scope = build_scope_filter(kept);
        ASSERT_TRUE(scope);
        // The active set is not written into the text.
        EXPECT_EQ(scope->expression.find("d2:"), std::string::npos);
        // The set written out (as a listing of the scope reads it) is the
        // same scope again.
        auto set_written = build_scope_filter_expression(kept);
        ASSERT_TRUE(set_written);
        EXPECT_EQ(ranked(dense_leg(**store, query, *set_written, 1000)->hits),
                  ranked(dense_leg(**store, query, *text, 1000)->hits));
        // There are 723 rows in all, so 1000 returns the whole scope, while 5 and 40 can cut it. A
        // set applied after the cut to k instead of before would give too few hits at the small
        // sizes.
        for (const std::size_t k : {std::size_t{5}, std::size_t{40}, std::size_t{1000}}) {
          auto dense_before = dense_leg(**store, query, *text, k);
          auto dense_after = dense_leg(**store, query, *scope, k);
          ASSERT_TRUE(dense_before && dense_after);
          EXPECT_EQ(ranked(dense_after->hits), ranked(dense_before->hits)) << k;
          // The candidate counts have to agree too, so rows outside the set may not be counted
          // before they are dropped.
          EXPECT_EQ(dense_after->before, dense_before->before);
          auto fts_before = fts_leg(**store, "alpha gamma common", *text, k);
          auto fts_after = fts_leg(**store, "alpha gamma common", *scope, k);
          ASSERT_TRUE(fts_before && fts_after);
          EXPECT_EQ(ranked(*fts_after), ranked(*fts_before)) << k;
          auto legs_before = hybrid_legs(**store, query, "beta omega", *text, k);
          auto legs_after = hybrid_legs(**store, query, "beta omega", *scope, k);
          ASSERT_TRUE(legs_before.dense && legs_after.dense && legs_before.fts && legs_after.fts);
          EXPECT_EQ(ranked(legs_after.dense->hits), ranked(legs_before.dense->hits)) << k;
          EXPECT_EQ(ranked(*legs_after.fts), ranked(*legs_before.fts)) << k;
          // Two empty lists also compare equal. Where rows are sure to be in scope, this makes
          // certain that the comparisons above were about real hits.
          if (!empty_library && !written.doc_ids && written.tags.empty() && k == 1000) {
            EXPECT_FALSE(dense_after->hits.empty());
          }
        }
        // A plain read keeps the same rows in the same order, its limit
        // counting kept rows only.
        auto table = (*store)->open_table();
        ASSERT_TRUE(table);
        for (const std::optional<std::size_t> limit : {std::optional<std::size_t>{}, std::optional<std::size_t>{7}}) {
          TableQuery before;
          before.filter = double_quotes_to_single(*text);
          before.limit = limit;
          TableQuery after;
          after.filter = double_quotes_to_single(scope->expression);
          // Rows are matched by the document part of their key. The filter text is passed
          // separately, and a row has to meet both.
          after.key_prefixes = scope->documents;
          after.limit = limit;
          // The reader is a temporary that lasts until the end of this statement, so the batches
          // are all read within it and no reader outlives the line.
          auto read_before = read_all_batches(**(*table)->execute(before));
          auto read_after = read_all_batches(**(*table)->execute(after));
          ASSERT_TRUE(read_before && read_after);
          std::vector<std::string> ids_before;
          std::vector<std::string> ids_after;
          for (const auto& batch : *read_before) {
            // Column 0 holds the chunk id. Rows are gathered across batches, so the two reads may
            // split their batches differently and still compare equal.
            for (std::size_t i = 0; i < batch.num_rows; ++i) ids_before.emplace_back(batch.columns[0]->text_at(i));
          }
          for (const auto& batch : *read_after) {
            for (std::size_t i = 0; i < batch.num_rows; ++i) ids_after.emplace_back(batch.columns[0]->text_at(i));
          }
          EXPECT_EQ(ids_after, ids_before);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge

namespace ombrix::knowledge {
namespace {

// Removing a document's rows keeps the write-ahead log within a few
// megabytes: deleted pages are overwritten in the file, and one delete of
// 4,000 vectors of 1,024 dimensions put all 16 MB of them in the log.
TEST(VectorStoreRemoval, ALargeDocumentsRowsGoWithoutALogOfTheirSize) {
  test_support::TempDir dir;
  auto store = KnowledgeVectorStore::connect(dir.path() / "v", kVectorTableName, 1024, 60);
  ASSERT_TRUE(store) << store.error().message;
  std::vector<std::string> chunk_ids;
  // Written in four batches of 1000 rows; the ids are collected so that a single call can delete
  // them all.
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<VectorRow> rows;
    for (int i = 0; i < 1000; ++i) {
      VectorRow r = row("d:" + std::to_string(batch * 1000 + i), 0.0f, "a section of the document");
      r.dense_vector.assign(1024, 0.25f + static_cast<float>(i % 7));
      chunk_ids.push_back(r.chunk_id);
      rows.push_back(std::move(r));
    }
    ASSERT_TRUE((*store)->insert_rows(rows));
  }
  const auto wal = dir.path() / "v" / "tables.sqlite-wal";
  // A second connection empties the log that the inserts left, so that what is measured afterwards
  // comes from the delete.
  auto checkpoint = sqlite::Connection::open(dir.path() / "v" / "tables.sqlite", sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(checkpoint);
  ASSERT_TRUE(checkpoint->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  // Needed in addition to the check on the statement: a checkpoint that is held up by another
  // connection reports this in its result row, not as an error. A log that was not emptied would
  // spoil the measurement.
  ASSERT_EQ(std::filesystem::file_size(wal), 0u);

  ASSERT_TRUE((*store)->delete_chunk_rows(chunk_ids));
  // The bound is 8 MiB, about half of the 4000 × 1024 × 4 bytes, roughly 16 MB, that the vectors
  // take. Overwriting all their pages within one log would go past it.
  EXPECT_LT(std::filesystem::file_size(wal), std::uintmax_t{8} << 20);
  // Checks that the small log was not bought by leaving rows behind: none of the 4000 ids may
  // still be found.
  EXPECT_TRUE((*store)->fetch_chunk_rows(chunk_ids)->empty());
}

}  // namespace
}  // namespace ombrix::knowledge
