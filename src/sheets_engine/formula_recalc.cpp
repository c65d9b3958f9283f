/*
 * Recomputes the cached results of formula cells and reports what could not be computed. A Graph
 * is built afresh from the workbook for each recalculation: its nodes are the formula cells, and
 * its lookups lead from a cell to the formulas that read it. run() spreads from the seeds and
 * changed cells to the formulas downstream, sorts them so that precedents come first, then
 * evaluates each and stores its result before its readers are evaluated. Both recalculate
 * functions differ only in what they hand to run().
 */
#include "sheets_engine/formula_recalc.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "sheets_engine/formula_eval.h"
#include "sheets_engine/formula_references.h"

namespace ombrix::sheets_engine {

// Text of its own wins, even for a shared formula. A shared formula without text takes the text of
// its group's origin, moved by the distance between the two cells: an origin in row 1 and a cell
// in row 4 give a row offset of 3. An unknown group or a failed translation gives an empty string.
std::string cell_formula_text(const Sheet& sheet, const Cell& cell) {
  if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) return {};
  const Formula& formula = sheet.formulas[sheet.extras[cell.extra].formula];
  if (!formula.text.empty() || formula.type != FormulaType::Shared) return formula.text;
  const auto origin = sheet.shared_formulas.find(formula.shared_index);
  if (origin == sheet.shared_formulas.end()) return {};
  // The offsets are signed 64-bit because a cell may lie above or left of its origin, where
  // unsigned subtraction would wrap.
  auto moved = translate_formula(sheet.formulas[origin->second.formula].text,
                                 std::int64_t{cell.row} - origin->second.row,
                                 std::int64_t{cell.column} - origin->second.column);
  return moved ? std::move(moved).value() : std::string();
}

namespace {

// Packs an address into one integer: 14 bits of column, 20 bits of row, the sheet above them.
// Sheet 0, row 2, column 3 gives 2 * 16384 + 3 = 32771. Distinct cells get distinct keys only
// while column < 16384 and row < 1048576.
std::uint64_t key_of(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
  return (std::uint64_t{sheet} << 34) | (std::uint64_t{row} << 14) | column;
}

struct Node {
  CellAddress address;
  std::optional<ParsedFormula> formula;  // none: cannot be evaluated
  // Stays empty when there is no parsed formula, so such a node waits for nothing.
  std::vector<CellArea> precedents;
};

class Graph {
 public:
  explicit Graph(const Workbook& workbook) {
    for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
      const Sheet& sheet = workbook.sheets[s];
      for (const Cell& cell : sheet.cells) {
        if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) continue;
        Node node;
        node.address = {s, cell.row, cell.column};
        const Formula& stored = sheet.formulas[sheet.extras[cell.extra].formula];
        // Formulas of other types, and those that fail to parse, still become nodes: their readers
        // must be found and the cells reported as not evaluated.
        if (stored.type == FormulaType::Normal || stored.type == FormulaType::Shared) {
          if (auto parsed = parse_formula(cell_formula_text(sheet, cell))) {
            node.precedents = formula_precedents(*parsed, workbook, s);
            node.formula = std::move(parsed).value();
          }
        }
        // Taken before the push_back below, so it equals the index the node is about to get.
        const auto id = static_cast<std::uint32_t>(nodes.size());
        by_cell.emplace(key_of(s, cell.row, cell.column), id);
        for (const CellArea& area : node.precedents) {
          // Single cells go into a hash map; larger areas go into a list that readers_of scans in
          // full, which avoids one map entry for every cell of a range.
          if (area.first_row == area.last_row && area.first_column == area.last_column) {
            cell_readers[key_of(area.sheet, area.first_row, area.first_column)].push_back(id);
          } else {
            area_readers.push_back({area, id});
          }
        }
        nodes.push_back(std::move(node));
      }
    }
  }

  // Calls visit with the id of each formula that reads the cell. An id can come up more than once,
  // for example when its precedents hold both A1 and A1:A3, so callers must cope with repeats.
  template <typename Visit>
  void readers_of(const CellAddress& at, Visit&& visit) const {
    if (const auto found = cell_readers.find(key_of(at.sheet, at.row, at.column)); found != cell_readers.end()) {
      for (std::uint32_t id : found->second) visit(id);
    }
    for (const auto& [area, id] : area_readers) {
      if (area.sheet == at.sheet && at.row >= area.first_row && at.row <= area.last_row &&
          at.column >= area.first_column && at.column <= area.last_column) {
        visit(id);
      }
    }
  }

  std::vector<Node> nodes;
  std::unordered_map<std::uint64_t, std::uint32_t> by_cell;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cell_readers;
  std::vector<std::pair<CellArea, std::uint32_t>> area_readers;
};

// Binary search, so sheet.cells must be sorted by row, then column. The pointer refers into that
// container and is null when the cell is not there.
Cell* find_cell(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                                      [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                        return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                      });
  return found == sheet.cells.end() || found->row != row || found->column != column ? nullptr : &*found;
}

// Stores `value` as the cell's cached result; true when it differs.
bool store(Workbook& workbook, const CellAddress& at, FormulaValue value, const BeforeStore& before_store) {
  Sheet& sheet = workbook.sheets[at.sheet];
  Cell* cell = find_cell(sheet, at.row, at.column);
  if (cell == nullptr) return false;
  // A formula that names an empty cell shows 0.
  if (value.kind == FormulaValue::Kind::Blank) value = FormulaValue::of_number(0);
  // An equal text result is still written when the cell has another kind, so that the cell ends up
  // as FormulaText.
  if (stored_cell_value(workbook, sheet, at.row, at.column) == value &&
      (value.kind != FormulaValue::Kind::Text || cell->kind == CellKind::FormulaText)) {
    return false;
  }
  // Must run before the cell is touched, so that the callback can still see the old content. It is
  // not called for results that stay the same.
  if (before_store) before_store(at);
  switch (value.kind) {
    case FormulaValue::Kind::Blank:
    case FormulaValue::Kind::Number:
      cell->kind = CellKind::Number;
      cell->value.number = value.number;
      break;
    case FormulaValue::Kind::Boolean:
      cell->kind = CellKind::Boolean;
      cell->value.number = value.number;
      break;
    case FormulaValue::Kind::Text:
      cell->kind = CellKind::FormulaText;
      cell->value.index = sheet.texts.add(value.text);
      break;
    case FormulaValue::Kind::Error:
      cell->kind = CellKind::Error;
      cell->value.index = sheet.texts.add(error_text(value.error));
      break;
  }
  // Set only when a result differs; export_workbook uses this flag to choose which worksheets to
  // write anew.
  sheet.modified = true;
  return true;
}

RecalcReport run(Workbook& workbook, const Graph& graph, const std::vector<std::uint32_t>& seeds,
                 const std::vector<CellAddress>& changed, std::time_t now, const BeforeStore& before_store) {
  // Everything downstream of the changes.
  std::vector<char> dirty(graph.nodes.size(), 0);
  std::vector<std::uint32_t> queue;
  // The dirty test lets each id into the queue once, which is also what ends the walk on a cycle.
  auto mark = [&](std::uint32_t id) {
    if (!dirty[id]) {
      dirty[id] = 1;
      queue.push_back(id);
    }
  };
  for (std::uint32_t id : seeds) mark(id);
  for (const CellAddress& at : changed) graph.readers_of(at, mark);
  // Goes by index because mark appends to the queue during the loop. Afterwards the queue holds
  // every dirty node.
  for (std::size_t i = 0; i < queue.size(); ++i) graph.readers_of(graph.nodes[queue[i]].address, mark);

  // Precedents first; what is left on a cycle never becomes ready.
  std::vector<std::uint32_t> waiting(graph.nodes.size(), 0);
  std::vector<std::vector<std::uint32_t>> next(graph.nodes.size());
  for (std::uint32_t id : queue) {
    graph.readers_of(graph.nodes[id].address, [&](std::uint32_t reader) {
      if (!dirty[reader]) return;
      next[id].push_back(reader);
      ++waiting[reader];
    });
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t id : queue) {
    if (waiting[id] == 0) order.push_back(id);
  }
  RecalcReport report;
  std::unordered_set<std::string> unsupported;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Node& node = graph.nodes[order[i]];
    if (!node.formula) {
      report.not_evaluated.push_back(node.address);
    } else {
      const EvaluationContext context{node.address.sheet, node.address.row, node.address.column, now};
      Evaluation result = evaluate_formula(*node.formula, workbook, context);
      // The cell keeps its earlier cached result, and its readers below are still released and
      // evaluated.
      if (!result.evaluated) {
        report.not_evaluated.push_back(node.address);
        // Each distinct unsupported entry is reported once, in the order first met.
        if (unsupported.insert(result.unsupported).second) report.unsupported.push_back(result.unsupported);
      } else {
        store(workbook, node.address, std::move(result.value), before_store);
        ++report.evaluated;
      }
    }
    for (std::uint32_t reader : next[order[i]]) {
      if (--waiting[reader] == 0) order.push_back(reader);
    }
  }
  // This covers cells on a cycle and also those downstream of one, since their count never reaches
  // 0. None of them was evaluated.
  for (std::uint32_t id : queue) {
    if (waiting[id] != 0) report.cycles.push_back(graph.nodes[id].address);
  }
  // A file whose cached results are not all ours asks its reader to
  // calculate again.
  workbook.full_calc_on_load = !report.cycles.empty() || !report.not_evaluated.empty();
  // A partial run may not have reached a formula that cannot be evaluated, so the whole graph is
  // checked before the flag may stay false.
  if (!workbook.full_calc_on_load) {
    for (const Node& node : graph.nodes) {
      if (!node.formula) {
        workbook.full_calc_on_load = true;
        break;
      }
    }
  }
  return report;
}

}  // namespace

RecalcReport recalculate_all(Workbook& workbook, std::time_t now, const BeforeStore& before_store) {
  const Graph graph(workbook);
  std::vector<std::uint32_t> seeds(graph.nodes.size());
  for (std::uint32_t i = 0; i < seeds.size(); ++i) seeds[i] = i;
  return run(workbook, graph, seeds, {}, now, before_store);
}

// A formula cell whose kind is still Blank has no cached result; store() never leaves one Blank,
// as it turns a blank result into 0.
std::vector<CellAddress> formula_cells_without_result(const Workbook& workbook) {
  std::vector<CellAddress> cells;
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    const Sheet& sheet = workbook.sheets[s];
    for (const Cell& cell : sheet.cells) {
      if (cell.kind != CellKind::Blank || cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) continue;
      cells.push_back({s, cell.row, cell.column});
    }
  }
  return cells;
}

RecalcReport recalculate_from(Workbook& workbook, const std::vector<CellAddress>& changed, std::time_t now,
                              const BeforeStore& before_store) {
  const Graph graph(workbook);
  std::vector<std::uint32_t> seeds;
  // run() marks only the readers of a changed cell. A changed cell that itself holds a formula has
  // to be seeded here to be evaluated too.
  for (const CellAddress& at : changed) {
    if (const auto found = graph.by_cell.find(key_of(at.sheet, at.row, at.column)); found != graph.by_cell.end()) {
      seeds.push_back(found->second);
    }
  }
  return run(workbook, graph, seeds, changed, now, before_store);
}

}  // namespace ombrix::sheets_engine
