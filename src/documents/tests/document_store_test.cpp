// The document store on a real domain database and real files: commits,
// verification on load, sessions and restrictions, creation, import and
// rename, and the shutdown drain.

#include "documents/document_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/blake3.h"
#include "documents/document_errors.h"
#include "documents/package_rewrite.h"
#include "documents/package_scan.h"
#include "documents/tests/docx_fixtures.h"
#include "documents/tests/store_test_support.h"
#include "test_support/encrypted_office_file.h"
#include "zip/tests/zip_craft.h"

namespace ombrix::documents {
namespace {

using namespace testing_support;

DocumentRecord created(DocumentStore& store, const std::string& name) {
  auto record = store.create_from_template(name);
  if (!record) throw std::runtime_error("create failed: " + kind_of(record.error()));
  return *record;
}

DocumentRecord imported(DocumentStore& store, const std::string& bytes, const std::string& name) {
  auto record = store.import_document(bytes, name);
  if (!record) throw std::runtime_error("import failed: " + kind_of(record.error()));
  return *record;
}

TEST(DocumentStoreCreate, FirstVersionIsTheBlankPackageVerified) {
  StoreFixture fx;
  DocumentRecord record = created(fx.store(), "  Notes  ");
  EXPECT_EQ(record.content_version, 1);
  EXPECT_EQ(record.display_name, "  Notes  ");
  EXPECT_EQ(record.document_id.size(), 36u);

  const std::string blank = *build_blank_package();
  const fs::path file = fx.current_file(record.document_id);
  EXPECT_EQ(read_file(file), blank);
  EXPECT_EQ(fx.scalar("SELECT content_blake3 FROM document_docx_files"), blake3_hex(blank));
  EXPECT_EQ(fx.scalar("SELECT origin || ':' || state || ':' || byte_length FROM document_docx_files"),
            "create:complete:" + std::to_string(blank.size()));
  EXPECT_EQ(fx.folder_names(record.document_id), std::vector<std::string>{file.filename().string()});

  auto opened = fx.store().open_document(record.document_id);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->package_class, PackageClass::Supported);
  auto summary = fx.store().summarize_document(record.document_id);
  ASSERT_TRUE(summary.ok());
  EXPECT_TRUE(summary->projection.writable);
  EXPECT_EQ(summary->projection.paragraphs.size(), 1u);
}

TEST(DocumentStoreCreate, DuplicateNameLeavesNothingBehind) {
  StoreFixture fx;
  created(fx.store(), "Report");
  EXPECT_EQ(outcome_of(fx.store().create_from_template("Report")), "InvalidArgument");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "1");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM document_docx_files"), "1");
  std::size_t folders_with_files = 0;
  for (const auto& entry : fs::directory_iterator(docs_root(fx.data()))) {
    if (!fs::is_empty(entry.path())) ++folders_with_files;
  }
  EXPECT_EQ(folders_with_files, 1u);
  for (const char* bad : {"", ".", "..", "  ", "a/b", "a\\b", "tab\there"}) {
    EXPECT_EQ(outcome_of(fx.store().create_from_template(bad)), "InvalidArgument") << bad;
  }
}

TEST(DocumentStoreImport, SizeAndFormatAreCheckedBeforeAnythingIsWritten) {
  StoreFixture fx;
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  struct Case {
    const char* label;
    std::string bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"one byte over 64 MiB", std::string(std::size_t(64) << 20 | 1, 'P'), "PayloadTooLarge"},
      {"Word 97-2003 file", ole, "LegacyBinaryFormat"},
      {"not a package", "plain text, not a zip", "UnrecognizedFormat"},
      {"unsupported class", minimal_package("<w:p/>", {{"word/vbaProject.bin", "x"}}), "InvalidArgument"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(fx.store().import_document(c.bytes, "doc")), c.expected) << c.label;
  }
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "0");
  EXPECT_FALSE(fs::exists(docs_root(fx.data())) && !fs::is_empty(docs_root(fx.data())));

  DocumentRecord kept = imported(fx.store(), read_only_package(), "kept");
  EXPECT_EQ(kept.package_class, PackageClass::ReadOnlyPreserved);
}

std::string external_relationship_part(const std::string& type, const std::string& target) {
  return "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\" TargetMode=\"External\"/></Relationships>";
}

// A file the store refuses to import keeps the kind (and so the code) its
// class always had, and the user is told which of its contents keeps it
// out with the step that helps: the feature and the part or target that
// shows it, or the true cause of a refusal, names cut to one line.
TEST(DocumentStoreImport, ARefusalNamesTheContentThatKeepsTheFileOut) {
  StoreFixture fx;
  const std::string main = document_xml("<w:p/>");
  const auto crafted = [&](zip_craft::Entry last) {
    return zip_craft::build({zip_craft::Entry{.name = "[Content_Types].xml", .content = content_types_xml()},
                             zip_craft::Entry{.name = "_rels/.rels", .content = root_rels_xml()}, std::move(last)});
  };
  zip_craft::Entry longer_than_declared{.name = "word/document.xml", .content = main};
  longer_than_declared.declared_uncompressed = main.size() / 2;
  const std::string resave = "请在 Word 或 LibreOffice 中打开并另存为新的 .docx 文件后重试";
  const std::string unsafe_name = "不安全（含有 NUL、“..”、“:”、反斜杠或以“/”开头）";
  const struct {
    const char* label;
    std::string package;
    const char* kind;
    std::string message;
    std::string next_step;
  } cases[] = {
      {"external template",
       minimal_package("<w:p/>", {{"word/_rels/settings.xml.rels",
                                   external_relationship_part("attachedTemplate", "file:///C:\\Users\\a\\Report.dotx")}}),
       "InvalidArgument", "文档链接了外部模板 file:///C:\\Users\\a\\Report.dotx，无法打开编辑",
       "请在 Word 或 LibreOffice 中取消模板链接（改用 Normal 模板）后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"template beside the document",
       minimal_package("<w:p/>", {{"word/_rels/settings.xml.rels", external_relationship_part("attachedTemplate", "Normal.dotm")}}),
       "InvalidArgument", "文档链接了外部模板 Normal.dotm，无法打开编辑",
       "请在 Word 或 LibreOffice 中取消模板链接（改用 Normal 模板）后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"mail-merge source",
       minimal_package("<w:p/>", {{"word/_rels/settings.xml.rels",
                                   external_relationship_part("mailMergeSource", "file:///C:/data/list.xlsx")}}),
       "InvalidArgument", "文档连接了邮件合并数据源 file:///C:/data/list.xlsx，无法打开编辑",
       "请在 Word 或 LibreOffice 中取消邮件合并的数据源连接后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"file: link",
       minimal_package("<w:p/>", {{"word/_rels/document.xml.rels", external_relationship_part("hyperlink", "file:///home/u/notes.txt")}}),
       "InvalidArgument", "文档含有指向本机文件的链接 file:///home/u/notes.txt，无法打开编辑",
       "请删除这些链接，或改为网页链接后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"external picture",
       minimal_package("<w:p/>", {{"word/_rels/document.xml.rels", external_relationship_part("image", "https://example.com/a.png")}}),
       "InvalidArgument", "文档引用了外部内容 https://example.com/a.png，无法打开编辑",
       "请在 Word 或 LibreOffice 中嵌入或删除外部内容后另存一份副本再导入；这份文档仍可添加到知识库"},
      {"alternative-format chunk", minimal_package("<w:altChunk r:id=\"rId9\"/><w:p/>"), "InvalidArgument",
       "文档 word/document.xml 中嵌有其他格式的内容块（altChunk），无法打开编辑",
       "请在 Word 中打开并另存一份副本（保存时会把这些内容转为 Word 格式）再导入；这份文档仍可添加到知识库"},
      {"macros", minimal_package("<w:p/>", {{"word/vbaProject.bin", "x"}}), "InvalidArgument",
       "文档含有宏、ActiveX 控件或程序（word/vbaProject.bin），无法打开编辑",
       "请在 Word 中另存为不含宏的 Word 文档（.docx）后重试；这份文档仍可添加到知识库"},
      {"password", ombrix::test_support::encrypted_office_file(), "LegacyBinaryFormat", "文档已用密码加密",
       "请在 Word 中取消密码保护并另存为 .docx 后重试"},
      {"Word 97-2003", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
       "LegacyBinaryFormat", "这是 Word 97-2003 旧版格式", "请先用 WPS 或 Office 另存为 .docx 后重试"},
      {"DOCTYPE", crafted({.name = "word/document.xml", .content = "<!DOCTYPE w [<!ENTITY a \"a\">]>" + main}),
       "InvalidArgument", "文档部件 word/document.xml 含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文档", resave},
      {"entry longer than it declares", crafted(longer_than_declared), "InvalidArgument",
       "文档部件 word/document.xml 与 ZIP 目录记录不符，或解压后长于其声明的大小（文件已损坏）",
       "请用 Word 或 LibreOffice 打开并修复、另存为新文件后重试，或重新获取这份文档"},
      {"NUL in a part name", crafted({.name = std::string("word/document.xml\0.png", 22), .content = main}),
       "InvalidArgument", "文档部件名称 word/document.xml .png " + unsafe_name, resave},
      {"line and direction controls in a part name",
       crafted({.name = "word/\u202Eexe.\u2028\u2066../document.xml", .content = main}), "InvalidArgument",
       "文档部件名称 word/exe. ../document.xml " + unsafe_name, resave},
      {"a bomb", minimal_package("<w:p/>", {{"word/media/image1.png", std::string(std::size_t{160} << 20, '\0')}}),
       "InflationRatioExceeded", "文档部件 word/media/image1.png 由 {} 字节解压为 167772160 字节，超过 100 倍的压缩比上限（疑似压缩炸弹）",
       "请确认文档来源可信，并在 Word 中另存为新文件后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome_of(fx.store().import_document(c.package, "doc")), c.kind);
    const auto explained = explain_package_refusal(c.package);
    ASSERT_TRUE(explained);
    const auto scanned = scan_docx_package(c.package);
    const ErrorEnvelope by_kind =
        document_error_to_user_error(scanned ? DocStoreError::InvalidArgument : scanned.error());
    EXPECT_EQ(explained->error_code, by_kind.error_code);
    std::string message = c.message;
    if (const auto hole = message.find("{}"); hole != std::string::npos) {
      auto reader = ZipReader::open(c.package);
      ASSERT_TRUE(reader);
      message.replace(hole, 2, std::to_string(reader->entry(reader->entry_count() - 1).compressed_size));
    }
    EXPECT_EQ(explained->message, message);
    EXPECT_EQ(explained->next_step, c.next_step);
  }
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "0");
  EXPECT_FALSE(explain_package_refusal(minimal_package("<w:p/>")));
}

// What document.open reports as structuredWritability for imported
// LibreOffice documents, and whether an AI edit of them commits.
TEST(DocumentStoreImport, LibreOfficeDocumentsAreWritableUnlessTheyHoldContentAnEditCouldLose) {
  StoreFixture fx;
  struct Case {
    const char* stem;
    bool writable;
    std::optional<WritabilityReason> reason;
  };
  const Case cases[] = {
      {"lo_from_txt", true, std::nullopt},
      {"lo_from_html", true, std::nullopt},
      {"lo_from_odt", true, std::nullopt},
      {"lo_plain", true, std::nullopt},
      {"lo_table", true, std::nullopt},
      {"lo_link", false, WritabilityReason::UnsupportedBlock},
      {"lo_header", false, WritabilityReason::ReadOnlyPreserved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    DocumentRecord record = imported(fx.store(), RealFixtures::bytes(c.stem), c.stem);
    auto summary = fx.store().describe_document(record.document_id);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->projection.writable, c.writable);
    EXPECT_EQ(summary->projection.reason, c.reason);
    auto applied = fx.store().apply_operations(record.document_id, record.content_version,
                                               {InsertText{0, 0, "AI: "}, AppendParagraph{"appended"}});
    EXPECT_EQ(outcome_of(applied), c.writable ? "ok" : "InvalidArgument");
    if (applied.ok()) {
      EXPECT_EQ(applied->content_version, record.content_version + 1);
    }
  }
}

TEST(DocumentStoreCommit, NotificationsFollowTheOrigin) {
  StoreFixture fx;
  std::vector<std::pair<std::string, std::int64_t>> notices;
  fx.store().set_content_updated_listener(
      [&](const std::string& id, std::int64_t version) { notices.emplace_back(id, version); });
  DocumentRecord blank = created(fx.store(), "created");
  EXPECT_TRUE(notices.empty());
  DocumentRecord doc = imported(fx.store(), paragraphs_package({"one"}), "imported");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices.back(), std::make_pair(doc.document_id, std::int64_t{1}));
  ASSERT_TRUE(fx.store().save_document(blank.document_id, paragraphs_package({"two"}), 1, {}).ok());
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices.back(), std::make_pair(blank.document_id, std::int64_t{2}));
}

TEST(DocumentStoreCommit, StaleVersionIsAConflictAndLeavesNoFile) {
  StoreFixture fx;
  DocumentRecord doc = created(fx.store(), "doc");
  // A stale temporary file from an earlier crash is swept by the next commit.
  write_file(fx.folder(doc.document_id) / ".tmp-leftover.docx", "partial");
  auto saved = fx.store().save_document(doc.document_id, paragraphs_package({"v2"}), 1, {});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->content_version, 2);
  EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, paragraphs_package({"again"}), 1, {})),
            "WriteConflict");
  EXPECT_EQ(fx.folder_names(doc.document_id), std::vector<std::string>{fx.current_file(doc.document_id).filename()});
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM document_docx_files"), "2");
  auto loaded = fx.store().load_document(doc.document_id);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->content_version, 2);
  EXPECT_EQ(loaded->docx, paragraphs_package({"v2"}));
}

TEST(DocumentStoreCommit, FailuresAfterTheFileIsWrittenRemoveIt) {
  struct Case {
    const char* label;
    std::function<void(StoreFixture&, FaultInjectingFileSystem&)> arrange;
    const char* expected;
  };
  const Case cases[] = {
      {"rename fails",
       [](StoreFixture&, FaultInjectingFileSystem& faults) { faults.fail_call(FsOperation::rename, faults.calls(FsOperation::rename) + 1, EIO); },
       "SnapshotSaveFailed"},
      {"flushing the file fails",
       [](StoreFixture&, FaultInjectingFileSystem& faults) { faults.fail_call(FsOperation::sync_file, faults.calls(FsOperation::sync_file) + 1, EIO); },
       "SnapshotSaveFailed"},
      {"disk full mid-write",
       [](StoreFixture&, FaultInjectingFileSystem& faults) { faults.fail_call(FsOperation::write, faults.calls(FsOperation::write) + 1, ENOSPC); },
       "SnapshotSaveFailed"},
      {"file row insert refused by the database",
       [](StoreFixture& fx, FaultInjectingFileSystem&) {
         fx.exec("CREATE TRIGGER refuse_files BEFORE INSERT ON document_docx_files "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       "Storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FaultInjectingFileSystem faults(posix_file_system());
    StoreFixture fx(DocumentStoreEnv{.file_system = &faults});
    DocumentRecord doc = created(fx.store(), "doc");
    const std::vector<std::string> before = fx.folder_names(doc.document_id);
    c.arrange(fx, faults);
    auto saved = fx.store().save_document(doc.document_id, paragraphs_package({"new"}), 1, {});
    EXPECT_EQ(outcome_of(saved), c.expected);
    EXPECT_EQ(fx.folder_names(doc.document_id), before);
    auto loaded = fx.store().load_document(doc.document_id);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->content_version, 1);
    EXPECT_FALSE(fx.store().is_restricted(doc.document_id));
  }
}

TEST(VersionFile, NeverReplacesAnExistingFile) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "v1-x.docx";
  write_file(target, "someone else's");
  auto written = write_version_file(posix_file_system(), target, "new bytes", "x");
  EXPECT_EQ(outcome_of(written), "SnapshotSaveFailed");
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_FALSE(fs::exists(dir.path() / ".tmp-x.docx"));

  const fs::path fresh = dir.path() / "sub" / "v1-y.docx";
  {
    auto done = write_version_file(posix_file_system(), fresh, "bytes", "y");
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(done->digest, blake3("bytes"));
    EXPECT_EQ(read_file(fresh), "bytes");
  }  // dropped armed: the guard removes it
  EXPECT_FALSE(fs::exists(fresh));
}

// Catalogue and file must agree exactly; any disagreement makes the open
// fail and restricts the document until an open succeeds.
TEST(DocumentStoreLoad, DisagreementBetweenCatalogueAndFileRestricts) {
  struct Case {
    const char* label;
    std::function<void(StoreFixture&, const std::string&)> tamper;
  };
  const Case cases[] = {
      {"same length, other bytes",
       [](StoreFixture& fx, const std::string& id) {
         fs::path file = fx.current_file(id);
         std::string bytes = read_file(file);
         bytes[bytes.size() / 2] ^= 0x01;
         write_file(file, bytes);
       }},
      {"stored digest tampered",
       [](StoreFixture& fx, const std::string&) {
         fx.exec("DROP TRIGGER document_docx_files_update_guard;"
                 "UPDATE document_docx_files SET content_blake3 = '" + std::string(64, '0') + "';");
       }},
      {"file moved away",
       [](StoreFixture& fx, const std::string& id) {
         fs::rename(fx.current_file(id), fx.current_file(id).string() + ".moved");
       }},
      {"version file replaced by a link to a copy",
       [](StoreFixture& fx, const std::string& id) {
         fs::path file = fx.current_file(id);
         fs::copy_file(file, fx.data() / "copy.docx");
         fs::remove(file);
         fs::create_symlink(fx.data() / "copy.docx", file);
       }},
      {"document folder replaced by a link to a copy inside the root",
       [](StoreFixture& fx, const std::string& id) {
         fs::path folder = fx.folder(id);
         fs::path copy = docs_root(fx.data()) / "elsewhere";
         fs::copy(folder, copy);
         fs::remove_all(folder);
         fs::create_directory_symlink(copy, folder);
       }},
      {"stored path written with a leading zero",
       [](StoreFixture& fx, const std::string& id) {
         fs::path file = fx.current_file(id);
         std::string name = file.filename().string();
         fs::rename(file, file.parent_path() / ("v0" + name.substr(1)));
         fx.exec("DROP TRIGGER document_docx_files_update_guard; PRAGMA ignore_check_constraints = ON;"
                 "UPDATE document_docx_files SET relative_path = replace(relative_path, '/v1-', '/v01-');");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StoreFixture fx;
    DocumentRecord doc = created(fx.store(), "doc");
    c.tamper(fx, doc.document_id);
    EXPECT_EQ(outcome_of(fx.store().load_document(doc.document_id)), "SessionNotReady");
    EXPECT_EQ(outcome_of(fx.store().open_document(doc.document_id)), "SessionNotReady");
    EXPECT_TRUE(fx.store().is_restricted(doc.document_id));
    EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, paragraphs_package({"x"}), 1, {})),
              "SessionNotReady");
    auto summary = fx.store().summarize_document(doc.document_id);
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->projection.reason, WritabilityReason::Restricted);
    EXPECT_EQ(summary->projection.detail, "document is restricted");
  }
}

TEST(DocumentStoreLoad, RowsOfTheEarlierFormatAreNotServed) {
  StoreFixture fx;
  fx.exec("INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms) VALUES ('old', 'Old', 1, 1)");
  EXPECT_EQ(outcome_of(fx.store().load_document("old")), "InvalidArgument");
  EXPECT_EQ(outcome_of(fx.store().document_record("old")), "NotFound");
  EXPECT_EQ(outcome_of(fx.store().open_document("old")), "InvalidArgument");
  EXPECT_EQ(outcome_of(fx.store().summarize_document("old")), "NotFound");
  EXPECT_TRUE(fx.store().list_document_ids()->empty());
  EXPECT_EQ(outcome_of(fx.store().load_document("bad.id")), "InvalidArgument");
  EXPECT_EQ(outcome_of(fx.store().load_document(std::string(65, 'a'))), "InvalidArgument");
  EXPECT_EQ(outcome_of(fx.store().load_document("missing")), "NotFound");
}

TEST(DocumentStoreLists, DamagedDocumentDoesNotBreakTheList) {
  StoreFixture fx;
  DocumentRecord good = created(fx.store(), "good");
  DocumentRecord damaged = created(fx.store(), "damaged");
  DocumentRecord not_zip = created(fx.store(), "not zip");
  write_file(fx.current_file(damaged.document_id), "damaged");
  // A file that matches its (edited) row but is no package at all.
  const std::string text = "no package here";
  write_file(fx.current_file(not_zip.document_id), text);
  fx.exec("DROP TRIGGER document_docx_files_update_guard;"
          "UPDATE document_docx_files SET byte_length = " + std::to_string(text.size()) + ", content_blake3 = '" +
          blake3_hex(text) + "' WHERE document_id = '" + not_zip.document_id + "';");

  auto tool_list = fx.store().list_with_writability();
  ASSERT_TRUE(tool_list.ok());
  std::map<std::string, std::optional<WritabilityReason>> reasons;
  for (const DocumentSummary& s : *tool_list) reasons[s.record.display_name] = s.projection.reason;
  EXPECT_EQ(reasons.size(), 2u);  // the damaged file is left out
  EXPECT_EQ(reasons["good"], std::nullopt);
  EXPECT_EQ(reasons["not zip"], WritabilityReason::Restricted);

  for (const DocumentRecord& doc : {good, damaged, not_zip}) {
    auto listed = fx.store().summarize_for_list(doc.document_id);
    ASSERT_TRUE(listed.ok()) << doc.display_name;
    ASSERT_TRUE(listed->has_value());
    EXPECT_EQ((*listed)->projection.writable, doc.display_name == "good");
  }
}

TEST(DocumentStoreSessions, DirtyEditorBlocksAiEditsUntilClean) {
  StoreFixture fx;
  DocumentRecord doc = created(fx.store(), "doc");
  const std::vector<InputOperation> append = {AppendParagraph{"from AI", std::nullopt}};
  ASSERT_TRUE(fx.store().open_document(doc.document_id).ok());
  ASSERT_TRUE(fx.store().update_session(doc.document_id, DocumentSessionState::Dirty, std::nullopt).ok());
  EXPECT_EQ(outcome_of(fx.store().apply_operations(doc.document_id, 1, append)), "WriteConflict");
  EXPECT_EQ(outcome_of(fx.store().update_session(doc.document_id, DocumentSessionState::Clean, std::nullopt)),
            "InvalidArgument");
  EXPECT_EQ(outcome_of(fx.store().update_session(doc.document_id, DocumentSessionState::Clean, 7)), "WriteConflict");
  EXPECT_EQ(*fx.store().close_document(doc.document_id, false), false);
  EXPECT_TRUE(fx.store().has_unsaved_edits(doc.document_id));
  ASSERT_TRUE(fx.store().update_session(doc.document_id, DocumentSessionState::Clean, 1).ok());
  auto applied = fx.store().apply_operations(doc.document_id, 1, append);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->content_version, 2);
  EXPECT_EQ(outcome_of(fx.store().apply_operations(doc.document_id, 1, append)), "WriteConflict");
  EXPECT_EQ(outcome_of(fx.store().apply_operations(doc.document_id, 2, std::vector<InputOperation>(65, Clear{}))),
            "PayloadTooLarge");

  ASSERT_TRUE(fx.store().update_session(doc.document_id, DocumentSessionState::Dirty, std::nullopt).ok());
  EXPECT_EQ(*fx.store().close_document(doc.document_id, true), true);
  EXPECT_FALSE(fx.store().has_unsaved_edits(doc.document_id));
  EXPECT_TRUE(fx.store().update_session("never-seen", DocumentSessionState::Detached, std::nullopt).ok());
}

TEST(DocumentStoreSessions, ReadOnlyPreservedDocumentIsNeverSavedDirectly) {
  StoreFixture fx;
  DocumentRecord kept = imported(fx.store(), read_only_package(), "kept");
  // Import records a session; a fresh store (after a restart) has none, and
  // the save must be refused all the same.
  auto restarted = fx.restarted();
  EXPECT_EQ(outcome_of(restarted->save_document(kept.document_id, paragraphs_package({"x"}), 1, {})),
            "ReadOnlyPreservedSave");
  EXPECT_EQ(outcome_of(fx.store().save_document(kept.document_id, paragraphs_package({"x"}), 1, {})),
            "ReadOnlyPreservedSave");
  EXPECT_EQ(outcome_of(restarted->apply_operations(kept.document_id, 1, {Clear{}})), "InvalidArgument");
  auto summary = restarted->summarize_document(kept.document_id);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->projection.reason, WritabilityReason::ReadOnlyPreserved);
  EXPECT_TRUE(restarted->save_as_source(kept.document_id, 1).ok());
}

TEST(DocumentStoreSave, PreservationAndPayloadChecks) {
  StoreFixture fx;
  DocumentRecord doc = imported(fx.store(), paragraphs_package({"a"}), "doc");
  const std::string with_picture = minimal_package("<w:p/>", {{"word/media/a.png", "PNG"}});
  ASSERT_TRUE(fx.store().save_document(doc.document_id, with_picture, 1, {}).ok());
  EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, paragraphs_package({"b"}), 2, {})),
            "PartPreservationFailed");
  EXPECT_TRUE(fx.store().save_document(doc.document_id, paragraphs_package({"b"}), 2, {"word/media/a.png"}).ok());
  EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, "not a zip", 3, {})), "UnrecognizedFormat");
  EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, std::string((64 << 20) + 1, 'P'), 3, {})),
            "PayloadTooLarge");
}

TEST(DocumentStoreRename, SameNameIsANoOpAndTakenNamesAreRefused) {
  ManualClock clock(1'735'689'600'000);
  StoreFixture fx(DocumentStoreEnv{.clock = &clock});
  DocumentRecord a = created(fx.store(), "A");
  created(fx.store(), "B");
  clock.advance(5000);
  auto same = fx.store().rename_document(a.document_id, "A");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->updated_at_ms, 1'735'689'600'000);
  EXPECT_EQ(outcome_of(fx.store().rename_document(a.document_id, "B")), "InvalidArgument");
  auto renamed = fx.store().rename_document(a.document_id, "C");
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(renamed->updated_at_ms, 1'735'689'605'000);
  EXPECT_EQ(renamed->content_version, 1);
  EXPECT_EQ(outcome_of(fx.store().rename_document("missing", "D")), "NotFound");
}

TEST(DocumentStoreDrain, ShutdownRefusesWritesButNotReads) {
  StoreFixture fx;
  DocumentRecord doc = created(fx.store(), "doc");
  auto held = fx.store().begin_write(std::nullopt);
  ASSERT_TRUE(held.ok());
  fx.store().refuse_new_writes();
  EXPECT_EQ(outcome_of(fx.store().save_document(doc.document_id, paragraphs_package({"x"}), 1, {})), "Shutdown");
  EXPECT_EQ(outcome_of(fx.store().create_from_template("other")), "Shutdown");
  EXPECT_EQ(outcome_of(fx.store().rename_document(doc.document_id, "other")), "Shutdown");
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM documents"), "1");
  EXPECT_TRUE(fx.store().open_document(doc.document_id).ok());
  EXPECT_EQ(fx.store().list_with_writability()->size(), 1u);

  std::atomic<bool> drained{false};
  std::thread waiter([&] {
    fx.store().wait_for_writes();
    drained = true;
  });
  // The admitted write is still in flight: the drain must not return yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(drained.load());
  { auto released = std::move(held).value(); }
  waiter.join();
  EXPECT_TRUE(drained.load());
  fx.store().wait_for_writes();  // nothing in flight: returns at once
}

TEST(DocumentStoreRestriction, RestrictedDocumentCanStillBeRenamed) {
  StoreFixture fx;
  DocumentRecord doc = created(fx.store(), "doc");
  write_file(fx.current_file(doc.document_id), "broken");
  EXPECT_EQ(outcome_of(fx.store().open_document(doc.document_id)), "SessionNotReady");
  EXPECT_EQ(outcome_of(fx.store().apply_operations(doc.document_id, 1, {Clear{}})), "SessionNotReady");
  EXPECT_EQ(outcome_of(fx.store().load_for_tool(doc.document_id)), "SessionNotReady");
  EXPECT_TRUE(fx.store().rename_document(doc.document_id, "renamed").ok());
  EXPECT_TRUE(fx.store().admit_write(doc.document_id, WriteKind::Delete).ok());
  EXPECT_EQ(outcome_of(fx.store().admit_write(doc.document_id, WriteKind::Save)), "SessionNotReady");
}

TEST(DocumentStoreConcurrency, OneOfTwoWritersWithTheSameVersionWins) {
  StoreFixture fx;
  DocumentRecord doc = created(fx.store(), "doc");
  auto write = [&](const char* text) {
    return std::async(std::launch::async, [&, text] {
      return fx.store().apply_operations(doc.document_id, 1, {AppendParagraph{text, std::nullopt}});
    });
  };
  auto first = write("first");
  auto second = write("second");
  std::vector<std::string> outcomes = {outcome_of(first.get()), outcome_of(second.get())};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"WriteConflict", "ok"}));
  EXPECT_EQ(fx.store().load_document(doc.document_id)->content_version, 2);
  // Different documents commit side by side without storage failures.
  std::vector<std::future<DocResult<DocumentRecord>>> creates;
  for (int i = 0; i < 6; ++i) {
    creates.push_back(std::async(std::launch::async, [&, i] {
      return fx.store().create_from_template("parallel " + std::to_string(i));
    }));
  }
  for (auto& create : creates) EXPECT_EQ(outcome_of(create.get()), "ok");
}

// A data folder whose domain database is gone (deleted while the program
// ran, or never built): the store refuses, and leaves no empty database that
// the next start would refuse as a foreign one.
TEST(DocumentStoreOpening, AMissingDomainDatabaseIsRefusedAndNeverCreated) {
  test_support::TempDir root;
  const fs::path db = domain::StorageLayout::under(root.path()).domain_db;
  fs::create_directories(db.parent_path());
  DocumentStore store(domain::DatabaseHandle::at(db), root.path());
  EXPECT_EQ(outcome_of(store.display_name_exists("Notes")), "Storage");
  EXPECT_EQ(outcome_of(store.create_from_template("Notes")), "Storage");
  EXPECT_FALSE(fs::exists(db));
  EXPECT_TRUE(fs::is_empty(db.parent_path()));
}

}  // namespace
}  // namespace ombrix::documents
