/*
 * Builds small .xlsx packages in memory, damages or enlarges them in one respect at a time, and
 * checks what inspect_xlsx_package returns or the exact reason it gives for refusing.
 * PackageBuilder starts from a valid package with one sheet, so a test replaces or removes only
 * the parts it is about. Positions are written as in the file, counted from one, and expected
 * counted from zero. The tests on limits go up to the bound and one past it, since a limit itself
 * is still allowed. At the end, validate_style_pool is checked on an inspection filled in by hand,
 * apart from any package.
 */
#include "ooxml/workbook_package.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <map>

#include "ooxml/tests/package_builder.h"
#include "test_support/inflation_bomb.h"

namespace ombrix::ooxml {
namespace {

using testing::PackageBuilder;
using testing::worksheet;

// A refusal is recorded as a failure and an empty inspection returned, so callers that index into
// it assert the number of sheets first or rely on the package being valid.
XlsxPackageInspection inspect_ok(const PackageBuilder& builder) {
  auto inspected = inspect_xlsx_package(builder.build());
  EXPECT_TRUE(inspected.ok()) << inspected.error();
  return inspected.ok() ? std::move(inspected).value() : XlsxPackageInspection{};
}

// Unexpected success is a failure in itself and gives an empty text, so the caller's comparison
// with a message fails too.
std::string inspect_error(const std::string& package, const InspectionLimits& limits = {}) {
  auto inspected = inspect_xlsx_package(package, limits);
  EXPECT_FALSE(inspected.ok());
  return inspected.ok() ? std::string() : inspected.error();
}

TEST(PackageInspection, WorksheetRowsCellsColumnsMergesAndPanes) {
  PackageBuilder builder;
  builder.set("xl/worksheets/sheet1.xml",
              worksheet(R"(<sheetViews><sheetView><pane xSplit="2" state="frozen"/>)"
                        R"(<pane xSplit="5" ySplit="5" state="split"/></sheetView>)"
                        R"(<sheetView><pane ySplit="3" state="frozen"/><pane xSplit="9"/></sheetView></sheetViews>)"
                        R"(<cols><col min="0" max="3" width="abc"/><col min="2" max="4" width="12.5" customWidth="1"/></cols>)"
                        R"(<sheetData><row r="5" ht="20" hidden="1"><c r="B5" s="1"><v>1</v></c></row>)"
                        R"(<row customHeight="true"><c s="x"/><c/><c r="D6"/><c s="+2"/><c r="$F$6"/></row>)"
                        R"(<row customHeight="0"/><row r="0"><c/></row></sheetData>)"
                        R"(<mergeCells><mergeCell ref="A1:B2"/><mergeCell/><mergeCell ref="c3:$D$4"/></mergeCells>)"));
  const auto inspection = inspect_ok(builder);
  ASSERT_EQ(inspection.sheets.size(), 1u);
  const InspectedSheet& sheet = inspection.sheets[0];
  EXPECT_EQ(sheet.name, "Sheet1");
  EXPECT_EQ(sheet.part_path, "xl/worksheets/sheet1.xml");
  // Traced: the first row is 5, so index 4. The second has no number and follows as 5; its cells
  // without a reference take columns 0 and 1, D6 jumps to 3, the next follows at 4, and $F$6 is 5.
  // A style of "x" reads as 0 and "+2" as 2. The row numbered 0 is held at index 0 instead of
  // wrapping below it.
  EXPECT_EQ(sheet.cells, (std::vector<InspectedCell>{
                             {4, 1, 1}, {5, 0, 0}, {5, 1, 0}, {5, 3, 0}, {5, 4, 2}, {5, 5, 0},
                             {0, 0, 0}}));
  // A row is recorded only if it has something to say, such as a height, a custom height or being
  // hidden. The row with customHeight="0" therefore does not appear.
  EXPECT_EQ(sheet.rows, (std::vector<InspectedRow>{{4, 20.0, false, true}, {5, std::nullopt, true, false}}));
  // A min of 0 is held at index 0, and a width that is not a number is left unset while the run
  // itself is kept.
  EXPECT_EQ(sheet.columns, (std::vector<InspectedColumn>{{0, 2, std::nullopt, false},
                                                         {1, 3, 12.5, true}}));
  // Merges are kept as the file writes them, lower case and dollar signs included; normalizing is
  // up to whoever compares them. An element without a reference is dropped.
  EXPECT_EQ(sheet.merges, (std::vector<std::string>{"A1:B2", "c3:$D$4"}));
  // The later frozen pane replaces the earlier one; other states change nothing.
  EXPECT_EQ(sheet.frozen_pane, (FrozenPane{0, 3}));
  EXPECT_TRUE(inspection.theme_colors.empty());
}

TEST(PackageInspection, RelationshipsNameStylesThemeAndSheets) {
  PackageBuilder builder;
  builder
      .set("xl/workbook.xml",
           R"(<workbook xmlns:r="urn:r"><sheets><sheet name="A &amp; B" r:id="rId7"/><sheet name="no id"/>)"
           R"(<sheet r:id="rId1"/><sheet name="Second" r:id="rId1"/></sheets></workbook>)")
      .set("xl/_rels/workbook.xml.rels",
           R"(<Relationships><Relationship Id="rId7" Type="x/worksheet" Target="/sheets/one.xml"/>)"
           R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
           R"(<Relationship Id="rId2" Type="x/styles" Target="/custom/st.xml"/>)"
           R"(<Relationship Id="rId3" Type="x/theme" Target="theme/theme1.xml"/><Relationship Id="rId9"/></Relationships>)")
      .set("sheets/one.xml", worksheet(R"(<sheetData><row><c s="0"/></row></sheetData>)"))
      .set("custom/st.xml", testing::kMinimalStyles)
      .set("xl/theme/theme1.xml",
           R"(<a:theme xmlns:a="urn:a"><a:clrScheme><a:lt1><a:srgbClr val="fefefe"/></a:lt1></a:clrScheme></a:theme>)")
      .remove("xl/styles.xml");
  const auto inspection = inspect_ok(builder);
  // Of the four sheet elements one lacks an id and one a name, and both are left out. The two that
  // remain keep their order.
  ASSERT_EQ(inspection.sheets.size(), 2u);
  EXPECT_EQ(inspection.sheets[0].name, "A & B");
  // A target that starts with a slash counts from the root of the package, any other from xl/.
  EXPECT_EQ(inspection.sheets[0].part_path, "sheets/one.xml");
  EXPECT_EQ(inspection.sheets[1].part_path, "xl/worksheets/sheet1.xml");
  ASSERT_EQ(inspection.theme_colors.size(), 12u);
  EXPECT_EQ(inspection.theme_colors[0], "#FEFEFE");
  // Shows that the styles came through the relationship, since the part at the usual path has been
  // removed.
  EXPECT_EQ(inspection.styles.fonts.size(), 1u);

  // The theme is optional: its relationship is still there, but a missing part only means no
  // colours. The styles part, removed next, is required, and the message names the path from the
  // relationship.
  builder.remove("xl/theme/theme1.xml");
  EXPECT_TRUE(inspect_ok(builder).theme_colors.empty());
  builder.remove("custom/st.xml");
  EXPECT_EQ(inspect_error(builder.build()), "缺少 custom/st.xml");
}

TEST(PackageInspection, FailuresInTheOrderTheyCanOccur) {
  EXPECT_EQ(inspect_error(""), "不是有效的 XLSX 包：找不到 ZIP 目录（文件不完整，或不是 ZIP 包）");
  EXPECT_TRUE(inspect_error("just text").starts_with("不是有效的 XLSX 包："));
  EXPECT_EQ(inspect_error(PackageBuilder().remove("xl/workbook.xml").build()), "缺少 xl/workbook.xml");
  EXPECT_EQ(inspect_error(PackageBuilder().remove("xl/_rels/workbook.xml.rels").build()),
            "缺少 xl/_rels/workbook.xml.rels");
  // An entry the archive reader refuses to open counts as absent.
  // Here its central directory entry names an unknown compression method.
  std::string refused = PackageBuilder().build();
  // Searching from the end finds the name in the central directory, which follows all the local
  // headers.
  const auto central = refused.rfind("xl/workbook.xml");
  ASSERT_NE(central, std::string::npos);
  // The fixed part of a central directory entry is 46 bytes long and the name comes right after
  // it. The compression method is at offset 10, hence 36 bytes before the name, in two bytes with
  // the low one first.
  refused[central - 36] = 99;
  refused[central - 35] = 0;
  EXPECT_EQ(inspect_error(refused), "缺少 xl/workbook.xml");
  EXPECT_TRUE(inspect_error(PackageBuilder().set("xl/_rels/workbook.xml.rels", "<Relationships><x></Relationships>").build())
                  .starts_with("workbook.xml.rels 解析失败："));
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/_rels/workbook.xml.rels", "<Relationships>").build()),
            "workbook.xml.rels 解析失败：元素未闭合");
  EXPECT_EQ(inspect_error(PackageBuilder().remove("xl/styles.xml").build()), "缺少 xl/styles.xml");
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/workbook.xml", "<workbook><sheets>").build()),
            "xl/workbook.xml 解析失败：元素未闭合");
  // With no relationships in the part, the id that the workbook gives its sheet leads nowhere. The
  // message names both the sheet and the id.
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/_rels/workbook.xml.rels", "<Relationships/>").build()),
            "工作表 Sheet1 的关系 rId1 不存在");
  EXPECT_EQ(inspect_error(PackageBuilder().remove("xl/worksheets/sheet1.xml").build()),
            "缺少工作表部件 xl/worksheets/sheet1.xml");
  EXPECT_TRUE(inspect_error(PackageBuilder().set("xl/worksheets/sheet1.xml", "<worksheet><sheetData></worksheet>").build())
                  .starts_with("xl/worksheets/sheet1.xml 解析失败："));
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/styles.xml", "<styleSheet><fonts>").build()),
            "xl/styles.xml 解析失败：元素未闭合");
  // The message uses the usual name of the theme part, not the t.xml that the relationship points
  // at.
  EXPECT_EQ(inspect_error(PackageBuilder()
                              .set("xl/_rels/workbook.xml.rels",
                                   R"(<Relationships><Relationship Id="rId1" Type="w" Target="worksheets/sheet1.xml"/>)"
                                   R"(<Relationship Id="t" Type="x/theme" Target="theme/t.xml"/></Relationships>)")
                              .set("xl/theme/t.xml", "<a:theme><a:clrScheme>")
                              .build()),
            "xl/theme/theme1.xml 解析失败：元素未闭合");
}

TEST(PackageInspection, ATruncatedWorksheetIsRefusedNotReadAsFewerCells) {
  // The first row is complete, so a lenient reader could return one cell and look successful. The
  // open second row has to turn the whole part into an error.
  const std::string cut = "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" s=\"0\"/></row><row r=\"2\">";
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/worksheets/sheet1.xml", cut).build()),
            "xl/worksheets/sheet1.xml 解析失败：元素未闭合");
}

TEST(PackageInspection, PositionsBeyondTheSheetBoundsAreRefused) {
  // One step past the last row, the last column and the last column of a run. The reference with
  // 4294967295 is the largest 32-bit number, which must be refused and not wrap round to a small
  // row.
  for (const char* inner : {R"(<sheetData><row r="1048577"/></sheetData>)",
                            R"(<sheetData><row r="1"><c r="XFE1"/></row></sheetData>)",
                            R"(<sheetData><row r="1"><c r="A4294967295"/></row></sheetData>)",
                            R"(<cols><col min="1" max="16385"/></cols>)"}) {
    const auto error =
        inspect_error(PackageBuilder().set("xl/worksheets/sheet1.xml", worksheet(inner)).build());
    EXPECT_TRUE(error.starts_with("xl/worksheets/sheet1.xml 解析失败：")) << inner << ": " << error;
  }
  // The last row and column are inside.
  const auto inspection = inspect_ok(PackageBuilder().set(
      "xl/worksheets/sheet1.xml",
      worksheet(R"(<cols><col min="16384" max="16384"/></cols><sheetData><row r="1048576"><c r="XFD1048576"/></row></sheetData>)")));
  // Row 1048576 and column XFD, the 16384th, one less each when counted from zero.
  EXPECT_EQ(inspection.sheets[0].cells, (std::vector<InspectedCell>{{1048575, 16383, 0}}));
}

TEST(PackageInspection, EntrySizesAreBoundedAfterDecompression) {
  InspectionLimits limits;
  limits.entry_bytes = 4096;
  std::string styles = testing::kMinimalStyles;
  // Spaces after the root element are valid XML, so the part grows to exactly the limit without
  // changing its meaning.
  styles.append(4096 - styles.size(), ' ');
  ASSERT_EQ(styles.size(), 4096u);
  EXPECT_TRUE(inspect_xlsx_package(PackageBuilder().set("xl/styles.xml", styles).build(), limits).ok());
  // One byte more than the limit is enough for a refusal.
  styles.push_back(' ');
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/styles.xml", styles).build(), limits),
            "xl/styles.xml 超出 4096 字节上限");
  std::string sheet = worksheet("<sheetData/>");
  sheet.append(5000, ' ');
  EXPECT_EQ(inspect_error(PackageBuilder().set("xl/worksheets/sheet1.xml", sheet).build(), limits),
            "xl/worksheets/sheet1.xml 超出 4096 字节上限");
  // The default is 256 MiB for an entry.
  EXPECT_EQ(InspectionLimits{}.entry_bytes, 268435456u);

}

// A sheet that inflates a thousand times its stored size is refused on the
// directory, naming the part, its sizes and the
// ratio, without a byte of it inflated.
TEST(PackageInspection, AnInflationBombIsRefusedBeforeItsSheetIsRead) {
  const std::string package = ombrix::test_support::inflating_xlsx(1000);
  auto archive = ZipReader::open(package);
  ASSERT_TRUE(archive.ok());
  // The sizes in the message depend on the compressor, so they are read from the package's own
  // directory instead of being written out here.
  const ZipEntryInfo& sheet = *archive->first_overinflating_entry();
  EXPECT_EQ(inspect_error(package), "部件 xl/worksheets/sheet1.xml 由 " + std::to_string(sheet.compressed_size) +
                                        " 字节解压为 " + std::to_string(sheet.uncompressed_size) +
                                        " 字节，超过 200 倍的压缩比上限（疑似压缩炸弹）");
  // A long name is cut to 80 characters and gets an ellipsis. In the next case a control character
  // becomes a space, so a name from the file cannot break up the message.
  EXPECT_EQ(shortened_part_name(std::string(100, 'x') + "\n"), std::string(80, 'x') + "…");
  EXPECT_EQ(shortened_part_name("表\x01格.xml"), "表 格.xml");
}

// A sheet is judged by the ratio as a sheet when its relationship points
// it at a picture's name, which alone would only be judged past 128 MiB;
// the picture itself, as large and as well compressed, is no bomb.
TEST(PackageInspection, ASheetNamedLikeAPictureIsJudgedAsTheSheetItIs) {
  // Eight MiB of spaces: far below the 128 MiB from which a picture is judged, and compressed by
  // much more than the 200 times allowed for a sheet.
  const std::string spaces = worksheet("<sheetData/>" + std::string(std::size_t{8} << 20, ' '));
  const std::string disguised =
      PackageBuilder()
          .set("xl/_rels/workbook.xml.rels",
               R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
               R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="media/sheet1.bmp"/>)"
               R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
               R"(</Relationships>)")
          .remove("xl/worksheets/sheet1.xml")
          .set("xl/media/sheet1.bmp", spaces)
          .build();
  // Nothing but the relationship of type worksheet tells that this .bmp is a sheet.
  const std::string error = inspect_error(disguised);
  EXPECT_TRUE(error.starts_with("部件 xl/media/sheet1.bmp 由 ")) << error;
  EXPECT_NE(error.find("超过 200 倍的压缩比上限"), std::string::npos) << error;
  // The same bytes under a picture's name, this time with no relationship making them a sheet, are
  // accepted.
  EXPECT_TRUE(inspect_xlsx_package(PackageBuilder().set("xl/media/image1.bmp", spaces).build()).ok());
}

// A sheet whose relationship id is empty is told so, and a sheet's name
// from the file can neither break the reason's line nor turn how the rest
// of it reads.
TEST(PackageInspection, ASheetsMissingRelationshipIsToldAsWrittenOnOneLine) {
  // Both texts are placed into the XML as they are, so a case can put control characters into the
  // name or the id.
  const auto with_sheet = [](const std::string& name, const std::string& id) {
    return PackageBuilder().set(
        "xl/workbook.xml",
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<sheets><sheet name=")" + name + R"(" sheetId="1" r:id=")" + id + R"("/></sheets></workbook>)");
  };
  const struct {
    const char* label;
    std::string name;
    std::string id;
    std::string refusal;
  } cases[] = {
      {"empty id", "Module", "", "工作表 Module 的关系 ID 为空，找不到它的工作表部件"},
      {"unknown id", "Module", "rId9", "工作表 Module 的关系 rId9 不存在"},
      {"line and direction controls in the name", "a\u2028b\u202Ecod.exe", "rId9",
       "工作表 a bcod.exe 的关系 rId9 不存在"},
      {"an isolate in the id", "Module", "\u2067rId9\u2029", "工作表 Module 的关系 rId9  不存在"},
  };
  // Line and paragraph separators turn into a space and direction controls disappear. In the last
  // case the separator's space stands before the message's own, which is why two are expected
  // there.
  for (const auto& c : cases) EXPECT_EQ(inspect_error(with_sheet(c.name, c.id).build()), c.refusal) << c.label;
}

// Processor time of this thread, which other work on the machine does not
// inflate the way it does wall time.
std::chrono::nanoseconds thread_cpu_time() {
  // Only the calling thread is measured, so the work to be timed has to happen on it.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Writes the sheets in the order given. Names and ids are not escaped, so they have to be fit for
// an attribute already; the same pair may occur more than once.
std::string workbook_naming(const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::string xml = "<workbook xmlns:r=\"urn:r\"><sheets>";
  for (const auto& [name, id] : sheets) xml += "<sheet name=\"" + name + "\" r:id=\"" + id + "\"/>";
  return xml + "</sheets></workbook>";
}

// A part that many sheets name is read and parsed once; the work it causes is
// bounded in cells, copies for later sheets included.
TEST(PackageInspection, APartNamedByManySheetsIsReadOnceAndCellsAreBounded) {
  // Fifty sheets with different names but one relationship, hence one part.
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 0; i < 50; ++i) names.emplace_back("S" + std::to_string(i), "rId1");
  const std::string package =
      PackageBuilder()
          .set("xl/workbook.xml", workbook_naming(names))
          .set("xl/worksheets/sheet1.xml",
               worksheet(R"(<sheetData><row r="1"><c r="A1"/><c r="B1" s="1"/></row></sheetData>)" +
                         std::string(1000, ' ')))
          .build();
  InspectionLimits limits;
  // The padded part is over 1000 bytes, so reading it fifty times would take more than 50000 and
  // go past this limit. The inspection can only succeed if the part is read once.
  limits.total_bytes = 20000;
  auto inspected = inspect_xlsx_package(package, limits);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  ASSERT_EQ(inspected->sheets.size(), 50u);
  for (const auto& sheet : inspected->sheets) {
    EXPECT_EQ(sheet.cells, (std::vector<InspectedCell>{{0, 0, 0}, {0, 1, 1}})) << sheet.name;
  }
  EXPECT_EQ(inspected->sheets[49].name, "S49");

  // The bound on one sheet is checked with the first sheet, whose two cells exceed it.
  limits.sheet_cells = 1;
  EXPECT_EQ(inspect_error(package, limits), "工作表 S0 超出 1 个单元格上限");
  limits.sheet_cells = 2;
  // Two cells in each of fifty sheets make 100. Copies are counted like cells that were parsed,
  // otherwise the total would be 2 and 99 would pass.
  limits.total_cells = 99;
  EXPECT_EQ(inspect_error(package, limits), "XLSX 包超出 99 个单元格上限");
  limits.total_cells = 100;
  EXPECT_TRUE(inspect_xlsx_package(package, limits).ok());

  // Rows, column runs and merged ranges are recorded too and count alike.
  const std::string others =
      PackageBuilder()
          .set("xl/worksheets/sheet1.xml",
               worksheet(R"(<cols><col min="1" max="1"/></cols><sheetData><row r="1" ht="9"/></sheetData>)"
                         R"(<mergeCells><mergeCell ref="A1:B2"/></mergeCells>)"))
          .build();
  // One column run, one row and one merged range make three records, although the sheet has no
  // cell at all.
  limits.sheet_cells = 2;
  EXPECT_EQ(inspect_error(others, limits), "工作表 Sheet1 超出 2 个单元格上限");
  limits.sheet_cells = 3;
  EXPECT_TRUE(inspect_xlsx_package(others, limits).ok());

  const InspectionLimits defaults;
  // The defaults are 2^24 records for a sheet and twice that for the package.
  EXPECT_EQ(defaults.sheet_cells, 16777216u);
  EXPECT_EQ(defaults.total_cells, 33554432u);
}

// Every look-up goes through an index of the directory, so the sheets of an
// archive with many entries cost time in proportion to their number, not
// to sheets times entries.
TEST(PackageInspection, SheetsOfALargeDirectoryAreLookedUpByName) {
  constexpr int kSheets = 2000;
  constexpr int kOtherEntries = 100000;
  PackageBuilder builder;
  builder.remove("xl/worksheets/sheet1.xml");
  std::vector<std::pair<std::string, std::string>> entries;
  // Counting from 1000000 gives all names the same length and a long common beginning, close to
  // those of the sheets that are looked up.
  for (int i = 0; i < kOtherEntries; ++i) {
    entries.emplace_back("xl/worksheets/s" + std::to_string(1000000 + i) + ".bin", "");
  }
  // The other entries go in front, so a scan would have to pass all 100000 of them before reaching
  // a part that is wanted.
  entries.insert(entries.end(), builder.entries.begin(), builder.entries.end());
  builder.entries = std::move(entries);
  std::vector<std::pair<std::string, std::string>> names;
  std::string rels = "<Relationships>";
  const std::string empty_sheet = worksheet("<sheetData/>");
  for (int i = 0; i < kSheets; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::string part = "worksheets/s" + std::to_string(1000000 + i) + ".xml";
    names.emplace_back("S" + std::to_string(i), id);
    rels += "<Relationship Id=\"" + id + "\" Type=\"w\" Target=\"" + part + "\"/>";
    builder.entries.emplace_back("xl/" + part, empty_sheet);
  }
  rels += R"(<Relationship Id="st" Type="x/styles" Target="styles.xml"/></Relationships>)";
  builder.set("xl/workbook.xml", workbook_naming(names)).set("xl/_rels/workbook.xml.rels", rels);
  // Stored without compression, so that the time measured goes into the directory and the look-ups
  // rather than into inflating.
  std::map<std::string, ZipEntrySettings> stored;
  for (const auto& [name, data] : builder.entries) stored[name].method = kZipMethodStored;
  const std::string package = builder.build(stored);

  // The clock starts after the package has been built; building it is not part of the bound.
  const auto started = thread_cpu_time();
  auto inspected = inspect_xlsx_package(package);
  const auto spent = thread_cpu_time() - started;
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  EXPECT_EQ(inspected->sheets.size(), static_cast<std::size_t>(kSheets));
  // A scan of the directory per look-up takes seconds of processor time
  // here under the sanitizers; the index a fraction of one.
  EXPECT_LT(spent, std::chrono::milliseconds(2000))
      << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms";
}

// The sheet list is bounded before any worksheet is read.
TEST(PackageInspection, SheetsBeyondTheBoundAreRefused) {
  // The five sheets share a name and a part. Each still counts, because the bound is on the sheet
  // list and not on distinct parts.
  std::vector<std::pair<std::string, std::string>> names(5, {"S", "rId1"});
  const std::string package =
      PackageBuilder().set("xl/workbook.xml", workbook_naming(names)).build();
  InspectionLimits limits;
  limits.sheets = 5;
  EXPECT_TRUE(inspect_xlsx_package(package, limits).ok());
  limits.sheets = 4;
  // Five sheets against a limit of four; the message states the limit, not the number found.
  EXPECT_EQ(inspect_error(package, limits), "XLSX 包超出 4 个工作表上限");
  EXPECT_EQ(InspectionLimits{}.sheets, 10000u);
}

// A row or column is recorded wherever the file hides it, with or without
// a size.
TEST(PackageInspection, HiddenRowsAndColumnsAreRecorded) {
  const auto inspection = inspect_ok(PackageBuilder().set(
      "xl/worksheets/sheet1.xml",
      worksheet(R"(<cols><col min="2" max="3" hidden="1"/><col min="4" max="4" width="9" hidden="0"/></cols>)"
                R"(<sheetData><row r="2" hidden="1"/><row r="3" hidden="true"><c r="A3"/></row>)"
                R"(<row r="4" hidden="0"/><row r="5" ht="12" hidden="1"/></sheetData>)")));
  const InspectedSheet& sheet = inspection.sheets[0];
  // Row 4 says hidden="0" and has no height, so it leaves no record. The others are indices 1, 2
  // and 4, of which only the last has a size.
  EXPECT_EQ(sheet.rows, (std::vector<InspectedRow>{{1, std::nullopt, false, true},
                                                   {2, std::nullopt, false, true},
                                                   {4, 12.0, false, true}}));
  // The fields are first and last column, width, custom width and hidden. The first run has no
  // width and is kept because it is hidden, the second because of its width.
  EXPECT_EQ(sheet.columns, (std::vector<InspectedColumn>{{1, 2, std::nullopt, false, true},
                                                         {3, 3, 9.0, false, false}}));
}

TEST(PackageInspection, CorruptEntriesAreReadErrors) {
  std::string package = PackageBuilder().set("xl/worksheets/sheet1.xml", worksheet(std::string(3000, ' '))).build();
  // Flip a byte inside the compressed worksheet data (after its local header).
  const auto at = package.find("xl/worksheets/sheet1.xml");
  // The search runs from the front and so finds the name in the local header, just ahead of the
  // data that is to be damaged.
  ASSERT_NE(at, std::string::npos);
  package[at + 40] = static_cast<char>(package[at + 40] ^ 0x55);
  const auto error = inspect_error(package);
  // Which check notices the damage depends on the byte that was hit: the archive reader while
  // inflating, or the XML parser if text still comes out. Either is right as long as the part is
  // named.
  EXPECT_TRUE(error.starts_with("无法读取 xl/worksheets/sheet1.xml：") ||
              error.starts_with("xl/worksheets/sheet1.xml 解析失败："))
      << error;
}

TEST(StylePoolCheck, FindingsInOrder) {
  XlsxPackageInspection inspection;
  StylePool& pool = inspection.styles;
  // Two style formats make 0 and 1 the valid values, so the xfId of 2 set below is one too many.
  pool.cell_style_xfs_count = 2;
  pool.num_fmts = {{164, "0.0"}};
  CellXf sound;
  CellXf bad;
  bad.font_id = 0;
  bad.fill_id = 1;
  bad.border_id = 1;
  bad.xf_id = 2;
  bad.num_fmt_id = 23;
  pool.cell_xfs = {sound, bad};
  // Id 14 is built in and 164 is declared above, so both pass. 41 and 82 are neither.
  for (std::uint32_t id : {14u, 164u, 41u, 82u}) {
    CellXf xf;
    xf.num_fmt_id = id;
    pool.cell_xfs.push_back(xf);
  }
  // Six formats are in the pool, so style 6 is the first that does not exist. Row 9 and column 27
  // counted from zero are cell AB10 in the finding.
  inspection.sheets.push_back(InspectedSheet{"S", "p", {{0, 0, 0}, {9, 27, 6}}, {}, {}, {}, {}});
  // Empty pools come first, then the formats one by one with font, fill, border, style format and
  // number format in that order, then the cells. The last two numbers of a missing reference are
  // the id and the size of its pool. Borders are treated differently: an empty list is no finding
  // and counts as one border, so id 0 is accepted and id 1 is not.
  const std::vector<StylePoolFinding> expected = {
      EmptyStylePool{"fonts"},
      EmptyStylePool{"fills"},
      XfReferenceMissing{0, "fontId", 0, 0},
      XfReferenceMissing{0, "fillId", 0, 0},
      XfReferenceMissing{1, "fontId", 0, 0},
      XfReferenceMissing{1, "fillId", 1, 0},
      XfReferenceMissing{1, "borderId", 1, 1},
      XfReferenceMissing{1, "xfId", 2, 2},
      NumFmtUndeclared{1, 23},
      XfReferenceMissing{2, "fontId", 0, 0},
      XfReferenceMissing{2, "fillId", 0, 0},
      XfReferenceMissing{3, "fontId", 0, 0},
      XfReferenceMissing{3, "fillId", 0, 0},
      XfReferenceMissing{4, "fontId", 0, 0},
      XfReferenceMissing{4, "fillId", 0, 0},
      NumFmtUndeclared{4, 41},
      XfReferenceMissing{5, "fontId", 0, 0},
      XfReferenceMissing{5, "fillId", 0, 0},
      NumFmtUndeclared{5, 82},
      CellStyleOutOfRange{"S", "AB10", 6, 6},
  };
  EXPECT_EQ(validate_style_pool(inspection), expected);

  // Now the font and fill of the bad format exist, and only its border and number format are left
  // to report.
  pool.fonts.resize(1);
  pool.fills.resize(2);
  // With no style formats at all, the reference to one is not checked: the xfId of 2 gives no
  // finding this time.
  pool.cell_style_xfs_count = 0;
  pool.cell_xfs = {bad};
  inspection.sheets[0].cells = {{0, 0, 0}};
  EXPECT_EQ(validate_style_pool(inspection),
            (std::vector<StylePoolFinding>{XfReferenceMissing{0, "borderId", 1, 1},
                                           NumFmtUndeclared{0, 23}}));
  // The builder's default package has to be free of findings, so that what other tests report
  // comes from their own changes.
  EXPECT_TRUE(validate_style_pool(inspect_ok(PackageBuilder())).empty());
}

TEST(PackageInspection, RelationshipTargets) {
  EXPECT_EQ(resolve_relationship_target("/xl/styles.xml"), "xl/styles.xml");
  EXPECT_EQ(resolve_relationship_target("styles.xml"), "xl/styles.xml");
  // The target is joined to xl/ as text. Steps upwards are not resolved, so such a path is looked
  // up literally.
  EXPECT_EQ(resolve_relationship_target("../x.xml"), "xl/../x.xml");
}

}  // namespace
}  // namespace ombrix::ooxml
