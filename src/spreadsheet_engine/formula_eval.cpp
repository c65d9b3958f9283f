#include "spreadsheet_engine/formula_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cctype>
#include <cstdlib>
#include <variant>

#include "spreadsheet_engine/formula_evaluator.h"
#include "spreadsheet_engine/formula_functions.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/formula_tree.h"
#include "spreadsheet_engine/formula_values.h"

namespace ombrix::spreadsheet_engine {

namespace formula_detail {

namespace {

std::optional<std::uint32_t> find_sheet(const Workbook& workbook, std::string_view name) {
  for (std::uint32_t i = 0; i < workbook.sheets.size(); ++i) {
    if (same_sheet_name(workbook.sheets[i].name, name)) return i;
  }
  return std::nullopt;
}

// "R1C1", "R[-1]C", "R2C3:R4C[1]", "R1:R3", "C[2]", with an optional sheet
// prefix; brackets count from the formula's own cell.
std::optional<Reference> parse_r1c1_reference(std::string_view text, const EvaluationContext& context) {
  Reference reference;
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) {
    auto prefixed = parse_reference(std::string(text.substr(0, bang + 1)) + "A1");
    if (!prefixed) return std::nullopt;
    reference.external = prefixed->external;
    reference.sheet = prefixed->sheet;
    reference.last_sheet = prefixed->last_sheet;
    text.remove_prefix(bang + 1);
  }
  // One coordinate after its letter: absolute, [relative] or none (the
  // formula's own).
  const auto coordinate = [&](std::string_view& rest, char letter, std::int64_t own,
                              std::int64_t limit) -> std::optional<std::optional<std::uint32_t>> {
    if (rest.empty() || (rest[0] & ~0x20) != letter) return std::optional<std::uint32_t>{};
    rest.remove_prefix(1);
    std::int64_t value = own;
    if (!rest.empty() && rest[0] == '[') {
      const auto close = rest.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::int64_t offset = 0;
      const std::string digits(rest.substr(1, close - 1));
      char* end = nullptr;
      offset = std::strtoll(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') return std::nullopt;
      value = own + offset;
      rest.remove_prefix(close + 1);
    } else if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
      std::int64_t number = 0;
      while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) {
        number = number * 10 + (rest[0] - '0');
        if (number > limit) return std::nullopt;
        rest.remove_prefix(1);
      }
      if (number == 0) return std::nullopt;
      value = number - 1;
    }
    if (value < 0 || value >= limit) return std::nullopt;
    return std::optional<std::uint32_t>{static_cast<std::uint32_t>(value)};
  };
  struct Corner {
    std::optional<std::uint32_t> row, column;
    bool row_letter = false, column_letter = false;
  };
  const auto corner = [&](std::string_view part) -> std::optional<Corner> {
    Corner out;
    out.row_letter = !part.empty() && (part[0] & ~0x20) == 'R';
    auto row = coordinate(part, 'R', context.row, kMaxRow + 1);
    if (!row) return std::nullopt;
    out.row = *row;
    out.column_letter = !part.empty() && (part[0] & ~0x20) == 'C';
    auto column = coordinate(part, 'C', context.column, kMaxColumn + 1);
    if (!column || !part.empty() || (!out.row_letter && !out.column_letter)) return std::nullopt;
    out.column = *column;
    return out;
  };
  const auto colon = text.find(':');
  const auto first = corner(text.substr(0, colon));
  if (!first) return std::nullopt;
  const auto last = colon == std::string_view::npos ? first : corner(text.substr(colon + 1));
  if (!last || first->row_letter != last->row_letter || first->column_letter != last->column_letter) return std::nullopt;
  if (first->row_letter && first->column_letter) {
    reference.shape = colon == std::string_view::npos ? ReferenceShape::Cell : ReferenceShape::Area;
    reference.first_row = *first->row;
    reference.first_column = *first->column;
    reference.last_row = *last->row;
    reference.last_column = *last->column;
  } else if (first->row_letter) {
    reference.shape = ReferenceShape::Rows;
    reference.first_row = *first->row;
    reference.last_row = *last->row;
    reference.last_column = kMaxColumn;
  } else {
    reference.shape = ReferenceShape::Columns;
    reference.first_column = *first->column;
    reference.last_column = *last->column;
    reference.last_row = kMaxRow;
  }
  return reference;
}

std::optional<CellArea> resolve_reference(const Reference& reference, const Workbook& workbook, std::uint32_t own_sheet) {
  if (!reference.external.empty() || reference.last_sheet) return std::nullopt;
  CellArea area;
  if (reference.sheet) {
    auto sheet = find_sheet(workbook, *reference.sheet);
    if (!sheet) return std::nullopt;
    area.sheet = *sheet;
  } else {
    area.sheet = own_sheet;
  }
  area.first_row = reference.first_row;
  area.first_column = reference.first_column;
  area.last_row = reference.last_row;
  area.last_column = reference.last_column;
  if (reference.shape == ReferenceShape::Cell) {
    area.last_row = area.first_row;
    area.last_column = area.first_column;
  } else if (reference.shape == ReferenceShape::Columns) {
    area.first_row = 0;
    area.last_row = kMaxRow;
  } else if (reference.shape == ReferenceShape::Rows) {
    area.first_column = 0;
    area.last_column = kMaxColumn;
  }
  if (area.first_row > area.last_row) std::swap(area.first_row, area.last_row);
  if (area.first_column > area.last_column) std::swap(area.first_column, area.last_column);
  return area;
}

const DefinedName* find_name(const Workbook& workbook, std::string_view name, std::uint32_t sheet) {
  // "[0]!Total" is the workbook's own name; "Sheet1!Total" or "'Q 1'!Total"
  // the name as that sheet sees it.
  if (name.starts_with("[0]!")) {
    name.remove_prefix(4);
    sheet = std::numeric_limits<std::uint32_t>::max();
  } else if (const auto bang = name.rfind('!'); bang != std::string_view::npos && name.find('[') > bang) {
    std::string owner(name.substr(0, bang));
    if (owner.size() >= 2 && owner.front() == '\'' && owner.back() == '\'') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < owner.size(); ++i) {
        plain += owner[i];
        if (owner[i] == '\'' && owner[i + 1] == '\'') ++i;
      }
      owner = std::move(plain);
    }
    name.remove_prefix(bang + 1);
    sheet = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t i = 0; i < workbook.sheets.size(); ++i) {
      if (same_sheet_name(workbook.sheets[i].name, owner)) sheet = i;
    }
  }
  const DefinedName* global = nullptr;
  for (const auto& defined : workbook.defined_names) {
    if (!same_sheet_name(defined.name, name)) continue;
    if (defined.local_sheet && *defined.local_sheet == sheet) return &defined;
    if (!defined.local_sheet) global = &defined;
  }
  return global;
}

// Whether the workbook could mean something by `name`: a defined name of
// any scope, a table, or a name qualified by a sheet or another workbook.
// A formula naming nothing of these reads #NAME? wherever it is opened.
bool may_name_something(const Workbook& workbook, std::string_view name) {
  if (name.find_first_of("[!") != std::string_view::npos) return true;
  for (const auto& defined : workbook.defined_names) {
    if (same_sheet_name(defined.name, name)) return true;
  }
  for (const Sheet& sheet : workbook.sheets) {
    for (const TableLayout& table : sheet.table_layouts) {
      if (same_sheet_name(table.name, name)) return true;
    }
  }
  return false;
}

}  // namespace

void FunctionTable::insert(std::initializer_list<FunctionEntry> entries) {
  for (const FunctionEntry& entry : entries) {
    const bool added = by_name.emplace(std::string(entry.name), LibraryFunction{entry.function, entry.traits}).second;
    if (!added) repeated.emplace_back(entry.name);
  }
}

const FunctionTable& library() {
  static const FunctionTable functions = [] {
    FunctionTable table;
    add_aggregate_functions(table);
    add_logical_functions(table);
    add_math_functions(table);
    add_text_functions(table);
    add_date_functions(table);
    add_lookup_functions(table);
    add_finance_functions(table);
    return table;
  }();
  return functions;
}

template <typename F>
Operand Evaluator::map_unary(const Operand& given, F f) {
  const Operand operand = intersected(given);
  if (std::holds_alternative<FormulaValue>(operand)) return f(std::get<FormulaValue>(operand));
  Matrix matrix = grid(operand);
  for (auto& value : matrix.values) value = f(value);
  return matrix;
}

Operand Evaluator::eval(const FormulaNode& node, std::uint32_t sheet) {
  using T = FormulaNode::Type;
  switch (node.type) {
    case T::Number: return num(node.number);
    case T::Text: return FormulaValue::of_text(node.text);
    case T::Boolean: return boolean(node.number != 0);
    case T::Error: return err(node.error);
    case T::Missing: return FormulaValue{};
    case T::Reference: {
      // Another workbook's cells and spans of sheets are not in this model;
      // a sheet it does not hold may be one it does not read (a macro sheet).
      auto area = resolve_reference(node.reference, workbook_, sheet);
      if (!area) {
        inexact = true;
        return err(FormulaError::Ref);
      }
      return *area;
    }
    case T::Name: return eval_name(node.text, sheet);
    case T::Union:
      // Taken only as the argument of a function that reads the values of
      // every area it is given (see Call below).
      inexact = true;
      return err(FormulaError::Value);
    case T::Unary: return map_unary(eval(node.children[0], sheet), [](const FormulaValue& v) {
        auto n = to_number(v);
        return n.kind == Kind::Error ? n : num(-n.number);
      });
    case T::Percent: return eval_percent(node, sheet);
    case T::Binary: return eval_binary(node, sheet);
    case T::Array: {
      Matrix matrix;
      matrix.columns = node.array_columns;
      matrix.rows = static_cast<std::uint32_t>(node.children.size() / std::max<std::uint32_t>(1, node.array_columns));
      for (const auto& child : node.children) matrix.values.push_back(scalar(eval(child, sheet)));
      return matrix;
    }
    case T::Call: {
      const auto& functions = library().by_name;
      const auto found = functions.find(node.text);
      if (found == functions.end() || found->second.function == nullptr) {
        if (is_unknown_function(node.text, node.future_prefix)) return err(FormulaError::Name);
        if (!unsupported) unsupported = node.text;
        return err(FormulaError::Name);
      }
      const FunctionTraits traits = found->second.traits;
      Args args;
      args.reserve(node.children.size());
      std::vector<std::size_t> left_out;
      const bool outer_arrays = array_arguments_;
      const bool outer_values_only = values_only_;
      const std::uint64_t unstable_from = unstable_reads_;
      values_only_ = (call_depth_ == 0 || values_only_) && has_trait(traits, kAppliesToEach);
      ++call_depth_;
      array_arguments_ = context_.array_formula || has_trait(traits, kTakesArrays);
      for (const auto& child : node.children) {
        if (child.type == T::Missing) left_out.push_back(args.size());
        if (child.type == T::Union && has_trait(traits, kTakesUnions)) {
          args.push_back(union_values(child, sheet));
          continue;
        }
        if (child.type == T::Reference && child.reference.last_sheet && has_trait(traits, kTakesSheetSpans)) {
          args.push_back(sheet_span_values(child.reference));
          continue;
        }
        args.push_back(child.type == T::Missing ? Operand(FormulaValue{}) : eval(child, sheet));
      }
      --call_depth_;
      array_arguments_ = outer_arrays;
      values_only_ = outer_values_only;
      current_missing_ = &left_out;
      arguments_unstable_from_ = unstable_from;
      if (outer_arrays && has_trait(traits, kAppliesToEach) &&
          std::any_of(args.begin(), args.end(), [](const Operand& arg) { return !is_single(arg); })) {
        Operand each_result = for_each_element(found->second.function, args);
        current_missing_ = nullptr;
        return each_result;
      }
      Operand result = found->second.function(*this, args);
      current_missing_ = nullptr;
      return result;
    }
  }
  return err(FormulaError::Value);
}

FormulaValue Evaluator::scalar(const Operand& operand) const {
  if (const auto* value = std::get_if<FormulaValue>(&operand)) return *value;
  // Where arrays are taken (an array formula, the arguments of
  // SUMPRODUCT) a function taking one value is given each element of an
  // array in turn, which this model does not do.
  if ((context_.array_formula || array_arguments_) && !is_single(operand)) inexact = true;
  if (const auto* matrix = std::get_if<Matrix>(&operand)) {
    return matrix->values.empty() ? err(FormulaError::Value) : matrix->values[0];
  }
  const CellArea& area = std::get<CellArea>(operand);
  if (area.first_row == area.last_row && area.first_column == area.last_column) {
    return cell(area.sheet, area.first_row, area.first_column);
  }
  // The value taken from the formula's own row or column, or none.
  read_position = true;
  if (area.first_column == area.last_column && context_.row >= area.first_row && context_.row <= area.last_row) {
    return cell(area.sheet, context_.row, area.first_column);
  }
  if (area.first_row == area.last_row && context_.column >= area.first_column && context_.column <= area.last_column) {
    return cell(area.sheet, area.first_row, context_.column);
  }
  return err(FormulaError::Value);
}

Matrix Evaluator::grid(const Operand& operand) const {
  Matrix matrix;
  if (const auto* value = std::get_if<FormulaValue>(&operand)) {
    matrix.rows = matrix.columns = 1;
    matrix.values.push_back(*value);
    return matrix;
  }
  if (const auto* array = std::get_if<Matrix>(&operand)) return *array;
  CellArea area = std::get<CellArea>(operand);
  const Sheet& sheet = workbook_.sheets[area.sheet];
  const std::uint32_t used_rows = sheet.cells.empty() ? 0 : sheet.cells.back().row;
  if (area.last_column - area.first_column > 1024) {
    area.last_column = std::max(area.first_column, std::min(area.last_column, used_columns(area.sheet)));
  }
  if (area.last_row - area.first_row > 1024) area.last_row = std::max(area.first_row, std::min(area.last_row, used_rows));
  matrix.rows = area.last_row - area.first_row + 1;
  matrix.columns = area.last_column - area.first_column + 1;
  hold(std::uint64_t{matrix.rows} * matrix.columns);
  matrix.values.assign(std::size_t{matrix.rows} * matrix.columns, FormulaValue{});
  each_position(area, [&](std::uint32_t r, std::uint32_t c, FormulaValue value) {
    matrix.values[std::size_t{r - area.first_row} * matrix.columns + (c - area.first_column)] = std::move(value);
  });
  return matrix;
}

std::uint32_t Evaluator::used_columns(std::uint32_t sheet_index) const {
  const auto find = [&] {
    std::uint32_t columns = 0;
    for (const auto& c : workbook_.sheets[sheet_index].cells) columns = std::max<std::uint32_t>(columns, c.column);
    return columns;
  };
  // The cells stay where they are through a calculation: one pass over
  // them serves every formula of it.
  return context_.lookups != nullptr ? context_.lookups->used_columns(sheet_index, find) : find();
}

std::optional<CellArea> Evaluator::used_part(const CellArea& area) const {
  CellArea out = area;
  if (area.last_column - area.first_column > 1024) {
    if (context_.lookups == nullptr) return std::nullopt;
    out.last_column = std::max(out.first_column, std::min(out.last_column, used_columns(area.sheet)));
  }
  const Sheet& sheet = workbook_.sheets[area.sheet];
  const std::uint32_t used_rows = sheet.cells.empty() ? 0 : sheet.cells.back().row;
  if (out.last_row - out.first_row > 1024) out.last_row = std::max(out.first_row, std::min(out.last_row, used_rows));
  return out;
}

std::shared_ptr<const LookupLine> Evaluator::indexed_line(const CellArea& line, bool as_grid) const {
  if (context_.lookups == nullptr || context_.pending != nullptr || !unordered_areas_.empty()) return nullptr;
  const std::uint32_t width = line.last_column - line.first_column + 1;
  // An area larger than a grid may hold is read, and refused, as a grid.
  if (std::uint64_t{line.last_row - line.first_row + 1} * width > kMaxGridValues) return nullptr;
  auto index = context_.lookups->line(line, [&] {
    // What read() would note of each cell, kept with the index so that
    // every formula using it learns the same.
    const Sheet& sheet = workbook_.sheets[line.sheet];
    std::vector<std::pair<std::uint32_t, FormulaValue>> cells;
    bool inexact_read = false, formulas = false;
    std::uint64_t visits = 0;
    auto it = lower(sheet, line.first_row, line.first_column);
    while (it != sheet.cells.end() && it->row <= line.last_row) {
      ++visits;
      if (it->column > line.last_column) {
        // The next row's cells mostly follow a few cells on: stepped to
        // rather than bisected for, a column of a narrow sheet is read in
        // one pass.
        auto next = it + 1;
        for (int step = 0; step < 8 && next != sheet.cells.end() && next->row == it->row; ++step) ++next;
        it = next != sheet.cells.end() && next->row != it->row ? next : lower(sheet, it->row + 1, line.first_column);
        continue;
      }
      if (it->column < line.first_column) {
        it = lower(sheet, it->row, line.first_column);
        continue;
      }
      const Cell& cell = *it++;
      if ((cell.extra != kNone && sheet.extras[cell.extra].formula != kNone) || (cell.flags & kArrayElement) != 0) {
        formulas = true;
      }
      if ((cell.flags & kResultUntrusted) != 0 || cell.kind == CellKind::Date ||
          (cell.kind == CellKind::Error && !error_from_text(sheet.texts[cell.value.index]))) {
        inexact_read = true;
      }
      cells.push_back({(cell.row - line.first_row) * width + (cell.column - line.first_column),
                       value_of_cell(workbook_, sheet, cell)});
    }
    const std::uint32_t length = (line.last_row - line.first_row + 1) * width;
    cells_read_ += visits;
    LookupLine built(length, cells);
    built.inexact = inexact_read;
    built.reads_formulas = formulas;
    built.visits = visits;
    return built;
  });
  if (index == nullptr) return nullptr;
  // The budget is spent as reading the line into a grid spends it.
  if (as_grid) hold(index->length());
  visits_ += index->visits;
  if (visits_ > kMaxVisits) throw BudgetSpent{};
  if (index->inexact) inexact = true;
  if (index->reads_formulas) ++unstable_reads_;
  return index;
}

std::shared_ptr<const RankedNumbers> Evaluator::ranked_numbers(const CellArea& line) const {
  const auto index = indexed_line(line);
  if (index == nullptr) return nullptr;
  return context_.lookups->ranked(line, [&] {
    RankedNumbers ranked{index->numbers(), index->first_error()};
    std::sort(ranked.ascending.begin(), ranked.ascending.end());
    return ranked;
  });
}

Operand Evaluator::for_each_element(Function function, const Args& args) {
  // A single row or column is repeated to the others' size.
  std::vector<Matrix> grids;
  grids.reserve(args.size());
  std::uint32_t rows = 1, columns = 1;
  for (const Operand& arg : args) {
    grids.push_back(grid(arg));
    rows = std::max(rows, grids.back().rows);
    columns = std::max(columns, grids.back().columns);
  }
  Matrix out;
  out.rows = rows;
  out.columns = columns;
  hold(std::uint64_t{rows} * columns);
  out.values.reserve(std::size_t{rows} * columns);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      Args one;
      one.reserve(grids.size());
      bool outside = false;
      for (const Matrix& g : grids) {
        const FormulaValue* value = element(g, r, c);
        if (value == nullptr) {
          outside = true;
          break;
        }
        one.push_back(*value);
      }
      // Where the arrays differ in size, programs give different errors.
      if (outside) inexact = true;
      out.values.push_back(outside ? err(FormulaError::NA) : scalar(function(*this, one)));
    }
  }
  return out;
}

Operand Evaluator::sheet_span_values(const Reference& reference) {
  // "Jan:Mar!B2" reads the area on every sheet from the first to the
  // last in the workbook's order; these functions read its values as
  // those of a union.
  const auto first = reference.external.empty() ? find_sheet(workbook_, *reference.sheet) : std::nullopt;
  const auto last = reference.external.empty() ? find_sheet(workbook_, *reference.last_sheet) : std::nullopt;
  if (!first || !last) {
    inexact = true;
    return err(FormulaError::Ref);
  }
  Matrix out;
  out.rows = 1;
  Reference one = reference;
  one.last_sheet.reset();
  for (std::uint32_t s = std::min(*first, *last); s <= std::max(*first, *last); ++s) {
    one.sheet = workbook_.sheets[s].name;
    const auto area = resolve_reference(one, workbook_, s);
    if (!area) {
      inexact = true;
      return err(FormulaError::Ref);
    }
    const Matrix values = grid(*area);
    hold(values.values.size());
    out.values.insert(out.values.end(), values.values.begin(), values.values.end());
  }
  out.columns = static_cast<std::uint32_t>(out.values.size());
  return out;
}

Operand Evaluator::union_values(const FormulaNode& node, std::uint32_t sheet) {
  // The values of every area listed, in order: all these functions read of
  // them.
  Matrix out;
  out.rows = 1;
  std::optional<std::uint32_t> on_sheet;
  for (const auto& child : node.children) {
    const Operand part = eval(child, sheet);
    if (!std::holds_alternative<CellArea>(part)) {
      if (const auto* value = std::get_if<FormulaValue>(&part); value != nullptr && value->kind == Kind::Error) {
        return *value;
      }
      inexact = true;
      return err(FormulaError::Value);
    }
    // The areas of a union lie on one sheet.
    const std::uint32_t area_sheet = std::get<CellArea>(part).sheet;
    if (on_sheet && *on_sheet != area_sheet) return err(FormulaError::Value);
    on_sheet = area_sheet;
    const Matrix values = grid(part);
    hold(values.values.size());
    out.values.insert(out.values.end(), values.values.begin(), values.values.end());
  }
  out.columns = static_cast<std::uint32_t>(out.values.size());
  return out;
}

Operand Evaluator::reference_from_text(std::string_view text, bool a1, std::uint32_t sheet) {
  if (!a1) read_position = true;  // R1C1 counts from the formula's cell
  std::optional<Reference> reference = a1 ? parse_reference(text) : parse_r1c1_reference(text, context_);
  if (reference) {
    if (reference->shape == ReferenceShape::Invalid) return err(FormulaError::Ref);
    auto area = resolve_reference(*reference, workbook_, sheet);
    // Another workbook, a span of sheets or a sheet this model does not
    // hold: spreadsheet programs may still reach it.
    if (!area) {
      inexact = true;
      return err(FormulaError::Ref);
    }
    return *area;
  }
  if (!a1) return err(FormulaError::Ref);
  if (text.find('[') != std::string_view::npos) {
    if (auto table = table_reference(text)) return *table;
    inexact = true;
    return err(FormulaError::Ref);
  }
  if (find_name(workbook_, text, sheet) == nullptr) {
    // Text that is neither a reference nor a name the workbook defines.
    bool plain = !text.empty();
    for (const char c : text) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' || c == ':')) plain = false;
    }
    if (!plain) inexact = true;
    return err(FormulaError::Ref);
  }
  Operand named = eval_name(std::string(text), sheet);
  if (std::holds_alternative<CellArea>(named)) return named;
  if (const auto* value = std::get_if<FormulaValue>(&named); value != nullptr && value->kind == Kind::Error) return named;
  return err(FormulaError::Ref);
}

Operand Evaluator::eval_name(const std::string& name, std::uint32_t sheet) {
  if (name.find('[') != std::string::npos && name.find("]!") == std::string::npos) {
    if (auto table = table_reference(name)) return *table;
  }
  // A name the workbook does not define here may still be a table, a name
  // of another sheet or workbook, or one this model does not read; only a
  // name that is none of them is known to be #NAME?.
  const DefinedName* defined = find_name(workbook_, name, sheet);
  if (defined == nullptr && !may_name_something(workbook_, name)) return err(FormulaError::Name);
  if (defined == nullptr || name_depth_ >= 16) {
    inexact = true;
    return err(FormulaError::Name);
  }
  auto parsed = parse_formula(defined->text);
  if (!parsed) {
    inexact = true;
    return err(FormulaError::Name);
  }
  ++name_depth_;
  Operand result = eval(*parsed->root, defined->local_sheet.value_or(sheet));
  --name_depth_;
  return result;
}

FormulaValue Evaluator::apply_binary(const std::string& op, const FormulaValue& a, const FormulaValue& b) {
  if (op == "&") {
    auto x = to_text(a);
    if (x.kind == Kind::Error) return x;
    auto y = to_text(b);
    if (y.kind == Kind::Error) return y;
    return text(x.text + y.text);
  }
  if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") {
    if (a.kind == Kind::Error) return a;
    if (b.kind == Kind::Error) return b;
    const int order = compare_values(a, b);
    if (op == "=") return boolean(order == 0);
    if (op == "<>") return boolean(order != 0);
    if (op == "<") return boolean(order < 0);
    if (op == ">") return boolean(order > 0);
    if (op == "<=") return boolean(order <= 0);
    return boolean(order >= 0);
  }
  auto x = to_number(a);
  if (x.kind == Kind::Error) return x;
  auto y = to_number(b);
  if (y.kind == Kind::Error) return y;
  if (op == "+") return num(x.number + y.number);
  if (op == "-") return num(x.number - y.number);
  if (op == "*") return num(x.number * y.number);
  if (op == "/") return y.number == 0 ? err(FormulaError::Div0) : num(x.number / y.number);
  if (x.number == 0 && y.number == 0) return err(FormulaError::Num);
  if (x.number == 0 && y.number < 0) return err(FormulaError::Div0);
  return num(std::pow(x.number, y.number));
}

Operand Evaluator::eval_percent(const FormulaNode& node, std::uint32_t sheet) {
  std::size_t times = 0;
  const FormulaNode* operand = &node;
  while (operand->type == FormulaNode::Type::Percent) {
    ++times;
    operand = &operand->children[0];
  }
  Operand value = eval(*operand, sheet);
  for (; times > 0; --times) {
    value = map_unary(value, [](const FormulaValue& v) {
      auto n = to_number(v);
      return n.kind == Kind::Error ? n : num(n.number / 100);
    });
  }
  return value;
}

Operand Evaluator::eval_binary(const FormulaNode& node, std::uint32_t sheet) {
  std::vector<const FormulaNode*> spine;
  const FormulaNode* leftmost = &node;
  while (leftmost->type == FormulaNode::Type::Binary) {
    spine.push_back(leftmost);
    leftmost = &leftmost->children[0];
  }
  Operand value = eval(*leftmost, sheet);
  for (auto at = spine.rbegin(); at != spine.rend(); ++at) {
    Operand right = eval((*at)->children[1], sheet);
    value = combine(**at, std::move(value), std::move(right));
  }
  return value;
}

Operand Evaluator::combine(const FormulaNode& node, Operand left, Operand right) {
  if (node.text == ":") {
    const auto* a = std::get_if<CellArea>(&left);
    const auto* b = std::get_if<CellArea>(&right);
    if (a == nullptr || b == nullptr || a->sheet != b->sheet) return err(FormulaError::Value);
    return CellArea{a->sheet, std::min(a->first_row, b->first_row), std::min(a->first_column, b->first_column),
                    std::max(a->last_row, b->last_row), std::max(a->last_column, b->last_column)};
  }
  left = intersected(std::move(left));
  right = intersected(std::move(right));
  const bool left_single = is_single(left), right_single = is_single(right);
  if (left_single && right_single) return apply_binary(node.text, scalar(left), scalar(right));
  // Arrays combine element by element; a single value or a single row or
  // column is repeated to the other's size.
  const Matrix x = grid(left), y = grid(right);
  Matrix out;
  out.rows = std::max(x.rows, y.rows);
  out.columns = std::max(x.columns, y.columns);
  hold(std::uint64_t{out.rows} * out.columns);
  out.values.reserve(std::size_t{out.rows} * out.columns);
  for (std::uint32_t r = 0; r < out.rows; ++r) {
    for (std::uint32_t c = 0; c < out.columns; ++c) {
      const FormulaValue* a = element(x, r, c);
      const FormulaValue* b = element(y, r, c);
      out.values.push_back(a == nullptr || b == nullptr ? err(FormulaError::NA) : apply_binary(node.text, *a, *b));
    }
  }
  return out;
}

Operand Evaluator::intersected(Operand operand) {
  const auto* area = std::get_if<CellArea>(&operand);
  if (area == nullptr || is_single(operand) || array_arguments_) return operand;
  // Inside other functions' arguments it depends on what each argument
  // takes: known where every function around takes one value in each.
  if (call_depth_ > 0 && !values_only_) inexact = true;
  return scalar(operand);
}

const FormulaValue* Evaluator::element(const Matrix& m, std::uint32_t r, std::uint32_t c) {
  const std::uint32_t rr = m.rows == 1 ? 0 : r, cc = m.columns == 1 ? 0 : c;
  if (rr >= m.rows || cc >= m.columns) return nullptr;
  return &m.at(rr, cc);
}

bool Evaluator::is_single(const Operand& operand) {
  if (std::holds_alternative<FormulaValue>(operand)) return true;
  if (const auto* area = std::get_if<CellArea>(&operand)) {
    return area->first_row == area->last_row && area->first_column == area->last_column;
  }
  const auto& m = std::get<Matrix>(operand);
  return m.rows == 1 && m.columns == 1;
}

void collect_precedents(const FormulaNode& node, const Workbook& workbook, const EvaluationContext& context,
                        std::uint32_t sheet, std::vector<CellArea>& out, int depth, bool position_only);

namespace {

// The area a node gives when evaluated, if it gives one from stable
// inputs alone (see Evaluator::computed_area).
std::optional<CellArea> stable_area(const FormulaNode& node, const Workbook& workbook, const EvaluationContext& context,
                                    std::uint32_t sheet) {
  Evaluator evaluator(workbook, context);
  try {
    const Operand result = evaluator.eval(node, sheet);
    const auto* area = std::get_if<CellArea>(&result);
    if (area == nullptr || evaluator.unstable_reads() != 0) return std::nullopt;
    return *area;
  } catch (const BudgetSpent&) {
    return std::nullopt;
  }
}

bool call_with(const FormulaNode& node, FunctionTraits traits) {
  return node.type == FormulaNode::Type::Call && has_trait(function_traits(node.text), traits);
}

bool names_dynamic_area(const FormulaNode& node) { return call_with(node, kNamesArea); }

// "Jan:Mar!B2": the area on every sheet from the first to the last, in
// the workbook's order.
void span_precedents(const Reference& reference, const Workbook& workbook, std::vector<CellArea>& out) {
  const auto first = find_sheet(workbook, *reference.sheet);
  const auto last = find_sheet(workbook, *reference.last_sheet);
  if (!first || !last) return;
  Reference one = reference;
  one.last_sheet.reset();
  for (std::uint32_t s = std::min(*first, *last); s <= std::max(*first, *last); ++s) {
    one.sheet = workbook.sheets[s].name;
    if (auto area = resolve_reference(one, workbook, s)) out.push_back(*area);
  }
}

// A table reference this model cannot place, or a name it does not read,
// may stand for any cell of a table.
void every_table_area(const Workbook& workbook, std::vector<CellArea>& out) {
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    for (const MergedRange& table : workbook.sheets[s].tables) {
      out.push_back(CellArea{s, table.start_row, table.start_column, table.end_row, table.end_column});
    }
  }
}

// What the node itself reads, its children aside. ROW(A5) in A5 reads no
// cell: only the reference's position.
void own_precedents(const FormulaNode& node, const Workbook& workbook, const EvaluationContext& context,
                    std::uint32_t sheet, std::vector<CellArea>& out, int depth, bool position_only) {
  const bool table_reference = node.type == FormulaNode::Type::Name && node.text.find('[') != std::string::npos;
  if (position_only && (node.type == FormulaNode::Type::Reference || table_reference)) return;
  if (node.type == FormulaNode::Type::Reference) {
    if (auto area = resolve_reference(node.reference, workbook, sheet)) {
      out.push_back(*area);
    } else if (node.reference.external.empty() && node.reference.sheet && node.reference.last_sheet) {
      span_precedents(node.reference, workbook, out);
    }
  } else if (table_reference) {
    if (auto area = stable_area(node, workbook, context, sheet)) {
      out.push_back(*area);
    } else {
      every_table_area(workbook, out);
    }
  } else if (node.type == FormulaNode::Type::Name && depth < 16) {
    if (const DefinedName* defined = find_name(workbook, node.text, sheet)) {
      if (auto parsed = parse_formula(defined->text)) {
        collect_precedents(*parsed->root, workbook, context, defined->local_sheet.value_or(sheet), out, depth + 1,
                           position_only);
      }
    } else if (!position_only) {
      // A table's own name ("Sales") or a name this model does not read.
      every_table_area(workbook, out);
    }
  } else if (names_dynamic_area(node) && !position_only) {
    if (auto area = stable_area(node, workbook, context, sheet)) out.push_back(*area);
  }
}

// A row or column argument of INDEX whose value is known when the graph is
// built: numbers written out and cells of one place each, combined by
// operators. Calls are left out: a lookup (MATCH) would be run for every
// such formula at each build, and a write anywhere in what it searches
// would move the pick. Inside a defined name only numbers count:
// index_picks_from_cells() looks at the formula's own text.
bool pick_from_plain_values(const FormulaNode& argument, bool cells_allowed) {
  using T = FormulaNode::Type;
  std::vector<const FormulaNode*> stack{&argument};
  while (!stack.empty()) {
    const FormulaNode* at = stack.back();
    stack.pop_back();
    switch (at->type) {
      case T::Number:
      case T::Missing:
        break;
      case T::Reference:
        if (!cells_allowed || !at->reference.external.empty() || at->reference.last_sheet ||
            at->reference.shape != ReferenceShape::Cell) {
          return false;
        }
        break;
      case T::Unary:
      case T::Percent:
        break;
      case T::Binary:
        if (at->text == ":") return false;
        break;
      default:
        return false;
    }
    for (const auto& child : at->children) stack.push_back(&child);
  }
  return true;
}

bool is_index_over_reference(const FormulaNode& call) {
  using T = FormulaNode::Type;
  return call.type == T::Call && call.text == "INDEX" && call.children.size() >= 2 && call.children.size() <= 3 &&
         call.children[0].type == T::Reference;
}

// INDEX over a reference reads only the part it picks, as fn_index picks
// it: a cell, or a row or column of the area, when its row and column are
// written out as numbers or read from plain cells (no formula cell, whose
// result may not be calculated yet). Nothing when it would pick none (an
// error) or the pick is not known.
std::optional<CellArea> index_pick(const FormulaNode& call, const Workbook& workbook, const EvaluationContext& context,
                                   std::uint32_t sheet, bool in_name) {
  if (!is_index_over_reference(call)) return std::nullopt;
  for (std::size_t i = 1; i < call.children.size(); ++i) {
    if (!pick_from_plain_values(call.children[i], !in_name)) return std::nullopt;
  }
  return stable_area(call, workbook, context, sheet);
}

}  // namespace

void collect_precedents(const FormulaNode& node, const Workbook& workbook, const EvaluationContext& context,
                        std::uint32_t sheet, std::vector<CellArea>& out, int depth, bool position_only) {
  // Chains of operators lean left as far as they are long: the left spine
  // is walked in a loop, so the stack grows only with real nesting.
  const FormulaNode* at = &node;
  for (;;) {
    own_precedents(*at, workbook, context, sheet, out, depth, position_only);
    // An operator's operands are read whatever reads the operator.
    if (at->type == FormulaNode::Type::Binary && at->children.size() == 2) {
      collect_precedents(at->children[1], workbook, context, sheet, out, depth, false);
      at = &at->children[0];
      position_only = false;
      continue;
    }
    if (!position_only) {
      if (const auto picked = index_pick(*at, workbook, context, sheet, depth > 0)) {
        out.push_back(*picked);
        // The cells its row and column come from are read too.
        for (std::size_t i = 1; i < at->children.size(); ++i) {
          collect_precedents(at->children[i], workbook, context, sheet, out, depth, false);
        }
        return;
      }
    }
    // Functions that take a reference's position or size, not its cells;
    // the reference OFFSET starts from is not read, only its position.
    const bool all_positions = call_with(*at, kReadsArgumentPositions);
    const bool first_position = call_with(*at, kReadsFirstPosition);
    for (std::size_t i = 0; i < at->children.size(); ++i) {
      const bool only = all_positions || (first_position && i == 0);
      collect_precedents(at->children[i], workbook, context, sheet, out, depth, only);
    }
    return;
  }
}

}  // namespace formula_detail

using namespace formula_detail;

Evaluation evaluate_formula(const ParsedFormula& formula, const Workbook& workbook, const EvaluationContext& context) {
  Evaluator evaluator(workbook, context);
  Evaluation out;
  try {
    // The result read out of an area is a read like any other.
    const Operand result = evaluator.eval(*formula.root, context.sheet);
    if (context.array_formula && !std::holds_alternative<FormulaValue>(result)) {
      // A single row or column fills every row or column of the area; a
      // cell beyond the result's size shows #N/A.
      const Matrix grid = evaluator.grid(result);
      const std::uint32_t r = grid.rows == 1 ? 0 : context.element_row;
      const std::uint32_t c = grid.columns == 1 ? 0 : context.element_column;
      out.value = grid.values.empty()                    ? err(FormulaError::Value)
                  : r >= grid.rows || c >= grid.columns ? err(FormulaError::NA)
                                                         : grid.at(r, c);
    } else {
      out.value = evaluator.scalar(result);
    }
  } catch (const BudgetSpent&) {
    // Too costly to compute here: the cell keeps the result it has, as
    // for a function outside the library.
    out.evaluated = false;
    out.cells_read = evaluator.cells_read();
    out.read_position = evaluator.read_position || context.array_formula;
    return out;
  }
  out.cells_read = evaluator.cells_read();
  out.read_position = evaluator.read_position || context.array_formula;
  if (evaluator.waiting) {
    out.evaluated = false;
    out.waiting = true;
    return out;
  }
  if (evaluator.unsupported) {
    out.evaluated = false;
    out.unsupported = *evaluator.unsupported;
    return out;
  }
  if (evaluator.inexact) {
    out.evaluated = false;
    return out;
  }
  if (out.value.kind == Kind::Number && !std::isfinite(out.value.number)) out.value = err(FormulaError::Num);
  return out;
}

std::vector<CellArea> formula_precedents(const ParsedFormula& formula, const Workbook& workbook,
                                         const EvaluationContext& context) {
  std::vector<CellArea> out;
  collect_precedents(*formula.root, workbook, context, context.sheet, out, 0, false);
  return out;
}

namespace {

bool dynamic_areas_known(const FormulaNode& root, const Workbook& workbook, const EvaluationContext& context,
                         std::uint32_t sheet, int depth) {
  std::vector<const FormulaNode*> stack{&root};
  while (!stack.empty()) {
    const FormulaNode* at = stack.back();
    stack.pop_back();
    if (names_dynamic_area(*at) && !stable_area(*at, workbook, context, sheet)) return false;
    if (at->type == FormulaNode::Type::Name && at->text.find('[') == std::string::npos) {
      if (const DefinedName* defined = find_name(workbook, at->text, sheet)) {
        if (depth >= 16) return false;
        const auto parsed = parse_formula(defined->text);
        if (!parsed) return false;
        if (!dynamic_areas_known(*parsed->root, workbook, context, defined->local_sheet.value_or(sheet), depth + 1)) {
          return false;
        }
      }
    }
    for (const auto& child : at->children) stack.push_back(&child);
  }
  return true;
}

}  // namespace

bool in_function_library(std::string_view upper_name) {
  const auto& functions = library().by_name;
  const auto found = functions.find(upper_name);
  return found != functions.end() && found->second.function != nullptr;
}

FunctionTraits function_traits(std::string_view upper_name) {
  const auto& functions = library().by_name;
  const auto found = functions.find(upper_name);
  return found == functions.end() ? kPlain : found->second.traits;
}

std::vector<std::string_view> names_with_traits(FunctionTraits traits) {
  std::vector<std::string_view> all;
  for (const auto& [name, function] : library().by_name) {
    if (has_trait(function.traits, traits)) all.push_back(name);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string_view> names;
  for (const std::string_view name : all) {
    const bool holds_other = std::any_of(all.begin(), all.end(), [&](std::string_view other) {
      return other != name && name.find(other) != std::string_view::npos;
    });
    if (!holds_other) names.push_back(name);
  }
  return names;
}

bool mentions_names(std::string_view upper_text, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return upper_text.find(name) != std::string_view::npos; });
}

bool dynamic_areas_known(const ParsedFormula& formula, const Workbook& workbook, const EvaluationContext& context) {
  return dynamic_areas_known(*formula.root, workbook, context, context.sheet, 0);
}

bool index_picks_from_cells(const ParsedFormula& formula) {
  std::vector<const FormulaNode*> stack{formula.root.get()};
  while (!stack.empty()) {
    const FormulaNode* at = stack.back();
    stack.pop_back();
    if (is_index_over_reference(*at)) {
      for (std::size_t i = 1; i < at->children.size(); ++i) {
        if (pick_from_plain_values(at->children[i], true) && !pick_from_plain_values(at->children[i], false)) {
          return true;
        }
      }
    }
    for (const auto& child : at->children) stack.push_back(&child);
  }
  return false;
}

}  // namespace ombrix::spreadsheet_engine
