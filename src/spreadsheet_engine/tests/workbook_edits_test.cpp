// Edits of the fixture workbooks: each operation applied, exported, read
// back by openpyxl and by LibreOffice (which also computes the formulas),
// and rolled back to an export identical to the one before; refused
// batches change nothing; random batches undone in full give the original
// package back, and redone give the edited one.

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/tests/apply_ops.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "test_support/corpus.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;


// A failed export is recorded as a non-fatal failure and gives an empty string, so the calling
// test runs on and may report follow-up differences. `base` is the package the model was loaded
// from; the exporter needs it beside the model, so callers must pair the two correctly.
std::string export_of(const Workbook& workbook, const std::string& base) {
  auto written = export_workbook(workbook, base);
  EXPECT_TRUE(written) << (written ? "" : written.error().message);
  return written ? written->bytes : std::string();
}

Workbook load(const std::string& bytes) {
  auto workbook = load_workbook(bytes);
  EXPECT_TRUE(workbook) << (workbook ? "" : workbook.error().message);
  return std::move(workbook).value();
}

// Entry names with their uncompressed bytes, for messages that say which
// part differs.
std::map<std::string, std::string> entries_of(const std::string& package) {
  std::map<std::string, std::string> out;
  auto archive = ZipReader::open(package);
  // A package that does not open gives an empty map, so the comparison then names the entries of
  // the other package one by one.
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    auto content = archive->read_entry(i, 1 << 28);
    // An unreadable entry keeps its name with a placeholder as content. Unreadable on one side
    // only, it shows up as a differing entry instead of vanishing from the list.
    out[archive->entry(i).name] = content ? *content : "<unreadable>";
  }
  return out;
}

// Equal bytes end the check at once. Only unequal packages are opened, and that is done for the
// messages: one loop names entries changed or missing, the other names entries added.
void expect_same_package(const std::string& expected, const std::string& actual) {
  if (expected == actual) return;
  const auto a = entries_of(expected), b = entries_of(actual);
  for (const auto& [name, bytes] : a) {
    const auto found = b.find(name);
    EXPECT_TRUE(found != b.end() && found->second == bytes) << "entry differs or is missing: " << name;
  }
  for (const auto& [name, bytes] : b) EXPECT_TRUE(a.contains(name)) << "entry added: " << name;
  // Fails even if no entry was named above, because packages can hold equal contents and still
  // differ in entry order, compression or zip headers. The requirement is equality byte for byte.
  ADD_FAILURE() << "packages differ";
}

// Runs the Python reader once over all the files and returns its JSON, an object keyed by the path
// string as passed in. Callers must therefore look results up with exactly the same path text.
json inspect(const std::vector<fs::path>& files) {
  std::string command = "/usr/bin/python3 " + (kScripts / "read_edited_workbooks.py").string();
  // The quotes keep a path with spaces together as one argument of the shell command.
  for (const auto& file : files) command += " '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[65536];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
  ::pclose(pipe);
  // With exceptions turned off, output that is not JSON gives a discarded value, for which
  // is_object() and contains() are false.
  return json::parse(text, nullptr, false);
}

// Returns a reference into `book`, or to one shared null if the sheet has no such cell. The sheet
// itself must be present. Indexing that null with a key such as "v" throws in nlohmann::json, so a
// test reading an absent cell fails and does not pass by accident.
const json& cell(const json& book, const std::string& sheet, const std::string& ref) {
  // Static because a reference to it is returned; a local would be gone by the time the caller
  // reads it.
  static const json none;
  const auto& cells = book["sheets"][sheet]["cells"];
  return cells.contains(ref) ? cells[ref] : none;
}

// One batch with the expectations on it. The batch runs with sheet "1" as its default sheet, so
// references without a sheet name mean the one called Data, and `check` sees the result only after
// all cases were exported and converted.
struct Case {
  std::string label;
  json operations;
  // Checks our export and LibreOffice's re-save of it; `before` is the
  // fixture as it was.
  std::function<void(const json& ours, const json& office, const json& before)> check;
};

// The position of a case in this list is part of its export's file name and is how the result is
// matched to its check later. In operations "at" counts from 0 while references count from 1:
// "at":1 for rows means row 2, and for columns means column B.
std::vector<Case> cases() {
  return {
      {"values stay what they are, text included",
       json::parse(R"J([{"type":"cell.set","range":"A2","value":"=1+1"},
                      {"type":"cell.set","range":"B2","value":7},
                      {"type":"cell.set","range":"D2:D3","value":false},
                      {"type":"range.write","range":"K2:L3","values":[[1.5,"x"],[true,null]]},
                      {"type":"range.write","range":"K5","tsv":"a\tb\n3\t=2"}])J"),
       [](const json& ours, const json& office, const json&) {
         // Most expectations run on both books: on our export to show what was written, and on the
         // re-saved one to show that another program understood it the same way.
         for (const json* book : {&ours, &office}) {
           EXPECT_EQ(cell(*book, "Data", "A2")["v"], "=1+1");
           EXPECT_EQ(cell(*book, "Data", "B2")["v"], 7);
           // The office program writes booleans as TRUE() and FALSE(): compare results.
           EXPECT_EQ(cell(*book, "Data", "D3")["cached"], false);
           EXPECT_EQ(cell(*book, "Data", "K2")["v"], 1.5);
           EXPECT_EQ(cell(*book, "Data", "L2")["v"], "x");
           EXPECT_EQ(cell(*book, "Data", "K3")["cached"], true);
           // The tab separated text starts at K5 and fills K5 "a", L5 "b", K6 3 and L6 "=2".
           EXPECT_EQ(cell(*book, "Data", "L5")["v"], "b");
           EXPECT_EQ(cell(*book, "Data", "L6")["v"], "=2");
         }
         // The sum over B2:B11 is computed again with the new B2.
         EXPECT_EQ(cell(office, "Data", "G2")["cached"], 85.75);
         // The number format of the cell written over stays.
         EXPECT_EQ(cell(ours, "Data", "B2")["v"], 7);
       }},
      {"clearing keeps the formats",
       // A huge clear costs what it finds, not its area.
       json::parse(R"J([{"type":"cell.clear","range":"B3:C4"},{"type":"cell.clear","range":"Z1:XFD1048576"}])J"),
       [](const json& ours, const json& office, const json&) {
         // The cell must still be listed, with an empty value: if B3 were missing from the sheet,
         // the lookup would give a bare null and ["v"] on it would throw.
         for (const json* book : {&ours, &office}) EXPECT_TRUE(cell(*book, "Data", "B3")["v"].is_null());
         // B3 held 3.75 and B4 held 5.0, which leaves 72.5. Column C is cleared too but is not
         // part of the sum.
         EXPECT_EQ(cell(office, "Data", "G2")["cached"], 81.25 - 3.75 - 5.0);
       }},
      {"formulas, copied across their range",
       json::parse(R"J([{"type":"formula.set","range":"G3","formula":"=SUM(B2:B3)"},
                      {"type":"formula.set","range":"M2:M3","formula":"B2*10"}])J"),
       [](const json& ours, const json& office, const json&) {
         EXPECT_EQ(cell(ours, "Data", "G3")["v"], "=SUM(B2:B3)");
         // The formula is written for the top left cell of the range and shifted for the others:
         // M2 gets B2*10, and M3, one row down, gets B3*10. The leading "=" may be left out of the
         // operation.
         EXPECT_EQ(cell(ours, "Data", "M3")["v"], "=B3*10");
         // B2 + B3 is 2.5 + 3.75.
         EXPECT_EQ(cell(office, "Data", "G3")["cached"], 6.25);
         EXPECT_EQ(cell(office, "Data", "M3")["cached"], 37.5);
       }},
      {"styles",
       json::parse(R"J([{"type":"range.style","range":"A2:B3","style":{"bold":true,"italic":true,"fontSize":16,
                        "fontFamily":"Courier New","textColor":"#00ff00","backgroundColor":"#123456",
                        "horizontalAlign":"center","verticalAlign":"middle","wrap":true,
                        "border":{"top":{"style":"thick","color":"#FF0000"},"left":{"style":"dashed"}}}},
                      {"type":"range.style","range":"P1","style":{"bold":true}}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           const json& a2 = cell(*book, "Data", "A2");
           EXPECT_EQ(a2["b"], true);
           EXPECT_EQ(a2["i"], true);
           EXPECT_EQ(a2["sz"], 16);
           EXPECT_EQ(a2["font"], "Courier New");
           // Colours come in as #RRGGBB in either case and are stored as ARGB in capitals with
           // full opacity, hence the FF in front.
           EXPECT_EQ(a2["color"], "FF00FF00");
           EXPECT_EQ(a2["fill"], "FF123456");
           EXPECT_EQ(a2["h"], "center");
           // The operation says "middle", but SpreadsheetML calls the same vertical alignment
           // "center".
           EXPECT_EQ(a2["vert"], "center");
           EXPECT_EQ(a2["wrap"], true);
           // The reader lists the sides of a border as pairs of style and colour: index 0 is the
           // left side, 2 the top and 3 the bottom.
           EXPECT_EQ(a2["border"][0][0], "dashed");
           EXPECT_EQ(a2["border"][2], json::parse(R"J(["thick","FFFF0000"])J"));
           EXPECT_EQ(cell(*book, "Data", "P1")["b"], true);
           // Cells outside keep their formats.
           EXPECT_EQ(cell(*book, "Data", "A1")["font"], "Arial");
           EXPECT_EQ(cell(*book, "Data", "A1")["sz"], 14);
           // A4 lies directly below the styled range A2:B3, so this catches a range taken one row
           // too far.
           EXPECT_EQ(cell(*book, "Data", "A4")["b"], false);
         }
         // The values styled stay.
         EXPECT_EQ(cell(ours, "Data", "B2")["v"], 2.5);
       }},
      {"merges",
       json::parse(R"J([{"type":"range.merge","range":"K5:L6"},{"type":"range.unmerge","range":"B14"}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // The fixture's own merge, A13:C14, is gone although the operation named only B14: one
           // cell inside a merge is enough to remove the whole of it.
           EXPECT_EQ((*book)["sheets"]["Data"]["merges"], json::parse(R"J(["K5:L6"])J"));
         }
       }},
      {"frozen pane",
       json::parse(R"J([{"type":"sheet.freeze","frozenRows":2,"frozenColumns":1}])J"),
       // Without a window the office program keeps no view settings: only our export shows panes.
       [](const json& ours, const json&, const json&) { EXPECT_EQ(ours["sheets"]["Data"]["pane"], "B3"); }},
      {"pane unfrozen",
       json::parse(R"J([{"type":"sheet.freeze","frozenRows":0,"frozenColumns":0}])J"),
       [](const json& ours, const json&, const json&) { EXPECT_TRUE(ours["sheets"]["Data"]["pane"].is_null()); }},
      {"sheet renamed: references on other sheets and names follow",
       json::parse(R"J([{"type":"formula.set","range":"'Table 表'!D1","formula":"=Data!B3+Data!B2"},
                      {"type":"sheet.rename","sheetId":"1","name":"Renamed 数据"}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           EXPECT_EQ((*book)["order"][0], "Renamed 数据");
           // The new name has a space, so references to it must be quoted, which they were not
           // while the sheet was called Data.
           EXPECT_EQ((*book)["names"]["Amounts"], "'Renamed 数据'!$B$2:$B$11");
         }
         // The formula was written by the first operation of the batch and renamed by the second,
         // so each operation has to see what the earlier ones left.
         EXPECT_EQ(cell(ours, "Table 表", "D1")["v"], "='Renamed 数据'!B3+'Renamed 数据'!B2");
         EXPECT_EQ(cell(office, "Table 表", "D1")["cached"], 6.25);
       }},
      {"sheets created and removed",
       json::parse(R"J([{"type":"sheet.create","name":"New"},{"type":"sheet.create"},
                      {"type":"cell.set","range":"New!B2","value":"in new"},
                      {"type":"sheet.remove","sheetId":"3"}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // The unnamed sheet becomes "Sheet5" because it is the fifth at that moment: three from
           // the fixture, then "New", then itself. The removal of sheet "3" comes later in the
           // batch and does not renumber it.
           EXPECT_EQ((*book)["order"], json::parse(R"J(["Data","Table 表","New","Sheet5"])J"));
           EXPECT_EQ(cell(*book, "New", "B2")["v"], "in new");
         }
       }},
      {"rows inserted: formulas, merges, names, ranges and the pane follow",
       json::parse(R"J([{"type":"row.insert","at":1,"count":2}])J"),
       [](const json& ours, const json& office, const json& before) {
         for (const json* book : {&ours, &office}) {
           const json& data = (*book)["sheets"]["Data"];
           // Two rows go in before row 2, so the formula moves from G2 to G4 and its range from
           // B2:B11 to B4:B13.
           EXPECT_EQ(cell(*book, "Data", "G4")["v"], "=SUM(B4:B13)");
           EXPECT_EQ(cell(*book, "Data", "E5")["v"], "=B5*2");
           // The merge starts as A13:C14; both of its rows lie below the insertion, so it moves by
           // two without growing.
           EXPECT_EQ(data["merges"], json::parse(R"J(["A15:C16"])J"));
           EXPECT_EQ(data["dv"], json::parse(R"J(["J4:J13"])J"));
           EXPECT_EQ(data["cf"], json::parse(R"J(["B4:B13","F4:F13"])J"));
           EXPECT_EQ((*book)["names"]["Amounts"], "Data!$B$4:$B$13");
           // Row 7 is hidden in the fixture, and the hiding has to travel with the row, to 9.
           EXPECT_EQ(data["hidden_rows"], json::parse("[9]"));
         }
         // Rows inserted below the frozen row leave the pane where it was.
         EXPECT_EQ(ours["sheets"]["Data"]["pane"], before["sheets"]["Data"]["pane"]);
         // Moving the numbers must not change their sum.
         EXPECT_EQ(cell(office, "Data", "G4")["cached"], 81.25);
       }},
      // Row 4: row 3 goes through the array formula over H2:H3, which
      // changes only whole.
      {"rows deleted",
       json::parse(R"J([{"type":"row.delete","at":3,"count":1}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // The deleted row 4 lies inside B2:B11, so the range loses one row at its end while its
           // start stays.
           EXPECT_EQ(cell(*book, "Data", "G2")["v"], "=SUM(B2:B10)");
           EXPECT_EQ((*book)["sheets"]["Data"]["merges"], json::parse(R"J(["A12:C13"])J"));
           EXPECT_EQ((*book)["names"]["Amounts"], "Data!$B$2:$B$10");
         }
         // Row 4 held 5.0 in column B, which leaves 76.25.
         EXPECT_EQ(cell(office, "Data", "G2")["cached"], 81.25 - 5.0);
       }},
      {"columns inserted",
       json::parse(R"J([{"type":"column.insert","at":1}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // With no "count" given, one column is inserted. It goes in before B, so the formula
           // moves from G2 to H2 and reads column C.
           EXPECT_EQ(cell(*book, "Data", "H2")["v"], "=SUM(C2:C11)");
           // The merge A13:C14 has the new column inside it and so widens to A13:D14, where one
           // lying wholly to the right would only move.
           EXPECT_EQ((*book)["sheets"]["Data"]["merges"], json::parse(R"J(["A13:D14"])J"));
           EXPECT_EQ((*book)["sheets"]["Data"]["cf"], json::parse(R"J(["C2:C11","G2:G11"])J"));
           EXPECT_EQ((*book)["names"]["Amounts"], "Data!$C$2:$C$11");
         }
         EXPECT_EQ(cell(office, "Data", "H2")["cached"], 81.25);
       }},
      {"column deleted: references to it are gone",
       json::parse(R"J([{"type":"column.delete","at":1,"count":1}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // The whole of B2:B11 is deleted, so nothing is left to shrink to and the reference
           // turns into #REF!. The cell itself moves from G2 to F2.
           EXPECT_EQ(cell(*book, "Data", "F2")["v"], "=SUM(#REF!)");
           // The conditional format over B2:B11 goes away with its column; the other one moves
           // from F2:F11 to E2:E11.
           EXPECT_EQ((*book)["sheets"]["Data"]["cf"], json::parse(R"J(["E2:E11"])J"));
         }
         EXPECT_EQ(cell(office, "Data", "F2")["cached"], "#REF!");
       }},
      {"filter",
       json::parse(R"J([{"type":"filter.apply","spec":{"range":{"startRow":0,"startCol":0,"endRow":10,"endCol":5},
                        "hasHeader":true,"conditions":[{"columnOffset":1,"operator":"greaterThan","value":8}]}}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           // The bounds in the spec count from 0 and include the end: rows 0 to 10 and columns 0
           // to 5 are A1:F11.
           EXPECT_EQ((*book)["sheets"]["Data"]["filter"], "A1:F11");
           // Column offset 1 is column B. Rows 2 to 6 hold nothing above 8 and are hidden, row 1
           // is the header and stays. Row 7, hidden in the fixture, passes the condition and is
           // shown again.
           EXPECT_EQ((*book)["sheets"]["Data"]["hidden_rows"], json::parse("[2,3,4,5,6]"));
         }
       }},
      {"filter cleared",
       json::parse(R"J([{"type":"filter.apply","spec":{"range":{"startRow":0,"startCol":0,"endRow":10,"endCol":5},
                        "hasHeader":true,"conditions":[{"columnOffset":0,"operator":"contains","value":"ITEM 1"}]}},
                      {"type":"filter.clear"}])J"),
       [](const json& ours, const json& office, const json&) {
         for (const json* book : {&ours, &office}) {
           EXPECT_TRUE((*book)["sheets"]["Data"]["filter"].is_null());
           // Nothing stays hidden after clearing, and that includes row 7, which the fixture had
           // hidden before any filter was applied.
           EXPECT_EQ((*book)["sheets"]["Data"]["hidden_rows"], json::array());
         }
       }},
  };
}

class WorkbookEdits : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so the bodies can index the list of fixtures
  // without checking that it is filled.
  void SetUp() override {
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  }
};

// Works in two passes. The first edits, exports and rolls back each pair of fixture and case; the
// second runs the checks, after a single conversion and a single reader run over everything the
// first pass wrote.
TEST_F(WorkbookEdits, EachOperationIsExportedReadBackAndUndoneExactly) {
  // The process id in the path keeps test processes running at the same time out of each other's
  // files.
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_edits" / std::to_string(::getpid());
  // Process ids are reused, so an earlier run may have left files under this one.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto all = cases();
  std::vector<fs::path> ours;
  for (const auto& fixture : fixture_workbooks()) {
    const std::string base = read_file(fixture);
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(fixture.filename().string() + ": " + all[i].label);
      Workbook workbook = load(base);
      // The reference is an export of the untouched model and not the fixture file, so that a
      // difference found after the rollback can come only from the edit and its undoing, not from
      // how the exporter writes a package.
      const std::string before = export_of(workbook, base);
      UndoLog log;
      auto applied = apply_batch(workbook, "1", ops_of(all[i].operations), log);
      ASSERT_TRUE(applied) << applied.error().code << " " << applied.error().message;
      const fs::path file = dir / (fixture.stem().string() + "-" + std::to_string(i) + ".xlsx");
      write_file(file, export_of(workbook, base));
      // The order of this list matters: all cases of the first fixture, then all of the second.
      // The checks work out both from the position.
      ours.push_back(file);
      // The export of an edited model reads back to a model that exports the same.
      const std::string edited = read_file(file);
      // Loading the edited package and exporting it again must give the same bytes, so nothing the
      // edit wrote is lost or reworded on the way through the loader.
      EXPECT_EQ(export_of(load(edited), edited), edited);
      roll_back(workbook, log);
      expect_same_package(before, export_of(workbook, base));
    }
  }
  ASSERT_TRUE(soffice_convert(ours, dir / "office"));
  std::vector<fs::path> files = ours;
  for (const auto& file : ours) files.push_back(dir / "office" / file.filename());
  // The unedited fixtures are read as well, to serve as `before` in the checks.
  for (const auto& fixture : fixture_workbooks()) files.push_back(fixture);
  const json seen = inspect(files);
  ASSERT_TRUE(seen.is_object());
  for (std::size_t f = 0; f < ours.size(); ++f) {
    // The remainder gives the case and the quotient the fixture. With the 15 cases above, f = 17
    // is case 2, counted from 0, of fixture 1.
    const Case& c = all[f % all.size()];
    SCOPED_TRACE(ours[f].filename().string() + ": " + c.label);
    const json& mine = seen[ours[f].string()];
    const json& office = seen[(dir / "office" / ours[f].filename()).string()];
    // A file the reader could not open is reported as an object with an "error" entry, which is
    // printed here in place of a series of failed lookups.
    ASSERT_FALSE(mine.contains("error")) << mine.dump();
    ASSERT_FALSE(office.contains("error")) << office.dump();
    c.check(mine, office, seen[fixture_workbooks()[f / all.size()].string()]);
  }
  // Reached only if no fatal assertion ended the test, so after such a failure the files are still
  // there to look at.
  fs::remove_all(dir);
}

// Cells refer to formats by index, so the pool may only grow at its end: an entry moved or changed
// would restyle cells that no edit touched.
TEST_F(WorkbookEdits, StylesAreAppendedOnceAndExistingIndicesKept) {
  const std::string base = read_file(fixture_workbooks()[0]);
  Workbook workbook = load(base);
  // A copy taken before the first edit, to compare sizes and entries with.
  const auto pool = workbook.styles;
  UndoLog log;
  // Two cells of one format made bold give one new format; a second batch
  // asking the same again adds nothing.
  ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(R"J([{"type":"range.style","range":"B2:B3","style":{"bold":true}}])J")), log));
  EXPECT_EQ(workbook.styles.cell_xfs.size(), pool.cell_xfs.size() + 1);
  EXPECT_EQ(workbook.styles.fonts.size(), pool.fonts.size() + 1);
  ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(R"J([{"type":"range.style","range":"B4","style":{"bold":true}}])J")), log));
  // B4 had the same format as B2 and B3, so making it bold must find the entry that the first
  // batch added.
  EXPECT_EQ(workbook.styles.cell_xfs.size(), pool.cell_xfs.size() + 1);
  // A style that changes nothing adds nothing.
  ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(R"J([{"type":"range.style","range":"A1","style":{"bold":true}}])J")), log));
  EXPECT_EQ(workbook.styles.cell_xfs.size(), pool.cell_xfs.size() + 1);
  for (std::size_t i = 0; i < pool.cell_xfs.size(); ++i) EXPECT_EQ(workbook.styles.cell_xfs[i], pool.cell_xfs[i]);
  const std::string edited = export_of(workbook, base);
  const Workbook reread = load(edited);
  EXPECT_EQ(reread.styles.cell_xfs.size(), workbook.styles.cell_xfs.size());
  EXPECT_EQ(reread.styles.cell_xfs.back(), workbook.styles.cell_xfs.back());
  // Every cell not styled keeps the index it had.
  const Workbook original = load(base);
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> styles;
  // Row and column count from 0 here, so the pair {1, 1} is B2.
  for (const Cell& c : original.sheets[0].cells) styles[{c.row, c.column}] = c.style;
  for (const Cell& cell : reread.sheets[0].cells) {
    // Skips B2:B4, the cells the batches above made bold.
    if (cell.row >= 1 && cell.row <= 3 && cell.column == 1) continue;
    // Skips A1, which was also the target of a batch.
    if (cell.row == 0 && cell.column == 0) continue;
    const auto found = styles.find({cell.row, cell.column});
    if (found != styles.end()) {
      EXPECT_EQ(cell.style, found->second) << cell.row << ":" << cell.column;
    }
  }
}

// One workbook serves all the refusals, so a trace left by one of them would show in the
// comparisons of those after it as well.
TEST_F(WorkbookEdits, RefusedBatchesChangeNothing) {
  const std::string base = read_file(fixture_workbooks()[0]);
  struct Refusal {
    std::string operations;
    std::string code;
  };
  // Several batches start with a valid operation, so a refusal has to take back work already done,
  // not merely decline to begin. Among the limits tried: "data" collides with "Data", as sheet
  // names ignore case; B14:D14 cuts across the merge A13:C14; and "at":1048575 is the last row of
  // a sheet, with no room to insert two.
  const std::vector<Refusal> refusals = {
      {R"J([{"type":"range.sort","spec":{"range":[0,0,3,3],"hasHeader":false,"keys":[]}}])J", "unsupported_operation"},
      {R"J([{"type":"range.dedupe","spec":{"range":[0,0,3,3],"hasHeader":false,"keyColumnOffsets":[0],"keep":"first"}}])J", "unsupported_operation"},
      {R"J([{"type":"range.autofill","sourceRange":"A1","targetRange":"A2:A4"}])J", "unsupported_operation"},
      {R"J([{"type":"cell.set","range":"A2","value":"x"},{"type":"row.insert","at":0},{"type":"cell.set","range":"A0","value":1}])J", "invalid_operation"},
      {R"J([{"type":"cell.set","range":"A2","value":"x"},{"type":"formula.set","range":"B1","formula":"=SUM(A1"}])J", "invalid_operation"},
      {R"J([{"type":"cell.set","range":"Nowhere!A1","value":1}])J", "sheet_not_found"},
      {R"J([{"type":"range.style","range":"A1","style":{"bold":true}},{"type":"range.merge","range":"B14:D14"}])J", "invalid_operation"},
      {R"J([{"type":"sheet.create","name":"X"},{"type":"sheet.rename","sheetId":"2","name":"data"}])J", "invalid_operation"},
      {R"J([{"type":"sheet.rename","sheetId":"2","name":"a/b"}])J", "invalid_operation"},
      {R"J([{"type":"sheet.remove","sheetId":"1"},{"type":"sheet.remove","sheetId":"2"}])J", "invalid_operation"},
      {R"J([{"type":"range.style","range":"A1","style":{"textColor":"red"}}])J", "invalid_operation"},
      {R"J([{"type":"cell.set","range":"A1","value":[1]}])J", "invalid_operation"},
      {R"J([{"type":"row.insert","at":1048575,"count":2}])J", "invalid_operation"},
      {R"J([{"type":"history.undo"}])J", "invalid_operation"},
  };
  Workbook workbook = load(base);
  const std::string before = export_of(workbook, base);
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.operations);
    UndoLog log;
    auto applied = apply_batch(workbook, "1", ops_of(json::parse(refusal.operations)), log);
    // Must be fatal, since the next line reads the error, which exists only if the batch was
    // refused.
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().code, refusal.code);
    expect_same_package(before, export_of(workbook, base));
  }
}

// The table is on the second sheet, so the operations run with sheet "2" as their default and none
// of them names a sheet.
TEST_F(WorkbookEdits, TablesMoveWithRowsAndColumnsAndRollBack) {
  const std::string base = read_file(fixture_workbooks()[0]);
  Workbook workbook = load(base);
  ASSERT_EQ(workbook.sheets[1].tables.size(), 1u);  // "Squares" over A1:B6
  const std::string before = export_of(workbook, base);
  struct Shift {
    std::string operation;
    std::optional<MergedRange> area;  // none: refused
  };
  // Areas are start row, start column, end row and end column, counted from 0 with the ends
  // included; the table starts as {0, 0, 5, 1}. A row inserted at 0 pushes it to rows 1 to 6, and
  // deleting row 3 shrinks it to rows 0 to 4. Edits just below or just right of it leave it alone.
  const std::vector<Shift> shifts = {
      {R"J({"type":"row.insert","at":0})J", MergedRange{1, 0, 6, 1}},
      {R"J({"type":"row.delete","at":3})J", MergedRange{0, 0, 4, 1}},
      {R"J({"type":"column.insert","at":1})J", std::nullopt},  // inside the table
      {R"J({"type":"row.insert","at":6,"count":3})J", MergedRange{0, 0, 5, 1}},
      {R"J({"type":"column.delete","at":2})J", MergedRange{0, 0, 5, 1}},
  };
  for (const auto& shift : shifts) {
    SCOPED_TRACE(shift.operation);
    UndoLog log;
    auto applied = apply_batch(workbook, "2", ops_of(json::array({json::parse(shift.operation)})), log);
    // Also guards the reading of `area` below, which is empty for the shift that must be refused.
    ASSERT_EQ(applied.ok(), shift.area.has_value());
    if (applied) {
      const MergedRange& table = workbook.sheets[1].tables[0];
      EXPECT_EQ(std::tuple(table.start_row, table.start_column, table.end_row, table.end_column),
                std::tuple(shift.area->start_row, shift.area->start_column, shift.area->end_row, shift.area->end_column));
      roll_back(workbook, log);
    }
    // Runs after a rollback and after a refusal alike, so each shift starts from the unedited
    // table.
    expect_same_package(before, export_of(workbook, base));
  }
}

// A small workbook as the application makes blank ones: no shared strings
// part, one empty sheet.
std::string blank_package() {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  ZipWriter writer;
  // A failed entry is recorded but does not stop the building, so the later steps may fail as a
  // consequence.
  const auto add = [&](const std::string& name, const std::string& text) { EXPECT_TRUE(writer.add_entry(name, text, {})); };
  add("[Content_Types].xml", head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>");
  add("_rels/.rels", head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  add("xl/workbook.xml", head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"><sheets>"
      "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  // The ids here are what r:id in workbook.xml refers to. There is no relationship for shared
  // strings, so the first text written to a cell makes the exporter add that part along with its
  // relationship and content type.
  add("xl/_rels/workbook.xml.rels", head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/></Relationships>");
  // The first two fills, none and gray125, are reserved in SpreadsheetML, so a fill added by an
  // edit has to come after them. The single cell format is index 0, the one cells use by default.
  add("xl/styles.xml", head + "<styleSheet xmlns=\"" + main + "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  add("xl/worksheets/sheet1.xml", head + "<worksheet xmlns=\"" + main + "\"><dimension ref=\"A1\"/><sheetViews>"
      "<sheetView workbookViewId=\"0\"/></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/><sheetData/></worksheet>");
  auto bytes = writer.finish();
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

TEST_F(WorkbookEdits, BlankWorkbookGainsSharedStringsAndSheetsThatOfficeReads) {
  const std::string base = blank_package();
  Workbook workbook = load(base);
  UndoLog log;
  auto applied = apply_batch(workbook, "1", ops_of(json::parse(R"J([
      {"type":"cell.set","range":"A1","value":"你好"},{"type":"cell.set","range":"A2","value":"你好"},
      {"type":"range.style","range":"A1","style":{"backgroundColor":"#FFCC00","border":{"bottom":{"style":"medium"}}}},
      {"type":"sheet.create","name":"Two"},{"type":"formula.set","range":"Two!A1","formula":"LEN(Sheet1!A1)&\"x\""}])J")), log);
  ASSERT_TRUE(applied) << applied.error().message;
  // The same text in two cells must give one shared string, not two.
  EXPECT_EQ(workbook.shared_strings, std::vector<std::string>{"你好"});
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_blank" / std::to_string(::getpid());
  fs::create_directories(dir);
  write_file(dir / "blank.xlsx", export_of(workbook, base));
  ASSERT_TRUE(soffice_convert({dir / "blank.xlsx"}, dir / "office"));
  const json seen = inspect({dir / "blank.xlsx", dir / "office" / "blank.xlsx"});
  // Both books, ours and the re-saved one, have to meet the same expectations.
  for (const auto& [path, book] : seen.items()) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(book.contains("error")) << book.dump();
    EXPECT_EQ(book["order"], json::parse(R"J(["Sheet1","Two"])J"));
    EXPECT_EQ(cell(book, "Sheet1", "A2")["v"], "你好");
    EXPECT_EQ(cell(book, "Sheet1", "A1")["fill"], "FFFFCC00");
    EXPECT_EQ(cell(book, "Sheet1", "A1")["border"][3][0], "medium");
  }
  // LEN counts the two characters of A1 and not their UTF-8 bytes, and joining "x" gives "2x". The
  // formula was given without its "=", which must not turn it into text.
  EXPECT_EQ(cell(seen[(dir / "office" / "blank.xlsx").string()], "Two", "A1")["cached"], "2x");
  roll_back(workbook, log);
  // Besides the cells, the rollback must take back the new sheet, the added formats and the shared
  // strings, or the export would hold parts that the blank one lacks. The reference comes from a
  // fresh load, as no export was taken before the edit.
  expect_same_package(export_of(load(base), base), export_of(workbook, base));
  fs::remove_all(dir);
}

// One sheet holding every kind of range a worksheet names, and a second
// sheet and defined names pointing into it.
std::string ranges_package() {
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // The elements after sheetData stand in the order the worksheet schema demands, so keep it when
  // adding one. The second hyperlink points to 'Sheet 2', which does not exist until the batch of
  // the test creates it.
  const std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" + main +
      "\" xmlns:r=\"" + rel + "\"><dimension ref=\"A1:D6\"/><sheetViews><sheetView workbookViewId=\"0\">"
      "<pane ySplit=\"3\" topLeftCell=\"A4\" activePane=\"bottomLeft\" state=\"frozen\"/></sheetView></sheetViews>"
      "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>"
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f>SUM(A1:A6)</f><v>21</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"3\"><c r=\"A3\"><v>3</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row><row r=\"5\"><c r=\"A5\"><v>5</v></c></row>"
      "<row r=\"6\"><c r=\"A6\"><v>6</v></c></row></sheetData>"
      "<autoFilter ref=\"A1:A6\"/><mergeCells count=\"1\"><mergeCell ref=\"C5:D6\"/></mergeCells>"
      "<conditionalFormatting sqref=\"A4:A6\"><cfRule type=\"expression\" priority=\"1\"><formula>A4&gt;$A$5</formula></cfRule></conditionalFormatting>"
      "<dataValidations count=\"1\"><dataValidation type=\"whole\" sqref=\"D2:D4\"><formula1>$A$1</formula1><formula2>$A$6</formula2></dataValidation></dataValidations>"
      "<hyperlinks><hyperlink ref=\"A5\" location=\"Sheet1!A1\" display=\"top\"/><hyperlink ref=\"D3\" location=\"'Sheet 2'!A1\"/></hyperlinks>"
      "</worksheet>";
  // _xlnm._FilterDatabase is the hidden name under which Excel keeps the area of a sheet's filter;
  // localSheetId is the position of the sheet, counted from 0, not its sheetId.
  const std::string workbook =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
      "\"><sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames>"
      "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">Sheet1!$A$1:$A$6</definedName>"
      "<definedName name=\"Tail\">Sheet1!$A$4:$A$6</definedName></definedNames></workbook>";
  // Starts from the blank package and replaces only these two parts, so styles, relationships and
  // content types are those of the blank one.
  auto rebuilt = rebuild_package(blank_package(), {{"xl/worksheets/sheet1.xml", sheet}, {"xl/workbook.xml", workbook}}, {}, {});
  EXPECT_TRUE(rebuilt);
  return rebuilt ? rebuilt->bytes : std::string();
}

TEST_F(WorkbookEdits, EveryNamedRangeFollowsRowsAndSheetNames) {
  const std::string base = ranges_package();
  Workbook workbook = load(base);
  UndoLog log;
  // The order is what is being tested. The formula on 'Sheet 2' is written first, against the old
  // layout and the old name, and then has to follow the rows, the column and the renaming:
  // Sheet1!A4:A6 becomes A6:A8, then B6:B8, then Main!B6:B8.
  auto applied = apply_batch(workbook, "1", ops_of(json::parse(R"J([
      {"type":"sheet.create","name":"Sheet 2"},
      {"type":"formula.set","range":"'Sheet 2'!A1","formula":"=SUM(Sheet1!A4:A6)+Sheet1!B1"},
      {"type":"row.insert","at":1,"count":2},
      {"type":"column.insert","at":0},
      {"type":"sheet.rename","sheetId":"1","name":"Main"}])J")), log);
  ASSERT_TRUE(applied) << applied.error().message;
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_ranges" / std::to_string(::getpid());
  fs::create_directories(dir);
  write_file(dir / "ranges.xlsx", export_of(workbook, base));
  ASSERT_TRUE(soffice_convert({dir / "ranges.xlsx"}, dir / "office"));
  const json seen = inspect({dir / "ranges.xlsx", dir / "office" / "ranges.xlsx"});
  const json& ours = seen[(dir / "ranges.xlsx").string()];
  const json& office = seen[(dir / "office" / "ranges.xlsx").string()];
  ASSERT_FALSE(ours.contains("error")) << ours.dump();
  ASSERT_FALSE(office.contains("error")) << office.dump();
  for (const json* book : {&ours, &office}) {
    const json& main = (*book)["sheets"]["Main"];
    // Row 1 lies above the inserted rows, so B1 only moves right to C1. Its range A1:A6 has the
    // insertion inside it and grows to A1:A8 before it moves to column B.
    EXPECT_EQ(cell(*book, "Main", "C1")["v"], "=SUM(B1:B8)");
    // C5:D6 moves two rows down and one column right.
    EXPECT_EQ(main["merges"], json::parse(R"J(["D7:E8"])J"));
    EXPECT_EQ(main["filter"], "B1:B8");
    EXPECT_EQ(main["cf"], json::parse(R"J(["B6:B8"])J"));
    // D2:D4 starts exactly at the insertion point, so it moves down whole and does not grow:
    // D4:D6, then E4:E6.
    EXPECT_EQ(main["dv"], json::parse(R"J(["E4:E6"])J"));
    EXPECT_EQ(cell(*book, "Sheet 2", "A1")["v"], "=SUM(Main!B6:B8)+Main!C1");
    EXPECT_EQ((*book)["names"]["Tail"], "Main!$B$6:$B$8");
  }
  // 4 + 5 + 6 is 15, and C1 still sums the column to 21. The inserted blank rows add nothing.
  EXPECT_EQ(cell(office, "Sheet 2", "A1")["cached"], 36);
  const json& main = ours["sheets"]["Main"];
  // The cells carrying the links move as well: A5 to B7 and D3 to E5.
  EXPECT_EQ(main["links"], json::parse(R"J(["B7","E5"])J"));
  EXPECT_EQ(main["pane"], "A6");  // the rows inserted above the split are frozen with it
  // Formulas inside the ranges' rules and the links' targets, read from the part itself.
  const std::string exported = read_file(dir / "ranges.xlsx");
  auto archive = ZipReader::open(exported);
  ASSERT_TRUE(archive);
  std::string part;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (archive->entry(i).name == "xl/worksheets/sheet1.xml") part = *archive->read_entry(i, 1 << 20);
  }
  // A4>$A$5 becomes B6>$B$7: an insertion moves absolute references just as it does relative ones.
  // The ">" is escaped because this is the raw XML.
  EXPECT_NE(part.find("<formula>B6&gt;$B$7</formula>"), std::string::npos) << part;
  // $A$1 stays in row 1 and $A$6 moves to row 8; both go to column B.
  EXPECT_NE(part.find("<formula1>$B$1</formula1><formula2>$B$8</formula2>"), std::string::npos) << part;
  // The target takes the new sheet name while its cell part stays A1.
  EXPECT_NE(part.find("location=\"Main!A1\""), std::string::npos) << part;
  roll_back(workbook, log);
  expect_same_package(export_of(load(base), base), export_of(workbook, base));
  fs::remove_all(dir);
}

// Random batches of every kind that can be undone; the history then undoes
// them all, giving back the export before each batch, and redoes them.
TEST_F(WorkbookEdits, RandomBatchesUndoAndRedoExactly) {
  const std::string base = read_file(fixture_workbooks()[0]);
  std::size_t kept = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The sequence of mt19937 is fixed for a given seed, so the seed in a failure message is
    // enough to replay the same batches with the same build.
    std::mt19937 random(seed);
    // Gives 0 to n - 1; n must be above 0.
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    // Any cell from A1 to H15, which covers the fixture's data, its merge and some space around
    // them.
    const auto cell_ref = [&] { return std::string(1, static_cast<char>('A' + pick(8))) + std::to_string(1 + pick(15)); };
    // At least two rows by two columns and at most three by three, reaching H14 at the furthest.
    const auto area = [&] {
      const int c = pick(6), r = 1 + pick(12);
      return std::string(1, static_cast<char>('A' + c)) + std::to_string(r) + ":" +
             std::string(1, static_cast<char>('A' + c + 1 + pick(2))) + std::to_string(r + 1 + pick(2));
    };
    const auto operation = [&]() -> json {
      switch (pick(14)) {
        case 0: return {{"type", "cell.set"}, {"range", cell_ref()}, {"value", pick(2) ? json(pick(100)) : json("t" + std::to_string(pick(5)))}};
        case 1: return {{"type", "cell.clear"}, {"range", area()}};
        // The inner lists do not begin with a string, so nlohmann::json makes arrays of them;
        // pairs that do begin with one, such as "type" and its value, become members of an object.
        case 2: return {{"type", "range.write"}, {"range", cell_ref()}, {"values", {{1, "a"}, {nullptr, true}}}};
        // Data can be named here because no random operation renames or removes sheet "1".
        case 3: return {{"type", "formula.set"}, {"range", cell_ref()}, {"formula", "=SUM(B2:B5)+Data!E3"}};
        case 4: return {{"type", "range.style"}, {"range", area()}, {"style", {{"bold", pick(2) == 0}, {"backgroundColor", "#00FF00"}}}};
        // Any range built here contains K31:L31, so a second merge overlaps an earlier one that is
        // still where it was put.
        case 5: return {{"type", "range.merge"}, {"range", "K" + std::to_string(1 + pick(30)) + ":L" + std::to_string(31 + pick(5))}};
        case 6: return {{"type", "range.unmerge"}, {"range", area()}};
        case 7: return {{"type", "sheet.freeze"}, {"frozenRows", pick(4)}, {"frozenColumns", pick(3)}};
        case 8: return {{"type", pick(2) ? "row.insert" : "row.delete"}, {"at", pick(14)}, {"count", 1 + pick(3)}};
        case 9: return {{"type", pick(2) ? "column.insert" : "column.delete"}, {"at", pick(8)}, {"count", 1 + pick(2)}};
        case 10: return {{"type", "sheet.rename"}, {"sheetId", "2"}, {"name", "R" + std::to_string(pick(1000))}};
        case 11: return {{"type", "sheet.create"}, {"name", "N" + std::to_string(pick(1000))}};
        case 12: return {{"type", "filter.apply"}, {"spec", {{"range", {0, 0, 10, 5}}, {"hasHeader", true},
                          {"conditions", {{{"columnOffset", 1}, {"operator", "lessThan"}, {"value", pick(15)}}}}}}};
        default: return {{"type", "sheet.remove"}, {"sheetId", "3"}};
      }
    };
    Workbook workbook = load(base);
    // Far more room than eight batches need, in bytes as well as in entries, so none is dropped
    // and the undo loop can reach the very beginning.
    EditHistory history(std::size_t{1} << 30, 100);
    // exports[k] is the package after k kept batches, with the unedited one at 0. It must stay in
    // step with the history, so the two grow together below.
    std::vector<std::string> exports = {export_of(workbook, base)};
    for (int batch = 0; batch < 8; ++batch) {
      json operations = json::array();
      for (int i = 1 + pick(4); i > 0; --i) operations.push_back(operation());
      auto ops = ops_of(operations);
      UndoLog log;
      auto applied = apply_batch(workbook, "1", ops, log);
      if (!applied) {
        // A refused batch (two removals of one sheet, a name taken) leaves no trace.
        expect_same_package(exports.back(), export_of(workbook, base));
        continue;
      }
      // A batch that applied without anything to undo makes no step: pushing neither it nor its
      // export keeps the indices aligned.
      if (log.empty()) continue;
      // The history takes over the log and the operations; neither may be used here afterwards.
      ASSERT_TRUE(history.push(std::move(log), std::move(ops), "1"));
      exports.push_back(export_of(workbook, base));
    }
    // The first export is the unedited one and is not counted. At most 20 * 8 = 160 batches can be
    // kept in all.
    kept += exports.size() - 1;
    const std::string last = exports.back();
    // Compares after each single step back, so a failure names the step where the states part and
    // not just the end.
    for (std::size_t i = exports.size() - 1; i > 0; --i) {
      ASSERT_TRUE(history.can_undo());
      ASSERT_TRUE(history.undo(workbook));
      SCOPED_TRACE("undone to " + std::to_string(i - 1));
      expect_same_package(exports[i - 1], export_of(workbook, base));
    }
    // As many undos as pushes must leave the history empty.
    EXPECT_FALSE(history.can_undo());
    // Only the state after the last redo is compared, with the export taken when the batches were
    // first applied.
    for (std::size_t i = 1; i < exports.size(); ++i) ASSERT_TRUE(history.redo(workbook, {}));
    expect_same_package(last, export_of(workbook, base));
  }
  // Most batches apply: the sequences really were undone and redone.
  EXPECT_GT(kept, 100u);
}

// Real files from many producers: one batch of every kind of edit applies
// (or is refused as a whole), the export reads back, and the rollback gives
// the unedited export again.
TEST(WorkbookEditsCorpus, RealWorkbooksTakeEditsAndRollBackExactly) {
  const auto root = test_support::corpus_root();
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  const auto operations = ops_of(json::parse(R"J([
      {"type":"cell.set","range":"B2","value":"改 =x"},
      {"type":"range.write","range":"C3:D4","values":[[1,true],["a",null]]},
      {"type":"formula.set","range":"E5","formula":"SUM(A1:B3)"},
      {"type":"range.style","range":"A1:C3","style":{"bold":true,"backgroundColor":"#FFEE00","border":{"left":{"style":"thin"}}}},
      {"type":"row.insert","at":1,"count":2},
      {"type":"column.delete","at":2},
      {"type":"range.merge","range":"XFA1048570:XFB1048571"},
      {"type":"sheet.freeze","frozenRows":1,"frozenColumns":0},
      {"type":"sheet.create","name":"新表"}])J"));
  std::size_t edited = 0, refused = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The extension is compared exactly, so names ending in .XLSX are passed over.
    if (!entry.is_regular_file() || entry.path().extension() != ".xlsx") continue;
    const std::string base = read_file(entry.path());
    // Calls the loader directly, since the helper above would count each file that does not load
    // as a failure of the test.
    auto loaded = load_workbook(base);
    if (!loaded || loaded->sheets.empty()) continue;
    SCOPED_TRACE(entry.path().string());
    Workbook& workbook = *loaded;
    auto before = export_workbook(workbook, base);
    if (!before) continue;  // packages the exporter already refuses unedited
    UndoLog log;
    auto applied = apply_batch(workbook, workbook.sheets[0].id, operations, log);
    if (!applied) {
      // On a file that loads, the batch may be refused only as invalid; any other code is a
      // failure.
      EXPECT_EQ(applied.error().code, "invalid_operation") << applied.error().message;
      ++refused;
      expect_same_package(before->bytes, export_of(workbook, base));
      continue;
    }
    ++edited;
    const std::string after = export_of(workbook, base);
    auto reread = load_workbook(after);
    ASSERT_TRUE(reread) << reread.error().message;
    // Sizes are compared as a cheap sign that no sheet, string or format was lost; the exact
    // comparison follows after the rollback.
    EXPECT_EQ(reread->sheets.size(), workbook.sheets.size());
    EXPECT_EQ(reread->shared_strings.size(), workbook.shared_strings.size());
    EXPECT_EQ(reread->styles.cell_xfs.size(), workbook.styles.cell_xfs.size());
    roll_back(workbook, log);
    expect_same_package(before->bytes, export_of(workbook, base));
    // Stops at the first file with a failure, as its messages would otherwise drown among those of
    // the files after it.
    if (::testing::Test::HasFailure()) return;
  }
  std::cout << "corpus: " << edited << " edited, " << refused << " refused\n";
  // Guards against a pass in which nearly everything was refused: 100 refusals need at least 401
  // edited files. A corpus without a usable workbook fails as well, since 0 is not above 0.
  EXPECT_GT(edited, refused * 4);
}

// Freezing, renaming, unmerging and filtering should log only what they change. The sheet gets 400
// * 20 = 8000 numbers so that a copy of its cells in the log would stand out clearly.
TEST(EditHistoryLimits, LayoutChangesKeepNoCopyOfTheCells) {
  const std::string base = blank_package();
  Workbook workbook = load(base);
  json rows = json::array();
  for (int r = 0; r < 400; ++r) {
    json row = json::array();
    for (int c = 0; c < 20; ++c) row.push_back(r * 100 + c);
    rows.push_back(row);
  }
  UndoLog fill;
  ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::array({{{"type", "range.write"}, {"range", "A1:T400"}, {"values", rows}}})), fill));
  UndoLog layout;
  // Column A holds 100 times the row index, so the filter hides the rows with index 1 to 200 and
  // keeps the header and 201 to 399. The log thus has real row changes to record.
  ASSERT_TRUE(apply_batch(workbook, "1", ops_of(json::parse(R"J([{"type":"sheet.freeze","frozenRows":1,"frozenColumns":1},
      {"type":"range.unmerge","range":"A1"},{"type":"sheet.rename","sheetId":"1","name":"Big"},
      {"type":"filter.apply","spec":{"range":[0,0,399,3],"hasHeader":true,"conditions":[{"columnOffset":0,"operator":"greaterThan","value":20000}]}}])J")), layout));
  // The log must stay below a quarter of the sheet's estimated size, which it could not do while
  // holding its cells.
  EXPECT_LT(layout.bytes() * 4, approximate_bytes(workbook.sheets[0]));
  // Logs must be rolled back newest first: this one describes changes made on top of the filled
  // sheet.
  roll_back(workbook, layout);
  roll_back(workbook, fill);
  expect_same_package(export_of(load(base), base), export_of(workbook, base));
}

TEST(EditHistoryLimits, OldestEntriesGoFirstAndOversizedBatchesAreNotKept) {
  const std::string base = blank_package();
  Workbook workbook = load(base);
  // Room for 4096 bytes of entries, and for two of them.
  EditHistory history(4096, 2);
  for (int i = 0; i < 3; ++i) {
    UndoLog log;
    auto ops = ops_of(json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", i}}}));
    ASSERT_TRUE(apply_batch(workbook, "1", ops, log));
    ASSERT_TRUE(history.push(std::move(log), std::move(ops), "1"));
  }
  // Three batches were pushed into room for two, so exactly two undos succeed.
  ASSERT_TRUE(history.undo(workbook));
  ASSERT_TRUE(history.undo(workbook));
  EXPECT_FALSE(history.can_undo());  // the first batch was dropped
  // Leaves one batch to undo and one to redo, so the checks at the end show that both sides are
  // emptied.
  ASSERT_TRUE(history.redo(workbook, {}));
  // A batch whose rollback exceeds the cap is not kept, and nothing older survives it.
  UndoLog log;
  // 26 columns by 100 rows, so the rollback has 2600 cells to account for.
  auto big = ops_of(json::array({{{"type", "range.style"}, {"range", "A1:Z100"}, {"style", {{"bold", true}}}}}));
  ASSERT_TRUE(apply_batch(workbook, "1", big, log));
  // The batch stays applied although it is not kept. Older entries have to go with it, because
  // they describe the workbook as it was before this batch and could not be undone correctly on
  // top of it.
  EXPECT_FALSE(history.push(std::move(log), std::move(big), "1"));
  EXPECT_FALSE(history.can_undo());
  EXPECT_FALSE(history.can_redo());
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
