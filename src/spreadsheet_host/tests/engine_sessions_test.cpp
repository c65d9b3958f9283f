/*
 * Exercises how workbook sessions on the engine are opened, shared, closed and let go.
 * EngineSessions finds a workbook's file through the host, opens it over the supervisor's engine
 * process, and keeps the entry in a registry where it counts for one process generation; undo
 * flags are kept beside it by session id. Some tests run the engine program at
 * OMBRIX_SIDECAR_PATH, others a shell script that gives a fixed answer, and the registry tests
 * need no engine. The last group fills the engine beyond its session limit to see which sessions
 * give way.
 */
#include "spreadsheet_host/engine_sessions.h"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/event_log.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/edit_application.h"
#include "spreadsheet_host/edit_journal.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests depend on these values: A1 holds a text, B1 holds 42, and B2 holds a formula with its
// stored result 84. A1 is an inline string, so the package needs no shared string table for it.
constexpr std::string_view kSheetWithCells =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:B2"/><sheetData>)"
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称</t></is></c><c r="B1"><v>42</v></c></row>)"
    R"(<row r="2"><c r="B2"><f>B1*2</f><v>84</v></c></row>)"
    R"(</sheetData></worksheet>)";

// The blank package with a few cells in its sheet.
std::string workbook_with_cells() {
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  // The entries are copied in their old order under their old names, and the sheet's data alone is
  // replaced, so the other parts of the package still fit together.
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& name = reader.entries()[i].name;
    const std::string data =
        name == "xl/worksheets/sheet1.xml" ? std::string(kSheetWithCells) : reader.read_entry(i, 1 << 20).value();
    EXPECT_TRUE(writer.add_entry(name, data).ok());
  }
  return writer.finish().value();
}

// Checks the full wording given to the user, and also that a refusal reports no affected data and
// carries no request id.
void expect_refusal(const ErrorEnvelope& envelope, StableErrorCode code, std::string_view message,
                    std::string_view next_step) {
  EXPECT_EQ(envelope.error_code, code) << envelope.message;
  EXPECT_EQ(envelope.message, message);
  EXPECT_EQ(envelope.next_step, next_step);
  EXPECT_FALSE(envelope.data_affected);
  EXPECT_FALSE(envelope.request_id);
}

constexpr std::string_view kNotReady = "表格引擎不可用";
constexpr std::string_view kNotReadyNext = "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve";

class EngineSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database and the data root share one temporary folder, so what one test stores is not
    // seen by the next.
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
  }

  EngineSupervisorOptions options_for(fs::path executable) {
    EngineSupervisorOptions options;
    options.executable = std::move(executable);
    return options;
  }

  // A stand-in engine answering every request with `result` (a JSON text)
  // and logging each request line.
  fs::path answering_engine(std::string_view result) {
    // The script copies the request id out of the line it read, so its answer matches the waiting
    // request. It logs the line before answering, so a test that has its answer will find the
    // request in the log. The result text stands in single quotes in the script and therefore must
    // not contain one.
    const auto path = root_.path() / "engine.sh";
    std::ofstream out(path);
    out << "#!/bin/sh\nwhile IFS= read -r line; do printf '%s\\n' \"$line\" >> '" << input_log().string() << "'\n"
        << R"sh(id=$(printf '%s' "$line" | sed -n 's/.*"requestId":"\([^"]*\)".*/\1/p'))sh" << "\n"
        << "printf '{\"version\":1,\"requestId\":\"%s\",\"ok\":true,\"result\":%s}\\n' \"$id\" '" << result
        << "'\ndone\n";
    // Closing writes out what is still buffered; the script has to be complete before a process is
    // started on it.
    out.close();
    ::chmod(path.c_str(), 0700);
    return path;
  }
  fs::path input_log() const { return root_.path() / "input.log"; }
  // If no request was logged the file may not exist, and the result is then an empty text.
  std::string logged_input() const {
    std::ifstream in(input_log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Declared before the host, so that the host, which was given paths in this folder, is destroyed
  // first.
  test::TempRoot root_;
  SheetsHost host_;
};

TEST_F(EngineSessionsTest, ABlankWorkbookOpensOnItsTemplateOnceAndIsReused) {
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  auto first = sessions.ensure_engine_session("wb-new");
  ASSERT_TRUE(first.ok()) << first.error().message;
  const auto template_path = locate_blank_template(host_, "wb-new").value();
  EXPECT_EQ(first.value().path, template_path.string());
  EXPECT_TRUE(fs::is_regular_file(template_path));
  // The first process has generation 1. A supervisor that has not started one reports 0, which
  // other tests use to show that nothing was sent.
  EXPECT_EQ(first.value().generation, 1u);
  ASSERT_EQ(first.value().sheets.size(), 1u);
  EXPECT_EQ(sessions.registry().flags_of_session(first.value().session_id), (UndoRedoFlags{false, false}));

  auto again = sessions.ensure_engine_session("wb-new");
  ASSERT_TRUE(again.ok());
  // An equal entry means that the second call found the registered session and did not open
  // another.
  EXPECT_EQ(again.value(), first.value());

  // A reader never opens a blank template for a workbook without a file.
  auto reader = sessions.acquire_engine_session("wb-other");
  // Having no session is not an error here: the result is ok and holds an empty optional, so a
  // caller has to test both before using an entry.
  ASSERT_TRUE(reader.ok());
  EXPECT_FALSE(reader.value().has_value());
  EXPECT_FALSE(fs::exists(locate_blank_template(host_, "wb-other").value()));
}

TEST_F(EngineSessionsTest, TheAuthoritativeFileIsOpenedAndReadByRange) {
  ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_with_cells(), "create").value(), 1);
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  auto session = sessions.acquire_engine_session("wb1");
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(session.value().has_value());
  const auto& entry = *session.value();
  EXPECT_EQ(entry.path, host_.load_authoritative_xlsx("wb1").value()->path.string());

  // Rows and columns count from zero and the end is included, so 0,0 to 1,1 covers A1:B2.
  auto read = sessions.engine_read_range(entry, entry.sheets.at(0).id,
                                         {{"startRow", 0}, {"startColumn", 0}, {"endRow", 1}, {"endColumn", 1}});
  ASSERT_TRUE(read.ok()) << read.error().message;
  std::map<std::pair<std::uint32_t, std::uint32_t>, EngineReadCell> cells;
  // Keyed by position so that the checks do not depend on the order in which the engine lists the
  // cells; at() throws if one is missing.
  for (const auto& cell : read.value().cells) cells[{cell.row, cell.column}] = cell;
  EXPECT_EQ(cells.at({0, 0}).formatted, "名称");
  EXPECT_EQ(cells.at({0, 1}).formatted, "42");
  // The sheet stores the formula as B1*2, and the engine gives it back with a leading equals sign.
  EXPECT_EQ(cells.at({1, 1}).formula, "=B1*2");

  // A closed session is stale to the engine: the refusal drops it here too.
  sessions.engine_close_session(entry.session_id);
  auto stale = sessions.engine_read_range(entry, entry.sheets.at(0).id, {{"startRow", 0}});
  ASSERT_FALSE(stale.ok());
  // The code differs from the WorkbookSessionNotReady that an engine answer of session_stale leads
  // to in a later test.
  EXPECT_EQ(stale.error().error_code, StableErrorCode::RuntimeNotReady);
}

TEST_F(EngineSessionsTest, AnEngineRestartMakesTheNextCallerOpenTheWorkbookAgain) {
  ASSERT_TRUE(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_with_cells(), "create").ok());
  // The supervisor keeps a pointer to this clock, so the clock is declared first and outlives it.
  // Moving it by hand lets a second pass after the tear-down without waiting.
  ManualClock clock{1'000'000};
  auto options = options_for(OMBRIX_SIDECAR_PATH);
  options.clock = &clock;
  EngineSupervisor engine(std::move(options));
  EngineSessions sessions(engine, host_);
  const auto first = sessions.ensure_engine_session("wb1").value();
  engine.tear_down();
  clock.advance(1'000);
  // Until a new process starts, the entry still counts; the request that
  // starts one fails, since the new engine never held that session.
  ASSERT_EQ(sessions.ensure_engine_session("wb1").value(), first);
  // This request does two things: it starts the new process, which raises the generation by one,
  // and its failure removes the entry of the old process. The next ensure_engine_session therefore
  // has to open the workbook again.
  EXPECT_FALSE(sessions.engine_read_range(first, first.sheets.at(0).id, {{"startRow", 0}}).ok());
  EXPECT_EQ(engine.generation(), first.generation + 1);
  EXPECT_FALSE(sessions.registry().contains("wb1", engine.generation()));

  auto second = sessions.ensure_engine_session("wb1");
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second.value().generation, first.generation + 1);
  EXPECT_TRUE(sessions.registry().contains("wb1", engine.generation()));
  EXPECT_TRUE(sessions.engine_read_range(second.value(), second.value().sheets.at(0).id,
                                         {{"startRow", 0}, {"startColumn", 0}, {"endRow", 0}, {"endColumn", 0}})
                  .ok());
}

TEST_F(EngineSessionsTest, ConcurrentFirstCallersShareOneOpen) {
  ASSERT_TRUE(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_with_cells(), "create").ok());
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  // Futures from std::async wait for their thread when destroyed. As they are declared after
  // sessions and engine, a failed assertion that leaves the test early still waits for the callers
  // before those two go away.
  std::vector<std::future<Result<EngineSessionEntry, ErrorEnvelope>>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return sessions.ensure_engine_session("wb1"); }));
  // A set keeps one copy of equal ids, so a size of 1 below means that all four callers were given
  // the same session.
  std::set<std::string> ids;
  for (auto& caller : callers) {
    auto entry = caller.get();
    ASSERT_TRUE(entry.ok()) << entry.error().message;
    ids.insert(entry.value().session_id);
  }
  EXPECT_EQ(ids.size(), 1u);
}

// Under steady writes a reader can find the session it took closed by a
// write several times in a row, the more so on a loaded machine; each time
// the engine is up and merely answers for the session open now. Here the
// read itself closes its session, as a write storing its version does, a
// given number of times while the clock moves on by a given step.
TEST_F(EngineSessionsTest, AReadWhoseSessionWritesKeepClosingGoesAgainUntilItsWindowEnds) {
  ASSERT_TRUE(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_with_cells(), "create").ok());
  struct Case {
    const char* name;
    int closings;
    std::int64_t step_ms;
    bool answers;  // false: refused as the workbook being written
  };
  // The clock moves only inside the read, so the time used is closings times step: 7 × 10 is 70 ms
  // and 4 × 2,400 is 9,600 ms, both inside the window, while 4 × 2,500 reaches 10,000 ms and ends
  // it. The 1,000 closings of the last case are far more than will be used, so that read cannot
  // succeed by running out of them.
  const Case cases[] = {
      {"more closings than a handful of attempts, quickly", 7, 10, true},
      {"closings until just before the window ends", 4, 2'400, true},
      {"closings past the window", 1'000, 2'500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock, engine and session store for each case, so that no time or session is carried
    // over. The clock goes to the sessions, which measure the window, and not to the supervisor.
    ManualClock clock{5'000'000};
    EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
    EngineSessions sessions(engine, host_, posix_file_system(), clock);
    int attempts = 0;
    std::set<std::string> used;
    auto read = sessions.read_on_current_session(
        "wb1", [&](const std::optional<EngineSessionEntry>& session) -> Result<EngineReadResult, ErrorEnvelope> {
          ++attempts;
          if (!session) return make_err(engine_failure_envelope("no session"));
          used.insert(session->session_id);
          // The session is closed before the read below uses it, so that read fails on a session
          // which is no longer the current one, and this is what makes it go again. After the last
          // closing the session stays open and the read succeeds.
          if (attempts <= c.closings) {
            clock.advance(c.step_ms);
            sessions.close_workbook_session("wb1");
          }
          return sessions.engine_read_range(*session, session->sheets.at(0).id,
                                            {{"startRow", 0}, {"startColumn", 0}, {"endRow", 0}, {"endColumn", 0}});
        });
    if (c.answers) {
      ASSERT_TRUE(read.ok()) << read.error().message;
      EXPECT_EQ(attempts, c.closings + 1);
      EXPECT_EQ(used.size(), static_cast<std::size_t>(attempts));  // a new session every time
      ASSERT_EQ(read->cells.size(), 1u);
      EXPECT_EQ(read->cells.front().formatted, "名称");
    } else {
      ASSERT_FALSE(read.ok());
      // The caller is told that the workbook is busy, not that the engine failed, since the engine
      // was answering all along.
      expect_refusal(read.error(), StableErrorCode::WorkbookBusy, "工作簿正在被其他操作写入", "请稍后重试");
      EXPECT_EQ(attempts, 4);  // the fourth closing is 10 s after the first attempt
    }
  }

  // A read failing for another reason while its session stays open is
  // answered as it failed, at once.
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  int attempts = 0;
  auto read = sessions.read_on_current_session(
      "wb1", [&](const std::optional<EngineSessionEntry>& session) -> Result<EngineReadResult, ErrorEnvelope> {
        ++attempts;
        // The unknown sheet makes the read fail without touching the session, which separates this
        // case from a session closed by a write.
        return sessions.engine_read_range(*session, "no-such-sheet", {{"startRow", 0}});
      });
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().error_code, StableErrorCode::WorkbookBusy);
  EXPECT_EQ(attempts, 1);
}

TEST_F(EngineSessionsTest, UnusableWorkbookIdsAndFiles) {
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  // The id is also used to locate a workbook's draft folder and blank template, so path
  // separators, a drive prefix and dot names are turned away just like blank ids, and with the
  // same refusal.
  for (const std::string_view id : {"", " \t", "a/b", "a\\b", "c:", "..", "."}) {
    auto refused = sessions.ensure_engine_session(id);
    ASSERT_FALSE(refused.ok()) << id;
    expect_refusal(refused.error(), StableErrorCode::InvalidArgument, "缺少 workbookId", "请选择有效的工作簿");
  }
  EXPECT_EQ(engine.generation(), 0u);  // nothing reached the engine

  // A recorded file that fails its check is never replaced by a blank one,
  // nor is the workbook's recovery draft looked at.
  ASSERT_TRUE(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_with_cells(), "create").ok());
  const auto path = host_.load_authoritative_xlsx("wb1").value()->path;
  // Adding bytes leaves the file in place but different from what was recorded, so the check fails
  // although the file exists.
  std::ofstream(path, std::ios::binary | std::ios::app) << "tampered";
  // If the draft were considered first, the refusal would speak of an undisposed draft, as in the
  // next test, instead of the failed version.
  ASSERT_TRUE(write_recovery_draft(posix_file_system(), root_.path(), "wb1", blank_workbook_package(), 1, 1000).ok());
  for (const bool allow_blank : {true, false}) {
    // The two calls return different result types, so the error is taken from each before the
    // conditional joins them.
    const auto refused = allow_blank ? sessions.ensure_engine_session("wb1").error()
                                     : sessions.acquire_engine_session("wb1").error();
    expect_refusal(refused, StableErrorCode::WorkbookSessionNotReady,
                   "工作簿的权威版本缺失或校验失败，无法建立编辑会话", "请重新导入该 XLSX 文件以重建权威版本后重试");
  }
}

TEST_F(EngineSessionsTest, ADraftWithoutAFileRefusesBothFormsUntilItIsDisposedOf) {
  EngineSupervisor engine(options_for(OMBRIX_SIDECAR_PATH));
  EngineSessions sessions(engine, host_);
  // A verified draft and a package whose metadata is missing count alike.
  ASSERT_TRUE(
      write_recovery_draft(posix_file_system(), root_.path(), "wb-draft", blank_workbook_package(), {}, 1000).ok());
  // This folder gets the package alone and no metadata, so no check of the draft can succeed, yet
  // it still has to block the workbook.
  fs::create_directories(draft_folder(root_.path(), "wb-bare"));
  std::ofstream(draft_folder(root_.path(), "wb-bare") / "recovery.xlsx", std::ios::binary) << blank_workbook_package();

  for (const std::string_view id : {"wb-draft", "wb-bare"}) {
    for (const bool allow_blank : {true, false}) {
      const auto refused = allow_blank ? sessions.ensure_engine_session(id).error()
                                       : sessions.acquire_engine_session(id).error();
      expect_refusal(refused, StableErrorCode::WorkbookSessionNotReady,
                     "工作簿存在未处置的恢复草稿，且没有可用的权威版本",
                     "请先还原恢复草稿（ombrix invoke brisko_sheets_save '{\"input\":{\"workbookId\":\"" +
                         std::string(id) +
                         "\",\"operationId\":\"restore-draft\",\"expectedWorkbookVersion\":0,\"phase\":"
                         "\"recovery_restore\"}}'），或把其中的 recovery_restore 换成 recovery_discard 丢弃草稿，然后重试");
    }
    // A template left behind here would show that a blank workbook had been prepared beside the
    // draft.
    EXPECT_FALSE(fs::exists(locate_blank_template(host_, id).value())) << id;
    // The load lease was given back.
    auto lease = host_.coordinator().acquire_write_lease(WriteRequest{std::string(id), "probe", {}, 0, false}, 0ms);
    // The probe waits 0 ms, so a lease still held by one of the refused calls would show up at
    // once as a failure.
    ASSERT_TRUE(lease.ok()) << id;
    // The probe's own lease must go back too, because wb-draft is opened further down.
    ASSERT_TRUE(host_.coordinator().release_write_lease(lease->lease_id).ok());
  }
  EXPECT_EQ(engine.generation(), 0u);  // nothing reached the engine

  // Once the draft is discarded, the workbook opens on its blank template.
  ASSERT_TRUE(discard_recovery_draft(root_.path(), "wb-draft").ok());
  auto opened = sessions.ensure_engine_session("wb-draft");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.value().path, locate_blank_template(host_, "wb-draft").value().string());
}

TEST_F(EngineSessionsTest, OpenAnswersThatCannotBeUsed) {
  struct Case {
    std::string name;
    std::string result;
    StableErrorCode code;
    std::string_view message;
    // Whether the engine must be told to close s-1. An answer that is unusable but names a session
    // has left that session open in the engine; without a usable text id there is nothing to
    // close.
    bool closes;
  };
  const Case cases[] = {
      {"no canRedo", R"({"sessionId":"s-1","revision":0,"sheets":[{"id":"a","name":"A","index":0}],"canUndo":false})",
       StableErrorCode::RuntimeNotReady, kNotReady, true},
      {"not an object", R"("s-1")", StableErrorCode::RuntimeNotReady, kNotReady, false},
      {"numeric session id", R"({"sessionId":7})", StableErrorCode::RuntimeNotReady, kNotReady, false},
      {"no sheets", R"({"sessionId":"s-1","revision":0,"sheets":[],"canUndo":false,"canRedo":false})",
       StableErrorCode::InvalidArgument, "工作簿没有可编辑的工作表", true},
      {"blank session id",
       R"({"sessionId":"  ","revision":0,"sheets":[{"id":"a","name":"A","index":0}],"canUndo":false,"canRedo":false})",
       StableErrorCode::InvalidArgument, "工作簿没有可编辑的工作表", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write to the same log, so a close request from an earlier case would otherwise be
    // found again.
    fs::remove(input_log());
    EngineSupervisor engine(options_for(answering_engine(c.result)));
    EngineSessions sessions(engine, host_);
    // The workbook file does not exist, which does not matter because the script answers without
    // opening it.
    auto refused = sessions.open_and_register_engine_session("wb1", root_.path() / "x.xlsx");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    const auto input = logged_input();
    // The two keys stand side by side because sessionId is the first parameter after the fixed
    // keys, so one search text proves both the command and its target.
    EXPECT_EQ(input.find(R"("command":"engine_close","sessionId":"s-1")") != std::string::npos, c.closes) << input;
    EXPECT_FALSE(sessions.registry().take("wb1").has_value());
    EXPECT_FALSE(sessions.registry().flags_of_session("s-1").has_value());
  }
}

TEST_F(EngineSessionsTest, FailedRequestsBecomeRefusalsAndStaleSessionsAreForgotten) {
  // Writes an engine that refuses whatever it is asked with the given code, again repeating the
  // request's id so that the answer is accepted.
  const auto engine_failing_with = [&](std::string_view code) {
    const auto path = root_.path() / "failing.sh";
    std::ofstream out(path);
    out << "#!/bin/sh\nwhile IFS= read -r line; do "
        << R"sh(id=$(printf '%s' "$line" | sed -n 's/.*"requestId":"\([^"]*\)".*/\1/p'); )sh"
        << "printf '{\"version\":1,\"requestId\":\"%s\",\"ok\":false,\"error\":{\"code\":\"" << code
        << "\",\"message\":\"m\"}}\\n' \"$id\"; done\n";
    out.close();
    ::chmod(path.c_str(), 0700);
    return path;
  };
  struct Case {
    std::string code;
    StableErrorCode expected;
    std::string_view message;
    bool forgotten;
  };
  const Case cases[] = {
      {"invalid_request", StableErrorCode::InvalidArgument, "表格引擎拒绝了读取请求", false},
      {"session_stale", StableErrorCode::WorkbookSessionNotReady, "工作簿会话已失效（权威文件已在磁盘上变更）", true},
      {"range_invalid", StableErrorCode::RuntimeNotReady, kNotReady, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EngineSupervisor engine(options_for(engine_failing_with(c.code)));
    EngineSessions sessions(engine, host_);
    // The entry carries generation 1, the generation of the first process this supervisor starts,
    // so the lookups below still count it after the request.
    const EngineSessionEntry entry{"s-1", "/x.xlsx", {}, 1, 0};
    sessions.registry().insert("wb1", entry);
    // Two workbooks hold the same session id to show that forgetting goes by session: a stale
    // answer removes both entries and the flags, while the other codes leave all three in place.
    sessions.registry().insert("wb2", entry);
    sessions.registry().remember_flags("s-1", {true, false});
    auto refused = sessions.engine_read_range(entry, "a", nlohmann::json::object());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code, c.expected);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(sessions.registry().contains("wb1", 1), !c.forgotten);
    EXPECT_EQ(sessions.registry().contains("wb2", 1), !c.forgotten);
    EXPECT_EQ(sessions.registry().flags_of_session("s-1").has_value(), !c.forgotten);

    auto opened = sessions.engine_open_session(root_.path() / "x.xlsx");
    ASSERT_FALSE(opened.ok());
    // Opening has its own wording for a rejected request. A session_stale answer gets the general
    // text here, since no session existed yet that could have gone stale.
    EXPECT_EQ(opened.error().message,
              c.code == "invalid_request" ? std::string_view("表格引擎拒绝了打开工作簿的请求") : kNotReady);
  }
}

TEST_F(EngineSessionsTest, HistoryRefreshesTheFlagsAndUndoOnlyWhenTheJournalWasPushed) {
  EngineSupervisor engine(options_for(answering_engine(R"({"revision":3,"canUndo":false,"canRedo":true})")));
  EngineSessions sessions(engine, host_);
  const EngineSessionEntry entry{"s-1", "/x.xlsx", {}, 1, 0};
  sessions.registry().remember_flags("s-1", {true, false});

  // An unknown push and a push that did not happen are treated alike: the call succeeds with an
  // empty result, because undoing then would take back some other edit.
  for (const std::optional<bool> pushed : {std::optional<bool>{}, std::optional<bool>{false}})
    EXPECT_FALSE(sessions.undo_if_journal_pushed(entry, pushed).value().has_value());
  EXPECT_EQ(engine.generation(), 0u);  // nothing was sent

  auto undone = sessions.undo_if_journal_pushed(entry, true);
  ASSERT_TRUE(undone.ok());
  ASSERT_TRUE(undone.value().has_value());
  EXPECT_EQ(undone.value()->revision, 3u);
  // The flags start as undo without redo and are replaced by those in the answer, so the registry
  // follows the engine after each history step.
  EXPECT_EQ(sessions.registry().flags_of_session("s-1"), (UndoRedoFlags{false, true}));
  EXPECT_NE(logged_input().find(R"("command":"engine_history","action":"undo","sessionId":"s-1")"),
            std::string::npos);
}

TEST_F(EngineSessionsTest, ShutDownLogsHowManySessionsItReleasedAndNothingWhenThereWereNone) {
  EngineSupervisor engine(options_for(answering_engine("{}")));
  EngineSessions sessions(engine, host_);
  // These entries are made up and use generation 0, which is the supervisor's generation as long
  // as no process has been started.
  sessions.registry().insert("wb1", {"s-1", "/a.xlsx", {}, 0, 0});
  sessions.registry().insert("wb2", {"s-2", "/b.xlsx", {}, 0, 0});
  std::vector<InternalEvent> events;
  const EventSink previous = set_event_sink([&](const InternalEvent& event) { events.push_back(event); });
  sessions.shut_down();
  // Noted between the two calls, so that the event can be placed with the first one and the final
  // count shows that the second added none.
  const std::size_t after_first = events.size();
  sessions.shut_down();
  // The previous sink goes back before the first assertion, because an early return would
  // otherwise leave a sink that refers to the local events list.
  set_event_sink(previous);
  ASSERT_EQ(after_first, 1u);
  EXPECT_EQ(events[0].message, "engine sessions released during drain");
  EXPECT_EQ(events[0].level, EventLevel::Info);
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "released");
  EXPECT_EQ(events[0].fields[0].value, "2");
  EXPECT_EQ(events.size(), 1u);  // the second, empty release logs nothing
  // Asked with the generation the entries were stored under, so the answer means that they are
  // gone and not just outdated.
  EXPECT_FALSE(sessions.registry().contains("wb1", 0));
}

TEST(EngineSessionRegistryTest, EntriesCountOnlyForTheirGenerationAndTakingDropsTheFlags) {
  EngineSessionRegistry registry;
  registry.insert("wb1", {"s-1", "/a.xlsx", {}, 1, 0});
  registry.remember_flags("s-1", {true, true});
  EXPECT_TRUE(registry.contains("wb1", 1));
  // Looking up with another generation hides the entry without removing it, which is why take can
  // still hand it over below.
  EXPECT_FALSE(registry.contains("wb1", 2));
  EXPECT_EQ(registry.flags_of_workbook("wb1", 1), (UndoRedoFlags{true, true}));
  EXPECT_FALSE(registry.flags_of_workbook("wb1", 2).has_value());

  // An entry of an older process is still taken.
  auto taken = registry.take("wb1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->session_id, "s-1");
  // Taking an entry also drops the flags of its session, so they cannot be read for a session that
  // has been handed over to be closed.
  EXPECT_FALSE(registry.flags_of_session("s-1").has_value());
  EXPECT_FALSE(registry.take("wb1").has_value());
}

TEST(EngineSessionRegistryTest, BlankSessionIdsStoreNoFlagsAndClearingCountsEntriesButKeepsFlags) {
  EngineSessionRegistry registry;
  EXPECT_EQ(registry.clear(), 0u);
  // Blank ids are ignored on storing, so answers without a proper session id cannot come to share
  // one set of flags.
  for (const std::string_view blank : {"", "   ", "\t"}) registry.remember_flags(blank, {true, true});
  EXPECT_FALSE(registry.flags_of_session("").has_value());
  EXPECT_FALSE(registry.flags_of_session("   ").has_value());
  // A padded id is kept as given.
  registry.remember_flags(" s-1 ", {true, false});
  EXPECT_EQ(registry.flags_of_session(" s-1 "), (UndoRedoFlags{true, false}));
  EXPECT_FALSE(registry.flags_of_session("s-1").has_value());

  registry.insert("wb1", {"s-1", "/a.xlsx", {}, 1, 0});
  registry.insert("wb2", {"s-2", "/b.xlsx", {}, 1, 0});
  registry.remember_flags("s-2", {false, true});
  EXPECT_EQ(registry.clear(), 2u);
  EXPECT_FALSE(registry.contains("wb1", 1));
  // Clearing removes the entries and returns how many there were, but the flags are kept by
  // session id and stay, unlike after take.
  EXPECT_EQ(registry.flags_of_session("s-2"), (UndoRedoFlags{false, true}));
}

// ---- the engine's session limit ---------------------------------------------

// As many sessions as the engine program holds at once.
constexpr int kEngineSessionLimit = 64;

// Stored workbooks "wb-0", "wb-1", … on the real engine, read and edited as
// the sheet editor does.
class EngineSessionLimitTest : public EngineSessionsTest {
 protected:
  static std::string id_of(int n) { return "wb-" + std::to_string(n); }
  void create_workbooks(int count) {
    // Built once and stored under each id, since the workbooks need to differ in id and name but
    // not in content.
    const std::string package = workbook_with_cells();
    for (int n = 0; n < count; ++n) {
      // A failed assertion here leaves this helper but not the test that called it.
      ASSERT_EQ(host_.create_workbook_from_xlsx(id_of(n), "册 " + std::to_string(n), "xlsx-" + id_of(n), package,
                                                "create")
                    .value(),
                1);
      host_.record_created_version(id_of(n), 1);
    }
  }
  // B1 of the workbook's first sheet as its session holds it.
  Result<std::string, ErrorEnvelope> read_b1(int n) {
    // Reading through read_on_current_session opens the workbook again if its session was let go,
    // so a successful read does not show that a session was still open; session_of does.
    return sessions_.read_on_current_session(
        id_of(n), [&](const std::optional<EngineSessionEntry>& session) -> Result<std::string, ErrorEnvelope> {
          if (!session) return make_err(engine_session_not_ready_envelope());
          auto read = sessions_.engine_read_range(*session, session->sheets.at(0).id,
                                                  {{"startRow", 0}, {"startColumn", 1}, {"endRow", 0}, {"endColumn", 1}});
          if (!read) return make_err(std::move(read).error());
          for (const auto& cell : read->cells)
            if (cell.row == 0 && cell.column == 1) return cell.formatted;
          // Reached when the engine lists no cell at B1; an empty text then fails the comparison
          // in the test.
          return std::string();
        });
  }
  Result<EditsApplyResult, ErrorEnvelope> edit_b1(int n, int value) {
    // The operation id is derived from the workbook, so a second call for the same workbook would
    // repeat it. The tests edit a given workbook once.
    return apply_workbook_edits(app_, BriskoSheetsEditsApplyInput{
                                          id_of(n), "op-" + id_of(n), 1, std::nullopt,
                                          {{{"type", "cell.set"}, {"range", "B1"}, {"value", value}}}});
  }
  std::optional<EngineSessionEntry> session_of(int n) {
    // Looks in the registry without opening anything, so an empty result means that the workbook
    // has no session in the current process.
    return sessions_.registry().get(id_of(n), engine_.generation());
  }

  // Each member is given references to ones declared above it, so this order has to stay: the
  // application goes first on destruction and the engine last, with the host of the base class
  // outliving them all.
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
  EditOperationJournal journal_;
  EditApplication app_{host_, sessions_, journal_, {}, 5000ms};
};

TEST_F(EngineSessionLimitTest, MoreWorkbooksThanTheEngineHoldsAreReadOneAfterAnotherAndAgain) {
  // 64 + 8 = 72 workbooks, so at least eight have no session by the end of the first pass and must
  // be opened again in the second.
  constexpr int kWorkbooks = kEngineSessionLimit + 8;
  create_workbooks(kWorkbooks);
  // Forwards and back: the second pass opens again what the first let go.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kWorkbooks; ++i) {
      // The second pass maps 0 to 71 and 71 to 0, so it starts with the workbook read last.
      const int n = pass == 0 ? i : kWorkbooks - 1 - i;
      auto b1 = read_b1(n);
      ASSERT_TRUE(b1.ok()) << "pass " << pass << ", workbook " << n << ": " << b1.error().message << " / "
                           << b1.error().next_step;
      EXPECT_EQ(b1.value(), "42");
    }
  }
}

TEST_F(EngineSessionLimitTest, SessionsWithUnsavedEditsStayWhileTheLeastRecentlyReadAreLetGo) {
  constexpr int kWorkbooks = kEngineSessionLimit + 8;
  create_workbooks(kWorkbooks);
  ASSERT_TRUE(edit_b1(0, 7).ok());
  ASSERT_TRUE(edit_b1(1, 8).ok());
  // A copy, taken before the other workbooks push for room, to be compared with the entry found
  // afterwards.
  const EngineSessionEntry edited = session_of(0).value();
  // With the two edited ones this makes 72 workbooks for 64 places, so at least eight sessions
  // have to go. Workbooks 0 and 1 hold edits, so the choice falls on the earliest read, starting
  // with 2 and 3.
  for (int n = 2; n < kWorkbooks; ++n) ASSERT_TRUE(read_b1(n).ok()) << n;
  // wb-2 is read again so that it is no longer among the least recently used.
  ASSERT_TRUE(read_b1(2).ok());

  // The edited sessions were never let go: same session, edit and undo.
  EXPECT_EQ(session_of(0), edited);
  // The stored file still has 42, so a 7 shows the edited session itself; one opened again from
  // the file would have lost the edit.
  EXPECT_EQ(read_b1(0).value(), "7");
  EXPECT_EQ(read_b1(1).value(), "8");
  EXPECT_EQ(sessions_.registry().flags_of_workbook(id_of(0), engine_.generation()), (UndoRedoFlags{true, false}));
  // The first read were let go, the last read are open.
  EXPECT_FALSE(session_of(3).has_value());
  EXPECT_TRUE(session_of(kWorkbooks - 1).has_value());
  // Workbook 2 was the first one read, and it is open now because of its second read.
  EXPECT_TRUE(session_of(2).has_value());
  // What was let go opens again on the stored file, and can be edited.
  ASSERT_TRUE(edit_b1(3, 9).ok());
  EXPECT_EQ(read_b1(3).value(), "9");
}

TEST_F(EngineSessionLimitTest, WhenEverySessionHoldsEditsTheOpenIsRefusedForTheLimitNotTheEngine) {
  create_workbooks(kEngineSessionLimit + 1);
  // All 64 places are now taken by sessions with edits, so none of them may be let go to make
  // room.
  for (int n = 0; n < kEngineSessionLimit; ++n) ASSERT_TRUE(edit_b1(n, n).ok()) << n;

  const auto refused = read_b1(kEngineSessionLimit);
  ASSERT_FALSE(refused.ok());
  // The limit is written out in this message, so the text has to change together with
  // kEngineSessionLimit.
  expect_refusal(refused.error(), StableErrorCode::WorkbookSessionNotReady, "打开的会话超出 64 个上限",
                 "请先保存或关闭部分已编辑的工作簿后重试");
  // The refused open must not have cost an edited workbook its session.
  EXPECT_TRUE(session_of(0).has_value());

  // Closing one workbook makes room for the next.
  sessions_.close_workbook_session(id_of(0));
  // Closing on request gives up the session even though it held an edit, and the same read that
  // was refused before now finds a free place.
  auto opened = read_b1(kEngineSessionLimit);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened.value(), "42");
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
