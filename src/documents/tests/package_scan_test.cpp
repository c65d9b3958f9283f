/*
 * Runs crafted DOCX archives through the package scan and compares the class or error that comes
 * back with the expected name. Many tests are tables: the three required parts are built first, a
 * row's extra entries are appended, and the archive is scanned, so the row's own change explains
 * the result. Entry order matters, because the scan reports the first entry that fails. Sizes,
 * ratios and nesting are tried on both sides of their limits, and the classifiers for
 * relationships and content types are also called directly.
 */
#include "documents/package_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zip/tests/zip_craft.h"
#include "documents/tests/docx_test_support.h"

namespace ombrix::documents {
namespace {

using testing_support::content_types_xml;
using testing_support::document_xml;
using testing_support::root_rels_xml;
using zip_craft::Entry;

// Merges success and failure into one string, so the expected column of a table can hold either a
// class such as Supported or an error such as InvalidArgument.
std::string outcome(const DocResult<PackageClass>& result) {
  return std::string(result.ok() ? package_class_name(*result) : doc_store_error_name(result.error()));
}

// The order is relied on below: index 0 is the content types part, whose text the macro case
// replaces, and index 2 is the main part, which the letter-case test renames.
std::vector<Entry> required(std::string_view body = "<w:p/>") {
  return {Entry{.name = "[Content_Types].xml", .content = content_types_xml()},
          Entry{.name = "_rels/.rels", .content = root_rels_xml()},
          Entry{.name = "word/document.xml", .content = document_xml(body)}};
}

// Both vectors are taken by value, so a table row's extras are copied and the row stays intact.
// The new entries go last, which decides what fails first when more than one entry is bad.
std::vector<Entry> with(std::vector<Entry> entries, std::vector<Entry> more) {
  for (Entry& entry : more) entries.push_back(std::move(entry));
  return entries;
}

std::string document_rels(std::string_view relationships) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         std::string(relationships) + "</Relationships>";
}

Entry rels_entry(std::string_view relationships) {
  return Entry{.name = "word/_rels/document.xml.rels", .content = document_rels(relationships)};
}

// Text that DEFLATE shrinks only about twofold, so the ratio test stays out
// of the way of the size limits.
std::string noisy_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  // A fixed seed and unsigned arithmetic, which wraps by definition, give the same text on each
  // run. A character is one of 16, so it carries 4 bits in an 8-bit byte; that is where the
  // twofold limit comes from.
  std::uint32_t state = 12345;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text.push_back("0123456789abcdef"[(state >> 16) & 15]);
  }
  return text;
}

// An entry whose data is `stored` bytes but whose header declares more.
Entry declared(std::string name, std::uint64_t compressed, std::uint64_t uncompressed) {
  // The data is a run of x, not a real DEFLATE stream, so this suits only cases decided from the
  // declared sizes. A test that needs the part inflated has to give real content instead.
  Entry entry{.name = std::move(name), .content = "", .method = 8};
  entry.raw_data = std::string(static_cast<std::size_t>(compressed), 'x');
  entry.declared_uncompressed = uncompressed;
  return entry;
}

TEST(PackageScan, ContainerChecksComeFirst) {
  std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  std::string over_limit(std::size_t{64} << 20, '\0');
  over_limit.push_back('\0');
  // 8 signature bytes plus 64 MiB minus 7 make 64 MiB plus 1, one byte over. The expected size
  // error shows that size is judged before the signature.
  std::string ole_over_limit = ole + std::string((std::size_t{64} << 20) - 7, '\0');
  struct Case {
    const char* label;
    std::string bytes;
    const char* expected;
  };
  // The rows follow the order of the checks: size, then signature, then directory. Three bytes
  // beginning PK are still unrecognized, while five are taken for a damaged ZIP file, hence the
  // different errors.
  const Case cases[] = {
      {"over 64 MiB", over_limit, "PayloadTooLarge"},
      {"OLE file over 64 MiB", ole_over_limit, "PayloadTooLarge"},
      {"empty", "", "UnrecognizedFormat"},
      {"three bytes", "PK\x03", "UnrecognizedFormat"},
      {"OLE signature", ole + "rest of a Word 97 file", "LegacyBinaryFormat"},
      {"seven bytes of the OLE signature", ole.substr(0, 7), "UnrecognizedFormat"},
      {"not PK", "%PDF-1.7 something", "UnrecognizedFormat"},
      {"five bytes beginning PK", "PK\x03\x04x", "InvalidArgument"},
      {"PK without a directory", "PK" + std::string(100, 'z'), "InvalidArgument"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(scan_docx_package(c.bytes)), c.expected) << c.label;
}

TEST(PackageScan, ExactlySixtyFourMebibytesIsScanned) {
  // The padding is stored, not compressed, so one more byte of padding makes the archive exactly
  // one byte longer. Building once with no padding measures the overhead of the headers, the
  // directory and the other parts.
  auto build = [](std::size_t padding) {
    Entry media{.name = "word/media/big.bin", .content = std::string(padding, 'm'), .method = 0};
    return zip_craft::build(with(required(), {media}));
  };
  std::size_t overhead = build(0).size();
  std::string exact = build((std::size_t{64} << 20) - overhead);
  ASSERT_EQ(exact.size(), std::size_t{64} << 20);
  EXPECT_EQ(outcome(scan_docx_package(exact)), "Supported");
  std::string over = build((std::size_t{64} << 20) - overhead + 1);
  EXPECT_EQ(outcome(scan_docx_package(over)), "PayloadTooLarge");
}

TEST(PackageScan, EntryCountLimit) {
  auto build = [](std::size_t total) {
    std::vector<Entry> entries = required();
    // The total includes the three required parts. Naming a filler by the current count, from
    // custom/e3 upwards, keeps the names distinct, so the duplicate check cannot fire before the
    // count limit.
    while (entries.size() < total) {
      entries.push_back(Entry{.name = "custom/e" + std::to_string(entries.size()), .content = "x", .method = 0});
    }
    return zip_craft::build(entries);
  };
  EXPECT_EQ(outcome(scan_docx_package(build(4096))), "Supported");
  EXPECT_EQ(outcome(scan_docx_package(build(4097))), "PayloadTooLarge");
}

TEST(PackageScan, EntryNamesAndFlags) {
  struct Case {
    const char* label;
    Entry extra;
    const char* expected;
  };
  // The NUL row passes a length of 12 because a plain C string would end at the NUL and hide it.
  // External attributes hold the Unix mode in their upper 16 bits: 0120777 is a symbolic link,
  // 0100755 a regular executable file. Bit 0 of the flags marks encryption.
  const Case cases[] = {
      {"NUL in a name", Entry{.name = std::string("word/a\0b.xml", 12), .content = "<a/>"}, "InvalidArgument"},
      {"dot dot anywhere", Entry{.name = "word/a..b.xml", .content = "<a/>"}, "InvalidArgument"},
      {"leading slash", Entry{.name = "/word/x.bin", .content = "x"}, "InvalidArgument"},
      {"leading backslash", Entry{.name = "\\word\\x.bin", .content = "x"}, "InvalidArgument"},
      {"colon", Entry{.name = "word/c:x.bin", .content = "x"}, "InvalidArgument"},
      {"backslash in the stored name", Entry{.name = "word\\x.bin", .content = "x"}, "InvalidArgument"},
      {"encrypted", Entry{.name = "word/x.bin", .content = "x", .flags = 1}, "InvalidArgument"},
      {"symbolic link", Entry{.name = "word/link", .content = "/etc/passwd", .external_attributes = 0120777u << 16},
       "InvalidArgument"},
      {"duplicate after ./", Entry{.name = "./word/document.xml", .content = document_xml("<w:p/>")},
       "InvalidArgument"},
      {"duplicate after ././", Entry{.name = "././_rels/.rels", .content = root_rels_xml()}, "InvalidArgument"},
      // A decoy main part: readers that ignore letter case could show it
      // in place of the part the scan inspected.
      {"duplicate in other letter case", Entry{.name = "Word/Document.xml", .content = document_xml("")},
       "InvalidArgument"},
      {"duplicate in other letter case after ./", Entry{.name = "./_RELS/.rels", .content = root_rels_xml()},
       "InvalidArgument"},
      {"unsupported method", Entry{.name = "word/x.bin", .content = "x", .method = 14, .raw_data = "x"},
       "InvalidArgument"},
      {"executable mode is fine", Entry{.name = "word/x.bin", .content = "x", .external_attributes = 0100755u << 16},
       "Supported"},
  };
  for (const Case& c : cases) {
    std::string archive = zip_craft::build(with(required(), {c.extra}));
    EXPECT_EQ(outcome(scan_docx_package(archive)), c.expected) << c.label;
  }
}

TEST(PackageScan, BombLimits) {
  // At 2 MiB this text is over the limit for relationship parts but within the one for other XML
  // parts, and its twofold shrinkage keeps the ratio from deciding either row.
  std::string two_mib = noisy_text(std::size_t{2} << 20);
  // The part really holds 20 MiB, more than the 16 MiB an XML part may have, but declares 1,000
  // bytes. The conflict with the declaration is what gets reported, not the size.
  Entry lying_xml{.name = "word/footnotes.xml", .content = std::string(std::size_t{20} << 20, ' ')};
  lying_xml.declared_uncompressed = 1000;
  // Added to the sizes before it, UINT64_MAX would wrap a plain 64-bit sum: 900 plus this value
  // gives 899, which looks small. The zip64 form is needed because the ordinary size field has
  // only 32 bits.
  Entry huge_declared{.name = "word/media/huge.bin", .content = "", .method = 0, .raw_data = ""};
  huge_declared.declared_uncompressed = UINT64_MAX;
  huge_declared.zip64 = true;
  // Read as DEFLATE, the first byte 0xFF asks for block type 3, which is reserved, so inflation
  // fails at once.
  Entry corrupt_xml{.name = "word/settings.xml", .content = "<w:settings/>", .raw_data = "\xff\xff\xff\xff"};
  struct Case {
    const char* label;
    std::vector<Entry> extra;
    const char* expected;
  };
  // The ratio is judged past the floor only: ordinary tables and forms
  // shrink far more than a hundredfold while they are small. Pictures the
  // scan never inflates are bounded by size alone, and do not count
  // towards the package's ratio.
  std::vector<Entry> small_parts, small_ordinary_parts, small_pictures;
  // One part of about 1 MB is too small to be judged on its own ratio, but eight add up to 8 MB.
  // The parts made of spaces then break the package ratio while equally large noisy ones pass, so
  // the ratio and not the size decides.
  for (int i = 0; i < 8; ++i) {
    const std::string name = "word/p" + std::to_string(i) + ".xml";
    small_parts.push_back(Entry{.name = name, .content = "<a>" + std::string(1'000'000, ' ') + "</a>"});
    small_ordinary_parts.push_back(Entry{.name = name, .content = "<a>" + noisy_text(1'000'000) + "</a>"});
    // Together these declare 72,000,000 bytes from 8,000 compressed ones, which is 9,000-fold but
    // well under the 256 MiB total. Only a package ratio that counted pictures could refuse them.
    small_pictures.push_back(declared("word/media/p" + std::to_string(i) + ".bmp", 1'000, 9'000'000));
  }
  // Dividing the ceiling gives the compressed size for a chosen ratio. One byte past the ceiling,
  // a picture at 100-fold is merely too large, while at 101-fold the ratio error wins; at the
  // ceiling itself even 1,000-fold passes.
  constexpr std::uint64_t kCeiling = kMaxMediaPartBytes;
  // The two rows about the total add up to 100 + 100 + 57 and 120 + 120 + 17 MiB, both 257 against
  // a limit of 256. The big.xml row declares a fiftieth as its compressed size, so its ratio stays
  // near 50 and only the 16 MiB limit is crossed, by one byte.
  const Case cases[] = {
      {"a picture at the ceiling, 1,000-fold", {declared("word/media/a.bmp", kCeiling / 1000, kCeiling)}, "Supported"},
      {"a picture past the ceiling, 100-fold", {declared("word/media/a.bmp", kCeiling / 100, kCeiling + 1)},
       "PayloadTooLarge"},
      {"a picture past the ceiling, 101-fold", {declared("word/media/a.bmp", kCeiling / 101, kCeiling + 1)},
       "InflationRatioExceeded"},
      {"a picture past the ceiling declaring no compressed size", {declared("word/media/a.tif", 0, kCeiling + 1)}, "PayloadTooLarge"},
      {"parts under the floor that together inflate 1,000-fold", small_parts, "InflationRatioExceeded"},
      {"parts under the floor that together inflate 2-fold", small_ordinary_parts, "Supported"},
      {"eight pictures that inflate 9,000-fold", small_pictures, "Supported"},
      {"compressed size zero skips the ratio", {declared("word/media/a.bin", 0, 5)}, "Supported"},
      {"total over 256 MiB",
       {declared("a.bin", 1 << 20, 100u << 20), declared("b.bin", 1 << 20, 100u << 20),
        declared("c.bin", 1 << 20, 57u << 20)},
       "PayloadTooLarge"},
      {"pictures past the total, each under the ceiling",
       {declared("word/media/a.bmp", 1'000, 120u << 20), declared("word/media/b.bmp", 1'000, 120u << 20),
        declared("word/media/c.bmp", 1'000, 17u << 20)},
       "PayloadTooLarge"},
      {"total saturates", {huge_declared}, "PayloadTooLarge"},
      {"relationship part of 2 MiB", {Entry{.name = "word/_rels/x.rels", .content = two_mib}}, "PayloadTooLarge"},
      {"XML part of 2 MiB", {Entry{.name = "word/x.xml", .content = two_mib}}, "Supported"},
      {"XML part declared over 16 MiB",
       {declared("word/big.xml", (16u << 20) / 50, (16u << 20) + 1)},
       "PayloadTooLarge"},
      // Reading past the declaration is damage; only the limit is size.
      {"XML part inflating past its declaration", {lying_xml}, "InvalidArgument"},
      {"unreadable XML part", {corrupt_xml}, "InvalidArgument"},
      {"unread media may be anything", {Entry{.name = "word/media/x.png", .content = "<!DOCTYPE x>"}}, "Supported"},
  };
  for (const Case& c : cases) {
    std::string archive = zip_craft::build(with(required(), c.extra));
    EXPECT_EQ(outcome(scan_docx_package(archive)), c.expected) << c.label;
  }
}

// The opening tags come first and then as many closing ones, so the depth is levels times the
// number of elements in open. An empty close leaves the tags unclosed, which the comment and CDATA
// row uses.
std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// A main part's nesting is counted from its tags before its ratio is
// judged, so a small deep file is refused for its depth and a bomb for its
// ratio; stored parts keep the ratio out of the depth cases.
TEST(PackageScan, DeepPartsAndRatioBombsAreRefusedForWhatTheyAre) {
  const auto main_part = [](std::string body, std::uint16_t method) {
    return zip_craft::build({Entry{.name = "[Content_Types].xml", .content = content_types_xml()},
                             Entry{.name = "_rels/.rels", .content = root_rels_xml()},
                             Entry{.name = "word/document.xml", .content = document_xml(body), .method = method}});
  };
  // One round opens two elements, so 1,000 rounds make 2,000 levels and 500 rounds make 1,000, not
  // counting the elements around the body.
  const std::string sdt = "<w:sdt><w:sdtContent>";
  const std::string sdt_end = "</w:sdtContent></w:sdt>";
  std::string siblings;
  // This puts 9,000 paragraphs side by side, two of every three self-closed. A counter that took
  // self-closed tags for openings would end 6,000 levels deep and refuse the part.
  for (int i = 0; i < 3000; ++i) siblings += "<w:p/><w:p></w:p><w:p w:rsidR=\"00AB\" />";
  struct Case {
    const char* label;
    std::string package;
    const char* expected;
  };
  // In the attribute row, taking the slash and bracket inside the quotes for the end of a
  // self-closed tag would keep the depth flat through all 1,100 elements. The last two rows hold
  // the same kind of zeros, which shrink by a similar ratio; the media ceiling lies between 8 and
  // 160 MiB, so only the larger part is held to the ratio.
  const Case cases[] = {
      {"2,000 levels, deflated", main_part(nested(1000, sdt, sdt_end), 8), "NestingTooDeep"},
      {"2,000 levels, stored", main_part(nested(1000, sdt, sdt_end), 0), "NestingTooDeep"},
      {"1,000 levels", main_part(nested(500, sdt, sdt_end), 0), "Supported"},
      {"closed and self-closed siblings do not add up", main_part(siblings, 0), "Supported"},
      {"a '/>' inside an attribute value closes nothing",
       main_part(nested(1100, "<w:sdt w:tag=\"a/>\">", "</w:sdt>"), 0), "NestingTooDeep"},
      {"tags inside comments and CDATA are text",
       main_part("<!-- " + nested(2000, "<a>", "") + " --><w:p><w:r><w:t><![CDATA[" + nested(2000, "<b>", "") +
                     "]]></w:t></w:r></w:p>",
                 0),
       "Supported"},
      {"a shallow main part of 5 MiB of spaces",
       main_part("<w:p>" + std::string(5 << 20, ' ') + "</w:p>", 8), "InflationRatioExceeded"},
      {"160 MiB of zeros as media",
       zip_craft::build(with(required(), {Entry{.name = "word/media/z.bin", .content = std::string(160u << 20, '\0')}})),
       "InflationRatioExceeded"},
      {"8 MiB of zeros as media, under the ceiling",
       zip_craft::build(with(required(), {Entry{.name = "word/media/z.bin", .content = std::string(8 << 20, '\0')}})),
       "Supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(scan_docx_package(c.package)), c.expected) << c.label;
}

TEST(PackageScan, FirstFailingEntryDecides) {
  Entry bad_name{.name = "word/../x.bin", .content = "x"};
  // 200,000,000 bytes from 100 is 2,000,000-fold, so this entry fails on its ratio. The other two
  // bad entries give InvalidArgument, so the error tells which entry was reached first.
  Entry bomb = declared("word/media/a.bin", 100, 200'000'000);
  Entry doctype{.name = "word/a.xml", .content = "<!DOCTYPE a><a/>"};
  EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(with(required(), {bad_name, bomb})))),
            "InvalidArgument");
  EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(with(required(), {bomb, bad_name})))),
            "InflationRatioExceeded");
  // The text of the first part is inspected before the next entry's sizes are judged. A separate
  // pass over all sizes beforehand would report InflationRatioExceeded here.
  EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(with({doctype}, {bomb})))), "InvalidArgument");
  // A damaged local header is found at its own entry.
  std::string archive = zip_craft::build(with(required(), {bomb}));
  // The archive opens with the local header signature, PK followed by bytes 3 and 4. Keeping the P
  // leaves the file recognizable as a ZIP, and changing the third byte damages only the first
  // entry's header, ahead of the bomb at the end.
  archive[0] = 'P';
  archive[2] = 'X';
  EXPECT_EQ(outcome(scan_docx_package(archive)), "InvalidArgument");
}

TEST(PackageScan, UnsafeXmlConstructs) {
  // Letter case must not matter. In the last three texts, 0xFF cannot start a character, and 0xE0
  // 0xA0 and 0xC3 are sequences cut short. A decoder that swallowed the next byte to complete them
  // would lose the bracket or the X and miss the construct.
  const char* texts[] = {"<!DOCTYPE w:document>", "<!doctype x>", "<!DocType x>", "<!ENTITY e \"x\">",
                         "<xi:include href=\"x\"/>", "<a xmlns:x=\"http://www.w3.org/2001/XInclude\"/>",
                         // Ill-formed UTF-8 right before the construct hides nothing.
                         "\xff<!DOCTYPE x>", "\xe0\xa0<!ENTITY e \"x\">", "\xc3XInclude"};
  for (const char* text : texts) {
    // The same text goes once into an ordinary XML part and once into a relationship part, because
    // relationship parts have a classification of their own and must still pass through this
    // search.
    std::string in_styles = zip_craft::build(with(required(), {Entry{.name = "word/styles.xml", .content = text}}));
    EXPECT_EQ(outcome(scan_docx_package(in_styles)), "InvalidArgument") << text;
    std::string in_rels = zip_craft::build(with(required(), {rels_entry(text)}));
    EXPECT_EQ(outcome(scan_docx_package(in_rels)), "InvalidArgument") << text;
  }
  // Even in the body text: the scan is a plain substring search.
  std::string body = zip_craft::build(required("<w:p><w:r><w:t>use xinclude</w:t></w:r></w:p>"));
  EXPECT_EQ(outcome(scan_docx_package(body)), "InvalidArgument");
}

// Pairs the verdict on one relationship part with its effect on the package. None and
// EmbeddedObject leave the package Supported; ExternalTarget, ActiveContent and UnknownContentType
// make it Unsupported.
TEST(PackageScan, RelationshipVerdicts) {
  const std::string hyperlink = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
  struct Case {
    const char* label;
    std::string relationships;
    RelationshipVerdict verdict;
    const char* expected;
  };
  // The first four rows share the hyperlink type and the external mode, so the target alone
  // decides: https passes, a file address or UNC path does not. For an image or a template even an
  // https target is refused. The spaced row checks that the mode is still found with blanks around
  // the equals sign.
  const Case cases[] = {
      {"web hyperlink", "<Relationship Id=\"r\" Type=\"" + hyperlink +
                            "\" Target=\"https://example.com/\" TargetMode=\"External\"/>",
       RelationshipVerdict::None, "Supported"},
      {"hyperlink in single quotes, other case",
       "<Relationship Id='r' Type='" + hyperlink + "' Target='https://x/' targetMode='EXTERNAL'/>",
       RelationshipVerdict::None, "Supported"},
      {"file hyperlink", "<Relationship Id=\"r\" Type=\"" + hyperlink +
                             "\" Target=\"file:///C:/secret.txt\" TargetMode=\"External\"/>",
       RelationshipVerdict::ExternalTarget, "Unsupported"},
      {"UNC hyperlink", "<Relationship Id=\"r\" Type=\"" + hyperlink +
                            "\" Target=\"\\\\server\\share\" TargetMode=\"External\"/>",
       RelationshipVerdict::ExternalTarget, "Unsupported"},
      {"external template",
       "<Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "attachedTemplate\" Target=\"https://evil.example/t.dotm\" TargetMode=\"External\"/>",
       RelationshipVerdict::ExternalTarget, "Unsupported"},
      {"external target with spaces around =",
       "<Relationship Id=\"r\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "image\" Target=\"https://x/a.png\" TargetMode = \"External\"/>",
       RelationshipVerdict::ExternalTarget, "Unsupported"},
      {"embedded object beats external",
       "<Relationship Id=\"a\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
       "oleObject\" Target=\"embeddings/oleObject1.bin\"/><Relationship Id=\"b\" Type=\"http://x/image\" "
       "Target=\"https://x/a.png\" TargetMode=\"External\"/>",
       RelationshipVerdict::EmbeddedObject, "Supported"},
      {"VBA project", "<Relationship Id=\"r\" Type=\"http://schemas.microsoft.com/office/2006/relationships/"
                      "vbaProject\" Target=\"vbaProject.bin\"/>",
       RelationshipVerdict::ActiveContent, "Unsupported"},
      {"unknown content type", "<Relationship Id=\"r\" Type=\"x\" Target=\"a.xml\" contentType=\"unknown\"/>",
       RelationshipVerdict::UnknownContentType, "Unsupported"},
      {"internal targets", "<Relationship Id=\"r\" Type=\"x/styles\" Target=\"styles.xml\"/>",
       RelationshipVerdict::None, "Supported"},
  };
  for (const Case& c : cases) {
    // The classifier gets the same text that the archive below carries. If only the second check
    // fails, the fault lies in how the scan uses the verdict, not in the verdict itself.
    EXPECT_EQ(classify_relationship_part(document_rels(c.relationships)), c.verdict) << c.label;
    std::string archive = zip_craft::build(with(required(), {rels_entry(c.relationships)}));
    EXPECT_EQ(outcome(scan_docx_package(archive)), c.expected) << c.label;
  }
}

TEST(PackageScan, ActiveContentByNameAndContentTypes) {
  EXPECT_TRUE(content_types_declare_active_content("<Override ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/>"));
  EXPECT_TRUE(content_types_declare_active_content("<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.activeX\"/>"));
  EXPECT_FALSE(content_types_declare_active_content(content_types_xml()));
  struct Case {
    const char* name;
    const char* expected;
  };
  // For program files the last extension counts, in any letter case, and it needs a name before
  // it. So RUN.EXE is refused, while .exe has no name, exe has no dot and a.exe.txt ends in
  // another extension.
  const Case cases[] = {{"word/vbaProject.bin", "Unsupported"}, {"word/activeX/activeX1.xml", "Unsupported"},
                        {"tools/run.exe", "Unsupported"},       {"tools/RUN.EXE", "Unsupported"},
                        {"a/b.dll", "Unsupported"},             {"x.bat", "Unsupported"},
                        {"tools/.exe", "Supported"},            {"tools/exe", "Supported"},
                        {"tools/a.exe.txt", "Supported"}};
  for (const Case& c : cases) {
    std::string archive = zip_craft::build(with(required(), {Entry{.name = c.name, .content = "<x/>"}}));
    EXPECT_EQ(outcome(scan_docx_package(archive)), c.expected) << c.name;
  }
  std::vector<Entry> macro = required();
  // The part names stay ordinary here, so the declared content type alone has to turn the package
  // Unsupported.
  macro[0].content = "<Types><Override ContentType=\"application/vnd.ms-word.document.macroEnabled.main+xml\"/></Types>";
  EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(macro))), "Unsupported");
}

TEST(PackageScan, FeatureClasses) {
  struct Case {
    const char* label;
    std::string body;
    std::vector<Entry> extra;
    const char* expected;
  };
  // Element names must match as a whole: w:instrText and w:delInstrText begin with the same
  // letters as w:ins and w:del but are no revisions. The insertion rows therefore try the name
  // followed by a bracket and by a space. The footer row has a reference but no footer part, so
  // the body alone can decide. The last row fixes the rank: Unsupported wins over
  // ReadOnlyPreserved.
  const Case cases[] = {
      {"paragraphs only", "<w:p><w:r><w:t>x</w:t></w:r></w:p>", {}, "Supported"},
      {"empty body", "", {}, "Supported"},
      {"picture", "<w:p/>", {Entry{.name = "word/media/image1.png", .content = "png"}}, "Supported"},
      {"drawing", "<w:p><w:r><w:drawing/></w:r></w:p>", {}, "Supported"},
      {"chart part", "<w:p/>", {Entry{.name = "word/charts/chart1.xml", .content = "<c:chartSpace/>"}}, "Supported"},
      {"header part", "<w:p/>", {Entry{.name = "word/header1.xml", .content = "<w:hdr/>"}}, "ReadOnlyPreserved"},
      {"footer reference", "<w:sectPr><w:footerReference r:id=\"x\"/></w:sectPr>", {}, "ReadOnlyPreserved"},
      {"comments part", "<w:p/>", {Entry{.name = "word/comments.xml", .content = "<w:comments/>"}},
       "ReadOnlyPreserved"},
      {"insertion", "<w:p><w:ins><w:r><w:t>x</w:t></w:r></w:ins></w:p>", {}, "ReadOnlyPreserved"},
      {"insertion with attributes", "<w:p><w:ins w:id=\"1\" w:author=\"a\"/></w:p>", {}, "ReadOnlyPreserved"},
      {"deletion", "<w:p><w:del/></w:p>", {}, "ReadOnlyPreserved"},
      // Field codes (page numbers, tables of contents) are no revisions.
      {"field code", "<w:p><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r></w:p>", {},
       "Supported"},
      {"deleted field code alone", "<w:p><w:r><w:delInstrText>PAGE</w:delInstrText></w:r></w:p>", {},
       "Supported"},
      {"formula", "<w:p><m:oMath/></w:p>", {}, "ReadOnlyPreserved"},
      {"ink", "<w:p><w14:ink/></w:p>", {}, "ReadOnlyPreserved"},
      {"marked style", "<w:p/>",
       {Entry{.name = "word/styles.xml", .content = "<w:styles><w:style w:styleId=\"BriskoTitle\"/></w:styles>"}},
       "ReadOnlyPreserved"},
      {"ordinary style", "<w:p/>",
       {Entry{.name = "word/styles.xml", .content = "<w:styles><w:style w:styleId=\"Title\"/></w:styles>"}},
       "Supported"},
      {"alternative-format chunk", "<w:altChunk r:id=\"x\"/>", {}, "Unsupported"},
      {"chunk beats header", "<w:altChunk r:id=\"x\"/>",
       {Entry{.name = "word/header1.xml", .content = "<w:hdr/>"}}, "Unsupported"},
  };
  for (const Case& c : cases) {
    std::string archive = zip_craft::build(with(required(c.body), c.extra));
    EXPECT_EQ(outcome(scan_docx_package(archive)), c.expected) << c.label;
  }
}

TEST(PackageScan, RequiredParts) {
  // A round drops one part from a fresh set, so the other two are present and only the missing one
  // explains the error.
  for (std::size_t missing = 0; missing < 3; ++missing) {
    std::vector<Entry> entries = required();
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(missing));
    EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(entries))), "InvalidArgument") << missing;
  }
  // A required part found only under another letter case does not count.
  std::vector<Entry> entries = required();
  // No second main part exists here, so the duplicate check cannot be the cause. The refusal comes
  // from looking up required parts by their exact spelling.
  entries[2].name = "Word/Document.xml";
  EXPECT_EQ(outcome(scan_docx_package(zip_craft::build(entries))), "InvalidArgument");
}

}  // namespace
}  // namespace ombrix::documents
