/*
 * Table-driven checks of formula text as it is split into tokens, parsed into references and
 * rewritten when rows, columns or sheets change. Inputs and results are plain strings, so the
 * tables pin exact spelling, including quotes, dollar signs and the case of sheet names.
 * Tokenizing comes first because telling a reference from a function, a name or quoted text
 * decides what a rewrite may touch. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/formula_tokens.h"

namespace ombrix::spreadsheet_engine {
namespace {

TEST(FormulaTokens, JoinGivesTheFormulaBackAndKindsAreRead) {
  struct Case {
    std::string_view formula;
    std::vector<std::pair<FormulaTokenKind, std::string_view>> tokens;
  };
  using K = FormulaTokenKind;
  // What follows a word helps decide its kind: LOG10 would also fit a cell address, but the
  // parenthesis after it makes it a Function. Column XFD is the last one, so XFE1 falls back to
  // Name. The space in "A1 B1" is kept as a token, without which joining could not restore the
  // text.
  const std::vector<Case> cases = {
      {"SUM(A1:B2,'Q 1'!$C$3)",
       {{K::Function, "SUM"}, {K::OpenParen, "("}, {K::Reference, "A1:B2"}, {K::Separator, ","},
        {K::Reference, "'Q 1'!$C$3"}, {K::CloseParen, ")"}}},
      {"\"A1\"&B2", {{K::String, "\"A1\""}, {K::Operator, "&"}, {K::Reference, "B2"}}},
      {"LOG10(A:A)+Sheet2!3:5", {{K::Function, "LOG10"}, {K::OpenParen, "("}, {K::Reference, "A:A"},
                                 {K::CloseParen, ")"}, {K::Operator, "+"}, {K::Reference, "Sheet2!3:5"}}},
      {"Table1[[#This Row],[Amt]]*TAX", {{K::Name, "Table1[[#This Row],[Amt]]"}, {K::Operator, "*"}, {K::Name, "TAX"}}},
      {"IF(A1<>TRUE,#N/A,1.5E+3%)",
       {{K::Function, "IF"}, {K::OpenParen, "("}, {K::Reference, "A1"}, {K::Operator, "<>"}, {K::Boolean, "TRUE"},
        {K::Separator, ","}, {K::Error, "#N/A"}, {K::Separator, ","}, {K::Number, "1.5E+3"}, {K::Operator, "%"},
        {K::CloseParen, ")"}}},
      {"{1,2;3,4}", {{K::ArrayOpen, "{"}, {K::Number, "1"}, {K::Separator, ","}, {K::Number, "2"},
                     {K::Separator, ";"}, {K::Number, "3"}, {K::Separator, ","}, {K::Number, "4"}, {K::ArrayClose, "}"}}},
      {"A1 B1", {{K::Reference, "A1"}, {K::Whitespace, " "}, {K::Reference, "B1"}}},
      {"[1]Ext!A1+Sheet1:Sheet3!B2+XFE1",
       {{K::Reference, "[1]Ext!A1"}, {K::Operator, "+"}, {K::Reference, "Sheet1:Sheet3!B2"}, {K::Operator, "+"},
        {K::Name, "XFE1"}}},
      {"'It''s'!A1", {{K::Reference, "'It''s'!A1"}}},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize_formula(c.formula);
    ASSERT_TRUE(tokens) << c.formula << ": " << tokens.error();
    // Joining proves only that no character was lost; a wrong split would still pass, so kinds and
    // texts are compared below.
    EXPECT_EQ(join_tokens(*tokens), c.formula);
    // This has to be an ASSERT: the loop indexes the result by the expected count, and a shorter
    // result would be read past its end.
    ASSERT_EQ(tokens->size(), c.tokens.size()) << c.formula;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ((*tokens)[i].kind, c.tokens[i].first) << c.formula << " #" << i;
      EXPECT_EQ((*tokens)[i].text, c.tokens[i].second) << c.formula << " #" << i;
    }
  }
}

TEST(FormulaTokens, MalformedTextIsRefused) {
  // These cover an unclosed string, parenthesis, array and sheet quote, a stray closing
  // parenthesis, and a character that belongs to no token.
  for (const std::string_view formula : {"\"open", "SUM(A1", "A1)", "{1,2", "'Q 1!A1", "A1 ~ B1"}) {
    EXPECT_FALSE(tokenize_formula(formula)) << formula;
  }
}

TEST(FormulaReferences, RowAndColumnShiftsFollowTheCells) {
  struct Case {
    std::string_view formula;
    // The fields are the axis, the zero-based index where the change starts, a signed count
    // (negative deletes) and the sheet being changed. With {Rows, 3, -2}, indexes 3 and 4 go,
    // which are rows 4 and 5, so A4 becomes #REF! and A9 becomes A7.
    GridShift shift;
    std::string_view expected;
  };
  using A = GridShift::Axis;
  // Dollar signs do not hold a reference still here, since the cell itself moves: inserting 3 rows
  // at index 2 turns $A$5 into $A$8. An area loses only its deleted part and becomes #REF! when
  // nothing is left.
  const std::vector<Case> cases = {
      {"A1+A5+$A$5", {A::Rows, 2, 3, "S"}, "A1+A8+$A$8"},
      {"SUM(A2:A10)", {A::Rows, 4, 2, "S"}, "SUM(A2:A12)"},           // spans the insertion: grows
      {"SUM(A2:A10)", {A::Rows, 3, -2, "S"}, "SUM(A2:A8)"},           // deletion inside: shrinks
      {"A4+A9", {A::Rows, 3, -2, "S"}, "#REF!+A7"},                   // a deleted cell
      {"SUM(A4:B5)", {A::Rows, 3, -2, "S"}, "SUM(#REF!)"},             // the whole area deleted
      {"SUM(A2:A5)", {A::Rows, 3, -5, "S"}, "SUM(A2:A3)"},             // its end deleted
      {"Other!A5+A5", {A::Rows, 0, 1, "S"}, "Other!A5+A6"},            // another sheet's reference stays
      {"s!A5+'T x'!B2", {A::Rows, 0, 1, "S"}, "s!A6+'T x'!B2"},       // sheet names ignore case
      {"A:A+3:4", {A::Rows, 0, 1, "S"}, "A:A+4:5"},                   // whole columns ignore rows
      {"B1+$C1+A:C", {A::Columns, 1, 2, "S"}, "D1+$E1+A:E"},
      {"B1+C1", {A::Columns, 1, -1, "S"}, "#REF!+B1"},
      {"\"A5\"&A5&TAX2", {A::Rows, 0, 1, "S"}, "\"A5\"&A6&TAX3"},    // TAX2 is a cell in column TAX
      {"A1048576", {A::Rows, 0, 1, "S"}, "#REF!"},                   // pushed off the sheet
      {"[1]S!A5+S:T!A5", {A::Rows, 0, 1, "S"}, "[1]S!A5+S:T!A5"},    // external and spans stay
  };
  for (const auto& c : cases) {
    // The second argument is the sheet holding the formula, which is where references without a
    // prefix point. They move here because it matches the shifted sheet.
    auto shifted = shift_formula(c.formula, "S", c.shift);
    ASSERT_TRUE(shifted) << c.formula;
    EXPECT_EQ(*shifted, c.expected) << c.formula;
  }
  // A formula that belongs to no sheet (a defined name) moves only prefixed references.
  EXPECT_EQ(*shift_formula("A5+S!A5", std::nullopt, {A::Rows, 0, 1, "S"}), "A5+S!A6");
}

TEST(FormulaReferences, SheetRenameRemoveAndCopy) {
  // Matching ignores case and reaches quoted prefixes, but leaves string literals and unprefixed
  // references alone. The new name gains quotes because it contains a space.
  EXPECT_EQ(*rename_sheet_in_formula("Data!A1+data!B2+'Data'!C3+A1+\"Data!A1\"", "Data", "Q 1"),
            "'Q 1'!A1+'Q 1'!B2+'Q 1'!C3+A1+\"Data!A1\"");
  // An apostrophe inside a quoted sheet name is written twice.
  EXPECT_EQ(*rename_sheet_in_formula("'Old'!A1", "Old", "It's"), "'It''s'!A1");
  // A sheet called A1 needs quotes, or its prefix would read as a cell address.
  EXPECT_EQ(*rename_sheet_in_formula("Old!A1", "Old", "A1"), "'A1'!A1");
  // A name qualified with the sheet follows it; one qualified with the workbook has no sheet.
  EXPECT_EQ(*rename_sheet_in_formula("IF(Defines!B2=42,[0]!Total,Defines!Local+'Defines'!Local+Other!Local)", "Defines", "Q 1"),
            "IF('Q 1'!B2=42,[0]!Total,'Q 1'!Local+'Q 1'!Local+Other!Local)");
  // A reference whose cells were deleted keeps naming its sheet.
  EXPECT_EQ(*rename_sheet_in_formula("Old!#REF!+'Old'!#REF!", "Old", "New"), "New!#REF!+New!#REF!");
  // The prefix goes together with the area, leaving a bare #REF!.
  EXPECT_EQ(*remove_sheet_in_formula("SUM(Gone!A1:B2)+Kept!A1+A1", "Gone"), "SUM(#REF!)+Kept!A1+A1");
  // A span loses the removed end to the sheet next to it inward, whichever
  // way it is written; a span of one sheet, or one whose ends are not
  // among the sheets, goes.
  const std::vector<std::string> order{"Jan", "Feb", "Mar", "Q 2"};
  // The order list still includes the removed sheet, since its position is what finds the
  // neighbour. Removing Mar from Jan:Mar steps inward to Feb, and Jan:Feb without Jan collapses to
  // plain Feb. Removing a middle sheet leaves the text unchanged.
  const struct {
    const char* formula;
    const char* removed;
    const char* expected;
  } spans[] = {
      {"SUM(Jan:Mar!B2)", "Mar", "SUM(Jan:Feb!B2)"},   {"SUM(Jan:Mar!B2)", "jan", "SUM(Feb:Mar!B2)"},
      {"SUM(Mar:Jan!B2)", "Mar", "SUM(Feb:Jan!B2)"},   {"SUM(Jan:Feb!B2)", "Jan", "SUM(Feb!B2)"},
      {"SUM('Feb:Q 2'!B2)", "Q 2", "SUM(Feb:Mar!B2)"}, {"SUM(Jan:Mar!B2)", "Feb", "SUM(Jan:Mar!B2)"},
      {"SUM(Feb:Feb!B2)", "Feb", "SUM(#REF!)"},         {"SUM(Jan:Other!B2)", "Jan", "SUM(#REF!)"},
  };
  for (const auto& c : spans) EXPECT_EQ(*remove_sheet_in_formula(c.formula, c.removed, order), c.expected) << c.formula;
  // Only a sheet strictly between the two ends counts, in either direction; an end sheet does not,
  // nor does a span inside a string literal.
  EXPECT_TRUE(spans_sheet("SUM(Jan:Mar!B2)", "Feb", order));
  EXPECT_TRUE(spans_sheet("SUM(Mar:Jan!B2)", "feb", order));
  EXPECT_FALSE(spans_sheet("SUM(Jan:Mar!B2)", "Mar", order));
  EXPECT_FALSE(spans_sheet("SUM(Jan!B2,Mar!B2)+\"Jan:Mar!B2\"", "Feb", order));
  // The offsets are rows, then columns. Unlike a shift, translation respects dollar signs: moving
  // 2 down and 1 right turns A1 into B3, $A1 into $A3 and A$1 into B$1.
  EXPECT_EQ(*translate_formula("A1+$A1+A$1+$A$1+SUM(B1:B3)", 2, 1), "B3+$A3+B$1+$A$1+SUM(C3:C5)");
  // Moving up from the first row leaves the grid, for a cell and a whole row alike.
  EXPECT_EQ(*translate_formula("A1+1:1", -1, 0), "#REF!+#REF!");
}

TEST(FormulaReferences, AreaListsAndParsing) {
  using A = GridShift::Axis;
  // A deleted entry is dropped from the list instead of becoming #REF!: row 4 goes, D4 disappears
  // and C9 becomes C8.
  EXPECT_EQ(shift_area_list("A1:B2 D4 C9", {A::Rows, 3, -1, "S"}), "A1:B2 C8");
  EXPECT_EQ(shift_area_list("A1:A3", {A::Rows, 1, 2, "S"}), "A1:A5");
  const auto reference = parse_reference("'Q 1'!$B$2:C$9");
  ASSERT_TRUE(reference);
  EXPECT_EQ(*reference->sheet, "Q 1");
  EXPECT_EQ(reference->shape, ReferenceShape::Area);
  // Parsed indexes are zero-based, so row 2 is 1 and column C is 2.
  EXPECT_EQ(reference->first_row, 1u);
  EXPECT_EQ(reference->last_column, 2u);
  EXPECT_TRUE(reference->last_row_absolute);
  EXPECT_FALSE(reference->last_column_absolute);
  EXPECT_EQ(format_reference(*reference), "'Q 1'!$B$2:C$9");
  // An area cannot pair a cell with a whole column.
  EXPECT_FALSE(parse_reference("A1:B"));
  EXPECT_FALSE(parse_reference("XFE1"));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
