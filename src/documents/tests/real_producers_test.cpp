// Documents made by LibreOffice headless and python3-docx: classified by the
// scan, edited by every kind of operation, and the results reopened by
// LibreOffice, python3-docx and xmllint.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/operation_batch.h"
#include "documents/package_preservation.h"
#include "documents/package_rewrite.h"
#include "documents/package_scan.h"
#include "documents/paragraph_projection.h"
#include "documents/tests/docx_fixtures.h"
#include "documents/tests/store_test_support.h"
#include "test_support/picture_packages.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

std::string outcome(const DocResult<PackageClass>& result) {
  return std::string(result.ok() ? package_class_name(*result) : doc_store_error_name(result.error()));
}

std::vector<std::string> summary_texts(std::string_view package) {
  auto summary = check_projectable(package);
  std::vector<std::string> texts;
  if (!summary) return texts;
  for (const ParagraphView& view : summary->paragraphs) texts.push_back(view.text);
  return texts;
}

// True when `needles` occur in `haystack` in order (not necessarily next to
// each other).
bool in_order(const std::vector<std::string>& needles, const std::vector<std::string>& haystack) {
  std::size_t at = 0;
  for (const std::string& needle : needles) {
    while (at < haystack.size() && haystack[at] != needle) ++at;
    if (at == haystack.size()) return false;
    ++at;
  }
  return true;
}

TEST(RealProducers, ScanAndProjection) {
  struct Case {
    const char* stem;
    const char* expected_class;
    bool writable;
    std::vector<std::string> paragraphs;
  };
  const Case cases[] = {
      // LibreOffice marks every paragraph left-to-right with <w:bidi
      // w:val="0"/>, the value it has when absent, which leaves it editable.
      {"lo_plain", "Supported", true, {"First paragraph", "Second bold \xe4\xb8\xad\xe6\x96\x87"}},
      {"lo_table", "Supported", true, {"Before", "After"}},
      {"lo_from_txt", "Supported", true,
       {"Plain first line", "\xe4\xb8\xad\xe6\x96\x87 second line", "", "After an empty line"}},
      {"lo_from_html", "Supported", true,
       {"Html heading", "Para bold and italic \xe4\xb8\xad\xe6\x96\x87", "Centred line", "After table"}},
      {"lo_from_odt", "Supported", true, {"Odt heading", "Odt bold body", "Odt centred"}},
      // The paragraphs are editable; the header keeps the package read-only.
      {"lo_header", "ReadOnlyPreserved", true, {"Body"}},
      {"lo_comment", "ReadOnlyPreserved", false, {"Commented text"}},
      {"lo_tracked", "ReadOnlyPreserved", false, {"Tracked insert here"}},
      {"lo_image", "Supported", true, {"Picture:"}},
      {"lo_link", "Supported", false, {"See example site"}},
      {"py_plain", "Supported", true,
       {"Report title", "Plain paragraph", "Hello world again",
        "\xe4\xb8\xad\xe6\x96\x87\xe6\xae\xb5\xe8\x90\xbd \xf0\x9f\x98\x80 emoji"}},
      {"py_table", "Supported", true, {"Before table", "After table"}},
      {"py_picture", "Supported", true, {"Caption above", "", "Caption below"}},
      {"py_header", "ReadOnlyPreserved", true, {"Body with header"}},
      {"py_simple", "Supported", true, {"one", "two", "three"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    std::string package = RealFixtures::bytes(c.stem);
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(outcome(scan_docx_package(package)), c.expected_class);
    auto summary = check_projectable(package);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->writable, c.writable);
    EXPECT_EQ(summary_texts(package), c.paragraphs);
    // Every real package reads back unchanged through the rewriter's reader.
    auto rewritten = replace_main_document_part(package, *read_main_part(package));
    ASSERT_TRUE(rewritten.ok());
    EXPECT_TRUE(*main_part_only_changed(package, *rewritten));
    // Saving a real package unedited must pass the save check.
    EXPECT_TRUE(check_save_preservation(package, package, {}).ok());
    if (!c.writable) {
      EXPECT_EQ(apply_paragraph_operations(package, {AppendParagraph{"x"}}).error(), DocStoreError::InvalidArgument);
    }
  }
  EXPECT_EQ(outcome(scan_docx_package(RealFixtures::legacy_doc())), "LegacyBinaryFormat");
}

// Pictures kept uncompressed (BMP, TIFF) shrink up to a thousandfold in the
// package, and three of them make the package inflate 140-fold; neither is
// a bomb. The documents open, import, take an edit and save, as written by
// python-docx and as LibreOffice saves them again.
TEST(RealProducers, DocumentsWithLargeUncompressedPicturesAreOrdinary) {
  test_support::TempDir made;
  test_support::write_picture_packages(made.path());
  const fs::path resaved = made.path() / "libreoffice";
  fs::create_directories(resaved);
  ASSERT_TRUE(soffice_convert({made.path() / "three-bmp.docx", made.path() / "tiff.docx"},
                              "docx:\"MS Word 2007 XML\"", resaved));
  StoreFixture fx;
  for (const fs::path& file : {made.path() / "one-bmp.docx", made.path() / "three-bmp.docx",
                               made.path() / "tiff.docx", resaved / "three-bmp.docx", resaved / "tiff.docx"}) {
    SCOPED_TRACE(file.string());
    const std::string package = read_file(file);
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(outcome(scan_docx_package(package)), "Supported");
    auto imported = fx.store().import_document(package, file.parent_path().filename().string() + " " +
                                                            file.stem().string());
    EXPECT_TRUE(imported.ok()) << doc_store_error_name(imported.error());
    auto edited = apply_paragraph_operations(package, {AppendParagraph{"after the pictures"}});
    ASSERT_TRUE(edited.ok());
    EXPECT_EQ(outcome(scan_docx_package(*edited)), "Supported");
    EXPECT_TRUE(check_save_preservation(package, *edited, {}).ok());
  }
}

struct EditCase {
  std::string name;
  std::string input;  // fixture stem, or "blank"
  std::vector<InputOperation> operations;
  std::vector<std::string> paragraphs;
  // How many blocks of the original, in order, must survive byte for byte.
  std::size_t kept_blocks;
  // Bold flags of the runs of one paragraph, as python3-docx reads them.
  std::size_t bold_paragraph = 0;
  std::vector<bool> bold_runs;
};

std::vector<EditCase> edit_cases() {
  const std::string emoji_paragraph = "\xe4\xb8\xad\xe6\x96\x87\xe6\xae\xb5\xe8\x90\xbd \xf0\x9f\x98\x80 emoji";
  InputStyle styled{.bold = true, .size = 14, .color = "#1F4E79", .row_flex = "center"};
  return {
      {"append_styled", "py_plain", {AppendParagraph{"Appended \xe8\xbf\xbd\xe5\x8a\xa0", styled}},
       {"Report title", "Plain paragraph", "Hello world again", emoji_paragraph, "Appended \xe8\xbf\xbd\xe5\x8a\xa0"},
       4, 4, {true}},
      {"replace_range", "py_plain", {ReplaceRange{"Replaced\nTwo lines", std::nullopt, 1, 2}},
       {"Report title", "Replaced", "Two lines", emoji_paragraph}, 2},
      {"insert_in_bold_run", "py_plain", {InsertText{2, 8, "--"}},
       {"Report title", "Plain paragraph", "Hello wo--rld again", emoji_paragraph}, 3, 2, {false, true, false}},
      {"insert_with_line_feed", "py_plain", {InsertText{1, 5, " one\nline two"}},
       {"Report title", "Plain one", "line two paragraph", "Hello world again", emoji_paragraph}, 3},
      {"insert_after_emoji", "py_plain", {InsertText{3, 6, "!"}},
       {"Report title", "Plain paragraph", "Hello world again",
        "\xe4\xb8\xad\xe6\x96\x87\xe6\xae\xb5\xe8\x90\xbd \xf0\x9f\x98\x80! emoji"},
       3},
      {"clear_then_append", "py_simple", {Clear{}, AppendParagraph{"fresh start"}}, {"", "fresh start"}, 0},
      {"around_a_table", "py_table",
       {ReplaceRange{"Replaced before", std::nullopt, 0, 0}, InsertText{1, 0, "Still "}},
       {"Replaced before", "Still After table"}, 1},
      {"around_a_picture", "py_picture",
       {AppendParagraph{"after picture"}, ReplaceRange{"new caption", std::nullopt, 0, 0}},
       {"new caption", "", "Caption below", "after picture"}, 2},
      {"libreoffice_image", "lo_image", {AppendParagraph{"added to a LibreOffice file"}},
       {"Picture:", "added to a LibreOffice file"}, 1},
      {"libreoffice_plain_bold", "lo_plain", {InsertText{1, 9, "++"}},
       {"First paragraph", "Second bo++ld \xe4\xb8\xad\xe6\x96\x87"}, 1, 1, {false, true, false, false}},
      {"libreoffice_from_text", "lo_from_txt",
       {InsertText{0, 5, " inserted"}, ReplaceRange{"Replaced", std::nullopt, 3, 3}, AppendParagraph{"Appended"}},
       {"Plain inserted first line", "\xe4\xb8\xad\xe6\x96\x87 second line", "", "Replaced", "Appended"}, 2},
      {"libreoffice_from_html", "lo_from_html", {InsertText{1, 7, "-"}, InsertText{2, 0, "Still "}},
       {"Html heading", "Para bo-ld and italic \xe4\xb8\xad\xe6\x96\x87", "Still Centred line", "After table"}, 3, 1,
       {false, true, false, false, false, false}},
      {"libreoffice_from_odt", "lo_from_odt",
       {ReplaceRange{"Replaced heading", std::nullopt, 0, 0}, InsertText{1, 5, "very "}},
       {"Replaced heading", "Odt bvery old body", "Odt centred"}, 1, 1, {false, true, false}},
      {"blank_template", "blank", {InsertText{0, 0, "Blank start"}, AppendParagraph{"second <&> line"}},
       {"Blank start", "second <&> line"}, 0},
  };
}

TEST(RealProducers, EveryOperationReopensElsewhere) {
  test_support::TempDir dir;
  std::vector<fs::path> documents;
  std::vector<fs::path> main_parts;
  std::vector<EditCase> cases = edit_cases();
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input = c.input == "blank" ? *build_blank_package() : RealFixtures::bytes(c.input);
    auto result = apply_paragraph_operations(input, c.operations);
    ASSERT_TRUE(result.ok()) << doc_store_error_name(result.error());
    EXPECT_EQ(*apply_paragraph_operations(input, c.operations), *result);
    EXPECT_EQ(outcome(scan_docx_package(*result)), outcome(scan_docx_package(input)));
    EXPECT_TRUE(*main_part_only_changed(input, *result));
    EXPECT_EQ(summary_texts(*result), c.paragraphs);

    // Inside the main part, only the edited paragraphs changed.
    auto before = project_paragraphs(*read_main_part(input));
    auto after = project_paragraphs(*read_main_part(*result));
    ASSERT_TRUE(before.ok() && after.ok());
    EXPECT_EQ(after->head, before->head);
    EXPECT_EQ(after->tail, before->tail);
    EXPECT_EQ(after->final_section_properties, before->final_section_properties);
    std::size_t kept = 0;
    std::size_t at = 0;
    for (const ProjectedBlock& old_block : before->blocks) {
      for (std::size_t i = at; i < after->blocks.size(); ++i) {
        if (after->blocks[i].xml == old_block.xml) {
          ++kept;
          at = i + 1;
          break;
        }
      }
    }
    EXPECT_EQ(kept, c.kept_blocks);

    fs::path path = dir.path() / (c.name + ".docx");
    write_file(path, *result);
    documents.push_back(path);
    fs::path main_part = dir.path() / (c.name + ".document.xml");
    write_file(main_part, *entry_bytes(*result, "word/document.xml"));
    main_parts.push_back(main_part);
  }

  EXPECT_EQ(xmllint_complaints(main_parts), "");

  std::map<std::string, DocxView> views = python_docx_read(documents);
  std::map<std::string, std::vector<std::string>> lines = soffice_text_lines(documents, dir.path() / "text");
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(views.contains(c.name)) << "python3-docx could not open it";
    EXPECT_EQ(views[c.name].paragraphs, c.paragraphs);
    if (!c.bold_runs.empty()) {
      ASSERT_LT(c.bold_paragraph, views[c.name].bold_runs.size());
      EXPECT_EQ(views[c.name].bold_runs[c.bold_paragraph], c.bold_runs);
    }
    ASSERT_TRUE(lines.contains(c.name)) << "LibreOffice could not open it";
    EXPECT_TRUE(in_order(c.paragraphs, lines[c.name])) << ::testing::PrintToString(lines[c.name]);
  }
}

}  // namespace
}  // namespace ombrix::documents
