#pragma once
// The parts a package carries beside the worksheets that name sheets and
// cells: charts and their extended form, tables, pivot tables and pivot
// caches, drawings, form controls and the document properties' sheet list.
// The engine does not model them; a workbook's part edits are applied to
// them when the package is written, so a renamed sheet or moved rows leave
// no part pointing at a sheet or cells that are gone.

#include <map>
#include <string>

#include "core/result.h"
#include "spreadsheet_engine/workbook.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine {

struct CarriedPartsError {
  std::string message;
};

// Entry name -> new bytes for every carried part the workbook's part edits
// change; parts they leave as they are are not named. Parts that do not
// parse are left as they are.
Result<std::map<std::string, std::string>, CarriedPartsError> rewrite_carried_parts(const Workbook& workbook,
                                                                                   const ZipReader& archive);

}  // namespace ombrix::spreadsheet_engine
