// The built-in converter on files made by real producers in the test's own
// set-up: python-docx and openpyxl, pandoc (EPUB, PPTX) and LibreOffice
// (PDF, a password-protected PDF). PDF page texts are held against
// pdftotext.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "core/utf8.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/document_blocks.h"
#include "knowledge/ingest/refusal_reason.h"
#include "test_support/picture_packages.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

namespace fs = std::filesystem;

// Reads in binary, so the bytes reach the converter as they are on disk. A file that cannot be
// opened gives an empty string, not an error, and shows up as a failed conversion in the test.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// True only when the shell reports exit status zero. The output is thrown away, so a failure here
// says which step failed only through the test that asked for it.
bool run(const std::string& command) { return std::system((command + " > /dev/null 2>&1").c_str()) == 0; }

// Gives what the command writes to standard output. The exit status is not looked at: a command
// that cannot start and one that prints nothing both give an empty string, which the callers'
// checks then turn down.
std::string run_output(const std::string& command) {
  std::string output;
  // pclose as the deleter closes the pipe and waits for the child on each way out of the function.
  // It is not called when popen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  // Output is taken in pieces of up to 4096 bytes and appended by length, so a zero byte in it
  // does not cut the text. A read of zero bytes ends the loop.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) output.append(buffer, n);
  return output;
}

constexpr const char* kMakeOffice = R"PY(
import datetime, docx, openpyxl, sys
from docx.enum.text import WD_BREAK
out = sys.argv[1]
d = docx.Document()
d.add_heading("Alpha Heading", level=1)
d.add_paragraph("First paragraph under alpha.")
d.add_heading("Beta Heading", level=2)
d.add_paragraph("Second paragraph under beta.")
d.add_paragraph("Item one", style="List Number")
d.add_paragraph("Item two", style="List Number")
d.add_paragraph("Loose bullet", style="List Bullet")
t = d.add_table(rows=2, cols=2)
t.cell(0, 0).text = "x"; t.cell(0, 1).text = "y"; t.cell(1, 0).text = "1"; t.cell(1, 1).text = "2"
d.add_heading("Gamma Heading", level=1)
d.add_paragraph("Closing text \u4e2d\u6587").runs[0].add_break(WD_BREAK.PAGE)
d.add_paragraph("Third page line").runs[0].add_break(WD_BREAK.PAGE)
d.save(out + "/report.docx")
wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Sales & Costs"
ws.append(["name", "amount", "paid"])
ws.append(["apple", 3, True])
ws.append(["pear", 2.5, False])
ws.append(["kiwi", None, None])
notes = wb.create_sheet("Notes")
notes["B2"] = "only cell"
notes["C3"] = datetime.datetime(2024, 3, 5, 14, 30)
notes["C4"] = datetime.date(1900, 1, 1)
notes["C5"] = datetime.time(6, 15)
wb.save(out + "/book.xlsx")
for name, cells in (("far_corner", ["A1", "XFD1048576"]), ("last_row", ["A1", "A1048576"]),
                    ("last_column", ["XFD1", "XFD524288", "XFD1048576"])):
    sparse = openpyxl.Workbook()
    for ref in cells:
        sparse.active[ref] = "cell " + ref
    sparse.save(out + "/" + name + ".xlsx")

import struct, zlib
# 501 pages whose page objects sit in a compressed object stream (as PDF 1.5
# writers pack them), and 501 plain ones.
def write_pdf(path, pages, packed):
    first = 3
    out, offsets = b"%PDF-1.5\n", {}
    def add(num, body):
        nonlocal out
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    kids = " ".join("%d 0 R" % (first + i) for i in range(pages))
    add(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    add(2, ("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)).encode())
    page = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"
    if not packed:
        for i in range(pages):
            add(first + i, page)
        out_xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % (first + pages)
        for num in range(1, first + pages):
            out += b"%010d 00000 n \n" % offsets[num]
        out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (first + pages, out_xref)
        open(path, "wb").write(out)
        return
    stream, xref = first + pages, first + pages + 1
    head = " ".join("%d %d" % (first + i, i * (len(page) + 1)) for i in range(pages)).encode() + b"\n"
    body = zlib.compress(head + b"".join(page + b"\n" for _ in range(pages)))
    add(stream, b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n" %
        (pages, len(head), len(body)) + body + b"\nendstream")
    offsets[xref] = len(out)
    rows = b""
    for num in range(xref + 1):
        if num == 0:
            rows += struct.pack(">BIH", 0, 0, 65535)
        elif num in offsets:
            rows += struct.pack(">BIH", 1, offsets[num], 0)
        else:
            rows += struct.pack(">BIH", 2, stream, num - first)
    rows = zlib.compress(rows)
    out += b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length %d >>\nstream\n" % (
        xref, xref + 1, len(rows)) + rows + b"\nendstream\nendobj\nstartxref\n%d\n%%%%EOF\n" % offsets[xref]
    open(path, "wb").write(out)
write_pdf(out + "/packed501.pdf", 501, True)
write_pdf(out + "/plain501.pdf", 501, False)

# A password-protected Office file: an OLE compound file (512-byte sectors)
# with the agile "EncryptionInfo" stream and an "EncryptedPackage" stream.
def write_encrypted_office(path):
    info = struct.pack("<HHI", 4, 4, 0x40) + b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' \
        b'<encryption xmlns="http://schemas.microsoft.com/office/2006/encryption"><keyData saltSize="16" ' \
        b'blockSize="16" keyBits="256" hashSize="64" cipherAlgorithm="AES" cipherChaining="ChainingModeCBC" ' \
        b'hashAlgorithm="SHA512" saltValue="AAAAAAAAAAAAAAAAAAAAAA=="/></encryption>'
    package = struct.pack("<Q", 4096) + bytes(range(256)) * 16
    streams = [("EncryptionInfo", info.ljust(4096, b"\0")), ("EncryptedPackage", package[:4096])]
    sector = 512
    fat = [0xFFFFFFFD, 0xFFFFFFFE]
    starts = []
    for _, data in streams:
        count = len(data) // sector
        starts.append(len(fat))
        fat += [len(fat) + i + 1 for i in range(count - 1)] + [0xFFFFFFFE]
    fat += [0xFFFFFFFF] * (sector // 4 - len(fat))
    def entry(name, kind, child, right, start, size):
        encoded = name.encode("utf-16-le") + b"\0\0" if name else b""
        return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1) +
                struct.pack("<III", 0xFFFFFFFF, right, child) + b"\0" * 36 + struct.pack("<IQ", start, size))
    directory = entry("Root Entry", 5, 1, 0xFFFFFFFF, 0xFFFFFFFE, 0)
    directory += entry(streams[0][0], 2, 0xFFFFFFFF, 2, starts[0], len(info))
    directory += entry(streams[1][0], 2, 0xFFFFFFFF, 0xFFFFFFFF, starts[1], len(package[:4096]))
    directory += entry("", 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0)
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16 +
              struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6 +
              struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0) +
              struct.pack("<I", 0) + b"\xFF" * (4 * 108))
    body = struct.pack("<%dI" % len(fat), *fat) + directory + b"".join(data for _, data in streams)
    open(path, "wb").write(header + body)
write_encrypted_office(out + "/encrypted.docx")
)PY";

// The option has the form extension, export filter, filter settings as JSON. The outer single
// quotes are for the shell: they keep the JSON's double quotes and braces together as one
// argument.
constexpr const char* kEncryptedPdfFilter =
    "'pdf:writer_pdf_Export:{\"EncryptFile\":{\"type\":\"boolean\",\"value\":\"true\"},"
    "\"DocumentOpenPassword\":{\"type\":\"string\",\"value\":\"secret\"}}'";
// Not run as a command. It only goes into the recipe hash, standing for the soffice steps in
// make_fixtures, so a change to those steps needs a change here to get a new folder.
constexpr const char* kSofficeCommands = "pdf; encrypted pdf v1";

// Source of both the EPUB and the slides. The line that starts with a colon after the table is
// pandoc's syntax for a table caption.
constexpr const char* kBookMarkdown =
    "# Chapter One\n\nThe first chapter text.\n\n# Chapter Two\n\nSecond chapter with *emphasis*.\n\n"
    "| Port | Ships |\n|------|-------|\n| Bergen | 12 |\n| Cork | 7 |\n\n: Harbour traffic\n";

// One page that paints a 2x2 grey image and holds no text, as a scanner
// would produce it.
std::string image_only_pdf() {
  // The image is written inline between BI and EI. Two by two pixels at 8 bits of grey take
  // exactly the 4 bytes after "ID ", and the cm matrix stretches the unit square to 100 by 100
  // points. No text operator occurs.
  const std::string content = "q 100 0 0 100 50 50 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x10\x80\xC0\xFF EI Q";
  // An entry's object number is its index plus one, and the references rely on that order: 1 is
  // the catalog, 2 the page tree, 3 the page and 4 its content. The stream length is taken from
  // the content, so the content can be changed alone.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is noted before the object is appended and so points at its "N 0 obj" line. The
    // header takes 9 bytes, so object 1 starts at 9.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Five entries for four objects, because the table opens with entry 0, the head of the free
  // list.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[32];
    // A classic cross-reference entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a
    // space, the letter, a space and the newline. Offset 9 becomes "0000000009 00000 n ". The
    // buffer of 32 leaves room for the end of the string.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // startxref gives the byte offset of the word xref, which was noted before the table was
  // written.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Shares one folder of fixtures between the tests of a process through static members, while each
// test gets a fixture object and a converter of its own. SetUpTestSuite fills dir_ and made_
// before the first test, and SetUp stops a test when the producers failed.
class RealDocuments : public ::testing::Test {
 protected:
  // The producers take many seconds, and CTest runs every case in a process
  // of its own: the files are made once per build folder, keyed by what
  // makes them, and published by one rename so concurrent cases never see
  // half a set.
  static void SetUpTestSuite() {
    // The command text is part of the key together with the script and the Markdown, so a change
    // in one of the three leads to a new folder.
    const std::string recipe = std::string(kMakeOffice) + kBookMarkdown + kSofficeCommands;
    dir_ = new fs::path(fs::path(OMBRIX_BINARY_DIR) / "test-fixtures" /
                        ("convert-" + std::to_string(std::hash<std::string>{}(recipe))));
    // Files made by an earlier process are used as they are, and no producer runs.
    if (fs::exists(*dir_ / "complete")) {
      made_ = true;
      return;
    }
    const fs::path work = dir_->string() + ".tmp-" + std::to_string(::getpid());
    // The encrypted PDF is made from the same report.docx and gets the same name, report.pdf. A
    // subfolder keeps it from overwriting the plain one. The call also makes the missing parents.
    fs::create_directories(work / "encrypted");
    made_ = make_fixtures(work);
    std::ofstream(work / "complete") << "made\n";
    std::error_code ignored;
    // Done before the rename, so the published folder does not carry the LibreOffice profile.
    fs::remove_all(work / "profile", ignored);
    fs::rename(work, *dir_, ignored);
    if (ignored) fs::remove_all(work, ignored);  // another case published first
    // Whether this process published the folder or found it there, the tests go on only when the
    // marker can be seen under the final name.
    made_ = made_ && fs::exists(*dir_ / "complete");
  }
  // Frees only the path. The files stay in the build folder for the next process.
  static void TearDownTestSuite() { delete dir_; }

  // The order matters for one file: the script makes report.docx, which both soffice steps at the
  // end read. After a failure the short circuit skips the remaining steps.
  static bool make_fixtures(const fs::path& dir) {
    const fs::path script = dir / "make.py";
    std::ofstream(script) << kMakeOffice;
    std::ofstream(dir / "book.md") << kBookMarkdown;
    bool made = run("/usr/bin/python3 " + script.string() + " " + dir.string());
    // The title comes from the command line because book.md has no metadata block, and an EPUB
    // needs one.
    made = made && run("pandoc " + (dir / "book.md").string() + " --metadata title=Book -o " + (dir / "book.epub").string());
    made = made && run("pandoc " + (dir / "book.md").string() + " -o " + (dir / "slides.pptx").string());
    // A profile of its own lets soffice run beside other instances, as LibreOffice locks the
    // profile it uses.
    const std::string soffice = "soffice -env:UserInstallation=file://" + (dir / "profile").string() +
                                " --headless --norestore --convert-to ";
    const std::string docx = (dir / "report.docx").string();
    made = made && run(soffice + "pdf --outdir " + dir.string() + " " + docx);
    made = made && run(soffice + kEncryptedPdfFilter + " --outdir " + (dir / "encrypted").string() + " " + docx);
    return made;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests need not check for
  // missing files. The message names the folder to look into.
  void SetUp() override { ASSERT_TRUE(made_) << "fixture producers failed in " << dir_->string(); }

  // Needs dir_, so it can be called only after SetUpTestSuite has run. The name may hold a
  // subfolder, as in "encrypted/report.pdf".
  static std::string bytes_of(const std::string& name) { return read_file(*dir_ / name); }

  static inline fs::path* dir_ = nullptr;
  static inline bool made_ = false;
  std::unique_ptr<DocumentConverter> converter_ = make_builtin_converter();
};

// Keeps the order of the segments, so one comparison with a list checks their number, order and
// text together.
std::vector<std::string> texts_of(const std::vector<ParsedSegment>& segments) {
  std::vector<std::string> texts;
  for (const auto& segment : segments) texts.push_back(segment.text);
  return texts;
}

TEST_F(RealDocuments, PdfPageTextsMatchPdftotext) {
  auto pages = convert::pdf_page_texts(bytes_of("report.pdf"), {});
  ASSERT_TRUE(pages) << pages.error().message;
  // The report has two page breaks, the second after its last text, so a blank page may follow the
  // two with text. The checks at the end index pages 0 and 1 and rely on this bound.
  ASSERT_GE(pages->size(), 2u);
  // pdftotext ends every page with a form feed.
  const std::string oracle = run_output("pdftotext -enc UTF-8 " + (*dir_ / "report.pdf").string() + " -");
  std::vector<std::string> oracle_pages;
  std::size_t start = 0;
  // Cuts the output at each form feed and drops what follows the last one: "a\fb\f" gives "a" and
  // "b". If pdftotext prints nothing, the list stays empty and the size check below fails.
  for (std::size_t feed; (feed = oracle.find('\f', start)) != std::string::npos; start = feed + 1) {
    oracle_pages.push_back(oracle.substr(start, feed - start));
  }
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(oracle_pages.size(), pages->size());
  for (std::size_t i = 0; i < pages->size(); ++i) {
    // Only white space at the ends of a page may differ; the text in between has to match exactly,
    // line breaks included.
    EXPECT_EQ(trim_unicode_white_space((*pages)[i]), trim_unicode_white_space(oracle_pages[i])) << "page " << i + 1;
  }
  // The break after the closing text starts the second page.
  EXPECT_NE((*pages)[0].find("Closing text \u4e2d\u6587"), std::string::npos);
  // Despite its words, this line is on the second page: just one page break comes before it.
  EXPECT_NE((*pages)[1].find("Third page line"), std::string::npos);
}

TEST_F(RealDocuments, PdfExtractionPlacesAWholeConversionOnlyOnASinglePage) {
  auto parsed = extract_document_locally(*converter_, bytes_of("report.pdf"), "report.pdf", "en");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->parse_engine, "native");
  // The report runs over more than one page, so its text comes as one segment that names no page
  // instead of a wrong one.
  ASSERT_EQ(parsed->segments.size(), 1u);
  EXPECT_TRUE(parsed->segments[0].locator.is_unavailable());
  // Text from the second page shows that the single segment does not stop after the first.
  EXPECT_NE(parsed->text.find("Third page line"), std::string::npos);
}

TEST_F(RealDocuments, UnreadablePdfsAreRefusedWithTheConvertersWords) {
  const std::string encrypted = bytes_of("encrypted/report.pdf");
  auto locked = convert::pdf_page_texts(encrypted, {});
  ASSERT_FALSE(locked);
  // The page reader gives the bare reason. The extraction below puts "native PDF parse failed: "
  // before the same words.
  EXPECT_EQ(locked.error().message, "PDF is encrypted with a password");
  auto parsed = extract_document_locally(*converter_, encrypted, "secret.pdf", "ch");
  ASSERT_FALSE(parsed);
  // This refusal has a message but no code, unlike the page limit, which comes with code 141003.
  EXPECT_FALSE(parsed.error().code);
  EXPECT_EQ(parsed.error().message, "native PDF parse failed: PDF is encrypted with a password");
  EXPECT_EQ(document_refusal_reason(parsed.error().refusal), "PDF 已用密码加密");

  const std::string scanned = image_only_pdf();
  auto pages = convert::pdf_page_texts(scanned, {});
  ASSERT_TRUE(pages) << pages.error().message;
  // A page without text is no error at this level: the reader returns one page whose text is
  // blank. The refusal comes from the extraction, which finds nothing to keep.
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ(trim_unicode_white_space((*pages)[0]), "");
  auto blank = extract_document_locally(*converter_, scanned, "scan.pdf", "ch");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "native PDF parse produced empty text");
  EXPECT_EQ(document_refusal_reason(blank.error().refusal), "文件中没有可提取的文字（例如只含扫描图像的 PDF）");

  // The report has at least two pages, so a limit of one is enough to trigger the refusal without
  // a large file.
  auto too_many = convert::pdf_page_texts(bytes_of("report.pdf"), convert::ConverterLimits{.max_pages = 1});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "PDF has more pages than the conversion limit of 1");
  // The page reader is given no language, and the reason still comes in Chinese with the limit
  // filled in.
  EXPECT_EQ(document_refusal_reason(too_many.error().refusal), "PDF 的页数超过 1 页的上限");
}

// The raw page gate cannot see pages packed in compressed object streams;
// the converter counts them and its refusal is the gate's own code and
// message, whichever path finds the count.
TEST_F(RealDocuments, APdfOverThePageLimitGetsTheGatesRefusalOnEitherPath) {
  const std::string packed = bytes_of("packed501.pdf");
  // Zero means that the gate found no page objects in the raw bytes, not that the file is empty.
  // The gate then lets the file pass, and the refusal has to come from the converter.
  EXPECT_EQ(count_pdf_pages(packed), 0u);
  EXPECT_TRUE(check_pdf_page_limit(packed));
  auto parsed = extract_document_locally(*converter_, packed, "packed.pdf", "en");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().code, "141003");
  // 501 is the smallest count over the limit of 500, so a check that is off by one would show
  // here.
  EXPECT_EQ(parsed.error().message, "PDF has 501 pages, max 500");

  const std::string plain = bytes_of("plain501.pdf");
  auto gated = check_pdf_page_limit(plain);
  ASSERT_FALSE(gated);
  // Compared with the converter's error and not with literals, so the two paths cannot drift apart
  // unseen.
  EXPECT_EQ(gated.error().code, parsed.error().code);
  EXPECT_EQ(gated.error().message, parsed.error().message);
}

// An Office file saved with a password is an OLE compound file holding the
// encrypted package; it is refused as password-protected, as a PDF is.
TEST_F(RealDocuments, PasswordProtectedOfficeFilesAreRefusedAsEncrypted) {
  const std::string locked = bytes_of("encrypted.docx");
  // The file is put together by hand, so the file tool is asked first whether it too takes it for
  // an encrypted document. This depends on the word "Encrypted" in that tool's output.
  EXPECT_NE(run_output("file -b " + (*dir_ / "encrypted.docx").string()).find("Encrypted"), std::string::npos);
  // The same bytes go in under two names. The ending alone decides whether the message says DOCX
  // or XLSX.
  for (const char* name : {"secret.docx", "secret.xlsx"}) {
    auto parsed = extract_document_locally(*converter_, locked, name, "en");
    ASSERT_FALSE(parsed) << name;
    EXPECT_FALSE(parsed.error().code);
    const std::string kind = std::string(name).ends_with("docx") ? "DOCX" : "XLSX";
    EXPECT_EQ(parsed.error().message, "native " + kind + " parse failed: the document is encrypted with a password");
  }
  // Called directly, the converter gives the reason without the "native ... parse failed" words
  // that the extraction adds. This also covers PPTX, which the loop above leaves out.
  auto slides = converter_->to_markdown(locked, DocumentFormat::Pptx);
  ASSERT_FALSE(slides);
  EXPECT_EQ(slides.error().message, "the document is encrypted with a password");
}

TEST_F(RealDocuments, DocxHeadingsListsAndTablesBecomeNumberedSegments) {
  auto parsed = extract_document_locally(*converter_, bytes_of("report.docx"), "report.docx", "ch");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->parse_engine, "native");
  // The list markers are not in the source paragraphs: "1. " and "- " come from the list styles.
  // The whole table is one segment with a line for each row, and the page breaks add no segment.
  const std::vector<std::string> expected = {
      "Alpha Heading", "First paragraph under alpha.", "Beta Heading", "Second paragraph under beta.",
      "1. Item one",   "2. Item two",                   "- Loose bullet", "x | y\n1 | 2",
      "Gamma Heading", "Closing text \u4e2d\u6587",    "Third page line",
  };
  EXPECT_EQ(texts_of(parsed->segments), expected);
  // A heading is part of its own path. Beta is level 2 and goes below Alpha, while Gamma is level
  // 1 and clears both, so the table before it still has the path Alpha, Beta.
  const std::vector<std::vector<std::string>> paths = {
      {"Alpha Heading"}, {"Alpha Heading"}, {"Alpha Heading", "Beta Heading"}, {"Alpha Heading", "Beta Heading"},
      {"Alpha Heading", "Beta Heading"}, {"Alpha Heading", "Beta Heading"}, {"Alpha Heading", "Beta Heading"},
      {"Alpha Heading", "Beta Heading"}, {"Gamma Heading"}, {"Gamma Heading"}, {"Gamma Heading"},
  };
  ASSERT_EQ(parsed->segments.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // get_if gives null when the locator is of another kind, and the assertion then stops the test
    // before the pointer is used.
    const auto* docx = std::get_if<DocxLocator>(&parsed->segments[i].locator.value());
    ASSERT_NE(docx, nullptr) << i;
    // Counts from one over headings, paragraphs and the table alike. The table is the eighth
    // segment with number 8, and Gamma Heading follows with 9.
    EXPECT_EQ(docx->paragraph_start, i + 1);
    EXPECT_EQ(docx->heading_path, paths[i]) << i;
  }
}

// Large uncompressed pictures, which shrink up to a thousandfold in the
// package, are never read for text and never make a file a bomb.
TEST(OrdinaryPictures, DocumentsAndWorkbooksWithLargeBmpAndTiffPicturesConvert) {
  test_support::TempDir made;
  test_support::write_picture_packages(made.path());
  auto converter = make_builtin_converter();
  // Each case names a line of text that must still be in the Markdown, so lost text fails the test
  // just as a refusal does.
  const struct {
    const char* file;
    DocumentFormat format;
    const char* text;
  } cases[] = {
      {"one-bmp.docx", DocumentFormat::Docx, "Pictures follow."},
      {"three-bmp.docx", DocumentFormat::Docx, "After the pictures."},
      {"tiff.docx", DocumentFormat::Docx, "After the pictures."},
      {"bmp.xlsx", DocumentFormat::Xlsx, "Figures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::ifstream in(made.path() / c.file, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a string.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto markdown = converter->to_markdown(bytes, c.format);
    ASSERT_TRUE(markdown) << markdown.error().message;
    EXPECT_NE(markdown->find(c.text), std::string::npos) << *markdown;
  }
}

// A book pandoc writes, one long chapter full of the characters its
// writer turns into references, is read whole.
TEST(OrdinaryBooks, APandocBookOfOneLongChapterIsRead) {
  test_support::TempDir made;
  std::string markdown = "# Tides & Gauges\n\n";
  // About 190 KB of Markdown in one chapter. The numbers run from 0 to 2999, and the checks at the
  // end look for the first and the last, so a text cut short is noticed.
  for (int i = 0; i < 3000; ++i) {
    markdown += "Paragraph " + std::to_string(i) + ": \"the caf\u00e9 by the quay\" -- she said... & left.\n\n";
  }
  {
    // The inner block closes the stream, so the whole book is on disk before pandoc reads it.
    std::ofstream out(made.path() / "book.md");
    out << markdown;
  }
  // The paths are in single quotes because the shell splits the command at spaces.
  ASSERT_TRUE(run("pandoc --metadata title=Tides -o '" + (made.path() / "book.epub").string() + "' '" +
                  (made.path() / "book.md").string() + "'"));
  auto converter = make_builtin_converter();
  auto read = converter->to_markdown(read_file(made.path() / "book.epub"), DocumentFormat::Epub);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_NE(read->find("Paragraph 0: "), std::string::npos);
  EXPECT_NE(read->find("Paragraph 2999: "), std::string::npos);
  // The words searched for leave out the quotes, dashes and dots around them, since pandoc may
  // replace those with typographic ones. A failure prints only the first 300 bytes of the book.
  EXPECT_NE(read->find("caf\u00e9 by the quay"), std::string::npos) << read->substr(0, 300);
}

TEST_F(RealDocuments, XlsxSheetsBecomeHeadedRowsWithRenderedValues) {
  const std::string bytes = bytes_of("book.xlsx");
  auto parsed = extract_document_locally(*converter_, bytes, "book.xlsx", "ch");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // From the second row on, a value gets its column's header in front, and empty cells are left
  // out, which leaves "name: kiwi". In Notes the first used row has a value only in column B, so
  // the dates in column C stand without a header. A date without a time and a time without a date
  // show just their own part.
  const std::vector<std::string> expected = {
      "name | amount | paid", "name: apple | amount: 3 | paid: TRUE", "name: pear | amount: 2.5 | paid: FALSE",
      "name: kiwi", "only cell", "2024-03-05 14:30:00", "1900-01-01", "06:15:00",
  };
  EXPECT_EQ(texts_of(parsed->segments), expected);
  // Rows count from the first used row of their sheet, not from the top. Notes starts at B2, which
  // gives row 1, and C3 to C5 give rows 2 to 4.
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"Sales & Costs", 1}, {"Sales & Costs", 2}, {"Sales & Costs", 3}, {"Sales & Costs", 4}, {"Notes", 1},
      {"Notes", 2},         {"Notes", 3},         {"Notes", 4}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto* located = std::get_if<XlsxRowsLocator>(&parsed->segments[i].locator.value());
    ASSERT_NE(located, nullptr) << i;
    EXPECT_EQ(located->sheet, rows[i].first);
    EXPECT_EQ(located->start, rows[i].second);
  }
}

// A workbook's claimed extent is no measure of its work: each shape holds
// two or three cells and must give just their rows, numbered as the sheet
// places them below its first used row.
TEST_F(RealDocuments, SparseSheetsGiveOnlyTheRowsThatHoldCells) {
  struct Case {
    std::string file;
    std::vector<std::string> texts;
    std::vector<std::uint32_t> rows;
  };
  // In far_corner the last cell is in column XFD, which has no header in row 1, so its text stands
  // alone. In last_row both cells are in column A, and the first serves as header of the second.
  const std::vector<Case> cases = {
      {"far_corner", {"cell A1", "cell XFD1048576"}, {1, 1048576}},
      {"last_row", {"cell A1", "cell A1: cell A1048576"}, {1, 1048576}},
      {"last_column", {"cell XFD1", "cell XFD1: cell XFD524288", "cell XFD1: cell XFD1048576"}, {1, 524288, 1048576}},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto parsed = extract_document_locally(*converter_, bytes_of(c.file + ".xlsx"), c.file + ".xlsx", "en");
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(parsed) << c.file << ": " << parsed.error().message;
    // The limit tells a walk over the stored cells from a walk over the claimed grid: 1048576 rows
    // by 16384 columns are over 17 billion cells.
    EXPECT_LT(seconds, 2.0) << c.file;
    EXPECT_EQ(texts_of(parsed->segments), c.texts) << c.file;
    // Fatal, because the loop below indexes the segments by the expected rows.
    ASSERT_EQ(parsed->segments.size(), c.rows.size()) << c.file;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto* located = std::get_if<XlsxRowsLocator>(&parsed->segments[i].locator.value());
      ASSERT_NE(located, nullptr) << c.file;
      // The first used row is row 1 in these sheets, so the numbers equal those in the workbook,
      // up to 1048576.
      EXPECT_EQ(located->start, c.rows[i]) << c.file;
    }
    auto markdown = converter_->to_markdown(bytes_of(c.file + ".xlsx"), DocumentFormat::Xlsx);
    ASSERT_TRUE(markdown) << markdown.error().message;
    // Padding even one row out to column XFD would take over 16000 separators, so this small size
    // shows that the Markdown does not fill up the grid either.
    EXPECT_LT(markdown->size(), 256u) << c.file;
  }
}

TEST_F(RealDocuments, PresentationsAndBooksKeepTheirOrder) {
  auto slides = converter_->to_markdown(bytes_of("slides.pptx"), DocumentFormat::Pptx);
  ASSERT_TRUE(slides) << slides.error().message;
  // The second search text has no asterisks: the emphasis in the source is formatting in the
  // slides and comes back as plain words.
  const auto one = slides->find("Chapter One"), two = slides->find("Second chapter with emphasis");
  EXPECT_NE(one, std::string::npos);
  EXPECT_NE(two, std::string::npos);
  EXPECT_LT(one, two);
  // rfind with position 0 tries only the start of the text, so this checks that the output begins
  // with the slide heading.
  EXPECT_EQ(slides->rfind("## Slide 1", 0), 0u);

  // The upper-case ending is on purpose: the format must be recognised whatever the case of the
  // name.
  auto book = extract_document_locally(*converter_, bytes_of("book.epub"), "Book.EPUB", "en");
  ASSERT_TRUE(book) << book.error().message;
  // A book comes as one segment without a location, as the PDF of several pages does.
  ASSERT_EQ(book->segments.size(), 1u);
  EXPECT_TRUE(book->segments[0].locator.is_unavailable());
  const std::string& text = book->text;
  // The heading and its paragraph are searched as one string, which also checks the heading mark
  // and the blank line between them.
  const auto first = text.find("# Chapter One\n\nThe first chapter text.");
  const auto second = text.find("# Chapter Two\n\nSecond chapter with emphasis.");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

// pandoc writes the book's pipe table as an XHTML table with a caption; it
// reads back as a Markdown table of the same cells, the caption before it.
TEST_F(RealDocuments, BookTablesAreMarkdownTables) {
  auto book = converter_->to_markdown(bytes_of("book.epub"), DocumentFormat::Epub);
  ASSERT_TRUE(book) << book.error().message;
  // One search over the whole block pins the order of caption, header and rows. The separator is
  // the converter's own "---", not the longer dashes of the source, as those are not kept in the
  // EPUB.
  EXPECT_NE(book->find("Harbour traffic\n\n| Port | Ships |\n| --- | --- |\n| Bergen | 12 |\n| Cork | 7 |"),
            std::string::npos)
      << *book;
}

}  // namespace
}  // namespace ombrix::knowledge
