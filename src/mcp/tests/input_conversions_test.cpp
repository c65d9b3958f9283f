// Operation text guard of document edits and the display name of a file
// ingested by path.

#include <gtest/gtest.h>

#include "mcp/input_conversions.h"

namespace ombrix::mcp {
namespace {

// The byte length is the unit's size times the count, so a multi-byte unit separates characters
// from bytes: 65,536 copies of a three-byte character make 196,608 bytes.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

TEST(IntoDocumentOp, TextsAreBoundedInCharactersNotBytes) {
  struct Case {
    documents::InputOperation operation;
    bool accepted;
  };
  // The pairs at 65,536 and 65,537 pin an inclusive limit. The U+4E2D row is 196,608 bytes long
  // and must still pass, so a limit counted in bytes would fail here. Clear carries no text and
  // has nothing to measure.
  const std::vector<Case> table = {
      {documents::AppendParagraph{repeated("x", 65536), std::nullopt}, true},
      {documents::AppendParagraph{repeated("x", 65537), std::nullopt}, false},
      {documents::AppendParagraph{repeated("\u4e2d", 65536), std::nullopt}, true},
      {documents::ReplaceRange{repeated("\U0001F600", 65537), std::nullopt, 0, 1}, false},
      {documents::InsertText{3, 1, repeated("y", 65537)}, false},
      {documents::InsertText{3, 1, repeated("y", 65536)}, true},
      {documents::Clear{}, true},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto converted = into_document_op(table[i].operation);
    ASSERT_EQ(converted.ok(), table[i].accepted) << i;
    if (!converted) {
      EXPECT_EQ(converted.error().error_code, StableErrorCode::PayloadTooLarge);
      EXPECT_EQ(converted.error().message, "单个 operation 文本超过 65,536 个 Unicode 字符");
      EXPECT_EQ(converted.error().next_step, "请缩短文本后重试");
      EXPECT_FALSE(converted.error().data_affected);
    }
  }
}

TEST(IntoDocumentOp, MembersAndStyleCarryOverUnchanged) {
  documents::InputStyle bold;
  bold.bold = true;
  // The CRLF and the trailing space would show up any trimming or newline normalisation on the way
  // through.
  auto converted = into_document_op(documents::ReplaceRange{"a\r\nb ", bold, 2, 5});
  ASSERT_TRUE(converted);
  const auto& replace = std::get<documents::ReplaceRange>(*converted);
  EXPECT_EQ(replace.text, "a\r\nb ");
  EXPECT_EQ(replace.from_paragraph, 2u);
  EXPECT_EQ(replace.to_paragraph, 5u);
  ASSERT_TRUE(replace.style);
  EXPECT_EQ(replace.style->bold, true);
  // Style members the input left unset must still test false, so a conversion that fills in
  // defaults is caught.
  EXPECT_FALSE(replace.style->italic);
  EXPECT_FALSE(replace.style->size);
  EXPECT_FALSE(replace.style->row_flex);
  // An absent style has to stay absent, not turn into a present but empty one.
  auto plain = into_document_op(documents::ReplaceRange{"t", std::nullopt, 0, 0});
  EXPECT_FALSE(std::get<documents::ReplaceRange>(*plain).style);
}

TEST(IntoDocumentOps, TheFirstRefusalStopsTheList) {
  std::vector<documents::InputOperation> operations = {
      documents::AppendParagraph{"first", std::nullopt},
      documents::AppendParagraph{repeated("x", 65537), std::nullopt},
      documents::Clear{},
  };
  auto converted = into_document_ops(operations);
  ASSERT_FALSE(converted);
  EXPECT_EQ(converted.error().error_code, StableErrorCode::PayloadTooLarge);
  // With the oversized entry gone, the same remaining two operations convert, which ties the
  // refusal above to that entry alone.
  operations.erase(operations.begin() + 1);
  auto accepted = into_document_ops(operations);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 2u);
}

TEST(IngestDisplayName, TakesTheFinalComponentOfEitherSeparator) {
  const std::string long_name = repeated("n", 300) + ".pdf";
  // Rows with no usable final component fall back to "document", as does a name with a byte that
  // is not valid UTF-8. A closing "." is skipped in favour of the component before it, while ".."
  // is not. The 304-character name is cut to 255, which drops its suffix. The NUL row passes its
  // length, 15, because a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"C:\\Users\\me\\Documents\\report.pdf", "report.pdf"},
      {"D:\\data\\notes\\", "notes"},
      {"C:\\", "document"},
      {"C:", "document"},
      {"/", "document"},
      {"", "document"},
      {"/home/me/a.md", "a.md"},
      {"/home/me/notes/.", "notes"},
      {"/home/me/..", "document"},
      {"mixed/sep\\last.txt", "last.txt"},
      {"C:relative.txt", "relative.txt"},
      {"/tmp/bad\xff.txt", "document"},
      {"/tmp/" + long_name, repeated("n", 255)},
      {std::string("/tmp/nul\0in.txt", 15), "nulin.txt"},
  };
  for (const auto& [path, expected] : table) EXPECT_EQ(ingest_display_name_from_path(path), expected) << path;
}

}  // namespace
}  // namespace ombrix::mcp
