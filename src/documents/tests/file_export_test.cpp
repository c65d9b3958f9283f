// Paths the store resolves, the export guard, file grants and the export to
// a user's file, on real folders with links.

#include "documents/file_export.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "documents/document_errors.h"
#include "documents/store_paths.h"
#include "documents/tests/store_test_support.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

TEST(StoredPaths, OnlyTheCanonicalFormParses) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string good = "integrations/docs/brisko/doc_1/v12-" + id + ".docx";
  auto parsed = parse_docx_relative_path(good);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->document_id, "doc_1");
  EXPECT_EQ(parsed->content_version, 12);
  EXPECT_EQ(parsed->file_id, id);
  for (std::string bad : {std::string(""), "/" + good, "integrations/docs/brisko/doc_1/v012-" + id + ".docx",
                          "integrations/docs/brisko/doc_1/v-1-" + id + ".docx",
                          "integrations/docs/brisko/../x/v1-" + id + ".docx",
                          "integrations\\docs/brisko/doc_1/v1-" + id + ".docx",
                          "integrations/docs/brisko/doc.1/v1-" + id + ".docx",
                          "integrations/docs/brisko/doc_1/v99999999999999999999-" + id + ".docx",
                          "integrations/docs/brisko/doc_1/v1-" + id + ".doc"}) {
    EXPECT_EQ(outcome_of(parse_docx_relative_path(bad)), "SessionNotReady") << bad;
  }
  EXPECT_EQ(outcome_of(docx_relative_path("doc", -1, id)), "InvalidArgument");
}

TEST(StoredPaths, ResolutionRefusesLinksAndOddComponents) {
  test_support::TempDir data;
  fs::create_directories(docs_root(data.path()) / "doc");
  write_file(docs_root(data.path()) / "doc" / "v1-f.docx", "x");
  EXPECT_TRUE(resolve_stored_path(data.path(), "integrations/docs/brisko/doc/v1-f.docx").ok());
  for (const char* bad : {"/integrations/docs/brisko/doc/v1-f.docx", "integrations/docs/brisko/../brisko/doc/v1-f.docx",
                          "integrations/./docs/brisko/doc/v1-f.docx", "integrations/docs/v1-f.docx",
                          "integrations/docs/brisko/doc/"}) {
    EXPECT_EQ(outcome_of(resolve_stored_path(data.path(), bad)), "SessionNotReady") << bad;
  }
  fs::rename(docs_root(data.path()) / "doc", docs_root(data.path()) / "real");
  fs::create_directory_symlink(docs_root(data.path()) / "real", docs_root(data.path()) / "doc");
  EXPECT_EQ(outcome_of(resolve_stored_path(data.path(), "integrations/docs/brisko/doc/v1-f.docx")), "SessionNotReady");

  // A data folder reached through a link of its own still works.
  test_support::TempDir outer;
  fs::create_directory_symlink(data.path(), outer.path() / "linked-data");
  EXPECT_TRUE(resolve_stored_path(outer.path() / "linked-data", "integrations/docs/brisko/real/v1-f.docx").ok());
  EXPECT_FALSE(path_begins_with("/data2/x", "/data"));
  EXPECT_TRUE(path_begins_with("/data/x", "/data"));
}

TEST(ExportGuard, TargetsInsideTheDataFolderAreRefused) {
  StoreFixture fx;
  auto record = fx.store().create_from_template("doc");
  ASSERT_TRUE(record.ok());
  test_support::TempDir outside;
  fs::create_directory_symlink(fx.data() / "integrations", outside.path() / "into-data");
  fs::create_symlink(fx.current_file(record->document_id), outside.path() / "link-to-version.docx");
  struct Case {
    const char* label;
    fs::path target;
    const char* expected;
  };
  const Case cases[] = {
      {"new file outside", outside.path() / "out.docx", "false"},
      {"anywhere below the data folder", fx.data() / "elsewhere.docx", "true"},
      {"a stored version file", fx.current_file(record->document_id), "true"},
      {"the same file through another spelling",
       fx.data() / "integrations" / "docs" / ".." / "docs" / "brisko" / record->document_id /
           fx.current_file(record->document_id).filename(),
       "true"},
      {"folder is a link into the data folder", outside.path() / "into-data" / "x.docx", "InvalidArgument"},
      {"target is a link to a version file", outside.path() / "link-to-version.docx", "InvalidArgument"},
      {"no parent", fs::path("/"), "true"},
  };
  for (const Case& c : cases) {
    auto managed = fx.store().export_target_is_managed(c.target);
    std::string got = managed ? (*managed ? "true" : "false") : kind_of(managed.error());
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // With a data folder that cannot be resolved the guard refuses instead of
  // waving every target through.
  auto lost = std::make_unique<DocumentStore>(domain::DatabaseHandle::at(fx.db()), fx.data() / "missing-data");
  EXPECT_EQ(outcome_of(lost->export_target_is_managed(outside.path() / "out.docx")), "InvalidArgument");
}

TEST(FileGrants, OneUseForItsPurposeWithinItsLifetime) {
  ManualClock clock(1'000'000);
  {
    auto grant = FileGrant::for_save_as("/tmp/a.docx", "doc", clock);
    EXPECT_EQ(outcome_of(grant.redeem(GrantAccess::ImportRead, "doc", clock)), "InvalidArgument");
    EXPECT_EQ(outcome_of(grant.redeem(GrantAccess::ExportWrite, "other", clock)), "InvalidArgument");
    EXPECT_EQ(outcome_of(grant.redeem(GrantAccess::ExportWrite, std::nullopt, clock)), "InvalidArgument");
    clock.advance(300'000);  // exactly at expiry: still valid
    EXPECT_EQ(*grant.redeem(GrantAccess::ExportWrite, "doc", clock), "/tmp/a.docx");
    EXPECT_EQ(outcome_of(grant.redeem(GrantAccess::ExportWrite, "doc", clock)), "InvalidArgument");
  }
  auto expired = FileGrant::for_import("/tmp/b.docx", clock);
  clock.advance(300'001);
  EXPECT_EQ(outcome_of(expired.redeem(GrantAccess::ImportRead, std::nullopt, clock)), "InvalidArgument");
}

class ExportTest : public ::testing::Test {
 protected:
  fs::path target() const { return dir_.path() / "out.docx"; }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".tmp-brisko-export-")) names.push_back(name);
    }
    return names;
  }
  test_support::TempDir dir_;
};

TEST_F(ExportTest, WritesANewFileOrReplacesAnUnchangedOne) {
  EXPECT_EQ(outcome_of(export_docx_to_target(target(), "first", std::nullopt)), "ok");
  EXPECT_EQ(read_file(target()), "first");
  auto print = fingerprint_target(target());
  ASSERT_TRUE(print.ok());
  EXPECT_EQ(outcome_of(export_docx_to_target(target(), "second", *print)), "ok");
  EXPECT_EQ(read_file(target()), "second");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ExportTest, ATargetChangedAfterTheDialogIsLeftAlone) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> before_dialog;
    std::function<void(const fs::path&)> meanwhile;
    const char* expected;
    std::optional<std::string> left;
  };
  const Case cases[] = {
      {"created by another program", [](const fs::path&) {}, [](const fs::path& t) { write_file(t, "theirs"); },
       "WriteConflict", "theirs"},
      {"edited, same length", [](const fs::path& t) { write_file(t, "mine!"); },
       [](const fs::path& t) { write_file(t, "yours"); }, "WriteConflict", "yours"},
      {"deleted", [](const fs::path& t) { write_file(t, "mine"); }, [](const fs::path& t) { fs::remove(t); },
       "NotFound", std::nullopt},
      {"replaced by a link", [](const fs::path& t) { write_file(t, "mine"); },
       [](const fs::path& t) {
         write_file(t.string() + ".real", "mine");
         fs::remove(t);
         fs::create_symlink(t.string() + ".real", t);
       },
       "NotFound", "mine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir dir;
    const fs::path t = dir.path() / "out.docx";
    c.before_dialog(t);
    std::optional<TargetFingerprint> earlier;
    if (fs::exists(t)) earlier = *fingerprint_target(t);
    c.meanwhile(t);
    EXPECT_EQ(outcome_of(export_docx_to_target(t, "exported", earlier)), c.expected);
    if (c.left) {
      EXPECT_EQ(read_file(t), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(t));
    }
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-brisko-export-"));
    }
  }
}

TEST_F(ExportTest, FileSystemFailuresKeepTheTargetAndRemoveTheTemporary) {
  write_file(target(), "original");
  auto earlier = fingerprint_target(target());
  for (FsOperation op : {FsOperation::write, FsOperation::sync_file, FsOperation::rename}) {
    FaultInjectingFileSystem faults(posix_file_system());
    faults.fail_call(op, 1, EIO);
    EXPECT_EQ(outcome_of(export_docx_to_target(target(), "new", *earlier, faults)), "SnapshotSaveFailed");
    EXPECT_EQ(read_file(target()), "original");
    EXPECT_TRUE(temporaries().empty());
  }
  EXPECT_EQ(outcome_of(export_docx_to_target("/", "x", std::nullopt)), "SnapshotSaveFailed");
  EXPECT_EQ(outcome_of(export_docx_to_target(dir_.path() / "missing" / "x.docx", "x", std::nullopt)),
            "SnapshotSaveFailed");
  // A target over 64 MiB has no fingerprint.
  const fs::path big = dir_.path() / "big.docx";
  write_file(big, "");
  fs::resize_file(big, (std::uintmax_t(64) << 20) + 1);
  EXPECT_EQ(outcome_of(fingerprint_target(big)), "PayloadTooLarge");
}

TEST(DocumentErrors, DesktopAndToolTextsDiffer) {
  struct Case {
    DocStoreError kind;
    const char* user_code;
    const char* user_message;
    const char* tool_code;
    const char* tool_message;
  };
  const Case cases[] = {
      {DocStoreError::Storage, "INTERNAL_ERROR", "文档存储失败", "SNAPSHOT_SAVE_FAILED", "文档保存失败"},
      {DocStoreError::ReadOnlyPreservedSave, "INVALID_ARGUMENT", "这份文档包含只读保留的内容，无法直接保存",
       "INVALID_ARGUMENT", "文档操作参数无效或不支持当前内容"},
      {DocStoreError::LegacyBinaryFormat, "INVALID_ARGUMENT", "这是 Word 97-2003 旧版格式", "INVALID_ARGUMENT",
       "文档操作参数无效或不支持当前内容"},
      {DocStoreError::Shutdown, "RUNTIME_NOT_READY", "应用正在退出，无法写入文档", "RUNTIME_NOT_READY",
       "运行时正在退出，无法写入文档"},
      {DocStoreError::WriteConflict, "DOCUMENT_WRITE_CONFLICT", "文档内容已被其他编辑更新",
       "DOCUMENT_WRITE_CONFLICT", "文档内容版本或编辑状态已冲突"},
  };
  for (const Case& c : cases) {
    ErrorEnvelope user = document_error_to_user_error(c.kind);
    ErrorEnvelope tool = document_error_to_tool_error(c.kind);
    EXPECT_EQ(wire_text(user.error_code), c.user_code);
    EXPECT_EQ(user.message, c.user_message);
    EXPECT_EQ(wire_text(tool.error_code), c.tool_code);
    EXPECT_EQ(tool.message, c.tool_message);
    EXPECT_FALSE(user.data_affected || tool.data_affected || user.request_id || tool.request_id);
  }
}

}  // namespace
}  // namespace ombrix::documents
