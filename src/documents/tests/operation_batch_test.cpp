/*
 * Applies batches of paragraph operations to .docx packages held in memory and checks that the
 * named paragraphs change, or that the call fails without a result. The helpers build paragraph
 * XML and a set of parts, make_package zips them, and apply_paragraph_operations returns new
 * package bytes or an error. The tests compare the error name through kind, or reopen the result
 * and compare its entries. Packages with unusual headers come from zip_craft instead.
 */
#include "documents/operation_batch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zip/zip_reader.h"
#include "documents/package_preservation.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"
#include "zip/tests/zip_craft.h"
#include "documents/tests/docx_test_support.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }
const std::string kSectPr = "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/></w:sectPr>";

// The explicit length 16 keeps the two NUL bytes in the PNG string: 8 signature bytes, 2 NULs and
// 6 letters. Without it the string would end at the first NUL.
std::vector<PackageEntry> rich_parts(std::string_view body) {
  return minimal_parts(body, {{"word/styles.xml", "<w:styles><w:style w:styleId=\"Normal\"/></w:styles>"},
                              {"word/media/image1.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16)},
                              {"docProps/core.xml", "<cp:coreProperties/>"}});
}

std::string kind(const DocResult<std::string>& result) {
  return result.ok() ? "ok" : std::string(doc_store_error_name(result.error()));
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(OperationBatch, BatchLimitsAndPrecheckOrder) {
  std::string stored = make_package(rich_parts(para("a") + kSectPr));
  // 64 operations are accepted and 65 are refused. An empty batch gets the same error and isn't
  // treated as a plain copy of the input.
  std::vector<InputOperation> sixty_four(64, AppendParagraph{"x"});
  EXPECT_EQ(kind(apply_paragraph_operations(stored, sixty_four)), "ok");
  std::vector<InputOperation> sixty_five(65, AppendParagraph{"x"});
  EXPECT_EQ(kind(apply_paragraph_operations(stored, sixty_five)), "PayloadTooLarge");
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {})), "PayloadTooLarge");

  // This character takes 4 bytes in UTF-8 and 2 units in UTF-16. 65536 of them make 262144 bytes
  // and 131072 units and still pass, so the text limit counts code points.
  const std::string astral = "\xf0\x9f\x98\x80";
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {AppendParagraph{repeat(astral, 65536)}})), "ok");
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {AppendParagraph{repeat(astral, 65537)}})), "PayloadTooLarge");
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {InsertText{0, 0, repeat("a", 65537)}})), "PayloadTooLarge");

  // Operations are checked in list order and the first bad one decides the error, so swapping
  // these two swaps the result.
  InputOperation bad_style = AppendParagraph{"x", InputStyle{.size = 0}};
  InputOperation too_long = ReplaceRange{repeat("a", 65537), std::nullopt, 0, 0};
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {bad_style, too_long})), "InvalidArgument");
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {too_long, bad_style})), "PayloadTooLarge");
  // Within one operation the text length is checked before the style.
  InputOperation both = AppendParagraph{repeat("a", 65537), InputStyle{.size = 0}};
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {both})), "PayloadTooLarge");
  // The checks come before the package is even read.
  EXPECT_EQ(kind(apply_paragraph_operations("junk", {bad_style})), "InvalidArgument");
  EXPECT_EQ(kind(apply_paragraph_operations("junk", {AppendParagraph{"x"}})), "InvalidArgument");
}

TEST(OperationBatch, OnlyTheEditedParagraphsChange) {
  // Body paragraphs are numbered from 0 and the one in the table cell isn't counted, so index 1 is
  // "edit me". Inserting " now" at offset 4 gives "edit" + " now" + " me".
  std::string body = para("keep 0") + "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>" + para("edit me") +
                     para("keep 2") + kSectPr;
  std::vector<PackageEntry> parts = rich_parts(body);
  std::string stored = make_package(parts);
  auto result = apply_paragraph_operations(stored, {InsertText{1, 4, " now"}, AppendParagraph{"added"}});
  ASSERT_TRUE(result.ok());

  auto entries = read_package_entries(*result);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ((*entries)[i].name, parts[i].name);
    if (parts[i].name != "word/document.xml") {
      EXPECT_EQ((*entries)[i].bytes, parts[i].bytes) << parts[i].name;
    }
  }
  // The edited and the appended paragraph are written with xml:space, while the kept ones retain
  // their original bytes. The new paragraph goes before the section properties, which stay last in
  // the body.
  std::string expected_body = para("keep 0") + "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>" +
                              "<w:p><w:r><w:t xml:space=\"preserve\">edit now me</w:t></w:r></w:p>" +
                              para("keep 2") +
                              "<w:p><w:r><w:t xml:space=\"preserve\">added</w:t></w:r></w:p>" + kSectPr;
  // Index 2 relies on minimal_parts placing word/document.xml third.
  EXPECT_EQ((*entries)[2].bytes, document_xml(expected_body));

  EXPECT_EQ(*apply_paragraph_operations(stored, {InsertText{1, 4, " now"}, AppendParagraph{"added"}}), *result)
      << "the same input and operations give the same bytes";
  EXPECT_EQ(*scan_docx_package(*result), PackageClass::Supported);
  EXPECT_TRUE(*main_part_only_changed(stored, *result));
  auto reader = ZipReader::open(*result);
  ASSERT_TRUE(reader.ok());
  // Headers carry fixed values, since a real clock time would break the repeatable output checked
  // above. In DOS format 0x21 is day 1 of month 1 in the first year, and the upper 16 attribute
  // bits hold the Unix mode 0644 of a regular file.
  for (const ZipEntryInfo& info : reader->entries()) {
    EXPECT_EQ(info.method, kZipMethodDeflate);
    EXPECT_EQ(info.dos_date, 0x21);
    EXPECT_EQ(info.dos_time, 0);
    EXPECT_EQ(info.external_attributes, 0100644u << 16);
  }
}

TEST(OperationBatch, AllOrNothing) {
  std::string stored = make_package(rich_parts(para("a") + para("b") + kSectPr));
  // Two paragraphs plus two appended make four, so index 9 is out of range. The caller gets an
  // error and no package with the first two appends in it.
  EXPECT_EQ(kind(apply_paragraph_operations(stored, {AppendParagraph{"1"}, AppendParagraph{"2"},
                                                     ReplaceRange{"x", std::nullopt, 9, 9}})),
            "InvalidArgument");
  // Clear leaves one empty paragraph and the section properties, so the append lands between them.
  auto cleared = apply_paragraph_operations(stored, {Clear{}, AppendParagraph{"x"}});
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(*entry_bytes(*cleared, "word/document.xml"),
            document_xml("<w:p/><w:p><w:r><w:t xml:space=\"preserve\">x</w:t></w:r></w:p>" + kSectPr));
}

TEST(OperationBatch, RefusesDocumentsThatAreNotWritable) {
  struct Case {
    const char* label;
    std::string package;
  };
  // The byte C3 opens a two-byte UTF-8 sequence, but the "<" of the closing tag follows it, so
  // that main part isn't valid UTF-8.
  const Case cases[] = {
      {"bookmark", make_package(rich_parts("<w:p><w:bookmarkStart w:id=\"0\"/></w:p>" + para("a")))},
      {"stray end tag", make_package(rich_parts(para("a") + "</w:x>" + para("b")))},
      {"main part not UTF-8", make_package(rich_parts(para("\xc3")))},
      {"no main part", make_package({{"word/other.xml", "<x/>"}})},
      {"character data in the body", make_package(rich_parts("text"))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kind(apply_paragraph_operations(c.package, {AppendParagraph{"x"}})), "InvalidArgument") << c.label;
  }
}

// The store scans first, but the operation itself never writes out a
// package whose entries the scan refuses.
TEST(OperationBatch, RefusesPackagesThatFailTheEntryChecks) {
  std::string body = para("a") + kSectPr;
  struct Case {
    const char* label;
    std::vector<zip_craft::Entry> extra;
  };
  // Mode 0120777 in the upper 16 attribute bits marks a symbolic link, and bit 0 of the flags
  // marks an encrypted entry. The decoy's name differs from the real main part in letter case
  // alone.
  const Case cases[] = {
      {"traversal name", {zip_craft::Entry{.name = "../evil.xml", .content = "<x/>"}}},
      {"symbolic link", {zip_craft::Entry{.name = "word/link", .content = "/etc/passwd",
                                          .external_attributes = 0120777u << 16}}},
      {"encrypted entry", {zip_craft::Entry{.name = "word/x.bin", .content = "x", .flags = 1}}},
      {"decoy main part", {zip_craft::Entry{.name = "Word/Document.xml", .content = document_xml(para("decoy"))}}},
  };
  for (const Case& c : cases) {
    std::vector<zip_craft::Entry> entries;
    for (const PackageEntry& part : rich_parts(body)) entries.push_back({.name = part.name, .content = part.bytes});
    for (const zip_craft::Entry& extra : c.extra) entries.push_back(extra);
    EXPECT_EQ(kind(apply_paragraph_operations(zip_craft::build(entries), {AppendParagraph{"x"}})),
              "InvalidArgument")
        << c.label;
  }
}

// The part that the scan inspected is the part that is read and edited,
// whichever spelling comes first in the archive.
TEST(OperationBatch, EditsThePartTheScanInspected) {
  std::vector<PackageEntry> parts = rich_parts(para("real") + kSectPr);
  parts.insert(parts.begin(), PackageEntry{"Word/Document.xml", document_xml(para("decoy"))});
  std::string package = make_package(parts);
  auto main = read_main_part(package);
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(*main, document_xml(para("real") + kSectPr));
}

// Spreading the work over threads changes nothing in the result.
TEST(OperationBatch, APoolGivesTheSameBytes) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += para("paragraph " + std::to_string(i));
  std::string stored = make_package(rich_parts(body + kSectPr));
  std::vector<InputOperation> operations = {InsertText{1500, 3, "x"}, AppendParagraph{"end"},
                                            ReplaceRange{"new", std::nullopt, 10, 20}};
  // A jthread joins in its destructor, so posted work has finished before the test function
  // returns. The lock serialises emplace_back, which would race if two threads posted at once.
  std::vector<std::jthread> threads;
  std::mutex mutex;
  WorkPoster poster = [&](std::function<void()> work) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(work));
  };
  auto alone = apply_paragraph_operations(stored, operations);
  auto pooled = apply_paragraph_operations(stored, operations, poster);
  ASSERT_TRUE(alone.ok());
  ASSERT_TRUE(pooled.ok());
  EXPECT_EQ(*alone, *pooled);
  auto projected = project_paragraphs(*read_main_part(stored), poster);
  ASSERT_TRUE(projected.ok());
  // The section properties aren't a block, so 3000 paragraphs give 3000 blocks. Serialising an
  // unedited projection has to return the input byte for byte.
  EXPECT_EQ(projected->blocks.size(), 3000u);
  EXPECT_EQ(projected->blocks[2999].text, "paragraph 2999");
  EXPECT_EQ(serialize_projection(*projected), *read_main_part(stored));
}

// Entries that arrive uncompressed go out deflated, including those the batch left alone, with
// names and order kept.
TEST(OperationBatch, StoredPartsComeBackCompressed) {
  std::vector<PackageEntry> parts = rich_parts(para("a"));
  std::string stored = make_package(parts, {.method = kZipMethodStored});
  auto result = apply_paragraph_operations(stored, {AppendParagraph{"b"}});
  ASSERT_TRUE(result.ok());
  auto reader = ZipReader::open(*result);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(reader->entry_count(), parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(reader->entry(i).name, parts[i].name);
    EXPECT_EQ(reader->entry(i).method, kZipMethodDeflate);
  }
}

}  // namespace
}  // namespace ombrix::documents
