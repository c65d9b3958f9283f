#pragma once
// Records the Knowledge app receives: imported files, library documents,
// search hits, provider and ranking views, model preparation, the results of
// the knowledge commands and the payload of "knowledge-model-prep-progress".
// Write them with result_json_text() or, nested, write_json(); keys come in
// member order and an absent optional member is left out. The texts of
// statuses, modes and kinds are the knowledge subsystems' and are written
// unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "wire_records/result_writing.h"

namespace ombrix {

// One file offered for import; `error` is the full error record of a refused
// file.
struct ImportFileEntry {
  std::string grant_id;
  std::string basename;
  std::string coarse_type;
  std::int32_t byte_length = 0;
  bool accepted = false;
  std::optional<ErrorEnvelope> error;
};

struct KnowledgeDocumentEntry {
  std::string doc_id;
  std::string display_name;
  std::string coarse_type;
  std::int32_t byte_length = 0;
  std::string origin;
  std::string parse_status;
  std::optional<std::string> failure_message;
  // Beside the category's fixed message: why a refused document was
  // refused (the limit it went over, the construct it holds).
  std::optional<std::string> failure_reason;
  // How far a pending document's running import is: level-3 chunks stored
  // of the document's total, and of those stored the ones an interrupted
  // earlier import had stored and this one kept; until an interrupted
  // import runs again, what it had stored. Absent otherwise.
  struct Progress {
    std::int64_t leaves_written = 0;
    std::int64_t leaves_total = 0;
    std::int64_t leaves_resumed = 0;
  };
  std::optional<Progress> progress;
  // "embeddingProvider" while some of the document's chunks wait for their
  // vectors (the document is searched by its full text meanwhile);
  // "knowledgeEngine" while a pending document is kept until an engine can
  // take it. `failure_reason` then says why, when that is known.
  std::optional<std::string> waiting_for;
};

struct SearchHit {
  std::string basename;
  std::string locator_label;
  bool locator_unavailable = false;
  std::string snippet;
  std::string origin;

  // A hit from one ranked search result; a result without a locator label is
  // shown with "位置不可用".
  static SearchHit from_ranked(std::string basename, std::optional<std::string> locator_label,
                               bool locator_unavailable, std::string snippet, std::string origin);
  bool operator==(const SearchHit&) const = default;
};

// The state of one provider capability. The API key itself is never part of
// it, only its masked form.
struct ProviderSettingView {
  std::string capability;
  std::string mode;
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
  bool has_credential = false;
  std::optional<std::string> masked_key;
  std::string connection_status;
  std::string consent_status;
  std::optional<std::string> load_status;
};

struct RankingView {
  std::string requested_mode;
  std::string effective_mode;
  std::string model_state;
  bool fallback_active = false;
  std::optional<std::string> hard_gate_reason;
  std::string resource_advice;
  std::string source;
};

struct ModelPreparationView {
  std::string capability;
  std::string status;
  std::optional<std::string> current_file;
  std::optional<std::int32_t> progress_percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error_tag;
  std::optional<std::string> verify_stage;
  // Why a failed preparation failed ("HTTP 404"); absent otherwise.
  std::optional<std::string> error_detail;
  // What the user can do about a failed download, in the user's language;
  // only in the providers listing, never in progress events.
  std::optional<std::string> next_step;
};

// The local embedding and rerank models.
struct ModelPreparationViews {
  ModelPreparationView embedding;
  ModelPreparationView rerank;
};

// How far a running index rebuild has re-embedded the stored chunks; the
// total is 0 until they have been read.
struct KnowledgeRebuildProgress {
  std::uint64_t embedded = 0;
  std::uint64_t total = 0;
};

// The remote embedding provider as its latest request left it: "reach" is
// "reachable", "unreachable", "refused" (it answers, refusing the key, the
// model, every text or the vector length) or "unknown" (nothing asked yet);
// "failure" is the request's error when unreachable, and why, in the user's
// language, when refused.
struct EmbeddingProviderStatus {
  std::string reach;
  std::optional<std::string> failure;
};

// knowledge_status. `rebuild` only while a rebuild runs;
// `embedding_provider` only while a remote provider embeds for the engine.
struct KnowledgeStatusResult {
  bool ready = false;
  bool index_invalid = false;
  std::int32_t document_count = 0;
  bool llm_configured = false;
  std::optional<KnowledgeRebuildProgress> rebuild;
  std::optional<EmbeddingProviderStatus> embedding_provider;
  // Documents some of whose chunks wait for the embedding provider; absent
  // when none does.
  std::optional<std::int32_t> documents_waiting_for_embedding_provider;
  // Why the knowledge base is not ready and what to do, when no waiting
  // mends it (no embedder set up, an engine that could not start).
  std::optional<std::string> not_ready_reason;
};

// knowledge_list_documents.
struct KnowledgeDocumentListResult {
  std::string library_name;
  std::int32_t total = 0;
  std::vector<KnowledgeDocumentEntry> documents;
  bool index_invalid = false;
};

// knowledge_add_files.
struct KnowledgeAddFilesResult {
  bool cancelled = false;
  std::vector<ImportFileEntry> files;
};

// knowledge_document_remove.
struct KnowledgeRemoveResult {
  bool cancelled = false;
  bool removed = false;
};

// knowledge_search. `conflict_detection` is "none" or "unavailable".
struct KnowledgeSearchResult {
  bool no_evidence = false;
  std::string conflict_detection;
  std::int32_t fragment_count = 0;
  std::int32_t document_count = 0;
  std::vector<SearchHit> hits;
};

// knowledge_rebuild_index: "ready" or "failed" once this request's rebuild
// ended; "running", with the progress, when one already ran.
struct KnowledgeRebuildResult {
  std::string state;
  std::optional<KnowledgeRebuildProgress> progress;
};

// knowledge_providers_get, knowledge_provider_save and
// knowledge_provider_consent: always all five keys.
struct KnowledgeProvidersResult {
  ProviderSettingView llm;
  ProviderSettingView embedding;
  ProviderSettingView rerank;
  RankingView ranking;
  ModelPreparationViews model_preparation;
};

// knowledge_provider_test.
struct ProviderTestResult {
  bool connected = false;
  std::string next_step;
};

// knowledge_model_download: always carries a preparation.
struct KnowledgeModelDownloadResult {
  ModelPreparationView preparation;
};

// knowledge_model_import: "preparation" left out (never null) when there is
// no preparation record.
struct KnowledgeModelResult {
  bool cancelled = false;
  std::optional<ModelPreparationView> preparation;
};

// knowledge_model_cancel.
struct KnowledgeModelCancelResult {
  bool cancelled = false;
};

// Payload of "knowledge-model-prep-progress": one complete view per report.
struct ModelPreparationProgress {
  ModelPreparationView preparation;
};

void write_json(JsonWriter& writer, const ImportFileEntry& entry);
void write_json(JsonWriter& writer, const KnowledgeDocumentEntry& entry);
void write_json(JsonWriter& writer, const SearchHit& hit);
void write_json(JsonWriter& writer, const ProviderSettingView& view);
void write_json(JsonWriter& writer, const RankingView& view);
void write_json(JsonWriter& writer, const ModelPreparationView& view);
void write_json(JsonWriter& writer, const ModelPreparationViews& views);
void write_json(JsonWriter& writer, const KnowledgeRebuildProgress& progress);
void write_json(JsonWriter& writer, const EmbeddingProviderStatus& status);
void write_json(JsonWriter& writer, const KnowledgeStatusResult& result);
void write_json(JsonWriter& writer, const KnowledgeDocumentListResult& result);
void write_json(JsonWriter& writer, const KnowledgeAddFilesResult& result);
void write_json(JsonWriter& writer, const KnowledgeRemoveResult& result);
void write_json(JsonWriter& writer, const KnowledgeSearchResult& result);
void write_json(JsonWriter& writer, const KnowledgeRebuildResult& result);
void write_json(JsonWriter& writer, const KnowledgeProvidersResult& result);
void write_json(JsonWriter& writer, const ProviderTestResult& result);
void write_json(JsonWriter& writer, const KnowledgeModelDownloadResult& result);
void write_json(JsonWriter& writer, const KnowledgeModelResult& result);
void write_json(JsonWriter& writer, const KnowledgeModelCancelResult& result);
void write_json(JsonWriter& writer, const ModelPreparationProgress& payload);

}  // namespace ombrix
