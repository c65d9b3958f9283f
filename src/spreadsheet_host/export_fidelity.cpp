/*
 * Checks that an exported xlsx package still shows what the engine session shows, and words the
 * outcome for logs and users. prove_export_fidelity inspects the package, stops at style pool
 * findings, then lets prove_inspected_export take the session sheets one by one. For each sheet,
 * prove_sheet obtains a style scan, compares the cell styles, and compares merges, sizes and
 * frozen panes after replaying the save request's size changes. Differences gather as violations
 * and absent evidence as missing items in one ProofRun, from which the verdict is chosen:
 * violations first, then unprovable, then proven.
 */
#include "spreadsheet_host/export_fidelity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/event_log.h"
#include "grid/a1_reference.h"
#include "grid/grid_messages.h"
#include "ooxml/theme_colors.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

using ooxml::FieldDrift;

// compare_cells leaves a sheet once the run holds this many violations. The run's list is shared
// by its sheets, so findings from earlier sheets count too.
constexpr std::size_t kMaxFindings = 20;
constexpr std::size_t kMaxCellDrifts = 8;
// Takes the place of a cell address in a finding about the sheet's structure.
constexpr std::string_view kStructureCell = user_message(SpreadsheetHostMessageKey::structure_label);

// ---- debug form ----------------------------------------------------------

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Keeps an absent value apart from an empty one: None against Some("").
std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

template <typename T, typename F>
std::string debug_list(const std::vector<T>& items, F&& render) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += render(items[i]);
  }
  return out + "]";
}

std::string drift_debug(const FieldDrift& drift) {
  return "FieldDrift { field: " + debug_quoted(drift.field) + ", expected: " + optional_text(drift.expected) +
         ", actual: " + optional_text(drift.actual) + " }";
}

// Visitor for std::visit in violation_debug_text. A new alternative in FidelityViolation needs an
// overload here and in ViolationText, or the visit does not compile.
struct ViolationDebug {
  std::string operator()(const ooxml::CellStyleOutOfRange& v) const {
    return "CellStyleOutOfRange { sheet: " + debug_quoted(v.sheet) + ", cell: " + debug_quoted(v.cell) +
           ", style: " + std::to_string(v.style) + ", cell_xfs: " + std::to_string(v.cell_xfs) + " }";
  }
  std::string operator()(const ooxml::XfReferenceMissing& v) const {
    return "XfReferenceMissing { xf: " + std::to_string(v.xf) + ", field: " + debug_quoted(v.field) +
           ", id: " + std::to_string(v.id) + ", pool: " + std::to_string(v.pool) + " }";
  }
  std::string operator()(const ooxml::NumFmtUndeclared& v) const {
    return "NumFmtUndeclared { xf: " + std::to_string(v.xf) + ", id: " + std::to_string(v.id) + " }";
  }
  std::string operator()(const ooxml::EmptyStylePool& v) const {
    return "EmptyStylePool { pool: " + debug_quoted(v.pool) + " }";
  }
  std::string operator()(const PackageUnreadable& v) const {
    return "PackageUnreadable { reason: " + debug_quoted(v.reason) + " }";
  }
  std::string operator()(const SheetMissing& v) const { return "SheetMissing { sheet: " + debug_quoted(v.sheet) + " }"; }
  std::string operator()(const SemanticsChanged& v) const {
    return "SemanticsChanged { sheet: " + debug_quoted(v.sheet) + ", cell: " + debug_quoted(v.cell) +
           ", drift: " + debug_list(v.drift, drift_debug) + " }";
  }
};

// ---- user texts -------------------------------------------------------------

std::string drift_text(const FieldDrift& drift) {
  // A side without a value is shown with the "not declared" text, so the user sees that the field
  // is absent and not blank.
  return user_message_with(SpreadsheetHostMessageKey::field_expected_and_actual,
                           {drift.field, drift.expected.value_or(user_message(SpreadsheetHostMessageKey::not_declared)),
                            drift.actual.value_or(user_message(SpreadsheetHostMessageKey::not_declared))});
}

// The user's wording of the findings that ViolationDebug writes for the log. It leaves out details
// such as pool sizes and the style number of a cell.
struct ViolationText {
  std::string operator()(const ooxml::CellStyleOutOfRange& v) const {
    return user_message_with(SpreadsheetHostMessageKey::cell_style_index_out_of_range, {v.sheet, v.cell});
  }
  std::string operator()(const ooxml::XfReferenceMissing& v) const {
    return user_message_with(SpreadsheetHostMessageKey::cell_format_reference_missing, {std::to_string(v.xf), v.field});
  }
  std::string operator()(const ooxml::NumFmtUndeclared& v) const {
    return user_message_with(SpreadsheetHostMessageKey::cell_format_number_format_undeclared,
                             {std::to_string(v.xf), std::to_string(v.id)});
  }
  std::string operator()(const ooxml::EmptyStylePool& v) const {
    return user_message_with(SpreadsheetHostMessageKey::style_pool_empty, {v.pool});
  }
  // The reason is not shown to the user; it appears in the debug form only.
  std::string operator()(const PackageUnreadable&) const { return user_message(SpreadsheetHostMessageKey::export_file_unparsable); }
  std::string operator()(const SheetMissing& v) const {
    return user_message_with(SpreadsheetHostMessageKey::sheet_missing_from_export, {v.sheet});
  }
  std::string operator()(const SemanticsChanged& v) const {
    std::string drifts;
    for (std::size_t i = 0; i < v.drift.size(); ++i) {
      if (i > 0) drifts += user_message(GridMessageKey::list_separator);
      drifts += drift_text(v.drift[i]);
    }
    return user_message_with(SpreadsheetHostMessageKey::cell_changed_after_export, {v.sheet, v.cell, drifts});
  }
};

// ---- per-cell comparison ------------------------------------------------------

std::string_view class_name(ooxml::ReadabilityClass value) {
  return value == ooxml::ReadabilityClass::Light ? "Light" : "Dark";
}

std::string readability_text(const ooxml::Readability& value) {
  std::string fill = value.fill ? "Some(" + std::string(class_name(*value.fill)) + ")" : "None";
  return "Readability { text: " + std::string(class_name(value.text)) + ", fill: " + fill + " }";
}

// ---- structure ------------------------------------------------------------------

// A JSON integer that is non-negative and fits `limit`.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& value,
                                                  std::uint64_t limit = std::numeric_limits<std::uint32_t>::max()) {
  std::uint64_t number = 0;
  // Asked first because is_number_integer is also true for unsigned values: one above the int64
  // range would be misread by the signed branch. Both branches are needed, since a JSON value
  // built from a signed int is stored as signed even when it is positive. A float such as 3.0 is
  // refused.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(signed_value);
  } else {
    return std::nullopt;
  }
  if (number > limit) return std::nullopt;
  return number;
}

// A missing key, a non-integer, a negative number and one above 32 bits all give nothing, and the
// callers skip such an entry. The cast cannot lose bits because the default limit is the 32-bit
// maximum.
std::optional<std::uint32_t> member_u32(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  const auto value = non_negative_integer(*found);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Brings column runs to one form, so that two ways of splitting the same widths compare equal.
// Runs 0 to 1 and 2 to 3, both "10", become 0 to 3; a following run 4 to 4 with "12" stays
// separate. Each run is held only against the one before it, which is why the sort comes first.
void sort_and_join_runs(std::vector<ColumnRun>& runs) {
  std::sort(runs.begin(), runs.end());
  std::vector<ColumnRun> joined;
  joined.reserve(runs.size());
  for (auto& run : runs) {
    // The test against the maximum comes before the + 1, which would otherwise wrap to 0 and let a
    // run starting at column 0 look adjacent.
    if (!joined.empty() && joined.back().end != std::numeric_limits<std::uint32_t>::max() &&
        run.start == joined.back().end + 1 && run.text == joined.back().text) {
      joined.back().end = run.end;
    } else {
      joined.push_back(std::move(run));
    }
  }
  runs = std::move(joined);
}

// The package side of the comparison. Merges, columns and rows are set even when the sheet has
// none, so for these only the session side can leave a part out of the comparison.
SheetStructure actual_structure(const ooxml::InspectedSheet& sheet) {
  SheetStructure out;
  std::vector<std::string> merges;
  for (const auto& merge : sheet.merges) {
    // Merges are compared as sorted text, so their order in the package does not matter. A range
    // that cannot be normalised is left out.
    if (auto normalised = grid::normalize_merge_range(merge)) merges.push_back(std::move(*normalised));
  }
  std::sort(merges.begin(), merges.end());
  out.merges = std::move(merges);

  std::vector<ColumnRun> columns;
  for (const auto& column : sheet.columns) {
    if (column.width) columns.push_back({column.min, column.max, size_text(*column.width)});
  }
  sort_and_join_runs(columns);
  out.columns = std::move(columns);

  // Hidden rows are left out here as on the session side: a row hidden in
  // both would otherwise always read as a changed height.
  std::vector<RowSize> rows;
  for (const auto& row : sheet.rows) {
    if (row.hidden) continue;
    // A row without a height keeps its entry with an empty text, the same form expected_structure
    // gives a session row whose height is not a number.
    rows.push_back({row.row, row.height ? size_text(*row.height) : std::string()});
  }
  std::sort(rows.begin(), rows.end());
  out.rows = std::move(rows);

  if (sheet.frozen_pane) out.freeze = *sheet.frozen_pane;
  return out;
}

// The session side of the comparison, before the size journal is applied. A part the scan lacks
// stays unset, which keeps it out of the comparison; prove_sheet reports absent merges, rows and
// columns as missing.
SheetStructure expected_structure(const EngineStyleScanResult& scan) {
  SheetStructure out;
  if (scan.merges) {
    std::vector<std::string> merges;
    for (const auto& merge : *scan.merges) {
      const auto start_row = member_u32(merge, "startRow");
      const auto start_column = member_u32(merge, "startColumn");
      const auto end_row = member_u32(merge, "endRow");
      const auto end_column = member_u32(merge, "endColumn");
      if (!start_row || !start_column || !end_row || !end_column) continue;
      merges.push_back(grid::format_a1_cell(*start_row, *start_column) + ":" +
                       grid::format_a1_cell(*end_row, *end_column));
    }
    std::sort(merges.begin(), merges.end());
    out.merges = std::move(merges);
  }
  if (scan.cols) {
    std::vector<ColumnRun> columns;
    for (const auto& column : *scan.cols) {
      columns.push_back({column.start_column, column.end_column, size_text(column.width)});
    }
    // Sorted but not joined yet: the size journal may still split these runs, so
    // derive_structural_ops joins them afterwards.
    std::sort(columns.begin(), columns.end());
    out.columns = std::move(columns);
  }
  if (scan.rows) {
    std::vector<RowSize> rows;
    for (const auto& row : *scan.rows) {
      const auto index = member_u32(row, "row");
      if (!index) continue;
      const auto hidden = row.find("hidden");
      // Only a JSON true hides a row; an absent flag or one of another type leaves it in.
      if (hidden != row.end() && hidden->is_boolean() && hidden->get<bool>()) continue;
      const auto height = row.find("height");
      std::string text;
      if (height != row.end() && height->is_number()) text = size_text(height->get<double>());
      rows.push_back({*index, std::move(text)});
    }
    std::sort(rows.begin(), rows.end());
    out.rows = std::move(rows);
  }
  // Columns go first here, since x_split counts columns and y_split rows; render_freeze prints
  // them the other way round.
  if (scan.freeze) out.freeze = ooxml::FrozenPane{scan.freeze->frozen_columns, scan.freeze->frozen_rows};
  return out;
}

// One entry of the size journal, for rows or for columns. Both ends are zero-based and inclusive.
struct SizeChange {
  bool rows = false;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::optional<double> size;  // none: back to the default size
};

// Nothing for an element of another sheet or kind; an error for a broken one.
Result<std::optional<SizeChange>, InvalidSizeJournal> read_size_change(const nlohmann::json& element,
                                                                       std::string_view sheet_id) {
  if (!element.is_object()) return std::optional<SizeChange>{};
  const auto id = element.find("sheetId");
  // The sheet is checked before anything else, so a malformed entry that belongs to another sheet
  // does not fail this one.
  if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>() != sheet_id) {
    return std::optional<SizeChange>{};
  }
  const auto kind = element.find("kind");
  if (kind == element.end() || !kind->is_string()) return std::optional<SizeChange>{};
  SizeChange change;
  if (*kind == "set-row-size") {
    change.rows = true;
  } else if (*kind != "set-col-size") {
    return std::optional<SizeChange>{};
  }
  // From here on the entry is known to be a size change of this sheet, and a defect in it rejects
  // the whole journal.
  const auto start_member = element.find("start");
  const auto end_member = element.find("end");
  if (start_member == element.end() || end_member == element.end()) return make_err(InvalidSizeJournal{});
  const auto start = non_negative_integer(*start_member);
  const auto end = non_negative_integer(*end_member);
  // start > end is tested before the subtraction, which is unsigned and would wrap. The span limit
  // allows 100,000 rows at most, such as 0 to 99,999; apply_row_change makes one entry for each.
  if (!start || !end || *start > *end || *end - *start > 99'999) return make_err(InvalidSizeJournal{});
  const std::uint64_t bound = change.rows ? ooxml::kMaxSheetRows : ooxml::kMaxSheetColumns;
  // Indices are zero-based, so an end equal to the sheet's row or column count is already one too
  // far.
  if (*end >= bound) return make_err(InvalidSizeJournal{});
  const auto size = element.find("size");
  // An absent size is an error, while an explicit null is valid and means back to the default.
  if (size == element.end()) return make_err(InvalidSizeJournal{});
  if (!size->is_null()) {
    if (!size->is_number()) return make_err(InvalidSizeJournal{});
    const double value = size->get<double>();
    // Zero is refused and 500 is still accepted. NaN needs the isfinite test, because both
    // comparisons are false for it.
    if (!std::isfinite(value) || value <= 0 || value > 500) return make_err(InvalidSizeJournal{});
    change.size = value;
  }
  // The casts keep the value: non_negative_integer has already held both numbers to 32 bits.
  change.start = static_cast<std::uint32_t>(*start);
  change.end = static_cast<std::uint32_t>(*end);
  return std::optional<SizeChange>{change};
}

// Replaces the entries in the range by one for each row, including rows that had none. Without a
// size the old entries simply go, since a row at the default size has no entry here.
void apply_row_change(std::vector<RowSize>& rows, const SizeChange& change) {
  std::erase_if(rows, [&](const RowSize& row) { return row.row >= change.start && row.row <= change.end; });
  if (change.size) {
    const std::string text = size_text(*change.size);
    // The 64-bit counter can step past any 32-bit end, so the loop ends even at the largest value.
    for (std::uint64_t row = change.start; row <= change.end; ++row) {
      rows.push_back({static_cast<std::uint32_t>(row), text});
    }
  }
  std::sort(rows.begin(), rows.end());
}

// Cuts the changed range out of the existing runs and adds it as a run of its own. With a run 2 to
// 8 of "10" and a change of 4 to 5 to 12, the result is 2 to 3 "10", 6 to 8 "10" and 4 to 5 "12".
// The runs are left unsorted; the caller sorts and joins them after the last change.
void apply_column_change(std::vector<ColumnRun>& runs, const SizeChange& change) {
  std::vector<ColumnRun> kept;
  for (auto& run : runs) {
    if (run.end < change.start || run.start > change.end) {
      kept.push_back(std::move(run));
      continue;
    }
    // Neither the - 1 here nor the + 1 below can wrap: a run starting before the change means its
    // start is at least 1, and a run ending after it means its end is below the maximum.
    if (run.start < change.start) kept.push_back({run.start, change.start - 1, run.text});
    if (run.end > change.end) kept.push_back({change.end + 1, run.end, run.text});
  }
  if (change.size) kept.push_back({change.start, change.end, size_text(*change.size)});
  runs = std::move(kept);
}

// Replays the save request's size changes on the scanned sizes, in journal order, so a later
// change to the same row or column wins. No request, or no structuralOps array in it, leaves the
// sizes as scanned. On an error the structure may be half changed and must be thrown away, as
// derive_structural_ops does.
Status<InvalidSizeJournal> apply_size_journal(SheetStructure& expected, std::string_view sheet_id,
                                              const nlohmann::json* save_request) {
  if (save_request == nullptr || !save_request->is_object()) return Unit{};
  const auto journal = save_request->find("structuralOps");
  if (journal == save_request->end() || !journal->is_array()) return Unit{};
  for (const auto& element : *journal) {
    auto change = read_size_change(element, sheet_id);
    if (!change) return make_err(InvalidSizeJournal{});
    // An entry for another sheet or of another kind; it is no error.
    if (!*change) continue;
    if ((*change)->rows) {
      // Sizes the scan did not give stay unset: the journal alone cannot say what the other rows
      // or columns look like. The entry has still been validated.
      if (expected.rows) apply_row_change(*expected.rows, **change);
    } else if (expected.columns) {
      apply_column_change(*expected.columns, **change);
    }
  }
  return Unit{};
}

template <typename T, typename F>
std::string joined(const std::vector<T>& items, F&& render) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += render(items[i]);
  }
  return out;
}

std::string render_merges(const std::vector<std::string>& merges) {
  return joined(merges, [](const std::string& text) { return text; });
}
// Columns are written as cells of the first row, then the width, so a run reads as a range such as
// A1 to C1 with its size.
std::string render_columns(const std::vector<ColumnRun>& runs) {
  return joined(runs, [](const ColumnRun& run) {
    return grid::format_a1_cell(0, run.start) + ":" + grid::format_a1_cell(0, run.end) + "=" + run.text;
  });
}
std::string render_rows(const std::vector<RowSize>& rows) {
  return joined(rows, [](const RowSize& row) {
    // Widened before the + 1 so that the largest 32-bit row cannot wrap. Zero-based row 4 with
    // size "18" reads "5=18".
    return std::to_string(static_cast<std::uint64_t>(row.row) + 1) + "=" + row.text;
  });
}
std::string render_freeze(const ooxml::FrozenPane& pane) {
  return "rows=" + std::to_string(pane.y_split) + ",cols=" + std::to_string(pane.x_split);
}

// ---- the proof ---------------------------------------------------------------------

struct ProofRun {
  // Held by reference, so the inspection must outlive the run.
  const ooxml::XlsxPackageInspection& inspection;
  std::vector<FidelityViolation> violations;
  std::vector<std::string> missing;
  std::uint64_t cells = 0;
};

// Names must match exactly, including case. The pointer leads into the inspection and is valid
// only as long as that is; nullptr means no such sheet.
const ooxml::InspectedSheet* find_sheet(const ooxml::XlsxPackageInspection& inspection, std::string_view name) {
  for (const auto& sheet : inspection.sheets) {
    if (sheet.name == name) return &sheet;
  }
  return nullptr;
}

struct PairHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& key) const noexcept {
    // The standard library has no hash for pairs. Packing the first number into the upper 32 bits
    // gives each pair its own 64-bit value: (1, 2) becomes 4294967298 and (2, 1) becomes
    // 8589934593.
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(key.first) << 32) | key.second);
  }
};

// Goes through the scanned cells and compares each one's session style with the format the package
// gives the same cell. Results are kept for each pair of style and format, so 10,000 cells that
// share three pairs cost three comparisons.
void compare_cells(ProofRun& run, const EngineSheetInfo& session_sheet, const ooxml::InspectedSheet& sheet,
                   const EngineStyleScanResult& scan) {
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash> formats;
  formats.reserve(sheet.cells.size());
  for (const auto& cell : sheet.cells) formats[{cell.row, cell.column}] = cell.style;

  // One comparison per (session style, package format) pair: two cells with
  // the same package format may still carry different session styles.
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::vector<FieldDrift>, PairHash> compared;
  for (const auto& [row, column, style_index] : scan.cells) {
    ++run.cells;
    const auto found = formats.find({row, column});
    // A cell the package does not list is compared with format 0, the default cell format.
    const std::uint32_t xf = found == formats.end() ? 0 : found->second;
    if (style_index >= scan.style_table.size()) continue;
    auto memo = compared.find({style_index, xf});
    if (memo == compared.end()) {
      memo = compared
                 .emplace(std::pair{style_index, xf},
                          diff_cell_style_against_export(run.inspection, xf, scan.style_table[style_index]))
                 .first;
    }
    // Empty results are kept in the map as well, so pairs that agree are not compared again
    // either.
    if (memo->second.empty()) continue;
    run.violations.push_back(SemanticsChanged{session_sheet.name, grid::format_a1_cell(row, column), memo->second});
    if (run.violations.size() >= kMaxFindings) return;
  }
}

// Gathers the findings for one session sheet. The early returns cover cases where there is nothing
// to compare with; past them, missing evidence is noted but the comparison goes on, because a
// violation found in the rest outweighs it in the verdict.
void prove_sheet(ProofRun& run, const EngineSheetInfo& session_sheet, const StyleScanSource& scan_source,
                 const nlohmann::json* save_request) {
  const std::string& name = session_sheet.name;
  // A sheet with its grid lines switched off is recorded as unprovable straight away, without a
  // scan.
  if (!session_sheet.show_grid_lines) {
    run.missing.push_back(name + ".structure");
    return;
  }
  const ooxml::InspectedSheet* sheet = find_sheet(run.inspection, name);
  if (sheet == nullptr) {
    run.violations.push_back(SheetMissing{name});
    return;
  }
  // An empty scan function counts as a scan that gave nothing.
  const std::optional<EngineStyleScanResult> scan = scan_source ? scan_source(session_sheet) : std::nullopt;
  if (!scan) {
    run.missing.push_back(name + ".engineStyleScan");
    return;
  }
  if (!scan->merges) run.missing.push_back(name + ".merges");
  if (!scan->rows) run.missing.push_back(name + ".rows");
  if (!scan->cols) run.missing.push_back(name + ".cols");
  const bool old_schema = std::any_of(scan->style_table.begin(), scan->style_table.end(),
                                      [](const EngineScanStyle& style) { return style.schema < 2; });
  // Absent parts are reported under this name as well as their own: a scan without rows adds both
  // ".rows" and ".styleSchema" for the sheet. A single style below schema 2 is enough to add it.
  if (!scan->merges || !scan->rows || !scan->cols || old_schema) run.missing.push_back(name + ".styleSchema");

  compare_cells(run, session_sheet, *sheet, *scan);

  auto structure = derive_structural_ops(*sheet, *scan, session_sheet.id, save_request);
  // A broken size journal means the expected sizes are unknown, so it counts as missing evidence
  // and not as a difference.
  if (!structure) {
    run.missing.push_back(name + ".dimensionJournal");
  } else if (!structure->empty()) {
    // The structural differences of a sheet form one finding, with a drift for each of merges,
    // freeze, cols and rows that differs.
    run.violations.push_back(SemanticsChanged{name, std::string(kStructureCell), std::move(*structure)});
  }
}

std::vector<FidelityViolation> pool_findings(const ooxml::XlsxPackageInspection& inspection) {
  std::vector<FidelityViolation> out;
  for (auto& finding : ooxml::validate_style_pool(inspection)) {
    // The style pool check returns its own variant type; each alternative is unpacked and stored
    // again in the wider FidelityViolation.
    std::visit([&](auto&& value) { out.emplace_back(std::move(value)); }, std::move(finding));
  }
  return out;
}

double elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Both sides of a size comparison go through this text, so floating-point noise does not count as
// a change: 15 and 15.0000000001 both give "15", and 8.43 and 8.430001 both give "8.4300".
// Anything that is not whole within 1e-9 gets four decimals.
std::string size_text(double value) {
  const double rounded = std::round(value);
  char buffer[64];
  if (std::fabs(value - rounded) < 1e-9) {
    // A tiny negative value such as -1e-10 rounds to negative zero, which would print as "-0" and
    // differ from "0".
    std::snprintf(buffer, sizeof buffer, "%.0f", rounded == 0 ? 0.0 : rounded);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
  }
  return buffer;
}

// Brings the session style and the package format to the same effective form and lists the fields
// that differ. An empty list means the cell looks the same on both sides.
std::vector<FieldDrift> diff_cell_style_against_export(const ooxml::XlsxPackageInspection& inspection,
                                                       std::uint32_t xf, const EngineScanStyle& style) {
  const ooxml::EffectiveCellStyle expected = ooxml::normalize_expected_style(style);
  const ooxml::EffectiveCellStyle actual = ooxml::derive_effective_style(inspection, xf);
  std::vector<FieldDrift> drifts = ooxml::diff_effective_styles(expected, actual);

  const ooxml::Readability expected_read =
      ooxml::expected_readability(expected.text_color, expected.background_color);
  const ooxml::Readability actual_read =
      ooxml::export_readability(inspection.styles, inspection.theme_colors, xf);
  if (expected_read != actual_read) {
    const bool colour_drift = std::any_of(drifts.begin(), drifts.end(), [](const FieldDrift& drift) {
      return drift.field == "textColor" || drift.field == "backgroundColor";
    });
    // A changed text or background colour already explains a changed readability, so that is
    // reported only when neither colour field drifted.
    if (!colour_drift) {
      drifts.push_back({"readability", readability_text(expected_read), readability_text(actual_read)});
    }
  }
  // Cut last, so the first eight drifts stay in the order they were found.
  if (drifts.size() > kMaxCellDrifts) drifts.resize(kMaxCellDrifts);
  return drifts;
}

// Builds both structures, applies the size journal to the session side and returns the
// differences. The only error is a broken journal.
Result<std::vector<FieldDrift>, InvalidSizeJournal> derive_structural_ops(const ooxml::InspectedSheet& sheet,
                                                                          const EngineStyleScanResult& scan,
                                                                          std::string_view sheet_id,
                                                                          const nlohmann::json* save_request) {
  const SheetStructure actual = actual_structure(sheet);
  SheetStructure expected = expected_structure(scan);
  if (auto applied = apply_size_journal(expected, sheet_id, save_request); !applied) {
    return make_err(InvalidSizeJournal{});
  }
  // Has to follow the journal, which splits runs. Setting column 3 to "10" inside a run 0 to 5 of
  // "10" leaves 0 to 2, 4 to 5 and 3 to 3; joined they are 0 to 5 again, the form actual_structure
  // gives the package side.
  if (expected.columns) sort_and_join_runs(*expected.columns);
  return diff_sheet_structure(expected, actual);
}

// A part is compared only when both sides have it. The whole part is rendered on each side, not
// just the entries that differ.
std::vector<FieldDrift> diff_sheet_structure(const SheetStructure& expected, const SheetStructure& actual) {
  std::vector<FieldDrift> drifts;
  if (expected.merges && actual.merges && *expected.merges != *actual.merges) {
    drifts.push_back({"merges", render_merges(*expected.merges), render_merges(*actual.merges)});
  }
  if (expected.freeze && actual.freeze && *expected.freeze != *actual.freeze) {
    drifts.push_back({"freeze", render_freeze(*expected.freeze), render_freeze(*actual.freeze)});
  }
  if (expected.columns && actual.columns && *expected.columns != *actual.columns) {
    drifts.push_back({"cols", render_columns(*expected.columns), render_columns(*actual.columns)});
  }
  if (expected.rows && actual.rows && *expected.rows != *actual.rows) {
    drifts.push_back({"rows", render_rows(*expected.rows), render_rows(*actual.rows)});
  }
  return drifts;
}

// The full check, from package bytes to verdict. An unreadable package or a finding in the style
// pool ends it before any cell is compared, so those reports carry a cell count of 0.
ExportFidelityReport prove_export_fidelity(std::string_view package,
                                           const std::vector<EngineSheetInfo>* session_sheets,
                                           const StyleScanSource& scan, const nlohmann::json* save_request) {
  const auto start = std::chrono::steady_clock::now();
  auto inspected = ooxml::inspect_xlsx_package(package);
  if (!inspected) {
    return {FidelityViolations{{PackageUnreadable{std::move(inspected).error()}}}, 0, elapsed_since(start)};
  }
  if (auto findings = pool_findings(*inspected); !findings.empty()) {
    return {FidelityViolations{std::move(findings)}, 0, elapsed_since(start)};
  }
  // Null means there is no session to compare with. The package checks above do not need one and
  // have already run.
  if (session_sheets == nullptr) {
    return {FidelityUnprovable{{"engineSession"}}, 0, elapsed_since(start)};
  }
  // The empty last argument means no sheet is passed over.
  ExportFidelityReport report = prove_inspected_export(*inspected, *session_sheets, scan, save_request, {});
  // Replaces the inner figure, which leaves out the time spent inspecting the package.
  report.elapsed_ms = elapsed_since(start);
  return report;
}

// Works on a package that is already inspected and whose style pool is not checked here. Sheets
// for which carried answers true are passed over and add nothing to the verdict or the cell count;
// an empty function passes over none.
ExportFidelityReport prove_inspected_export(const ooxml::XlsxPackageInspection& inspection,
                                            const std::vector<EngineSheetInfo>& session_sheets,
                                            const StyleScanSource& scan, const nlohmann::json* save_request,
                                            const std::function<bool(const EngineSheetInfo&)>& carried) {
  const auto start = std::chrono::steady_clock::now();
  ProofRun run{inspection, {}, {}, 0};
  for (const auto& sheet : session_sheets) {
    if (carried && carried(sheet)) continue;
    prove_sheet(run, sheet, scan, save_request);
  }

  ExportFidelityVerdict verdict = FidelityProven{};
  // One violation decides the verdict, and the missing items are then not reported. Proven is left
  // only when both lists are empty.
  if (!run.violations.empty()) {
    verdict = FidelityViolations{std::move(run.violations)};
  } else if (!run.missing.empty()) {
    verdict = FidelityUnprovable{std::move(run.missing)};
  }
  return {std::move(verdict), run.cells, elapsed_since(start)};
}

std::vector<FidelityViolation> style_pool_violations(const ooxml::XlsxPackageInspection& inspection) {
  return pool_findings(inspection);
}

// Needs no session. Proven here means only that the package can be read and its style pool has no
// findings; cells and structure are not compared.
ExportFidelityVerdict check_exported_style_pool(std::string_view package) {
  auto inspected = ooxml::inspect_xlsx_package(package);
  if (!inspected) return FidelityViolations{{PackageUnreadable{std::move(inspected).error()}}};
  if (auto findings = pool_findings(*inspected); !findings.empty()) return FidelityViolations{std::move(findings)};
  return FidelityProven{};
}

std::string violation_debug_text(const FidelityViolation& violation) {
  return std::visit(ViolationDebug{}, violation);
}

std::string verdict_debug_text(const ExportFidelityVerdict& verdict) {
  if (const auto* violations = std::get_if<FidelityViolations>(&verdict)) {
    return "Violations(" + debug_list(violations->findings, violation_debug_text) + ")";
  }
  if (const auto* unprovable = std::get_if<FidelityUnprovable>(&verdict)) {
    return "Unprovable(" + debug_list(unprovable->missing, [](const std::string& text) { return debug_quoted(text); }) +
           ")";
  }
  return "Proven";
}

// Both blocking verdicts are logged as warnings and a proven one at debug level. For violations
// the log holds the count and the first finding only; for an unprovable export it holds the full
// list of missing items.
void log_export_fidelity_verdict(std::string_view origin, const ExportFidelityReport& report) {
  std::vector<EventField> fields{{"target", "spreadsheet_host::export_fidelity"}, {"origin", std::string(origin)}};
  if (const auto* violations = std::get_if<FidelityViolations>(&report.verdict)) {
    fields.push_back({"count", std::to_string(violations->findings.size())});
    fields.push_back({"first", violations->findings.empty()
                                   ? "None"
                                   : "Some(" + violation_debug_text(violations->findings.front()) + ")"});
    log_event(EventLevel::Warn, "xlsx export fidelity violated; write blocked", std::move(fields));
  } else if (const auto* unprovable = std::get_if<FidelityUnprovable>(&report.verdict)) {
    fields.push_back({"missing", debug_list(unprovable->missing, [](const std::string& text) { return debug_quoted(text); })});
    log_event(EventLevel::Warn, "xlsx export fidelity unprovable; write blocked", std::move(fields));
  } else {
    fields.push_back({"cells", std::to_string(report.cells)});
    char elapsed[64];
    // %g keeps six significant digits, so 12.3456789 is logged as 12.3457.
    std::snprintf(elapsed, sizeof elapsed, "%g", report.elapsed_ms);
    fields.push_back({"elapsed_ms", elapsed});
    log_event(EventLevel::Debug, "xlsx export fidelity proven", std::move(fields));
  }
}

// Builds the save error for the user, or nothing when the verdict is proven or its list of
// violations is empty. Only the first violation is put into words, while missing evidence is
// listed in full.
std::optional<ErrorEnvelope> describe_fidelity_violations(const ExportFidelityVerdict& verdict) {
  if (const auto* violations = std::get_if<FidelityViolations>(&verdict)) {
    if (violations->findings.empty()) return std::nullopt;
    std::string description = std::visit(ViolationText{}, violations->findings.front());
    if (violations->findings.size() > 1) {
      description += user_message_with(SpreadsheetHostMessageKey::and_more_places, {std::to_string(violations->findings.size())});
    }
    return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed,
                               user_message_with(SpreadsheetHostMessageKey::save_failed_export_styles_not_shown, {description}),
                               user_message(SpreadsheetHostMessageKey::retry_save_previous_version_kept_nothing_written));
  }
  if (const auto* unprovable = std::get_if<FidelityUnprovable>(&verdict)) {
    std::string items;
    for (std::size_t i = 0; i < unprovable->missing.size(); ++i) {
      if (i > 0) items += ", ";
      items += unprovable->missing[i];
    }
    return ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed,
                               user_message_with(SpreadsheetHostMessageKey::save_failed_export_styles_unprovable, {items}),
                               user_message(SpreadsheetHostMessageKey::reopen_or_restart_engine_version_mismatch));
  }
  return std::nullopt;
}

bool is_proven(const ExportFidelityVerdict& verdict) { return std::holds_alternative<FidelityProven>(verdict); }

}  // namespace ombrix::spreadsheet_host
