#include "spreadsheet_engine/shift_reach.h"

#include <cctype>
#include <string>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_tokens.h"
#include "spreadsheet_engine/formula_traits.h"

namespace ombrix::spreadsheet_engine {
namespace {

std::string function_name(std::string_view token) {
  std::string name(token);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string_view prefix : kFutureFunctionPrefixes) {
    if (std::string_view(name).starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

// What the tokens of a formula, and of the defined names it names, call
// and name.
struct Scan {
  bool unreadable = false;
  bool reads_position = false;  // ROW, COLUMN, CELL, INFO, or the clock
  bool reaches_by_text = false;  // INDIRECT
  bool offsets = false;          // OFFSET, which counts from a position
  bool spans_sheets = false;
  bool reads_tables = false;  // a table reference, or a name that may be a table's
  // Every reference token, in the formula and the names it names, with
  // the sheet it belongs to: those read for their size or position only
  // (ROWS, OFFSET's start) are no precedents, yet a shift changes them.
  std::vector<std::pair<std::string_view, std::uint32_t>> references;
};

const DefinedName* defined_name(const Workbook& workbook, std::string_view name, std::uint32_t sheet) {
  if (const auto bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
  const DefinedName* global = nullptr;
  for (const DefinedName& defined : workbook.defined_names) {
    if (!same_sheet_name(defined.name, name)) continue;
    if (defined.local_sheet && *defined.local_sheet == sheet) return &defined;
    if (!defined.local_sheet) global = &defined;
  }
  return global;
}

void scan(std::string_view text, const Workbook& workbook, std::uint32_t sheet, int depth, Scan& out) {
  const auto tokens = tokenize_formula(text);
  if (!tokens) {
    out.unreadable = true;
    return;
  }
  for (const FormulaToken& token : *tokens) {
    if (token.kind == FormulaTokenKind::Function) {
      const std::string name = function_name(token.text);
      const FunctionTraits traits = function_traits(name);
      if (has_trait(traits, kReadsOwnPosition | kReadsCellInfo | kChangesEachPass)) out.reads_position = true;
      if (has_trait(traits, kNamesArea) && has_trait(traits, kReadsFirstPosition)) {
        out.offsets = true;
      } else if (has_trait(traits, kNamesArea)) {
        out.reaches_by_text = true;
      }
    } else if (token.kind == FormulaTokenKind::Reference) {
      out.references.push_back({token.text, sheet});
      if (const auto reference = parse_reference(token.text); reference && reference->last_sheet) {
        out.spans_sheets = true;
      }
    } else if (token.kind == FormulaTokenKind::Name) {
      const DefinedName* defined =
          token.text.find('[') == std::string_view::npos ? defined_name(workbook, token.text, sheet) : nullptr;
      if (defined == nullptr) {
        out.reads_tables = true;
        continue;
      }
      if (depth >= 16) {
        out.unreadable = true;
        return;
      }
      scan(defined->text, workbook, defined->local_sheet.value_or(sheet), depth + 1, out);
    }
  }
}

void add_precedents(std::string_view text, const Workbook& workbook, const EvaluationContext& at,
                    std::vector<CellArea>& out) {
  const auto parsed = parse_formula(text);
  if (!parsed) return;
  for (const CellArea& area : formula_precedents(*parsed, workbook, at)) out.push_back(area);
}

}  // namespace

bool shift_may_change_result(const Workbook& workbook, std::uint32_t formula_sheet, std::uint32_t row,
                             std::uint32_t column, std::string_view text, std::uint32_t shifted_sheet,
                             const GridShift& shift, std::uint32_t limit) {
  Scan found;
  scan(text, workbook, formula_sheet, 0, found);
  if (found.unreadable || found.reads_position) return true;
  const EvaluationContext at{formula_sheet, row, column, 0};
  std::vector<CellArea> areas;
  const auto parsed = parse_formula(text);
  if (parsed) {
    if ((found.reaches_by_text || found.offsets) && !dynamic_areas_known(*parsed, workbook, at)) return true;
    areas = formula_precedents(*parsed, workbook, at);
  } else {
    // Syntax the parser does not take (unions): what its references and
    // names read, token by token.
    if (found.reaches_by_text || found.offsets) return true;
    const auto tokens = tokenize_formula(text);
    for (const FormulaToken& token : *tokens) {
      if (token.kind == FormulaTokenKind::Reference || token.kind == FormulaTokenKind::Name) {
        add_precedents(token.text, workbook, at, areas);
      }
    }
  }
  for (const auto& [reference, sheet] : found.references) {
    add_precedents(reference, workbook, EvaluationContext{sheet, row, column, 0}, areas);
  }
  // Text does not follow the cells: those formulas keep their result only
  // when the shift lies after every cell they name. An offset counts from
  // a cell that moves: it keeps its result when what it counts from and
  // what it reaches stay together, all before the shift or all moved by it.
  const bool fixed = found.reaches_by_text || found.spans_sheets;
  bool before = false, moved = false;
  // A table grows with lines inserted anywhere inside it, below its
  // header too: its references are checked against the whole table.
  if (found.reads_tables) {
    for (const MergedRange& table : workbook.sheets[shifted_sheet].tables) {
      areas.push_back(CellArea{shifted_sheet, table.start_row, table.start_column, table.end_row, table.end_column});
    }
  }
  const bool rows = shift.axis == GridShift::Axis::Rows;
  const std::int64_t lines = shift.count < 0 ? -shift.count : shift.count;
  for (const CellArea& area : areas) {
    if (area.sheet != shifted_sheet) continue;
    const std::int64_t first = rows ? area.first_row : area.first_column;
    const std::int64_t last = rows ? area.last_row : area.last_column;
    if (last < shift.at) {  // before the shift: stays
      before = true;
      continue;
    }
    moved = true;
    if (fixed) return true;
    if (shift.count > 0) {
      // Moved whole, or grown by the inserted lines (or pushed off).
      if (first < shift.at || last + lines >= limit) return true;
    } else if (first < std::int64_t{shift.at} + lines) {
      return true;  // shrunk or gone with the deleted lines
    }
  }
  return found.offsets && before && moved;
}

}  // namespace ombrix::spreadsheet_engine
