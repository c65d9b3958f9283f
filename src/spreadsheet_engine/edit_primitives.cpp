/*
 * Supplies the steps that edits are built from: finding cells and rows, copying cells out of a
 * sheet and back, merging many writes at once, and adjusting references in the sheet's kept XML. A
 * Cell holds indexes into its sheet's pools (texts, formulas, markup, extras), so capture and
 * build_cell convert between it and a self-contained CellContent. write_cells uses both and
 * reports each earlier state through callbacks before replacing it. Cell and row lookups are
 * binary searches, so sheet.rows must stay sorted by index and sheet.cells by row, then column.
 */
#include "spreadsheet_engine/edit_primitives.h"

#include <algorithm>
#include <sstream>

#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/formula_tokens.h"
#include "spreadsheet_engine/xml_text.h"

namespace ombrix::spreadsheet_engine::edit_detail {

EditError invalid(std::string message) { return EditError{"invalid_operation", std::move(message)}; }

// The row fills the upper 32 bits, so comparing keys orders cells by row, then column: row 3,
// column 2 gives 12884901890. The row is widened before the shift, as a 32-bit value cannot be
// shifted by 32.
std::uint64_t key_of(std::uint32_t row, std::uint32_t column) { return (std::uint64_t{row} << 32) | column; }

Sheet* sheet_by_id(Workbook& workbook, std::string_view id) {
  for (Sheet& sheet : workbook.sheets) {
    if (sheet.id == id) return &sheet;
  }
  return nullptr;
}

Sheet* sheet_by_name(Workbook& workbook, std::string_view name) {
  for (Sheet& sheet : workbook.sheets) {
    if (same_sheet_name(sheet.name, name)) return &sheet;
  }
  return nullptr;
}

// Empty text takes no slot and is stored as kNone. Other text is appended, so indexes handed out
// earlier keep their meaning.
std::uint32_t add_markup(Sheet& sheet, const std::string& text) {
  if (text.empty()) return kNone;
  sheet.markup.push_back(text);
  return static_cast<std::uint32_t>(sheet.markup.size() - 1);
}

// Copies every pooled string by value, so the result stays usable after the cell is overwritten or
// the pools grow.
CellContent capture(const Sheet& sheet, const Cell& cell) {
  CellContent content;
  content.kind = cell.kind;
  content.style = cell.style;
  content.flags = cell.flags;
  // The kind decides which member of the value holds data: a number, an index into the shared
  // strings, or an index into this sheet's texts. A blank cell has neither.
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
    content.value_text = std::string(markup_of(sheet, extra.value_text));
  }
  return content;
}

// The reverse of capture. It adds to the sheet's pools but does not insert the cell; the caller
// places the result in sheet.cells at its sorted position.
Cell build_cell(Sheet& sheet, std::uint32_t row, std::uint32_t column, const CellContent& content) {
  Cell cell;
  cell.row = row;
  // The column is narrowed to 16 bits, so callers must pass one of at most 65535.
  cell.column = static_cast<std::uint16_t>(column);
  cell.kind = content.kind;
  cell.style = content.style;
  cell.flags = content.flags;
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
  // A plain value or a merely styled cell gets no CellExtra entry; one is added only when there is
  // a formula or some markup to hold.
  if (content.formula || !content.attributes.empty() || !content.inline_markup.empty() || !content.value_text.empty()) {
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
    extra.value_text = add_markup(sheet, content.value_text);
    sheet.extras.push_back(extra);
    cell.extra = static_cast<std::uint32_t>(sheet.extras.size() - 1);
  }
  return cell;
}

// Recomputes each row's slice of sheet.cells in one pass over both sorted lists. With row entries
// 2 and 5 and cells in rows 2, 2 and 5, row 2 gets first_cell 0 and count 2, and row 5 gets 2 and
// 1. A row without cells gets count 0.
void reindex_rows(Sheet& sheet) {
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

// Null when the row has no entry. The pointer goes stale once sheet.rows is replaced, as
// write_cells does when it adds rows.
RowInfo* find_row(Sheet& sheet, std::uint32_t index) {
  const auto found = std::lower_bound(sheet.rows.begin(), sheet.rows.end(), index,
                                      [](const RowInfo& row, std::uint32_t at) { return row.index < at; });
  return found != sheet.rows.end() && found->index == index ? &*found : nullptr;
}

// Null when there is no such cell. The pointer must not be kept across a write_cells call, which
// may replace the whole cell list.
const Cell* find_cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  const auto found = std::lower_bound(sheet.cells.begin(), sheet.cells.end(), key_of(row, column),
                                      [](const Cell& cell, std::uint64_t key) { return key_of(cell.row, cell.column) < key; });
  return found != sheet.cells.end() && found->row == row && found->column == column ? &*found : nullptr;
}

// A write without content deletes its cell. The log pointer serves only as a switch here: when it
// is not null, both callbacks are called and so must hold a function. An empty list of writes
// counts as in place and returns with nothing changed.
void write_cells(Sheet& sheet, std::vector<CellWrite> writes, UndoLog* log,
                 const std::function<void(const Sheet&, std::uint32_t, std::uint32_t, std::optional<CellContent>)>& on_cell,
                 const std::function<void(const Sheet&, std::uint32_t)>& on_new_row) {
  // The sort must be stable: writes to the same cell keep the caller's order, so the loop below
  // lets the last one win. Writing 1 and then 2 to one cell leaves 2, and the callback sees the
  // cell once.
  std::stable_sort(writes.begin(), writes.end(), [](const CellWrite& a, const CellWrite& b) { return a.key < b.key; });
  std::vector<CellWrite> unique;
  unique.reserve(writes.size());
  for (auto& write : writes) {
    if (!unique.empty() && unique.back().key == write.key) unique.back() = std::move(write);
    else unique.push_back(std::move(write));
  }
  // Writes that replace cells already there move no other cell: each is
  // put in place, and an edit of a few cells costs what they cost, not a
  // copy of the sheet.
  const bool in_place = std::all_of(unique.begin(), unique.end(), [&](const CellWrite& write) {
    return write.content && find_cell(sheet, static_cast<std::uint32_t>(write.key >> 32),
                                      static_cast<std::uint32_t>(write.key & 0xffffffffu)) != nullptr;
  });
  if (in_place) {
    for (const CellWrite& write : unique) {
      const auto row = static_cast<std::uint32_t>(write.key >> 32);
      const auto column = static_cast<std::uint32_t>(write.key & 0xffffffffu);
      Cell& cell = *std::lower_bound(sheet.cells.begin(), sheet.cells.end(), write.key,
                                     [](const Cell& c, std::uint64_t key) { return key_of(c.row, c.column) < key; });
      // The old content has to be captured before the assignment below overwrites the cell.
      // build_cell grows only the pools, not sheet.cells, so the reference stays valid.
      std::optional<CellContent> before = capture(sheet, cell);
      if (log != nullptr) on_cell(sheet, row, column, std::move(before));
      cell = build_cell(sheet, row, column, *write.content);
    }
    // No cell was added or removed, so the rows' first_cell and cell_count still hold.
    return;
  }
  // Row entries first, so a rollback removes them after the cells.
  std::vector<std::uint32_t> new_rows;
  for (const auto& write : unique) {
    const auto row = static_cast<std::uint32_t>(write.key >> 32);
    // Sorted writes put the cells of one row side by side, so checking the last new row is enough
    // to list each row once. A deletion never creates a row entry.
    if (write.content && (new_rows.empty() || new_rows.back() != row) && find_row(sheet, row) == nullptr) {
      new_rows.push_back(row);
    }
  }
  for (const std::uint32_t row : new_rows) {
    if (log != nullptr) on_new_row(sheet, row);
  }
  // Merges the new rows into the sorted list: entries 1 and 4 with new rows 2 and 6 become 1, 2,
  // 4, 6.
  if (!new_rows.empty()) {
    std::vector<RowInfo> rows;
    rows.reserve(sheet.rows.size() + new_rows.size());
    std::size_t j = 0;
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
    // A side that has run out gets the largest key, so the other side is taken until it ends too.
    // For example, old keys 10, 20, 30 with a deletion at 20 and a new cell at 25 give 10, 25, 30.
    const std::uint64_t old_key = i < sheet.cells.size() ? key_of(sheet.cells[i].row, sheet.cells[i].column) : UINT64_MAX;
    const std::uint64_t new_key = j < unique.size() ? unique[j].key : UINT64_MAX;
    if (old_key < new_key) {
      cells.push_back(sheet.cells[i++]);
      continue;
    }
    const auto row = static_cast<std::uint32_t>(new_key >> 32);
    const auto column = static_cast<std::uint32_t>(new_key & 0xffffffffu);
    std::optional<CellContent> before;
    if (old_key == new_key) before = capture(sheet, sheet.cells[i++]);
    // Called even when there was no cell, with an empty state, so that undoing the write can
    // remove what was added. sheet.cells still holds the old list at this point.
    if (log != nullptr) on_cell(sheet, row, column, std::move(before));
    if (unique[j].content) cells.push_back(build_cell(sheet, row, column, *unique[j].content));
    ++j;
  }
  sheet.cells = std::move(cells);
  // Inserted and deleted cells shift the positions after them, so every row's slice is computed
  // again.
  reindex_rows(sheet);
}

// Accepts only "#" and six hex digits and returns them in upper case: "#1a2b3c" becomes "#1A2B3C".
// Short forms such as "#abc" give nothing.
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

std::string local_name(std::string_view name) {
  const auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Returns whether to keep the element. Markup that does not parse is kept as it stands, and so is
// an element for which `change` returns false, whose raw text is then not written out again.
bool rewrite_element(SheetElement& element, const std::function<bool(pugi::xml_node)>& change) {
  pugi::xml_document document;
  if (!document.load_buffer(element.raw.data(), element.raw.size(), pugi::parse_default | pugi::parse_ws_pcdata)) {
    return true;
  }
  pugi::xml_node root = document.first_child();
  if (!change(root)) return true;
  // `change` drops the whole element by removing its root, which leaves the document empty.
  if (!document.first_child()) return false;
  std::ostringstream out;
  document.first_child().print(out, "", pugi::format_raw);
  element.raw = out.str();
  return true;
}

// Each callback may be empty, which skips its kind of reference. `areas` returns an empty string
// for an area that is gone; `formula` and `location` return nothing to leave the text alone.
void rewrite_sheet_elements(Sheet& sheet, const std::function<std::optional<std::string>(std::string_view)>& formula,
                            const std::function<std::string(std::string_view)>& areas,
                            const std::function<std::optional<std::string>(std::string_view)>& location) {
  std::vector<SheetElement> kept;
  for (SheetElement& element : sheet.elements) {
    bool keep = true;
    const std::string& name = element.name;
    if (name == "conditionalFormatting" || name == "dataValidations" || name == "hyperlinks" || name == "autoFilter" ||
        name == "extLst") {
      keep = rewrite_element(element, [&](pugi::xml_node root) {
        bool changed = false;
        std::vector<pugi::xml_node> gone;
        const auto visit = [&](auto&& self, pugi::xml_node node) -> void {
          const std::string local = local_name(node.name());
          for (const char* attribute : {"sqref", "ref"}) {
            pugi::xml_attribute value = node.attribute(attribute);
            if (value && areas) {
              const std::string shifted = areas(value.value());
              if (shifted != value.value()) {
                changed = true;
                // Removal waits until the walk is over, because visit still has to read this
                // node's children and next sibling.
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
            const std::string shifted = areas(node.child_value());
            if (shifted != node.child_value()) {
              changed = true;
              // The area sits in a child element here, so the entry it belongs to, its parent, is
              // what goes.
              if (shifted.empty()) gone.push_back(node.parent());
              else node.first_child().set_value(shifted.c_str());
            }
          }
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
        // When the root itself is listed, as for an autoFilter whose ref is gone, this empties the
        // document and rewrite_element reports the element as dropped.
        for (pugi::xml_node node : gone) node.parent().remove_child(node);
        // A list whose every entry went goes with them.
        const bool empty_list = (name == "hyperlinks" || name == "dataValidations") &&
                                !root.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
        // A list that was already empty and saw no change still stays, since rewrite_element
        // ignores the tree when this function returns false.
        if (empty_list && root.parent()) root.parent().remove_child(root);
        return changed;
      });
    }
    if (keep) kept.push_back(std::move(element));
  }
  sheet.elements = std::move(kept);
}

// Compares parsed references rather than searching the text, so the name inside a string literal
// does not count. A formula that cannot be split into tokens counts as not mentioning the sheet.
bool mentions_sheet(std::string_view formula, std::string_view name) {
  auto tokens = tokenize_formula(formula);
  if (!tokens) return false;
  for (const FormulaToken& token : *tokens) {
    if (token.kind != FormulaTokenKind::Reference) continue;
    const auto reference = parse_reference(token.text);
    // A reference without a sheet part never matches, even if the formula stands on that very
    // sheet. One that spans sheets matches on its first or its last name.
    if (reference && reference->sheet &&
        (same_sheet_name(*reference->sheet, name) || (reference->last_sheet && same_sheet_name(*reference->last_sheet, name)))) {
      return true;
    }
  }
  return false;
}

}  // namespace ombrix::spreadsheet_engine::edit_detail
