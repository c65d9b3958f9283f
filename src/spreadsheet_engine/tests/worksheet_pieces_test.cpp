// The worksheet writer's escaping against outside XML parsers, and the two
// ways large sheets are spread over threads: a part parsed in pieces must
// give the model one parse of the whole part gives (or decline, leaving
// the model untouched), and a part deflated in blocks must give the same
// bytes on any number of threads and decompress to the writer's text.

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>

#include "grid/a1_reference.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/row_scanner.h"
#include "spreadsheet_engine/worker_pool.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "spreadsheet_engine/worksheet_io.h"
#include "spreadsheet_engine/xml_text.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_engine {
namespace {

using namespace std::string_literals;

// Ends just after the worksheet start tag, so whoever uses it has to append the cell data and the
// closing worksheet tag. It declares the x14ac prefix because the row generators below put
// x14ac:dyDescent on every fifth row; undeclared, that prefix would be unbound.
constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x14ac="urn:x14ac">)";

// The reference the other ways of reading are held against. A failed parse is recorded with EXPECT
// rather than ASSERT, because ASSERT needs a function returning void, so the caller still gets
// whatever the sheet holds by then.
Sheet read_whole(std::string_view part) {
  Sheet sheet;
  sheet.name = "S";
  CellAllowance allowance;
  auto status = read_worksheet_bytes(part, sheet, allowance);
  EXPECT_TRUE(status.ok()) << (status ? "" : status.error().message);
  return sheet;
}

// The listed kinds keep an index into the sheet's texts, and the rest are printed from the number.
// A shared string takes the default branch too, which is why describe appends its table index
// separately.
std::string text_of(const Sheet& sheet, const Cell& cell) {
  switch (cell.kind) {
    case CellKind::Error:
    case CellKind::FormulaText:
    case CellKind::InlineString:
    case CellKind::Date: return std::string(sheet.texts[cell.value.index]);
    case CellKind::Blank: return "";
    default: return std::to_string(cell.value.number);
  }
}

// Everything a reader of the model can see of a cell, by value rather than
// by the indices the model happens to use.
std::string describe(const Sheet& sheet) {
  // Prefix, head and kept elements come first and in stored order, so two sheets that hold the
  // same elements in a different order give different descriptions.
  std::string out = sheet.prefix + "|" + sheet.head + "\n";
  for (const SheetElement& element : sheet.elements) out += element.name + "=" + element.raw + "\n";
  for (const RowInfo& row : sheet.rows) {
    out += "row " + std::to_string(row.index) + " " + std::string(markup_of(sheet, row.attributes)) + " " +
           std::to_string(row.cell_count) + (row.hidden ? " hidden" : "") + "\n";
    // A row owns the run of cell_count cells that starts at first_cell in the one vector of the
    // sheet. Offsets not shifted properly when pieces are joined would show here as cells under
    // the wrong row.
    for (std::uint32_t i = 0; i < row.cell_count; ++i) {
      const Cell& cell = sheet.cells[row.first_cell + i];
      out += "  " + std::to_string(cell.column) + " k" + std::to_string(int(cell.kind)) + " s" +
             std::to_string(cell.style) + " [" + text_of(sheet, cell) + "]";
      if (cell.kind == CellKind::SharedString) out += " sst" + std::to_string(cell.value.index);
      // kNone marks a missing extra or formula, so both are tested before being used as an index.
      if (cell.extra != kNone) {
        const CellExtra& extra = sheet.extras[cell.extra];
        out += " a{" + std::string(markup_of(sheet, extra.attributes)) + "} i{" +
               std::string(markup_of(sheet, extra.inline_markup)) + "} v{" +
               std::string(markup_of(sheet, extra.value_text)) + "}";
        if (extra.formula != kNone) {
          const Formula& formula = sheet.formulas[extra.formula];
          out += " f{" + formula.text + "|" + std::string(markup_of(sheet, formula.attributes)) + "|" +
                 std::to_string(formula.shared_index) + "}";
        }
      }
      out += "\n";
    }
  }
  // Copied into an ordered map so that the description does not depend on the order in which the
  // sheet's own container is walked. The origin is given by row, column and formula text, since
  // the formula's index may differ between two equal models.
  std::map<std::uint32_t, std::string> shared;
  for (const auto& [index, origin] : sheet.shared_formulas) {
    shared[index] = std::to_string(origin.row) + ":" + std::to_string(origin.column) + ":" +
                    sheet.formulas[origin.formula].text;
  }
  for (const auto& [index, origin] : shared) out += "shared " + std::to_string(index) + " " + origin + "\n";
  for (const ColumnRun& run : sheet.columns) out += "col " + std::to_string(run.min) + "-" + std::to_string(run.max) + "\n";
  for (const MergedRange& merge : sheet.merges) out += "merge " + std::to_string(merge.start_row) + "\n";
  // The fallbacks 99 and "-" give absent frozen rows and an absent tab color a visible mark, so a
  // value lost in one of two models changes the line.
  out += "view " + std::to_string(sheet.view.show_grid_lines) + std::to_string(sheet.view.frozen_rows.value_or(99)) +
         " tab " + sheet.tab_color.value_or("-") + "\n";
  return out;
}

// Rows of every kind the reader models: shared and plain formulas with
// stored results, texts that repeat and texts that do not, rich and plain
// inline strings, errors, dates, row and cell attributes it keeps as
// markup, cells without a reference; rows without a number on request.
std::string rows_of_every_kind(std::uint32_t first, std::uint32_t count, std::string_view p = "",
                               bool some_unnumbered = false) {
  // The prefix p includes its colon: "x:" turns each element name into x:row, x:c and so on, while
  // the default empty text leaves the names bare. Attribute names are not given the prefix.
  std::string out;
  const std::string x(p);
  for (std::uint32_t r = first; r < first + count; ++r) {
    const std::string n = std::to_string(r);
    // On request rows 3, 10, 17 and so on lose their number, and their first cell loses its
    // reference with it, so that the reader has to count rows to place them.
    const bool unnumbered = some_unnumbered && r % 7 == 3;
    out += "<" + x + "row" + (unnumbered ? "" : " r=\"" + n + "\"") + (r % 5 == 0 ? " spans=\"1:6\" x14ac:dyDescent=\"0.25\"" : "") +
           (r % 11 == 0 ? " hidden=\"1\"" : "") + ">";
    const std::string at = unnumbered ? "" : " r=\"A" + n + "\"";
    out += "<" + x + "c" + at + "><" + x + "v>" + std::to_string(r * 3) + "</" + x + "v></" + x + "c>";
    out += "<" + x + "c t=\"s\" s=\"2\"><" + x + "v>" + std::to_string(r % 4) + "</" + x + "v></" + x + "c>";
    // Rows of a shared formula mostly name just its index. Row 51 carries the text with the range
    // C51:C100 and index 1, and rows 52 to 99 refer to index 1 without text. A piece that began at
    // row 60 would therefore hold followers whose text lies in an earlier piece.
    if (r % 50 == 1) {
      out += "<" + x + "c t=\"str\"><" + x + "f t=\"shared\" ref=\"C" + n + ":C" + std::to_string(r + 49) + "\" si=\"" +
             std::to_string(r / 50) + "\">A" + n + "&amp;\"x\"</" + x + "f><" + x + "v>" + n + "x</" + x + "v></" + x + "c>";
    } else {
      out += "<" + x + "c t=\"str\"><" + x + "f t=\"shared\" si=\"" + std::to_string(r / 50) + "\"/><" + x + "v>" + n +
             "x</" + x + "v></" + x + "c>";
    }
    // Nine labels repeat through the rows, and every third row adds its own number: row 12 gives
    // "label 3 unique 12", row 13 just "label 4". Both repeated and single texts thus occur in
    // whichever piece a row falls.
    out += "<" + x + "c t=\"inlineStr\" cm=\"1\"><" + x + "is><" + x + "t>label " + std::to_string(r % 9) +
           (r % 3 == 0 ? " unique " + n : "") + "</" + x + "t></" + x + "is></" + x + "c>";
    if (r % 4 == 0) {
      out += "<" + x + "c t=\"inlineStr\"><" + x + "is><" + x + "r><" + x + "rPr><" + x + "b/></" + x + "rPr><" + x +
             "t>rich " + n + "</" + x + "t></" + x + "r></" + x + "is></" + x + "c>";
    }
    if (r % 6 == 0) out += "<" + x + "c t=\"e\"><" + x + "f>1/0</" + x + "f><" + x + "v>#DIV/0!</" + x + "v></" + x + "c>";
    if (r % 8 == 0) out += "<" + x + "c t=\"d\"><" + x + "v>2024-02-29T00:00:00</" + x + "v></" + x + "c>";
    // The stored result has more digits than its double needs, since 1.1 parses to the same value.
    // The number alone would not tell whether the file's own digits were kept, so describe prints
    // the value text as well.
    if (r % 9 == 0) out += "<" + x + "c><" + x + "f>A" + n + "*2</" + x + "f><" + x + "v>1.1000000000000001</" + x + "v></" + x + "c>";
    out += "</" + x + "row>";
  }
  return out;
}

// Puts the rows between elements the model reads, such as tab color, view and columns, which come
// out in describe's last lines. The text in after goes between the end of the cell data and the
// end of the worksheet. The dimension is the same however many rows are passed.
std::string part_with(const std::string& rows, std::string_view after = "") {
  return std::string(kHead) + R"(<sheetPr><tabColor rgb="FF00FF00"/></sheetPr><dimension ref="A1:H2000"/>)" +
         R"(<sheetViews><sheetView showGridLines="0" workbookViewId="0"><pane ySplit="1" topLeftCell="A2" state="frozen"/></sheetView></sheetViews>)" +
         R"(<cols><col min="1" max="2" width="12" customWidth="1"/></cols><sheetData>)" + rows + "</sheetData>" +
         std::string(after) + "</worksheet>";
}

// Content that follows the cell data, so a split read has to pick it up from beyond the last row.
// The extension declares its own prefix and holds an entity, which shows whether kept markup comes
// back exactly as it stood.
constexpr std::string_view kAfter =
    R"(<mergeCells count="1"><mergeCell ref="J1:K2"/></mergeCells><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)"
    R"(<extLst><ext uri="{X}"><x14:any xmlns:x14="urn:x14">kept &amp; as is</x14:any></ext></extLst>)";

// Three things have to agree with the single parse: the described model, the text written from it
// and the number of cells charged to the allowance.
TEST(WorksheetPieces, APartReadInPiecesGivesTheModelOfOneParse) {
  WorkerPool pool(3);
  struct Case {
    const char* label;
    std::string part;
    std::size_t pieces;
  };
  const std::string prefixed = R"(<?xml version="1.0"?><x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:x14ac="urn:x14ac"><x:sheetData>)" +
                               rows_of_every_kind(1, 600, "x:") + "</x:sheetData></x:worksheet>";
  // The second case asks for 16 pieces of 40 rows. It must still be read rather than declined, so
  // the number of pieces is a request and not a demand. The prefixed part has no elements around
  // its cell data and checks that rows are found under another name.
  const Case cases[] = {
      {"kept elements on both sides", part_with(rows_of_every_kind(1, 2000), kAfter), 7},
      {"more pieces than fit", part_with(rows_of_every_kind(1, 40)), 16},
      {"two pieces", part_with(rows_of_every_kind(1, 900)), 2},
      {"a prefixed part", prefixed, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Sheet whole = read_whole(c.part);
    Sheet pieces;
    pieces.name = "S";
    CellAllowance allowance;
    const std::uint64_t left_before = allowance.workbook_cells_left;
    auto read = read_worksheet_split(c.part, pieces, allowance, pool.poster(), c.pieces, nullptr);
    // The outer optional tells whether the part was split at all, the inner status whether the
    // reading went well. A declined part has to fail here, for otherwise there would be no split
    // model to compare.
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->ok());
    EXPECT_EQ(describe(pieces), describe(whole));
    EXPECT_EQ(write_worksheet(pieces), write_worksheet(whole));
    CellAllowance sequential;
    Sheet counted;
    ASSERT_TRUE(read_worksheet_bytes(c.part, counted, sequential).ok());
    // Both allowances start from the same default, so equal differences mean that the pieces
    // together were charged as many cells as one parse is, with no cell counted twice or missed.
    EXPECT_EQ(left_before - allowance.workbook_cells_left, left_before - sequential.workbook_cells_left);
  }
}

TEST(WorksheetPieces, PartsThatDoNotSplitSafelyAreLeftToOneParse) {
  WorkerPool pool(3);
  const std::string rows = rows_of_every_kind(1, 400);
  const std::size_t middle = rows.find("<row r=\"200\"");
  // Without this stop a changed generator would leave middle at npos, and the later substr from
  // there would throw instead of naming the cause.
  ASSERT_NE(middle, std::string::npos);
  // Inserts the text between rows 199 and 200 of 400, away from both ends, so that the oddity lies
  // among the rows and not at their edge.
  const auto with_inserted = [&](std::string_view text) {
    return part_with(rows.substr(0, middle) + std::string(text) + rows.substr(middle));
  };
  // A row that only its place numbers cannot start a piece.
  const std::string unnumbered = rows_of_every_kind(1, 400, "", true);
  // A split just before a row nested in a cell leaves a piece whose tags
  // do not match.
  std::string filler;
  // A thousand elements of four bytes make the first row about 4,000 bytes long. The halfway point
  // of the rows then falls inside this filler, and the next row start tag after it is the nested
  // one, which a division into two pieces would meet first.
  for (int i = 0; i < 1000; ++i) filler += "<a/>";
  const std::string nested = R"(<row r="1"><c r="A1"><extLst><ext>)" + filler +
                             R"(</ext><row r="2"/></extLst></c></row><row r="3"><c r="A3"><v>1</v></c></row>)";
  struct Case {
    const char* label;
    std::string part;
    // Cases that give no count are tried with six pieces; the nested row names two, because its
    // filler is laid out for a single cut.
    std::size_t pieces = 6;
  };
  // Several cases hide the text of a row start tag or of the end of the cell data inside a
  // comment, where a plain search for tags would take it for the real thing. Others are faults or
  // orderings that one parse has to judge with the whole part in view.
  const Case cases[] = {
      {"a comment among the rows", with_inserted("<!-- <row r=\"3\"> -->")},
      {"a processing instruction", with_inserted("<?pi x?>")},
      {"a CDATA section", part_with(rows.substr(0, middle) + "<row r=\"199\"><c><v><![CDATA[1]]></v></c></row>" + rows.substr(middle))},
      {"rows out of order", with_inserted("<row r=\"5\"><c r=\"A5\"><v>1</v></c></row>")},
      {"rows without numbers", part_with(unnumbered)},
      {"a row nested in a cell", part_with(nested), 2},
      {"a comment before the cell data", std::string(kHead) + "<!-- <row r=\"1\"> --><sheetData>" + rows + "</sheetData></worksheet>"},
      {"a comment after the cell data", part_with(rows, "<!-- </sheetData> -->")},
      {"a raw control byte in the head", std::string(kHead) + "<sheetPr codeName=\"a\x02\"/><sheetData>" + rows + "</sheetData></worksheet>"},
      {"a raw control byte", with_inserted("<row r=\"199\"><c r=\"A199\" t=\"inlineStr\"><is><t>a\x01</t></is></c></row>")},
      {"malformed rows", with_inserted("<row r=\"199\"><c></row>")},
      {"views after the cell data", part_with(rows, "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>")},
      {"no cell data", std::string(kHead) + "<sheetData/></worksheet>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sheet sheet;
    CellAllowance allowance;
    const auto read = read_worksheet_split(c.part, sheet, allowance, pool.poster(), c.pieces, nullptr);
    // Declining means no status at all, no cells or elements left in the sheet and nothing taken
    // from the allowance. A caller can then hand the same sheet and allowance to a single parse.
    EXPECT_FALSE(read.has_value());
    EXPECT_TRUE(sheet.cells.empty());
    EXPECT_TRUE(sheet.elements.empty());
    EXPECT_EQ(allowance.workbook_cells_left, CellAllowance{}.workbook_cells_left);
  }
  // A part over the cell allowance is left to the parse that names the limit.
  Sheet sheet;
  // The 400 rows hold at least four cells each, so 1,600 or more, which is above both numbers
  // given here.
  CellAllowance small{100, 1000};
  EXPECT_FALSE(read_worksheet_split(part_with(rows), sheet, small, pool.poster(), 4, nullptr).has_value());
}

// Rows of the plain form the scanner reads itself: numbers, shared and
// inline strings, booleans, errors, formulas with entities and shared
// followers, empty cells and rows, attributes in either quote and spaced out,
// prefixed attributes, line ends between elements.
std::string plain_rows(std::uint32_t first, std::uint32_t count) {
  std::string out;
  for (std::uint32_t r = first; r < first + count; ++r) {
    const std::string n = std::to_string(r);
    // Every thirteenth row is written as one self-closing tag with a height and no cells, so rows
    // with attributes alone are met between filled ones.
    if (r % 13 == 0) {
      out += "<row r=\"" + n + "\" ht='20' customHeight=\"1\"/>\n";
      continue;
    }
    out += "<row r=\"" + n + "\"" + (r % 5 == 0 ? " spans=\"1:6\" x14ac:dyDescent=\"0.25\"" : "") + ">\n ";
    // Spaces around the equals sign and single quotes are both legal XML. The added .5 makes the
    // numbers fractional: row 4 stores 12.5.
    out += "<c r=\"A" + n + "\" s = '1'><v>" + std::to_string(r * 3) + ".5</v></c>";
    // The carriage return stands between two cells, where it is mere white space. Inside a value
    // it would matter, since XML turns line ends in text into a single line feed; the cases below
    // expect the scanner to decline that.
    out += "<c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(r % 4) + "</v></c>\r\n";
    if (r % 50 == 1) {
      out += "<c r=\"C" + n + "\" t=\"str\"><f t=\"shared\" ref=\"C" + n + ":C" + std::to_string(r + 49) + "\" si=\"" +
             std::to_string(r / 50) + "\">A" + n + "&amp;&quot;x&apos;&lt;&gt;&quot;</f><v>" + n + " x</v></c>";
    } else {
      out += "<c r=\"C" + n + "\" t=\"str\"><f t=\"shared\" si=\"" + std::to_string(r / 50) + "\"/><v>" + n + " x</v></c>";
    }
    out += "<c r=\"D" + n + "\" t=\"b\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"E" + n + "\" s=\"3\"/>";
    if (r % 6 == 0) out += "<c r=\"F" + n + "\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>";
    // The empty value element and the space before the bracket of the end tag are legal forms that
    // a scanner matching fixed end tags would miss. The row's own end tag is spaced in the same
    // way.
    if (r % 9 == 0) out += "<c r=\"G" + n + "\" cm=\"1\"><f t=\"array\" ref=\"G" + n + "\">SUM(A1:A3)</f><v/></c >";
    out += "<c r=\"H" + n + "\" t=\"inlineStr\"><is><t>label " + std::to_string(r % 7) + "</t></is></c>";
    out += "</row >";
  }
  return out;
}

// The scanner against the parser: rows it reads must give the model the
// parser gives, and every row it declines, well-formed or not, is left to
// the parser, which then answers as it would alone.
TEST(WorksheetPieces, ScannedRowsGiveTheModelTheParserGives) {
  WorkerPool pool(3);
  struct Case {
    const char* label;
    std::string row;
    bool scanned;      // the scanner reads the row itself
    bool well_formed;  // and one parse of the part accepts it
  };
  // The two flags are independent. A rich inline string is well formed but not scanned, so the
  // parser has to take over. The cell A401 in row 400 is the reverse: its syntax is plain and the
  // scanner takes it, yet the part is refused because the reference names another row.
  const Case cases[] = {
      {"plain rows", plain_rows(400, 1), true, true},
      {"inline strings", R"(<row r="400"><c r="A400" t="inlineStr"><is> <t xml:space="preserve"> a&amp;b </t></is></c><c r="B400" t="inlineStr"><is><t/></is></c></row>)", true, true},
      {"a rich inline string", R"(<row r="400"><c r="A400" t="inlineStr"><is><r><t>a</t></r></is></c></row>)", false, true},
      {"an inline string's value", R"(<row r="400"><c r="A400" t="inlineStr"><f>"a"</f><v>a</v></c></row>)", false, true},
      {"a character reference", R"(<row r="400"><c r="A400" t="str"><f>"a&#10;b"</f><v>x</v></c></row>)", false, true},
      {"text outside ASCII", R"(<row r="400"><c r="A400" t="str"><f>"北京"</f><v>北京</v></c></row>)", false, true},
      {"a tab in a value", "<row r=\"400\" spans=\"1:\t2\"><c r=\"A400\"><v>1</v></c></row>", false, true},
      {"a carriage return in text", "<row r=\"400\"><c r=\"A400\" t=\"str\"><v>a\r\nb</v></c></row>", false, true},
      {"another child of a cell", R"(<row r="400"><c r="A400"><v>1</v><extLst><ext/></extLst></c></row>)", false, true},
      {"text in a cell", R"(<row r="400"><c r="A400">x<v>1</v></c></row>)", false, true},
      {"a bad cell reference", R"(<row r="400"><c r="A401"><v>1</v></c></row>)", true, false},
      {"a repeated attribute", R"(<row r="400"><c r="A400" s="1" s="2"><v>1</v></c></row>)", false, false},
      {"attributes run together", R"(<row r="400"><c r="A400"s="1"><v>1</v></c></row>)", false, false},
      {"a mismatched end tag", R"(<row r="400"><c r="A400"><v>1</x></c></row>)", false, false},
      {"a '<' in a value", R"(<row r="400"><c r="A<400"><v>1</v></c></row>)", false, false},
      {"a stray '&'", R"(<row r="400"><c r="A400" t="str"><v>a & b</v></c></row>)", false, false},
      {"an undeclared entity", R"(<row r="400"><c r="A400" t="str"><v>a&nbsp;b</v></c></row>)", false, false},
      {"']]>' in text", R"(<row r="400"><c r="A400" t="str"><v>a]]>b</v></c></row>)", false, false},
      {"a name starting with a digit", R"(<row r="400"><1c r="A400"/></row>)", false, false},
      {"a space inside '/>'", R"(<row r="400"><c r="A400" / ></row>)", false, false},
      {"an unquoted value", R"(<row r=400><c r="A400"/></row>)", false, false},
      {"an unclosed row", R"(<row r="400"><c r="A400"/>)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScannedRow scanned;
    // The row is scanned directly as well as within a part. A row wrongly declined would still
    // give the right model through the parser, so the comparison below could not reveal it.
    EXPECT_EQ(scan_plain_row(c.row, 0, scanned).has_value(), c.scanned);
    // The case fills the gap left at row 400, with rows 1 to 399 before it and 401 to 800 after
    // it, so the row numbers stay in order and any refusal comes from the case itself.
    const std::string part = part_with(plain_rows(1, 399) + c.row + plain_rows(401, 400), kAfter);
    Sheet whole;
    CellAllowance alone;
    const bool accepted = read_worksheet_bytes(part, whole, alone).ok();
    EXPECT_EQ(accepted, c.well_formed);
    // Two and five pieces put the seams in different places relative to the row under test, so it
    // is not tried at just one distance from a cut.
    for (const std::size_t pieces : {2, 5}) {
      Sheet split;
      CellAllowance allowance;
      const auto read = read_worksheet_split(part, split, allowance, pool.poster(), pieces, nullptr);
      // A part that one parse refuses must be declined, not answered with an error from a piece.
      // Being an ASSERT, it also keeps an empty optional from being dereferenced below.
      ASSERT_EQ(read.has_value(), accepted);
      if (!accepted) continue;
      ASSERT_TRUE(read->ok());
      EXPECT_EQ(describe(split), describe(whole));
      EXPECT_EQ(write_worksheet(split), write_worksheet(whole));
      EXPECT_EQ(allowance.workbook_cells_left, alone.workbook_cells_left);
    }
  }
}

// Plain rows damaged at random, byte by byte, read both ways: whatever the
// scanner takes the parser takes the same way, and what the parser refuses
// the pieces decline.
TEST(WorksheetPieces, DamagedPlainRowsReadAsTheParserReadsThem) {
  WorkerPool pool(2);
  // Rows 21 and 22 are the ones damaged. Intact rows 1 to 20 and 23 to 42 surround them, so damage
  // such as a lost quote or end tag can run into good rows.
  const std::string before = plain_rows(1, 20), after = plain_rows(23, 20);
  const std::string row = plain_rows(21, 2);
  // Bytes with a meaning in XML, together with a few letters and signs that occur in the rows' own
  // names and values. Edits drawn from these often give text that is nearly right, where two
  // readers are most likely to disagree.
  constexpr std::string_view kBytes = "<>/=\"'&;: \t\r\nrcvfx1#]";
  std::uint64_t state = 88172645463325252ull;
  // A 64-bit xorshift generator from a fixed seed, so each run makes the same damage and a failing
  // round can be repeated. The state must not start at zero, as shifts and exclusive-ors would
  // keep it there.
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int scanned_rows = 0, accepted_parts = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string damaged = row;
    for (int edits = 1 + static_cast<int>(next() % 3); edits > 0; --edits) {
      // The position may be one past the last byte. Insertion uses that to append, while removal
      // and replacement do nothing there, so a round can end with fewer real edits than it drew.
      const std::size_t at = next() % (damaged.size() + 1);
      const char byte = kBytes[next() % kBytes.size()];
      switch (next() % 3) {
        case 0: damaged.insert(at, 1, byte); break;
        case 1: if (at < damaged.size()) damaged.erase(at, 1); break;
        default: if (at < damaged.size()) damaged[at] = byte; break;
      }
    }
    ScannedRow scan;
    if (scan_plain_row(damaged, 0, scan)) ++scanned_rows;
    const std::string part = part_with(before + damaged + after);
    Sheet whole;
    CellAllowance alone;
    const bool accepted = read_worksheet_bytes(part, whole, alone).ok();
    Sheet split;
    CellAllowance allowance;
    const auto read = read_worksheet_split(part, split, allowance, pool.poster(), 2, nullptr);
    if (!accepted) {
      // A failure prints the damaged rows themselves, since the round number is not shown
      // otherwise.
      ASSERT_FALSE(read.has_value()) << damaged;
      continue;
    }
    ++accepted_parts;
    if (!read) continue;  // a split the plan could not place
    ASSERT_TRUE(read->ok()) << damaged;
    ASSERT_EQ(describe(split), describe(whole)) << damaged;
  }
  // The damage leaves many rows for the scanner and many parts well formed.
  EXPECT_GT(scanned_rows, 100);
  EXPECT_GT(accepted_parts, 100);
}

// Builds the smallest package the tests load: the root relationship leads to the workbook, whose
// sheet entry names rId1, and the workbook's relationships resolve that to the sheet part. If the
// archive cannot be finished the result is an empty string, which the callers then notice when
// they open it.
std::string package_with_sheet(const std::string& sheet_part) {
  ZipWriter writer;
  const auto add = [&](std::string_view name, std::string_view content) { EXPECT_TRUE(writer.add_entry(name, content).ok()); };
  add("[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
      R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)");
  add("_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
  add("xl/_rels/workbook.xml.rels",
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)");
  add("xl/workbook.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)");
  add("xl/worksheets/sheet1.xml", sheet_part);
  auto bytes = writer.finish();
  return bytes.ok() ? *bytes : std::string();
}

// Gives the decompressed text of one entry. A missing name is recorded as a failure and answered
// with empty text, so the calling test goes on to its other checks.
std::string entry_text(const std::string& package, std::string_view name) {
  auto archive = ZipReader::open(package);
  EXPECT_TRUE(archive.ok());
  if (!archive) return {};
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    if (archive->entry(i).name != name) continue;
    auto content = archive->read_entry(i, std::uint64_t{1} << 30);
    EXPECT_TRUE(content.ok());
    return content.ok() ? *content : std::string();
  }
  ADD_FAILURE() << name;
  return {};
}

// A sheet whose text spans more than one batch of blocks, so that every
// seam between blocks and batches is crossed.
TEST(WorksheetPieces, ALargeSheetLoadsAndExportsTheSameOnAnyNumberOfThreads) {
  const std::string part = part_with(rows_of_every_kind(1, 45'000), kAfter);
  // Holds the fixture to its purpose: if the generator came to write shorter rows, this would fail
  // instead of letting the sheet shrink unnoticed below 9 MiB, or 9,437,184 bytes.
  ASSERT_GT(part.size(), std::size_t{9} << 20);
  const std::string package = package_with_sheet(part);
  WorkerPool pool(4);
  auto alone = load_workbook(package);
  auto spread = load_workbook(package, {}, nullptr, pool.poster());
  ASSERT_TRUE(alone.ok()) << alone.error().message;
  ASSERT_TRUE(spread.ok()) << spread.error().message;
  EXPECT_EQ(describe(spread->sheets[0]), describe(alone->sheets[0]));
  EXPECT_EQ(spread->cell_count, alone->cell_count);

  auto serial = export_workbook(*alone, package, ExportOptions{true});
  auto parallel = export_workbook(*spread, package, ExportOptions{true, pool.poster()});
  ASSERT_TRUE(serial.ok() && parallel.ok());
  // The packages are compared byte for byte, not just by content, so the number of threads may
  // affect neither where the text is cut nor how each block is compressed.
  EXPECT_EQ(serial->bytes, parallel->bytes);
  const std::string written = entry_text(parallel->bytes, "xl/worksheets/sheet1.xml");
  // Comparing with the text written in one go shows that no row is lost or doubled at a seam. The
  // well-formedness check after it adds a reading that does not depend on the writer.
  EXPECT_EQ(written, write_worksheet(alone->sheets[0]));
  WellFormedCheck check;
  check.feed(written);
  EXPECT_EQ(check.finish(), "");
  // Within a few percent of one stream over the whole text.
  auto whole = compress_zip_entry(written);
  ASSERT_TRUE(whole.ok());
  auto archive = ZipReader::open(parallel->bytes);
  ASSERT_TRUE(archive.ok());
  for (const auto& info : archive->entries()) {
    if (info.name == "xl/worksheets/sheet1.xml") {
      // The bound allows up to three tenths more: if one stream takes 1,000,000 bytes, the entry
      // must stay under 1,300,000. Multiplying before dividing keeps the integer arithmetic from
      // rounding the factor down to one.
      EXPECT_LT(info.compressed_size, whole->data.size() * 13 / 10);
    }
  }

  // A fault deep in a large sheet is named as one parse of it names it.
  std::string broken = part;
  // Puts a cell without an end tag just before row 40000 of 45,000, so much good text precedes the
  // fault. Both code and message must match, which a position counted from the start of a piece
  // would not.
  broken.insert(broken.rfind("<row r=\"40000\""), "<row r=\"39999\"><c></row>");
  const std::string broken_package = package_with_sheet(broken);
  auto refused_alone = load_workbook(broken_package);
  auto refused_spread = load_workbook(broken_package, {}, nullptr, pool.poster());
  ASSERT_FALSE(refused_alone.ok());
  ASSERT_FALSE(refused_spread.ok());
  EXPECT_EQ(refused_spread.error().code, refused_alone.error().code);
  EXPECT_EQ(refused_spread.error().message, refused_alone.error().message);
}

// The runs of rows an export cuts a sheet into, as a walk over every row
// cuts them: each holds the rows of one block of 2^k row numbers, k chosen
// so that a block holds about 5,000 cells and rows, and a block is cut
// again where its rows since the last cut reach 20,000 cells and rows.
std::vector<std::pair<std::uint32_t, std::uint32_t>> walked_runs(const Sheet& sheet) {
  const std::uint64_t rows = sheet.rows.size();
  // Rows count as units along with cells, so rows without cells still carry weight. The lower
  // bound of one keeps an empty sheet from causing a division by zero.
  const std::uint64_t units = std::max<std::uint64_t>(1, sheet.cells.size() + rows);
  const std::uint64_t rows_per_run = std::max<std::uint64_t>(1, 5'000 * rows / units);
  // Rounds down to a power of two. With 20,000 rows of three cells there are 80,000 units, so
  // 1,250 rows a run, a shift of 10 and blocks of 1,024 row numbers. The lower bound of one above
  // keeps the bit width at one or more, so the shift cannot fall below zero.
  const unsigned shift = static_cast<unsigned>(std::bit_width(rows_per_run) - 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  std::uint64_t cells = 0;
  std::uint32_t block = 0;
  for (const RowInfo& row : sheet.rows) {
    // The limit is tested before a row is added, so a run may pass 20,000 by its last row and a
    // row is never divided. In the band of 1,500-cell rows below, the rows before it in the block
    // add under 400 units; thirteen wide rows stay under the limit, the fourteenth passes it, and
    // the fifteenth opens a new run.
    if (runs.empty() || (row.index >> shift) != block || cells >= 20'000) {
      runs.emplace_back(row.index, row.index);
      cells = 0;
      block = row.index >> shift;
    }
    // The end moves to a row that exists, so in a sheet with gaps a run stops at its last row and
    // not at the end of its block.
    runs.back().second = row.index;
    cells += std::uint64_t{row.cell_count} + 1;
  }
  return runs;
}

// The runs are found by searching the rows, not walking them: on sheets of
// every density, with gaps, rows without cells and bands of rows so wide
// that blocks are cut within, they are the runs a walk gives.
TEST(WorksheetPieces, RunsOfRowsAreCutWhereAWalkOverEveryRowCutsThem) {
  struct Shape {
    const char* name;
    std::uint32_t rows;
    std::function<std::uint32_t(std::uint32_t)> cells;  // of row r (1-based); 0: a row without cells
    std::uint32_t step = 1;  // row numbers apart
  };
  const Shape shapes[] = {
      {"three cells a row", 20'000, [](std::uint32_t) { return 3u; }},
      {"one cell every seventh row", 9'000, [](std::uint32_t) { return 1u; }, 7},
      {"rows without cells between", 12'000, [](std::uint32_t r) { return r % 3 == 0 ? 0u : 2u; }},
      {"a band of wide rows", 6'000, [](std::uint32_t r) { return r >= 3000 && r < 3040 ? 1500u : 1u; }},
      {"wide rows throughout", 300, [](std::uint32_t r) { return 100u + (r * 37) % 900; }},
      {"one row", 1, [](std::uint32_t) { return 4u; }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::string rows;
    for (std::uint32_t i = 1; i <= shape.rows; ++i) {
      // Spreads the numbers by step: with 7 the rows are 1, 8, 15 and so on, and the 9,000th is
      // row 62,994. Blocks of row numbers then hold far fewer rows than their width suggests.
      const std::string r = std::to_string(1 + (i - 1) * shape.step);
      const std::uint32_t cells = shape.cells(i);
      if (cells == 0) {
        rows += "<row r=\"" + r + "\" ht=\"20\" customHeight=\"1\"/>";
        continue;
      }
      rows += "<row r=\"" + r + "\">";
      for (std::uint32_t c = 0; c < cells; ++c) {
        rows += "<c r=\"" + grid::column_index_to_letters(c) + r + "\"><v>" + std::to_string(c) + "</v></c>";
      }
      rows += "</row>";
    }
    const std::string package = package_with_sheet(std::string(kHead) + "<sheetData>" + rows + "</sheetData></worksheet>");
    auto workbook = load_workbook(package);
    ASSERT_TRUE(workbook.ok()) << workbook.error().message;
    auto written = export_workbook(*workbook, package, ExportOptions{true});
    ASSERT_TRUE(written.ok());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    // The lookup with at throws if the export recorded no pieces for the sheet. Pieces that hold
    // no rows are passed over, as the walk knows nothing of them.
    for (const WorksheetPiece& piece : written->worksheet_pieces.at("xl/worksheets/sheet1.xml")) {
      if (piece.rows) runs.emplace_back(piece.first_row, piece.last_row);
    }
    EXPECT_EQ(runs, walked_runs(workbook->sheets[0]));
  }
}

// A sheet exported in many runs of rows is read by readers that share no
// code with the engine: Python's zipfile checks every entry's CRC, and
// openpyxl reads every row back.
TEST(WorksheetPieces, AnExportDeflatedInRunsReadsBackInPythonsZipfileAndOpenpyxl) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-openpyxl is not installed";
  }
  constexpr std::uint32_t kRows = 60'000;
  std::string rows;
  for (std::uint32_t r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r * 3) + "</v></c><c r=\"B" + n +
            "\" t=\"inlineStr\"><is><t>label " + std::to_string(r % 9) + "</t></is></c></row>";
  }
  const std::string package = package_with_sheet(std::string(kHead) + "<sheetData>" + rows + "</sheetData></worksheet>");
  WorkerPool pool(4);
  auto workbook = load_workbook(package, {}, nullptr, pool.poster());
  ASSERT_TRUE(workbook.ok()) << workbook.error().message;
  auto written = export_workbook(*workbook, package, ExportOptions{true, pool.poster()});
  ASSERT_TRUE(written.ok()) << written.error().message;
  // The process number in the name keeps test runs going on at the same time from overwriting each
  // other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ombrix-runs-" + std::to_string(::getpid()) + ".xlsx");
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(file, std::ios::binary) << written->bytes;
  // The script is passed to the shell between single quotes, so it must not contain one itself.
  // testzip returns None when no entry fails its checksum, which is the first line expected below.
  const std::string script =
      "import sys, zipfile, openpyxl\n"
      "z = zipfile.ZipFile(sys.argv[1]); print(z.testzip())\n"
      "ws = openpyxl.load_workbook(sys.argv[1], read_only=True).active\n"
      "n = total = 0; last = None\n"
      "for a, b in ws.iter_rows(values_only=True):\n"
      "    n += 1; total += a; last = b\n"
      "print(n, total, last)\n";
  FILE* pipe = ::popen(("/usr/bin/python3 -c '" + script + "' " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string answer;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) answer += buffer;
  // pclose waits for Python to exit and gives its status, so the file may be removed only after
  // it. Error output was joined to the answer, so a traceback appears in the failure message.
  EXPECT_EQ(::pclose(pipe), 0) << answer;
  std::filesystem::remove(file);
  // The first column holds 3, 6, 9 and so on, summing to 5,400,090,000, which does not fit in 32
  // bits; the leading 3ull makes the whole product 64 bits wide. The last label is "label 6", as
  // 60,000 leaves 6 when divided by 9.
  const std::uint64_t total = 3ull * kRows * (kRows + 1) / 2;
  EXPECT_EQ(answer, "None\n" + std::to_string(kRows) + " " + std::to_string(total) + " label " + std::to_string(kRows % 9) + "\n");
}

// The answer is also false when xmllint cannot be run, because the shell then returns a nonzero
// status. The test that uses it therefore needs the program installed and does not skip itself.
bool xmllint_accepts(const std::string& xml) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("ombrix-writer-" + std::to_string(::getpid()) + ".xml");
  std::ofstream(file, std::ios::binary) << xml;
  const int status = std::system(("xmllint --noout " + file.string() + " 2>/dev/null").c_str());
  std::filesystem::remove(file);
  return status == 0;
}

// Texts no writer should be trusted with, in every place the worksheet
// writer puts a text: an inline string, a formula and a formula's text
// result. The part must be well formed to expat and to libxml2, and read
// back as the same text where XML can hold it.
TEST(WorksheetWriter, HostileTextsGiveWellFormedPartsThatReadBack) {
  // Two expectations are kept because cell texts and formulas come back differently. A control
  // byte 1 returns as that byte in a cell text, but as the seven characters _x0001_ in a formula.
  struct Case {
    const char* label;
    std::string text;
    std::string cell_text;  // the inline string read back
    std::string formula;    // the formula read back
  };
  const std::string long_text = [] {
    std::string out;
    for (int i = 0; i < 20'000; ++i) out += "<&>\"']]>";
    return out;
  }();
  // Each byte that is not valid UTF-8 becomes one replacement character: three for the encoded
  // surrogate, two for the cut sequence. Text that already looks like an escape must return
  // unchanged and not as the letter A. The control literal is split before its b, which the hex
  // escape would otherwise absorb, and the nul text needs the s suffix to keep its full length.
  const std::vector<Case> cases = {
      {"markup", "<c r=\"A1\"><v>1</v></c>&amp;", "<c r=\"A1\"><v>1</v></c>&amp;", "<c r=\"A1\"><v>1</v></c>&amp;"},
      {"section end", "a]]>b", "a]]>b", "a]]>b"},
      {"quotes", "say \"hi\" 'there'", "say \"hi\" 'there'", "say \"hi\" 'there'"},
      {"formula operators", "IF(A1<B1,\"a&b\",\">\")", "IF(A1<B1,\"a&b\",\">\")", "IF(A1<B1,\"a&b\",\">\")"},
      {"control characters", "a\x01\x08\x0B\x0C\x1F" "b", "a\x01\x08\x0B\x0C\x1F" "b", "a_x0001__x0008__x000B__x000C__x001F_b"},
      {"nul", "a\0b"s, "a\0b"s, "a_x0000_b"},
      {"line ends and tabs", "a\r\nb\tc\rd", "a\r\nb\tc\rd", "a\r\nb\tc\rd"},
      {"non-characters", "x\xEF\xBF\xBE\xEF\xBF\xBFy", "x\xEF\xBF\xBE\xEF\xBF\xBFy", "x_xFFFE__xFFFF_y"},
      {"an encoded surrogate", "s\xED\xA0\x80t", "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDt", "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDt"},
      {"a cut sequence", "c\xE4\xB8", "c\xEF\xBF\xBD\xEF\xBF\xBD", "c\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a stray continuation byte", "\x80z", "\xEF\xBF\xBDz", "\xEF\xBF\xBDz"},
      {"astral and CJK", "\xF0\x9F\x98\x80 中文，", "\xF0\x9F\x98\x80 中文，", "\xF0\x9F\x98\x80 中文，"},
      {"a literal escape", "_x0041_", "_x0041_", "_x0041_"},
      {"very long text", long_text, long_text, long_text},
  };
  // Reading an empty sheet first lets the reader fill in the prefix and head the writer needs. The
  // rows are then added to the model directly, because XML could not carry some of these texts in.
  Sheet sheet = read_whole(std::string(kHead) + "<sheetData/></worksheet>");
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    // The row is added before its cells, since first_cell is taken from the present size of the
    // cell vector. Its two cells must follow directly.
    sheet.rows.push_back(RowInfo{.index = i, .first_cell = static_cast<std::uint32_t>(sheet.cells.size()), .cell_count = 2});
    Cell text_cell{.row = i, .column = 0, .kind = CellKind::InlineString};
    text_cell.value.index = sheet.texts.add(cases[i].text);
    sheet.cells.push_back(text_cell);
    // The order matters: the formula goes in first, the extra then refers to it as the last
    // formula, and the cell refers to that extra in the same way.
    sheet.formulas.push_back(Formula{.text = cases[i].text});
    sheet.extras.push_back(CellExtra{.formula = static_cast<std::uint32_t>(sheet.formulas.size() - 1)});
    Cell formula_cell{.row = i, .column = 1, .kind = CellKind::FormulaText, .extra = static_cast<std::uint32_t>(sheet.extras.size() - 1)};
    formula_cell.value.index = sheet.texts.add(cases[i].text);
    sheet.cells.push_back(formula_cell);
  }
  const std::string written = write_worksheet(sheet);
  WellFormedCheck check;
  check.feed(written);
  EXPECT_EQ(check.finish(), "");
  EXPECT_TRUE(xmllint_accepts(written));
  const Sheet back = read_whole(written);
  // The loop below finds the cells of case i at 2i and 2i + 1, so a lost or added cell has to stop
  // the test before a wrong or missing cell is indexed.
  ASSERT_EQ(back.cells.size(), cases.size() * 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Cell& text_cell = back.cells[2 * i];
    const Cell& formula_cell = back.cells[2 * i + 1];
    ASSERT_EQ(text_cell.kind, CellKind::InlineString);
    EXPECT_EQ(back.texts[text_cell.value.index], cases[i].cell_text);
    ASSERT_EQ(formula_cell.kind, CellKind::FormulaText);
    EXPECT_EQ(back.texts[formula_cell.value.index], cases[i].cell_text);
    ASSERT_NE(formula_cell.extra, kNone);
    EXPECT_EQ(back.formulas[back.extras[formula_cell.extra].formula].text, cases[i].formula);
    // Each case alone too: a fault one text causes is not hidden by another.
    Sheet single = read_whole(std::string(kHead) + "<sheetData/></worksheet>");
    single.rows.push_back(RowInfo{.index = 0, .first_cell = 0, .cell_count = 1});
    // An error cell sends the text through another kind of value than the two above. This sheet is
    // checked for being well formed and is not read back.
    Cell cell{.row = 0, .column = 0, .kind = CellKind::Error};
    cell.value.index = single.texts.add(cases[i].text);
    single.cells.push_back(cell);
    WellFormedCheck alone;
    alone.feed(write_worksheet(single));
    EXPECT_EQ(alone.finish(), "");
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
