// The style scan speaks the language of the export proof: checked against
// the package an export writes, by the proof's own steps (effective styles
// of the package, the session's styles normalised, readability, merges,
// frozen panes, column widths and row heights), a faithful export agrees
// cell for cell and a lossy one does not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <functional>

#include "grid/a1_reference.h"
#include "ooxml/effective_style.h"
#include "ooxml/workbook_package.h"
#include "ooxml/theme_colors.h"
#include "wire_records/engine_records.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/sheet_views.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "test_support/corpus.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

// Sizes are compared as text. A value within 1e-9 of a whole number prints without decimals, and
// anything else with four: 15.0 gives "15" and 8.43 gives "8.4300". Rounding noise past the fourth
// decimal, as in 8.43 against 8.43000001, is therefore no difference.
std::string size_text(double x) {
  if (std::fabs(x - std::round(x)) < 1e-9) return std::to_string(static_cast<long long>(std::round(x)));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", x);
  return buffer;
}

// A span of columns that share one width. Both ends are inclusive, and the text is the width as
// size_text prints it.
struct Run {
  std::uint32_t start, end;
  std::string text;
  // Orders by start, then end, then text. The sort in sorted_joined and the comparison of two run
  // lists both rest on this.
  auto operator<=>(const Run&) const = default;
};

// Brings column runs to one canonical form, so two lists that split the same widths differently
// compare equal. {1,2,"10"} and {3,5,"10"} become {1,5,"10"}, while a gap between runs or a
// different width keeps them apart.
std::vector<Run> sorted_joined(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<Run> out;
  for (auto& run : runs) {
    // Ends are inclusive, so a neighbour starts at end + 1. This looks only at the last run
    // written, which is why the input has to be sorted first.
    if (!out.empty() && out.back().end + 1 == run.start && out.back().text == run.text) out.back().end = run.end;
    else out.push_back(run);
  }
  return out;
}

struct SessionSheet {
  std::string id, name;
  // Tells whether the engine reported a grid line setting at all, not whether the lines are shown.
  bool has_grid_lines_flag = true;
};

using ScanSource = std::function<std::optional<EngineStyleScanResult>(const std::string& sheet_id)>;

// The proof's findings for one export, as texts: "<sheet>!<cell> <field>"
// for drifts, the read-face items that were missing, and pool findings.
std::vector<std::string> prove(const std::vector<SessionSheet>& sheets, const ScanSource& scan_of,
                               const std::string& package) {
  // An empty list is the only form of "proven". Findings gather across sheets, so one call reports
  // each drift it meets instead of the first.
  std::vector<std::string> findings;
  auto inspected = ooxml::inspect_xlsx_package(package);
  if (!inspected) return {"PackageUnreadable " + inspected.error()};
  // An unsound style pool ends the proof before any cell is compared, because the cell styles
  // below are resolved through that pool.
  if (!ooxml::validate_style_pool(*inspected).empty()) return {"StylePool"};
  for (const auto& session_sheet : sheets) {
    const std::string& name = session_sheet.name;
    if (!session_sheet.has_grid_lines_flag) {
      findings.push_back(name + ".structure");
      continue;
    }
    // The package's sheet is matched by name, while the session's scan is asked for by id, so a
    // renamed sheet counts as missing.
    const ooxml::InspectedSheet* sheet = nullptr;
    for (const auto& s : inspected->sheets) {
      if (s.name == name) {
        sheet = &s;
        break;
      }
    }
    if (sheet == nullptr) {
      findings.push_back("SheetMissing " + name);
      continue;
    }
    // Style index by row and column, so that each scanned cell finds its package counterpart
    // without walking the sheet again.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> formats;
    for (const auto& cell : sheet->cells) formats[{cell.row, cell.column}] = cell.style;
    const auto scan = scan_of(session_sheet.id);
    if (!scan) {
      findings.push_back(name + ".engineStyleScan");
      continue;
    }
    if (!scan->merges || !scan->rows || !scan->cols) findings.push_back(name + ".styleSchema");
    for (const auto& style : scan->style_table) {
      if (style.schema < 2) findings.push_back(name + ".styleSchema");
    }
    for (const auto& [row, column, index] : scan->cells) {
      if (index >= scan->style_table.size()) continue;
      const auto found = formats.find({row, column});
      // A scanned cell the package does not hold is read as format 0. A styled cell that the
      // export dropped thus shows up as drifts from its style instead of passing unseen.
      const std::uint32_t xf = found == formats.end() ? 0 : found->second;
      // The two sides come by separate routes: the session's style is normalised into the terms of
      // the proof, and the package's is derived from its own format records. Only then can they be
      // compared field by field.
      const auto expected = ooxml::normalize_expected_style(scan->style_table[index]);
      const auto drifts = ooxml::diff_effective_styles(expected, ooxml::derive_effective_style(*inspected, xf));
      const std::string cell = name + "!" + grid::format_a1_cell(row, column);
      for (const auto& drift : drifts) {
        // Reads as "Data!A1 bold true/false", expected before actual, with "-" for a side that has
        // no value. LossyExportIsCaught matches on this exact form.
        findings.push_back(cell + " " + drift.field + " " + drift.expected.value_or("-") + "/" + drift.actual.value_or("-"));
      }
      const auto want = ooxml::expected_readability(expected.text_color, expected.background_color);
      const auto got = ooxml::export_readability(inspected->styles, inspected->theme_colors, xf);
      // A drifted text or background colour usually changes readability as well. The readability
      // finding is kept for cells whose colours agree, so one cause is not reported twice.
      const bool colour_drift = std::any_of(drifts.begin(), drifts.end(), [](const ooxml::FieldDrift& d) {
        return d.field == "textColor" || d.field == "backgroundColor";
      });
      if (!(want == got) && !colour_drift) findings.push_back(cell + " readability");
    }
    // Structure, hidden rows left out on both sides.
    std::vector<std::string> merges_expected, merges_actual;
    // Merges become texts such as "A1:B2" on both sides and are sorted below, so the order in
    // which either side lists them does not matter.
    for (const auto& merge : *scan->merges) {
      merges_expected.push_back(grid::format_a1_cell(merge["startRow"], merge["startColumn"]) + ":" +
                                grid::format_a1_cell(merge["endRow"], merge["endColumn"]));
    }
    for (const auto& merge : sheet->merges) {
      // A range that does not normalise adds nothing here, so a merge the scan expects in its
      // place makes the lists differ.
      if (auto normal = grid::normalize_merge_range(merge)) merges_actual.push_back(*normal);
    }
    std::sort(merges_expected.begin(), merges_expected.end());
    std::sort(merges_actual.begin(), merges_actual.end());
    if (merges_expected != merges_actual) findings.push_back(name + " merges");
    // Frozen columns pair with the horizontal split and frozen rows with the vertical one. The
    // counts are compared when both sides report a pane.
    if (scan->freeze && sheet->frozen_pane &&
        (scan->freeze->frozen_columns != sheet->frozen_pane->x_split ||
         scan->freeze->frozen_rows != sheet->frozen_pane->y_split)) {
      findings.push_back(name + " freeze");
    }
    std::vector<Run> cols_expected, cols_actual;
    for (const auto& col : *scan->cols) cols_expected.push_back({col.start_column, col.end_column, size_text(col.width)});
    for (const auto& col : sheet->columns) {
      // Column records that carry no width are left out, since there is no size to compare.
      if (col.width) cols_actual.push_back({col.min, col.max, size_text(*col.width)});
    }
    if (sorted_joined(cols_expected) != sorted_joined(cols_actual)) findings.push_back(name + " cols");
    // A row without a height is kept with an empty text, so the comparison covers which rows are
    // listed as well as how high they are.
    std::vector<std::pair<std::uint32_t, std::string>> rows_expected, rows_actual;
    for (const auto& row : *scan->rows) {
      if (row.value("hidden", false)) continue;
      rows_expected.emplace_back(row["row"].get<std::uint32_t>(),
                                 row.contains("height") ? size_text(row["height"].get<double>()) : "");
    }
    for (const auto& row : sheet->rows) {
      if (row.hidden) continue;
      rows_actual.emplace_back(row.row, row.height ? size_text(*row.height) : "");
    }
    std::sort(rows_expected.begin(), rows_expected.end());
    std::sort(rows_actual.begin(), rows_actual.end());
    if (rows_expected != rows_actual) findings.push_back(name + " rows");
  }
  return findings;
}

std::vector<SessionSheet> session_sheets(const Workbook& workbook) {
  std::vector<SessionSheet> out;
  for (const auto& sheet : workbook.sheets) out.push_back({sheet.id, sheet.name, true});
  return out;
}

// The returned function holds references to the workbook and the styles. Both must outlive it, and
// the workbook must not be moved from while it is still in use.
ScanSource library_scans(const Workbook& workbook, const StyleContext& styles) {
  return [&workbook, &styles](const std::string& id) -> std::optional<EngineStyleScanResult> {
    for (const auto& sheet : workbook.sheets) {
      if (sheet.id != id) continue;
      // The scan is written as JSON and read back into the record, so the writer and the record's
      // parser are exercised together, as they are over the protocol.
      auto record = from_json_value<EngineStyleScanResult>(json::parse(write_style_scan(styles, sheet, 0)));
      if (record) return std::move(record).value();
    }
    // Reached for an unknown id or for a scan that does not parse; prove reports either as an
    // engineStyleScan finding.
    return std::nullopt;
  };
}

TEST(StyleScan, FixtureExportsAreProvenOverTheProtocol) {
  if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  SidecarProcess engine;
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's export. Within one run each workbook reuses the file.
  const fs::path out = fixture_set().dir / ("scan-" + std::to_string(::getpid()) + ".xlsx");
  for (const auto& path : fixture_workbooks()) {
    SCOPED_TRACE(path.string());
    const json opened = engine.result_of("engine_open", {{"path", path.string()}, {"locale", "zh"}});
    auto open_record = from_json_value<EngineOpenResult>(opened);
    ASSERT_TRUE(open_record.ok());
    std::vector<SessionSheet> sheets;
    for (const auto& sheet : open_record->sheets) {
      sheets.push_back({sheet.id, sheet.name, sheet.show_grid_lines.has_value()});
    }
    engine.result_of("engine_export_archive", {{"sessionId", opened["sessionId"]},
        {"sourcePath", path.string()}, {"targetPath", out.string()}});
    // Counts the cells the scans returned. A scan without cells yields no cell findings, so
    // without this count an engine that answers nothing could pass for a faithful one.
    std::size_t scanned_cells = 0;
    const ScanSource scans = [&](const std::string& id) -> std::optional<EngineStyleScanResult> {
      auto record = from_json_value<EngineStyleScanResult>(
          engine.result_of("engine_style_scan", {{"sessionId", opened["sessionId"]}, {"sheetId", id}}));
      if (!record) return std::nullopt;
      scanned_cells += record->cells.size();
      return std::move(record).value();
    };
    EXPECT_EQ(prove(sheets, scans, read_file(out)), std::vector<std::string>{});
    EXPECT_GT(scanned_cells, 50u);
  }
  fs::remove(out);
}

TEST(StyleScan, CorpusWorkbooksRewrittenFromTheModelAreProven) {
  const auto root = test_support::corpus_root();
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  std::size_t proven = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".xlsx") continue;
    const std::string package = read_file(entry.path());
    auto workbook = load_workbook(package);
    // The proof needs a package that inspection reads and whose style pool
    // is sound in the first place.
    // The largest few cost most of the time and add no kind of content the
    // others lack; the round-trip test reads them all.
    if (!workbook || workbook->cell_count > 5'000) continue;
    auto original = ooxml::inspect_xlsx_package(package);
    if (!original || !ooxml::validate_style_pool(*original).empty()) continue;
    SCOPED_TRACE(entry.path().string());
    const StyleContext styles = make_style_context(*workbook, "");
    auto rewritten = export_workbook(*workbook, package, ExportOptions{true});
    // A failed export ends the whole test here, whereas findings below are only recorded and the
    // loop goes on to the next workbook.
    ASSERT_TRUE(rewritten.ok());
    const auto findings = prove(session_sheets(*workbook), library_scans(*workbook, styles), rewritten->bytes);
    EXPECT_EQ(findings, std::vector<std::string>{});
    if (findings.empty()) ++proven;
  }
  // Workbooks are skipped for several reasons above, so this floor keeps the test from passing
  // when hardly any of them reached the proof.
  EXPECT_GT(proven, 250u);
}

// A scan of some rows answers what the whole scan answers for those rows:
// the same cells with the same styles and the same row entries, with the
// merges, columns and pane whole; an empty list of rows gives no cells.
TEST(StyleScan, ARowLimitedScanIsTheWholeScanOfThoseRows) {
  const auto root = test_support::corpus_root();
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  using Cell = std::tuple<std::uint32_t, std::uint32_t, EngineScanStyle>;
  // Replaces each style index with the style itself, because two scans may number their style
  // tables differently. With null spans it keeps every cell; otherwise it keeps those whose row
  // lies in a span, both ends included.
  const auto resolved = [](const EngineStyleScanResult& scan, const std::vector<RowSpan>* spans) {
    std::vector<Cell> out;
    for (const auto& [row, column, style] : scan.cells) {
      const bool asked = spans == nullptr || std::any_of(spans->begin(), spans->end(), [&](const RowSpan& span) {
                           return span.first <= row && row <= span.last;
                         });
      if (asked) out.emplace_back(row, column, scan.style_table.at(style));
    }
    return out;
  };
  // The same selection for row entries, kept as raw JSON so that every property of an entry takes
  // part in the comparison.
  const auto row_entries = [](const EngineStyleScanResult& scan, const std::vector<RowSpan>* spans) {
    std::vector<json> out;
    for (const json& entry : *scan.rows) {
      const auto row = entry.at("row").get<std::uint32_t>();
      if (spans == nullptr || std::any_of(spans->begin(), spans->end(), [&](const RowSpan& span) {
            return span.first <= row && row <= span.last;
          })) {
        out.push_back(entry);
      }
    }
    return out;
  };
  std::size_t compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Once 60 workbooks are compared the remaining entries are passed over, which bounds the
    // running time.
    if (!entry.is_regular_file() || entry.path().extension() != ".xlsx" || compared >= 60) continue;
    auto workbook = load_workbook(read_file(entry.path()));
    if (!workbook || workbook->cell_count > 5'000 || workbook->cell_count == 0) continue;
    SCOPED_TRACE(entry.path().string());
    const StyleContext styles = make_style_context(*workbook, "");
    for (const auto& sheet : workbook->sheets) {
      if (sheet.rows.empty()) continue;
      // Taking front and back as the lowest and highest row relies on the sheet keeping its rows
      // in ascending order.
      const std::uint32_t first = sheet.rows.front().index;
      const std::uint32_t last = sheet.rows.back().index;
      const std::uint32_t middle = first + (last - first) / 2;
      // One row, a short stretch and a span past the end. Rows 0 to 20 give {0,0}, {10,13} and
      // {21,29}. On a sheet with a single row the first two spans coincide, and its cells must
      // still come back once.
      const std::vector<RowSpan> spans{{first, first}, {middle, std::min(last, middle + 3)}, {last + 1, last + 9}};
      const auto whole = from_json_value<EngineStyleScanResult>(json::parse(write_style_scan(styles, sheet, 0)));
      const auto some = from_json_value<EngineStyleScanResult>(json::parse(write_style_scan(styles, sheet, 0, &spans)));
      const std::vector<RowSpan> none;
      // A pointer to an empty list asks for no rows, unlike the call without a list, which scans
      // the whole sheet.
      const auto nothing = from_json_value<EngineStyleScanResult>(json::parse(write_style_scan(styles, sheet, 0, &none)));
      ASSERT_TRUE(whole && some && nothing);
      EXPECT_EQ(resolved(*some, nullptr), resolved(*whole, &spans));
      // Keeps the equality above from holding merely because both lists are empty.
      EXPECT_FALSE(some->cells.empty());
      EXPECT_EQ(row_entries(*some, nullptr), row_entries(*whole, &spans));
      EXPECT_EQ(some->merges, whole->merges);
      EXPECT_EQ(some->cols, whole->cols);
      EXPECT_EQ(some->freeze, whole->freeze);
      EXPECT_TRUE(nothing->cells.empty());
      EXPECT_TRUE(nothing->rows->empty());
    }
    ++compared;
  }
  EXPECT_GT(compared, 30u);
}

// An export that lost a cell's bold font, a merge and a row height is not
// proven against the scan of the session it came from.
TEST(StyleScan, LossyExportIsCaught) {
  if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
  const std::string package = read_file(fixture_set().dir / "features.xlsx");
  auto workbook = load_workbook(package);
  ASSERT_TRUE(workbook.ok());
  const StyleContext styles = make_style_context(*workbook, "");
  std::vector<std::optional<EngineStyleScanResult>> scans;
  const ScanSource session = library_scans(*workbook, styles);
  std::map<std::string, std::optional<EngineStyleScanResult>> before;
  // The scans are taken now because session refers to the workbook that is moved from just below.
  // They also record the styles as they were before the damage.
  for (const auto& sheet : workbook->sheets) before[sheet.id] = session(sheet.id);

  Workbook lossy = std::move(workbook).value();
  Sheet& data = lossy.sheets[0];
  data.cells[0].style = 0;  // A1 loses its bold red Arial
  data.merges.clear();
  // The rows stay in the sheet and lose only their height, so the finding comes from the height
  // text and not from a missing row.
  for (auto& row : data.rows) row.height = std::numeric_limits<double>::quiet_NaN();
  auto exported = export_workbook(lossy, package, ExportOptions{true});
  ASSERT_TRUE(exported.ok());
  // The damaged export is held against the earlier scans. Scanning the damaged model instead would
  // agree with its own export and find nothing.
  const auto findings = prove(session_sheets(lossy), [&](const std::string& id) { return before[id]; },
                              exported->bytes);
  // Matches by prefix, so a check can name the expected value and leave open what the export holds
  // after the slash.
  const auto has = [&](std::string_view prefix) {
    return std::any_of(findings.begin(), findings.end(),
                       [&](const std::string& f) { return f.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has("Data!A1 bold true/false"));
  EXPECT_TRUE(has("Data!A1 fontFamily Arial/"));
  EXPECT_TRUE(has("Data!A1 textColor #FF0000/"));
  EXPECT_TRUE(has("Data merges"));
  EXPECT_TRUE(has("Data rows"));
  // A sheet that was not touched must give no finding, which shows that the proof places the loss
  // where it happened.
  EXPECT_FALSE(has("Table 表"));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
