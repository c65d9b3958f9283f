/*
 * Checks how parsed document blocks become text segments with source locators, for Word documents
 * and for workbooks, and how sheet names are read from a workbook archive. Small builders make the
 * blocks by hand, and expect_segments compares text and locator in order. The workbook tests pass
 * sheet names through a callback that counts its calls, which shows that the names are fetched
 * only when a table has no heading to name it. The last tests cover the source of such names:
 * scanning the XML, and finding that XML inside a zip.
 */
#include "knowledge/ingest/document_blocks.h"

#include <gtest/gtest.h>

#include "zip/zip_writer.h"

namespace ombrix::knowledge {
namespace {

// In these builders the outer braces make the DocBlock and the inner type picks which kind of
// block it holds.
DocBlock heading(std::uint32_t level, std::string text) { return {HeadingBlock{level, std::move(text)}}; }
DocBlock paragraph(std::string text) { return {ParagraphBlock{std::move(text)}}; }
// The nesting is rows, then cells, then the strings within a cell, so {{{"a"}, {"b"}}} is one row
// with two cells. header_rows counts the leading rows that are headers.
DocBlock table(std::vector<std::vector<std::vector<std::string>>> rows, std::size_t header_rows = 0) {
  return {TableBlock{std::move(rows), header_rows}};
}

struct Expected {
  std::string text;
  SourceLocator locator;
};

void expect_segments(const std::vector<ParsedSegment>& got, const std::vector<Expected>& want) {
  // Has to stop here on a mismatch, since the loop indexes both lists. It returns from this helper
  // only; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].locator, want[i].locator) << i << ": " << got[i].locator.serialize();
  }
}

TEST(DocxBlockSegmentsTest, ParagraphNumbersAndHeadingPaths) {
  // A heading takes a number like any paragraph and is already part of its own path. "B" at level
  // 2 extends the path to A, B; "C" at level 1 drops both and starts a new one.
  const std::vector<DocBlock> blocks = {heading(1, "A"), paragraph("p1"), heading(2, "B"), paragraph("p2"),
                                        heading(1, "C"), paragraph("p3")};
  expect_segments(docx_block_segments(blocks), {{"A", DocxLocator{1, 1, {"A"}}},
                                                {"p1", DocxLocator{2, 2, {"A"}}},
                                                {"B", DocxLocator{3, 3, {"A", "B"}}},
                                                {"p2", DocxLocator{4, 4, {"A", "B"}}},
                                                {"C", DocxLocator{5, 5, {"C"}}},
                                                {"p3", DocxLocator{6, 6, {"C"}}}});
}

TEST(DocxBlockSegmentsTest, TablesListsContainersAndVerbatim) {
  std::vector<DocBlock> inner = {paragraph("item one"), {VerbatimBlock{"code  kept\n  as is"}}};
  // The table is one segment with a single number. Within a cell, empty strings are skipped and
  // the rest joined by a space, so {"1", "", "a"} is "1 a", but an empty cell keeps its separator.
  // The list and the container take no number themselves, so their contents run on from 3 to 7,
  // and the empty paragraph still takes one.
  const std::vector<DocBlock> blocks = {
      heading(0, "顶级"),
      table({{{"x"}, {"y"}}, {{"1", "", "a"}, {}}}),
      {ListBlock{{inner, {paragraph("item two")}}}},
      {ContainerBlock{{heading(3, "深"), paragraph("")}}},
  };
  expect_segments(docx_block_segments(blocks), {{"顶级", DocxLocator{1, 1, {"顶级"}}},
                                                {"x | y\n1 a | ", DocxLocator{2, 2, {"顶级"}}},
                                                {"item one", DocxLocator{3, 3, {"顶级"}}},
                                                {"code  kept\n  as is", DocxLocator{4, 4, {"顶级"}}},
                                                {"item two", DocxLocator{5, 5, {"顶级"}}},
                                                {"深", DocxLocator{6, 6, {"顶级", "深"}}},
                                                {"", DocxLocator{7, 7, {"顶级", "深"}}}});
  // No blocks, or a list without items, still give one empty segment rather than an empty result.
  expect_segments(docx_block_segments({}), {{"", UnavailableLocator{}}});
  expect_segments(docx_block_segments({{ListBlock{}}}), {{"", UnavailableLocator{}}});
}

// Counts how often the workbook's names are asked for.
struct Names {
  std::vector<std::string> names;
  int asked = 0;
  // The function captures this, so the Names object has to outlive every use of it.
  std::function<std::vector<std::string>()> fn() {
    return [this] {
      ++asked;
      return names;
    };
  }
};

TEST(XlsxRowSegmentsTest, HeaderRowsNameTheCells) {
  Names workbook{{"Only"}};
  // Under a header row each filled cell is written as "name: value" and empty cells are left out.
  // A fully empty row still gives an empty segment, so row numbers stay in step with the table.
  const std::vector<DocBlock> blocks = {heading(2, "Sales"), table({{{"a"}, {"b"}}, {{"1"}, {}}, {{}, {}}}, 1)};
  expect_segments(xlsx_row_segments(blocks, workbook.fn()), {{"a | b", XlsxRowsLocator{"Sales", 1, 1}},
                                                             {"a: 1", XlsxRowsLocator{"Sales", 2, 2}},
                                                             {"", XlsxRowsLocator{"Sales", 3, 3}}});
  EXPECT_EQ(workbook.asked, 0);
}

TEST(XlsxRowSegmentsTest, RowsWithoutHeaderRowsAndUnnamedHeaders) {
  Names workbook{{"S"}};
  // Without header rows the values are simply joined. In the second table the first header is
  // empty, so its column shows the bare value: "1 | h: 2". Row numbers restart with each table.
  const std::vector<DocBlock> blocks = {table({{{"k"}, {}}, {{"v"}, {"w"}}}, 0),
                                        table({{{}, {"h"}}, {{"1"}, {"2"}}, {{"3"}, {"4"}}}, 1)};
  expect_segments(xlsx_row_segments(blocks, workbook.fn()), {{"k", XlsxRowsLocator{"S", 1, 1}},
                                                             {"v | w", XlsxRowsLocator{"S", 2, 2}},
                                                             {"h", XlsxRowsLocator{"S", 1, 1}},
                                                             {"1 | h: 2", XlsxRowsLocator{"S", 2, 2}},
                                                             {"3 | h: 4", XlsxRowsLocator{"S", 3, 3}}});
  EXPECT_EQ(workbook.asked, 1);
}

TEST(XlsxRowSegmentsTest, HeadingNamesOnlyTheNextTable) {
  // "First" is used up by the table after it. The blank heading and the level-1 heading name
  // nothing, while "Last" still applies across the paragraph in between.
  const std::vector<DocBlock> blocks = {heading(2, "First"), table({{{"a"}}}), table({{{"b"}}}),
                                        heading(2, "  "),    heading(1, "Ignored"), table({{{"c"}}}),
                                        heading(2, "Last"),  paragraph("between"), table({{{"d"}}})};
  // With two names it is unclear which sheet an unnamed table belongs to, so its locator is
  // unavailable. With a single name, as in the next case, that name is used.
  Names two{{"First", "Second"}};
  expect_segments(xlsx_row_segments(blocks, two.fn()), {{"a", XlsxRowsLocator{"First", 1, 1}},
                                                        {"b", UnavailableLocator{}},
                                                        {"c", UnavailableLocator{}},
                                                        {"d", XlsxRowsLocator{"Last", 1, 1}}});
  // Two tables need the workbook's names, but they are fetched once and reused.
  EXPECT_EQ(two.asked, 1);
  Names one{{"Solo"}};
  expect_segments(xlsx_row_segments(blocks, one.fn()), {{"a", XlsxRowsLocator{"First", 1, 1}},
                                                        {"b", XlsxRowsLocator{"Solo", 1, 1}},
                                                        {"c", XlsxRowsLocator{"Solo", 1, 1}},
                                                        {"d", XlsxRowsLocator{"Last", 1, 1}}});
  Names none;
  expect_segments(xlsx_row_segments({heading(2, "x")}, none.fn()), {{"", UnavailableLocator{}}});
}

TEST(WorkbookSheetNamesTest, ScansSheetTags) {
  // Entities are decoded once, so "&amp;lt;" becomes "&lt;" and not "<". A sheet without a name is
  // skipped, an unclosed value gives nothing, and sheetPr and sheets don't count although they
  // begin with the same letters.
  const struct {
    std::string_view xml;
    std::vector<std::string> names;
  } cases[] = {
      {R"(<workbook><sheets><sheet name="A &amp; B" sheetId="1"/><sheet name='It&apos;s' r:id="x"/></sheets></workbook>)",
       {"A & B", "It's"}},
      {"<sheets>\n<sheet\tname=\"&lt;t&gt; &quot;q&quot; &amp;lt;\"/></sheets>", {"<t> \"q\" &lt;"}},
      {R"(<sheets><sheet sheetId="1"/><sheet name="open)", {}},
      {R"(<sheetPr name="no"/><sheets name="no"/><sheet name="销售"/>)", {"销售"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sheet_names_from_workbook_xml(c.xml), c.names) << c.xml;
}

std::string zip_of(std::vector<std::pair<std::string, std::string>> entries) {
  ZipWriter writer;
  for (const auto& [name, data] : entries) EXPECT_TRUE(writer.add_entry(name, data));
  auto archive = writer.finish();
  EXPECT_TRUE(archive);
  return archive ? *archive : std::string();
}

TEST(WorkbookSheetNamesTest, ReadsTheWorkbookPart) {
  // Only the part at xl/workbook.xml is read, so a sheet tag in another part is ignored. Invalid
  // UTF-8 in that part, or input that is no zip at all, gives an empty list instead of an error.
  EXPECT_EQ(workbook_sheet_names(zip_of({{"[Content_Types].xml", "<Types/>"},
                                         {"xl/workbook.xml", R"(<sheets><sheet name="R&amp;D"/></sheets>)"}})),
            std::vector<std::string>{"R&D"});
  EXPECT_TRUE(workbook_sheet_names(zip_of({{"xl/other.xml", R"(<sheet name="x"/>)"}})).empty());
  EXPECT_TRUE(workbook_sheet_names(zip_of({{"xl/workbook.xml", "<sheet name=\"\xff\"/>"}})).empty());
  EXPECT_TRUE(workbook_sheet_names("not a zip").empty());
}

}  // namespace
}  // namespace ombrix::knowledge
