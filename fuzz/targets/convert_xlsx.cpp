// The knowledge XLSX converter, its row segments and its Markdown, over a
// workbook package or over one worksheet part; cell references anywhere in
// the sheet's extent reach the sparse layout.
#include <cstddef>
#include <cstdint>

#include "convert_office.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/document_blocks.h"

namespace {
// Turns each input into an XLSX package, converts it to blocks, and derives row segments and
// Markdown from them. A bare input takes the place of the only worksheet, while the constants
// supply the workbook, its relationships and a small string table. The results are dropped; the
// run only has to finish without a fault.
constexpr std::string_view kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="xl/workbook.xml"/></Relationships>)";
// The one sheet, named S, reaches its part through rId1 in the workbook relationships.
constexpr std::string_view kWorkbook =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
// Both targets are relative to xl/ and must match the entry names used below.
constexpr std::string_view kWorkbookRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" )"
    R"(Target="sharedStrings.xml"/></Relationships>)";
// Two strings, one plain and one inside a rich text run. A cell of type "s" with value 0 means
// "first" and with 1 "second"; from 2 on, the index lies outside the table.
constexpr std::string_view kSharedStrings = R"(<sst><si><t>first</t></si><si><r><t>second</t></r></si></sst>)";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Kept as a named string because it is needed twice: for the conversion and for the sheet names,
  // which the callback below reads from the same package.
  const std::string bytes = input.starts_with("PK") ? std::string(input)
                                                    : fuzz_convert::package_of({{"_rels/.rels", kRootRels},
                                                                                {"xl/workbook.xml", kWorkbook},
                                                                                {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                                                                                {"xl/sharedStrings.xml", kSharedStrings},
                                                                                {"xl/worksheets/sheet1.xml", input}});
  auto blocks = convert::xlsx_blocks(bytes, fuzz_convert::limits());
  // A refused workbook has no blocks, so neither the segments nor the Markdown can be tried.
  if (!blocks) return 0;
  (void)xlsx_row_segments(*blocks, [&] { return workbook_sheet_names(bytes); });
  (void)convert::blocks_to_markdown(*blocks);
  return 0;
}
