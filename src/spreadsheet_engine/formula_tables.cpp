// Table references ("Sales[Amount]", "[@Qty]", "Sales[[#Headers],[A]:[C]]")
// resolved to the areas of the tables the workbook defines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spreadsheet_engine/formula_evaluator.h"
#include "spreadsheet_engine/formula_references.h"

namespace ombrix::spreadsheet_engine::formula_detail {
namespace {

// What the brackets of a table reference select: row parts ("#Data" and
// the like) and an optional run of columns.
struct Selection {
  // The five flags are independent and are counted later, so an unset selection stays
  // distinguishable from an explicit "#Data"; both select the data rows.
  bool all = false, data = false, headers = false, totals = false, this_row = false;
  std::optional<std::string> first_column;
  std::optional<std::string> last_column;
};

// Stops on the first character that is not a blank. False means the text ran out, which the caller
// treats as an error before an item and as the normal end after one.
bool skip_spaces(std::string_view text, std::size_t& i) {
  while (i < text.size() && text[i] == ' ') ++i;
  return i < text.size();
}

// A column name or a "#…" part up to the closing bracket; "'" takes the
// character after it as written ("'[", "']", "'#", "''").
std::optional<std::string> bracket_body(std::string_view text, std::size_t& i) {
  // On entry `i` is just past the opening bracket, and on success just past the closing one. The
  // text "Q'[1']]" gives "Q[1]": each "'" is dropped, the bracket after it is kept, and the last
  // "]" closes.
  std::string out;
  while (i < text.size() && text[i] != ']') {
    if (text[i] == '[') return std::nullopt;
    if (text[i] == '\'' && i + 1 < text.size()) ++i;
    out += text[i++];
  }
  if (i >= text.size()) return std::nullopt;
  ++i;  // past "]"
  return out;
}

// Ignores case by comparing in upper case. An unknown "#" part returns false, which makes the
// whole reference unresolved rather than silently selecting the data.
bool add_part(Selection& selection, const std::string& part) {
  const std::string name = upper(part);
  if (name == "#ALL") selection.all = true;
  else if (name == "#DATA") selection.data = true;
  else if (name == "#HEADERS") selection.headers = true;
  else if (name == "#TOTALS") selection.totals = true;
  else if (name == "#THIS ROW") selection.this_row = true;
  else return false;
  return true;
}

bool set_columns(Selection& selection, std::string first, std::optional<std::string> last) {
  // Only one run of columns fits in a selection, so "[A],[B]" fails on its second item while
  // "[A]:[B]" is a single item.
  if (selection.first_column) return false;
  selection.first_column = std::move(first);
  selection.last_column = last ? std::move(last) : selection.first_column;
  return true;
}

// "[a]" or "[a]:[b]" at `i`, which stands on the "[".
bool bracketed_item(std::string_view text, std::size_t& i, Selection& selection) {
  ++i;
  auto body = bracket_body(text, i);
  if (!body) return false;
  // A "#" part returns before the range check. In "[#Data]:[A]" the ":" is therefore left at `i`,
  // and the caller rejects it because it expects a comma or the end.
  if (!body->empty() && (*body)[0] == '#') return add_part(selection, *body);
  std::optional<std::string> last;
  if (i < text.size() && text[i] == ':') {
    ++i;
    if (i >= text.size() || text[i] != '[') return false;
    ++i;
    last = bracket_body(text, i);
    if (!last) return false;
  }
  return set_columns(selection, std::move(*body), std::move(last));
}

// The text inside the outer brackets.
std::optional<Selection> parse_selection(std::string_view body) {
  Selection selection;
  std::size_t i = 0;
  // "Sales[]" selects no part and no column, which table_reference reads as the data rows of every
  // column.
  if (body.empty()) return selection;
  if (body[0] == '@') {
    selection.this_row = true;
    i = 1;
    // "[@]" alone is the current row across all the table's columns.
    if (i == body.size()) return selection;
    if (body[i] != '[') {
      std::string name;
      for (; i < body.size(); ++i) {
        if (body[i] == '\'' && i + 1 < body.size()) ++i;
        name += body[i];
      }
      if (!set_columns(selection, std::move(name), std::nullopt)) return std::nullopt;
      return selection;
    }
    // The bracketed form after "@" is one item, such as "[@[Unit Price]]" or "[@[A]:[C]]";
    // anything left behind it fails.
    if (!bracketed_item(body, i, selection) || i != body.size()) return std::nullopt;
    return selection;
  }
  if (body[0] != '[') {
    std::string name;
    for (; i < body.size(); ++i) {
      if (body[i] == '[' || body[i] == ']') return std::nullopt;
      if (body[i] == '\'' && i + 1 < body.size()) ++i;
      name += body[i];
    }
    // `name` has at least one character here, because `body` is not empty and each pass of the
    // loop appends one.
    if (name[0] == '#') {
      if (!add_part(selection, name)) return std::nullopt;
    } else if (!set_columns(selection, std::move(name), std::nullopt)) {
      return std::nullopt;
    }
    return selection;
  }
  for (;;) {
    // An item must follow at the start and after each comma, so "[A]," fails. For "[#Headers],
    // [A]:[C]" the first pass sets the flag and steps over the comma, and the second skips the
    // blank and sets the columns.
    if (!skip_spaces(body, i) || body[i] != '[') return std::nullopt;
    if (!bracketed_item(body, i, selection)) return std::nullopt;
    if (!skip_spaces(body, i)) return selection;
    if (body[i] != ',') return std::nullopt;
    ++i;
  }
}

bool same_name(std::string_view a, std::string_view b) { return same_sheet_name(a, b); }

// The index counts from the table's first column, not the sheet's; the first matching name wins.
std::optional<std::uint32_t> column_of(const TableLayout& layout, const std::string& name) {
  for (std::uint32_t c = 0; c < layout.columns.size(); ++c) {
    if (same_name(layout.columns[c], name)) return c;
  }
  return std::nullopt;
}

}  // namespace

// An empty optional means the text could not be resolved to a table area. An Operand holding an
// error is different: the reference was understood and its value is that error.
std::optional<Operand> Evaluator::table_reference(std::string_view text) const {
  const auto open = text.find('[');
  // The bracket test comes first, so back() is never called on empty text.
  if (open == std::string_view::npos || text.back() != ']') return std::nullopt;
  const std::string_view table_name = text.substr(0, open);
  // A table of another workbook, or one named through a sheet.
  if (table_name.find('!') != std::string_view::npos) return std::nullopt;
  const auto selection = parse_selection(text.substr(open + 1, text.size() - open - 2));
  if (!selection) return std::nullopt;

  const Sheet* owner = nullptr;
  std::uint32_t owner_index = 0;
  std::size_t table_index = 0;
  for (std::uint32_t s = 0; s < workbook_.sheets.size() && owner == nullptr; ++s) {
    const Sheet& sheet = workbook_.sheets[s];
    // Layouts and areas are paired by index, so a sheet whose two lists differ in length is left
    // out of the search.
    if (sheet.table_layouts.size() != sheet.tables.size()) continue;
    for (std::size_t t = 0; t < sheet.tables.size(); ++t) {
      const MergedRange& area = sheet.tables[t];
      // Without a table name the match depends on the cell that holds the formula, so the
      // dependence on position is recorded even when no table turns out to contain it.
      if (table_name.empty()) read_position = true;
      const bool named = table_name.empty()
                             ? s == context_.sheet && context_.row >= area.start_row && context_.row <= area.end_row &&
                                   context_.column >= area.start_column && context_.column <= area.end_column
                             : same_name(sheet.table_layouts[t].name, table_name);
      if (named) {
        owner = &sheet;
        owner_index = s;
        table_index = t;
        break;
      }
    }
  }
  if (owner == nullptr) return std::nullopt;
  const MergedRange& area = owner->tables[table_index];
  const TableLayout& layout = owner->table_layouts[table_index];
  // Column names are turned into offsets within the area, so there must be exactly one name for
  // each column of its width.
  if (layout.columns.size() != std::size_t{area.end_column} - area.start_column + 1) return std::nullopt;

  CellArea out{owner_index, area.start_row, area.start_column, area.end_row, area.end_column};
  if (selection->first_column) {
    const auto first = column_of(layout, *selection->first_column);
    const auto last = column_of(layout, *selection->last_column);
    if (!first || !last) return std::nullopt;
    // The ends may be written in either order. In a table starting at column 2, "[C]:[A]" with
    // indexes 2 and 0 gives columns 2 to 4.
    out.first_column = area.start_column + std::min(*first, *last);
    out.last_column = area.start_column + std::max(*first, *last);
  }
  const std::uint32_t data_first = area.start_row + layout.header_rows;
  // The first test keeps the unsigned subtraction from wrapping, and the second demands at least
  // one data row. Rows 0 to 9 with one header and one totals row leave data rows 1 to 8.
  if (area.end_row < layout.totals_rows || area.end_row - layout.totals_rows < data_first) return std::nullopt;
  const std::uint32_t data_last = area.end_row - layout.totals_rows;
  const Selection& s = *selection;
  const int parts = s.all + s.data + s.headers + s.totals + s.this_row;
  if (s.this_row) {
    read_position = true;
    // The current row cannot be combined with another part.
    if (parts != 1) return std::nullopt;
    // Outside the table's data rows the row is not there to take.
    if (context_.sheet != owner_index || context_.row < data_first || context_.row > data_last) {
      return Operand(err(FormulaError::Value));
    }
    out.first_row = out.last_row = context_.row;
    return Operand(out);
  }
  // Rows stay those of the full area, headers and totals included, while any column choice made
  // above still applies.
  if (s.all) {
    return Operand(out);
  }
  const bool data = s.data || parts == 0;
  if (s.headers && s.totals) return std::nullopt;
  if ((s.headers && layout.header_rows == 0) || (s.totals && layout.totals_rows == 0)) {
    if (!data) return Operand(err(FormulaError::Ref));
    // With the data they add nothing that is not there.
  }
  // With the rows 0 to 9 above, headers plus data give 0 to 8 and data plus totals give 1 to 9.
  // Without data, the block below narrows this to row 0 for headers or row 9 for totals.
  out.first_row = s.headers && layout.header_rows != 0 ? area.start_row : data_first;
  out.last_row = s.totals && layout.totals_rows != 0 ? area.end_row : data_last;
  if (!data) {
    if (s.headers) out.last_row = area.start_row;
    if (s.totals) out.first_row = area.end_row;
  }
  return Operand(out);
}

}  // namespace ombrix::spreadsheet_engine::formula_detail
