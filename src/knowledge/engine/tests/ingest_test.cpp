// Ingest through the engine over real stores: admission, the worker's
// retries and dead letter with their events, the detached form, re-import
// of a file name, stale processing locks, jobs that never overlap, and a
// crash in the middle of an ingest found consistent after a restart.

#include <gtest/gtest.h>

#include "knowledge/engine/tests/engine_test_support.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::EngineHarness;
using testing::FakeProviderServer;
using testing::kNotes;
using testing::kOtherNotes;
using testing::ScriptedConsent;
using testing::ScriptedReply;

std::shared_ptr<const LlmClient> chat_client(const FakeProviderServer& server, ConsentDecision decision,
                                             std::string model) {
  LlmConfig config;
  config.api_key = "sk-test";
  config.base_url = server.base_url();
  config.model = std::move(model);
  config.retry_base_delay = std::chrono::milliseconds(1);
  config.max_retries = 0;
  auto consent = std::make_shared<ScriptedConsent>(std::vector{decision});
  auto client = LlmClient::create(
      config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt), std::move(consent)),
          test_support::provider_transfers());
  return std::make_shared<const LlmClient>(std::move(client).value());
}

std::set<std::string> requested_models(const FakeProviderServer& server) {
  std::set<std::string> models;
  for (const auto& request : server.requests()) models.insert(nlohmann::json::parse(request.body).value("model", ""));
  return models;
}

TEST(EngineIngest, WaitedIngestActivatesTheDocumentInEveryStore) {
  EngineHarness h;
  auto outcome = h.ingest(h.request("  doc-1 ", "Refunds.MD"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ(outcome->doc_id, "doc-1");
  EXPECT_EQ(outcome->ingest_id, "doc-1");
  EXPECT_EQ(outcome->filename, "Refunds.MD");
  EXPECT_EQ(outcome->status, "completed");
  ASSERT_TRUE(outcome->chunk_count.has_value());
  EXPECT_GT(*outcome->chunk_count, 0u);

  const auto row = h.row("doc-1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "active");
  EXPECT_EQ(row->file_type, "md");
  EXPECT_EQ(row->chunk_count, static_cast<std::int32_t>(*outcome->chunk_count));
  EXPECT_EQ(row->metadata["platform"], "knowledge");
  EXPECT_TRUE(row->metadata["title"].is_null());
  EXPECT_TRUE(h.data_present("doc-1"));
  auto text = h.engine().document_source_text("doc-1");
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text->has_value());
  EXPECT_NE((*text)->find("Refunds are paid"), std::string::npos);
  EXPECT_FALSE(h.engine().document_source_text("x' OR '1'='1").value().has_value());

  const auto created = h.events_named("rag async ingestion task started");
  const auto completed = h.events_named("rag async ingestion task completed");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(EngineHarness::field(created[0], "duration_ms"), "0");
  EXPECT_EQ(EngineHarness::field(created[0], "status"), "processing");
  EXPECT_EQ(EngineHarness::field(completed[0], "status"), "active");
  EXPECT_EQ(EngineHarness::field(completed[0], "trace_id"), "doc-1");
  EXPECT_EQ(EngineHarness::field(completed[0], "anonymous_user_id"), "local");
}

TEST(EngineIngest, DetachedIngestAnswersProcessingAndFinishesOnItsOwn) {
  EngineHarness h;
  auto request = h.request("doc-d", "notes.md");
  request.wait_for_completion = false;
  h.embedder->hold = true;
  auto outcome = h.ingest(std::move(request));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, "processing");
  EXPECT_FALSE(outcome->chunk_count.has_value());
  EXPECT_EQ(h.status("doc-d"), "processing");
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return h.status("doc-d") == "active"; }));
  EXPECT_TRUE(h.data_present("doc-d"));
}

TEST(EngineIngest, AdmissionRefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> arrange;
    std::function<IngestRequest(EngineHarness&)> request;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"oversized", [](EngineHarness&) {},
       [](EngineHarness& h) {
         auto request = h.request("big", "big.md");
         request.content = std::string(kMaxDocumentBytes + 1, 'a');
         return request;
       },
       "151003", "document exceeds 200MB"},
      {"consent missing", [](EngineHarness& h) { h.embedder->refuse_consent = true; },
       [](EngineHarness& h) { return h.request("c", "c.md"); }, "PROVIDER_CONSENT_REQUIRED", "consent needed"},
      {"row unreadable", [](EngineHarness& h) { h.fail.failing = {"get_document"}; },
       [](EngineHarness& h) { return h.request("r", "r.md"); }, "", "get documents_meta failed: disk I/O error"},
      {"vector table unusable", [](EngineHarness& h) { h.fail.failing = {"ensure_table"}; },
       [](EngineHarness& h) { return h.request("t", "t.md"); }, "", "Vectorstore open table failed: corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    c.arrange(h);
    auto request = c.request(h);
    const std::string doc_id = *request.doc_id;
    auto outcome = h.ingest(std::move(request));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), (RagError{c.code, c.message}));
    h.fail.failing.clear();
    EXPECT_EQ(h.status(doc_id), "absent");
    EXPECT_EQ(h.embedder->calls, 0);
  }
}

TEST(EngineIngest, AnotherProcessingDocumentOfTheSameFileAndScopeHoldsTheLockUntilItIsStale) {
  EngineHarness h;
  auto first = h.request("holder", "same.md");
  first.wait_for_completion = false;
  h.embedder->hold = true;
  ASSERT_TRUE(h.ingest(std::move(first)).ok());

  auto refused = h.ingest(h.request("second", "same.md"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            RagError::coded("143001", "document is already processing: doc_id=holder, status=processing"));
  EXPECT_EQ(h.status("second"), "absent");

  // Another scope is not held by it.
  auto elsewhere = h.request("other-org", "same.md");
  elsewhere.org_id = "org-2";
  elsewhere.wait_for_completion = false;
  EXPECT_TRUE(h.ingest(std::move(elsewhere)).ok());

  // A holder idle for longer than the timeout is released as failed.
  h.exec_sql("UPDATE documents_meta SET updated_at = datetime('now', '-3600 seconds') WHERE doc_id = 'holder'");
  auto admitted = h.request("second", "same.md");
  admitted.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(admitted)).ok());
  const auto holder = h.row("holder");
  EXPECT_EQ(holder->status, "failed");
  EXPECT_EQ(holder->error_summary, "document processing timed out; stale lock released automatically");
  EXPECT_EQ(holder->cleanup_summary, "stale_processing_timeout");
  EXPECT_EQ(h.status("second"), "processing");
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return h.status("second") == "active" && h.status("other-org") == "active"; }));
}

TEST(EngineIngest, ReimportRetiresAndRemovesTheOlderVersionOfTheSameScopeOnly) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("v1", "policy.md")).ok());
  auto other_user = h.request("u2", "policy.md");
  other_user.user_id = "someone-else";
  ASSERT_TRUE(h.ingest(std::move(other_user)).ok());

  auto second = h.ingest(h.request("v2", "policy.md", kOtherNotes));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_EQ(h.status("v2"), "active");
  EXPECT_TRUE(h.data_present("v2"));
  const auto old = h.row("v1");
  EXPECT_EQ(old->status, "deleted");
  EXPECT_EQ(old->filename, "");
  EXPECT_EQ(old->metadata, nlohmann::json::object());
  EXPECT_TRUE(h.data_gone("v1"));
  EXPECT_EQ(h.status("u2"), "active");
  EXPECT_TRUE(h.data_present("u2"));
  EXPECT_TRUE(h.events_named("failed to cleanup replaced active document").empty());
}

TEST(EngineIngest, ReplacedVersionThatCannotBeRemovedOnlyWarns) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("v1", "policy.md")).ok());
  // The old version's parent chunks cannot be deleted, but the new version
  // still becomes the active one.
  h.fail.failing = {"delete_parent_chunks_by_doc_id"};
  auto second = h.ingest(h.request("v2", "policy.md", kOtherNotes));
  ASSERT_TRUE(second.ok()) << second.error().display();
  h.fail.failing.clear();
  EXPECT_EQ(h.status("v2"), "active");
  EXPECT_EQ(h.status("v1"), "deleted");
  const auto warnings = h.events_named("failed to cleanup replaced active document");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(EngineHarness::field(warnings[0], "doc_id"), "v1");
  EXPECT_EQ(EngineHarness::field(warnings[0], "filename"), "policy.md");
  EXPECT_EQ(EngineHarness::field(warnings[0], "error").rfind("bm25=ok vectors=", 0), 0u);
}

TEST(EngineIngest, FailingRunsRetryWithBackoffThenDeadLetter) {
  EngineHarness h;
  h.fail.failing = {"insert_rows"};
  const std::string failure = "Vectorstore insert failed: disk full";
  auto outcome = h.ingest(h.request("bad", "bad.md"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), RagError::internal(failure));
  EXPECT_EQ(h.embedder->calls, 3);

  const auto row = h.row("bad");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->retry_count, 3);
  EXPECT_EQ(row->error_summary, failure);
  EXPECT_EQ(row->cleanup_summary, "zilliz=ok:0; pg_parent_chunks=ok:0; source_text=ok:0");
  EXPECT_TRUE(h.data_gone("bad"));

  const auto retries = h.events_named("ingest failed; retrying with backoff");
  ASSERT_EQ(retries.size(), 2u);
  const std::vector<std::vector<std::string>> expected = {{"1", "2", "1"}, {"2", "3", "2"}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(EngineHarness::field(retries[i], "attempts"), expected[i][0]);
    EXPECT_EQ(EngineHarness::field(retries[i], "next_attempt"), expected[i][1]);
    EXPECT_EQ(EngineHarness::field(retries[i], "backoff_ms"), expected[i][2]);
  }
  const auto dead = h.events_named("ingest dead-lettered after exhausting retries");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].level, EventLevel::Error);
  EXPECT_EQ(EngineHarness::field(dead[0], "attempts"), "3");
  EXPECT_EQ(EngineHarness::field(dead[0], "max_attempts"), "3");
  EXPECT_EQ(EngineHarness::field(dead[0], "error"), failure);
  const auto failed = h.events_named("rag async ingestion task failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(EngineHarness::field(failed[0], "error"), failure);
  EXPECT_EQ(h.events_named("rag async ingestion cleanup finished").size(), 3u);

  // Admitted again with three failures on record, one more failure is final.
  h.embedder->calls = 0;
  EXPECT_FALSE(h.ingest(h.request("bad", "bad.md")).ok());
  EXPECT_EQ(h.embedder->calls, 1);
  EXPECT_EQ(h.row("bad")->retry_count, 4);
}

// A document the parser refuses would be refused again from the same
// bytes: it runs once and is recorded with the parser's reason.
TEST(EngineIngest, ARefusedDocumentRunsOnceAndIsNotRetried) {
  EngineHarness h;
  auto outcome = h.ingest(h.request("refused", "notes.txt", "caf\xC3"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().permanent);
  EXPECT_EQ(h.embedder->calls, 0);
  const auto row = h.row("refused");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->retry_count, 1);
  EXPECT_NE(row->error_summary.value_or("").find("not valid UTF-8"), std::string::npos) << *row->error_summary;
  EXPECT_EQ(h.events_named("rag async ingestion task failed").size(), 1u);
  EXPECT_TRUE(h.events_named("ingest failed; retrying with backoff").empty());
  EXPECT_EQ(h.events_named("ingest refused; not retrying").size(), 1u);
}

TEST(EngineIngest, ARetryThatSucceedsCompletesAndClearsTheFailures) {
  EngineHarness h;
  h.fail.fail_once("insert_rows");
  auto outcome = h.ingest(h.request("flaky", "flaky.md"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ(outcome->status, "completed");
  const auto row = h.row("flaky");
  EXPECT_EQ(row->status, "active");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_FALSE(row->error_summary.has_value());
  EXPECT_EQ(h.embedder->calls, 2);
}

// The full-text hits of `query` among the document's chunks, from both the
// vector table and the chunks waiting for their vectors.
std::size_t full_text_hits(EngineHarness& h, const std::string& query, const std::string& doc_id) {
  std::vector<const SearchLeg*> full_text;
  for (const SearchLeg* leg : registered_search_legs()) {
    if (leg->name() == "fts") full_text.push_back(leg);
  }
  const auto scope = build_scope_filter(RetrievalFilter{}).value();
  auto found = std::move(h.vectors_->run_legs(full_text, LegInput{query, {}, scope}, 20).front());
  EXPECT_TRUE(found.ok());
  std::size_t hits = 0;
  for (const auto& hit : found.value().hits) hits += hit.chunk_id.starts_with(doc_id + ":") ? 1 : 0;
  return hits;
}

// An embedder that does not answer never fails a document: it is active at
// once with its rows, full text and statistics, found by the full-text leg,
// and its vectors are added once the embedder answers, also when the engine
// was opened again meanwhile. A delete of such a document takes its waiting
// chunks too.
TEST(EngineIngest, AnEmbedderOutageLeavesTheDocumentActiveAndItsVectorsComeOnceTheEmbedderAnswers) {
  EngineHarness h;
  h.embedder->failures_left = 1'000'000;
  auto outcome = h.ingest(h.request("doc", "doc.md"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().display();
  EXPECT_EQ(outcome->status, "completed");
  EXPECT_EQ(h.status("doc"), "active");
  EXPECT_TRUE(h.engine().waits_for_embedder("doc"));
  EXPECT_EQ(h.engine().documents_waiting_for_embedder(), 1u);
  auto stored = h.stored("doc");
  EXPECT_GT(stored.parent_chunks, 0u);
  EXPECT_TRUE(stored.source_text);
  EXPECT_TRUE(stored.bm25_contribution);
  EXPECT_EQ(stored.vector_rows, 0u);
  const auto waiting = h.vectors_->fetch_waiting_rows("doc", 1000).value();
  ASSERT_FALSE(waiting.empty());
  EXPECT_GT(full_text_hits(h, "approved", "doc"), 0u);
  EXPECT_TRUE(h.events_named("ingest dead-lettered after exhausting retries").empty());

  // Still waiting after a restart, and still found.
  h.run_until([&] { return h.embedder->calls.load() > 3; });
  h.reopen();
  EXPECT_TRUE(h.engine().waits_for_embedder("doc"));
  EXPECT_GT(full_text_hits(h, "approved", "doc"), 0u);

  h.embedder->failures_left = 0;
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("doc"); }));
  stored = h.stored("doc");
  EXPECT_EQ(stored.vector_rows, waiting.size());
  EXPECT_TRUE(h.vectors_->fetch_waiting_rows("doc", 1000).value().empty());
  EXPECT_GT(full_text_hits(h, "approved", "doc"), 0u);
  const auto rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  for (const auto& row : rows) {
    EXPECT_EQ(row.dense_vector.size(), h.embedder->dimension()) << row.chunk_id;
  }

  // A waiting document's delete takes its waiting chunks.
  h.embedder->failures_left = 1'000'000;
  ASSERT_TRUE(h.ingest(h.request("other", "other.md", kOtherNotes)).ok());
  ASSERT_TRUE(h.engine().waits_for_embedder("other"));
  ASSERT_TRUE(h.remove("other").ok());
  EXPECT_TRUE(h.vectors_->fetch_waiting_rows("other", 1000).value().empty());
  EXPECT_TRUE(h.data_gone("other"));
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("other"); }));
}

// A provider that refuses some text for good (a content rule): the leaves
// it refuses are found apart, every other leaf gets its vector, the refused
// ones stay found by their words, the document says why and no longer
// waits, and they are not asked for again, also after a restart. A new
// write of the document asks again; its removal forgets the refusal.
TEST(EngineIngest, LeavesTheProviderRefusesAreFoundApartAndTheRestGetTheirVectors) {
  std::string text = "# Harbour log\n\n";
  for (int i = 0; i < 24; ++i) {
    text += "Entry " + std::to_string(i) + ": the pilot boat met the freighter at the outer buoy and the tide was " +
            (i == 13 ? "QUARANTINED by the port authority" : "running east") + " at dusk.\n\n";
  }
  EngineHarness h;
  h.embedder->refused_marker = "QUARANTINED";
  ASSERT_TRUE(h.ingest(h.request("doc", "log.md", text)).ok());
  EXPECT_EQ(h.status("doc"), "active");
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("doc"); }));

  EXPECT_EQ(h.engine().embedder_refusal("doc"), "嵌入服务拒绝了此请求（HTTP 400 Bad Request：content rule）");
  EXPECT_EQ(h.engine().documents_waiting_for_embedder(), 0u);
  const auto refused = h.vectors_->fetch_waiting_rows("doc", 1000).value();
  ASSERT_FALSE(refused.empty());
  for (const auto& row : refused) EXPECT_NE(row.text.find("QUARANTINED"), std::string::npos) << row.text;
  const auto rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_GT(rows.size(), refused.size());
  for (const auto& row : rows) {
    EXPECT_EQ(row.text.find("QUARANTINED"), std::string::npos) << row.text;
    EXPECT_EQ(row.dense_vector.size(), h.embedder->dimension()) << row.chunk_id;
  }
  EXPECT_GT(full_text_hits(h, "QUARANTINED", "doc"), 0u);

  // Asked no more, in this run or the next.
  const int asked = h.embedder->marker_requests.load();
  h.run_for(std::chrono::milliseconds(300));
  h.reopen();
  h.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.embedder->marker_requests.load(), asked);
  EXPECT_FALSE(h.engine().waits_for_embedder("doc"));
  EXPECT_TRUE(h.engine().embedder_refusal("doc").has_value());

  // Asked again when the user sends the document again, and refused anew.
  ASSERT_TRUE(h.engine().retry_refused_leaves("doc"));
  EXPECT_FALSE(h.engine().embedder_refusal("doc").has_value());
  ASSERT_TRUE(h.run_until([&] { return h.embedder->marker_requests.load() > asked; }));
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("doc"); }));
  EXPECT_TRUE(h.engine().embedder_refusal("doc").has_value());
  EXPECT_FALSE(h.engine().retry_refused_leaves("no-such-document"));

  // A new version of the file, which the provider takes whole, replaces
  // the document: the old version's refusal goes with it.
  h.embedder->refused_marker.clear();
  ASSERT_TRUE(h.ingest(h.request("doc2", "log.md", text)).ok());
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("doc2"); }));
  EXPECT_FALSE(h.engine().embedder_refusal("doc").has_value());
  EXPECT_FALSE(h.engine().embedder_refusal("doc2").has_value());
  EXPECT_TRUE(h.vectors_->fetch_waiting_rows("doc2", 1000).value().empty());

  // A refusal of the caller (a revoked key) blames no text: the leaves wait
  // for the provider as in an outage, none is marked.
  h.embedder->refused_marker = "QUARANTINED";
  h.embedder->refused_texts = false;
  ASSERT_TRUE(h.ingest(h.request("doc3", "other-log.md", text)).ok());
  const int before = h.embedder->marker_requests.load();
  ASSERT_TRUE(h.run_until([&] { return h.embedder->marker_requests.load() > before + 2; }));
  EXPECT_TRUE(h.engine().waits_for_embedder("doc3"));
  EXPECT_FALSE(h.engine().embedder_refusal("doc3").has_value());
}

// A provider that refuses every text, a neutral one too (a gateway fault):
// no leaf is to blame, none is marked, the wait says why, and once it
// answers again every leaf gets its vector.
TEST(EngineIngest, AProviderRefusingEveryTextMarksNoLeafAndIsWaitedOut) {
  EngineHarness h;
  h.embedder->refuse_everything = true;
  ASSERT_TRUE(h.ingest(h.request("doc", "notes.md", kOtherNotes)).ok());
  EXPECT_EQ(h.status("doc"), "active");
  ASSERT_TRUE(h.run_until([&] { return h.engine().embedder_wait_refusal().has_value(); }));
  EXPECT_NE(h.engine().embedder_wait_refusal()->find("每一段文本"), std::string::npos);
  EXPECT_TRUE(h.engine().waits_for_embedder("doc"));
  EXPECT_FALSE(h.engine().embedder_refusal("doc").has_value());

  h.embedder->refuse_everything = false;
  ASSERT_TRUE(h.run_until([&] { return !h.engine().waits_for_embedder("doc"); }));
  EXPECT_FALSE(h.engine().embedder_refusal("doc").has_value());
  EXPECT_FALSE(h.engine().embedder_wait_refusal().has_value());
  EXPECT_TRUE(h.vectors_->fetch_waiting_rows("doc", 1000).value().empty());
}

TEST(EngineIngest, ConsentRefusalStopsAtOnceAndKeepsTheRetryCount) {
  EngineHarness h;
  h.embedder->failures_left = 1;
  h.embedder->failure = RagError::coded(std::string(kProviderConsentRequired), "confirm the provider first");
  auto outcome = h.ingest(h.request("gated", "gated.md"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), h.embedder->failure);
  EXPECT_EQ(h.embedder->calls, 1);
  const auto row = h.row("gated");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_EQ(row->error_summary, "PROVIDER_CONSENT_REQUIRED: confirm the provider first");
  EXPECT_EQ(h.events_named("ingest blocked by provider consent; stopping retries until confirmed").size(), 1u);
}

TEST(EngineIngest, FailedActivationKeepsThePreviousVersionActive) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("v1", "policy.md")).ok());
  h.fail.failing = {"activate_document"};
  auto outcome = h.ingest(h.request("v2", "policy.md", kOtherNotes));
  h.fail.failing.clear();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message, "commit active transaction failed: disk I/O error");
  EXPECT_EQ(h.status("v1"), "active");
  EXPECT_TRUE(h.data_present("v1"));
  EXPECT_EQ(h.status("v2"), "failed");
  EXPECT_TRUE(h.data_gone("v2"));
  EXPECT_EQ(h.events_named("rag async ingestion task failed during active commit").size(), 3u);
}

TEST(EngineIngest, AFailedRunWhoseRowVanishedStopsWithNotFound) {
  EngineHarness h;
  h.fail.failing = {"insert_rows", "mark_failed"};
  // The row disappears under the job (another writer); the worker stops
  // instead of retrying a document nobody holds.
  h.embedder->hold = true;
  std::optional<Result<DocumentIngestOutcome, RagError>> out;
  h.start(h.engine().ingest_document(h.request("gone", "gone.md")), out);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  h.exec_sql("DELETE FROM documents_meta WHERE doc_id = 'gone'");
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return out.has_value(); }));
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(out->error(), RagError::coded("158001", "document not found"));
  EXPECT_EQ(h.events_named("ingest meta vanished after job run; stopping retries").size(), 1u);
  EXPECT_EQ(h.events_named("failed to mark ingestion failed").size(), 1u);
  EXPECT_EQ(h.embedder->calls, 1);
}

TEST(EngineIngest, JobsRunOneAtATime) {
  EngineHarness h;
  h.embedder->extra_delay = std::chrono::milliseconds(30);
  for (const char* id : {"a", "b", "c"}) {
    auto request = h.request(id, std::string(id) + ".md");
    request.wait_for_completion = false;
    ASSERT_TRUE(h.ingest(std::move(request)).ok());
  }
  ASSERT_TRUE(
      h.run_until([&] { return h.status("a") == "active" && h.status("b") == "active" && h.status("c") == "active"; }));
  EXPECT_EQ(h.embedder->most_in_flight, 1);
  // The same document admitted twice runs twice, one job after the other.
  auto again = h.request("a", "a.md");
  again.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(again).ok());
  ASSERT_TRUE(h.ingest(std::move(again)).ok());
  ASSERT_TRUE(h.run_until([&] { return h.embedder->calls == 5 && h.status("a") == "active"; }));
  EXPECT_EQ(h.embedder->most_in_flight, 1);
}

TEST(EngineIngest, ReadyIsRequiredToAdmit) {
  EngineHarness h;
  (void)h.engine();
  h.engine_.reset();
  h.model = "embed-b";
  auto outcome = h.ingest(h.request("late", "late.md"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "INDEX_MODEL_INVALID");
  EXPECT_EQ(h.status("late"), "absent");
}

TEST(EngineChat, EachJobKeepsTheChatClientAndModelItStartedWith) {
  EngineHarness h;
  FakeProviderServer first;
  FakeProviderServer second;
  // The chat providers fail every request: chunking and idea blocks fall
  // back to the local split, and the requests show who was asked for what.
  std::vector<ScriptedReply> failures(64, ScriptedReply::json(500, "Internal Server Error", "{}"));
  first.script(failures);
  second.script(failures);
  std::ofstream(h.dir.path() / "chunking.txt") << "Split this document:\n{document}\n";
  std::ofstream(h.dir.path() / "ideablock_extract.txt") << "{context}\n{target}\n";
  RagEngineParts parts;
  parts.executor = h.context_->get_executor();
  parts.stores = h.faulty_stores();
  parts.embedder = h.embedder;
  parts.cloud = h.cloud;
  parts.converter = h.converter;
  parts.llm = chat_client(first, ConsentDecision::Confirmed, "first-model");
  auto settings = h.settings();
  settings.ingest.semantic_chunking_enabled = true;
  settings.ingest.chunking_max_attempts = 1;
  settings.ingest.ideablock_max_attempts = 1;
  settings.ingest.chunking_prompt_path = h.dir.path() / "chunking.txt";
  settings.ingest.chunking_model = "configured-chunking";
  settings.ingest.ideablock_model = "configured-ideas";
  h.engine_ = RagEngine::create(std::move(parts), std::move(settings)).value();

  // Spawned before the swap: the job keeps the first client and the
  // configured model names although it runs after the swap.
  h.embedder->hold = true;
  auto blocker = h.request("blocker", "blocker.md");
  blocker.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(blocker)).ok());
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  auto early = h.request("early", "early.md", kOtherNotes);
  early.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(early)).ok());
  const auto before_swap = first.requests().size();
  h.engine().set_llm(chat_client(second, ConsentDecision::Confirmed, "second-model"), std::string("second-model"));
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return h.status("blocker") == "active" && h.status("early") == "active"; }));
  EXPECT_GT(first.requests().size(), before_swap);
  EXPECT_TRUE(second.requests().empty());
  EXPECT_EQ(requested_models(first), (std::set<std::string>{"configured-chunking", "configured-ideas"}));

  // A job started after the swap chunks with the swapped-in model name.
  auto late = h.ingest(h.request("late", "late.md"));
  ASSERT_TRUE(late.ok()) << late.error().display();
  EXPECT_EQ(requested_models(second), (std::set<std::string>{"second-model", "configured-ideas"}));
}

TEST(EngineChat, AChatProviderWithoutConsentStopsTheIngestWithoutSendingAnything) {
  EngineHarness h;
  FakeProviderServer chat;
  h.engine().set_llm(chat_client(chat, ConsentDecision::Declined, "chat-model"), std::nullopt);
  auto outcome = h.ingest(h.request("doc", "doc.md"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "PROVIDER_CONSENT_REQUIRED");
  EXPECT_TRUE(chat.requests().empty());
  const auto row = h.row("doc");
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->retry_count, 0);
  EXPECT_TRUE(h.data_gone("doc"));
  EXPECT_EQ(h.events_named("rag async ingestion task started").size(), 1u);
}

TEST(EngineRestart, CrashInTheMiddleOfAnIngestLeavesStoresARestartCanSettle) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("kept", "kept.md")).ok());
  // The crash: the job is inside the embedder, after the parent chunks and
  // source text were written; the process ends there.
  h.embedder->hold = true;
  std::optional<Result<DocumentIngestOutcome, RagError>> out;
  h.start(h.engine().ingest_document(h.request("cut", "cut.md")), out);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  EXPECT_GT(h.stored("cut").parent_chunks, 0u);
  h.reopen();
  h.embedder->hold = false;

  // What the restart finds: the interrupted row still "processing", its
  // half-written data, and the finished document untouched.
  EXPECT_EQ(h.status("cut"), "processing");
  EXPECT_EQ(h.status("kept"), "active");
  EXPECT_TRUE(h.data_present("kept"));
  auto refused = h.remove("cut");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "143001");

  // Ingesting the same document again takes over the processing row and
  // leaves exactly one version.
  auto again = h.ingest(h.request("cut", "cut.md"));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(h.status("cut"), "active");
  const auto stored = h.stored("cut");
  EXPECT_EQ(stored.vector_rows, h.stored("kept").vector_rows);
  EXPECT_TRUE(stored.bm25_contribution);

  // Or the runtime releases it as failed, after which it deletes cleanly.
  h.embedder->held = false;
  h.embedder->hold = true;
  std::optional<Result<DocumentIngestOutcome, RagError>> second;
  h.start(h.engine().ingest_document(h.request("cut-2", "cut-2.md")), second);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  h.reopen();
  h.embedder->hold = false;
  ASSERT_TRUE(h.sqlite_->fail_stale_processing("interrupted by restart", std::nullopt).ok());
  EXPECT_EQ(h.status("cut-2"), "failed");
  auto removed = h.remove("cut-2");
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_TRUE(h.data_gone("cut-2"));
  EXPECT_EQ(h.status("cut-2"), "deleted");
  EXPECT_TRUE(h.data_present("kept"));
  EXPECT_TRUE(h.data_present("cut"));
}

// A spreadsheet export of `rows` lines, long enough for several windows of
// leaves.
std::string gauge_rows(std::size_t rows) {
  std::string csv = "id,region,note\n";
  for (std::size_t row = 0; row < rows; ++row) {
    csv += std::to_string(row) + ",north-" + std::to_string(row % 97) +
           ",tide gauge reading taken at dawn by the harbour office, shift " + std::to_string(row % 13) + "\n";
  }
  return csv;
}

TEST(EngineRestart, AWriteLeftUnfinishedShowsWhatItStoredFromTheNextStartUntilItsJobEnds) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("settled", "settled.md")).ok());
  const std::string csv = gauge_rows(3000);
  // Stopped at its first embedding call: nothing stored to show.
  h.embedder->hold = true;
  std::optional<Result<DocumentIngestOutcome, RagError>> early;
  h.start(h.engine().ingest_document(h.request("early", "early.csv", csv)), early);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  h.reopen();
  // Stopped after its first window is stored.
  h.embedder->held = false;
  h.embedder->hold = false;
  h.fail.during["insert_rows"] = [&h] { h.embedder->hold = true; };
  std::optional<Result<DocumentIngestOutcome, RagError>> cut;
  h.start(h.engine().ingest_document(h.request("cut", "cut.csv", csv)), cut);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  const std::size_t stored = h.stored("cut").vector_rows;
  ASSERT_GT(stored, 0u);
  h.reopen();
  h.embedder->hold = false;

  // The next start shows the stored leaves before any job runs; nothing for
  // a settled document or one with no leaf stored.
  const auto shown = h.engine().ingest_progress("cut");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->leaves_written, stored);
  EXPECT_EQ(shown->leaves_kept, stored);
  EXPECT_GT(shown->leaves_total, stored);
  EXPECT_FALSE(h.engine().ingest_progress("settled").has_value());
  EXPECT_FALSE(h.engine().ingest_progress("early").has_value());

  // Its resumed job takes over the figures, ends at the total shown, and
  // then nothing is shown for it.
  std::vector<WriteProgress> seen;
  auto resumed = h.request("cut", "cut.csv", csv);
  resumed.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(resumed)).ok());
  ASSERT_TRUE(h.run_until([&] {
    if (auto now = h.engine().ingest_progress("cut")) seen.push_back(*now);
    return h.status("cut") == "active";
  }));
  EXPECT_FALSE(h.engine().ingest_progress("cut").has_value());
  EXPECT_EQ(h.stored("cut").vector_rows, shown->leaves_total);
  for (const auto& now : seen) EXPECT_GE(now.leaves_written, stored);
}

}  // namespace
}  // namespace ombrix::knowledge
