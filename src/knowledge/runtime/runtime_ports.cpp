/*
 * Connects the knowledge runtime to the interfaces through which other code prepares models, takes
 * in files, reads documents, searches and rebuilds the index. The ports hold the runtime and look
 * up the current engine per call, so a call after a switch meets the new engine, while the shared
 * pointer it took keeps an engine alive until the call is done. Without an engine, calls answer
 * with an error, null or an empty value. A rebuild starts from a request, from an embedder switch
 * or from a confirmation left by an earlier run; all three register run_rebuild under one task
 * scope, and that scope is how a rebuild not yet at its first step is recognised.
 */
#include "knowledge/runtime/runtime_ports.h"

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/bounded_wait.h"
#include "core/event_log.h"
#include "knowledge/engine/interrupted_writes.h"
#include "knowledge/engine/rag_engine.h"
#include "knowledge/index/search_support.h"
#include "knowledge/knowledge_messages.h"
#include "knowledge/retrieval/hybrid_retrieval.h"
#include "knowledge/runtime/preparation_record.h"
#include "knowledge/runtime/rag_engine_factory.h"
#include "knowledge/store/rag_store.h"
#include "knowledge/text_index/search_scratch.h"
#include "platform/task.h"

namespace ombrix::knowledge::runtime {
namespace {

namespace asio = boost::asio;
namespace rt = ::ombrix::knowledge::runtime;

// Passes calls on to the runtime and turns its status into the view callers read. start_kind
// answers in the same form as kind_status, so the state after a start needs no second call.
class ModelPreparationPort final : public knowledge::ModelPreparationAccess {
 public:
  explicit ModelPreparationPort(std::shared_ptr<KnowledgeRuntime> runtime) : runtime_(std::move(runtime)) {}

  ModelPreparationView kind_status(knowledge::ModelKind kind) override {
    return rt::model_prep_progress_payload(runtime_->kind_status(kind));
  }
  ModelPreparationView start_kind(knowledge::ModelKind kind,
                                  std::optional<std::filesystem::path> source_folder) override {
    return rt::model_prep_progress_payload(runtime_->start_kind(kind, std::move(source_folder)));
  }
  bool cancel_kind(knowledge::ModelKind kind) override { return runtime_->cancel_kind(kind); }
  bool is_kind_busy(knowledge::ModelKind kind) override { return runtime_->is_kind_busy(kind); }

 private:
  std::shared_ptr<KnowledgeRuntime> runtime_;
};

// The text of a store's or the engine's failure, for logs.
std::string reason_of(const knowledge::RagStoreError& error) { return error.message; }
std::string reason_of(const knowledge::RagError& error) { return error.display(); }

// Stays with the published engine it was made for: an ingest begun on it ends on it, even when the
// runtime has published another one meanwhile.
class SinkEnginePort final : public knowledge::SinkEngine {
 public:
  explicit SinkEnginePort(std::shared_ptr<rt::RagPublishedEngine> engine) : engine_(std::move(engine)) {}

  // Hands back the status text of the outcome alone; a failure keeps its RagError, so the code
  // behind it is not lost.
  asio::awaitable<Result<std::string, knowledge::RagError>> ingest(knowledge::IngestRequest request) override {
    auto outcome = co_await engine_->engine()->ingest_document(std::move(request));
    if (!outcome) co_return make_err(std::move(outcome).error());
    co_return outcome->status;
  }

  asio::awaitable<Status<knowledge::RagError>> delete_document(std::string doc_id) override {
    auto removed = co_await engine_->engine()->delete_document(std::move(doc_id));
    if (!removed) co_return make_err(std::move(removed).error());
    co_return Unit{};
  }

  // A coroutine by interface, but it has no suspension point: the status is written on the thread
  // that runs it. A store error is converted so that the three methods fail with the same type.
  asio::awaitable<Status<knowledge::RagError>> set_document_failed(std::string doc_id) override {
    auto updated = engine_->engine()->stores().documents->update_status(doc_id, "failed");
    if (!updated) co_return make_err(knowledge::to_rag_error(std::move(updated).error()));
    co_return Unit{};
  }

 private:
  std::shared_ptr<rt::RagPublishedEngine> engine_;
};

// Why no engine takes files while the runtime is in `status`, when that is
// not the files' fault; empty otherwise (a failed start, an index to rebuild).
std::string reason_no_engine_takes_files(const RuntimeStatus& status) {
  // The text tells the owner of a file that the file is kept and why it waits. An empty result
  // means that there is no such reason to show.
  switch (status.state) {
    case knowledge::KnowledgeRuntimeState::NotStarted:
    case knowledge::KnowledgeRuntimeState::PreparingModels:
    case knowledge::KnowledgeRuntimeState::Stopping:
      return user_message(KnowledgeMessageKey::knowledge_engine_starting_file_kept);
    case knowledge::KnowledgeRuntimeState::Initializing:
      // Initializing covers two situations: an engine being built, and a start that waits for the
      // embedding provider. The code tells them apart.
      if (status.code != runtime_failure::kWaitingForEmbeddingProvider) {
        return user_message(KnowledgeMessageKey::knowledge_engine_starting_file_kept);
      }
      // The provider's own words win over the general text. With a refusal of "wrong key" the user
      // reads just that; with none, that the service has not answered.
      return status.refusal.empty() ? user_message(KnowledgeMessageKey::embedding_service_unanswered_file_kept) : status.refusal;
    case knowledge::KnowledgeRuntimeState::Failed:
      // The local model's check failed (what a fresh data folder meets) and
      // no provider embeds instead.
      if (status.code == "missing_file" || status.code == "unreadable" || status.code == "integrity_failed" ||
          status.code == "invalid_offline_preset") {
        return user_message(KnowledgeMessageKey::no_embedding_model_file_kept);
      }
      // Other failure codes give the empty text, which engine_wait_reason() passes on as nullopt.
      return {};
    case knowledge::KnowledgeRuntimeState::Ready:
    case knowledge::KnowledgeRuntimeState::InvalidModel:
      return {};
  }
  return {};
}

// Gives the file intake its view of the runtime: the engine to write with, the task register, and
// the reason when there is no engine.
class SinkRuntimePort final : public knowledge::SinkRuntime {
 public:
  explicit SinkRuntimePort(std::shared_ptr<KnowledgeRuntime> runtime) : runtime_(std::move(runtime)) {}

  // Makes a new wrapper per call, so two results for the same engine are different pointers;
  // comparing them does not tell whether the engine changed.
  std::shared_ptr<knowledge::SinkEngine> current_engine() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return nullptr;
    return std::make_shared<SinkEnginePort>(std::move(engine));
  }
  bool admit_task(const std::string& name, asio::awaitable<void> job) override {
    return runtime_->admit_task(name, std::move(job));
  }
  void unregister_task(const std::string& name) override { runtime_->unregister_task(name); }
  void record_task_outcome(const std::string& name, std::uint8_t code) override {
    runtime_->record_task_outcome(name, code);
  }
  std::size_t abort_tasks_with_prefix(std::string_view doc_id) override {
    return runtime_->abort_tasks_with_prefix(doc_id);
  }
  bool shutting_down() const override { return runtime_->shutting_down(); }
  // Worked out from the status at the time of the call, so it may already differ from what an
  // earlier current_engine() saw.
  std::string unavailable_reason() const override { return reason_no_engine_takes_files(runtime_->status()); }

 private:
  std::shared_ptr<KnowledgeRuntime> runtime_;
};

// One value for the missing engine, so that callers can tell it by its kind from a read that
// failed.
knowledge::RuntimeError not_published() {
  return {knowledge::RuntimeError::Kind::NotPublished, "no knowledge engine is published"};
}

// The overload of reason_of is chosen by the error's type, so failures of the store and of the
// engine both end up as the Store kind with their text.
template <typename E>
knowledge::RuntimeError store_error(const E& error) {
  return {knowledge::RuntimeError::Kind::Store, reason_of(error)};
}

// Document reads that need a published engine but not a ready index: the index state is not
// consulted here.
class PublishedDocumentPort final : public knowledge::PublishedDocumentReads {
 public:
  explicit PublishedDocumentPort(std::shared_ptr<KnowledgeRuntime> runtime) : runtime_(std::move(runtime)) {}

  // Holds for the moment of the call. The engine can be gone before the next read, which is why
  // the reads below look it up again.
  bool engine_published() override { return rt::as_rag_engine(runtime_->current_engine()) != nullptr; }

  // Goes straight to the metadata store and copies the index and page of the rows in the order
  // fetched. Text is moved out, as the fetched rows are not used again; no rows give an empty
  // list, not an error.
  Result<std::vector<knowledge::SourceChunk>, knowledge::RuntimeError> source_chunks(const std::string& doc_id) override {
    auto published = rt::as_rag_engine(runtime_->current_engine());
    if (!published) return make_err(not_published());
    auto chunks = published->stores().metadata->fetch_source_chunks(doc_id);
    if (!chunks) return make_err(store_error(chunks.error()));
    std::vector<knowledge::SourceChunk> rows;
    rows.reserve(chunks->size());
    for (knowledge::SourceChunkRow& chunk : *chunks) {
      rows.push_back(knowledge::SourceChunk{chunk.chunk_index, chunk.page_number, std::move(chunk.text)});
    }
    return rows;
  }

  // An empty optional is a successful answer without text and is passed on as such; a failed read
  // comes back as an error instead.
  Result<std::optional<std::string>, knowledge::RuntimeError> source_text(const std::string& doc_id) override {
    auto published = rt::as_rag_engine(runtime_->current_engine());
    if (!published) return make_err(not_published());
    auto text = published->engine()->document_source_text(doc_id);
    if (!text) return make_err(store_error(text.error()));
    return std::move(text).value();
  }

  // Three outcomes are kept apart: the read failed, no kind is stored (an empty optional), or the
  // kind's stored text. The first star below opens the Result, the second the optional within it.
  Result<std::optional<std::string>, knowledge::RuntimeError> locator_kind(const std::string& doc_id) override {
    auto published = rt::as_rag_engine(runtime_->current_engine());
    if (!published) return make_err(not_published());
    auto kind = published->engine()->stores().sources->fetch_locator_kind(doc_id);
    if (!kind) return make_err(store_error(kind.error()));
    if (!*kind) return std::optional<std::string>{};
    return std::optional<std::string>{std::string(knowledge::locator_kind_stored_text(**kind))};
  }

 private:
  std::shared_ptr<KnowledgeRuntime> runtime_;
};

// One retrieval over the published engine; hits of documents the engine no
// longer holds active are left out, and an unreadable active set gives none.
asio::awaitable<Result<knowledge::EngineRetrieval, knowledge::RuntimeError>> retrieve_on(std::shared_ptr<rt::RagPublishedEngine> engine,
                                                                      knowledge::RetrievalRequest request,
                                                                      asio::any_io_executor blocking) {
  // The search's large arrays stay with the scratch pool until every search
  // running beside this one has ended too.
  const knowledge::scratch::SearchScope scratch;
  // The adapter and the handles are built on objects behind `engine`. This frame holds that
  // pointer by value, so they stay alive when another engine is published or the caller has
  // stopped waiting.
  knowledge::VectorSearchAdapter search(*engine->stores().vectors, *engine->engine()->embedder());
  knowledge::RetrievalHandles handles{search, *engine->stores().metadata, *engine->reranker(), blocking};
  auto outcome = co_await knowledge::retrieve_hybrid(std::move(request), engine->config().retrieval, handles);
  if (!outcome) {
    // A query that could not be embedded gets a kind of its own and the bare message, so a caller
    // can tell it from a search that broke; other failures keep the full display text.
    const bool not_embedded = outcome.error().code == knowledge::kQueryNotEmbeddedCode;
    co_return make_err(knowledge::RuntimeError{
        not_embedded ? knowledge::RuntimeError::Kind::QueryNotEmbedded : knowledge::RuntimeError::Kind::Retrieval,
        not_embedded ? outcome.error().message : outcome.error().display()});
  }
  knowledge::EngineRetrieval retrieval;
  retrieval.hits = std::move(outcome->hits);
  std::vector<std::string> ids;
  for (const auto& hit : retrieval.hits) ids.push_back(hit.chunk_id);
  // Read after the search, so a document that left the active set while the search ran is still
  // dropped from the hits.
  auto active = engine->stores().metadata->fetch_active_chunk_ids(ids);
  if (!active) {
    // Without the active set no hit can be shown to belong to a current document. The retrieval
    // still succeeds, with an empty list.
    retrieval.hits.clear();
  } else {
    knowledge::filter_hits_by_active_documents(retrieval.hits, *active);
  }
  const auto& trace = outcome->trace;
  // The fallback flag decides when it is present: true gives reranked = false, and false gives
  // true. Without the flag, a named rerank model counts as reranked; with neither, the field keeps
  // its initial value.
  if (trace.rerank_fallback) {
    retrieval.reranked = !*trace.rerank_fallback;
  } else if (trace.rerank_model) {
    retrieval.reranked = true;
  }
  co_return retrieval;
}

// Carries one rebuild from start to answer. The promise may be set once, as a second set_value
// throws, and `answered` keeps the early "running" and the final outcome from both being sent.
asio::awaitable<void> run_rebuild(std::shared_ptr<KnowledgeRuntime> runtime, std::shared_ptr<knowledge::RagEngine> engine,
                                  std::shared_ptr<std::promise<knowledge::RebuildOutcome>> done) {
  // A rebuild that waits out an embedder outage may take hours: the command
  // that started it is answered "running" then, and the rebuild goes on.
  bool answered = false;
  // The callback refers to locals of this frame, which is sound because the frame stays suspended
  // here until the rebuild returns.
  auto rebuilt = co_await engine->rebuild_index([&answered, &done] {
    answered = true;
    done->set_value(knowledge::RebuildOutcome::Running);
  });
  // Announced before the promise is set, so a caller woken by the outcome finds the completion
  // published. It is announced too when the caller was answered "running" long before.
  if (rebuilt) runtime->publish_rebuild_completed();
  if (!answered) done->set_value(rebuilt ? knowledge::RebuildOutcome::Completed : knowledge::RebuildOutcome::Failed);
}

// Whether the runtime's own wait for a provider that did not answer at the
// switch has published an engine since (false once it stopped waiting
// without one: a shutdown, a failure, a later start).
asio::awaitable<bool> published_once_the_provider_answers(std::shared_ptr<KnowledgeRuntime> runtime) {
  // Subscribed before the first look, so that a change arriving between the look and the wait
  // belongs to this subscription.
  auto states = runtime->subscribe_state();
  for (;;) {
    // The engine is looked at before the code: once one is published the wait has succeeded,
    // whatever the status says at that moment.
    if (runtime->current_engine()) co_return true;
    if (runtime->status().code != runtime_failure::kWaitingForEmbeddingProvider) co_return false;
    if (!co_await states.changed()) co_return false;
  }
}

// The embedder switch, then the rebuild of an index the other embedder
// built, registered like a confirmed rebuild so that shutdown waits for it.
// A provider that does not answer yet is waited for first.
asio::awaitable<void> run_embedding_switch(std::shared_ptr<KnowledgeRuntime> runtime,
                                           std::optional<rt::EmbeddingSeed> seed,
                                           std::shared_ptr<knowledge::ConsentProvider> consent) {
  // A false here has two meanings, a failed switch and a provider still waited for. The status
  // code separates them, and the second alone leads on to the wait.
  bool published = co_await runtime->switch_embedding(std::move(seed), std::move(consent));
  if (!published && runtime->status().code == runtime_failure::kWaitingForEmbeddingProvider) {
    published = co_await published_once_the_provider_answers(runtime);
  }
  if (!published) co_return;
  // Fetched after the switch, so the index state below is that of the new engine. Ready means that
  // its index fits the embedder and there is nothing to rebuild.
  auto engine = rt::as_rag_engine(runtime->current_engine());
  if (!engine || engine->engine()->index_state() == knowledge::IndexState::Ready) co_return;
  // A stored "rebuilding" on a freshly built engine is a confirmation whose
  // rebuild was stopped; it is carried out now.
  if (engine->engine()->index_state() == knowledge::IndexState::InvalidModel) {
    // No caller is left to take the error, so it goes to the log and the index stays as it is
    // until a rebuild is requested.
    if (auto confirmed = engine->engine()->confirm_rebuild(); !confirmed) {
      log_event(EventLevel::Warn, "knowledge index rebuild after an embedder switch did not start",
                {{"error", confirmed.error().display()}});
      co_return;
    }
  }
  log_event(EventLevel::Info, "knowledge index rebuild after an embedder switch");
  auto rag = engine->engine();
  // Nobody takes a future from this promise. run_rebuild answers it all the same, so one coroutine
  // serves requested and self-started rebuilds.
  auto done = std::make_shared<std::promise<knowledge::RebuildOutcome>>();
  const auto registered = runtime->spawn_registered_task(
      rt::kRebuildTaskScope, [runtime, rag, done]() -> asio::awaitable<void> { return run_rebuild(runtime, rag, done); });
  // The index was confirmed but no task will run. Marking it invalid again keeps it from showing
  // "rebuilding" with no rebuild behind it.
  if (!registered) rag->mark_index_invalid();
}

asio::awaitable<void> run_ranking_change(std::shared_ptr<KnowledgeRuntime> runtime, rt::KnowledgeInitInput input,
                                         std::function<void()> on_failure) {
  // The awaited value is named first: g++ 12 emitted a trap for a co_await
  // inside the && of the condition, which killed the program whenever a
  // ranking change was saved.
  const bool published = co_await runtime->reinitialize_ranking(std::move(input), rt::ModelTrigger::None);
  // The callback may be empty, and calling an empty std::function throws. It runs on the executor
  // that carries this coroutine, not on the thread that asked for the change.
  if (!published && on_failure) on_failure();
}

// How long a search waits for its retrieval. Past it the search fails like
// any failed retrieval; the retrieval (which holds its own copies) runs on
// and its answer is dropped.
constexpr std::chrono::minutes kRetrievalWait{2};

// The commands' way into the runtime. Changes of embedder or ranking are started on `executor_`
// and return at once, while retrieve() and rebuild_index() hold the caller until there is an
// answer.
class RuntimeAccessPort final : public knowledge::KnowledgeRuntimeAccess {
 public:
  RuntimeAccessPort(std::shared_ptr<KnowledgeRuntime> runtime, asio::any_io_executor executor,
                    std::shared_ptr<knowledge::ConsentProvider> consent, InterruptedWrites interrupted)
      : runtime_(std::move(runtime)),
        executor_(std::move(executor)),
        consent_(std::move(consent)),
        interrupted_(std::move(interrupted)) {}

  knowledge::KnowledgeRuntimeState state() override { return runtime_->status().state; }

  // State, code and detail come from one copy of the status, so they belong together; the strings
  // are moved out of that copy.
  std::optional<knowledge::RuntimeFailureView> failed_because() override {
    RuntimeStatus status = runtime_->status();
    if (status.state != knowledge::KnowledgeRuntimeState::Failed) return std::nullopt;
    return knowledge::RuntimeFailureView{std::move(status.code), std::move(status.detail)};
  }

  void swap_llm(std::optional<knowledge::LlmSeed> seed) override { runtime_->swap_llm(std::move(seed)); }

  // Returns before the switch has begun to show. Its result is not reported back here; callers
  // follow it through the state and the provider queries below.
  void switch_embedding(std::optional<knowledge::EmbeddingSeed> seed) override {
    (void)spawn_task(executor_, run_embedding_switch(runtime_, std::move(seed), consent_));
  }

  // Called from a command's worker thread, never from a runtime thread.
  Result<knowledge::EngineRetrieval, knowledge::RuntimeError> retrieve(const knowledge::RetrievalRequest& request) override {
    // Looked up once: the index check and the search concern the same engine, even if another is
    // published in between.
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return make_err(not_published());
    // Checked before a search is started, because vectors of an index built by another model
    // cannot be compared with the query's. InvalidModel and Rebuilding are both refused here.
    if (engine->engine()->index_state() != knowledge::IndexState::Ready) {
      return make_err(knowledge::RuntimeError{knowledge::RuntimeError::Kind::IndexNotReady, "the knowledge index is not ready"});
    }
    // The retrieval's SQL blocks: it runs on the library's threads.
    const auto& work = runtime_->work_executor();
    // The request goes in by value, so the retrieval does not depend on the caller's object once
    // this function has returned on a timeout.
    auto answer = asio::co_spawn(work, held(retrieve_on(engine, request, work)), asio::use_future);
    auto answered = get_within(answer, kRetrievalWait, "knowledge retrieval");
    if (!answered) {
      log_event(EventLevel::Warn, "knowledge retrieval timed out", {{"error", answered.error().message()}});
      return make_err(knowledge::RuntimeError{knowledge::RuntimeError::Kind::TimedOut, answered.error().message()});
    }
    // The first star opens the answer of the timed wait, the second the optional that held()
    // added. What is left is the retrieval's own Result, which may still be an error.
    return std::move(**answered);
  }

  // Blocks the calling thread until run_rebuild answers, so it must not be called on a thread the
  // rebuild itself needs. A rebuild under way is answered at once; otherwise the index is
  // confirmed where needed, the task registered and its outcome awaited.
  Result<knowledge::RebuildOutcome, std::string> rebuild_index() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return make_err(std::string("no knowledge engine is published"));
    // A rebuild already under way (the one an embedder switch starts by
    // itself, or another request's) is what the user asked for.
    if (rebuild_under_way(*engine->engine())) return knowledge::RebuildOutcome::Running;
    // "rebuilding" with no rebuild under way was confirmed before and its
    // rebuild stopped (by an exit, a kill or a switch back): this request
    // carries it out instead of being refused until the next start.
    const bool confirmed_before = engine->engine()->index_state() == knowledge::IndexState::Rebuilding;
    // An index confirmed earlier takes the ready-made success, since confirming is for an index
    // still marked invalid; the others go through confirm_rebuild().
    if (auto confirmed = confirmed_before ? Status<knowledge::RagError>(Unit{}) : engine->engine()->confirm_rebuild();
        !confirmed) {
      // Another request may have confirmed between the first check and this one. The refusal then
      // means that a rebuild is running, so it is looked up again before an error is reported.
      if (rebuild_under_way(*engine->engine())) return knowledge::RebuildOutcome::Running;
      return make_err(confirmed.error().display());
    }
    auto done = std::make_shared<std::promise<knowledge::RebuildOutcome>>();
    auto outcome = done->get_future();
    // The task captures these copies and not `this`, so a rebuild that goes on after the "running"
    // answer does not depend on the port still existing.
    auto runtime = runtime_;
    auto rag = engine->engine();
    auto registered = runtime_->spawn_registered_task(
        rt::kRebuildTaskScope, [runtime, rag, done]() -> asio::awaitable<void> { return run_rebuild(runtime, rag, done); });
    if (!registered) {
      // Takes the confirmation back, as no task will carry it out; the index is then open to a new
      // confirmation instead of seeming to be rebuilt.
      engine->engine()->mark_index_invalid();
      return make_err(std::string("knowledge admission is closed"));
    }
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      // The rebuild task was stopped before it could answer.
      return knowledge::RebuildOutcome::Failed;
    }
  }

  // An empty result means that no rebuild is under way, and a default-made value that one is
  // registered but has not begun. Callers thus see no gap between the confirmation and the first
  // figures.
  std::optional<knowledge::RebuildProgress> rebuild_progress() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return std::nullopt;
    if (auto progress = engine->engine()->rebuild_progress()) {
      return knowledge::RebuildProgress{progress->embedded, progress->total};
    }
    // Confirmed, its task registered, not yet at its first step.
    if (rebuild_under_way(*engine->engine())) return knowledge::RebuildProgress{};
    return std::nullopt;
  }

  // Empty both without an engine and for an embedder that keeps no provider health, where there is
  // no reach to report. Otherwise the engine's enumerators are mapped one to one onto those of the
  // interface, with the failure taken from the same report.
  std::optional<knowledge::EmbeddingProviderReach> embedding_provider_reach() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return std::nullopt;
    const auto health = engine->engine()->embedder()->provider_health();
    if (!health) return std::nullopt;
    const auto report = health->report();
    knowledge::EmbeddingProviderReach reach;
    reach.failure = report.failure;
    switch (report.reach) {
      case knowledge::ProviderHealth::Reach::Unknown: reach.reach = knowledge::EmbeddingProviderReach::Reach::Unknown; break;
      case knowledge::ProviderHealth::Reach::Reachable: reach.reach = knowledge::EmbeddingProviderReach::Reach::Reachable; break;
      case knowledge::ProviderHealth::Reach::Unreachable:
        reach.reach = knowledge::EmbeddingProviderReach::Reach::Unreachable;
        break;
      case knowledge::ProviderHealth::Reach::Refused: reach.reach = knowledge::EmbeddingProviderReach::Reach::Refused; break;
    }
    return reach;
  }

  // Returns at once. `on_failure` runs later, and just when the change was not published, so what
  // it captures has to outlive this call.
  void reinitialize_ranking(knowledge::RankingConfig config, std::function<void()> on_failure) override {
    auto input = knowledge_init_input(*runtime_, config, std::nullopt, consent_);
    // The ranking changes alone; the embedder stays the one in use.
    if (auto last = runtime_->last_init_input()) input.embedding_seed = last->embedding_seed;
    (void)spawn_task(executor_, run_ranking_change(runtime_, std::move(input), std::move(on_failure)));
  }

  std::optional<ombrix::KnowledgeDocumentEntry::Progress> ingest_progress(std::string_view doc_id) override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) {
      // Read before any engine wrote: still what the stores hold. Once one
      // was published only an engine's figures count.
      if (runtime_->has_published_engine()) return std::nullopt;
      // Without an entry the answer is empty, which is not the same as an entry with zero leaves
      // written.
      const auto stored = interrupted_.find(doc_id);
      if (stored == interrupted_.end()) return std::nullopt;
      return stored->second;
    }
    // Once there is an engine its answer stands alone: an empty one does not lead back to the
    // figures read from the stores at the start.
    auto progress = engine->engine()->ingest_progress(doc_id);
    if (!progress) return std::nullopt;
    // The counts are unsigned in the engine and signed in the entry, hence the casts.
    return ombrix::KnowledgeDocumentEntry::Progress{static_cast<std::int64_t>(progress->leaves_written),
                                                    static_cast<std::int64_t>(progress->leaves_total),
                                                    static_cast<std::int64_t>(progress->leaves_kept)};
  }

  // Without an engine the answer is false, although the start itself may be waiting for the
  // provider; start_waits_for_embedding_provider() reports that case.
  bool waits_for_embedding_provider(std::string_view doc_id) override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    return engine && engine->engine()->waits_for_embedder(doc_id);
  }

  std::size_t documents_waiting_for_embedding_provider() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    return engine ? engine->engine()->documents_waiting_for_embedder() : 0;
  }

  // The refusal as it concerns one document. embedding_wait_refusal() asks the engine without
  // naming a document, and start_refused_by_embedding_provider() covers the time before there is
  // an engine.
  std::optional<std::string> embedding_refusal(std::string_view doc_id) override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return std::nullopt;
    return engine->engine()->embedder_refusal(doc_id);
  }

  // A published engine ends the question whatever the status says. Without one, the same text is
  // given as the file intake gets, and an empty text becomes nullopt.
  std::optional<std::string> engine_wait_reason() override {
    if (runtime_->current_engine()) return std::nullopt;
    std::string reason = reason_no_engine_takes_files(runtime_->status());
    if (reason.empty()) return std::nullopt;
    return reason;
  }

  // Needs state, code and refusal together. A provider that merely does not answer leaves the
  // refusal empty and gives nullopt here, while start_waits_for_embedding_provider() still returns
  // its detail.
  std::optional<std::string> start_refused_by_embedding_provider() override {
    RuntimeStatus status = runtime_->status();
    if (status.state != knowledge::KnowledgeRuntimeState::Initializing ||
        status.code != runtime_failure::kWaitingForEmbeddingProvider || status.refusal.empty()) {
      return std::nullopt;
    }
    return std::move(status.refusal);
  }

  std::optional<std::string> embedding_wait_refusal() override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    if (!engine) return std::nullopt;
    return engine->engine()->embedder_wait_refusal();
  }

  // False without an engine, as well as when the engine itself declines, so the two cannot be told
  // apart from the result.
  bool retry_refused_leaves(std::string_view doc_id) override {
    auto engine = rt::as_rag_engine(runtime_->current_engine());
    return engine && engine->engine()->retry_refused_leaves(doc_id);
  }

  // Returns the detail for a silent provider and a refusing one alike; a caller that wants to
  // separate them asks start_refused_by_embedding_provider() too.
  std::optional<std::string> start_waits_for_embedding_provider() override {
    RuntimeStatus status = runtime_->status();
    if (status.state != knowledge::KnowledgeRuntimeState::Initializing ||
        status.code != runtime_failure::kWaitingForEmbeddingProvider) {
      return std::nullopt;
    }
    return std::move(status.detail);
  }

 private:
  // The rebuild's permit is held, or the index is confirmed and a rebuild
  // task is registered to run it.
  bool rebuild_under_way(const knowledge::RagEngine& engine) const {
    if (engine.rebuild_progress()) return true;
    // The Rebuilding state alone is not proof, since a confirmation whose rebuild was stopped
    // shows it as well. The registered task makes the difference, and it covers the time before
    // the first progress.
    return engine.index_state() == knowledge::IndexState::Rebuilding && runtime_->has_task_in_scope(rt::kRebuildTaskScope);
  }

  // Wraps the result in an optional so that co_spawn has a default value to pass beside an
  // exception, as in the engine factory. An asio awaitable can be moved but not copied, hence the
  // std::move.
  template <typename T>
  static asio::awaitable<std::optional<T>> held(asio::awaitable<T> body) {
    co_return std::optional<T>(co_await std::move(body));
  }

  std::shared_ptr<KnowledgeRuntime> runtime_;
  asio::any_io_executor executor_;
  std::shared_ptr<knowledge::ConsentProvider> consent_;
  // Only read after construction.
  const InterruptedWrites interrupted_;
};

}  // namespace

std::shared_ptr<knowledge::ModelPreparationAccess> model_preparation_port(std::shared_ptr<KnowledgeRuntime> runtime) {
  return std::make_shared<ModelPreparationPort>(std::move(runtime));
}

// Collects the progress of documents whose writing was cut short, for ingest_progress() to show
// until an engine is published. Whatever cannot be read gives an empty map and no error. The
// metadata store is asked first, so without interrupted documents the vector and sparse stores are
// not opened.
InterruptedWrites read_interrupted_writes(const KnowledgeRuntime& runtime) {
  const auto layout = knowledge::RagStorageLayout::under(runtime.root());
  // With an error code, exists() does not throw and returns false on failure, so a path that
  // cannot be examined is treated like a missing one.
  std::error_code missing;
  // A first start has no stores, and this reading creates none.
  if (!std::filesystem::exists(layout.rag_db, missing)) return {};
  knowledge::RagStoreOptions options;
  options.path = layout.rag_db;
  // Holds even if the file disappears after the check above: connecting must not leave a new,
  // empty store behind.
  options.create_if_missing = false;
  options.max_connections = 1;
  auto documents = knowledge::RagSqliteStore::connect(std::move(options));
  if (!documents) return {};
  const auto interrupted = knowledge::interrupted_documents(**documents);
  if (interrupted.empty()) return {};
  // Leaves are stored only in a table that exists; its own width opens it.
  const auto table = knowledge::kVectorTableName;
  const auto dimension = knowledge::KnowledgeVectorStore::stored_dimension(layout.vector_dir, table);
  // Both halves are needed to tell how far a write came. The sparse index is tested for existence
  // before it is opened, in keeping with the rule that this reading creates no stores.
  if (!dimension || !std::filesystem::exists(layout.sparse_index, missing)) return {};
  // The 0 takes the place where the engine factory passes rrf_k; this handle serves to read the
  // write progress, and no retrieval is run over it.
  auto vectors = knowledge::KnowledgeVectorStore::connect(layout.vector_dir, table, *dimension, 0);
  auto statistics = knowledge::Bm25Store::open(layout.sparse_index, std::chrono::seconds(0));
  if (!vectors || !statistics) return {};
  InterruptedWrites shown;
  for (const auto& doc_id : interrupted) {
    // A document without stored progress is left out of the map, so ingest_progress() answers
    // nullopt for it instead of zeros.
    if (auto stored = knowledge::stored_write_progress(**vectors, **statistics, doc_id)) {
      shown.emplace(doc_id, ombrix::KnowledgeDocumentEntry::Progress{static_cast<std::int64_t>(stored->leaves_written),
                                                                     static_cast<std::int64_t>(stored->leaves_total),
                                                                     static_cast<std::int64_t>(stored->leaves_kept)});
    }
  }
  return shown;
}

std::shared_ptr<knowledge::KnowledgeRuntimeAccess> runtime_access_port(
    std::shared_ptr<KnowledgeRuntime> runtime, asio::any_io_executor executor,
    std::shared_ptr<knowledge::ConsentProvider> consent, InterruptedWrites interrupted) {
  return std::make_shared<RuntimeAccessPort>(std::move(runtime), std::move(executor), std::move(consent),
                                             std::move(interrupted));
}

// Starts from the environment's settings and lays the ranking, the language model and the consent
// source over them. The embedding seed is not set here: a caller that must keep the embedder in
// use adds it, as reinitialize_ranking() does.
rt::KnowledgeInitInput knowledge_init_input(const KnowledgeRuntime& runtime, const knowledge::RankingConfig& ranking,
                                            std::optional<knowledge::LlmSeed> seed,
                                            std::shared_ptr<knowledge::ConsentProvider> consent) {
  rt::KnowledgeInitInput input = runtime.read_local_model_env_settings();
  input.rerank_mode = ranking.mode;
  // Without a remote reranker in `ranking`, the one from the environment settings stays; the
  // language model seed below is replaced even when it is empty.
  if (ranking.remote) input.remote_rerank = ranking.remote;
  input.llm_seed = std::move(seed);
  input.consent = std::move(consent);
  return input;
}

std::shared_ptr<knowledge::PublishedDocumentReads> published_document_reads(std::shared_ptr<KnowledgeRuntime> runtime) {
  return std::make_shared<PublishedDocumentPort>(std::move(runtime));
}

std::shared_ptr<knowledge::SinkRuntime> sink_runtime_port(std::shared_ptr<KnowledgeRuntime> runtime) {
  return std::make_shared<SinkRuntimePort>(std::move(runtime));
}

// Returns true when the rebuild task was registered, not when the rebuild is done. False covers no
// engine, nothing confirmed, a rebuild already under way, and a registration that was refused.
bool resume_confirmed_rebuild(std::shared_ptr<KnowledgeRuntime> runtime) {
  auto engine = as_rag_engine(runtime->current_engine());
  if (!engine) return false;
  auto rag = engine->engine();
  // Requires a confirmation with nothing carrying it out: the state is Rebuilding, no progress is
  // reported and no task is registered. Without the last two tests a second call could start
  // another rebuild beside the first.
  if (rag->index_state() != knowledge::IndexState::Rebuilding || rag->rebuild_progress() ||
      runtime->has_task_in_scope(kRebuildTaskScope)) {
    return false;
  }
  log_event(EventLevel::Info, "knowledge index rebuild confirmed before the last stop goes on");
  auto done = std::make_shared<std::promise<knowledge::RebuildOutcome>>();
  // A refused registration leaves the index at Rebuilding, unlike in the switch and the request
  // above, so the confirmation still stands for a later call.
  return runtime
      ->spawn_registered_task(kRebuildTaskScope,
                              [runtime, rag, done]() -> asio::awaitable<void> { return run_rebuild(runtime, rag, done); })
      .has_value();
}

}  // namespace ombrix::knowledge::runtime
