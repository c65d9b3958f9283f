// Markup that carries no content and no formatting (properties written at
// the value they have when absent, proofing and layout marks, Word's
// return-to-last-edit bookmark) leaves a paragraph editable; look-alikes
// that do carry something keep it refused. Edited documents holding such
// markup are read back by python3-docx and LibreOffice with the untouched
// paragraphs byte for byte and the edited one formatted as before, as
// python3-docx reads it and as LibreOffice renders it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_rewrite.h"
#include "documents/package_scan.h"
#include "documents/paragraph_markup.h"
#include "documents/paragraph_projection.h"
#include "documents/tests/docx_fixtures.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

// A bold run of the text "Neutral", so that an insertion at offset 3 lands
// inside formatted text.
constexpr std::string_view kBoldRun = "<w:r><w:rPr><w:b/></w:rPr><w:t>Neutral</w:t></w:r>";

struct NeutralCase {
  const char* name;
  // Paragraph properties and the markup around the bold run.
  std::string properties;
  std::string before_run;
  std::string inside_run;  // before the run's w:t
  std::string after_run;
};

std::string paragraph_of(const NeutralCase& c) {
  std::string run(kBoldRun);
  run.insert(run.find("<w:t>"), c.inside_run);
  return "<w:p w14:paraId=\"1A2B3C4D\" w:rsidR=\"00AB1234\">" + c.properties + c.before_run + run + c.after_run +
         "</w:p>";
}

std::vector<NeutralCase> neutral_cases() {
  return {
      {"libreoffice_bidi",
       "<w:pPr><w:pStyle w:val=\"Heading1\"/><w:bidi w:val=\"0\"/><w:spacing w:before=\"0\" w:after=\"0\"/>"
       "<w:jc w:val=\"center\"/><w:rPr></w:rPr></w:pPr>",
       "", "", ""},
      {"off_properties",
       "<w:pPr><w:keepNext w:val=\"false\"/><w:keepLines w:val=\"off\"/><w:pageBreakBefore w:val=\"0\"/>"
       "<w:widowControl w:val=\"false\"/><w:suppressLineNumbers w:val=\"0\"/>"
       "<w:suppressAutoHyphens w:val=\"0\"/><w:contextualSpacing w:val=\"0\"/><w:mirrorIndents w:val=\"0\"/>"
       "<w:suppressOverlap w:val=\"0\"/><w:topLinePunct w:val=\"0\"/><w:bidi w:val=\"false\"/>"
       "<w:jc w:val=\"right\"/></w:pPr>",
       "", "", ""},
      {"default_levels", "<w:pPr><w:textAlignment w:val=\"auto\"/><w:outlineLvl w:val=\"9\"/></w:pPr>", "", "", ""},
      {"proofing_marks", "", "<w:proofErr w:type=\"spellStart\"/>", "", "<w:proofErr w:type=\"spellEnd\"/>"},
      {"rendered_page_break", "", "", "<w:lastRenderedPageBreak/>", ""},
      {"go_back_bookmark", "", "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkEnd w:id=\"0\"/>", "",
       ""},
      // LibreOffice's copy of Word's return bookmark: a lone start beside a
      // pair, and the flow settings it copies from styles onto paragraphs.
      {"libreoffice_go_back", "", "",
       "", "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkStart w:id=\"1\" w:name=\"_GoBack\"/>"
       "<w:bookmarkEnd w:id=\"1\"/>"},
      {"libreoffice_flow_settings",
       "<w:pPr><w:pStyle w:val=\"Heading1\"/><w:keepNext w:val=\"true\"/><w:keepLines/><w:widowControl/>"
       "<w:contextualSpacing/><w:suppressAutoHyphens w:val=\"true\"/><w:overflowPunct w:val=\"1\"/>"
       "<w:rPr></w:rPr></w:pPr>",
       "", "", ""},
      {"all_together",
       "<w:pPr><w:pStyle w:val=\"Heading1\"/><w:widowControl w:val=\"0\"/><w:bidi w:val=\"0\"/>"
       "<w:jc w:val=\"center\"/></w:pPr>",
       "<w:proofErr w:type=\"gramStart\"/><w:bookmarkStart w:id=\"7\" w:name=\"_GoBack\"/>",
       "<w:lastRenderedPageBreak/>", "<w:bookmarkEnd w:id=\"7\"/><w:proofErr w:type=\"gramEnd\"/>"},
  };
}

TEST(NeutralMarkup, WhichMarkupKeepsAParagraphEditable) {
  for (const NeutralCase& c : neutral_cases()) {
    SCOPED_TRACE(c.name);
    std::string paragraph = paragraph_of(c);
    EXPECT_TRUE(paragraph_editable(paragraph));
    EXPECT_EQ(paragraph_blocking_markup(paragraph), std::vector<std::string>{});
  }
  // Look-alikes that carry formatting or content, and what the report names.
  struct Refused {
    const char* name;
    std::string paragraph;
    std::string blocker;
  };
  const std::string run(kBoldRun);
  const Refused refused[] = {
      {"right to left", "<w:p><w:pPr><w:bidi/></w:pPr>" + run + "</w:p>", "w:pPr/w:bidi"},
      {"right to left, explicit", "<w:p><w:pPr><w:bidi w:val=\"1\"/></w:pPr>" + run + "</w:p>", "w:pPr/w:bidi=1"},
      // Repeated on each piece of a split paragraph, each would start a page.
      {"page break before", "<w:p><w:pPr><w:pageBreakBefore/></w:pPr>" + run + "</w:p>", "w:pPr/w:pageBreakBefore"},
      {"keep with next, not on or off", "<w:p><w:pPr><w:keepNext w:val=\"auto\"/></w:pPr>" + run + "</w:p>",
       "w:pPr/w:keepNext=auto"},
      {"widow control with content", "<w:p><w:pPr><w:widowControl><w:b/></w:widowControl></w:pPr>" + run + "</w:p>",
       "w:pPr/w:widowControl"},
      // Grid snapping and East Asian spacing are on unless set: off is formatting.
      {"no grid snapping", "<w:p><w:pPr><w:snapToGrid w:val=\"0\"/></w:pPr>" + run + "</w:p>",
       "w:pPr/w:snapToGrid=0"},
      {"no auto spacing", "<w:p><w:pPr><w:autoSpaceDE w:val=\"0\"/></w:pPr>" + run + "</w:p>",
       "w:pPr/w:autoSpaceDE=0"},
      {"heading level", "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr>" + run + "</w:p>", "w:pPr/w:outlineLvl=0"},
      {"off with another attribute", "<w:p><w:pPr><w:bidi w:val=\"0\" w14:x=\"1\"/></w:pPr>" + run + "</w:p>",
       "w:pPr/w:bidi"},
      {"off property of another prefix", "<w:p><w:pPr><x:bidi w:val=\"0\"/></w:pPr>" + run + "</w:p>",
       "w:pPr/x:bidi"},
      {"tab stops", "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"709\"/></w:tabs></w:pPr>" + run + "</w:p>",
       "w:pPr/w:tabs"},
      {"named bookmark",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"_Toc1\"/>" + run + "<w:bookmarkEnd w:id=\"0\"/></w:p>",
       "w:bookmarkStart"},
      {"return bookmark ending elsewhere", "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/>" + run + "</w:p>",
       "w:bookmarkStart"},
      {"end of another paragraph's bookmark", "<w:p>" + run + "<w:bookmarkEnd w:id=\"3\"/></w:p>", "w:bookmarkEnd"},
      {"lone return start beside another bookmark",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkStart w:id=\"1\" w:name=\"b\"/>" + run +
           "<w:bookmarkEnd w:id=\"1\"/></w:p>",
       "w:bookmarkStart"},
      {"lone start of another name beside a return pair",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"_Toc1\"/><w:bookmarkStart w:id=\"1\" w:name=\"_GoBack\"/>" +
           run + "<w:bookmarkEnd w:id=\"1\"/></w:p>",
       "w:bookmarkStart"},
      {"return bookmark sharing its id",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkStart w:id=\"0\" w:name=\"b\"/>" + run +
           "<w:bookmarkEnd w:id=\"0\"/></w:p>",
       "w:bookmarkStart"},
      {"proofing mark with content", "<w:p><w:proofErr w:type=\"spellStart\"><w:r/></w:proofErr>" + run + "</w:p>",
       "w:proofErr"},
      {"page break", "<w:p><w:r><w:br w:type=\"page\"/><w:t>a</w:t></w:r></w:p>", "w:r/w:br"},
      {"hyperlink", "<w:p><w:hyperlink r:id=\"rId9\">" + run + "</w:hyperlink></w:p>", "w:hyperlink"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(paragraph_editable(c.paragraph));
    EXPECT_EQ(paragraph_blocking_markup(c.paragraph, true), std::vector<std::string>{c.blocker});
  }
  // Every blocker is named, not only the first.
  EXPECT_EQ(paragraph_blocking_markup("<w:p><w:pPr><w:pageBreakBefore/><w:tabs/></w:pPr><w:r><w:tab/><w:t>a</w:t>"
                                      "<w:t>b</w:t></w:r><w:fldSimple/></w:p>"),
            (std::vector<std::string>{"w:pPr/w:pageBreakBefore", "w:pPr/w:tabs", "w:r/w:tab", "w:r/second w:t",
                                      "w:fldSimple"}));
}

TEST(NeutralMarkup, ManyBookmarksStayFast) {
  std::string distinct = "<w:p>";
  std::string shared = "<w:p>";
  for (int i = 0; i < 50000; ++i) {
    std::string id = std::to_string(i);
    distinct += "<w:bookmarkStart w:id=\"" + id + "\" w:name=\"_GoBack\"/><w:bookmarkEnd w:id=\"" + id + "\"/>";
    shared += "<w:bookmarkStart w:id=\"0\" w:name=\"_GoBack\"/><w:bookmarkEnd w:id=\"0\"/>";
  }
  distinct += "</w:p>";
  shared += "</w:p>";
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(paragraph_editable(distinct));
  EXPECT_FALSE(paragraph_editable(shared));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "pairing must not be quadratic";
}

// Paragraph style, alignment, keep and widow settings and the runs' bold,
// italic and size as python3-docx reads them, per paragraph, by file stem.
std::map<std::string, std::vector<std::string>> python_docx_formatting(const std::vector<fs::path>& documents) {
  std::map<std::string, std::vector<std::string>> out;
  std::string command =
      "/usr/bin/python3 -c \"import docx,sys,os\n"
      "for p in sys.argv[1:]:\n"
      "  d=docx.Document(p)\n"
      "  for x in d.paragraphs:\n"
      "    f=x.paragraph_format\n"
      "    runs=','.join('%s/%s/%s' % (r.bold, r.italic, r.font.size) for r in x.runs)\n"
      "    print(os.path.splitext(os.path.basename(p))[0], '|', x.style.name, x.alignment, f.keep_with_next,"
      " f.keep_together, f.page_break_before, f.widow_control, runs)\"";
  for (const fs::path& document : documents) command += " " + quote(document);
  CommandResult result = run_command(command + " 2>/dev/null");
  if (result.status != 0) return out;
  std::size_t start = 0;
  while (start < result.output.size()) {
    std::size_t end = result.output.find('\n', start);
    std::string line = result.output.substr(start, end - start);
    std::size_t bar = line.find(" | ");
    if (bar != std::string::npos) out[line.substr(0, bar)].push_back(line.substr(bar + 3));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The formatting LibreOffice gives each paragraph, by file stem: the
// documents are converted to flat ODF, and each text:p or text:h is
// described by its style (an automatic style resolved to its parent and
// properties, revision ids left out) and the resolved styles of its spans.
std::map<std::string, std::vector<std::string>> libreoffice_formatting(const std::vector<fs::path>& documents,
                                                                       const fs::path& out_dir) {
  std::map<std::string, std::vector<std::string>> out;
  fs::create_directories(out_dir);
  if (!soffice_convert(documents, "fodt", out_dir)) return out;
  std::string command =
      "/usr/bin/python3 -c \"import sys,os\n"
      "from lxml import etree\n"
      "T='urn:oasis:names:tc:opendocument:xmlns:text:1.0'\n"
      "S='urn:oasis:names:tc:opendocument:xmlns:style:1.0'\n"
      "O='urn:oasis:names:tc:opendocument:xmlns:office:1.0'\n"
      "def props(e):\n"
      "  return ';'.join(etree.QName(c).localname+'('+','.join(sorted(k+'='+v for k,v in c.attrib.items() "
      "if 'officeooo' not in k))+')' for c in e)\n"
      "for p in sys.argv[1:]:\n"
      "  r=etree.parse(p).getroot()\n"
      "  auto={s.get('{%s}name'%S):s for s in r.iter('{%s}style'%S) if s.getparent().tag=='{%s}automatic-styles'%O}\n"
      "  def style(n):\n"
      "    s=auto.get(n)\n"
      "    return n if s is None else (s.get('{%s}parent-style-name'%S) or '')+'['+props(s)+']'\n"
      "  body=r.find('.//{%s}text'%O)\n"
      "  for x in body.iter('{%s}p'%T,'{%s}h'%T):\n"
      "    spans=[style(c.get('{%s}style-name'%T)) for c in x.iter('{%s}span'%T)]\n"
      "    print(os.path.splitext(os.path.basename(p))[0],'|',x.tag.split('}')[1],style(x.get('{%s}style-name'%T)),"
      "x.get('{%s}outline-level'%T),spans)\"";
  for (const fs::path& document : documents) {
    command += " " + quote(out_dir / (document.stem().string() + ".fodt"));
  }
  CommandResult result = run_command(command + " 2>/dev/null");
  if (result.status != 0) return out;
  std::size_t start = 0;
  while (start < result.output.size()) {
    std::size_t end = result.output.find('\n', start);
    std::string line = result.output.substr(start, end - start);
    std::size_t bar = line.find(" | ");
    if (bar != std::string::npos) out[line.substr(0, bar)].push_back(line.substr(bar + 3));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// A python3-docx package (its styles included) whose body is `paragraphs`
// followed by its own section properties.
std::string package_with_body(const std::vector<std::string>& paragraphs) {
  std::string base = RealFixtures::bytes("py_simple");
  auto projection = project_paragraphs(*read_main_part(base));
  if (!projection) throw std::runtime_error("cannot project the python3-docx package");
  projection->blocks.clear();
  for (const std::string& xml : paragraphs) {
    projection->blocks.push_back(ProjectedBlock::paragraph(xml, paragraph_text(xml), paragraph_editable(xml)));
  }
  auto package = replace_main_document_part(base, serialize_projection(*projection));
  if (!package) throw std::runtime_error("cannot rebuild the package");
  return std::move(package).value();
}

TEST(NeutralMarkup, EditsKeepUntouchedParagraphsAndFormatting) {
  test_support::TempDir dir;
  std::vector<fs::path> documents;
  std::vector<NeutralCase> cases = neutral_cases();
  const std::string plain = "<w:p><w:r><w:t>Plain neighbour</w:t></w:r></w:p>";
  for (const NeutralCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = paragraph_of(c);
    // The same markup in an untouched paragraph before the edited one.
    std::string untouched = target;
    untouched.replace(untouched.find("Neutral"), 7, "Untouched");
    untouched.replace(untouched.find("1A2B3C4D"), 8, "5E6F7A8B");
    for (std::size_t at = 0; (at = untouched.find("w:id=\"", at)) != std::string::npos; at += 7) {
      untouched.insert(at + 6, "1");
    }
    std::string package = package_with_body({untouched, target, plain});
    ASSERT_TRUE(check_projectable(package)->writable);

    auto edited = apply_paragraph_operations(package, {InsertText{1, 3, "XYZ"}, AppendParagraph{"Appended"}});
    ASSERT_TRUE(edited.ok()) << doc_store_error_name(edited.error());
    auto after = project_paragraphs(*read_main_part(*edited));
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->blocks.size(), 4u);
    EXPECT_EQ(after->blocks[0].xml, untouched);
    EXPECT_EQ(after->blocks[2].xml, plain);
    EXPECT_EQ(after->blocks[1].text, "NeuXYZtral");
    // The edited paragraph keeps its start tag, properties, run formatting
    // and return bookmark byte for byte; only the renderer's caches are gone.
    const std::string& rewritten = after->blocks[1].xml;
    EXPECT_EQ(rewritten.substr(0, rewritten.find('>') + 1), target.substr(0, target.find('>') + 1));
    EXPECT_NE(rewritten.find(c.properties), std::string::npos);
    EXPECT_NE(rewritten.find("<w:rPr><w:b/></w:rPr>"), std::string::npos);
    EXPECT_EQ(kept_markers(rewritten), kept_markers(target));
    EXPECT_EQ(kept_markers(target).empty(), (c.before_run + c.after_run).find("_GoBack") == std::string::npos);
    for (std::string_view marker : {"proofErr", "lastRenderedPageBreak"}) {
      EXPECT_EQ(rewritten.find(marker), std::string::npos) << marker;
    }
    EXPECT_TRUE(after->blocks[1].editable);
    EXPECT_TRUE(check_projectable(*edited)->writable);

    fs::path before_path = dir.path() / (std::string(c.name) + "_before.docx");
    fs::path after_path = dir.path() / (std::string(c.name) + "_after.docx");
    write_file(before_path, package);
    write_file(after_path, *edited);
    documents.push_back(before_path);
    documents.push_back(after_path);
  }

  std::map<std::string, DocxView> views = python_docx_read(documents);
  std::map<std::string, std::vector<std::string>> formatting = python_docx_formatting(documents);
  std::map<std::string, std::vector<std::string>> lines = soffice_text_lines(documents, dir.path() / "text");
  std::map<std::string, std::vector<std::string>> rendered = libreoffice_formatting(documents, dir.path() / "fodt");
  for (const NeutralCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = std::string(c.name) + "_before";
    std::string after = std::string(c.name) + "_after";
    ASSERT_TRUE(views.contains(after)) << "python3-docx could not open it";
    EXPECT_EQ(views[after].paragraphs,
              (std::vector<std::string>{"Untouched", "NeuXYZtral", "Plain neighbour", "Appended"}));
    ASSERT_EQ(formatting[before].size(), 3u);
    ASSERT_EQ(formatting[after].size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(formatting[after][i], formatting[before][i]) << i;
    ASSERT_TRUE(lines.contains(after)) << "LibreOffice could not open it";
    ASSERT_EQ(rendered[before].size(), 3u);
    ASSERT_EQ(rendered[after].size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rendered[after][i], rendered[before][i]) << i;
    EXPECT_EQ(lines[before], (std::vector<std::string>{"Untouched", "Neutral", "Plain neighbour"}));
    EXPECT_EQ(lines[after], (std::vector<std::string>{"Untouched", "NeuXYZtral", "Plain neighbour", "Appended"}));
  }
}

// Every kind of edit keeps the return-to-last-edit bookmark: in place
// within an edited paragraph, in the first piece of a split one, at the start
// of what replaces or clears it; the result stays writable.
TEST(NeutralMarkup, EditsKeepTheReturnBookmark) {
  const std::string pair = "<w:bookmarkStart w:id=\"5\" w:name=\"_GoBack\"/><w:bookmarkEnd w:id=\"5\"/>";
  const std::string libreoffice = "<w:bookmarkStart w:id=\"4\" w:name=\"_GoBack\"/>" + pair;
  const std::string plain = "<w:p><w:r><w:t>Plain</w:t></w:r></w:p>";
  struct Case {
    const char* name;
    std::string paragraph;  // between two plain paragraphs
    InputOperation operation;
    std::vector<std::string> texts;
    // The paragraph that must hold the markers afterwards, and its XML.
    std::size_t holder;
    std::string holder_xml;
  };
  const std::string heading = "<w:pPr><w:pStyle w:val=\"Heading1\"/><w:widowControl/></w:pPr>";
  const Case cases[] = {
      {"insert into an empty paragraph", "<w:p>" + heading + libreoffice + "</w:p>", InsertText{1, 0, "Typed"},
       {"Plain", "Typed", "Plain"}, 1,
       "<w:p>" + heading + "<w:r><w:t xml:space=\"preserve\">Typed</w:t></w:r>" + libreoffice + "</w:p>"},
      {"insert between the halves",
       "<w:p><w:r><w:t>ab</w:t></w:r><w:bookmarkStart w:id=\"5\" w:name=\"_GoBack\"/><w:r><w:t>cd</w:t></w:r>"
       "<w:bookmarkEnd w:id=\"5\"/></w:p>",
       InsertText{1, 3, "X"}, {"Plain", "abcXd", "Plain"}, 1,
       "<w:p><w:r><w:t xml:space=\"preserve\">ab</w:t></w:r><w:bookmarkStart w:id=\"5\" w:name=\"_GoBack\"/>"
       "<w:r><w:t xml:space=\"preserve\">cXd</w:t></w:r><w:bookmarkEnd w:id=\"5\"/></w:p>"},
      // The halves would fall into two paragraphs; both stay in the first.
      {"line feed between the halves",
       "<w:p><w:r><w:t>ab</w:t></w:r><w:bookmarkStart w:id=\"5\" w:name=\"_GoBack\"/><w:r><w:t>cd</w:t></w:r>"
       "<w:bookmarkEnd w:id=\"5\"/></w:p>",
       InsertText{1, 3, "X\nY"}, {"Plain", "abcX", "Yd", "Plain"}, 1,
       "<w:p><w:r><w:t xml:space=\"preserve\">ab</w:t></w:r><w:bookmarkStart w:id=\"5\" w:name=\"_GoBack\"/>"
       "<w:r><w:t xml:space=\"preserve\">cX</w:t></w:r><w:bookmarkEnd w:id=\"5\"/></w:p>"},
      {"replace", "<w:p><w:r><w:t>old</w:t></w:r>" + libreoffice + "</w:p>",
       ReplaceRange{"new\nlines", InputStyle{.row_flex = "center"}, 1, 2}, {"Plain", "new", "lines"}, 1,
       "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr>" + libreoffice +
           "<w:r><w:t xml:space=\"preserve\">new</w:t></w:r></w:p>"},
      {"clear", "<w:p><w:r><w:t>old</w:t></w:r>" + pair + "</w:p>", Clear{}, {""}, 0, "<w:p>" + pair + "</w:p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string package = package_with_body({plain, c.paragraph, plain});
    ASSERT_TRUE(check_projectable(package)->writable);
    auto edited = apply_paragraph_operations(package, {c.operation});
    ASSERT_TRUE(edited.ok()) << doc_store_error_name(edited.error());
    auto after = project_paragraphs(*read_main_part(*edited));
    ASSERT_TRUE(after.ok());
    std::vector<std::string> texts;
    for (const ProjectedBlock& block : after->blocks) texts.push_back(block.text);
    EXPECT_EQ(texts, c.texts);
    ASSERT_LT(c.holder, after->blocks.size());
    EXPECT_EQ(after->blocks[c.holder].xml, c.holder_xml);
    for (std::size_t i = 0; i < after->blocks.size(); ++i) {
      if (i == c.holder) continue;
      EXPECT_EQ(after->blocks[i].xml.find("bookmark"), std::string::npos) << i;
    }
    auto summary = check_projectable(*edited);
    ASSERT_TRUE(summary.ok());
    EXPECT_TRUE(summary->writable);
  }
}

// A Word-like file (python3-docx with Word's return bookmark in an empty
// paragraph and keep and widow settings) saved again by LibreOffice.
constexpr std::string_view kWordLikeScript = R"PY(
import docx, sys
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
d = docx.Document()
d.add_heading('Plan title', 1)
p = d.add_paragraph('Keep with the next line')
p.paragraph_format.keep_with_next = True
p.paragraph_format.keep_together = True
p = d.add_paragraph('Widow controlled ')
p.paragraph_format.widow_control = True
p.add_run('bold part').bold = True
p = d.add_paragraph()
for tag in ('w:bookmarkStart', 'w:bookmarkEnd'):
    e = OxmlElement(tag)
    e.set(qn('w:id'), '0')
    if tag == 'w:bookmarkStart':
        e.set(qn('w:name'), '_GoBack')
    p._p.append(e)
d.add_paragraph('\u4e2d\u6587\u6bb5\u843d plain')
d.save(sys.argv[1])
)PY";

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(NeutralMarkup, LibreOfficeCopyOfAWordFileIsEditable) {
  test_support::TempDir dir;
  fs::path script = dir.path() / "word_like.py";
  write_file(script, kWordLikeScript);
  CommandResult made =
      run_command("/usr/bin/python3 " + quote(script) + " " + quote(dir.path() / "word_like.docx") + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  fs::path copies = dir.path() / "copies";
  fs::create_directories(copies);
  ASSERT_TRUE(soffice_convert({dir.path() / "word_like.docx"}, "docx:\"MS Word 2007 XML\"", copies));
  std::string copy = read_file(copies / "word_like.docx");

  // The copy carries the markers at issue: the lone return start beside its
  // pair and the flow settings on paragraphs.
  std::string main = *read_main_part(copy);
  EXPECT_EQ(occurrences(main, "w:name=\"_GoBack\""), 2u);
  EXPECT_EQ(occurrences(main, "<w:bookmarkEnd "), 1u);
  EXPECT_NE(main.find("<w:widowControl/>"), std::string::npos);
  EXPECT_NE(main.find("<w:keepLines/>"), std::string::npos);
  auto scanned = scan_docx_package(copy);
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(*scanned, PackageClass::Supported);
  auto projection = project_paragraphs(main);
  ASSERT_TRUE(projection.ok());
  for (const ProjectedBlock& block : projection->blocks) {
    EXPECT_EQ(paragraph_blocking_markup(block.xml), std::vector<std::string>{}) << block.xml;
  }
  ASSERT_TRUE(check_projectable(copy)->writable);
  const std::string markers = kept_markers(projection->blocks.at(3).xml);
  ASSERT_FALSE(markers.empty());

  struct Case {
    const char* name;
    std::vector<InputOperation> operations;
    std::vector<std::string> texts;
    // Untouched paragraphs: index before, index after.
    std::vector<std::pair<std::size_t, std::size_t>> untouched;
  };
  const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87\xe6\xae\xb5\xe8\x90\xbd plain";
  const Case cases[] = {
      {"typed_at_return_point", {InsertText{3, 0, "Typed here"}},
       {"Plan title", "Keep with the next line", "Widow controlled bold part", "Typed here", chinese},
       {{0, 0}, {1, 1}, {2, 2}, {4, 4}}},
      {"split_kept_line", {InsertText{1, 4, " one\ntwo"}, AppendParagraph{"Appended"}},
       {"Plan title", "Keep one", "two with the next line", "Widow controlled bold part", "", chinese, "Appended"},
       {{0, 0}, {2, 3}, {3, 4}, {4, 5}}},
      {"replaced_return_paragraph", {ReplaceRange{"Replaced", std::nullopt, 3, 3}},
       {"Plan title", "Keep with the next line", "Widow controlled bold part", "Replaced", chinese},
       {{0, 0}, {1, 1}, {2, 2}, {4, 4}}},
  };
  std::vector<fs::path> documents = {copies / "word_like.docx"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = apply_paragraph_operations(copy, c.operations);
    ASSERT_TRUE(edited.ok()) << doc_store_error_name(edited.error());
    auto after = project_paragraphs(*read_main_part(*edited));
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->blocks.size(), c.texts.size());
    for (auto [from, to] : c.untouched) EXPECT_EQ(after->blocks[to].xml, projection->blocks[from].xml) << from;
    std::string edited_main = *read_main_part(*edited);
    EXPECT_EQ(occurrences(edited_main, markers), 1u) << "the return bookmark is lost";
    EXPECT_TRUE(check_projectable(*edited)->writable);
    fs::path path = dir.path() / (std::string(c.name) + ".docx");
    write_file(path, *edited);
    documents.push_back(path);
  }

  std::map<std::string, DocxView> views = python_docx_read(documents);
  std::map<std::string, std::vector<std::string>> formatting = python_docx_formatting(documents);
  std::map<std::string, std::vector<std::string>> lines = soffice_text_lines(documents, dir.path() / "text");
  std::map<std::string, std::vector<std::string>> rendered = libreoffice_formatting(documents, dir.path() / "fodt");
  ASSERT_EQ(formatting["word_like"].size(), 5u);
  ASSERT_EQ(rendered["word_like"].size(), 5u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(views.contains(c.name)) << "python3-docx could not open it";
    EXPECT_EQ(views[c.name].paragraphs, c.texts);
    EXPECT_EQ(lines[c.name], c.texts);
    ASSERT_EQ(formatting[c.name].size(), c.texts.size());
    ASSERT_EQ(rendered[c.name].size(), c.texts.size());
    for (auto [from, to] : c.untouched) {
      EXPECT_EQ(formatting[c.name][to], formatting["word_like"][from]) << from;
      EXPECT_EQ(rendered[c.name][to], rendered["word_like"][from]) << from;
    }
    // LibreOffice still finds the bookmark where the user left off.
    std::string flat = read_file(dir.path() / "fodt" / (std::string(c.name) + ".fodt"));
    EXPECT_NE(flat.find("text:name=\"_GoBack\""), std::string::npos);
  }
}

}  // namespace
}  // namespace ombrix::documents
