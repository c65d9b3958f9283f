// Files an attacker would hand the user, imported through the real
// program: each is listed failed with the reason it was refused within a
// second, the program stays up, and its next start is healthy. A file whose
// conversion ends the program is converted again once at the next start;
// when that ends the program too, the start after it lists the file failed
// and keeps every other document.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "test_support/invoke_cli.h"
#include "test_support/encrypted_office_file.h"
#include "test_support/ombrix_process.h"
#include "zip/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::OmbrixProcess;
using Clock = std::chrono::steady_clock;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& parts) {
  ombrix::ZipWriter writer;
  for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_entry(name, data)) << name.substr(0, 40);
  return std::move(writer.finish()).value();
}

std::string docx_named(const std::string& main_part, const std::string& document_xml) {
  return zip_of({{"_rels/.rels",
                  R"(<Relationships><Relationship Id="rId1" Type="t/officeDocument" Target=")" + main_part +
                      R"("/></Relationships>)"},
                 {main_part, document_xml}});
}

std::string docx_with_body(const std::string& body) {
  return docx_named("word/document.xml", R"(<w:document xmlns:w="w"><w:body>)" + body + "</w:body></w:document>");
}

// 1 as "A", 27 as "AA".
std::string column_name(int column) {
  std::string name;
  for (; column > 0; column = (column - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (column - 1) % 26));
  return name;
}

// One sheet named `sheet_name` whose cells lie on a diagonal of `cells`
// rows and columns.
std::string diagonal_workbook(const std::string& sheet_name, int cells) {
  std::string sheet = "<worksheet><sheetData>";
  for (int i = 1; i <= cells; ++i) {
    const std::string row = std::to_string(i);
    sheet += "<row r=\"" + row + "\"><c r=\"" + column_name(i) + row + "\" t=\"inlineStr\"><is><t>v</t></is></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  return zip_of({{"xl/workbook.xml",
                  R"(<workbook><sheets><sheet name=")" + sheet_name + R"(" r:id="rId1"/></sheets></workbook>)"},
                 {"xl/_rels/workbook.xml.rels",
                  R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" )"
                  R"(Target="worksheets/sheet1.xml"/></Relationships>)"},
                 {"xl/worksheets/sheet1.xml", sheet}});
}

std::string book_with_chapter(const std::string& chapter) {
  return zip_of({{"META-INF/container.xml",
                  R"(<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>)"},
                 {"OEBPS/content.opf", R"(<package><manifest><item id="c1" href="c1.xhtml"/></manifest>)"
                                       R"(<spine><itemref idref="c1"/></spine></package>)"},
                 {"OEBPS/c1.xhtml", chapter}});
}

std::string presentation_of_slides(int slides) {
  std::string ids;
  for (int i = 0; i < slides; ++i) ids += "<p:sldId r:id=\"rId" + std::to_string(i) + "\"/>";
  return zip_of({{"_rels/.rels", R"(<Relationships><Relationship Id="rId1" Type="t/officeDocument" )"
                                 R"(Target="ppt/presentation.xml"/></Relationships>)"},
                 {"ppt/presentation.xml", "<p:presentation><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>"}});
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The listed document named `file_name`, if it is listed.
std::optional<json> listed_document(const std::string& file_name) {
  const json listed = invoke_answered("knowledge_list_documents").value();
  if (!listed.is_object() || !listed["documents"].is_array()) return std::nullopt;
  for (const json& document : listed["documents"]) {
    if (document.value("displayName", "") == file_name) return document;
  }
  return std::nullopt;
}

// Follows the document until it is no longer pending, for at most `limit`.
std::optional<json> settled_document(const std::string& file_name, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::optional<json> seen;
  do {
    seen = listed_document(file_name);
    if (seen && seen->value("parseStatus", "") != "pending") return seen;
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < deadline);
  return seen;
}

bool add_file(const fs::path& path) {
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + path.string() + "'");
  return added.status == 0 && added.value()["files"][0].value("accepted", false);
}

// How soon a hostile file is listed failed: ten times the slowest measured
// here under the sanitizers (0.9 s, most of it the listing's own calls, as
// for a plain text file), so that the bound holds at several times that
// load while a file whose refusal waits for a parse of what it claims to
// hold (tens of seconds) still breaks it.
constexpr auto kListedPromptly = 9s;

// The program answers and its knowledge engine is ready.
bool healthy() { return ombrix::test_support::wait_engine_ready(500); }

struct Hostile {
  std::string file_name;
  std::string bytes;
  // The reason listed: whole, or its start and end around a shortened name.
  std::string reason;
  std::string reason_end = {};
};

std::vector<Hostile> hostile_files() {
  // A main part of 8 MiB of one byte, stored in about 8 KB: an archive bomb
  // refused on its directory entry, its long name in the refusal.
  const std::string bomb = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>)" + std::string(8u << 20, 'a');
  const std::string bomb_size = std::to_string(bomb.size());
  const std::string bomb_end = " 字节解压为 " + bomb_size + " 字节，压缩比超过上限（疑似压缩炸弹）";
  std::string deep = R"(<w:document xmlns:w="w"><w:body>)";
  for (int i = 0; i < 100000; ++i) deep += "<w:sdt>";
  std::string deep_chapter = "<html><body>";
  for (int i = 0; i < 200000; ++i) deep_chapter += "<div>";
  const std::string long_sheet(40000, 's');
  return {
      {"long-name-40000.docx", docx_named("word/" + std::string(40000, 'a') + ".xml", bomb), "部件 word/aaaa", bomb_end},
      {"long-name-65000.docx", docx_named("word/" + std::string(65000, 'a') + ".xml", bomb), "部件 word/aaaa", bomb_end},
      {"long-sheet-name.xlsx", diagonal_workbook(long_sheet, 5000), "工作表 ssss",
       "ssss 的单元格分布在 5000 行、5000 列上，超过表格转换的上限"},
      {"doctype.docx",
       docx_named("word/document.xml", R"(<?xml version="1.0"?><!DOCTYPE w [<!ENTITY a "aaaa">]><w:document/>)"),
       "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件"},
      {"nested.docx", docx_named("word/document.xml", deep), "元素嵌套超过 1024 层的上限"},
      {"nested-chapter.epub", book_with_chapter(deep_chapter), "书中有章节的元素嵌套过深"},
      {"password.docx", ombrix::test_support::encrypted_office_file(), "文件已用密码加密"},
      {"not-a-zip.docx", std::string("PK\x03\x04", 4) + "not a full package", "文件不是可读取的 ZIP 包（可能已损坏）"},
      {"no-main-part.docx", zip_of({{"_rels/.rels", "<Relationships/>"}}), "文件缺少必需的部件（可能已损坏）"},
      {"broken-xml.docx", docx_with_body("<w:p><w:r></w:p>"), "文件中的 XML 内容格式错误（可能已损坏）"},
      {"many-slides.pptx", presentation_of_slides(5001), "幻灯片数超过转换上限"},
      {"not-utf8.txt", "plain text and then \xff\xfe bytes", "文本文件不是有效的 UTF-8 编码"},
  };
}

TEST(KnowledgeHostileFilesProcess, EachFileIsListedFailedWithItsReasonAndTheProgramStaysUpAndStartsAgain) {
  ombrix::test_support::InstalledModelHubSettings settings;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(healthy());

  const std::vector<Hostile> files = hostile_files();
  for (const Hostile& file : files) {
    const fs::path path = app.home() / file.file_name;
    write_file(path, file.bytes);
    const auto added_at = Clock::now();
    ASSERT_TRUE(add_file(path)) << file.file_name;
    const auto settled = settled_document(file.file_name, 2 * kListedPromptly);
    const auto took = Clock::now() - added_at;
    std::printf("%s listed failed %.3f s after it was added\n", file.file_name.c_str(),
                std::chrono::duration<double>(took).count());
    ASSERT_TRUE(settled) << file.file_name << ": not listed; the program " << (healthy() ? "is up" : "is gone");
    EXPECT_EQ(settled->value("parseStatus", ""), "failed") << file.file_name << ": " << settled->dump().substr(0, 400);
    EXPECT_LT(took, kListedPromptly) << file.file_name;
    const std::string reason = settled->value("failureReason", "");
    EXPECT_LE(reason.size(), 400u) << file.file_name;
    if (file.reason_end.empty()) {
      EXPECT_EQ(reason, file.reason) << file.file_name;
    } else {
      EXPECT_EQ(reason.rfind(file.reason, 0), 0u) << file.file_name << ": " << reason;
      EXPECT_TRUE(reason.ends_with(file.reason_end)) << file.file_name << ": " << reason;
      EXPECT_NE(reason.find("…"), std::string::npos) << file.file_name << ": " << reason;
    }
    ASSERT_TRUE(healthy()) << "the program went down on " << file.file_name;
  }

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(healthy());
  for (const Hostile& file : files) {
    const auto listed = listed_document(file.file_name);
    ASSERT_TRUE(listed) << file.file_name;
    EXPECT_EQ(listed->value("parseStatus", ""), "failed") << file.file_name;
  }
  const fs::path notes = app.home() / "notes.txt";
  write_file(notes, "The harbour gauge was read at dawn.\n");
  ASSERT_TRUE(add_file(notes));
  const auto imported = settled_document("notes.txt", 60s);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->value("parseStatus", ""), "ready") << imported->dump();
}

// Waits until the program ends by itself; false when it is still up.
bool ends_by_itself(OmbrixProcess& app) { return app.wait_exit() > 0; }

TEST(KnowledgeHostileFilesProcess, AFileWhoseImportEndsTheProgramTwiceIsFailedAtTheThirdStartAndTheRestIsKept) {
  ombrix::test_support::InstalledModelHubSettings settings;
  // Test builds end the program while converting a file named so.
  ::setenv("OMBRIX_TEST_CRASH_CONVERTING", "takes-the-program-down", 1);
  struct Unset {
    ~Unset() { ::unsetenv("OMBRIX_TEST_CRASH_CONVERTING"); }
  } unset;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(healthy());

  const fs::path notes = app.home() / "notes.txt";
  write_file(notes, "The harbour gauge was read at dawn.\n");
  ASSERT_TRUE(add_file(notes));
  const auto kept = settled_document("notes.txt", 60s);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->value("parseStatus", ""), "ready") << kept->dump();

  const fs::path crashing = app.home() / "takes-the-program-down.docx";
  write_file(crashing, docx_with_body("<w:p><w:r><w:t>tide tables</w:t></w:r></w:p>"));
  // The import starts at once, so the program may be gone before it answers.
  const auto added = invoke_answered("knowledge_add_files", json::object(), "--pick '" + crashing.string() + "'");
  ASSERT_TRUE(ends_by_itself(app)) << "the test hook did not end the program: " << added.text;

  // The next start converts it again, and goes down again.
  app.kill_and_spawn();
  ASSERT_TRUE(ends_by_itself(app)) << "the start after the first crash did not resume the import";

  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(healthy());
  const auto failed = settled_document("takes-the-program-down.docx", 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->value("parseStatus", ""), "failed") << failed->dump();
  // Not the file's fault: not taken in, with the step that tries it again.
  EXPECT_EQ(failed->value("failureMessage", ""), "此文件未能编入知识库") << failed->dump();
  EXPECT_EQ(failed->value("failureReason", ""),
            "导入此文件时程序意外退出，已停止导入；如需再试，请用 knowledge_document_reindex 重新导入")
      << failed->dump();
  const auto still = listed_document("notes.txt");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->value("parseStatus", ""), "ready") << still->dump();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(healthy()) << "the third start went down";
  const auto search = invoke_answered("knowledge_search", json{{"input", {{"query", "harbour gauge"}}}});
  EXPECT_EQ(search.status, 0) << search.text;

  // Once the file no longer takes the program down (here: the hook is
  // gone), adding it again imports it.
  ::unsetenv("OMBRIX_TEST_CRASH_CONVERTING");
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_TRUE(healthy());
  ASSERT_TRUE(add_file(crashing));
  const auto again = settled_document("takes-the-program-down.docx", 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->value("parseStatus", ""), "ready") << again->dump();
}

}  // namespace
