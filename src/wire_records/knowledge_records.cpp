/*
 * Turns the knowledge records into JSON through one write_json() overload per type, all sharing
 * the caller's JsonWriter. Each overload opens one object, writes its keys in a fixed order and
 * closes it again, so a record can stand alone or as a member of a larger one. Nested records and
 * lists are handed whole to write_member(), while absent optionals go through
 * write_optional_member(), which leaves out the key. Values are written as they are found: nothing
 * here checks one member against another, so the code that fills a record must keep its members
 * consistent.
 */
#include "wire_records/knowledge_records.h"

#include "wire_records/wire_records_messages.h"

namespace ombrix {

namespace {

// A view of the message text, fixed at compile time; from_ranked() copies it into a string of its
// own, so a hit never refers back to it.
constexpr std::string_view kLocatorUnavailableLabel = user_message(WireRecordsMessageKey::locator_unavailable);

}  // namespace

// Builds a hit by moving the texts out of its by-value parameters. The fallback label depends only
// on whether the optional holds a value: a present but empty label stays empty. The flag is passed
// through and not derived from the label, so no label with `locator_unavailable` false gives the
// fallback text beside "locatorUnavailable": false.
SearchHit SearchHit::from_ranked(std::string basename, std::optional<std::string> locator_label,
                                 bool locator_unavailable, std::string snippet,
                                 std::string origin) {
  // The braces fill the members by position, in declaration order. Most of them are strings, so
  // reordering members in the struct would still compile and put texts under the wrong keys.
  return SearchHit{std::move(basename),
                   locator_label ? std::move(*locator_label) : std::string(kLocatorUnavailableLabel),
                   locator_unavailable, std::move(snippet), std::move(origin)};
}

void write_json(JsonWriter& writer, const ImportFileEntry& entry) {
  writer.begin_object();
  write_member(writer, "grantId", entry.grant_id);
  write_member(writer, "basename", entry.basename);
  write_member(writer, "coarseType", entry.coarse_type);
  write_member(writer, "byteLength", entry.byte_length);
  write_member(writer, "accepted", entry.accepted);
  // `accepted` and `error` are written independently; a refused file shows its error only if the
  // caller has set it.
  write_optional_member(writer, "error", entry.error);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeDocumentEntry& entry) {
  writer.begin_object();
  write_member(writer, "docId", entry.doc_id);
  write_member(writer, "displayName", entry.display_name);
  write_member(writer, "coarseType", entry.coarse_type);
  write_member(writer, "byteLength", entry.byte_length);
  write_member(writer, "origin", entry.origin);
  write_member(writer, "parseStatus", entry.parse_status);
  write_optional_member(writer, "failureMessage", entry.failure_message);
  write_optional_member(writer, "failureReason", entry.failure_reason);
  // Progress has no write_json() overload, so its object is written by hand, and it must be closed
  // before "waitingFor" or that key would land inside it. The resumed leaves are part of the
  // written ones, not added to them: with 40 written, 100 total and 25 resumed, 40 of 100 are
  // stored and 15 of those are new.
  if (entry.progress) {
    writer.key("progress");
    writer.begin_object();
    write_member(writer, "leavesWritten", entry.progress->leaves_written);
    write_member(writer, "leavesTotal", entry.progress->leaves_total);
    write_member(writer, "leavesResumed", entry.progress->leaves_resumed);
    writer.end_object();
  }
  write_optional_member(writer, "waitingFor", entry.waiting_for);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SearchHit& hit) {
  writer.begin_object();
  write_member(writer, "basename", hit.basename);
  write_member(writer, "locatorLabel", hit.locator_label);
  write_member(writer, "locatorUnavailable", hit.locator_unavailable);
  write_member(writer, "snippet", hit.snippet);
  write_member(writer, "origin", hit.origin);
  writer.end_object();
}

// "hasCredential" and "maskedKey" come from separate members, so a stored credential without a
// masked form is written as true with no "maskedKey" key.
void write_json(JsonWriter& writer, const ProviderSettingView& view) {
  writer.begin_object();
  write_member(writer, "capability", view.capability);
  write_member(writer, "mode", view.mode);
  write_optional_member(writer, "endpoint", view.endpoint);
  write_optional_member(writer, "modelName", view.model_name);
  write_member(writer, "hasCredential", view.has_credential);
  write_optional_member(writer, "maskedKey", view.masked_key);
  write_member(writer, "connectionStatus", view.connection_status);
  write_member(writer, "consentStatus", view.consent_status);
  write_optional_member(writer, "loadStatus", view.load_status);
  writer.end_object();
}

// Both modes are written even when they are equal, and "fallbackActive" is not worked out from
// their difference.
void write_json(JsonWriter& writer, const RankingView& view) {
  writer.begin_object();
  write_member(writer, "requestedMode", view.requested_mode);
  write_member(writer, "effectiveMode", view.effective_mode);
  write_member(writer, "modelState", view.model_state);
  write_member(writer, "fallbackActive", view.fallback_active);
  write_optional_member(writer, "hardGateReason", view.hard_gate_reason);
  write_member(writer, "resourceAdvice", view.resource_advice);
  write_member(writer, "source", view.source);
  writer.end_object();
}

// Serves the providers listing, the download and import results and the progress events alike.
// "nextStep" is written whenever it is set, so whoever builds a progress event has to leave it
// empty.
void write_json(JsonWriter& writer, const ModelPreparationView& view) {
  writer.begin_object();
  write_member(writer, "capability", view.capability);
  write_member(writer, "status", view.status);
  write_optional_member(writer, "currentFile", view.current_file);
  // The percentage is not computed from the byte counts: 50 of 200 bytes without a set percentage
  // writes both counts and no "progressPercent". A percentage of 0 is a value and is written.
  write_optional_member(writer, "progressPercent", view.progress_percent);
  write_optional_member(writer, "downloadedBytes", view.downloaded_bytes);
  write_optional_member(writer, "totalBytes", view.total_bytes);
  write_optional_member(writer, "errorTag", view.error_tag);
  write_optional_member(writer, "verifyStage", view.verify_stage);
  write_optional_member(writer, "errorDetail", view.error_detail);
  write_optional_member(writer, "nextStep", view.next_step);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ModelPreparationViews& views) {
  writer.begin_object();
  write_member(writer, "embedding", views.embedding);
  write_member(writer, "rerank", views.rerank);
  writer.end_object();
}

// Written as raw counts, with no ratio, because the total may still be 0; a receiver must check
// for that before dividing.
void write_json(JsonWriter& writer, const KnowledgeRebuildProgress& progress) {
  writer.begin_object();
  write_member(writer, "embedded", progress.embedded);
  write_member(writer, "total", progress.total);
  writer.end_object();
}

void write_json(JsonWriter& writer, const EmbeddingProviderStatus& status) {
  writer.begin_object();
  write_member(writer, "reach", status.reach);
  write_optional_member(writer, "failure", status.failure);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeStatusResult& result) {
  writer.begin_object();
  write_member(writer, "ready", result.ready);
  write_member(writer, "indexInvalid", result.index_invalid);
  write_member(writer, "documentCount", result.document_count);
  write_member(writer, "llmConfigured", result.llm_configured);
  write_optional_member(writer, "rebuild", result.rebuild);
  write_optional_member(writer, "embeddingProvider", result.embedding_provider);
  // A count of 0 that is set would still be written; to say that no document waits, the optional
  // has to be left empty.
  write_optional_member(writer, "documentsWaitingForEmbeddingProvider", result.documents_waiting_for_embedding_provider);
  write_optional_member(writer, "notReadyReason", result.not_ready_reason);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeDocumentListResult& result) {
  writer.begin_object();
  write_member(writer, "libraryName", result.library_name);
  // Taken from its own member, not from the length of `documents`, so the two agree only if the
  // caller makes them.
  write_member(writer, "total", result.total);
  write_member(writer, "documents", result.documents);
  write_member(writer, "indexInvalid", result.index_invalid);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeAddFilesResult& result) {
  writer.begin_object();
  write_member(writer, "cancelled", result.cancelled);
  write_member(writer, "files", result.files);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeRemoveResult& result) {
  writer.begin_object();
  write_member(writer, "cancelled", result.cancelled);
  write_member(writer, "removed", result.removed);
  writer.end_object();
}

// "noEvidence" and both counts are the caller's figures; an empty `hits` list does not set
// "noEvidence" by itself.
void write_json(JsonWriter& writer, const KnowledgeSearchResult& result) {
  writer.begin_object();
  write_member(writer, "noEvidence", result.no_evidence);
  write_member(writer, "conflictDetection", result.conflict_detection);
  write_member(writer, "fragmentCount", result.fragment_count);
  write_member(writer, "documentCount", result.document_count);
  write_member(writer, "hits", result.hits);
  writer.end_object();
}

// The state text does not decide whether "progress" appears; only a set optional does.
void write_json(JsonWriter& writer, const KnowledgeRebuildResult& result) {
  writer.begin_object();
  write_member(writer, "state", result.state);
  write_optional_member(writer, "progress", result.progress);
  writer.end_object();
}

// All five members are plain values, so a default-constructed view still appears as an object,
// with empty texts and false flags.
void write_json(JsonWriter& writer, const KnowledgeProvidersResult& result) {
  writer.begin_object();
  write_member(writer, "llm", result.llm);
  write_member(writer, "embedding", result.embedding);
  write_member(writer, "rerank", result.rerank);
  write_member(writer, "ranking", result.ranking);
  write_member(writer, "modelPreparation", result.model_preparation);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ProviderTestResult& result) {
  writer.begin_object();
  write_member(writer, "connected", result.connected);
  write_member(writer, "nextStep", result.next_step);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeModelDownloadResult& result) {
  writer.begin_object();
  write_member(writer, "preparation", result.preparation);
  writer.end_object();
}

// Unlike the download result, the preparation is optional here: a cancelled import without one
// becomes {"cancelled":true}.
void write_json(JsonWriter& writer, const KnowledgeModelResult& result) {
  writer.begin_object();
  write_member(writer, "cancelled", result.cancelled);
  write_optional_member(writer, "preparation", result.preparation);
  writer.end_object();
}

void write_json(JsonWriter& writer, const KnowledgeModelCancelResult& result) {
  writer.begin_object();
  write_member(writer, "cancelled", result.cancelled);
  writer.end_object();
}

// Wraps the view under "preparation", the same key the download and import results use, so a
// receiver finds it in one place.
void write_json(JsonWriter& writer, const ModelPreparationProgress& payload) {
  writer.begin_object();
  write_member(writer, "preparation", payload.preparation);
  writer.end_object();
}

}  // namespace ombrix
