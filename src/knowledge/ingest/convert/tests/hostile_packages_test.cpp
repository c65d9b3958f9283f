// Packages that try to make a conversion read or produce without bound, or
// that are broken, are refused with a short reason and nothing else.

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "core/work_stop.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/convert/package_reader.h"
#include "knowledge/ingest/refusal_reason.h"
#include "zip/zip_writer.h"

namespace ombrix::knowledge::convert {
namespace {

std::string package(const std::vector<std::pair<std::string, std::string>>& parts) {
  ZipWriter writer;
  for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_entry(name, data));
  return std::move(writer.finish()).value();
}

const std::string kRootRels =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";

std::string docx_with_body(const std::string& body) {
  return package({{"_rels/.rels", kRootRels},
                  {"word/document.xml", R"(<w:document xmlns:w="w"><w:body>)" + body + "</w:body></w:document>"}});
}

std::string workbook_with_sheet(const std::string& sheet) {
  return package({{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                  {"xl/_rels/workbook.xml.rels",
                   R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
                  {"xl/worksheets/sheet1.xml", sheet}});
}

std::string workbook_with_cells(std::size_t cells) {
  std::string sheet = R"(<worksheet><sheetData><row r="1">)";
  for (std::size_t i = 0; i < cells; ++i) sheet += R"(<c t="inlineStr"><is><t>v</t></is></c>)";
  sheet += "</row></sheetData></worksheet>";
  return workbook_with_sheet(sheet);
}

// 1 as "A", 27 as "AA".
std::string column_name(int column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

TEST(HostilePackages, BoundsAndDamageAreRefused) {
  const std::string long_paragraph = "<w:p><w:r><w:t>" + std::string(4096, 'a') + "</w:t></w:r></w:p>";
  std::string many_paragraphs;
  for (int i = 0; i < 64; ++i) many_paragraphs += long_paragraph;
  const std::string entity_bomb =
      R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>)"
      R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:body></w:document>)";

  struct Case {
    std::string name;
    Result<std::vector<DocBlock>, ConvertError> outcome;
    std::string reason_start;
  };
  ConverterLimits small;
  small.max_part_bytes = 64 * 1024;
  small.max_text_bytes = 100 * 1024;
  small.max_cells = 1000;
  small.max_sheet_grid = 10'000;
  std::vector<Case> table;
  table.push_back({"inflated part", docx_blocks(docx_with_body(std::string(1 << 20, ' ')), small),
                   "package part word/document.xml is larger than the read budget"});
  table.push_back({"too much text", docx_blocks(docx_with_body(many_paragraphs), ConverterLimits{.max_text_bytes = 64 * 1024}),
                   "the main document part is malformed: document text exceeds the conversion limit"});
  table.push_back({"entity declarations",
                   docx_blocks(package({{"_rels/.rels", kRootRels}, {"word/document.xml", entity_bomb}}), small),
                   "the main document part is malformed"});
  table.push_back({"broken XML", docx_blocks(docx_with_body("<w:p><w:r>"), small), ""});
  table.push_back({"no main part", docx_blocks(package({{"_rels/.rels", kRootRels}}), small),
                   "the package has no main document part"});
  table.push_back({"not a ZIP", docx_blocks("PK not really", small), "not a readable ZIP package"});
  std::string wide_table = "<w:tbl><w:tr>";
  for (int i = 0; i < 1001; ++i) wide_table += "<w:tc/>";
  wide_table += "</w:tr></w:tbl>";
  table.push_back({"too many table cells", docx_blocks(docx_with_body(wide_table), small),
                   "the main document part is malformed: document tables exceed the conversion limit"});
  table.push_back({"too many cells", xlsx_blocks(workbook_with_cells(1001), small),
                   "worksheet S is malformed: worksheet cells exceed the conversion limit"});
  std::string diagonal = "<worksheet><sheetData>";
  for (int i = 1; i <= 200; ++i) {
    const std::string row = std::to_string(i);
    diagonal += "<row r=\"" + row + "\"><c r=\"" + column_name(i) + row + "\" t=\"inlineStr\"><is><t>v</t></is></c></row>";
  }
  diagonal += "</sheetData></worksheet>";
  table.push_back({"cells strewn over a diagonal", xlsx_blocks(workbook_with_sheet(diagonal), small),
                   "worksheet S spreads its cells over 200 rows and 200 columns, more table cells than the conversion "
                   "limit"});
  for (auto& c : table) {
    ASSERT_FALSE(c.outcome) << c.name;
    EXPECT_EQ(c.outcome.error().message.rfind(c.reason_start, 0), 0u) << c.name << ": " << c.outcome.error().message;
  }
  // What the user is told of each: the limit or the construct, never
  // damage where the file is only over a limit.
  const std::map<std::string, std::string> told = {
      {"inflated part", "部件 word/document.xml 解压后超过 65536 字节的读取上限"},
      {"too much text", "提取出的文字超过转换上限"},
      {"entity declarations", "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件"},
      {"broken XML", "文件中的 XML 内容格式错误（可能已损坏）"},
      {"no main part", "文件缺少必需的部件（可能已损坏）"},
      {"not a ZIP", "文件不是可读取的 ZIP 包（可能已损坏）"},
      {"too many table cells", "表格单元格数超过转换上限"},
      {"too many cells", "工作表的单元格数超过转换上限"},
      {"cells strewn over a diagonal", "工作表 S 的单元格分布在 200 行、200 列上，超过表格转换的上限"},
  };
  for (auto& c : table) {
    ASSERT_TRUE(told.contains(c.name)) << c.name;
    EXPECT_EQ(document_refusal_reason(c.outcome.error().refusal), told.at(c.name)) << c.name << ": " << c.outcome.error().message;
  }
  std::string deep = R"(<w:document xmlns:w="w"><w:body>)";
  for (int i = 0; i < 100000; ++i) deep += "<w:sdt>";
  auto nested = docx_blocks(package({{"_rels/.rels", kRootRels}, {"word/document.xml", deep}}), {});
  ASSERT_FALSE(nested);
  EXPECT_EQ(document_refusal_reason(nested.error().refusal), "元素嵌套超过 1024 层的上限") << nested.error().message;
  auto within = xlsx_blocks(workbook_with_cells(1000), small);
  ASSERT_TRUE(within) << within.error().message;
}

// A crafted package names its parts and sheets with tens of thousands of
// characters (up to the ZIP format's 65,535 bytes): the refusal names the
// part or sheet in full as a field, and the reason built from it is short.
TEST(HostilePackages, LongNamesReachTheRefusalWholeAndTheReasonShortened) {
  const std::string bomb = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>)" + std::string(8u << 20, 'a');
  struct Case {
    std::string name;
    std::string subject;
    Result<std::vector<DocBlock>, ConvertError> outcome;
    RefusalKind kind;
    std::string reason_end;
  };
  const std::string part_40000 = "word/" + std::string(40000, 'a') + ".xml";
  const std::string part_65000 = "word/" + std::string(65000, 'a') + ".xml";
  auto docx_named = [&](const std::string& part) {
    return package({{"_rels/.rels", R"(<Relationships><Relationship Id="r" Type="t/officeDocument" Target=")" + part +
                                        R"("/></Relationships>)"},
                    {part, bomb}});
  };
  const std::string sheet_name(40000, 's');
  std::string diagonal = "<worksheet><sheetData>";
  for (int i = 1; i <= 200; ++i) {
    const std::string row = std::to_string(i);
    diagonal += "<row r=\"" + row + "\"><c r=\"" + column_name(i) + row + "\" t=\"inlineStr\"><is><t>v</t></is></c></row>";
  }
  diagonal += "</sheetData></worksheet>";
  const std::string workbook = package(
      {{"xl/workbook.xml", R"(<workbook><sheets><sheet name=")" + sheet_name + R"(" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml", diagonal}});
  const auto started = std::chrono::steady_clock::now();
  std::vector<Case> table;
  table.push_back({"part of 40,000", part_40000, docx_blocks(docx_named(part_40000), {}), RefusalKind::PartInflatesTooFar,
                   "aaa.xml 由 "});
  table.push_back({"part of 65,000", part_65000, docx_blocks(docx_named(part_65000), {}), RefusalKind::PartInflatesTooFar,
                   "aaa.xml 由 "});
  table.push_back({"sheet of 40,000", sheet_name, xlsx_blocks(workbook, ConverterLimits{.max_sheet_grid = 10'000}),
                   RefusalKind::WorksheetTooSpread, "sss 的单元格分布在 200 行、200 列上，超过表格转换的上限"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  for (const auto& c : table) {
    ASSERT_FALSE(c.outcome) << c.name;
    const ConvertError& error = c.outcome.error();
    EXPECT_EQ(error.refusal.kind, c.kind) << c.name;
    EXPECT_EQ(error.refusal.subject, c.subject) << c.name;
    EXPECT_LE(error.message.size(), 400u) << c.name;
    const std::string reason = document_refusal_reason(error.refusal);
    EXPECT_LE(reason.size(), 400u) << c.name;
    EXPECT_NE(reason.find("…"), std::string::npos) << c.name << ": " << reason;
    EXPECT_NE(reason.find(c.reason_end), std::string::npos) << c.name << ": " << reason;
  }
  EXPECT_EQ(table[0].outcome.error().refusal.size, bomb.size());
}

std::string book_with_chapter(const std::string& chapter) {
  return package({{"META-INF/container.xml",
                   R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
                  {"OEBPS/content.opf", R"(<package><manifest><item id="c1" href="c1.xhtml"/></manifest>)"
                                        R"(<spine><itemref idref="c1"/></spine></package>)"},
                  {"OEBPS/c1.xhtml", chapter}});
}

TEST(HostilePackages, DeeplyNestedChaptersAreRefusedBeforeTheHtmlParser) {
  std::string deep = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "x";
  auto refused = epub_markdown(book_with_chapter(deep), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a chapter nests its elements too deeply");

  std::string fine = "<!DOCTYPE html><html><body><h1>T</h1><p>a<br/>b</p><!-- <div><div> -->";
  for (int i = 0; i < 300; ++i) fine += "<div>";
  fine += "deep";
  for (int i = 0; i < 300; ++i) fine += "</div>";
  fine += "<pre>  kept  </pre><script>var hidden;</script></body></html>";
  auto read = epub_markdown(book_with_chapter(fine), {});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "# T\n\na\nb\n\ndeep\n\n  kept  ");
}

// The book a stranger sends in 1.4 KB: one entity of 1 KB referred to
// 120,000 times would make 123 MB of text. It is refused once the text its
// references add passes four times the chapter, so no more than that is
// ever built.
TEST(HostilePackages, EntityReferencesAddAtMostFourTimesTheirChapter) {
  std::string chapter = R"(<!DOCTYPE html [ <!ENTITY e ")" + std::string(1024, 'e') + R"("> ]><html><body><p>)";
  for (int i = 0; i < 120000; ++i) chapter += "&e;";
  chapter += "</p></body></html>";
  const std::string book = book_with_chapter(chapter);
  ASSERT_LT(book.size(), 2048u);
  auto refused = epub_markdown(book, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusal.kind, RefusalKind::EntityTextOverLimit);
  EXPECT_EQ(refused.error().refusal.limit, 4 * chapter.size());
  EXPECT_EQ(knowledge::document_refusal_reason(refused.error().refusal),
            "书中有章节（" + std::to_string(chapter.size()) + " 字节）声明的实体展开后会多出 " +
                std::to_string(4 * chapter.size()) + " 字节以上，超过上限（章节大小的 4 倍，至多 16 MiB）");

  // The same entity in a chapter of 100 KB, referred to as often as adds
  // three times the chapter, is read.
  std::string fits = R"(<!DOCTYPE html [ <!ENTITY e ")" + std::string(1024, 'e') +
                     R"("> ]><html><head><script>)" + std::string(100000, 'z') + "</script></head><body>";
  for (int i = 0; i < 300; ++i) fits += "<p>&e;</p>";
  fits += "</body></html>";
  auto read = epub_markdown(book_with_chapter(fits), {});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->size(), 300 * 1024 + 299 * 2);
}

// A chapter of document type declarations costs time in proportion to its
// size: each one is looked at once, not searched from to the end of the
// chapter. Quadrupling the chapter multiplied the time by 10 before; the
// bound allows twice the 4 a linear reading costs.
TEST(HostilePackages, ManyDeclarationsCostTimeInProportionToTheChapter) {
  const auto book_of = [](std::size_t bytes) {
    // Numbered, so the chapter compresses as text does, not as a bomb.
    std::string chapter = "<html><body><p>text</p>";
    for (int i = 0; chapter.size() < bytes; ++i) chapter += "<!doctype h" + std::to_string(i * 7919 % 100003) + ">";
    return book_with_chapter(chapter + "</body></html>");
  };
  const auto fastest = [](const std::string& book) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int run = 0; run < 2; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto read = epub_markdown(book, {});
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(read) << read.error().message;
    }
    return best;
  };
  const auto small = fastest(book_of(512u << 10));
  const auto large = fastest(book_of(2u << 20));
  EXPECT_LT(large, small * 8) << "512 KB: " << std::chrono::duration<double>(small).count()
                              << " s, 2 MB: " << std::chrono::duration<double>(large).count() << " s";
}

// A stop is seen inside one long chapter, in its HTML parse and in the walk
// over its tree, not only between chapters: an 8 MiB chapter converts for
// seconds in a sanitizer build (12 s for 16 MiB), and a stop 200 ms into it
// ended the conversion only when the chapter was done.
TEST(HostilePackages, AStopDuringOneLongChapterEndsItsConversion) {
  std::string chapter = "<html><body><p>Chapter of the harbour log.</p>";
  std::uint32_t seed = 7;
  while (chapter.size() < (8u << 20)) {
    seed = seed * 1103515245u + 12345u;
    chapter += R"(<span class="k)" + std::to_string(seed % 1000003) + R"(">word </span>)";
  }
  chapter += "</body></html>";
  const std::string book = book_with_chapter(chapter);
  for (const auto after : {std::chrono::milliseconds(0), std::chrono::milliseconds(200)}) {
    SCOPED_TRACE(after.count());
    const auto began = std::chrono::steady_clock::now();
    std::size_t asked = 0;
    // Answers no at the first question (before the chapter is read), so
    // only a question inside the chapter can stop it.
    ScopedWorkStop stop([&] { return ++asked > 1 && std::chrono::steady_clock::now() - began >= after; });
    auto stopped = epub_markdown(book, {});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(stopped) << "the chapter was converted to its end";
    EXPECT_EQ(stopped.error().message, "the conversion was stopped");
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

// Real books point into one file from many spine entries, by fragment or by
// repeating an item; each file is still read once, where the spine first
// reaches it.
TEST(Books, EachChapterFileIsWrittenOnceInTheOrderOfItsFirstReference) {
  const std::string book = package(
      {{"META-INF/container.xml",
        R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
       {"OEBPS/content.opf",
        R"(<package><manifest><item id="one" href="text/one.xhtml"/><item id="one-b" href="text/one.xhtml#part2"/>)"
        R"(<item id="two" href="text/two.xhtml"/><item id="one-c" href="./text/../text/one.xhtml#part3"/></manifest>)"
        R"(<spine><itemref idref="one"/><itemref idref="one-b"/><itemref idref="two"/><itemref idref="one-c"/>)"
        R"(<itemref idref="one"/><itemref idref="two"/></spine></package>)"},
       {"OEBPS/text/one.xhtml", R"(<html><body><h1>One</h1><p id="part2">Part two of one.</p>)"
                                R"(<p id="part3">Part three of one.</p></body></html>)"},
       {"OEBPS/text/two.xhtml", "<html><body><h1>Two</h1><p>Text of two.</p></body></html>"}});
  auto read = epub_markdown(book, {});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "# One\n\nPart two of one.\n\nPart three of one.\n\n# Two\n\nText of two.");
}

// Chapters written as XML: an internal subset of entity declarations
// (quoted '>' and ']' and a comment in it), a declaration after the XML
// declaration and a comment, and the head's title, none of which is text
// of the book.
TEST(Books, DeclarationsAndTheHeadTitleAreNotText) {
  const std::string head = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Book Title</title></head>";
  struct Case {
    const char* name;
    std::string chapter;
  } cases[] = {
      {"internal subset",
       R"(<?xml version="1.0" encoding="utf-8"?>)"
       R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" "http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd" [)"
       R"(<!ENTITY nbsp "&#160;"><!ENTITY odd "a ]> b"><!-- a ]> comment --><!ENTITY ch 'c>h'>]>)" +
           head},
      {"after a comment", "<?xml version=\"1.0\"?><!-- made by hand --><!doctype html [<!ENTITY x \"y\">]>" + head},
      {"plain declaration", "<!DOCTYPE html>" + head},
      {"no declaration", head},
  };
  for (const Case& c : cases) {
    auto read = epub_markdown(book_with_chapter(c.chapter + "<body><h1>Chapter One</h1><p>alpha beta gamma</p></body></html>"), {});
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, "# Chapter One\n\nalpha beta gamma") << c.name;
  }
}

// Internal subsets as a hostile or careless book writes them: the
// declaration is dropped whole, processing instructions, comments and
// quoted '>' in it included; a reference to an entity it declares reads as
// the entity's plain text, or as nothing when that holds markup or lies
// outside; no reference, no part of the declaration and no head title is
// ever text. A subset that never ends, or one the HTML parser would meet
// past the first element, is refused as declarations are in DOCX.
TEST(Books, InternalSubsetsLeaveNoEntityReferenceOrDeclarationInTheText) {
  const std::string head = "<html><head><title>LEAK-TITLE</title></head>";
  const std::string multiplied_literal =
      R"(<!DOCTYPE html [ <!ENTITY big ")" + std::string(1000, 'w') + R"("> ]>)" + head + "<body><p>" +
      [] { std::string refs; for (int i = 0; i < 2000; ++i) refs += "&big;"; return refs; }() + "</p></body></html>";
  const std::string refused = "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件";
  struct Case {
    const char* name;
    std::string chapter;
    std::string text;  // or the user's reason of the refusal
    bool read;
  } cases[] = {
      {"an entity of plain text",
       R"(<!DOCTYPE html [ <!ENTITY tea "Oolong"> ]>)" + head + "<body><p>&tea; tea is partly oxidised</p></body></html>",
       "Oolong tea is partly oxidised", true},
      {"a processing instruction hiding ']>'",
       "<!DOCTYPE html [ <?pi ]> LEAK3 ?> ]>" + head + "<body><p>alpha</p></body></html>", "alpha", true},
      {"a comment and quoted '>' and ']'",
       R"(<?xml version="1.0"?><!DOCTYPE html [ <!-- ]> LEAK4 --> <!ENTITY odd 'a ]> b'> ]>)" + head +
           "<body><p>&odd;</p></body></html>",
       "a ]> b", true},
      {"a predefined reference through an entity",
       R"(<!DOCTYPE html [ <!ENTITY pub "Smith &amp; Sons &lt;Leith&gt;"> ]>)" + head + "<body><p>&pub;</p></body></html>",
       "Smith & Sons <Leith>", true},
      {"a character reference through an entity",
       R"(<!DOCTYPE html [ <!ENTITY nbsp "&#160;"> ]>)" + head + "<body><p>a&nbsp;b</p></body></html>",
       "a\u00a0b", true},
      {"an entity holding markup or another reference",
       R"(<!DOCTYPE html [ <!ENTITY b "<b>LEAK5</b>"> <!ENTITY c "&b;&b;"> ]>)" + head +
           "<body><p>x&b;y&c;z</p></body></html>",
       "xyz", true},
      {"an external entity",
       R"(<!DOCTYPE html [ <!ENTITY ext SYSTEM "file:///etc/hostname"> ]>)" + head +
           "<body><p>[&ext;]</p></body></html>",
       "[]", true},
      {"a subset that never ends", R"(<!DOCTYPE html [ <!ENTITY a "x">)" + head + "<body><p>&a;</p></body></html>",
       refused, false},
      {"a subset after the first element",
       head + R"(<body><!DOCTYPE x [ <!ENTITY y "z"> ]><p>after</p></body></html>)", refused, false},
      {"references that multiply one long literal", multiplied_literal,
       "书中有章节（" + std::to_string(multiplied_literal.size()) +
           " 字节）声明的实体展开后会多出 65536 字节以上，超过上限（章节大小的 4 倍，至多 16 MiB）",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = epub_markdown(book_with_chapter(c.chapter), ConverterLimits{.max_text_bytes = 1 << 20});
    if (!c.read) {
      ASSERT_FALSE(read) << *read;
      EXPECT_EQ(knowledge::document_refusal_reason(read.error().refusal), c.text) << read.error().message;
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.text);
    for (const char* leak : {"LEAK", "&", "ENTITY", "]>", "<?"}) {
      if (std::string_view(c.text).find(leak) == std::string_view::npos) {
        EXPECT_EQ(read->find(leak), std::string::npos) << leak;
      }
    }
  }
}

// Books from older tools declare the usual named entities, and a
// publisher's name or two, in an internal subset and use them in every
// paragraph; what they expand to stays far under the bound, in a short
// chapter as in a long one.
TEST(Books, TheUsualNamedEntitiesOfAnInternalSubsetAreRead) {
  const std::string subset =
      R"(<?xml version="1.0" encoding="utf-8"?><!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" )"
      R"("http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd" [ <!ENTITY nbsp "&#160;"> <!ENTITY mdash "&#8212;"> )"
      R"(<!ENTITY hellip "&#8230;"> <!ENTITY ldquo "&#8220;"> <!ENTITY rdquo "&#8221;"> <!ENTITY eacute "&#233;"> )"
      R"(<!ENTITY copy "&#169;"> <!ENTITY publisher "Northern Harbour Press &amp; Sons, Aberdeen"> ]>)"
      R"(<html xmlns="http://www.w3.org/1999/xhtml"><head><title>Tides</title></head><body>)";
  const std::string paragraph =
      "<p>&ldquo;The caf&eacute; by the quay&rdquo;&nbsp;&mdash; she said&hellip; &copy;&nbsp;&publisher;</p>";
  const std::string shown = "“The café by the quay” — she said… © "
                            "Northern Harbour Press & Sons, Aberdeen";
  for (const int paragraphs : {20, 4000}) {
    SCOPED_TRACE(paragraphs);
    std::string chapter = subset;
    for (int i = 0; i < paragraphs; ++i) chapter += paragraph;
    chapter += "</body></html>";
    auto read = epub_markdown(book_with_chapter(chapter), {});
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->find('&'), read->find("& Sons"));
    std::size_t found = 0;
    for (std::size_t at = read->find(shown); at != std::string::npos; at = read->find(shown, at + 1)) ++found;
    EXPECT_EQ(found, static_cast<std::size_t>(paragraphs)) << read->substr(0, 300);
  }
}

// An archive bomb is refused on its directory entry, before anything is
// inflated: a part of repeated bytes whose inflated size is far beyond its
// stored size, and one whose declared size is over the budget. A part that
// compresses well but stays under the floor, and a real-looking document
// part, are read.
TEST(HostilePackages, ArchiveBombsAreRefusedBeforeTheyAreInflated) {
  struct Case {
    std::string name;
    std::string body;
    ConverterLimits limits;
    std::string reason;  // empty: read
  };
  std::string prose;
  for (int i = 0; prose.size() < (3u << 20); ++i) {
    prose += "<w:p><w:r><w:t>Paragraph " + std::to_string(i * 7919 % 100003) + " of the annual report.</w:t></w:r></w:p>";
  }
  const std::vector<Case> table = {
      {"repeated bytes", "<w:p><w:r><w:t>" + std::string(32u << 20, 'a') + "</w:t></w:r></w:p>", {}, "an archive bomb"},
      {"declared over the part budget", std::string(2u << 20, ' '), ConverterLimits{.max_part_bytes = 1u << 20},
       "is larger than the read budget"},
      {"well compressed but small", std::string(512u << 10, ' '), {}, ""},
      {"document text", prose, {}, ""},
  };
  for (const auto& c : table) {
    const std::string bytes = docx_with_body(c.body);
    const auto started = std::chrono::steady_clock::now();
    auto blocks = docx_blocks(bytes, c.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.reason.empty()) {
      EXPECT_TRUE(blocks) << c.name << ": " << blocks.error().message;
      continue;
    }
    ASSERT_FALSE(blocks) << c.name;
    EXPECT_NE(blocks.error().message.find(c.reason), std::string::npos) << c.name << ": " << blocks.error().message;
    EXPECT_EQ(blocks.error().message.rfind("package part word/document.xml ", 0), 0u) << blocks.error().message;
    EXPECT_LT(took, std::chrono::milliseconds(200)) << c.name;
  }
}

TEST(HostilePackages, TheReadBudgetSpansAllPartsOfAPackage) {
  const std::string part(40 * 1024, 'x');
  const std::string bytes = package({{"a", part}, {"b", part}, {"c", part}});
  auto reader = PackageReader::open(bytes, ConverterLimits{.max_part_bytes = 64 * 1024, .max_package_bytes = 100 * 1024});
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->read("a"));
  EXPECT_TRUE(reader->read("b"));
  auto third = reader->read("c");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "package part c is larger than the read budget of 20480 bytes");
}

// Parts that each stay under the floor are judged together once what they
// inflate to passes it: a package of many small bombs is one bomb, while
// parts of ordinary text read on.
TEST(HostilePackages, PartsUnderTheFloorAreJudgedTogether) {
  const std::string repeated(3u << 19, 'x');
  std::string text;
  for (int i = 0; text.size() < repeated.size(); ++i) text += "Paragraph " + std::to_string(i * 7919 % 100003) + ". ";
  // The reader borrows the package's bytes.
  const std::string bomb_package = package({{"a", repeated}, {"b", repeated}, {"c", repeated}});
  const std::string ordinary_package = package({{"a", text}, {"b", text}, {"c", text}});
  auto bombs = PackageReader::open(bomb_package, {});
  ASSERT_TRUE(bombs);
  EXPECT_TRUE(bombs->read("a"));
  EXPECT_TRUE(bombs->read("b"));
  auto third = bombs->read("c");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().refusal.kind, RefusalKind::PackageInflatesTooFar);
  EXPECT_EQ(third.error().refusal.size, 3 * repeated.size());
  EXPECT_TRUE(knowledge::document_refusal_reason(third.error().refusal).starts_with("文件中读取的各部件由 "));

  auto ordinary = PackageReader::open(ordinary_package, {});
  ASSERT_TRUE(ordinary);
  for (const char* name : {"a", "b", "c"}) EXPECT_TRUE(ordinary->read(name)) << name;
}

TEST(PartNames, TargetsResolveAgainstTheSourceFolder) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table = {
      {"word/document.xml", "styles.xml", "word/styles.xml"},
      {"word/document.xml", "../customXml/item1.xml", "customXml/item1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"OEBPS/content.opf", "Text/ch%201.xhtml#top", "OEBPS/Text/ch 1.xhtml"},
      {"", "word/document.xml", "word/document.xml"},
      {"a/b.xml", "../../../../escape.xml", "escape.xml"},
  };
  for (const auto& [source, target, expected] : table) EXPECT_EQ(resolve_part_name(source, target), expected);
}

TEST(BuiltinConverter, TakesTheFiveFormatsInAnyCase) {
  auto converter = make_builtin_converter();
  EXPECT_EQ(converter->label(), "native");
  for (const char* extension : {"pdf", "PDF", "Docx", "xlsx", "pptx", "ePub"}) {
    EXPECT_TRUE(converter->format_for_extension(extension)) << extension;
  }
  for (const char* extension : {"doc", "xls", "ppt", "html", "md", ""}) {
    EXPECT_FALSE(converter->format_for_extension(extension)) << extension;
  }
  EXPECT_FALSE(converter->to_blocks("x", DocumentFormat::Pdf));
}

}  // namespace
}  // namespace ombrix::knowledge::convert
