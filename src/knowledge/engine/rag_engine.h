#pragma once
// The knowledge engine: one handle over the three knowledge stores (metadata
// database, vector table, sparse-index statistics) that admits and ingests
// documents, deletes them, and keeps the vector index tied to the embedding
// model that built it.
//
// How callers use it:
//   - construction (knowledge runtime): open the stores under
//     RagStorageLayout::under(dir), build the clients, then RagEngine::create,
//     which settles the index state; an error means no engine.
//   - ingest (engine sink): co_await engine->ingest_document(request). With
//     wait_for_completion the whole job, retries included, runs inside the
//     call; otherwise it returns "processing" once the document is admitted.
//   - delete (governance): co_await engine->delete_document(doc_id).
//   - rebuild (rebuild command): engine->confirm_rebuild(), then
//     co_await engine->rebuild_index() as a task of its own.
//   - shutdown: co_await engine->shutdown() cancels every ingest job and
//     waits for their end; a job stops at the index writer's next safe point
//     and keeps what its attempt wrote, its row still "processing", so the
//     next start resumes it. (A delete's cancellation removes it instead.) Release the engine before the io_context its
//     executor belongs to.
//
// Ingest jobs run one at a time (the sparse-index lock). Admission and
// deletion decide on a document's "processing" state under one gate, so a
// document is never both admitted and deleted. A rebuild holds the writer
// locks for its whole run, so no ingest or delete can change the vector table
// between the rows it reads and the table it writes back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "knowledge/engine/async_lock.h"
#include "knowledge/engine/index_rebuild.h"
#include "knowledge/engine/rag_engine_records.h"
#include "knowledge/engine/rag_engine_stores.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/ingest/convert/parse_document.h"
#include "knowledge/ingest/ingest_llm_config.h"
#include "knowledge/providers/dense_embedding_client.h"
#include "ports/embedder.h"
#include "knowledge/providers/llm_client.h"
#include "ports/rag_error.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"
#include "platform/task.h"

namespace ombrix::knowledge {

struct RagEngineParts {
  // Where detached ingest jobs run.
  boost::asio::any_io_executor executor;
  RagEngineStores stores;
  std::shared_ptr<const Embedder> embedder;
  std::shared_ptr<const CloudDocumentParser> cloud;
  std::shared_ptr<const DocumentConverter> converter;
  // Absent without a configured chat model.
  std::shared_ptr<const LlmClient> llm;
};

struct RagEngineSettings {
  // The active embedding configuration; it names the index identity.
  EmbeddingConfig embedding;
  // Chunking and idea-block settings; every job takes a copy.
  IngestLlmConfig ingest;
  std::filesystem::path ideablock_prompt_path;
  // A document is given up after this many recorded failed runs.
  std::uint64_t ingest_max_attempts = 3;
  std::chrono::nanoseconds ingest_retry_base_delay = std::chrono::milliseconds(500);
  // The longest pause between two tries at embedding the leaves that wait
  // for the embedder; the pause starts at the retry base delay and doubles.
  std::chrono::nanoseconds embedding_wait_max_delay = std::chrono::seconds(30);
};

// Shared by the runtime's tasks: any thread of the runtime's executors may
// call it, and its coroutines resume on the engine's executor. The engine
// owns its stores and its ingest jobs; the state, gate and LLM locks below
// each guard the fields named beside them and are never held across an
// await.
class RagEngine : public std::enable_shared_from_this<RagEngine> {
 public:
  // Checks that every part is present and settles the index state from the
  // stored fingerprint (resolve_index_state); a metadata failure or an
  // unreadable stored state is the error. Reads what the writes the last
  // run left unfinished had stored (interrupted_writes.h), shown as their
  // progress until their jobs run.
  static Result<std::shared_ptr<RagEngine>, RagError> create(RagEngineParts parts, RagEngineSettings settings);

  // The state a new engine starts in: stamps a new store, marks a store
  // built under another embedding identity invalid, else what is stored.
  static Result<IndexState, RagError> resolve_index_state(EngineMetadataStore& metadata,
                                                          const EmbeddingConfig& embedding);

  RagEngine(const RagEngine&) = delete;
  RagEngine& operator=(const RagEngine&) = delete;
  ~RagEngine();

  // Refuses while the index is not ready or the embedder lacks consent,
  // admits the document as "processing" and runs or detaches its job.
  boost::asio::awaitable<Result<DocumentIngestOutcome, RagError>> ingest_document(IngestRequest request);

  // Removes a document from every store; refuses a processing one
  // ("143001"). A failing store stops it with the summary so far.
  boost::asio::awaitable<Result<DeleteOutcome, RagError>> delete_document(std::string doc_id);

  IndexState index_state() const;
  // invalid_model -> rebuilding, stored before it is seen.
  Status<RagError> confirm_rebuild();
  // Back to invalid_model; the stored copy is best effort.
  void mark_index_invalid();
  // Re-embeds every vector row under the active embedder and replaces the
  // table; needs the rebuilding state; one rebuild at a time. An embedder
  // that does not answer is waited for, with backoff, from the rows kept so
  // far (an outage does not undo the user's confirmation); `on_waiting` is
  // called, on the engine's executor, when that wait first begins. A stop
  // (shutdown, cancellation) ends the rebuild with the confirmation kept.
  boost::asio::awaitable<Status<RagError>> rebuild_index(std::function<void()> on_waiting = {});
  // How many rows the running rebuild has re-embedded, of how many (0 until
  // the rows are read); nothing while no rebuild runs. Any thread.
  using RebuildProgress = IndexRebuild::Progress;
  std::optional<RebuildProgress> rebuild_progress() const;

  // The stored full text of a document; absent when none is stored.
  Result<std::optional<std::string>, RagError> document_source_text(std::string_view doc_id);

  // Swaps the chat client (absent: none) and the model name ingests use
  // in place of the configured chunking model. Running jobs keep theirs.
  void set_llm(std::shared_ptr<const LlmClient> llm, std::optional<std::string> model_override);
  std::shared_ptr<const LlmClient> llm() const;

  // How far the running write of `doc_id` is, or, until its job is picked
  // up again, what the write the last run left unfinished had stored
  // (interrupted_writes.h); absent otherwise. Any thread may call it.
  std::optional<WriteProgress> ingest_progress(std::string_view doc_id) const;

  // Documents whose leaves, or some of them, wait for the embedder: they
  // are active and found by the full-text leg, and their vectors are
  // added, with backoff, once the embedder answers (also after a restart).
  // Any thread.
  bool waits_for_embedder(std::string_view doc_id) const;
  std::size_t documents_waiting_for_embedder() const;
  // Why the embedder refused some of a document's leaves (the provider's
  // answer, in the user's language): those leaves are asked for no more,
  // stay found by their words, and the document no longer waits for them.
  // Kept across restarts under the same provider and model; a new write
  // of the document, its removal, retry_refused_leaves or another provider
  // or model forgets it. Any thread.
  std::optional<std::string> embedder_refusal(std::string_view doc_id) const;
  // Forgets what the embedder refused of an active document, so that those
  // leaves are asked for again (with backoff, as every waiting leaf); false
  // when the engine holds no such active document. Any thread.
  bool retry_refused_leaves(std::string_view doc_id);
  // Why the waiting leaves wait, while the last try at them met a provider
  // that refused the caller or every text sent (its probe included), in
  // the user's language; nothing once a try progresses or met an outage.
  // Any thread.
  std::optional<std::string> embedder_wait_refusal() const;

  // Cancels every ingest job and waits until all have ended; each keeps
  // what it stored for the next start. Later ingests are refused.
  boost::asio::awaitable<void> shutdown();

  const RagEngineStores& stores() const { return parts_.stores; }
  const std::shared_ptr<const Embedder>& embedder() const { return parts_.embedder; }
  const RagEngineSettings& settings() const { return settings_; }

 private:
  struct JobSlot;
  struct JobInputs;
  RagEngine(RagEngineParts parts, RagEngineSettings settings, IndexState state);

  Result<std::pair<std::string, std::shared_ptr<JobSlot>>, RagError> admit_document(const IngestRequest& request);
  boost::asio::awaitable<Result<DocumentIngestOutcome, RagError>> run_ingest_job(std::shared_ptr<JobInputs> job,
                                                                                 DocumentIngestOutcome admitted);
  void spawn_ingest_job(std::shared_ptr<JobInputs> job);
  boost::asio::awaitable<Status<RagError>> ingest_with_retry(JobInputs& job);
  boost::asio::awaitable<Status<RagError>> run_ingestion_task(JobInputs& job);
  Status<RagError> activate_unless_cancelled(JobInputs& job, std::int32_t chunk_count, nlohmann::json metadata,
                                             std::vector<DocumentMetaRecord>& replaced);
  void abandon_cancelled(JobInputs& job, std::chrono::steady_clock::time_point start);
  void keep_for_resume(JobInputs& job, std::chrono::steady_clock::time_point start);
  bool halted();
  bool reset_for_retry(JobInputs& job);
  void release_job(const std::string& doc_id, const std::shared_ptr<JobSlot>& slot);
  Result<DeleteOutcome, RagError> remove_document(const std::string& doc_id);
  void set_state(IndexState state);
  // The waiting documents: read once at creation, stored on every change.
  void load_waiting_documents();
  Status<RagError> note_waiting_document(const std::string& doc_id);
  void forget_waiting_document(const std::string& doc_id);
  Status<RagError> store_waiting_documents_locked();
  // The leaves the embedder refused, by document: read once at creation,
  // stored on every change.
  struct RefusedLeaves {
    std::string reason;
    std::set<std::string, std::less<>> chunk_ids;
  };
  void load_refused_leaves();
  void note_refused_leaves(const std::string& doc_id, const std::vector<std::string>& chunk_ids,
                           const std::string& reason);
  void forget_refused_leaves(std::string_view doc_id);
  void store_refused_leaves_locked();
  // Up to `limit` waiting leaves of the document, past those it refused.
  Result<std::vector<VectorRow>, TableStoreError> fetch_unrefused_waiting_rows(const std::string& doc_id,
                                                                               std::size_t limit) const;
  // Starts the worker that embeds the waiting leaves, unless it runs; a
  // running one ends its pause and starts again from the base delay.
  void wake_waiting_worker();
  enum class WaitingPass { Done, Progress, Blocked };
  static boost::asio::awaitable<void> run_waiting_worker(std::weak_ptr<RagEngine> weak, CancellationToken stop,
                                                         std::shared_ptr<std::atomic<std::uint64_t>> nudges,
                                                         std::chrono::nanoseconds base,
                                                         std::chrono::nanoseconds ceiling);
  void note_wait_refusal(std::optional<std::string> reason, std::chrono::milliseconds retry_after = {});
  // One call's worth of leaves of each waiting document embedded and moved
  // into the vector table.
  boost::asio::awaitable<WaitingPass> embed_waiting_pass();
  boost::asio::awaitable<WaitingPass> embed_waiting_batch(const std::string& doc_id);

  RagEngineParts parts_;
  RagEngineSettings settings_;
  // Asked for its progress; run with the writer locks below held.
  IndexRebuild rebuild_;

  mutable std::shared_mutex state_mutex_;
  IndexState state_;

  // Guards the "processing" decision of admission and deletion, the job
  // table and the shutdown flag.
  std::mutex gate_;
  std::map<std::string, std::shared_ptr<JobSlot>, std::less<>> jobs_;
  // Documents whose data a delete is removing; admitting one meanwhile would
  // let its new version and the removal interleave.
  std::multiset<std::string, std::less<>> deleting_;
  std::vector<TaskHandle> detached_;
  bool shut_down_ = false;

  mutable std::shared_mutex llm_mutex_;
  std::shared_ptr<const LlmClient> llm_;
  std::optional<std::string> llm_model_override_;

  // Held exclusively by every ingest job and by a rebuild.
  AsyncRwLock sparse_index_;
  // Shared by deletions, exclusive by a rebuild.
  AsyncRwLock table_writers_;

  // The documents with waiting leaves, and the worker that embeds them;
  // the worker's flag is cleared under the mutex once it finds none.
  mutable std::mutex waiting_mutex_;
  std::set<std::string, std::less<>> waiting_documents_;
  std::map<std::string, RefusedLeaves, std::less<>> refused_leaves_;
  bool waiting_worker_running_ = false;
  TaskHandle waiting_worker_;
  CancellationToken waiting_stop_;
  // Counted up by every wake-up; the worker's pause ends when it moves.
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_nudges_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::string> wait_refusal_;
  // The provider's Retry-After met by the latest pass, in milliseconds.
  std::atomic<std::int64_t> waiting_retry_after_ms_{0};

  // The running writes' progress, by document, and what the interrupted
  // writes stored until their jobs run.
  mutable std::mutex progress_mutex_;
  std::map<std::string, WriteProgress, std::less<>> progress_;
};

}  // namespace ombrix::knowledge
