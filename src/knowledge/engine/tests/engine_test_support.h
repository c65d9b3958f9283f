/*
 * Builds a RagEngine on real SQLite, vector and BM25 stores, each wrapped in a layer that asks one
 * shared FailSwitches object whether to fail before it passes the call on. EngineHarness owns the
 * stores, the embedder, the engine and the io_context, and creates the engine on first use, so
 * engine settings must be changed before that. Tests start engine coroutines through the harness,
 * which runs the context in short slices until a result or a time limit is reached. Checks read
 * the real stores directly, so an active switch does not affect them.
 */
#pragma once
// A knowledge engine over real stores in a temporary folder, with an
// embedder that can be made slow or failing on demand, store layers that fail
// one operation on request, and helpers that drive the engine's coroutines on
// a test-owned io_context.

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/engine/rag_engine.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/providers/tests/provider_test_support.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge::testing {

using namespace std::chrono_literals;

// Shared by the embedder, the engine settings and the vector store, which have to agree on the
// length of a vector.
inline constexpr std::size_t kTestDimension = 8;

// Fills the engine's cloud parser slot with one that reports an error for any input, so a test
// that takes the cloud path gets a ParseError and makes no network call.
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

// Vectors from the text itself. Calls can be held until released, made to
// fail a number of times or always, and counted; the most calls in flight at
// once is recorded, so tests can see whether two ingests overlapped.
class ControlledEmbedder final : public Embedder {
 public:
  explicit ControlledEmbedder(std::size_t dimension = kTestDimension) : hashing_(dimension) {}

  // Counts the call, waits while held, applies the extra delay, then checks for refusal, then for
  // a planned failure, and at last makes the vectors. A refused call therefore does not use up one
  // of failures_left.
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override {
    ++calls;
    const int now = ++in_flight;
    int seen = most_in_flight.load();
    // Raises the recorded maximum without losing a concurrent update. With now at 2 and seen at 1
    // the exchange stores 2. If another call has stored 3 meanwhile, the exchange fails, loads 3
    // into seen and the loop ends.
    while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Polls with a timer instead of blocking, so other coroutines on the same context keep running
    // while this call is held.
    while (hold.load()) {
      // Tells the test that a call has arrived here. The embedder does not set it back, so a test
      // that holds twice has to clear it itself.
      held.store(true);
      timer.expires_after(1ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (extra_delay.count() > 0) {
      timer.expires_after(extra_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    --in_flight;
    // An empty marker would be found in any text, so the marker check is skipped unless a marker
    // or refuse_everything is set.
    if (!refused_marker.empty() || refuse_everything.load()) {
      for (const auto& text : texts) {
        // One matching text refuses the whole call. With refuse_everything the first text is
        // enough, and a call without texts is not refused.
        if (!refuse_everything.load() && text.find(refused_marker) == std::string::npos) continue;
        // Goes up once per refused call, however many of its texts match, because the call returns
        // right after.
        ++marker_requests;
        RagError refusal = RagError::coded(std::string(kEmbeddingRefusedCode), "embedding request returned 400");
        refusal.reason = "嵌入服务拒绝了此请求（HTTP 400 Bad Request：content rule）";
        // The same refusal can be final or not: with refused_texts false it is not marked
        // permanent.
        refusal.permanent = refused_texts;
        co_return make_err(std::move(refusal));
      }
    }
    if (failures_left.load() > 0) {
      --failures_left;
      co_return make_err(failure);
    }
    EmbeddingVectors vectors;
    // With drop_one set, three texts give two vectors, so callers can be tested against a short
    // answer. The check for empty input keeps 0 - 1 from wrapping around to a huge size.
    const std::size_t produced = drop_one.load() && !texts.empty() ? texts.size() - 1 : texts.size();
    for (std::size_t i = 0; i < produced; ++i) vectors.push_back(hashing_.vector_of(prefix + texts[i]));
    co_return vectors;
  }
  std::size_t dimension() const override { return hashing_.dimension(); }
  std::string describe() const override { return "controlled (test)"; }
  boost::asio::awaitable<Status<RagError>> check_consent() const override {
    if (refuse_consent) co_return make_err(RagError::coded(std::string(kProviderConsentRequired), "consent needed"));
    co_return Unit{};
  }

  // The counters are mutable because embed is const, and atomic so that a test can read them
  // whatever thread the engine embeds on.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> in_flight{0};
  mutable std::atomic<int> most_in_flight{0};
  mutable std::atomic<bool> held{false};
  std::atomic<bool> hold{false};
  mutable std::atomic<int> failures_left{0};
  std::atomic<bool> drop_one{false};
  std::chrono::milliseconds extra_delay{0};
  // Carries an address with a key in its query, so tests can check what becomes of it in stored or
  // logged errors.
  RagError failure = RagError::internal("embedding service unavailable at https://embed.example/v1?key=s3cret");
  bool refuse_consent = false;
  std::string prefix;  // changes every vector, as another model would
  // A call holding a text with this marker is refused, as a provider's
  // content rule refuses it; how many such calls came.
  std::string refused_marker;
  bool refused_texts = true;  // false: refused as a revoked key is, whatever the text
  // Every call refused as texts are (a gateway fault), the neutral probe too.
  std::atomic<bool> refuse_everything{false};
  mutable std::atomic<int> marker_requests{0};

 private:
  HashingEmbedder hashing_;
};

// Store layers that pass everything to the real store unless the named
// operation is set to fail.
struct FailSwitches {
  // Names stay in here until a test removes them, so a failure repeats on each call. A name no
  // layer asks about has no effect.
  std::set<std::string> failing;
  // Runs once inside the named operation, before it reaches the real store.
  std::map<std::string, std::function<void()>> during;
  // Runs a pending hook first and reads the failing set afterwards, so a hook can decide the
  // outcome of the very call it runs in.
  bool on(const std::string& name) {
    if (const auto hook = during.find(name); hook != during.end()) {
      // Moved out and erased before it runs, because the hook may set a new one under the same
      // name, as fail_once does, or cause a nested call of the same operation.
      auto run = std::move(hook->second);  // a hook runs once
      during.erase(hook);
      run();
    }
    return failing.contains(name);
  }
  // The next call of `name` fails; later ones reach the store.
  void fail_once(const std::string& name) {
    // On the first call the outer hook installs the inner one and the name is still in the set, so
    // the call fails. On the second call the inner hook erases the name, so that call and later
    // ones pass. A hook already set for the name is replaced.
    failing.insert(name);
    during[name] = [this, name] { during[name] = [this, name] { failing.erase(name); }; };
  }
};

// Wraps the metadata store. An injected failure returns before the real store is called, so the
// real data is unchanged by it. Methods that do not ask fail_ pass straight through.
class FaultyDocuments final : public DocumentMetaStore {
 public:
  FaultyDocuments(std::shared_ptr<DocumentMetaStore> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  template <typename T>
  static Result<T, RagStoreError> refuse(std::string_view what) {
    // Adds the common ending: "delete parent_chunks by doc_id" becomes "delete parent_chunks by
    // doc_id failed: disk I/O error", the text that tests look for in summaries.
    return make_err(RagStoreError{RagStoreError::Kind::Statement, std::string(what) + " failed: disk I/O error"});
  }
  Result<ProcessingClaim, RagStoreError> begin_processing(const DocumentMetaRecord& r, std::string_view org) override {
    if (fail_.on("begin_processing")) return refuse<ProcessingClaim>("claim processing documents_meta");
    return real_->begin_processing(r, org);
  }
  Result<std::optional<DocumentMetaRecord>, RagStoreError> get_document(std::string_view id) override {
    if (fail_.on("get_document")) return refuse<std::optional<DocumentMetaRecord>>("get documents_meta");
    return real_->get_document(id);
  }
  Result<std::vector<DocumentMetaRecord>, RagStoreError> list_documents(const std::optional<std::string>& o,
                                                                        const std::optional<std::string>& u,
                                                                        const std::optional<std::string>& p,
                                                                        const std::optional<std::string>& s) override {
    return real_->list_documents(o, u, p, s);
  }
  Result<std::uint64_t, RagStoreError> update_status(std::string_view id, std::string_view status) override {
    if (fail_.on("update_status")) return refuse<std::uint64_t>("update documents_meta status");
    return real_->update_status(id, status);
  }
  Result<std::uint64_t, RagStoreError> reopen_document(const DocumentMetaRecord& record) override {
    // Shares the "update_status" switch, so setting that name also fails the reopening of a
    // document, with a message of its own.
    if (fail_.on("update_status")) return refuse<std::uint64_t>("reopen documents_meta");
    return real_->reopen_document(record);
  }
  Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks_by_doc_id(std::string_view id) override {
    if (fail_.on("fetch_parent_chunks_by_doc_id"))
      return refuse<std::vector<RetrievalHit>>("fetch parent_chunks by doc_id");
    return real_->fetch_parent_chunks_by_doc_id(id);
  }
  Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_doc_id(std::string_view id) override {
    if (fail_.on("delete_parent_chunks_by_doc_id")) return refuse<std::uint64_t>("delete parent_chunks by doc_id");
    return real_->delete_parent_chunks_by_doc_id(id);
  }
  Result<std::uint64_t, RagStoreError> delete_parent_chunks_by_filename(std::string_view name) override {
    return real_->delete_parent_chunks_by_filename(name);
  }
  Result<std::uint64_t, RagStoreError> mark_attempt_failed(std::string_view id, std::string_view e,
                                                           std::string_view c) override {
    // "mark_failed" covers both ways of marking a failure, here and in mark_document_failed, so a
    // test need not know which one the engine calls.
    if (fail_.on("mark_failed")) return refuse<std::uint64_t>("mark document failed");
    return real_->mark_attempt_failed(id, e, c);
  }
  Result<std::uint64_t, RagStoreError> mark_document_failed(std::string_view id, std::string_view e,
                                                            std::string_view c) override {
    if (fail_.on("mark_failed")) return refuse<std::uint64_t>("mark document failed");
    return real_->mark_document_failed(id, e, c);
  }
  Result<std::uint64_t, RagStoreError> fail_stale_processing(std::string_view e,
                                                             std::optional<std::int64_t> age) override {
    return real_->fail_stale_processing(e, age);
  }
  Result<std::vector<DocumentMetaRecord>, RagStoreError> activate_document(std::string_view id, std::string_view f,
                                                                           std::string_view o, std::string_view u,
                                                                           std::string_view p, std::int32_t n,
                                                                           nlohmann::json m) override {
    // Fails before the real activation starts, so the row keeps the status it had.
    if (fail_.on("activate_document")) return refuse<std::vector<DocumentMetaRecord>>("commit active transaction");
    return real_->activate_document(id, f, o, u, p, n, std::move(m));
  }
  Result<std::vector<RetrievalHit>, RagStoreError> fetch_parent_chunks(const std::vector<std::string>& ids) override {
    return real_->fetch_parent_chunks(ids);
  }
  Result<std::uint64_t, RagStoreError> upsert_parent_chunks(const std::vector<RetrievalHit>& chunks) override {
    return real_->upsert_parent_chunks(chunks);
  }
  Result<std::vector<std::string>, RagStoreError> fetch_active_chunk_ids(const std::vector<std::string>& ids) override {
    return real_->fetch_active_chunk_ids(ids);
  }
  Result<std::uint64_t, RagStoreError> update_distill_progress(std::int64_t r, std::string_view s,
                                                               std::int64_t m) override {
    return real_->update_distill_progress(r, s, m);
  }
  Result<bool, RagStoreError> distill_running() override { return real_->distill_running(); }
  Result<std::uint64_t, RagStoreError> scrub_document(std::string_view id) override {
    if (fail_.on("scrub_document")) return refuse<std::uint64_t>("scrub documents_meta content");
    return real_->scrub_document(id);
  }

 private:
  std::shared_ptr<DocumentMetaStore> real_;
  // A reference into the harness: the FailSwitches object has to outlive this layer. The other
  // layers hold theirs the same way.
  FailSwitches& fail_;
};

// Wraps the source text store. delete_document_source and fetch_locator_kind have no switch and
// reach the real store.
class FaultySources final : public SourceTextStore {
 public:
  FaultySources(std::shared_ptr<SourceTextStore> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  Status<RagStoreError> replace_document_source(std::string_view id, const std::vector<RetrievalHit>& chunks,
                                                std::string_view text, LocatorKind kind) override {
    if (fail_.on("replace_document_source")) {
      return make_err(RagStoreError{RagStoreError::Kind::Statement, "rag store write failed: disk full"});
    }
    return real_->replace_document_source(id, chunks, text, kind);
  }
  Result<std::uint64_t, RagStoreError> delete_document_source(std::string_view id) override {
    return real_->delete_document_source(id);
  }
  Result<std::uint64_t, RagStoreError> delete_source_text(std::string_view id) override {
    if (fail_.on("delete_source_text")) {
      return make_err(RagStoreError{RagStoreError::Kind::Statement, "delete source_text failed: disk I/O error"});
    }
    return real_->delete_source_text(id);
  }
  Result<std::optional<std::string>, RagStoreError> fetch_source_text(std::string_view id) override {
    if (fail_.on("fetch_source_text")) {
      return make_err(RagStoreError{RagStoreError::Kind::Statement, "fetch source text failed: disk I/O error"});
    }
    return real_->fetch_source_text(id);
  }
  Result<std::optional<LocatorKind>, RagStoreError> fetch_locator_kind(std::string_view id) override {
    return real_->fetch_locator_kind(id);
  }

 private:
  std::shared_ptr<SourceTextStore> real_;
  FailSwitches& fail_;
};

// Wraps the vector rows. The waiting-row calls, the document listings and the row count have no
// switch.
class FaultyVectors final : public VectorRowStore {
 public:
  FaultyVectors(std::shared_ptr<VectorRowStore> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  Status<TableStoreError> insert_rows(const std::vector<VectorRow>& rows) override {
    // Refused as a whole: none of the rows reach the table, so this does not imitate a partly
    // written batch.
    if (fail_.on("insert_rows")) return store_err(TableStoreError::Kind::Storage, "Vectorstore insert failed: disk full");
    return real_->insert_rows(rows);
  }
  Status<TableStoreError> delete_document_rows(std::string_view f, std::string_view o) override {
    return real_->delete_document_rows(f, o);
  }
  Status<TableStoreError> delete_chunk_rows(const std::vector<std::string>& ids) override {
    if (fail_.on("delete_chunk_rows"))
      return store_err(TableStoreError::Kind::Storage, "Vectorstore delete failed: see https://db.example/x");
    return real_->delete_chunk_rows(ids);
  }
  Status<TableStoreError> delete_doc_id_rows(std::string_view doc_id) override {
    // Answers to the same name as delete_chunk_rows, so one switch fails vector deletion whether
    // it goes by chunk ids or by document id. A one-shot failure is also shared between the two.
    if (fail_.on("delete_chunk_rows"))
      return store_err(TableStoreError::Kind::Storage, "Vectorstore delete failed: see https://db.example/x");
    return real_->delete_doc_id_rows(doc_id);
  }
  Result<std::vector<VectorRow>, TableStoreError> list_document_rows(std::string_view f, std::string_view o) override {
    return real_->list_document_rows(f, o);
  }
  Result<std::vector<VectorRow>, TableStoreError> fetch_chunk_rows(const std::vector<std::string>& ids) override {
    return real_->fetch_chunk_rows(ids);
  }
  Result<std::vector<VectorRow>, CodedError> list_scope_rows(const RetrievalFilter& scope) override {
    if (fail_.on("list_scope_rows")) return make_err(CodedError{"", "Vectorstore query failed: table busy"});
    return real_->list_scope_rows(scope);
  }
  Status<TableStoreError> insert_waiting_rows(const std::vector<VectorRow>& rows) override {
    return real_->insert_waiting_rows(rows);
  }
  Result<std::vector<VectorRow>, TableStoreError> fetch_waiting_rows(std::string_view doc_id,
                                                                  std::size_t limit) override {
    return real_->fetch_waiting_rows(doc_id, limit);
  }
  Status<TableStoreError> delete_waiting_rows(const std::vector<std::string>& ids) override {
    return real_->delete_waiting_rows(ids);
  }
  Status<TableStoreError> delete_waiting_doc_rows(std::string_view doc_id) override {
    return real_->delete_waiting_doc_rows(doc_id);
  }
  Result<std::size_t, TableStoreError> count_doc_id_rows(std::string_view doc_id) override {
    return real_->count_doc_id_rows(doc_id);
  }

 private:
  std::shared_ptr<VectorRowStore> real_;
  FailSwitches& fail_;
};

// Wraps the BM25 statistics. Staging texts and undoing a commit have no switch, so an injected
// write failure hits the commit and not the steps around it.
class FaultySparse final : public Bm25StatisticsStore {
 public:
  FaultySparse(std::shared_ptr<Bm25StatisticsStore> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  Result<Bm25Snapshot, RagError> load_state() const override { return real_->load_state(); }
  Result<Bm25Snapshot, RagError> add_document(const TermSet& t) const override { return real_->add_document(t); }
  Result<Bm25Snapshot, RagError> remove_document(const TermSet& t) const override { return real_->remove_document(t); }
  Status<RagError> remove_document_once(const std::string& id,
                                        const std::vector<TermSet>& fallback) const override {
    if (fail_.on("remove_document_once")) return make_err(RagError::internal("BM25 remove-once failed: locked"));
    return real_->remove_document_once(id, fallback);
  }
  Result<Bm25Snapshot, RagError> replace_document(const std::string& id, std::vector<TermSet> fresh,
                                                  const std::vector<TermSet>& old) const override {
    if (fail_.on("replace_document")) return make_err(RagError::internal("BM25 replace failed: locked"));
    return real_->replace_document(id, std::move(fresh), old);
  }
  Result<Bm25Snapshot, RagError> load_terms(const std::vector<std::string>& terms) const override {
    return real_->load_terms(terms);
  }
  Status<RagError> begin_document(const std::string& id,
                                  const std::function<std::vector<TermSet>()>& legacy) const override {
    return real_->begin_document(id, legacy);
  }
  Status<RagError> stage_texts(const std::string& id, const std::vector<TermSet>& texts) const override {
    return real_->stage_texts(id, texts);
  }
  // The write's replace of the document's counts.
  Status<RagError> commit_staged(const std::string& id) const override {
    // Uses the name of replace_document, so a test that fails "replace_document" stops both the
    // direct replace and the staged one. Texts staged before this point are already in the real
    // store.
    if (fail_.on("replace_document")) return make_err(RagError::internal("BM25 replace failed: locked"));
    return real_->commit_staged(id);
  }
  Status<RagError> undo_commit(const std::string& id) const override { return real_->undo_commit(id); }
  Status<RagError> finish_document(const std::string& id) const override { return real_->finish_document(id); }
  Result<std::optional<std::uint64_t>, RagError> recorded_texts(const std::string& id) const override {
    return real_->recorded_texts(id);
  }

 private:
  std::shared_ptr<Bm25StatisticsStore> real_;
  FailSwitches& fail_;
};

// Wraps the engine's key-value metadata. Reads and writes have separate switches, so a test can
// let the engine read its state and then fail when it records a new one.
class FaultyMetadata final : public EngineMetadataStore {
 public:
  FaultyMetadata(std::shared_ptr<EngineMetadataStore> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  Result<std::optional<std::string>, RagError> get(std::string_view key) override {
    if (fail_.on("metadata_get")) return make_err(RagError::internal("read engine_metadata failed: disk I/O error"));
    return real_->get(key);
  }
  Status<RagError> put(const std::vector<std::pair<std::string, std::string>>& pairs) override {
    if (fail_.on("metadata_put")) return make_err(RagError::internal("commit engine_metadata tx failed: disk full"));
    return real_->put(pairs);
  }

 private:
  std::shared_ptr<EngineMetadataStore> real_;
  FailSwitches& fail_;
};

// Wraps whole-table work. Opening, overwriting and keeping rebuilt rows can each fail alone, while
// reading and clearing the rebuilt rows pass through.
class FaultyTable final : public VectorTableAdmin {
 public:
  FaultyTable(std::shared_ptr<VectorTableAdmin> real, FailSwitches& fail) : real_(std::move(real)), fail_(fail) {}
  Status<RagError> ensure_table() override {
    if (fail_.on("ensure_table")) return make_err(RagError::internal("Vectorstore open table failed: corrupt"));
    return real_->ensure_table();
  }
  Status<RagError> overwrite_table(const std::vector<VectorRow>& rows) override {
    if (fail_.on("overwrite_table"))
      return make_err(RagError::internal("VectorStore overwrite table failed: disk full"));
    return real_->overwrite_table(rows);
  }
  Result<std::vector<VectorRow>, RagError> rebuilt_rows() override { return real_->rebuilt_rows(); }
  Status<RagError> keep_rebuilt_rows(const std::vector<VectorRow>& rows) override {
    if (fail_.on("keep_rebuilt_rows")) return make_err(RagError::internal("VectorStore rebuild insert failed: disk full"));
    return real_->keep_rebuilt_rows(rows);
  }
  Status<RagError> clear_rebuilt_rows() override { return real_->clear_rebuilt_rows(); }

 private:
  std::shared_ptr<VectorTableAdmin> real_;
  FailSwitches& fail_;
};

// Everything the three stores hold for one document id.
struct StoredDocument {
  std::optional<DocumentMetaRecord> row;
  std::size_t parent_chunks = 0;
  std::optional<std::string> source_text;
  std::size_t vector_rows = 0;
  // Taken from the "recorded" flag of the BM25 record: the document counts in the statistics.
  // bm25_removed is a separate flag and can be set for a document that was never ingested.
  bool bm25_contribution = false;
  bool bm25_removed = false;
};

// The default content of request(). Its text is long enough to leave parent chunks, vector rows
// and source text behind, which data_present requires.
inline const std::string kNotes =
    "# Refund policy\n\n"
    "Refunds are paid to the original card within three working days after the return is approved. "
    "Orders paid by bank transfer are refunded to the same account and may take up to seven days.\n\n"
    "## Exceptions\n\n"
    "Gift cards and downloadable software cannot be refunded once they have been opened or activated. "
    "Damaged goods must be reported within 48 hours together with photos of the parcel.\n";

inline const std::string kOtherNotes =
    "# Shipping\n\n"
    "Parcels leave the warehouse every weekday at four in the afternoon and arrive within two days.\n\n"
    "## 联系方式\n\n"
    "客服热线每天早上八点到晚上十点开放，节假日照常服务。\n";

// Owns everything a test needs and drives it. Public fields such as fail, embedder, model and
// retry_base are the knobs. Those that settings() reads take effect when the engine is created,
// while fail and the embedder can be changed at any time.
class EngineHarness {
 public:
  // Default member values, processing_timeout among them, are already set when the body opens the
  // stores.
  EngineHarness() { open_stores(); }
  // The engine keeps handles of its detached jobs, which belong to the
  // context: it goes first.
  ~EngineHarness() {
    // Members are destroyed in reverse order of declaration, which would take context_ before
    // engine_. The explicit resets turn that around.
    engine_.reset();
    context_.reset();
  }
  // The wrapped stores refer to fail and the timeout callback captures this, so a copy would point
  // into the source object.
  EngineHarness(const EngineHarness&) = delete;
  EngineHarness& operator=(const EngineHarness&) = delete;

  // The stores reopened from disk, as after a restart; the engine is gone.
  void reopen() {
    // The engine goes before its context, and the old store handles are dropped before the same
    // files are opened again. Switches, embedder and settings survive, so a test can change them
    // between two starts.
    engine_.reset();
    context_ = std::make_unique<boost::asio::io_context>();
    sqlite_.reset();
    vectors_.reset();
    bm25_.reset();
    open_stores();
  }

  // Uses small delays and one worker, and turns semantic chunking off, to keep runs short and
  // repeatable. The values are read when an engine is created; changing a knob later does not
  // reach an engine that exists.
  RagEngineSettings settings() const {
    RagEngineSettings settings;
    settings.embedding.provider = EmbeddingProviderKind::Remote;
    settings.embedding.model = model;
    settings.embedding.dimension = kTestDimension;
    settings.ingest.semantic_chunking_enabled = false;
    settings.ingest.ideablock_concurrency = 1;
    settings.ideablock_prompt_path = dir.path() / "ideablock_extract.txt";
    settings.ingest_retry_base_delay = retry_base;
    settings.embedding_wait_max_delay = 20ms;
    return settings;
  }

  // Wraps the current store handles. All layers get the same switches, so one name set in fail can
  // reach any of them, and a switch flipped after creation works at once.
  RagEngineStores faulty_stores() {
    auto real = RagEngineStores::over(sqlite_, vectors_, bm25_);
    RagEngineStores stores;
    stores.documents = std::make_shared<FaultyDocuments>(real.documents, fail);
    stores.sources = std::make_shared<FaultySources>(real.sources, fail);
    stores.metadata = std::make_shared<FaultyMetadata>(real.metadata, fail);
    stores.vector_rows = std::make_shared<FaultyVectors>(real.vector_rows, fail);
    stores.vector_table = std::make_shared<FaultyTable>(real.vector_table, fail);
    stores.sparse = std::make_shared<FaultySparse>(real.sparse, fail);
    return stores;
  }

  // Returns the Result as it is, for tests that expect creation to fail. It does not set engine_,
  // so an engine made here is not the one that ingest and remove use.
  Result<std::shared_ptr<RagEngine>, RagError> create_engine() {
    RagEngineParts parts;
    parts.executor = context_->get_executor();
    parts.stores = faulty_stores();
    parts.embedder = embedder;
    parts.cloud = cloud;
    parts.converter = converter;
    return RagEngine::create(std::move(parts), settings());
  }

  RagEngine& engine() {
    // Created on first use, which gives a test the time to set knobs or prepare the stores. After
    // reopen() the next call builds a new engine over the reopened stores.
    if (!engine_) {
      auto created = create_engine();
      EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().display());
      engine_ = std::move(created).value();
    }
    return *engine_;
  }

  // Runs the context until `work` has finished; other work (detached jobs)
  // runs meanwhile and is left where it is.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    // An exception that escapes the work is thrown again from the handler, so it comes out of
    // run_for and fails the test instead of being lost.
    boost::asio::co_spawn(*context_, store_into(std::move(work), &out), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!out && std::chrono::steady_clock::now() < limit) {
      // A context that has run out of work counts as stopped, and run_for would then return at
      // once. restart() clears that before each slice.
      context_->restart();
      // Short slices return control to the loop, which can then check for the result and the time
      // limit.
      context_->run_for(5ms);
    }
    EXPECT_TRUE(out.has_value()) << "work did not finish";
    return std::move(*out);
  }

  // Starts `work` without waiting; its result lands in `out`.
  template <typename T>
  void start(boost::asio::awaitable<T> work, std::optional<T>& out) {
    // Only queues the work; nothing runs until the context does. `out` is written through a
    // pointer, so it has to live until the work ends.
    boost::asio::co_spawn(*context_, store_into(std::move(work), &out), [](std::exception_ptr failure) {
      if (failure) std::rethrow_exception(failure);
    });
  }

  // Runs the context until `done` holds (at most 30 s); false on timeout.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the context runs, so one that already holds returns true
    // without running a handler.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      context_->restart();
      context_->run_for(2ms);
    }
    return true;
  }

  // Runs whatever is ready for about `span`.
  void run_for(std::chrono::milliseconds span) {
    const auto limit = std::chrono::steady_clock::now() + span;
    // run_for returns early when nothing is left to do, so the loop goes round again until the
    // span is over.
    while (std::chrono::steady_clock::now() < limit) {
      context_->restart();
      context_->run_for(2ms);
    }
  }

  // Leaves wait_for_completion at its default. Tests that want the job detached switch it off on
  // the returned value.
  IngestRequest request(std::string doc_id, std::string filename, const std::string& content = kNotes) const {
    IngestRequest request;
    request.content = content;
    request.filename = std::move(filename);
    request.platform = "knowledge";
    request.source = "library";
    request.org_id = "local";
    request.user_id = "local";
    request.doc_id = std::move(doc_id);
    return request;
  }

  Result<DocumentIngestOutcome, RagError> ingest(IngestRequest request) {
    // Returns when ingest_document does. With wait_for_completion off that can be before the
    // document is written, and the job then moves on only while the context is run again.
    return run(engine().ingest_document(std::move(request)));
  }
  Result<DeleteOutcome, RagError> remove(const std::string& doc_id) { return run(engine().delete_document(doc_id)); }

  // Reads the real store and not the failing layer, so it works while "get_document" is set to
  // fail and does not trigger its hook.
  std::optional<DocumentMetaRecord> row(const std::string& doc_id) { return sqlite_->get_document(doc_id).value(); }
  std::string status(const std::string& doc_id) {
    const auto found = row(doc_id);
    return found ? found->status : "absent";
  }

  StoredDocument stored(const std::string& doc_id) {
    StoredDocument out;
    out.row = row(doc_id);
    out.parent_chunks = sqlite_->fetch_parent_chunks_by_doc_id(doc_id).value().size();
    out.source_text = sqlite_->fetch_source_text(doc_id).value();
    // Lists rows without a scope and picks them by chunk id. The colon matters: "doc:" does not
    // match the chunks of "doc2".
    const auto rows = vectors_->list_scope_rows(RetrievalFilter{}).value();
    for (const auto& vector_row : rows) {
      if (vector_row.chunk_id.starts_with(doc_id + ":")) ++out.vector_rows;
    }
    const auto record = bm25_->document_record(doc_id).value();
    out.bm25_contribution = record.recorded;
    out.bm25_removed = record.uncounted;
    return out;
  }
  // Nothing of the document is left in any store but its row.
  bool data_gone(const std::string& doc_id) {
    // A removal mark in BM25 does not count as data, and neither does the metadata row, which a
    // delete keeps.
    const auto s = stored(doc_id);
    return s.parent_chunks == 0 && !s.source_text && s.vector_rows == 0 && !s.bm25_contribution;
  }
  // Demands data in all stores at once, so it is not the opposite of data_gone: after a partial
  // delete both are false.
  bool data_present(const std::string& doc_id) {
    const auto s = stored(doc_id);
    return s.parent_chunks > 0 && s.source_text && s.vector_rows > 0 && s.bm25_contribution;
  }

  // Runs one SQL statement on rag.db through a connection of its own.
  void exec_sql(const std::string& sql) {
    // Goes around the store objects, so a test can put the database into a state that the store's
    // own methods would not produce.
    auto connection = sqlite::Connection::open(dir.path() / "rag.db", sqlite::OpenMode::ReadWrite).value();
    ASSERT_TRUE(connection.exec(sql).ok()) << sql;
  }

  std::vector<InternalEvent> events_named(std::string_view message) const {
    std::vector<InternalEvent> out;
    for (const auto& event : events.events()) {
      if (event.message == message) out.push_back(event);
    }
    return out;
  }

  static std::string field(const InternalEvent& event, std::string_view name) {
    for (const auto& f : event.fields) {
      if (f.name == name) return f.value;
    }
    return "<none>";
  }

  // Declared first and so destroyed last, after the stores that keep their files in it have been
  // released.
  test_support::TempDir dir;
  FailSwitches fail;
  std::shared_ptr<ControlledEmbedder> embedder = std::make_shared<ControlledEmbedder>();
  std::shared_ptr<NoCloudParser> cloud = std::make_shared<NoCloudParser>();
  std::shared_ptr<DocumentConverter> converter = make_builtin_converter();
  std::string model = "embed-a";
  // Short by default so that tests which use up all attempts end quickly. A test that has to act
  // between two attempts raises it.
  std::chrono::nanoseconds retry_base = 1ms;
  EventCapture events;

  std::shared_ptr<RagSqliteStore> sqlite_;
  std::shared_ptr<KnowledgeVectorStore> vectors_;
  std::shared_ptr<Bm25Store> bm25_;
  std::shared_ptr<RagEngine> engine_;
  std::unique_ptr<boost::asio::io_context> context_ = std::make_unique<boost::asio::io_context>();

 private:
  // Used by the constructor and by reopen(), so both start from the same paths and options. A
  // store that cannot be opened ends the test through value().
  void open_stores() {
    const auto layout = RagStorageLayout::under(dir.path());
    RagStoreOptions options{layout.rag_db};
    // A callback and not a number: the store asks for the timeout when it needs it, so a test can
    // change processing_timeout after the stores are open.
    options.processing_timeout = [this] { return processing_timeout; };
    sqlite_ = RagSqliteStore::connect(options).value();
    vectors_ = KnowledgeVectorStore::connect(layout.vector_dir, kVectorTableName, kTestDimension, 60).value();
    bm25_ = Bm25Store::open(layout.sparse_index, 0s).value();
  }

 public:
  std::optional<std::int64_t> processing_timeout = 1800;
};

}  // namespace ombrix::knowledge::testing
