// Packages into the model: the workbook part's sheets, names and calendar,
// shared strings as plain text, and every refusal with its code, bounds and
// cancellation included.

#include <gtest/gtest.h>

#include "sheets_engine/package_writer.h"
#include "sheets_engine/workbook_loader.h"
#include "zip/zip_writer.h"

namespace ombrix::sheets_engine {
namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Zips the parts in the order given. A part that cannot be added is reported as a test failure but
// does not stop the build. A failed finish gives an empty string, so the loader then gets bytes
// that are no package.
std::string package_of(const Parts& parts) {
  ZipWriter writer;
  for (const auto& [name, content] : parts) EXPECT_TRUE(writer.add_entry(name, content).ok());
  auto bytes = writer.finish();
  return bytes.ok() ? *bytes : std::string();
}

const std::string kMain = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::string sheet_part(const std::string& data) {
  return "<worksheet " + kMain + "><sheetData>" + data + "</sheetData></worksheet>";
}

// Only the sheet list varies; relationships, strings and sheet parts are fixed. A case breaks the
// package by listing other sheets or by altering the parts it gets back. The workbook part has to
// stay first, because one refusal case drops it by erasing the first entry.
Parts book(const std::string& sheets) {
  Parts parts = {
      {"xl/workbook.xml", "<workbook " + kMain + R"(><workbookPr date1904="1"/><sheets>)" + sheets +
                              R"(</sheets><definedNames><definedName name="Total" localSheetId="0">Data!$A$1:$A$3</definedName><definedName name="_xlnm._FilterDatabase" hidden="1">Data!$A$1</definedName></definedNames></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
       R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet" Target="chartsheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)"
       R"(</Relationships>)"},
      {"xl/sharedStrings.xml",
       "<sst " + kMain + R"( count="3" uniqueCount="3"><si><t>plain</t></si><si><r><rPr><b/></rPr><t>ri</t></r><r><t>ch</t></r></si><si><t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh></si></sst>)"},
      {"xl/worksheets/sheet1.xml", sheet_part(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>)")},
      {"xl/worksheets/sheet2.xml", sheet_part(R"(<row r="3"><c r="B3"><v>7</v></c></row>)")},
      {"xl/chartsheets/sheet1.xml", "<chartsheet/>"},
  };
  return parts;
}

// The ids 4, 9 and 5 differ from the positions 0, 1 and 2, so a loader that took one for the other
// would fail the checks below.
const std::string kThreeSheets =
    R"(<sheet name="Data" sheetId="4" r:id="rId1"/><sheet name="Other" sheetId="9" state="hidden" r:id="rId2"/><sheet name="Chart" sheetId="5" r:id="rId3"/>)";

TEST(WorkbookLoader, ReadsSheetsNamesCalendarAndSharedStrings) {
  auto loaded = load_workbook(package_of(book(kThreeSheets)));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Workbook& workbook = *loaded;
  // Chart sheets are parts, not sheets of cells.
  ASSERT_EQ(workbook.sheets.size(), 2u);
  EXPECT_EQ(workbook.sheets[0].id, "4");
  EXPECT_EQ(workbook.sheets[0].part_path, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(workbook.sheets[1].id, "9");
  EXPECT_EQ(workbook.sheets[1].state, "hidden");
  // The target of rId2 starts with a slash and that of rId1 does not. Both have to come out as
  // package paths with no leading slash.
  EXPECT_EQ(workbook.sheets[1].part_path, "xl/worksheets/sheet2.xml");
  EXPECT_TRUE(workbook.date1904);
  ASSERT_EQ(workbook.defined_names.size(), 2u);
  EXPECT_EQ(workbook.defined_names[0].text, "Data!$A$1:$A$3");
  EXPECT_EQ(workbook.defined_names[0].local_sheet, 0u);
  EXPECT_TRUE(workbook.defined_names[1].hidden);
  // The two runs "ri" and "ch" join into one string, and the phonetic reading stored beside the
  // third item is left out of its text.
  EXPECT_EQ(workbook.shared_strings, (std::vector<std::string>{"plain", "rich", "漢字"}));
  // Three cells in the first sheet and B3 in the second; the chart sheet adds none.
  EXPECT_EQ(workbook.cell_count, 4u);
}

TEST(WorkbookLoader, RefusesWithCodes) {
  // One refusal: the bytes to load, the limits to load them under (the defaults where the table
  // has empty braces) and the error code expected.
  struct Case {
    std::string label;
    std::string package;
    LoadLimits limits;
    std::string code;
  };
  LoadLimits small_package;
  small_package.package_bytes = 100;
  LoadLimits one_sheet;
  one_sheet.sheets = 1;
  LoadLimits two_cells;
  // The first sheet holds three cells, one more than this allows.
  two_cells.sheet_cells = 2;
  LoadLimits three_in_book;
  three_in_book.workbook_cells = 4;  // the first sheet's row and cells take all four
  LoadLimits two_strings;
  two_strings.shared_strings = 2;
  Parts no_workbook = book(kThreeSheets);
  // Takes out xl/workbook.xml, the first entry of the list, and leaves its relationships part and
  // the sheets in place.
  no_workbook.erase(no_workbook.begin());
  const std::vector<Case> cases = {
      {"not a zip", "plain text", {}, "package_unreadable"},
      {"no workbook part", package_of(no_workbook), {}, "package_unreadable"},
      {"too large", package_of(book(kThreeSheets)), small_package, "package_too_large"},
      {"too many sheets", package_of(book(kThreeSheets)), one_sheet, "limit_exceeded"},
      {"too many cells in a sheet", package_of(book(kThreeSheets)), two_cells, "limit_exceeded"},
      {"too many cells in the workbook", package_of(book(kThreeSheets)), three_in_book, "limit_exceeded"},
      {"too many shared strings", package_of(book(kThreeSheets)), two_strings, "limit_exceeded"},
      {"relationship missing", package_of(book(R"(<sheet name="X" sheetId="1" r:id="rId7"/>)")), {}, "part_malformed"},
      {"part named twice", package_of(book(R"(<sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId1"/>)")), {}, "part_malformed"},
      {"sheet part missing", package_of([] {
         Parts parts = book(kThreeSheets);
         // The relationship rId2 still names the erased part, unlike the case above where the id
         // rId7 has no relationship at all.
         std::erase_if(parts, [](const auto& p) { return p.first == "xl/worksheets/sheet2.xml"; });
         return parts;
       }()), {}, "part_malformed"},
      {"malformed sheet", package_of([] {
         Parts parts = book(kThreeSheets);
         for (auto& p : parts) {
           if (p.first == "xl/worksheets/sheet2.xml") p.second = "<worksheet><sheetData><row>";
         }
         return parts;
       }()), {}, "part_malformed"},
      {"entity declarations", package_of([] {
         Parts parts = book(kThreeSheets);
         for (auto& p : parts) {
           if (p.first == "xl/sharedStrings.xml") {
             // The string item uses an entity that the part declares itself. The load has to be
             // refused, not return the expanded text.
             p.second = R"(<!DOCTYPE sst [<!ENTITY x "xxxxxxxx">]><sst><si><t>&x;</t></si></sst>)";
           }
         }
         return parts;
       }()), {}, "part_malformed"},
  };
  for (const auto& c : cases) {
    // The label tells which row of the table failed. ASSERT_FALSE below leaves the whole test, so
    // after a package that loads by mistake the later cases do not run.
    SCOPED_TRACE(c.label);
    auto loaded = load_workbook(c.package, c.limits);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, c.code);
    EXPECT_FALSE(loaded.error().message.empty());
  }
}

// The flag is set before either call, so this covers work cancelled from the start, not half way
// through. The load without a flag in between supplies the workbook that the export needs.
TEST(WorkbookLoader, CancelledLoadsAndExportsStop) {
  const std::string package = package_of(book(kThreeSheets));
  std::atomic<bool> cancelled{true};
  auto refused = load_workbook(package, {}, &cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "cancelled");
  auto loaded = load_workbook(package);
  ASSERT_TRUE(loaded.ok());
  auto exported = export_workbook(*loaded, package, {}, &cancelled);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().code, "cancelled");
}

}  // namespace
}  // namespace ombrix::sheets_engine
