#pragma once
// In-memory stand-ins for the library, the runtime and the model
// preparation, recording what the service asks of them.

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "knowledge/service/knowledge_service.h"
#include "platform/credentials/in_memory_credential_store.h"

namespace ombrix::knowledge::testing {

struct FakeDocument {
  LibraryDocument entry;
  bool active = false;
  bool deleting = false;
  std::filesystem::path staged;
};

class FakeLibrary final : public KnowledgeLibrary {
 public:
  // Newest last in `documents`; listings answer newest first.
  std::vector<FakeDocument> documents;
  std::map<std::string, ConsentDecision> consents;  // by identity key
  // Background ingests started, in order: each after its document was
  // registered pending, within the call that registered it.
  std::vector<std::pair<std::string, std::filesystem::path>> ingests;
  std::vector<std::string> grants_issued;
  std::set<std::string> content_seen;  // by file content, for dedupe
  bool fail_storage = false;
  bool fail_active_ids = false;
  bool fail_grant = false;
  bool fail_consent_write = false;
  std::optional<LibraryError> delete_error;
  int default_library_calls = 0;
  int active_id_reads = 0;
  std::map<std::string, int> active_checks;
  std::vector<std::vector<std::string>> origin_requests;

  FakeDocument* find(std::string_view id) {
    for (FakeDocument& d : documents) {
      if (d.entry.doc_id == id && !d.deleting) return &d;
    }
    return nullptr;
  }

  void add(std::string id, std::string name, std::string status = "ready", bool active = true,
           std::string origin = "file") {
    FakeDocument d;
    d.entry = LibraryDocument{id, name, coarse_type_for_name(name), 10, origin, status, std::nullopt};
    d.active = active;
    documents.push_back(std::move(d));
  }

  Result<std::int64_t, LibraryError> count_documents() override {
    if (fail_storage) return make_err(LibraryError{});
    std::int64_t n = 0;
    for (const auto& d : documents) n += d.deleting ? 0 : 1;
    return n;
  }
  Result<std::string, LibraryError> default_library_id() override {
    ++default_library_calls;
    if (fail_storage) return make_err(LibraryError{});
    return std::string("lib-1");
  }
  Result<std::vector<LibraryDocument>, LibraryError> list_documents(std::int64_t offset, std::int64_t limit) override {
    if (fail_storage) return make_err(LibraryError{});
    std::vector<LibraryDocument> out;
    std::int64_t skipped = 0;
    for (auto it = documents.rbegin(); it != documents.rend(); ++it) {
      if (it->deleting) continue;
      if (skipped++ < offset) continue;
      if (static_cast<std::int64_t>(out.size()) >= limit) break;
      out.push_back(it->entry);
    }
    return out;
  }
  Result<std::shared_ptr<const DocumentSet>, LibraryError> active_documents() override {
    ++active_id_reads;
    if (fail_storage || fail_active_ids) return make_err(LibraryError{});
    std::vector<std::string> out;
    for (const auto& d : documents) {
      if (d.active && !d.deleting) out.push_back(d.entry.doc_id);
    }
    return std::make_shared<const DocumentSet>(out);
  }
  Result<std::vector<DocumentOrigin>, LibraryError> document_origins(const std::vector<std::string>& doc_ids) override {
    origin_requests.push_back(doc_ids);
    if (fail_storage) return make_err(LibraryError{});
    std::vector<DocumentOrigin> out;
    for (const std::string& id : doc_ids) {
      FakeDocument* d = find(id);
      const bool seen = std::any_of(out.begin(), out.end(), [&](const DocumentOrigin& o) { return o.doc_id == id; });
      if (d && !seen) out.push_back(DocumentOrigin{id, d->entry.origin});
    }
    return out;
  }
  Result<bool, LibraryError> is_document_active(std::string_view doc_id) override {
    std::string id(doc_id);
    ++active_checks[id];
    FakeDocument* d = find(doc_id);
    return d != nullptr && d->active;
  }
  Result<std::optional<LibraryDocument>, LibraryError> find_document(std::string_view doc_id) override {
    if (fail_storage) return make_err(LibraryError{});
    FakeDocument* d = find(doc_id);
    if (!d) return std::optional<LibraryDocument>();
    return std::optional<LibraryDocument>(d->entry);
  }
  Status<LibraryError> mark_document_deleting(std::string_view doc_id) override {
    FakeDocument* d = find(doc_id);
    if (!d) return make_err(LibraryError{LibraryErrorKind::NotFound, ""});
    d->deleting = true;
    return Unit{};
  }
  Status<LibraryError> process_pending_delete(std::string_view doc_id) override {
    if (delete_error) return make_err(*delete_error);
    std::erase_if(documents, [&](const FakeDocument& d) { return d.entry.doc_id == doc_id; });
    return Unit{};
  }
  Status<LibraryError> retry_failed_ingest(std::string_view doc_id) override {
    FakeDocument* d = find(doc_id);
    if (!d || d->entry.status_label != "failed") return make_err(LibraryError{LibraryErrorKind::NotFound, ""});
    d->entry.status_label = "pending";
    d->entry.failure_category.reset();
    ingests.emplace_back(d->entry.doc_id, d->staged);
    return Unit{};
  }
  Status<LibraryError> resume_pending_ingest(std::string_view doc_id) override {
    FakeDocument* d = find(doc_id);
    if (!d || d->entry.status_label != "pending") return make_err(LibraryError{LibraryErrorKind::NotFound, ""});
    ingests.emplace_back(d->entry.doc_id, d->staged);
    return Unit{};
  }
  // The fake keys content by grant order; tests set `duplicate_grants`.
  Result<ImportedFile, FileImportError> import_file(std::string_view, const std::filesystem::path&) override {
    if (fail_grant) return make_err(FileImportError{FileImportError::Step::IssueGrant, LibraryError{}});
    grants_issued.push_back("grant-" + std::to_string(grants_issued.size() + 1));
    const std::string& grant_id = grants_issued.back();
    if (duplicate_grants.count(grant_id)) return ImportedFile{grant_id, std::nullopt};
    if (redeem_error) return make_err(FileImportError{FileImportError::Step::RedeemGrant, *redeem_error});
    const std::string id = "doc-" + grant_id;
    add(id, id, "pending", false);
    documents.back().staged = "/staging/" + id;
    ingests.emplace_back(id, documents.back().staged);
    return ImportedFile{grant_id, id};
  }
  std::set<std::string> duplicate_grants;
  std::optional<LibraryError> redeem_error;

  // AI imports keyed by their content (a path stands for its content).
  Result<StagedAiImport, LibraryError> ingest_ai_path(const std::filesystem::path& path) override {
    return ingest_ai_content(path.filename().string(), "file at " + path.string());
  }
  Result<StagedAiImport, LibraryError> ingest_ai_content(const std::string& title, const std::string& content) override {
    if (fail_storage) return make_err(LibraryError{});
    if (stage_error) return make_err(*stage_error);
    if (auto seen = ai_contents.find(content); seen != ai_contents.end()) {
      return StagedAiImport{seen->second, std::nullopt};
    }
    const std::string id = "ai-" + std::to_string(ai_contents.size() + 1);
    ai_contents.emplace(content, id);
    add(id, title, "pending", false, "ai");
    documents.back().staged = "/staging/" + id;
    ingests.emplace_back(id, documents.back().staged);
    return StagedAiImport{id, documents.back().staged};
  }
  std::map<std::string, std::string> ai_contents;  // content -> doc_id
  std::optional<LibraryError> stage_error;

  ConsentDecision consent_decision(const ProviderIdentity& identity) override {
    auto found = consents.find(identity.identity_key());
    return found == consents.end() ? ConsentDecision::Unknown : found->second;
  }
  Status<LibraryError> record_provider_consent(const ProviderIdentity& identity, ConsentDecision decision,
                                               std::string) override {
    if (fail_consent_write) return make_err(LibraryError{});
    consents[identity.identity_key()] = decision;
    return Unit{};
  }
};

class FakeRuntime final : public KnowledgeRuntimeAccess {
 public:
  KnowledgeRuntimeState current = KnowledgeRuntimeState::Ready;
  std::optional<RuntimeFailureView> failed_with;
  std::vector<std::optional<LlmSeed>> swaps;
  std::vector<std::optional<EmbeddingSeed>> embedding_switches;
  std::vector<RetrievalRequest> requests;
  std::optional<EngineRetrieval> answer = EngineRetrieval{};  // nothing: retrieval fails
  RuntimeError failure{RuntimeError::Kind::Retrieval, "scripted retrieval failure"};
  Result<RebuildOutcome, std::string> rebuild = RebuildOutcome::Completed;
  std::optional<RebuildProgress> progress;
  std::optional<EmbeddingProviderReach> provider_reach;
  std::vector<RankingConfig> reinitialised;
  bool fail_reinitialisation = false;
  std::optional<std::string> start_waits;  // the provider's failure while the start waits for it
  std::set<std::string> engine_active;     // documents the engine holds active
  std::vector<std::string> refused_retried;
  std::optional<std::string> wait_refusal;
  std::optional<std::string> engine_wait;
  std::size_t waiting_documents = 0;

  std::optional<std::string> embedding_wait_refusal() override { return wait_refusal; }
  std::optional<std::string> engine_wait_reason() override { return engine_wait; }
  std::size_t documents_waiting_for_embedding_provider() override { return waiting_documents; }
  bool retry_refused_leaves(std::string_view doc_id) override {
    if (!engine_active.contains(std::string(doc_id))) return false;
    refused_retried.emplace_back(doc_id);
    return true;
  }

  KnowledgeRuntimeState state() override { return current; }
  std::optional<std::string> start_waits_for_embedding_provider() override {
    if (current != KnowledgeRuntimeState::Initializing) return std::nullopt;
    return start_waits;
  }
  std::optional<RuntimeFailureView> failed_because() override {
    if (current != KnowledgeRuntimeState::Failed) return std::nullopt;
    return failed_with;
  }
  void swap_llm(std::optional<LlmSeed> seed) override { swaps.push_back(std::move(seed)); }
  void switch_embedding(std::optional<EmbeddingSeed> seed) override { embedding_switches.push_back(std::move(seed)); }
  Result<EngineRetrieval, RuntimeError> retrieve(const RetrievalRequest& request) override {
    requests.push_back(request);
    if (!answer) return make_err(failure);
    return *answer;
  }
  Result<RebuildOutcome, std::string> rebuild_index() override { return rebuild; }
  std::optional<RebuildProgress> rebuild_progress() override { return progress; }
  std::optional<EmbeddingProviderReach> embedding_provider_reach() override { return provider_reach; }
  void reinitialize_ranking(RankingConfig config, std::function<void()> on_failure) override {
    reinitialised.push_back(std::move(config));
    if (fail_reinitialisation) on_failure();
  }
};

class FakeModels final : public ModelPreparationAccess {
 public:
  std::map<ModelKind, std::string> status{{ModelKind::Embedding, "missing"}, {ModelKind::Rerank, "missing"}};
  std::set<ModelKind> busy;
  std::vector<std::pair<ModelKind, std::optional<std::filesystem::path>>> started;
  std::vector<ModelKind> cancelled;

  ModelPreparationView kind_status(ModelKind kind) override {
    ModelPreparationView view;
    view.capability = kind == ModelKind::Embedding ? "embedding" : "rerank";
    view.status = status[kind];
    return view;
  }
  ModelPreparationView start_kind(ModelKind kind, std::optional<std::filesystem::path> folder) override {
    started.emplace_back(kind, folder);
    status[kind] = folder ? "verifying" : "downloading";
    return kind_status(kind);
  }
  bool cancel_kind(ModelKind kind) override {
    cancelled.push_back(kind);
    return busy.count(kind) > 0;
  }
  bool is_kind_busy(ModelKind kind) override { return busy.count(kind) > 0; }
};

}  // namespace ombrix::knowledge::testing
