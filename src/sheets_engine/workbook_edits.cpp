/*
 * Applies batches of spreadsheet edits to a workbook in memory, and undoes them. apply_batch
 * starts an UndoLog, sends each operation through BatchEditor to the overload for its type, then
 * recalculates formulas; a failure rolls the whole batch back. Cell edits are gathered first and
 * merged into the sorted cells in one pass, and the earlier state has to be logged before it is
 * changed. roll_back plays the log from newest to oldest, then cuts the shared pools to their old
 * sizes. EditHistory keeps finished logs within its caps and redoes a batch by running its
 * operations again.
 */
#include "sheets_engine/workbook_edits.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include "grid/a1_reference.h"
#include "sheets_engine/formula_eval.h"
#include "sheets_engine/formula_recalc.h"
#include "sheets_engine/formula_references.h"
#include "sheets_engine/formula_tokens.h"
#include "sheets_engine/xml_text.h"

namespace ombrix::sheets_engine {
namespace {

// These are sizes, not last indices. Rows and columns are zero-based here, so the last valid row
// is 1,048,575 and the last valid column 16,383.
constexpr std::uint32_t kRows = 1'048'576;
constexpr std::uint32_t kColumns = 16'384;
constexpr std::string_view kFilterName = "_xlnm._FilterDatabase";

EditError invalid(std::string message) { return EditError{"invalid_operation", std::move(message)}; }

// The row fills the high 32 bits, so comparing keys as numbers gives row order first and column
// order within a row. Row 2, column 3 becomes 2 * 4294967296 + 3 = 8589934595. Sorting, binary
// search and merging of cells all rest on this order.
std::uint64_t key_of(std::uint32_t row, std::uint32_t column) { return (std::uint64_t{row} << 32) | column; }

// The pointer leads into workbook.sheets. It stops being valid when a sheet is added or the list
// is rebuilt, so look the sheet up again after such a step.
Sheet* sheet_by_id(Workbook& workbook, std::string_view id) {
  for (Sheet& sheet : workbook.sheets) {
    if (sheet.id == id) return &sheet;
  }
  return nullptr;
}

// Names are compared with same_sheet_name, the same test that formula references go through, and
// not byte by byte as ids are.
Sheet* sheet_by_name(Workbook& workbook, std::string_view name) {
  for (Sheet& sheet : workbook.sheets) {
    if (same_sheet_name(sheet.name, name)) return &sheet;
  }
  return nullptr;
}

// Empty text takes no slot and is kNone instead. Other text is appended even when an equal entry
// exists, so indices already held by cells and formulas keep their meaning.
std::uint32_t add_markup(Sheet& sheet, const std::string& text) {
  if (text.empty()) return kNone;
  sheet.markup.push_back(text);
  return static_cast<std::uint32_t>(sheet.markup.size() - 1);
}

// Turns a stored cell, which is mostly indices into its sheet's side tables, into a value that
// owns its text. The copy can then wait in the undo log or be edited while those tables grow. A
// shared string stays an index: that pool is only appended to by edits and is cut back only after
// a rollback has restored the cells.
CellContent capture(const Sheet& sheet, const Cell& cell) {
  CellContent content;
  content.kind = cell.kind;
  content.style = cell.style;
  switch (cell.kind) {
    case CellKind::Number:
    case CellKind::Boolean: content.number = cell.value.number; break;
    case CellKind::SharedString: content.shared_string = cell.value.index; break;
    case CellKind::Error:
    case CellKind::FormulaText:
    case CellKind::InlineString:
    case CellKind::Date: content.text = std::string(sheet.texts[cell.value.index]); break;
    case CellKind::Blank: break;
  }
  if (cell.extra != kNone) {
    const CellExtra& extra = sheet.extras[cell.extra];
    if (extra.formula != kNone) {
      const Formula& formula = sheet.formulas[extra.formula];
      content.formula = FormulaContent{formula.text, std::string(markup_of(sheet, formula.attributes)), formula.type,
                                       formula.shared_index};
    }
    content.attributes = std::string(markup_of(sheet, extra.attributes));
    content.inline_markup = std::string(markup_of(sheet, extra.inline_markup));
  }
  return content;
}

// The reverse of capture. It appends to the sheet's texts, formulas, markup and extras and
// overwrites nothing, so entries of replaced cells stay behind unused. The narrowing of the column
// to 16 bits loses nothing while columns stay below 16,384.
Cell build_cell(Sheet& sheet, std::uint32_t row, std::uint32_t column, const CellContent& content) {
  Cell cell;
  cell.row = row;
  cell.column = static_cast<std::uint16_t>(column);
  cell.kind = content.kind;
  cell.style = content.style;
  switch (content.kind) {
    case CellKind::Number:
    case CellKind::Boolean: cell.value.number = content.number; break;
    case CellKind::SharedString: cell.value.index = content.shared_string; break;
    case CellKind::Error:
    case CellKind::FormulaText:
    case CellKind::InlineString:
    case CellKind::Date: cell.value.index = sheet.texts.add(content.text); break;
    case CellKind::Blank: break;
  }
  // A plain cell keeps extra at its default and costs no entry in the extras table.
  if (content.formula || !content.attributes.empty() || !content.inline_markup.empty()) {
    CellExtra extra;
    if (content.formula) {
      Formula formula;
      formula.text = content.formula->text;
      formula.attributes = add_markup(sheet, content.formula->attributes);
      formula.type = content.formula->type;
      formula.shared_index = content.formula->shared_index;
      sheet.formulas.push_back(std::move(formula));
      extra.formula = static_cast<std::uint32_t>(sheet.formulas.size() - 1);
    }
    extra.attributes = add_markup(sheet, content.attributes);
    extra.inline_markup = add_markup(sheet, content.inline_markup);
    sheet.extras.push_back(extra);
    cell.extra = static_cast<std::uint32_t>(sheet.extras.size() - 1);
  }
  return cell;
}

// The row table's cell spans computed again from the sorted cells.
void reindex_rows(Sheet& sheet) {
  // Cells and rows both have to be in ascending order, since one index walks the cells once for
  // the whole table. With cells in rows 0, 0, 2 and row entries 0, 1, 2 the spans become (0, 2),
  // (2, 0) and (2, 1). A row entry without cells gets a count of 0, and cells whose row has no
  // entry are stepped over.
  std::size_t next = 0;
  for (RowInfo& row : sheet.rows) {
    while (next < sheet.cells.size() && sheet.cells[next].row < row.index) ++next;
    row.first_cell = static_cast<std::uint32_t>(next);
    std::size_t end = next;
    while (end < sheet.cells.size() && sheet.cells[end].row == row.index) ++end;
    row.cell_count = static_cast<std::uint32_t>(end - next);
    next = end;
  }
}

RowInfo* find_row(Sheet& sheet, std::uint32_t index) {
  // A binary search, so the row table must be ascending. The pointer returned is lost as soon as
  // sheet.rows is rebuilt or erased from. Null means the sheet has no entry for the row, which
  // does not say whether the row exists on the grid.
  const auto found = std::lower_bound(sheet.rows.begin(), sheet.rows.end(), index,
                                      [](const RowInfo& row, std::uint32_t at) { return row.index < at; });
  return found != sheet.rows.end() && found->index == index ? &*found : nullptr;
}

const Cell* find_cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  // Searches by key_of, the order write_cells produces. The pointer lasts until sheet.cells is
  // replaced, so callers capture the content before they write.
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), key_of(row, column),
                                      [](const Cell& cell, std::uint64_t key) { return key_of(cell.row, cell.column) < key; });
  return found != sheet.cells.end() && found->row == row && found->column == column ? &*found : nullptr;
}

// One pending change of a position. Editors collect these and hand them over together, because
// each call of write_cells rebuilds the whole cell vector.
struct CellWrite {
  std::uint64_t key = 0;
  std::optional<CellContent> content;  // none removes the cell
};

// Puts `writes` into the sheet in one pass over its cells. The earlier
// content of every position and every row entry created is told to `log`
// (none while rolling back). Of writes to one position the last wins.
void write_cells(Sheet& sheet, std::vector<CellWrite> writes, UndoLog* log,
                 const std::function<void(const Sheet&, std::uint32_t, std::uint32_t, std::optional<CellContent>)>& on_cell,
                 const std::function<void(const Sheet&, std::uint32_t)>& on_new_row) {
  // The sort must be stable: writes to one position keep the order they were made in, and the loop
  // below lets a later one replace the earlier. The sorted list also lets the merge further down
  // run without searching.
  std::stable_sort(writes.begin(), writes.end(), [](const CellWrite& a, const CellWrite& b) { return a.key < b.key; });
  std::vector<CellWrite> unique;
  unique.reserve(writes.size());
  for (auto& write : writes) {
    if (!unique.empty() && unique.back().key == write.key) unique.back() = std::move(write);
    else unique.push_back(std::move(write));
  }
  // Row entries first, so a rollback removes them after the cells.
  std::vector<std::uint32_t> new_rows;
  for (const auto& write : unique) {
    const auto row = static_cast<std::uint32_t>(write.key >> 32);
    // A removal never creates a row. As the writes are sorted, comparing with the last new row is
    // enough to list a row once, however many of its cells are written.
    if (write.content && (new_rows.empty() || new_rows.back() != row) && find_row(sheet, row) == nullptr) {
      new_rows.push_back(row);
    }
  }
  for (const std::uint32_t row : new_rows) {
    // The callbacks are empty functions during a rollback, and calling an empty std::function
    // throws, so both calls depend on the check for a log.
    if (log != nullptr) on_new_row(sheet, row);
  }
  if (!new_rows.empty()) {
    std::vector<RowInfo> rows;
    rows.reserve(sheet.rows.size() + new_rows.size());
    std::size_t j = 0;
    // Merges two ascending lists, which keeps the row table sorted for find_row and reindex_rows.
    // Existing entries are copied unchanged; new ones carry just their index, and their spans are
    // filled in at the end.
    for (const RowInfo& row : sheet.rows) {
      while (j < new_rows.size() && new_rows[j] < row.index) rows.push_back(RowInfo{.index = new_rows[j++]});
      rows.push_back(row);
    }
    while (j < new_rows.size()) rows.push_back(RowInfo{.index = new_rows[j++]});
    sheet.rows = std::move(rows);
  }
  std::vector<Cell> cells;
  cells.reserve(sheet.cells.size() + unique.size());
  std::size_t i = 0, j = 0;
  while (i < sheet.cells.size() || j < unique.size()) {
    // UINT64_MAX stands for an exhausted list. No real key reaches it, because rows stay below
    // 1,048,576, so the other list drains until both are done.
    const std::uint64_t old_key = i < sheet.cells.size() ? key_of(sheet.cells[i].row, sheet.cells[i].column) : UINT64_MAX;
    const std::uint64_t new_key = j < unique.size() ? unique[j].key : UINT64_MAX;
    if (old_key < new_key) {
      cells.push_back(sheet.cells[i++]);
      continue;
    }
    const auto row = static_cast<std::uint32_t>(new_key >> 32);
    const auto column = static_cast<std::uint32_t>(new_key & 0xffffffffu);
    std::optional<CellContent> before;
    // Equal keys mean the position is being replaced: the old cell is captured and passed over
    // instead of copied. Where no cell was stored, the log receives an empty optional, and a
    // rollback then removes the cell.
    if (old_key == new_key) before = capture(sheet, sheet.cells[i++]);
    if (log != nullptr) on_cell(sheet, row, column, std::move(before));
    if (unique[j].content) cells.push_back(build_cell(sheet, row, column, *unique[j].content));
    ++j;
  }
  sheet.cells = std::move(cells);
  // The spans in the row table still describe the old vector, so they have to be computed again
  // before any code reads first_cell or cell_count.
  reindex_rows(sheet);
}

// Takes exactly a hash sign and six hex digits and returns them in capitals, so "#1a2b3c" becomes
// "#1A2B3C". Equal colours then compare equal when the style pools are searched. Short forms,
// forms with alpha and names give nullopt.
std::optional<std::string> normalise_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::string out = "#";
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = text[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Drops a namespace prefix: "x14:formula1" gives "formula1", and a name without a colon is
// returned whole. pugixml does not resolve namespaces, so element names are matched on this part.
std::string local_name(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Parses a kept worksheet element, lets `change` edit it and keeps the
// edited bytes when it reports a change. False when the element is gone.
bool rewrite_element(SheetElement& element, const std::function<bool(pugi::xml_node)>& change) {
  // The result says whether the element still exists, not whether it changed. Bytes that cannot be
  // parsed, or for which `change` reports nothing, stay exactly as they were loaded, so untouched
  // elements are not reformatted.
  pugi::xml_document document;
  if (!document.load_buffer(element.raw.data(), element.raw.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    return true;
  }
  pugi::xml_node root = document.first_child();
  if (!change(root)) return true;
  // `change` may have removed the root from the document, which is how an element asks to be
  // dropped.
  if (!document.first_child()) return false;
  std::ostringstream out;
  document.first_child().print(out, "", pugi::format_raw);
  element.raw = out.str();
  return true;
}

// A worksheet element with every formula and reference list passed through
// the two functions (either may be empty). Elements whose areas are all
// gone are removed.
void rewrite_sheet_elements(Sheet& sheet, const std::function<std::optional<std::string>(std::string_view)>& formula,
                            const std::function<std::string(std::string_view)>& areas,
                            const std::function<std::optional<std::string>(std::string_view)>& location) {
  // Elements are moved into a new list in their old order. Only the five kinds named below are
  // parsed; the others pass through untouched.
  std::vector<SheetElement> kept;
  for (SheetElement& element : sheet.elements) {
    bool keep = true;
    const std::string& name = element.name;
    if (name == "conditionalFormatting" || name == "dataValidations" || name == "hyperlinks" || name == "autoFilter" ||
        name == "extLst") {
      keep = rewrite_element(element, [&](pugi::xml_node root) {
        bool changed = false;
        std::vector<pugi::xml_node> gone;
        // The lambda receives itself as an argument because a lambda cannot name itself. Nodes to
        // be deleted are collected in `gone` and removed after the walk, since removing one during
        // it would break the step to the next sibling.
        const auto visit = [&](auto&& self, pugi::xml_node node) -> void {
          const std::string local = local_name(node.name());
          for (const char* attribute : {"sqref", "ref"}) {
            pugi::xml_attribute value = node.attribute(attribute);
            if (value && areas) {
              // An area list that comes back empty means nothing of it is left on the sheet, so
              // the node that carried it goes as well. A list that is only shortened or moved is
              // written back to the attribute.
              const std::string shifted = areas(value.value());
              if (shifted != value.value()) {
                changed = true;
                if (shifted.empty()) gone.push_back(node);
                else value.set_value(shifted.c_str());
              }
            }
          }
          if (pugi::xml_attribute target = node.attribute("location"); target && location && local == "hyperlink") {
            if (auto moved = location(target.value()); moved && *moved != target.value()) {
              target.set_value(moved->c_str());
              changed = true;
            }
          }
          // The extension list's validations, conditional formats and
          // sparklines keep their formulas in <xm:f> and areas in <xm:sqref>.
          if (local == "sqref" && areas && name == "extLst") {
            // Here the area is a child element of the entry it belongs to, so when it vanishes the
            // parent is removed, not just the area.
            const std::string shifted = areas(node.child_value());
            if (shifted != node.child_value()) {
              changed = true;
              if (shifted.empty()) gone.push_back(node.parent());
              else node.first_child().set_value(shifted.c_str());
            }
          }
          // A bare "f" counts as a formula only inside the extension list. A formula the callback
          // cannot handle comes back as nullopt and keeps its text.
          if ((local == "formula" || local == "formula1" || local == "formula2" || (local == "f" && name == "extLst")) &&
              formula) {
            if (auto moved = formula(node.child_value()); moved && *moved != node.child_value()) {
              node.first_child().set_value(moved->c_str());
              changed = true;
            }
          }
          for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element) self(self, child);
          }
        };
        visit(visit, root);
        for (pugi::xml_node node : gone) node.parent().remove_child(node);
        // A list whose every entry went goes with them.
        const bool empty_list = (name == "hyperlinks" || name == "dataValidations") &&
                                !root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
        if (empty_list && root.parent()) root.parent().remove_child(root);
        return changed;
      });
    }
    if (keep) kept.push_back(std::move(element));
  }
  sheet.elements = std::move(kept);
}


// Whether a reference of the formula names the sheet `name`.
bool mentions_sheet(std::string_view formula, std::string_view name) {
  // A reference over a span of sheets is tested at both ends, so in Jan:Mar!A1 both Jan and Mar
  // are found. Names inside text literals do not count, because only reference tokens are looked
  // at. A formula that cannot be split into tokens gives false.
  auto tokens = tokenize_formula(formula);
  if (!tokens) return false;
  for (const FormulaToken& token : *tokens) {
    if (token.kind != FormulaTokenKind::Reference) continue;
    const auto reference = parse_reference(token.text);
    if (reference && reference->sheet &&
        (same_sheet_name(*reference->sheet, name) || (reference->last_sheet && same_sheet_name(*reference->last_sheet, name)))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// UndoLog

void UndoLog::begin(const Workbook& workbook) {
  // Defined names are copied whole because edits rewrite their text in place. Shared strings, the
  // style pools and part edits are only appended to, so their sizes are enough to cut them back
  // later. This has to run before the first edit of the batch.
  start_.defined_names = workbook.defined_names;
  start_.shared_strings = workbook.shared_strings.size();
  start_.fonts = workbook.styles.fonts.size();
  start_.fills = workbook.styles.fills.size();
  start_.borders = workbook.styles.borders.size();
  start_.cell_xfs = workbook.styles.cell_xfs.size();
  start_.appended = workbook.appended_styles;
  start_.full_calc_on_load = workbook.full_calc_on_load;
  start_.part_edits = workbook.part_edits.size();
  bytes_ = 256;
  for (const auto& name : start_.defined_names) bytes_ += name.name.size() + name.text.size() + 64;
}

void UndoLog::touch(const Sheet& sheet) {
  // Notes the sheet's modified flag once, before the first change sets it. A sheet already copied
  // as a whole needs no such step, as the copy contains the flag.
  if (snapshots_.contains(sheet.id) || !touched_.insert(sheet.id).second) return;
  steps_.push_back(FlagStep{sheet.id, sheet.modified});
  bytes_ += 64;
}

// Only the first report for a position is kept, as that one holds the content from before the
// batch. If A1 is set twice, the second call returns early and undo still brings back the
// original. An empty `before` means there was no cell.
void UndoLog::cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column, std::optional<CellContent> before) {
  if (snapshots_.contains(sheet.id)) return;
  touch(sheet);
  if (!cells_[sheet.id].insert(key_of(row, column)).second) return;
  bytes_ += 96 + (before ? before->text.size() + before->attributes.size() + before->inline_markup.size() +
                               (before->formula ? before->formula->text.size() + before->formula->attributes.size() : 0)
                         : 0);
  steps_.push_back(CellStep{sheet.id, row, column, std::move(before)});
}

// An empty `before` marks a row entry that the batch created. As with cells, the first report for
// a row wins.
void UndoLog::row(const Sheet& sheet, std::uint32_t index, std::optional<RowInfo> before) {
  if (snapshots_.contains(sheet.id)) return;
  touch(sheet);
  if (!rows_[sheet.id].insert(index).second) return;
  bytes_ += 96;
  steps_.push_back(RowStep{sheet.id, index, std::move(before)});
}

// Copies the whole sheet. From then on the finer calls for it return at once, since putting the
// copy back also reverts what follows. Steps logged before the copy remain needed: the copy may
// already contain earlier edits of the batch.
void UndoLog::sheet(const Sheet& sheet) {
  if (!snapshots_.insert(sheet.id).second) return;
  bytes_ += approximate_bytes(sheet);
  steps_.push_back(SheetStep{sheet});
}

// Saves name, elements, view, merges and flag without the cells, and the row table only when
// `rows` is set. A sheet first saved without rows gets a second step if a later edit needs them.
// Going backwards, the first step is applied last, so its older elements and merges win.
void UndoLog::layout(const Sheet& sheet, bool rows) {
  if (snapshots_.contains(sheet.id)) return;
  const bool first = layouts_.insert(sheet.id).second;
  const bool first_rows = rows && row_layouts_.insert(sheet.id).second;
  if (!first && !first_rows) return;
  LayoutStep step{sheet.id, sheet.name, sheet.elements, sheet.view, sheet.merges, std::nullopt, sheet.modified};
  if (first_rows) step.rows = sheet.rows;
  bytes_ += 256 + sheet.merges.size() * sizeof(MergedRange) + (step.rows ? step.rows->size() * sizeof(RowInfo) : 0);
  for (const auto& element : sheet.elements) bytes_ += sizeof(SheetElement) + element.raw.size();
  steps_.push_back(std::move(step));
}

// Stores the order of the ids, not the sheets. A removed sheet must be logged with sheet() as
// well, and a sheet missing from the list is treated as created by the batch. The flag set at the
// end makes the batch recalculate every formula.
void UndoLog::sheet_list(const Workbook& workbook) {
  SheetListStep step;
  for (const Sheet& sheet : workbook.sheets) step.ids.push_back(sheet.id);
  bytes_ += 64 * step.ids.size();
  steps_.push_back(std::move(step));
  workbook_changed_ = true;
}

// An estimate for the history's byte cap, not a measure of real memory. It grows with cells, rows,
// formulas, markup and kept XML, the parts that make a full copy of a sheet expensive.
std::size_t approximate_bytes(const Sheet& sheet) {
  std::size_t bytes = sizeof(Sheet) + sheet.cells.size() * sizeof(Cell) + sheet.rows.size() * sizeof(RowInfo) +
                      sheet.extras.size() * sizeof(CellExtra) + sheet.columns.size() * sizeof(ColumnRun) +
                      sheet.merges.size() * sizeof(MergedRange) + sheet.texts.size() * 16 + sheet.head.size();
  for (const auto& formula : sheet.formulas) bytes += sizeof(Formula) + formula.text.size();
  for (const auto& text : sheet.markup) bytes += sizeof(std::string) + text.size();
  for (const auto& element : sheet.elements) bytes += sizeof(SheetElement) + element.raw.size();
  return bytes;
}

// Takes the steps from newest to oldest, because a step describes the state just before the change
// it guards, with later changes already gone. The log is used up: its steps are moved from and
// cleared at the end.
void roll_back(Workbook& workbook, UndoLog& log) {
  auto& steps = log.steps_;
  std::size_t index = steps.size();
  while (index > 0) {
    UndoLog::Step& step = steps[--index];
    if (auto* cell = std::get_if<UndoLog::CellStep>(&step)) {
      // Consecutive cell steps of one sheet go back in one pass.
      Sheet* sheet = sheet_by_id(workbook, cell->sheet);
      std::vector<CellWrite> writes;
      // Walks back over the run of cell steps for the same sheet so that write_cells rebuilds the
      // vector once, not once per cell. With steps flag, cell, cell, cell the run starts at the
      // last index, 3, and ends with first = 1; the outer loop then goes on with step 0.
      std::size_t first = index;
      while (true) {
        auto* current = std::get_if<UndoLog::CellStep>(&steps[first]);
        writes.push_back(CellWrite{key_of(current->row, current->column), std::move(current->before)});
        if (first == 0) break;
        auto* previous = std::get_if<UndoLog::CellStep>(&steps[first - 1]);
        if (previous == nullptr || previous->sheet != cell->sheet) break;
        --first;
      }
      index = first;
      if (sheet != nullptr) write_cells(*sheet, std::move(writes), nullptr, {}, {});
    } else if (auto* row = std::get_if<UndoLog::RowStep>(&step)) {
      Sheet* sheet = sheet_by_id(workbook, row->sheet);
      if (sheet == nullptr) continue;
      RowInfo* current = find_row(*sheet, row->row);
      if (row->before) {
        if (current != nullptr) {
          // The saved entry may hold a span into a cell vector that no longer exists, so the
          // current span is kept and only the row's own properties come back.
          const auto first = current->first_cell, count = current->cell_count;
          *current = *row->before;
          current->first_cell = first;
          current->cell_count = count;
        }
      } else if (current != nullptr && current->cell_count == 0) {
        // A created row entry goes only when it holds no cells. The row was logged before its
        // cells, so on the way back those cells are already removed by now.
        sheet->rows.erase(sheet->rows.begin() + (current - sheet->rows.data()));
      }
      reindex_rows(*sheet);
    } else if (auto* snapshot = std::get_if<UndoLog::SheetStep>(&step)) {
      // A sheet that is still present is overwritten in its place. A removed one is appended at
      // the end, and the sheet list step, which SheetRemove logs before the copy, then puts it
      // back in position.
      if (Sheet* sheet = sheet_by_id(workbook, snapshot->before.id)) {
        *sheet = std::move(snapshot->before);
      } else {
        workbook.sheets.push_back(std::move(snapshot->before));
      }
    } else if (auto* layout = std::get_if<UndoLog::LayoutStep>(&step)) {
      if (Sheet* sheet = sheet_by_id(workbook, layout->sheet)) {
        sheet->name = std::move(layout->name);
        sheet->elements = std::move(layout->elements);
        sheet->view = layout->view;
        sheet->merges = std::move(layout->merges);
        sheet->modified = layout->modified;
        if (layout->rows) {
          sheet->rows = std::move(*layout->rows);
          reindex_rows(*sheet);
        }
      }
    } else if (auto* list = std::get_if<UndoLog::SheetListStep>(&step)) {
      // Rebuilds the vector in the saved order. A sheet that is not on the list is not carried
      // over, which is how a created sheet disappears again.
      std::vector<Sheet> ordered;
      for (const auto& id : list->ids) {
        if (Sheet* sheet = sheet_by_id(workbook, id)) ordered.push_back(std::move(*sheet));
      }
      workbook.sheets = std::move(ordered);
    } else if (auto* flag = std::get_if<UndoLog::FlagStep>(&step)) {
      if (Sheet* sheet = sheet_by_id(workbook, flag->sheet)) sheet->modified = flag->modified;
    }
  }
  // The pools are cut after the steps, when the restored cells and sheets no longer use the
  // entries added by the batch. The minimum keeps resize from ever growing a pool with empty
  // entries.
  const auto& start = log.start_;
  workbook.defined_names = start.defined_names;
  workbook.shared_strings.resize(std::min(workbook.shared_strings.size(), start.shared_strings));
  workbook.styles.fonts.resize(std::min(workbook.styles.fonts.size(), start.fonts));
  workbook.styles.fills.resize(std::min(workbook.styles.fills.size(), start.fills));
  workbook.styles.borders.resize(std::min(workbook.styles.borders.size(), start.borders));
  workbook.styles.cell_xfs.resize(std::min(workbook.styles.cell_xfs.size(), start.cell_xfs));
  workbook.appended_styles = start.appended;
  workbook.full_calc_on_load = start.full_calc_on_load;
  workbook.part_edits.resize(std::min(workbook.part_edits.size(), start.part_edits));
  // The steps above do not track the total, so it is counted again from the sheets.
  workbook.cell_count = 0;
  for (const Sheet& sheet : workbook.sheets) workbook.cell_count += sheet.cells.size();
  log.steps_.clear();
}

// ---------------------------------------------------------------------------
// Applying a batch

class BatchEditor {
 public:
  // The editor keeps references to all three arguments, so they must outlive it. One editor serves
  // one batch, and its counters and outcome add up over the operations.
  BatchEditor(Workbook& workbook, UndoLog& log, const EditLimits& limits)
      : workbook_(workbook), log_(log), limits_(limits) {}

  // `sheet_id` is where operations act when they name no sheet themselves: ranges without a sheet
  // prefix, freezing, filters, and inserting or deleting rows and columns. Rename and remove carry
  // their own id. std::visit then picks the overload of run for the operation's type.
  Status<EditError> apply(std::string_view sheet_id, const ApplyOp& op) {
    default_sheet_ = std::string(sheet_id);
    return std::visit([&](const auto& value) { return run(value); }, op.value);
  }

  BatchOutcome outcome;

  // Formula results after the batch: the cells downstream of its writes,
  // or every formula after a change of sheets, layouts or names. The
  // earlier value of each result goes into the log, so a rollback restores
  // it exactly.
  void recalculate() {
    // Handed to the recalculation to save a result before it is replaced. A cell written by the
    // batch is already in the log with its older content, so for it the call adds nothing.
    const auto keep = [this](const CellAddress& at) {
      Sheet& sheet = workbook_.sheets[at.sheet];
      log_.touch(sheet);
      if (const Cell* cell = find_cell(sheet, at.row, at.column)) log_.cell(sheet, at.row, at.column, capture(sheet, *cell));
    };
    const std::time_t now = std::time(nullptr);
    RecalcReport report;
    // After a structural change the written cells do not show which formulas are affected, so
    // every formula is computed. Merges, freezing and filters also take this path, because they
    // log a layout step.
    if (!log_.snapshots_.empty() || !log_.layouts_.empty() || log_.workbook_changed_) {
      report = recalculate_all(workbook_, now, keep);
    } else {
      std::vector<CellAddress> changed;
      // The log's keys double as the list of changed cells. They are stored under sheet ids while
      // CellAddress wants a position, hence the search; a sheet that is no longer in the workbook
      // contributes nothing.
      for (const auto& [sheet_id, keys] : log_.cells_) {
        for (std::uint32_t s = 0; s < workbook_.sheets.size(); ++s) {
          if (workbook_.sheets[s].id != sheet_id) continue;
          for (const std::uint64_t key : keys) {
            changed.push_back({s, static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key & 0xFFFFFFFFu)});
          }
        }
      }
      report = recalculate_from(workbook_, changed, now, keep);
    }
    if (!report.cycles.empty()) {
      std::string cells;
      // At most ten cells are named. With 12 in cycles the warning lists ten and then gives the
      // total of 12.
      for (std::size_t i = 0; i < report.cycles.size() && i < 10; ++i) {
        const CellAddress& at = report.cycles[i];
        Reference reference;
        reference.sheet = workbook_.sheets[at.sheet].name;
        reference.first_row = reference.last_row = at.row;
        reference.first_column = reference.last_column = at.column;
        cells += (i == 0 ? "" : "、") + format_reference(reference);
      }
      if (report.cycles.size() > 10) cells += " 等 " + std::to_string(report.cycles.size()) + " 个单元格";
      outcome.warnings.push_back("公式存在循环引用，未重新计算：" + cells);
    }
    if (!report.unsupported.empty()) {
      std::string names;
      for (const auto& name : report.unsupported) names += (names.empty() ? "" : "、") + name;
      outcome.warnings.push_back("以下函数暂不支持计算，保留原有结果：" + names);
    }
  }

 private:
  // ----- targets -----
  struct Target {
    // Points into workbook_.sheets, so a Target holds only as long as no sheet is added or
    // removed.
    Sheet* sheet = nullptr;
    grid::CellRange range;
  };

  // An empty id means the first sheet of the workbook. An id that matches nothing is an error and
  // does not fall back to the first sheet.
  Result<Sheet*, EditError> default_sheet() {
    if (default_sheet_.empty()) {
      if (workbook_.sheets.empty()) return make_err(EditError{"sheet_not_found", "工作簿没有工作表"});
      return &workbook_.sheets.front();
    }
    Sheet* sheet = sheet_by_id(workbook_, default_sheet_);
    if (sheet == nullptr) return make_err(EditError{"sheet_not_found", "工作表不存在：" + default_sheet_});
    return sheet;
  }

  // Resolves text such as B2:C4 or 'My data'!B2 to a sheet and a zero-based inclusive range. The
  // last exclamation mark is the separator, so one inside a quoted sheet name stays part of the
  // name.
  Result<Target, EditError> target(std::string_view text) {
    Sheet* sheet = nullptr;
    const auto bang = text.rfind('!');
    if (bang != std::string_view::npos) {
      std::string name(text.substr(0, bang));
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        std::string plain;
        // Drops the outer quotes and turns a doubled quote into one: 'It''s' becomes It's. The
        // bound i + 2 keeps the closing quote from being taken as the second half of a pair.
        for (std::size_t i = 1; i + 1 < name.size(); ++i) {
          plain += name[i];
          if (name[i] == '\'' && i + 2 < name.size() && name[i + 1] == '\'') ++i;
        }
        name = plain;
      }
      sheet = sheet_by_name(workbook_, name);
      if (sheet == nullptr) return make_err(EditError{"sheet_not_found", "工作表不存在：" + name});
      text = text.substr(bang + 1);
    } else {
      auto found = default_sheet();
      if (!found) return make_err(std::move(found).error());
      sheet = *found;
    }
    auto range = grid::parse_a1_range(text);
    if (!range) return make_err(invalid("范围无效：" + std::string(text)));
    return Target{sheet, *range};
  }

  Status<EditError> count_cells(const grid::CellRange& range) {
    // Widened to 64 bits before multiplying. A whole sheet is 1,048,576 * 16,384 = 17,179,869,184
    // cells, which does not fit in 32 bits and would wrap to a small number that passes the limit.
    return count(std::uint64_t{range.end_row - range.start_row + 1} * (range.end_column - range.start_column + 1));
  }

  // Adds to a total for the batch, so many small operations can reach the limit too. Editors call
  // this before they loop over a range, so that an oversized range is refused before memory is
  // spent on it. A refused count is not added to the affected cells.
  Status<EditError> count(std::uint64_t cells) {
    written_ += cells;
    if (written_ > limits_.batch_cells) {
      return make_err(EditError{"limit_exceeded", "本批操作涉及的单元格超出 " + std::to_string(limits_.batch_cells) + " 个上限"});
    }
    outcome.affected_cells += cells;
    return Unit{};
  }

  // ----- cell writing -----
  void put(Sheet& sheet, std::vector<CellWrite> writes) {
    if (writes.empty()) return;
    log_.touch(sheet);
    prepare_cells(sheet, writes);
    sheet.modified = true;
    write_cells(
        sheet, std::move(writes), &log_,
        [this](const Sheet& s, std::uint32_t r, std::uint32_t c, std::optional<CellContent> before) {
          log_.cell(s, r, c, std::move(before));
        },
        [this](const Sheet& s, std::uint32_t r) { log_.row(s, r, std::nullopt); });
  }

  // A shared formula whose cells are about to change is written out cell
  // by cell first, so no follower loses its text with its first cell.
  void prepare_cells(Sheet& sheet, const std::vector<CellWrite>& writes) {
    // One write that hits a shared formula is enough to split all shared formulas of the sheet, so
    // the search stops there. The whole sheet is copied to the log first, because the split
    // changes cells that are not among the writes.
    if (sheet.shared_formulas.empty()) return;
    for (const auto& write : writes) {
      const Cell* cell = find_cell(sheet, static_cast<std::uint32_t>(write.key >> 32),
                                   static_cast<std::uint32_t>(write.key & 0xffffffffu));
      if (cell != nullptr && cell->extra != kNone && sheet.extras[cell->extra].formula != kNone &&
          sheet.formulas[sheet.extras[cell->extra].formula].type == FormulaType::Shared) {
        snapshot(sheet);
        expand_shared_formulas(sheet);
        return;
      }
    }
  }

  void snapshot(Sheet& sheet) {
    log_.touch(sheet);
    log_.sheet(sheet);
  }

  // For changes that leave the cells alone.
  void layout(Sheet& sheet, bool rows) {
    // Call this before changing name, elements, view or merges, and pass true for `rows` when row
    // entries are about to change as well.
    log_.touch(sheet);
    log_.layout(sheet, rows);
  }

  void expand_shared_formulas(Sheet& sheet) {
    if (sheet.shared_formulas.empty()) return;
    // Each shared cell gets a new plain Formula, while the old entries stay in the table. That
    // matters for the first cell: its text is still found through origin->second.formula when
    // followers later in the loop need it.
    for (Cell& cell : sheet.cells) {
      if (cell.extra == kNone) continue;
      CellExtra& extra = sheet.extras[cell.extra];
      if (extra.formula == kNone) continue;
      Formula& formula = sheet.formulas[extra.formula];
      if (formula.type != FormulaType::Shared) continue;
      const auto origin = sheet.shared_formulas.find(formula.shared_index);
      std::string text = formula.text;
      if (text.empty() && origin != sheet.shared_formulas.end()) {
        // A follower stores no text of its own, so it is derived from the first cell by distance.
        // If B1 holds A1*2 and the follower is B3, the row distance is 2 and the text becomes
        // A3*2.
        const Formula& first = sheet.formulas[origin->second.formula];
        auto moved = translate_formula(first.text, std::int64_t{cell.row} - origin->second.row,
                                       std::int64_t{cell.column} - origin->second.column);
        text = moved ? *moved : std::string();
      }
      Formula plain;
      plain.text = std::move(text);
      // push_back may move the table, so the references `formula` and `first` must not be used
      // from here on; the text was copied before.
      sheet.formulas.push_back(std::move(plain));
      extra.formula = static_cast<std::uint32_t>(sheet.formulas.size() - 1);
      // Where no text could be derived the cell loses its formula link and keeps its stored value.
      if (sheet.formulas.back().text.empty()) extra.formula = kNone;
    }
    // With the origins gone, a second call returns at once and prepare_cells no longer searches.
    sheet.shared_formulas.clear();
    sheet.modified = true;
  }

  // The style a cell shows when nothing is stored for it: that of the row if it has its own
  // format, else that of its column run, else 0. Column runs count from 1, so column 0 is tested
  // as 1 against min and max.
  std::uint32_t default_style(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
    if (const RowInfo* info = find_row(sheet, row); info != nullptr && info->custom_format) return info->style;
    for (const ColumnRun& run : sheet.columns) {
      if (column + 1 >= run.min && column + 1 <= run.max && run.style) return *run.style;
    }
    return 0;
  }

  // Gives editors a starting point that keeps the look of the position. Writing a value into an
  // empty cell of a formatted column therefore stores the column's style with it.
  CellContent existing_or_new(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
    if (const Cell* cell = find_cell(sheet, row, column)) return capture(sheet, *cell);
    CellContent content;
    content.style = default_style(sheet, row, column);
    return content;
  }

  std::uint32_t shared_string(const std::string& text) {
    // Only strings added by edits are shared with new cells: a loaded item
    // with the same plain text may carry runs of formatting.
    if (strings_.size() + workbook_.loaded_shared_strings != workbook_.shared_strings.size()) {
      // Fills the index again when its size no longer matches the strings added since loading, as
      // on the first use by a new editor. When the pool holds equal strings, emplace keeps the
      // lower index.
      strings_.clear();
      for (std::size_t i = workbook_.loaded_shared_strings; i < workbook_.shared_strings.size(); ++i) {
        strings_.emplace(workbook_.shared_strings[i], static_cast<std::uint32_t>(i));
      }
    }
    if (const auto found = strings_.find(text); found != strings_.end()) return found->second;
    workbook_.shared_strings.push_back(text);
    const auto index = static_cast<std::uint32_t>(workbook_.shared_strings.size() - 1);
    strings_.emplace(text, index);
    return index;
  }

  // A value as a cell stores it; text stays text whatever it starts with.
  Status<EditError> set_value(CellContent& content, const nlohmann::json& value) {
    // The old content is cleared before the type is looked at, so null and empty text both leave a
    // blank. Style and attributes are not touched: setting a value does not change formatting.
    content.formula.reset();
    content.inline_markup.clear();
    content.text.clear();
    content.kind = CellKind::Blank;
    if (value.is_null()) return Unit{};
    if (value.is_boolean()) {
      content.kind = CellKind::Boolean;
      content.number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return make_err(invalid("数值无效"));
      content.kind = CellKind::Number;
      content.number = number;
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // The limit is measured in bytes of UTF-8, not in characters.
      if (text.size() > limits_.text_bytes) return make_err(invalid("单元格文本超过上限"));
      if (text.empty()) return Unit{};
      content.kind = CellKind::SharedString;
      content.shared_string = shared_string(text);
    } else {
      return make_err(invalid("单元格值类型不受支持"));
    }
    return Unit{};
  }

  // A cell left with no value, formula or style is removed.
  static std::optional<CellContent> kept(CellContent content) {
    // Style 0 counts as no style here. A blank cell with another style is stored, since removing
    // it would lose its formatting.
    if (content.kind == CellKind::Blank && !content.formula && content.style == 0 && content.attributes.empty()) {
      return std::nullopt;
    }
    return content;
  }

  Status<EditError> write_values(const Target& target, const std::function<const nlohmann::json*(std::uint32_t, std::uint32_t)>& value_at,
                                 std::uint32_t rows, std::uint32_t columns) {
    // All contents are built before the first cell is written, so a refused value leaves the cells
    // of this operation as they were. A null pointer from value_at skips the position, while a
    // JSON null clears it.
    std::vector<CellWrite> writes;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        const nlohmann::json* value = value_at(r, c);
        if (value == nullptr) continue;
        const std::uint32_t row = target.range.start_row + r, column = target.range.start_column + c;
        CellContent content = existing_or_new(*target.sheet, row, column);
        if (auto set = set_value(content, *value); !set) return set;
        writes.push_back(CellWrite{key_of(row, column), kept(std::move(content))});
      }
    }
    put(*target.sheet, std::move(writes));
    return Unit{};
  }

  // Writes the same value to every cell of the range, so value_at ignores its arguments.
  Status<EditError> run(const sheet_op::CellSet& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    if (auto counted = count_cells(target->range); !counted) return counted;
    return write_values(*target, [&](std::uint32_t, std::uint32_t) { return &op.value; },
                        target->range.end_row - target->range.start_row + 1,
                        target->range.end_column - target->range.start_column + 1);
  }

  Status<EditError> run(const sheet_op::CellClear& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    std::vector<CellWrite> writes;
    Sheet& sheet = *target->sheet;
    const auto& range = target->range;
    // Only stored cells are visited: a large empty range costs nothing.
    for (const Cell& cell : sheet.cells) {
      if (cell.row < range.start_row || cell.row > range.end_row || cell.column < range.start_column ||
          cell.column > range.end_column) {
        continue;
      }
      // Style and attributes survive, so a formatted cell stays as a formatted blank. The writes
      // are collected first because put replaces the vector this loop is reading.
      CellContent content = capture(sheet, cell);
      content.kind = CellKind::Blank;
      content.formula.reset();
      content.text.clear();
      content.inline_markup.clear();
      writes.push_back(CellWrite{key_of(cell.row, cell.column), kept(std::move(content))});
    }
    // Counts the stored cells found, not the area of the range, so clearing a whole sheet is
    // limited by what it contains.
    if (auto counted = count(writes.size()); !counted) return counted;
    put(sheet, std::move(writes));
    return Unit{};
  }

  Status<EditError> run(const sheet_op::RangeWrite& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    sheet_op::ValueRows rows;
    if (op.values) {
      rows = *op.values;
    } else if (op.tsv) {
      std::string line;
      std::istringstream in(*op.tsv);
      // Every tab-separated field becomes a string, so 12 in the text is stored as text. An empty
      // field is an empty string and clears its cell. A carriage return at the end of a line is
      // dropped, and a final newline adds no row.
      while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<nlohmann::json> row;
        std::size_t start = 0;
        for (;;) {
          const auto tab = line.find('\t', start);
          row.emplace_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
          if (tab == std::string::npos) break;
          start = tab + 1;
        }
        rows.push_back(std::move(row));
      }
    } else {
      return make_err(invalid("range.write 缺少 values"));
    }
    std::uint32_t width = 0;
    // Rows may differ in length. The widest sets the block that is counted, and positions past the
    // end of a shorter row are skipped, not cleared.
    for (const auto& row : rows) width = std::max<std::uint32_t>(width, static_cast<std::uint32_t>(row.size()));
    const auto height = static_cast<std::uint32_t>(rows.size());
    const auto& range = target->range;
    // A single cell is the top left corner and the values spread from it. A larger range is a
    // frame that the values must fit into but need not fill: two by two values for A1:C3 go to
    // A1:B2.
    const bool single = range.start_row == range.end_row && range.start_column == range.end_column;
    if (!single && (height > range.end_row - range.start_row + 1 || width > range.end_column - range.start_column + 1)) {
      return make_err(invalid("写入的值超出范围 " + op.range));
    }
    if (height == 0 || width == 0) return Unit{};
    // Needed for the single-cell form, where the values can reach past the range that was parsed.
    // The sum is made in 64 bits so that it cannot wrap.
    if (std::uint64_t{range.start_row} + height > kRows || std::uint64_t{range.start_column} + width > kColumns) {
      return make_err(invalid("写入的值超出工作表边界"));
    }
    if (auto counted = count_cells({range.start_row, range.start_column, range.start_row + height - 1,
                                    range.start_column + width - 1});
        !counted) {
      return counted;
    }
    return write_values(*target, [&](std::uint32_t r, std::uint32_t c) -> const nlohmann::json* {
      return c < rows[r].size() ? &rows[r][c] : nullptr;
    }, height, width);
  }

  // The leading equals sign is optional and is not stored. The text is checked once as given,
  // before it is adapted to the separate cells.
  Status<EditError> run(const sheet_op::FormulaSet& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    std::string_view text = op.formula;
    if (!text.empty() && text.front() == '=') text.remove_prefix(1);
    if (text.empty()) return make_err(invalid("公式为空"));
    if (op.formula.size() > limits_.formula_chars) return make_err(invalid("公式超过 8192 个字符"));
    if (auto refused = formula_refusal(text)) return make_err(invalid("公式无法解析：" + *refused));
    if (auto counted = count_cells(target->range); !counted) return counted;
    const auto& range = target->range;
    // The text is stored again for every cell, so the total can be large while the cell count is
    // modest: 100 bytes over 1,000 cells count as 100,000. It adds up over the batch.
    formula_bytes_ += std::uint64_t{text.size()} * (range.end_row - range.start_row + 1) *
                      (range.end_column - range.start_column + 1);
    if (formula_bytes_ > limits_.formula_bytes) {
      return make_err(EditError{"limit_exceeded", "本批写入的公式文本超出 " + std::to_string(limits_.formula_bytes) + " 字节上限"});
    }
    std::vector<CellWrite> writes;
    for (std::uint32_t row = range.start_row; row <= range.end_row; ++row) {
      for (std::uint32_t column = range.start_column; column <= range.end_column; ++column) {
        // Each cell gets the formula as if copied from the first one.
        auto moved = translate_formula(text, std::int64_t{row} - range.start_row, std::int64_t{column} - range.start_column);
        if (!moved) return make_err(invalid("公式无法解析：" + moved.error()));
        CellContent content = existing_or_new(*target->sheet, row, column);
        // The old result is dropped and the cell stays blank until the batch is recalculated. kept
        // is not used, because a cell with a formula always stays.
        content.kind = CellKind::Blank;
        content.text.clear();
        content.inline_markup.clear();
        content.formula = FormulaContent{std::move(*moved), {}, FormulaType::Normal, kNone};
        writes.push_back(CellWrite{key_of(row, column), std::move(content)});
      }
    }
    put(*target->sheet, std::move(writes));
    return Unit{};
  }

  // ----- styles -----
  template <typename T>
  std::uint32_t intern(std::vector<T>& pool, std::size_t loaded, std::vector<std::uint32_t>& bases,
                       const T& value, std::uint32_t base) {
    // `bases` runs parallel to the entries added after loading: bases[i - loaded] belongs to
    // pool[i]. An entry is reused only when look and base both match. Loaded entries are not
    // searched, so the two vectors must always be appended to together.
    for (std::size_t i = loaded; i < pool.size(); ++i) {
      if (bases[i - loaded] == base && pool[i] == value) return static_cast<std::uint32_t>(i);
    }
    pool.push_back(value);
    bases.push_back(base);
    return static_cast<std::uint32_t>(pool.size() - 1);
  }

  // Builds the format of a cell with the given changes applied and returns its index, adding pool
  // entries only where nothing fits. Pool entries in use are never edited, since other cells may
  // share them. Entries added before a later part is refused are cut off by the batch's rollback.
  Result<std::uint32_t, EditError> derive_style(std::uint32_t old_xf, const CellStyle& style) {
    auto& pool = workbook_.styles;
    auto& appended = workbook_.appended_styles;
    if (pool.cell_xfs.empty()) return make_err(invalid("工作簿没有单元格格式表"));
    // An index outside the table is read as format 0.
    const std::uint32_t base_xf = old_xf < pool.cell_xfs.size() ? old_xf : 0;
    ooxml::CellXf xf = pool.cell_xfs[base_xf];
    if (style.bold || style.italic || style.font_size || style.font_family || style.text_color) {
      const std::uint32_t base_font = xf.font_id < pool.fonts.size() ? xf.font_id : 0;
      ooxml::PoolFont font = base_font < pool.fonts.size() ? pool.fonts[base_font] : ooxml::PoolFont{};
      if (style.bold) font.bold = *style.bold;
      if (style.italic) font.italic = *style.italic;
      if (style.font_size) {
        // Written as a negated range test so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(*style.font_size >= 1 && *style.font_size <= 409)) return make_err(invalid("字号须在 1 到 409 之间"));
        font.size = *style.font_size;
      }
      if (style.font_family) {
        if (style.font_family->empty() || style.font_family->size() > 31 ||
            !first_forbidden_character(*style.font_family).empty()) {
          return make_err(invalid("字体名称无效"));
        }
        font.name = *style.font_family;
        font.scheme.reset();  // a theme font would override the name
      }
      if (style.text_color) {
        auto color = normalise_color(*style.text_color);
        if (!color) return make_err(invalid("颜色须为 #RRGGBB：" + *style.text_color));
        font.color = ooxml::RgbColor{*color};
      }
      if (base_font >= pool.fonts.size() || !(font == pool.fonts[base_font])) {
        // A base is always an entry that was loaded. With 10 loaded fonts and font 12 derived from
        // font 3, font_bases[2] is 3, and a font derived from 12 records 3 too, not 12.
        const std::uint32_t base = base_font < appended.loaded_fonts ? base_font : appended.font_bases[base_font - appended.loaded_fonts];
        xf.font_id = intern(pool.fonts, appended.loaded_fonts, appended.font_bases, font, base);
        xf.apply_font = true;
      }
    }
    if (style.background_color) {
      auto color = normalise_color(*style.background_color);
      if (!color) return make_err(invalid("颜色须为 #RRGGBB：" + *style.background_color));
      ooxml::PoolFill fill{"solid", ooxml::StyleColor{ooxml::RgbColor{*color}}, ooxml::StyleColor{ooxml::IndexedColor{64}}};
      // A fill is built complete and takes nothing from the old one, so it has no base and may
      // match a loaded entry as well.
      const auto found = std::find(pool.fills.begin(), pool.fills.end(), fill);
      xf.fill_id = static_cast<std::uint32_t>(found - pool.fills.begin());
      if (found == pool.fills.end()) pool.fills.push_back(std::move(fill));
      xf.apply_fill = true;
    }
    if (style.border) {
      const std::uint32_t base_border = xf.border_id < pool.borders.size() ? xf.border_id : 0;
      ooxml::PoolBorder border = base_border < pool.borders.size() ? pool.borders[base_border] : ooxml::PoolBorder{};
      // An edge that is not given leaves the existing side alone. All four sides are worked out on
      // a copy of the border, and the first refusal ends the operation.
      const auto side = [&](const std::optional<BorderEdge>& edge, std::optional<ooxml::PoolBorderSide>& out) -> Status<EditError> {
        if (!edge) return Unit{};
        static constexpr std::array<std::string_view, 4> kStyles = {"thin", "medium", "thick", "dashed"};
        ooxml::PoolBorderSide value;
        // The enumerator's value is the index, so the order of this table has to follow the order
        // of the border style enumeration. The two alignment tables below depend on theirs in the
        // same way.
        value.style = std::string(kStyles[static_cast<std::size_t>(edge->style)]);
        if (edge->color) {
          auto color = normalise_color(*edge->color);
          if (!color) return make_err(invalid("颜色须为 #RRGGBB：" + *edge->color));
          value.color = ooxml::RgbColor{*color};
        }
        out = std::move(value);
        return Unit{};
      };
      for (auto status : {side(style.border->top, border.top), side(style.border->right, border.right),
                          side(style.border->bottom, border.bottom), side(style.border->left, border.left)}) {
        if (!status) return make_err(std::move(status).error());
      }
      if (base_border >= pool.borders.size() || !(border == pool.borders[base_border])) {
        const std::uint32_t base = base_border < appended.loaded_borders ? base_border : appended.border_bases[base_border - appended.loaded_borders];
        xf.border_id = intern(pool.borders, appended.loaded_borders, appended.border_bases, border, base);
        xf.apply_border = true;
      }
    }
    if (style.horizontal_align || style.vertical_align || style.wrap) {
      ooxml::XfAlignment alignment = xf.alignment.value_or(ooxml::XfAlignment{});
      static constexpr std::array<std::string_view, 3> kHorizontal = {"left", "center", "right"};
      static constexpr std::array<std::string_view, 3> kVertical = {"top", "center", "bottom"};
      if (style.horizontal_align) alignment.horizontal = std::string(kHorizontal[static_cast<std::size_t>(*style.horizontal_align)]);
      if (style.vertical_align) alignment.vertical = std::string(kVertical[static_cast<std::size_t>(*style.vertical_align)]);
      if (style.wrap) alignment.wrap_text = *style.wrap;
      xf.alignment = alignment;
      xf.apply_alignment = true;
    }
    // Nothing changed, so the old index is returned and the pool does not grow. Applying bold to a
    // bold cell ends here.
    if (xf == pool.cell_xfs[base_xf]) return base_xf;
    const std::uint32_t base = base_xf < appended.loaded_cell_xfs ? base_xf : appended.cell_xf_bases[base_xf - appended.loaded_cell_xfs];
    return intern(pool.cell_xfs, appended.loaded_cell_xfs, appended.cell_xf_bases, xf, base);
  }

  Status<EditError> run(const sheet_op::RangeStyle& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    if (auto counted = count_cells(target->range); !counted) return counted;
    const auto& range = target->range;
    // Old format to new format. A range of 1,000 cells in two formats calls derive_style twice.
    std::map<std::uint32_t, std::uint32_t> derived;
    std::vector<CellWrite> writes;
    for (std::uint32_t row = range.start_row; row <= range.end_row; ++row) {
      for (std::uint32_t column = range.start_column; column <= range.end_column; ++column) {
        CellContent content = existing_or_new(*target->sheet, row, column);
        auto found = derived.find(content.style);
        if (found == derived.end()) {
          auto style = derive_style(content.style, op.style);
          if (!style) return make_err(std::move(style).error());
          found = derived.emplace(content.style, *style).first;
        }
        // An unchanged cell is skipped only if it is stored. Where none is, the style came from
        // the row or column, and it is written to the cell itself unless it is 0, which kept
        // drops.
        if (found->second == content.style && find_cell(*target->sheet, row, column) != nullptr) continue;
        content.style = found->second;
        writes.push_back(CellWrite{key_of(row, column), kept(std::move(content))});
      }
    }
    put(*target->sheet, std::move(writes));
    return Unit{};
  }

  // ----- merges and the frozen pane -----
  static bool overlaps(const MergedRange& a, const grid::CellRange& b) {
    // Both rectangles include their last row and column, so ranges that share a single cell
    // overlap while neighbours do not.
    return !(a.end_row < b.start_row || a.start_row > b.end_row || a.end_column < b.start_column ||
             a.start_column > b.end_column);
  }

  Status<EditError> run(const sheet_op::RangeMerge& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    const auto& range = target->range;
    if (range.start_row == range.end_row && range.start_column == range.end_column) {
      return make_err(invalid("合并范围至少需要两个单元格"));
    }
    Sheet& sheet = *target->sheet;
    for (const MergedRange& merge : sheet.merges) {
      // Merged areas that lie wholly inside the new one are absorbed. One that sticks out is
      // refused, because two merged areas may not share cells. All of this is settled before the
      // first change.
      const bool inside = merge.start_row >= range.start_row && merge.end_row <= range.end_row &&
                          merge.start_column >= range.start_column && merge.end_column <= range.end_column;
      if (overlaps(merge, range) && !inside) return make_err(invalid("合并范围与已有合并区域部分重叠：" + op.range));
    }
    if (auto counted = count_cells(range); !counted) return counted;
    // Logged before the merge list is changed further down; the cells are logged separately by
    // put.
    layout(sheet, false);
    // Only the first cell keeps its value, as office programs do.
    std::vector<CellWrite> writes;
    bool dropped = false;
    for (const Cell& cell : sheet.cells) {
      if (cell.row < range.start_row || cell.row > range.end_row || cell.column < range.start_column ||
          cell.column > range.end_column || (cell.row == range.start_row && cell.column == range.start_column)) {
        continue;
      }
      CellContent content = capture(sheet, cell);
      // Cells that hold only formatting are left alone and cause no warning.
      if (content.kind == CellKind::Blank && !content.formula) continue;
      dropped = true;
      content.kind = CellKind::Blank;
      content.formula.reset();
      content.text.clear();
      content.inline_markup.clear();
      writes.push_back(CellWrite{key_of(cell.row, cell.column), kept(std::move(content))});
    }
    put(sheet, std::move(writes));
    if (dropped) outcome.warnings.push_back("合并 " + op.range + " 时只保留了左上角单元格的值");
    // After the check above, an area that overlaps can only be one that lies inside, so nothing is
    // lost beyond what the new area covers.
    std::erase_if(sheet.merges, [&](const MergedRange& merge) { return overlaps(merge, range); });
    sheet.merges.push_back(MergedRange{range.start_row, range.start_column, range.end_row, range.end_column});
    sheet.modified = true;
    return Unit{};
  }

  Status<EditError> run(const sheet_op::RangeUnmerge& op) {
    auto target = this->target(op.range);
    if (!target) return make_err(std::move(target).error());
    Sheet& sheet = *target->sheet;
    // With nothing to split the operation succeeds and logs nothing. Otherwise touching one cell
    // of a merged area is enough to remove the whole area.
    if (std::none_of(sheet.merges.begin(), sheet.merges.end(), [&](const MergedRange& m) { return overlaps(m, target->range); })) {
      return Unit{};
    }
    layout(sheet, false);
    std::erase_if(sheet.merges, [&](const MergedRange& merge) { return overlaps(merge, target->range); });
    sheet.modified = true;
    return Unit{};
  }

  // The pointer leads into sheet.elements and is lost when an element is added or erased.
  SheetElement* element(Sheet& sheet, std::string_view name) {
    for (SheetElement& element : sheet.elements) {
      if (element.name == name) return &element;
    }
    return nullptr;
  }

  // The prefix is joined directly to the name, so it has to include its own colon, or be empty
  // when the sheet uses the default namespace.
  std::string tag(const Sheet& sheet, std::string_view name) { return sheet.prefix + std::string(name); }

  // Works on the default sheet and sets both counts at once: 0 for a count unfreezes that
  // direction, and 0 for both removes the pane. The state is kept twice, in the sheetViews element
  // and in sheet.view, and the two must agree.
  Status<EditError> run(const sheet_op::SheetFreeze& op) {
    auto found = default_sheet();
    if (!found) return make_err(std::move(found).error());
    Sheet& sheet = **found;
    if (op.frozen_rows >= kRows || op.frozen_columns >= kColumns) return make_err(invalid("冻结的行列数超出工作表"));
    layout(sheet, false);
    const bool frozen = op.frozen_rows > 0 || op.frozen_columns > 0;
    SheetElement* views = element(sheet, "sheetViews");
    if (views == nullptr) {
      // The worksheet schema fixes the order of elements: sheetViews comes after sheetPr and
      // dimension and before the rest.
      std::size_t at = 0;
      while (at < sheet.elements.size() && (sheet.elements[at].name == "sheetPr" || sheet.elements[at].name == "dimension")) ++at;
      sheet.elements.insert(sheet.elements.begin() + static_cast<std::ptrdiff_t>(at),
                            SheetElement{"sheetViews", "<" + tag(sheet, "sheetViews") + "><" + tag(sheet, "sheetView") +
                                                           " workbookViewId=\"0\"/></" + tag(sheet, "sheetViews") + ">"});
      // The insert may have moved the elements, so the pointer is fetched again.
      views = element(sheet, "sheetViews");
    }
    rewrite_element(*views, [&](pugi::xml_node root) {
      pugi::xml_node view = root.find_child([](pugi::xml_node n) { return local_name(n.name()) == "sheetView"; });
      if (!view) view = root.append_child(tag(sheet, "sheetView").c_str());
      if (!view.attribute("workbookViewId")) view.append_attribute("workbookViewId") = "0";
      while (pugi::xml_node pane = view.find_child([](pugi::xml_node n) { return local_name(n.name()) == "pane"; })) {
        view.remove_child(pane);
      }
      // Selections name the pane they belong to, so the old ones cannot outlive it. They are
      // collected first because removing a node while walking the children would break the walk.
      std::vector<pugi::xml_node> selections;
      for (pugi::xml_node child : view.children()) {
        if (local_name(child.name()) == "selection") selections.push_back(child);
      }
      for (pugi::xml_node selection : selections) view.remove_child(selection);
      if (frozen) {
        // The counts serve as zero-based indices of the first cell that scrolls. Two rows and one
        // column give B3 and the pane bottomRight; one row alone gives A2 and bottomLeft.
        const std::string corner = grid::format_a1_cell(op.frozen_rows, op.frozen_columns);
        const char* active = op.frozen_rows > 0 && op.frozen_columns > 0 ? "bottomRight"
                             : op.frozen_rows > 0                        ? "bottomLeft"
                                                                         : "topRight";
        // The pane goes to the front and the selection right after it, the order the schema asks
        // for inside a sheet view.
        pugi::xml_node pane = view.prepend_child(tag(sheet, "pane").c_str());
        if (op.frozen_columns > 0) pane.append_attribute("xSplit") = op.frozen_columns;
        if (op.frozen_rows > 0) pane.append_attribute("ySplit") = op.frozen_rows;
        pane.append_attribute("topLeftCell") = corner.c_str();
        pane.append_attribute("activePane") = active;
        pane.append_attribute("state") = "frozen";
        pugi::xml_node selection = view.insert_child_after(tag(sheet, "selection").c_str(), pane);
        selection.append_attribute("pane") = active;
        selection.append_attribute("activeCell") = corner.c_str();
        selection.append_attribute("sqref") = corner.c_str();
      }
      return true;
    });
    if (frozen) {
      sheet.view.frozen_rows = op.frozen_rows;
      sheet.view.frozen_columns = op.frozen_columns;
    } else {
      sheet.view.frozen_rows.reset();
      sheet.view.frozen_columns.reset();
    }
    sheet.modified = true;
    return Unit{};
  }

  // ----- sheets -----
  static Status<EditError> check_sheet_name(std::string_view name) {
    // Counts UTF-8 characters by skipping continuation bytes, so a name of two Chinese characters
    // counts as 2 and not as 6. The test for zero also makes the calls of front and back below
    // valid.
    std::size_t characters = 0;
    for (const char c : name) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    if (characters == 0 || characters > 31) return make_err(invalid("工作表名称须为 1 到 31 个字符"));
    if (name.find_first_of("[]:*?/\\") != std::string_view::npos) {
      return make_err(invalid("工作表名称不能包含 [ ] : * ? / \\"));
    }
    if (name.front() == '\'' || name.back() == '\'') return make_err(invalid("工作表名称不能以单引号开头或结尾"));
    if (!first_forbidden_character(name).empty()) return make_err(invalid("工作表名称不能包含控制字符"));
    return Unit{};
  }

  // Passes every formula of every sheet (cells, conditional formats,
  // validations, hyperlink targets) through `change`. Shared formulas keep
  // their form unless `split_shared` asks for a sheet's to be written out
  // cell by cell first: a change that moves cells changes the followers of
  // a shared formula differently from its first cell.
  void rewrite_all_formulas(const std::function<Result<std::string, std::string>(std::string_view, const Sheet&)>& change,
                            const std::function<std::optional<std::string>(std::string_view)>& name_change,
                            const std::function<bool(const Sheet&)>& split_shared = {}) {
    // Sheets are copied to the log only once something in them really changes, so a rename that
    // two sheets mention does not copy the others.
    for (Sheet& sheet : workbook_.sheets) {
      bool touched = false;
      const auto touch = [&] {
        if (!touched) {
          snapshot(sheet);
          expand_shared_formulas(sheet);
          touched = true;
        }
      };
      // The split must come before the loop over the formulas, so that the texts written out for
      // the followers pass through `change` as well.
      if (!sheet.shared_formulas.empty() && split_shared && split_shared(sheet)) touch();
      for (Formula& formula : sheet.formulas) {
        if (formula.text.empty()) continue;
        auto changed = change(formula.text, sheet);
        if (!changed) continue;  // unreadable formulas are kept as they are
        if (*changed != formula.text) {
          if (!touched) {
            // The copy has to be taken before the assignment below, or undo would bring back the
            // changed text.
            snapshot(sheet);
            touched = true;
          }
          formula.text = std::move(*changed);
        }
      }
      const auto element_formula = [&](std::string_view text) -> std::optional<std::string> {
        auto changed = change(text, sheet);
        if (!changed) return std::nullopt;
        return std::move(*changed);
      };
      const auto has_formulas = std::any_of(sheet.elements.begin(), sheet.elements.end(), [](const SheetElement& e) {
        return e.name == "conditionalFormatting" || e.name == "dataValidations" || e.name == "hyperlinks" ||
               e.name == "extLst";
      });
      if (has_formulas) {
        // The elements are rewritten first and compared afterwards, because whether anything
        // changes is only known then.
        std::vector<SheetElement> before = sheet.elements;
        rewrite_sheet_elements(sheet, element_formula, {}, name_change);
        const bool differs = before.size() != sheet.elements.size() ||
                             !std::equal(before.begin(), before.end(), sheet.elements.begin(),
                                         [](const SheetElement& a, const SheetElement& b) { return a.raw == b.raw; });
        if (differs) {
          // Puts the old elements back while the copy is taken, then the new ones return. Without
          // the two swaps the log would hold the rewritten elements.
          std::swap(before, sheet.elements);
          if (!touched) {
            snapshot(sheet);
            touched = true;
          }
          std::swap(before, sheet.elements);
        }
      }
      if (touched) sheet.modified = true;
    }
  }

  // Turns a defined name's scope into a sheet name. Nothing comes back for a name that belongs to
  // the whole workbook or whose position is out of range.
  std::optional<std::string> sheet_name_of(std::optional<std::uint32_t> local) const {
    if (!local || *local >= workbook_.sheets.size()) return std::nullopt;
    return workbook_.sheets[*local].name;
  }

  Status<EditError> run(const sheet_op::SheetRename& op) {
    Sheet* sheet = sheet_by_id(workbook_, op.sheet_id);
    if (sheet == nullptr) return make_err(EditError{"sheet_not_found", "工作表不存在：" + op.sheet_id});
    if (auto checked = check_sheet_name(op.name); !checked) return checked;
    // The sheet may match its own new name, so changing only the case of letters is allowed. A
    // name that is exactly the same ends below without a change.
    if (Sheet* other = sheet_by_name(workbook_, op.name); other != nullptr && other != sheet) {
      return make_err(invalid("工作表名称已存在：" + op.name));
    }
    if (sheet->name == op.name) return Unit{};
    // A copy is needed: the callbacks and the part edit still use the old name after the sheet has
    // been given the new one.
    const std::string from = sheet->name;
    log_.sheet_list(workbook_);
    rewrite_all_formulas(
        [&](std::string_view text, const Sheet&) { return rename_sheet_in_formula(text, from, op.name); },
        [&](std::string_view location) -> std::optional<std::string> {
          auto changed = rename_sheet_in_formula(location, from, op.name);
          return changed ? std::optional<std::string>(std::move(*changed)) : std::nullopt;
        });
    // These need no log step of their own, because the log copied all defined names when the batch
    // began. A text that cannot be read stays as it is.
    for (DefinedName& name : workbook_.defined_names) {
      if (auto changed = rename_sheet_in_formula(name.text, from, op.name)) name.text = std::move(*changed);
    }
    // The layout step stores the sheet's name, so it has to be logged before the name is assigned.
    layout(*sheet_by_id(workbook_, op.sheet_id), false);
    sheet_by_id(workbook_, op.sheet_id)->name = op.name;
    workbook_.part_edits.push_back(PartEdit{.kind = PartEdit::Kind::RenameSheet, .sheet = from, .new_name = op.name});
    return Unit{};
  }

  Status<EditError> run(const sheet_op::SheetCreate& op) {
    std::string name;
    // A name made only of white space counts as not given, and a free one is chosen. With three
    // sheets the search starts at Sheet4 and goes up until no sheet has the name.
    if (op.name && op.name->find_first_not_of(" \t\r\n") != std::string::npos) {
      name = *op.name;
      if (auto checked = check_sheet_name(name); !checked) return checked;
      if (sheet_by_name(workbook_, name) != nullptr) return make_err(invalid("工作表名称已存在：" + name));
    } else {
      for (std::size_t n = workbook_.sheets.size() + 1;; ++n) {
        name = "Sheet" + std::to_string(n);
        if (sheet_by_name(workbook_, name) == nullptr) break;
      }
    }
    // One more than the highest id among current and loaded sheets: ids 4 and 9 give 10. Loaded
    // sheets count even after they were removed, so the new sheet cannot take an id that the undo
    // log still uses for one of them. An id that is not a number reads as 0.
    std::uint64_t next_id = 1;
    for (const Sheet& sheet : workbook_.sheets) {
      next_id = std::max<std::uint64_t>(next_id, std::strtoull(sheet.id.c_str(), nullptr, 10) + 1);
    }
    for (const LoadedSheet& sheet : workbook_.loaded_sheets) {
      next_id = std::max<std::uint64_t>(next_id, std::strtoull(sheet.id.c_str(), nullptr, 10) + 1);
    }
    std::string part;
    for (std::size_t n = workbook_.sheets.size() + 1;; ++n) {
      part = "xl/worksheets/sheet" + std::to_string(n) + ".xml";
      // Paths of loaded sheets stay taken after their removal, so a new sheet does not reuse the
      // path of a part in the loaded package.
      const auto used = [&](const std::string& path) {
        return std::any_of(workbook_.sheets.begin(), workbook_.sheets.end(), [&](const Sheet& s) { return s.part_path == path; }) ||
               std::any_of(workbook_.loaded_sheets.begin(), workbook_.loaded_sheets.end(),
                           [&](const LoadedSheet& s) { return s.part_path == path; });
      };
      if (!used(part)) break;
    }
    // Logged while the new sheet is not in the list yet; this is what makes a rollback drop it.
    log_.sheet_list(workbook_);
    Sheet sheet;
    sheet.id = std::to_string(next_id);
    sheet.name = name;
    sheet.state = "visible";
    sheet.part_path = part;
    sheet.relationship = "rIdSheet" + sheet.id;
    sheet.head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";
    // A new sheet speaks the namespaces of the sheets beside it (a strict
    // package binds other names).
    if (!workbook_.sheets.empty()) {
      sheet.head = workbook_.sheets.front().head;
      sheet.prefix = workbook_.sheets.front().prefix;
      // The sheet's own identity is not copied.
      if (const auto uid = sheet.head.find(" xr:uid=\""); uid != std::string::npos) {
        // The offset 9 is the length of the search text, so this finds the closing quote of the
        // value. The erase takes the attribute with its leading space.
        const auto end = sheet.head.find('"', uid + 9);
        if (end != std::string::npos) sheet.head.erase(uid, end + 1 - uid);
      }
    }
    const std::string& p = sheet.prefix;
    sheet.elements = {SheetElement{"sheetViews", "<" + p + "sheetViews><" + p + "sheetView workbookViewId=\"0\"/></" + p + "sheetViews>"},
                      SheetElement{"sheetFormatPr", "<" + p + "sheetFormatPr defaultRowHeight=\"15\"/>"},
                      SheetElement{"sheetData", {}},
                      SheetElement{"pageMargins", "<" + p +
                                   "pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/>"}};
    sheet.format.default_row_height = 15;
    sheet.modified = true;
    // Adding to the vector may move all sheets, so pointers and references to them from before
    // this line are no longer valid.
    workbook_.sheets.push_back(std::move(sheet));
    return Unit{};
  }

  Status<EditError> run(const sheet_op::SheetRemove& op) {
    Sheet* sheet = sheet_by_id(workbook_, op.sheet_id);
    if (sheet == nullptr) return make_err(EditError{"sheet_not_found", "工作表不存在：" + op.sheet_id});
    const auto visible = std::count_if(workbook_.sheets.begin(), workbook_.sheets.end(),
                                       [](const Sheet& s) { return s.state == "visible"; });
    // A workbook must keep a visible sheet. A hidden sheet may be removed while another sheet
    // remains, and a visible one only if a second visible one exists.
    if (workbook_.sheets.size() == 1 || (sheet->state == "visible" && visible == 1)) {
      return make_err(invalid("不能删除最后一个可见工作表"));
    }
    const std::string name = sheet->name;
    // Taken before the erase, since the scopes of defined names are positions in this list.
    const auto position = static_cast<std::uint32_t>(sheet - workbook_.sheets.data());
    // The list is logged before the copy of the sheet. Going backwards, the copy returns first, at
    // the end of the vector, and the list then restores the order.
    log_.sheet_list(workbook_);
    snapshot(*sheet);
    rewrite_all_formulas([&](std::string_view text, const Sheet&) { return remove_sheet_in_formula(text, name); },
                         [&](std::string_view location) -> std::optional<std::string> {
                           auto changed = remove_sheet_in_formula(location, name);
                           return changed ? std::optional<std::string>(std::move(*changed)) : std::nullopt;
                         });
    std::vector<DefinedName> names;
    for (DefinedName& defined : workbook_.defined_names) {
      // Names that belong to the removed sheet go with it, and scopes behind it move down by one:
      // after removing position 1, a name with scope 2 has scope 1. A name that stays also has its
      // text rewritten.
      if (defined.local_sheet && *defined.local_sheet == position) continue;
      if (defined.local_sheet && *defined.local_sheet > position) --*defined.local_sheet;
      if (auto changed = remove_sheet_in_formula(defined.text, name)) defined.text = std::move(*changed);
      names.push_back(std::move(defined));
    }
    workbook_.defined_names = std::move(names);
    workbook_.sheets.erase(workbook_.sheets.begin() + position);
    workbook_.part_edits.push_back(PartEdit{.kind = PartEdit::Kind::RemoveSheet, .sheet = name});
    return Unit{};
  }

  // ----- rows and columns -----
  // A table's area after the shift. What a table cannot keep is refused: its
  // header row deleted, every data row deleted, and columns inserted or
  // deleted inside it (each table column has a name and a header cell the
  // table part would have to gain or lose).
  static Result<MergedRange, EditError> moved_table(const MergedRange& table, const GridShift& shift) {
    const GridArea area{table.start_row, table.start_column, table.end_row, table.end_column};
    const std::uint32_t first = shift.axis == GridShift::Axis::Rows ? table.start_row : table.start_column;
    const std::uint32_t last = shift.axis == GridShift::Axis::Rows ? table.end_row : table.end_column;
    const std::int64_t end = std::int64_t{shift.at} - shift.count;  // one past the deleted lines
    if (shift.axis == GridShift::Axis::Columns) {
      // Inserting at the first column moves the whole table and is allowed. For a table in columns
      // 2 to 5, inserting at 3, 4 or 5 is refused and inserting at 6 leaves it alone. A deletion
      // is refused as soon as it takes one of the table's columns.
      const bool inside = shift.count > 0 ? shift.at > first && shift.at <= last
                                          : shift.at <= last && end > first;
      if (inside) return make_err(invalid("不能在表格内部插入或删除列；请在表格左侧或右侧操作"));
    } else if (shift.count < 0) {
      if (shift.at <= first && end > first) return make_err(invalid("删除的行包含表格的标题行；请先删除或转换该表格"));
      // For a table in rows 0 to 4, deleting four rows at 1 gives end = 5 and is refused. Deleting
      // three rows at 2 leaves data row 1 and passes. Deletions that start at or above the header
      // and reach it were refused one line earlier.
      if (shift.at <= last && end > last && shift.at <= first + 1) {
        return make_err(invalid("删除会去掉表格的全部数据行；表格至少保留一行数据"));
      }
    }
    const auto moved = shift_area(area, shift);
    if (!moved) return make_err(invalid("插入会把表格推出工作表"));
    return MergedRange{moved->first_row, moved->first_column, moved->last_row, moved->last_column};
  }

  // Shared by the four row and column operations; the count defaults to 1. All refusals come
  // before the copy of the sheet is taken, and nothing has changed up to that point.
  Status<EditError> shift(GridShift::Axis axis, std::uint32_t at, std::optional<std::uint32_t> count, bool insert) {
    auto found = default_sheet();
    if (!found) return make_err(std::move(found).error());
    const std::uint32_t n = count.value_or(1);
    const std::uint32_t limit = axis == GridShift::Axis::Rows ? kRows : kColumns;
    if (n == 0) return make_err(invalid("数量须大于 0"));
    // Comparing n with limit - at, after at has been checked, avoids the sum at + n, which could
    // wrap in 32 bits.
    if (at >= limit || n > limit - at) return make_err(invalid("位置超出工作表"));
    Sheet& sheet = **found;
    const auto position = [&](const Cell& cell) -> std::uint32_t {
      return axis == GridShift::Axis::Rows ? cell.row : cell.column;
    };
    if (insert) {
      for (const Cell& cell : sheet.cells) {
        // Refuses to lose content over the edge: inserting 2 rows fails if a cell is stored in row
        // 1,048,574 or 1,048,575. Because n is at most limit - at, such a cell always lies at or
        // after the insertion point.
        if (position(cell) >= limit - n) return make_err(invalid("插入会把单元格推出工作表"));
      }
    }
    // A deletion is a shift with a negative count. The helpers for areas, formulas and tables all
    // read the direction from the sign.
    const GridShift shift{axis, at, insert ? std::int64_t{n} : -std::int64_t{n}, sheet.name};
    // Tables move and grow with their cells; their parts follow when the
    // package is written.
    std::vector<MergedRange> tables;
    for (const MergedRange& table : sheet.tables) {
      auto moved = moved_table(table, shift);
      if (!moved) return make_err(std::move(moved).error());
      tables.push_back(*moved);
    }
    snapshot(sheet);
    sheet.tables = std::move(tables);
    workbook_.part_edits.push_back(
        PartEdit{.kind = PartEdit::Kind::Shift, .sheet = sheet.name, .sheet_part = sheet.part_path, .shift = shift});
    // Has to happen while the cells are at their old positions, since a follower's text is worked
    // out from its distance to the first cell.
    expand_shared_formulas(sheet);
    // Cells, rows and columns of the sheet itself.
    std::vector<Cell> cells;
    cells.reserve(sheet.cells.size());
    for (Cell cell : sheet.cells) {
      const std::uint32_t p = position(cell);
      std::int64_t moved = p;
      if (insert && p >= at) moved += n;
      if (!insert && p >= at) {
        if (p < at + n) {
          ++outcome.affected_cells;
          continue;
        }
        moved -= n;
      }
      if (moved != p) ++outcome.affected_cells;
      if (axis == GridShift::Axis::Rows) cell.row = static_cast<std::uint32_t>(moved);
      else cell.column = static_cast<std::uint16_t>(moved);
      cells.push_back(cell);
    }
    // The row and column order of the cells is what find_cell, write_cells and reindex_rows depend
    // on.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    sheet.cells = std::move(cells);
    if (axis == GridShift::Axis::Rows) {
      std::vector<RowInfo> rows;
      for (RowInfo row : sheet.rows) {
        if (row.index >= at) {
          // A row with formatting only that is pushed off the sheet goes.
          if (insert && row.index >= limit - n) continue;
          if (insert) row.index += n;
          else if (row.index < at + n) continue;
          else row.index -= n;
        }
        rows.push_back(row);
      }
      sheet.rows = std::move(rows);
    } else {
      std::vector<ColumnRun> runs;
      for (ColumnRun run : sheet.columns) {
        // Column runs count from 1 and areas from 0, so one is subtracted here and added back
        // below. A run that is deleted completely disappears, and one that is cut gets shorter.
        GridArea area{0, run.min - 1, 0, run.max - 1};
        const auto moved = shift_area(area, shift);
        if (!moved) continue;
        run.min = moved->first_column + 1;
        run.max = moved->last_column + 1;
        runs.push_back(std::move(run));
      }
      sheet.columns = std::move(runs);
    }
    reindex_rows(sheet);
    std::vector<MergedRange> merges;
    for (const MergedRange& merge : sheet.merges) {
      const auto moved = shift_area({merge.start_row, merge.start_column, merge.end_row, merge.end_column}, shift);
      // A merged area that has shrunk to one cell is no longer a merge. Deleting row 2 under a
      // merge of A1:A2 leaves A1 alone, so the entry goes.
      if (!moved || (moved->first_row == moved->last_row && moved->first_column == moved->last_column)) continue;
      merges.push_back(MergedRange{moved->first_row, moved->first_column, moved->last_row, moved->last_column});
    }
    sheet.merges = std::move(merges);
    shift_frozen_pane(sheet, shift);
    // Areas the sheet's own elements name; formulas everywhere.
    rewrite_sheet_elements(sheet, {}, [&](std::string_view list) { return shift_area_list(list, shift); }, {});
    for (Formula& formula : sheet.formulas) {
      if (formula.type == FormulaType::Array && formula.attributes != kNone) {
        // An array formula keeps the range it fills in its attributes, outside the formula text,
        // so it is moved here. The attributes are copied first because add_markup appends to the
        // vector they are read from. The offset 6 is the length of the search text.
        std::string attributes(markup_of(sheet, formula.attributes));
        const auto start = attributes.find(" ref=\"");
        if (start != std::string::npos) {
          const auto end = attributes.find('"', start + 6);
          const std::string shifted = shift_area_list(attributes.substr(start + 6, end - start - 6), shift);
          if (!shifted.empty()) {
            attributes.replace(start + 6, end - start - 6, shifted);
            formula.attributes = add_markup(sheet, attributes);
          }
        }
      }
    }
    // A reference without a sheet name means the sheet that holds the formula, so the callback
    // passes the owner's name along. Formulas on other sheets change only where they refer to the
    // shifted one.
    rewrite_all_formulas(
        [&](std::string_view text, const Sheet& owner) { return shift_formula(text, std::string_view(owner.name), shift); },
        {},
        [&](const Sheet& owner) {
          // Asks for the split of shared formulas on other sheets that mention this one. Their
          // followers refer to different lines than the first cell does, so moving the first text
          // alone would not be right for them. This sheet's own were split above.
          for (const auto& [index, origin] : owner.shared_formulas) {
            if (mentions_sheet(owner.formulas[origin.formula].text, shift.sheet)) return true;
          }
          return false;
        });
    for (DefinedName& name : workbook_.defined_names) {
      // A name scoped to a sheet resolves plain references there; a name of the whole workbook has
      // no such sheet and passes nullopt.
      const auto own = sheet_name_of(name.local_sheet);
      if (auto changed = shift_formula(name.text, own ? std::optional<std::string_view>(*own) : std::nullopt, shift)) {
        name.text = std::move(*changed);
      }
    }
    sheet.modified = true;
    return Unit{};
  }

  void shift_frozen_pane(Sheet& sheet, const GridShift& shift) {
    std::optional<std::uint32_t>& split =
        shift.axis == GridShift::Axis::Rows ? sheet.view.frozen_rows : sheet.view.frozen_columns;
    if (!split || *split == 0) return;
    // The frozen rows are those above the split: the split moves with its row.
    std::int64_t value = *split;
    // With 3 frozen rows, inserting 2 at row 1 gives 5. Inserting at row 3 is already below the
    // split and leaves it at 3.
    if (shift.count > 0 && shift.at < value) value += shift.count;
    if (shift.count < 0) {
      const std::int64_t end = std::int64_t{shift.at} - shift.count;
      // Only deleted lines above the split count. With 3 frozen rows, deleting 5 at row 1 gives
      // end = 6, and min(6, 3) - 1 = 2 rows are taken off, which leaves 1.
      if (shift.at < value) value -= std::min<std::int64_t>(end, value) - shift.at;
    }
    if (value == *split) return;
    // The freeze sets both directions at once, so the one that did not move is passed along with
    // its current count.
    const std::uint32_t rows = shift.axis == GridShift::Axis::Rows ? static_cast<std::uint32_t>(value) : sheet.view.frozen_rows.value_or(0);
    const std::uint32_t columns = shift.axis == GridShift::Axis::Columns ? static_cast<std::uint32_t>(value) : sheet.view.frozen_columns.value_or(0);
    (void)run(sheet_op::SheetFreeze{rows, columns}, sheet);
  }

  Status<EditError> run(const sheet_op::SheetFreeze& op, Sheet& sheet) {
    // The other overload finds its sheet through default_sheet_, so the id is swapped in for the
    // call and put back whatever the result.
    const std::string saved = default_sheet_;
    default_sheet_ = sheet.id;
    auto status = run(op);
    default_sheet_ = saved;
    return status;
  }

  Status<EditError> run(const sheet_op::RowInsert& op) { return shift(GridShift::Axis::Rows, op.at, op.count, true); }
  Status<EditError> run(const sheet_op::RowDelete& op) { return shift(GridShift::Axis::Rows, op.at, op.count, false); }
  Status<EditError> run(const sheet_op::ColumnInsert& op) { return shift(GridShift::Axis::Columns, op.at, op.count, true); }
  Status<EditError> run(const sheet_op::ColumnDelete& op) { return shift(GridShift::Axis::Columns, op.at, op.count, false); }

  // ----- filters -----
  struct Comparable {
    // Set for number cells only. When it is empty, comparisons fall back to `text`.
    std::optional<double> number;
    std::string text;
    bool blank = true;
  };

  // Reads what a filter compares. A cell that is not stored, one without a value and one with
  // empty text are all blank. A formula cell is judged by its stored result, not by its formula
  // text.
  Comparable value_of(const Sheet& sheet, std::uint32_t row, std::uint32_t column) const {
    Comparable value;
    const Cell* cell = find_cell(sheet, row, column);
    if (cell == nullptr) return value;
    switch (cell->kind) {
      case CellKind::Number: value.number = cell->value.number; break;
      case CellKind::Boolean: value.text = cell->value.number != 0 ? "TRUE" : "FALSE"; break;
      case CellKind::SharedString:
        if (cell->value.index < workbook_.shared_strings.size()) value.text = workbook_.shared_strings[cell->value.index];
        break;
      case CellKind::Blank: return value;
      default: value.text = std::string(sheet.texts[cell->value.index]); break;
    }
    value.blank = !value.number && value.text.empty();
    if (value.number) {
      std::ostringstream out;
      out << *value.number;
      value.text = out.str();
    }
    return value;
  }

  static std::string folded(std::string text, bool case_sensitive) {
    if (!case_sensitive) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }

  static bool matches(const Comparable& cell, const FilterCondition& condition) {
    const bool sensitive = condition.case_sensitive.value_or(false);
    const nlohmann::json operand = condition.value.value_or(nlohmann::json());
    std::optional<double> number;
    std::string text;
    if (operand.is_number()) number = operand.get<double>();
    else if (operand.is_string()) text = operand.get<std::string>();
    else if (operand.is_boolean()) text = operand.get<bool>() ? "TRUE" : "FALSE";
    // Text that is a number as a whole is also treated as one, so the operand "12" matches the
    // number 12. "12abc" is not fully consumed by strtod and stays text.
    if (!number && !text.empty()) {
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      if (end != text.c_str() && *end == '\0') number = parsed;
    }
    // Two numbers are compared as numbers, otherwise the texts are compared. An empty operand text
    // equals nothing, so a condition without a value matches no cell with Equals and every cell
    // with NotEquals.
    const auto equal = [&] {
      if (number && cell.number) return *number == *cell.number;
      return folded(cell.text, sensitive) == folded(number && text.empty() ? cell.text : text, sensitive) && !text.empty();
    };
    switch (condition.op) {
      case FilterOperator::Equals: return equal();
      case FilterOperator::NotEquals: return !equal();
      case FilterOperator::Contains: return folded(cell.text, sensitive).find(folded(text.empty() && number ? operand.dump() : text, sensitive)) != std::string::npos;
      // Ordering is numeric if both sides are numbers and alphabetical otherwise. Blank cells
      // satisfy neither GreaterThan nor LessThan in the text case.
      case FilterOperator::GreaterThan: return number && cell.number ? *cell.number > *number : !cell.blank && folded(cell.text, sensitive) > folded(text, sensitive);
      case FilterOperator::LessThan: return number && cell.number ? *cell.number < *number : !cell.blank && folded(cell.text, sensitive) < folded(text, sensitive);
      case FilterOperator::IsBlank: return cell.blank;
      case FilterOperator::NotBlank: return !cell.blank;
    }
    return false;
  }

  // Strings are returned as they are because dump would put them in JSON quotes.
  static std::string operand_text(const FilterCondition& condition) {
    if (!condition.value || condition.value->is_null()) return "";
    if (condition.value->is_string()) return condition.value->get<std::string>();
    return condition.value->dump();
  }

  // Rows hidden by the filter over `area` shown again.
  void show_filtered_rows(Sheet& sheet, std::uint32_t first, std::uint32_t last) {
    for (RowInfo& row : sheet.rows) {
      if (row.index >= first && row.index <= last) row.hidden = false;
    }
  }

  Status<EditError> run(const sheet_op::FilterApply& op) {
    auto found = default_sheet();
    if (!found) return make_err(std::move(found).error());
    Sheet& sheet = **found;
    const Range& r = op.spec.range;
    // The corners may come in any order; from here on start is never greater than end, which the
    // width below relies on.
    const grid::CellRange range{std::min(r.start_row, r.end_row), std::min(r.start_col, r.end_col),
                                std::max(r.start_row, r.end_row), std::max(r.start_col, r.end_col)};
    if (range.end_row >= kRows || range.end_column >= kColumns) return make_err(invalid("筛选范围超出工作表"));
    const std::uint32_t width = range.end_column - range.start_column + 1;
    for (const auto& condition : op.spec.conditions) {
      if (condition.column_offset >= width) return make_err(invalid("筛选条件的列超出范围"));
    }
    if (auto counted = count_cells(range); !counted) return counted;
    // Saves elements and rows before the old filter is cleared. The clear then finds both already
    // logged, so undo returns to the state with the previous filter.
    layout(sheet, true);
    // A sheet holds one filter: the one before it goes, with its hidden rows.
    if (auto cleared = run(sheet_op::FilterClear{}); !cleared) return cleared;
    auto ref = grid::format_a1_range(range);
    if (!ref) return make_err(invalid(ref.error()));
    const std::string p = sheet.prefix;
    std::string xml = "<" + p + "autoFilter ref=\"" + *ref + "\"";
    // Conditions on one column are joined as "and".
    std::map<std::uint32_t, std::vector<const FilterCondition*>> by_column;
    // The map also sorts by column, so the filter columns are written in ascending order.
    for (const auto& condition : op.spec.conditions) by_column[condition.column_offset].push_back(&condition);
    if (by_column.empty()) {
      xml += "/>";
    } else {
      xml += ">";
      for (const auto& [column, conditions] : by_column) {
        xml += "<" + p + "filterColumn colId=\"" + std::to_string(column) + "\">";
        if (conditions.size() == 1 && conditions[0]->op == FilterOperator::IsBlank) {
          xml += "<" + p + "filters blank=\"1\"/>";
        } else {
          xml += "<" + p + "customFilters" + (conditions.size() > 1 ? " and=\"1\"" : "") + ">";
          for (const FilterCondition* condition : conditions) {
            std::string op_name, value = operand_text(*condition);
            switch (condition->op) {
              // No operator attribute is written, because "equal" is the default in the format.
              case FilterOperator::Equals: break;
              case FilterOperator::NotEquals: op_name = "notEqual"; break;
              case FilterOperator::Contains: value = "*" + value + "*"; break;
              case FilterOperator::GreaterThan: op_name = "greaterThan"; break;
              case FilterOperator::LessThan: op_name = "lessThan"; break;
              case FilterOperator::IsBlank: value = ""; break;
              // Not equal to a single space is how the file format expresses a cell that is not
              // blank.
              case FilterOperator::NotBlank: op_name = "notEqual"; value = " "; break;
            }
            xml += "<" + p + "customFilter";
            if (!op_name.empty()) xml += " operator=\"" + op_name + "\"";
            std::string escaped;
            // Ampersand, less-than sign and double quote are the characters that would break a
            // value in double quotes. The value goes through once, so the ampersands that the
            // escapes add are not escaped again.
            for (const char c : value) {
              if (c == '&') escaped += "&amp;";
              else if (c == '<') escaped += "&lt;";
              else if (c == '"') escaped += "&quot;";
              else escaped += c;
            }
            xml += " val=\"" + escaped + "\"/>";
          }
          xml += "</" + p + "customFilters>";
        }
        xml += "</" + p + "filterColumn>";
      }
      xml += "</" + p + "autoFilter>";
    }
    sheet.elements.push_back(SheetElement{"autoFilter", std::move(xml)});
    // Office programs find a sheet's filter range by this hidden name.
    const auto position = static_cast<std::uint32_t>(&sheet - workbook_.sheets.data());
    Reference area;
    area.sheet = sheet.name;
    area.shape = ReferenceShape::Area;
    area.first_row = range.start_row;
    area.first_column = range.start_column;
    area.last_row = range.end_row;
    area.last_column = range.end_column;
    area.first_row_absolute = area.first_column_absolute = area.last_row_absolute = area.last_column_absolute = true;
    workbook_.defined_names.push_back(DefinedName{std::string(kFilterName), format_reference(area), position, true});
    // Rows that fail a condition are hidden, the header row never.
    const std::uint32_t first_data = range.start_row + (op.spec.has_header ? 1 : 0);
    std::vector<std::uint32_t> hide;
    // A row has to pass every condition, on the same column or on different ones. Without
    // conditions the filter is written but no row is tested. The loop is bounded by the cell count
    // checked earlier.
    for (std::uint32_t row = first_data; row <= range.end_row && !op.spec.conditions.empty(); ++row) {
      bool shown = true;
      for (const auto& condition : op.spec.conditions) {
        shown = shown && matches(value_of(sheet, row, range.start_column + condition.column_offset), condition);
      }
      if (!shown) hide.push_back(row);
    }
    // The rows are shown first and the failing ones hidden afterwards, so the result does not
    // depend on what was hidden before.
    show_filtered_rows(sheet, first_data, range.end_row);
    std::vector<RowInfo> rows;
    std::size_t j = 0;
    // `hide` was filled in ascending order and merges with the row table. A row that has no entry
    // gets one, because the hidden flag has no other place, and the spans are then computed again.
    for (RowInfo row : sheet.rows) {
      while (j < hide.size() && hide[j] < row.index) rows.push_back(RowInfo{.index = hide[j++], .hidden = true});
      if (j < hide.size() && hide[j] == row.index) {
        row.hidden = true;
        ++j;
      }
      rows.push_back(row);
    }
    while (j < hide.size()) rows.push_back(RowInfo{.index = hide[j++], .hidden = true});
    sheet.rows = std::move(rows);
    reindex_rows(sheet);
    sheet.modified = true;
    return Unit{};
  }

  Status<EditError> run(const sheet_op::FilterClear&) {
    auto found = default_sheet();
    if (!found) return make_err(std::move(found).error());
    Sheet& sheet = **found;
    SheetElement* filter = element(sheet, "autoFilter");
    // Clearing a sheet without a filter succeeds and changes nothing, which lets FilterApply call
    // this every time.
    if (filter == nullptr) return Unit{};
    layout(sheet, true);
    pugi::xml_document document;
    if (document.load_buffer(filter->raw.data(), filter->raw.size())) {
      // The stored reference tells which rows the filter covered. If it cannot be read, the filter
      // is still removed and the rows stay as they are.
      const char* ref = document.first_child().attribute("ref").value();
      if (auto range = grid::parse_a1_range(ref)) show_filtered_rows(sheet, range->start_row, range->end_row);
    }
    std::erase_if(sheet.elements, [](const SheetElement& e) { return e.name == "autoFilter"; });
    const auto position = static_cast<std::uint32_t>(&sheet - workbook_.sheets.data());
    // Only the entry scoped to this sheet goes. Filters of other sheets use the same name with
    // another scope, and a name without a scope does not match.
    std::erase_if(workbook_.defined_names, [&](const DefinedName& name) {
      return name.name == kFilterName && name.local_sheet == position;
    });
    sheet.modified = true;
    return Unit{};
  }

  // ----- refused -----
  Status<EditError> run(const sheet_op::RangeSort&) { return refused("range.sort"); }
  // These overloads have to exist because std::visit needs a run for each type an operation can
  // hold. They return an error, which makes the whole batch fail.
  Status<EditError> run(const sheet_op::RangeDedupe&) { return refused("range.dedupe"); }
  Status<EditError> run(const sheet_op::RangeAutofill&) { return refused("range.autofill"); }
  Status<EditError> run(const sheet_op::Undo&) { return make_err(invalid("history.undo 须单独提交")); }
  Status<EditError> run(const sheet_op::Redo&) { return make_err(invalid("history.redo 须单独提交")); }

  static Status<EditError> refused(std::string_view name) {
    return make_err(EditError{"unsupported_operation", "此引擎不支持操作 " + std::string(name)});
  }

  Workbook& workbook_;
  UndoLog& log_;
  const EditLimits& limits_;
  std::string default_sheet_;
  // Cells counted so far in the batch. It starts at zero because apply_batch builds a new editor
  // each time.
  std::uint64_t written_ = 0;
  std::uint64_t formula_bytes_ = 0;
  // Index of the strings added since loading, by text. It is only a cache over
  // workbook_.shared_strings and is rebuilt when the sizes disagree.
  std::unordered_map<std::string, std::uint32_t> strings_;
};

// Applies all operations or none. Each one sees the results of those before it, and the first
// failure rolls everything back and returns its code with the operation's number, counted from 1,
// in the message. On success the caller's log holds what an undo needs; whatever it held before is
// discarded.
Result<BatchOutcome, EditError> apply_batch(Workbook& workbook, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, UndoLog& log,
                                            const EditLimits& limits) {
  log = UndoLog();
  log.begin(workbook);
  BatchEditor editor(workbook, log, limits);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (auto applied = editor.apply(sheet_id, operations[i]); !applied) {
      roll_back(workbook, log);
      EditError error = std::move(applied).error();
      error.message = "第 " + std::to_string(i + 1) + " 个操作（" + std::string(operations[i].name()) + "）失败：" + error.message;
      return make_err(std::move(error));
    }
  }
  workbook.cell_count = 0;
  for (const Sheet& sheet : workbook.sheets) workbook.cell_count += sheet.cells.size();
  // Runs once, after the last operation, so formulas see the final cells. The earlier results go
  // into the same log, and undo therefore restores values without calculating.
  if (!log.empty()) editor.recalculate();
  return std::move(editor.outcome);
}

// ---------------------------------------------------------------------------
// History

bool EditHistory::push(UndoLog log, std::vector<ApplyOp> operations, std::string sheet_id) {
  // Redo entries were recorded against the state before this batch, so they no longer apply. This
  // also happens when the batch itself turns out too large to keep.
  redo_.clear();
  if (log.bytes() > byte_cap_) {
    // Earlier batches cannot be undone past one that was not kept.
    undo_.clear();
    bytes_ = 0;
    return false;
  }
  bytes_ += log.bytes();
  undo_.push_back(Entry{std::move(log), std::move(operations), std::move(sheet_id)});
  trim();
  return true;
}

// Drops the oldest batches until both caps hold. Undo always starts from the newest, so losing the
// oldest leaves an unbroken chain. bytes_ covers the undo list only, not the entries waiting for
// redo.
void EditHistory::trim() {
  while (!undo_.empty() && (bytes_ > byte_cap_ || undo_.size() > entry_cap_)) {
    bytes_ -= undo_.front().log.bytes();
    undo_.pop_front();
  }
}

Result<BatchOutcome, EditError> EditHistory::undo(Workbook& workbook) {
  if (undo_.empty()) return make_err(EditError{"nothing_to_undo", "没有可撤销的操作"});
  Entry entry = std::move(undo_.back());
  undo_.pop_back();
  bytes_ -= entry.log.bytes();
  // Empties the log's steps, but the entry keeps its operations and sheet id, and redo needs
  // nothing more.
  roll_back(workbook, entry.log);
  redo_.push_back(std::move(entry));
  return BatchOutcome{};
}

// Runs the stored operations again and fills the entry's log afresh. Results that depend on the
// time are therefore computed for now, not copied from the first run. The other redo entries stay,
// because push is not used here.
Result<BatchOutcome, EditError> EditHistory::redo(Workbook& workbook, const EditLimits& limits) {
  if (redo_.empty()) return make_err(EditError{"nothing_to_redo", "没有可重做的操作"});
  Entry entry = std::move(redo_.back());
  redo_.pop_back();
  auto applied = apply_batch(workbook, entry.sheet_id, entry.operations, entry.log, limits);
  // The entry has already been taken off the redo list and is not put back, so a failed redo
  // cannot be repeated. apply_batch has restored the workbook by this point.
  if (!applied) return applied;
  bytes_ += entry.log.bytes();
  undo_.push_back(std::move(entry));
  trim();
  return applied;
}

}  // namespace ombrix::sheets_engine
