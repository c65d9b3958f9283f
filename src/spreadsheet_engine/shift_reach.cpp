#include "spreadsheet_engine/shift_reach.h"

#include <cctype>
#include <string>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_tokens.h"

namespace ombrix::spreadsheet_engine {
namespace {

std::string function_name(std::string_view token) {
  std::string name(token);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string_view prefix : {"_XLFN._XLWS.", "_XLFN.", "_XLWS."}) {
    if (std::string_view(name).starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

// What the tokens of a formula, and of the defined names it names, call
// and name.
struct Scan {
  bool unreadable = false;
  bool reads_position = false;  // ROW, COLUMN, CELL, INFO, or the clock
  bool reaches_by_text = false;  // INDIRECT, OFFSET
  bool spans_sheets = false;
  std::vector<std::string_view> references;  // reference tokens of the formula itself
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

void scan(std::string_view text, const Workbook& workbook, std::uint32_t sheet, int depth, Scan& out,
          bool own_text) {
  const auto tokens = tokenize_formula(text);
  if (!tokens) {
    out.unreadable = true;
    return;
  }
  for (const FormulaToken& token : *tokens) {
    if (token.kind == FormulaTokenKind::Function) {
      const std::string name = function_name(token.text);
      if (name == "ROW" || name == "COLUMN" || name == "CELL" || name == "INFO" || name == "NOW" ||
          name == "TODAY" || name == "RAND" || name == "RANDBETWEEN" || name == "RANDARRAY") {
        out.reads_position = true;
      }
      if (name == "INDIRECT" || name == "OFFSET") out.reaches_by_text = true;
    } else if (token.kind == FormulaTokenKind::Reference) {
      if (own_text) out.references.push_back(token.text);
      if (const auto reference = parse_reference(token.text); reference && reference->last_sheet) {
        out.spans_sheets = true;
      }
    } else if (token.kind == FormulaTokenKind::Name && token.text.find('[') == std::string_view::npos) {
      const DefinedName* defined = defined_name(workbook, token.text, sheet);
      if (defined == nullptr) continue;
      if (depth >= 16) {
        out.unreadable = true;
        return;
      }
      scan(defined->text, workbook, defined->local_sheet.value_or(sheet), depth + 1, out, false);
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
  scan(text, workbook, formula_sheet, 0, found, true);
  if (found.unreadable || found.reads_position) return true;
  const EvaluationContext at{formula_sheet, row, column, 0};
  std::vector<CellArea> areas;
  const auto parsed = parse_formula(text);
  if (parsed) {
    if (found.reaches_by_text && !dynamic_areas_known(*parsed, workbook, at)) return true;
    areas = formula_precedents(*parsed, workbook, at);
  } else {
    // Syntax the parser does not take (unions): what its references and
    // names read, token by token.
    if (found.reaches_by_text) return true;
    const auto tokens = tokenize_formula(text);
    for (const FormulaToken& token : *tokens) {
      if (token.kind == FormulaTokenKind::Reference || token.kind == FormulaTokenKind::Name) {
        add_precedents(token.text, workbook, at, areas);
      }
    }
  }
  // Text and offsets do not follow the cells: those formulas keep their
  // result only when the shift lies after every cell they name, the
  // reference OFFSET counts from included.
  const bool fixed = found.reaches_by_text || found.spans_sheets;
  if (fixed) {
    for (const std::string_view reference : found.references) add_precedents(reference, workbook, at, areas);
  }
  const bool rows = shift.axis == GridShift::Axis::Rows;
  const std::int64_t lines = shift.count < 0 ? -shift.count : shift.count;
  for (const CellArea& area : areas) {
    if (area.sheet != shifted_sheet) continue;
    const std::int64_t first = rows ? area.first_row : area.first_column;
    const std::int64_t last = rows ? area.last_row : area.last_column;
    if (last < shift.at) continue;  // before the shift: stays
    if (fixed) return true;
    if (shift.count > 0) {
      // Moved whole, or grown by the inserted lines (or pushed off).
      if (first < shift.at || last + lines >= limit) return true;
    } else if (first < std::int64_t{shift.at} + lines) {
      return true;  // shrunk or gone with the deleted lines
    }
  }
  return false;
}

}  // namespace ombrix::spreadsheet_engine
