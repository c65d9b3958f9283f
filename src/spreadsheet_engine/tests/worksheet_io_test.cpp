// Worksheet parts through the model: kept elements come back byte for byte
// in schema order, the cell data is written from the model, the namespace
// prefix of the part is kept, and malformed or oversized parts are refused.

#include <gtest/gtest.h>

#include "spreadsheet_engine/worksheet_io.h"

namespace ombrix::spreadsheet_engine {
namespace {

// Everything up to and including the root's opening tag, which the model is expected to keep byte
// for byte. Parts built on it must add their own closing tag. The x14ac declaration is needed by
// the dyDescent attributes used below.
constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac">)";

// Reads under the default allowance. A failure is reported but does not end the calling test,
// which goes on with whatever the sheet holds by then; callers check sizes with ASSERT before they
// index.
Sheet read(std::string_view part) {
  Sheet sheet;
  sheet.name = "S";
  CellAllowance allowance;
  auto status = read_worksheet_bytes(part, sheet, allowance);
  EXPECT_TRUE(status.ok()) << (status ? "" : status.error().message);
  return sheet;
}

// A missing piece returns npos, the largest value, so in an ordered walk the pieces after it fail
// their comparison as well.
std::size_t position_of(const std::string& text, std::string_view piece) {
  const std::size_t at = text.find(piece);
  EXPECT_NE(at, std::string::npos) << piece;
  return at;
}

// Runs one part through reading, a change to the model, writing and reading again. The elements
// are compared as text and the cells through the model.
TEST(WorksheetIo, KeptElementsReturnExactlyAndModelledOnesTakeTheirSchemaPlace) {
  const std::string sheet_pr = R"(<sheetPr><tabColor rgb="FF00FF00"/></sheetPr>)";
  const std::string views =
      R"(<sheetViews><sheetView showGridLines="0" workbookViewId="0"><pane xSplit="2" ySplit="3" topLeftCell="C4" state="frozen"/></sheetView></sheetViews>)";
  const std::string format = R"(<sheetFormatPr defaultRowHeight="15" x14ac:dyDescent="0.25"/>)";
  const std::string conditional =
      R"(<conditionalFormatting sqref="A1:A9"><cfRule type="cellIs" dxfId="0" priority="1" operator="greaterThan"><formula>5</formula></cfRule></conditionalFormatting>)";
  const std::string validation =
      R"(<dataValidations count="1"><dataValidation type="list" sqref="B1"><formula1>"a,b"</formula1></dataValidation></dataValidations>)";
  const std::string margins = R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)";
  // The escaped ampersand and the foreign namespace show whether the element is copied as it
  // stands; decoding it and writing it anew could change the bytes.
  const std::string ext = R"(<extLst><ext uri="{X}"><x14:any xmlns:x14="urn:x14">kept &amp; as is</x14:any></ext></extLst>)";
  const std::string part = std::string(kHead) + sheet_pr + R"(<dimension ref="A1:C3"/>)" + views + format +
      R"(<cols><col min="2" max="4" width="12.5" customWidth="1"/><col min="6" max="6" width="3" hidden="1"/></cols>)"
      R"(<sheetData>)"
      R"(<row r="1" spans="1:3" ht="30" customHeight="1" x14ac:dyDescent="0.25"><c r="A1" s="3" t="s"><v>0</v></c><c r="B1" t="b"><v>1</v></c><c r="C1" t="e"><v>#DIV/0!</v></c></row>)"
      R"(<row r="2" hidden="1"><c r="A2"><f t="shared" ref="A2:A3" si="0">B2*2</f><v>4</v></c><c r="B2" t="str"><f>"x"&amp;"y"</f><v>xy</v></c><c r="C2" t="inlineStr" cm="1"><is><r><rPr><b/></rPr><t>bo</t></r><r><t xml:space="preserve">ld </t></r><rPh sb="0" eb="1"><t>ph</t></rPh></is></c></row>)"
      R"(<row r="3"><c r="A3"><f t="shared" si="0"/><v>6</v></c><c r="B3" s="2"/><c r="C3" t="d"><v>2024-02-29T00:00:00</v></c></row>)"
      R"(</sheetData>)" + conditional + validation + margins + ext + "</worksheet>";
  Sheet sheet = read(part);

  // The head includes the XML declaration and the line break after it.
  EXPECT_EQ(sheet.head, std::string(kHead));
  EXPECT_EQ(sheet.tab_color, "FF00FF00");
  EXPECT_FALSE(sheet.view.show_grid_lines);
  // Taken from xSplit and ySplit of the frozen pane: two columns to the left and three rows above.
  EXPECT_EQ(sheet.view.frozen_columns, 2u);
  EXPECT_EQ(sheet.view.frozen_rows, 3u);
  EXPECT_EQ(sheet.format.default_row_height, 15);
  ASSERT_EQ(sheet.columns.size(), 2u);
  EXPECT_EQ(sheet.columns[1].hidden, true);
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.rows[0].height, 30);
  EXPECT_TRUE(sheet.rows[1].hidden);
  // Three rows of three cells, stored row by row, so index 4 is B2, 5 is C2 and 7 is B3.
  ASSERT_EQ(sheet.cells.size(), 9u);
  EXPECT_EQ(sheet.cells[0].kind, CellKind::SharedString);
  EXPECT_EQ(sheet.cells[1].kind, CellKind::Boolean);
  // An error value is kept as its text, and the cell holds an index into the sheet's texts.
  EXPECT_EQ(sheet.texts[sheet.cells[2].value.index], "#DIV/0!");
  EXPECT_EQ(sheet.cells[4].kind, CellKind::FormulaText);
  // The formula is reached in two steps, from the cell to its extra and from there to the formula
  // list. Its text is decoded, so &amp; in the part is a plain ampersand here.
  EXPECT_EQ(sheet.formulas[sheet.extras[sheet.cells[4].extra].formula].text, "\"x\"&\"y\"");
  const Cell& rich = sheet.cells[5];
  ASSERT_EQ(rich.kind, CellKind::InlineString);
  EXPECT_EQ(sheet.texts[rich.value.index], "bold ");  // the phonetic guide is no part of the text
  // Attributes the model has no field for are kept as markup, with the space before them, ready to
  // be put back into the tag. The reference and the type are not repeated there.
  EXPECT_EQ(markup_of(sheet, sheet.extras[rich.extra].attributes), R"( cm="1")");
  // The cell has a style but no value; dropping it as empty would lose the formatting.
  EXPECT_EQ(sheet.cells[7].kind, CellKind::Blank);
  EXPECT_EQ(sheet.cells[7].style, 2u);
  EXPECT_EQ(sheet.cells[8].kind, CellKind::Date);

  // A merge where the part had none: mergeCells goes between the cell data
  // and the conditional formats, everything kept stays in its order.
  sheet.merges.push_back(MergedRange{0, 0, 1, 1});
  const std::string written = write_worksheet(sheet);
  // Each piece has to be found no earlier than the one before it, which checks presence and order
  // in one pass.
  std::size_t last = 0;
  for (const std::string& piece : {sheet_pr, std::string(R"(<dimension ref="A1:C3"/>)"), views, format,
                                   std::string("<cols>"), std::string("<sheetData>"),
                                   std::string(R"(<mergeCells count="1"><mergeCell ref="A1:B2"/></mergeCells>)"),
                                   conditional, validation, margins, ext}) {
    const std::size_t at = position_of(written, piece);
    EXPECT_GE(at, last) << piece;
    last = at;
  }
  EXPECT_TRUE(written.ends_with("</worksheet>"));

  Sheet again = read(written);
  ASSERT_EQ(again.cells.size(), sheet.cells.size());
  for (std::size_t i = 0; i < sheet.cells.size(); ++i) {
    EXPECT_EQ(again.cells[i].kind, sheet.cells[i].kind);
    EXPECT_EQ(again.cells[i].style, sheet.cells[i].style);
  }
  // The two models may number their extras and markup differently, so each index is resolved in
  // its own sheet and the resulting text compared.
  EXPECT_EQ(markup_of(again, again.extras[again.cells[5].extra].inline_markup),
            markup_of(sheet, sheet.extras[rich.extra].inline_markup));
  // The height attributes are missing here because the row keeps its height in a field; leaving
  // them in would write them twice.
  EXPECT_EQ(markup_of(again, again.rows[0].attributes), R"( spans="1:3" x14ac:dyDescent="0.25")");
  ASSERT_EQ(again.merges.size(), 1u);
  // Looked up by the si value of the part. The formula belongs to A2, which is row 1 counted from
  // zero.
  EXPECT_EQ(again.shared_formulas.at(0).row, 1u);
}

// Readers drop a text's spaces at either end unless the element keeps them;
// a result the engine no longer stands behind is written without a value.
TEST(WorksheetIo, TextResultsKeepTheirSpacesAndResultsWithoutStandingAreLeftOut) {
  const std::string part = std::string(kHead) +
      R"(<sheetData><row r="1">)"
      R"(<c r="A1" t="str"><f>"World "</f><v xml:space="preserve">World </v></c>)"
      R"(<c r="B1" t="str"><f>" x"</f><v xml:space="preserve"> x</v></c>)"
      R"(<c r="C1" t="str"><f>"in side"</f><v>in side</v></c>)"
      R"(<c r="D1"><f>BESSELJ(1,1)</f><v>0.44</v></c>)"
      R"(</row></sheetData></worksheet>)";
  Sheet sheet = read(part);
  ASSERT_EQ(sheet.cells.size(), 4u);
  // Marks the result of D1 as one not to be written. The cell still holds 0.44, so leaving it out
  // has to follow from the flags.
  sheet.cells[3].flags = kResultUntrusted | kResultUnavailable;
  const std::string written = write_worksheet(sheet);
  EXPECT_NE(written.find(R"(<v xml:space="preserve">World </v>)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"(<v xml:space="preserve"> x</v>)"), std::string::npos) << written;
  // A space inside the text needs no xml:space, so the attribute is expected just where a space
  // stands at either end.
  EXPECT_NE(written.find(R"(<v>in side</v>)"), std::string::npos) << written;
  // The formula stays although its value is gone, so the cell can still be calculated by whoever
  // opens the workbook.
  EXPECT_NE(written.find(R"(<c r="D1"><f>BESSELJ(1,1)</f></c>)"), std::string::npos) << written;
}

// All element names carry the prefix, so the reader has to match them by namespace or local name,
// and the writer has to put the prefix on what it adds itself.
TEST(WorksheetIo, APrefixedPartIsWrittenWithItsPrefix) {
  const std::string part =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row r="2"><x:c r="B2"><x:v>1.5</x:v></x:c></x:row></x:sheetData></x:worksheet>)";
  Sheet sheet = read(part);
  // The colon is part of the stored prefix, so it can be placed directly before an element name.
  EXPECT_EQ(sheet.prefix, "x:");
  const std::string written = write_worksheet(sheet);
  // The part had no dimension; this one is made from its single cell and takes the prefix too.
  EXPECT_NE(written.find(R"(<x:dimension ref="B2"/>)"), std::string::npos);
  EXPECT_NE(written.find(R"(<x:c r="B2"><x:v>1.5</x:v></x:c>)"), std::string::npos);
  EXPECT_TRUE(written.ends_with("</x:worksheet>"));
  Sheet again = read(written);
  ASSERT_EQ(again.cells.size(), 1u);
  EXPECT_EQ(again.cells[0].value.number, 1.5);
}

// Parts are read in 64 KiB pieces: elements and inline strings that cross
// a piece boundary are still kept whole and exact.
TEST(WorksheetIo, ElementsCrossingReadBoundariesAreKeptExactly) {
  std::string rules;
  // Each rule is more than 70 characters long, so 3000 of them exceed 200,000 and the element
  // spans several pieces.
  for (int i = 0; i < 3000; ++i) {
    rules += R"(<cfRule type="expression" priority=")" + std::to_string(i + 1) + R"("><formula>A1&gt;)" +
             std::to_string(i) + "</formula></cfRule>";
  }
  const std::string conditional = R"(<conditionalFormatting sqref="A1:Z99">)" + rules + "</conditionalFormatting>";
  // Longer than one 64 KiB piece, so the string crosses a boundary wherever it begins.
  std::string long_text(100'000, 'q');
  const std::string inline_string = "<is><t>" + long_text + "</t></is>";
  // The padding moves everything behind it, so the boundaries fall at other places in the markup
  // each time, within tags and entities as well as text.
  for (std::size_t padding : {0u, 1u, 17u, 4093u, 65'000u}) {
    SCOPED_TRACE(padding);
    const std::string part = std::string(kHead) + "<sheetPr>" + std::string(padding, ' ') + "</sheetPr><sheetData>"
        R"(<row r="1"><c r="A1" t="inlineStr">)" + inline_string + "</c></row></sheetData>" + conditional +
        "</worksheet>";
    Sheet sheet = read(part);
    // The cell data holds a place among the elements, between sheetPr and the conditional formats,
    // which is why the latter are at index 2.
    ASSERT_EQ(sheet.elements.size(), 3u);
    EXPECT_EQ(sheet.elements[2].raw, conditional);
    // Plain text is kept as text, not as markup.
    EXPECT_EQ(sheet.cells[0].extra, kNone);
    EXPECT_EQ(sheet.texts[sheet.cells[0].value.index], long_text);
  }
}

// Row 5 appears twice and A5 is given first as 1 and then as 9. The model ends up ordered by row
// and then column: B2, A5, C5.
TEST(WorksheetIo, RowsAndCellsOutOfOrderAreSortedAndALaterCellWins) {
  const std::string part = std::string(kHead) +
      R"(<sheetData><row r="5"><c r="C5"><v>3</v></c><c r="A5"><v>1</v></c></row>)"
      R"(<row r="2"><c r="B2"><v>2</v></c></row><row r="5" ht="20"><c r="A5"><v>9</v></c></row></sheetData></worksheet>)";
  Sheet sheet = read(part);
  ASSERT_EQ(sheet.cells.size(), 3u);
  EXPECT_EQ(sheet.cells[0].row, 1u);
  EXPECT_EQ(sheet.cells[1].column, 0u);
  // The value from the later row element replaces the earlier one in place, so three cells remain
  // out of four.
  EXPECT_EQ(sheet.cells[1].value.number, 9);
  EXPECT_EQ(sheet.cells[2].column, 2u);
  ASSERT_EQ(sheet.rows.size(), 2u);
  EXPECT_EQ(sheet.rows[1].index, 4u);
  // Counts A5 and C5 once each; the replaced A5 must not be counted again, or the row would claim
  // a cell that belongs to nobody.
  EXPECT_EQ(sheet.rows[1].cell_count, 2u);
  // The height stands on the second element for row 5, so merging the two has to take over its
  // attributes too.
  EXPECT_EQ(sheet.rows[1].height, 20);
}

TEST(WorksheetIo, MalformedAndOversizedPartsAreRefused) {
  struct Case {
    std::string part;
    ReadFailure::Kind kind;
  };
  const std::string open = std::string(kHead);
  // The references lie just outside the grid: rows run from 1 to 1048576, columns end at XFD, and
  // a cell must name the row it stands in. The last part is well formed and fails on its count
  // alone, one row and three cells against an allowance of three.
  const std::vector<Case> cases = {
      {R"(<!DOCTYPE w [<!ENTITY a "aaaa">]><worksheet><sheetData/></worksheet>)", ReadFailure::Kind::Malformed},
      {open + "<sheetData><row r=\"1\">", ReadFailure::Kind::Malformed},
      {"<workbook/>", ReadFailure::Kind::Malformed},
      {open + R"(<sheetData><row r="1048577"/></sheetData></worksheet>)", ReadFailure::Kind::Malformed},
      {open + R"(<sheetData><row r="0"/></sheetData></worksheet>)", ReadFailure::Kind::Malformed},
      {open + R"(<sheetData><row r="1"><c r="XFE1"><v>1</v></c></row></sheetData></worksheet>)", ReadFailure::Kind::Malformed},
      {open + R"(<sheetData><row r="1"><c r="A2"><v>1</v></c></row></sheetData></worksheet>)", ReadFailure::Kind::Malformed},
      {open + R"(<cols><col min="0" max="1"/></cols><sheetData/></worksheet>)", ReadFailure::Kind::Malformed},
      {open + R"(<sheetData><row r="1"><c r="A1"/><c r="B1"/><c r="C1"/></row></sheetData></worksheet>)", ReadFailure::Kind::Limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Sheet sheet;
    // The first number bounds one sheet and the second the whole workbook. A new allowance for
    // each case keeps one part's use from affecting the next.
    CellAllowance allowance{3, 100};
    auto status = read_worksheet_bytes(c.part, sheet, allowance);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, c.kind);
  }
  // The workbook-wide allowance is shared by its sheets.
  Sheet first, second;
  // Each of the two sheets takes two, a row and a cell. The first leaves one of the three, so the
  // second is refused even though the same part was accepted just before. That works because both
  // calls are given the same allowance object.
  CellAllowance allowance{100, 3};
  const std::string two = open + R"(<sheetData><row r="1"><c r="A1"/></row></sheetData></worksheet>)";
  EXPECT_TRUE(read_worksheet_bytes(two, first, allowance).ok());
  auto refused = read_worksheet_bytes(two, second, allowance);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ReadFailure::Kind::Limit);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
