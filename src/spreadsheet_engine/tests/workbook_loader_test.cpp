// Packages into the model: the workbook part's sheets, names and calendar,
// shared strings as plain text, and every refusal with its code, bounds and
// cancellation included.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "test_support/corpus.h"
#include "test_support/inflation_bomb.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine {
namespace {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Entries go in list order and a repeated name is passed on twice, which the test for two entries
// of one name relies on. A failed add is reported but does not stop the loop, and a failed finish
// gives an empty string instead of a package.
std::string package_of(const Parts& parts) {
  ZipWriter writer;
  for (const auto& [name, content] : parts) EXPECT_TRUE(writer.add_entry(name, content).ok());
  auto bytes = writer.finish();
  return bytes.ok() ? *bytes : std::string();
}

// The r prefix has to be declared on the workbook root, because the sheet elements name their
// relationships through r:id.
const std::string kMain = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

// The argument is raw row markup, placed unescaped between the sheetData tags; rows and cells have
// to come well formed from the caller.
std::string sheet_part(const std::string& data) {
  return "<worksheet " + kMain + "><sheetData>" + data + "</sheetData></worksheet>";
}

// Builds a small workbook around the given sheet elements. The relationships stay fixed at rId1 to
// rId4, so a caller can provoke a fault just by naming another id or the same id twice. One sheet
// target is relative to xl/ and another starts with a slash, so both ways of resolving a target
// are exercised.
Parts book(const std::string& sheets) {
  // The workbook part has to stay first: the refusal test removes it by erasing the first entry.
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

// The sheetId values 4, 9 and 5 are neither positions nor in rising order, so a loader that took
// the index for the id would be noticed. The third element points at the chartsheet relationship.
const std::string kThreeSheets =
    R"(<sheet name="Data" sheetId="4" r:id="rId1"/><sheet name="Other" sheetId="9" state="hidden" r:id="rId2"/><sheet name="Chart" sheetId="5" r:id="rId3"/>)";

// Loads with the default limits and checks the model against what book() wrote, cached counts and
// resolved paths included.
TEST(WorkbookLoader, ReadsSheetsNamesCalendarAndSharedStrings) {
  auto loaded = load_workbook(package_of(book(kThreeSheets)));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  const Workbook& workbook = *loaded;
  // Chart sheets are parts, not sheets of cells.
  ASSERT_EQ(workbook.sheets.size(), 2u);
  // The id is the sheetId attribute kept as text, not the place in the list and not the
  // relationship id.
  EXPECT_EQ(workbook.sheets[0].id, "4");
  EXPECT_EQ(workbook.sheets[0].part_path, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(workbook.sheets[1].id, "9");
  EXPECT_EQ(workbook.sheets[1].state, "hidden");
  // The target was "/xl/worksheets/sheet2.xml"; a part path carries no leading slash, so it
  // compares equal to the relative form used by the first sheet.
  EXPECT_EQ(workbook.sheets[1].part_path, "xl/worksheets/sheet2.xml");
  EXPECT_TRUE(workbook.date1904);
  ASSERT_EQ(workbook.defined_names.size(), 2u);
  EXPECT_EQ(workbook.defined_names[0].text, "Data!$A$1:$A$3");
  EXPECT_EQ(workbook.defined_names[0].local_sheet, 0u);
  EXPECT_TRUE(workbook.defined_names[1].hidden);
  // The runs "ri" and "ch" join into "rich", and the phonetic guide of the third string adds
  // nothing to its text. Order matters, as cells refer to these strings by index.
  EXPECT_EQ(workbook.shared_strings, (std::vector<std::string>{"plain", "rich", "漢字"}));
  // Three cells in the first sheet and one in the second. Rows are not part of this count,
  // although the cell limits below do charge for them.
  EXPECT_EQ(workbook.cell_count, 4u);
}

// Each case has one reason to fail, so the code it gets can be traced to that reason. The limits
// are lowered one at a time from their defaults.
TEST(WorkbookLoader, RefusesWithCodes) {
  struct Case {
    std::string label;
    std::string package;
    LoadLimits limits;
    std::string code;
    // The user's text, in the product's language; empty: any.
    std::string message = {};
  };
  LoadLimits small_package;
  // The packages from book() are far longer than 100 bytes, so the size of the package alone is
  // enough to refuse it.
  small_package.package_bytes = 100;
  LoadLimits one_sheet;
  one_sheet.sheets = 1;
  LoadLimits two_cells;
  // The first sheet needs four, one row and three cells, so two are used up within its single row.
  two_cells.sheet_cells = 2;
  LoadLimits three_in_book;
  // The second sheet then needs two more, a row and a cell, and six in all do not fit in four.
  three_in_book.workbook_cells = 4;  // the first sheet's row and cells take all four
  LoadLimits two_strings;
  // The shared string part holds three items, one more than allowed.
  two_strings.shared_strings = 2;
  Parts no_workbook = book(kThreeSheets);
  // Takes out xl/workbook.xml and leaves its relationships and sheets behind, so the zip itself
  // still reads well.
  no_workbook.erase(no_workbook.begin());
  const std::vector<Case> cases = {
      {"not a zip", "plain text", {}, "package_unreadable"},
      {"no workbook part", package_of(no_workbook), {}, "package_unreadable"},
      {"too large", package_of(book(kThreeSheets)), small_package, "package_too_large"},
      {"too many sheets", package_of(book(kThreeSheets)), one_sheet, "limit_exceeded"},
      {"too many cells in a sheet", package_of(book(kThreeSheets)), two_cells, "limit_exceeded"},
      {"too many cells in the workbook", package_of(book(kThreeSheets)), three_in_book, "limit_exceeded"},
      {"too many shared strings", package_of(book(kThreeSheets)), two_strings, "limit_exceeded"},
      {"relationship missing", package_of(book(R"(<sheet name="X" sheetId="1" r:id="rId7"/>)")), {}, "part_malformed",
       "工作表 X 的关系 rId7 不存在"},
      {"relationship id empty", package_of(book(R"(<sheet name="Module" sheetId="1" r:id=""/>)")), {}, "part_malformed",
       "工作表 Module 的关系 ID 为空，找不到它的工作表部件"},
      {"part named twice", package_of(book(R"(<sheet name="A" sheetId="1" r:id="rId1"/><sheet name="B" sheetId="2" r:id="rId1"/>)")), {}, "part_malformed"},
      {"sheet part missing", package_of([] {
         // The relationship rId2 still points at the erased part, so the fault is a target without
         // an entry, not an unknown relationship.
         Parts parts = book(kThreeSheets);
         std::erase_if(parts, [](const auto& p) { return p.first == "xl/worksheets/sheet2.xml"; });
         return parts;
       }()), {}, "part_malformed"},
      {"malformed sheet", package_of([] {
         Parts parts = book(kThreeSheets);
         for (auto& p : parts) {
           // Three elements are opened and none is closed, so the parser reaches the end of the
           // part inside a row.
           if (p.first == "xl/worksheets/sheet2.xml") p.second = "<worksheet><sheetData><row>";
         }
         return parts;
       }()), {}, "part_malformed"},
      {"entity declarations", package_of([] {
         Parts parts = book(kThreeSheets);
         for (auto& p : parts) {
           if (p.first == "xl/sharedStrings.xml") {
             // The expected message names the document type declaration, so the refusal has to
             // come from the declaration itself and not from how the entity expands.
             p.second = R"(<!DOCTYPE sst [<!ENTITY x "xxxxxxxx">]><sst><si><t>&x;</t></si></sst>)";
           }
         }
         return parts;
       }()), {}, "part_malformed", "xl/sharedStrings.xml 解析失败：不接受文档类型声明"},
      // Under the part limit, but a thousand times its stored size: refused
      // on the directory, before the sheet is read whole.
      {"a sheet that inflates to a gigabyte", ombrix::test_support::inflating_xlsx(1000), {}, "package_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto loaded = load_workbook(c.package, c.limits);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, c.code);
    // Checked for each case, so a refusal without any text fails even where the table leaves the
    // wording open.
    EXPECT_FALSE(loaded.error().message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message, c.message);
    }
  }
}

// Six sheets of 1 to 6 rows (each row and its two cells count three), read
// side by side with a pool and one after another without: the same model,
// and the same first refusal in sheet order, whatever limits or faults the
// workbook meets.
TEST(WorkbookLoader, SheetsReadSideBySideGiveWhatReadingThemInOrderGives) {
  // Sheet s gets s rows, each with a number and an inline string that occur nowhere else: row 2 of
  // sheet 3 holds 302 and "s3r2". A sheet put in the wrong place therefore changes the written
  // output. broken_parts replaces whole parts by sheet number, and extra_sheets is appended after
  // the six, so its faults come last in sheet order.
  const auto workbook_of = [](const std::map<int, std::string>& broken_parts, const std::string& extra_sheets) {
    std::string sheets, rels;
    Parts parts;
    for (int s = 1; s <= 6; ++s) {
      const std::string n = std::to_string(s);
      sheets += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      rels += R"(<Relationship Id="rId)" + n +
              R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet)" + n + R"(.xml"/>)";
      std::string rows;
      for (int r = 1; r <= s; ++r) {
        const std::string row = std::to_string(r);
        rows += "<row r=\"" + row + "\"><c r=\"A" + row + "\"><v>" + std::to_string(s * 100 + r) + "</v></c><c r=\"B" + row +
                "\" t=\"inlineStr\"><is><t>s" + n + "r" + row + "</t></is></c></row>";
      }
      const auto broken = broken_parts.find(s);
      parts.push_back({"xl/worksheets/sheet" + n + ".xml", broken != broken_parts.end() ? broken->second : sheet_part(rows)});
    }
    parts.push_back({"xl/workbook.xml", "<workbook " + kMain + "><sheets>" + sheets + extra_sheets + "</sheets></workbook>"});
    parts.push_back({"xl/_rels/workbook.xml.rels",
                     R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + rels +
                         "</Relationships>"});
    return package_of(parts);
  };
  const auto limits = [](std::uint64_t sheet_cells, std::uint64_t workbook_cells) {
    LoadLimits out;
    out.sheet_cells = sheet_cells;
    out.workbook_cells = workbook_cells;
    return out;
  };
  // The expected outcome applies to the load without a pool; the pooled load is then held to that
  // result, so the table needs no error codes.
  struct Case {
    const char* label;
    std::string package;
    LoadLimits limits;
    bool loads;
  };
  const std::string malformed = "<worksheet><sheetData><row>";
  // Sheet s counts 3 * s. With 23 for the workbook, three sheets take 18 and the fourth needs 12
  // of the 5 left; 63 fits all six exactly, so a limit may be reached but not passed. A sheet
  // limit of 14 stops the fifth at 15. With 12 and 13, the third sheet needs 9 of the 4 left
  // before the fifth breaks the sheet limit. With 10, the fourth needs 12, ahead of the repeated
  // relationship.
  const std::vector<Case> cases = {
      {"every sheet", workbook_of({}, ""), {}, true},
      {"the workbook's cells run out at the fourth sheet", workbook_of({}, ""), limits(100, 3 * (1 + 2 + 3) + 5), false},
      {"cells left for exactly the six", workbook_of({}, ""), limits(100, 3 * 21), true},
      {"the fifth sheet over the sheet limit", workbook_of({}, ""), limits(14, 1000), false},
      {"a sheet limit and a workbook limit at once", workbook_of({}, ""), limits(12, 3 * (1 + 2) + 4), false},
      {"the second sheet malformed, the fifth too", workbook_of({{2, malformed}, {5, malformed}}, ""), {}, false},
      {"a relationship missing after the sheets", workbook_of({}, R"(<sheet name="X" sheetId="9" r:id="rId40"/>)"), {}, false},
      {"a malformed sheet before a missing relationship", workbook_of({{6, malformed}}, R"(<sheet name="X" sheetId="9" r:id="rId40"/>)"), {}, false},
      {"a sheet named twice after one over its limit", workbook_of({}, R"(<sheet name="T" sheetId="10" r:id="rId2"/>)"), limits(10, 1000), false},
  };
  // Three workers for six sheets, so sheets have to share workers. The pool is declared outside
  // the loop and serves all the cases.
  WorkerPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto alone = load_workbook(c.package, c.limits);
    // The null pointer means no cancellation flag; the poster is the one difference from the call
    // above.
    auto spread = load_workbook(c.package, c.limits, nullptr, pool.poster());
    ASSERT_EQ(alone.ok(), c.loads) << (alone.ok() ? "" : alone.error().message);
    ASSERT_EQ(spread.ok(), alone.ok());
    if (!alone.ok()) {
      // Code and message together show which fault was reported. With sheets 2 and 5 both
      // malformed, a reader that returned whichever failed first in time could name the wrong one.
      EXPECT_EQ(spread.error().code, alone.error().code);
      EXPECT_EQ(spread.error().message, alone.error().message);
      continue;
    }
    ASSERT_EQ(spread->sheets.size(), 6u);
    ASSERT_EQ(alone->sheets.size(), 6u);
    EXPECT_EQ(spread->cell_count, alone->cell_count);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(spread->sheets[i].name, alone->sheets[i].name);
      // Comparing the written parts covers cells, texts and rows in one step, without depending on
      // how each model numbers its entries.
      EXPECT_EQ(write_worksheet(spread->sheets[i]), write_worksheet(alone->sheets[i]));
      // Sheet i has i + 1 rows of two cells, so the last one has 12. This guards against both
      // loads agreeing on a wrong result.
      EXPECT_EQ(spread->sheets[i].cells.size(), 2 * (i + 1));
    }
  }
}

// Gives an empty string when the file cannot be opened, since nothing is then copied from the
// stream; callers take that as an absent corpus. Binary mode keeps the zip bytes unchanged.
std::string corpus_file(const std::string& name) {
  std::ifstream in(test_support::corpus_root() / "poi" / "spreadsheet" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Real packages whose entries cannot be read as their producer wrote them
// are refused by the engine and by the package inspection alike, saying
// why; the same shape made here shows it without the corpus.
TEST(WorkbookLoader, PackagesReadersWouldReadDifferentlyAreRefusedWithTheReason) {
  Parts twice = book(kThreeSheets);
  // The second entry holds another value in A1, so reading the first or the last of the two would
  // give different workbooks.
  twice.emplace_back("xl/worksheets/sheet1.xml", sheet_part(R"(<row r="1"><c r="A1"><v>9</v></c></row>)"));
  struct Case {
    std::string label;
    std::string package;
    std::string message;
  };
  const std::string misplaced_directory =
      "不是有效的 XLSX 包：ZIP 目录不在包中记录的位置（文件被截断、拼接或已损坏），条目无法按原样读取";
  const Case cases[] = {
      {"made with a sheet part twice", package_of(twice),
       "XLSX 包含两个同名条目 xl/worksheets/sheet1.xml，无法确定应读取哪一个"},
      {"duplicate-filename.xlsx", corpus_file("duplicate-filename.xlsx"),
       "XLSX 包含两个同名条目 xl/worksheets/sheet1.xml，无法确定应读取哪一个"},
      {"clusterfuzz-testcase-minimized-POIFuzzer-5040805309710336.xlsx",
       corpus_file("clusterfuzz-testcase-minimized-POIFuzzer-5040805309710336.xlsx"), misplaced_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The skip leaves the whole test, not just this case. The package made above is never empty
    // when zipping works and stands first, so it is checked before a missing corpus ends the loop.
    if (c.package.empty()) GTEST_SKIP() << "corpus absent";
    auto loaded = load_workbook(c.package);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, "package_unreadable");
    EXPECT_EQ(loaded.error().message, c.message);
    auto inspected = ooxml::inspect_xlsx_package(c.package);
    ASSERT_FALSE(inspected.ok());
    // The inspection returns its reason as bare text without a code, so the message is what both
    // sides have in common.
    EXPECT_EQ(inspected.error(), c.message);
  }
}

// Cell formats that name a font, fill, border or cell style past the end of
// its list (no_drawing_patriarch.xlsx names cell styles 1 to 16 of one) are
// written naming the first, so the export passes the style check the
// stored versions must pass; every other attribute stays.
TEST(WorkbookLoader, FormatsNamingMissingEntriesAreWrittenNamingTheFirst) {
  // Two of the three cell formats point past their lists. The second names cell style 4 of one,
  // and the third names font 7 of two, fill 5 of two and border 3 of one.
  Parts parts = book(kThreeSheets);
  parts.emplace_back("xl/styles.xml",
                     "<styleSheet " + kMain + R"(><fonts count="2"><font><sz val="11"/></font><font><b/></font></fonts>)"
                     R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
                     R"(<borders count="1"><border/></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
                     R"(<cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
                     R"(<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="4" applyFont="1"/>)"
                     R"(<xf numFmtId="0" fontId="7" fillId="5" borderId="3" xfId="0"/></cellXfs></styleSheet>)");
  for (auto& [name, content] : parts) {
    if (name != "xl/_rels/workbook.xml.rels") continue;
    // The workbook finds its style part through a relationship, so one is added before the closing
    // tag; book() has none for styles.
    content.insert(content.find("</Relationships>"),
                   R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)");
  }
  const std::string made = package_of(parts);
  const std::string real = corpus_file("no_drawing_patriarch.xlsx");
  for (const std::string* package : {&made, &real}) {
    // Unlike the test above, an absent corpus file just drops out here and the made package still
    // counts.
    if (package->empty()) continue;
    auto source = ooxml::inspect_xlsx_package(*package);
    ASSERT_TRUE(source.ok()) << source.error();
    // The source has to fail the style check first, otherwise passing it after the export would
    // prove nothing.
    ASSERT_FALSE(ooxml::validate_style_pool(*source).empty());
    auto loaded = load_workbook(*package);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    auto written = export_workbook(*loaded, *package);
    ASSERT_TRUE(written.ok()) << written.error().message;
    auto exported = ooxml::inspect_xlsx_package(written->bytes);
    ASSERT_TRUE(exported.ok()) << exported.error();
    EXPECT_TRUE(ooxml::validate_style_pool(*exported).empty());
    // Cells refer to formats by index, so the export may neither drop a bad format nor add one.
    ASSERT_EQ(exported->styles.cell_xfs.size(), source->styles.cell_xfs.size());
    for (std::size_t i = 0; i < source->styles.cell_xfs.size(); ++i) {
      // Starts from the source format and resets just the indexes out of range. The second format
      // keeps font 1 and applyFont while its cell style goes from 4 to 0; the third ends with
      // font, fill and border all 0.
      ooxml::CellXf expected = source->styles.cell_xfs[i];
      const auto& pool = source->styles;
      if (expected.font_id >= pool.fonts.size()) expected.font_id = 0;
      if (expected.fill_id >= pool.fills.size()) expected.fill_id = 0;
      if (expected.border_id >= pool.borders.size()) expected.border_id = 0;
      // A format without a cell style stays without one: the value is tested for presence before
      // it is compared.
      if (expected.xf_id && *expected.xf_id >= pool.cell_style_xfs_count) expected.xf_id = 0;
      EXPECT_EQ(exported->styles.cell_xfs[i], expected) << "cell format " << i;
    }
  }
}

TEST(WorkbookLoader, CancelledLoadsAndExportsStop) {
  const std::string package = package_of(book(kThreeSheets));
  // The flag is set before either call starts, so the outcome does not depend on timing.
  std::atomic<bool> cancelled{true};
  auto refused = load_workbook(package, {}, &cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "cancelled");
  // The export needs a model, so this load runs without the flag.
  auto loaded = load_workbook(package);
  ASSERT_TRUE(loaded.ok());
  auto exported = export_workbook(*loaded, package, {}, &cancelled);
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().code, "cancelled");
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
