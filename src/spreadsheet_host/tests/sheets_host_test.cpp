/*
 * Runs a SheetsHost against a migrated SQLite database and a workbook folder, both under one
 * temporary root. Workbooks enter through the host's own create call; the tests then compare what
 * the host returns with rows counted over a second connection and with files on disk. A hand-moved
 * clock makes the expected times exact, and a wrapped file system records operations and can fail
 * a chosen one. Tests that involve blocking, the delete behind a writer and the drain, run the
 * blocking call on another thread and release a lease to let it finish. The last two tests check a
 * time formatter and a sheet picker without a host.
 */
#include "spreadsheet_host/sheets_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The space after \x04 is needed: a hex escape takes in each hex digit that follows, so an f
// placed directly behind it would become part of the byte.
constexpr std::string_view kXlsx = "PK\x03\x04 first version";

// The store and the data root share one directory, so a registry row and the file it names can be
// checked together.
class SheetsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.attach_database(test::open_store(root.path()));
    host.set_data_root(root.path());
  }

  // A workbook made the way workbook_create makes it.
  void create(const std::string& id, const std::string& name) {
    // A new workbook starts at version 1. A failed ASSERT leaves just this helper, so the calling
    // test goes on to its next line. The file id is derived from the workbook id, which lets tests
    // predict names such as v1-xlsx-wb1.xlsx.
    ASSERT_EQ(host.create_workbook_from_xlsx(id, name, "xlsx-" + id, kXlsx, "create").value(), 1);
  }
  fs::path folder(const std::string& id) { return workbook_folder(root.path(), id); }
  // Counts through a connection of its own, so it sees what the host has committed and nothing
  // held in the host's memory.
  std::int64_t rows(const std::string& sql) {
    auto store = test::open_store(root.path());
    return test::count(store, sql);
  }

  // Members are built top to bottom and destroyed in reverse. The host is handed fs and clock, so
  // it must come after them, and its database is closed before root removes the directory.
  test::TempRoot root;
  ManualClock clock{1'741'064'767'089};  // 2025-03-04T05:06:07.089Z
  // Hides the namespace alias fs for plain uses such as fs.history(). Names like fs::path still
  // work, because lookup before :: ignores variables.
  FaultInjectingFileSystem fs{posix_file_system()};
  SheetsHost host{fs, clock};
};

// Compares the code, both user texts and the two remaining fields. The checks are EXPECTs, so one
// wrong refusal reports each field that differs.
void expect_refusal(const ErrorEnvelope& envelope, StableErrorCode code, std::string_view message,
                    std::string_view next_step) {
  EXPECT_EQ(envelope.error_code, code) << envelope.message;
  EXPECT_EQ(envelope.message, message);
  EXPECT_EQ(envelope.next_step, next_step);
  EXPECT_FALSE(envelope.data_affected);
  EXPECT_FALSE(envelope.request_id);
}

TEST(SheetsHostWithoutStoreTest, RegistryCallsAnswerNotReadyRatherThanAnEmptyList) {
  SheetsHost host;
  expect_refusal(host.list_workbooks().error(), StableErrorCode::RuntimeNotReady, "工作簿存储尚未就绪",
                 "请等待运行时就绪后重试");
  expect_refusal(host.rename_workbook("w", "n").error(), StableErrorCode::RuntimeNotReady,
                 "工作簿存储尚未就绪", "请等待运行时就绪后重试");
  // Creating reports the step that failed instead of an envelope; with no store and no data root
  // that is the file step.
  EXPECT_EQ(host.create_workbook_from_xlsx("w", "n", "f", kXlsx, "create").error(), FileStepFailure::FileStep);
  EXPECT_EQ(host.probe_workbook_store(), StoreProbe::NotInstalled);
  EXPECT_FALSE(host.has_complete_xlsx("w"));
}

TEST_F(SheetsHostTest, CreatedWorkbooksAreListedOpenedAndSummarised) {
  EXPECT_TRUE(host.list_workbooks().value().empty());
  create("wb1", "Budget");
  const auto listed = host.list_workbooks().value();
  ASSERT_EQ(listed.size(), 1u);
  // The time is the manual clock's 1'741'064'767'089 ms written as UTC text, milliseconds kept.
  EXPECT_EQ(listed[0], (WorkbookSummary{"wb1", "Budget", 1, "2025-03-04T05:06:07.089Z", WorkbookSaveState::Saved}));
  EXPECT_TRUE(fs::exists(root.path() / "integrations/sheets/brisko/wb1/v1-xlsx-wb1.xlsx"));

  // Opening does not load the version by itself. The session counts as ready once
  // cached_version_or_load has put version 1 in the cache, so the same call answers differently
  // two lines on.
  EXPECT_FALSE(host.open_workbook("wb1").value().session_ready);
  EXPECT_EQ(host.cached_version_or_load("wb1"), 1);
  EXPECT_TRUE(host.open_workbook("wb1").value().session_ready);
  EXPECT_EQ(host.probe_workbook_store(), StoreProbe::Healthy);
  EXPECT_EQ(host.workbook_display_name("wb1"), "Budget");
  // Ids are matched as given: surrounding spaces are not trimmed here, unlike in ai_write_stop.
  expect_refusal(host.open_workbook(" wb1 ").error(), StableErrorCode::WorkbookNotFound, "未找到指定工作簿",
                 "请确认工作簿后重试");
}

// The listing a host answers from rows it read before must be what a host
// reading the table afresh lists, after every kind of change the registry
// sees, refused ones included; and it must not be answered while a change
// has not been read yet.
TEST_F(SheetsHostTest, KeptListingsAreAnsweredOnlyWhileNothingChanged) {
  // A new host on a new connection has kept no rows, so its listing has to come from the table.
  const auto fresh_listing = [&] {
    SheetsHost reader{fs, clock};
    reader.attach_database(test::open_store(root.path()));
    return reader.list_workbooks().value();
  };
  // The order matters: the kept answer must be refused first, then list_workbooks reads the table
  // and fills it again, and after that it must be given. Calling this twice without a change in
  // between would fail its first check.
  const auto expect_current = [&](const std::string& after) {
    EXPECT_FALSE(host.list_workbooks_if_unchanged()) << "kept across: " << after;
    const auto listed = host.list_workbooks().value();
    EXPECT_EQ(listed, fresh_listing()) << after;
    EXPECT_EQ(host.list_workbooks_if_unchanged(), listed) << after;
  };

  EXPECT_FALSE(host.list_workbooks_if_unchanged());
  // Once an empty table has been read, the kept answer is a present but empty list, which differs
  // from having no answer.
  expect_current("nothing");
  create("wb1", "Budget");
  expect_current("a create");
  // A later time makes a stale updated_at visible when the two listings are compared.
  clock.advance(1000);
  create("wb2", "Plan");
  expect_current("a second create");
  clock.advance(1000);
  ASSERT_TRUE(host.rename_workbook("wb1", "Actuals"));
  expect_current("a rename");
  ASSERT_TRUE(host.store_saved_xlsx("wb2", "s2", "save", 1, "second"));
  expect_current("a saved version");
  // The expected version is still 1, since the rename of wb1 did not advance it.
  ASSERT_TRUE(host.commit_authoritative_xlsx({"wb1", 1, "save"}, "third"));
  expect_current("an authoritative file");
  ASSERT_TRUE(host.delete_workbook("wb2"));
  expect_current("a delete");

  // Refusals write nothing, so the kept rows stay good.
  const auto kept = host.list_workbooks_if_unchanged();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(host.rename_workbook("wb1", "   "));
  EXPECT_FALSE(host.rename_workbook("nope", "Free"));
  EXPECT_EQ(host.list_workbooks_if_unchanged(), kept);
  EXPECT_EQ(*kept, fresh_listing());

  // A host attached to another store forgets what it read from the first.
  test::TempRoot other;
  // The second store is empty, so rows still kept from the first would show up in the next
  // listing.
  host.attach_database(test::open_store(other.path()));
  EXPECT_FALSE(host.list_workbooks_if_unchanged());
  EXPECT_TRUE(host.list_workbooks().value().empty());
}

TEST_F(SheetsHostTest, BlankIdsAreRefusedWithTheOperationsOwnNextStep) {
  // The last id is U+3000, the ideographic space; it counts as blank just as ASCII spaces and tabs
  // do.
  for (const std::string id : {"", "  \t", "\u3000"}) {
    SCOPED_TRACE(id);
    const std::string_view missing = "缺少 workbookId";
    expect_refusal(host.require_workbook(id).error(), StableErrorCode::InvalidArgument, missing,
                   "请提供有效的 workbookId 后重试");
    expect_refusal(host.open_workbook(id).error(), StableErrorCode::InvalidArgument, missing,
                   "请选择要打开的工作簿后重试");
    expect_refusal(host.rename_workbook(id, "x").error(), StableErrorCode::InvalidArgument, missing,
                   "请选择要重命名的工作簿后重试");
    expect_refusal(host.delete_workbook(id).error(), StableErrorCode::InvalidArgument, missing,
                   "请选择要删除的工作簿后重试");
  }
}

TEST_F(SheetsHostTest, RenameTrimsSpacesOnlyAndRefusesClashes) {
  create("wb1", "Budget");
  create("wb2", "Plan");
  clock.advance(1000);
  // A workbook's own name is no clash with itself. The rename still counts as a change: 1000 ms
  // later, 07.089 becomes 08.089.
  EXPECT_EQ(host.rename_workbook("wb1", " Budget ").value().updated_at, "2025-03-04T05:06:08.089Z");
  // Trimming stops at the tab, so the outer spaces go and the tab stays as the first character of
  // the name.
  EXPECT_EQ(host.rename_workbook("wb1", " \tTabbed ").value().display_name, "\tTabbed");
  EXPECT_EQ(host.rename_workbook("wb1", std::string(100, 'a')).value().display_name.size(), 100u);
  // A hundred of these characters take 300 bytes in UTF-8, so accepting them shows that the limit
  // counts characters. One more is refused below.
  std::string hundred_han;
  for (int i = 0; i < 100; ++i) hundred_han += "表";
  EXPECT_EQ(host.rename_workbook("wb1", hundred_han).value().display_name, hundred_han);
  for (const std::string& name : {std::string(101, 'a'), std::string("   "), hundred_han + "表"}) {
    expect_refusal(host.rename_workbook("wb1", name).error(), StableErrorCode::InvalidArgument,
                   "工作簿名称需要 1 到 100 个字符", "请去掉首尾空格后输入 1–100 个字符");
  }
  expect_refusal(host.rename_workbook("wb1", "Plan").error(), StableErrorCode::InvalidArgument, "工作簿名称已存在",
                 "请换一个不重复的名称后重试");
  // The name is free, so the unknown id is what causes this refusal.
  expect_refusal(host.rename_workbook("nope", "Free").error(), StableErrorCode::WorkbookNotFound,
                 "未找到指定工作簿", "请确认工作簿后重试");
}

TEST_F(SheetsHostTest, DeleteRemovesRowsCachedVersionAndTheWorkbookFolder) {
  create("wb1", "Budget");
  create("wb2", "Plan");
  // Creating leaves the version cache empty. Without this entry the later check that the delete
  // cleared it would prove nothing.
  host.record_created_version("wb1", 1);
  // A file the registry has no row for; it must not keep the folder of wb1 alive.
  std::ofstream(folder("wb1") / "session-blank.xlsx") << "blank";
  // A subdirectory is not the delete's to remove. The folder of wb2 survives with it, while the
  // workbook file beside it goes and the delete still succeeds.
  fs::create_directories(folder("wb2") / "keep");

  expect_refusal(host.delete_workbook("nope").error(), StableErrorCode::WorkbookNotFound, "未找到指定工作簿",
                 "请确认工作簿后重试");
  EXPECT_EQ(host.delete_workbook("wb1").value(), "wb1");
  EXPECT_FALSE(fs::exists(folder("wb1")));
  EXPECT_FALSE(host.has_cached_version("wb1"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workbook_xlsx_files WHERE workbook_id = 'wb1'"), 0);

  EXPECT_EQ(host.delete_workbook("wb2").value(), "wb2");
  EXPECT_TRUE(fs::exists(folder("wb2") / "keep"));
  EXPECT_FALSE(fs::exists(folder("wb2") / "v1-xlsx-wb2.xlsx"));
  EXPECT_TRUE(host.list_workbooks().value().empty());
}

// A delete that did not wait for the write lease would remove the rows and
// files under a writer that is still applying its edit.
TEST_F(SheetsHostTest, DeleteWaitsForTheWriterHoldingTheWorkbook) {
  create("wb1", "Budget");
  auto held = host.coordinator().acquire_write_lease({"wb1", "edit-1", std::nullopt, 1, true}, 0ms).value();
  ASSERT_TRUE(host.coordinator().check_write_lease(held.lease_id, "wb1", "edit-1").ok());
  // delete_workbook blocks until the lease is free, so it needs a thread of its own;
  // std::launch::async guarantees one.
  auto deleting = std::async(std::launch::async, [&] { return host.delete_workbook("wb1"); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Seeing the request in the queue proves that the delete has reached the lease. Without this
  // wait the two checks below could pass merely because the thread had not started.
  while (host.coordinator().queued_requests("wb1") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workbooks"), 1);
  EXPECT_TRUE(fs::exists(folder("wb1")));
  ASSERT_TRUE(host.coordinator().release_write_lease(held.lease_id).ok());
  // get() waits for the delete to finish, so the count after it cannot run too early.
  EXPECT_EQ(deleting.get().value(), "wb1");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workbooks"), 0);
}

// The first file is the workbook's only copy: it must be on disk for good,
// name included, before the registry points at it.
TEST_F(SheetsHostTest, TheFirstFileIsSyncedBeforeTheRegistryPointsAtIt) {
  create("wb1", "Budget");
  const auto history = fs.history();
  // Index of the first such operation in the history. One that was not recorded gets
  // history.size(), which is later than any recorded one.
  const auto position = [&](FsOperation op) { return std::find(history.begin(), history.end(), op) - history.begin(); };
  EXPECT_LT(position(FsOperation::sync_file), position(FsOperation::rename));
  EXPECT_LT(position(FsOperation::rename), position(FsOperation::sync_directory));
  EXPECT_LT(position(FsOperation::sync_directory), position(FsOperation::read_file));

  for (const FsOperation op : {FsOperation::sync_file, FsOperation::sync_directory}) {
    SCOPED_TRACE(std::string(fs_operation_name(op)));
    // Calls are counted from the start of the fixture, so the current count plus one picks the
    // next call of this kind, the one made by the create below.
    fs.fail_call(op, fs.calls(op) + 1, EIO);
    EXPECT_EQ(host.create_workbook_from_xlsx("wb2", "Plan", "xlsx-wb2", kXlsx, "create").error(),
              FileStepFailure::FileStep);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM workbooks WHERE id = 'wb2'"), 0);
    // Both rounds use the same workbook and file id, so the leftovers of the first must go before
    // the second. The error_code overload keeps remove_all from throwing.
    host.discard_first_xlsx("wb2", "xlsx-wb2");
    std::error_code ignored;
    fs::remove_all(folder("wb2"), ignored);
  }
}

TEST_F(SheetsHostTest, ARegistryRefusalLeavesNoRowsAndDiscardCleansTheFile) {
  create("wb1", "Budget");
  // The file is written before the registry is asked, so a clash of names is found with the file
  // already on disk. It stays there until the caller discards it.
  EXPECT_EQ(host.create_workbook_from_xlsx("wb2", "Budget", "xlsx-wb2", kXlsx, "create").error(),
            FileStepFailure::RegistryStep);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workbooks"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM workbook_xlsx_files"), 1);
  EXPECT_TRUE(fs::exists(folder("wb2") / "v1-xlsx-wb2.xlsx"));
  host.discard_first_xlsx("wb2", "xlsx-wb2");
  EXPECT_FALSE(fs::exists(folder("wb2")));
  // An id that would climb out of its own folder is stopped at the file step, before the registry
  // sees it.
  EXPECT_EQ(host.create_workbook_from_xlsx("../wb1", "Other", "f", kXlsx, "create").error(),
            FileStepFailure::FileStep);
}

TEST_F(SheetsHostTest, SavedVersionsAdvanceByCompareAndSet) {
  create("wb1", "Budget");
  // The caller passes the version it started from. The registry holds 1, so the save is taken and
  // becomes version 2, which is also the number in the file name.
  const auto saved = host.store_saved_xlsx("wb1", "s2", "save", 1, "second").value();
  EXPECT_EQ(saved.relative_path, "integrations/sheets/brisko/wb1/v2-s2.xlsx");
  EXPECT_EQ(saved.workbook_version, 2);
  // Starts from 1 again while the registry is at 2, so it is refused. Its file was already written
  // as v2, base plus one, and the differing file id keeps it from overwriting v2-s2.xlsx.
  EXPECT_EQ(host.store_saved_xlsx("wb1", "s2b", "save", 1, "late").error(), FileStepFailure::RegistryStep);
  EXPECT_TRUE(fs::exists(folder("wb1") / "v2-s2b.xlsx"));
  EXPECT_EQ(host.stored_workbook_version("wb1"), 2);

  const auto committed = host.commit_authoritative_xlsx({"wb1", 2, "save"}, "third").value();
  EXPECT_EQ(committed.workbook_version, 3u);
  EXPECT_EQ(host.load_authoritative_xlsx("wb1").value()->bytes, "third");
  EXPECT_EQ(host.purge_uncommitted_xlsx_files("wb1").value(), 0);
}

TEST_F(SheetsHostTest, CachedVersionsAreCreatedOnlyByLoadingOrCreating) {
  create("wb1", "Budget");
  // Setting changes an existing cache entry but creates none, so the 5 is dropped and the load
  // below finds the stored 1.
  host.set_cached_version("wb1", 5);
  EXPECT_FALSE(host.has_cached_version("wb1"));
  // A workbook without a stored version answers 0 instead of an error.
  EXPECT_EQ(host.cached_version_or_load("ghost"), 0);
  EXPECT_EQ(host.cached_version_or_load("wb1"), 1);
  ASSERT_TRUE(host.store_saved_xlsx("wb1", "s2", "save", 1, "second").ok());
  // A save moves the stored version to 2 but leaves the cached one at 1. Whoever saves has to set
  // the cache, as the next line does.
  EXPECT_EQ(host.cached_version_or_load("wb1"), 1);
  host.set_cached_version("wb1", 2);
  EXPECT_EQ(host.cached_version("wb1"), 2);
}

TEST_F(SheetsHostTest, EditChecksPassADeletedWorkbookAndRefuseBadMetadata) {
  create("wb1", "Budget");
  // An unknown id passes this check: a missing workbook is not reported as bad metadata.
  EXPECT_TRUE(host.check_edit_target({"op", "gone", 1, 1, WriteSource::Mcp}).ok());
  EXPECT_TRUE(host.check_edit_target({"op", "wb1", 1, 1, WriteSource::User}).ok());
  // Differs from the accepted call above in its fourth field alone, which may not be 0.
  expect_refusal(host.check_edit_target({"op", "wb1", 1, 0, WriteSource::User}).error(),
                 StableErrorCode::InvalidArgument, "工作簿元数据无效", "请检查请求后重试");
}

TEST_F(SheetsHostTest, ViewerRequestsAndHolders) {
  create("wb1", "Budget");
  auto ready = host.answer_viewer_request("wb1", "browser-1", "ready").value();
  EXPECT_FALSE(ready.version);
  EXPECT_EQ(ready.body, (nlohmann::json{{"ready", true}, {"loaded", true}}));
  auto metadata = host.answer_viewer_request("wb1", "browser-1", "metadata.workbook").value();
  // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
  // whole.
  EXPECT_EQ(metadata.body.dump(), R"({"displayName":"Budget","workbookId":"wb1","workbookVersion":1})");
  expect_refusal(host.answer_viewer_request("wb1", "browser-1", "apply_operations").error(),
                 StableErrorCode::InvalidArgument, "请求的方法不可用", "仅使用只读查看器方法");

  host.attach_holder("wb1", "browser-1");
  // Attaching the same holder twice counts once: a single detach below leaves it unattached.
  host.attach_holder("wb1", "browser-1");
  auto queued_lease = host.coordinator().acquire_write_lease({"wb1", "v", "browser-1", 0, false}, 0ms).value();
  auto detached = host.answer_viewer_request("wb1", "browser-1", "detach").value();
  EXPECT_EQ(detached.body, (nlohmann::json{{"attached", false}, {"loaded", true}}));
  // Detaching has already given back the lease held for browser-1, so there is nothing left to
  // release.
  EXPECT_FALSE(host.coordinator().try_release_write_lease(queued_lease.lease_id));
}

TEST_F(SheetsHostTest, AiWriteStopPausesTheTrimmedWorkbookAndResumes) {
  expect_refusal(host.ai_write_stop({"   ", true}).error(), StableErrorCode::InvalidArgument, "缺少 workbookId",
                 "请选择有效的工作簿");
  // No workbook was created in this test, so a stop needs no registry row. With no write running
  // it reaches Stopped at once.
  const auto paused = host.ai_write_stop({" wb1 ", true}).value();
  EXPECT_EQ(paused.workbook_id, "wb1");
  EXPECT_TRUE(paused.paused);
  EXPECT_EQ(paused.phase, AiWriteStopPhase::Stopped);
  ASSERT_TRUE(paused.cycle_id);
  // Pausing again joins the running stop: the cycle id and cutoff stay the same instead of
  // starting afresh.
  const auto again = host.ai_write_stop({"wb1", true}).value();
  EXPECT_EQ(again.cycle_id, paused.cycle_id);
  EXPECT_EQ(again.cutoff_seq, paused.cutoff_seq);
  const auto flags = host.workbook_coordination_flags("wb1");
  EXPECT_TRUE(flags.ai_write_paused);
  EXPECT_EQ(flags.phase, StopPhase::Stopped);
  // The pause stops AI writes only; the engine host's load lease is not one.
  EXPECT_TRUE(host.acquire_load_lease("wb1").ok());

  const auto resumed = host.ai_write_stop({"wb1", false}).value();
  // After resuming, the phase, cycle and cutoff are left out of the JSON altogether, not written
  // as null.
  EXPECT_EQ(result_json_text(resumed), R"({"workbookId":"wb1","paused":false})");
  EXPECT_FALSE(host.workbook_coordination_flags("wb1").phase);
}

TEST_F(SheetsHostTest, AfterTheDrainClosesTheHostNewWritesAreRefused) {
  create("wb1", "Budget");
  // Taken before the host closes, this lease is what the drain has to wait for.
  auto in_flight = host.coordinator().acquire_write_lease({"wb1", "edit", std::nullopt, 1, false}, 0ms).value();
  ASSERT_TRUE(host.coordinator().check_write_lease(in_flight.lease_id, "wb1", "edit").ok());

  host.close_for_drain();
  const auto closing = [](const ErrorEnvelope& envelope) {
    expect_refusal(envelope, StableErrorCode::RuntimeNotReady, "应用正在退出，本次写入未执行",
                   "请在应用重新启动后重试");
  };
  closing(host.acquire_load_lease("wb1").error());
  closing(host.rename_workbook("wb1", "Renamed").error());
  closing(host.delete_workbook("wb1").error());
  // Creation is refused before its file step, so no folder appears. Listing still works after
  // closing.
  EXPECT_EQ(host.create_workbook_from_xlsx("wb2", "Plan", "xlsx-wb2", kXlsx, "create").error(),
            FileStepFailure::Closed);
  EXPECT_FALSE(fs::exists(folder("wb2")));
  EXPECT_EQ(host.list_workbooks().value().size(), 1u);

  auto drained = std::async(std::launch::async, [&] { host.wait_drained(); });
  // A timeout here means the drain is still waiting on the lease. Releasing it must then let the
  // wait end.
  EXPECT_EQ(drained.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(host.coordinator().release_write_lease(in_flight.lease_id).ok());
  EXPECT_EQ(drained.wait_for(20s), std::future_status::ready);
}

// One millisecond before 1970 has to become .999 of the previous second; division that rounds
// toward zero would give a negative millisecond part. The last millisecond of year 9999 is still
// written out, while the two int64 extremes fall back to the text of time 0.
TEST(WorkbookTimeTextTest, FloorsNegativeTimesAndClampsTheCalendar) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1'741'064'767'089, "2025-03-04T05:06:07.089Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(millis_to_utc_datetime(ms), text) << ms;
}

// An absent or blank request takes the first sheet. An id that matches none, case included, gives
// no sheet and does not fall back; nor is there a fallback when the list is empty.
TEST(TargetSheetTest, BlankRequestsTakeTheFirstSheet) {
  const std::vector<std::string> sheets{"s1", "s2"};
  EXPECT_EQ(resolve_target_sheet_id(sheets, std::nullopt), "s1");
  EXPECT_EQ(resolve_target_sheet_id(sheets, "   "), "s1");
  EXPECT_EQ(resolve_target_sheet_id(sheets, "s2"), "s2");
  EXPECT_EQ(resolve_target_sheet_id(sheets, "S2"), std::nullopt);
  EXPECT_EQ(resolve_target_sheet_id({}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
