// Looking up values in areas, picking by position, and the positions of references.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "grid/a1_reference.h"
#include "spreadsheet_engine/formula_functions.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// Position of `key` in `line` (1-based), or nothing. Mode 0: exact (with
// wildcards for text); 1: largest value not above (sorted ascending); -1:
// smallest value not below (sorted descending).
std::optional<std::size_t> find_in(const std::vector<FormulaValue>& line, const FormulaValue& key, int mode,
                                   bool* unordered = nullptr) {
  // Empty cells are never found, an empty key included.
  if (key.kind == Kind::Blank) return std::nullopt;
  if (mode == 0) {
    const bool wild = key.kind == Kind::Text && has_wildcards(key.text);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto& value = line[i];
      if (wild) {
        if (value.kind == Kind::Text && wildcard_match(key.text, value.text)) return i;
      } else if (value.kind == key.kind && compare_values(value, key) == 0) {
        return i;
      }
    }
    return std::nullopt;
  }
  // Binary search over values of the key's kind, as the sorted lookups do.
  // Over values that are not in order its answer depends on where each
  // halving lands in spreadsheet programs, which this search does not
  // retrace: the caller is told.
  const FormulaValue* previous = nullptr;
  for (const auto& value : line) {
    if (value.kind != key.kind) continue;
    if (previous != nullptr && compare_values(*previous, value) * mode > 0 && unordered != nullptr) *unordered = true;
    previous = &value;
  }
  std::optional<std::size_t> best;
  std::size_t low = 0, high = line.size();
  while (low < high) {
    std::size_t mid = low + (high - low) / 2;
    std::size_t probe = mid;
    while (probe < high && (line[probe].kind != key.kind)) ++probe;
    if (probe == high) {
      high = mid;
      continue;
    }
    const int order = compare_values(line[probe], key);
    const bool keep = mode == 1 ? order <= 0 : order >= 0;
    if (keep) {
      best = probe;
      low = probe + 1;
    } else {
      high = mid;
    }
  }
  return best;
}

// find_in over one column or row of cells, through the calculation's
// index of it where there is one.
std::optional<std::size_t> find_in_area(Evaluator& e, const CellArea& line, const FormulaValue& key, int mode,
                                        bool* unordered) {
  if (key.kind == Kind::Blank) return std::nullopt;
  const bool wild = mode == 0 && key.kind == Kind::Text && has_wildcards(key.text);
  if (LookupLine::indexable(key)) {
    if (const auto used = e.used_part(line)) {
      if (const auto index = e.indexed_line(*used)) {
        if (wild) return index->wildcard(key.text);
        return mode == 0 ? index->exact(key) : index->sorted(key, mode, unordered);
      }
    }
  }
  return find_in(e.grid(line).values, key, mode, unordered);
}

std::vector<FormulaValue> line_of(const Matrix& m, bool column, std::uint32_t index) {
  std::vector<FormulaValue> out;
  if (column) {
    for (std::uint32_t r = 0; r < m.rows; ++r) out.push_back(m.at(r, index));
  } else {
    for (std::uint32_t c = 0; c < m.columns; ++c) out.push_back(m.at(index, c));
  }
  return out;
}

// VLOOKUP or HLOOKUP in an area: only its first column (row) is read
// whole, then the one cell of the answer.
Operand lookup_in_area(Evaluator& e, const CellArea& area, const FormulaValue& key, double index, bool sorted,
                       bool vertical) {
  const double limit = vertical ? area.last_column - area.first_column + 1.0 : area.last_row - area.first_row + 1.0;
  if (index < 1) return err(FormulaError::Value);
  if (index > limit) return err(FormulaError::Ref);
  CellArea keys = area;
  if (vertical) keys.last_column = keys.first_column;
  else keys.last_row = keys.first_row;
  bool unordered = false;
  const auto found = find_in_area(e, keys, key, sorted ? 1 : 0, &unordered);
  if (unordered) e.inexact = true;
  if (!found) return err(FormulaError::NA);
  const auto i = static_cast<std::uint32_t>(*found), j = static_cast<std::uint32_t>(index) - 1;
  return vertical ? e.cell(area.sheet, area.first_row + i, area.first_column + j)
                  : e.cell(area.sheet, area.first_row + j, area.first_column + i);
}

// A table or keys argument that is an error (a reference to a removed
// sheet or column) is the answer: nothing was looked up.
const FormulaValue* error_argument(const Args& a, std::size_t index) {
  const auto* value = index < a.size() ? std::get_if<FormulaValue>(&a[index]) : nullptr;
  return value != nullptr && value->kind == Kind::Error ? value : nullptr;
}

Operand lookup(Evaluator& e, Args& a, bool vertical) {
  ARITY(3, 4);
  SCALAR(key, 0);
  if (const FormulaValue* error = error_argument(a, 1)) return *error;
  NUMBER(index, 2);
  bool sorted = true;
  if (a.size() == 4 && !e.missing(3)) {
    SCALAR(flag, 3);
    auto b = to_boolean(flag);
    if (b.kind == Kind::Error) return b;
    sorted = b.number != 0;
  }
  if (const auto* area = std::get_if<CellArea>(&a[1])) return lookup_in_area(e, *area, key, index, sorted, vertical);
  const Matrix table = e.grid(a[1]);
  const double limit = vertical ? table.columns : table.rows;
  if (index < 1) return err(FormulaError::Value);
  if (index > limit) return err(FormulaError::Ref);
  bool unordered = false;
  const auto found = find_in(line_of(table, vertical, 0), key, sorted ? 1 : 0, &unordered);
  if (unordered) e.inexact = true;
  if (!found) return err(FormulaError::NA);
  const auto i = static_cast<std::uint32_t>(*found), j = static_cast<std::uint32_t>(index) - 1;
  return vertical ? table.at(i, j) : table.at(j, i);
}

// LOOKUP(key, keys, [results]) and LOOKUP(key, table): the place of the
// largest key not above the one sought, the keys taken as sorted
// ascending, and what sits there in the results or, for a table, in its
// last row or column. A table wider than tall is searched along its first
// row, any other down its first column.
Operand fn_lookup(Evaluator& e, Args& a) {
  ARITY(2, 3);
  SCALAR(key, 0);
  if (const auto* value = std::get_if<FormulaValue>(&a[1]); value && value->kind == Kind::Error) return *value;
  const auto* area = std::get_if<CellArea>(&a[1]);
  Matrix table;
  if (area == nullptr) table = e.grid(a[1]);
  const std::uint32_t rows = area != nullptr ? area->last_row - area->first_row + 1 : table.rows;
  const std::uint32_t columns = area != nullptr ? area->last_column - area->first_column + 1 : table.columns;
  // Keys that are not one row or column beside results: programs differ on
  // which line of them they search.
  if (a.size() == 3 && rows != 1 && columns != 1) {
    e.inexact = true;
    return err(FormulaError::NA);
  }
  const bool along_row = columns > rows;
  bool unordered = false;
  std::optional<std::size_t> found;
  if (area != nullptr) {
    CellArea keys = *area;
    if (along_row) keys.last_row = keys.first_row;
    else keys.last_column = keys.first_column;
    found = find_in_area(e, keys, key, 1, &unordered);
  } else {
    found = find_in(line_of(table, !along_row, 0), key, 1, &unordered);
  }
  if (unordered) e.inexact = true;
  if (!found) return err(FormulaError::NA);
  const auto i = static_cast<std::uint32_t>(*found);
  if (a.size() == 2) {
    if (area != nullptr) {
      return along_row ? e.cell(area->sheet, area->last_row, area->first_column + i)
                       : e.cell(area->sheet, area->first_row + i, area->last_column);
    }
    return along_row ? table.at(table.rows - 1, i) : table.at(i, table.columns - 1);
  }
  if (const auto* value = std::get_if<FormulaValue>(&a[2]); value && value->kind == Kind::Error) return *value;
  // Results of another length than the keys: some programs read past their
  // end, others refuse.
  if (const auto* results = std::get_if<CellArea>(&a[2])) {
    const std::uint32_t result_rows = results->last_row - results->first_row + 1;
    const std::uint32_t result_columns = results->last_column - results->first_column + 1;
    if ((result_rows != 1 && result_columns != 1) || std::max(result_rows, result_columns) != std::max(rows, columns)) {
      e.inexact = true;
      return err(FormulaError::NA);
    }
    return result_rows == 1 ? e.cell(results->sheet, results->first_row, results->first_column + i)
                            : e.cell(results->sheet, results->first_row + i, results->first_column);
  }
  const Matrix results = e.grid(a[2]);
  if ((results.rows != 1 && results.columns != 1) || std::max(results.rows, results.columns) != std::max(rows, columns)) {
    e.inexact = true;
    return err(FormulaError::NA);
  }
  return results.rows == 1 ? results.at(0, i) : results.at(i, 0);
}

Operand fn_vlookup(Evaluator& e, Args& a) { return lookup(e, a, true); }
Operand fn_hlookup(Evaluator& e, Args& a) { return lookup(e, a, false); }

Operand fn_match(Evaluator& e, Args& a) {
  ARITY(2, 3);
  SCALAR(key, 0);
  if (const FormulaValue* error = error_argument(a, 1)) return *error;
  double type = 1;
  if (const auto* area = std::get_if<CellArea>(&a[1])) {
    const auto used = e.used_part(*area);
    // A match type in error is left to the reading below, which reads the
    // cells first.
    const FormulaValue given = a.size() == 3 ? to_number(e.scalar(a[2])) : num(1);
    if (used && given.kind != Kind::Error && (used->first_row == used->last_row || used->first_column == used->last_column)) {
      type = given.number;
      bool unordered = false;
      const auto found = find_in_area(e, *used, key, type > 0 ? 1 : type < 0 ? -1 : 0, &unordered);
      if (unordered) e.inexact = true;
      return found ? num(static_cast<double>(*found + 1)) : err(FormulaError::NA);
    }
  }
  const Matrix m = e.grid(a[1]);
  if (a.size() == 3) {
    NUMBER(t, 2);
    type = t;
  }
  if (m.rows != 1 && m.columns != 1) return err(FormulaError::NA);
  const auto line = m.columns == 1 ? line_of(m, true, 0) : line_of(m, false, 0);
  bool unordered = false;
  const auto found = find_in(line, key, type > 0 ? 1 : type < 0 ? -1 : 0, &unordered);
  if (unordered) e.inexact = true;
  return found ? num(static_cast<double>(*found + 1)) : err(FormulaError::NA);
}

// XLOOKUP of a key that one of the keys' cells equals (or, matching
// wildcards, a text of them fits), from the calculation's index of them;
// nothing when the keys must be scanned (the nearest value, keys or
// results that are not one column or row of cells).
std::optional<Operand> xlookup_indexed(Evaluator& e, Args& a, const FormulaValue& key) {
  const auto* keys_area = std::get_if<CellArea>(&a[1]);
  const auto* results_area = std::get_if<CellArea>(&a[2]);
  if (keys_area == nullptr || results_area == nullptr || !LookupLine::indexable(key)) return std::nullopt;
  const auto keys = e.used_part(*keys_area);
  const auto results = e.used_part(*results_area);
  if (!keys || !results) return std::nullopt;
  const bool vertical = keys->first_column == keys->last_column;
  if (!vertical && keys->first_row != keys->last_row) return std::nullopt;
  if (vertical ? results->first_column != results->last_column : results->first_row != results->last_row) {
    return std::nullopt;
  }
  const auto index = e.indexed_line(*keys);
  // The results are read whole, as the scan reads them.
  if (index == nullptr || e.indexed_line(*results) == nullptr) return std::nullopt;
  double match_mode = 0, search_mode = 1;
  if (a.size() >= 5 && !e.missing(4)) {
    NUMBER(m, 4);
    match_mode = m;
  }
  if (a.size() >= 6 && !e.missing(5)) {
    NUMBER(s, 5);
    search_mode = s;
  }
  if (std::fabs(search_mode) == 2) {
    e.inexact = true;
    return err(FormulaError::NA);
  }
  const auto found = match_mode == 2 && key.kind == Kind::Text ? index->wildcard(key.text, search_mode < 0)
                                                                : index->exact(key, search_mode < 0);
  if (!found) {
    if (match_mode == 1 || match_mode == -1) return std::nullopt;
    if (a.size() >= 4 && !e.missing(3)) return a[3];
    return err(FormulaError::NA);
  }
  if (vertical) {
    if (*found > results->last_row - results->first_row) return err(FormulaError::Value);
    return e.cell(results->sheet, results->first_row + *found, results->first_column);
  }
  if (*found > results->last_column - results->first_column) return err(FormulaError::Value);
  return e.cell(results->sheet, results->first_row, results->first_column + *found);
}

Operand fn_xlookup(Evaluator& e, Args& a) {
  ARITY(3, 6);
  SCALAR(key, 0);
  if (const FormulaValue* error = error_argument(a, 1)) return *error;
  if (const FormulaValue* error = error_argument(a, 2)) return *error;
  if (auto answer = xlookup_indexed(e, a, key)) return std::move(*answer);
  const Matrix keys = e.grid(a[1]);
  const Matrix results = e.grid(a[2]);
  if (keys.rows != 1 && keys.columns != 1) return err(FormulaError::Value);
  const bool vertical = keys.columns == 1;
  double match_mode = 0, search_mode = 1;
  if (a.size() >= 5 && !e.missing(4)) {
    NUMBER(m, 4);
    match_mode = m;
  }
  if (a.size() >= 6 && !e.missing(5)) {
    NUMBER(s, 5);
    search_mode = s;
  }
  // A binary search answers from wherever its halving lands in keys that
  // are not sorted; that walk is not modelled.
  if (std::fabs(search_mode) == 2) {
    e.inexact = true;
    return err(FormulaError::NA);
  }
  auto line = line_of(keys, vertical, 0);
  std::optional<std::size_t> found;
  auto order = [&](std::size_t i) {
    return search_mode < 0 ? line.size() - 1 - i : i;
  };
  std::optional<std::size_t> near;
  for (std::size_t k = 0; k < line.size(); ++k) {
    const std::size_t i = order(k);
    const auto& value = line[i];
    if (match_mode == 2 && key.kind == Kind::Text) {
      if (value.kind == Kind::Text && wildcard_match(key.text, value.text)) {
        found = i;
        break;
      }
      continue;
    }
    if (value.kind != key.kind && !(value.kind == Kind::Blank)) continue;
    const int cmp = compare_values(value, key);
    if (cmp == 0 && value.kind == key.kind) {
      found = i;
      break;
    }
    if (match_mode == -1 && cmp < 0 && value.kind == key.kind && (!near || compare_values(value, line[*near]) > 0)) near = i;
    if (match_mode == 1 && cmp > 0 && value.kind == key.kind && (!near || compare_values(value, line[*near]) < 0)) near = i;
  }
  if (!found) found = near;
  if (!found) {
    if (a.size() >= 4 && !e.missing(3)) return a[3];
    return err(FormulaError::NA);
  }
  if (vertical) {
    if (*found >= results.rows) return err(FormulaError::Value);
    if (results.columns == 1) return results.at(static_cast<std::uint32_t>(*found), 0);
    Matrix row;
    row.rows = 1;
    row.columns = results.columns;
    row.values = line_of(results, false, static_cast<std::uint32_t>(*found));
    return row;
  }
  if (*found >= results.columns) return err(FormulaError::Value);
  return results.at(0, static_cast<std::uint32_t>(*found));
}

Operand fn_index(Evaluator& e, Args& a) {
  ARITY(2, 3);
  NUMBER(row, 1);
  double column = 0;
  if (a.size() == 3 && !e.missing(2)) {
    NUMBER(c, 2);
    column = c;
  }
  if (row < 0 || column < 0) return err(FormulaError::Value);
  // Fractions are cut off, as spreadsheet programs do: 0.5 is the whole
  // row or column, as 0 is.
  row = std::trunc(row);
  column = std::trunc(column);
  std::uint32_t rows = 0, columns = 0;
  const auto* area = std::get_if<CellArea>(&a[0]);
  if (area != nullptr) {
    rows = area->last_row - area->first_row + 1;
    columns = area->last_column - area->first_column + 1;
  } else {
    const Matrix m = e.grid(a[0]);
    rows = m.rows;
    columns = m.columns;
  }
  // One index into a single row or column picks along it.
  if (a.size() == 2 && rows == 1 && columns > 1) {
    column = row;
    row = 1;
  }
  if (row > rows || column > columns) return err(FormulaError::Ref);
  if (row == 0 || column == 0) {
    if (area == nullptr) return err(FormulaError::Value);
    CellArea part = *area;
    if (row != 0) part.first_row = part.last_row = area->first_row + static_cast<std::uint32_t>(row) - 1;
    if (column != 0) part.first_column = part.last_column = area->first_column + static_cast<std::uint32_t>(column) - 1;
    return part;
  }
  const auto r = static_cast<std::uint32_t>(row) - 1, c = static_cast<std::uint32_t>(column) - 1;
  if (area != nullptr) return CellArea{area->sheet, area->first_row + r, area->first_column + c, area->first_row + r,
                                       area->first_column + c};
  return e.grid(a[0]).at(r, c);
}

Operand fn_choose(Evaluator& e, Args& a) {
  if (a.size() < 2) return err(FormulaError::Value);
  NUMBER(index, 0);
  const auto i = static_cast<std::size_t>(std::max(0.0, std::trunc(index)));
  if (i < 1 || i >= a.size()) return err(FormulaError::Value);
  return a[i];
}

Operand position(Evaluator& e, Args& a, bool row, bool count) {
  if (count) {
    ARITY(1, 1);
    if (const auto* area = std::get_if<CellArea>(&a[0])) {
      return num(row ? area->last_row - area->first_row + 1.0 : area->last_column - area->first_column + 1.0);
    }
    if (const auto* value = std::get_if<FormulaValue>(&a[0]); value && value->kind == Kind::Error) return *value;
    const Matrix m = e.grid(a[0]);
    return num(row ? m.rows : m.columns);
  }
  ARITY(0, 1);
  if (a.empty() || e.missing(0)) return num((row ? e.context().row : e.context().column) + 1.0);
  const auto* area = std::get_if<CellArea>(&a[0]);
  if (area == nullptr) {
    if (const auto* value = std::get_if<FormulaValue>(&a[0]); value && value->kind == Kind::Error) return *value;
    return err(FormulaError::Value);
  }
  if ((row && area->first_row == area->last_row) || (!row && area->first_column == area->last_column)) {
    return num((row ? area->first_row : area->first_column) + 1.0);
  }
  // Every row (column) of the area, as an array down (across); a formula
  // not taking arrays there sees its first.
  Matrix positions;
  const std::uint32_t first = row ? area->first_row : area->first_column;
  const std::uint32_t length = (row ? area->last_row : area->last_column) - first + 1;
  e.hold(length);
  positions.rows = row ? length : 1;
  positions.columns = row ? 1 : length;
  for (std::uint32_t i = 0; i < length; ++i) positions.values.push_back(num(first + i + 1.0));
  return positions;
}

// INDIRECT(text, [a1]): the reference the text spells.
Operand fn_indirect(Evaluator& e, Args& a) {
  ARITY(1, 2);
  bool a1 = true;
  if (a.size() == 2 && !e.missing(1)) {
    SCALAR(style, 1);
    auto flag = to_boolean(style);
    if (flag.kind == Kind::Error) return flag;
    a1 = flag.number != 0;
  }
  SCALAR(spelled, 0);
  if (spelled.kind != Kind::Text) return err(FormulaError::Ref);
  Operand reference = e.reference_from_text(spelled.text, a1, e.context().sheet);
  if (const auto* area = std::get_if<CellArea>(&reference)) return e.computed_area(*area);
  return reference;
}

// OFFSET(reference, rows, columns, [height], [width]).
Operand fn_offset(Evaluator& e, Args& a) {
  ARITY(3, 5);
  const auto* base = std::get_if<CellArea>(&a[0]);
  if (base == nullptr) {
    if (const auto* value = std::get_if<FormulaValue>(&a[0]); value && value->kind == Kind::Error) return *value;
    return err(FormulaError::Value);
  }
  NUMBER(rows, 1);
  NUMBER(columns, 2);
  double height = base->last_row - base->first_row + 1.0;
  double width = base->last_column - base->first_column + 1.0;
  if (a.size() >= 4 && !e.missing(3)) {
    NUMBER(h, 3);
    height = std::trunc(h);
  }
  if (a.size() == 5 && !e.missing(4)) {
    NUMBER(w, 4);
    width = std::trunc(w);
  }
  if (height == 0 || width == 0) return err(FormulaError::Ref);
  // Programs differ on a negative height or width.
  if (height < 0 || width < 0) {
    e.inexact = true;
    return err(FormulaError::Ref);
  }
  const double top = base->first_row + std::trunc(rows), left = base->first_column + std::trunc(columns);
  const double bottom = top + height - 1, right = left + width - 1;
  if (top < 0 || left < 0 || bottom > kMaxRow || right > kMaxColumn) return err(FormulaError::Ref);
  const CellArea area{base->sheet, static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(left),
                      static_cast<std::uint32_t>(bottom), static_cast<std::uint32_t>(right)};
  return e.computed_area(area);
}

// ADDRESS: a reference spelled as text, A1 or R1C1. Which sheet names
// need quotes is left to the program that stored the result.
Operand fn_address(Evaluator& e, Args& a) {
  ARITY(2, 5);
  NUMBER(row_number, 0);
  NUMBER(column_number, 1);
  double kind = 1;
  if (a.size() >= 3 && !(is_direct(a[2]) && std::get<FormulaValue>(a[2]).kind == Kind::Blank)) {
    NUMBER(k, 2);
    kind = std::trunc(k);
  }
  bool a1 = true;
  if (a.size() >= 4) {
    SCALAR(style, 3);
    const FormulaValue flag = to_boolean(style);
    if (flag.kind == Kind::Error) return flag;
    a1 = flag.number != 0;
  }
  if (a.size() == 5) {
    e.inexact = true;
    return err(FormulaError::Value);
  }
  const double row = std::trunc(row_number), column = std::trunc(column_number);
  if (row < 1 || row > grid::kSheetRows || column < 1 || column > grid::kSheetColumns || kind < 1 || kind > 4) {
    return err(FormulaError::Value);
  }
  const bool row_absolute = kind == 1 || kind == 2, column_absolute = kind == 1 || kind == 3;
  const std::string r = std::to_string(static_cast<std::uint32_t>(row));
  const std::string c = std::to_string(static_cast<std::uint32_t>(column));
  if (!a1) {
    return text("R" + (row_absolute ? r : "[" + r + "]") + "C" + (column_absolute ? c : "[" + c + "]"));
  }
  return text((column_absolute ? "$" : "") + grid::column_index_to_letters(static_cast<std::uint32_t>(column) - 1) +
              (row_absolute ? "$" : "") + r);
}

Operand fn_row(Evaluator& e, Args& a) { return position(e, a, true, false); }
Operand fn_column(Evaluator& e, Args& a) { return position(e, a, false, false); }
Operand fn_rows(Evaluator& e, Args& a) { return position(e, a, true, true); }
Operand fn_columns(Evaluator& e, Args& a) { return position(e, a, false, true); }

}  // namespace

void add_lookup_functions(FunctionTable& table) {
  table.insert({
      {"VLOOKUP", fn_vlookup, kPlain},
      {"HLOOKUP", fn_hlookup, kPlain},
      {"LOOKUP", fn_lookup, kPlain},
      {"XLOOKUP", fn_xlookup, kPlain},
      {"INDEX", fn_index, kPlain},
      {"MATCH", fn_match, kPlain},
      {"CHOOSE", fn_choose, kPlain},
      {"INDIRECT", fn_indirect, kNamesArea},
      {"OFFSET", fn_offset, kNamesArea | kReadsFirstPosition},
      {"ROW", fn_row, kReadsArgumentPositions | kReadsOwnPosition},
      {"ADDRESS", fn_address, kPlain},
      {"COLUMN", fn_column, kReadsArgumentPositions | kReadsOwnPosition},
      {"ROWS", fn_rows, kReadsArgumentPositions},
      {"COLUMNS", fn_columns, kReadsArgumentPositions},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
