/*
 * Checks the proof that an exported xlsx package still shows what the engine session shows.
 * `Prover` hands session sheets and canned style scans to `prove_export_fidelity`, which ends in a
 * proven verdict, a list of violations, or a list of session parts that were lacking. `message_of`
 * turns that verdict into the text a user would read, and most expectations are written against
 * it. Other tests call the steps beneath the proof directly: the cell style diff, the structure
 * comparison with its journal of size changes, and the style pool check.
 */
#include "spreadsheet_host/export_fidelity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ooxml/tests/package_builder.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;
using ooxml::FieldDrift;
using ooxml::testing::PackageBuilder;
using ooxml::testing::worksheet;

// Font 0 plain Calibri 11, font 1 bold; cell format 1 applies font 1.
const std::string kTwoFontStyles =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
    R"(<font><b/><sz val="11"/><name val="Calibri"/></font></fonts>)"
    R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
    R"(<borders count="1"><border/></borders>)"
    R"(<cellXfs count="2"><xf fontId="0" fillId="0" borderId="0" numFmtId="0"/>)"
    R"(<xf fontId="1" fillId="0" borderId="0" numFmtId="0" applyFont="1"/></cellXfs>)"
    R"(</styleSheet>)";

// Builds a package around the two-format style sheet, so in the tests' XML `s="1"` means bold and
// `s="0"`, or no `s`, means plain.
std::string package_with(const std::string& sheet_inner) {
  return PackageBuilder{}.set("xl/styles.xml", kTwoFontStyles).set("xl/worksheets/sheet1.xml", worksheet(sheet_inner)).build();
}

// With `described` false the grid line flag stays unset. The proof then reports the sheet's
// ".structure" part as lacking and does not ask for its scan.
EngineSheetInfo session_sheet(std::string id, std::string name, bool described = true) {
  EngineSheetInfo sheet;
  sheet.id = std::move(id);
  sheet.name = std::move(name);
  if (described) sheet.show_grid_lines = true;
  return sheet;
}

// A field left as nullopt is unstated, which differs from false: unstated fields are not compared,
// while `style(false)` demands a cell that is not bold.
EngineScanStyle style(std::optional<bool> bold, std::optional<double> size = std::nullopt) {
  EngineScanStyle out;
  out.schema = 2;
  out.bold = bold;
  out.font_size = size;
  return out;
}

// The lists are set but empty, which says the session has no merges, rows or columns to state.
// Leaving one unset would mean that part could not be read, and the proof would report it as
// lacking.
EngineStyleScanResult complete_scan() {
  EngineStyleScanResult scan;
  scan.merges = std::vector<json>{};
  scan.rows = std::vector<json>{};
  scan.cols = std::vector<EngineScanColumn>{};
  return scan;
}

// Plays the session side of a proof. Scans are keyed by sheet id, not name, so two session sheets
// can share a name and still give different scans.
struct Prover {
  std::vector<EngineSheetInfo> sheets{session_sheet("s1", "Sheet1")};
  std::map<std::string, std::optional<EngineStyleScanResult>> scans;
  int scan_calls = 0;

  ExportFidelityReport run(const std::string& package, const json* save_request = nullptr, bool session = true) {
    const StyleScanSource source = [this](const EngineSheetInfo& sheet) -> std::optional<EngineStyleScanResult> {
      ++scan_calls;
      const auto found = scans.find(sheet.id);
      // An id without an entry yields nullopt, which the proof takes as a failed scan.
      return found == scans.end() ? std::nullopt : found->second;
    };
    // Passing `session` as false gives a null pointer, meaning there is no session at all, rather
    // than a session with an empty sheet list.
    return prove_export_fidelity(package, session ? &sheets : nullptr, source, save_request);
  }
};

// A proven verdict has no envelope and gives an empty string, so an expected message of "" in the
// case tables means proven.
std::string message_of(const ExportFidelityVerdict& verdict) {
  const auto envelope = describe_fidelity_violations(verdict);
  return envelope ? envelope->message : "";
}

// The empty font pool is reported even with no session, so the package's own checks come before
// the session check. Its message names the first finding and then the total, here two.
TEST(ExportFidelity, PackageLevelVerdictsStopBeforeAnyScan) {
  const std::string no_fonts = PackageBuilder{}
                                   .set("xl/styles.xml",
                                        R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                                        R"(<fonts count="0"/><fills count="1"><fill/></fills><borders count="1"><border/></borders>)"
                                        R"(<cellXfs count="1"><xf fontId="0" fillId="0" borderId="0" numFmtId="0"/></cellXfs></styleSheet>)")
                                   .build();
  struct Case {
    std::string label;
    std::string package;
    bool session;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a package", "not a zip at all", true, "保存失败：导出文件的关键样式无法被外部办公软件正确显示（导出文件无法解析）"},
      {"empty font pool, even without a session", no_fonts, false,
       "保存失败：导出文件的关键样式无法被外部办公软件正确显示（样式池 fonts 为空 等 2 处）"},
      {"no session read face", package_with("<sheetData/>"), false, "保存失败：无法证明导出样式完整（会话读面缺少：engineSession）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Prover prover;
    // A usable scan is on offer in every case, so a call count of zero shows that the proof
    // stopped early and not that it had nothing to ask for.
    prover.scans["s1"] = complete_scan();
    const auto report = prover.run(c.package, nullptr, c.session);
    EXPECT_EQ(message_of(report.verdict), c.message);
    EXPECT_EQ(prover.scan_calls, 0);
    EXPECT_EQ(report.cells, 0u);
    const auto envelope = describe_fidelity_violations(report.verdict);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->error_code, StableErrorCode::SnapshotSaveFailed);
    EXPECT_FALSE(envelope->data_affected);
    EXPECT_FALSE(envelope->request_id);
  }
}

TEST(ExportFidelity, SessionSheetProblemsAreCollectedAndTheOtherSheetsStillCompared) {
  const std::string package = package_with(R"(<sheetData><row r="1"><c r="A1" s="1"/></row></sheetData>)");
  Prover prover;
  // Four kinds of sheet in one run: one without structure, one that can be compared, one whose
  // name is not in the package, and one whose scan fails.
  prover.sheets = {session_sheet("s0", "Undescribed", false), session_sheet("s1", "Sheet1"),
                   session_sheet("s2", "Gone"), session_sheet("s3", "Sheet1")};
  prover.scans["s1"] = complete_scan();
  // An entry is row, column and index into the style table, the first two counted from zero. This
  // one is A1 with the bold style, which matches the package and adds no finding.
  prover.scans["s1"]->cells = {{0, 0, 0}};
  prover.scans["s1"]->style_table = {style(true)};
  prover.scans["s1"]->rows.reset();  // rows lacking: still compared
  // s3 names the same package sheet; its scan fails.
  const auto report = prover.run(package);
  // A definite violation outranks lacking parts: the undescribed sheet and the failed scan are
  // also present here, but only the missing sheet is reported.
  ASSERT_TRUE(std::holds_alternative<FidelityViolations>(report.verdict));
  // Only Sheet1 (s1) and s3 were asked; the undescribed and the absent sheet were not.
  EXPECT_EQ(prover.scan_calls, 2);
  EXPECT_EQ(verdict_debug_text(report.verdict), R"(Violations([SheetMissing { sheet: "Gone" }]))");
  EXPECT_EQ(message_of(report.verdict), "保存失败：导出文件的关键样式无法被外部办公软件正确显示（工作表 Gone 未出现在导出文件中）");

  // Without the missing sheet the missing read-face parts decide, in order.
  prover.sheets.erase(prover.sheets.begin() + 2);
  prover.scan_calls = 0;
  const auto unprovable = prover.run(package);
  EXPECT_EQ(verdict_debug_text(unprovable.verdict),
            R"(Unprovable(["Undescribed.structure", "Sheet1.rows", "Sheet1.styleSchema", "Sheet1.engineStyleScan"]))");
  EXPECT_EQ(message_of(unprovable.verdict),
            "保存失败：无法证明导出样式完整（会话读面缺少：Undescribed.structure, Sheet1.rows, Sheet1.styleSchema, "
            "Sheet1.engineStyleScan）");
}

TEST(ExportFidelity, CellDriftsNameFieldAndBothValues) {
  // A1 bold in the package, B1 plain, C1 has no cell at all (format 0).
  const std::string package =
      package_with(R"(<sheetData><row r="1"><c r="A1" s="1"/><c r="B1" s="0"/></row></sheetData>)");
  struct Case {
    std::string label;
    std::vector<StyleCellEntry> cells;
    std::vector<EngineScanStyle> table;
    std::string message;  // empty: proven
    std::uint64_t cells_counted;
  };
  // Worked example for "bold lost": {0, 1, 0} is row 0, column 1, so B1, and index 0 picks the
  // bold style. The package gives B1 format 0, which is plain, so the drift reads expected true,
  // actual false. An index past the table, such as 7 with one style, leaves nothing to compare,
  // yet the cell still counts.
  const std::vector<Case> cases = {
      {"bold kept", {{0, 0, 0}}, {style(true, 11)}, "", 1},
      {"bold lost", {{0, 1, 0}}, {style(true)}, "保存失败：导出文件的关键样式无法被外部办公软件正确显示（Sheet1!B1 的 bold（应为 true，实际 false） 在导出后改变）", 1},
      {"no package cell compares with format 0", {{0, 2, 0}}, {style(true)},
       "保存失败：导出文件的关键样式无法被外部办公软件正确显示（Sheet1!C1 的 bold（应为 true，实际 false） 在导出后改变）", 1},
      {"style index outside the table is counted, never drifts", {{0, 1, 7}}, {style(true)}, "", 1},
      {"unstated fields never drift", {{0, 1, 0}}, {style(std::nullopt)}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Prover prover;
    prover.scans["s1"] = complete_scan();
    prover.scans["s1"]->cells = c.cells;
    prover.scans["s1"]->style_table = c.table;
    const auto report = prover.run(package);
    EXPECT_EQ(message_of(report.verdict), c.message);
    EXPECT_EQ(report.cells, c.cells_counted);
  }
}

TEST(ExportFidelity, EveryDistinctSessionStyleIsComparedEvenOnTheSamePackageFormat) {
  // Both cells sit on format 0 in the package; the first cell's session style
  // matches it, the second one's does not. Comparing once per package format
  // alone would let the second cell pass.
  const std::string package = package_with(R"(<sheetData><row r="1"><c r="A1"/><c r="B1"/></row></sheetData>)");
  Prover prover;
  prover.scans["s1"] = complete_scan();
  prover.scans["s1"]->cells = {{0, 0, 0}, {0, 1, 1}};
  // Both cells share package format 0 but use different table entries: entry 0 agrees with the
  // format and entry 1 does not, so the pair of format and style has to decide what has been
  // compared.
  prover.scans["s1"]->style_table = {style(false), style(true)};
  const auto report = prover.run(package);
  EXPECT_EQ(message_of(report.verdict),
            "保存失败：导出文件的关键样式无法被外部办公软件正确显示（Sheet1!B1 的 bold（应为 true，实际 false） 在导出后改变）");
}

TEST(ExportFidelity, FindingsAreCappedAtTwentyPerRun) {
  Prover prover;
  prover.scans["s1"] = complete_scan();
  prover.scans["s1"]->style_table = {style(true)};
  // The package has no cells, so these 25 bold ones are compared with plain format 0 and would
  // drift. They share one style and one format, yet each cell gets its own finding.
  for (std::uint32_t column = 0; column < 25; ++column) prover.scans["s1"]->cells.push_back({0, column, 0});
  const auto report = prover.run(package_with("<sheetData/>"));
  const auto& findings = std::get<FidelityViolations>(report.verdict).findings;
  EXPECT_EQ(findings.size(), 20u);
  // The cell count stops at 20 too, so the run ends at the cap instead of going on without
  // recording. The last finding is column index 19, which is T.
  EXPECT_EQ(report.cells, 20u);
  EXPECT_EQ(std::get<SemanticsChanged>(findings.back()).cell, "T1");
  EXPECT_TRUE(message_of(report.verdict).ends_with("在导出后改变 等 20 处）"));
}

TEST(ExportFidelity, ReadabilityDriftOnlyWithoutAColourDrift) {
  // Package: white text on no fill (cell format 1); format 0 plain.
  const std::string styles =
      R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font>)"
      R"(<font><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/></font></fonts>)"
      R"(<fills count="1"><fill><patternFill patternType="none"/></fill></fills>)"
      R"(<borders count="1"><border/></borders>)"
      R"(<cellXfs count="2"><xf fontId="0" fillId="0" borderId="0" numFmtId="0"/>)"
      R"(<xf fontId="1" fillId="0" borderId="0" numFmtId="0" applyFont="1"/></cellXfs></styleSheet>)";
  const std::string package = PackageBuilder{}.set("xl/styles.xml", styles).build();
  const auto inspection = ooxml::inspect_xlsx_package(package).value();

  EngineScanStyle dark_text = style(std::nullopt);
  dark_text.text_color = "#000000";
  // Passes format 1 straight to the diff, with no sheet or cell involved. Black against white also
  // turns dark text into light, but the colour drift already covers that, so no second drift is
  // added.
  const auto with_colour = diff_cell_style_against_export(inspection, 1, dark_text);
  ASSERT_EQ(with_colour.size(), 1u);
  EXPECT_EQ(with_colour[0].field, "textColor");

  // No colour stated: only the readability of the session's defaults differs.
  const auto without_colour = diff_cell_style_against_export(inspection, 1, style(std::nullopt));
  ASSERT_EQ(without_colour.size(), 1u);
  // With no colour stated, the session side falls back to dark text on no fill, while the
  // package's white font counts as light.
  EXPECT_EQ(without_colour[0],
            (FieldDrift{"readability", "Readability { text: Dark, fill: None }", "Readability { text: Light, fill: None }"}));
}

// Sizes within a tiny distance of a whole number print without decimals, and others print with
// four. Since sizes are compared as these texts, floating-point noise such as 20.0000000001 does
// not show up as a change.
TEST(SheetStructure, SizeTexts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {20, "20"}, {20.0000000001, "20"}, {15.75, "15.7500"}, {8.43, "8.4300"}, {0, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(size_text(value), text) << value;
}

// Builds the package side by hand, so structure tests need no real package. Frozen pane and merges
// are left at their defaults for a test to fill in.
ooxml::InspectedSheet inspected(std::vector<ooxml::InspectedColumn> columns, std::vector<ooxml::InspectedRow> rows = {}) {
  ooxml::InspectedSheet sheet;
  sheet.name = "Sheet1";
  sheet.columns = std::move(columns);
  sheet.rows = std::move(rows);
  return sheet;
}

// The scan still holds the old widths, and the save request's journal is applied on top before
// comparing. Runs are zero-based with both ends included: resizing 2 to 4 cuts A:J into A:B, C:E
// and F:J. A null size removes C:E and leaves a gap, because default-width columns have no run.
TEST(SheetStructure, ColumnJournalCutsAndReplacesRuns) {
  EngineStyleScanResult scan = complete_scan();
  scan.cols = std::vector<EngineScanColumn>{{0, 9, 8.43}};
  struct Case {
    std::string label;
    json size;
    std::vector<ooxml::InspectedColumn> package;
  };
  const std::vector<Case> cases = {
      {"resized middle", 20, {{0, 1, 8.43}, {2, 4, 20.0}, {5, 9, 8.43}}},
      {"middle back to default", nullptr, {{0, 1, 8.43}, {5, 9, 8.43}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const json request = {{"structuralOps",
                           {{{"sheetId", "s1"}, {"kind", "set-col-size"}, {"start", 2}, {"end", 4}, {"size", c.size}}}}};
    EXPECT_EQ(derive_structural_ops(inspected(c.package), scan, "s1", &request).value(), std::vector<FieldDrift>{});
    // Without the journal the session's runs no longer match the package.
    const auto drifts = derive_structural_ops(inspected(c.package), scan, "s1", nullptr).value();
    // The column runs are compared as one text, so several differing runs still make a single
    // drift.
    ASSERT_EQ(drifts.size(), 1u);
    EXPECT_EQ(drifts[0].field, "cols");
    EXPECT_EQ(drifts[0].expected, "A1:J1=8.4300");
  }
}

TEST(SheetStructure, InvalidJournalElementsAndPassedOverOnes) {
  const EngineStyleScanResult scan = complete_scan();
  const auto sheet = inspected({});
  // Starts from a valid journal element, rows 0 to 3 at size 20, and changes only the given keys,
  // so a refusal can be traced to that change. The value "<drop>" removes a key instead of setting
  // it.
  auto element = [](json changes) {
    json base = {{"sheetId", "s1"}, {"kind", "set-row-size"}, {"start", 0}, {"end", 3}, {"size", 20}};
    for (auto& [key, value] : changes.items()) {
      if (value.is_string() && value == "<drop>") {
        base.erase(key);
      } else {
        base[key] = value;
      }
    }
    return json{{"structuralOps", json::array({base})}};
  };
  // Row 1048576 and column 16384 are one past the last zero-based positions of an xlsx sheet,
  // 1048575 and 16383. Start equals end in those two cases, so the position is refused and not the
  // span.
  const std::vector<std::pair<std::string, json>> invalid = {
      {"span of 100001 rows", element({{"start", 0}, {"end", 100000}})},
      {"size 0", element({{"size", 0}})},
      {"size 501", element({{"size", 501}})},
      {"negative start", element({{"start", -1}})},
      {"no size", element({{"size", "<drop>"}})},
      {"start after end", element({{"start", 4}, {"end", 3}})},
      {"row beyond the sheet", element({{"start", 1048576}, {"end", 1048576}})},
      {"column beyond the sheet", element({{"kind", "set-col-size"}, {"start", 16384}, {"end", 16384}})},
      {"fractional start", element({{"start", 1.5}})},
  };
  for (const auto& [label, request] : invalid) {
    SCOPED_TRACE(label);
    // One bad element fails the whole derivation; it is not skipped with the rest still applied.
    EXPECT_FALSE(derive_structural_ops(sheet, scan, "s1", &request).ok());
  }
  // The first two carry a size of 0, which would be refused if it were looked at, so elements for
  // another sheet or of another kind must be passed over before their values are checked.
  const std::vector<std::pair<std::string, json>> passed_over = {
      {"other sheet", element({{"sheetId", "s2"}, {"size", 0}})},
      {"other kind", element({{"kind", "set-zoom"}, {"size", 0}})},
      {"not an object", json{{"structuralOps", json::array({7})}}},
  };
  for (const auto& [label, request] : passed_over) {
    SCOPED_TRACE(label);
    EXPECT_EQ(derive_structural_ops(sheet, scan, "s1", &request).value(), std::vector<FieldDrift>{});
  }

  // Wired into the proof: an invalid journal is a missing read-face part.
  Prover prover;
  prover.scans["s1"] = scan;
  const json request = element({{"size", 0}});
  EXPECT_EQ(message_of(prover.run(package_with("<sheetData/>"), &request).verdict),
            "保存失败：无法证明导出样式完整（会话读面缺少：Sheet1.dimensionJournal）");
}

TEST(SheetStructure, ComparesMergesFreezeAndRowsOnlyWhereBothSidesStateThem) {
  EngineStyleScanResult scan = complete_scan();
  // The second merge has a negative start row and is dropped without an error; only A1:B2 appears
  // in the expected text further down.
  scan.merges = std::vector<json>{{{"startRow", 0}, {"startColumn", 0}, {"endRow", 1}, {"endColumn", 1}},
                                  {{"startRow", -1}, {"startColumn", 0}, {"endRow", 1}, {"endColumn", 1}}};
  scan.rows = std::vector<json>{{{"row", 2}, {"height", 15.75}}, {{"row", 4}, {"hidden", true}}};
  // The first number is columns and the second rows, as the expected text "rows=2,cols=1" shows.
  // `FrozenPane` below uses the same order.
  scan.freeze = EngineScanFreeze{1, 2};

  ooxml::InspectedSheet sheet = inspected({}, {{2, 15.75, true, false}, {4, 0.0, true, true}});
  // Dollar signs do not matter: this range is normalised to A1:B2 before it is compared.
  sheet.merges = {"$A$1:B2"};
  EXPECT_EQ(derive_structural_ops(sheet, scan, "s1", nullptr).value(), std::vector<FieldDrift>{});

  // A frozen pane only the session has is not compared.
  sheet.frozen_pane.reset();
  EXPECT_EQ(derive_structural_ops(sheet, scan, "s1", nullptr).value(), std::vector<FieldDrift>{});

  sheet.frozen_pane = ooxml::FrozenPane{1, 3};
  sheet.merges = {};
  sheet.rows = {{2, 20.0, true, false}};
  const auto drifts = derive_structural_ops(sheet, scan, "s1", nullptr).value();
  // Row numbers in the text count from one, so row index 2 appears as 3. The hidden row at index 4
  // states no height and causes no drift although the package now lacks it.
  EXPECT_EQ(drifts, (std::vector<FieldDrift>{{"merges", "A1:B2", ""},
                                             {"freeze", "rows=2,cols=1", "rows=3,cols=1"},
                                             {"rows", "3=15.7500", "3=20"}}));

  // Reported as one structure finding of the sheet.
  Prover prover;
  prover.scans["s1"] = scan;
  // Holds no merges and no rows, and freezes three rows instead of two. The three drifts are
  // joined into one finding placed at the sheet's structure instead of a cell, and the package
  // side of the merges and rows reads as empty.
  const std::string package = package_with(R"(<sheetViews><sheetView workbookViewId="0"><pane xSplit="1" ySplit="3" )"
                                            R"(topLeftCell="B4" state="frozen"/></sheetView></sheetViews><sheetData/>)");
  EXPECT_EQ(message_of(prover.run(package).verdict),
            "保存失败：导出文件的关键样式无法被外部办公软件正确显示（Sheet1!结构 的 merges（应为 A1:B2，实际 ）、"
            "freeze（应为 rows=2,cols=1，实际 rows=3,cols=1）、rows（应为 3=15.7500，实际 ） 在导出后改变）");
}

TEST(ExportFidelity, StylePoolCheckAlone) {
  EXPECT_TRUE(is_proven(check_exported_style_pool(package_with("<sheetData/>"))));
  // The style sheet has only formats 0 and 1, so index 9 points at nothing. This check needs no
  // session or scan.
  const auto broken = check_exported_style_pool(package_with(R"(<sheetData><row r="1"><c r="A1" s="9"/></row></sheetData>)"));
  EXPECT_EQ(message_of(broken), "保存失败：导出文件的关键样式无法被外部办公软件正确显示（Sheet1!A1 的样式索引越界）");
  // Only the start of the text is compared, which leaves the wording of the reason open.
  EXPECT_TRUE(verdict_debug_text(check_exported_style_pool("junk")).starts_with("Violations([PackageUnreadable { reason: \""));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
