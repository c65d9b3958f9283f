/*
 * Turns a Sheet into worksheet XML, either whole through a sink or as a head, runs of rows and a
 * tail appended to the caller's strings. Elements are first put into schema order; some are
 * regenerated from the model and the others are copied from their raw text. The cell data element
 * splits the output: its start tag ends the head and its end tag begins the tail, so the parts
 * join into one document only in the order head, rows, tail. Both routes use the same writer,
 * which appends to one buffer and reads the sheet without changing it.
 */
#include <algorithm>
#include <array>
#include <charconv>

#include "grid/a1_reference.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "spreadsheet_engine/xml_text.h"

namespace ombrix::spreadsheet_engine {
namespace {

// The children of a worksheet in the order the schema requires them.
constexpr std::array<std::string_view, 39> kWorksheetOrder = {
    "sheetPr", "dimension", "sheetViews", "sheetFormatPr", "cols", "sheetData", "sheetCalcPr",
    "sheetProtection", "protectedRanges", "scenarios", "autoFilter", "sortState",
    "dataConsolidate", "customSheetViews", "mergeCells", "phoneticPr", "conditionalFormatting",
    "dataValidations", "hyperlinks", "printOptions", "pageMargins", "pageSetup", "headerFooter",
    "rowBreaks", "colBreaks", "customProperties", "cellWatches", "ignoredErrors", "smartTags",
    "drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF", "picture", "oleObjects",
    "controls", "webPublishItems", "tableParts", "extLst"};

// Returns the position in the schema order, so "cols" gives 4 and "sheetData" gives 5. An unknown
// name gives the array's size, which callers must treat as "not found" and not as a rank.
std::size_t schema_rank(std::string_view name) {
  for (std::size_t i = 0; i < kWorksheetOrder.size(); ++i) {
    if (kWorksheetOrder[i] == name) return i;
  }
  return kWorksheetOrder.size();
}

void append_number(std::string& out, double value) { append_stored_number(out, value); }

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  std::array<char, 24> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), written.ptr);
}

// Rows are counted from zero in the model and from one in the file, so row 4 is written as 5. The
// row is widened before the addition, so the largest 32-bit value does not wrap to 0.
void append_cell_reference(std::string& out, std::uint32_t row, std::uint32_t column) {
  out += grid::column_index_to_letters(column);
  append_unsigned(out, std::uint64_t(row) + 1);
}

// Keeps references to the sheet and the sink, so both must outlive the writer; the prefix and the
// options are copies. Output gathers in `out_`, and only write() passes it to the sink.
class WorksheetWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  WorksheetWriter(const Sheet& sheet, const Sink& sink, std::size_t piece_bytes, const WorksheetWriteOptions& options)
      : sheet_(sheet), p_(sheet.prefix), sink_(sink), piece_bytes_(piece_bytes), options_(options) {}

  // The text up to the first row, the rows and the text after them, each
  // written to `out_` by a call of its own, so that runs of rows can be
  // written apart.
  void write_head(const UsedArea* area) {
    // Null makes write_dimension() scan the cells itself. The pointer is kept, not the area, so
    // the area must stay alive until this call returns.
    area_ = area;
    write_elements(true);
  }
  void write_tail() { write_elements(false); }
  // Writes the half-open range from `first` up to but not including `end`, which must not exceed
  // the number of rows.
  void write_rows(std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) write_row(sheet_.rows[i]);
  }
  std::string& text() { return out_; }

  // The whole part, handed to the sink in pieces of about `piece_bytes_`.
  void write() {
    // The extra room lets the last row of a piece overshoot the limit, usually without a
    // reallocation.
    out_.reserve(piece_bytes_ + 4096);
    write_head(nullptr);
    for (const RowInfo& row : sheet_.rows) {
      write_row(row);
      // The size is checked only between rows, so a row is never split and a piece may be longer
      // than the limit. A limit of 0 sends a piece after every row.
      if (out_.size() >= piece_bytes_) {
        // The sink gets a view of the buffer that is cleared next, so it must use or copy the
        // bytes before it returns.
        sink_(out_);
        out_.clear();
      }
    }
    write_tail();
    sink_(out_);
    out_.clear();
  }

 private:
  // The name and the raw pointer refer into the sheet or to string literals, so a piece is valid
  // only while the sheet's elements stay unchanged.
  struct Piece {
    std::size_t rank;
    std::string_view name;
    const std::string* raw;  // null: written from the model
  };

  // Lists what to write in schema order. Names the model covers get a null `raw`, so their content
  // comes from the current model and not from the text that was read. The result always contains a
  // sheetData piece, which write_elements() relies on.
  std::vector<Piece> pieces() const {
    std::vector<Piece> pieces;
    std::size_t last_rank = 0;
    bool has[3] = {false, false, false};  // dimension, cols, mergeCells
    for (const auto& element : sheet_.elements) {
      std::size_t rank = schema_rank(element.name);
      // An element the schema does not name stays right after its neighbour.
      if (rank == kWorksheetOrder.size()) rank = last_rank;
      // Updated for unknown elements too, so several in a row share the rank of the last known
      // one. After "sheetViews" (2), two unknown elements both get 2. One that comes before any
      // known element gets 0.
      last_rank = rank;
      const bool modelled = element.name == "sheetData" || element.name == "dimension" ||
                            element.name == "cols" || element.name == "mergeCells";
      if (element.name == "dimension") has[0] = true;
      if (element.name == "cols") has[1] = true;
      if (element.name == "mergeCells") has[2] = true;
      pieces.push_back(Piece{rank, element.name, modelled ? nullptr : &element.raw});
    }
    // Missing modelled elements are added at the end and moved into place by the sort. Adding
    // "cols" or "mergeCells" is harmless when there is nothing to say, because their writers then
    // write nothing.
    if (!has[0]) pieces.push_back(Piece{schema_rank("dimension"), "dimension", nullptr});
    if (!has[1]) pieces.push_back(Piece{schema_rank("cols"), "cols", nullptr});
    if (!has[2]) pieces.push_back(Piece{schema_rank("mergeCells"), "mergeCells", nullptr});
    if (std::none_of(pieces.begin(), pieces.end(),
                     [](const Piece& p) { return p.name == "sheetData"; })) {
      pieces.push_back(Piece{schema_rank("sheetData"), "sheetData", nullptr});
    }
    // The sort has to be stable: elements of equal rank keep their order, and that is what holds
    // an unknown element behind its neighbour.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.rank < b.rank; });
    return pieces;
  }

  // The elements before the rows (through the cell data's start tag) or
  // after them (from its end tag).
  void write_elements(bool head) {
    const std::vector<Piece> all = pieces();
    // The search always succeeds because pieces() guarantees the element, so `data + 1` below is a
    // valid iterator.
    const auto data = std::find_if(all.begin(), all.end(), [](const Piece& p) { return p.name == "sheetData"; });
    if (head) out_ += sheet_.head;
    // The head runs from the beginning through sheetData and the tail from sheetData to the end.
    // That piece is visited in both passes, once for its start tag and once for its end tag.
    for (auto piece = head ? all.begin() : data; piece != (head ? data + 1 : all.end()); ++piece) {
      if (piece == data) {
        // Without rows the head writes a self-closed element, so the tail must add no end tag.
        if (sheet_.rows.empty()) {
          if (head) {
            open_tag("sheetData");
            out_ += "/>";
          }
        } else if (head) {
          open_tag("sheetData");
          out_ += '>';
        } else {
          close_tag("sheetData");
        }
      } else if (piece->raw != nullptr) {
        out_ += *piece->raw;
      } else if (piece->name == "dimension") {
        write_dimension();
      } else if (piece->name == "cols") {
        write_columns();
      } else if (piece->name == "mergeCells") {
        write_merges();
      }
    }
    if (!head) out_ += "</" + p_ + "worksheet>";
  }

 private:
  void open_tag(std::string_view name) {
    out_ += '<';
    out_ += p_;
    out_ += name;
  }
  void close_tag(std::string_view name) {
    out_ += "</";
    out_ += p_;
    out_ += name;
    out_ += '>';
  }

  // Reached only while the head is written, since "dimension" ranks before "sheetData". A one-cell
  // area becomes a single reference such as C5, a larger one a range such as C5:F9, and an empty
  // sheet still states A1.
  void write_dimension() {
    UsedArea all;
    if (area_ == nullptr) {
      for (const Cell& cell : sheet_.cells) {
        all.first_row = std::min(all.first_row, cell.row);
        all.last_row = std::max(all.last_row, cell.row);
        all.first_column = std::min<std::uint32_t>(all.first_column, cell.column);
        all.last_column = std::max<std::uint32_t>(all.last_column, cell.column);
        ++all.cells;
      }
    }
    const UsedArea& area = area_ != nullptr ? *area_ : all;
    open_tag("dimension");
    out_ += " ref=\"";
    if (area.empty()) {
      out_ += "A1";
    } else {
      append_cell_reference(out_, area.first_row, area.first_column);
      if (area.first_row != area.last_row || area.first_column != area.last_column) {
        out_ += ':';
        append_cell_reference(out_, area.last_row, area.last_column);
      }
    }
    out_ += "\"/>";
  }

  void write_columns() {
    if (sheet_.columns.empty()) return;
    open_tag("cols");
    out_ += '>';
    for (const ColumnRun& run : sheet_.columns) {
      open_tag("col");
      out_ += " min=\"";
      // The bounds are written as stored, without the added one that cell references get, so a run
      // already holds the file's numbering.
      append_unsigned(out_, run.min);
      out_ += "\" max=\"";
      append_unsigned(out_, run.max);
      out_ += '"';
      if (run.width) {
        out_ += " width=\"";
        append_number(out_, *run.width);
        out_ += '"';
      }
      if (run.style) {
        out_ += " style=\"";
        append_unsigned(out_, *run.style);
        out_ += '"';
      }
      if (run.hidden) out_ += " hidden=\"1\"";
      if (run.best_fit) out_ += " bestFit=\"1\"";
      if (run.custom_width) out_ += " customWidth=\"1\"";
      if (run.outline_level != 0) {
        out_ += " outlineLevel=\"";
        append_unsigned(out_, run.outline_level);
        out_ += '"';
      }
      if (run.collapsed) out_ += " collapsed=\"1\"";
      // Appended as is, straight after a closing quote, so the text must bring its own leading
      // space and already be escaped.
      out_ += run.other_attributes;
      out_ += "/>";
    }
    close_tag("cols");
  }

  // The count comes from the list itself, so it always matches the entries that follow. Both
  // corners are written even when they are the same cell.
  void write_merges() {
    if (sheet_.merges.empty()) return;
    open_tag("mergeCells");
    out_ += " count=\"";
    append_unsigned(out_, sheet_.merges.size());
    out_ += "\">";
    for (const MergedRange& merge : sheet_.merges) {
      open_tag("mergeCell");
      out_ += " ref=\"";
      append_cell_reference(out_, merge.start_row, merge.start_column);
      out_ += ':';
      append_cell_reference(out_, merge.end_row, merge.end_column);
      out_ += "\"/>";
    }
    close_tag("mergeCells");
  }

  void write_row(const RowInfo& row) {
    open_tag("row");
    out_ += " r=\"";
    append_unsigned(out_, std::uint64_t(row.index) + 1);
    out_ += '"';
    out_ += markup_of(sheet_, row.attributes);
    // Style 0 is normally left out, but a row with a custom format states it: style 0 then gives
    // s="0" customFormat="1".
    if (row.style != 0 || row.custom_format) {
      out_ += " s=\"";
      append_unsigned(out_, row.style);
      out_ += '"';
    }
    if (row.custom_format) out_ += " customFormat=\"1\"";
    if (row.has_height()) {
      out_ += " ht=\"";
      append_number(out_, row.height);
      out_ += '"';
    }
    if (row.hidden) out_ += " hidden=\"1\"";
    if (row.custom_height) out_ += " customHeight=\"1\"";
    if (row.outline_level != 0) {
      out_ += " outlineLevel=\"";
      append_unsigned(out_, row.outline_level);
      out_ += '"';
    }
    if (row.collapsed) out_ += " collapsed=\"1\"";
    if (row.cell_count == 0) {
      out_ += "/>";
      return;
    }
    out_ += '>';
    // A row's cells lie side by side in the sheet's cell array: first_cell 10 with cell_count 3
    // means entries 10, 11 and 12.
    for (std::uint32_t i = 0; i < row.cell_count; ++i) write_cell(sheet_.cells[row.first_cell + i]);
    close_tag("row");
  }

  void write_cell(const Cell& stored) {
    const CellExtra* extra = stored.extra == kNone ? nullptr : &sheet_.extras[stored.extra];
    // A copy, so the kind can be blanked for this output while the sheet stays as it is.
    Cell cell = stored;
    // A result the engine does not stand behind (what the formula reads
    // changed and the engine could not compute it) is not written, so no
    // program opening the file shows it as current.
    const bool formula = extra != nullptr && extra->formula != kNone;
    // Cells filled by an array formula carry a result without having a formula of their own. An
    // unavailable result is dropped for them too, while `drop_formula_results` affects only cells
    // that hold the formula.
    const bool result = formula || (cell.flags & kArrayElement) != 0;
    if ((formula && options_.drop_formula_results) || (result && (cell.flags & kResultUnavailable) != 0)) {
      // This must come before anything is written: the type attribute, the self-closing test and
      // write_value() all go by the kind. A formula cell then keeps its formula but has no value,
      // and an array element becomes an empty cell.
      cell.kind = CellKind::Blank;
    }
    open_tag("c");
    out_ += " r=\"";
    append_cell_reference(out_, cell.row, cell.column);
    out_ += '"';
    if (cell.style != 0) {
      out_ += " s=\"";
      append_unsigned(out_, cell.style);
      out_ += '"';
    }
    switch (cell.kind) {
      case CellKind::SharedString: out_ += " t=\"s\""; break;
      case CellKind::Boolean: out_ += " t=\"b\""; break;
      case CellKind::Error: out_ += " t=\"e\""; break;
      case CellKind::FormulaText: out_ += " t=\"str\""; break;
      case CellKind::InlineString: out_ += " t=\"inlineStr\""; break;
      case CellKind::Date: out_ += " t=\"d\""; break;
      case CellKind::Blank:
      // A cell without a type attribute is read as a number, so numbers need none.
      case CellKind::Number: break;
    }
    if (extra != nullptr) out_ += markup_of(sheet_, extra->attributes);
    const bool has_formula = extra != nullptr && extra->formula != kNone;
    if (!has_formula && cell.kind == CellKind::Blank) {
      out_ += "/>";
      return;
    }
    out_ += '>';
    if (has_formula) {
      const Formula& formula = sheet_.formulas[extra->formula];
      open_tag("f");
      out_ += markup_of(sheet_, formula.attributes);
      // A formula may consist of attributes alone, as in the cells that follow the first one of a
      // shared formula.
      if (formula.text.empty()) {
        out_ += "/>";
      } else {
        out_ += '>';
        append_escaped(out_, formula.text, false);
        close_tag("f");
      }
    }
    // The schema wants the formula before the value, so this call stays after the block above.
    write_value(cell, extra);
    close_tag("c");
  }

  // A text's spaces at either end are kept by readers only when the
  // element says so.
  static bool needs_preserve(std::string_view text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    return !text.empty() && (is_space(text.front()) || is_space(text.back()));
  }

  void open_value(bool preserve) {
    open_tag("v");
    out_ += preserve ? " xml:space=\"preserve\">" : ">";
  }

  void write_value(const Cell& cell, const CellExtra* extra) {
    // Stored text wins over the model's value, so a number kept as "1.50" is not rewritten as 1.5.
    // Blank is excluded because a result dropped by write_cell() would otherwise come back through
    // its stored text. Inline strings are excluded because their content does not belong in a "v"
    // element.
    if (cell.kind != CellKind::Blank && cell.kind != CellKind::InlineString && extra != nullptr &&
        extra->value_text != kNone) {
      const std::string_view stored = markup_of(sheet_, extra->value_text);
      open_value(cell.kind == CellKind::FormulaText && needs_preserve(stored));
      append_escaped(out_, stored, false);
      close_tag("v");
      return;
    }
    // The kind decides which member of `value` is read: `number` for numbers and booleans, `index`
    // for the rest. Cases that open a "v" break to the shared end tag below; the others return
    // before it.
    switch (cell.kind) {
      case CellKind::Blank: return;
      case CellKind::InlineString:
        if (extra != nullptr && extra->inline_markup != kNone) {
          // This is finished markup and goes out unescaped, replacing the plain text element built
          // below.
          out_ += markup_of(sheet_, extra->inline_markup);
        } else {
          open_tag("is");
          out_ += '>';
          open_tag("t");
          out_ += " xml:space=\"preserve\">";
          append_cell_text(out_, sheet_.texts[cell.value.index]);
          close_tag("t");
          close_tag("is");
        }
        return;
      case CellKind::Number:
        open_tag("v");
        out_ += '>';
        append_number(out_, cell.value.number);
        break;
      case CellKind::Boolean:
        open_tag("v");
        out_ += cell.value.number != 0 ? ">1" : ">0";
        break;
      case CellKind::SharedString:
        open_tag("v");
        out_ += '>';
        // For a shared string the index itself is the value; the text is not looked up here.
        append_unsigned(out_, cell.value.index);
        break;
      case CellKind::FormulaText:
        open_value(needs_preserve(sheet_.texts[cell.value.index]));
        append_cell_text(out_, sheet_.texts[cell.value.index]);
        break;
      case CellKind::Error:
      case CellKind::Date:
        open_tag("v");
        out_ += '>';
        append_escaped(out_, sheet_.texts[cell.value.index], false);
        break;
    }
    close_tag("v");
  }

  const Sheet& sheet_;
  const std::string p_;
  const Sink& sink_;
  const std::size_t piece_bytes_;
  const WorksheetWriteOptions options_;
  const UsedArea* area_ = nullptr;  // the dimension to state, when the caller knows it
  std::string out_;
};

}  // namespace

// Without a format or precision, to_chars gives the shortest text that reads back as the same
// double, so 0.1 stays "0.1", and it ignores the locale. The longest such text has 24 characters,
// which fits the buffer.
void append_stored_number(std::string& out, double value) {
  std::array<char, 32> buffer;
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), written.ptr);
}

// Appends text for element content or, with `attribute` set, for a double-quoted attribute value.
// Quotes, line feeds and tabs are escaped only in attributes, where a parser would end the value
// at the quote and turn the other two into spaces.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Beyond ASCII only U+FFFE, U+FFFF, surrogates and bytes that are not
      // UTF-8 need care: the cell-text spelling gives the first two as
      // escapes and the others as U+FFFD, and leaves every other character
      // as it is.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      // The whole run goes over at once so that no multi-byte character is cut. In "aéb" the run
      // covers bytes 1 and 2, `i` becomes 2, and the loop's increment moves on to "b" at 3.
      append_cell_text(out, text.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (byte < 0x20 && c != '\n' && c != '\r' && c != '\t') {
      // XML cannot hold it even as a reference: the cell-text spelling
      // keeps it visible instead of breaking the part.
      append_cell_text(out, std::string_view(&c, 1));
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) out += "&quot;";
        else out += c;
        break;
      case '\n':
        if (attribute) out += "&#10;";
        else out += c;
        break;
      // Escaped in both modes, because XML parsers turn a literal carriage return into a line
      // feed.
      case '\r': out += "&#13;"; break;
      case '\t':
        if (attribute) out += "&#9;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

std::string write_worksheet(const Sheet& sheet, const WorksheetWriteOptions& options) {
  std::string out;
  write_worksheet(sheet, [&out](std::string_view piece) { out.append(piece); }, 1 << 20, options);
  return out;
}

void write_worksheet(const Sheet& sheet, const std::function<void(std::string_view)>& sink,
                     std::size_t piece_bytes, const WorksheetWriteOptions& options) {
  WorksheetWriter(sheet, sink, piece_bytes, options).write();
}

// Widens this area to cover both. An empty area is skipped so that its bounds cannot affect the
// result. The cell counts are summed, so the two areas must not share cells.
void UsedArea::add(const UsedArea& other) {
  if (other.empty()) return;
  first_row = std::min(first_row, other.first_row);
  first_column = std::min(first_column, other.first_column);
  last_row = std::max(last_row, other.last_row);
  last_column = std::max(last_column, other.last_column);
  cells += other.cells;
}

// Covers the rows from `first` up to but not including `end`, looking only at each row's first and
// last cell. Areas of separate runs can be joined with add() and handed to write_worksheet_head(),
// which needs the total before any row is written.
UsedArea used_area(const Sheet& sheet, std::size_t first, std::size_t end) {
  UsedArea area;
  for (std::size_t r = first; r < end; ++r) {
    const RowInfo& row = sheet.rows[r];
    if (row.cell_count == 0) continue;
    // A row's cells are ordered by column.
    const Cell& leftmost = sheet.cells[row.first_cell];
    const Cell& rightmost = sheet.cells[row.first_cell + row.cell_count - 1];
    area.first_row = std::min(area.first_row, leftmost.row);
    area.last_row = std::max(area.last_row, leftmost.row);
    area.first_column = std::min<std::uint32_t>(area.first_column, leftmost.column);
    area.last_column = std::max<std::uint32_t>(area.last_column, rightmost.column);
    area.cells += row.cell_count;
  }
  return area;
}

void write_worksheet_head(const Sheet& sheet, std::string& out, const WorksheetWriteOptions& options,
                          const UsedArea* area) {
  // Never called, since only write() uses the sink. It must be declared before the writer, which
  // keeps a reference to it.
  const std::function<void(std::string_view)> unused;
  WorksheetWriter writer(sheet, unused, 0, options);
  // Swapping lends the caller's string to the writer, so new text is appended after what it
  // already holds and its capacity is reused. The second swap hands it back.
  writer.text().swap(out);
  writer.write_head(area);
  writer.text().swap(out);
}

// Each call builds its own writer, so runs can go to separate strings and be joined later in row
// order.
void write_worksheet_rows(const Sheet& sheet, std::size_t first, std::size_t end, std::string& out,
                          const WorksheetWriteOptions& options) {
  const std::function<void(std::string_view)> unused;
  WorksheetWriter writer(sheet, unused, 0, options);
  writer.text().swap(out);
  writer.write_rows(first, end);
  writer.text().swap(out);
}

// Must be given the same sheet as the head: whether an end tag for the cell data is written
// depends on the sheet having rows, just as the start tag did.
void write_worksheet_tail(const Sheet& sheet, std::string& out, const WorksheetWriteOptions& options) {
  const std::function<void(std::string_view)> unused;
  WorksheetWriter writer(sheet, unused, 0, options);
  writer.text().swap(out);
  writer.write_tail();
  writer.text().swap(out);
}

}  // namespace ombrix::spreadsheet_engine
