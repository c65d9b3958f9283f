#pragma once
// Formula results checked against the ones a workbook's producer stored.
//
// `recompute_stripped` reads a package twice, takes every cached formula
// result out of one copy and lets the engine calculate that copy, then
// compares each formula cell with the result stored in the file: the engine
// must either give the stored value (numbers to 1e-9 relative, text exact)
// or leave the cell uncomputed, and then it reads as an error, never as an
// empty cell.
//
// `check_kept_results` opens a package as the engine does, applies an edit
// that makes the engine recalculate every formula and write every sheet
// again, exports it, and compares the <v> text and type of each formula
// cell in the two packages' worksheet parts: a result the engine did not
// compute must come out byte for byte as stored, one it did compute must
// equal the stored value.
//
// Used by the engine's tests over a few corpus files and by the corpus
// tool over all of them.

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "grid/a1_reference.h"
#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/formula_tokens.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine::stored_results {

struct CellNote {
  std::string where;  // "Sheet1!B7"
  std::string formula;
  std::string ours;
  std::string stored;
};

struct Tally {
  std::uint64_t compared = 0;        // formula cells with a stored result
  std::uint64_t agree = 0;           // computed, and equal to the stored result
  std::uint64_t disagree = 0;        // computed, and different
  std::uint64_t errors = 0;          // not computed: read as an error
  std::uint64_t clock = 0;           // results that follow the clock (TODAY, NOW), not compared
  std::uint64_t without_result = 0;  // stored with no result: computed or read as an error
  std::uint64_t empty = 0;           // read empty without an error: never allowed
  std::vector<CellNote> disagreements;
  std::vector<CellNote> empties;
  std::set<std::string> clock_cells;  // "Sheet1!B7" of the last workbook checked
  // Not-computed cells with a stored result, by why: "cycle", "reads not
  // computed" (a precedent is not computed), "unsupported F" (a function
  // outside the library), or "inexact F,G" (the functions of a formula the
  // evaluator declined).
  std::map<std::string, std::uint64_t> not_computed_by_cause;
  std::map<std::string, std::string> cause_examples;  // the first cell met of each cause, and its formula
  // The same cells by each function their formulas call ("(no function)"
  // for none): a formula of TEXT and IF counts under both.
  std::map<std::string, std::uint64_t> not_computed_by_function;
  std::vector<CellNote> not_computed;  // every one, its cause in `ours`

  Tally& operator+=(const Tally& other) {
    compared += other.compared;
    agree += other.agree;
    disagree += other.disagree;
    errors += other.errors;
    clock += other.clock;
    without_result += other.without_result;
    empty += other.empty;
    disagreements.insert(disagreements.end(), other.disagreements.begin(), other.disagreements.end());
    empties.insert(empties.end(), other.empties.begin(), other.empties.end());
    for (const auto& [cause, count] : other.not_computed_by_cause) not_computed_by_cause[cause] += count;
    for (const auto& [name, count] : other.not_computed_by_function) not_computed_by_function[name] += count;
    not_computed.insert(not_computed.end(), other.not_computed.begin(), other.not_computed.end());
    cause_examples.insert(other.cause_examples.begin(), other.cause_examples.end());
    return *this;
  }
};

inline std::string describe(const FormulaValue& value) {
  switch (value.kind) {
    case FormulaValue::Kind::Blank: return "(blank)";
    case FormulaValue::Kind::Number: {
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "%.17g", value.number);
      return buffer;
    }
    case FormulaValue::Kind::Text: return "\"" + value.text + "\"";
    case FormulaValue::Kind::Boolean: return value.number != 0 ? "TRUE" : "FALSE";
    case FormulaValue::Kind::Error: return std::string(error_text(value.error));
  }
  return "?";
}

inline bool same_result(const FormulaValue& ours, const FormulaValue& stored) {
  if (ours.kind == FormulaValue::Kind::Number && stored.kind == FormulaValue::Kind::Number) {
    const double scale = std::max({std::fabs(ours.number), std::fabs(stored.number)});
    return ours.number == stored.number || std::fabs(ours.number - stored.number) <= 1e-9 * scale;
  }
  return ours == stored;
}

inline std::string cell_name(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  return sheet.name + "!" + grid::format_a1_cell(row, column);
}

inline bool has_formula(const Sheet& sheet, const Cell& cell) {
  return cell.extra != kNone && sheet.extras[cell.extra].formula != kNone;
}

// Every formula cell without its cached result, as a generator that
// computes nothing would have written the file.
inline void strip_results(Workbook& workbook) {
  for (Sheet& sheet : workbook.sheets) {
    for (Cell& cell : sheet.cells) {
      if (!has_formula(sheet, cell)) continue;
      cell.kind = CellKind::Blank;
      cell.value.number = 0;
      cell.flags = 0;
      sheet.extras[cell.extra].value_text = kNone;
    }
  }
}

// The functions a formula calls, once each, upper case, in order met.
inline std::string functions_called(const std::string& formula) {
  std::string out;
  std::set<std::string> seen;
  auto tokens = tokenize_formula(formula);
  if (!tokens) return "(unreadable)";
  for (const FormulaToken& token : *tokens) {
    if (token.kind != FormulaTokenKind::Function) continue;
    std::string name;
    for (const char c : token.text) name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    for (std::string_view prefix : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
      if (name.starts_with(prefix)) name.erase(0, prefix.size());
    }
    if (seen.insert(name).second) out += (out.empty() ? "" : ",") + name;
  }
  return out.empty() ? "(no function)" : out;
}

// Why the engine left a formula cell of a recalculated workbook
// uncomputed (see Tally::not_computed_by_cause).
inline std::string not_computed_cause(const Workbook& workbook, std::uint32_t s, const Cell& cell,
                                      const std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>& cycles) {
  const Sheet& sheet = workbook.sheets[s];
  if (cycles.contains({s, cell.row, cell.column})) return "cycle";
  const std::string formula = cell_formula_text(sheet, cell);
  auto parsed = parse_formula(formula);
  if (!parsed) return "unparsed";
  const EvaluationContext context{s, cell.row, cell.column, 0};
  const Evaluation evaluation = evaluate_formula(*parsed, workbook, context);
  if (!evaluation.unsupported.empty()) return "unsupported " + evaluation.unsupported;
  for (const CellArea& area : formula_precedents(*parsed, workbook, context)) {
    const Sheet& read = workbook.sheets[area.sheet];
    auto from = std::lower_bound(read.cells.begin(), read.cells.end(), area.first_row,
                                 [](const Cell& c, std::uint32_t row) { return c.row < row; });
    for (; from != read.cells.end() && from->row <= area.last_row; ++from) {
      const Cell& other = *from;
      if (other.column < area.first_column ||
          other.column > area.last_column || other.flags == 0 || !has_formula(read, other)) {
        continue;
      }
      return "reads not computed";
    }
  }
  return "inexact " + functions_called(formula);
}

constexpr std::size_t kNotesKept = 400;

inline Tally recompute_stripped(const std::string& package, const std::string& label) {
  Tally tally;
  auto stored = load_workbook(package);
  if (!stored) return tally;
  auto stripped = load_workbook(package);
  strip_results(*stripped);
  Workbook later = *stripped;
  // Two clocks a year and some hours apart: a result that differs between
  // them follows the clock, and the stored one was taken at another time.
  const std::time_t now = 1'767'225'600;  // 2026-01-01
  const RecalcReport report = recalculate_all(*stripped, now);
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> cycles;
  for (const CellAddress& at : report.cycles) cycles.insert({at.sheet, at.row, at.column});
  (void)recalculate_all(later, now + 400 * 86'400 + 5 * 3'600);
  for (std::uint32_t s = 0; s < stored->sheets.size(); ++s) {
    const Sheet& original = stored->sheets[s];
    const Sheet& ours = stripped->sheets[s];
    for (std::size_t i = 0; i < original.cells.size(); ++i) {
      const Cell& cell = original.cells[i];
      if (!has_formula(original, cell)) continue;
      const Cell& mine = ours.cells[i];
      const FormulaValue value = stored_cell_value(*stripped, ours, mine.row, mine.column);
      const bool unavailable = !has_result(mine);
      const bool computed = mine.flags == 0 && mine.kind != CellKind::Blank;
      if (!unavailable && !computed) {
        ++tally.empty;
        if (tally.empties.size() < kNotesKept) {
          tally.empties.push_back({label + " " + cell_name(original, cell.row, cell.column),
                                   cell_formula_text(original, cell), describe(value), ""});
        }
        continue;
      }
      if (cell.kind == CellKind::Blank) {
        ++tally.without_result;
        continue;
      }
      ++tally.compared;
      if (unavailable) {
        ++tally.errors;
        const std::string cause = not_computed_cause(*stripped, s, mine, cycles);
        ++tally.not_computed_by_cause[cause];
        tally.cause_examples.emplace(cause, label + " " + cell_name(original, cell.row, cell.column) + " =" +
                                                cell_formula_text(original, cell));
        const std::string formula = cell_formula_text(original, cell);
        const std::string functions = functions_called(formula);
        for (std::size_t from = 0; from <= functions.size();) {
          const std::size_t comma = std::min(functions.find(',', from), functions.size());
          ++tally.not_computed_by_function[functions.substr(from, comma - from)];
          from = comma + 1;
        }
        tally.not_computed.push_back({label + " " + cell_name(original, cell.row, cell.column), formula, cause,
                                      describe(stored_cell_value(*stored, original, cell.row, cell.column))});
        continue;
      }
      if (!(value == stored_cell_value(later, later.sheets[s], mine.row, mine.column))) {
        ++tally.clock;
        tally.clock_cells.insert(cell_name(original, cell.row, cell.column));
        continue;
      }
      const FormulaValue excel = stored_cell_value(*stored, original, cell.row, cell.column);
      if (same_result(value, excel)) {
        ++tally.agree;
        continue;
      }
      ++tally.disagree;
      if (tally.disagreements.size() < kNotesKept) {
        tally.disagreements.push_back({label + " " + cell_name(original, cell.row, cell.column),
                                       cell_formula_text(original, cell), describe(value), describe(excel)});
      }
    }
  }
  return tally;
}

// A formula cell of a worksheet part as stored: its type attribute and the
// text of its <v> (or the whole <v>/<is> element of an inline string).
struct StoredResult {
  std::string type;
  std::string value;
  bool has_value = false;
  bool operator==(const StoredResult&) const = default;
};

// Elements by local name: some writers prefix the main namespace ("x:c").
inline std::string_view local_name(pugi::xml_node node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}
inline pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (local_name(c) == name) return c;
  }
  return {};
}
inline std::vector<pugi::xml_node> children(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children()) {
    if (local_name(c) == name) out.push_back(c);
  }
  return out;
}

inline std::map<std::string, StoredResult> stored_formula_results(const std::string& package,
                                                                  const std::string& part) {
  std::map<std::string, StoredResult> out;
  auto zip = ZipReader::open(package);
  if (!zip) return out;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    if (zip->entry(i).name != part) continue;
    auto bytes = zip->read_entry(i, std::uint64_t{1} << 31);
    if (!bytes) return out;
    pugi::xml_document document;
    if (!document.load_buffer(bytes->data(), bytes->size())) return out;
    for (pugi::xml_node row : children(child(document.document_element(), "sheetData"), "row")) {
      for (pugi::xml_node c : children(row, "c")) {
        if (!child(c, "f")) continue;
        StoredResult result;
        // "n" is the type a cell without one has.
        result.type = c.attribute("t").value();
        if (result.type == "n") result.type.clear();
        if (pugi::xml_node v = child(c, "v")) {
          result.has_value = true;
          result.value = v.text().get();
        }
        if (pugi::xml_node is = child(c, "is")) {
          result.has_value = true;
          for (const pugi::xpath_node& t : is.select_nodes(".//*[local-name()='t']")) result.value += t.node().text().get();
        }
        out.emplace(c.attribute("r").value(), std::move(result));
      }
    }
    break;
  }
  return out;
}

struct KeptTally {
  std::uint64_t stored = 0;      // formula cells with a stored result
  std::uint64_t identical = 0;   // written back as stored
  std::uint64_t recomputed = 0;  // computed again, to the stored value
  std::uint64_t clock = 0;       // computed again, following the clock
  // Not computed after an edit reached what the formula may read (INDIRECT
  // and OFFSET reach everything), written without a result and read as
  // "not computed": never shown as current.
  std::uint64_t dropped = 0;
  std::uint64_t changed = 0;     // anything else: never allowed
  std::vector<CellNote> changes;

  KeptTally& operator+=(const KeptTally& other) {
    stored += other.stored;
    identical += other.identical;
    recomputed += other.recomputed;
    clock += other.clock;
    dropped += other.dropped;
    changed += other.changed;
    changes.insert(changes.end(), other.changes.begin(), other.changes.end());
    return *this;
  }
};

// Where the package was refused or could not be edited, `error` says why.
// `clock_cells` names the results that follow the clock (from
// `recompute_stripped`): computed again, they may differ from the stored.
inline KeptTally check_kept_results(const std::string& package, const std::string& label,
                                    const std::set<std::string>& clock_cells, std::string* error) {
  KeptTally tally;
  auto loaded = load_workbook(package);
  if (!loaded) {
    if (error != nullptr) *error = loaded.error().message;
    return tally;
  }
  Workbook workbook = std::move(loaded).value();
  // As the engine opens a file: formulas stored without a result are
  // computed first.
  if (const auto uncached = formula_cells_without_result(workbook); !uncached.empty()) {
    (void)recalculate_from(workbook, uncached, std::time(nullptr));
  }
  // A row inserted below everything on every sheet moves no cell, yet the
  // engine recalculates every formula and writes each sheet again.
  for (const Sheet& sheet : workbook.sheets) {
    const std::uint32_t below = sheet.cells.empty() ? 0 : sheet.cells.back().row + 2;
    if (below >= 1'048'575) continue;
    const ApplyOp op{sheet_op::RowInsert{below, 1}};
    UndoLog log;
    auto applied = apply_batch(workbook, sheet.id, std::span(&op, 1), log);
    if (!applied) {
      if (error != nullptr) *error = applied.error().message;
      return tally;
    }
  }
  auto written = export_workbook(workbook, package);
  if (!written) {
    if (error != nullptr) *error = written.error().message;
    return tally;
  }
  auto reread = load_workbook(package);
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    const Sheet& sheet = workbook.sheets[s];
    const Sheet& original = reread->sheets[s];
    const auto before = stored_formula_results(package, sheet.part_path);
    const auto after = stored_formula_results(written->bytes, sheet.part_path);
    for (const auto& [reference, result] : before) {
      if (!result.has_value) continue;
      ++tally.stored;
      const auto found = after.find(reference);
      if (found != after.end() && found->second == result) {
        ++tally.identical;
        continue;
      }
      const auto at = grid::parse_stored_a1_cell(reference);
      const FormulaValue excel = at ? stored_cell_value(*reread, original, at->row, at->column) : FormulaValue{};
      const Cell* cell = nullptr;
      if (at) {
        const auto it = std::find_if(sheet.cells.begin(), sheet.cells.end(), [&](const Cell& c) {
          return c.row == at->row && c.column == at->column;
        });
        if (it != sheet.cells.end()) cell = &*it;
      }
      if (cell != nullptr && cell->flags == 0 &&
          same_result(stored_cell_value(workbook, sheet, cell->row, cell->column), excel)) {
        ++tally.recomputed;
        continue;
      }
      if (cell != nullptr && cell->flags == 0 && clock_cells.contains(sheet.name + "!" + reference)) {
        ++tally.clock;
        continue;
      }
      if (cell != nullptr && !has_result(*cell) && (found == after.end() || !found->second.has_value)) {
        ++tally.dropped;
        continue;
      }
      ++tally.changed;
      if (tally.changes.size() < kNotesKept) {
        const std::string now = found == after.end() ? "(no cell)"
                                                     : "t=\"" + found->second.type + "\" v=\"" + found->second.value + "\"";
        tally.changes.push_back({label + " " + sheet.name + "!" + reference,
                                 cell != nullptr ? cell_formula_text(sheet, *cell) : "", now,
                                 "t=\"" + result.type + "\" v=\"" + result.value + "\""});
      }
    }
  }
  return tally;
}

// Whether the package says Excel wrote it: only then are its stored
// results Excel's own.
inline bool written_by_excel(const std::string& package) {
  auto zip = ZipReader::open(package);
  if (!zip) return false;
  for (std::size_t i = 0; i < zip->entry_count(); ++i) {
    if (zip->entry(i).name != "docProps/app.xml") continue;
    auto bytes = zip->read_entry(i, 1 << 20);
    if (!bytes) return false;
    pugi::xml_document document;
    if (!document.load_buffer(bytes->data(), bytes->size())) return false;
    const std::string application = document.document_element().child_value("Application");
    return application.find("Microsoft") != std::string::npos && application.find("Excel") != std::string::npos;
  }
  return false;
}

}  // namespace ombrix::spreadsheet_engine::stored_results
