/*
 * Answers library calls from the governance store, converting its entries and errors into the
 * service's types, and starts the engine work that follows from them. Imports, retries and resumed
 * ingests all go through spawn_background_ingest into one IngestQueue, where each ingest that ends
 * normally starts the next waiting one. Deletes take another path: the calling thread blocks on
 * the coroutine's future for a limited time. The queue's mutex guards the slots and the waiting
 * list, while active_mutex_ guards the cached set of active documents.
 */
#include "knowledge/service/governance_library.h"

#include <limits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/bounded_wait.h"
#include "core/event_log.h"

namespace ombrix::knowledge {

namespace {

LibraryDocument document_of(const KnowledgeDocumentEntry& entry) {
  // The length is unsigned and the target signed, so larger values are capped before the cast:
  // 2^63 comes out as 2^63 - 1 instead of a negative number. kMax is a uint64_t because std::min
  // needs both arguments to have the same type.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  return LibraryDocument{entry.doc_id,
                         entry.display_name,
                         entry.coarse_type,
                         static_cast<std::int64_t>(std::min(entry.byte_length, kMax)),
                         entry.origin,
                         entry.status_label,
                         entry.failure_category,
                         entry.failure_reason};
}

// The origin of every document an AI client adds.
constexpr std::string_view kAiOrigin = "ai";

// A duplicate is a success here: it carries the existing document's id and no path.
// started_ai_ingest relies on that missing path to tell a duplicate from a newly staged document.
Result<StagedAiImport, LibraryError> ai_import_of(GovernanceResult<StagedDocument> staged) {
  if (staged) return StagedAiImport{staged->doc_id, staged->staged_path};
  if (staged.error().kind == KnowledgeGovernanceError::Kind::DedupeHit) {
    return StagedAiImport{staged.error().doc_id, std::nullopt};
  }
  return make_err(std::move(staged).error());
}

// How long a caller waits for a pending delete to be processed. Past it the
// caller is answered with a store failure; the delete goes on, and one that
// does not finish stays pending in the journal for the next start.
constexpr std::chrono::minutes kPendingDeleteWait{5};

// The future of co_spawn needs a value it can default-construct.
boost::asio::awaitable<std::optional<GovernanceStatus>> pending_delete(std::shared_ptr<KnowledgeGovernance> governance,
                                                                       std::string doc_id,
                                                                       std::shared_ptr<KnowledgeEngineSink> sink) {
  // The parameters are taken by value and live in the coroutine's frame, so the governance object
  // and the id outlast a caller that has stopped waiting.
  co_return co_await governance->process_pending_delete(std::move(doc_id), std::move(sink));
}

}  // namespace

// Shared with the running ingests, which start their successors as they end.
struct GovernanceLibrary::IngestQueue : std::enable_shared_from_this<IngestQueue> {
  std::shared_ptr<KnowledgeGovernance> governance;
  std::shared_ptr<KnowledgeEngineSink> sink;
  boost::asio::any_io_executor executor;
  // Guards waiting and running. The three fields above are set by the library's constructor before
  // the first add and are read without it.
  mutable std::mutex mutex;
  std::deque<StagedDocument> waiting;
  // Counts slots taken, including those of ingests already removed from the queue but not yet
  // spawned.
  std::size_t running = 0;

  // Queues the ingest and starts what the bound allows.
  void add(StagedDocument ingest) {
    std::vector<StagedDocument> started;
    {
      std::lock_guard lock(mutex);
      waiting.push_back(std::move(ingest));
      started = take_startable_locked();
    }
    // Started after the lock is released: an ingest that ran inline and ended at once would call
    // finished, which locks the same non-recursive mutex.
    for (auto& next : started) start(std::move(next));
  }

  // The caller must hold the mutex. Each slot is counted here, before its coroutine exists, so two
  // threads cannot both claim the last one. With a bound of 2, one running and three waiting, this
  // takes one ingest and leaves two running and two waiting.
  std::vector<StagedDocument> take_startable_locked() {
    std::vector<StagedDocument> started;
    while (running < kIngestsInFlight && !waiting.empty()) {
      ++running;
      started.push_back(std::move(waiting.front()));
      waiting.pop_front();
    }
    return started;
  }

  // Frees the slot of an ended ingest; its successor, when one waits, is
  // started only after a normal end, never while a stopping executor
  // destroys the coroutine.
  void finished(bool start_next) {
    std::vector<StagedDocument> started;
    {
      std::lock_guard lock(mutex);
      --running;
      if (start_next) started = take_startable_locked();
    }
    for (auto& next : started) start(std::move(next));
  }

  // shared_from_this needs the queue to be owned by a shared_ptr, which the library's constructor
  // provides through make_shared. Each coroutine then shares that ownership, so a running ingest
  // can outlive the library object.
  void start(StagedDocument ingest) {
    boost::asio::co_spawn(executor, run(shared_from_this(), std::move(ingest)), boost::asio::detached);
  }

  // Static with the queue as a parameter, because the frame then owns a reference to it; a member
  // coroutine would keep only a bare this pointer.
  static boost::asio::awaitable<void> run(std::shared_ptr<IngestQueue> queue, StagedDocument ingest) {
    // Covers the ends that skip the last lines of run: the frame being destroyed while suspended,
    // or an exception not derived from std::exception. Its reference stays valid because locals
    // are destroyed before the coroutine's parameters.
    struct Slot {
      IngestQueue& queue;
      bool ended = false;
      ~Slot() {
        if (!ended) queue.finished(false);
      }
    } slot{*queue};
    try {
      co_await run_background_ingest(std::move(ingest.doc_id), std::move(ingest.staged_path), queue->governance,
                                     queue->sink);
    } catch (const std::exception&) {
      // A cancelled wait leaves the document pending for the next start.
    }
    // Set before finished(true) so that the destructor does not free the slot again. A second
    // decrement would take the slot of another ingest or, at zero, wrap the unsigned counter so
    // that nothing more would start.
    slot.ended = true;
    queue->finished(true);
  }
};

GovernanceLibrary::GovernanceLibrary(std::shared_ptr<KnowledgeGovernance> governance,
                                     std::shared_ptr<KnowledgeEngineSink> sink, boost::asio::any_io_executor executor)
    : governance_(std::move(governance)),
      sink_(std::move(sink)),
      executor_(std::move(executor)),
      ingests_(std::make_shared<IngestQueue>()) {
  // Copied from the members, because the constructor's parameters have been moved from by now.
  ingests_->governance = governance_;
  ingests_->sink = sink_;
  ingests_->executor = executor_;
}

std::pair<std::size_t, std::size_t> GovernanceLibrary::background_ingests() const {
  // Both numbers are read under one lock, so an ingest moving from waiting to running is not
  // counted twice or missed.
  std::lock_guard lock(ingests_->mutex);
  return {ingests_->running, ingests_->waiting.size()};
}

Result<std::int64_t, LibraryError> GovernanceLibrary::count_documents() {
  auto count = governance_->count_documents();
  if (!count) return make_err(std::move(count).error());
  return static_cast<std::int64_t>(*count);
}

Result<std::string, LibraryError> GovernanceLibrary::default_library_id() {
  return governance_->default_library_id();
}

Result<std::vector<LibraryDocument>, LibraryError> GovernanceLibrary::list_documents(std::int64_t offset,
                                                                                    std::int64_t limit) {
  // Negative values become 0 before the conversion to unsigned; otherwise an offset of -1 would
  // turn into 18446744073709551615.
  auto listed = governance_->list_documents(static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)),
                                            static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)));
  if (!listed) return make_err(std::move(listed).error());
  std::vector<LibraryDocument> out;
  out.reserve(listed->size());
  for (const KnowledgeDocumentEntry& entry : *listed) out.push_back(document_of(entry));
  return out;
}

Result<std::shared_ptr<const DocumentSet>, LibraryError> GovernanceLibrary::active_documents() {
  auto ids = governance_->shared_active_document_ids();
  if (!ids) return make_err(std::move(ids).error());
  // The governance store hands out one list per state of the library; the
  // set is built again only when that list is another.
  std::lock_guard lock(active_mutex_);
  // Compares the pointers, not the ids in the lists. Holding active_ids_ keeps the old list alive,
  // so a new list cannot appear at the same address and pass for it. A rebuild replaces the set
  // and never alters it, so callers keep a stable set from earlier calls. The lock also covers the
  // rebuild, so concurrent searches do not each build one.
  if (active_ids_ != *ids || !active_documents_) {
    active_documents_ = std::make_shared<const DocumentSet>(**ids);
    active_ids_ = std::move(ids).value();
  }
  return active_documents_;
}

Result<std::vector<DocumentOrigin>, LibraryError> GovernanceLibrary::document_origins(
    const std::vector<std::string>& doc_ids) {
  auto found = governance_->document_origins(doc_ids);
  if (!found) return make_err(std::move(found).error());
  std::vector<DocumentOrigin> out;
  out.reserve(found->size());
  for (auto& [doc_id, origin] : *found) out.push_back(DocumentOrigin{std::move(doc_id), std::move(origin)});
  return out;
}

Result<bool, LibraryError> GovernanceLibrary::is_document_active(std::string_view doc_id) {
  return governance_->is_document_active(doc_id);
}

Result<std::optional<LibraryDocument>, LibraryError> GovernanceLibrary::find_document(std::string_view doc_id) {
  auto found = governance_->find_document(doc_id);
  if (!found) return make_err(std::move(found).error());
  // An unknown id is a success with an empty optional; only a failed lookup is an error.
  if (!*found) return std::optional<LibraryDocument>();
  return std::optional<LibraryDocument>(document_of(**found));
}

Status<LibraryError> GovernanceLibrary::mark_document_deleting(std::string_view doc_id) {
  return governance_->mark_document_deleting(doc_id);
}

Status<LibraryError> GovernanceLibrary::process_pending_delete(std::string_view doc_id) {
  // The id is copied into a string because the coroutine can go on after a timeout, when the
  // caller's view may no longer be valid.
  auto done = boost::asio::co_spawn(executor_, pending_delete(governance_, std::string(doc_id), sink_),
                                    boost::asio::use_future);
  std::optional<GovernanceStatus> status;
  try {
    // A timeout comes back as an error value, while an exception from the coroutine is thrown out
    // of the future. The second case leaves status empty, and the check after the try block turns
    // it into a store failure.
    auto answered = get_within(done, kPendingDeleteWait, "pending document delete");
    if (!answered) {
      log_event(EventLevel::Warn, "pending document delete timed out", {{"error", answered.error().message()}});
      return make_err(KnowledgeGovernanceError::storage());
    }
    status = std::move(answered).value();
  } catch (const std::exception&) {
    // The coroutine died with the runtime (shutdown): the delete stays
    // pending in the journal for the next start.
  }
  if (!status) return make_err(KnowledgeGovernanceError::storage());
  return std::move(*status);
}

Status<LibraryError> GovernanceLibrary::retry_failed_ingest(std::string_view doc_id) {
  auto staged = governance_->retry_failed_ingest(doc_id);
  if (!staged) return make_err(std::move(staged).error());
  // Success means that the ingest was queued, not that it worked; its outcome is not reported to
  // this caller.
  spawn_background_ingest(std::string(doc_id), std::move(staged).value());
  return Unit{};
}

Status<LibraryError> GovernanceLibrary::resume_pending_ingest(std::string_view doc_id) {
  auto found = governance_->find_document(doc_id);
  if (!found) return make_err(std::move(found).error());
  // A missing document and one with any other status get the same not_found answer. Only the
  // pending status is accepted, so an active or failed document is not ingested from here.
  if (!*found || (*found)->status_label != "pending") return make_err(KnowledgeGovernanceError::not_found());
  spawn_background_ingest(std::string(doc_id), governance_->staged_path(doc_id));
  return Unit{};
}

// Errors arise at two levels: the outer result fails when no grant was issued, the inner one when
// redeeming it failed. On success either doc_id or same_as is set. A new file gives its new
// doc_id, a copy of a live document X gives same_as = X, and a copy of a failed X gives doc_id = X
// with its ingest queued again.
Result<ImportedFile, FileImportError> GovernanceLibrary::import_file(std::string_view library_id,
                                                                     const std::filesystem::path& path) {
  auto redeemed = governance_->import_picked_file(library_id, path);
  if (!redeemed) return make_err(FileImportError{FileImportError::Step::IssueGrant, std::move(redeemed).error()});
  ImportedFile imported{std::move(redeemed->grant_id), std::nullopt};
  GovernanceResult<StagedDocument>& staged = redeemed->staged;
  if (!staged) {
    if (staged.error().kind == LibraryErrorKind::DedupeHit) {
      // A failed document is imported again; a live one keeps its entry, and
      // the caller asks again for what its provider refused of it.
      if (retry_if_failed(staged.error().doc_id)) {
        imported.doc_id = staged.error().doc_id;
      } else {
        imported.same_as = staged.error().doc_id;
      }
      return imported;
    }
    return make_err(FileImportError{FileImportError::Step::RedeemGrant, std::move(staged).error()});
  }
  // Copied before the next line moves the id out of the staged document.
  imported.doc_id = staged->doc_id;
  spawn_background_ingest(std::move(staged->doc_id), std::move(staged->staged_path));
  return imported;
}

Result<StagedAiImport, LibraryError> GovernanceLibrary::ingest_ai_path(const std::filesystem::path& path) {
  auto library_id = governance_->default_library_id();
  if (!library_id) return make_err(KnowledgeGovernanceError::storage());
  return started_ai_ingest(stage_ai_path_import(*library_id, path));
}

Result<StagedAiImport, LibraryError> GovernanceLibrary::ingest_ai_content(const std::string& title,
                                                                         const std::string& content) {
  auto library_id = governance_->default_library_id();
  if (!library_id) return make_err(KnowledgeGovernanceError::storage());
  return started_ai_ingest(stage_ai_content_import(*library_id, title, content));
}

// The returned path tells the caller what happened: present when an ingest was queued, for a new
// document or a failed one tried again, and empty when the duplicate was left alone. Errors pass
// through unchanged.
Result<StagedAiImport, LibraryError> GovernanceLibrary::started_ai_ingest(Result<StagedAiImport, LibraryError> staged) {
  if (staged && staged->staged_path) {
    spawn_background_ingest(staged->doc_id, *staged->staged_path);
  } else if (staged) {
    staged->staged_path = retry_if_failed(staged->doc_id);
  }
  return staged;
}

std::optional<std::filesystem::path> GovernanceLibrary::retry_if_failed(const std::string& doc_id) {
  // Only a failed document goes back to pending; a pending or active one is
  // left as it is.
  auto retried = governance_->retry_failed_ingest(doc_id);
  if (!retried) return std::nullopt;
  log_event(EventLevel::Info, "failed document added again; its import is tried again", {{"doc_id", doc_id}});
  // Passes a copy of the path, since the original is still to be returned to the caller.
  spawn_background_ingest(doc_id, *retried);
  return std::move(retried).value();
}

Result<StagedAiImport, LibraryError> GovernanceLibrary::stage_ai_path_import(std::string_view library_id,
                                                                            const std::filesystem::path& path) {
  return ai_import_of(governance_->stage_path_import(library_id, path, kAiOrigin));
}

Result<StagedAiImport, LibraryError> GovernanceLibrary::stage_ai_content_import(std::string_view library_id,
                                                                               const std::string& title,
                                                                               const std::string& content) {
  return ai_import_of(governance_->stage_content_import(library_id, title, content, kAiOrigin));
}

void GovernanceLibrary::spawn_background_ingest(std::string doc_id, std::filesystem::path staged_path) {
  // Returns once the ingest is queued or its coroutine spawned. The staged file may be read much
  // later, when a slot becomes free, so it has to stay in place until then.
  ingests_->add(StagedDocument{std::move(doc_id), std::move(staged_path)});
}

ConsentDecision GovernanceLibrary::consent_decision(const ProviderIdentity& identity) {
  return governance_->consent_decision(identity);
}

Status<LibraryError> GovernanceLibrary::record_provider_consent(const ProviderIdentity& identity,
                                                                ConsentDecision decision, std::string display_name) {
  return governance_->record_provider_consent(identity, decision, display_name);
}

}  // namespace ombrix::knowledge
