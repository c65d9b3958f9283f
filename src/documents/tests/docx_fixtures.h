/*
 * Hands tests finished Word files by stem, building them on demand from the source texts and the
 * Python script embedded here as strings. Each accessor of RealFixtures goes through dir(), whose
 * first call runs prepare(). That takes the file lock, looks for the marker and calls make() only
 * if the marker is absent. make() writes the sources to disk, runs the converters and the script,
 * and writes the marker last. Failures at any stage travel as exceptions to the test that asked.
 */
#pragma once
// DOCX files from real producers, made once per build folder and shared by
// every test process: LibreOffice headless converts small flat ODF texts,
// python3-docx builds documents of its own, and LibreOffice also writes one
// Word 97-2003 file. A lock keeps parallel test processes from making them
// twice; a marker file says the set is complete.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "documents/tests/docx_test_support.h"

namespace ombrix::documents::testing_support {

// Raise when the sources below change, so old sets are not reused.
inline constexpr std::string_view kFixtureSetName = "docx-fixtures-4";

// Attributes for the root element, not only namespaces: the last one declares the document to be a
// text document. The string ends without a closing bracket, which flat_odf() adds.
inline constexpr std::string_view kOdfNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "office:version=\"1.2\" office:mimetype=\"application/vnd.oasis.opendocument.text\"";

// A 1x1 PNG, Base64.
inline constexpr std::string_view kTinyPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";

// Wraps fragments in one complete flat ODF document. The fragments are inserted as they are, with
// no escaping, so callers pass well-formed XML and define each style name they use. With the
// defaults, the two style sections are simply empty elements.
inline std::string flat_odf(std::string_view body, std::string_view automatic = {},
                            std::string_view master = {}) {
  // The string_view parts are converted to std::string first, because string literals and views
  // cannot be joined with + on their own.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document " + std::string(kOdfNamespaces) +
         "><office:automatic-styles>" + std::string(automatic) +
         "</office:automatic-styles><office:master-styles>" + std::string(master) +
         "</office:master-styles><office:body><office:text>" + std::string(body) +
         "</office:text></office:body></office:document>";
}

// Maps a file stem to its flat ODF text. The key decides the names on disk: "lo_table" is written
// as sources/lo_table.fodt and requested later as lo_table.docx. The stem "lo_plain" must stay,
// since make() also builds the Word 97 file from it.
inline std::map<std::string, std::string> libreoffice_sources() {
  // Names inside a text have to match across its fragments: the span's T1 and its style, pm1 in
  // the page layout and the master page, and c1 in the changed region and both change marks.
  return {
      {"lo_plain",
       flat_odf("<text:p>First paragraph</text:p><text:p>Second <text:span text:style-name=\"T1\">bold"
                "</text:span> \xe4\xb8\xad\xe6\x96\x87</text:p>",
                "<style:style style:name=\"T1\" style:family=\"text\"><style:text-properties "
                "fo:font-weight=\"bold\"/></style:style>")},
      {"lo_table",
       flat_odf("<text:p>Before</text:p><table:table table:name=\"T\"><table:table-column/>"
                "<table:table-column/><table:table-row><table:table-cell><text:p>a1</text:p>"
                "</table:table-cell><table:table-cell><text:p>b1</text:p></table:table-cell>"
                "</table:table-row></table:table><text:p>After</text:p>")},
      {"lo_header",
       flat_odf("<text:p>Body</text:p>",
                "<style:page-layout style:name=\"pm1\"><style:page-layout-properties/><style:header-style/>"
                "</style:page-layout>",
                "<style:master-page style:name=\"Standard\" style:page-layout-name=\"pm1\"><style:header>"
                "<text:p>Header text</text:p></style:header></style:master-page>")},
      {"lo_comment",
       flat_odf("<text:p>Commented<office:annotation><dc:creator>t</dc:creator><text:p>A note</text:p>"
                "</office:annotation> text</text:p>")},
      {"lo_tracked",
       flat_odf("<text:tracked-changes><text:changed-region text:id=\"c1\"><text:insertion>"
                "<office:change-info><dc:creator>t</dc:creator><dc:date>2020-01-01T00:00:00</dc:date>"
                "</office:change-info></text:insertion></text:changed-region></text:tracked-changes>"
                "<text:p>Tracked <text:change-start text:change-id=\"c1\"/>insert"
                "<text:change-end text:change-id=\"c1\"/> here</text:p>")},
      {"lo_image",
       flat_odf("<text:p>Picture:<draw:frame draw:name=\"i1\" text:anchor-type=\"as-char\" svg:width=\"1cm\" "
                "svg:height=\"1cm\"><draw:image><office:binary-data>" +
                std::string(kTinyPngBase64) +
                "</office:binary-data></draw:image></draw:frame></text:p>")},
      {"lo_link",
       flat_odf("<text:p>See <text:a xlink:type=\"simple\" xlink:href=\"https://example.com/\">example"
                "</text:a> site</text:p>")},
  };
}

// Sources LibreOffice imports with its other filters: plain text, HTML and
// an ODT package (itself made from a flat ODF text), each converted to DOCX
// as "lo_from_" + the extension. Lists and links are left out: their
// tab stops and hyperlinks are content an edit could lose.
inline constexpr std::string_view kPlainTextSource =
    "Plain first line\n\xe4\xb8\xad\xe6\x96\x87 second line\n\nAfter an empty line\n";
// The charset declaration matters, because the body holds raw UTF-8 bytes for two Chinese
// characters.
inline constexpr std::string_view kHtmlSource =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>"
    "<h1>Html heading</h1><p>Para <b>bold</b> and <i>italic</i> \xe4\xb8\xad\xe6\x96\x87</p>"
    "<p style=\"text-align:center\">Centred line</p>"
    "<table border=\"1\"><tr><td>c1</td><td>c2</td></tr></table><p>After table</p></body></html>";
// Covers a heading, a bold span through T1 and a centred paragraph through P1; both styles are
// passed as the automatic styles.
inline std::string odt_source() {
  return flat_odf("<text:h text:outline-level=\"1\">Odt heading</text:h><text:p>Odt <text:span "
                  "text:style-name=\"T1\">bold</text:span> body</text:p><text:p text:style-name=\"P1\">Odt centred"
                  "</text:p>",
                  "<style:style style:name=\"T1\" style:family=\"text\"><style:text-properties "
                  "fo:font-weight=\"bold\"/></style:style><style:style style:name=\"P1\" style:family=\"paragraph\">"
                  "<style:paragraph-properties fo:text-align=\"center\"/></style:style>");
}

// python3-docx documents: plain paragraphs with formatting, a table, a
// picture, a header, and a short all-plain document.
inline constexpr std::string_view kPythonDocxScript = R"PY(
import base64, docx, io, sys
out = sys.argv[1]
png = base64.b64decode(sys.argv[2])

d = docx.Document()
d.add_heading('Report title', 1)
d.add_paragraph('Plain paragraph')
p = d.add_paragraph('Hello ')
p.add_run('world').bold = True
p.add_run(' again')
d.add_paragraph('\u4e2d\u6587\u6bb5\u843d \U0001F600 emoji')
d.save(out + '/py_plain.docx')

d = docx.Document()
d.add_paragraph('Before table')
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = 'c00'
t.cell(1, 1).text = 'c11'
d.add_paragraph('After table')
d.save(out + '/py_table.docx')

d = docx.Document()
d.add_paragraph('Caption above')
d.add_picture(io.BytesIO(png))
d.add_paragraph('Caption below')
d.save(out + '/py_picture.docx')

d = docx.Document()
d.sections[0].header.paragraphs[0].text = 'Header line'
d.add_paragraph('Body with header')
d.save(out + '/py_header.docx')

d = docx.Document()
for text in ['one', 'two', 'three']:
    d.add_paragraph(text)
d.save(out + '/py_simple.docx')
)PY";

class RealFixtures {
 public:
  // The fixture folder, made on first use. Throws when a producer fails.
  static const fs::path& dir() {
    // A local static is initialised once per process, even with several threads calling. If
    // prepare() throws, it stays uninitialised and the next call tries again.
    static const fs::path path = prepare();
    return path;
  }

  // Only builds the path, so docx("py_table") gives py_table.docx in the set folder; an unknown
  // stem is not detected here.
  static fs::path docx(const std::string& stem) { return dir() / (stem + ".docx"); }
  static std::string bytes(const std::string& stem) { return read_file(docx(stem)); }
  static std::string legacy_doc() { return read_file(dir() / "lo_plain.doc"); }

 private:
  // Returns the folder of a complete set, waiting while another process builds it.
  static fs::path prepare() {
    fs::path base = fs::path(OMBRIX_BINARY_DIR) / "test-fixtures";
    // Needed before the lock is opened, since open() creates a file but not its parent folders.
    fs::create_directories(base);
    fs::path target = base / kFixtureSetName;
    fs::path marker = target / "complete";
    // The lock file lies beside the set folder, not in it, because make() deletes that folder. Its
    // name includes the set name, so different sets do not wait for each other.
    int lock = ::open((base / (std::string(kFixtureSetName) + ".lock")).c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0) throw std::runtime_error("cannot open the fixture lock");
    ::flock(lock, LOCK_EX);
    try {
      // The marker is checked only while holding the lock. A process that waited for another's
      // build therefore finds the marker and skips its own.
      if (!fs::exists(marker)) make(target);
    } catch (...) {
      ::flock(lock, LOCK_UN);
      ::close(lock);
      // The lock is released before rethrowing, so a waiting process can go on and attempt the
      // build itself.
      throw;
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    // Readers use the folder without the lock; this works because a set with its marker is not
    // rebuilt.
    return target;
  }

  // Builds the whole set from nothing. The caller must hold the lock, since the folder is deleted
  // first.
  static void make(const fs::path& target) {
    std::error_code ignored;
    // Clears what an interrupted or failed build left behind. An error here does not throw.
    fs::remove_all(target, ignored);
    fs::path sources = target / "sources";
    fs::create_directories(sources);
    std::vector<fs::path> odf;
    for (const auto& [stem, text] : libreoffice_sources()) {
      fs::path path = sources / (stem + ".fodt");
      write_file(path, text);
      odf.push_back(path);
    }
    // All flat ODF texts go through a single conversion call.
    if (!soffice_convert(odf, "docx:\"MS Word 2007 XML\"", target)) {
      throw std::runtime_error("LibreOffice could not make the DOCX fixtures");
    }
    make_from_other_sources(sources, target);
    if (!soffice_convert({sources / "lo_plain.fodt"}, "doc:\"MS Word 97\"", target)) {
      throw std::runtime_error("LibreOffice could not make the Word 97 fixture");
    }
    fs::path script = sources / "make_python_docx.py";
    write_file(script, kPythonDocxScript);
    // The script receives the output folder as its first argument and the picture as its second.
    // Error output is merged into standard output so that the exception below can show it.
    CommandResult made = run_command("/usr/bin/python3 " + quote(script) + " " + quote(target) + " " +
                                     std::string(kTinyPngBase64) + " 2>&1");
    if (made.status != 0) throw std::runtime_error("python3-docx failed: " + made.output);
    // Must remain the last step: an exception earlier leaves no marker, and the next attempt
    // starts over.
    write_file(target / "complete", "");
  }

  // Requires both folders to exist already. The ODT route takes two conversions:
  // odt/lo_from_odt.fodt becomes lo_from_odt.odt in the sources folder, which then becomes
  // lo_from_odt.docx in the target.
  static void make_from_other_sources(const fs::path& sources, const fs::path& target) {
    fs::path odt_folder = sources / "odt";
    fs::create_directories(odt_folder);
    write_file(odt_folder / "lo_from_odt.fodt", odt_source());
    if (!soffice_convert({odt_folder / "lo_from_odt.fodt"}, "odt", sources)) {
      throw std::runtime_error("LibreOffice could not make the ODT source");
    }
    write_file(sources / "lo_from_txt.txt", kPlainTextSource);
    write_file(sources / "lo_from_html.html", kHtmlSource);
    // The HTML import filter of Writer, not of Writer/Web, so that the
    // result is an ordinary text document.
    if (!soffice_convert({sources / "lo_from_txt.txt", sources / "lo_from_odt.odt"}, "docx:\"MS Word 2007 XML\"",
                         target) ||
        !soffice_convert({sources / "lo_from_html.html"}, "docx:\"MS Word 2007 XML\"", target,
                         "--infilter=\"HTML (StarWriter)\"")) {
      throw std::runtime_error("LibreOffice could not convert the text, HTML and ODT sources");
    }
  }
};

}  // namespace ombrix::documents::testing_support
