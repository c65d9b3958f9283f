#include "spreadsheet_engine/formula_recalc.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/random.h"
#include "zip/parallel_work.h"

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/formula_tokens.h"
#include "spreadsheet_engine/formula_traits.h"
#include "spreadsheet_engine/formula_tree.h"
#include "spreadsheet_engine/lookup_index.h"

namespace ombrix::spreadsheet_engine {

std::string cell_formula_text(const Sheet& sheet, const Cell& cell) {
  if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) return {};
  const Formula& formula = sheet.formulas[sheet.extras[cell.extra].formula];
  if (!formula.text.empty() || formula.type != FormulaType::Shared) return formula.text;
  const auto origin = sheet.shared_formulas.find(formula.shared_index);
  if (origin == sheet.shared_formulas.end()) return {};
  auto moved = translate_formula(sheet.formulas[origin->second.formula].text,
                                 std::int64_t{cell.row} - origin->second.row,
                                 std::int64_t{cell.column} - origin->second.column);
  return moved ? std::move(moved).value() : std::string();
}

namespace {

constexpr std::uint32_t kLastColumn = 16'383;

std::uint64_t key_of(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
  return (std::uint64_t{sheet} << 34) | (std::uint64_t{row} << 14) | column;
}

const Cell* find_cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                                      [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                        return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                      });
  return found == sheet.cells.end() || found->row != row || found->column != column ? nullptr : &*found;
}

Cell* find_cell(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  return const_cast<Cell*>(find_cell(std::as_const(sheet), row, column));
}

// The graph keeps no syntax trees: a formula is parsed again when it is
// evaluated, so a recalculation of every formula in a large workbook holds
// one tree at a time rather than all of them.
struct Node {
  CellAddress address;
  bool evaluable = false;      // parsed, and of a kind the evaluator takes
  bool reaches_any = false;    // calls INDIRECT or OFFSET (or CELL, INFO), which may read any cell
  // What those calls reach is known: INDIRECT and OFFSET computed their
  // areas from arguments that read no formula cell, and no CELL or INFO.
  bool reach_known = false;
  bool reads_cell_info = false;  // CELL or INFO, directly or through a name
  // INDIRECT of a text computed from cells or other functions (directly,
  // or through a defined name that may call it): any sheet's name may come
  // out of it.
  bool computes_reference_text = false;
  bool calls_outside_library = false;  // its stored result cannot be the engine's
  bool reads_changed_name = false;  // names a defined name an edit changed
  bool reads_position = false;      // ROW() or COLUMN(): its own row or column
  // An INDEX whose precedents are what it picks by the values of cells it
  // reads: a write of one of those moves the pick.
  bool picks_by_cells = false;
  bool changes_each_pass = false;   // reads the clock or draws random numbers
  // In the area of an array formula of several cells: the area's first
  // cell, which stores the formula, and whether this is that cell.
  bool in_array_area = false;
  bool stores_formula = true;
  std::uint32_t anchor_row = 0;
  std::uint32_t anchor_column = 0;
  // Its cell was written since the graph was built: the node reads
  // nothing and nothing reads it; a formula written there has a node of
  // its own.
  bool gone = false;
};

// Functions that may read cells their arguments do not name: any edit
// may change what they give, as in spreadsheet programs.
bool reads_unnamed_cells(std::string_view upper_name) {
  return has_trait(function_traits(upper_name), kReadsUnnamedCells);
}

bool reads_cell_info(std::string_view upper_name) { return has_trait(function_traits(upper_name), kReadsCellInfo); }

// Functions whose result changes at every calculation, whatever the cells
// hold: the clock and the random numbers.
bool changes_each_pass(std::string_view upper_name) {
  return has_trait(function_traits(upper_name), kChangesEachPass);
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Whether a formula's text may call a function that changes at every
// calculation: a text naming none of them calls none.
bool text_may_change_each_pass(std::string_view text) {
  static const std::vector<std::string_view> names = names_with_traits(kChangesEachPass);
  return mentions_names(upper_ascii(text), names);
}

// Likewise for the functions that draw random numbers.
bool text_may_draw_random(std::string_view text) {
  static const std::vector<std::string_view> names = names_with_traits(kDrawsRandom);
  return mentions_names(upper_ascii(text), names);
}

// A function token's name as the parser names the call: upper case,
// without the prefixes files give newer functions ("_xlfn.RANDARRAY").
std::string function_name(std::string_view token) {
  std::string name = upper_ascii(token);
  for (const std::string_view prefix : kFutureFunctionPrefixes) {
    if (std::string_view(name).starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

// What calling a defined name brings into a formula: a name defined over
// NOW() changes at each calculation like NOW() itself.
struct NameReach {
  bool reaches_any = false;
  bool changes_each_pass = false;
  bool reads_cell_info = false;
};
using NameReaches = std::unordered_map<std::string, NameReach>;  // by upper-case name

// The defined names that call such functions, directly or through other
// names. Names of any scope count under their bare name: a formula then
// recalculates more than it has to, never less.
NameReaches name_reaches(const Workbook& workbook) {
  NameReaches reaches;
  std::vector<std::pair<std::string, std::vector<std::string>>> named;  // name, the names its text names
  for (const DefinedName& defined : workbook.defined_names) {
    const auto tokens = tokenize_formula(defined.text);
    if (!tokens) continue;
    NameReach own;
    std::vector<std::string> names;
    for (const FormulaToken& token : *tokens) {
      if (token.kind == FormulaTokenKind::Function) {
        const std::string function = function_name(token.text);
        own.reaches_any = own.reaches_any || reads_unnamed_cells(function);
        own.changes_each_pass = own.changes_each_pass || changes_each_pass(function);
        own.reads_cell_info = own.reads_cell_info || reads_cell_info(function);
      } else if (token.kind == FormulaTokenKind::Name) {
        std::string_view name = token.text;
        if (const auto bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
        names.push_back(upper_ascii(name));
      }
    }
    const std::string key = upper_ascii(defined.name);
    NameReach& reach = reaches[key];
    reach.reaches_any = reach.reaches_any || own.reaches_any;
    reach.changes_each_pass = reach.changes_each_pass || own.changes_each_pass;
    reach.reads_cell_info = reach.reads_cell_info || own.reads_cell_info;
    if (!names.empty()) named.push_back({key, std::move(names)});
  }
  // Names of names, as deep as evaluation follows them.
  for (int depth = 0; depth < 16; ++depth) {
    bool grew = false;
    for (const auto& [name, reads] : named) {
      NameReach& reach = reaches[name];
      for (const std::string& read : reads) {
        const auto found = reaches.find(read);
        if (found == reaches.end()) continue;
        if (found->second.reaches_any && !reach.reaches_any) grew = reach.reaches_any = true;
        if (found->second.changes_each_pass && !reach.changes_each_pass) grew = reach.changes_each_pass = true;
        if (found->second.reads_cell_info && !reach.reads_cell_info) grew = reach.reads_cell_info = true;
      }
    }
    if (!grew) break;
  }
  return reaches;
}

// Whether a call's arguments are written out in full (texts, numbers and
// the operators between them): what it computes from them is fixed.
bool literal_arguments(const FormulaNode& call) {
  std::vector<const FormulaNode*> stack;
  for (const auto& child : call.children) stack.push_back(&child);
  while (!stack.empty()) {
    const FormulaNode* at = stack.back();
    stack.pop_back();
    using T = FormulaNode::Type;
    if (at->type == T::Reference || at->type == T::Name || at->type == T::Call || at->type == T::Union) return false;
    for (const auto& child : at->children) stack.push_back(&child);
  }
  return true;
}

// What a formula's text says beyond its precedents: whether it calls a
// function that may read cells it does not name or that changes at each
// calculation (itself or through a defined name), and whether it names
// one of `names`. The left spine of an operator chain is walked in a loop.
void scan_calls(const FormulaNode& root, const std::vector<DefinedName>& names, const NameReaches& reaches,
                Node& node) {
  std::vector<const FormulaNode*> stack{&root};
  while (!stack.empty()) {
    const FormulaNode* at = stack.back();
    stack.pop_back();
    if (at->type == FormulaNode::Type::Call) {
      const FunctionTraits traits = function_traits(at->text);
      if (has_trait(traits, kReadsUnnamedCells)) node.reaches_any = true;
      if (at->text == "INDIRECT" && !literal_arguments(*at)) node.computes_reference_text = true;
      if (has_trait(traits, kChangesEachPass)) node.changes_each_pass = true;
      if (has_trait(traits, kReadsCellInfo)) node.reads_cell_info = true;
      if (!in_function_library(at->text)) node.calls_outside_library = true;
      if (at->children.empty() && has_trait(traits, kReadsOwnPosition)) node.reads_position = true;
    }
    if (at->type == FormulaNode::Type::Name) {
      std::string_view name = at->text;
      if (const auto bang = name.rfind('!'); bang != std::string_view::npos) name.remove_prefix(bang + 1);
      for (const DefinedName& changed : names) {
        if (same_sheet_name(changed.name, name)) node.reads_changed_name = true;
      }
      if (!reaches.empty()) {
        if (const auto found = reaches.find(upper_ascii(name)); found != reaches.end()) {
          node.reaches_any = node.reaches_any || found->second.reaches_any;
          node.computes_reference_text = node.computes_reference_text || found->second.reaches_any;
          node.changes_each_pass = node.changes_each_pass || found->second.changes_each_pass;
          node.reads_cell_info = node.reads_cell_info || found->second.reads_cell_info;
        }
      }
    }
    for (const auto& child : at->children) stack.push_back(&child);
  }
}

// Formulas are parsed and evaluated in runs of this many on a pool's
// threads: fewer are not worth handing to another thread.
constexpr std::size_t kRun = 256;

const Cell& cell_at(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  return *std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                           [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                             return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                           });
}

// The area of the array formula `cell` stores ("{=SUM(A1:A3*B1:B3)}" with
// ref="K4", "{=A1:A3*2}" with ref="C1:C3"), when the area starts at the
// cell, as every writer stores it.
std::optional<MergedRange> array_area(const Sheet& sheet, const Cell& cell) {
  if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) return std::nullopt;
  const Formula& stored = sheet.formulas[sheet.extras[cell.extra].formula];
  if (stored.type != FormulaType::Array || stored.attributes == kNone) return std::nullopt;
  const std::string_view attributes = markup_of(sheet, stored.attributes);
  const auto start = attributes.find(" ref=\"");
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = attributes.find('"', start + 6);
  const auto reference = parse_reference(attributes.substr(start + 6, end - start - 6));
  if (!reference || reference->sheet || (reference->shape != ReferenceShape::Cell && reference->shape != ReferenceShape::Area)) {
    return std::nullopt;
  }
  const MergedRange area{reference->first_row, reference->first_column,
                         reference->shape == ReferenceShape::Cell ? reference->first_row : reference->last_row,
                         reference->shape == ReferenceShape::Cell ? reference->first_column : reference->last_column};
  if (area.start_row != cell.row || area.start_column != cell.column || area.end_row < area.start_row ||
      area.end_column < area.start_column) {
    return std::nullopt;
  }
  return area;
}

bool one_cell_array(const Sheet& sheet, const Cell& cell) {
  const auto area = array_area(sheet, cell);
  return area && area->end_row == area->start_row && area->end_column == area->start_column;
}

// Marks the cells of every array formula's area of several cells, the
// formula's own aside (CellFlag::kArrayElement), and only those: an area
// an edit rewrote or removed leaves no mark behind.
void mark_array_elements(Workbook& workbook) {
  for (Sheet& sheet : workbook.sheets) {
    std::vector<MergedRange> areas;
    for (Cell& cell : sheet.cells) {
      cell.flags &= static_cast<std::uint8_t>(~kArrayElement);
      if (const auto area = array_area(sheet, cell); area && !one_cell_array(sheet, cell)) areas.push_back(*area);
    }
    for (const MergedRange& area : areas) {
      auto it = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{area.start_row, area.start_column},
                                 [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                   return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                                 });
      // Only stored cells are visited: an area as wide as the sheet costs
      // what it holds.
      for (; it != sheet.cells.end() && it->row <= area.end_row; ++it) {
        const bool inside = it->column >= area.start_column && it->column <= area.end_column;
        const bool own = it->row == area.start_row && it->column == area.start_column;
        const bool formula = it->extra != kNone && sheet.extras[it->extra].formula != kNone;
        if (inside && !own && !formula) it->flags |= kArrayElement;
      }
    }
  }
}

}  // namespace

std::vector<MergedRange> array_formula_areas(const Sheet& sheet, std::uint64_t* formulas_read) {
  std::vector<MergedRange> areas;
  const std::vector<std::uint32_t>* arrays = sheet.formulas.array_formulas();
  const std::size_t count = arrays != nullptr ? arrays->size() : sheet.formulas.size();
  if (formulas_read != nullptr) *formulas_read += count;
  for (std::size_t k = 0; k < count; ++k) {
    const auto index = static_cast<std::uint32_t>(arrays != nullptr ? (*arrays)[k] : k);
    const Formula& formula = sheet.formulas[index];
    if (formula.type != FormulaType::Array || formula.attributes == kNone) continue;
    const std::string_view attributes = markup_of(sheet, formula.attributes);
    const auto start = attributes.find(" ref=\"");
    if (start == std::string_view::npos) continue;
    const auto end = attributes.find('"', start + 6);
    const auto reference = parse_reference(attributes.substr(start + 6, end - start - 6));
    if (!reference || reference->shape != ReferenceShape::Area) continue;
    // A formula no cell stores any more (rewritten since) names no area.
    const auto cell = std::lower_bound(sheet.cells.begin(), sheet.cells.end(),
                                       std::pair{reference->first_row, reference->first_column},
                                       [](const Cell& c, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                         return c.row != key.first ? c.row < key.first : c.column < key.second;
                                       });
    if (cell == sheet.cells.end() || cell->row != reference->first_row || cell->column != reference->first_column ||
        cell->extra == kNone || sheet.extras[cell->extra].formula != index) {
      continue;
    }
    if (const auto area = array_area(sheet, *cell); area && !one_cell_array(sheet, *cell)) areas.push_back(*area);
  }
  return areas;
}

namespace {

// The array formula whose area holds the element `cell` (see
// mark_array_elements): the cell storing it.
const Cell* array_anchor(const Sheet& sheet, const Cell& cell, const std::vector<const Cell*>& anchors) {
  for (const Cell* anchor : anchors) {
    const auto area = array_area(sheet, *anchor);
    if (area && cell.row >= area->start_row && cell.row <= area->end_row && cell.column >= area->start_column &&
        cell.column <= area->end_column) {
      return anchor;
    }
  }
  return nullptr;
}

// The formula texts parsed last on one thread and their trees: columns
// of formulas of one text each (criteria filled down side by side) are
// parsed once per run. With each, what that text gave the last formula of
// the sheet evaluated from it, when that formula's cell made no
// difference: within one wave nothing a formula reads changes, so a
// column of one formula whose references do not move (a status count
// filled down) is evaluated once per run, not once per cell.
struct ParseMemo {
  struct Entry {
    std::string text;
    std::optional<ParsedFormula> parsed;
    std::optional<Evaluation> result;
    std::uint32_t result_sheet = 0;
  };
  static constexpr std::size_t kEntries = 8;  // the texts of a row of formulas, as a rule
  std::vector<Entry> entries;
  std::size_t next = 0;     // the entry a new text replaces once all are taken
  Entry* used = nullptr;    // the one the last parse went through, if any
};

std::optional<ParsedFormula> parse_cell_formula(const Sheet& sheet, const Cell& cell) {
  const Formula& stored = sheet.formulas[sheet.extras[cell.extra].formula];
  if (stored.type != FormulaType::Normal && stored.type != FormulaType::Shared && !array_area(sheet, cell)) {
    return std::nullopt;
  }
  auto parsed = parse_formula(cell_formula_text(sheet, cell));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// The same through the memo, which holds the tree: valid until the memo's
// next call, and not copied for each formula of a column of one text.
const ParsedFormula* parse_cell_formula(const Sheet& sheet, const Cell& cell, ParseMemo& memo) {
  const Formula& stored = sheet.formulas[sheet.extras[cell.extra].formula];
  if (stored.type != FormulaType::Normal && stored.type != FormulaType::Shared && !array_area(sheet, cell)) {
    return nullptr;
  }
  // A shared formula's follower spells its text out of the origin's; any
  // other cell's is read where it is stored.
  std::string spelled;
  std::string_view text = stored.text;
  if (stored.text.empty() && stored.type == FormulaType::Shared) text = spelled = cell_formula_text(sheet, cell);
  memo.used = nullptr;
  for (ParseMemo::Entry& entry : memo.entries) {
    if (entry.text == text) {
      memo.used = &entry;
      return &*entry.parsed;
    }
  }
  auto parsed = parse_formula(text);
  if (!parsed) return nullptr;
  if (memo.entries.size() < ParseMemo::kEntries) {
    memo.entries.reserve(ParseMemo::kEntries);  // entries stay where they are
    memo.entries.emplace_back();
    memo.used = &memo.entries.back();
  } else {
    memo.used = &memo.entries[memo.next];
    memo.next = (memo.next + 1) % ParseMemo::kEntries;
  }
  memo.used->text = text;
  memo.used->parsed = std::move(parsed).value();
  memo.used->result.reset();
  return &*memo.used->parsed;
}

// Calls task(first, end) for runs of `count` items, side by side on
// `poster`'s threads when there are enough of them.
void in_runs(std::size_t count, const WorkPoster& poster, const std::function<void(std::size_t, std::size_t)>& task) {
  const std::size_t runs = (count + kRun - 1) / kRun;
  if (!poster || runs < 2) {
    if (count > 0) task(0, count);
    return;
  }
  const std::function<void(std::size_t)> run = [&](std::size_t r) {
    task(r * kRun, std::min(count, (r + 1) * kRun));
  };
  run_in_parallel(runs, run, poster);
}

// What a formula the parser does not take ("RANK(A1,(B1,B2,B3))": unions)
// reads, from its tokens: every reference and name in it. One that does
// not even tokenize may read anything.
std::vector<CellArea> token_precedents(std::string_view text, const Workbook& workbook,
                                       const std::vector<DefinedName>& changed_names, const NameReaches& reaches,
                                       Node& node) {
  std::vector<CellArea> out;
  const auto tokens = tokenize_formula(text);
  if (!tokens) {
    node.reaches_any = true;
    return out;
  }
  for (const FormulaToken& token : *tokens) {
    if (token.kind == FormulaTokenKind::Function) {
      const std::string name = function_name(token.text);
      if (reads_unnamed_cells(name)) node.reaches_any = true;
      if (changes_each_pass(name)) node.changes_each_pass = true;
      continue;
    }
    if (token.kind != FormulaTokenKind::Reference && token.kind != FormulaTokenKind::Name) continue;
    const auto one = parse_formula(token.text);
    if (!one) continue;
    scan_calls(*one->root, changed_names, reaches, node);
    const EvaluationContext at{node.address.sheet, node.address.row, node.address.column, 0};
    for (const CellArea& area : formula_precedents(*one, workbook, at)) out.push_back(area);
  }
  return out;
}

// One calculation's state of each node, kept with the graph and renewed
// by a stamp, so that a calculation of a few formulas does not clear an
// entry for every formula of the workbook. Used by one calculation at a
// time (the workbook's owner); read, not written, while a wave of formulas
// is evaluated side by side.
class NodeStates {
 public:
  enum Bit : std::uint8_t { kReached = 1, kDirty = 2, kForced = 4, kBehindClock = 8, kSettled = 16 };
  struct State {
    std::uint32_t stamp = 0;
    std::uint32_t waiting = 0;  // dirty precedents not settled yet
    std::uint32_t slot = 0;     // place in the calculation's queue
    std::uint8_t bits = 0;
  };
  void begin(std::size_t count) {
    // Nodes are only ever added: those added since come in unstamped.
    if (states_.size() < count) states_.resize(count);
    if (++stamp_ == 0) {
      std::fill(states_.begin(), states_.end(), State{});
      stamp_ = 1;
    }
  }
  State& operator[](std::uint32_t id) {
    State& state = states_[id];
    if (state.stamp != stamp_) state = State{stamp_};
    return state;
  }
  bool has(std::uint32_t id, std::uint8_t bit) const {
    const State& state = states_[id];
    return state.stamp == stamp_ && (state.bits & bit) != 0;
  }

 private:
  std::vector<State> states_;
  std::uint32_t stamp_ = 0;
};

class Graph {
 public:
  Graph(const Workbook& workbook, const WorkPoster& poster, const std::vector<DefinedName>& changed_names = {}) {
    // The cell whose formula each node evaluates: its own, or for an
    // element of an array formula's area the area's first cell.
    std::vector<const Cell*> cells;
    for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
      const Sheet& sheet = workbook.sheets[s];
      std::vector<const Cell*> anchors;
      std::unordered_map<const Cell*, std::uint64_t> elements;  // cells of each area the sheet stores
      std::unordered_map<const Cell*, std::uint32_t> anchor_nodes;
      for (const Cell& cell : sheet.cells) {
        Node node{{s, cell.row, cell.column}, false};
        if (cell.extra != kNone && sheet.extras[cell.extra].formula != kNone) {
          if (const auto area = array_area(sheet, cell); area && !one_cell_array(sheet, cell)) {
            anchors.push_back(&cell);
            elements[&cell] = 1;
            anchor_nodes[&cell] = static_cast<std::uint32_t>(nodes.size());
            node.in_array_area = true;
            node.anchor_row = cell.row;
            node.anchor_column = cell.column;
          }
          if ((cell.flags & kResultCycle) != 0) cycle_cells.push_back(node.address);
          nodes.push_back(node);
          cells.push_back(&cell);
          continue;
        }
        if ((cell.flags & kArrayElement) == 0) continue;
        const Cell* anchor = array_anchor(sheet, cell, anchors);
        if (anchor == nullptr) continue;
        ++elements[anchor];
        area_elements[anchor_nodes.at(anchor)].push_back(static_cast<std::uint32_t>(nodes.size()));
        node.in_array_area = true;
        node.stores_formula = false;
        node.anchor_row = anchor->row;
        node.anchor_column = anchor->column;
        if ((cell.flags & kResultCycle) != 0) cycle_cells.push_back(node.address);
        nodes.push_back(node);
        cells.push_back(anchor);
      }
      // An element the sheet does not store has no place for its result.
      for (const auto& [anchor, stored] : elements) {
        const auto area = array_area(sheet, *anchor);
        if (std::uint64_t{area->end_row - area->start_row + 1} * (area->end_column - area->start_column + 1) > stored) {
          incomplete_arrays = true;
        }
      }
    }
    // Each run of formulas finds its precedents on its own; the runs are
    // joined in node order, as one pass over the formulas would list them.
    struct Found {
      std::vector<std::pair<std::uint64_t, std::uint32_t>> cells;
      std::vector<std::pair<CellArea, std::uint32_t>> areas;
    };
    std::vector<Found> found((nodes.size() + kRun - 1) / kRun);
    const NameReaches reaches = name_reaches(workbook);
    // Run alone, the whole list is the first run's.
    in_runs(nodes.size(), poster, [&](std::size_t first, std::size_t end) {
      Found& out = found[first / kRun];
      for (std::size_t id = first; id < end; ++id) {
        const std::vector<CellArea> precedents = find_precedents(workbook, *cells[id], nodes[id], changed_names, reaches);
        for (const CellArea& area : precedents) {
          const auto reader = static_cast<std::uint32_t>(id);
          if (area.first_row == area.last_row && area.first_column == area.last_column) {
            out.cells.push_back({key_of(area.sheet, area.first_row, area.first_column), reader});
          } else {
            out.areas.push_back({area, reader});
          }
        }
      }
    });
    for (Found& run : found) {
      cell_readers.insert(cell_readers.end(), run.cells.begin(), run.cells.end());
      area_readers.insert(area_readers.end(), run.areas.begin(), run.areas.end());
    }
    // Readers of one cell in the order their formulas were met.
    std::sort(cell_readers.begin(), cell_readers.end());
    index_areas();
    for (std::uint32_t id = 0; id < nodes.size(); ++id) {
      const Node& node = nodes[id];
      if (node.changes_each_pass) each_pass.push_back(id);
      if (node.reaches_any) reaching_any.push_back(id);
      if (node.reads_changed_name) naming_changed.push_back(id);
      count_in(node, 1);
    }
    built_nodes = static_cast<std::uint32_t>(nodes.size());
    all_evaluable = not_evaluable == 0;
    any_outside_library = outside_library > 0;
  }

  // The graph brought up to date for plain formulas written, rewritten or
  // removed in `written` (sorted) since it was built: the node of each
  // such cell is let go and a formula now there gets a node of its own, its
  // reads listed beside the graph's: what a formula edit costs is that
  // formula's own reads, whatever the graph holds. An array formula's area
  // written over whole leaves with its nodes. False, with the graph left
  // unusable, where a cell is one this does not take (an array formula
  // written, part of an area written, a shared formula), or where the
  // nodes let go outnumber the live ones; the caller builds the graph
  // anew.
  bool update_written(const Workbook& workbook, const std::vector<CellAddress>& written) {
    // Past half the graph, a build costs less than the lists beside it.
    const std::uint64_t live = nodes.size() - gone_nodes;
    if (written.size() > kGoneNodesKept && written.size() > live / 2) return false;
    if (!drop_written_areas(written)) return false;
    const NameReaches reaches = name_reaches(workbook);
    for (const CellAddress& at : written) {
      const Sheet& sheet = workbook.sheets[at.sheet];
      const Cell* cell = find_cell(sheet, at.row, at.column);
      const bool formula = cell != nullptr && cell->extra != kNone && sheet.extras[cell->extra].formula != kNone;
      if (cell != nullptr && (cell->flags & kArrayElement) != 0) return false;
      if (formula && sheet.formulas[sheet.extras[cell->extra].formula].type != FormulaType::Normal) return false;
      const auto id = node_at(at);
      if (id && nodes[*id].in_array_area) return false;
      if (id) let_go(*id);
      if (!formula) continue;
      const auto own = static_cast<std::uint32_t>(nodes.size());
      nodes.push_back(Node{at, false});
      added_nodes[key_of(at.sheet, at.row, at.column)] = own;
      std::vector<CellArea> precedents = find_precedents(workbook, *cell, nodes.back(), {}, reaches);
      for (const CellArea& area : precedents) add_edge(area, own);
      ++update_entries;
      // The lists stay ascending: a new node has the highest number.
      if (nodes[own].changes_each_pass) each_pass.push_back(own);
      if (nodes[own].reaches_any) reaching_any.push_back(own);
      count_in(nodes[own], 1);
    }
    all_evaluable = not_evaluable == 0;
    any_outside_library = outside_library > 0;
    return gone_nodes <= kGoneNodesKept || gone_nodes <= nodes.size() - gone_nodes;
  }

  // Nodes are met in sheet, row, column order, so a cell's node is found by
  // bisection.
  // Nodes added since the build are found by their cell's key.
  std::optional<std::uint32_t> node_at(const CellAddress& at) const {
    if (!added_nodes.empty()) {
      if (const auto added = added_nodes.find(key_of(at.sheet, at.row, at.column)); added != added_nodes.end()) {
        return added->second;
      }
    }
    const auto built_end = nodes.begin() + built_nodes;
    const auto found = std::lower_bound(nodes.begin(), built_end, at, [](const Node& node, const CellAddress& key) {
      return std::tie(node.address.sheet, node.address.row, node.address.column) <
             std::tie(key.sheet, key.row, key.column);
    });
    if (found == built_end || !(found->address == at) || found->gone) return std::nullopt;
    return static_cast<std::uint32_t>(found - nodes.begin());
  }

  template <typename Visit>
  void readers_of(const CellAddress& at, Visit&& visit_any) const {
    const auto visit = [&](std::uint32_t id) {
      if (!nodes[id].gone) visit_any(id);
    };
    const std::uint64_t key = key_of(at.sheet, at.row, at.column);
    for (auto reader = std::lower_bound(cell_readers.begin(), cell_readers.end(), std::pair{key, std::uint32_t{0}});
         reader != cell_readers.end() && reader->first == key; ++reader) {
      visit(reader->second);
    }
    if (!added_cell_readers.empty()) {
      if (const auto added = added_cell_readers.find(key); added != added_cell_readers.end()) {
        for (const std::uint32_t id : added->second) visit(id);
      }
    }
    // The areas over the cell's column and the wide ones, each list in
    // area order, merged: readers are met in the order the areas were,
    // which fixes the order of the recalculation.
    const std::uint64_t column_key = (std::uint64_t{at.sheet} << 32) | at.column;
    auto narrow = std::lower_bound(by_column.begin(), by_column.end(), std::pair{column_key, std::uint32_t{0}});
    const auto narrow_end = std::lower_bound(narrow, by_column.end(), std::pair{column_key + 1, std::uint32_t{0}});
    auto wide_area = wide.begin();
    while (narrow != narrow_end || wide_area != wide.end()) {
      const bool take_narrow = wide_area == wide.end() || (narrow != narrow_end && narrow->second < *wide_area);
      const std::uint32_t index = take_narrow ? (narrow++)->second : *wide_area++;
      const auto& [area, id] = area_readers[index];
      if (area.sheet == at.sheet && at.row >= area.first_row && at.row <= area.last_row &&
          at.column >= area.first_column && at.column <= area.last_column) {
        visit(id);
      }
    }
    if (!added_by_column.empty()) {
      if (const auto added = added_by_column.find(column_key); added != added_by_column.end()) {
        for (const std::uint32_t index : added->second) {
          const auto& [area, id] = area_readers[index];
          if (area.sheet == at.sheet && at.row >= area.first_row && at.row <= area.last_row) visit(id);
        }
      }
    }
  }

  // The formulas reading any cell of `area`.
  template <typename Visit>
  void readers_of_area(const CellArea& area, Visit&& visit_any) const {
    const auto visit = [&](std::uint32_t id) {
      if (!nodes[id].gone) visit_any(id);
    };
    for (const auto& [key, readers] : added_cell_readers) {
      const auto sheet = static_cast<std::uint32_t>(key >> 34);
      const auto row = static_cast<std::uint32_t>((key >> 14) & ((1u << 20) - 1));
      const auto column = static_cast<std::uint32_t>(key & ((1u << 14) - 1));
      if (sheet == area.sheet && row >= area.first_row && row <= area.last_row && column >= area.first_column &&
          column <= area.last_column) {
        for (const std::uint32_t id : readers) visit(id);
      }
    }
    for (std::uint32_t row = area.first_row; row <= area.last_row; ++row) {
      const std::uint64_t first = key_of(area.sheet, row, area.first_column);
      const std::uint64_t last = key_of(area.sheet, row, std::min<std::uint32_t>(area.last_column, kLastColumn));
      auto reader = std::lower_bound(cell_readers.begin(), cell_readers.end(), std::pair{first, std::uint32_t{0}});
      // Rows without a reader are skipped in one step.
      if (reader == cell_readers.end()) break;
      if (reader->first > last) {
        const auto next_row = static_cast<std::uint32_t>((reader->first >> 14) & ((1u << 20) - 1));
        if ((reader->first >> 34) != area.sheet || next_row > area.last_row) break;
        if (next_row > row) row = next_row - 1;
        continue;
      }
      for (; reader != cell_readers.end() && reader->first <= last; ++reader) visit(reader->second);
    }
    for (const auto& [read, id] : area_readers) {
      if (read.sheet == area.sheet && read.first_row <= area.last_row && area.first_row <= read.last_row &&
          read.first_column <= area.last_column && area.first_column <= read.last_column) {
        visit(id);
      }
    }
  }

  std::vector<Node> nodes;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> cell_readers;  // by cell key, then reader
  std::vector<std::pair<CellArea, std::uint32_t>> area_readers;
  // The nodes with these flags, so that a calculation of a few formulas
  // does not go through all of them.
  std::vector<std::uint32_t> each_pass;
  std::vector<std::uint32_t> reaching_any;
  std::vector<std::uint32_t> naming_changed;
  bool all_evaluable = true;  // of the nodes not let go
  bool any_outside_library = false;
  // Graph entries an update for written formulas went through: what it
  // cost, counted.
  std::uint64_t update_entries = 0;
  // An array formula's area lacks cells for some of its elements.
  bool incomplete_arrays = false;
  // The other elements of the area of each array formula of several
  // cells, by the node of the cell storing it: what reaches the formula
  // (a shift that rewrote it) reaches them all.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> area_elements;
  mutable NodeStates states;
  // Cells a calculation left on or behind a cycle, as far as this graph
  // has seen (some may have been calculated since): a later calculation
  // that does not take them again must still hold up their readers.
  mutable std::vector<CellAddress> cycle_cells;

 private:
  // Areas a few columns wide are listed under each of their columns, so a
  // cell meets only the areas over its own column (running totals down a
  // column no longer make every visit go through every formula); wider
  // ones, rare, are gone through whole.
  static constexpr std::uint32_t kNarrowColumns = 32;

  void index_areas() {
    for (std::uint32_t i = 0; i < area_readers.size(); ++i) {
      const CellArea& area = area_readers[i].first;
      if (area.last_column < area.first_column) continue;  // holds no cell
      if (area.last_column - area.first_column >= kNarrowColumns) {
        wide.push_back(i);
        continue;
      }
      for (std::uint32_t column = area.first_column; column <= area.last_column; ++column) {
        by_column.push_back({(std::uint64_t{area.sheet} << 32) | column, i});
      }
    }
    std::sort(by_column.begin(), by_column.end());
  }

  // What the formula `cell` stores reads, and what `node` learns of it
  // beyond that.
  static std::vector<CellArea> find_precedents(const Workbook& workbook, const Cell& cell, Node& node,
                                               const std::vector<DefinedName>& changed_names, const NameReaches& reaches) {
    const Sheet& sheet = workbook.sheets[node.address.sheet];
    const auto parsed = parse_cell_formula(sheet, cell);
    if (!parsed) return token_precedents(cell_formula_text(sheet, cell), workbook, changed_names, reaches, node);
    node.evaluable = true;
    scan_calls(*parsed->root, changed_names, reaches, node);
    // Relative references of an array formula count from the cell
    // storing it, for every element.
    const EvaluationContext at{node.address.sheet, cell.row, cell.column, 0};
    std::vector<CellArea> precedents = formula_precedents(*parsed, workbook, at);
    node.reach_known = !node.reaches_any || (!node.reads_cell_info && dynamic_areas_known(*parsed, workbook, at));
    node.picks_by_cells = index_picks_from_cells(*parsed);
    return precedents;
  }

  // A read of `area` by node `id` added since the build, listed beside
  // the built lists.
  void add_edge(const CellArea& area, std::uint32_t id) {
    ++update_entries;
    if (area.first_row == area.last_row && area.first_column == area.last_column) {
      added_cell_readers[key_of(area.sheet, area.first_row, area.first_column)].push_back(id);
      return;
    }
    const auto index = static_cast<std::uint32_t>(area_readers.size());
    area_readers.push_back({area, id});
    if (area.last_column < area.first_column) return;
    if (area.last_column - area.first_column >= kNarrowColumns) {
      wide.push_back(index);  // the highest index: the list stays ascending
      return;
    }
    for (std::uint32_t column = area.first_column; column <= area.last_column; ++column) {
      added_by_column[(std::uint64_t{area.sheet} << 32) | column].push_back(index);
    }
  }

  // What the graph counts of a node, added (1) or taken out (-1).
  void count_in(const Node& node, int by) {
    if (!node.evaluable) not_evaluable += by;
    if (node.calls_outside_library) outside_library += by;
  }

  // Node `id` let go: its reads and its readers are no longer met, and the
  // lists naming it pass over it.
  void let_go(std::uint32_t id) {
    Node& node = nodes[id];
    if (node.gone) return;
    ++update_entries;
    count_in(node, -1);
    node.gone = true;
    ++gone_nodes;
    if (const auto added = added_nodes.find(key_of(node.address.sheet, node.address.row, node.address.column));
        added != added_nodes.end() && added->second == id) {
      added_nodes.erase(added);
    }
    area_elements.erase(id);
  }

  // The nodes of every array formula's area a cell of `written` (sorted)
  // lies in, taken out: edits replace such an area only whole. False where
  // a node of one is not among `written`.
  bool drop_written_areas(const std::vector<CellAddress>& written) {
    const auto order = [](const CellAddress& a, const CellAddress& b) {
      return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
    };
    std::vector<std::uint32_t> anchors;
    for (const CellAddress& at : written) {
      const auto id = node_at(at);
      if (!id || !nodes[*id].in_array_area) continue;
      const auto anchor = node_at({at.sheet, nodes[*id].anchor_row, nodes[*id].anchor_column});
      if (!anchor) return false;
      anchors.push_back(*anchor);
    }
    std::sort(anchors.begin(), anchors.end());
    anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
    std::vector<std::uint32_t> gone;
    for (const std::uint32_t anchor : anchors) {
      gone.push_back(anchor);
      if (const auto found = area_elements.find(anchor); found != area_elements.end()) {
        gone.insert(gone.end(), found->second.begin(), found->second.end());
      }
    }
    for (const std::uint32_t id : gone) {
      if (!std::binary_search(written.begin(), written.end(), nodes[id].address, order)) return false;
    }
    for (const std::uint32_t id : gone) let_go(id);
    return true;
  }

  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_column;  // (sheet, column) key, then area index
  std::vector<std::uint32_t> wide;                                 // area indices, ascending
  // What updates added: nodes by their cell's key, the cells they read,
  // and the areas over each column.
  std::unordered_map<std::uint64_t, std::uint32_t> added_nodes;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> added_cell_readers;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> added_by_column;
  std::uint32_t built_nodes = 0;  // the first nodes, in sheet, row, column order
  std::uint64_t gone_nodes = 0;
  // Nodes let go are kept until they outnumber the live ones, past this
  // many: a graph that updates turned over is built anew.
  static constexpr std::uint64_t kGoneNodesKept = 4096;
  std::int64_t not_evaluable = 0;
  std::int64_t outside_library = 0;
};

// Stores `value` as the cell's cached result; true when it differs.
bool store(Workbook& workbook, const CellAddress& at, Cell* cell, FormulaValue value, const BeforeStore& before_store) {
  Sheet& sheet = workbook.sheets[at.sheet];
  if (cell == nullptr) return false;
  // A formula that names an empty cell shows 0.
  if (value.kind == FormulaValue::Kind::Blank) value = FormulaValue::of_number(0);
  const std::uint8_t flags = cell->flags & kResultFlags;
  const std::uint8_t kept = cell->flags & kArrayElement;
  cell->flags = kept;
  const bool same = formula_detail::value_of_cell(workbook, sheet, *cell) == value &&
                    (value.kind != FormulaValue::Kind::Text || cell->kind == CellKind::FormulaText);
  cell->flags = flags | kept;
  if (same && flags == 0) return false;
  if (before_store) before_store(at, *cell);
  cell->flags = kept;
  if (same) return false;
  // The stored spelling belonged to the value it replaces.
  if (cell->extra != kNone) sheet.extras[cell->extra].value_text = kNone;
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
  sheet.modified = true;
  return true;
}

// A formula the engine did not compute. What it stored stands while
// nothing it reads has changed; once something has (`changed`), or with
// nothing stored, or on a cycle, it has no result.
void mark_not_computed(Workbook& workbook, const CellAddress& at, Cell* cell, bool changed, bool on_cycle,
                       const BeforeStore& before_store) {
  if (cell == nullptr) return;
  std::uint8_t flags = kResultUntrusted | (cell->flags & kArrayElement);
  if (changed || cell->kind == CellKind::Blank || (cell->flags & kResultUnavailable) != 0) {
    flags |= kResultUnavailable;
  }
  if (on_cycle) flags |= kResultCycle;
  if (cell->flags == flags) return;
  if (before_store) before_store(at, *cell);
  // The sheet is written again without the result it can no longer show.
  if ((flags & kResultUnavailable) != 0 && (cell->flags & kResultUnavailable) == 0) {
    workbook.sheets[at.sheet].modified = true;
  }
  cell->flags = flags;
}

// What evaluating one formula gave, before it is stored.
struct Outcome {
  bool parsed = false;
  Evaluation result;
  // The node's own cell's place in its sheet, where the evaluation found
  // it: the store goes there without looking it up again.
  std::size_t cell = kNoCell;
  static constexpr std::size_t kNoCell = ~std::size_t{0};
};

// Formulas of one wave evaluated before any of them is stored: enough to
// keep a pool busy, few enough that their results stay small.
constexpr std::size_t kBatch = 16384;

Outcome compute(const Workbook& workbook, const Node& node, std::time_t now, std::uint64_t random_seed,
                const PendingCell* pending, LookupIndexes* lookups, ParseMemo* memo = nullptr) {
  Outcome out;
  if (!node.evaluable) return out;
  const Sheet& sheet = workbook.sheets[node.address.sheet];
  // The cell storing the formula: for an element of an array formula's
  // area, the area's first cell.
  const Cell& own = node.in_array_area ? cell_at(sheet, node.anchor_row, node.anchor_column)
                                       : cell_at(sheet, node.address.row, node.address.column);
  if (!node.in_array_area) out.cell = static_cast<std::size_t>(&own - sheet.cells.data());
  std::optional<ParsedFormula> own_parse;
  const ParsedFormula* formula = nullptr;
  if (memo != nullptr) {
    formula = parse_cell_formula(sheet, own, *memo);
  } else if ((own_parse = parse_cell_formula(sheet, own))) {
    formula = &*own_parse;
  }
  if (formula == nullptr) return out;
  out.parsed = true;
  // ROW() and COLUMN() give each element of an area its own row or
  // column, which the evaluator, placed at the area's first cell, does
  // not.
  if (node.in_array_area && node.reads_position) {
    out.result.evaluated = false;
    return out;
  }
  const bool array = node.in_array_area || one_cell_array(sheet, own);
  // What reaches cells its text does not name, or changes at each
  // calculation, is evaluated cell by cell.
  const bool shareable = memo != nullptr && !array && !node.reaches_any && !node.changes_each_pass && !node.reads_position;
  ParseMemo::Entry* const kept = memo != nullptr ? memo->used : nullptr;
  if (shareable && kept != nullptr && kept->result && kept->result_sheet == node.address.sheet) {
    out.result = *kept->result;
    out.result.cells_read = 0;  // this cell read nothing itself
    return out;
  }
  EvaluationContext context{node.address.sheet, own.row, own.column, now, random_seed,
                            node.reaches_any ? pending : nullptr, lookups, array};
  context.element_row = node.address.row - own.row;
  context.element_column = node.address.column - own.column;
  out.result = evaluate_formula(*formula, workbook, context);
  if (kept != nullptr && shareable && !out.result.read_position && !out.result.waiting) {
    kept->result = out.result;
    kept->result_sheet = node.address.sheet;
  } else if (kept != nullptr) {
    kept->result.reset();
  }
  return out;
}

// Every formula downstream of those in `queue` from `from` on, given `bit`
// and appended to `queue` in the order met.
void reach(const Graph& graph, std::uint8_t bit, std::vector<std::uint32_t>& queue, std::size_t from) {
  for (std::size_t i = from; i < queue.size(); ++i) {
    graph.readers_of(graph.nodes[queue[i]].address, [&](std::uint32_t id) {
      NodeStates::State& state = graph.states[id];
      if ((state.bits & bit) == 0) {
        state.bits |= bit;
        queue.push_back(id);
      }
    });
  }
}

// Whether a change of the sheets `names` may change what a formula with
// INDIRECT or OFFSET of a known reach reads: it computes its reference
// text, or its text names one of the sheets. Positions (OFFSET) and
// texts written out in full that name none of them read the same cells.
bool sheet_change_reaches(const Workbook& workbook, const Node& node, const std::vector<std::string>& names) {
  if (names.empty() || node.computes_reference_text) return true;
  const Sheet& sheet = workbook.sheets[node.address.sheet];
  const Cell& own = node.in_array_area ? cell_at(sheet, node.anchor_row, node.anchor_column)
                                       : cell_at(sheet, node.address.row, node.address.column);
  const std::string text = upper_ascii(cell_formula_text(sheet, own));
  for (const std::string& name : names) {
    std::string quoted;  // as a quoted sheet name spells it: "'Bob''s'"
    for (const char c : upper_ascii(name)) {
      quoted += c;
      if (c == '\'') quoted += c;
    }
    if (text.find(upper_ascii(name)) != std::string::npos || text.find(quoted) != std::string::npos) return true;
  }
  return false;
}

// The formulas an edit reached: those it wrote or rewrote, those reading
// what it wrote, moved or hid, those naming a changed defined name, those
// that may read any cell, and everything downstream of them; marked
// reached and listed in the order met.
std::vector<std::uint32_t> reached_by(const Workbook& workbook, const Graph& graph, const RecalcChanges& changes) {
  std::vector<std::uint32_t> queue;
  const auto mark_one = [&](std::uint32_t id) {
    NodeStates::State& state = graph.states[id];
    if ((state.bits & NodeStates::kReached) == 0) {
      state.bits |= NodeStates::kReached;
      queue.push_back(id);
    }
  };
  const auto mark = [&](std::uint32_t id) {
    mark_one(id);
    if (const auto found = graph.area_elements.find(id); found != graph.area_elements.end()) {
      for (const std::uint32_t element : found->second) mark_one(element);
    }
  };
  for (const CellAddress& at : changes.cells) {
    if (const auto found = graph.node_at(at)) mark(*found);
    graph.readers_of(at, mark);
  }
  for (const CellArea& area : changes.areas) {
    graph.readers_of_area(area, mark);
    // The formulas inside the area moved: those that read their own
    // position (ROW(), COLUMN()) read another one now.
    for (std::uint32_t id = 0; id < graph.nodes.size(); ++id) {
      const CellAddress& at = graph.nodes[id].address;
      if (!graph.nodes[id].gone && graph.nodes[id].reads_position && at.sheet == area.sheet && at.row >= area.first_row && at.row <= area.last_row &&
          at.column >= area.first_column && at.column <= area.last_column) {
        mark(id);
      }
    }
  }
  for (const std::uint32_t id : graph.naming_changed) {
    if (!graph.nodes[id].gone) mark(id);
  }
  if (changes.volatile_reached) {
    // What INDIRECT and OFFSET reach from stable arguments is among the
    // formula's precedents, unless the sheets it may name changed.
    for (const std::uint32_t id : graph.reaching_any) {
      const Node& node = graph.nodes[id];
      if (node.gone) continue;
      if (!node.reach_known || (changes.sheets_changed && sheet_change_reaches(workbook, node, changes.sheet_names))) {
        mark(id);
      }
    }
  }
  reach(graph, NodeStates::kReached, queue, 0);
  return queue;
}

// Whether storing a result or a flag changed what the cell reads as.
struct CellState {
  CellKind kind = CellKind::Blank;
  std::uint8_t flags = 0;
  std::uint32_t text_count = 0;
  double number = 0;
};
CellState state_of(const Sheet& sheet, const Cell& cell) {
  return {cell.kind, cell.flags, static_cast<std::uint32_t>(sheet.texts.size()),
          cell.kind == CellKind::Number || cell.kind == CellKind::Boolean ? cell.value.number : 0};
}
bool changed_since(const Sheet& sheet, const Cell& cell, const CellState& before) {
  const CellState now = state_of(sheet, cell);
  // A new text or error is a new entry in the sheet's texts.
  return now.kind != before.kind || now.flags != before.flags || now.text_count != before.text_count ||
         !(now.number == before.number || (std::isnan(now.number) && std::isnan(before.number)));
}

// False for a cell no longer there (an edit cleared it since).
bool held_on_cycle(const Workbook& workbook, const CellAddress& at) {
  if (at.sheet >= workbook.sheets.size()) return false;
  const Cell* cell = find_cell(workbook.sheets[at.sheet], at.row, at.column);
  return cell != nullptr && (cell->flags & kResultCycle) != 0;
}

// The graph's list of cycle cells after a calculation: those it marked
// added, those it calculated off a cycle taken out.
void remember_cycles(const Workbook& workbook, const Graph& graph, const std::vector<CellAddress>& marked) {
  std::vector<CellAddress>& cells = graph.cycle_cells;
  if (cells.empty() && marked.empty()) return;
  cells.insert(cells.end(), marked.begin(), marked.end());
  const auto order = [](const CellAddress& a, const CellAddress& b) {
    return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
  };
  std::sort(cells.begin(), cells.end(), order);
  cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  std::erase_if(cells, [&](const CellAddress& at) { return !held_on_cycle(workbook, at); });
}

// Evaluates the formulas downstream of `seeds` and of what `changes`
// reached (none: the recalculation follows no edit), precedents first.
// Those downstream of the clock and random formulas alone are evaluated
// only once something they read changed: a clock formula giving what it
// held leaves its readers as they are.
RecalcReport run(Workbook& workbook, const Graph& graph, const std::vector<std::uint32_t>& seeds,
                 const RecalcChanges* changes, std::time_t now, const BeforeStore& before_store,
                 const WorkPoster& poster) {
  // Reached: what changed, as mark_not_computed takes it; forced:
  // evaluated whatever its precedents give; dirty: evaluated, or left as it
  // is, in precedence order.
  using enum NodeStates::Bit;
  NodeStates& states = graph.states;
  states.begin(graph.nodes.size());
  const auto is = [&](std::uint32_t id, std::uint8_t bit) { return states.has(id, bit); };
  std::vector<std::uint32_t> queue = changes != nullptr ? reached_by(workbook, graph, *changes) : std::vector<std::uint32_t>();
  for (const std::uint32_t id : queue) states[id].bits |= kDirty | kForced;
  // The clock moved and the random numbers are drawn again: every
  // calculation evaluates them, edit or none.
  {
    std::vector<std::uint32_t> moved;
    for (const std::uint32_t id : graph.each_pass) {
      if (graph.nodes[id].gone) continue;
      NodeStates::State& state = states[id];
      state.bits |= kForced | kReached;
      if ((state.bits & kDirty) == 0) {
        state.bits |= kDirty;
        moved.push_back(id);
      }
    }
    reach(graph, kDirty, moved, 0);
    for (const std::uint32_t id : moved) states[id].bits |= kBehindClock;
    queue.insert(queue.end(), moved.begin(), moved.end());
  }
  std::sort(queue.begin(), queue.end());
  // Everything downstream of the seeds is evaluated too.
  {
    std::vector<std::uint32_t> pushed;
    const auto push = [&](std::uint32_t id) {
      NodeStates::State& state = states[id];
      if ((state.bits & kForced) != 0) return;
      state.bits |= kForced;
      pushed.push_back(id);
      if ((state.bits & kDirty) == 0) {
        state.bits |= kDirty;
        queue.push_back(id);
      }
    };
    for (const std::uint32_t id : seeds) {
      push(id);
      if (const auto found = graph.area_elements.find(id); found != graph.area_elements.end()) {
        for (const std::uint32_t element : found->second) push(element);
      }
    }
    for (std::size_t i = 0; i < pushed.size(); ++i) graph.readers_of(graph.nodes[pushed[i]].address, push);
  }
  std::uint64_t random_seed = 0;
  os_random_source().fill(std::span(reinterpret_cast<std::uint8_t*>(&random_seed), sizeof random_seed));

  // Precedents first; what is left on a cycle never becomes ready. The
  // edges to dirty readers are kept in one array, grouped by precedent.
  for (std::uint32_t k = 0; k < queue.size(); ++k) states[queue[k]].slot = k;
  std::vector<std::uint32_t> next_start(queue.size() + 1, 0);
  std::vector<std::uint32_t> next;
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;  // precedent's slot, reader
    for (std::uint32_t k = 0; k < queue.size(); ++k) {
      graph.readers_of(graph.nodes[queue[k]].address, [&](std::uint32_t reader) {
        if (!is(reader, kDirty)) return;
        edges.push_back({k, reader});
        ++states[reader].waiting;
        ++next_start[k + 1];
      });
    }
    for (std::size_t i = 1; i < next_start.size(); ++i) next_start[i] += next_start[i - 1];
    next.resize(edges.size());
    std::vector<std::uint32_t> filled(next_start.begin(), next_start.end() - 1);
    for (const auto& [k, reader] : edges) next[filled[k]++] = reader;
  }
  // A formula an earlier calculation left on or behind a cycle, and not
  // taken again now, still holds up every formula reading it, as it would
  // in a calculation of everything: those readers end behind the cycle.
  for (const CellAddress& at : graph.cycle_cells) {
    const auto id = graph.node_at(at);
    if (!id || is(*id, kDirty) || !held_on_cycle(workbook, at)) continue;
    graph.readers_of(at, [&](std::uint32_t reader) {
      if (is(reader, kDirty)) ++states[reader].waiting;
    });
  }
  std::vector<std::uint32_t> order;
  for (std::uint32_t id : queue) {
    if (states[id].waiting == 0) order.push_back(id);
  }
  // A formula that may read cells its text does not name cannot wait for
  // them in the graph: it is told which are still to come, and one that
  // read any is tried again after them.
  // A cell on or behind a cycle never comes: what reads it waits on it to
  // the end, and is behind the cycle too.
  const PendingCell pending = [&](std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
    const auto id = graph.node_at({sheet, row, column});
    return id && ((is(*id, kDirty) && !is(*id, kSettled)) || held_on_cycle(workbook, {sheet, row, column}));
  };
  // A formula reads an area only once every formula inside it has its new
  // result, so an index built over an area in this calculation stays true
  // to it until the calculation ends.
  LookupIndexes lookups;
  RecalcReport report;
  std::unordered_set<std::string> unsupported;
  // The readers of a settled formula may go on; those behind the clock
  // alone are evaluated once it changed.
  const auto release = [&](std::uint32_t id, bool changed) {
    NodeStates::State& own = states[id];
    own.bits |= kSettled;
    for (std::uint32_t e = next_start[own.slot]; e < next_start[own.slot + 1]; ++e) {
      NodeStates::State& reader = states[next[e]];
      if (changed) reader.bits |= (reader.bits & kBehindClock) != 0 ? kForced | kReached : kForced;
      if (--reader.waiting == 0) order.push_back(next[e]);
    }
  };
  const auto settle = [&](std::uint32_t id, Outcome& outcome, bool on_cycle) {
    const Node& node = graph.nodes[id];
    report.cells_read += outcome.result.cells_read;
    // Stores leave the cells where they are: the one looked up here is
    // the one written.
    Sheet& sheet = workbook.sheets[node.address.sheet];
    Cell& cell = outcome.cell != Outcome::kNoCell ? sheet.cells[outcome.cell]
                                                  : *find_cell(sheet, node.address.row, node.address.column);
    const CellState before = state_of(sheet, cell);
    if (on_cycle) {
      // Its readers stay held up: they are behind the cycle.
      report.cycles.push_back(node.address);
      mark_not_computed(workbook, node.address, &cell, is(id, kReached), true, before_store);
      states[id].bits |= kSettled;
      return;
    }
    if (!outcome.parsed || !outcome.result.evaluated) {
      report.not_evaluated.push_back(node.address);
      mark_not_computed(workbook, node.address, &cell, is(id, kReached), false, before_store);
      if (outcome.parsed && !outcome.result.unsupported.empty() &&
          unsupported.insert(outcome.result.unsupported).second) {
        report.unsupported.push_back(outcome.result.unsupported);
      }
    } else {
      store(workbook, node.address, &cell, std::move(outcome.result.value), before_store);
      ++report.evaluated;
    }
    release(id, changed_since(sheet, cell, before));
  };
  // Taken wave by wave: the formulas that became ready while the wave
  // before was stored read nothing in their own wave, so a wave is
  // evaluated side by side on a read-only workbook and then stored in
  // order, exactly as one formula after another would be.
  std::vector<Outcome> outcomes;
  std::vector<std::uint32_t> deferred;
  std::size_t i = 0;
  for (;;) {
    while (i < order.size()) {
      const std::size_t wave_end = order.size();
      while (i < wave_end) {
        const std::size_t batch = std::min(wave_end - i, kBatch);
        outcomes.assign(batch, Outcome{});
        in_runs(batch, poster, [&](std::size_t first, std::size_t end) {
          ParseMemo memo;
          for (std::size_t k = first; k < end; ++k) {
            if (!is(order[i + k], kForced)) continue;
            outcomes[k] = compute(workbook, graph.nodes[order[i + k]], now, random_seed, &pending, &lookups, &memo);
          }
        });
        for (std::size_t k = 0; k < batch; ++k) {
          const std::uint32_t id = order[i + k];
          if (!is(id, kForced)) {
            release(id, false);
          } else if (outcomes[k].result.waiting) {
            report.cells_read += outcomes[k].result.cells_read;
            deferred.push_back(id);
          } else {
            settle(id, outcomes[k], false);
          }
        }
        i += batch;
      }
    }
    if (deferred.empty()) break;
    // One at a time now, in the order they were met, each seeing what
    // those before it stored.
    std::vector<std::uint32_t> retry;
    retry.swap(deferred);
    bool progress = false;
    for (std::uint32_t id : retry) {
      Outcome outcome = compute(workbook, graph.nodes[id], now, random_seed, &pending, &lookups);
      if (outcome.result.waiting) {
        report.cells_read += outcome.result.cells_read;
        deferred.push_back(id);
      } else {
        settle(id, outcome, false);
        progress = true;
      }
    }
    // Formulas that wait on one another through what they reach are a
    // cycle.
    if (!progress) {
      Outcome none;
      for (std::uint32_t id : deferred) settle(id, none, true);
      deferred.clear();
    }
  }
  // Cells on a cycle and those that read one are left with no value the
  // engine could stand behind.
  for (std::uint32_t id : queue) {
    if (is(id, kSettled)) continue;
    const CellAddress& at = graph.nodes[id].address;
    report.cycles.push_back(at);
    mark_not_computed(workbook, at, find_cell(workbook.sheets[at.sheet], at.row, at.column), is(id, kReached), true,
                      before_store);
  }
  remember_cycles(workbook, graph, report.cycles);
  // A file whose cached results are not all ours asks its reader to
  // calculate again; once asked, it keeps asking, as a result it left
  // behind may still be there.
  // Results kept from the file count too, reached or not.
  const bool foreign = !report.cycles.empty() || !report.not_evaluated.empty() || !graph.all_evaluable ||
                       graph.any_outside_library || graph.incomplete_arrays;
  workbook.full_calc_on_load = workbook.full_calc_on_load || foreign;
  return report;
}

// What the graph's precedents were listed against besides the formulas
// themselves: the sheets' names, their formulas, shared formulas and
// tables, and the defined names.
struct Layout {
  struct SheetLayout {
    std::string name;
    std::size_t formulas = 0;
    std::size_t shared = 0;
    std::vector<MergedRange> tables;
    bool operator==(const SheetLayout& other) const {
      return name == other.name && formulas == other.formulas && shared == other.shared &&
             tables.size() == other.tables.size() &&
             std::equal(tables.begin(), tables.end(), other.tables.begin(), [](const MergedRange& a, const MergedRange& b) {
               return a.start_row == b.start_row && a.start_column == b.start_column && a.end_row == b.end_row &&
                      a.end_column == b.end_column;
             });
    }
  };
  std::vector<SheetLayout> sheets;
  std::vector<DefinedName> names;
  bool operator==(const Layout&) const = default;

  // The same but for how many formulas each sheet lists, which a formula
  // written into a cell changes.
  bool same_but_formula_counts(const Layout& other) const {
    if (sheets.size() != other.sheets.size() || !(names == other.names)) return false;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      SheetLayout counted = other.sheets[i];
      counted.formulas = sheets[i].formulas;
      if (!(sheets[i] == counted)) return false;
    }
    return true;
  }

  static Layout of(const Workbook& workbook) {
    Layout out;
    for (const Sheet& sheet : workbook.sheets) {
      out.sheets.push_back({sheet.name, sheet.formulas.size(), sheet.shared_formulas.size(), sheet.tables});
    }
    out.names = workbook.defined_names;
    return out;
  }
};

}  // namespace

// The graph a session keeps between its edits.
struct DependencyGraph {
  DependencyGraph(const Workbook& workbook, const WorkPoster& poster) : graph(workbook, poster), layout(Layout::of(workbook)) {}
  Graph graph;
  Layout layout;
};

namespace {

// The workbook's kept graph as its own, copied from the one it shares
// where it shares one: a calculation writes into the graph's states.
std::shared_ptr<DependencyGraph>& own_graph(Workbook& workbook) {
  CalculationMemo& memo = workbook.calculation;
  if (memo.shared_graph) {
    memo.graph = std::make_shared<DependencyGraph>(*memo.shared_graph);
    memo.shared_graph.reset();
  }
  return memo.graph;
}

// The workbook's kept graph, built again when the edit may have changed
// what a formula reads: a formula written, rewritten or removed, cells
// moved, a defined name changed, or sheets, tables or formulas that are
// not as they were when it was built.
// Formulas written, rewritten or removed in plain cells are changed in
// the graph in place; anything else builds it anew.
void update_kept_graph(Workbook& workbook, const std::vector<CellAddress>& written, bool layout_changed) {
  std::shared_ptr<DependencyGraph>& kept = own_graph(workbook);
  const Layout now = Layout::of(workbook);
  if (kept && (layout_changed || !kept->layout.same_but_formula_counts(now))) kept.reset();
  std::vector<CellAddress> formula_cells;
  std::vector<CellAddress> moved_picks;
  for (std::size_t i = 0; kept && i < written.size(); ++i) {
    const CellAddress& at = written[i];
    Sheet& sheet = workbook.sheets[at.sheet];
    const Cell* cell = find_cell(sheet, at.row, at.column);
    const bool formula = cell != nullptr && cell->extra != kNone && sheet.extras[cell->extra].formula != kNone;
    if (formula || kept->graph.node_at(at)) formula_cells.push_back(at);
    // The area an INDIRECT or OFFSET reaches from plain cells is listed
    // among its precedents as those cells read when the graph was built.
    // An INDEX picking by such a cell's value has its reads listed again,
    // as a formula written there would.
    bool read_for_a_reach = false;
    kept->graph.readers_of(at, [&](std::uint32_t id) {
      const Node& reader = kept->graph.nodes[id];
      read_for_a_reach |= reader.reaches_any;
      if (reader.picks_by_cells) moved_picks.push_back(reader.address);
    });
    if (read_for_a_reach) kept.reset();
  }
  // Formulas that changed without a written cell to say where.
  if (kept && formula_cells.empty() && !(kept->layout == now)) kept.reset();
  formula_cells.insert(formula_cells.end(), moved_picks.begin(), moved_picks.end());
  std::sort(formula_cells.begin(), formula_cells.end(), [](const CellAddress& a, const CellAddress& b) {
    return std::tie(a.sheet, a.row, a.column) < std::tie(b.sheet, b.row, b.column);
  });
  formula_cells.erase(std::unique(formula_cells.begin(), formula_cells.end()), formula_cells.end());
  if (kept && !formula_cells.empty()) {
    if (kept->graph.update_written(workbook, formula_cells)) {
      kept->layout = now;
    } else {
      kept.reset();
    }
  }
}

// The same, the graph built anew where none could be kept.
std::shared_ptr<const DependencyGraph> kept_graph(Workbook& workbook, const std::vector<CellAddress>& written,
                                                  bool layout_changed, const WorkPoster& poster, bool* built = nullptr) {
  std::shared_ptr<DependencyGraph>& kept = workbook.calculation.graph;
  update_kept_graph(workbook, written, layout_changed);
  if (!kept) {
    mark_array_elements(workbook);
    kept = std::make_shared<DependencyGraph>(workbook, poster);
    ++workbook.calculation.graphs_built;
    if (built != nullptr) *built = true;
  }
  return kept;
}

// A stored formula result the value matches, as store() compares them.
bool holds(const Workbook& workbook, const CellAddress& at, FormulaValue value) {
  const Sheet& sheet = workbook.sheets[at.sheet];
  const Cell& cell = cell_at(sheet, at.row, at.column);
  if (cell.flags != 0) return false;
  if (value.kind == FormulaValue::Kind::Blank) value = FormulaValue::of_number(0);
  return stored_cell_value(workbook, sheet, at.row, at.column) == value &&
         (value.kind != FormulaValue::Kind::Text || cell.kind == CellKind::FormulaText);
}

// With every other result stored as it stands, whether each formula
// calling the clock (directly) gives what it holds: the stored results are
// then what a calculation would give, and nothing needs calculating. Found
// from the formulas' texts, without the graph; a formula drawing random
// numbers, reading cells its text does not name, or calling the clock
// through a defined name says no.
bool clock_formulas_hold(const Workbook& workbook, std::time_t now) {
  const NameReaches reaches = name_reaches(workbook);
  for (const auto& [name, reach] : reaches) {
    if (reach.changes_each_pass) return false;
  }
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    const Sheet& sheet = workbook.sheets[s];
    std::vector<char> suspect(sheet.formulas.size(), 0);
    std::unordered_set<std::uint32_t> suspect_shared;
    for (std::size_t f = 0; f < sheet.formulas.size(); ++f) {
      if (!text_may_change_each_pass(sheet.formulas[f].text)) continue;
      suspect[f] = 1;
      if (sheet.formulas[f].type == FormulaType::Shared) suspect_shared.insert(sheet.formulas[f].shared_index);
    }
    for (const Cell& cell : sheet.cells) {
      if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) continue;
      const Formula& formula = sheet.formulas[sheet.extras[cell.extra].formula];
      if (!suspect[sheet.extras[cell.extra].formula] &&
          !(formula.type == FormulaType::Shared && suspect_shared.contains(formula.shared_index))) {
        continue;
      }
      Node node{{s, cell.row, cell.column}, false};
      const auto parsed = parse_cell_formula(sheet, cell);
      if (!parsed) return false;
      scan_calls(*parsed->root, {}, reaches, node);
      if (!node.changes_each_pass) continue;
      if (node.reaches_any || text_may_draw_random(cell_formula_text(sheet, cell))) return false;
      const Evaluation result = evaluate_formula(*parsed, workbook, {s, cell.row, cell.column, now, 0});
      if (!result.evaluated || !holds(workbook, node.address, result.value)) return false;
    }
  }
  return true;
}

}  // namespace

RecalcReport recalculate_all(Workbook& workbook, std::time_t now, const BeforeStore& before_store,
                             const WorkPoster& poster) {
  workbook.calculation.drop_graph();
  const auto kept = kept_graph(workbook, {}, false, poster);
  const Graph& graph = kept->graph;
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t i = 0; i < graph.nodes.size(); ++i) {
    if (!graph.nodes[i].gone) seeds.push_back(i);
  }
  return run(workbook, graph, seeds, nullptr, now, before_store, poster);
}

RecalcReport recalculate_all(Workbook& workbook, const RecalcChanges& changes, std::time_t now,
                             const BeforeStore& before_store, const WorkPoster& poster) {
  workbook.calculation.drop_graph();
  std::optional<Graph> own;
  std::shared_ptr<const DependencyGraph> kept;
  // A graph listing which formulas name a changed defined name is this
  // calculation's alone.
  if (!changes.names.empty()) {
    mark_array_elements(workbook);
    own.emplace(workbook, poster, changes.names);
    ++workbook.calculation.graphs_built;
  } else {
    kept = kept_graph(workbook, {}, false, poster);
  }
  const Graph& graph = own ? *own : kept->graph;
  std::vector<std::uint32_t> seeds;
  for (std::uint32_t i = 0; i < graph.nodes.size(); ++i) {
    if (!graph.nodes[i].gone) seeds.push_back(i);
  }
  return run(workbook, graph, seeds, &changes, now, before_store, poster);
}

bool may_change_each_pass(const Workbook& workbook) {
  for (const DefinedName& defined : workbook.defined_names) {
    if (text_may_change_each_pass(defined.text)) return true;
  }
  for (const Sheet& sheet : workbook.sheets) {
    for (const Formula& formula : sheet.formulas) {
      if (text_may_change_each_pass(formula.text)) return true;
    }
  }
  return false;
}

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
                              const BeforeStore& before_store, const WorkPoster& poster) {
  // Nothing changed but the clock: when the clock formulas give what they
  // hold, so does everything reading them.
  if (changed.empty() && clock_formulas_hold(workbook, now)) return {};
  const auto kept = kept_graph(workbook, {}, false, poster);
  const Graph& graph = kept->graph;
  std::vector<std::uint32_t> seeds;
  for (const CellAddress& at : changed) {
    if (const auto found = graph.node_at(at)) seeds.push_back(*found);
  }
  for (const CellAddress& at : changed) graph.readers_of(at, [&](std::uint32_t id) { seeds.push_back(id); });
  return run(workbook, graph, seeds, nullptr, now, before_store, poster);
}

RecalcReport recalculate_from(Workbook& workbook, const RecalcChanges& changes, std::time_t now,
                              const BeforeStore& before_store, const WorkPoster& poster) {
  if (!changes.names.empty()) {
    workbook.calculation.drop_graph();
    mark_array_elements(workbook);
    const Graph graph(workbook, poster, changes.names);
    ++workbook.calculation.graphs_built;
    return run(workbook, graph, {}, &changes, now, before_store, poster);
  }
  bool built = false;
  const CalculationMemo& memo = workbook.calculation;
  const DependencyGraph* before = memo.graph ? memo.graph.get() : memo.shared_graph.get();
  const std::uint64_t entries_before = before != nullptr ? before->graph.update_entries : 0;
  const auto kept = kept_graph(workbook, changes.cells, !changes.areas.empty(), poster, &built);
  RecalcReport report = run(workbook, kept->graph, {}, &changes, now, before_store, poster);
  report.built_graph = built;
  if (!built) report.graph_entries_updated = kept->graph.update_entries - entries_before;
  return report;
}

void keep_graph_through_restore(Workbook& workbook, const std::vector<CellAddress>& rewritten,
                                const std::vector<CellAddress>& results) {
  if (!workbook.calculation.graph && !workbook.calculation.shared_graph) return;
  update_kept_graph(workbook, rewritten, false);
  const std::shared_ptr<DependencyGraph>& kept = workbook.calculation.graph;
  if (!kept) return;
  // The cycle marks the restore put back are the graph's to know of, as a
  // graph built now would find them.
  std::vector<CellAddress> cycles;
  for (const auto* list : {&rewritten, &results}) {
    for (const CellAddress& at : *list) {
      if (held_on_cycle(workbook, at)) cycles.push_back(at);
    }
  }
  remember_cycles(workbook, kept->graph, cycles);
}

void prepare_kept_graph(Workbook& workbook, const WorkPoster& poster) {
  (void)kept_graph(workbook, {}, false, poster);
}

std::shared_ptr<const DependencyGraph> share_kept_graph(Workbook& workbook) {
  CalculationMemo& memo = workbook.calculation;
  if (memo.graph) memo.shared_graph = std::move(memo.graph);
  memo.graph.reset();
  return memo.shared_graph;
}

bool stand_on_shared_graph(Workbook& workbook, const std::shared_ptr<const DependencyGraph>& graph) {
  if (graph == nullptr || !(graph->layout == Layout::of(workbook))) return false;
  mark_array_elements(workbook);
  workbook.calculation.graph.reset();
  workbook.calculation.shared_graph = graph;
  return true;
}

GraphBuild::GraphBuild(Workbook& workbook, WorkPoster poster) : workbook_(workbook) {
  if (workbook.calculation.graph || workbook.calculation.shared_graph) return;
  // The only change the build makes to the cells, made before it starts.
  mark_array_elements(workbook);
  done_.store(false, std::memory_order_relaxed);
  try {
    thread_ = std::thread([this, poster = std::move(poster)] {
      try {
        built_ = std::make_shared<DependencyGraph>(std::as_const(workbook_), poster);
      } catch (...) {
        // Nothing escapes the thread: the first calculation that needs the
        // graph builds it, and says what went wrong there.
        built_.reset();
      }
      done_.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the first edit builds the graph itself.
    done_.store(true, std::memory_order_relaxed);
  }
}

GraphBuild::~GraphBuild() {
  if (thread_.joinable()) thread_.join();
}

void GraphBuild::finish() {
  if (thread_.joinable()) thread_.join();
  // A graph kept meanwhile, or a layout that moved, wins over this one.
  if (built_ && !workbook_.calculation.graph && !workbook_.calculation.shared_graph &&
      built_->layout == Layout::of(workbook_)) {
    workbook_.calculation.graph = std::move(built_);
    ++workbook_.calculation.graphs_built;
  }
  built_.reset();
}

void respell_keeping_graph(Workbook& workbook, const std::function<bool()>& respell) {
  std::shared_ptr<DependencyGraph>& kept = own_graph(workbook);
  const Layout before = Layout::of(workbook);
  const bool current = kept && kept->layout.same_but_formula_counts(before);
  const bool meaning_kept = respell();
  if (!kept) return;
  if (!current || !meaning_kept) {
    kept.reset();
    return;
  }
  // What the respelling changed of the layout, and only that, is taken
  // into the graph's record of it: a change made before still shows.
  const Layout after = Layout::of(workbook);
  for (std::size_t i = 0; i < after.sheets.size(); ++i) {
    kept->layout.sheets[i].formulas += after.sheets[i].formulas - before.sheets[i].formulas;
    kept->layout.sheets[i].shared = kept->layout.sheets[i].shared + after.sheets[i].shared - before.sheets[i].shared;
  }
}

bool has_result(const Cell& cell) { return (cell.flags & (kResultUnavailable | kResultCycle)) == 0; }

std::string_view missing_result_text(const Cell& cell) {
  return (cell.flags & kResultCycle) != 0 ? kCycleText : kNotComputedText;
}

}  // namespace ombrix::spreadsheet_engine
