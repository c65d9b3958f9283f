// The engine's worksheet reader two ways: the input is the cell data of a
// worksheet (its rows), read by one parse of the part and in pieces side
// by side, where plain rows skip the XML parser. The pieces must give the
// model the one parse gives, or decline; a part the one parse refuses
// they must decline. A difference aborts. Limits are the product's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/worksheet_io.h"

namespace {
constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x14ac="urn:x14ac">)"
    R"(<dimension ref="A1:C9"/><sheetData>)";
constexpr std::string_view kTail =
    R"(</sheetData><mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells></worksheet>)";
// Rows on both sides of the input, so that every piece boundary the plan
// may choose has rows of the plain form before and after it.
constexpr std::string_view kPlainRow =
    R"(<row r="1048570"><c r="A1048570" s="1"><v>1.5</v></c><c r="B1048570" t="str"><f>A1&amp;"x"</f><v>1x</v></c></row>)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::spreadsheet_engine;
  static WorkerPool pool(3);
  const std::string_view rows(reinterpret_cast<const char*>(data), size);
  const std::string part = std::string(kHead) + std::string(rows) + std::string(kPlainRow) + std::string(kTail);
  Sheet whole;
  CellAllowance alone;
  const bool accepted = read_worksheet_bytes(part, whole, alone).ok();
  for (const std::size_t pieces : {2, 3}) {
    Sheet split;
    CellAllowance allowance;
    const auto read = read_worksheet_split(part, split, allowance, pool.poster(), pieces, nullptr);
    if (!read) continue;
    if (!accepted || !read->ok()) std::abort();
    if (allowance.workbook_cells_left != alone.workbook_cells_left || split.cells.size() != whole.cells.size() ||
        split.rows.size() != whole.rows.size() || write_worksheet(split) != write_worksheet(whole)) {
      std::abort();
    }
  }
  return 0;
}
