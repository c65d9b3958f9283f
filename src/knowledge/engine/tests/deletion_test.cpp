// Deletion and the clean-up after a failed ingest over real stores, with a
// failure injected into each store in turn, and the races between a delete
// and an ingest of the same document.

#include <gtest/gtest.h>

#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/tests/engine_test_support.h"

namespace ombrix::knowledge {
namespace {

using testing::EngineHarness;

// The store counts are read before the delete because the outcome and its summary must report
// exactly those numbers. The later calls pin the two ways of finding no data. A second delete
// still meets the scrubbed row and ends in meta=scrubbed, while an id that never had a row ends in
// meta=absent, and both succeed.
TEST(EngineDelete, RemovesEveryStoreAndScrubsTheRowAndASecondDeleteSucceeds) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
  const auto before = h.stored("doc");
  auto removed = h.remove("doc");
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  EXPECT_EQ(removed->vector_count, before.vector_rows);
  EXPECT_EQ(removed->parent_count, before.parent_chunks);
  EXPECT_EQ(removed->summary, "bm25=ok vectors=" + std::to_string(before.vector_rows) +
                                  " parent=" + std::to_string(before.parent_chunks) + " source_text=1 meta=scrubbed");
  EXPECT_TRUE(h.data_gone("doc"));
  const auto row = h.row("doc");
  EXPECT_EQ(row->status, "deleted");
  EXPECT_EQ(row->filename, "");
  EXPECT_EQ(row->file_type, "");
  EXPECT_FALSE(row->chunk_count.has_value());

  auto again = h.remove("doc");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->summary, "bm25=ok vectors=0 parent=0 source_text=0 meta=scrubbed");

  auto unknown = h.remove("never-seen");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->summary, "bm25=ok vectors=0 parent=0 source_text=0 meta=absent");
  // Deleting an unknown id still leaves a removal record in the BM25 store, although no metadata
  // row is created for it.
  EXPECT_TRUE(h.stored("never-seen").bm25_removed);
  EXPECT_FALSE(h.row("never-seen").has_value());
}

// A delete works through the stores in a fixed order: BM25, vectors, parent chunks, source text,
// then the scrub of the row. A failure ends the walk, so data behind the failing store must still
// be there.
TEST(EngineDelete, StopsAtTheFirstFailingStoreAndNamesWhatWasDone) {
  struct Case {
    const char* fails;
    std::string message_prefix;
    bool bm25_left;
    bool vectors_left;
    bool parents_left;
    bool source_left;
    bool scrubbed;
  };
  // The flags fall from left to right in the order of the delete. When
  // delete_parent_chunks_by_doc_id fails, BM25 and vectors are already gone (false, false), while
  // parent chunks and source text remain (true, true). The scrub comes last, so its failure leaves
  // a row that still has its filename but no data.
  const std::vector<Case> cases = {
      {"remove_document_once", "bm25=failed:BM25 remove-once failed: locked", true, true, true, true, false},
      {"delete_chunk_rows", "bm25=ok vectors=failed:Vectorstore delete failed: see [redacted-url]", false, true, true,
       true, false},
      {"delete_parent_chunks_by_doc_id", "parent=failed:delete parent_chunks by doc_id failed", false, false, true,
       true, false},
      {"delete_source_text", "source_text=failed:delete source_text failed", false, false, false, true, false},
      {"scrub_document", "meta=failed:scrub documents_meta content failed", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails);
    EngineHarness h;
    ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
    h.fail.failing = {c.fails};
    auto removed = h.remove("doc");
    h.fail.failing.clear();
    ASSERT_FALSE(removed.ok());
    EXPECT_FALSE(removed.error().is_coded());
    // Searched for anywhere in the message, because the outcomes of the stores that came earlier
    // stand in front of it. The vector case also shows that the address in the injected error is
    // replaced by [redacted-url].
    EXPECT_NE(removed.error().message.find(c.message_prefix), std::string::npos) << removed.error().message;
    const auto stored = h.stored("doc");
    EXPECT_EQ(stored.bm25_contribution, c.bm25_left);
    EXPECT_EQ(stored.vector_rows > 0, c.vectors_left);
    EXPECT_EQ(stored.parent_chunks > 0, c.parents_left);
    EXPECT_EQ(stored.source_text.has_value(), c.source_left);
    // The status is already "deleted" even if the first store fails, so the row is marked before
    // data is removed. That is what lets the retry below start from a half-finished delete.
    EXPECT_EQ(stored.row->status, "deleted");
    EXPECT_EQ(stored.row->filename.empty(), c.scrubbed);

    // Once the store answers again, a second delete finishes the job.
    auto retried = h.remove("doc");
    ASSERT_TRUE(retried.ok()) << retried.error().display();
    EXPECT_TRUE(h.data_gone("doc"));
    EXPECT_EQ(h.row("doc")->filename, "");
  }
}

TEST(EngineDelete, RefusesBeforeChangingAnythingWhenProcessingOrUnreadable) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
  // These three operations run before any data is removed. If one fails, the document must stay
  // active and complete, unlike the failures in the previous test, which leave it marked deleted.
  for (const char* fails : {"get_document", "fetch_parent_chunks_by_doc_id", "update_status"}) {
    SCOPED_TRACE(fails);
    h.fail.failing = {fails};
    auto removed = h.remove("doc");
    h.fail.failing.clear();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(h.status("doc"), "active");
    EXPECT_TRUE(h.data_present("doc"));
  }

  // Holding the embedder keeps the second ingest of "doc" in processing. With wait_for_completion
  // off, the ingest call returns while the job is still waiting there, which gives the delete
  // something to collide with.
  h.embedder->hold = true;
  auto busy = h.request("doc", "doc.md");
  busy.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(busy)).ok());
  auto refused = h.remove("doc");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), RagError::coded("143001", "cannot delete a processing document"));
  h.embedder->hold = false;
  // The refused delete must not disturb the running job, which becomes active once the embedder is
  // released.
  ASSERT_TRUE(h.run_until([&] { return h.status("doc") == "active"; }));
  EXPECT_TRUE(h.data_present("doc"));
}

TEST(EngineDelete, TheSameDocumentIsNotAdmittedWhileItsDataIsBeingRemoved) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
  std::optional<Result<DocumentIngestOutcome, RagError>> during;
  // The hook fires in the middle of the delete, when the row is marked deleted but parent chunks
  // still exist. It uses run_to_end because h.remove is still inside its own run loop, and the
  // harness loop calls restart(), which must not happen while the context is running.
  h.fail.during["delete_parent_chunks_by_doc_id"] = [&] {
    auto request = h.request("doc", "doc.md");
    request.wait_for_completion = false;
    during = testing::run_to_end(h.engine().ingest_document(std::move(request)));
  };
  auto removed = h.remove("doc");
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  // An empty optional would mean that the hook never fired and the test proved nothing.
  ASSERT_TRUE(during.has_value());
  ASSERT_FALSE(during->ok());
  // The refusal carries the status "deleted": the row alone does not block the id, since the same
  // ingest is accepted below once the removal has ended.
  EXPECT_EQ(during->error(), RagError::coded("143001", "document is already processing: doc_id=doc, status=deleted"));
  const auto row = h.row("doc");
  EXPECT_EQ(row->status, "deleted");
  EXPECT_EQ(row->filename, "");
  EXPECT_TRUE(h.data_gone("doc"));

  auto again = h.ingest(h.request("doc", "doc.md"));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(h.row("doc")->filename, "doc.md");
  EXPECT_TRUE(h.data_present("doc"));
}

TEST(EngineDelete, ADeleteWhileARetryWaitsStopsTheJobAndTheDocumentStaysDeleted) {
  EngineHarness h;
  // Must be set before the first h.engine() call, which copies it into the engine settings. 300 ms
  // leaves room to delete the document between the first run and the second.
  h.retry_base = std::chrono::milliseconds(300);
  // One failure is enough. A second run would reach the real store and succeed, so the failed
  // outcome below shows that the delete stopped the job.
  h.fail.fail_once("insert_rows");
  std::optional<Result<DocumentIngestOutcome, RagError>> out;
  h.start(h.engine().ingest_document(h.request("doc", "doc.md")), out);
  // The first run has failed and the worker sleeps before the second.
  ASSERT_TRUE(h.run_until([&] { return !h.events_named("ingest failed; retrying with backoff").empty(); }));
  EXPECT_EQ(h.status("doc"), "failed");

  auto removed = h.remove("doc");
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  ASSERT_TRUE(h.run_until([&] { return out.has_value(); }));
  EXPECT_FALSE(out->ok());
  // One embedding call means that the second run never got as far as embedding.
  EXPECT_EQ(h.embedder->calls, 1);
  EXPECT_EQ(h.status("doc"), "deleted");
  EXPECT_TRUE(h.data_gone("doc"));

  // The document can be ingested again afterwards.
  auto again = h.ingest(h.request("doc", "doc.md"));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(h.data_present("doc"));
}

TEST(EngineDelete, ADetachedJobStoppedByShutdownKeepsWhatItWroteForTheNextStart) {
  EngineHarness h;
  h.embedder->hold = true;
  auto request = h.request("doc", "doc.md");
  request.wait_for_completion = false;
  ASSERT_TRUE(h.ingest(std::move(request)).ok());
  // Shutdown has to find the job inside the embedder, so the test waits until the embedder reports
  // that it is holding a call.
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  // Shutting down cancels the job; it finishes its write, sees the
  // cancellation before the activation and leaves its rows and its
  // "processing" row in place, so the next start writes it again over them.
  std::optional<int> done;
  // Returns an int because the harness keeps results in std::optional<T>, which cannot hold void.
  auto stop = [](RagEngine& engine) -> boost::asio::awaitable<int> {
    co_await engine.shutdown();
    co_return 0;
  };
  h.start(stop(h.engine()), done);
  // The embedder loops while hold is set, so it is released here to let the job go on to its
  // write.
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return done.has_value(); }));
  EXPECT_EQ(h.status("doc"), "processing");
  EXPECT_TRUE(h.data_present("doc"));
  // A different id is used, so the refusal comes from the engine shutting down and not from the
  // state of "doc".
  auto refused = h.ingest(h.request("next", "next.md"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "knowledge engine is shutting down");
}

// Unlike a delete, this clean-up goes on after a failing store and lists each outcome. BM25 shows
// up in the summary just when it fails.
TEST(FailedIngestCleanup, TriesEveryStoreAndRecordsEachOutcome) {
  struct Case {
    std::set<std::string> fails;
    std::string summary;
  };
  // {V} and {P} stand for the vector and parent chunk counts, known after the ingest. If the chunk
  // listing cannot be read, the vector part reports 0, yet parent chunks are still deleted and
  // counted.
  const std::vector<Case> cases = {
      {{}, "zilliz=ok:{V}; pg_parent_chunks=ok:{P}; source_text=ok:1"},
      {{"fetch_parent_chunks_by_doc_id"},
       "pg_fetch_chunks=failed:fetch parent_chunks by doc_id failed: disk I/O error; zilliz=ok:0; "
       "pg_parent_chunks=ok:{P}; "
       "source_text=ok:1"},
      {{"remove_document_once"},
       "bm25=failed:BM25 remove-once failed: locked; zilliz=ok:{V}; pg_parent_chunks=ok:{P}; "
       "source_text=ok:1"},
      {{"delete_chunk_rows"},
       "zilliz=failed:Vectorstore delete failed: see [redacted-url]; pg_parent_chunks=ok:{P}; "
       "source_text=ok:1"},
      {{"delete_parent_chunks_by_doc_id", "delete_source_text"},
       "zilliz=ok:{V}; pg_parent_chunks=failed:delete parent_chunks by doc_id failed: disk I/O error; "
       "source_text=failed:delete source_text failed: disk I/O error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EngineHarness h;
    ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
    const auto before = h.stored("doc");
    std::string expected = c.summary;
    for (const auto& [mark, value] :
         {std::pair{std::string("{V}"), before.vector_rows}, {std::string("{P}"), before.parent_chunks}}) {
      // Turns "zilliz=ok:{V}" into "zilliz=ok:3" when there are three rows. The digits put in
      // never contain a mark, so the loop ends.
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark)) {
        expected.replace(at, mark.size(), std::to_string(value));
      }
    }
    h.fail.failing = c.fails;
    // Called directly on the engine's stores, so it passes through the failing layers without a
    // job or retries. That is why retry_count is 1 below.
    const auto summary =
        fail_ingestion(h.engine().stores(), "doc", RagError::internal("parse failed, see http://host/a?token=1"));
    h.fail.failing.clear();
    EXPECT_EQ(summary, expected);
    const auto row = h.row("doc");
    EXPECT_EQ(row->status, "failed");
    EXPECT_EQ(row->retry_count, 1);
    EXPECT_EQ(row->error_summary, "parse failed, see [redacted-url]");
    EXPECT_EQ(row->cleanup_summary, expected);
    const auto finished = h.events_named("rag async ingestion cleanup finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(EngineHarness::field(finished[0], "cleanup_summary"), expected);
    EXPECT_EQ(EngineHarness::field(finished[0], "status"), "failed");
  }
}

// The data is cleaned up but the row cannot be marked, so its status stays "active". The caller
// still gets the summary, and the logged event is the trace of the failed marking.
TEST(FailedIngestCleanup, AFailedMarkingIsLoggedAndTheSummaryStillReturned) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("doc", "doc.md")).ok());
  h.fail.failing = {"mark_failed"};
  const auto summary = fail_ingestion(h.engine().stores(), "doc", RagError::internal("boom"));
  h.fail.failing.clear();
  // rfind with position 0 tests for a prefix, which leaves the row count open.
  EXPECT_EQ(summary.rfind("zilliz=ok:", 0), 0u);
  EXPECT_EQ(h.status("doc"), "active");
  const auto marked = h.events_named("failed to mark ingestion failed");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(EngineHarness::field(marked[0], "error_code"), "INTERNAL");
  EXPECT_EQ(EngineHarness::field(marked[0], "doc_id"), "doc");
}

// The switch stays on for the whole ingest, so each attempt fails, and retry_count ends at 3 with
// no data left. "replace_document" also covers commit_staged in the sparse layer.
TEST(FailedIngestCleanup, WriterFailuresInEachStoreLeaveNothingBehind) {
  for (const char* fails : {"replace_document_source", "replace_document", "insert_rows"}) {
    SCOPED_TRACE(fails);
    EngineHarness h;
    h.fail.failing = {fails};
    auto outcome = h.ingest(h.request("doc", "doc.md"));
    h.fail.failing.clear();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(h.status("doc"), "failed");
    EXPECT_EQ(h.row("doc")->retry_count, 3);
    EXPECT_TRUE(h.data_gone("doc"));
  }
}

}  // namespace
}  // namespace ombrix::knowledge
