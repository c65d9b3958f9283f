/*
 * Renders the workbook model as JSON: a sheet's settings, the cells of a window with their values,
 * formulas and styles, and a compact scan of which cell carries which style. The window and the
 * scan rely on the model's order: row entries ascend by index, and each row's cells lie together
 * in the sheet's cell list, ascending by column. Row and column numbers go out zero-based. A
 * StyleContext is made from the workbook first and passed to the functions that need formats; the
 * workbook itself is only read.
 */
#include "spreadsheet_engine/sheet_views.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <unordered_map>

#include "ooxml/effective_style.h"
#include "ooxml/number_formats.h"
#include "spreadsheet_engine/cell_display.h"
#include "spreadsheet_engine/formula_recalc.h"

namespace ombrix::spreadsheet_engine {
namespace {

void write_edge(JsonWriter& out, std::string_view key, const std::optional<ooxml::BorderSide>& side) {
  // An edge the style does not state gets no key at all, rather than a null.
  if (!side) return;
  out.key(key).begin_object().member("style", side->style);
  out.optional_member("color", side->color);
  out.end_object();
}

// The scan's description of cell format `xf`: the effective style of the
// format, with the number format as its code.
void write_style(JsonWriter& out, const StyleContext& styles, std::uint32_t xf) {
  const ooxml::EffectiveCellStyle style = ooxml::derive_effective_style(styles.package, xf);
  out.begin_object();
  out.member("schema", kStyleSchema);
  // Tests whether the style states the property, not its value: a stated false is written as
  // false, an unstated one is left out.
  if (style.bold) out.member("bold", *style.bold);
  if (style.italic) out.member("italic", *style.italic);
  if (style.font_size) out.key("fontSize").number(*style.font_size);
  out.optional_member("fontFamily", style.font_family);
  out.optional_member("textColor", style.text_color);
  out.optional_member("backgroundColor", style.background_color);
  out.optional_member("horizontalAlign", style.horizontal_align);
  out.optional_member("verticalAlign", style.vertical_align);
  if (style.wrap) out.member("wrap", *style.wrap);
  if (style.border) {
    out.key("border").begin_object();
    write_edge(out, "top", style.border->top);
    write_edge(out, "right", style.border->right);
    write_edge(out, "bottom", style.border->bottom);
    write_edge(out, "left", style.border->left);
    out.end_object();
  }
  // Looked up from the package's styles alone; unlike display_format_code(), this does not take
  // the context's short date into account.
  out.optional_member("numberFormat", ooxml::number_format_code_of_xf(styles.package.styles, xf));
  out.end_object();
}

// Picks the rows a window read lists. The style scan uses a narrower test of its own, so a change
// here does not reach it.
bool row_has_properties(const RowInfo& row) {
  return row.has_height() || row.custom_height || row.hidden || row.outline_level != 0 ||
         row.collapsed;
}

void write_row_property(JsonWriter& out, const RowInfo& row) {
  out.begin_object().member("row", row.index);
  if (row.has_height()) out.key("height").number(row.height);
  if (row.custom_height) out.member("customHeight", true);
  // Written even when false, unlike the other flags, so a listed row states its visibility either
  // way.
  out.member("hidden", row.hidden);
  if (row.outline_level != 0) out.member("outlineLevel", std::uint32_t{row.outline_level});
  if (row.collapsed) out.member("collapsed", true);
  out.end_object();
}

void write_area(JsonWriter& out, const MergedRange& merge) {
  out.begin_object()
      .member("startRow", merge.start_row)
      .member("startColumn", merge.start_column)
      .member("endRow", merge.end_row)
      .member("endColumn", merge.end_column)
      .end_object();
}

// An extent, not a count of entries: a single row entry of index 9 gives 10, and it counts even
// when it holds no cells.
std::uint32_t used_rows(const Sheet& sheet) {
  std::uint32_t rows = 0;
  if (!sheet.rows.empty()) rows = sheet.rows.back().index + 1;
  return rows;
}

// Reads through the sheet's whole cell list, since the widest row can be anywhere; the cost grows
// with the number of cells.
std::uint32_t used_columns(const Sheet& sheet) {
  std::uint32_t columns = 0;
  for (const Cell& cell : sheet.cells) columns = std::max<std::uint32_t>(columns, cell.column + 1u);
  return columns;
}

// The first row whose index is at least `row`.
std::vector<RowInfo>::const_iterator row_at_or_after(const Sheet& sheet, std::uint32_t row) {
  // Gives end() when the sheet's last row entry lies before `row`, so callers must test the result
  // before reading it.
  return std::lower_bound(sheet.rows.begin(), sheet.rows.end(), row,
                          [](const RowInfo& info, std::uint32_t r) { return info.index < r; });
}

std::string_view kind_name(CellKind kind) {
  switch (kind) {
    case CellKind::Number: return "number";
    case CellKind::SharedString:
    case CellKind::FormulaText:
    case CellKind::InlineString: return "string";
    case CellKind::Boolean: return "boolean";
    case CellKind::Error: return "error";
    case CellKind::Date: return "date";
    case CellKind::Blank: return "blank";
  }
  // Reached only by a value outside the enumerators listed above, which then reads as blank.
  return "blank";
}

// REQUIRES: a cell whose value holds an index, not a number. Errors and dates arrive here too,
// through the callers' default branches. A shared-string index past the table reads as empty text;
// the other kinds index the sheet's own texts, and theirs must be in range.
std::string_view text_value(const Workbook& workbook, const Sheet& sheet, const Cell& cell) {
  if (cell.kind == CellKind::SharedString) {
    return cell.value.index < workbook.shared_strings.size()
               ? std::string_view(workbook.shared_strings[cell.value.index])
               : std::string_view();
  }
  return sheet.texts[cell.value.index];
}

}  // namespace

StyleContext make_style_context(const Workbook& workbook, std::string short_date) {
  StyleContext context;
  context.package.styles = workbook.styles;
  context.package.theme_colors = workbook.theme_colors;
  // An empty short date leaves the one StyleContext starts with.
  if (!short_date.empty()) context.short_date = std::move(short_date);
  return context;
}

std::string display_format_code(const StyleContext& styles, std::uint32_t xf_index) {
  const auto& pool = styles.package.styles;
  if (xf_index >= pool.cell_xfs.size()) return "General";
  const std::uint32_t id = pool.cell_xfs[xf_index].num_fmt_id;
  // A code the workbook declares wins over a built-in one of the same id. A format index past the
  // table, or an id known to neither, falls back to "General".
  if (const auto declared = pool.num_fmts.find(id); declared != pool.num_fmts.end()) {
    return declared->second;
  }
  return std::string(builtin_number_format(id, styles.short_date).value_or("General"));
}

std::string displayed_text(const Workbook& workbook, const StyleContext& styles, const Sheet& sheet,
                           const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Blank: return {};
    case CellKind::Number:
      // The date system matters for date formats: the same serial number names days 1462 apart
      // under the 1900 and 1904 systems.
      return format_number(cell.value.number, display_format_code(styles, cell.style), workbook.date1904);
    case CellKind::Boolean: return cell.value.number != 0 ? "TRUE" : "FALSE";
    default: return std::string(text_value(workbook, sheet, cell));
  }
}

std::optional<std::string> cell_formula(const Sheet& sheet, const Cell& cell) {
  // There are two ways to have no formula: the cell has no extra record, or it has one that names
  // no formula.
  if (cell.extra == kNone) return std::nullopt;
  const std::uint32_t index = sheet.extras[cell.extra].formula;
  if (index == kNone) return std::nullopt;
  const Formula& formula = sheet.formulas[index];
  // Only a shared formula with an index and no text of its own goes on to the group's first cell;
  // the rest answer with their stored text, even if that is empty and leaves a bare "=".
  if (!formula.text.empty() || formula.type != FormulaType::Shared || formula.shared_index == kNone) {
    return "=" + formula.text;
  }
  // A follower of a shared formula: the text of the group's first cell,
  // moved by the distance between the two cells, as the engine computes
  // it, so whole columns and rows ("B:B", "2:2") move too.
  const auto origin = sheet.shared_formulas.find(formula.shared_index);
  // The bare "=" still holds a value, so a read reports the cell as a formula even though its
  // group is unknown.
  if (origin == sheet.shared_formulas.end()) return "=";
  // With the group's first cell at C1 holding "A1*2", a follower at C3 is two rows down and no
  // columns across, and reads "=A3*2". The fallback below takes the distance in signed numbers,
  // because a follower above or to the left of the first cell has a negative one.
  if (std::string moved = cell_formula_text(sheet, cell); !moved.empty()) return "=" + moved;
  // A first formula the tokenizer cannot read still moves its plain cell
  // references.
  return "=" + shift_formula(sheet.formulas[origin->second.formula].text,
                             std::int64_t(cell.row) - origin->second.row,
                             std::int64_t(cell.column) - origin->second.column);
}

void write_sheet_info(JsonWriter& out, const Workbook& workbook, std::size_t index) {
  const Sheet& sheet = workbook.sheets[index];
  out.begin_object();
  out.member("id", sheet.id).member("name", sheet.name).member("index", std::uint64_t{index});
  out.member("rowCount", std::int64_t{used_rows(sheet)});
  out.member("columnCount", std::int64_t{used_columns(sheet)});
  out.key("columnWidths").begin_array();
  // Column runs are one-based and inclusive in the model, so both ends drop by one: a run of 1 to
  // 3 goes out as 0 to 2.
  for (const ColumnRun& run : sheet.columns) {
    out.begin_object()
        .member("startColumn", std::int64_t{run.min} - 1)
        .member("endColumn", std::int64_t{run.max} - 1);
    if (run.width) out.key("width").number(*run.width);
    out.member("hidden", run.hidden);
    if (run.outline_level != 0) out.member("outlineLevel", std::int64_t{run.outline_level});
    if (run.collapsed) out.member("collapsed", true);
    if (run.style) out.member("styleIndex", std::int64_t{*run.style});
    out.end_object();
  }
  out.end_array();
  if (sheet.format.default_row_height) out.key("defaultRowHeight").number(*sheet.format.default_row_height);
  out.member("defaultRowHeightFixed", sheet.format.custom_height);
  if (sheet.format.default_column_width) {
    out.key("defaultColumnWidth").number(*sheet.format.default_column_width);
  }
  if (sheet.format.base_column_width) out.key("baseColumnWidth").number(*sheet.format.base_column_width);
  // Tests that a count is held, not that it is above zero, so a stored 0 still writes the object.
  if (sheet.view.frozen_columns) {
    out.key("freeze").begin_object()
        .member("frozenColumns", *sheet.view.frozen_columns)
        .member("frozenRows", sheet.view.frozen_rows.value_or(0))
        .end_object();
  }
  // Any state but "visible" counts as hidden, so "hidden" and "veryHidden" read the same here.
  out.member("hidden", sheet.state != "visible");
  out.optional_member("tabColor", sheet.tab_color);
  out.member("showGridLines", sheet.view.show_grid_lines);
  out.member("showFormulas", sheet.view.show_formulas);
  out.member("showRowColHeaders", sheet.view.show_row_col_headers);
  out.member("rightToLeft", sheet.view.right_to_left);
  out.end_object();
}

// Works in three steps: find each row's cells inside the window, render the entries once to
// measure them, then hand the text to `sink`. Both refusals come before the first call of `sink`,
// so a false result means it received nothing.
bool write_read_result(const Workbook& workbook, const StyleContext& styles, const Sheet& sheet,
                       const CellWindow& window, std::uint64_t revision, std::uint64_t max_cells,
                       std::uint64_t max_bytes, const TextSink& sink) {
  // Points into the sheet's cell list, so the sheet must not change until the read is done. Within
  // this function the name hides the RowSpan of row numbers that write_style_scan() takes.
  struct RowSpan {
    const Cell* begin;
    const Cell* end;
  };
  std::vector<RowSpan> spans;
  std::uint64_t count = 0;
  const auto first_row = row_at_or_after(sheet, window.start_row);
  for (auto row = first_row; row != sheet.rows.end() && row->index <= window.end_row; ++row) {
    const Cell* row_begin = sheet.cells.data() + row->first_cell;
    const Cell* row_end = row_begin + row->cell_count;
    // Both window ends are inclusive: in a row with cells in columns 0, 2, 3 and 7, a window of
    // columns 2 to 4 gives a begin at 2 and an end at 7, hence two cells.
    const Cell* begin = std::lower_bound(row_begin, row_end, window.start_column,
                                         [](const Cell& c, std::uint32_t col) { return c.column < col; });
    const Cell* end = std::upper_bound(begin, row_end, window.end_column,
                                       [](std::uint32_t col, const Cell& c) { return col < c.column; });
    count += static_cast<std::uint64_t>(end - begin);
    // Checked row by row before anything is rendered, so a window with too many cells costs
    // little. Exactly max_cells still passes.
    if (count > max_cells) return false;
    if (begin != end) spans.push_back({begin, end});
  }
  // A window holds few distinct styles; each is described once.
  std::unordered_map<std::uint32_t, std::string> style_texts;
  // Runs once for each measured cell and again for those past the buffer. Both runs must give the
  // same text, or the count checked against max_bytes would not match what is sent.
  const auto append_entry = [&](std::string& out, const Cell& cell) {
    JsonWriter entry;
    entry.begin_object();
    entry.member("sheet", sheet.id).member("row", cell.row).member("column", std::uint32_t{cell.column});
    const auto formula = cell_formula(sheet, cell);
    // A formula with no result the engine could give or keep reads as an
    // error, never as an empty cell that totals would count as nothing.
    const bool unavailable = (formula.has_value() || (cell.flags & kArrayElement) != 0) && !has_result(cell);
    if (unavailable) {
      entry.member("formatted", missing_result_text(cell));
    } else {
      entry.member("formatted", displayed_text(workbook, styles, sheet, cell));
      if (cell.kind == CellKind::Number) entry.key("number").number(cell.value.number);
    }
    entry.member("isFormula", formula.has_value());
    entry.optional_member("formula", formula);
    // A new style leaves an empty string in the map, which is filled before its use below; both
    // passes share the map.
    auto [style_text, fresh] = style_texts.try_emplace(cell.style);
    if (fresh) {
      JsonWriter style;
      write_style(style, styles, cell.style);
      style_text->second = style.take();
    }
    entry.key("style").raw(style_text->second);
    if (unavailable) {
      entry.member("value", missing_result_text(cell)).member("kind", "error");
    } else {
      switch (cell.kind) {
        // A blank cell gets no "value" key, only its kind.
        case CellKind::Blank: break;
        case CellKind::Number: entry.key("value").number(cell.value.number); break;
        case CellKind::Boolean: entry.member("value", cell.value.number != 0); break;
        default: entry.member("value", text_value(workbook, sheet, cell)); break;
      }
      entry.member("kind", kind_name(cell.kind));
    }
    entry.member("styleIndex", cell.style);
    entry.end_object();
    out += entry.text();
  };
  JsonWriter head;
  head.begin_object().member("revision", revision).end_object();
  std::string buffered = head.take();
  // Drops the closing brace so that the object stays open: {"revision":7} becomes
  // {"revision":7,"cells":[ once the next line has run.
  buffered.pop_back();
  buffered += R"(,"cells":[)";
  // The answer is measured whole before any of it is given out, so one that
  // would pass the bound is refused without a byte written; only its first
  // `kBufferedBytes` are kept meanwhile, and what follows is written again
  // in pieces.
  constexpr std::size_t kBufferedBytes = 256 << 10;
  constexpr std::size_t kPieceBytes = 64 << 10;
  std::uint64_t written = buffered.size();
  std::size_t resume_span = 0;  // where the buffer stopped, when it did
  const Cell* resume_cell = nullptr;
  // Set when the very first entry already overflows the buffer. The buffer then ends at the
  // opening bracket, and the resumed cell must not be given a comma.
  bool resume_at_first = false;
  bool first = true;
  std::string entry;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    for (const Cell* cell = spans[s].begin; cell != spans[s].end; ++cell) {
      entry.clear();
      if (!first) entry += ',';
      append_entry(entry, *cell);
      written += entry.size();
      if (written > max_bytes) return false;
      // Once one entry has not fitted, no later one is buffered, even a shorter one that would
      // fit; otherwise cells would come out of order.
      if (resume_cell == nullptr) {
        if (buffered.size() + entry.size() > kBufferedBytes) {
          resume_span = s;
          resume_cell = cell;
          resume_at_first = first;
        } else {
          buffered += entry;
        }
      }
      first = false;
    }
  }
  // Built as an object of its own, whose closing brace later closes the whole answer.
  JsonWriter tail;
  tail.begin_object();
  // What a cell of the workbook's default format looks like, so a reader
  // can tell cells that carry a style of their own from those that do not.
  tail.key("defaultStyle");
  write_style(tail, styles, 0);
  tail.key("merges").begin_array();
  for (const MergedRange& merge : sheet.merges) {
    // Skips only merges wholly outside the window. One over rows 3 to 5 touches a window starting
    // at row 5 and is written with its full extent, not cut to the window.
    if (merge.end_row < window.start_row || merge.start_row > window.end_row ||
        merge.end_column < window.start_column || merge.start_column > window.end_column) {
      continue;
    }
    write_area(tail, merge);
  }
  tail.end_array();
  tail.key("rows").begin_array();
  // Walks the window's row entries again rather than `spans`, because a row with a height or a
  // hidden flag is listed even when it has no cells in the window.
  for (auto row = first_row; row != sheet.rows.end() && row->index <= window.end_row; ++row) {
    if (row_has_properties(*row)) write_row_property(tail, *row);
  }
  tail.end_array();
  tail.end_object();
  sink(buffered);
  if (resume_cell != nullptr) {
    std::string piece;
    for (std::size_t s = resume_span; s < spans.size(); ++s) {
      // The first span resumes at the cell that did not fit; later spans start at their own first
      // cell.
      for (const Cell* cell = s == resume_span ? resume_cell : spans[s].begin; cell != spans[s].end; ++cell) {
        if (cell != resume_cell || !resume_at_first) piece += ',';
        append_entry(piece, *cell);
        // A piece goes out once it reaches the size, so it can exceed it by part of an entry.
        if (piece.size() >= kPieceBytes) {
          sink(piece);
          piece.clear();
        }
      }
    }
    // Empty when the last entry has just filled a piece, so `sink` must accept an empty text.
    sink(piece);
  }
  std::string closing = "],";
  closing.append(tail.text(), 1);  // the tail object without its opening brace
  sink(closing);
  return true;
}

// Collects the pieces into one string. A refused read gives nullopt, never a partial answer.
std::optional<std::string> write_read_result(const Workbook& workbook, const StyleContext& styles,
                                             const Sheet& sheet, const CellWindow& window,
                                             std::uint64_t revision, std::uint64_t max_cells,
                                             std::uint64_t max_bytes) {
  std::string out;
  const bool answered = write_read_result(workbook, styles, sheet, window, revision, max_cells, max_bytes,
                                          [&](std::string_view piece) { out.append(piece); });
  if (!answered) return std::nullopt;
  return out;
}

std::string write_style_scan(const StyleContext& styles, const Sheet& sheet, std::uint64_t revision,
                             const std::vector<RowSpan>* rows) {
  // The rows of the scan, as positions in the sheet's ordered row list.
  std::vector<std::pair<std::size_t, std::size_t>> row_ranges;
  // No list means the whole sheet, while an empty list means no rows. Merges, column widths and
  // the freeze are written for the whole sheet in both cases.
  if (rows == nullptr) {
    row_ranges.emplace_back(0, sheet.rows.size());
  } else {
    const auto position = [&](std::uint32_t index) {
      return static_cast<std::size_t>(
          std::lower_bound(sheet.rows.begin(), sheet.rows.end(), index,
                           [](const RowInfo& row, std::uint32_t wanted) { return row.index < wanted; }) -
          sheet.rows.begin());
    };
    for (const RowSpan& span : *rows) {
      // Spans include their last row, so the range ends at the first entry past it. For the
      // highest row number, adding one would wrap to 0 and empty the range, so the end of the list
      // is taken instead.
      const std::size_t last = span.last == std::numeric_limits<std::uint32_t>::max() ? sheet.rows.size()
                                                                                       : position(span.last + 1);
      row_ranges.emplace_back(position(span.first), last);
    }
    // Spans that overlap or come out of order still name each row once.
    std::sort(row_ranges.begin(), row_ranges.end());
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (const auto& range : row_ranges) {
      // A span over rows the sheet has no entries for comes out empty and is dropped.
      if (range.first >= range.second) continue;
      // Compares with <= so that ranges that only touch are joined too: (0,4), (2,6), (6,7), (8,9)
      // become (0,7), (8,9). This needs the sort above.
      if (!joined.empty() && range.first <= joined.back().second) {
        joined.back().second = std::max(joined.back().second, range.second);
      } else {
        joined.push_back(range);
      }
    }
    row_ranges = std::move(joined);
  }
  JsonWriter out;
  out.begin_object().member("revision", revision);
  std::unordered_map<std::uint32_t, std::uint32_t> positions;
  std::vector<std::uint32_t> table;
  const auto write_cell = [&](const Cell& cell) {
    // The table's size before the insertion is the new style's position. Cells of styles 5, 0, 5
    // are written with positions 0, 1, 0, and the table becomes 5, 0.
    auto [at, inserted] = positions.emplace(cell.style, static_cast<std::uint32_t>(table.size()));
    if (inserted) table.push_back(cell.style);
    out.begin_array().unsigned_integer(cell.row).unsigned_integer(cell.column).unsigned_integer(at->second).end_array();
  };
  out.key("cells").begin_array();
  if (rows == nullptr) {
    for (const Cell& cell : sheet.cells) write_cell(cell);
  } else {
    for (const auto& [begin, end] : row_ranges) {
      for (std::size_t r = begin; r < end; ++r) {
        const RowInfo& row = sheet.rows[r];
        for (std::uint32_t i = 0; i < row.cell_count; ++i) write_cell(sheet.cells[row.first_cell + i]);
      }
    }
  }
  out.end_array();
  // Must follow the cells, since writing them is what fills the table.
  out.key("styleTable").begin_array();
  for (const std::uint32_t xf : table) write_style(out, styles, xf);
  out.end_array();
  out.key("merges").begin_array();
  for (const MergedRange& merge : sheet.merges) write_area(out, merge);
  out.end_array();
  // The rows that state a size or hide themselves, as package inspection
  // records them; outline levels alone are no part of the comparison.
  out.key("rows").begin_array();
  for (const auto& [begin, end] : row_ranges) {
    for (std::size_t r = begin; r < end; ++r) {
      const RowInfo& row = sheet.rows[r];
      // A row that passes still goes out with its outline level and collapsed flag when it has
      // them.
      if (row.has_height() || row.custom_height || row.hidden) write_row_property(out, row);
    }
  }
  out.end_array();
  out.key("cols").begin_array();
  for (const ColumnRun& run : sheet.columns) {
    // Runs that state no width are left out, even hidden ones.
    if (!run.width) continue;
    out.begin_object()
        .member("startColumn", run.min - 1)
        .member("endColumn", run.max - 1)
        .key("width").number(*run.width)
        .end_object();
  }
  out.end_array();
  if (sheet.view.frozen_columns) {
    out.key("freeze").begin_object()
        .member("frozenColumns", *sheet.view.frozen_columns)
        .member("frozenRows", sheet.view.frozen_rows.value_or(0))
        .end_object();
  }
  out.end_object();
  return out.take();
}

}  // namespace ombrix::spreadsheet_engine
