// Edits that must respect array formula areas find the areas from the
// sheet's few array formulas, not by reading every formula of the sheet,
// and still refuse what would split an area after the edits that move,
// add or take back formulas.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grid/a1_reference.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/apply_ops.h"
#include "spreadsheet_engine/tests/small_package.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

constexpr int kPlainFormulas = 2000;

// A sheet of many plain formulas in column A and B with two array formulas
// of several cells: D2:D4 and F2:G3.
std::string package() {
  std::string cells;
  for (int r = 1; r <= kPlainFormulas; ++r) {
    const std::string n = std::to_string(r);
    cells += "<c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><f>A" + n + "*2</f><v>" +
             std::to_string(2 * r) + "</v></c>";
    if (r == 2) cells += "<c r=\"D2\"><f t=\"array\" ref=\"D2:D4\">A2:A4*3</f><v>6</v></c>"
                         "<c r=\"F2\"><f t=\"array\" ref=\"F2:G3\">A2:B3</f><v>2</v></c><c r=\"G2\"><v>4</v></c>";
    if (r == 3) cells += "<c r=\"D3\"><v>9</v></c><c r=\"F3\"><v>3</v></c><c r=\"G3\"><v>6</v></c>";
    if (r == 4) cells += "<c r=\"D4\"><v>12</v></c>";
  }
  return small_package({{"Data", cells}, {"Other", "<c r=\"A1\"><f>Data!B1+1</f><v>3</v></c>"}});
}

using testing::ops_of;

std::vector<std::string> areas_of(const Sheet& sheet, std::uint64_t* read) {
  std::vector<std::string> out;
  for (const MergedRange& area : array_formula_areas(sheet, read)) {
    out.push_back(grid::format_a1_cell(area.start_row, area.start_column) + ":" +
                  grid::format_a1_cell(area.end_row, area.end_column));
  }
  return out;
}

class ArrayAreas : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_workbook(base_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    workbook_ = std::move(loaded).value();
  }
  // Whether the batch was taken; a refused one is rolled back, as the
  // engine's sessions do.
  bool apply(const json& operations) {
    log_ = UndoLog{};
    auto applied = apply_batch(workbook_, "1", ops_of(operations), log_);
    if (!applied) roll_back(workbook_, log_);
    return applied.ok();
  }
  const Sheet& data() const { return workbook_.sheets[0]; }

  const std::string base_ = package();
  Workbook workbook_;
  UndoLog log_;
};

TEST_F(ArrayAreas, EditsReadTheArrayFormulasAloneToFindTheAreas) {
  struct Case {
    const char* batch;
    std::vector<std::string> areas;  // after it
  };
  const Case cases[] = {
      {R"J([{"type":"cell.set","range":"A7","value":1}])J", {"D2:D4", "F2:G3"}},
      // Formulas written, and texts rewritten by a rename, are plain ones.
      {R"J([{"type":"range.write","range":"H1:H2","values":[["=A1+1"],["=A2+1"]]}])J", {"D2:D4", "F2:G3"}},
      {R"J([{"type":"formula.set","range":"H5","formula":"=SUM(A1:A9)"}])J", {"D2:D4", "F2:G3"}},
      {R"J([{"type":"sheet.rename","sheetId":"1","name":"Renamed"}])J", {"D2:D4", "F2:G3"}},
      // The areas move with rows and columns inserted and deleted.
      {R"J([{"type":"row.insert","at":0,"count":2}])J", {"D4:D6", "F4:G5"}},
      {R"J([{"type":"column.insert","at":4,"count":1}])J", {"D4:D6", "G4:H5"}},
      {R"J([{"type":"row.delete","at":0,"count":1}])J", {"D3:D5", "G3:H4"}},
      // An area cleared whole is gone.
      {R"J([{"type":"cell.clear","range":"G3:H4"}])J", {"D3:D5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    ASSERT_TRUE(apply(json::parse(c.batch)));
    std::uint64_t read = 0;
    EXPECT_EQ(areas_of(data(), &read), c.areas);
    // The two loaded array formulas, still listed after they are cleared:
    // never the thousands of plain ones.
    EXPECT_EQ(read, 2u);
  }
  // Taken back: the area cleared last is there again, its formula written
  // anew beside the one no cell stores any more.
  roll_back(workbook_, log_);
  std::uint64_t read = 0;
  EXPECT_EQ(areas_of(data(), &read), (std::vector<std::string>{"D3:D5", "G3:H4"}));
  EXPECT_EQ(read, 3u);
}

// Each probe on the workbook after `before` (which must be taken): whether
// it is refused, as splitting an array area.
TEST_F(ArrayAreas, EditsThatWouldSplitAnAreaAreRefusedWhereverTheAreaLies) {
  struct Case {
    const char* before;
    const char* probe;
    bool refused;
  };
  const Case cases[] = {
      {"[]", R"J({"type":"cell.set","range":"D3","value":1})J", true},
      {"[]", R"J({"type":"formula.set","range":"D2","formula":"=1"})J", true},
      {"[]", R"J({"type":"range.write","range":"D2:D4","values":[[1],[2],[3]]})J", false},
      {"[]", R"J({"type":"cell.clear","range":"F3"})J", true},
      {"[]", R"J({"type":"range.merge","range":"C3:D3"})J", true},
      {"[]", R"J({"type":"row.insert","at":2,"count":1})J", true},
      {"[]", R"J({"type":"row.delete","at":3,"count":1})J", true},
      {"[]", R"J({"type":"column.delete","at":6,"count":1})J", true},
      {"[]", R"J({"type":"column.insert","at":5,"count":1})J", false},
      // Moved by rows inserted above: the new place is guarded, the old one
      // free.
      {R"J([{"type":"row.insert","at":0,"count":5}])J", R"J({"type":"cell.set","range":"D8","value":1})J", true},
      {R"J([{"type":"row.insert","at":0,"count":5}])J", R"J({"type":"cell.set","range":"D3","value":1})J", false},
      {R"J([{"type":"column.insert","at":0,"count":1}])J", R"J({"type":"cell.set","range":"E4","value":1})J", true},
      {R"J([{"type":"column.insert","at":0,"count":1}])J", R"J({"type":"cell.set","range":"D3","value":1})J", false},
      // Cleared whole, the area no longer holds the cells.
      {R"J([{"type":"cell.clear","range":"D2:D4"}])J", R"J({"type":"cell.set","range":"D3","value":1})J", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " then " + c.probe);
    SetUp();
    ASSERT_TRUE(apply(json::parse(c.before)));
    const std::size_t cells = data().cells.size();
    EXPECT_EQ(!apply(json::array({json::parse(c.probe)})), c.refused);
    if (c.refused) {
      EXPECT_EQ(data().cells.size(), cells);
    }
  }
  // An undone move puts the guard back where it was.
  SetUp();
  ASSERT_TRUE(apply(json::parse(R"J([{"type":"row.insert","at":0,"count":5}])J")));
  roll_back(workbook_, log_);
  EXPECT_FALSE(apply(json::parse(R"J([{"type":"cell.set","range":"D3","value":1}])J")));
  EXPECT_TRUE(apply(json::parse(R"J([{"type":"cell.set","range":"D8","value":1}])J")));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
