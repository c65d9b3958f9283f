#include "diagnostics/diagnostics_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "diagnostics/diagnostics_db.h"
#include "diagnostics/tests/event_capture.h"
#include "test_support/temp_dir.h"

namespace ombrix::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EventCapture;

constexpr std::int64_t kStart = 1'700'000'000'000;

// Holds the writer at the top of its passes until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// Lets the writer through a given number of passes, counting them.
struct Turnstile {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t allowed = 0;
  std::size_t passes = 0;

  void pass() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return allowed > 0; });
    --allowed;
    ++passes;
  }
  void allow(std::size_t more) {
    {
      std::lock_guard lock(mutex);
      allowed += more;
    }
    changed.notify_all();
  }
  std::size_t passes_so_far() {
    std::lock_guard lock(mutex);
    return passes;
  }
};

DiagnosticRow tool_row(std::string tool, std::string status = "ok") {
  DiagnosticRow row;
  row.tool_name = std::move(tool);
  row.status = std::move(status);
  row.message = "kind=tool_call_completed";
  return row;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class DiagnosticsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(open_diagnostics_database(path_)); }

  // The real connections, without waiting for the disk at each commit:
  // thousands of one-row transactions would otherwise take minutes.
  static DiagnosticsConnector fast_connector() {
    return [](domain::DatabaseHandle& database) -> Result<domain::DatabaseHandle::Lease, std::string> {
      auto connection = diagnostics_connector()(database);
      if (connection && !(*connection)->exec("PRAGMA synchronous = OFF")) return make_err(std::string("Sql"));
      return connection;
    };
  }

  std::shared_ptr<DiagnosticsStore> open_store(std::function<void()> before_pass = nullptr,
                                               DiagnosticsConnector connect = fast_connector()) {
    DiagnosticsStoreOptions options;
    options.clock = &clock_;
    options.before_writer_pass = std::move(before_pass);
    auto store = DiagnosticsStore::open(domain::DatabaseHandle::at(path_), std::move(connect), std::move(options));
    EXPECT_TRUE(store);
    return store ? std::move(store).value() : nullptr;
  }

  // Waits until the writer has handled every queued row.
  static bool settled(const DiagnosticsStore& store) {
    return eventually([&] {
      const auto c = store.counters();
      return c.persisted + c.write_failures >= c.queued;
    });
  }

  std::int64_t scalar(const std::string& sql) {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(*statement->step());
    return statement->column_int64(0);
  }

  void exec(const std::string& sql) {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->exec(sql)) << sql;
  }

  // Tool names in id order, with their ids.
  std::vector<std::pair<std::int64_t, std::string>> stored_tools() {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    auto statement = connection->prepare("SELECT id, tool_name FROM diagnostic_logs ORDER BY id");
    EXPECT_TRUE(statement);
    std::vector<std::pair<std::int64_t, std::string>> tools;
    while (*statement->step()) tools.emplace_back(statement->column_int64(0), statement->column_text(1));
    return tools;
  }

  test_support::TempDir dir_;
  fs::path path_ = dir_.path() / "diagnostics.sqlite";
  ManualClock clock_{kStart};
};

TEST_F(DiagnosticsStoreTest, StoresRedactedRowsAndQueriesNewestFirst) {
  auto store = open_store();
  // The writer runs on its own named thread.
  EXPECT_TRUE(eventually([] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "diagnostics-wri") return true;
    }
    return false;
  }));

  DiagnosticRow full = tool_row("read_range", "error");
  full.request_id = "req-1";
  full.error_code = "INVALID_ARGUMENT";
  full.duration_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(record_diagnostic_event(*store, full), DiagnosticRecordOutcome::Queued);
  ASSERT_TRUE(settled(*store));
  clock_.advance(10);
  DiagnosticRow unsafe = tool_row("write_range");
  unsafe.message = "free text with token=abc";  // not a safe message: removed
  unsafe.request_id = "Bearer abcdefghijklmnop";  // sensitive: removed
  EXPECT_EQ(store->record(unsafe), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(store->record(tool_row("token")), DiagnosticRecordOutcome::Rejected);
  EXPECT_EQ(store->record(tool_row("ok_tool", "password")), DiagnosticRecordOutcome::Rejected);
  ASSERT_TRUE(settled(*store));

  const auto rows = query_diagnostic_events(*store, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (StoredDiagnosticRow{2, kStart + 10, "write_range", "ok", 0, std::nullopt, std::nullopt,
                                          std::nullopt}));
  EXPECT_EQ(rows[1], (StoredDiagnosticRow{1, kStart, "read_range", "error", std::numeric_limits<std::int64_t>::max(),
                                          "req-1", "kind=tool_call_completed", "INVALID_ARGUMENT"}));
  const auto c = store->counters();
  EXPECT_EQ(c.queued, 2u);
  EXPECT_EQ(c.persisted, 2u);
  EXPECT_EQ(c.dropped, 0u);

  // Filters combine; times are inclusive bounds.
  EXPECT_EQ(store->query({.since_ms = kStart + 10}).size(), 1u);
  EXPECT_EQ(store->query({.until_ms = kStart}).size(), 1u);
  EXPECT_EQ(store->query({.since_ms = kStart, .status = "error"}).at(0).id, 1);
  EXPECT_EQ(store->query({.tool_name = "write_range"}).at(0).id, 2);
  EXPECT_TRUE(store->query({.tool_name = "WRITE_RANGE"}).empty());
  EXPECT_EQ(read_failure_count(*store), 0u);
}

// Rows handed over unredacted meet the same redaction on the writer thread:
// a request thread only queues them. The writer is held until all are queued
// so the redaction provably runs after the producer's call returned.
TEST_F(DiagnosticsStoreTest, HandedOverRowsAreRedactedByTheWriter) {
  auto gate = std::make_shared<Gate>();
  auto store = open_store([gate] { gate->wait(); });
  DiagnosticRow unsafe = tool_row("write_range");
  unsafe.message = "free text with token=abc";
  unsafe.request_id = "Bearer abcdefghijklmnop";
  EXPECT_EQ(store->hand_over(unsafe), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(store->hand_over(tool_row("token")), DiagnosticRecordOutcome::Queued) << "refused later, not here";
  EXPECT_EQ(store->hand_over(tool_row("ok_tool", "password")), DiagnosticRecordOutcome::Queued);
  DiagnosticRow kept = tool_row("read_range", "error");
  kept.request_id = "req-1";
  kept.error_code = "INVALID_ARGUMENT";
  EXPECT_EQ(store->hand_over(kept), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), 0);
  gate->release();
  ASSERT_TRUE(eventually([&] {
    const auto c = store->counters();
    return c.persisted + c.rejected >= c.queued;
  }));

  const auto rows = query_diagnostic_events(*store, {});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], (StoredDiagnosticRow{1, kStart, "write_range", "ok", 0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(rows[0], (StoredDiagnosticRow{2, kStart, "read_range", "error", 0, "req-1", "kind=tool_call_completed",
                                          "INVALID_ARGUMENT"}));
  const auto c = store->counters();
  EXPECT_EQ(c.queued, 4u);
  EXPECT_EQ(c.rejected, 2u);
  EXPECT_EQ(c.persisted, 2u);
  EXPECT_EQ(c.dropped, 0u);
}

TEST_F(DiagnosticsStoreTest, StalledWriterNeverBlocksProducers) {
  auto gate = std::make_shared<Gate>();
  auto store = open_store([gate] { gate->wait(); });
  EventCapture events;
  // The writer stays stalled until the gate opens below, so a producer that
  // waited for it would never finish; the generous limit only keeps a
  // sanitizer build on a loaded machine from being mistaken for a wait.
  std::vector<DiagnosticRecordOutcome> outcomes;
  auto producer = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < kDiagnosticQueueCapacity; ++i) {
      outcomes.push_back(store->record(tool_row("tool_" + std::to_string(i))));
    }
    outcomes.push_back(store->record(tool_row("one_too_many")));
    outcomes.push_back(store->record(tool_row("two_too_many")));
  });
  if (producer.wait_for(120s) != std::future_status::ready) {
    gate->release();
    producer.wait();
    FAIL() << "recording waited for the stalled writer";
  }
  ASSERT_EQ(outcomes.size(), kDiagnosticQueueCapacity + 2);
  for (std::size_t i = 0; i < kDiagnosticQueueCapacity; ++i) {
    ASSERT_EQ(outcomes[i], DiagnosticRecordOutcome::Queued) << i;
  }
  EXPECT_EQ(outcomes[kDiagnosticQueueCapacity], DiagnosticRecordOutcome::Dropped);
  EXPECT_EQ(outcomes[kDiagnosticQueueCapacity + 1], DiagnosticRecordOutcome::Dropped);

  auto c = store->counters();
  EXPECT_EQ(c.queued, kDiagnosticQueueCapacity);
  EXPECT_EQ(c.dropped, 2u);
  EXPECT_EQ(c.persisted, 0u);
  const auto warnings = events.with_message("diagnostic queue full; event dropped to keep the tool-call path non-blocking");
  ASSERT_EQ(warnings.size(), 1u);  // one warning per overflow
  EXPECT_EQ(warnings[0].level, EventLevel::Warn);
  EXPECT_EQ(EventCapture::field(warnings[0], "diagnostic_queue_full"), "true");

  gate->release();
  ASSERT_TRUE(settled(*store));
  EXPECT_EQ(store->counters().persisted, kDiagnosticQueueCapacity);
  EXPECT_EQ(store->record(tool_row("after")), DiagnosticRecordOutcome::Queued);
}

TEST_F(DiagnosticsStoreTest, KeepsTheNewest2000RowsAndCapsQueries) {
  auto store = open_store();
  for (int i = 0; i < 2001; ++i) {
    ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
    if (i % 1000 == 999) {
      ASSERT_TRUE(settled(*store));
    }
  }
  ASSERT_TRUE(settled(*store));
  EXPECT_EQ(store->counters().dropped, 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), 2000);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM diagnostic_logs"), 2);
  EXPECT_EQ(scalar("SELECT MAX(id) FROM diagnostic_logs"), 2001);

  EXPECT_EQ(store->query({}).size(), 500u);
  EXPECT_EQ(store->query({.limit = 10000}).size(), 500u);
  EXPECT_EQ(store->query({.limit = 0}).size(), 1u);
  EXPECT_EQ(store->query({.limit = -7}).size(), 1u);
  EXPECT_EQ(store->query({.limit = 3}).front().id, 2001);  // equal times: newest id first
}

// The oldest rows go once per stored batch, not once per row: a reader
// watching while bursts arrive on a full table never counts more than the
// kept rows, and each commit leaves exactly the newest of them.
TEST_F(DiagnosticsStoreTest, BurstsOnAFullTableNeverShowMoreThanTheKeptRows) {
  auto store = open_store();
  for (std::int64_t i = 0; i < kDiagnosticRowsKept; ++i) {
    ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
    if (i % 500 == 499) {
      ASSERT_TRUE(settled(*store));
    }
  }
  ASSERT_TRUE(settled(*store));
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), kDiagnosticRowsKept);

  std::atomic<bool> watching{true};
  std::atomic<std::int64_t> most_seen{0};
  std::thread reader([&] {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(connection);
    while (watching.load()) {
      auto statement = connection->prepare("SELECT COUNT(*) FROM diagnostic_logs");
      ASSERT_TRUE(statement);
      auto stepped = statement->step();
      if (!stepped || !*stepped) continue;  // busy for a moment: look again
      most_seen.store(std::max(most_seen.load(), statement->column_int64(0)));
    }
  });
  constexpr std::int64_t kBurst = 700;  // a few batches' worth
  for (std::int64_t i = 0; i < kBurst; ++i) ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
  EXPECT_TRUE(settled(*store));
  watching.store(false);
  reader.join();
  EXPECT_EQ(most_seen.load(), kDiagnosticRowsKept);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), kDiagnosticRowsKept);
  EXPECT_EQ(scalar("SELECT MIN(id) FROM diagnostic_logs"), kBurst + 1);
  EXPECT_EQ(scalar("SELECT MAX(id) FROM diagnostic_logs"), kDiagnosticRowsKept + kBurst);
}

TEST_F(DiagnosticsStoreTest, OverflowWarnsOnceUntilTheWriterCatchesUp) {
  auto turnstile = std::make_shared<Turnstile>();
  auto store = open_store([turnstile] { turnstile->pass(); });
  EventCapture events;
  const std::string_view warning = "diagnostic queue full; event dropped to keep the tool-call path non-blocking";
  for (std::size_t i = 0; i < kDiagnosticQueueCapacity; ++i) ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Dropped);
  EXPECT_EQ(events.with_message(warning).size(), 1u);

  // The writer takes some rows but has not caught up: rows are accepted
  // again, the queue fills again, and it is still the same overflow.
  turnstile->allow(1);
  ASSERT_TRUE(eventually([&] { return store->counters().persisted > 0; }));
  std::size_t accepted = 0;
  while (store->record(tool_row("t")) == DiagnosticRecordOutcome::Queued) ++accepted;
  EXPECT_GT(accepted, 0u);
  EXPECT_EQ(events.with_message(warning).size(), 1u);
  turnstile->allow(1'000'000);
  EXPECT_TRUE(settled(*store));  // nothing left for a writer outliving the test
}

TEST_F(DiagnosticsStoreTest, ABurstIsStoredInFewTransactions) {
  auto turnstile = std::make_shared<Turnstile>();
  // Real commits, waiting for the disk: one per row would be far slower.
  auto store = open_store([turnstile] { turnstile->pass(); }, diagnostics_connector());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
  turnstile->allow(1'000'000);
  ASSERT_TRUE(settled(*store));
  EXPECT_EQ(store->counters().persisted, 1000u);
  EXPECT_EQ(store->counters().dropped, 0u);
  EXPECT_LE(turnstile->passes_so_far(), 6u);  // four batches of 256, and the wait for more
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), 1000);
}

TEST_F(DiagnosticsStoreTest, RowsTheTableRefusesAreLostAndCounted) {
  auto gate = std::make_shared<Gate>();
  auto store = open_store([gate] { gate->wait(); });
  EventCapture events;
  DiagnosticRow empty_request = tool_row("t");
  empty_request.request_id = "";
  // A name longer than its column is refused before it is classified.
  std::string long_name;
  while (long_name.size() < 65) long_name += "read range ";
  long_name.resize(65);
  EXPECT_EQ(store->record(tool_row(long_name)), DiagnosticRecordOutcome::Rejected);
  // Queued together, so they are stored in one batch: the refused row is
  // rolled back alone.
  EXPECT_EQ(store->record(tool_row("first")), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(store->record(empty_request), DiagnosticRecordOutcome::Queued);
  EXPECT_EQ(store->record(tool_row("fine")), DiagnosticRecordOutcome::Queued);
  gate->release();
  ASSERT_TRUE(settled(*store));
  const auto c = store->counters();
  EXPECT_EQ(c.write_failures, 1u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.persisted, 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), 2);
  // The refused row leaves no trace, not even a used id.
  EXPECT_EQ(scalar("SELECT MAX(id) FROM diagnostic_logs"), 2);
  const auto warnings = events.with_message("diagnostic log write failed; business path unaffected");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(EventCapture::field(warnings[0], "diagnostic_write_failure"), "true");
  EXPECT_NE(EventCapture::field(warnings[0], "reason").find("CHECK"), std::string::npos);
}

// Producers on several threads, paced well above the rate of one synced
// commit per row (under a thousand a second here) but far below what the
// record path can push: every row is stored and none dropped.
TEST_F(DiagnosticsStoreTest, PacedBurstsFromSeveralThreadsAreStoredWithoutADrop) {
  auto store = open_store(nullptr, diagnostics_connector());
  EventCapture events;
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&store, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        EXPECT_EQ(store->record(tool_row("producer_" + std::to_string(t))), DiagnosticRecordOutcome::Queued);
        std::this_thread::sleep_for(1500us);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(settled(*store));
  const auto c = store->counters();
  EXPECT_EQ(c.queued, std::uint64_t{kThreads * kRowsEach});
  EXPECT_EQ(c.persisted, c.queued);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_EQ(c.write_failures, 0u);
  EXPECT_TRUE(events.with_message("diagnostic queue full; event dropped to keep the tool-call path non-blocking").empty());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs WHERE tool_name = 'producer_" + std::to_string(t) + "'"),
              kRowsEach);
  }
}

// However a row's insert fails, its neighbours in the same transaction are
// stored, in order and with the ids one transaction per row gives them, and
// only the failing row is counted and reported, once.
TEST_F(DiagnosticsStoreTest, ARowFailingInsideAGroupIsLostAlone) {
  struct Case {
    const char* failure;
    const char* raise;
  };
  for (const Case& c : {Case{"statement aborted", "ABORT"}, Case{"statement failed", "FAIL"},
                        Case{"whole transaction rolled back", "ROLLBACK"}}) {
    SCOPED_TRACE(c.failure);
    test_support::TempDir dir;
    path_ = dir.path() / "diagnostics.sqlite";
    ASSERT_TRUE(open_diagnostics_database(path_));
    exec(std::string("CREATE TRIGGER refuse_bad BEFORE INSERT ON diagnostic_logs WHEN NEW.tool_name = 'bad' "
                     "BEGIN SELECT RAISE(") + c.raise + ", 'refused by trigger'); END");
    auto turnstile = std::make_shared<Turnstile>();
    auto store = open_store([turnstile] { turnstile->pass(); });
    EventCapture events;
    for (const char* tool : {"a1", "a2", "bad", "b1", "b2"}) {
      ASSERT_EQ(store->record(tool_row(tool)), DiagnosticRecordOutcome::Queued);
    }
    turnstile->allow(1);  // one pass takes the five rows together
    ASSERT_TRUE(settled(*store));
    const auto counters = store->counters();
    EXPECT_EQ(counters.persisted, 4u);
    EXPECT_EQ(counters.write_failures, 1u);
    EXPECT_EQ(counters.dropped, 1u);
    using Stored = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(stored_tools(), (Stored{{1, "a1"}, {2, "a2"}, {3, "b1"}, {4, "b2"}}));
    const auto warnings = events.with_message("diagnostic log write failed; business path unaffected");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(EventCapture::field(warnings[0], "reason").find("refused by trigger"), std::string::npos);
    turnstile->allow(1'000'000);
  }
}

// A commit that fails takes every row of its transaction with it, each
// counted and reported; the writer goes on with the next rows.
TEST_F(DiagnosticsStoreTest, AFailedCommitLosesItsWholeGroup) {
  // A deferred foreign key is checked only at the commit.
  exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (parent_id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER orphan AFTER INSERT ON diagnostic_logs WHEN NEW.tool_name = 'breaks_commit' "
       "BEGIN INSERT INTO child VALUES (42); END");
  auto turnstile = std::make_shared<Turnstile>();
  auto store = open_store([turnstile] { turnstile->pass(); });
  EventCapture events;
  for (const char* tool : {"a", "breaks_commit", "b"}) {
    ASSERT_EQ(store->record(tool_row(tool)), DiagnosticRecordOutcome::Queued);
  }
  turnstile->allow(1);
  ASSERT_TRUE(settled(*store));
  auto c = store->counters();
  EXPECT_EQ(c.persisted, 0u);
  EXPECT_EQ(c.write_failures, 3u);
  EXPECT_EQ(c.dropped, 3u);
  const auto warnings = events.with_message("diagnostic log write failed; business path unaffected");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(EventCapture::field(warning, "diagnostic_write_failure"), "true");
    EXPECT_NE(EventCapture::field(warning, "reason").find("FOREIGN KEY"), std::string::npos);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM child"), 0);

  ASSERT_EQ(store->record(tool_row("c")), DiagnosticRecordOutcome::Queued);
  turnstile->allow(1'000'000);
  ASSERT_TRUE(settled(*store));
  c = store->counters();
  EXPECT_EQ(c.persisted, 1u);
  EXPECT_EQ(c.write_failures, 3u);
  using Stored = std::vector<std::pair<std::int64_t, std::string>>;
  EXPECT_EQ(stored_tools(), (Stored{{1, "c"}}));
}

// Transactions of many sizes, one of them crossing the kept count in its
// middle: after each, exactly the newest 2000 ids are left, as with one
// transaction per row.
TEST_F(DiagnosticsStoreTest, PruningKeepsTheNewestRowsAcrossGroups) {
  auto turnstile = std::make_shared<Turnstile>();
  auto store = open_store([turnstile] { turnstile->pass(); });
  std::int64_t total = 0;
  for (const std::int64_t group : {250, 256, 1, 255, 200, 256, 256, 255, 100, 256, 3}) {
    SCOPED_TRACE(group);
    for (std::int64_t i = 0; i < group; ++i) ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
    total += group;
    turnstile->allow(1);
    ASSERT_TRUE(settled(*store));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), std::min(total, kDiagnosticRowsKept));
    EXPECT_EQ(scalar("SELECT MIN(id) FROM diagnostic_logs"), std::max<std::int64_t>(1, total - kDiagnosticRowsKept + 1));
    EXPECT_EQ(scalar("SELECT MAX(id) FROM diagnostic_logs"), total);
  }
  EXPECT_EQ(store->counters().dropped, 0u);
  EXPECT_EQ(turnstile->passes_so_far(), 11u);  // one transaction per group
  turnstile->allow(1'000'000);
}

TEST_F(DiagnosticsStoreTest, DisabledStoreDropsEverythingQuietly) {
  EventCapture events;
  auto store = DiagnosticsStore::disabled(path_);
  EXPECT_TRUE(store->is_disabled());
  EXPECT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Dropped);
  EXPECT_EQ(store->record(tool_row("token")), DiagnosticRecordOutcome::Rejected);
  EXPECT_TRUE(store->query({}).empty());
  EXPECT_TRUE(store->query({}).empty());
  const auto c = store->counters();
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.read_failures, 2u);
  EXPECT_EQ(c.queued, 0u);
  EXPECT_TRUE(events.with_message("diagnostic read connection unavailable").empty());
}

TEST_F(DiagnosticsStoreTest, ReadConnectionIsRetriedAfterAFailure) {
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto store = open_store(nullptr, [opens](domain::DatabaseHandle& database)
                                       -> Result<domain::DatabaseHandle::Lease, std::string> {
    if (opens->fetch_add(1) == 1) return make_err(std::string("Io"));  // the first read connection
    return fast_connector()(database);
  });
  EventCapture events;
  store->record(tool_row("t"));
  ASSERT_TRUE(settled(*store));
  EXPECT_TRUE(store->query({}).empty());
  EXPECT_EQ(store->read_failure_count(), 1u);
  const auto warnings = events.with_message("diagnostic read connection unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(EventCapture::field(warnings[0], "kind"), "Io");
  EXPECT_EQ(store->query({}).size(), 1u);
  EXPECT_EQ(store->read_failure_count(), 1u);
}

TEST_F(DiagnosticsStoreTest, FailedQueriesAnswerNothingAndCount) {
  auto store = open_store();
  EventCapture events;
  {
    auto connection = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(connection->exec("DROP TABLE diagnostic_logs"));
  }
  EXPECT_TRUE(store->query({}).empty());
  EXPECT_EQ(store->read_failure_count(), 1u);
  const auto warnings = events.with_message("diagnostic log query failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(EventCapture::field(warnings[0], "diagnostic_query_failure"), "true");
}

TEST_F(DiagnosticsStoreTest, ClosingAnIdleStoreEndsItsWriterAtOnce) {
  auto store = open_store();
  store->record(tool_row("t"));
  ASSERT_TRUE(settled(*store));
  const auto begun = std::chrono::steady_clock::now();
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 200ms);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM diagnostic_logs"), 1);
}

TEST_F(DiagnosticsStoreTest, ClosingDrainsForABoundedTimeAndCountsTheRest) {
  // Each pass takes 100 ms, so the 250 ms drain stores only some batches.
  auto gate = std::make_shared<Gate>();
  auto store = open_store([gate] {
    gate->wait();
    std::this_thread::sleep_for(100ms);
  });
  EventCapture events;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(store->record(tool_row("t")), DiagnosticRecordOutcome::Queued);
  std::thread closer([&store] { store.reset(); });
  std::this_thread::sleep_for(20ms);
  gate->release();
  closer.join();
  ASSERT_TRUE(events.wait_for("diagnostics writer shutdown with unpersisted events (bounded drain)", 5s));
  const auto warning = events.with_message("diagnostics writer shutdown with unpersisted events (bounded drain)")[0];
  const std::int64_t lost = std::stoll(EventCapture::field(warning, "diagnostic_dropped_events"));
  EXPECT_GT(lost, 0);
  ASSERT_TRUE(eventually([&] { return scalar("SELECT COUNT(*) FROM diagnostic_logs") + lost == 1000; }, 2s));
}

}  // namespace
}  // namespace ombrix::diagnostics
