#include "spreadsheet_host/mcp_workbook_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/event_log.h"
#include "spreadsheet_host/edit_application.h"
#include "spreadsheet_host/edit_journal.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/session_export.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/engine_stand_in.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Lets a test hold the reading of an engine export (written under its
// staging name where the version is kept) until it says so, and then fail
// it: the point where an apply has changed the engine session but not yet
// stored the new version.
class GatedExportFileSystem final : public FileSystem {
 public:
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void fail_held_read() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  Result<std::string, IoError> read_file(const fs::path& path, std::size_t max_bytes) override {
    if (path.filename().string().ends_with(".tmp.xlsx")) {
      std::unique_lock lock(mutex_);
      if (armed_) {
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return make_err(IoError{"read", path, EIO});
      }
    }
    return base_.read_file(path, max_bytes);
  }
  Result<FileHandle, IoError> create_exclusive(const fs::path& path, mode_t mode) override {
    return base_.create_exclusive(path, mode);
  }
  Status<IoError> write(FileHandle& file, std::string_view bytes) override { return base_.write(file, bytes); }
  Status<IoError> sync_file(FileHandle& file) override { return base_.sync_file(file); }
  // The disk refuses to take staged files while `fail_flushes` holds.
  Status<IoError> sync_file_at(const fs::path& path) override {
    if (fail_flushes) return make_err(IoError{"sync_file", path, EIO});
    return base_.sync_file_at(path);
  }
  Status<IoError> close(FileHandle& file) override { return base_.close(file); }
  Status<IoError> sync_directory(const fs::path& folder) override { return base_.sync_directory(folder); }
  Status<IoError> rename(const fs::path& from, const fs::path& to) override { return base_.rename(from, to); }
  Status<IoError> remove_file(const fs::path& path) override { return base_.remove_file(path); }
  Result<bool, IoError> exists(const fs::path& path) override { return base_.exists(path); }
  Status<IoError> create_directories(const fs::path& folder) override { return base_.create_directories(folder); }

 private:
  FileSystem& base_ = posix_file_system();
  std::mutex mutex_;
  std::condition_variable changed_;

 public:
  std::atomic<bool> fail_flushes{false};

 private:
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

class McpWorkbookAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->attach_database(test::open_store(root_.path()));
    host_->set_data_root(root_.path());
    host_->changes().set_listener([this](const SheetChangeEvent& event) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(event);
    });
  }

  std::string create(std::string name = "Budget") {
    auto created = adapter_.create(name);
    EXPECT_TRUE(created.ok()) << created.error().message;
    return created.ok() ? created->workbook_id : "";
  }

  // Version 2 of a new workbook, with a second sheet: the ids of its first
  // and second sheet, empty when it could not be made.
  std::pair<std::string, std::string> add_second_sheet(const std::string& id) {
    auto created = apply(id, 1, json::parse(R"j([{"type":"sheet.create","name":"Extra"}])j"));
    EXPECT_TRUE(created.ok()) << created.error().message;
    // The stored version has both sheets; a session opened on it lists them.
    if (auto open = sessions_->registry().take(id)) sessions_->engine_close_session(open->session_id);
    auto session = sessions_->acquire_engine_session(id);
    if (!created.ok() || !session.ok() || !*session || (*session)->sheets.size() != 2u) return {};
    return {(*session)->sheets[0].id, (*session)->sheets[1].id};
  }

  Result<McpApplyOutcome, ErrorEnvelope> apply(const std::string& workbook_id, std::int64_t expected, json operations,
                                               std::optional<std::string> sheet_id = std::nullopt,
                                               ApplyGates gates = {true, true}) {
    const std::string request_id = "req-" + std::to_string(++requests_);
    McpApplyRequest request{request_id,
                            "mcp-" + request_id,
                            workbook_id,
                            read_apply_op_list(operations).value(),
                            std::move(sheet_id),
                            expected};
    auto batch = check_mcp_apply_request(request);
    if (!batch) return make_err(std::move(batch).error());
    return adapter_.apply_operations(*batch, gates);
  }

  Result<json, ErrorEnvelope> read(const std::string& workbook_id, std::string range, bool formulas = false,
                                   bool styles = false) {
    return adapter_.read(RangeReadRequest{workbook_id, std::nullopt, std::move(range), std::nullopt, formulas, styles});
  }

  json values(const std::string& workbook_id, std::string range) {
    auto answer = read(workbook_id, std::move(range));
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    return answer.ok() ? answer->at("values") : json();
  }

  std::size_t published_events() {
    std::lock_guard lock(events_mutex_);
    return events_.size();
  }

  test::TempRoot root_;
  std::shared_ptr<SheetsHost> host_ = std::make_shared<SheetsHost>();
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  std::shared_ptr<EngineSessions> sessions_ = std::make_shared<EngineSessions>(engine_, *host_);
  ManualClock clock_{1'700'000'000'123};
  GatedExportFileSystem files_;
  std::vector<std::pair<std::string, json>> emitted_;
  SheetsWorkbookAdapter adapter_{host_, sessions_,
                                 SheetsWorkbookAdapterOptions{
                                     .lease_wait = 2000ms,
                                     .clock = &clock_,
                                     .fs = &files_,
                                     .emit = [this](std::string_view event, std::string_view payload) {
                                       emitted_.emplace_back(std::string(event), json::parse(payload));
                                     }}};
  std::mutex events_mutex_;
  std::vector<SheetChangeEvent> events_;
  int requests_ = 0;
};

TEST_F(McpWorkbookAdapterTest, CreatedWorkbooksStartAtVersionOneUnderUniqueNames) {
  auto created = adapter_.create("  Budget  ");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->display_name, "Budget");
  EXPECT_EQ(created->workbook_version, 1);
  EXPECT_EQ(created->save_state, "ready");
  EXPECT_EQ(created->updated_at, "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(created->workbook_id.size(), 36u);
  EXPECT_EQ(host_->stored_workbook_version(created->workbook_id), 1);
  EXPECT_TRUE(host_->has_complete_xlsx(created->workbook_id));

  struct Case {
    std::string name;
    StableErrorCode code;
    std::string message;
  };
  const Case refused[] = {
      {"Budget", StableErrorCode::InvalidArgument, "工作簿名称已存在"},
      {" Budget ", StableErrorCode::InvalidArgument, "工作簿名称已存在"},
      {"   ", StableErrorCode::InvalidArgument, "工作簿名称需要 1 到 100 个字符"},
      {std::string(101, 'x'), StableErrorCode::InvalidArgument, "工作簿名称需要 1 到 100 个字符"},
  };
  for (const auto& c : refused) {
    auto again = adapter_.create(c.name);
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().error_code, c.code);
    EXPECT_EQ(again.error().message, c.message);
    EXPECT_FALSE(again.error().data_affected);
  }
  // Letter case makes a different name.
  auto other_case = adapter_.create("budget");
  EXPECT_TRUE(other_case.ok()) << other_case.error().message;
  auto listed = adapter_.list();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 2u);
}

// The cells each proven export's proof read from the session, in order.
class ProofCells {
 public:
  ProofCells() {
    previous_ = set_event_sink([this](const InternalEvent& event) {
      if (event.message != "xlsx export fidelity proven") return;
      for (const auto& field : event.fields) {
        if (field.name != "cells") continue;
        std::lock_guard lock(mutex_);
        cells_.push_back(std::stoull(field.value));
      }
    });
  }
  ~ProofCells() { set_event_sink(std::move(previous_)); }
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(cells_, {});
  }

 private:
  EventSink previous_;
  std::mutex mutex_;
  std::vector<std::uint64_t> cells_;
};

TEST_F(McpWorkbookAdapterTest, AOneCellEditInALargeSheetIsProvenByTheRowsItWrote) {
  const std::string id = create();
  // 40,000 rows of one number each and one text (so that the workbook has
  // its shared texts part from the start), written in one batch.
  constexpr int kRows = 40'000;
  json writes = json::array({{{"type", "cell.set"}, {"range", "B1"}, {"value", "label"}}});
  for (int first = 0; first < kRows; first += 1000) {
    json values = json::array();
    for (int r = first; r < first + 1000; ++r) values.push_back(json::array({r}));
    writes.push_back({{"type", "range.write"},
                      {"range", "A" + std::to_string(first + 1) + ":A" + std::to_string(first + 1000)},
                      {"values", std::move(values)}});
  }
  ProofCells proofs;
  auto filled = apply(id, 1, writes);
  ASSERT_TRUE(filled.ok()) << filled.error().message;
  EXPECT_EQ(proofs.take(), std::vector<std::uint64_t>{kRows + 1});

  // Each edit's proof reads the run of rows its cell is in (a run holds
  // 2,048 rows here), not the sheet: at most a sixteenth of its cells. What
  // it did not read carries the earlier proof, whose run digests are taken
  // on several threads. A value, a text and a format.
  constexpr std::uint64_t kBound = kRows / 16;
  const json edits[] = {
      json::parse(R"j([{"type":"cell.set","range":"A20001","value":7}])j"),
      json::parse(R"j([{"type":"cell.set","range":"A3","value":"text"}])j"),
      json::parse(R"j([{"type":"range.style","range":"A30001:A30002","style":{"bold":true}}])j"),
  };
  std::int64_t version = filled->workbook_version;
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.dump());
    auto applied = apply(id, version, edit);
    ASSERT_TRUE(applied.ok()) << applied.error().message;
    EXPECT_EQ(applied->save_state, "saved");
    version = applied->workbook_version;
    const auto cells = proofs.take();
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_GE(cells[0], 1u);
    // A style pool that changed is proven whole.
    if (edit[0]["type"] != "range.style") {
      EXPECT_LE(cells[0], kBound);
    }
  }
  EXPECT_EQ(values(id, "A20001:A20002"), json::parse("[[7],[20001]]"));
  EXPECT_EQ(values(id, "A3"), json::parse(R"([["text"]])"));
  auto styled = read(id, "A30001", false, true);
  ASSERT_TRUE(styled.ok()) << styled.error().message;
  EXPECT_EQ(styled->at("styles")[0][0].value("bold", false), true);

  // A row inserted shifts every run: proven whole, and the next edit after
  // it carries again.
  auto inserted = apply(id, version, json::parse(R"j([{"type":"row.insert","at":0}])j"));
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  EXPECT_EQ(proofs.take(), std::vector<std::uint64_t>{kRows + 1});
  auto after = apply(id, inserted->workbook_version, json::parse(R"j([{"type":"cell.set","range":"A9","value":1}])j"));
  ASSERT_TRUE(after.ok()) << after.error().message;
  const auto cells = proofs.take();
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_LE(cells[0], kBound);
}

TEST_F(McpWorkbookAdapterTest, EachBatchIsStoredAsTheNextVersionAndReadBack) {
  const std::string id = create();
  auto first = apply(id, 1,
                     json::parse(R"j([{"type":"range.write","range":"A1:B2","values":[["item","=1+1"],[3,true]]},
                                      {"type":"cell.set","range":"C1","value":"=A2*2"},
                                      {"type":"range.style","range":"A1:B1","style":{"bold":true,"backgroundColor":"#1E3A8A",
                                       "border":{"bottom":{"style":"thin","color":"#D1D5DB"}}}}])j"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The write with a formula becomes a write and a formula, the formula
  // cell.set a formula.set: four operations.
  EXPECT_EQ(*first, (McpApplyOutcome{"req-1", id, 2, 4, "saved"}));
  EXPECT_EQ(host_->stored_workbook_version(id), 2);
  EXPECT_EQ(host_->cached_version(id), 2);
  EXPECT_EQ(published_events(), 1u);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].first, "brisko-sheets-content-updated");
  EXPECT_EQ(emitted_[0].second["contentVersion"], 2);

  auto read_back = read(id, " C2:A1 ", true, true);
  ASSERT_TRUE(read_back.ok()) << read_back.error().message;
  EXPECT_EQ(read_back->at("range"), " C2:A1 ");
  EXPECT_EQ(read_back->at("workbookVersion"), 2);
  EXPECT_EQ(read_back->at("values"), json::parse(R"j([["item",2,6],[3,true,null]])j"));
  EXPECT_EQ(read_back->at("formulas"), json::parse(R"j([[null,"=1+1","=A2*2"],[null,null,null]])j"));
  const json& header_style = read_back->at("styles")[0][0];
  EXPECT_EQ(header_style.value("bold", false), true);
  EXPECT_EQ(header_style.value("backgroundColor", ""), "#1E3A8A");
  EXPECT_EQ(header_style["border"]["bottom"]["style"], "thin");
  EXPECT_FALSE(header_style.contains("numberFormat"));

  auto inserted = apply(id, 2, json::parse(R"j([{"type":"row.insert","at":0}])j"));
  ASSERT_TRUE(inserted.ok()) << inserted.error().message;
  EXPECT_EQ(inserted->workbook_version, 3);
  EXPECT_EQ(values(id, "A1:A3"), json::parse(R"j([[null],["item"],[3]])j"));

  // A batch read at an older version changes nothing.
  auto stale = apply(id, 2, json::parse(R"j([{"type":"cell.set","range":"A1","value":"late"}])j"));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().error_code, StableErrorCode::WorkbookWriteConflict);
  EXPECT_EQ(stale.error().message, "工作簿版本已变化");
  EXPECT_EQ(host_->stored_workbook_version(id), 3);
  EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));
}

// Opening a workbook loads all of it into the engine: batches that each
// opened the session again would cost the whole workbook every time. The
// session stays on the package it was opened on, which the front end's
// export then builds on, and holds nothing the stored version lacks.
TEST_F(McpWorkbookAdapterTest, BatchesKeepTheirSessionWhichTheFrontEndExportsWithEverything) {
  const std::string id = create();
  ASSERT_TRUE(adapter_.open(id).ok());
  const auto opened = sessions_->registry().get(id, engine_.generation());
  ASSERT_TRUE(opened.has_value());
  for (std::int64_t version = 1; version <= 3; ++version) {
    auto applied = apply(id, version,
                         json::array({{{"type", "cell.set"}, {"range", "A" + std::to_string(version)},
                                       {"value", "batch " + std::to_string(version)}}}));
    ASSERT_TRUE(applied.ok()) << applied.error().message;
    const auto now = sessions_->registry().get(id, engine_.generation());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->session_id, opened->session_id);
    // Nothing unsaved: the session may be let go to make room.
    EXPECT_TRUE(sessions_->registry().least_recent_idle_use(engine_.generation(), "").has_value());
  }
  EXPECT_EQ(values(id, "A1:A3"), json::parse(R"j([["batch 1"],["batch 2"],["batch 3"]])j"));

  auto exported = export_session_to_xlsx(*host_, *sessions_, id, posix_file_system());
  ASSERT_TRUE(exported.ok()) << exported.error().message;
  auto archive = ZipReader::open(*exported);
  ASSERT_TRUE(archive.ok());
  std::string strings;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (archive->entry(i).name == "xl/sharedStrings.xml") strings = archive->read_entry(i, 1 << 20).value();
  }
  for (const char* text : {"batch 1", "batch 2", "batch 3"}) EXPECT_NE(strings.find(text), std::string::npos) << text;
  const auto after = sessions_->registry().get(id, engine_.generation());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->session_id, opened->session_id);
}

TEST_F(McpWorkbookAdapterTest, RefusedBatchesChangeNothing) {
  const std::string id = create();
  const auto [first_sheet, second_sheet] = add_second_sheet(id);
  ASSERT_FALSE(second_sheet.empty());
  const std::int64_t version = 2;

  struct Case {
    const char* label;
    json operations;
    std::optional<std::string> sheet_id;
    ApplyGates gates;
    StableErrorCode code;
    std::string message;
  };
  const auto ops = [](const char* text) { return json::parse(text); };
  const json one_set = ops(R"j([{"type":"cell.set","range":"A1","value":1}])j");
  json many_formulas = json::array();
  for (int i = 0; i < 999; ++i) many_formulas.push_back({{"type", "cell.clear"}, {"range", "A1"}});
  many_formulas.push_back({{"type", "range.write"}, {"range", "A1"}, {"values", json::array({json::array({"=1", "=2"})})}});
  const Case cases[] = {
      {"AI switch off", one_set, std::nullopt, {true, false}, StableErrorCode::AiConnectionDisabled,
       "AI 连接未开启，无法写入工作簿"},
      {"service not ready", one_set, std::nullopt, {false, true}, StableErrorCode::RuntimeNotReady,
       "本地 MCP 服务尚未就绪"},
      {"engine-only kind", ops(R"j([{"type":"history.undo"}])j"), std::nullopt, {true, true},
       StableErrorCode::InvalidArgument, "MCP 仅允许十五个公开操作类型"},
      {"too many after expansion", many_formulas, std::nullopt, {true, true}, StableErrorCode::InvalidArgument,
       "公式展开后批次操作数超过上限"},
      {"another sheet", one_set, second_sheet, {true, true}, StableErrorCode::InvalidArgument, "P0 仅允许默认工作表"},
      {"default sheet removed", json::array({{{"type", "sheet.remove"}, {"sheetId", first_sheet}}}), std::nullopt,
       {true, true}, StableErrorCode::InvalidArgument, "不允许删除默认（第一张）工作表"},
      {"object value", ops(R"j([{"type":"cell.set","range":"A1","value":{"a":1}}])j"), std::nullopt, {true, true},
       StableErrorCode::InvalidArgument, "单元格值类型不受支持"},
      {"create mixed in", ops(R"j([{"type":"sheet.create"},{"type":"cell.set","range":"A1","value":1}])j"),
       std::nullopt, {true, true}, StableErrorCode::InvalidArgument, "history/sheet.create 必须单独或作为纯 create 批次提交"},
  };
  for (const auto& c : cases) {
    auto refused = apply(id, version, c.operations, c.sheet_id, c.gates);
    ASSERT_FALSE(refused.ok()) << c.label;
    EXPECT_EQ(refused.error().error_code, c.code) << c.label;
    EXPECT_EQ(refused.error().message, c.message) << c.label;
    EXPECT_FALSE(refused.error().data_affected) << c.label;
  }
  // The two sheet refusals keep their texts and name, in the next step,
  // what was refused: the request and its sheet, or the operation by its
  // place and type in the caller's list.
  auto other_sheet = apply(id, version, one_set, second_sheet);
  ASSERT_FALSE(other_sheet.ok());
  EXPECT_EQ(other_sheet.error().next_step, "应用编辑请求的 sheetId “" + second_sheet + "”不是默认工作表“" +
                                               first_sheet + "”；请省略 sheetId 或改用默认工作表后重试");
  auto default_removed = apply(id, version,
                               json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}},
                                            {{"type", "range.write"}, {"range", "A2"}, {"values", json::array({json::array({"=1", "=2"})})}},
                                            {{"type", "sheet.remove"}, {"sheetId", first_sheet}}}));
  ASSERT_FALSE(default_removed.ok());
  EXPECT_EQ(default_removed.error().message, "不允许删除默认（第一张）工作表");
  EXPECT_EQ(default_removed.error().next_step,
            "第 3 个操作（sheet.remove）：不允许删除默认（第一张）工作表；请改为清空默认表内容，或删除非默认工作表");
  auto missing = apply("no-such-workbook", 1, one_set);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error_code, StableErrorCode::WorkbookNotFound);

  ASSERT_TRUE(host_->ai_write_stop(BriskoSheetsAiWriteStopInput{id, true}).ok());
  auto paused = apply(id, version, one_set);
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().error_code, StableErrorCode::AiWritePaused);
  EXPECT_TRUE(paused.error().next_step.starts_with("请勿自动重试"));
  ASSERT_TRUE(host_->ai_write_stop(BriskoSheetsAiWriteStopInput{id, false}).ok());

  EXPECT_EQ(host_->stored_workbook_version(id), version);
  EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));
  // The second sheet may go; the batch is stored like any other.
  auto removed = apply(id, version, json::array({{{"type", "sheet.remove"}, {"sheetId", second_sheet}}}));
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_EQ(removed->workbook_version, version + 1);
}

// A batch with two faults is told the one checked first: a stale version
// before the batch's sheet, the sheet before the lease (an AI-write stop),
// the lease before the batch's operations.
TEST_F(McpWorkbookAdapterTest, ABatchWithTwoFaultsIsToldTheFirstChecked) {
  const std::string id = create();
  const auto [first_sheet, second_sheet] = add_second_sheet(id);
  ASSERT_FALSE(second_sheet.empty());

  struct Case {
    const char* label;
    std::int64_t expected;
    json operations;
    std::optional<std::string> sheet_id;
    bool paused;
    StableErrorCode code;
    std::string message;
  };
  const json one_set = json::parse(R"j([{"type":"cell.set","range":"A1","value":1}])j");
  const json object_value = json::parse(R"j([{"type":"cell.set","range":"A1","value":{"a":1}}])j");
  const json mixed_create = json::parse(R"j([{"type":"sheet.create"},{"type":"cell.set","range":"A1","value":1}])j");
  const json default_removed = json::array({{{"type", "sheet.remove"}, {"sheetId", first_sheet}}});
  const std::string conflict = "工作簿版本已变化";
  const Case cases[] = {
      {"stale, another sheet", 1, one_set, second_sheet, false, StableErrorCode::WorkbookWriteConflict, conflict},
      {"stale, stopped", 1, one_set, std::nullopt, true, StableErrorCode::WorkbookWriteConflict, conflict},
      {"another sheet, bad value", 2, object_value, second_sheet, false, StableErrorCode::InvalidArgument,
       "P0 仅允许默认工作表"},
      {"default sheet removed, stopped", 2, default_removed, std::nullopt, true, StableErrorCode::InvalidArgument,
       "不允许删除默认（第一张）工作表"},
      {"stopped, bad value", 2, object_value, std::nullopt, true, StableErrorCode::AiWritePaused, ""},
      {"stopped, create mixed in", 2, mixed_create, std::nullopt, true, StableErrorCode::AiWritePaused, ""},
  };
  for (const auto& c : cases) {
    if (c.paused) {
      ASSERT_TRUE(host_->ai_write_stop(BriskoSheetsAiWriteStopInput{id, true}).ok()) << c.label;
    }
    auto refused = apply(id, c.expected, c.operations, c.sheet_id);
    if (c.paused) {
      ASSERT_TRUE(host_->ai_write_stop(BriskoSheetsAiWriteStopInput{id, false}).ok()) << c.label;
    }
    ASSERT_FALSE(refused.ok()) << c.label;
    EXPECT_EQ(refused.error().error_code, c.code) << c.label << ": " << refused.error().message;
    if (!c.message.empty()) {
      EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
    }
  }
  EXPECT_EQ(host_->stored_workbook_version(id), 2);
  auto applied = apply(id, 2, one_set);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(applied->workbook_version, 3);
}

TEST_F(McpWorkbookAdapterTest, ReadsAreBoundedBeforeTheEngineIsAsked) {
  const std::string id = create();
  ASSERT_TRUE(apply(id, 1, json::parse(R"j([{"type":"cell.set","range":"B2","value":"x"}])j")).ok());
  struct Case {
    std::string range;
    std::optional<std::int64_t> row_limit;
    bool formulas;
    StableErrorCode code;
    std::string message;
  };
  const std::string too_large = "读取范围超过 1000 行或 1 MiB 上限";
  const Case refused[] = {
      {"A1", 0, false, StableErrorCode::InvalidArgument, "rowLimit 必须在 1 到 1000 之间"},
      {"A1", 1001, false, StableErrorCode::InvalidArgument, "rowLimit 必须在 1 到 1000 之间"},
      {"A1:", std::nullopt, false, StableErrorCode::InvalidArgument, "表格请求参数无效"},
      {"A0", std::nullopt, false, StableErrorCode::InvalidArgument, "表格请求参数无效"},
      {"A1:B1001", std::nullopt, false, StableErrorCode::PayloadTooLarge, too_large},
      {"A1:A20", 10, false, StableErrorCode::PayloadTooLarge, too_large},
      // Whatever the cells hold, a thousand full rows cannot fit 1 MiB.
      {"A1:XFD1000", std::nullopt, false, StableErrorCode::PayloadTooLarge, too_large},
      {"A1:ZZ1000", std::nullopt, true, StableErrorCode::PayloadTooLarge, too_large},
  };
  // With no session of the workbook open, a refusal that opened none never
  // reached the engine.
  if (auto open = sessions_->registry().take(id)) sessions_->engine_close_session(open->session_id);
  for (const auto& c : refused) {
    auto answer = adapter_.read(RangeReadRequest{id, std::nullopt, c.range, c.row_limit, c.formulas, false});
    ASSERT_FALSE(answer.ok()) << c.range;
    EXPECT_EQ(answer.error().error_code, c.code) << c.range;
    EXPECT_EQ(answer.error().message, c.message) << c.range;
  }
  EXPECT_FALSE(sessions_->registry().contains(id, engine_.generation()));

  auto exact = adapter_.read(RangeReadRequest{id, " ", "A1:B1000", std::nullopt, false, false});
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  EXPECT_EQ(exact->at("values").size(), 1000u);
  EXPECT_FALSE(exact->contains("formulas"));
  EXPECT_FALSE(exact->contains("styles"));
  EXPECT_EQ(exact->at("values")[1], json::parse(R"j([null,"x"])j"));
  auto limited = adapter_.read(RangeReadRequest{id, std::nullopt, "A1:A10", 10, false, false});
  EXPECT_TRUE(limited.ok());
  EXPECT_EQ(values(id, "B2"), json::parse(R"j([["x"]])j"));

  auto unknown = read("no-such-workbook", "A1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().error_code, StableErrorCode::WorkbookNotFound);
}

// What the engine refuses is named in the next step by the operation's
// number and type as the client sent them, and by the rule that refused it;
// the message stays the request-level text.
TEST_F(McpWorkbookAdapterTest, EngineRefusalsNameTheOperationAndTheRule) {
  const std::string id = create();
  ASSERT_TRUE(apply(id, 1, json::parse(R"j([{"type":"sheet.create","name":"Extra"}])j")).ok());
  if (auto open = sessions_->registry().take(id)) sessions_->engine_close_session(open->session_id);
  const auto session = sessions_->acquire_engine_session(id).value();
  ASSERT_TRUE(session && session->sheets.size() == 2u);
  const std::string first_sheet = session->sheets[0].id;
  std::string long_formula = "=1";
  while (long_formula.size() <= 8192) long_formula += "+1";

  struct Case {
    const char* label;
    json operations;
    std::string detail;
  };
  const Case cases[] = {
      {"duplicate sheet name",
       json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}},
                    {{"type", "sheet.rename"}, {"sheetId", first_sheet}, {"name", "Extra"}}}),
       "第 2 个操作（sheet.rename）：工作表名称已存在：Extra"},
      // A write with formulas reaches the engine as several operations;
      // the refusal names the write.
      {"formula in an expanded write",
       json::array({{{"type", "cell.clear"}, {"range", "C1"}},
                    {{"type", "cell.clear"}, {"range", "C2"}},
                    {{"type", "range.write"}, {"range", "A1:C1"}, {"values", json::array({json::array({"=1", 2, "=SUM("})})}},
                    {{"type", "cell.set"}, {"range", "D1"}, {"value", 4}}}),
       "第 3 个操作（range.write）：公式无法解析：括号未闭合"},
      // The engine's reasons are in the language of the message they end.
      {"control character in a formula",
       json::array({{{"type", "formula.set"}, {"range", "B1"}, {"formula", "=\"a\x01\""}}}),
       "第 1 个操作（formula.set）：公式无法解析：含有 U+0001，工作簿无法在公式中保存这个字符"},
      {"operand missing",
       json::array({{{"type", "formula.set"}, {"range", "B1"}, {"formula", "=(1+)"}}}),
       "第 1 个操作（formula.set）：公式无法解析：“)”之前缺少运算对象"},
      {"stray quote", json::array({{{"type", "formula.set"}, {"range", "B1"}, {"formula", "=1&\"a"}}}),
       "第 1 个操作（formula.set）：公式无法解析：字符串缺少结束引号（第 4 个字节处）"},
      {"formula too long",
       json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}},
                    {{"type", "formula.set"}, {"range", "B1"}, {"formula", long_formula}}}),
       "第 2 个操作（formula.set）：公式超过 8192 个字符"},
      {"control character in a sheet name",
       json::array({{{"type", "sheet.rename"}, {"sheetId", first_sheet}, {"name", "a\x01z"}}}),
       "第 1 个操作（sheet.rename）：工作表名称不能包含控制字符"},
  };
  for (const auto& c : cases) {
    auto refused = apply(id, 2, c.operations);
    ASSERT_FALSE(refused.ok()) << c.label;
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument) << c.label;
    EXPECT_EQ(refused.error().message, "表格引擎拒绝了应用编辑请求") << c.label;
    EXPECT_TRUE(refused.error().next_step.starts_with(c.detail)) << c.label << ": " << refused.error().next_step;
    EXPECT_TRUE(refused.error().next_step.ends_with("；请检查工作表 ID、范围语法与操作载荷后重试"))
        << c.label << ": " << refused.error().next_step;
    EXPECT_FALSE(refused.error().data_affected) << c.label;
  }
  EXPECT_EQ(host_->stored_workbook_version(id), 2);
  EXPECT_EQ(values(id, "A1:D1"), json::parse("[[null,null,null,null]]"));
}

TEST(McpReadBoundTest, TheSmallestAnswerGrowsWithEveryCellAndProjection) {
  // [[0]]: five bytes; [[0,0],[0,0]]: thirteen.
  EXPECT_EQ(minimal_read_result_bytes(1, 1, false, false), 5u);
  EXPECT_EQ(minimal_read_result_bytes(2, 2, false, false), 13u);
  EXPECT_EQ(minimal_read_result_bytes(1, 1, true, true), 5u + 8u + 6u);
  EXPECT_LE(minimal_read_result_bytes(1000, 26, true, true), kMaxReadResultBytes);
  EXPECT_GT(minimal_read_result_bytes(1000, 16384, false, false), kMaxReadResultBytes);
}

TEST(McpCellStyleTest, OnlyThePublishedKeysAndValuesRemain) {
  struct Case {
    const char* engine;
    const char* published;
  };
  const Case cases[] = {
      {R"j({"schema":2,"bold":true,"fontSize":11,"numberFormat":"0.00","horizontalAlign":"justify"})j",
       R"j({"bold":true,"fontSize":11})j"},
      {R"j({"verticalAlign":"middle","wrap":false,"textColor":"#FF0000"})j",
       R"j({"verticalAlign":"middle","wrap":false,"textColor":"#FF0000"})j"},
      // The file's name for the tools' "middle".
      {R"j({"verticalAlign":"center"})j", R"j({"verticalAlign":"middle"})j"},
      {R"j({"verticalAlign":"justify"})j", "null"},
      {R"j({"border":{"top":{"style":"double"},"left":{"style":"thin","color":"#000000"}}})j",
       R"j({"border":{"left":{"style":"thin","color":"#000000"}}})j"},
      {R"j({"schema":2,"numberFormat":"General","border":{"top":{"style":"hair"}}})j", "null"},
      {R"j("text")j", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_cell_style(json::parse(c.engine)), json::parse(c.published)) << c.engine;
}

TEST(McpCellStyleTest, CellsThatLookLikeTheDefaultFormatAreNull) {
  const json default_style = json::parse(R"j({"schema":2,"bold":false,"fontFamily":"Calibri","fontSize":11,
                                              "italic":false,"numberFormat":"General"})j");
  // A date format changes nothing the tools publish; bold does.
  const json dated = json::parse(R"j({"schema":2,"bold":false,"fontFamily":"Calibri","fontSize":11,
                                      "italic":false,"numberFormat":"yyyy-mm-dd"})j");
  json bold = default_style;
  bold["bold"] = true;
  const json grid = published_style_grid({{default_style, dated}, {bold, nullptr}}, default_style);
  EXPECT_EQ(grid, json::parse(R"j([[null,null],[{"bold":true,"fontFamily":"Calibri","fontSize":11,"italic":false},
                                              null]])j"));
  // Without the default format's description every style is published.
  EXPECT_EQ(published_style_grid({{default_style}}, std::nullopt)[0][0]["fontFamily"], "Calibri");
}

// Two clients applying at once to the version both read: each batch that is
// applied raises the version by exactly one, the other is told the version
// moved on, and the stored file holds what was applied.
TEST_F(McpWorkbookAdapterTest, ConcurrentAppliesAdvanceTheVersionOneByOne) {
  const std::string id = create();
  std::vector<std::future<Result<McpApplyOutcome, ErrorEnvelope>>> runs;
  for (int client = 0; client < 2; ++client) {
    runs.push_back(std::async(std::launch::async, [this, id, client]() -> Result<McpApplyOutcome, ErrorEnvelope> {
      McpApplyRequest request{"r" + std::to_string(client),
                              "mcp-r" + std::to_string(client),
                              id,
                              read_apply_op_list(json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", client}}})).value(),
                              std::nullopt,
                              1};
      auto batch = check_mcp_apply_request(request);
      if (!batch) return make_err(std::move(batch).error());
      return adapter_.apply_operations(*batch, ApplyGates{true, true});
    }));
  }
  int applied = 0;
  int conflicts = 0;
  for (auto& run : runs) {
    auto outcome = run.get();
    if (outcome.ok()) {
      ++applied;
      EXPECT_EQ(outcome->workbook_version, 2);
    } else {
      ++conflicts;
      EXPECT_EQ(outcome.error().error_code, StableErrorCode::WorkbookWriteConflict) << outcome.error().message;
    }
  }
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(host_->stored_workbook_version(id), 2);
  auto next = apply(id, 2, json::parse(R"j([{"type":"cell.set","range":"B1","value":"next"}])j"));
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->workbook_version, 3);
  EXPECT_EQ(host_->stored_workbook_version(id), 3);
}

// One writer puts each new version's number into A1 while two readers, one
// of each kind, read A1: every read must show the content of exactly the
// version it names. Without the content gate a read took the version before
// a batch and the cells after it.
TEST_F(McpWorkbookAdapterTest, ReadsBesideAWriterShowTheVersionTheyName) {
  EditOperationJournal journal;
  EditApplication front_end{*host_, *sessions_, journal, nullptr, 5000ms};
  enum class Writer { Mcp, FrontEnd };
  for (const Writer writer : {Writer::Mcp, Writer::FrontEnd}) {
    SCOPED_TRACE(writer == Writer::Mcp ? "AI writer" : "front-end writer");
    const std::string id = create(writer == Writer::Mcp ? "Counter AI" : "Counter user");
    constexpr std::int64_t kVersions = 25;
    std::atomic<bool> writing{true};
    struct Tally {
      int reads = 0;
      int failures = 0;
      std::vector<std::string> mismatches;
    };
    const auto check = [](Tally& tally, std::int64_t version, const json& cell) {
      ++tally.reads;
      const json expected = version == 1 ? json(nullptr) : json(version);
      if (cell != expected && tally.mismatches.size() < 5) {
        tally.mismatches.push_back("version " + std::to_string(version) + " showed " + cell.dump());
      }
    };
    auto tool_reader = std::async(std::launch::async, [&] {
      Tally tally;
      while (writing.load()) {
        auto answer = read(id, "A1");
        if (!answer.ok()) {
          ++tally.failures;
          continue;
        }
        check(tally, answer->at("workbookVersion").get<std::int64_t>(), answer->at("values")[0][0]);
      }
      return tally;
    });
    auto range_reader = std::async(std::launch::async, [&] {
      Tally tally;
      while (writing.load()) {
        auto answer = brisko_sheets_range_read(*host_, *sessions_, BriskoSheetsRangeReadInput{id, std::nullopt, "A1"});
        if (!answer.ok()) {
          ++tally.failures;
          continue;
        }
        check(tally, answer->content_version, answer->values[0][0]);
      }
      return tally;
    });
    std::vector<std::string> write_failures;
    for (std::int64_t version = 1; version < kVersions && write_failures.empty(); ++version) {
      const json set = json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", version + 1}}});
      if (writer == Writer::Mcp) {
        auto applied = apply(id, version, set);
        if (!applied.ok()) write_failures.push_back(applied.error().message);
      } else {
        auto applied = apply_workbook_edits(
            front_end, BriskoSheetsEditsApplyInput{id, "user-" + std::to_string(version), version, std::nullopt,
                                                   std::vector<json>(set.begin(), set.end())});
        if (!applied.ok()) write_failures.push_back(applied.error().message);
      }
    }
    writing = false;
    EXPECT_TRUE(write_failures.empty()) << ::testing::PrintToString(write_failures);
    for (auto* reader : {&tool_reader, &range_reader}) {
      const Tally tally = reader->get();
      EXPECT_GT(tally.reads, 0);
      EXPECT_EQ(tally.failures, 0);
      EXPECT_TRUE(tally.mismatches.empty()) << ::testing::PrintToString(tally.mismatches);
    }
  }
}

// A version the disk did not take is never answered "saved": the batch is
// taken back, nothing is named, no staged file stays, and the same batch
// goes through once the disk takes files again.
TEST_F(McpWorkbookAdapterTest, AVersionTheDiskDidNotTakeIsNeverSaved) {
  const std::string id = create();
  const json set = json::parse(R"j([{"type":"cell.set","range":"A1","value":42}])j");
  files_.fail_flushes = true;
  auto failed = apply(id, 1, set);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code, StableErrorCode::SnapshotSaveFailed);
  EXPECT_TRUE(failed.error().data_affected);
  EXPECT_EQ(host_->stored_workbook_version(id), 1);
  EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));
  for (const auto& entry : fs::directory_iterator(workbook_folder(root_.path(), id))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  files_.fail_flushes = false;
  auto saved = apply(id, 1, set);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->save_state, "saved");
  EXPECT_EQ(saved->workbook_version, 2);
  EXPECT_EQ(host_->stored_workbook_version(id), 2);
  auto stored = host_->load_authoritative_xlsx(id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE(ZipReader::open((*stored)->bytes).ok());
  EXPECT_EQ(values(id, "A1"), json::parse("[[42]]"));
}

// A batch whose new version cannot be stored is taken back out of the
// engine. Another writer of the workbook waits meanwhile, so the undo takes
// back this batch and never the other writer's.
TEST_F(McpWorkbookAdapterTest, AFailedStoreRollsBackOnlyItsOwnBatch) {
  const std::string id = create();
  EditOperationJournal journal;
  EditApplication front_end{*host_, *sessions_, journal, nullptr, 5000ms};

  files_.arm();
  auto mcp = std::async(std::launch::async, [&] {
    return apply(id, 1, json::parse(R"j([{"type":"cell.set","range":"A1","value":"from the AI"}])j"));
  });
  files_.wait_until_held();
  auto user = std::async(std::launch::async, [&] {
    return apply_workbook_edits(front_end,
                                BriskoSheetsEditsApplyInput{id, "user-1", 1, std::nullopt,
                                                            {json{{"type", "cell.set"}, {"range", "B1"}, {"value", "from the user"}}}});
  });
  while (host_->coordinator().queued_requests(id) == 0) std::this_thread::sleep_for(1ms);
  files_.fail_held_read();

  auto failed = mcp.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code, StableErrorCode::SnapshotSaveFailed);
  EXPECT_TRUE(failed.error().data_affected);
  auto edited = user.get();
  ASSERT_TRUE(edited.ok()) << edited.error().message;
  // The failed batch's version was never published: the user's batch,
  // based on the version before it, takes its number.
  EXPECT_EQ(edited->workbook_version, 2);
  EXPECT_EQ(values(id, "A1:B1"), json::parse(R"j([[null,"from the user"]])j"));
  EXPECT_EQ(host_->stored_workbook_version(id), 1);
  // The failed batch's staged file is gone with it.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(workbook_folder(root_.path(), id))) {
    files.push_back(entry.path().filename().string());
  }
  EXPECT_FALSE(files.empty());
  EXPECT_TRUE(std::none_of(files.begin(), files.end(), [](const std::string& name) { return name.starts_with("."); }))
      << ::testing::PrintToString(files);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host

namespace ombrix::spreadsheet_host {
namespace {

// An AI client names in its batch the version the listing or the open
// showed it. A front-end edit raises the version without storing a file, so
// the registry's version alone would be one behind; both listings (read
// from the database, and kept rows answered without it) and the open show
// the version a read shows, and a batch naming it lands.
TEST_F(McpWorkbookAdapterTest, ListingAndOpenShowTheVersionAfterFrontEndEdits) {
  const std::string id = create();
  const std::string other = create("Untouched");
  EditOperationJournal journal;
  EditApplication front_end{*host_, *sessions_, journal, nullptr, 5000ms};
  const auto version_of = [&](const std::vector<McpWorkbookEntry>& entries, const std::string& wanted) {
    for (const auto& entry : entries)
      if (entry.workbook_id == wanted) return entry.workbook_version;
    return std::int64_t{-1};
  };
  std::int64_t version = 1;
  for (int edit = 1; edit <= 2; ++edit) {
    auto edited = apply_workbook_edits(
        front_end, BriskoSheetsEditsApplyInput{id, "user-" + std::to_string(edit), version, std::nullopt,
                                               {json{{"type", "cell.set"}, {"range", "A1"}, {"value", edit}}}});
    ASSERT_TRUE(edited.ok()) << edited.error().message;
    version = edited->workbook_version;
    auto listed = adapter_.list();
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(version_of(*listed, id), version);
    EXPECT_EQ(version_of(*listed, other), 1);
    auto kept = adapter_.list_without_blocking();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(version_of(*kept, id), version);
    auto opened = adapter_.open(id);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened->workbook.workbook_version, version);
    EXPECT_EQ(opened->content_version, version);
    auto read_back = read(id, "A1");
    ASSERT_TRUE(read_back.ok()) << read_back.error().message;
    EXPECT_EQ(read_back->at("workbookVersion"), version);
  }
  EXPECT_EQ(host_->stored_workbook_version(id), 1);

  auto listed = adapter_.list();
  ASSERT_TRUE(listed.ok());
  auto landed = apply(id, version_of(*listed, id), json::parse(R"j([{"type":"cell.set","range":"B1","value":"ai"}])j"));
  ASSERT_TRUE(landed.ok()) << landed.error().message;
  EXPECT_EQ(landed->workbook_version, version + 1);
  EXPECT_EQ(version_of(adapter_.list().value(), id), version + 1);
  EXPECT_EQ(values(id, "A1:B1"), json::parse(R"j([[2,"ai"]])j"));
}

// The user stops AI writes while a batch still waits for the lease: the
// batch is withdrawn, says so without inviting a retry, and never reaches
// the engine.
TEST_F(McpWorkbookAdapterTest, AWriteStoppedWhileWaitingIsWithdrawnUntouched) {
  const std::string id = create();
  EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));  // the session is open before the lease is taken
  auto held = host_->coordinator().acquire_write_lease(WriteRequest{id, "user-op", std::nullopt, 1, false}, 1000ms);
  ASSERT_TRUE(held.ok());
  auto waiting = std::async(std::launch::async, [&] {
    return apply(id, 1, json::parse(R"j([{"type":"cell.set","range":"A1","value":"late"}])j"));
  });
  while (host_->coordinator().queued_requests(id) == 0) std::this_thread::sleep_for(1ms);
  auto stopped = host_->ai_write_stop(BriskoSheetsAiWriteStopInput{id, true});
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  auto withdrawn = waiting.get();
  ASSERT_FALSE(withdrawn.ok());
  EXPECT_EQ(withdrawn.error().error_code, StableErrorCode::OperationCancelled);
  EXPECT_EQ(withdrawn.error().message, "该写入操作已被用户停止，尚未开始执行");
  EXPECT_TRUE(withdrawn.error().next_step.starts_with("请勿自动重试"));
  ASSERT_TRUE(host_->coordinator().release_write_lease(held->lease_id).ok());
  EXPECT_EQ(host_->stored_workbook_version(id), 1);
  EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));
}

// A batch waiting for the lease while the write before it closes the
// session it took goes on only with the session open now, never with the
// closed one (the engine would not know it, and the batch would be refused
// as the engine being unavailable); once its window for going again is
// over it is refused as the workbook being written, and nothing is stored.
TEST_F(McpWorkbookAdapterTest, ABatchWhoseSessionWasClosedWhileItWaitedTakesTheOpenOneOrIsRefusedAsBusy) {
  struct Case {
    const char* name;
    std::int64_t waited_ms;
    bool applied;
  };
  const Case cases[] = {{"within the window", 10, true}, {"past the window", 10'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = create(c.name);
    ManualClock clock{2'000'000};
    auto sessions = std::make_shared<EngineSessions>(engine_, *host_, posix_file_system(), clock);
    SheetsWorkbookAdapter adapter{host_, sessions, SheetsWorkbookAdapterOptions{.lease_wait = 5000ms, .clock = &clock_}};
    const auto taken = sessions->acquire_engine_session(id);
    ASSERT_TRUE(taken.ok() && taken->has_value());
    auto held = host_->coordinator().acquire_write_lease(WriteRequest{id, "user-op", std::nullopt, 1, false}, 1000ms);
    ASSERT_TRUE(held.ok());
    auto waiting = std::async(std::launch::async, [&] {
      McpApplyRequest request{"r", "mcp-r", id,
                              read_apply_op_list(json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", "after"}}})).value(),
                              std::nullopt, 1};
      auto batch = check_mcp_apply_request(request);
      return adapter.apply_operations(batch.value(), ApplyGates{true, true});
    });
    while (host_->coordinator().queued_requests(id) == 0) std::this_thread::sleep_for(1ms);
    sessions->close_workbook_session(id);
    clock.advance(c.waited_ms);
    ASSERT_TRUE(host_->coordinator().release_write_lease(held->lease_id).ok());

    auto outcome = waiting.get();
    if (c.applied) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(outcome->workbook_version, 2);
      EXPECT_EQ(values(id, "A1"), json::parse(R"j([["after"]])j"));
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().error_code, StableErrorCode::WorkbookBusy) << outcome.error().message;
      EXPECT_EQ(outcome.error().message, "工作簿正在被其他操作写入");
      EXPECT_EQ(host_->stored_workbook_version(id), 1);
      EXPECT_EQ(values(id, "A1"), json::parse("[[null]]"));
    }
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
