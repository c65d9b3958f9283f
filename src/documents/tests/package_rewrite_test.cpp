/*
 * Checks that building a blank DOCX package and swapping its main document part both give fixed,
 * repeatable archives. The blank template goes from its part list through the builder, the package
 * scan and the paragraph projection, then to Python's zipfile as an independent reader. The
 * replacement tests start from hand-crafted archives with mixed compression methods and read the
 * result back entry by entry. Input that cannot make a package ends in InvalidArgument.
 */
#include "documents/package_rewrite.h"

#include <gtest/gtest.h>

#include "zip/tests/zip_craft.h"
#include "zip/zip_reader.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"
#include "documents/tests/docx_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

TEST(BlankTemplate, HasTheFixedPartsAndScansSupported) {
  const auto& parts = blank_template_parts();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "[Content_Types].xml");
  EXPECT_EQ(parts[1].name, "_rels/.rels");
  EXPECT_EQ(parts[2].name, "word/document.xml");
  // These sizes return in the Python listing below, so a change to a template part has to be made
  // in both places.
  EXPECT_EQ(parts[0].bytes.size(), 429u);
  EXPECT_EQ(parts[1].bytes.size(), 297u);
  EXPECT_EQ(parts[2].bytes.size(), 339u);
  for (const PackageEntry& part : parts) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The trailing angle bracket also proves that the root element follows the declaration
    // directly.
    EXPECT_EQ(part.bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><", 0), 0u);
    EXPECT_EQ(part.bytes.find_first_of("\r\n"), std::string::npos);
  }
  EXPECT_NE(parts[2].bytes.find("<w:body><w:p/><w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"),
            std::string::npos);

  auto package = build_blank_package();
  ASSERT_TRUE(package.ok());
  EXPECT_EQ(*package, *build_blank_package()) << "deterministic";
  EXPECT_EQ(*scan_docx_package(*package), PackageClass::Supported);
  auto summary = check_projectable(*package);
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->writable);
  ASSERT_EQ(summary->paragraphs.size(), 1u);
  EXPECT_EQ(summary->paragraphs[0].text, "");

  // Other readers agree on every part, the fixed date and the file mode.
  test_support::TempDir dir;
  write_file(dir.path() / "blank.docx", *package);
  // testzip reads the entries and checks their CRCs; if the assertion fails, the listing is not
  // printed and the comparison below fails.
  CommandResult listing = run_command(
      "/usr/bin/python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
      "print([(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16), len(z.read(i))) "
      "for i in z.infolist()])\" " + quote(dir.path() / "blank.docx"));
  EXPECT_EQ(listing.output,
            "[('[Content_Types].xml', 8, (1980, 1, 1, 0, 0, 0), '0o100644', 429), "
            "('_rels/.rels', 8, (1980, 1, 1, 0, 0, 0), '0o100644', 297), "
            "('word/document.xml', 8, (1980, 1, 1, 0, 0, 0), '0o100644', 339)]\n");
}

TEST(ReplaceMainPart, KeepsEveryOtherPartNameAndPosition) {
  // The main part is spelled with a backslash and in other letter case, so it is found only if the
  // lookup ignores both. The result keeps the letter case but turns the backslash into a slash.
  std::string stored = zip_craft::build({
      zip_craft::Entry{.name = "[Content_Types].xml", .content = content_types_xml(), .method = 0},
      zip_craft::Entry{.name = "word/", .content = "", .method = 0},
      zip_craft::Entry{.name = "_rels/.rels", .content = root_rels_xml(), .method = 12},
      zip_craft::Entry{.name = "Word\\Document.XML", .content = document_xml("<w:p/>"), .method = 0},
      zip_craft::Entry{.name = "word/media/a.png", .content = "PNG", .method = 93},
  });
  auto rewritten = replace_main_document_part(stored, "NEW MAIN");
  ASSERT_TRUE(rewritten.ok());
  auto reader = ZipReader::open(*rewritten);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->entry_count(), 4u) << "the folder entry is not carried over";
  const char* names[] = {"[Content_Types].xml", "_rels/.rels", "Word/Document.XML", "word/media/a.png"};
  const std::string contents[] = {content_types_xml(), root_rels_xml(), "NEW MAIN", "PNG"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reader->entry(i).name, names[i]);
    EXPECT_EQ(reader->entry(i).method, kZipMethodDeflate);
    // A DOS date packs years since 1980, month and day as year<<9 | month<<5 | day, so 1 January
    // 1980 is 0 + 32 + 1 = 0x21.
    EXPECT_EQ(reader->entry(i).dos_date, 0x21);
    EXPECT_EQ(*reader->read_entry(i, 1 << 20), contents[i]);
  }
  EXPECT_EQ(*replace_main_document_part(stored, "NEW MAIN"), *rewritten);
}

TEST(ReplaceMainPart, RefusesPackagesWithoutAMainPart) {
  std::string no_main = make_package({{"[Content_Types].xml", content_types_xml()}});
  EXPECT_EQ(replace_main_document_part(no_main, "x").error(), DocStoreError::InvalidArgument);
  EXPECT_EQ(replace_main_document_part("garbage", "x").error(), DocStoreError::InvalidArgument);
  EXPECT_EQ(write_package({{"", "x"}}).error(), DocStoreError::InvalidArgument);
}

}  // namespace
}  // namespace ombrix::documents
