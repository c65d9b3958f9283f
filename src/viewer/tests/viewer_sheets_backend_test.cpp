// The viewer's workbook requests answered by the sheets host and the real
// engine: layout, range reads with their three grids, refusals, and what a
// read leaves of the host's versions.

#include "viewer/sheets_backend.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/edit_application.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::viewer {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The id is the same for every request because these tests match no replies by id. Without
// `params` the request carries a JSON null, which is how the methods without arguments are asked.
ViewerRequest request(std::string method, json params = nullptr) {
  return ViewerRequest{"r-1", std::move(method), std::move(params)};
}

// Edits and viewer requests share one `host_` and one `sessions_`, so what edit() applies is there
// for the next ask() without a save. GoogleTest builds a new fixture for each test, so each starts
// from its own temporary store.
class SheetsBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach_database(spreadsheet_host::test::open_store(root_.path()));
    host_.set_data_root(root_.path());
    // The first edit() of a test names 1 as its expected version, so creation has to yield exactly
    // that. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(
        host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", spreadsheet_host::blank_workbook_package(), "create").value(),
        1);
    host_.record_created_version("wb1", 1);
  }

  // One applied batch; the host's version rises by one, the stored one stays.
  void edit(std::int64_t expected, std::vector<json> operations) {
    const spreadsheet_host::EditApplication app{host_, sessions_, journal_, [](std::string_view, std::string_view) {}, 2000ms};
    // The operation id comes from the expected version: edit(1) and edit(2) become "op-1" and
    // "op-2", two distinct operations for the one journal.
    auto applied = spreadsheet_host::apply_workbook_edits(
        app, BriskoSheetsEditsApplyInput{"wb1", "op-" + std::to_string(expected), expected, std::nullopt,
                                         std::move(operations)});
    // ASSERT returns from this helper only; after a failed edit the calling test still runs on,
    // with the failure recorded.
    ASSERT_TRUE(applied.ok()) << applied.error().message;
  }

  // There is no socket in front of this call, so each refusal a test sees was produced behind
  // answer().
  Result<HandlerOutcome, ErrorEnvelope> ask(const ViewerRequest& viewer_request, const std::string& workbook = "wb1") {
    return backend_.answer(workbook, viewer_request, "browser-7");
  }

  // Members are built from top to bottom and destroyed in reverse. `sessions_` is handed `engine_`
  // and `host_`, and `backend_` is handed `host_` and `sessions_`, so each must stay below what it
  // uses; `root_` comes first so that the directory outlives the host working in it.
  spreadsheet_host::test::TempRoot root_;
  spreadsheet_host::SheetsHost host_;
  spreadsheet_host::EngineSupervisor engine_{spreadsheet_host::EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  spreadsheet_host::EngineSessions sessions_{engine_, host_};
  spreadsheet_host::EditOperationJournal journal_;
  SheetsViewerBackend backend_{host_, sessions_};
};

TEST_F(SheetsBackendTest, AttachAndSheetsDescribeTheEngineSessionAtTheLiveVersion) {
  edit(1, {json{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}}});

  auto attached = ask(request("attach", json::object()));
  ASSERT_TRUE(attached.ok()) << attached.error().message;
  // The workbook was created at version 1 and one edit was applied, so the answer must carry 2,
  // the live version, although nothing was saved.
  EXPECT_EQ(attached->content_version, 2);
  const json& result = attached->result;
  EXPECT_EQ(result["attached"], true);
  EXPECT_EQ(result["loaded"], true);
  ASSERT_EQ(result["sheets"].size(), 1u);
  EXPECT_EQ(result["activeSheetId"], result["sheets"][0]["id"]);
  EXPECT_EQ(result["sheets"][0]["rowCount"], 1000);

  auto sheets = ask(request("metadata.sheets"));
  ASSERT_TRUE(sheets.ok()) << sheets.error().message;
  EXPECT_EQ(sheets->content_version, 2);
  // Comparing the whole object ties both methods to the same sheet list and fails on any extra
  // field.
  EXPECT_EQ(sheets->result, (json{{"sheets", result["sheets"]}}));

  auto ready = ask(request("ready"));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->result, (json{{"loaded", true}, {"ready", true}}));
  auto detached = ask(request("detach"));
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(detached->result, (json{{"detached", true}}));
  EXPECT_EQ(detached->content_version, 2);
  auto workbook = ask(request("metadata.workbook"));
  ASSERT_TRUE(workbook.ok());
  EXPECT_EQ(workbook->result["displayName"], "Budget");
  EXPECT_EQ(workbook->content_version, workbook->result["workbookVersion"].get<std::int64_t>());
}

TEST_F(SheetsBackendTest, ReadRangeBuildsThreeGridsOverTheNormalisedRange) {
  edit(1, {json{{"type", "cell.set"}, {"range", "B2"}, {"value", 5}},
           json{{"type", "cell.set"}, {"range", "C3"}, {"value", "x"}},
           json{{"type", "range.style"},
                {"range", "B2"},
                {"style", {{"bold", true}, {"horizontalAlign", "center"}, {"backgroundColor", "#FF0000"}}}}});

  // A blank sheet id reads the first sheet; the range is echoed as asked.
  auto read = ask(request("read_range", json{{"sheetId", "  "}, {"range", "C3:A1"}}));
  // The corners are given in reverse, yet the grids start at A1 and run row by row: B2 is row 1,
  // column 1 and C3 is row 2, column 2, counted from zero. A blank cell is null in `values` but an
  // empty string in `displayTexts`.
  ASSERT_TRUE(read.ok()) << read.error().message;
  const json& result = read->result;
  EXPECT_EQ(result["range"], "C3:A1");
  EXPECT_FALSE(result["sheetId"].get<std::string>().empty());
  EXPECT_EQ(result["values"], json::parse(R"([[null,null,null],[null,5,null],[null,null,"x"]])"));
  EXPECT_EQ(result["displayTexts"], json::parse(R"([["","",""],["","5",""],["","","x"]])"));
  // `italic` appears as false although the edit never set it, while a cell without any style, such
  // as A1, is null as a whole.
  EXPECT_EQ(result["styles"][1][1], (json{{"backgroundColor", "#FF0000"}, {"bold", true}, {"horizontalAlign", "center"}, {"italic", false}}));
  EXPECT_TRUE(result["styles"][0][0].is_null());
  EXPECT_EQ(result["styles"].size(), 3u);

  // Reading never moves the workbook's live version back to the stored one,
  // which only a save raises: edits after the read still find their version.
  EXPECT_EQ(read->content_version, 2);
  EXPECT_EQ(host_.cached_version("wb1"), 2);
  edit(2, {json{{"type", "cell.set"}, {"range", "A1"}, {"value", 9}}});

  // Parameters may also come by position, sheet id first and range second. The id is the one the
  // earlier read resolved from a blank.
  auto array_form = ask(request("read_range", json::array({result["sheetId"], "A1"})));
  ASSERT_TRUE(array_form.ok()) << array_form.error().message;
  EXPECT_EQ(array_form->result["values"], json::parse("[[9]]"));
  EXPECT_EQ(array_form->content_version, 3);

  // Only a blank id falls back to the first sheet; an id that matches no sheet is refused.
  auto unknown = ask(request("read_range", json{{"sheetId", "no-such-sheet"}, {"range", "A1"}}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "工作表不存在");
}

TEST_F(SheetsBackendTest, RefusalsKeepTheirTexts) {
  struct Case {
    std::function<void()> arrange;
    ViewerRequest viewer_request;
    std::string workbook;
    StableErrorCode code;
    std::string message;
  };
  // A1:A1001 is one row over `kMaxReadRows` but far below the cell limit, so it tests the row
  // bound alone. The engine state cases stand last because a state set on `host_` stays for the
  // cases after it. All three share one code, so only the message tells them apart.
  const Case cases[] = {
      {[] {}, request("read_range", json{{"sheetId", ""}, {"range", "A1:A1001"}}), "wb1",
       StableErrorCode::PayloadTooLarge, "读取范围超过 1000 行或 1 MiB 上限"},
      {[] {}, request("read_range", json{{"sheetId", ""}, {"range", "A0"}}), "wb1", StableErrorCode::InvalidArgument,
       "表格请求参数无效"},
      {[] {}, request("attach"), "wb-gone", StableErrorCode::WorkbookNotFound, ""},
      {[] {}, request("metadata.sheets"), "wb-gone", StableErrorCode::WorkbookNotFound, ""},
      {[] {}, request("apply_operations"), "wb1", StableErrorCode::InvalidArgument, "请求的方法不可用"},
      {[this] { host_.set_engine_state(spreadsheet_host::EngineState::Unavailable); },
       request("read_range", json{{"sheetId", ""}, {"range", "A1"}}), "wb1", StableErrorCode::WorkbookSessionNotReady,
       "表格引擎不可用"},
      {[this] { host_.set_engine_state(spreadsheet_host::EngineState::Restricted); },
       request("read_range", json{{"sheetId", ""}, {"range", "A1"}}), "wb1", StableErrorCode::WorkbookSessionNotReady,
       "表格会话已进入受限态"},
      {[this] { host_.set_engine_state(spreadsheet_host::EngineState::SessionNotReady); },
       request("read_range", json{{"sheetId", ""}, {"range", "A1"}}), "wb1", StableErrorCode::WorkbookSessionNotReady,
       "表格引擎会话尚未就绪"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto answered = ask(c.viewer_request, c.workbook);
    ASSERT_FALSE(answered.ok()) << c.viewer_request.method << " " << c.message;
    EXPECT_EQ(answered.error().error_code, c.code) << c.message;
    // An empty expected message means the text is not checked, only the code and `data_affected`.
    if (!c.message.empty()) {
      EXPECT_EQ(answered.error().message, c.message);
    }
    EXPECT_FALSE(answered.error().data_affected);
  }
  // None of the refused reads asked the engine for a session.
  EXPECT_EQ(engine_.generation(), 0u);
}

}  // namespace
}  // namespace ombrix::viewer
