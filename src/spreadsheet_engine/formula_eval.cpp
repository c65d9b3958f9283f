#include "spreadsheet_engine/formula_eval.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

}  // namespace

const FunctionTable& library() {
  static const FunctionTable functions = [] {
    FunctionTable table;
    add_aggregate_functions(table);
    add_logical_functions(table);
    add_math_functions(table);
    add_text_functions(table);
    add_date_functions(table);
    add_lookup_functions(table);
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
      const auto& functions = library();
      const auto found = functions.find(node.text);
      if (found == functions.end()) {
        if (!unsupported) unsupported = node.text;
        return err(FormulaError::Name);
      }
      Args args;
      args.reserve(node.children.size());
      std::vector<std::size_t> left_out;
      const bool outer_arrays = array_arguments_;
      ++call_depth_;
      array_arguments_ = node.text == "SUMPRODUCT";
      for (const auto& child : node.children) {
        if (child.type == T::Missing) left_out.push_back(args.size());
        args.push_back(child.type == T::Missing ? Operand(FormulaValue{}) : eval(child, sheet));
      }
      --call_depth_;
      array_arguments_ = outer_arrays;
      current_missing_ = &left_out;
      Operand result = found->second(*this, args);
      current_missing_ = nullptr;
      return result;
    }
  }
  return err(FormulaError::Value);
}

FormulaValue Evaluator::scalar(const Operand& operand) const {
  if (const auto* value = std::get_if<FormulaValue>(&operand)) return *value;
  if (const auto* matrix = std::get_if<Matrix>(&operand)) {
    return matrix->values.empty() ? err(FormulaError::Value) : matrix->values[0];
  }
  const CellArea& area = std::get<CellArea>(operand);
  if (area.first_row == area.last_row && area.first_column == area.last_column) {
    return cell(area.sheet, area.first_row, area.first_column);
  }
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
  std::uint32_t used_columns = 0;
  if (area.last_column - area.first_column > 1024) {
    for (const auto& c : sheet.cells) used_columns = std::max<std::uint32_t>(used_columns, c.column);
    area.last_column = std::max(area.first_column, std::min(area.last_column, used_columns));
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

Operand Evaluator::eval_name(const std::string& name, std::uint32_t sheet) {
  // A name the workbook does not define may be a table column ("[Total]",
  // "Sales[Amount]"), a name of another workbook or one this model does not
  // read; none of them is known to be #NAME? here.
  const DefinedName* defined = find_name(workbook_, name, sheet);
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
  // takes; only the formula's own level is known for certain.
  if (call_depth_ > 0) inexact = true;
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

void collect_precedents(const FormulaNode& node, const Workbook& workbook, std::uint32_t sheet, std::vector<CellArea>& out,
                        int depth);

namespace {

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

void reference_precedents(const FormulaNode& node, const Workbook& workbook, std::uint32_t sheet,
                          std::vector<CellArea>& out, int depth) {
  if (node.type == FormulaNode::Type::Reference) {
    if (auto area = resolve_reference(node.reference, workbook, sheet)) {
      out.push_back(*area);
    } else if (node.reference.external.empty() && node.reference.sheet && node.reference.last_sheet) {
      span_precedents(node.reference, workbook, out);
    }
    return;
  }
  if (node.type != FormulaNode::Type::Name || depth >= 16) return;
  if (const DefinedName* defined = find_name(workbook, node.text, sheet)) {
    if (auto parsed = parse_formula(defined->text)) {
      collect_precedents(*parsed->root, workbook, defined->local_sheet.value_or(sheet), out, depth + 1);
    }
    return;
  }
  // A table reference ("Sales[Amount]", "[@Qty]", "Sales") or a name this
  // model does not read may stand for any cell of a table.
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    for (const MergedRange& table : workbook.sheets[s].tables) {
      out.push_back(CellArea{s, table.start_row, table.start_column, table.end_row, table.end_column});
    }
  }
}

}  // namespace

void collect_precedents(const FormulaNode& node, const Workbook& workbook, std::uint32_t sheet, std::vector<CellArea>& out,
                        int depth) {
  // Chains of operators lean left as far as they are long: the left spine
  // is walked in a loop, so the stack grows only with real nesting.
  const FormulaNode* at = &node;
  for (;;) {
    reference_precedents(*at, workbook, sheet, out, depth);
    if (at->type == FormulaNode::Type::Binary && at->children.size() == 2) {
      collect_precedents(at->children[1], workbook, sheet, out, depth);
      at = &at->children[0];
      continue;
    }
    for (const auto& child : at->children) collect_precedents(child, workbook, sheet, out, depth);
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
    out.value = evaluator.scalar(evaluator.eval(*formula.root, context.sheet));
  } catch (const BudgetSpent&) {
    // Too costly to compute here: the cell keeps the result it has, as
    // for a function outside the library.
    out.evaluated = false;
    return out;
  }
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

std::vector<CellArea> formula_precedents(const ParsedFormula& formula, const Workbook& workbook, std::uint32_t own_sheet) {
  std::vector<CellArea> out;
  collect_precedents(*formula.root, workbook, own_sheet, out, 0);
  return out;
}

}  // namespace ombrix::spreadsheet_engine
