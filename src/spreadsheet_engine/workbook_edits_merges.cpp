// Merged ranges and the frozen pane.

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>

#include <pugixml.hpp>

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// Merges and unmerges cell ranges, and sets or clears a sheet's frozen pane. Each operation
// resolves its sheet, makes its refusals, calls layout and only then alters the Sheet and marks it
// modified. Merging and unmerging share one overlap test with inclusive bounds, so ranges with a
// single cell in common overlap. Freezing edits the sheetViews markup, then stores the same counts
// in sheet.view, where the row and column shifts read them.
bool BatchEditor::overlaps(const MergedRange& a, const grid::CellRange& b) {
  return !(a.end_row < b.start_row || a.start_row > b.end_row || a.end_column < b.start_column ||
           a.start_column > b.end_column);
}

Status<EditError> BatchEditor::run(const sheet_op::RangeMerge& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  const auto& range = target->range;
  if (range.start_row == range.end_row && range.start_column == range.end_column) {
    return make_err(invalid(user_message(SpreadsheetEngineMessageKey::merge_needs_two_cells)));
  }
  Sheet& sheet = *target->sheet;
  // A merge keeps one cell of those it covers: an array formula's area
  // loses its elements, or is cut in two, as spreadsheet programs refuse.
  for (const MergedRange& area : array_formula_areas(sheet)) {
    if (overlaps(area, range)) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::merge_meets_array_area,
                                                {grid::format_a1_cell(area.start_row, area.start_column),
                                                 grid::format_a1_cell(area.end_row, area.end_column)})));
    }
  }
  for (const MergedRange& merge : sheet.merges) {
    // Merging A1:C3 swallows an existing B2:C2, but is refused by an existing C3:D4, or by a merge
    // that encloses the whole range.
    const bool inside = merge.start_row >= range.start_row && merge.end_row <= range.end_row &&
                        merge.start_column >= range.start_column && merge.end_column <= range.end_column;
    if (overlaps(merge, range) && !inside) return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::merge_overlaps_existing, {op.range})));
  }
  // Last check that can refuse; it stands before layout so that a refused merge leaves cells and
  // merges as they were.
  if (auto counted = count_cells(range); !counted) return counted;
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
    // A cell already blank needs no write and causes no warning. If A1 is empty and B1 holds 5,
    // merging A1:B1 still drops the 5: no value moves into the first cell.
    if (content.kind == CellKind::Blank && !content.formula) continue;
    dropped = true;
    content.kind = CellKind::Blank;
    content.formula.reset();
    content.text.clear();
    content.inline_markup.clear();
    content.value_text.clear();
    content.flags = 0;
    writes.push_back(CellWrite{key_of(cell.row, cell.column), kept(std::move(content))});
  }
  put(sheet, std::move(writes));
  if (dropped) outcome.warnings.push_back(user_message_with(SpreadsheetEngineMessageKey::merge_kept_top_left_value, {op.range}));
  // Each merge that still overlaps lies inside the range, so dropping these before adding the new
  // one keeps the sheet's merges from overlapping.
  std::erase_if(sheet.merges, [&](const MergedRange& merge) { return overlaps(merge, range); });
  sheet.merges.push_back(MergedRange{range.start_row, range.start_column, range.end_row, range.end_column});
  sheet.modified = true;
  return Unit{};
}

Status<EditError> BatchEditor::run(const sheet_op::RangeUnmerge& op) {
  auto target = this->target(op.range);
  if (!target) return make_err(std::move(target).error());
  Sheet& sheet = *target->sheet;
  // A merge that meets the range in even one cell is removed whole. Finding none is a success that
  // leaves the sheet unmodified.
  if (std::none_of(sheet.merges.begin(), sheet.merges.end(), [&](const MergedRange& m) { return overlaps(m, target->range); })) {
    return Unit{};
  }
  layout(sheet, false);
  std::erase_if(sheet.merges, [&](const MergedRange& merge) { return overlaps(merge, target->range); });
  sheet.modified = true;
  return Unit{};
}

// Returns a pointer into sheet.elements, or null when no element has the name; inserting into the
// vector makes it stale. Names are compared without the namespace prefix.
SheetElement* BatchEditor::element(Sheet& sheet, std::string_view name) {
  for (SheetElement& element : sheet.elements) {
    if (element.name == name) return &element;
  }
  return nullptr;
}

// The prefix must carry its own colon: "x:" gives "x:sheetView", an empty one gives the bare name.
std::string BatchEditor::tag(const Sheet& sheet, std::string_view name) { return sheet.prefix + std::string(name); }

Status<EditError> BatchEditor::run(const sheet_op::SheetFreeze& op) {
  auto found = default_sheet();
  if (!found) return make_err(std::move(found).error());
  Sheet& sheet = **found;
  if (op.frozen_rows >= kRows || op.frozen_columns >= kColumns) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::frozen_panes_outside_sheet)));
  layout(sheet, false);
  const bool frozen = op.frozen_rows > 0 || op.frozen_columns > 0;
  SheetElement* views = element(sheet, "sheetViews");
  if (views == nullptr) {
    // The worksheet schema fixes the order of elements: sheetViews comes after sheetPr and
    // dimension, and before the rest.
    std::size_t at = 0;
    while (at < sheet.elements.size() && (sheet.elements[at].name == "sheetPr" || sheet.elements[at].name == "dimension")) ++at;
    sheet.elements.insert(sheet.elements.begin() + static_cast<std::ptrdiff_t>(at),
                          SheetElement{"sheetViews", "<" + tag(sheet, "sheetViews") + "><" + tag(sheet, "sheetView") +
                                                         " workbookViewId=\"0\"/></" + tag(sheet, "sheetViews") + ">"});
    views = element(sheet, "sheetViews");
  }
  rewrite_element(*views, [&](pugi::xml_node root) {
    pugi::xml_node view = root.find_child([](pugi::xml_node n) { return local_name(n.name()) == "sheetView"; });
    if (!view) view = root.append_child(tag(sheet, "sheetView").c_str());
    if (!view.attribute("workbookViewId")) view.append_attribute("workbookViewId") = "0";
    while (pugi::xml_node pane = view.find_child([](pugi::xml_node n) { return local_name(n.name()) == "pane"; })) {
      view.remove_child(pane);
    }
    // Collected first, because removing a child while walking view.children() would break the
    // walk.
    std::vector<pugi::xml_node> selections;
    for (pugi::xml_node child : view.children()) {
      if (local_name(child.name()) == "selection") selections.push_back(child);
    }
    for (pugi::xml_node selection : selections) view.remove_child(selection);
    if (frozen) {
      // Rows and columns count from zero, so the number of frozen lines is also the index of the
      // first scrolling one: 1 row and 0 columns give A2, with bottomLeft active.
      const std::string corner = grid::format_a1_cell(op.frozen_rows, op.frozen_columns);
      const char* active = op.frozen_rows > 0 && op.frozen_columns > 0 ? "bottomRight"
                           : op.frozen_rows > 0                        ? "bottomLeft"
                                                                       : "topRight";
      // The pane goes first and its selection right after it, the order the schema asks for within
      // sheetView.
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

}  // namespace ombrix::spreadsheet_engine
