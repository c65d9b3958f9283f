/*
 * Takes documents through admission, an ingest job with retries, activation and deletion, and
 * rebuilds the index when the embedding identity has changed. The status in a document's row links
 * these steps: admission sets it to "processing", an attempt ends in activation or failure, and
 * the retry loop reads it back to decide whether to go on. gate_ guards the job slots, the
 * deletion marks and the shutdown flag, and makes status tests and the changes that follow them
 * one step. An ingest job holds sparse_index_ for its whole run and delete_document shares
 * table_writers_; a rebuild takes both, so it runs alone.
 */
#include "knowledge/engine/rag_engine.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/interrupted_writes.h"
#include "knowledge/index/document_index_writer.h"
#include "knowledge/ingest/document_metadata.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCancelledMessage = "ingest cancelled";
constexpr std::string_view kShuttingDownMessage = "knowledge engine is shutting down";
// How often a backoff sleep looks at the job's cancellation.
constexpr auto kSleepSlice = std::chrono::milliseconds(50);


void log_engine(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  fields.push_back({"target", std::string(kEngineEventTarget)});
  log_event(level, message, std::move(fields));
}

// run_ingestion_task compares errors with this value to tell a cancelled activation from a store
// failure, so a cancellation must be reported with exactly this error.
RagError cancelled_error() { return RagError::internal(std::string(kCancelledMessage)); }

// Feeds build_document_metadata twice, at admission without a parser and at activation with the
// one the write reported, so both versions carry the same request fields.
IngestOptions ingest_options(const IngestRequest& request) {
  IngestOptions options;
  options.platform = request.platform;
  options.source = request.source;
  options.tags = request.tags;
  options.org_id = request.org_id;
  options.user_id = request.user_id;
  options.title = request.title;
  options.url = request.url;
  options.language = request.language;
  options.is_public = request.is_public;
  return options;
}

// Title and url are not carried over here; they reach the document's metadata through
// ingest_options.
IngestDocument ingest_document_of(const std::string& doc_id, const IngestRequest& request) {
  IngestDocument document;
  document.doc_id = doc_id;
  document.filename = request.filename;
  document.platform = request.platform;
  document.source = request.source;
  document.tags = request.tags;
  document.org_id = request.org_id;
  document.user_id = request.user_id;
  document.language = request.language;
  document.is_public = request.is_public;
  return document;
}

// Rounds down, so 1.9 ms counts as 1. The steady clock does not jump when the system time is set,
// so the difference cannot turn negative before the cast to unsigned.
std::uint64_t whole_millis(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

// The cancellation of the ingest jobs of one document. A delete that passes
// the "processing" test cancels it, so a job waiting to retry never writes
// the document back; shutdown cancels every slot.
struct RagEngine::JobSlot {
  CancellationToken token;
  // Admitted jobs not yet released. The slot leaves jobs_ when this reaches zero, so jobs of one
  // document admitted side by side share one token.
  std::size_t jobs = 0;
  // Admitted while its row was still "processing" with no job running: an
  // earlier process stopped or died during its write.
  bool resumes = false;
};

// One ingest job: the admitted document and the settings and chat client
// it runs with from its first run to its last.
struct RagEngine::JobInputs {
  // Owning the engine keeps it alive for detached jobs. The destructor below relies on it too:
  // members are destroyed after its body, so engine is still valid there.
  std::shared_ptr<RagEngine> engine;
  std::string doc_id;
  IngestRequest request;
  std::shared_ptr<JobSlot> slot;
  // This and the next two fields are empty after admission; take_snapshots fills them before the
  // first attempt.
  IngestLlmConfig ingest;
  IdeaBlockSettings ideablock;
  std::shared_ptr<const LlmClient> llm;

  bool cancelled() const { return slot->token.is_cancelled(); }
  // Gives back the count admit_document took, on whatever path the job ends, once the last
  // reference goes. release_job locks progress_mutex_ and gate_, so that last reference must not
  // be dropped while either is held.
  ~JobInputs() { engine->release_job(doc_id, slot); }
};

namespace {

IndexRebuildParts rebuild_parts(const RagEngineParts& parts, const RagEngineSettings& settings) {
  IndexRebuildParts rebuild;
  rebuild.metadata = parts.stores.metadata;
  rebuild.vector_rows = parts.stores.vector_rows;
  rebuild.vector_table = parts.stores.vector_table;
  rebuild.embedder = parts.embedder;
  // Built the same way as in resolve_index_state, so the rebuild works with the fingerprint the
  // next start compares against.
  rebuild.fingerprint = embedding_fingerprint(EmbeddingIdentity::from_config(settings.embedding));
  rebuild.model = settings.embedding.model;
  rebuild.first_delay = settings.ingest_retry_base_delay;
  rebuild.longest_delay = settings.embedding_wait_max_delay;
  return rebuild;
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. rebuild_ and llm_
// read parts_ and settings_ after the arguments were moved into them, so those two must be
// declared first.
RagEngine::RagEngine(RagEngineParts parts, RagEngineSettings settings, IndexState state)
    : parts_(std::move(parts)),
      settings_(std::move(settings)),
      rebuild_(rebuild_parts(parts_, settings_)),
      state_(state),
      llm_(parts_.llm) {}

RagEngine::~RagEngine() = default;

Result<std::shared_ptr<RagEngine>, RagError> RagEngine::create(RagEngineParts parts, RagEngineSettings settings) {
  // A reference into parts, which is moved into the engine further down; from then on the stores
  // are reached through engine->parts_. The chat client is not among the required parts, so llm_
  // may be null.
  const auto& stores = parts.stores;
  if (!parts.executor || !stores.documents || !stores.sources || !stores.metadata || !stores.vector_rows ||
      !stores.vector_table || !stores.sparse || !parts.embedder || !parts.cloud || !parts.converter) {
    return make_err(RagError::internal("knowledge engine is missing a store or client"));
  }
  // Resolved before the engine exists, so metadata that cannot be read or parsed makes the start
  // fail. An index that needs a rebuild is no failure: the engine is created and refuses
  // ingestion.
  auto state = resolve_index_state(*stores.metadata, settings.embedding);
  if (!state.ok()) return make_err(std::move(state).error());
  std::shared_ptr<RagEngine> engine(new RagEngine(std::move(parts), std::move(settings), *state));
  // Documents an earlier run stored without some of their vectors get them
  // once the embedder answers.
  engine->load_waiting_documents();
  engine->load_refused_leaves();
  engine->wake_waiting_worker();
  // The writes the last run left unfinished show what they stored from the
  // first listing on, before their jobs are picked up again.
  {
    const auto& own = engine->parts_.stores;
    auto stored = interrupted_write_progress(*own.documents, *own.vector_rows, *own.sparse);
    std::lock_guard lock(engine->progress_mutex_);
    engine->progress_ = std::move(stored);
  }
  return engine;
}

// ---------------------------------------------------------------- admission

asio::awaitable<Result<DocumentIngestOutcome, RagError>> RagEngine::ingest_document(IngestRequest request) {
  // Keeps the engine alive across the suspension points below, even when the caller lets go of its
  // own handle. It needs an engine owned by a shared_ptr, as create returns it.
  const auto self = shared_from_this();
  // The index state, the consent and the vector table are checked before admission, so a refusal
  // here leaves no "processing" row and no slot to undo.
  if (auto refused = index_model_invalid_error(index_state())) co_return make_err(std::move(*refused));
  if (auto consent = co_await parts_.embedder->check_consent(); !consent.ok()) {
    co_return make_err(std::move(consent).error());
  }
  if (auto ensured = parts_.stores.vector_table->ensure_table(); !ensured.ok()) {
    co_return make_err(std::move(ensured).error());
  }
  auto admitted = admit_document(request);
  if (!admitted.ok()) co_return make_err(std::move(admitted).error());
  auto [doc_id, slot] = std::move(admitted).value();

  DocumentIngestOutcome outcome;
  outcome.ingest_id = doc_id;
  outcome.doc_id = doc_id;
  outcome.filename = request.filename;
  outcome.status = std::string(kIngestStatusProcessing);

  // Read now because the request moves into the job a few lines on.
  const bool wait = request.wait_for_completion;
  // From here the job's destructor is what returns the slot count taken at admission.
  auto job = std::make_shared<JobInputs>();
  job->engine = self;
  job->doc_id = std::move(doc_id);
  job->request = std::move(request);
  job->slot = std::move(slot);
  // The caller gets "processing" at once. How the job ends is then seen in the document's row and
  // in the log, not in this result.
  if (!wait) {
    spawn_ingest_job(std::move(job));
    co_return outcome;
  }
  co_return co_await run_ingest_job(std::move(job), std::move(outcome));
}

// Claims the document in one hold of gate_: the shutdown and deletion tests, the change of the row
// and the new slot count belong together. So shutdown either refuses the admission or finds its
// slot and cancels it. A success must be matched by one release_job.
Result<std::pair<std::string, std::shared_ptr<RagEngine::JobSlot>>, RagError> RagEngine::admit_document(
    const IngestRequest& request) {
  if (request.content.size() > kMaxDocumentBytes) {
    return make_err(RagError::coded(std::string(kDocumentTooLargeCode), "document exceeds 200MB"));
  }
  auto doc_id = admitted_document_id(request.doc_id);
  auto& documents = *parts_.stores.documents;

  std::lock_guard gate(gate_);
  if (shut_down_) return make_err(RagError::internal(std::string(kShuttingDownMessage)));
  // remove_document clears the stores after it has left the gate. A document admitted again under
  // the same id in that time could lose its new data to the removal, so it is refused until the
  // mark is gone.
  if (deleting_.contains(doc_id)) {
    return make_err(RagError::coded(std::string(kDocumentProcessingCode),
                                    "document is already processing: doc_id=" + doc_id + ", status=deleted"));
  }
  DocumentMetaRecord record;
  record.doc_id = doc_id;
  record.filename = request.filename;
  record.file_type = file_type_from_filename(request.filename);
  record.total_pages = 0;
  record.chunk_count = 0;
  record.status = std::string(kIngestStatusProcessing);
  // No parser is known before the write; activation builds the metadata again with it.
  record.metadata = build_document_metadata(ingest_options(request), std::nullopt);

  auto row = documents.get_document(doc_id);
  if (!row.ok()) return make_err(to_rag_error(std::move(row).error()));
  if (row->has_value()) {
    // Three cases: a "deleted" row is reopened with the full record, a "failed" one for example
    // only has its status changed, and a "processing" one is left untouched, the zero standing for
    // no update. The last case lets an interrupted write be taken up again.
    const auto& status = (*row)->status;
    // A deleted row lost its file name and metadata; activation would
    // otherwise bring the document back nameless and outside its scope.
    auto reopened = status == "deleted"                 ? documents.reopen_document(record)
                    : status != kIngestStatusProcessing ? documents.update_status(doc_id, kIngestStatusProcessing)
                                                        : Result<std::uint64_t, RagStoreError>(std::uint64_t{0});
    if (!reopened.ok()) return make_err(to_rag_error(std::move(reopened).error()));
  } else {
    // With no row for this id the store decides whether the document may start. On a conflict the
    // error names the holder's id and status, or leaves both blank when no holder is given.
    auto claim = documents.begin_processing(record, request.org_id);
    if (!claim.ok()) return make_err(to_rag_error(std::move(claim).error()));
    if (claim->kind == ProcessingClaim::Kind::Conflict) {
      const auto& holder = claim->holder;
      return make_err(RagError::coded(std::string(kDocumentProcessingCode),
                                      "document is already processing: doc_id=" + (holder ? holder->doc_id : "") +
                                          ", status=" + (holder ? holder->status : "")));
    }
  }
  // row still holds what was read before the update above, so a "failed" document that was just
  // reopened does not count as interrupted.
  const bool was_processing = row->has_value() && (*row)->status == kIngestStatusProcessing;
  // operator[] creates a null entry for a new id, which the test below fills.
  auto& slot = jobs_[doc_id];
  // A slot cancelled by a delete belongs to the jobs it stopped; this
  // admission starts afresh.
  if (!slot || slot->token.is_cancelled()) {
    slot = std::make_shared<JobSlot>();
    // Set only with a new slot. After a crash the row says "processing" and jobs_ is empty, so
    // this is true; a second admission during a running job joins the existing slot and leaves its
    // value alone.
    slot->resumes = was_processing;
  }
  ++slot->jobs;
  return std::make_pair(std::move(doc_id), slot);
}

// The two locks are taken one after the other, never nested. The progress entry goes too, which
// covers a job that was cancelled before its first attempt and so never cleared the figures loaded
// at the start.
void RagEngine::release_job(const std::string& doc_id, const std::shared_ptr<JobSlot>& slot) {
  {
    std::lock_guard lock(progress_mutex_);
    progress_.erase(doc_id);
  }
  std::lock_guard gate(gate_);
  if (slot->jobs > 0) --slot->jobs;
  const auto entry = jobs_.find(doc_id);
  // After a delete, a new admission may have put a fresh slot under the same id. Comparing the
  // pointers keeps the old job from removing the new one's entry.
  if (entry != jobs_.end() && entry->second == slot && slot->jobs == 0) jobs_.erase(entry);
}

// ------------------------------------------------------------------- worker

namespace {

// The caller holds llm_mutex_, so the client and the model override are a pair as set_llm stored
// them.
void take_snapshots(const RagEngineSettings& settings, const std::shared_ptr<const LlmClient>& llm,
                    const std::optional<std::string>& model_override, IngestLlmConfig& ingest,
                    IdeaBlockSettings& ideablock, std::shared_ptr<const LlmClient>& llm_out) {
  ingest = settings.ingest;
  if (model_override) ingest.chunking_model = *model_override;
  // Must follow the override, since the idea block settings are derived from the ingest settings
  // that carry it.
  ideablock = IdeaBlockSettings::from_ingest(ingest, settings.ideablock_prompt_path);
  llm_out = llm;
}

}  // namespace

asio::awaitable<Result<DocumentIngestOutcome, RagError>> RagEngine::run_ingest_job(std::shared_ptr<JobInputs> job,
                                                                                   DocumentIngestOutcome admitted) {
  // Held until this coroutine ends, backoff sleeps included, so other jobs wait for their turn.
  // The snapshot is taken after that wait: a client set while this job was queued is the one it
  // uses.
  auto sparse = co_await sparse_index_.lock();
  {
    std::shared_lock read(llm_mutex_);
    take_snapshots(settings_, llm_, llm_model_override_, job->ingest, job->ideablock, job->llm);
  }
  auto looped = co_await ingest_with_retry(*job);
  // A cancelled job did not ingest the document, whatever its row says now
  // (a delete may have retired it).
  if (job->cancelled()) co_return make_err(cancelled_error());

  // The outcome is judged by the row, because the retry loop also reports success for a row that
  // is gone.
  auto row = parts_.stores.documents->get_document(job->doc_id);
  if (!row.ok()) co_return make_err(to_rag_error(std::move(row).error()));
  if (!row->has_value()) co_return make_err(RagError::coded(std::string(kDocumentNotFoundCode), "document not found"));
  const auto& record = **row;
  if (record.status == "failed") {
    // The loop's own error says more than the row's summary, which serves when the loop ended
    // without an error.
    if (!looped.ok()) co_return make_err(std::move(looped).error());
    co_return make_err(
        RagError::coded(std::string(kDocumentFailedCode), record.error_summary.value_or("document parse failed")));
  }
  DocumentIngestOutcome outcome = std::move(admitted);
  outcome.status = std::string(kIngestStatusCompleted);
  // The stored count is signed and optional. A missing or negative one leaves the field as it was;
  // cast as it is, -1 would show as 4294967295 chunks.
  if (record.chunk_count && *record.chunk_count >= 0)
    outcome.chunk_count = static_cast<std::uint32_t>(*record.chunk_count);
  co_return outcome;
}

// Starts the job without a waiting caller. Its settings and client are fixed here, before it
// queues for sparse_index_, so a later set_llm does not reach it, unlike a job run by
// run_ingest_job.
void RagEngine::spawn_ingest_job(std::shared_ptr<JobInputs> job) {
  {
    std::shared_lock read(llm_mutex_);
    take_snapshots(settings_, llm_, llm_model_override_, job->ingest, job->ideablock, job->llm);
  }
  // The lambda captures nothing on purpose: the closure is gone when this function returns, while
  // the coroutine goes on. A parameter is moved into the coroutine frame and lives as long as the
  // job does.
  auto body = [](std::shared_ptr<JobInputs> detached) -> asio::awaitable<void> {
    auto& engine = *detached->engine;
    auto sparse = co_await engine.sparse_index_.lock();
    (void)co_await engine.ingest_with_retry(*detached);
  };
  auto handle = spawn_task(parts_.executor, body(std::move(job)));
  std::lock_guard gate(gate_);
  // Finished handles are dropped at each spawn, so the list does not grow with the number of jobs
  // ever run. The rest stay for shutdown to wait on.
  std::erase_if(detached_, [](const TaskHandle& task) { return task.is_finished(); });
  detached_.push_back(std::move(handle));
}

namespace {

// Sleeps for `delay`, or less when the job is cancelled meanwhile.
asio::awaitable<void> sleep_unless_cancelled(std::chrono::nanoseconds delay, const CancellationToken& token) {
  // A fixed deadline keeps late wake-ups from adding up over the slices. The token is held by
  // reference, so the caller must keep the job's slot alive while this sleeps.
  const auto deadline = std::chrono::steady_clock::now() + delay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!token.is_cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // A delay of 120 ms is slept as about 50, 50 and 20 ms, so a cancellation is noticed within
    // roughly one slice.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kSleepSlice));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Runs attempts until the row no longer says "failed", the error is final, the retries are used up
// or the job is cancelled. The row decides, not the attempt's result: one stopped by shutdown
// leaves the row "processing" and ends in success here. Callers that care about cancellation must
// test it themselves.
asio::awaitable<Status<RagError>> RagEngine::ingest_with_retry(JobInputs& job) {
  for (;;) {
    if (job.cancelled()) co_return make_err(cancelled_error());
    auto run = co_await run_ingestion_task(job);
    auto row = parts_.stores.documents->get_document(job.doc_id);
    if (!row.ok()) {
      log_engine(EventLevel::Warn, "could not read ingest status; stopping retries",
                 {{"error", row.error().message}, {"doc_id", job.doc_id}});
      co_return run;
    }
    if (!row->has_value()) {
      log_engine(EventLevel::Error, "ingest meta vanished after job run; stopping retries", {{"doc_id", job.doc_id}});
      co_return Unit{};
    }
    const auto& record = **row;
    if (record.status != "failed") co_return Unit{};
    if (!run.ok() && run.error().code == kProviderConsentRequired) {
      log_engine(EventLevel::Warn, "ingest blocked by provider consent; stopping retries until confirmed",
                 {{"doc_id", job.doc_id}});
      co_return run;
    }
    if (!run.ok() && run.error().permanent) {
      log_engine(EventLevel::Warn, "ingest refused; not retrying",
                 {{"doc_id", job.doc_id}, {"error", record.error_summary.value_or("unknown")}});
      co_return run;
    }
    // abandon_cancelled marks the row "failed" as well. Without this test a cancelled attempt
    // would be logged as one about to be retried.
    if (job.cancelled()) co_return run;
    // A negative stored count is taken as 0, since the cast would turn it into a huge number and
    // end the retries at once. With a limit of 3, a count of 2 is retried and 3 is not; a limit of
    // 0 allows no retry.
    const auto attempts = static_cast<std::uint64_t>(std::max<std::int32_t>(record.retry_count, 0));
    if (settings_.ingest_max_attempts <= attempts) {
      log_engine(EventLevel::Error, "ingest dead-lettered after exhausting retries",
                 {{"doc_id", job.doc_id},
                  {"attempts", std::to_string(attempts)},
                  {"max_attempts", std::to_string(settings_.ingest_max_attempts)},
                  {"error", record.error_summary.value_or("unknown")}});
      co_return run;
    }
    const auto backoff = ingest_retry_backoff(settings_.ingest_retry_base_delay, attempts);
    log_engine(
        EventLevel::Warn, "ingest failed; retrying with backoff",
        {{"doc_id", job.doc_id},
         {"attempts", std::to_string(attempts)},
         {"next_attempt", std::to_string(attempts + 1)},
         {"backoff_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count())}});
    co_await sleep_unless_cancelled(backoff, job.slot->token);
    if (!reset_for_retry(job)) co_return run;
  }
}

// Puts the row back to "processing" for the next attempt. False means the job was cancelled and
// must end.
bool RagEngine::reset_for_retry(JobInputs& job) {
  // Under the gate: a delete that passed the "processing" test while this
  // job waited has cancelled it, and the row must not come back.
  std::lock_guard gate(gate_);
  if (job.cancelled()) return false;
  auto reset = parts_.stores.documents->update_status(job.doc_id, kIngestStatusProcessing);
  // A failed update is logged and does not stop the retry: the next attempt runs with the status
  // the row has.
  if (!reset.ok()) {
    log_engine(EventLevel::Warn, "could not reset status before retry",
               {{"error", reset.error().message}, {"doc_id", job.doc_id}});
  }
  return true;
}

// --------------------------------------------------------------- one attempt

namespace {

// failure holds the error text first and the cleanup summary second. The text is logged as given,
// so callers redact it beforehand.
void log_task_event(EventLevel level, std::string_view message, std::string_view action, std::string_view status,
                    const std::string& doc_id, const IngestRequest& request, std::uint64_t duration_ms,
                    const std::optional<std::pair<std::string, std::string>>& failure) {
  std::vector<EventField> fields{{"action", std::string(action)},
                                 {"trace_id", doc_id},
                                 {"anonymous_user_id", request.user_id},
                                 {"duration_ms", std::to_string(duration_ms)},
                                 {"doc_id", doc_id},
                                 {"filename", request.filename},
                                 {"status", std::string(status)}};
  if (failure) {
    fields.push_back({"error", failure->first});
    fields.push_back({"cleanup_summary", failure->second});
  }
  fields.push_back({"target", std::string(kDocumentEventTarget)});
  log_event(level, message, std::move(fields));
}

}  // namespace

// One attempt: write the index, note vectors still to come, activate the row, then remove the
// documents this one replaces. A failure before activation undoes or keeps what was written,
// depending on its cause; after activation the attempt counts as done even if a replaced document
// could not be removed.
asio::awaitable<Status<RagError>> RagEngine::run_ingestion_task(JobInputs& job) {
  const auto start = std::chrono::steady_clock::now();
  const auto document = ingest_document_of(job.doc_id, job.request);
  const auto& stores = parts_.stores;
  auto failed = [&](std::string_view message, const RagError& error) {
    // Runs before the event is logged, because the event carries the summary it returns.
    auto summary = fail_ingestion(stores, job.doc_id, error);
    log_task_event(EventLevel::Error, message, "task_failed", "failed", job.doc_id, job.request, whole_millis(start),
                   std::make_pair(redacted_error_text(error), std::move(summary)));
  };

  log_task_event(EventLevel::Info, "rag async ingestion task started", "task_created", "processing", job.doc_id,
                 job.request, 0, std::nullopt);
  // This attempt has written nothing yet, so there is nothing to clean up.
  if (job.cancelled()) co_return make_err(cancelled_error());
  // A new write asks the embedder about every leaf again.
  forget_refused_leaves(job.doc_id);

  IndexWriterContext context{*parts_.cloud,       *parts_.converter, job.ingest,        job.ideablock,
                             *parts_.embedder,    *stores.sparse,    *stores.documents, *stores.sources,
                             *stores.vector_rows, job.llm.get()};
  // The callbacks hold job by reference. That works because the context is local and the write is
  // awaited here, while the caller keeps the job.
  context.stop_requested = [&job] { return job.cancelled(); };
  context.resumes_interrupted = job.slot->resumes;
  context.wait_for_embedder = true;
  context.on_progress = [this, &job](const WriteProgress& progress) {
    std::lock_guard lock(progress_mutex_);
    // Overwrites the figures create loaded for an interrupted write with those of the running one.
    progress_.insert_or_assign(job.doc_id, progress);
  };
  auto written = co_await write_document_index(context, job.request.content, document);
  {
    std::lock_guard lock(progress_mutex_);
    // Cleared before the result is looked at, so a failed write shows no stale figures during its
    // backoff.
    progress_.erase(job.doc_id);
  }
  if (!written.ok()) {
    // The job's cancellation outranks the writer's error. shutdown sets its flag in the same hold
    // of gate_ that cancels the slots, so a job it stopped finds halted() true and keeps its data;
    // otherwise the partial write is removed.
    if (job.cancelled()) {
      if (halted()) {
        keep_for_resume(job, start);
        co_return make_err(cancelled_error());
      }
      abandon_cancelled(job, start);
      co_return make_err(cancelled_error());
    }
    failed("rag async ingestion task failed", written.error());
    co_return make_err(std::move(written).error());
  }

  const bool waiting = written->leaves_waiting > 0;
  if (waiting) {
    // Noted before the document is active: a stop in between leaves it
    // processing, which its next write takes up.
    if (auto noted = note_waiting_document(job.doc_id); !noted.ok()) {
      failed("rag async ingestion task failed: its waiting leaves could not be noted", noted.error());
      co_return make_err(std::move(noted).error());
    }
  }
  auto metadata = build_document_metadata(ingest_options(job.request),
                                          written->parser.empty() ? std::nullopt : std::optional(written->parser));
  // Clamped to the signed column's range: 3000000000 chunks are stored as 2147483647 instead of
  // turning negative.
  const auto chunk_count = static_cast<std::int32_t>(std::min<std::size_t>(written->chunk_count, INT32_MAX));
  std::vector<DocumentMetaRecord> replaced;
  if (auto activated = activate_unless_cancelled(job, chunk_count, std::move(metadata), replaced); !activated.ok()) {
    if (activated.error() == cancelled_error() && halted()) {
      keep_for_resume(job, start);
    } else if (activated.error() == cancelled_error()) {
      abandon_cancelled(job, start);
    } else {
      failed("rag async ingestion task failed during active commit", activated.error());
    }
    co_return make_err(std::move(activated).error());
  }

  // Removed only now that the new document is active, so a failed attempt does not cost the old
  // one. remove_document is called directly, without table_writers_: this job holds sparse_index_,
  // which already keeps a rebuild out.
  for (const auto& record : replaced) {
    auto removed = remove_document(record.doc_id);
    if (!removed.ok()) {
      log_event(EventLevel::Warn, "failed to cleanup replaced active document",
                {{"error", removed.error().display()},
                 {"doc_id", record.doc_id},
                 {"filename", record.filename},
                 {"target", std::string(kDocumentEventTarget)}});
    }
  }
  if (waiting) {
    log_engine(EventLevel::Warn, "document active without some of its vectors; they are added once the embedder answers",
               {{"doc_id", job.doc_id},
                {"leaves_waiting", std::to_string(written->leaves_waiting)},
                {"error", written->waiting_cause ? redacted_error_text(*written->waiting_cause) : std::string()}});
    wake_waiting_worker();
  }
  log_task_event(EventLevel::Info, "rag async ingestion task completed", "task_completed", "active", job.doc_id,
                 job.request, whole_millis(start), std::nullopt);
  co_return Unit{};
}

// Returns a copy made under the lock. Nothing is returned before the first report, unless create
// loaded figures for the document, nor after the write has ended.
std::optional<WriteProgress> RagEngine::ingest_progress(std::string_view doc_id) const {
  std::lock_guard lock(progress_mutex_);
  const auto found = progress_.find(doc_id);
  if (found == progress_.end()) return std::nullopt;
  return found->second;
}

// Takes gate_ itself, so it must not be called with the gate held.
bool RagEngine::halted() {
  std::lock_guard gate(gate_);
  return shut_down_;
}

// Only logs. The resume depends on the caller doing no cleanup and not marking the row on this
// path.
void RagEngine::keep_for_resume(JobInputs& job, std::chrono::steady_clock::time_point start) {
  // Stopped by shutdown: what the attempt stored stays and the row stays
  // "processing", so the next start's recovery writes the document again and
  // the writer keeps every window already stored.
  log_event(EventLevel::Info, "ingest stopped for shutdown; resumes at the next start",
            {{"doc_id", job.doc_id},
             {"elapsed_ms", std::to_string(whole_millis(start))},
             {"target", std::string(kDocumentEventTarget)}});
}

void RagEngine::abandon_cancelled(JobInputs& job, std::chrono::steady_clock::time_point start) {
  // What the attempt wrote goes; the row is only marked when it is still
  // this job's ("processing"): a delete may already have retired it.
  auto summary = cleanup_failed_ingestion(parts_.stores, job.doc_id);
  {
    // The test and the mark share one hold, so neither an admission nor a delete can change the
    // row between them.
    std::lock_guard gate(gate_);
    auto row = parts_.stores.documents->get_document(job.doc_id);
    if (row.ok() && row->has_value() && (*row)->status == kIngestStatusProcessing) {
      (void)parts_.stores.documents->mark_document_failed(job.doc_id, kCancelledMessage, summary);
    }
  }
  log_task_event(EventLevel::Error, "rag async ingestion task failed", "task_failed", "failed", job.doc_id, job.request,
                 whole_millis(start), std::make_pair(std::string(kCancelledMessage), std::move(summary)));
}

Status<RagError> RagEngine::activate_unless_cancelled(JobInputs& job, std::int32_t chunk_count, nlohmann::json metadata,
                                                      std::vector<DocumentMetaRecord>& replaced) {
  // The cancellation test and the commit under one gate: a delete either
  // finds the row still processing (and refuses) or has cancelled the job
  // before it gets here.
  std::lock_guard gate(gate_);
  if (job.cancelled()) return make_err(cancelled_error());
  const auto& request = job.request;
  // The store hands back the documents this one replaces. The caller removes them after this gate
  // is released, because remove_document locks it again.
  auto activated =
      parts_.stores.documents->activate_document(job.doc_id, request.filename, request.org_id, request.user_id,
                                                 request.platform, chunk_count, std::move(metadata));
  if (!activated.ok()) return make_err(to_rag_error(std::move(activated).error()));
  replaced = std::move(activated).value();
  return Unit{};
}

// ----------------------------------------------------------------- deletion

asio::awaitable<Result<DeleteOutcome, RagError>> RagEngine::delete_document(std::string doc_id) {
  const auto self = shared_from_this();
  // A shared hold lets deletes run side by side and makes them wait for a rebuild, which holds
  // this lock exclusively.
  auto writers = co_await table_writers_.lock_shared();
  co_return remove_document(doc_id);
}

// Works in two steps: under the gate it tests and marks the row and stops waiting jobs, then it
// clears the stores without the gate, so other documents are not held up. An id without a row goes
// through both steps as well, which clears what may be left under it.
Result<DeleteOutcome, RagError> RagEngine::remove_document(const std::string& doc_id) {
  auto& documents = *parts_.stores.documents;
  std::vector<RetrievalHit> chunks;
  bool row_exists = false;
  {
    std::lock_guard gate(gate_);
    auto row = documents.get_document(doc_id);
    if (!row.ok()) return make_err(to_rag_error(std::move(row).error()));
    row_exists = row->has_value();
    if (row_exists && (*row)->status == kIngestStatusProcessing) {
      return make_err(RagError::coded(std::string(kDocumentProcessingCode), "cannot delete a processing document"));
    }
    // Read before the row is marked, so a failed read leaves the document as it was. The removal
    // below needs these chunks.
    auto fetched = documents.fetch_parent_chunks_by_doc_id(doc_id);
    if (!fetched.ok()) return make_err(to_rag_error(std::move(fetched).error()));
    chunks = std::move(fetched).value();
    if (row_exists) {
      // Marked before the data goes. If the removal then fails, the row says "deleted" and the
      // delete can be repeated, since only "processing" is refused.
      auto marked = documents.update_status(doc_id, "deleted");
      if (!marked.ok()) return make_err(to_rag_error(std::move(marked).error()));
    }
    // A job of this document waiting to retry must not write it back.
    if (const auto job = jobs_.find(doc_id); job != jobs_.end()) job->second->token.cancel();
    deleting_.insert(doc_id);
  }
  auto removed = remove_document_stores(parts_.stores, doc_id, chunks, row_exists);
  if (removed.ok()) forget_refused_leaves(doc_id);
  std::lock_guard gate(gate_);
  // The mark goes whether or not the removal succeeded; left behind, it would block the id from
  // being admitted again.
  deleting_.erase(deleting_.find(doc_id));
  return removed;
}

// -------------------------------------------------------------- index state

Result<IndexState, RagError> RagEngine::resolve_index_state(EngineMetadataStore& metadata,
                                                            const EmbeddingConfig& embedding) {
  // Compares the configured embedding identity with the one stored. None stored: it is stamped and
  // the index is ready. A different one: the index is invalid, unless a rebuild was already
  // confirmed. The same one: the stored state holds, with ready as the default when there is none.
  const auto fingerprint = embedding_fingerprint(EmbeddingIdentity::from_config(embedding));
  auto stored = metadata.get(kEmbeddingFingerprintKey);
  if (!stored.ok()) return make_err(std::move(stored).error());

  IndexState state = IndexState::Ready;
  if (!stored->has_value()) {
    auto stamped = metadata.put({{std::string(kEmbeddingFingerprintKey), fingerprint},
                                 {std::string(kIndexStateKey), std::string(index_state_text(IndexState::Ready))}});
    if (!stamped.ok()) return make_err(std::move(stamped).error());
  } else if (**stored != fingerprint) {
    // The stored fingerprint keeps naming the model that built the vectors.
    // A rebuild the user confirmed stays confirmed: the next start goes on
    // with it.
    auto text = metadata.get(kIndexStateKey);
    if (!text.ok()) return make_err(std::move(text).error());
    if (text->has_value() && **text == index_state_text(IndexState::Rebuilding)) {
      state = IndexState::Rebuilding;
    } else {
      auto marked =
          metadata.put({{std::string(kIndexStateKey), std::string(index_state_text(IndexState::InvalidModel))}});
      if (!marked.ok()) return make_err(std::move(marked).error());
      state = IndexState::InvalidModel;
    }
  } else {
    auto text = metadata.get(kIndexStateKey);
    if (!text.ok()) return make_err(std::move(text).error());
    if (text->has_value()) {
      auto parsed = parse_index_state(**text);
      if (!parsed.ok()) return make_err(std::move(parsed).error());
      state = *parsed;
    }
  }
  if (state != IndexState::Ready) {
    log_engine(EventLevel::Warn,
               "knowledge index not ready under the active embedding identity; retrieval and ingestion are "
               "rejected until a confirmed rebuild",
               {{"index_state", std::string(index_state_text(state))}});
  }
  return state;
}

IndexState RagEngine::index_state() const {
  std::shared_lock read(state_mutex_);
  return state_;
}

// Changes the state in memory only. confirm_rebuild assigns state_ itself because it already holds
// this mutex.
void RagEngine::set_state(IndexState state) {
  std::unique_lock write(state_mutex_);
  state_ = state;
}

// Moves an invalid index to rebuilding and nothing else; a second confirmation finds "rebuilding"
// and is refused. If the write fails the state stays invalid, so the confirmation can be tried
// again.
Status<RagError> RagEngine::confirm_rebuild() {
  // Held across the write, so nobody sees "rebuilding" before it is stored.
  std::unique_lock write(state_mutex_);
  if (state_ != IndexState::InvalidModel) {
    return make_err(RagError::internal("rebuild confirmation requires an invalid_model index, current state: " +
                                       std::string(index_state_text(state_))));
  }
  auto stored = parts_.stores.metadata->put(
      {{std::string(kIndexStateKey), std::string(index_state_text(IndexState::Rebuilding))}});
  if (!stored.ok()) return make_err(std::move(stored).error());
  state_ = IndexState::Rebuilding;
  return Unit{};
}

void RagEngine::mark_index_invalid() {
  (void)parts_.stores.metadata->put(
      {{std::string(kIndexStateKey), std::string(index_state_text(IndexState::InvalidModel))}});
  // Set even when the write above failed, so this run refuses ingestion either way.
  set_state(IndexState::InvalidModel);
}

// ------------------------------------------------------------------ rebuild

asio::awaitable<Status<RagError>> RagEngine::rebuild_index(std::function<void()> on_waiting) {
  // The rebuild may outlive its caller's handle on the engine.
  const auto self = shared_from_this();
  // Held to the end, past the state change: a rebuild counts as running
  // until the index is ready.
  const auto permit = rebuild_.permit();
  // A second caller is turned away at once instead of queueing. The state is tested after the
  // permit is taken, so a caller arriving after a finished rebuild finds the index ready and does
  // not run it again.
  if (!permit.taken()) co_return make_err(RagError::internal("knowledge index rebuild already in progress"));
  if (const auto state = index_state(); state != IndexState::Rebuilding) {
    co_return make_err(RagError::internal("rebuild requires a confirmed (rebuilding) index, current state: " +
                                          std::string(index_state_text(state))));
  }

  // Every writer of the vector table waits until the table is written back:
  // a row deleted or ingested between the rebuild's read and its overwrite
  // would otherwise come back or be lost.
  auto ingest_jobs = co_await sparse_index_.lock();
  // Taken after sparse_index_. Code that needs both locks must keep this order, or two holders
  // could wait for each other.
  auto deletions = co_await table_writers_.lock();

  RebuildRunContext context;
  // Capturing this is enough here, as self keeps the engine alive until the run has ended.
  // Shutdown reaches the rebuild both through this flag and through the stop token below.
  context.halted = [this] { return halted(); };
  context.stop = waiting_stop_;
  context.note_refused_leaves = [this](const std::string& doc_id, const std::vector<std::string>& chunk_ids,
                                       const std::string& reason) { note_refused_leaves(doc_id, chunk_ids, reason); };
  context.on_waiting = std::move(on_waiting);
  auto rebuilt = co_await rebuild_.run(context);
  if (!rebuilt.ok()) {
    // Other errors leave the state at rebuilding, so the rebuild can be started again without a
    // new confirmation.
    if (rebuilt.error().gives_up) mark_index_invalid();
    co_return make_err(std::move(rebuilt).error().error);
  }
  set_state(IndexState::Ready);
  log_engine(EventLevel::Info, "knowledge index rebuilt under the active embedding identity",
             {{"records", std::to_string(*rebuilt)}});
  wake_waiting_worker();
  co_return Unit{};
}

std::optional<RagEngine::RebuildProgress> RagEngine::rebuild_progress() const { return rebuild_.progress(); }

// --------------------------------------------------------------------- misc

Result<std::optional<std::string>, RagError> RagEngine::document_source_text(std::string_view doc_id) {
  auto text = parts_.stores.sources->fetch_source_text(doc_id);
  if (!text.ok()) return make_err(to_rag_error(std::move(text).error()));
  return std::move(text).value();
}

// Both values change under one exclusive lock, so no job sees a new client with an old override.
// Running jobs keep their snapshot, and the old client lives until the last of them lets go.
// Without an override the configured chunking model applies.
void RagEngine::set_llm(std::shared_ptr<const LlmClient> llm, std::optional<std::string> model_override) {
  std::unique_lock write(llm_mutex_);
  llm_ = std::move(llm);
  llm_model_override_ = std::move(model_override);
}

std::shared_ptr<const LlmClient> RagEngine::llm() const {
  std::shared_lock read(llm_mutex_);
  return llm_;
}

// Refuses new admissions, cancels the jobs and waits for the detached ones and the worker. The
// waits happen outside the locks, because an ending job takes gate_ in release_job and would
// otherwise block for good. Jobs whose callers wait for them are cancelled too but not awaited
// here.
asio::awaitable<void> RagEngine::shutdown() {
  const auto self = shared_from_this();
  std::vector<TaskHandle> detached;
  {
    std::lock_guard gate(gate_);
    shut_down_ = true;
    for (const auto& [doc_id, slot] : jobs_) slot->token.cancel();
    detached = std::move(detached_);
    // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly.
    detached_.clear();
  }
  waiting_stop_.cancel();
  TaskHandle worker;
  {
    std::lock_guard lock(waiting_mutex_);
    // Copied so the wait needs no lock; the handle is not valid when no worker was started.
    worker = waiting_worker_;
  }
  for (const auto& task : detached) co_await task.wait();
  if (worker.valid()) co_await worker.wait();
}

}  // namespace ombrix::knowledge
