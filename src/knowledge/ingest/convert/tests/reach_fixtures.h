/*
 * Makes a set of Office files with outside programs and hands tests the folder that holds them. A
 * call to reach_fixture_dir hashes the source texts below into a folder name and returns at once
 * when that folder carries its marker file. Otherwise make_reach_fixtures writes the sources into
 * a working folder named after the process and runs python3, soffice and pandoc on them through
 * the shell. The marker goes in after the producers have succeeded, and a rename then gives the
 * folder its final name. What one process passes to the next is only the folder on disk.
 */
#pragma once
// Office files whose searchable text lies outside the body, made by real
// producers at test time: LibreOffice (a DOCX with a footnote, an endnote
// and a comment; an XLSX with a text box), pandoc (a PPTX with a titled
// slide, a table and speaker notes) and openpyxl (an XLSX with a chart). A
// PPTX with a SmartArt diagram, a chart and a layout with a footer line is
// written by hand, as no producer here makes SmartArt. Each holds one unique word per place.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace ombrix::knowledge::testing {

// Flat OpenDocument text that soffice turns into notes.docx. The words to search for are quillwort
// in the footnote, marram in the endnote and lichen in the comment. Both notes are anchored inside
// a sentence, so the body text goes on after them, as in "coastal towns" and then "in spring."
constexpr const char* kReachNotesFodt = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text>
<text:h text:outline-level="1">Survey report</text:h>
<text:p>The sample covered coastal towns<text:note text:id="ftn1" text:note-class="footnote"><text:note-citation>1</text:note-citation><text:note-body><text:p>Footnote about quillwort sampling.</text:p></text:note-body></text:note> in spring.</text:p>
<text:p>Results were stable<text:note text:id="edn1" text:note-class="endnote"><text:note-citation>i</text:note-citation><text:note-body><text:p>Endnote about marram grass.</text:p></text:note-body></text:note> across years.</text:p>
<text:p><office:annotation><dc:creator>Mira Osei</dc:creator><text:p>Comment asking about lichen counts.</text:p></office:annotation>Counts are in the appendix.</text:p>
<text:p>Closing paragraph.</text:p>
</office:text></office:body></office:document>
)XML";

// Flat OpenDocument sheet that becomes box.xlsx. The text box is listed under table:shapes, apart
// from the rows, and the cells hold just "Item" and "Rope". A reader that walks only the cells
// therefore finds nothing about shoreline erosion.
constexpr const char* kReachTextBoxFods = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet><table:table table:name="Ledger">
<table:shapes><draw:frame svg:x="3cm" svg:y="2cm" svg:width="6cm" svg:height="2cm"><draw:text-box><text:p>Text box about shoreline erosion.</text:p></draw:text-box></draw:frame></table:shapes>
<table:table-row><table:table-cell office:value-type="string"><text:p>Item</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>Rope</text:p></table:table-cell></table:table-row>
</table:table></office:spreadsheet></office:body></office:document>
)XML";

// pandoc starts a slide at each of the two top-level headings and turns the notes div into speaker
// notes of the first slide, so the tidal survey line is not part of the slide's own text.
constexpr const char* kReachDeckMarkdown = R"MD(# Harbour budget

| Item | Cost |
|------|------|
| Pilings | 4200 |
| Dredging | 9100 |

::: notes
Speaker note about tidal surveys.
:::

# Second slide

Plain body line.
)MD";

// Takes the output folder as its one argument. In diagram.pptx the parts hang together by
// relationships: package to presentation to slide1, then rId2 to the diagram data, rId3 to the
// chart and rId4 to the layout. "Dry " and "bladderwrack" are two runs of one paragraph, so the
// phrase is found only when runs are joined without a break. The hand-written chart has its series
// and category names only in caches. In the layout, the title is a placeholder with prompt text,
// while the footer line is an ordinary shape.
constexpr const char* kReachMake = R"PY(
import sys, zipfile
import openpyxl
from openpyxl.chart import BarChart, Reference
out = sys.argv[1]

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Catch"
for row in (("Month", "Tonnes"), ("Herringmonth", 12), ("Sprattmonth", 30)):
    ws.append(row)
chart = BarChart()
chart.title = "Anchovy landings"
chart.x_axis.title = "Fjordmonth"
chart.y_axis.title = "Weight in kelpunits"
chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=3), titles_from_data=True)
chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=3))
ws.add_chart(chart, "D5")
wb.save(out + "/chart.xlsx")

R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
def rels(*entries):
    body = "".join('<Relationship Id="%s" Type="%s/%s" Target="%s"/>' % (i, R, t, target) for i, t, target in entries)
    return '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' + body + "</Relationships>"
slide = ('<p:sld %s %s xmlns:r="%s"><p:cSld><p:spTree>'
         '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>'
         '<p:txBody><a:p><a:r><a:t>Process overview</a:t></a:r></a:p></p:txBody></p:sp>'
         '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="Diagram"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>'
         '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/diagram">'
         '<dgm:relIds xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/diagram" r:dm="rId2" r:lo="rId9" r:qs="rId9" r:cs="rId9"/>'
         '</a:graphicData></a:graphic></p:graphicFrame>'
         '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Chart"/><p:cNvGraphicFramePr/><p:nvPr/></p:nvGraphicFramePr>'
         '<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/chart">'
         '<c:chart xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" r:id="rId3"/>'
         '</a:graphicData></a:graphic></p:graphicFrame>'
         '</p:spTree></p:cSld></p:sld>') % (A, P, R)
data = ('<dgm:dataModel xmlns:dgm="http://schemas.openxmlformats.org/drawingml/2006/diagram" %s><dgm:ptLst>'
        '<dgm:pt modelId="0" type="doc"><dgm:t><a:bodyPr/><a:p><a:endParaRPr/></a:p></dgm:t></dgm:pt>'
        '<dgm:pt modelId="1"><dgm:t><a:bodyPr/><a:p><a:r><a:t>Gather samphire</a:t></a:r></a:p></dgm:t></dgm:pt>'
        '<dgm:pt modelId="2"><dgm:t><a:bodyPr/><a:p><a:r><a:t>Dry </a:t></a:r><a:r><a:t>bladderwrack</a:t></a:r></a:p></dgm:t></dgm:pt>'
        '</dgm:ptLst></dgm:dataModel>') % A
chart_xml = ('<c:chartSpace xmlns:c="http://schemas.openxmlformats.org/drawingml/2006/chart" %s><c:chart>'
             '<c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>Cormorant sightings</a:t></a:r></a:p></c:rich></c:tx></c:title>'
             '<c:plotArea><c:barChart><c:ser><c:idx val="0"/><c:tx><c:strRef><c:f>S!B1</c:f><c:strCache><c:ptCount val="1"/>'
             '<c:pt idx="0"><c:v>Gannetseries</c:v></c:pt></c:strCache></c:strRef></c:tx>'
             '<c:cat><c:strRef><c:f>S!A2:A3</c:f><c:strCache><c:ptCount val="2"/><c:pt idx="0"><c:v>Puffinweek</c:v></c:pt>'
             '<c:pt idx="1"><c:v>Skuaweek</c:v></c:pt></c:strCache></c:strRef></c:cat>'
             '<c:val><c:numRef><c:f>S!B2:B3</c:f><c:numCache><c:ptCount val="2"/><c:pt idx="0"><c:v>4</c:v></c:pt>'
             '<c:pt idx="1"><c:v>9</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser></c:barChart>'
             '<c:catAx><c:axId val="1"/><c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>Tidewindow</a:t></a:r></a:p></c:rich></c:tx></c:title></c:catAx>'
             '<c:valAx><c:axId val="2"/></c:valAx></c:plotArea></c:chart></c:chartSpace>') % A
with zipfile.ZipFile(out + "/diagram.pptx", "w") as z:
    z.writestr("_rels/.rels", rels(("rId1", "officeDocument", "ppt/presentation.xml")))
    z.writestr("ppt/presentation.xml", '<p:presentation %s xmlns:r="%s"><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst></p:presentation>' % (P, R))
    z.writestr("ppt/_rels/presentation.xml.rels", rels(("rId1", "slide", "slides/slide1.xml")))
    z.writestr("ppt/slides/slide1.xml", slide)
    z.writestr("ppt/slides/_rels/slide1.xml.rels", rels(("rId2", "diagramData", "../diagrams/data1.xml"), ("rId3", "chart", "../charts/chart1.xml"),
                                                        ("rId4", "slideLayout", "../slideLayouts/slideLayout1.xml")))
    z.writestr("ppt/slideLayouts/slideLayout1.xml",
               '<p:sldLayout %s %s><p:cSld><p:spTree>'
               '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Title"/><p:cNvSpPr/><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr>'
               '<p:txBody><a:p><a:r><a:t>Click to edit the title</a:t></a:r></a:p></p:txBody></p:sp>'
               '<p:sp><p:nvSpPr><p:cNvPr id="3" name="Footer text"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>'
               '<p:txBody><a:p><a:r><a:t>Harbourmaster footer</a:t></a:r></a:p></p:txBody></p:sp>'
               '</p:spTree></p:cSld></p:sldLayout>' % (A, P))
    z.writestr("ppt/diagrams/data1.xml", data)
    z.writestr("ppt/charts/chart1.xml", chart_xml)
)PY";

// Makes the five files in `dir`; false when a producer fails. A producer
// gets three tries: on a fresh machine one of several LibreOffice processes
// started at once by parallel test processes has been seen to make nothing.
// What the producers print is kept in producers.log for a look.
inline bool make_reach_fixtures(const std::filesystem::path& dir) {
  // The commands append to this log, so the output of all producers and of repeated tries gathers
  // in one file.
  const std::string log = (dir / "producers.log").string();
  auto run = [&](const std::string& command, const std::filesystem::path& made) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // A zero exit status is not enough: a producer that ends well but leaves no file counts as a
      // failed try.
      if (std::system((command + " >> " + log + " 2>&1").c_str()) == 0 && std::filesystem::exists(made)) return true;
    }
    return false;
  };
  // Each of these streams is a temporary that closes at the end of its statement, so the text is
  // on disk before a producer opens the file.
  std::ofstream(dir / "make_reach.py") << kReachMake;
  std::ofstream(dir / "notes.fodt") << kReachNotesFodt;
  std::ofstream(dir / "box.fods") << kReachTextBoxFods;
  std::ofstream(dir / "deck.md") << kReachDeckMarkdown;
  const std::string soffice = "soffice -env:UserInstallation=file://" + (dir / "reach-profile").string() +
                              " --headless --norestore --convert-to ";
  // soffice names the result after its input, notes.fodt giving notes.docx, so the path handed to
  // run must keep the same stem.
  const std::string outdir = " --outdir " + dir.string() + " ";
  // The script saves chart.xlsx first and diagram.pptx last, so checking for the last one covers
  // both: an error in between ends python with a non-zero status.
  bool made = run("/usr/bin/python3 " + (dir / "make_reach.py").string() + " " + dir.string(), dir / "diagram.pptx");
  // Once a producer has used up its tries, the short circuit skips the ones after it.
  made = made && run(soffice + "docx" + outdir + (dir / "notes.fodt").string(), dir / "notes.docx");
  made = made && run(soffice + "xlsx" + outdir + (dir / "box.fods").string(), dir / "box.xlsx");
  // pandoc picks its output format from the .pptx ending.
  made = made && run("pandoc " + (dir / "deck.md").string() + " -o " + (dir / "deck.pptx").string(), dir / "deck.pptx");
  std::error_code ignored;
  // The profile is only needed while soffice runs, and removing it here keeps it out of the
  // published folder. A failed removal does not change the result.
  std::filesystem::remove_all(dir / "reach-profile", ignored);
  return made;
}

// The folder of the files, made once per build folder and recipe and
// published by one rename, so concurrent test processes never see half a set.
inline std::filesystem::path reach_fixture_dir() {
  namespace fs = std::filesystem;
  // A change to one of the four texts gives a new hash and so a new folder, and old files are not
  // taken for current ones. The command lines in make_reach_fixtures are not part of the key.
  const std::string recipe = std::string(kReachMake) + kReachNotesFodt + kReachTextBoxFods + kReachDeckMarkdown;
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "test-fixtures" /
                       ("reach-" + std::to_string(std::hash<std::string>{}(recipe)));
  // The marker is looked for, not just the folder, since it is what says that the producers
  // succeeded.
  if (fs::exists(dir / "complete")) return dir;
  // The process id keeps parallel processes out of each other's work. The folder is a sibling of
  // the final one, so the rename stays within one file system.
  const fs::path work = dir.string() + ".tmp-" + std::to_string(::getpid());
  // This also makes the test-fixtures parent, which the rename below needs.
  fs::create_directories(work);
  if (!make_reach_fixtures(work)) return work;  // left for a look; the tests fail on it
  // Written before the rename, so the folder has its marker from the moment it appears under its
  // final name.
  std::ofstream(work / "complete") << "made\n";
  std::error_code ignored;
  // A folder that already has files in it cannot be replaced by a rename. The process that comes
  // second gets an error here, drops its own copy below and uses the one already published.
  fs::rename(work, dir, ignored);
  if (ignored) fs::remove_all(work, ignored);
  return dir;
}

}  // namespace ombrix::knowledge::testing
