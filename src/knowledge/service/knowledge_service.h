#pragma once
// The service behind the knowledge commands: provider settings and their
// keys, consents, provider and ranking status, search shaped for people,
// library status and listing, imports, removal, re-indexing, rebuilds and
// the local model commands. Built once at runtime start and shared; its
// three mutexes (settings, connection outcomes, last search's reranking)
// each guard one value, are held for one copy or update and never across a
// file, key-store, database or engine call. Every operation blocks its
// caller and answers a result record or one ErrorEnvelope.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "knowledge/knowledge_messages.h"
#include "knowledge/service/provider_secrets.h"
#include "knowledge/service/provider_settings_store.h"
#include "knowledge/service/search_shaping.h"
#include "knowledge/service/service_ports.h"
#include "wire_records/knowledge_inputs.h"
#include "wire_records/knowledge_records.h"

namespace ombrix::knowledge {

template <typename T>
using ServiceResult = Result<T, ErrorEnvelope>;

// Stands in for a recommended LLM without a saved endpoint.
inline constexpr std::string_view kDefaultLocalLlmEndpoint = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kDefaultRemoteRerankModel = "jina-reranker-v3";
inline constexpr std::string_view kRemoteRerankDisplayName = "Knowledge Rerank Provider";
inline constexpr std::string_view kLibraryName = user_message(KnowledgeMessageKey::local_library_name);
inline constexpr std::size_t kMaxFilesPerImport = 32;
inline constexpr std::int64_t kListingWindow = 500;

// The asking steps of the commands; an implementation that cannot ask
// answers as cancelled.
class KnowledgeFilePicker {
 public:
  virtual ~KnowledgeFilePicker() = default;
  // Absolute paths in the dialog's order, or nothing when cancelled.
  virtual ServiceResult<std::optional<std::vector<std::filesystem::path>>> pick_files() = 0;
};

enum class RemovalAnswer { Confirmed, Cancelled, InteractionRequired };

class RemovalConfirmer {
 public:
  virtual ~RemovalConfirmer() = default;
  virtual ServiceResult<RemovalAnswer> confirm_removal(const std::string& display_name) = 0;
};

class ModelFolderPicker {
 public:
  virtual ~ModelFolderPicker() = default;
  virtual ServiceResult<std::optional<std::filesystem::path>> pick_folder() = 0;
};

// Where an AI client's ingest left its document.
struct AiIngest {
  std::string doc_id;
  // False when the same content was already live: nothing is ingested.
  bool pending = true;
};

// One page of the listing with the count of all listed documents.
struct LibraryPage {
  std::int64_t total = 0;
  std::vector<LibraryDocument> documents;  // newest first
};

class KnowledgeService;

// The connection test of one provider; it records its outcome with
// KnowledgeService::record_connection_status.
using ProviderTester =
    std::function<ServiceResult<ProviderTestResult>(KnowledgeService&, const KnowledgeProviderTestInput&)>;

// "RERANKER_ENABLED" and friends; nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> read_process_environment(const char* name);

struct KnowledgeServiceDeps {
  std::shared_ptr<KnowledgeLibrary> library;
  std::shared_ptr<KnowledgeRuntimeAccess> runtime;
  std::shared_ptr<ModelPreparationAccess> models;
  std::shared_ptr<platform::CredentialStore> credentials;  // null: none reachable
  FileSystem* fs = &posix_file_system();
  std::function<MemoryFigures()> memory = probe_system_memory;
  EnvironmentReader environment = read_process_environment;
  ProviderTester provider_tester;  // empty: the test is not offered
};

// Where the requested rerank mode came from.
struct RequestedRerankMode {
  RerankExecutionMode mode = RerankExecutionMode::Off;
  std::string source;  // "persisted", "bootstrap" or "default"
};
RequestedRerankMode requested_rerank_mode(const std::optional<RankingSetting>& ranking,
                                          const std::optional<std::string>& env_value);

// The coarse type shown for an imported file: "pdf", "docx", "md", "csv",
// "xlsx", "pptx", "epub", else "txt".
std::string coarse_type_for_name(std::string_view name);

// A single regular file of at most 200 MB of a supported type.
Status<ErrorEnvelope> validate_import_file(const std::filesystem::path& path);

ErrorEnvelope knowledge_error_to_user_error(const LibraryError& error);

// Loopback, private, link-local and unique-local hosts.
bool is_local_or_private_endpoint(std::string_view endpoint);

class KnowledgeService : public std::enable_shared_from_this<KnowledgeService> {
 public:
  // Reads the settings file and puts the saved LLM into the runtime,
  // confirming a self-hosted one. Never fails.
  static std::shared_ptr<KnowledgeService> apply_saved_llm_provider(KnowledgeServiceDeps deps,
                                                                    const std::filesystem::path& knowledge_folder);

  // The ranking part of the engine's first initialisation.
  static RankingConfig resolve_ranking_config(FileSystem& fs, const std::filesystem::path& knowledge_folder,
                                              const ProviderSecrets& secrets, const EnvironmentReader& environment);

  ProviderSettingsFile provider_settings() const;
  bool llm_configured() const;
  std::optional<LlmSeed> llm_seed() const;
  // The saved embedding provider when it is in mode "custom" with an
  // endpoint and a model and its endpoint is consented to; its key comes
  // from the credential store. Nothing otherwise (the local model).
  std::optional<EmbeddingSeed> embedding_seed();
  RankingConfig ranking_config_for_mode(RerankExecutionMode mode) const;
  const std::filesystem::path& settings_path() const { return settings_path_; }
  const ProviderSecrets& secrets() const { return secrets_; }
  KnowledgeLibrary& library() { return *deps_.library; }

  // Provider settings, consents, ranking.
  KnowledgeProvidersResult provider_statuses();
  ProviderSettingView provider_status(std::string_view capability, const ProviderSetting& setting);
  ServiceResult<KnowledgeProvidersResult> record_consent(std::string_view capability, bool confirmed);
  ServiceResult<KnowledgeProvidersResult> save_provider(const KnowledgeProviderSaveInput& request);
  Status<ErrorEnvelope> ensure_local_rerank_allowed();
  bool is_endpoint_consented(std::string_view endpoint);
  void record_connection_status(std::string_view capability, std::string outcome);
  std::optional<bool> last_search_reranked() const;

  // Search, status and listing.
  std::optional<ErrorEnvelope> knowledge_unavailable_message();
  ServiceResult<KnowledgeSearchOutcome> search(const std::string& query, std::size_t limit);
  // One retrieval over the library's active set, its answer dropped: what
  // a search reads once and then keeps (the active set and the rows it
  // scopes, the full-text index's structure, the readers' pages, the
  // model's first run) is read before the first client asks. Records
  // nothing a search records; does nothing unless the engine is ready.
  // Blocks its thread (a blocking-pool thread) while it runs.
  void warm_search_path();
  ServiceResult<KnowledgeStatusResult> status();
  ServiceResult<KnowledgeDocumentListResult> list_documents();
  ServiceResult<std::string> resolve_default_library();

  // The library as the AI clients' tools see it.
  ServiceResult<LibraryPage> library_page(std::int64_t offset, std::int64_t limit);
  // Nothing for an unknown document or one being deleted.
  ServiceResult<std::optional<LibraryDocument>> find_document(std::string_view doc_id);
  // A checked file or a titled text into the default library with the
  // origin "ai"; the background ingest of a new document is started.
  ServiceResult<AiIngest> ingest_ai_file(const std::filesystem::path& path);
  ServiceResult<AiIngest> ingest_ai_content(const std::string& title, const std::string& content);

  // Library changes.
  ServiceResult<KnowledgeAddFilesResult> add_files(KnowledgeFilePicker& picker);
  ServiceResult<KnowledgeRemoveResult> remove_document(const std::string& doc_id, RemovalConfirmer& confirmer);
  // The delete of a document the user confirmed: once marked it has left the
  // library; an engine delete that fails now stays pending for the start-up
  // recovery and is only logged.
  Status<ErrorEnvelope> delete_confirmed(const std::string& doc_id);
  Status<ErrorEnvelope> reindex_document(const std::string& doc_id);
  ServiceResult<KnowledgeRebuildResult> rebuild_index();

  // Local models and the provider test.
  ServiceResult<ModelPreparationView> download_model(std::string_view capability);
  ServiceResult<bool> cancel_model(std::string_view capability);
  ServiceResult<KnowledgeModelResult> import_model(std::string_view capability, ModelFolderPicker& picker);
  bool offers_provider_test() const { return static_cast<bool>(deps_.provider_tester); }
  ServiceResult<ProviderTestResult> test_provider(const KnowledgeProviderTestInput& input);

 private:
  KnowledgeService(KnowledgeServiceDeps deps, std::filesystem::path settings_path, ProviderSettingsFile settings);

  void apply_llm();
  // Hands the current embedding choice to the runtime.
  void apply_embedding();
  void set_settings(ProviderSettingsFile settings);
  void set_last_search_reranked(std::optional<bool> value);
  RankingView ranking_status(const ProviderSettingsFile& settings);
  ServiceResult<ModelKind> model_kind_of(std::string_view capability);
  ImportFileEntry import_one(const std::string& library_id, const std::filesystem::path& path);
  ServiceResult<AiIngest> ai_ingest_of(Result<StagedAiImport, LibraryError> staged);

  KnowledgeServiceDeps deps_;
  ProviderSecrets secrets_;
  std::filesystem::path settings_path_;

  mutable std::mutex settings_mutex_;
  ProviderSettingsFile settings_;
  mutable std::mutex connection_mutex_;
  std::map<std::string, std::string, std::less<>> connection_status_;
  mutable std::mutex reranked_mutex_;
  std::optional<bool> last_search_reranked_;
};

}  // namespace ombrix::knowledge
