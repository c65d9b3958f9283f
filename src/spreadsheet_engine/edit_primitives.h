#pragma once
// The pieces every edit of the workbook model is built from: finding sheets,
// rows and cells, a cell's content taken out and put back, writing cells in
// one pass, and rewriting the formulas kept in worksheet elements. Shared by
// the batch editor and the rollback; private to the engine's folder.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "spreadsheet_engine/edit_log.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine::edit_detail {

constexpr std::uint32_t kRows = 1'048'576;
constexpr std::uint32_t kColumns = 16'384;
constexpr std::string_view kFilterName = "_xlnm._FilterDatabase";

EditError invalid(std::string message);

std::uint64_t key_of(std::uint32_t row, std::uint32_t column);

Sheet* sheet_by_id(Workbook& workbook, std::string_view id);

Sheet* sheet_by_name(Workbook& workbook, std::string_view name);

std::uint32_t add_markup(Sheet& sheet, const std::string& text);

CellContent capture(const Sheet& sheet, const Cell& cell);

Cell build_cell(Sheet& sheet, std::uint32_t row, std::uint32_t column, const CellContent& content);

// The row table's cell spans computed again from the sorted cells.
void reindex_rows(Sheet& sheet);

RowInfo* find_row(Sheet& sheet, std::uint32_t index);

const Cell* find_cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column);

struct CellWrite {
  std::uint64_t key = 0;
  std::optional<CellContent> content;  // none removes the cell
};

// Puts `writes` into the sheet in one pass over its cells. The earlier
// content of every position and every row entry created is told to `log`
// (none while rolling back). Of writes to one position the last wins.
void write_cells(Sheet& sheet, std::vector<CellWrite> writes, UndoLog* log,
                 const std::function<void(const Sheet&, std::uint32_t, std::uint32_t, std::optional<CellContent>)>& on_cell,
                 const std::function<void(const Sheet&, std::uint32_t)>& on_new_row);

std::optional<std::string> normalise_color(std::string_view text);

std::string local_name(std::string_view name);

// Parses a kept worksheet element, lets `change` edit it and keeps the
// edited bytes when it reports a change. False when the element is gone.
bool rewrite_element(SheetElement& element, const std::function<bool(pugi::xml_node)>& change);

// A worksheet element with every formula and reference list passed through
// the two functions (either may be empty). Elements whose areas are all
// gone are removed.
void rewrite_sheet_elements(Sheet& sheet, const std::function<std::optional<std::string>(std::string_view)>& formula,
                            const std::function<std::string(std::string_view)>& areas,
                            const std::function<std::optional<std::string>(std::string_view)>& location);

// Whether a reference of the formula names the sheet `name`.
bool mentions_sheet(std::string_view formula, std::string_view name);

}  // namespace ombrix::spreadsheet_engine::edit_detail
