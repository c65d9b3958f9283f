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
#include <string>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_rewrite.h"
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
      {"keep with next", "<w:p><w:pPr><w:keepNext w:val=\"true\"/></w:pPr>" + run + "</w:p>", "w:pPr/w:keepNext=true"},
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
  EXPECT_EQ(paragraph_blocking_markup("<w:p><w:pPr><w:keepNext/><w:tabs/></w:pPr><w:r><w:tab/><w:t>a</w:t>"
                                      "<w:t>b</w:t></w:r><w:fldSimple/></w:p>"),
            (std::vector<std::string>{"w:pPr/w:keepNext", "w:pPr/w:tabs", "w:r/w:tab", "w:r/second w:t",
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
    // The edited paragraph keeps its start tag, properties and run
    // formatting byte for byte; only the markers are gone.
    const std::string& rewritten = after->blocks[1].xml;
    EXPECT_EQ(rewritten.substr(0, rewritten.find('>') + 1), target.substr(0, target.find('>') + 1));
    EXPECT_NE(rewritten.find(c.properties), std::string::npos);
    EXPECT_NE(rewritten.find("<w:rPr><w:b/></w:rPr>"), std::string::npos);
    for (std::string_view marker : {"proofErr", "bookmark", "lastRenderedPageBreak"}) {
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

}  // namespace
}  // namespace ombrix::documents
