#include <expat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include "core/core_messages.h"
#include "grid/a1_reference.h"
#include "grid/number_text.h"
#include "ooxml/ooxml_messages.h"
#include "ooxml/xml_reading.h"
#include "spreadsheet_engine/row_scanner.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {
namespace {

using ooxml::local_name_of;

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxColumns = 16'384;

struct Attribute {
  std::string_view name;   // local name
  std::string_view qualified;
  std::string_view value;
};

bool read_bool(std::string_view value) { return value == "1" || value == "true"; }

std::optional<std::uint32_t> read_u32(std::string_view value) { return ooxml::parse_u32_text(value); }

std::optional<double> read_f64(std::string_view value) { return grid::parse_f64(value); }

void append_attribute(std::string& out, std::string_view qualified, std::string_view value) {
  out += ' ';
  out += qualified;
  out += "=\"";
  append_escaped(out, value, true);
  out += '"';
}

// Where the parse stands inside the worksheet.
enum class Place : std::uint8_t { Outside, Element, SheetData, Row, Cell, Value, Formula, Inline };

class WorksheetParser {
 public:
  WorksheetParser(Sheet& sheet, CellAllowance& allowance) : sheet_(sheet), allowance_(allowance) {
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &WorksheetParser::on_start, &WorksheetParser::on_end);
    XML_SetCharacterDataHandler(parser_, &WorksheetParser::on_text);
    XML_SetStartDoctypeDeclHandler(parser_, &WorksheetParser::on_doctype);
  }
  ~WorksheetParser() { XML_ParserFree(parser_); }
  WorksheetParser(const WorksheetParser&) = delete;
  WorksheetParser& operator=(const WorksheetParser&) = delete;

  // A stored cell takes at least 16 bytes of markup, so the part's size
  // bounds its cells; a declared dimension narrows the guess once read.
  // Reserving up front spares the copies of a growing vector, and pages
  // reserved but never filled are never made resident.
  void reserve_cells(std::uint64_t declared_bytes) {
    reserve_limit_ = std::min<std::uint64_t>(declared_bytes / 16, allowance_.sheet_cells);
    sheet_.cells.reserve(reserve_limit_);
  }

  Status<ReadFailure> feed(std::string_view bytes, bool last) {
    window_.append(bytes);
    if (XML_Parse(parser_, bytes.data(), static_cast<int>(bytes.size()), last ? 1 : 0) ==
        XML_STATUS_ERROR) {
      if (failure_) return make_err(std::move(*failure_));
      return make_err(ReadFailure{ReadFailure::Kind::Malformed,
                                  user_message_with(SpreadsheetEngineMessageKey::xml_error_at_line,
                                                    {XML_ErrorString(XML_GetErrorCode(parser_)),
                                                     std::to_string(XML_GetCurrentLineNumber(parser_))})});
    }
    if (failure_) return make_err(std::move(*failure_));
    const std::uint64_t keep_from = capturing_ ? capture_start_ : safe_offset_;
    if (keep_from > window_base_) {
      const std::uint64_t drop = std::min<std::uint64_t>(keep_from - window_base_, window_.size());
      window_.erase(0, drop);
      window_base_ += drop;
    }
    return Unit{};
  }

  // Reads the plain rows at the start of `text` without the XML parser, as
  // the parser would have reported them, while the parse stands between
  // rows of the cell data; the parser is never shown them, so its offsets
  // (and the window's) go on from the bytes it was given. Returns how many
  // bytes were read: the rest, from the first row the scanner declines,
  // is the parser's.
  Result<std::size_t, ReadFailure> scan_rows(std::string_view text, const std::atomic<bool>* cancelled) {
    if (failure_ || place_ != Place::SheetData || depth_ != 2 || capturing_) return std::size_t{0};
    std::size_t at = 0;
    for (std::uint32_t rows = 0;; ++rows) {
      while (at < text.size() && is_blank(text[at])) ++at;
      if (rows % 4096 == 0 && cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
        return make_err(ReadFailure{ReadFailure::Kind::Cancelled, user_message(CoreMessageKey::cancelled)});
      }
      const auto end = scan_plain_row(text, at, scanned_);
      if (!end) return at;
      replay(scanned_);
      if (failure_) return make_err(std::move(*failure_));
      at = *end;
    }
  }

  // What a piece of a split part must show for the pieces to be joined.
  bool needs_sort() const { return needs_sort_; }
  std::uint64_t recorded() const { return recorded_; }
  bool first_row_numbered() const { return first_row_numbered_; }

  // The rows later pieces of the part read into `pieces`, appended in
  // order as if this parser had read them next: markup and texts are
  // stored as its own would have been, indices moved past what it holds.
  // What each piece adds is placed first, in order, on the calling thread;
  // the records are then copied into place side by side on `poster`'s
  // threads, each piece into its own range.
  void append_pieces(const std::vector<Sheet*>& pieces, const WorkPoster& poster) {
    struct Placing {
      std::vector<std::uint32_t> markup;  // the piece's markup index to ours
      std::vector<std::uint32_t> texts;   // the piece's text index to ours
      std::size_t formulas = 0, extras = 0, cells = 0, rows = 0;  // where its records start
    };
    std::vector<Placing> placed(pieces.size());
    std::size_t formulas = sheet_.formulas.size(), extras = sheet_.extras.size();
    std::size_t cells = sheet_.cells.size(), rows = sheet_.rows.size();
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      Sheet& piece = *pieces[p];
      Placing& at = placed[p];
      at.markup.resize(piece.markup.size());
      for (std::size_t i = 0; i < piece.markup.size(); ++i) at.markup[i] = intern(piece.markup[i]);
      // The first cell to give a shared formula its text names it.
      for (const auto& [index, origin] : piece.shared_formulas) {
        sheet_.shared_formulas.try_emplace(
            index, SharedFormulaOrigin{origin.row, origin.column, origin.formula + static_cast<std::uint32_t>(formulas)});
      }
      // Texts in the order the piece's cells use them.
      at.texts.assign(piece.texts.size(), kNone);
      for (const Cell& cell : piece.cells) {
        if (!holds_text(cell.kind)) continue;
        std::uint32_t& index = at.texts[cell.value.index];
        if (index == kNone) index = add_text(piece.texts[cell.value.index]);
      }
      at.formulas = formulas;
      at.extras = extras;
      at.cells = cells;
      at.rows = rows;
      formulas += piece.formulas.size();
      extras += piece.extras.size();
      cells += piece.cells.size();
      rows += piece.rows.size();
    }
    std::vector<Formula>& all_formulas = sheet_.formulas.edit();
    all_formulas.resize(formulas);
    sheet_.extras.resize(extras);
    sheet_.cells.resize(cells);
    sheet_.rows.resize(rows);
    const std::function<void(std::size_t)> copy = [&](std::size_t p) {
      Sheet& piece = *pieces[p];
      const Placing& at = placed[p];
      const auto moved = [&](std::uint32_t index) { return index == kNone ? kNone : at.markup[index]; };
      for (std::size_t i = 0; i < piece.formulas.size(); ++i) {
        Formula& formula = all_formulas[at.formulas + i];
        formula = std::move(piece.formulas[i]);
        formula.attributes = moved(formula.attributes);
      }
      for (std::size_t i = 0; i < piece.extras.size(); ++i) {
        CellExtra extra = piece.extras[i];
        if (extra.formula != kNone) extra.formula += static_cast<std::uint32_t>(at.formulas);
        extra.attributes = moved(extra.attributes);
        extra.inline_markup = moved(extra.inline_markup);
        extra.value_text = moved(extra.value_text);
        sheet_.extras[at.extras + i] = extra;
      }
      for (std::size_t i = 0; i < piece.cells.size(); ++i) {
        Cell cell = piece.cells[i];
        if (cell.extra != kNone) cell.extra += static_cast<std::uint32_t>(at.extras);
        if (holds_text(cell.kind)) cell.value.index = at.texts[cell.value.index];
        sheet_.cells[at.cells + i] = cell;
      }
      for (std::size_t i = 0; i < piece.rows.size(); ++i) {
        RowInfo row = std::move(piece.rows[i]);
        row.first_cell += static_cast<std::uint32_t>(at.cells);
        row.attributes = moved(row.attributes);
        sheet_.rows[at.rows + i] = std::move(row);
      }
      // Each piece's records go as soon as they are copied.
      piece.formulas = FormulaTable();
      std::vector<CellExtra>().swap(piece.extras);
      std::vector<Cell>().swap(piece.cells);
      std::vector<RowInfo>().swap(piece.rows);
    };
    run_in_parallel(pieces.size(), copy, poster);
    sheet_.formulas.recount_arrays();
  }

  static bool holds_text(CellKind kind) {
    return kind == CellKind::Error || kind == CellKind::FormulaText || kind == CellKind::InlineString ||
           kind == CellKind::Date;
  }

  // The elements after the cell data, which the last piece of a split part
  // read.
  void append_tail(Sheet& piece) {
    for (std::size_t i = 1; i < piece.elements.size(); ++i) sheet_.elements.push_back(std::move(piece.elements[i]));
    for (ColumnRun& run : piece.columns) sheet_.columns.push_back(std::move(run));
    for (const MergedRange& merge : piece.merges) sheet_.merges.push_back(merge);
  }

  Status<ReadFailure> finish() {
    // Nothing is captured after the end: the pieces of a split part stay
    // alive until they are joined, and need not keep their windows.
    std::string().swap(window_);
    if (depth_ != 0 || !seen_root_) {
      return make_err(ReadFailure{ReadFailure::Kind::Malformed, user_message(OoxmlMessageKey::element_not_closed)});
    }
    if (needs_sort_) normalise_order();
    return Unit{};
  }

 private:
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<WorksheetParser*>(data);
    self->fail(ReadFailure::Kind::Malformed, user_message(OoxmlMessageKey::doctype_not_accepted));
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<WorksheetParser*>(data);
    if (self->failure_) return;
    // One list reused for every element: start tags come by the million.
    std::vector<Attribute>& list = self->attributes_;
    list.clear();
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      const std::string_view qualified(a[0]);
      list.push_back(Attribute{local_name_of(qualified), qualified, a[1]});
    }
    self->start(std::string_view(name), std::span<const Attribute>(list));
  }

  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<WorksheetParser*>(data);
    if (self->failure_) return;
    self->end(local_name_of(std::string_view(name)));
  }

  static void on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<WorksheetParser*>(data);
    if (self->failure_) return;
    self->take_text(std::string_view(text, static_cast<std::size_t>(length)));
  }

  void take_text(std::string_view text) {
    if (place_ == Place::Value || place_ == Place::Formula ||
        (place_ == Place::Inline && in_inline_text_ && phonetic_depth_ == 0)) {
      text_.append(text);
    }
  }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // A scanned row's events handed to the handlers the parser calls.
  void replay(const ScannedRow& row) {
    scanning_ = true;
    for (const ScannedEvent& event : row.events) {
      if (failure_) break;
      switch (event.kind) {
        case ScannedEvent::Kind::Start: {
          attributes_.clear();
          for (std::uint32_t i = 0; i < event.attributes; ++i) {
            const ScannedAttribute& a = row.attributes[event.first_attribute + i];
            attributes_.push_back(Attribute{local_name_of(a.qualified), a.qualified, a.value});
          }
          start(event.text, std::span<const Attribute>(attributes_));
          break;
        }
        case ScannedEvent::Kind::End: end(local_name_of(event.text)); break;
        case ScannedEvent::Kind::Text: take_text(event.text); break;
      }
    }
    scanning_ = false;
  }

  void fail(ReadFailure::Kind kind, std::string message) {
    if (!failure_) failure_ = ReadFailure{kind, std::move(message)};
    if (!scanning_) XML_StopParser(parser_, XML_FALSE);
  }

  // A scanned row has no place in the parser's count; the scanner hands
  // over nothing whose place is asked for but a plain inline string's,
  // which is never captured.
  std::uint64_t event_start() const {
    if (scanning_) return 0;
    return static_cast<std::uint64_t>(XML_GetCurrentByteIndex(parser_));
  }
  std::uint64_t event_end() const {
    return event_start() + static_cast<std::uint64_t>(XML_GetCurrentByteCount(parser_));
  }
  // Bytes before the end of a finished event are never needed again unless
  // a capture holds them. Marked at the ends of rows and top-level
  // elements only: asking the parser for positions at every event costs
  // more than keeping a row's bytes a little longer.
  void mark_safe(std::uint64_t end_offset) { safe_offset_ = std::max(safe_offset_, end_offset); }

  std::string captured(std::uint64_t start, std::uint64_t end) const {
    return window_.substr(start - window_base_, end - start);
  }

  bool take_allowance() {
    if (++recorded_ > allowance_.sheet_cells) {
      fail(ReadFailure::Kind::Limit,
           user_message_with(OoxmlMessageKey::sheet_over_cell_limit, {sheet_.name, std::to_string(allowance_.sheet_cells)}));
      return false;
    }
    if (allowance_.workbook_cells_left == 0) {
      fail(ReadFailure::Kind::Limit, user_message(SpreadsheetEngineMessageKey::workbook_over_cell_limit));
      return false;
    }
    --allowance_.workbook_cells_left;
    return true;
  }

  void start(std::string_view qualified, std::span<const Attribute> attributes) {
    const std::string_view name = local_name_of(qualified);
    ++depth_;
    if (depth_ <= 2) return start_outer(qualified, name, attributes);
    switch (place_) {
      case Place::Element: return start_inside_element(name, attributes);
      case Place::SheetData:
        if (name == "row") start_row(attributes);
        return;
      case Place::Row:
        if (name == "c") start_cell(attributes);
        return;
      case Place::Cell: return start_cell_child(name, attributes);
      case Place::Inline:
        // Anything but one plain run of text is rich and kept as markup.
        if (depth_ == inline_depth_ + 1 && (++inline_children_ > 1 || name != "t")) inline_rich_ = true;
        if (depth_ > inline_depth_ + 1) inline_rich_ = true;
        if (name == "rPh") ++phonetic_depth_;
        if (name == "t") in_inline_text_ = true;
        return;
      default: return;
    }
  }

  void start_outer(std::string_view qualified, std::string_view name, std::span<const Attribute> attributes) {
    const std::uint64_t start_offset = event_start();
    const std::uint64_t end_offset = event_end();
    mark_safe(end_offset);
    if (depth_ == 1) {
      if (name != "worksheet") return fail(ReadFailure::Kind::Malformed, user_message(SpreadsheetEngineMessageKey::root_element_not_worksheet));
      seen_root_ = true;
      sheet_.prefix = std::string(qualified.substr(0, qualified.size() - name.size()));
      sheet_.head = captured(0, end_offset);
      capturing_ = false;
      return;
    }
    start_top_level(name, attributes, start_offset, end_offset);
  }

  void start_top_level(std::string_view name, std::span<const Attribute> attributes,
                       std::uint64_t start_offset, std::uint64_t end_offset) {
    element_name_ = std::string(name);
    sheet_.elements.push_back(SheetElement{element_name_, {}});
    if (name == "sheetData") {
      place_ = Place::SheetData;
      return;
    }
    place_ = Place::Element;
    capturing_ = true;
    capture_start_ = start_offset;
    element_end_ = end_offset;
    if (name == "sheetFormatPr") {
      for (const auto& a : attributes) {
        if (a.name == "defaultRowHeight") sheet_.format.default_row_height = read_f64(a.value);
        if (a.name == "defaultColWidth") sheet_.format.default_column_width = read_f64(a.value);
        if (a.name == "baseColWidth") sheet_.format.base_column_width = read_f64(a.value);
        if (a.name == "customHeight") sheet_.format.custom_height = read_bool(a.value);
      }
    } else if (name == "dimension") {
      for (const auto& a : attributes) {
        if (a.name != "ref") continue;
        if (auto range = grid::parse_a1_range(a.value)) {
          const std::uint64_t area = std::uint64_t(range->end_row - range->start_row + 1) *
                                     (range->end_column - range->start_column + 1);
          if (area < reserve_limit_) {
            sheet_.cells.shrink_to_fit();
            sheet_.cells.reserve(area);
          }
        }
      }
    }
  }

  void start_inside_element(std::string_view name, std::span<const Attribute> attributes) {
    if (element_name_ == "cols" && name == "col") return start_column(attributes);
    if (element_name_ == "mergeCells" && name == "mergeCell") {
      for (const auto& a : attributes) {
        if (a.name != "ref") continue;
        auto range = grid::parse_a1_range(a.value);
        if (range && take_allowance()) {
          sheet_.merges.push_back(MergedRange{range->start_row, range->start_column,
                                              range->end_row, range->end_column});
        }
      }
      return;
    }
    if (element_name_ == "sheetPr" && name == "tabColor") {
      for (const auto& a : attributes) {
        if (a.name == "rgb") sheet_.tab_color = std::string(a.value);
      }
      return;
    }
    if (element_name_ == "sheetViews" && name == "sheetView" && !seen_view_) {
      seen_view_ = true;
      in_first_view_ = true;
      for (const auto& a : attributes) {
        if (a.name == "showGridLines") sheet_.view.show_grid_lines = read_bool(a.value);
        if (a.name == "showFormulas") sheet_.view.show_formulas = read_bool(a.value);
        if (a.name == "showRowColHeaders") sheet_.view.show_row_col_headers = read_bool(a.value);
        if (a.name == "rightToLeft") sheet_.view.right_to_left = read_bool(a.value);
      }
      return;
    }
    if (element_name_ == "sheetViews" && name == "pane" && in_first_view_) {
      std::optional<std::uint32_t> x, y;
      bool frozen = false;
      for (const auto& a : attributes) {
        if (a.name == "xSplit") x = read_u32(a.value);
        if (a.name == "ySplit") y = read_u32(a.value);
        if (a.name == "state") frozen = a.value == "frozen";
      }
      if (frozen) {
        sheet_.view.frozen_columns = x.value_or(0);
        sheet_.view.frozen_rows = y.value_or(0);
      }
    }
  }

  void start_column(std::span<const Attribute> attributes) {
    ColumnRun run;
    for (const auto& a : attributes) {
      if (a.name == "min") run.min = read_u32(a.value).value_or(0);
      else if (a.name == "max") run.max = read_u32(a.value).value_or(0);
      else if (a.name == "width") run.width = read_f64(a.value);
      else if (a.name == "style") run.style = read_u32(a.value);
      else if (a.name == "hidden") run.hidden = read_bool(a.value);
      else if (a.name == "customWidth") run.custom_width = read_bool(a.value);
      else if (a.name == "bestFit") run.best_fit = read_bool(a.value);
      else if (a.name == "collapsed") run.collapsed = read_bool(a.value);
      else if (a.name == "outlineLevel") run.outline_level = static_cast<std::uint8_t>(std::min(7u, read_u32(a.value).value_or(0)));
      else append_attribute(run.other_attributes, a.qualified, a.value);
    }
    if (run.min == 0 || run.max < run.min || run.max > kMaxColumns) {
      return fail(ReadFailure::Kind::Malformed, user_message_with(SpreadsheetEngineMessageKey::column_range_invalid,
                                                                  {std::to_string(run.min), std::to_string(run.max)}));
    }
    if (take_allowance()) sheet_.columns.push_back(std::move(run));
  }

  void start_row(std::span<const Attribute> attributes) {
    place_ = Place::Row;
    scratch_.clear();
    RowInfo row;
    row.index = next_row_;
    bool numbered = false;
    for (const auto& a : attributes) {
      if (a.name == "r") {
        numbered = true;
        const auto r = read_u32(a.value);
        if (!r || *r == 0) return fail(ReadFailure::Kind::Malformed, user_message(SpreadsheetEngineMessageKey::row_number_invalid));
        row.index = *r - 1;
      } else if (a.name == "ht") {
        if (auto h = read_f64(a.value)) row.height = *h;
      } else if (a.name == "customHeight") row.custom_height = read_bool(a.value);
      else if (a.name == "hidden") row.hidden = read_bool(a.value);
      else if (a.name == "customFormat") row.custom_format = read_bool(a.value);
      else if (a.name == "collapsed") row.collapsed = read_bool(a.value);
      else if (a.name == "s") row.style = read_u32(a.value).value_or(0);
      else if (a.name == "outlineLevel") row.outline_level = static_cast<std::uint8_t>(std::min(7u, read_u32(a.value).value_or(0)));
      else append_attribute(scratch_, a.qualified, a.value);
    }
    row.attributes = intern(scratch_);
    if (row.index >= kMaxRows) {
      return fail(ReadFailure::Kind::Malformed,
                  user_message_with(OoxmlMessageKey::row_outside_sheet, {std::to_string(row.index + 1)}));
    }
    if (sheet_.rows.empty()) first_row_numbered_ = numbered;
    if (!sheet_.rows.empty() && row.index <= sheet_.rows.back().index) needs_sort_ = true;
    row.first_cell = static_cast<std::uint32_t>(sheet_.cells.size());
    next_row_ = row.index + 1;
    next_column_ = 0;
    if (!take_allowance()) return;
    sheet_.rows.push_back(std::move(row));
  }

  void start_cell(std::span<const Attribute> attributes) {
    place_ = Place::Cell;
    cell_ = Cell{};
    cell_.row = sheet_.rows.back().index;
    std::uint32_t column = next_column_;
    cell_type_.clear();
    cell_other_.clear();
    has_value_ = false;
    value_text_.clear();
    formula_.reset();
    inline_markup_.clear();
    inline_plain_.clear();
    inline_seen_ = false;
    for (const auto& a : attributes) {
      if (a.name == "r") {
        const auto at = grid::parse_stored_a1_cell(a.value);
        if (!at || at->row != cell_.row) {
          return fail(ReadFailure::Kind::Malformed, user_message_with(SpreadsheetEngineMessageKey::cell_reference_invalid, {a.value}));
        }
        column = at->column;
      } else if (a.name == "s") {
        cell_.style = read_u32(a.value).value_or(0);
      } else if (a.name == "t") {
        cell_type_ = std::string(a.value);
      } else {
        append_attribute(cell_other_, a.qualified, a.value);
      }
    }
    if (column >= kMaxColumns) {
      return fail(ReadFailure::Kind::Malformed,
                  user_message_with(OoxmlMessageKey::cell_outside_sheet, {grid::format_a1_cell(cell_.row, column)}));
    }
    const RowInfo& row = sheet_.rows.back();
    if (sheet_.cells.size() > row.first_cell && column <= sheet_.cells.back().column) needs_sort_ = true;
    cell_.column = static_cast<std::uint16_t>(column);
    next_column_ = column + 1;
  }

  void start_cell_child(std::string_view name, std::span<const Attribute> attributes) {
    text_.clear();
    if (name == "v") {
      place_ = Place::Value;
      if (cell_type_ == "inlineStr") {
        // Some writers give an inline-string formula its result as <v>
        // rather than <is>; it is kept as written.
        capturing_ = true;
        capture_start_ = event_start();
      }
    } else if (name == "f") {
      place_ = Place::Formula;
      Formula formula;
      scratch_.clear();
      for (const auto& a : attributes) {
        append_attribute(scratch_, a.qualified, a.value);
        if (a.name == "t") {
          formula.type = a.value == "shared"      ? FormulaType::Shared
                         : a.value == "array"     ? FormulaType::Array
                         : a.value == "dataTable" ? FormulaType::DataTable
                                                  : FormulaType::Normal;
        }
        if (a.name == "si") formula.shared_index = read_u32(a.value).value_or(kNone);
      }
      formula.attributes = intern(scratch_);
      formula_ = std::move(formula);
    } else if (name == "is") {
      place_ = Place::Inline;
      capturing_ = true;
      capture_start_ = event_start();
      inline_depth_ = depth_;
      phonetic_depth_ = 0;
      in_inline_text_ = false;
      inline_children_ = 0;
      inline_rich_ = false;
    }
  }

  void end(std::string_view name) {
    const int depth = depth_--;
    if (depth == 2) {
      const std::uint64_t end_offset = event_end();
      mark_safe(end_offset);
      return end_top_level(end_offset);
    }
    switch (place_) {
      case Place::Element:
        if (name == "sheetView") in_first_view_ = false;
        return;
      case Place::Row:
        if (name == "row") {
          end_row();
          // Scanned rows were never in the window.
          if (!scanning_) mark_safe(event_end());
        }
        return;
      case Place::Cell:
        if (name == "c") end_cell();
        return;
      case Place::Value:
        if (name == "v") {
          // Swapped, not moved: both buffers stay allocated for the next cell.
          value_text_.swap(text_);
          has_value_ = true;
          place_ = Place::Cell;
          if (cell_type_ == "inlineStr") {
            value_markup_ = captured(capture_start_, std::max(event_end(), capture_start_));
            capturing_ = false;
          }
        }
        return;
      case Place::Formula:
        if (name == "f") {
          formula_->text = std::move(text_);
          place_ = Place::Cell;
        }
        return;
      case Place::Inline:
        if (depth == inline_depth_) {
          inline_markup_.clear();
          if (inline_rich_) inline_markup_ = captured(capture_start_, std::max(event_end(), capture_start_));
          inline_seen_ = true;
          inline_plain_ = std::move(text_);
          capturing_ = false;
          place_ = Place::Cell;
        } else if (name == "rPh") {
          --phonetic_depth_;
        } else if (name == "t") {
          in_inline_text_ = false;
        }
        return;
      default: return;
    }
  }

  void end_top_level(std::uint64_t end_offset) {
    if (place_ == Place::Element) {
      // An empty-element tag reports its end with no bytes of its own.
      const std::uint64_t end = std::max(end_offset, element_end_);
      sheet_.elements.back().raw = captured(capture_start_, end);
      capturing_ = false;
    }
    place_ = Place::Outside;
  }

  void end_row() {
    RowInfo& row = sheet_.rows.back();
    row.cell_count = static_cast<std::uint32_t>(sheet_.cells.size() - row.first_cell);
    place_ = Place::SheetData;
  }

  // Generated sheets repeat a few texts down whole columns (a city, a
  // status, "note"): each distinct short text is stored once and its cells
  // share it. The table of texts met is bounded, so a sheet of distinct
  // texts costs at most some hundred kilobytes more while it is read.
  std::uint32_t add_text(std::string_view text) {
    constexpr std::size_t kSharedTextBytes = 64;
    constexpr std::size_t kSharedTexts = 4096;
    if (text.size() > kSharedTextBytes) return sheet_.texts.add(text);
    if (const auto found = texts_met_.find(text); found != texts_met_.end()) return found->second;
    const std::uint32_t index = sheet_.texts.add(text);
    if (texts_met_.size() < kSharedTexts) texts_met_.emplace(std::string(text), index);
    return index;
  }

  std::uint32_t intern(const std::string& text) {
    if (text.empty()) return kNone;
    const auto [at, inserted] = interned_.try_emplace(text, static_cast<std::uint32_t>(sheet_.markup.size()));
    if (inserted) sheet_.markup.push_back(text);
    return at->second;
  }

  CellExtra& extra_of(Cell& cell) {
    if (cell.extra == kNone) {
      sheet_.extras.emplace_back();
      cell.extra = static_cast<std::uint32_t>(sheet_.extras.size() - 1);
    }
    return sheet_.extras[cell.extra];
  }

  void end_cell() {
    place_ = Place::Row;
    if (!take_allowance()) return;
    Cell cell = cell_;
    if (!cell_other_.empty()) extra_of(cell).attributes = intern(cell_other_);
    if (formula_) {
      if (formula_->type == FormulaType::Shared && formula_->shared_index != kNone &&
          !formula_->text.empty()) {
        sheet_.shared_formulas.try_emplace(
            formula_->shared_index,
            SharedFormulaOrigin{cell.row, cell.column, static_cast<std::uint32_t>(sheet_.formulas.size())});
      }
      sheet_.formulas.push_back(std::move(*formula_));
      extra_of(cell).formula = static_cast<std::uint32_t>(sheet_.formulas.size() - 1);
      formula_.reset();
    }
    if (cell_type_ == "inlineStr") {
      if (inline_seen_) {
        cell.kind = CellKind::InlineString;
        cell.value.index = add_text(decode_cell_text(inline_plain_));
        if (!inline_markup_.empty()) extra_of(cell).inline_markup = intern(inline_markup_);
      } else if (has_value_ && cell.extra != kNone && sheet_.extras[cell.extra].formula != kNone) {
        cell.kind = CellKind::InlineString;
        cell.value.index = add_text(decode_cell_text(value_text_));
        extra_of(cell).inline_markup = intern(value_markup_);
      }
    } else if (has_value_) {
      set_value(cell);
      if (cell.extra != kNone && sheet_.extras[cell.extra].formula != kNone) keep_value_spelling(cell);
    }
    sheet_.cells.push_back(cell);
  }

  // A formula's stored result whose text the writer would spell otherwise
  // (Excel writes 17 significant digits and "1E-3", others "TRUE") is
  // kept as stored, so a result the engine does not compute is written
  // back as it came.
  void keep_value_spelling(Cell& cell) {
    scratch_.clear();
    switch (cell.kind) {
      case CellKind::Number: append_stored_number(scratch_, cell.value.number); break;
      case CellKind::Boolean: scratch_ = cell.value.number != 0 ? "1" : "0"; break;
      default: return;
    }
    if (scratch_ != value_text_) extra_of(cell).value_text = intern(value_text_);
  }

  void set_value(Cell& cell) {
    if (cell_type_ == "s") {
      const auto index = read_u32(value_text_);
      if (!index) return;
      cell.kind = CellKind::SharedString;
      cell.value.index = *index;
    } else if (cell_type_ == "b") {
      cell.kind = CellKind::Boolean;
      cell.value.number = read_bool(value_text_) ? 1.0 : 0.0;
    } else if (cell_type_ == "e") {
      cell.kind = CellKind::Error;
      cell.value.index = add_text(std::move(value_text_));
    } else if (cell_type_ == "str") {
      cell.kind = CellKind::FormulaText;
      cell.value.index = add_text(decode_cell_text(value_text_));
    } else if (cell_type_ == "d") {
      cell.kind = CellKind::Date;
      cell.value.index = add_text(std::move(value_text_));
    } else if (cell_type_.empty() || cell_type_ == "n") {
      if (auto number = read_f64(value_text_)) {
        cell.kind = CellKind::Number;
        cell.value.number = *number;
      }
    }
  }

  // Rows or cells out of order: sort the cells and rebuild the row table,
  // joining rows that repeat (the later attributes win).
  void normalise_order() {
    std::stable_sort(sheet_.cells.begin(), sheet_.cells.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    // Of cells at the same position the later one wins.
    std::vector<Cell> unique;
    unique.reserve(sheet_.cells.size());
    for (const Cell& cell : sheet_.cells) {
      if (!unique.empty() && unique.back().row == cell.row && unique.back().column == cell.column) {
        unique.back() = cell;
      } else {
        unique.push_back(cell);
      }
    }
    sheet_.cells = std::move(unique);
    std::stable_sort(sheet_.rows.begin(), sheet_.rows.end(),
                     [](const RowInfo& a, const RowInfo& b) { return a.index < b.index; });
    std::vector<RowInfo> rows;
    for (RowInfo& row : sheet_.rows) {
      if (!rows.empty() && rows.back().index == row.index) {
        rows.back() = std::move(row);
      } else {
        rows.push_back(std::move(row));
      }
    }
    std::size_t at = 0;
    for (RowInfo& row : rows) {
      while (at < sheet_.cells.size() && sheet_.cells[at].row < row.index) ++at;
      row.first_cell = static_cast<std::uint32_t>(at);
      while (at < sheet_.cells.size() && sheet_.cells[at].row == row.index) ++at;
      row.cell_count = static_cast<std::uint32_t>(at - row.first_cell);
    }
    sheet_.rows = std::move(rows);
  }

  Sheet& sheet_;
  CellAllowance& allowance_;
  std::string value_markup_;  // the <v> element of an inline-string formula, as read
  XML_Parser parser_ = nullptr;
  bool scanning_ = false;  // handling a row read by the scanner, not the parser
  ScannedRow scanned_;
  std::vector<Attribute> attributes_;
  std::optional<ReadFailure> failure_;

  std::string window_;
  std::uint64_t window_base_ = 0;
  std::uint64_t safe_offset_ = 0;
  bool capturing_ = true;  // the head, up to the end of the root's start tag
  std::uint64_t capture_start_ = 0;
  std::uint64_t element_end_ = 0;
  std::uint64_t reserve_limit_ = 0;

  int depth_ = 0;
  bool seen_root_ = false;
  Place place_ = Place::Outside;
  std::string element_name_;
  bool seen_view_ = false;
  bool in_first_view_ = false;
  bool needs_sort_ = false;
  bool first_row_numbered_ = false;
  std::uint64_t recorded_ = 0;
  std::uint32_t next_row_ = 0;
  std::uint32_t next_column_ = 0;

  Cell cell_;
  std::string cell_type_;
  std::string cell_other_;
  bool has_value_ = false;
  std::string value_text_;
  std::string text_;
  std::optional<Formula> formula_;
  std::string inline_markup_;
  std::string inline_plain_;
  bool inline_seen_ = false;
  bool inline_rich_ = false;
  int inline_children_ = 0;
  std::string scratch_;
  std::unordered_map<std::string, std::uint32_t> interned_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> texts_met_;
  int inline_depth_ = 0;
  int phonetic_depth_ = 0;
  bool in_inline_text_ = false;
};

// Where a part splits into pieces: the head (declaration and root start
// tag), the cell data's extent and the rows that start each piece.
struct SplitPlan {
  std::string prefix;
  std::size_t body = 0;      // past the XML declaration
  std::size_t head_end = 0;
  std::size_t data_begin = 0;  // past the cell data's start tag
  std::vector<std::size_t> starts;  // row start tags that open the pieces after the first
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the tag opening at `at` (just past its '>'), quotes honoured;
// npos when it does not end.
std::size_t tag_end(std::string_view text, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The start tag `<name` at or after `from` (not a longer name), or npos.
std::size_t find_start_tag(std::string_view text, std::string_view name, std::size_t from, std::size_t until) {
  for (std::size_t at = text.find(name, from); at != std::string_view::npos && at < until;
       at = text.find(name, at + 1)) {
    const std::size_t after = at + name.size();
    if (after < text.size() && (is_space(text[after]) || text[after] == '>' || text[after] == '/')) return at;
  }
  return std::string_view::npos;
}

// A plan only for parts whose rows are plain markup: no comments, CDATA
// sections, processing instructions or document type, where "<row" can
// only be a tag (each piece checks its own text for them, see
// plain_markup()); a split anywhere but between the cell data's rows
// leaves a piece whose tags do not match, which its parse refuses.
std::optional<SplitPlan> plan_split(std::string_view text, std::size_t pieces) {
  const auto first = static_cast<unsigned char>(text.empty() ? 0 : text[0]);
  if (first == 0xFF || first == 0xFE || first == 0 || (text.size() > 1 && text[1] == '\0')) return std::nullopt;
  std::size_t body = 0;
  if (text.starts_with("<?xml")) {
    body = text.find("?>");
    if (body == std::string_view::npos) return std::nullopt;
    body += 2;
  }
  const std::size_t root = text.find('<', body);
  if (root == std::string_view::npos) return std::nullopt;
  std::size_t name_end = root + 1;
  while (name_end < text.size() && !is_space(text[name_end]) && text[name_end] != '>' && text[name_end] != '/') ++name_end;
  const std::string_view root_name = text.substr(root + 1, name_end - root - 1);
  const std::size_t colon = root_name.find(':');
  SplitPlan plan;
  plan.body = body;
  plan.prefix = colon == std::string_view::npos ? std::string() : std::string(root_name.substr(0, colon + 1));
  plan.head_end = tag_end(text, root);
  if (plan.head_end == std::string_view::npos || text[plan.head_end - 2] == '/') return std::nullopt;
  const std::size_t data = find_start_tag(text, "<" + plan.prefix + "sheetData", plan.head_end, text.size());
  if (data == std::string_view::npos) return std::nullopt;
  const std::size_t data_begin = tag_end(text, data);
  if (data_begin == std::string_view::npos || text[data_begin - 2] == '/') return std::nullopt;
  plan.data_begin = data_begin;
  const std::size_t data_end = text.rfind("</" + plan.prefix + "sheetData");
  if (data_end == std::string_view::npos || data_end < data_begin) return std::nullopt;
  const std::string row_tag = "<" + plan.prefix + "row";
  const std::size_t length = data_end - data_begin;
  for (std::size_t i = 1; i < pieces; ++i) {
    const std::size_t from = std::max(data_begin + length / pieces * i,
                                      plan.starts.empty() ? data_begin + 1 : plan.starts.back() + 1);
    const std::size_t at = find_start_tag(text, row_tag, from, data_end);
    if (at == std::string_view::npos) break;
    plan.starts.push_back(at);
  }
  if (plan.starts.empty()) return std::nullopt;
  return plan;
}

// Whether `text` (a piece of the part, cut before a row's start tag) is
// markup a split may cut: no comment, CDATA section, processing
// instruction or document type from `tags_from` on, and no character that
// reading repairs.
bool plain_markup(std::string_view text, std::size_t tags_from) {
  for (std::size_t at = text.find('<', tags_from); at != std::string_view::npos; at = text.find('<', at + 1)) {
    if (at + 1 < text.size() && (text[at + 1] == '!' || text[at + 1] == '?')) return false;
  }
  ForbiddenCharacterRepair repair;
  const std::string_view checked = repair.feed(text);
  return !repair.repaired() && checked.size() == text.size() && repair.finish().empty();
}

// One piece of a split part, parsed into a sheet of its own: the first
// piece closed after its rows, the others opened with the part's head.
struct Piece {
  Sheet sheet;
  std::unique_ptr<WorksheetParser> parser;
  Status<ReadFailure> status = Unit{};
  bool plain = true;
};

// Feeds the texts in order; the one at `rows` opens with the piece's rows,
// which the scanner reads as far as it can.
Status<ReadFailure> feed_piece(WorksheetParser& parser, std::initializer_list<std::string_view> texts,
                               std::size_t rows, const std::atomic<bool>* cancelled) {
  // Each chunk is copied into the parser's window while it is parsed, and
  // the pieces are parsed at once: small chunks keep those copies small.
  constexpr std::size_t kChunk = 64 << 10;
  std::size_t left = texts.size();
  for (const std::string_view whole : texts) {
    std::size_t at = 0;
    if (texts.size() - left == rows) {
      auto scanned = parser.scan_rows(whole, cancelled);
      if (!scanned) return make_err(std::move(scanned).error());
      at = *scanned;
    }
    --left;
    if (at == whole.size() && left > 0) continue;
    do {
      if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
        return make_err(ReadFailure{ReadFailure::Kind::Cancelled, user_message(CoreMessageKey::cancelled)});
      }
      const std::string_view chunk = whole.substr(at, kChunk);
      at += chunk.size();
      if (auto fed = parser.feed(chunk, left == 0 && at == whole.size()); !fed) return fed;
    } while (at < whole.size());
  }
  return parser.finish();
}

}  // namespace

std::optional<Status<ReadFailure>> read_worksheet_split(std::string text, Sheet& sheet, CellAllowance& allowance,
                                                        const WorkPoster& poster, std::size_t pieces,
                                                        const std::atomic<bool>* cancelled) {
  const std::string_view part = text;
  if (pieces < 2) return std::nullopt;
  const auto plan = plan_split(part, pieces);
  if (!plan) return std::nullopt;
  const std::string_view head = part.substr(0, plan->head_end);
  const std::string open_data = "<" + plan->prefix + "sheetData>";
  const std::string close = "</" + plan->prefix + "sheetData></" + plan->prefix + "worksheet>";
  std::vector<Piece> parsed(plan->starts.size() + 1);
  // Each piece may record twice its share of what the sheet may hold, so
  // the pieces of a sheet over its limit never hold much more than the
  // limit between them; a piece that runs out leaves the part to one parse,
  // which names the limit.
  const std::uint64_t budget = std::min(allowance.sheet_cells, allowance.workbook_cells_left);
  const std::uint64_t share = std::min(budget, std::max<std::uint64_t>(budget / (plan->starts.size() + 1) * 2, 4096));
  std::vector<CellAllowance> allowances(parsed.size(), CellAllowance{share, share});
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    parsed[i].sheet.name = sheet.name;
    parsed[i].sheet.part_path = sheet.part_path;
    parsed[i].parser = std::make_unique<WorksheetParser>(parsed[i].sheet, allowances[i]);
  }
  const std::function<void(std::size_t)> task = [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : plan->starts[i - 1];
    const std::size_t end = i < plan->starts.size() ? plan->starts[i] : part.size();
    Piece& piece = parsed[i];
    // The declaration is the one processing instruction a part may hold.
    piece.plain = plain_markup(part.substr(begin, end - begin), i == 0 ? plan->body : 0);
    if (!piece.plain) return;
    piece.parser->reserve_cells(end - begin);
    const std::string_view rows = part.substr(begin, end - begin);
    if (i == 0) {
      piece.status = feed_piece(*piece.parser, {rows.substr(0, plan->data_begin), rows.substr(plan->data_begin), close},
                                1, cancelled);
    } else if (end == part.size()) {
      piece.status = feed_piece(*piece.parser, {head, open_data, rows}, 2, cancelled);
    } else {
      piece.status = feed_piece(*piece.parser, {head, open_data, rows, close}, 2, cancelled);
    }
  };
  run_in_parallel(parsed.size(), task, poster);
  // The pieces hold copies of all they keep: the text goes before they are
  // joined, so the two are never resident together with the joined model.
  std::string().swap(text);
  std::uint64_t recorded = 0;
  if (std::any_of(parsed.begin(), parsed.end(), [](const Piece& piece) { return !piece.plain; })) return std::nullopt;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Piece& piece = parsed[i];
    if (!piece.status) {
      if (piece.status.error().kind == ReadFailure::Kind::Cancelled) return piece.status;
      return std::nullopt;
    }
    if (piece.parser->needs_sort()) return std::nullopt;
    if (i > 0) {
      if (piece.sheet.rows.empty() || !piece.parser->first_row_numbered()) return std::nullopt;
      const Sheet& before = parsed[i - 1].sheet;
      if (before.rows.empty() || piece.sheet.rows.front().index <= before.rows.back().index) return std::nullopt;
    }
    recorded += piece.parser->recorded();
  }
  // Elements the schema puts before the cell data but that came after it
  // are read in stream order only by one parse of the whole part.
  for (std::size_t i = 1; i < parsed.back().sheet.elements.size(); ++i) {
    const std::string& name = parsed.back().sheet.elements[i].name;
    if (name == "sheetPr" || name == "dimension" || name == "sheetViews" || name == "sheetFormatPr" ||
        name == "cols" || name == "sheetData") {
      return std::nullopt;
    }
  }
  if (recorded > allowance.sheet_cells || recorded > allowance.workbook_cells_left) return std::nullopt;
  Piece& first = parsed.front();
  std::vector<Sheet*> later;
  for (std::size_t i = 1; i < parsed.size(); ++i) later.push_back(&parsed[i].sheet);
  first.parser->append_pieces(later, poster);
  first.parser->append_tail(parsed.back().sheet);
  for (std::size_t i = 1; i < parsed.size(); ++i) parsed[i].sheet = Sheet{};
  allowance.workbook_cells_left -= recorded;
  Sheet& merged = first.sheet;
  sheet.prefix = std::move(merged.prefix);
  sheet.head = std::move(merged.head);
  sheet.elements = std::move(merged.elements);
  sheet.cells = std::move(merged.cells);
  sheet.rows = std::move(merged.rows);
  sheet.extras = std::move(merged.extras);
  sheet.formulas = std::move(merged.formulas);
  sheet.shared_formulas = std::move(merged.shared_formulas);
  sheet.texts = std::move(merged.texts);
  sheet.markup = std::move(merged.markup);
  sheet.columns = std::move(merged.columns);
  sheet.merges = std::move(merged.merges);
  sheet.view = merged.view;
  sheet.format = merged.format;
  sheet.tab_color = std::move(merged.tab_color);
  return Status<ReadFailure>(Unit{});
}

Status<ReadFailure> read_worksheet(ZipEntryReader entry, std::uint64_t declared_bytes,
                                   std::uint64_t entry_limit, Sheet& sheet,
                                   CellAllowance& allowance, const std::atomic<bool>* cancelled) {
  WorksheetParser parser(sheet, allowance);
  parser.reserve_cells(std::min(declared_bytes, entry_limit));
  ForbiddenCharacterRepair repair;
  constexpr std::size_t kChunk = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) {
      return make_err(ReadFailure{ReadFailure::Kind::Cancelled, user_message(CoreMessageKey::cancelled)});
    }
    auto got = entry.read(std::span<char>(buffer.get(), kChunk));
    if (!got) {
      return make_err(ReadFailure{ReadFailure::Kind::Unreadable,
                                  user_message_with(SpreadsheetEngineMessageKey::cannot_unpack_part, {sheet.part_path})});
    }
    if (entry.produced() > entry_limit) {
      return make_err(ReadFailure{
          ReadFailure::Kind::Limit,
          user_message_with(OoxmlMessageKey::part_over_byte_limit, {sheet.part_path, std::to_string(entry_limit)})});
    }
    const bool last = *got == 0;
    const std::string_view piece =
        last ? repair.finish() : repair.feed(std::string_view(buffer.get(), *got));
    if (auto fed = parser.feed(piece, last); !fed) return fed;
    if (last) break;
  }
  sheet.repaired = sheet.repaired || repair.repaired();
  return parser.finish();
}

Status<ReadFailure> read_worksheet_bytes(std::string_view part, Sheet& sheet,
                                         CellAllowance& allowance) {
  WorksheetParser parser(sheet, allowance);
  parser.reserve_cells(part.size());
  ForbiddenCharacterRepair repair;
  constexpr std::size_t kChunk = 1 << 16;
  for (std::size_t at = 0; at < part.size(); at += kChunk) {
    if (auto fed = parser.feed(repair.feed(part.substr(at, kChunk)), false); !fed) return fed;
  }
  if (auto fed = parser.feed(repair.finish(), true); !fed) return fed;
  sheet.repaired = sheet.repaired || repair.repaired();
  return parser.finish();
}

}  // namespace ombrix::spreadsheet_engine
