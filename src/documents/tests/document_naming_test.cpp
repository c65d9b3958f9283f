// The names new and imported documents take, checked against a real store,
// and the bounded read of a picked import file.

#include "documents/document_naming.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "documents/tests/store_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

void create(DocumentStore& store, const std::string& name) {
  if (!store.create_from_template(name)) throw std::runtime_error("create failed: " + name);
}

std::string import_name(DocumentStore& store, const std::optional<std::string>& requested, const fs::path& picked) {
  auto name = choose_import_name(store, requested, picked);
  return name ? *name : "refused: " + kind_of(name.error());
}

TEST(DocumentNaming, ImportNamesComeFromTheRequestOrTheFileAndAreMadeFree) {
  StoreFixture fx;
  create(fx.store(), "Report");
  create(fx.store(), "Report (2)");
  create(fx.store(), "未命名文档 1");
  const std::string long_stem = repeated("长", 120);
  create(fx.store(), repeated("长", 100));
  const struct {
    std::optional<std::string> requested;
    fs::path picked;
    std::string expected;
  } cases[] = {
      {std::nullopt, "/in/Report.docx", "Report (3)"},
      {std::nullopt, "/in/Notes.docx", "Notes"},
      {"Plan", "/in/Report.docx", "Plan"},
      {"Report", "/in/Notes.docx", "Report (3)"},
      {"a/b", "/in/Notes.docx", "refused: InvalidArgument"},
      // A stem that is no UTF-8 becomes the generic name; one that is no
      // valid name at all gives a default name.
      {std::nullopt, "/in/\xff\xfe.docx", "文档"},
      {std::nullopt, "/in/   .docx", "未命名文档 2"},
      // Cut to 100 characters, and the variant cut again to fit its number.
      {std::nullopt, "/in/" + long_stem + ".docx", repeated("长", 96) + " (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_name(fx.store(), c.requested, c.picked), c.expected) << c.picked;
  }
}

TEST(DocumentNaming, CreationTriesTheRequestAndItsVariantsOrTheDefaultNames) {
  const auto requested = creation_name_candidates(std::string("Plan"));
  ASSERT_EQ(requested.size(), 999u);
  EXPECT_EQ(requested.front(), "Plan");
  EXPECT_EQ(requested[1], "Plan (2)");
  EXPECT_EQ(requested.back(), "Plan (999)");
  const auto defaults = creation_name_candidates(std::nullopt);
  ASSERT_EQ(defaults.size(), 999u);
  EXPECT_EQ(defaults.front(), "未命名文档 1");
  EXPECT_EQ(defaults.back(), "未命名文档 999");
}

TEST(DocumentNaming, ImportReadStopsOneBytePastThePackageLimit) {
  test_support::TempDir dir;
  const fs::path small = dir.path() / "small.docx";
  std::ofstream(small, std::ios::binary) << "PK-bytes";
  const fs::path link = dir.path() / "link.docx";
  fs::create_symlink(small, link);
  const fs::path huge = dir.path() / "huge.docx";
  std::ofstream(huge, std::ios::binary).put('x');
  fs::resize_file(huge, std::uintmax_t(kMaxDocxBytes) + 4096);

  EXPECT_EQ(read_import_file(small).value(), "PK-bytes");
  EXPECT_EQ(read_import_file(link).value(), "PK-bytes");
  auto bounded = read_import_file(huge);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), std::size_t(kMaxDocxBytes) + 1);
  EXPECT_EQ(read_import_file(dir.path()).error(), EINVAL);
  EXPECT_EQ(read_import_file(dir.path() / "missing.docx").error(), ENOENT);
}

}  // namespace
}  // namespace ombrix::documents
