#pragma once
// The views the engine answers with: a sheet's description, the cells of a
// window with their values, displayed texts, formulas and styles, and the
// style scan that the export proof compares with a written package. Styles
// are described by the same effective-style derivation the proof applies to
// the package, so a faithful export agrees with the scan.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

// What style descriptions need besides the workbook.
struct StyleContext {
  ooxml::XlsxPackageInspection package;  // style pool and theme; no sheets
  std::string short_date = "yyyy/m/d";   // shown for built-in format 14
};

StyleContext make_style_context(const Workbook& workbook, std::string short_date);

// The version of the style description written by this engine.
inline constexpr std::uint32_t kStyleSchema = 2;

// One sheet's description as an object.
void write_sheet_info(JsonWriter& out, const Workbook& workbook, std::size_t index);

struct CellWindow {
  std::uint32_t start_row = 0;
  std::uint32_t end_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_column = 0;
};

// Takes an answer piece by piece; the pieces joined are the answer.
using TextSink = std::function<void(std::string_view)>;

// The cells stored inside `window`, with them the style of the default cell
// format, given to `sink` in pieces of some tens of kilobytes; false, with
// nothing given, when more than `max_cells` would be answered or the answer
// would pass `max_bytes` (measuring stops there, so a window over a large
// sheet costs no more than the bound).
bool write_read_result(const Workbook& workbook, const StyleContext& styles, const Sheet& sheet,
                       const CellWindow& window, std::uint64_t revision, std::uint64_t max_cells,
                       std::uint64_t max_bytes, const TextSink& sink);

// The same answer as one text, or nothing.
std::optional<std::string> write_read_result(const Workbook& workbook, const StyleContext& styles,
                                             const Sheet& sheet, const CellWindow& window,
                                             std::uint64_t revision, std::uint64_t max_cells,
                                             std::uint64_t max_bytes = std::uint64_t{64} << 20);

struct RowSpan {
  std::uint32_t first = 0;  // zero-based, inclusive
  std::uint32_t last = 0;
};

// Every stored cell with its style position, the distinct styles, merges,
// row entries, column width runs and the frozen pane. With `rows`, only the
// cells and row entries of those rows (merges, columns and the pane whole),
// read through the sheet's row index, so the answer costs those rows alone;
// spans that overlap name each row once.
std::string write_style_scan(const StyleContext& styles, const Sheet& sheet,
                             std::uint64_t revision, const std::vector<RowSpan>* rows = nullptr);

// The format code a cell format shows numbers with ("General" when none).
std::string display_format_code(const StyleContext& styles, std::uint32_t xf_index);

// The text a cell shows.
std::string displayed_text(const Workbook& workbook, const StyleContext& styles, const Sheet& sheet,
                           const Cell& cell);

// The formula of a cell as it reads ("=" and the text), shared formulas
// resolved from their first cell; nothing for a cell without one.
std::optional<std::string> cell_formula(const Sheet& sheet, const Cell& cell);

}  // namespace ombrix::spreadsheet_engine
