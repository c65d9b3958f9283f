/*
 * Builds a minimal workbook in memory and returns its zip bytes, so a test can state its sheets in
 * code. A first pass over the sheets collects their content types, list entries and relationships,
 * which the fixed parts then embed; a second pass groups each sheet's cells into rows and writes
 * its worksheet part. A failed zip step is recorded as a test failure.
 */
#pragma once
// A small XLSX package written in the test: named sheets, each with the
// cells given as SpreadsheetML <c> elements (formulas with the results a
// producer stored beside them), and no shared strings part.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine::testing {

struct SmallSheet {
  // Goes into an XML attribute as it stands, so a special character must come already escaped:
  // R&amp;D.
  std::string name;
  std::string cells;  // "<c r=\"B2\"><v>1</v></c>...", rows formed from the cells' row numbers
};

// `names`: the workbook's defined names as <definedName> elements.
inline std::string small_package(const std::vector<SmallSheet>& sheets, const std::string& names = {}) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string sheet_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  std::string overrides, listed, links;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // This number ties the parts together: the second sheet has rId2 in the workbook, whose
    // relationship leads to sheet2.xml, the part the override types as a worksheet.
    const std::string n = std::to_string(i + 1);
    overrides += "<Override PartName=\"/xl/worksheets/sheet" + n + ".xml\" ContentType=\"" + sheet_type + "\"/>";
    listed += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    links += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
  }
  ZipWriter writer;
  // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns a
  // value; building goes on after a failure.
  const auto add = [&](const std::string& name, const std::string& text) { EXPECT_TRUE(writer.add_entry(name, text, {})); };
  add("[Content_Types].xml", head + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>" +
      overrides + "</Types>");
  add("_rels/.rels", head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // The schema wants definedNames after sheets.
  add("xl/workbook.xml", head + "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel + "\"><sheets>" + listed +
      "</sheets>" +
      (names.empty() ? std::string() : "<definedNames>" + names + "</definedNames>") + "</workbook>");
  add("xl/_rels/workbook.xml.rels", head + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      links + "<Relationship Id=\"rIdStyles\" Type=\"" + rel + "/styles\" Target=\"styles.xml\"/></Relationships>");
  // The single cellXfs entry is style 0, which a cell without an s attribute uses; a cell naming a
  // higher index would have no format to refer to.
  add("xl/styles.xml", head + "<styleSheet xmlns=\"" + main + "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
      "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>");
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    // Cells of one row are given together and in order; each new row
    // number opens a <row>.
    std::string data;
    std::string row;
    const std::string& cells = sheets[i].cells;
    // Each slice runs to the next <c r=", so r must be a cell's first attribute. With no cells the
    // loop is skipped and sheetData stays empty.
    for (std::size_t at = cells.find("<c r=\""); at != std::string::npos;) {
      const std::size_t next = cells.find("<c r=\"", at + 1);
      const std::string cell = cells.substr(at, next == std::string::npos ? std::string::npos : next - at);
      // Starts past the six characters of <c r=" and skips the column letters: for AB12 it stops
      // at 8, and the text up to the quote gives row 12.
      std::size_t digits = 6;
      while (digits < cell.size() && std::isalpha(static_cast<unsigned char>(cell[digits]))) ++digits;
      const std::string number = cell.substr(digits, cell.find('"', digits) - digits);
      // Compared with the previous cell's row alone: B2, C2, A3 give row 2 with two cells, then
      // row 3, while B2, A3, C2 would open row 2 twice.
      if (number != row) {
        if (!row.empty()) data += "</row>";
        data += "<row r=\"" + number + "\">";
        row = number;
      }
      data += cell;
      at = next;
    }
    // Closes the last row, which no later cell does.
    if (!row.empty()) data += "</row>";
    add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
        head + "<worksheet xmlns=\"" + main + "\"><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>"
        "<sheetFormatPr defaultRowHeight=\"15\"/><sheetData>" + data + "</sheetData></worksheet>");
  }
  auto bytes = writer.finish();
  EXPECT_TRUE(bytes);
  // An empty string tells the caller that the archive could not be finished.
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace ombrix::spreadsheet_engine::testing
