// Real workbooks that other programs wrote in shapes this program once lost
// or refused without a reason: each is opened from the corpus as a user
// picks it, edited by an AI batch (which stores a new, proven version), and
// read back, or refused with a reason that says what is wrong with it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/mcp_workbook_adapter.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "spreadsheet_host/xlsx_open.h"
#include "test_support/corpus.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kPoi = ombrix::test_support::corpus_root() / "poi" / "spreadsheet";

class RealWorkbookFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kPoi)) GTEST_SKIP() << "corpus absent: " << kPoi;
    host_->attach_database(test::open_store(root_.path()));
    host_->set_data_root(root_.path());
  }

  Result<SheetsSessionOpenResult, ErrorEnvelope> pick(const std::string& corpus_name) {
    const fs::path chosen = root_.path() / "picked" / corpus_name;
    fs::create_directories(chosen.parent_path());
    fs::copy_file(kPoi / corpus_name, chosen, fs::copy_options::overwrite_existing);
    return brisko_sheets_session_open({*host_, *sessions_, bindings_}, {std::nullopt, true},
                                      [&] { return std::optional<fs::path>(chosen); });
  }

  Result<McpApplyOutcome, ErrorEnvelope> apply(const std::string& workbook_id, std::int64_t expected, json operations) {
    McpApplyRequest request{"req", "mcp-req-" + std::to_string(++requests_), workbook_id,
                            read_apply_op_list(operations).value(), std::nullopt, expected};
    auto batch = check_mcp_apply_request(request);
    if (!batch) return make_err(std::move(batch).error());
    return adapter_.apply_operations(*batch, ApplyGates{true, true});
  }

  json read(const std::string& workbook_id, const std::string& range, bool formulas = false) {
    auto answer = adapter_.read(RangeReadRequest{workbook_id, std::nullopt, range, std::nullopt, formulas, false});
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    return answer.ok() ? *answer : json();
  }

  test::TempRoot root_;
  std::shared_ptr<SheetsHost> host_ = std::make_shared<SheetsHost>();
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  std::shared_ptr<EngineSessions> sessions_ = std::make_shared<EngineSessions>(engine_, *host_);
  SourceBindings bindings_;
  SheetsWorkbookAdapter adapter_{host_, sessions_, SheetsWorkbookAdapterOptions{.lease_wait = 2000ms}};
  int requests_ = 0;
};

// Cell formats naming a cell style past the end of the style list: the
// workbook is edited and stored, the formats naming the first style.
TEST_F(RealWorkbookFaults, FormatsNamingMissingStylesAreStoredNamingTheFirst) {
  auto opened = pick("no_drawing_patriarch.xlsx");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened->workbook_id;
  const json before = read(id, "A1:C3");
  auto applied = apply(id, 1, json::parse(R"j([{"type":"cell.set","range":"D1","value":"edited"}])j"));
  ASSERT_TRUE(applied.ok()) << applied.error().message << " / " << applied.error().next_step;
  EXPECT_EQ(applied->workbook_version, 2);
  const json after = read(id, "A1:D3");
  EXPECT_EQ(after["values"][0][3], "edited");
  for (std::size_t row = 0; row < 3; ++row)
    for (std::size_t column = 0; column < 3; ++column)
      EXPECT_EQ(after["values"][row][column], before["values"][row][column]) << row << "," << column;
}

// A shared formula over whole columns: each follower names its own column.
TEST_F(RealWorkbookFaults, SharedFormulasOverWholeColumnsMoveWithTheirCells) {
  auto opened = pick("47804.xlsx");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const json answer = read(opened->workbook_id, "A2:I2", true);
  json expected = json::array();
  for (const char column : std::string("ABCDEFGHI"))
    expected.push_back("=CELL(\"width\"," + std::string(1, column) + ":" + std::string(1, column) + " )");
  EXPECT_EQ(answer["formulas"][0], expected);
}

// A pivot cache names its fields by their column in its source area: a
// column inserted or deleted inside it would make the pivot table read
// another field (LibreOffice, which rebuilds pivot tables on opening, then
// showed sums of the wrong column, or none). Such an edit is refused and
// says so; columns beside the area, and rows, may still change.
TEST_F(RealWorkbookFaults, ColumnsInsidePivotSourcesStayWhereTheyAre) {
  auto opened = pick("54436.xlsx");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened->workbook_id;
  struct Case {
    json operations;
    std::string next_step_start;
  };
  const Case refused[] = {
      {json::parse(R"j([{"type":"cell.set","range":"E1","value":1},{"type":"column.delete","at":2}])j"),
       "第 2 个操作（column.delete）：插入或删除的列位于数据透视表的数据源 A1:C6 内"},
      {json::parse(R"j([{"type":"column.insert","at":1}])j"),
       "第 1 个操作（column.insert）：插入或删除的列位于数据透视表的数据源 A1:C6 内"},
      // A row insert moves the source down first.
      {json::parse(R"j([{"type":"row.insert","at":0},{"type":"column.delete","at":0}])j"),
       "第 2 个操作（column.delete）：插入或删除的列位于数据透视表的数据源 A2:C7 内"},
  };
  for (const auto& c : refused) {
    auto answer = apply(id, 1, c.operations);
    ASSERT_FALSE(answer.ok()) << c.operations.dump();
    EXPECT_EQ(answer.error().message, "表格引擎拒绝了应用编辑请求");
    EXPECT_TRUE(answer.error().next_step.starts_with(c.next_step_start)) << answer.error().next_step;
  }
  auto beside = apply(id, 1, json::parse(R"j([{"type":"column.insert","at":3},{"type":"row.insert","at":0}])j"));
  ASSERT_TRUE(beside.ok()) << beside.error().message << " / " << beside.error().next_step;
  EXPECT_EQ(read(id, "A2:C2")["values"], json::parse(R"j([["Category","Question","Score"]])j"));
}

// Packages whose entries cannot be read as their producer wrote them are
// refused, and the refusal says why.
TEST_F(RealWorkbookFaults, UnreadablePackagesAreRefusedWithTheirReason) {
  struct Case {
    std::string file;
    std::string message;
    std::string next_step_start;
  };
  const Case cases[] = {
      // Two copies of one sheet part: which one a reader takes differs
      // between programs.
      {"duplicate-filename.xlsx", "XLSX 包含不安全或重复的条目名称，已拒绝打开", "请确认文件来源可信"},
      // Excel 4 macros run when the workbook opens, like VBA ones.
      {"64420.xlsm", "该工作簿包含暂不支持的Excel 4.0 宏表，已拒绝打开以避免损坏", "可先在 Excel 中另存为"},
      {"xlmmacro.xlsm", "该工作簿包含暂不支持的Excel 4.0 宏表，已拒绝打开以避免损坏", "可先在 Excel 中另存为"},
      // The directory says it starts 221 bytes before it does: other
      // readers list the entries but cannot read nine of the ten.
      {"clusterfuzz-testcase-minimized-POIFuzzer-5040805309710336.xlsx", "所选文件不是可打开的 XLSX 工作簿",
       "ZIP 目录不在包中记录的位置（文件被截断、拼接或已损坏），条目无法按原样读取；"},
  };
  for (const auto& c : cases) {
    auto refused = pick(c.file);
    ASSERT_FALSE(refused.ok()) << c.file;
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument) << c.file;
    EXPECT_EQ(refused.error().message, c.message) << c.file;
    EXPECT_TRUE(refused.error().next_step.starts_with(c.next_step_start)) << c.file << ": " << refused.error().next_step;
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
