#pragma once
// The engine's picture of one workbook package: a sparse cell model per
// sheet (values, shared-string references, formulas, style indices, rows,
// column runs, merges, views) beside the package bytes themselves, from
// which every part the model does not describe is carried over unchanged.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ooxml/style_pool.h"
#include "spreadsheet_engine/formula_references.h"

namespace ombrix::spreadsheet_engine {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

enum class CellKind : std::uint8_t {
  Blank,         // no value (a styled cell, or a formula without a cached value)
  Number,
  SharedString,  // index into the workbook's shared strings
  Boolean,
  Error,         // "#DIV/0!" and the like, in the sheet's texts
  FormulaText,   // t="str": a formula's cached text result
  InlineString,  // t="inlineStr": plain text in the texts, markup in the extras
  Date,          // t="d": ISO 8601 text
};

// What the engine knows of a formula cell's result beyond its value. All
// are set and cleared by recalculation only, and mean nothing on a cell
// that is neither a formula nor an element of an array formula's area.
enum CellFlag : std::uint8_t {
  // The engine could not compute the formula. The stored result stays
  // only while nothing the formula reads has changed since it was stored;
  // a formula reading such a cell is not computed either.
  kResultUntrusted = 1,
  // There is no result to show: none stored and none computed, or what
  // the formula reads changed since the stored one. The cell reads as "not
  // computed" (or as a cycle) and is exported without a result.
  kResultUnavailable = 2,
  // On a circular reference, or reading one: the cell reads as a cycle;
  // what was stored is exported while nothing the formula reads changed.
  kResultCycle = 4,
  // A cell of a multi-cell array formula's area other than the one that
  // stores the formula ("{=A1:A3*2}" over C1:C3: C2 and C3). The file
  // keeps such cells as plain values, but each holds an element of the
  // formula's result and the flags above apply to it as to the formula.
  kArrayElement = 8,
};
// The flags that say what a cell's result is worth.
inline constexpr std::uint8_t kResultFlags = kResultUntrusted | kResultUnavailable | kResultCycle;

// 24 bytes: million-cell sheets must stay well under 100 bytes a cell.
struct Cell {
  std::uint32_t row = 0;     // zero-based
  std::uint16_t column = 0;  // zero-based
  CellKind kind = CellKind::Blank;
  std::uint8_t flags = 0;    // CellFlag bits
  std::uint32_t style = 0;   // cellXfs index as stored
  std::uint32_t extra = kNone;  // index into Sheet::extras
  union {
    double number;        // Number; Boolean as 0 or 1
    std::uint32_t index;  // SharedString index, or Sheet::texts index
  } value{0.0};
};
static_assert(sizeof(Cell) == 24);

// What few cells carry: a formula, attributes the model does not name,
// a rich inline string's markup.
struct CellExtra {
  std::uint32_t formula = kNone;        // index into Sheet::formulas
  std::uint32_t attributes = kNone;     // Sheet::markup; written back as given (` cm="1"`)
  std::uint32_t inline_markup = kNone;  // Sheet::markup; the <is> element of rich text as read
  // Sheet::markup; a formula result's <v> text as stored where the model's
  // own spelling of the value would differ ("1.1000000000000001", "1E-3"),
  // so a result the engine keeps is written back byte for byte. Dropped
  // when the result changes.
  std::uint32_t value_text = kNone;
};

enum class FormulaType : std::uint8_t { Normal, Shared, Array, DataTable };

struct Formula {
  std::string text;                    // as stored; empty for a shared formula's followers
  std::uint32_t attributes = kNone;    // Sheet::markup; the <f> tag's attributes as given
  std::uint32_t shared_index = kNone;  // si
  FormulaType type = FormulaType::Normal;
  bool operator==(const Formula&) const = default;
};

// A sheet's formulas. Sessions of one file hold one copy of what they
// read alike: a table may stand on a list that other tables share, which
// none of them changes; the first change a table makes is made to a copy
// of its own. Read access never copies. A shared list is immutable, so
// tables on different threads may share it; one table is used as its
// sheet is (by the sheet's owner).
// The table also knows which of its formulas are array formulas, so that
// the edits that must respect array areas read those few, not a sheet of
// formulas: the list is kept by push_back() and resize() and by the
// setters that cannot change a type; a change through edit() may change
// any type, so the table forgets the list until recount_arrays().
class FormulaTable {
 public:
  using List = std::vector<Formula>;
  FormulaTable() = default;

  std::size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Formula& operator[](std::size_t index) const { return list()[index]; }
  const Formula& back() const { return list().back(); }
  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }

  // The list to change, made the table's own first where it is shared.
  List& edit() {
    arrays_known_ = false;
    return own();
  }
  void push_back(Formula formula) {
    List& list = own();
    if (arrays_known_ && formula.type == FormulaType::Array) arrays_.push_back(static_cast<std::uint32_t>(list.size()));
    list.push_back(std::move(formula));
  }
  // Formulas added are Normal ones.
  void resize(std::size_t count) {
    own().resize(count);
    while (!arrays_.empty() && arrays_.back() >= count) arrays_.pop_back();
  }
  void set_text(std::size_t index, std::string text) { own()[index].text = std::move(text); }
  void set_attributes(std::size_t index, std::uint32_t attributes) { own()[index].attributes = attributes; }

  // The indices of the array formulas, ascending, when the table knows
  // them; nothing after a change through edit() until recount_arrays().
  const std::vector<std::uint32_t>* array_formulas() const { return arrays_known_ ? &arrays_ : nullptr; }
  void recount_arrays() {
    arrays_.clear();
    const List& all = list();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].type == FormulaType::Array) arrays_.push_back(static_cast<std::uint32_t>(i));
    }
    arrays_known_ = true;
  }

  // The table's list as one other tables may stand on; the table stands on
  // it from now on.
  std::shared_ptr<const List> share() {
    if (!shared_) {
      shared_ = std::make_shared<List>(std::move(own_));
      List().swap(own_);
    }
    return shared_;
  }
  // Stands on `list` in place of the table's own, when the two are equal;
  // false, with the table unchanged, otherwise.
  bool adopt(const std::shared_ptr<const List>& list) {
    if (list == nullptr) return false;
    if (list == shared_) return true;
    if (!(*list == this->list())) return false;
    shared_ = list;
    List().swap(own_);
    return true;
  }
  const std::shared_ptr<const List>& shared_list() const { return shared_; }
  // Makes the shared list the table's own again without a copy.
  // REQUIRES: nothing else holds the list or can get hold of it.
  void take_back() {
    if (!shared_) return;
    own_ = std::move(*std::const_pointer_cast<List>(shared_));
    shared_.reset();
  }

 private:
  const List& list() const { return shared_ ? *shared_ : own_; }
  List& own() {
    if (shared_) {
      own_ = *shared_;
      shared_.reset();
    }
    return own_;
  }
  List own_;
  std::shared_ptr<const List> shared_;
  std::vector<std::uint32_t> arrays_;  // indices of the Array formulas, while arrays_known_
  bool arrays_known_ = true;
};

// The cell that holds a shared formula's text.
struct SharedFormulaOrigin {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::uint32_t formula = 0;  // index into Sheet::formulas
};

struct RowInfo {
  std::uint32_t index = 0;  // zero-based
  std::uint32_t style = 0;
  double height = std::numeric_limits<double>::quiet_NaN();  // NaN: none
  bool custom_height = false;
  bool hidden = false;
  bool custom_format = false;
  bool collapsed = false;
  std::uint8_t outline_level = 0;
  std::uint32_t attributes = kNone;  // Sheet::markup; spans, dyDescent and the like
  std::uint32_t first_cell = 0;  // cells of the row: [first_cell, first_cell + cell_count)
  std::uint32_t cell_count = 0;
  bool has_height() const { return !std::isnan(height); }
};

struct ColumnRun {
  std::uint32_t min = 1;  // one-based, as stored
  std::uint32_t max = 1;
  std::optional<double> width;
  std::optional<std::uint32_t> style;
  bool hidden = false;
  bool custom_width = false;
  bool best_fit = false;
  bool collapsed = false;
  std::uint8_t outline_level = 0;
  std::string other_attributes;
};

struct MergedRange {
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;
};

struct SheetView {
  bool show_grid_lines = true;
  bool show_formulas = false;
  bool show_row_col_headers = true;
  bool right_to_left = false;
  std::optional<std::uint32_t> frozen_columns;  // set only for a frozen pane
  std::optional<std::uint32_t> frozen_rows;
};

struct SheetFormat {
  std::optional<double> default_row_height;
  std::optional<double> default_column_width;
  std::optional<double> base_column_width;
  bool custom_height = false;
};

// A table's name and columns as its part defines them. Names compare
// without regard to ASCII case.
struct TableLayout {
  std::string name;                  // the display name formulas use
  std::vector<std::string> columns;  // header texts, left to right
  std::uint32_t header_rows = 1;     // 0 or 1
  std::uint32_t totals_rows = 0;     // 0 or 1
};

// A top-level element of the worksheet part as it stood in the source.
struct SheetElement {
  std::string name;  // local name
  std::string raw;   // exact bytes; empty for sheetData, which the model holds
};

// Many short texts in one buffer: a cell's text costs its bytes and eight
// more, not a string object each.
class TextPool {
 public:
  std::uint32_t add(std::string_view text) {
    spans_.push_back({static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())});
    bytes_.append(text);
    return static_cast<std::uint32_t>(spans_.size() - 1);
  }
  std::string_view operator[](std::uint32_t index) const {
    const Span& span = spans_[index];
    return std::string_view(bytes_).substr(span.offset, span.length);
  }
  std::size_t size() const { return spans_.size(); }

 private:
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
};

struct Sheet {
  std::string id;  // the engine's sheet id: the workbook's sheetId as text
  std::string name;
  std::string relationship;  // the workbook part's relationship id for the sheet
  std::string state;  // "visible", "hidden" or "veryHidden"
  std::string part_path;
  std::string prefix;  // namespace prefix of the part's elements ("" or "x:")
  std::string head;    // the XML declaration and the worksheet start tag, exact
  std::vector<SheetElement> elements;
  std::vector<Cell> cells;  // sorted by row, then column
  std::vector<RowInfo> rows;  // rows with cells or attributes, ascending
  std::vector<CellExtra> extras;
  FormulaTable formulas;
  std::unordered_map<std::uint32_t, SharedFormulaOrigin> shared_formulas;  // by si
  TextPool texts;  // error, formula-result, inline and date texts of cells
  // Attribute texts and rich markup kept as read; a text that repeats (the
  // same row attributes on every row) is stored once.
  std::vector<std::string> markup;
  std::vector<ColumnRun> columns;
  std::vector<MergedRange> merges;
  // Areas of the tables the sheet's relationships name (their parts are
  // carried over unchanged, so edits must not move them).
  std::vector<MergedRange> tables;
  // What formulas name in those tables ("Sales[Amount]", "[@Qty]"), one
  // entry per area above and in the same order; the areas alone move with
  // edits, and columns are never inserted or deleted inside a table.
  std::vector<TableLayout> table_layouts;
  // Areas of the sheet that pivot caches read their records from. A cache
  // names its fields by column position, so columns must not be inserted
  // or deleted inside one.
  std::vector<MergedRange> pivot_sources;
  SheetView view;
  SheetFormat format;
  std::optional<std::string> tab_color;
  // Set once the model differs from the part it was read from; clean sheets
  // are exported as their original bytes.
  bool modified = false;
  // Set when the part held raw characters XML forbids, read as their
  // escapes: it is always written from the model, so no export carries
  // the fault on. Undo leaves it set.
  bool repaired = false;
};

inline std::string_view markup_of(const Sheet& sheet, std::uint32_t index) {
  return index == kNone ? std::string_view() : std::string_view(sheet.markup[index]);
}

struct DefinedName {
  std::string name;
  std::string text;
  std::optional<std::uint32_t> local_sheet;
  bool hidden = false;
  bool operator==(const DefinedName&) const = default;
};

// A worksheet as the workbook part listed it when the package was read.
struct LoadedSheet {
  std::string id;
  std::string name;
  std::string state;
  std::string part_path;
  bool operator==(const LoadedSheet&) const = default;
};

// Styles appended by edits: each new font, border and cell format is
// written as a copy of the entry it was derived from with the edited
// members changed, so what the pool does not model (underline, indent,
// protection) carries over. Fills are written whole.
struct AppendedStyles {
  std::size_t loaded_fonts = 0;
  std::size_t loaded_fills = 0;
  std::size_t loaded_borders = 0;
  std::size_t loaded_cell_xfs = 0;
  std::vector<std::uint32_t> font_bases;
  std::vector<std::uint32_t> border_bases;
  std::vector<std::uint32_t> cell_xf_bases;
  bool operator==(const AppendedStyles&) const = default;
};

// An edit that changes what the parts carried over from the package
// (charts, tables, pivot tables and caches, drawings, form controls, the
// document properties) name: a sheet renamed or removed, rows or columns
// of a sheet inserted or deleted. The parts are rewritten from these, in
// order, when the package is written.
struct PartEdit {
  enum class Kind : std::uint8_t { RenameSheet, RemoveSheet, Shift };
  Kind kind = Kind::Shift;
  std::string sheet;        // the sheet's name when the edit was made
  std::string new_name;     // RenameSheet
  std::vector<std::string> sheet_order;  // RemoveSheet: the sheets' names before it
  std::string sheet_part;   // Shift: the worksheet part of the shifted sheet
  GridShift shift;          // Shift
};

struct DependencyGraph;  // the recalculation's own

// What recalculation keeps of a workbook between calculations: which
// formula reads what, while the formulas and the layout stay as they were.
// A copy of the workbook starts without it.
struct CalculationMemo {
  CalculationMemo() = default;
  CalculationMemo(const CalculationMemo&) {}
  CalculationMemo& operator=(const CalculationMemo&) {
    graph.reset();
    shared_graph.reset();
    return *this;
  }
  CalculationMemo(CalculationMemo&&) noexcept = default;
  CalculationMemo& operator=(CalculationMemo&&) noexcept = default;
  ~CalculationMemo() = default;
  std::shared_ptr<DependencyGraph> graph;
  // In place of `graph`, never both: the graph as other workbooks loaded
  // from the same bytes hold it too. Nobody changes it; the first
  // calculation takes a copy of its own. Dropped with `graph`.
  std::shared_ptr<const DependencyGraph> shared_graph;
  void drop_graph() {
    graph.reset();
    shared_graph.reset();
  }
  // Graphs built over every formula of this workbook (not brought up to
  // date in place): what an edit cost beyond what it reached.
  std::uint64_t graphs_built = 0;
};

struct Workbook {
  std::string package;  // the source package bytes
  std::string package_sha256;
  std::vector<Sheet> sheets;
  std::vector<std::string> shared_strings;  // plain text; the part keeps markup
  std::vector<DefinedName> defined_names;
  ooxml::StylePool styles;
  std::vector<std::string> theme_colors;
  std::string styles_part = "xl/styles.xml";
  bool date1904 = false;
  std::uint64_t cell_count = 0;
  // What edits compare with to know which package parts changed; a part
  // whose model is back to what was read is copied unchanged.
  std::vector<LoadedSheet> loaded_sheets;
  std::vector<DefinedName> loaded_defined_names;
  std::size_t loaded_shared_strings = 0;
  // The shared strings part held raw characters XML forbids; exports write
  // it repaired.
  bool shared_strings_repaired = false;
  AppendedStyles appended_styles;
  bool full_calc_on_load = false;  // set once formulas were written without results
  std::vector<PartEdit> part_edits;
  // The styles part as written when the package has none or one without
  // fonts, fills, borders or cell formats: the lists it lacks filled with
  // the defaults office programs write, so the package stays valid.
  std::optional<std::string> completed_styles;
  // Dropped by anything that may change what a formula reads other than
  // the edits recalculation is told of (an undo, a rollback).
  CalculationMemo calculation;
};

}  // namespace ombrix::spreadsheet_engine
