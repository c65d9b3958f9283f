#pragma once
// The front end's view of each sheet of a workbook the engine opened: id and
// name, a row window of 1 to 1000 rows from a 45000-cell budget shared by
// all sheets and the sheet's own rows, 26 columns, and the presentation
// properties the engine describes.

#include <span>
#include <vector>

#include "wire_records/engine_records.h"
#include "wire_records/workbook_records.h"

namespace ombrix::spreadsheet_host {

// One view per engine sheet, in the engine's order. Column properties and a
// freeze pane that do not read are left out silently; a sheet whose record
// has no "showGridLines" gets none of the optional members. Never fails.
std::vector<SheetDescription> map_sheet_views(std::span<const EngineSheetInfo> sheets);

}  // namespace ombrix::spreadsheet_host
