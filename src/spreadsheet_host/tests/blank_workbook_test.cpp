/*
 * Checks a blank xlsx package held in memory, the template file made from it under a host's data
 * root, and the numbered files that package entries are staged in. The package is listed as a zip,
 * then read by the project's own inspector and by openpyxl. Files go into a temporary root, and
 * write errors are injected by call number to show what stays on disk after a failure.
 */
#include "spreadsheet_host/blank_workbook.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "ooxml/workbook_package.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

TEST(BlankWorkbookTest, ASingleEmptySheetInSixPartsThatReadersOpen) {
  const std::string& package = blank_workbook_package();
  // Compares addresses, not contents: both calls must hand out the same string.
  EXPECT_EQ(&package, &blank_workbook_package());
  auto archive = ZipReader::open(package);
  ASSERT_TRUE(archive.ok());
  std::vector<std::string> names;
  for (const auto& entry : archive->entries()) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                                             "xl/worksheets/sheet1.xml"}));

  auto inspected = ooxml::inspect_xlsx_package(package);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  ASSERT_EQ(inspected->sheets.size(), 1u);
  EXPECT_EQ(inspected->sheets[0].name, "Sheet1");
  EXPECT_TRUE(inspected->sheets[0].cells.empty());
  EXPECT_TRUE(ooxml::validate_style_pool(*inspected).empty());

  // A reader that is not ours opens it too.
  test::TempRoot root;
  const fs::path file = root.path() / "blank.xlsx";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file, std::ios::binary) << package;
  // The script uses single quotes itself, so it sits in double quotes. A failed load or assert
  // gives a nonzero exit status; openpyxl must be installed for this interpreter.
  const std::string command = "/usr/bin/python3 -c \"import openpyxl,sys; wb = openpyxl.load_workbook(sys.argv[1]); "
                              "assert wb.sheetnames == ['Sheet1'], wb.sheetnames\" '" + file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(BlankWorkbookTest, TheTemplateIsLocatedUnderTheDataRootAndWrittenOnce) {
  SheetsHost host;
  EXPECT_EQ(locate_blank_template(host, "wb1").error().message, "表格引擎不可用");
  test::TempRoot root;
  host.set_data_root(root.path());
  const fs::path expected = root.path() / "integrations/sheets/brisko/wb1/session-blank.xlsx";
  EXPECT_EQ(locate_blank_template(host, "wb1").value(), expected);
  EXPECT_FALSE(fs::exists(expected));

  FaultInjectingFileSystem failing(posix_file_system());
  // The target must stay absent when the rename fails, because an existing file is kept as it is
  // by later calls.
  failing.fail_call(FsOperation::rename, 1, ENOSPC);
  EXPECT_EQ(ensure_blank_template(failing, host, "wb1").error().error_code, StableErrorCode::RuntimeNotReady);
  EXPECT_FALSE(fs::exists(expected));

  EXPECT_EQ(ensure_blank_template(posix_file_system(), host, "wb1").value(), expected);
  // The appended bytes would be lost if the second call wrote the package again.
  std::ofstream(expected, std::ios::app) << "kept";
  EXPECT_TRUE(ensure_blank_template(posix_file_system(), host, "wb1").ok());
  EXPECT_EQ(domain::test::read_bytes(expected), blank_workbook_package() + "kept");
  EXPECT_FALSE(locate_blank_template(host, "../wb1").ok());
}

TEST(StagedEntriesTest, NumberedPerCallAndStoppedByTheFirstFailure) {
  test::TempRoot root;
  auto replaced = write_staged_entry_file(posix_file_system(), root.path(), "repl",
                                          {{"xl/a.xml", "A"}, {"xl/b.xml", "B"}});
  ASSERT_TRUE(replaced.ok());
  auto added = write_staged_entry_file(posix_file_system(), root.path(), "add", {{"xl/c.xml", "C"}});
  ASSERT_TRUE(added.ok());
  // The number is the entry's place within its call: b comes second and gets repl-1.bin, while the
  // call for "add" starts again at 0.
  EXPECT_EQ((*replaced)[1], (nlohmann::json{{"name", "xl/b.xml"}, {"contentPath", (root.path() / "repl-1.bin").string()}}));
  EXPECT_EQ(domain::test::read_bytes(root.path() / "add-0.bin"), "C");

  FaultInjectingFileSystem failing(posix_file_system());
  // Entry 0 is written, the write for entry 1 fails and entry 2 is not tried. The finished file is
  // left in place.
  failing.fail_call(FsOperation::write, 2, ENOSPC);
  auto partial = write_staged_entry_file(failing, root.path(), "more", {{"1", "x"}, {"2", "y"}, {"3", "z"}});
  EXPECT_EQ(partial.error(), SaveFailureKind::Io);
  EXPECT_TRUE(fs::exists(root.path() / "more-0.bin"));
  EXPECT_FALSE(fs::exists(root.path() / "more-2.bin"));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
