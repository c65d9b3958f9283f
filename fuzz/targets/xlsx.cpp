// The workbook package inspection. A ZIP input is inspected as it is; any
// other input becomes the one worksheet of a small fixed package, so the
// fuzzer reaches the worksheet reader without forging compressed entries.
// The limits are the product's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ooxml/workbook_package.h"
#include "zip/zip_writer.h"

namespace {
constexpr std::string_view kWorkbook =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view kWorkbookRels =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" )"
    R"(Target="worksheets/sheet1.xml"/></Relationships>)";
constexpr std::string_view kStyles =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font/></fonts><fills count="1"><fill/></fills>)"
    R"(<borders count="1"><border/></borders><cellStyleXfs count="1"><xf/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf xfId="0"/></cellXfs></styleSheet>)";

std::string package_around(std::string_view worksheet) {
  ombrix::ZipWriter writer;
  ombrix::ZipEntrySettings stored;
  stored.method = ombrix::kZipMethodStored;
  (void)writer.add_entry("xl/workbook.xml", kWorkbook, stored);
  (void)writer.add_entry("xl/_rels/workbook.xml.rels", kWorkbookRels, stored);
  (void)writer.add_entry("xl/styles.xml", kStyles, stored);
  (void)writer.add_entry("xl/worksheets/sheet1.xml", worksheet, stored);
  auto archive = writer.finish();
  return archive ? std::move(*archive) : std::string();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string wrapped = input.starts_with("PK") ? std::string(input) : package_around(input);
  auto inspection = ombrix::ooxml::inspect_xlsx_package(wrapped);
  if (inspection) (void)ombrix::ooxml::validate_style_pool(*inspection);
  return 0;
}
