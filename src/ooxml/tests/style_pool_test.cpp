/*
 * Feeds small hand-written XML texts and values to the readers of styles, theme colours and number
 * formats, and fixes the answer for absent, malformed, repeated and out-of-range input. Pools come
 * from two sources: pool_of wraps a fragment in the root element and parses it, while tests about
 * following a cell format to its colour or code fill a StylePool field by field. Formats refer to
 * fonts, fills and borders by index, so several tests check that an entry keeps its place even
 * when its content cannot be used. The tests share no state and can run in any order.
 */
#include "ooxml/style_pool.h"

#include <gtest/gtest.h>

#include "ooxml/number_formats.h"
#include "ooxml/theme_colors.h"

namespace ombrix::ooxml {
namespace {

// A parse error is recorded as a failure and an empty pool returned, so the caller's size
// assertion stops the test before anything is indexed.
StylePool pool_of(const std::string& inner) {
  auto pool = read_style_pool("<styleSheet>" + inner + "</styleSheet>");
  EXPECT_TRUE(pool.ok()) << pool.error();
  return pool.ok() ? std::move(pool).value() : StylePool{};
}

TEST(StylePool, FontsAndTheirChildren) {
  const auto pool = pool_of(
      R"(<fonts><font><b/><sz val="11"/><name val="Calibri"/></font>)"
      R"(<font><b val="0"/><i val="on"/><sz val="12"/><sz/><color theme="1" tint="-0.5"/><scheme val="minor"/><u/></font>)"
      R"(<x:font xmlns:x="urn:x"><b val="1"/><i/><sz val="abc"/></x:font></fonts>)"
      R"(<dxfs><dxf><font><b/></font><fill><patternFill patternType="solid"/></fill><border><left style="thin"/></border></dxf></dxfs>)");
  // Three, not four: the font inside dxfs belongs to a differential format and must not shift the
  // indices. The third is counted although it carries a namespace prefix, because elements are
  // matched by their local name.
  ASSERT_EQ(pool.fonts.size(), 3u);
  EXPECT_EQ(pool.fonts[0], (PoolFont{11.0, "Calibri", std::nullopt, std::nullopt, true, false}));
  // The empty second sz clears the 12 read before it, so the last element wins. A val of "0" turns
  // bold off, "on" is not among the texts accepted as true, and the underline leaves no trace in
  // the pool.
  EXPECT_EQ(pool.fonts[1], (PoolFont{std::nullopt, std::nullopt, "minor",
                                     StyleColor(ThemeColor{1, -0.5}), false, false}));
  // An i element without val means true. A size that is not a number is dropped without failing
  // the part.
  EXPECT_EQ(pool.fonts[2], (PoolFont{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
                                     true}));
  EXPECT_TRUE(pool.fills.empty());  // differential formats stay out
  EXPECT_TRUE(pool.borders.empty());
}

// A producer that wraps its own font extension in alternate content keeps
// the font's place in the list through the fallback.
TEST(StylePool, FontsInsideAlternateContentKeepTheirPlace) {
  const auto pool = pool_of(
      R"(<fonts><font><sz val="11"/></font>)"
      R"(<mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">)"
      R"(<mc:Choice xmlns:hs="urn:vendor" Requires="hs"><font hs:extension="1"><sz val="9"/><hs:size val="100"/></font></mc:Choice>)"
      R"(<mc:Fallback><font><sz val="9"/><b/></font></mc:Fallback></mc:AlternateContent>)"
      R"(<font><sz val="14"/></font></fonts>)");
  // Reading both branches would give four fonts and reading neither would give two. Either way a
  // format that refers to font 2 would get the wrong one.
  ASSERT_EQ(pool.fonts.size(), 3u);
  EXPECT_EQ(pool.fonts[1].size, 9.0);
  // Both branches state size 9, so bold, which only the fallback has, shows which branch was read.
  EXPECT_TRUE(pool.fonts[1].bold);
  EXPECT_EQ(pool.fonts[2].size, 14.0);
}

TEST(StylePool, FillsBordersAndColours) {
  const auto pool = pool_of(
      R"(<fills><fill><patternFill/></fill>)"
      R"(<fill><patternFill patternType="solid"><fgColor rgb="FFFF0000"/><bgColor indexed="64"/></patternFill></fill>)"
      R"(<fill><gradientFill><stop position="0"><color rgb="FF000000"/></stop></gradientFill></fill></fills>)"
      R"(<borders><border><left/><right style="none"/><diagonal style="thin"/><start style="thin"/>)"
      R"(<top style="thin"><color rgb=" ff0000 "/></top><color rgb="FF00FF00"/><bottom style="dashed"><color auto="1"/></bottom></border></borders>)");
  ASSERT_EQ(pool.fills.size(), 3u);
  // A patternFill without a type counts as "none", whereas the gradient below leaves its type
  // unset.
  EXPECT_EQ(pool.fills[0], (PoolFill{"none", std::nullopt, std::nullopt}));
  // The alpha digits are dropped: "FFFF0000" becomes "#FF0000". Index 64 is kept as an index and
  // not resolved at this stage.
  EXPECT_EQ(pool.fills[1],
            (PoolFill{"solid", StyleColor(RgbColor{"#FF0000"}), StyleColor(IndexedColor{64})}));
  // A gradient is not interpreted, but it still takes up its place so that later fill ids stay
  // right.
  EXPECT_EQ(pool.fills[2], PoolFill{});
  ASSERT_EQ(pool.borders.size(), 1u);
  const PoolBorder& border = pool.borders[0];
  // A side without a style and a side with style "none" both count as absent. The start element
  // does not stand in for left either, although it has a style.
  EXPECT_FALSE(border.left);
  EXPECT_FALSE(border.right);
  // The colour text is trimmed and put in upper case. The colour element that follows directly
  // under border belongs to no side and must not overwrite this one.
  EXPECT_EQ(border.top, (PoolBorderSide{"thin", StyleColor(RgbColor{"#FF0000"})}));
  EXPECT_EQ(border.bottom, (PoolBorderSide{"dashed", StyleColor(AutoColor{})}));
}

TEST(StylePool, CellFormatsCountsAndNumberFormats) {
  const auto pool = pool_of(
      R"(<numFmts count="9"><numFmt numFmtId="164" formatCode="0.0"/><numFmt numFmtId="164" formatCode="0.00"/>)"
      R"(<numFmt numFmtId="3" formatCode="0.000"/><numFmt formatCode="lost"/></numFmts>)"
      R"(<cellStyleXfs count="5"><xf fontId="7"/><xf/></cellStyleXfs>)"
      R"(<cellXfs><xf/><xf fontId="2" fillId=" +3" borderId="x" numFmtId="164" xfId="1" applyFont="0" applyFill="true" applyAlignment="yes">)"
      R"(<alignment horizontal="center" vertical="middle" wrapText="1"/></xf></cellXfs>)");
  // The later declaration of id 164 replaces the earlier one, a built-in id such as 3 may be
  // declared as well, and a declaration without an id is dropped. The count of 9 in the file plays
  // no part.
  EXPECT_EQ(pool.num_fmts, (std::map<std::uint32_t, std::string>{{3, "0.000"}, {164, "0.00"}}));
  // These formats are only counted, so the reference to a seventh font that does not exist passes
  // here. The count is of the elements found, not the 5 that the file claims.
  EXPECT_EQ(pool.cell_style_xfs_count, 2u);
  ASSERT_EQ(pool.cell_xfs.size(), 2u);
  EXPECT_EQ(pool.cell_xfs[0], CellXf{});
  // The border id is left at its default here because "x" is not a number.
  CellXf expected;
  expected.font_id = 2;
  // Stored as " +3": a leading space and a plus sign are accepted in whole numbers.
  expected.fill_id = 3;
  expected.num_fmt_id = 164;
  expected.xf_id = 1;
  expected.apply_font = false;
  expected.apply_fill = true;
  // "yes" is not accepted as true, so the flag is present and false.
  expected.apply_alignment = false;
  // "middle" is not a vertical alignment the standard knows. The text is passed on as the file has
  // it.
  expected.alignment = XfAlignment{"center", "middle", true};
  EXPECT_EQ(pool.cell_xfs[1], expected);
}

TEST(StylePool, BrokenPartsFailNamingTheStylesPart) {
  // The text ends after a complete tag, so what is wrong is only that elements remain open. The
  // next case ends inside a tag and must give a different message under the same prefix.
  const auto cut = read_style_pool("<styleSheet><cellXfs><xf/>");
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "xl/styles.xml 解析失败：元素未闭合");
  const auto broken = read_style_pool("<styleSheet><cellXfs><xf");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("xl/styles.xml 解析失败："));
  EXPECT_NE(broken.error(), "xl/styles.xml 解析失败：元素未闭合");
  EXPECT_FALSE(read_style_pool("<styleSheet></fonts>").ok());
}

// A few hundred kilobytes of compressed empty formats would otherwise
// build a pool of gigabytes; every entry the pool records counts.
TEST(StylePool, EntriesAreBounded) {
  const std::string part =
      R"(<styleSheet><numFmts><numFmt numFmtId="164" formatCode="0"/></numFmts>)"
      R"(<fonts><font/></fonts><fills><fill/></fills><borders><border/></borders>)"
      R"(<cellStyleXfs><xf/></cellStyleXfs><cellXfs><xf/><xf/></cellXfs></styleSheet>)";
  // One number format, font, fill and border, one style format and two cell formats make seven
  // entries. A limit of exactly seven passes and six does not. The style format counts towards it
  // although the pool keeps only the number of such formats.
  EXPECT_TRUE(read_style_pool(part, 7).ok());
  const auto refused = read_style_pool(part, 6);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "xl/styles.xml 超出 6 个样式条目上限");
  EXPECT_EQ(kMaxStylePoolEntries, 1048576u);
}

TEST(ColourElements, FirstMatchWins) {
  // Takes pairs in a vector rather than a map so that each case controls the order of the
  // attributes.
  auto color = [](std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<XmlAttribute> attributes;
    for (const auto& [name, value] : pairs) attributes.push_back({name, value});
    return read_color_element(attributes);
  };
  EXPECT_EQ(color({{"rgb", "#aabbcc"}}), StyleColor(RgbColor{"##AABBCC"}));  // a "#" in the value is kept
  // A theme index that is not a number does not end the search; the next kind of colour is tried.
  EXPECT_EQ(color({{"theme", "x"}, {"indexed", "5"}}), StyleColor(IndexedColor{5}));
  // Stricter than whole numbers: a tint with a space in front is not read and counts as zero.
  EXPECT_EQ(color({{"theme", "4"}, {"tint", " 0.5"}}), StyleColor(ThemeColor{4, 0.0}));
  // The kinds have a fixed order of precedence. The rgb value wins although theme is written
  // first.
  EXPECT_EQ(color({{"theme", "4"}, {"rgb", "FF112233"}}), StyleColor(RgbColor{"#112233"}));
  EXPECT_EQ(color({{"auto", "true"}}), StyleColor(AutoColor{}));
  // An auto attribute that says no states no colour at all, which is different from AutoColor.
  EXPECT_FALSE(color({{"auto", "0"}}));
  EXPECT_FALSE(color({}));
}

TEST(ThemeColors, SlotsInLightFirstOrder) {
  const auto colors = read_theme_colors(
      R"(<a:theme xmlns:a="urn:a"><a:themeElements><a:clrScheme name="x">)"
      R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
      R"(<a:lt1><a:srgbClr val="fafafa"/></a:lt1>)"
      R"(<a:dk2><a:prstClr val="black"/></a:dk2>)"
      R"(<a:lt2><a:sysClr val="window"/><a:srgbClr val="EEEEEE"/><a:srgbClr val="111111"/></a:lt2>)"
      R"(<a:accent1><a:srgbClr val="4472C4"/></a:accent1><a:extra><a:srgbClr val="123456"/></a:extra>)"
      R"(</a:clrScheme></a:themeElements></a:theme>)");
  ASSERT_TRUE(colors.ok()) << colors.error();
  // The file lists dk1 first, but theme indices expect each light slot before its dark one. The
  // preset colour of dk2 is not read and leaves empty text. In lt2 the system colour has no
  // lastClr, so the first srgbClr after it is used and the second ignored. The unknown a:extra
  // element gets no slot.
  EXPECT_EQ(*colors, (std::vector<std::string>{"#FAFAFA", "#000000", "#EEEEEE", "", "#4472C4", "",
                                               "", "", "", "", "", ""}));
  EXPECT_EQ(read_theme_colors("<a:theme><a:clrScheme>").error(),
            "xl/theme/theme1.xml 解析失败：元素未闭合");
  EXPECT_TRUE(read_theme_colors("<a:theme></b>").error().starts_with("xl/theme/theme1.xml 解析失败："));
}

TEST(ThemeColors, ResolutionTintsAndPalette) {
  // With no theme of its own a workbook gets the default colours, so an empty list still resolves
  // slots 0 to 11.
  const std::vector<std::string> none;
  const std::vector<std::string> theme = {"#FAFAFA", "", "", "", "#4472C4"};
  EXPECT_EQ(resolve_style_color(none, ThemeColor{1, 0}), "#000000");
  EXPECT_EQ(resolve_style_color(none, ThemeColor{4, 0}), "#4472C4");
  // Twelve slots end at index 11.
  EXPECT_EQ(resolve_style_color(none, ThemeColor{12, 0}), std::nullopt);
  EXPECT_EQ(resolve_style_color(theme, ThemeColor{0, 0}), "#FAFAFA");
  EXPECT_EQ(resolve_style_color(theme, ThemeColor{1, 0}), "#000000");  // empty slot: default
  // A positive tint moves each channel towards 255 by that share, and the result is rounded: 0 +
  // 255 * 0.5 = 127.5 gives 128, hex 80.
  EXPECT_EQ(resolve_style_color(none, ThemeColor{1, 0.5}), "#808080");
  EXPECT_EQ(resolve_style_color(none, ThemeColor{0, -0.5}), "#808080");
  // Worked by channel: 68 + 187 * 0.4 = 142.8 gives 8F, 114 + 141 * 0.4 = 170.4 gives AA, and 196
  // + 59 * 0.4 = 219.6 gives DC.
  EXPECT_EQ(resolve_style_color(none, ThemeColor{4, 0.4}), "#8FAADC");
  // A negative tint scales towards zero: 68, 114 and 196 times 0.75 are 51, 85.5 and 147, which
  // round to 33, 56 and 93 in hex.
  EXPECT_EQ(resolve_style_color(none, ThemeColor{4, -0.25}), "#335693");
  // Tints outside -1 to 1 end at white or black instead of running past the range of a channel.
  EXPECT_EQ(resolve_style_color(none, ThemeColor{4, 7.0}), "#FFFFFF");
  EXPECT_EQ(resolve_style_color(none, ThemeColor{4, -3.0}), "#000000");
  // Text that cannot be parsed as a colour is handed back as it is, with the tint left out.
  EXPECT_EQ(resolve_style_color({"not a colour"}, ThemeColor{0, 0.5}), "not a colour");
  // Indices 64 and 65 are the system's foreground and background and lie outside the palette of
  // 64; nothing above them resolves.
  EXPECT_EQ(resolve_style_color(none, IndexedColor{64}), "#000000");
  EXPECT_EQ(resolve_style_color(none, IndexedColor{65}), "#FFFFFF");
  EXPECT_EQ(resolve_style_color(none, IndexedColor{66}), std::nullopt);
  EXPECT_EQ(resolve_style_color(none, IndexedColor{8}), "#000000");
  EXPECT_EQ(resolve_style_color(none, AutoColor{}), std::nullopt);
  EXPECT_EQ(resolve_style_color(none, RgbColor{"#ABC"}), "#ABC");
  // Samples from the whole palette. The first eight colours are repeated from index 8 on, so 15
  // equals 7.
  const std::pair<std::uint32_t, const char*> palette[] = {
      {0, "#000000"}, {1, "#FFFFFF"}, {2, "#FF0000"}, {3, "#00FF00"}, {4, "#0000FF"},
      {5, "#FFFF00"}, {6, "#FF00FF"}, {7, "#00FFFF"}, {15, "#00FFFF"}, {16, "#800000"},
      {22, "#C0C0C0"}, {23, "#808080"}, {24, "#9999FF"}, {40, "#00CCFF"}, {55, "#969696"},
      {63, "#333333"}};
  for (const auto& [index, text] : palette) EXPECT_EQ(indexed_palette_color(index), text) << index;
}

TEST(ThemeColors, HexTextsAndReadability) {
  EXPECT_EQ(normalize_hex_color("ff0000"), "#FF0000");
  EXPECT_EQ(normalize_hex_color("#FFFF0000"), "#FF0000");
  EXPECT_EQ(normalize_hex_color("  #abc  "), "#ABC");
  // Empty input still gets its "#", which parse_hex_rgb can then refuse.
  EXPECT_EQ(normalize_hex_color(""), "#");
  EXPECT_EQ(normalize_hex_color("#"), "#");
  // Leading hashes are skipped, which keeps a colour readable when the file's own value already
  // began with one.
  EXPECT_TRUE(parse_hex_rgb("##FF0000"));
  EXPECT_FALSE(parse_hex_rgb("#FF000"));
  EXPECT_FALSE(parse_hex_rgb("#GG0000"));
  // Three accented letters are six bytes and so pass a check of the length; it is the check of the
  // digits that has to refuse them.
  EXPECT_FALSE(parse_hex_rgb("#\xC3\xA9\xC3\xA9\xC3\xA9"));
  const auto cls = [](const char* text) { return classify_color(*parse_hex_rgb(text)); };
  // These two neighbouring greys pin the boundary. The answers fit relative luminance: about 0.181
  // and 0.178 for the greys, 0.213 for red and 0.173 for the blue.
  EXPECT_EQ(cls("#767676"), ReadabilityClass::Light);
  EXPECT_EQ(cls("#757575"), ReadabilityClass::Dark);
  EXPECT_EQ(cls("#FF0000"), ReadabilityClass::Light);
  EXPECT_EQ(cls("#4472C4"), ReadabilityClass::Dark);
  // Text without a colour is taken as dark, while a missing fill gives no background class. A
  // background that is present but unreadable, as in the next case, is classed as dark.
  EXPECT_EQ(expected_readability(std::nullopt, std::nullopt), (Readability{ReadabilityClass::Dark, {}}));
  EXPECT_EQ(expected_readability("#FFFFFF", "junk"),
            (Readability{ReadabilityClass::Light, ReadabilityClass::Dark}));

  StylePool pool;
  pool.fonts = {PoolFont{}, PoolFont{11.0, "Arial", std::nullopt, StyleColor(AutoColor{}), false, false},
                PoolFont{11.0, "Arial", std::nullopt, StyleColor(RgbColor{"#FFFFFF"}), false, false}};
  pool.fills = {PoolFill{}, PoolFill{"solid", StyleColor(RgbColor{"#FF0000"}), std::nullopt},
                PoolFill{"gray125", StyleColor(RgbColor{"#FF0000"}), std::nullopt}};
  CellXf no_fill;
  no_fill.fill_id = 1;
  no_fill.apply_fill = false;
  CellXf red;
  red.fill_id = 1;
  red.font_id = 1;
  CellXf white_font_ignored;
  white_font_ignored.font_id = 2;
  white_font_ignored.apply_font = false;
  white_font_ignored.fill_id = 2;
  CellXf white_font;
  white_font.font_id = 2;
  pool.cell_xfs = {no_fill, red, white_font_ignored, white_font};
  // The format names the red fill but switches it off with applyFill, so no background is
  // reported.
  EXPECT_EQ(export_readability(pool, {}, 0), (Readability{ReadabilityClass::Dark, {}}));
  // An automatic font colour counts as dark text, and solid red is a light background.
  EXPECT_EQ(export_readability(pool, {}, 1),
            (Readability{ReadabilityClass::Dark, ReadabilityClass::Light}));
  // Two things are ignored here: the white font, because applyFont is off, and the red of the
  // fill, because its pattern is not solid.
  EXPECT_EQ(export_readability(pool, {}, 2), (Readability{ReadabilityClass::Dark, {}}));
  EXPECT_EQ(export_readability(pool, {}, 3), (Readability{ReadabilityClass::Light, {}}));
  // The pool has four formats, so index 4 is past the end and gets the answer for an unstyled
  // cell.
  EXPECT_EQ(export_readability(pool, {}, 4), (Readability{ReadabilityClass::Dark, {}}));
}

TEST(NumberFormats, ClassesTable) {
  // The ideographic space near the end is a literal of its own because a hex escape takes in all
  // the hex digits that follow; joined to "0. 0", the last escape would swallow the zero.
  const std::pair<const char*, const char*> table[] = {
      {"", "general"}, {"  General ", "general"}, {"@", "text"}, {"0.00%", "percent"},
      {"0%", "percent"}, {"yyyy-mm-dd", "datetime"}, {"m/d/yy", "datetime"},
      {"[h]:mm:ss", "datetime"}, {"mm:ss", "datetime"}, {"hh:mm AM/PM", "datetime"},
      {"d-mmm", "text"}, {"mmm", "text"}, {"h", "text"}, {"0", "number:decimals=0"},
      {"#,##0.00", "number:decimals=2"}, {"0.0#", "number:decimals=2"},
      {"0.000E+00", "number:decimals=3"}, {"0.?", "number:decimals=0"},
      {"# ?/?", "number:decimals=0"}, {"#,##0.00_);[Red](#,##0.00)", "number:decimals=2"},
      {"0.00 \"%\"", "percent"}, {"\"General\"", "text"}, {"\xE3\x80\x80" "0. 0", "number:decimals=1"},
      {"[$-409]yyyy", "datetime"}, {"0.\\0", "number:decimals=1"}};
  // Some answers are easy to get wrong: a percent sign counts even in quotes, "#" after the point
  // counts as a decimal while "?" does not, a space or backslash between the point and the digit
  // is skipped, and the "d" in "[Red]" does not make a date.
  for (const auto& [code, cls] : table) EXPECT_EQ(classify_number_format(code), cls) << code;
}

TEST(NumberFormats, DeclaredCodesWinAndOnlyGeneralIsKnown) {
  StylePool pool;
  pool.num_fmts = {{3, "0.000"}, {164, "0.0"}};
  // The order is deliberate: the position of a format differs from the number format id it holds.
  // The calls below take the position, so 0 means id 14 and 4 means id 2.
  for (std::uint32_t id : {14u, 0u, 164u, 3u, 2u}) {
    CellXf xf;
    xf.num_fmt_id = id;
    pool.cell_xfs.push_back(xf);
  }
  // A built-in id that the file does not declare gives no code, even though the standard defines
  // one. Id 0 is the exception and gives "General".
  EXPECT_EQ(number_format_code_of_xf(pool, 0), std::nullopt);
  EXPECT_EQ(number_format_code_of_xf(pool, 1), "General");
  EXPECT_EQ(number_format_code_of_xf(pool, 2), "0.0");
  // The file's own declaration of id 3 takes the place of the built-in meaning.
  EXPECT_EQ(number_format_code_of_xf(pool, 3), "0.000");
  EXPECT_EQ(number_format_code_of_xf(pool, 4), std::nullopt);
  // Past the end of the formats: no code rather than an error.
  EXPECT_EQ(number_format_code_of_xf(pool, 5), std::nullopt);
  // A declaration of id 0 wins over "General" too.
  pool.num_fmts[0] = "0.00";
  EXPECT_EQ(number_format_code_of_xf(pool, 1), "0.00");
  for (std::uint32_t id = 0; id < 200; ++id) {
    // The gaps at 23 to 26 and 41 to 44 are not built in, and neither is anything from 82 on.
    const bool builtin = id <= 22 || (id >= 27 && id <= 40) || (id >= 45 && id <= 81);
    EXPECT_EQ(is_builtin_number_format(id), builtin) << id;
  }
}

}  // namespace
}  // namespace ombrix::ooxml
