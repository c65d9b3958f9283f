// Sums, averages, extremes and counts, plain and by criteria, and SUMPRODUCT.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <unordered_map>
#include <vector>

#include "spreadsheet_engine/formula_functions.h"
#include "spreadsheet_engine/lookup_index.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// Numbers of the arguments as SUM sees them: values given directly are
// coerced (text that is no number is an error); in areas and arrays only
// numbers count. The first error met is the result.
std::optional<FormulaValue> collect_numbers(Evaluator& e, const Args& a, std::vector<double>& out) {
  std::optional<FormulaValue> error;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      const auto& value = std::get<FormulaValue>(operand);
      if (value.kind == Kind::Blank) continue;
      auto number = to_number(value);
      if (number.kind == Kind::Error) return number;
      out.push_back(number.number);
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) {
      if (error) return;
      if (value.kind == Kind::Error) error = value;
      else if (value.kind == Kind::Number) out.push_back(value.number);
    });
    if (error) return error;
  }
  return std::nullopt;
}

Operand fn_sum(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  double total = 0;
  for (double v : values) total += v;
  return num(total);
}

Operand fn_average(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  if (values.empty()) return err(FormulaError::Div0);
  double total = 0;
  for (double v : values) total += v;
  return num(total / static_cast<double>(values.size()));
}

Operand fn_min(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  return num(values.empty() ? 0 : *std::min_element(values.begin(), values.end()));
}

Operand fn_max(Evaluator& e, Args& a) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  return num(values.empty() ? 0 : *std::max_element(values.begin(), values.end()));
}

Operand fn_count(Evaluator& e, Args& a) {
  double count = 0;
  for (const auto& operand : a) {
    if (is_direct(operand)) {
      const auto& value = std::get<FormulaValue>(operand);
      if (value.kind == Kind::Number || value.kind == Kind::Boolean ||
          (value.kind == Kind::Text && parse_number_text(value.text))) {
        ++count;
      }
      continue;
    }
    e.each(operand, [&](const FormulaValue& value) { count += value.kind == Kind::Number; });
  }
  return num(count);
}

Operand fn_counta(Evaluator& e, Args& a) {
  double count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (is_direct(a[i])) {
      count += !e.missing(i);
      continue;
    }
    e.each(a[i], [&](const FormulaValue& value) { count += value.kind != Kind::Blank; });
  }
  return num(count);
}

Operand fn_countblank(Evaluator& e, Args& a) {
  ARITY(1, 1);
  const auto* area = std::get_if<CellArea>(&a[0]);
  if (area == nullptr) return err(FormulaError::Value);
  double total = (double{1} + area->last_row - area->first_row) * (double{1} + area->last_column - area->first_column);
  e.each(a[0], [&](const FormulaValue& value) {
    if (value.kind != Kind::Blank && !(value.kind == Kind::Text && value.text.empty())) --total;
  });
  return num(total);
}

// The calculation's shared index of a criteria area (a column, a row or
// an area of both, as grid() bounds it): many COUNTIFs over one range then
// cost one pass over it, not one each, whatever their criteria. Nothing
// where the evaluation must read the cells itself.
std::shared_ptr<const LookupLine> criteria_index(Evaluator& e, const CellArea& area, const Criterion& criterion,
                                                 CellArea& used) {
  const auto bounded = e.used_part(area);
  if (!bounded) return nullptr;
  used = *bounded;
  // Where blank cells cannot match, a scan reads the stored cells alone.
  return e.indexed_line(used, criterion_matches(criterion, FormulaValue{}));
}

// The offsets in `area` the criterion matches, from the calculation's
// index, with the size a scan would give the area: the whole area where
// blank cells cannot match (only stored cells are looked at), the part
// grid() reads where they can. False when the area asks for a scan.
bool indexed_matches(Evaluator& e, const CellArea& area, const Criterion& criterion,
                     std::vector<std::pair<std::uint32_t, std::uint32_t>>& out, std::uint32_t& rows,
                     std::uint32_t& columns) {
  CellArea used;
  const auto index = criteria_index(e, area, criterion, used);
  std::vector<std::uint32_t> positions;
  if (index == nullptr || !index->criterion_positions(criterion, positions)) return false;
  const bool blanks_match = criterion_matches(criterion, FormulaValue{});
  const CellArea& sized = blanks_match ? used : area;
  rows = sized.last_row - sized.first_row + 1;
  columns = sized.last_column - sized.first_column + 1;
  const std::uint32_t width = used.last_column - used.first_column + 1;
  out.reserve(out.size() + positions.size());
  for (const std::uint32_t at : positions) out.emplace_back(at / width, at % width);
  return true;
}

// SUMIF/SUMIFS/COUNTIF(S)/AVERAGEIF(S): pairs of (area, criterion); the
// offsets that match every pair. A blank criterion cell matches blank cells
// only as "=" of an empty text would, so areas are read dense.
std::optional<FormulaValue> matching_offsets(Evaluator& e, const Args& a, std::size_t first_pair,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& out,
                                             std::uint32_t& rows, std::uint32_t& columns) {
  bool first = true;
  // A range that is an error (a reference to a removed sheet or column)
  // makes the answer that error, never a count of nothing.
  for (std::size_t i = first_pair; i + 1 < a.size(); i += 2) {
    if (const auto* value = std::get_if<FormulaValue>(&a[i]); value && value->kind == Kind::Error) return *value;
  }
  for (std::size_t i = first_pair; i + 1 < a.size(); i += 2) {
    FormulaValue criterion_value = e.scalar(a[i + 1]);
    if (criterion_value.kind == Kind::Blank) criterion_value = num(0);
    const Criterion criterion = make_criterion(criterion_value);
    const auto* area = std::get_if<CellArea>(&a[i]);
    if (first && area != nullptr && indexed_matches(e, *area, criterion, out, rows, columns)) {
      first = false;
      continue;
    }
    if (first && area != nullptr && !criterion_matches(criterion, FormulaValue{})) {
      // Blank cells cannot match: only the stored cells need a look.
      rows = area->last_row - area->first_row + 1;
      columns = area->last_column - area->first_column + 1;
      first = false;
      e.each_position(*area, [&](std::uint32_t r, std::uint32_t c, const FormulaValue& value) {
        if (criterion_matches(criterion, value)) out.emplace_back(r - area->first_row, c - area->first_column);
      });
      continue;
    }
    if (!first && area != nullptr && area->last_row - area->first_row + 1 == rows &&
        area->last_column - area->first_column + 1 == columns) {
      std::erase_if(out, [&](const auto& at) {
        return !criterion_matches(criterion, e.cell(area->sheet, area->first_row + at.first,
                                                    area->first_column + at.second));
      });
      continue;
    }
    const Matrix grid = e.grid(a[i]);
    if (first) {
      rows = grid.rows;
      columns = grid.columns;
      for (std::uint32_t r = 0; r < grid.rows; ++r) {
        for (std::uint32_t c = 0; c < grid.columns; ++c) {
          if (criterion_matches(criterion, grid.at(r, c))) out.emplace_back(r, c);
        }
      }
      first = false;
      continue;
    }
    if (grid.rows != rows || grid.columns != columns) return err(FormulaError::Value);
    std::erase_if(out, [&](const auto& at) { return !criterion_matches(criterion, grid.at(at.first, at.second)); });
  }
  return std::nullopt;
}

// The values of `range` at the matched offsets, the range taken with the
// criteria area's size from its top-left cell.
Matrix sized_like(Evaluator& e, const Operand& range, std::uint32_t rows, std::uint32_t columns) {
  if (const auto* area = std::get_if<CellArea>(&range)) {
    CellArea sized = *area;
    sized.last_row = std::min(kMaxRow, sized.first_row + rows - 1);
    sized.last_column = std::min(kMaxColumn, sized.first_column + columns - 1);
    Matrix m = e.grid(sized);
    return m;
  }
  return e.grid(range);
}

Operand conditional(Evaluator& e, Args& a, std::size_t values_at, std::size_t first_pair, bool average) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
  std::uint32_t rows = 0, columns = 0;
  if (auto error = matching_offsets(e, a, first_pair, offsets, rows, columns)) return *error;
  if (const auto* value = std::get_if<FormulaValue>(&a[values_at]); value && value->kind == Kind::Error) return *value;
  const auto* area = std::get_if<CellArea>(&a[values_at]);
  const Matrix values = area != nullptr ? Matrix{} : sized_like(e, a[values_at], rows, columns);
  double total = 0, count = 0;
  for (const auto& [r, c] : offsets) {
    FormulaValue value;
    if (area != nullptr) {
      if (std::uint64_t{area->first_row} + r > kMaxRow || std::uint64_t{area->first_column} + c > kMaxColumn) continue;
      value = e.cell(area->sheet, area->first_row + r, area->first_column + c);
    } else {
      if (r >= values.rows || c >= values.columns) continue;
      value = values.at(r, c);
    }
    if (value.kind == Kind::Error) return value;
    if (value.kind == Kind::Number) {
      total += value.number;
      ++count;
    }
  }
  if (average) return count == 0 ? err(FormulaError::Div0) : num(total / count);
  return num(total);
}

Operand fn_sumif(Evaluator& e, Args& a) {
  ARITY(2, 3);
  const Operand& values = a.size() == 3 ? a[2] : a[0];
  Args all{values, a[0], a[1]};
  return conditional(e, all, 0, 1, false);
}

Operand fn_averageif(Evaluator& e, Args& a) {
  ARITY(2, 3);
  const Operand& values = a.size() == 3 ? a[2] : a[0];
  Args all{values, a[0], a[1]};
  return conditional(e, all, 0, 1, true);
}

Operand fn_sumifs(Evaluator& e, Args& a) {
  if (a.size() < 3 || a.size() % 2 == 0) return err(FormulaError::Value);
  return conditional(e, a, 0, 1, false);
}

Operand fn_averageifs(Evaluator& e, Args& a) {
  if (a.size() < 3 || a.size() % 2 == 0) return err(FormulaError::Value);
  return conditional(e, a, 0, 1, true);
}

Operand fn_countifs(Evaluator& e, Args& a) {
  if (a.size() < 2 || a.size() % 2 != 0) return err(FormulaError::Value);
  // One criterion over an area: counted from the calculation's index
  // without listing what matched.
  if (const auto* area = std::get_if<CellArea>(&a[0]); area != nullptr && a.size() == 2) {
    FormulaValue criterion_value = e.scalar(a[1]);
    if (criterion_value.kind == Kind::Blank) criterion_value = num(0);
    const Criterion criterion = make_criterion(criterion_value);
    CellArea used;
    if (const auto index = criteria_index(e, *area, criterion, used)) {
      if (const auto count = index->criterion_count(criterion)) {
        return num(static_cast<double>(*count));
      }
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> offsets;
  std::uint32_t rows = 0, columns = 0;
  if (auto error = matching_offsets(e, a, 0, offsets, rows, columns)) return *error;
  return num(static_cast<double>(offsets.size()));
}

Operand fn_sumproduct(Evaluator& e, Args& a) {
  if (a.empty()) return err(FormulaError::Value);
  std::vector<Matrix> grids;
  for (const auto& operand : a) grids.push_back(e.grid(operand));
  for (const auto& g : grids) {
    if (g.rows != grids[0].rows || g.columns != grids[0].columns) return err(FormulaError::Value);
  }
  double total = 0;
  for (std::size_t i = 0; i < grids[0].values.size(); ++i) {
    double product = 1;
    for (const auto& g : grids) {
      const FormulaValue& value = g.values[i];
      if (value.kind == Kind::Error) return value;
      // A text that reads as a number counts as 0 in some shapes of
      // argument and as an error in others.
      if (value.kind == Kind::Text && parse_number_text(value.text)) e.inexact = true;
      product *= value.kind == Kind::Number ? value.number : 0;
    }
    total += product;
  }
  return num(total);
}

bool row_hidden(const Sheet& sheet, std::uint32_t row) {
  const auto found = std::lower_bound(sheet.rows.begin(), sheet.rows.end(), row,
                                      [](const RowInfo& info, std::uint32_t key) { return info.index < key; });
  return found != sheet.rows.end() && found->index == row && found->hidden;
}

// SUBTOTAL leaves out the cells of its areas that hold SUBTOTAL or
// AGGREGATE themselves, so totals of totals do not count twice.
bool holds_subtotal(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                                      [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                        return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                      });
  if (found == sheet.cells.end() || found->row != row || found->column != column || found->extra == kNone) return false;
  const std::uint32_t index = sheet.extras[found->extra].formula;
  if (index == kNone) return false;
  const Formula* formula = &sheet.formulas[index];
  if (formula->text.empty() && formula->type == FormulaType::Shared) {
    const auto origin = sheet.shared_formulas.find(formula->shared_index);
    if (origin == sheet.shared_formulas.end()) return false;
    formula = &sheet.formulas[origin->second.formula];
  }
  const std::string text = upper(formula->text);
  return text.find("SUBTOTAL(") != std::string::npos || text.find("AGGREGATE(") != std::string::npos;
}

double variance(const std::vector<double>& values, bool sample) {
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  return squares / static_cast<double>(values.size() - (sample ? 1 : 0));
}

// SUBTOTAL(function, area, …): 1-11 as AVERAGE, COUNT, COUNTA, MAX, MIN,
// PRODUCT, STDEV, STDEVP, SUM, VAR, VARP over the areas; 101-111 the same
// without the hidden rows. 1-11 leave out the rows a filter hides but keep
// those hidden by hand, which the stored flag does not tell apart on a sheet
// with a filter.
Operand fn_subtotal(Evaluator& e, Args& a) {
  if (a.size() < 2) return err(FormulaError::Value);
  NUMBER(code_value, 0);
  const int code = static_cast<int>(std::trunc(code_value));
  const int function = code > 100 ? code - 100 : code;
  if (function < 1 || function > 11 || (code > 11 && code < 101) || code > 111) return err(FormulaError::Value);
  const bool skip_hidden = code > 100;
  std::vector<double> numbers;
  std::optional<FormulaValue> error;
  double non_blank = 0;
  for (std::size_t i = 1; i < a.size(); ++i) {
    const auto* area = std::get_if<CellArea>(&a[i]);
    if (area == nullptr) {
      if (const auto* value = std::get_if<FormulaValue>(&a[i]); value && value->kind == Kind::Error) return *value;
      e.inexact = true;
      return err(FormulaError::Value);
    }
    const Sheet& sheet = e.workbook().sheets[area->sheet];
    const bool filtered = !sheet.tables.empty() ||
                          std::any_of(sheet.elements.begin(), sheet.elements.end(),
                                      [](const SheetElement& element) { return element.name == "autoFilter"; });
    e.each_position(*area, [&](std::uint32_t r, std::uint32_t c, const FormulaValue& value) {
      if (row_hidden(sheet, r)) {
        if (skip_hidden) return;
        if (filtered) e.inexact = true;
      }
      if (holds_subtotal(sheet, r, c)) return;
      if (value.kind != Kind::Blank) ++non_blank;
      if (value.kind == Kind::Error && !error) error = value;
      if (value.kind == Kind::Number) numbers.push_back(value.number);
    });
  }
  if (function == 2) return num(static_cast<double>(numbers.size()));
  if (function == 3) return num(non_blank);
  if (error) return *error;
  const auto n = static_cast<double>(numbers.size());
  double total = 0;
  for (double v : numbers) total += v;
  switch (function) {
    case 1: return numbers.empty() ? err(FormulaError::Div0) : num(total / n);
    case 4: return num(numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end()));
    case 5: return num(numbers.empty() ? 0 : *std::min_element(numbers.begin(), numbers.end()));
    case 6: {
      if (numbers.empty()) return num(0);
      double product = 1;
      for (double v : numbers) product *= v;
      return num(product);
    }
    case 7: return numbers.size() < 2 ? err(FormulaError::Div0) : num(std::sqrt(variance(numbers, true)));
    case 8: return numbers.empty() ? err(FormulaError::Div0) : num(std::sqrt(variance(numbers, false)));
    case 10: return numbers.size() < 2 ? err(FormulaError::Div0) : num(variance(numbers, true));
    case 11: return numbers.empty() ? err(FormulaError::Div0) : num(variance(numbers, false));
    default: return num(total);
  }
}

// The sorted numbers of one column or row of cells `operand` names, from
// the calculation's shared index of it: many RANKs or LARGEs over one
// range then cost one sort of it, not one pass or sort each. Nothing when
// the operand is anything else or the evaluation must read the cells
// itself.
std::shared_ptr<const RankedNumbers> ranked_line(Evaluator& e, const Operand& operand) {
  const auto* area = std::get_if<CellArea>(&operand);
  if (area == nullptr || (area->first_column != area->last_column && area->first_row != area->last_row)) {
    return nullptr;
  }
  const auto used = e.used_part(*area);
  return used ? e.ranked_numbers(*used) : nullptr;
}

// RANK(number, reference, [order]): the number's place among the numbers
// of the reference, largest first unless order is nonzero; ties share the
// best place (RANK, RANK.EQ) or the mean of their places (RANK.AVG).
Operand ranking(Evaluator& e, Args& a, bool average) {
  ARITY(2, 3);
  NUMBER(number, 0);
  bool ascending = false;
  if (a.size() == 3 && !e.missing(2)) {
    NUMBER(order, 2);
    ascending = order != 0;
  }
  if (is_direct(a[1])) {
    const auto& value = std::get<FormulaValue>(a[1]);
    if (value.kind == Kind::Error) return value;
    return err(FormulaError::Value);
  }
  double before = 0, equal = 0;
  bool unreadable = false;
  if (const auto ranked = ranked_line(e, a[1])) {
    const auto& values = ranked->ascending;
    const auto [low, high] = std::equal_range(values.begin(), values.end(), number);
    unreadable = ranked->first_error.has_value();
    equal = static_cast<double>(high - low);
    before = static_cast<double>(ascending ? low - values.begin() : values.end() - high);
  } else {
    e.each(a[1], [&](const FormulaValue& value) {
      if (value.kind == Kind::Error) unreadable = true;
      if (value.kind != Kind::Number) return;
      if (value.number == number) ++equal;
      else if (ascending ? value.number < number : value.number > number) ++before;
    });
  }
  // How errors in the reference count is not modelled.
  if (unreadable) {
    e.inexact = true;
    return err(FormulaError::NA);
  }
  if (equal == 0) return err(FormulaError::NA);
  return num(average ? before + (equal + 1) / 2 : before + 1);
}

// The numbers of the arguments as SUM sees them, or the first error.
template <typename Compute>
Operand over_numbers(Evaluator& e, Args& a, Compute compute) {
  std::vector<double> values;
  if (auto error = collect_numbers(e, a, values)) return *error;
  return compute(values);
}

Operand fn_median(Evaluator& e, Args& a) {
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    if (values.empty()) return err(FormulaError::Num);
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return num(values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2);
  });
}

// The value met most often; among as frequent ones the first met; #N/A
// when none repeats. A text given directly is an error, even one that
// reads as a number.
Operand fn_mode(Evaluator& e, Args& a) {
  for (const auto& operand : a) {
    // Spreadsheet programs answer #VALUE! for some single cells that hold
    // no number (an empty one among them); which is not modelled.
    if (const auto* area = std::get_if<CellArea>(&operand);
        area != nullptr && area->first_row == area->last_row && area->first_column == area->last_column &&
        e.scalar(operand).kind != Kind::Number) {
      e.inexact = true;
    }
    if (!is_direct(operand)) continue;
    const Kind kind = std::get<FormulaValue>(operand).kind;
    if (kind == Kind::Text) return err(FormulaError::Value);
    if (kind == Kind::Boolean) e.inexact = true;
  }
  // The value met first among those repeated most, counted in one pass:
  // a million cells cost a million steps, not their square.
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    std::unordered_map<double, std::size_t> counts;
    counts.reserve(values.size());
    std::size_t best_count = 1;
    for (const double value : values) best_count = std::max(best_count, ++counts[value]);
    if (best_count == 1) return err(FormulaError::NA);
    for (const double value : values) {
      if (counts[value] == best_count) return num(value);
    }
    return err(FormulaError::NA);
  });
}

Operand kth(Evaluator& e, Args& a, bool largest) {
  ARITY(2, 2);
  NUMBER(k_value, 1);
  // The k-th of values sorted ascending.
  const auto pick = [&](const std::vector<double>& ascending) -> Operand {
    // How a fractional k is taken is not modelled.
    if (k_value != std::trunc(k_value)) {
      e.inexact = true;
      return err(FormulaError::Num);
    }
    if (k_value < 1 || k_value > static_cast<double>(ascending.size())) return err(FormulaError::Num);
    const auto k = static_cast<std::size_t>(k_value) - 1;
    return num(largest ? ascending[ascending.size() - 1 - k] : ascending[k]);
  };
  if (const auto ranked = ranked_line(e, a[0])) {
    if (ranked->first_error) return *ranked->first_error;
    return pick(ranked->ascending);
  }
  Args data{a[0]};
  return over_numbers(e, data, [&](std::vector<double>& values) -> Operand {
    std::sort(values.begin(), values.end());
    return pick(values);
  });
}

Operand fn_large(Evaluator& e, Args& a) { return kth(e, a, true); }
Operand fn_small(Evaluator& e, Args& a) { return kth(e, a, false); }

// VAR, VARP, STDEV and STDEVP, and their .S and .P names.
Operand spread(Evaluator& e, Args& a, bool sample, bool root) {
  return over_numbers(e, a, [&](std::vector<double>& values) -> Operand {
    if (values.size() < (sample ? 2u : 1u)) return err(FormulaError::Div0);
    const double v = variance(values, sample);
    return num(root ? std::sqrt(v) : v);
  });
}

Operand fn_var(Evaluator& e, Args& a) { return spread(e, a, true, false); }
Operand fn_varp(Evaluator& e, Args& a) { return spread(e, a, false, false); }
Operand fn_stdev(Evaluator& e, Args& a) { return spread(e, a, true, true); }
Operand fn_stdevp(Evaluator& e, Args& a) { return spread(e, a, false, true); }

double mean_of(const std::vector<double>& values) {
  double total = 0;
  for (double v : values) total += v;
  return total / static_cast<double>(values.size());
}

Operand fn_avedev(Evaluator& e, Args& a) {
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    if (values.empty()) return err(FormulaError::Num);
    const double mean = mean_of(values);
    double total = 0;
    for (double v : values) total += std::fabs(v - mean);
    return num(total / static_cast<double>(values.size()));
  });
}

Operand fn_devsq(Evaluator& e, Args& a) {
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    if (values.empty()) return err(FormulaError::Num);
    const double mean = mean_of(values);
    double total = 0;
    for (double v : values) total += (v - mean) * (v - mean);
    return num(total);
  });
}

Operand fn_product(Evaluator& e, Args& a) {
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    if (values.empty()) return num(0);
    double product = 1;
    for (double v : values) product *= v;
    return num(product);
  });
}

Operand fn_sumsq(Evaluator& e, Args& a) {
  return over_numbers(e, a, [](std::vector<double>& values) -> Operand {
    double total = 0;
    for (double v : values) total += v * v;
    return num(total);
  });
}

// MINA, MAXA and AVERAGEA: in areas texts count as 0 and booleans as 0 or
// 1; given directly, values are coerced as for SUM.
Operand values_a(Evaluator& e, Args& a, int mode) {
  std::vector<double> values;
  std::optional<FormulaValue> error;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (is_direct(a[i])) {
      const auto& value = std::get<FormulaValue>(a[i]);
      if (value.kind == Kind::Blank) continue;
      auto number = to_number(value);
      if (number.kind == Kind::Error) return number;
      values.push_back(number.number);
      continue;
    }
    e.each(a[i], [&](const FormulaValue& value) {
      if (error) return;
      if (value.kind == Kind::Error) error = value;
      else if (value.kind == Kind::Number || value.kind == Kind::Boolean) values.push_back(value.number);
      else if (value.kind == Kind::Text) values.push_back(0);
    });
    if (error) return *error;
  }
  if (mode == 2) return values.empty() ? err(FormulaError::Div0) : num(mean_of(values));
  if (values.empty()) return num(0);
  return num(mode == 0 ? *std::min_element(values.begin(), values.end()) : *std::max_element(values.begin(), values.end()));
}

Operand fn_mina(Evaluator& e, Args& a) { return values_a(e, a, 0); }
Operand fn_maxa(Evaluator& e, Args& a) { return values_a(e, a, 1); }
Operand fn_averagea(Evaluator& e, Args& a) { return values_a(e, a, 2); }

// SUMX2MY2, SUMX2PY2 and SUMXMY2 over the pairs, in row order, of two
// arrays of as many values, in which both are numbers; #DIV/0! without any.
template <typename Term>
Operand paired_sum(Evaluator& e, Args& a, Term term) {
  ARITY(2, 2);
  const Matrix x = e.grid(a[0]), y = e.grid(a[1]);
  if (x.values.size() != y.values.size()) return err(FormulaError::NA);
  double total = 0;
  bool any = false;
  for (std::size_t i = 0; i < x.values.size(); ++i) {
    if (x.values[i].kind == Kind::Error) return x.values[i];
    if (y.values[i].kind == Kind::Error) return y.values[i];
    if (x.values[i].kind == Kind::Number && y.values[i].kind == Kind::Number) {
      total += term(x.values[i].number, y.values[i].number);
      any = true;
    }
  }
  return any ? num(total) : err(FormulaError::Div0);
}

Operand fn_sumx2my2(Evaluator& e, Args& a) {
  return paired_sum(e, a, [](double x, double y) { return x * x - y * y; });
}
Operand fn_sumx2py2(Evaluator& e, Args& a) {
  return paired_sum(e, a, [](double x, double y) { return x * x + y * y; });
}
Operand fn_sumxmy2(Evaluator& e, Args& a) {
  return paired_sum(e, a, [](double x, double y) { return (x - y) * (x - y); });
}

Operand fn_rank(Evaluator& e, Args& a) { return ranking(e, a, false); }
Operand fn_rank_average(Evaluator& e, Args& a) { return ranking(e, a, true); }

}  // namespace

void add_aggregate_functions(FunctionTable& table) {
  table.insert({
      {"SUM", fn_sum, kTakesUnions | kTakesSheetSpans},
      {"AVERAGE", fn_average, kTakesUnions | kTakesSheetSpans},
      {"MIN", fn_min, kTakesUnions | kTakesSheetSpans},
      {"MAX", fn_max, kTakesUnions | kTakesSheetSpans},
      {"COUNT", fn_count, kTakesUnions | kTakesSheetSpans},
      {"COUNTA", fn_counta, kTakesUnions | kTakesSheetSpans},
      {"COUNTBLANK", fn_countblank, kPlain},
      {"COUNTIF", fn_countifs, kPlain},
      {"COUNTIFS", fn_countifs, kPlain},
      {"SUMIF", fn_sumif, kPlain},
      {"SUMIFS", fn_sumifs, kPlain},
      {"AVERAGEIF", fn_averageif, kPlain},
      {"AVERAGEIFS", fn_averageifs, kPlain},
      {"SUMPRODUCT", fn_sumproduct, kTakesArrays},
      {"SUBTOTAL", fn_subtotal, kPlain},
      {"RANK", fn_rank, kTakesUnions},
      {"RANK.EQ", fn_rank, kTakesUnions},
      {"RANK.AVG", fn_rank_average, kTakesUnions},
      {"MEDIAN", fn_median, kTakesUnions},
      {"MODE", fn_mode, kTakesUnions},
      {"MODE.SNGL", fn_mode, kPlain},
      {"LARGE", fn_large, kTakesUnions},
      {"SMALL", fn_small, kTakesUnions},
      {"VAR", fn_var, kTakesUnions | kTakesSheetSpans},
      {"VAR.S", fn_var, kTakesSheetSpans},
      {"VARP", fn_varp, kTakesUnions | kTakesSheetSpans},
      {"VAR.P", fn_varp, kTakesSheetSpans},
      {"STDEV", fn_stdev, kTakesUnions | kTakesSheetSpans},
      {"STDEV.S", fn_stdev, kTakesSheetSpans},
      {"STDEVP", fn_stdevp, kTakesUnions | kTakesSheetSpans},
      {"STDEV.P", fn_stdevp, kTakesSheetSpans},
      {"AVEDEV", fn_avedev, kTakesUnions},
      {"DEVSQ", fn_devsq, kTakesUnions},
      {"PRODUCT", fn_product, kTakesUnions | kTakesSheetSpans},
      {"SUMSQ", fn_sumsq, kTakesUnions},
      {"MINA", fn_mina, kTakesSheetSpans},
      {"MAXA", fn_maxa, kTakesSheetSpans},
      {"AVERAGEA", fn_averagea, kTakesSheetSpans},
      {"SUMX2MY2", fn_sumx2my2, kPlain},
      {"SUMX2PY2", fn_sumx2py2, kPlain},
      {"SUMXMY2", fn_sumxmy2, kPlain},
  });
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
