#pragma once
// What the knowledge service needs of the layers beneath it: the governed
// library (documents, journal, grants, consents, background ingests), the
// knowledge runtime (state, published engine, LLM slot, rebuild, ranking)
// and the local model preparation. The application connects them to the
// real governance store and runtime; tests put fakes behind them. Every
// call may block the calling thread (database, engine); none is made with a
// lock of the service held.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/governance/governance_error.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/runtime_values.h"
#include "knowledge/retrieval/retrieval_records.h"
#include "knowledge/service/provider_settings_store.h"
#include "wire_records/knowledge_records.h"

namespace ombrix::knowledge {

// The library's failures are the governance store's own, kind and text
// kept until the answer is made.
using LibraryError = KnowledgeGovernanceError;
using LibraryErrorKind = KnowledgeGovernanceError::Kind;

// A library document as the listing shows it.
struct LibraryDocument {
  std::string doc_id;
  std::string display_name;
  std::string coarse_type;
  std::int64_t byte_length = 0;
  std::string origin;
  // "ready", "failed" or "pending".
  std::string status_label;
  std::optional<std::string> failure_category;
  // Why a refused document was refused, in the user's language.
  std::optional<std::string> failure_reason{};
};

// Where a document came from: "file" or "ai".
struct DocumentOrigin {
  std::string doc_id;
  std::string origin;
};

// A document an AI client sent, registered with the origin "ai": a new
// pending document with its staged copy, whose background ingest has
// started, or the live document that already holds the same content (no
// staged path, nothing started).
struct StagedAiImport {
  std::string doc_id;
  std::optional<std::filesystem::path> staged_path;
};

// A picked file granted and staged: the grant's id, and the new pending
// document whose background ingest has started (nothing when the same
// content is already live, which the user sees as accepted all the same).
struct ImportedFile {
  std::string grant_id;
  std::optional<std::string> doc_id;
  // The live document that already holds the same content, when the file
  // was not imported again for that reason.
  std::optional<std::string> same_as{};
};

// Why a picked file was not imported. The user is told apart a file that
// could not be granted from a grant the library would not redeem.
struct FileImportError {
  enum class Step : std::uint8_t { IssueGrant, RedeemGrant };
  Step step = Step::IssueGrant;
  LibraryError error;
};

class KnowledgeLibrary {
 public:
  virtual ~KnowledgeLibrary() = default;
  // Documents not being deleted.
  virtual Result<std::int64_t, LibraryError> count_documents() = 0;
  // Creates the default library when it is missing.
  virtual Result<std::string, LibraryError> default_library_id() = 0;
  // Newest first.
  virtual Result<std::vector<LibraryDocument>, LibraryError> list_documents(std::int64_t offset,
                                                                            std::int64_t limit) = 0;
  // Shared and unchanged while the library is, so a search scopes by it
  // without copying it.
  virtual Result<std::shared_ptr<const DocumentSet>, LibraryError> active_documents() = 0;
  // The origins of those of `doc_ids` not being deleted, each once; a search
  // asks for its hits' documents only, whatever the size of the library.
  virtual Result<std::vector<DocumentOrigin>, LibraryError> document_origins(
      const std::vector<std::string>& doc_ids) = 0;
  virtual Result<bool, LibraryError> is_document_active(std::string_view doc_id) = 0;
  // Nothing for an unknown document or one being deleted.
  virtual Result<std::optional<LibraryDocument>, LibraryError> find_document(std::string_view doc_id) = 0;
  virtual Status<LibraryError> mark_document_deleting(std::string_view doc_id) = 0;
  // Engine delete, then the staged files and the row; returns when done.
  virtual Status<LibraryError> process_pending_delete(std::string_view doc_id) = 0;
  // A failed document back to pending, its background ingest started from
  // its staged copy. NotFound for any document that is not failed.
  virtual Status<LibraryError> retry_failed_ingest(std::string_view doc_id) = 0;
  // Sends a pending document through the ingest again (one whose earlier
  // run found no engine); nothing happens when its ingest runs or is done.
  virtual Status<LibraryError> resume_pending_ingest(std::string_view /*doc_id*/) {
    return make_err(KnowledgeGovernanceError::not_found());
  }
  // Issues a grant for the picked file, redeems it (staging the file and
  // registering a pending document) and starts the background ingest; a
  // content already live is imported with no new document.
  virtual Result<ImportedFile, FileImportError> import_file(std::string_view library_id,
                                                            const std::filesystem::path& path) = 0;
  // AI imports go to the default library (created when missing; a Storage
  // failure when it cannot be had) and need no file grant; the same content
  // already live answers its document instead of an error. A new
  // document's background ingest starts before the call returns; nobody
  // waits for it.
  virtual Result<StagedAiImport, LibraryError> ingest_ai_path(const std::filesystem::path& path) = 0;
  virtual Result<StagedAiImport, LibraryError> ingest_ai_content(const std::string& title,
                                                                 const std::string& content) = 0;
  // Unknown on any failure.
  virtual ConsentDecision consent_decision(const ProviderIdentity& identity) = 0;
  virtual Status<LibraryError> record_provider_consent(const ProviderIdentity& identity, ConsentDecision decision,
                                                       std::string display_name) = 0;
};

// The ranking part of the engine's initialisation input; the runtime adds
// the local-model settings and the consent source.
struct RankingConfig {
  RerankExecutionMode mode = RerankExecutionMode::Off;
  std::optional<RemoteRerankProvider> remote;
  bool operator==(const RankingConfig&) const = default;
};

struct EngineRetrieval {
  // In retrieval order, already limited to documents the engine itself
  // holds active (an unreadable active set gives no hits).
  std::vector<RetrievalHit> hits;
  // Whether the ranking stage reranked; nothing without a ranking report.
  std::optional<bool> reranked;
};

// Running: a rebuild already runs; this request started nothing.
enum class RebuildOutcome { Completed, Failed, Running };

// How far a running rebuild has re-embedded the index's chunks; the total
// is 0 until the chunks have been read.
struct RebuildProgress {
  std::uint64_t embedded = 0;
  std::uint64_t total = 0;
  bool operator==(const RebuildProgress&) const = default;
};

// The published engine's remote embedding provider as its latest request
// left it.
struct EmbeddingProviderReach {
  // Refused: it answers, refusing the caller whatever it is sent.
  enum class Reach : std::uint8_t { Unknown, Reachable, Unreachable, Refused };
  Reach reach = Reach::Unknown;
  // The request's error text when Unreachable; why, in the user's
  // language, when Refused.
  std::string failure;
};

// Why the runtime could not answer: people get one internal failure for
// every kind, the logs get the kind and the message.
struct RuntimeError {
  enum class Kind : std::uint8_t {
    NotPublished,   // no engine is published
    IndexNotReady,  // the published engine's index is not ready
    Retrieval,      // the retrieval itself failed
    TimedOut,       // the retrieval did not answer in time
    Store,          // a read of the engine's stores failed
    // The query could not be embedded and the full-text leg alone found
    // nothing; the message is the embedding provider's failure.
    QueryNotEmbedded,
  };
  Kind kind = Kind::Retrieval;
  std::string message;
};

// "not_published", "index_not_ready", "retrieval", "timed_out", "store",
// "query_not_embedded".
std::string_view runtime_error_kind_text(RuntimeError::Kind kind);

// Why the runtime is in the failed state: its code ("engine_init_failed",
// or a model check's, such as "missing_file" when the local model is not
// there) and, for a failed engine start, what failed.
struct RuntimeFailureView {
  std::string code;
  std::string detail;
};

class KnowledgeRuntimeAccess {
 public:
  virtual ~KnowledgeRuntimeAccess() = default;
  virtual KnowledgeRuntimeState state() = 0;
  // Set while the state is failed.
  virtual std::optional<RuntimeFailureView> failed_because() { return std::nullopt; }
  virtual void swap_llm(std::optional<LlmSeed> seed) = 0;
  // Starts, in the background, the change of the engine's embedder to
  // `seed` (nothing: the local model). When the new engine's index was
  // built by the other embedder, it is rebuilt; nothing happens when the
  // embedder is already this one.
  virtual void switch_embedding(std::optional<EmbeddingSeed> seed) = 0;
  // Published engine, index validity and retrieval.
  virtual Result<EngineRetrieval, RuntimeError> retrieve(const RetrievalRequest& request) = 0;
  // Confirms and runs the rebuild, waiting for its end; Running at once
  // when a rebuild (the user's or an embedder switch's) already runs. A
  // failure to start is the error (its text is for logs only).
  virtual Result<RebuildOutcome, std::string> rebuild_index() = 0;
  // The running rebuild's progress; nothing while none runs.
  virtual std::optional<RebuildProgress> rebuild_progress() = 0;
  // Nothing while no engine is published or it embeds with the local model.
  virtual std::optional<EmbeddingProviderReach> embedding_provider_reach() = 0;
  // Starts the ranking re-initialisation in the background; `on_failure`
  // runs when it fails.
  virtual void reinitialize_ranking(RankingConfig config, std::function<void()> on_failure) = 0;
  // How far the running import of `doc_id` is; nothing when none runs.
  virtual std::optional<ombrix::KnowledgeDocumentEntry::Progress> ingest_progress(std::string_view /*doc_id*/) {
    return std::nullopt;
  }
  // Whether some of the document's chunks wait for the embedding provider
  // (the document is searched by its full text meanwhile), and how many
  // documents do; false and 0 without a published engine.
  virtual bool waits_for_embedding_provider(std::string_view /*doc_id*/) { return false; }
  virtual std::size_t documents_waiting_for_embedding_provider() { return 0; }
  // Why the embedding provider refused some of the document's text (its
  // answer, in the user's language); those parts are found by their words
  // only. Nothing without a published engine or a refusal.
  virtual std::optional<std::string> embedding_refusal(std::string_view /*doc_id*/) { return std::nullopt; }
  // While the engine's start waits for the embedding provider to answer
  // (it is not failed: it becomes ready by itself once the provider
  // answers): the provider's failure, as its client told it.
  virtual std::optional<std::string> start_waits_for_embedding_provider() { return std::nullopt; }
  // While that wait is for a provider that answers refusing the caller:
  // why, in the user's language, with the command that mends it.
  virtual std::optional<std::string> start_refused_by_embedding_provider() { return std::nullopt; }
  // Why the documents' waiting leaves still wait, while the engine's last
  // try at them met a provider that refused the caller or every text: the
  // reason in the user's language. Nothing otherwise.
  virtual std::optional<std::string> embedding_wait_refusal() { return std::nullopt; }
  // Why no engine takes files now, when that is not the files' fault (the
  // engine starts, no embedder is set up, the provider does not answer or
  // refuses the caller), in the user's language: files added meanwhile are
  // kept pending and taken up once an engine is published.
  virtual std::optional<std::string> engine_wait_reason() { return std::nullopt; }
  // Marks the leaves the provider refused of an active document to be
  // asked for again; false when the engine has no such document.
  virtual bool retry_refused_leaves(std::string_view /*doc_id*/) { return false; }
};

class ModelPreparationAccess {
 public:
  virtual ~ModelPreparationAccess() = default;
  virtual ModelPreparationView kind_status(ModelKind kind) = 0;
  // Starts a download (no folder) or an import from `source_folder` unless
  // the model is loaded or a job runs; answers the kind's status.
  virtual ModelPreparationView start_kind(ModelKind kind, std::optional<std::filesystem::path> source_folder) = 0;
  // True when a job ran and was told to stop.
  virtual bool cancel_kind(ModelKind kind) = 0;
  virtual bool is_kind_busy(ModelKind kind) = 0;
};

// One level-1 chunk of a document as the engine's metadata store keeps it.
struct SourceChunk {
  std::int64_t chunk_index = 0;
  std::optional<std::int64_t> page_number;
  std::string text;
};

// The reads of one document over the published engine, for the read tool.
// Any thread but a runtime thread may call them; each blocks on the
// engine's stores.
class PublishedDocumentReads {
 public:
  virtual ~PublishedDocumentReads() = default;
  // False while no engine is published; every read below then fails.
  virtual bool engine_published() = 0;
  virtual Result<std::vector<SourceChunk>, RuntimeError> source_chunks(const std::string& doc_id) = 0;
  // The normalised text; nothing when none is stored.
  virtual Result<std::optional<std::string>, RuntimeError> source_text(const std::string& doc_id) = 0;
  // "text_lines", "docx", ...; nothing when no normalised text is stored.
  virtual Result<std::optional<std::string>, RuntimeError> locator_kind(const std::string& doc_id) = 0;
};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;  // 0: the probe failed
  std::uint64_t available_bytes = 0;
};

// sysinfo() and MemAvailable of /proc/meminfo; 0 for a figure not obtained.
MemoryFigures probe_system_memory();

}  // namespace ombrix::knowledge
