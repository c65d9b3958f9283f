// The index identity across engine opens, the user's confirmation, and the
// rebuild with a failure injected at each step; a delete issued during a
// rebuild is not undone by it.

#include <gtest/gtest.h>

#include "knowledge/engine/tests/engine_test_support.h"

namespace ombrix::knowledge {
namespace {

using testing::EngineHarness;

std::optional<std::string> stored_value(EngineHarness& h, std::string_view key) {
  return h.sqlite_->get_engine_metadata(key).value();
}

std::string fingerprint_of(const EngineHarness& h) {
  return embedding_fingerprint(EmbeddingIdentity::from_config(h.settings().embedding));
}

// An engine opened under another embedding model and confirmed, ready for
// its rebuild, over a library of two documents.
void prepare_rebuild(EngineHarness& h) {
  ASSERT_TRUE(h.ingest(h.request("a", "a.md")).ok());
  ASSERT_TRUE(h.ingest(h.request("b", "b.md", testing::kOtherNotes)).ok());
  h.engine_.reset();
  h.model = "embed-b";
  h.embedder->prefix = "model b: ";
  ASSERT_EQ(h.engine().index_state(), IndexState::InvalidModel);
  ASSERT_TRUE(h.engine().confirm_rebuild().ok());
}

TEST(IndexIdentity, OpensReadyOnANewStoreAndInvalidUnderAnotherModel) {
  EngineHarness h;
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  const auto first = fingerprint_of(h);
  EXPECT_EQ(stored_value(h, "embedding_fingerprint"), first);
  EXPECT_EQ(stored_value(h, "index_state"), "ready");

  // A reopen under the same model changes nothing.
  h.engine_.reset();
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);

  // Another model (or dimension) marks it invalid, keeps the fingerprint of
  // the model that built the vectors, and refuses ingests.
  h.engine_.reset();
  h.model = "embed-b";
  EXPECT_EQ(h.engine().index_state(), IndexState::InvalidModel);
  EXPECT_EQ(stored_value(h, "embedding_fingerprint"), first);
  EXPECT_EQ(stored_value(h, "index_state"), "invalid_model");
  const auto warned = h.events_named(
      "knowledge index not ready under the active embedding identity; retrieval and ingestion are rejected until a "
      "confirmed rebuild");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(EngineHarness::field(warned[0], "index_state"), "invalid_model");

  // Going back to the first model does not make the index ready by itself.
  h.engine_.reset();
  h.model = "embed-a";
  EXPECT_EQ(h.engine().index_state(), IndexState::InvalidModel);
}

TEST(IndexIdentity, EngineOpenFailsOnAnUnreadableStateOrMetadataFailure) {
  const std::vector<std::pair<std::string, std::string>> stored_states = {
      {"READY", "unknown persisted index state: READY"}, {"", "unknown persisted index state: "}};
  for (const auto& [text, message] : stored_states) {
    EngineHarness h;
    (void)h.engine();
    h.engine_.reset();
    ASSERT_TRUE(h.sqlite_->put_engine_metadata({{"index_state", text}}).ok());
    auto created = h.create_engine();
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), RagError::internal(message));
  }
  for (const char* fails : {"metadata_get", "metadata_put"}) {
    EngineHarness h;
    h.fail.failing = {fails};
    EXPECT_FALSE(h.create_engine().ok()) << fails;
  }
}

TEST(IndexIdentity, ConfirmationMovesOnlyAnInvalidIndexToRebuilding) {
  EngineHarness h;
  auto refused = h.engine().confirm_rebuild();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            RagError::internal("rebuild confirmation requires an invalid_model index, current state: ready"));
  EXPECT_EQ(stored_value(h, "index_state"), "ready");

  h.engine_.reset();
  h.model = "embed-b";
  ASSERT_EQ(h.engine().index_state(), IndexState::InvalidModel);
  h.fail.failing = {"metadata_put"};
  EXPECT_FALSE(h.engine().confirm_rebuild().ok());
  EXPECT_EQ(h.engine().index_state(), IndexState::InvalidModel);
  h.fail.failing.clear();
  ASSERT_TRUE(h.engine().confirm_rebuild().ok());
  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
  EXPECT_EQ(stored_value(h, "index_state"), "rebuilding");
  EXPECT_EQ(h.engine().confirm_rebuild().error().message,
            "rebuild confirmation requires an invalid_model index, current state: rebuilding");

  // The new fingerprint is only stored by a finished rebuild, and the
  // confirmation stands across a restart in the middle.
  h.engine_.reset();
  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
  EXPECT_EQ(stored_value(h, "index_state"), "rebuilding");
  EXPECT_NE(stored_value(h, "embedding_fingerprint"), fingerprint_of(h));
  // An index only marked invalid is not rebuilt without a confirmation.
  h.engine().mark_index_invalid();
  h.engine_.reset();
  EXPECT_EQ(h.engine().index_state(), IndexState::InvalidModel);
  // A stored "rebuilding" under the matching fingerprint is kept.
  ASSERT_TRUE(
      h.sqlite_->put_engine_metadata({{"embedding_fingerprint", fingerprint_of(h)}, {"index_state", "rebuilding"}})
          .ok());
  h.engine_.reset();
  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
}

TEST(IndexRebuild, ReembedsEveryRowAndMakesTheIndexReadyAcrossARestart) {
  EngineHarness h;
  prepare_rebuild(h);
  const auto before = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_FALSE(before.empty());
  h.embedder->calls = 0;
  auto rebuilt = h.run(h.engine().rebuild_index());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_EQ(h.embedder->calls, 1);
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  EXPECT_EQ(stored_value(h, "embedding_fingerprint"), fingerprint_of(h));
  EXPECT_EQ(stored_value(h, "index_state"), "ready");

  const auto after = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_EQ(after.size(), before.size());
  testing::HashingEmbedder reference(testing::kTestDimension);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].chunk_id, before[i].chunk_id);
    EXPECT_EQ(after[i].text, before[i].text);
    EXPECT_EQ(after[i].tags, before[i].tags);
    EXPECT_EQ(after[i].dense_vector, reference.vector_of("model b: " + before[i].text));
  }
  const auto done = h.events_named("knowledge index rebuilt under the active embedding identity");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(EngineHarness::field(done[0], "records"), std::to_string(after.size()));

  h.reopen();
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  EXPECT_TRUE(h.ingest(h.request("c", "c.md")).ok());
}

TEST(IndexRebuild, FailuresLeaveTheTableAsItWasOrTheIndexInvalid) {
  struct Case {
    const char* name;
    std::function<void(EngineHarness&)> arrange;
    std::string message;
    IndexState after;
    std::string stored_state;  // the stored copy is best effort
    bool table_replaced;
  };
  const std::vector<Case> cases = {
      {"rows unreadable", [](EngineHarness& h) { h.fail.failing = {"list_scope_rows"}; },
       "Vectorstore query failed: table busy", IndexState::Rebuilding, "rebuilding", false},
      {"embedding refused for consent",
       [](EngineHarness& h) {
         h.embedder->failure = RagError::coded(std::string(kProviderConsentRequired), "consent needed");
         h.embedder->failures_left = 1;
       },
       "consent needed", IndexState::InvalidModel, "invalid_model", false},
      {"one vector short", [](EngineHarness& h) { h.embedder->drop_one = true; }, "", IndexState::InvalidModel,
       "invalid_model", false},
      {"overwrite fails", [](EngineHarness& h) { h.fail.failing = {"overwrite_table"}; },
       "VectorStore overwrite table failed: disk full", IndexState::InvalidModel, "invalid_model", false},
      {"stamp fails",
       [](EngineHarness& h) {
         // The rebuild's first write of the metadata notes its target; the
         // second, the stamp after the table is replaced, fails.
         h.fail.during["metadata_put"] = [&h] {
           h.fail.during["metadata_put"] = [&h] { h.fail.failing = {"metadata_put"}; };
         };
       },
       "commit engine_metadata tx failed: disk full", IndexState::InvalidModel, "rebuilding", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    prepare_rebuild(h);
    const auto before = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
    c.arrange(h);
    auto rebuilt = h.run(h.engine().rebuild_index());
    h.fail.failing.clear();
    ASSERT_FALSE(rebuilt.ok());
    const std::string expected = c.message.empty() ? "re-embedding produced " + std::to_string(before.size() - 1) +
                                                         "/" + std::to_string(before.size()) +
                                                         " records; aborting before any table mutation"
                                                   : c.message;
    EXPECT_EQ(rebuilt.error().message, expected);
    EXPECT_EQ(h.engine().index_state(), c.after);
    EXPECT_EQ(stored_value(h, "index_state"), c.stored_state);
    const auto after = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.front().dense_vector != before.front().dense_vector, c.table_replaced);
    EXPECT_EQ(
        h.events_named("knowledge index rebuild aborted during re-embedding; the previous index remains intact").size(),
        std::string(c.name) == "embedding refused for consent" ? 1u : 0u);
    EXPECT_FALSE(h.ingest(h.request("x", "x.md")).ok());
  }
}

// A document of `leaves` level-3 chunks or more: numbered lines, ~300
// characters per chunk.
std::string numbered_lines(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "Line " + std::to_string(i) + " of the harbour ledger notes cargo bay " + std::to_string(i * 7) + ".\n";
  }
  return text;
}

// An embedder that stops answering part way (a provider outage) is waited
// for: the rebuild keeps its confirmation and its rows, shows itself
// running, tries again with backoff and ends ready once the embedder
// answers, asking only for the rows not yet embedded. A stop while it waits
// keeps the confirmation for the next start.
TEST(IndexRebuild, AnEmbedderOutageIsWaitedOutFromTheRowsKept) {
  for (const bool stopped_while_waiting : {false, true}) {
    SCOPED_TRACE(stopped_while_waiting ? "stopped while it waits" : "embedder back");
    EngineHarness h;
    ASSERT_TRUE(h.ingest(h.request("long", "long.txt", numbered_lines(600))).ok());
    prepare_rebuild(h);
    const std::size_t rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value().size();
    ASSERT_GT(rows, 128u);
    // The second batch meets the outage.
    h.fail.during["keep_rebuilt_rows"] = [&h] { h.embedder->failures_left = 1000; };
    h.embedder->calls = 0;
    int waits_announced = 0;
    std::optional<Status<RagError>> rebuilt;
    h.start(h.engine().rebuild_index([&waits_announced] { ++waits_announced; }), rebuilt);
    const char* waiting = "knowledge index rebuild waits for the embedder; it goes on once the embedder answers";
    ASSERT_TRUE(h.run_until([&] { return h.events_named(waiting).size() >= 3; }));
    EXPECT_FALSE(rebuilt.has_value()) << "the outage ended the rebuild";
    EXPECT_EQ(waits_announced, 1);
    EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
    EXPECT_EQ(stored_value(h, "index_state"), "rebuilding");
    ASSERT_TRUE(h.engine().rebuild_progress());
    EXPECT_EQ(h.engine().rebuild_progress()->embedded, 64u);
    EXPECT_EQ(h.engine().rebuild_progress()->total, rows);

    if (stopped_while_waiting) {
      std::optional<int> shut;
      auto stop = [](RagEngine& engine) -> boost::asio::awaitable<int> {
        co_await engine.shutdown();
        co_return 0;
      };
      h.start(stop(h.engine()), shut);
      ASSERT_TRUE(h.run_until([&] { return rebuilt.has_value() && shut.has_value(); }));
      EXPECT_FALSE(rebuilt->ok());
      EXPECT_EQ(stored_value(h, "index_state"), "rebuilding");
      h.reopen();
      h.embedder->failures_left = 0;
      EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
      const int calls = h.embedder->calls.load();
      ASSERT_TRUE(h.run(h.engine().rebuild_index()).ok());
      EXPECT_EQ(static_cast<std::size_t>(h.embedder->calls.load() - calls), (rows - 64 + 63) / 64);
    } else {
      const int calls = h.embedder->calls.load();
      h.embedder->failures_left = 0;
      ASSERT_TRUE(h.run_until([&] { return rebuilt.has_value(); }));
      ASSERT_TRUE(rebuilt->ok()) << rebuilt->error().display();
      // The try that found the embedder back goes on from the kept rows.
      EXPECT_LE(static_cast<std::size_t>(h.embedder->calls.load() - calls), (rows - 64 + 63) / 64 + 1);
      EXPECT_TRUE(h.events_named("knowledge index rebuild aborted during re-embedding; the previous index remains "
                                 "intact")
                      .empty());
    }
    EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
    EXPECT_EQ(stored_value(h, "index_state"), "ready");
    const testing::HashingEmbedder model_b(h.embedder->dimension());
    const auto rebuilt_rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
    ASSERT_EQ(rebuilt_rows.size(), rows);
    for (const auto& row : rebuilt_rows) {
      EXPECT_EQ(row.dense_vector, model_b.vector_of("model b: " + row.text)) << row.chunk_id;
    }
  }
}

// A provider that asks to be left alone for a while (its Retry-After) is
// not asked again sooner, however short the backoff; a stop during that
// pause ends the rebuild at once, the confirmation kept.
TEST(IndexRebuild, AnOutageWithRetryAfterIsNotAskedSoonerAndAStopEndsThePause) {
  EngineHarness h;
  prepare_rebuild(h);
  h.embedder->failure.retry_after = std::chrono::minutes(10);
  h.embedder->failures_left = 1000;
  h.embedder->calls = 0;
  std::optional<Status<RagError>> rebuilt;
  h.start(h.engine().rebuild_index(), rebuilt);
  const char* waiting = "knowledge index rebuild waits for the embedder; it goes on once the embedder answers";
  ASSERT_TRUE(h.run_until([&] { return !h.events_named(waiting).empty(); }));
  // Room for a dozen tries at the harness's backoff (1 ms doubling to 20 ms).
  h.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(h.embedder->calls.load(), 1);
  EXPECT_EQ(h.events_named(waiting).size(), 1u);
  EXPECT_FALSE(rebuilt.has_value());

  std::optional<int> shut;
  auto stop = [](RagEngine& engine) -> boost::asio::awaitable<int> {
    co_await engine.shutdown();
    co_return 0;
  };
  h.start(stop(h.engine()), shut);
  ASSERT_TRUE(h.run_until([&] { return rebuilt.has_value() && shut.has_value(); }));
  EXPECT_FALSE(rebuilt->ok());
  EXPECT_EQ(h.embedder->calls.load(), 1);
  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
  EXPECT_EQ(stored_value(h, "index_state"), "rebuilding");
}

// A leaf the new model's provider refuses for good (while it embeds the
// rest) does not hold the rebuild up: the rest get their vectors, that one
// is found by its words and the document says why.
TEST(IndexRebuild, ALeafTheNewProviderRefusesIsSetApartAndTheRebuildEnds) {
  std::string text = "# Harbour log\n\n";
  for (int i = 0; i < 24; ++i) {
    text += "Entry " + std::to_string(i) + ": the pilot boat met the freighter at the outer buoy and the tide was " +
            (i == 13 ? "QUARANTINED by the port authority" : "running east") + " at dusk.\n\n";
  }
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("m", "log.md", text)).ok());
  ASSERT_TRUE(h.ingest(h.request("b", "b.md", testing::kOtherNotes)).ok());
  h.engine_.reset();
  h.model = "embed-b";
  h.embedder->prefix = "model b: ";
  h.embedder->refused_marker = "QUARANTINED";
  ASSERT_TRUE(h.engine().confirm_rebuild().ok());
  auto rebuilt = h.run(h.engine().rebuild_index());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  EXPECT_TRUE(h.engine().embedder_refusal("m").has_value());
  EXPECT_FALSE(h.engine().embedder_refusal("b").has_value());
  const auto refused = h.vectors_->fetch_waiting_rows("m", 1000).value();
  ASSERT_FALSE(refused.empty());
  for (const auto& row : refused) EXPECT_NE(row.text.find("QUARANTINED"), std::string::npos) << row.text;
  const auto rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  for (const auto& row : rows) {
    EXPECT_EQ(row.text.find("QUARANTINED"), std::string::npos) << row.text;
    EXPECT_EQ(row.dense_vector.size(), h.embedder->dimension()) << row.chunk_id;
  }
}

TEST(IndexRebuild, RefusedUnlessConfirmedAndOneAtATime) {
  EngineHarness h;
  auto refused = h.run(h.engine().rebuild_index());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            RagError::internal("rebuild requires a confirmed (rebuilding) index, current state: ready"));

  prepare_rebuild(h);
  EXPECT_FALSE(h.engine().rebuild_progress()) << "no rebuild runs yet";
  const std::size_t rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value().size();
  h.embedder->held = false;
  h.embedder->hold = true;
  std::optional<Status<RagError>> first;
  h.start(h.engine().rebuild_index(), first);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  // The running rebuild shows how far it has come.
  const auto progress = h.engine().rebuild_progress();
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->embedded, 0u);
  EXPECT_EQ(progress->total, rows);
  auto second = h.run(h.engine().rebuild_index());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), RagError::internal("knowledge index rebuild already in progress"));
  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return first.has_value(); }));
  EXPECT_TRUE(first->ok());
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  EXPECT_FALSE(h.engine().rebuild_progress()) << "the rebuild has ended";
}

TEST(IndexRebuild, ADeleteDuringTheRebuildIsNotUndoneByIt) {
  EngineHarness h;
  prepare_rebuild(h);
  h.embedder->held = false;
  h.embedder->hold = true;
  std::optional<Status<RagError>> rebuilt;
  h.start(h.engine().rebuild_index(), rebuilt);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));

  // The rebuild has read every row and is re-embedding them; the delete
  // waits for it rather than racing its overwrite.
  std::optional<Result<DeleteOutcome, RagError>> removed;
  h.start(h.engine().delete_document("a"), removed);
  h.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(removed.has_value());
  h.embedder->hold = false;
  ASSERT_TRUE(h.run_until([&] { return rebuilt.has_value() && removed.has_value(); }));
  ASSERT_TRUE(rebuilt->ok());
  ASSERT_TRUE(removed->ok()) << removed->error().display();
  EXPECT_TRUE(h.data_gone("a"));
  EXPECT_EQ(h.status("a"), "deleted");
  EXPECT_TRUE(h.data_present("b"));
}

// A crash while the rebuild re-embeds: the old table stays, the next start
// is still rebuilding (the confirmation stands), and the rebuild then asks
// the embedder only for the rows the stopped run had not kept.
TEST(IndexRebuild, ACrashDuringTheRebuildLeavesTheOldTableAndTheNextRunEmbedsOnlyWhatWasNotKept) {
  EngineHarness h;
  ASSERT_TRUE(h.ingest(h.request("long", "long.txt", numbered_lines(1200))).ok());
  prepare_rebuild(h);
  const auto before = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_GT(before.size(), 192u);
  // The second re-embedding call waits: one batch is kept when it crashes.
  h.embedder->held = false;
  h.fail.during["keep_rebuilt_rows"] = [&h] { h.embedder->hold = true; };
  std::optional<Status<RagError>> rebuilt;
  h.start(h.engine().rebuild_index(), rebuilt);
  ASSERT_TRUE(h.run_until([&] { return h.embedder->held.load(); }));
  EXPECT_EQ(h.engine().rebuild_progress()->embedded, 64u);
  h.reopen();
  h.embedder->hold = false;

  EXPECT_EQ(h.engine().index_state(), IndexState::Rebuilding);
  const auto after = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.front().dense_vector, before.front().dense_vector);
  const int calls = h.embedder->calls.load();
  ASSERT_TRUE(h.run(h.engine().rebuild_index()).ok());
  EXPECT_EQ(h.engine().index_state(), IndexState::Ready);
  const auto missing = before.size() - 64;
  EXPECT_EQ(static_cast<std::size_t>(h.embedder->calls.load() - calls), (missing + 63) / 64);

  // Every row holds the new model's vector of its own text, kept or not.
  auto rebuilt_rows = h.vectors_->list_scope_rows(RetrievalFilter{}).value();
  ASSERT_EQ(rebuilt_rows.size(), before.size());
  const testing::HashingEmbedder model_b(h.embedder->dimension());
  for (const auto& row : rebuilt_rows) {
    EXPECT_EQ(row.dense_vector, model_b.vector_of("model b: " + row.text)) << row.chunk_id;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
