/*
 * Runs knowledge tool calls against documents held in memory. Listing, lookup, delete and ingest
 * calls go from the backend into the real service, which works on the fake library, while search
 * and the chunk and text reads look at the library's documents directly. Both routes share one
 * document vector and one mutex. An import appends a document as pending and then turns it ready;
 * a delete first marks it and then erases it. The mutex is not recursive, so the backend must not
 * hold it while calling the service.
 */
#pragma once
// An in-memory library and backend for the knowledge tools: documents with
// chunks and normalised text, a substring search, content imports that
// deduplicate by content, and a scripted delete prompter. The library
// operations run through the real knowledge service.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "knowledge/service/knowledge_service.h"
#include "knowledge/service/search_shaping.h"
#include "mcp/knowledge_tools.h"

namespace ombrix::mcp::testing {

// Search and deduplication look at content, while the text reads return source_text, so the two
// can differ. A document being deleted stays in the vector with its flag set, and each reader
// decides whether to skip it.
struct FakeDocument {
  ombrix::knowledge::LibraryDocument listed;
  std::string content;  // what was ingested
  std::vector<SourceChunk> chunks;
  std::optional<std::string> source_text;
  std::optional<std::string> locator_kind = std::string("text_lines");
  bool deleting = false;
};

class FakeLibrary final : public ombrix::knowledge::KnowledgeLibrary {
 public:
  // Guards the documents and is public because the backend's own reads lock it too. Code that
  // holds it must not call a library method that locks again, or the thread deadlocks.
  std::mutex mutex;
  // New entries go to the back; listing and search walk in reverse to return the newest first.
  std::vector<FakeDocument> documents;  // newest last
  // Fails counting, listing, lookup, origins, the default library id and AI imports with a default
  // error. The activity checks and both delete steps do not look at it.
  bool fail_store = false;
  // Counts documents newly staged and then ingested; an import answered by an existing document
  // leaves it unchanged.
  int ingests_started = 0;
  // Counts attempts, including those that end in delete_error or name an unknown id.
  int deletes_processed = 0;
  // When set, the engine side of a delete fails with it and the document
  // stays marked.
  std::optional<ombrix::knowledge::LibraryError> delete_error;
  // When set, every AI import fails with it.
  std::optional<ombrix::knowledge::LibraryError> stage_error;

  // Takes no lock, so the caller must hold the mutex. The pointer goes into the vector and is
  // invalid once a document is added or erased, so it must not be kept past the lock. Documents
  // marked for deletion are returned too, and callers that should hide them check the flag.
  FakeDocument* find(std::string_view id) {
    for (FakeDocument& d : documents) {
      if (d.listed.doc_id == id) return &d;
    }
    return nullptr;
  }

  Result<std::int64_t, ombrix::knowledge::LibraryError> count_documents() override {
    std::lock_guard lock(mutex);
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    // Pending documents count as well; just those marked for deletion are left out.
    return static_cast<std::int64_t>(std::count_if(documents.begin(), documents.end(), [](auto& d) { return !d.deleting; }));
  }
  Result<std::string, ombrix::knowledge::LibraryError> default_library_id() override {
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    return std::string("lib-1");
  }
  Result<std::vector<ombrix::knowledge::LibraryDocument>, ombrix::knowledge::LibraryError> list_documents(std::int64_t offset,
                                                                                         std::int64_t limit) override {
    std::lock_guard lock(mutex);
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    std::vector<ombrix::knowledge::LibraryDocument> page;
    std::int64_t skipped = 0;
    // The offset counts visible documents, not vector slots. With A, B, C, D stored in that order
    // and C being deleted, offset 1 and limit 1 skip D, pass over C, take B and stop at A. A limit
    // of 0 gives an empty page.
    for (auto it = documents.rbegin(); it != documents.rend(); ++it) {
      if (it->deleting) continue;
      if (skipped++ < offset) continue;
      if (static_cast<std::int64_t>(page.size()) == limit) break;
      page.push_back(it->listed);
    }
    return page;
  }
  Result<std::shared_ptr<const ombrix::knowledge::DocumentSet>, ombrix::knowledge::LibraryError> active_documents()
      override {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (auto& d : documents) {
      // Pending documents are left out here although listing shows them.
      if (!d.deleting && d.listed.status_label == "ready") ids.push_back(d.listed.doc_id);
    }
    return std::make_shared<const ombrix::knowledge::DocumentSet>(ids);
  }
  Result<std::vector<ombrix::knowledge::DocumentOrigin>, ombrix::knowledge::LibraryError> document_origins(
      const std::vector<std::string>& doc_ids) override {
    std::lock_guard lock(mutex);
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    std::vector<ombrix::knowledge::DocumentOrigin> out;
    // Results follow the order of the request but not its positions: unknown and deleting ids are
    // dropped and repeats collapse to the first. Asking for {a, x, a} with x unknown yields one
    // entry, for a.
    for (const std::string& id : doc_ids) {
      FakeDocument* d = find(id);
      if (d == nullptr || d->deleting) continue;
      if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.doc_id == id; })) continue;
      out.push_back({id, d->listed.origin});
    }
    return out;
  }
  Result<bool, ombrix::knowledge::LibraryError> is_document_active(std::string_view doc_id) override {
    std::lock_guard lock(mutex);
    FakeDocument* d = find(doc_id);
    return d != nullptr && !d->deleting && d->listed.status_label == "ready";
  }
  Result<std::optional<ombrix::knowledge::LibraryDocument>, ombrix::knowledge::LibraryError> find_document(
      std::string_view doc_id) override {
    std::lock_guard lock(mutex);
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    FakeDocument* d = find(doc_id);
    // A document being deleted looks the same as one that never existed: a successful result
    // holding an empty optional, not an error.
    if (d == nullptr || d->deleting) return std::optional<ombrix::knowledge::LibraryDocument>{};
    return std::optional<ombrix::knowledge::LibraryDocument>{d->listed};
  }
  Status<ombrix::knowledge::LibraryError> mark_document_deleting(std::string_view doc_id) override {
    std::lock_guard lock(mutex);
    FakeDocument* d = find(doc_id);
    if (d == nullptr) return make_err(ombrix::knowledge::LibraryError{ombrix::knowledge::LibraryErrorKind::NotFound, {}});
    // Marking just hides the document; process_pending_delete removes it. Marking a second time
    // succeeds as well.
    d->deleting = true;
    return Unit{};
  }
  Status<ombrix::knowledge::LibraryError> process_pending_delete(std::string_view doc_id) override {
    std::lock_guard lock(mutex);
    ++deletes_processed;
    // Returning before the erase is what leaves a marked document in place for a test of a failed
    // delete.
    if (delete_error) return make_err(*delete_error);
    // An unknown id erases nothing and still succeeds, and the mark is not required here.
    std::erase_if(documents, [&](const FakeDocument& d) { return d.listed.doc_id == doc_id; });
    return Unit{};
  }
  Status<ombrix::knowledge::LibraryError> retry_failed_ingest(std::string_view) override {
    return make_err(ombrix::knowledge::LibraryError{ombrix::knowledge::LibraryErrorKind::NotFound, {}});
  }
  Result<ombrix::knowledge::ImportedFile, ombrix::knowledge::FileImportError> import_file(
      std::string_view, const std::filesystem::path&) override {
    return make_err(ombrix::knowledge::FileImportError{
        ombrix::knowledge::FileImportError::Step::IssueGrant,
        ombrix::knowledge::LibraryError{ombrix::knowledge::LibraryErrorKind::InvalidGrant, {}}});
  }
  // AI imports deduplicate by content; a title too long for a staged name
  // is refused like the store refuses it.
  Result<ombrix::knowledge::StagedAiImport, ombrix::knowledge::LibraryError> ingest_ai_path(
      const std::filesystem::path& path) override {
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    // The file is not opened. The content is made from the path, so importing one path twice
    // deduplicates, while two paths to identical files give two documents.
    return ingested(stage(path.filename().string(), "file at " + path.string()));
  }
  Result<ombrix::knowledge::StagedAiImport, ombrix::knowledge::LibraryError> ingest_ai_content(
      const std::string& title, const std::string& content) override {
    if (fail_store) return make_err(ombrix::knowledge::LibraryError{});
    if (stage_error) return make_err(*stage_error);
    // The size is in bytes: a title of 252 bytes gives 255 and passes, one of 253 is refused. A
    // scripted stage_error is returned before this check.
    if (title.size() + 3 > 255) {
      return make_err(ombrix::knowledge::LibraryError{ombrix::knowledge::LibraryErrorKind::InvalidGrant, {}});
    }
    return ingested(stage(title, content));
  }
  ombrix::knowledge::ConsentDecision consent_decision(const ombrix::knowledge::ProviderIdentity&) override {
    return ombrix::knowledge::ConsentDecision::Unknown;
  }
  // The decision is dropped, so consent_decision keeps answering Unknown afterwards.
  Status<ombrix::knowledge::LibraryError> record_provider_consent(const ombrix::knowledge::ProviderIdentity&,
                                                          ombrix::knowledge::ConsentDecision, std::string) override {
    return Unit{};
  }

 private:
  // Advanced under the mutex and never wound back, so the id of an erased document is not reused.
  int next_id_ = 1;

  // The "ingest" of this fake, for a newly staged document: the content
  // becomes one chunk and the normalised text, and the document turns ready.
  Result<ombrix::knowledge::StagedAiImport, ombrix::knowledge::LibraryError> ingested(
      Result<ombrix::knowledge::StagedAiImport, ombrix::knowledge::LibraryError> staged) {
    // An empty staged path means that stage() matched an existing document, which must not gain a
    // second chunk. Errors pass through unchanged.
    if (!staged || !staged->staged_path) return staged;
    // stage() has already released the mutex by the time this runs, so locking again is fine.
    // Another thread may erase the document in between, hence the fresh lookup and the null check.
    std::lock_guard lock(mutex);
    ++ingests_started;
    FakeDocument* d = find(staged->doc_id);
    if (d == nullptr) return staged;
    d->chunks.push_back(SourceChunk{0, std::nullopt, d->content});
    d->source_text = d->content;
    // Set under the same lock as the chunk and the text, so a reader that locks never sees a ready
    // document without them.
    d->listed.status_label = "ready";
    return staged;
  }

  Result<ombrix::knowledge::StagedAiImport, ombrix::knowledge::LibraryError> stage(const std::string& name,
                                                                                  const std::string& content) {
    std::lock_guard lock(mutex);
    for (FakeDocument& d : documents) {
      // The name plays no part in the match, so the same content under a new title returns the old
      // id. Documents being deleted do not match, so content can be imported again while its old
      // copy is still going away.
      if (!d.deleting && d.content == content) return ombrix::knowledge::StagedAiImport{d.listed.doc_id, std::nullopt};
    }
    FakeDocument d;
    const std::string id = "doc-" + std::to_string(next_id_++);
    d.listed = ombrix::knowledge::LibraryDocument{id, name, "md", static_cast<std::int64_t>(content.size()), "ai",
                                                  "pending", std::nullopt};
    d.content = content;
    // The document is moved away here, which is why the id is kept in its own string for the
    // return value.
    documents.push_back(std::move(d));
    // Nothing is written to this path; its presence is what tells ingested() that the document is
    // new.
    return ombrix::knowledge::StagedAiImport{id, std::filesystem::path("/staging") / id};
  }
};

// A runtime that is always ready and has nothing to retrieve: the service's
// library operations run over the fake library.
class ReadyRuntime final : public ombrix::knowledge::KnowledgeRuntimeAccess {
 public:
  ombrix::knowledge::KnowledgeRuntimeState state() override { return ombrix::knowledge::KnowledgeRuntimeState::Ready; }
  void swap_llm(std::optional<ombrix::knowledge::LlmSeed>) override {}
  void switch_embedding(std::optional<ombrix::knowledge::EmbeddingSeed>) override {}
  Result<ombrix::knowledge::EngineRetrieval, ombrix::knowledge::RuntimeError> retrieve(
      const ombrix::knowledge::RetrievalRequest&) override {
    // FakeBackend::search scans the documents itself and does not come through here.
    return make_err(ombrix::knowledge::RuntimeError{ombrix::knowledge::RuntimeError::Kind::NotPublished, "no engine"});
  }
  Result<ombrix::knowledge::RebuildOutcome, std::string> rebuild_index() override {
    return make_err(std::string("no engine"));
  }
  std::optional<ombrix::knowledge::RebuildProgress> rebuild_progress() override { return std::nullopt; }
  std::optional<ombrix::knowledge::EmbeddingProviderReach> embedding_provider_reach() override { return std::nullopt; }
  // The callback is dropped without being called, so a test must not wait for it.
  void reinitialize_ranking(ombrix::knowledge::RankingConfig, std::function<void()>) override {}
};

// The listing, lookups, deletes and ingests go through the real knowledge
// service over the fake library; readiness, search and the reads of the
// published engine are scripted here.
class FakeBackend final : public KnowledgeToolBackend {
 public:
  // Declared before service_, so it is built before the service takes its address and destroyed
  // after the backend lets go of the service.
  FakeLibrary fake_library;
  // Reported through unavailable() alone; the other methods here still answer when it is set.
  std::optional<ErrorEnvelope> refusal;
  // Changes what engine_published() reports; the chunk and text reads below do not consult it.
  bool engine = true;
  std::string conflict_detection = "unavailable";

  std::optional<ErrorEnvelope> unavailable() override { return refusal; }

  Result<ombrix::knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string& query,
                                                                 std::size_t limit) override {
    ombrix::knowledge::KnowledgeSearchOutcome outcome;
    outcome.conflict_detection = conflict_detection;
    std::lock_guard lock(fake_library.mutex);
    for (auto it = fake_library.documents.rbegin(); it != fake_library.documents.rend(); ++it) {
      // Once the limit is reached the remaining documents are passed over, and a limit of 0 gives
      // no hits.
      if (it->deleting || it->listed.status_label != "ready" || outcome.hits.size() == limit) continue;
      // A plain, case-sensitive byte match on content. An empty query matches each ready document.
      if (it->content.find(query) == std::string::npos) continue;
      ombrix::knowledge::KnowledgeSearchHit hit;
      hit.doc_id = it->listed.doc_id;
      hit.basename = it->listed.display_name;
      // Cut from the whole content and not from around the match, so a late match may not appear
      // in the snippet.
      hit.snippet = ombrix::knowledge::truncate_chars_with_ellipsis(it->content, ombrix::knowledge::kSnippetChars);
      hit.locator_label = "第 1 行";
      // The location is fixed at the first line wherever the match lies, so tests cannot learn the
      // real line from it.
      hit.start_line = 1;
      hit.end_line = 1;
      hit.locator_unavailable = false;
      outcome.hits.push_back(std::move(hit));
    }
    outcome.no_evidence = outcome.hits.empty();
    return outcome;
  }

  Result<ombrix::knowledge::LibraryPage, ErrorEnvelope> list_documents(std::int64_t offset,
                                                                      std::int64_t limit) override {
    // No lock is taken here because the library methods the service calls lock the mutex
    // themselves.
    return service_->library_page(offset, limit);
  }
  Result<std::optional<ombrix::knowledge::LibraryDocument>, ErrorEnvelope> find_document(
      const std::string& doc_id) override {
    return service_->find_document(doc_id);
  }
  Status<ErrorEnvelope> delete_document(const std::string& doc_id) override {
    return service_->delete_confirmed(doc_id);
  }
  Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_path(const std::filesystem::path& path) override {
    return service_->ingest_ai_file(path);
  }
  Result<ombrix::knowledge::AiIngest, ErrorEnvelope> ingest_content(const std::string& title,
                                                                   const std::string& content) override {
    return service_->ingest_ai_content(title, content);
  }

  bool engine_published() override { return engine; }
  Result<std::vector<SourceChunk>, ombrix::knowledge::RuntimeError> source_chunks(const std::string& doc_id) override {
    std::lock_guard lock(fake_library.mutex);
    FakeDocument* d = fake_library.find(doc_id);
    // An unknown id is a success with no chunks. A document marked for deletion still returns its
    // chunks until it is erased.
    if (d == nullptr) return std::vector<SourceChunk>{};
    return d->chunks;
  }
  Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> source_text(const std::string& doc_id) override {
    std::lock_guard lock(fake_library.mutex);
    FakeDocument* d = fake_library.find(doc_id);
    if (d == nullptr) return std::optional<std::string>{};
    return d->source_text;
  }
  Result<std::optional<std::string>, ombrix::knowledge::RuntimeError> locator_kind(const std::string& doc_id) override {
    std::lock_guard lock(fake_library.mutex);
    FakeDocument* d = fake_library.find(doc_id);
    // The kind is reported just for documents that have text, so one added without text has no
    // kind even though add_ready fills in a default.
    if (d == nullptr || !d->source_text) return std::optional<std::string>{};
    return d->locator_kind;
  }

  // Adds a ready document directly.
  void add_ready(std::string id, std::string name, std::vector<SourceChunk> chunks,
                 std::optional<std::string> text, std::optional<std::string> kind = std::string("text_lines")) {
    // Skips staging: there is no deduplication, ingests_started stays as it was, and the caller
    // picks the id. Ids must be unique, because find() stops at the first match.
    std::lock_guard lock(fake_library.mutex);
    FakeDocument d;
    d.listed = ombrix::knowledge::LibraryDocument{std::move(id), std::move(name), "txt", 10, "file", "ready", std::nullopt};
    d.chunks = std::move(chunks);
    d.source_text = std::move(text);
    d.locator_kind = std::move(kind);
    // Read from d.source_text because text has been moved from. Chunks are not searched, so a
    // document added with chunks but no text has empty content and matches no query except the
    // empty one.
    d.content = d.source_text.value_or("");
    fake_library.documents.push_back(std::move(d));
  }

 private:
  // Runs while the backend is being constructed and stores the address of fake_library. The mutex
  // in that library makes the backend non-copyable, so the address stays right for the backend's
  // lifetime.
  std::shared_ptr<ombrix::knowledge::KnowledgeService> service_ = [this] {
    ombrix::knowledge::KnowledgeServiceDeps deps;
    // Not owned: the library is a member of this backend, which outlives its service.
    deps.library = std::shared_ptr<ombrix::knowledge::KnowledgeLibrary>(std::shared_ptr<void>(), &fake_library);
    deps.runtime = std::make_shared<ReadyRuntime>();
    // Answers each variable as unset, so the machine's own environment cannot change a test
    // through this hook.
    deps.environment = [](const char*) { return std::optional<std::string>(); };
    return ombrix::knowledge::KnowledgeService::apply_saved_llm_provider(std::move(deps), "/nonexistent/knowledge");
  }();
};

// Gives the same scripted answer to each prompt until a test changes it, and keeps the names in
// the order they were asked.
class ScriptedPrompter final : public DeletePrompter {
 public:
  std::mutex mutex;
  DeleteDecision answer = DeleteDecision::Confirmed;
  std::vector<std::string> asked;

  Result<DeleteDecision, ErrorEnvelope> confirm_delete(const std::string& display_name) override {
    std::lock_guard lock(mutex);
    // Recorded whatever the answer is, so a test can check that a prompt took place even when the
    // delete was not confirmed.
    asked.push_back(display_name);
    return answer;
  }
};

}  // namespace ombrix::mcp::testing
