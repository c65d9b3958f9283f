/*
 * Tests the opening of an outside XLSX file, from a check of the package alone to a full session
 * open. The inspection tests build packages in memory and start no engine. The session tests go
 * through brisko_sheets_session_open with a host, an engine process and source bindings, using
 * either a scripted engine with fixed answers or the real one on corpus files. An accepted file
 * ends up as a registered workbook with a stored first version, an editing session and a source
 * session bound to the engine's generation. A refused file must leave no workbook row behind.
 */
#include "spreadsheet_host/xlsx_open.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/atomic_file.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/formula_cells.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "test_support/corpus.h"
#include "test_support/inflation_bomb.h"
#include "test_support/picture_packages.h"
#include "test_support/temp_dir.h"
#include "zip/tests/zip_craft.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests on the XlsxOpenTest fixture are skipped when this folder is absent; the others do not need
// it.
const fs::path kPoi = ombrix::test_support::corpus_root() / "poi" / "spreadsheet";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The blank workbook with `extra` entries added after its own.
std::string blank_with(const std::vector<std::pair<std::string, std::string>>& extra) {
  // Entries are copied into a new archive instead of being appended, since the directory at the
  // end of a ZIP has to cover old and new ones alike.
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
  // returns a string. A blank part may inflate to at most 1 MiB here.
  for (std::size_t i = 0; i < reader.entries().size(); ++i)
    EXPECT_TRUE(writer.add_entry(reader.entries()[i].name, reader.read_entry(i, 1 << 20).value()).ok());
  for (const auto& [name, data] : extra) EXPECT_TRUE(writer.add_entry(name, data).ok());
  return writer.finish().value();
}

TEST(UnsupportedPackageParts, TheFirstMatchingNameDecidesWhateverTheRuleOrder) {
  using Names = std::vector<std::string>;
  // Position in the list decides, not the kind of part: connections before vbaProject.bin gives
  // the connections label, and external links before it give the links label. Case is ignored, as
  // xl/VbaProject.BIN shows, but the folder counts: vbaProject.bin at the top level passes.
  const std::pair<Names, std::optional<std::string>> cases[] = {
      {{"xl/workbook.xml", "xl/VbaProject.BIN"}, "宏 / VBA 工程部件"},
      {{"xl/connections.xml"}, "外部数据连接"},
      {{"xl/queryTables/queryTable1.xml"}, "外部查询表"},
      {{"xl/externalLinks/externalLink1.xml"}, "外部链接"},
      {{"xl/worksheets/_rels/externalLinkish.xml.rels"}, "外部链接"},
      {{"xl/externalLinks/externalLink1.xml", "xl/vbaProject.bin"}, "外部链接"},
      {{"xl/connections.xml", "xl/vbaProject.bin"}, "外部数据连接"},
      {{"xl/workbook.xml", "xl/macrosheets/sheet1.xml"}, "Excel 4.0 宏表"},
      {{"xl/Macrosheets/_rels/sheet1.xml.rels"}, "Excel 4.0 宏表"},
      // Relationship parts of query tables and names that only resemble
      // the rules pass.
      {{"xl/queryTables/_rels/queryTable1.xml.rels"}, std::nullopt},
      {{"vbaProject.bin", "xl/myconnections.xml", "xl/workbook.xml"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [names, label] : cases) EXPECT_EQ(detect_unsupported_package_parts(names), label) << names.size();
}

TEST(ExternalXlsxInspection, UnsafeOrOversizedPackagesAreRefusedFromTheirDirectory) {
  struct Case {
    std::string name;
    std::string package;
    // Left as {} this keeps the default limits; a case about a limit lowers just that one.
    XlsxPackageLimits limits;
    std::string message;  // empty: accepted
  };
  // Exactly 4096 bytes, which makes the limits below tight: an entry limit of 4095 is passed by
  // one byte, and a total limit of 4096 is used up by this part alone, so the blank workbook's own
  // parts push the sum over.
  const std::string zeros(4096, '\0');
  const std::string unsafe = "XLSX 包含不安全或重复的条目名称，已拒绝打开";
  const std::string too_large = "所选 XLSX 文件超出可打开的大小上限";
  // Names are judged with backslashes taken as folder separators, so a parent step is caught in
  // either spelling while ordinary backslash folders pass. Names differing only in case count as
  // duplicates, and two dots matter only as a whole path step, not inside "a..b.png".
  const std::vector<Case> cases = {
      {"blank", std::string(blank_workbook_package()), {}, ""},
      {"not a zip", "PK\x03\x04 but nothing more", {}, "所选文件不是可打开的 XLSX 工作簿"},
      {"empty", "", {}, "所选文件不是可打开的 XLSX 工作簿"},
      {"parent step", blank_with({{"xl/../../evil.xml", "x"}}), {}, unsafe},
      {"leading parent", blank_with({{"../evil.xml", "x"}}), {}, unsafe},
      {"absolute", blank_with({{"/etc/evil.xml", "x"}}), {}, unsafe},
      {"backslash parent step", blank_with({{"xl\\..\\evil.xml", "x"}}), {}, unsafe},
      {"leading backslash", blank_with({{"\\evil.xml", "x"}}), {}, unsafe},
      {"backslash folders pass", blank_with({{"xl\\media\\a.png", "x"}}), {}, ""},
      {"drive", blank_with({{"C:evil.xml", "x"}}), {}, unsafe},
      {"case twin", blank_with({{"XL/Workbook.xml", "x"}}), {}, unsafe},
      {"dots inside a name pass", blank_with({{"xl/media/a..b.png", "x"}}), {}, ""},
      // 4 KiB of zeros compress to a few bytes: the declared size decides.
      {"entry bomb", blank_with({{"xl/media/zeros.bin", zeros}}), {.entry_bytes = 4095}, too_large},
      {"total bomb", blank_with({{"xl/media/zeros.bin", zeros}}), {.total_bytes = 4096}, too_large},
      {"entry count", blank_with({}), {.entries = 5}, too_large},
      {"file size", blank_with({}), {.file_bytes = 100}, too_large},
      {"macros", blank_with({{"xl/vbaProject.bin", "x"}}), {}, "该工作簿包含暂不支持的宏 / VBA 工程部件，已拒绝打开以避免损坏"},
  };
  for (const auto& c : cases) {
    auto inspected = inspect_external_xlsx(c.package, c.limits);
    if (c.message.empty()) {
      EXPECT_TRUE(inspected.ok()) << c.name << ": " << inspected.error().message;
      continue;
    }
    ASSERT_FALSE(inspected.ok()) << c.name;
    EXPECT_EQ(inspected.error().message, c.message) << c.name;
    // A refusal must also report that no data was affected.
    EXPECT_FALSE(inspected.error().data_affected);
  }
}

// Packages that inflate like archive bombs are refused on their directory
// before any part is inflated, as too large, with the part (its name
// shortened), its sizes and the ratio; a part far under the entry limit
// is refused all the same.
TEST(ExternalXlsxInspection, InflationBombsAreRefusedAsTooLargeNamingThePartAndTheRatio) {
  using ombrix::test_support::deflated_repetition;
  using ombrix::test_support::package_with_bomb;
  // The message keeps 80 characters of this name: "xl/media/" is 9, so 71 of the 40,000 letters
  // remain before the ellipsis.
  const std::string long_name = "xl/media/" + std::string(40'000, 'a') + ".bin";
  // Method 0 means stored, so the true size equals the 4 bytes of content. Declaring 1 << 29, or
  // 536,870,912 bytes, gives a ratio of about 134 million to one that shows only in the declared
  // sizes.
  zip_craft::Entry stored_liar{.name = "xl/media/big.bin", .content = "tiny", .method = 0};
  stored_liar.declared_uncompressed = std::uint64_t{1} << 29;
  const struct {
    std::string name;
    std::string package;
    std::string shown_part;
  } cases[] = {
      {"a gigabyte sheet", ombrix::test_support::inflating_xlsx(1000), "部件 xl/worksheets/sheet1.xml 由 "},
      {"a long part name", package_with_bomb({}, long_name, deflated_repetition("", std::string(1 << 20, 'z'), 160, "")),
       "部件 xl/media/" + std::string(71, 'a') + "… 由 "},
      {"a stored part that claims half a gigabyte", zip_craft::build({stored_liar}), "部件 xl/media/big.bin 由 4 字节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto inspected = inspect_external_xlsx(c.package);
    // The time bound stands in for "nothing was inflated": the answer has to come from the
    // directory, however large the parts claim to be.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(inspected.ok());
    const ErrorEnvelope& refused = inspected.error();
    EXPECT_EQ(refused.error_code, StableErrorCode::PayloadTooLarge);
    EXPECT_TRUE(refused.message.starts_with(c.shown_part)) << refused.message;
    EXPECT_NE(refused.message.find("超过 200 倍的压缩比上限"), std::string::npos) << refused.message;
    // Counted in bytes, where a Chinese character takes three in UTF-8. The 40,000-letter name
    // would break this bound if it were not shortened.
    EXPECT_LT(refused.message.size(), 400u);
    EXPECT_EQ(refused.next_step, "请只打开来源可信的文件；如确需其中的数据，请在原程序中拆分内容并另存为新文件后重试");
  }
}

// Pictures kept as BMP shrink up to a thousandfold: they are judged by
// the ratio only past a size no ordinary picture reaches, and a bomb kept
// as a picture past it is refused with its figures.
TEST(ExternalXlsxInspection, LargeUncompressedPicturesAreOrdinaryAndPictureBombsAreNot) {
  ombrix::test_support::TempDir made;
  ombrix::test_support::write_picture_packages(made.path());
  EXPECT_TRUE(inspect_external_xlsx(read_bytes(made.path() / "bmp.xlsx")).ok());

  using ombrix::test_support::deflated_repetition;
  using ombrix::test_support::package_with_bomb;
  const std::string kPicture = "xl/media/image1.bmp";
  // About 120 MiB of one repeated byte passes and about 130 MiB is refused, so the size from which
  // pictures are judged by ratio lies between the two. Moving that floor means moving these
  // counts.
  const auto under = deflated_repetition("BM", std::string(1 << 20, '\xff'), 120, "");
  EXPECT_TRUE(inspect_external_xlsx(package_with_bomb({}, kPicture, under)).ok());
  const auto past = deflated_repetition("BM", std::string(1 << 20, '\xff'), 130, "");
  auto inspected = inspect_external_xlsx(package_with_bomb({}, kPicture, past));
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().error_code, StableErrorCode::PayloadTooLarge);
  EXPECT_TRUE(inspected.error().message.starts_with("部件 xl/media/image1.bmp 由 ")) << inspected.error().message;
  // The figure shown to the user has to be the part's full inflated size as the helper reports it.
  EXPECT_NE(inspected.error().message.find("解压为 " + std::to_string(past.size) + " 字节"), std::string::npos)
      << inspected.error().message;
  // A sheet is still judged from the lower floor.
  EXPECT_FALSE(inspect_external_xlsx(ombrix::test_support::inflating_xlsx(8)).ok());
}

TEST(ExternalXlsxInspection, EncryptedEntriesAreRefused) {
  std::string package = blank_with({});
  // Set the encryption flag of every entry in both of its headers.
  for (const std::string_view signature : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x01\x02", 4)}) {
    // The flag field sits 6 bytes into a local header and 8 into a directory header, which has an
    // extra two-byte version field before it. The third signature byte tells them apart.
    const std::size_t flag_offset = signature[2] == '\x03' ? 6 : 8;
    // Bit 0 of the flags marks encryption. Changing both headers keeps them in agreement, so the
    // refusal cannot come from a mismatch between them.
    for (std::size_t at = package.find(signature); at != std::string::npos; at = package.find(signature, at + 4))
      package[at + flag_offset] = static_cast<char>(package[at + flag_offset] | 1);
  }
  auto inspected = inspect_external_xlsx(package);
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error().message, "XLSX 包含加密或无法解压的条目，已拒绝打开");
}

// An engine that answers the manifest with `entries`, "open" with
// `open_result` (or exits when it is null), and logs every request.
fs::path scripted_engine(const fs::path& folder, const json& entries, const json& open_result) {
  const fs::path script = folder / "scripted-engine.py";
  std::ofstream out(script);
  // Values are dumped twice: once to JSON text, then again to quote that text as a literal Python
  // can read, and json.loads turns it back. A null open_result arrives as None, which makes the
  // script exit with 3 in the middle of the open.
  out << "#!/usr/bin/python3\nimport json, sys\n"
      << "ENTRIES = json.loads(" << json(entries.dump()).dump() << ")\n"
      << "OPEN = json.loads(" << json(open_result.dump()).dump() << ")\n"
      << "LOG = " << json((folder / "requests.log").string()).dump() << "\n"
      << R"py(
for raw in sys.stdin:
    req = json.loads(raw)
    with open(LOG, "a") as log:
        log.write(req["command"] + "\n")
    if req["command"] == "archive_manifest":
        result = {"entries": ENTRIES}
    elif req["command"] == "open":
        if OPEN is None:
            sys.exit(3)
        result = OPEN
    else:
        result = {}
    sys.stdout.write(json.dumps({"version": 1, "requestId": req["requestId"], "ok": True, "result": result}) + "\n")
    sys.stdout.flush()
)py";
  // Closing flushes the script, so it is whole on disk before an engine is started from it.
  out.close();
  // The script is launched by its own path, so it needs the execute bit as well as its first line
  // naming the interpreter.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(XlsxOpenScripted, EngineAnswersThatCannotBecomeAWorkbookRegisterNothing) {
  struct Case {
    std::string name;
    json entries;
    json open_result;
    std::string message;
    // The exact commands the engine must have seen, in order; this shows how far the open got and
    // whether it cleaned up.
    std::string requests;
  };
  // A close is expected only where the engine gave a usable session id: "src-1" without sheets is
  // closed again, while an id of 7 is not a string and leaves nothing to close. The manifest case
  // stops before "open" is sent at all.
  const std::vector<Case> cases = {
      {"no sheets", json::array({{{"name", "xl/workbook.xml"}}}), {{"sessionId", "src-1"}, {"sheets", json::array()}},
       "工作簿没有工作表", "archive_manifest\nopen\nclose\n"},
      {"sheets not a list", json::array(), {{"sessionId", "src-1"}, {"sheets", "Sheet1"}}, "工作簿没有工作表",
       "archive_manifest\nopen\nclose\n"},
      {"no session id", json::array(), {{"sessionId", 7}, {"sheets", json::array({{{"id", "1"}}})}}, "表格引擎不可用",
       "archive_manifest\nopen\n"},
      {"engine dies", json::array(), nullptr, "表格引擎不可用", "archive_manifest\nopen\n"},
      // The engine's manifest is checked too, in its own order; entries
      // without a name are passed over.
      {"manifest", json::array({{{"size", 1}}, {{"name", "xl/queryTables/queryTable1.xml"}}}), nullptr,
       "该工作簿包含暂不支持的外部查询表，已拒绝打开以避免损坏", "archive_manifest\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    SheetsHost host;
    host.attach_database(test::open_store(root.path()));
    host.set_data_root(root.path());
    EngineSupervisor engine{EngineSupervisorOptions{.executable = scripted_engine(root.path(), c.entries, c.open_result)}};
    EngineSessions sessions{engine, host};
    SourceBindings bindings;
    const fs::path chosen = root.path() / "book.xlsx";
    // A sound blank package, so the file itself passes inspection and what refuses it is the
    // engine's answer.
    ASSERT_TRUE(write_file_atomically(posix_file_system(), chosen, blank_workbook_package()).ok());
    // The callback plays the file dialog: it is asked for a path because the input carries no id
    // and sets the dialog flag.
    auto refused = brisko_sheets_session_open({host, sessions, bindings}, {std::nullopt, true}, [&] {
      return std::optional<fs::path>(chosen);
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.message);
    // Stop the engine before reading its log, so that no request is still being written.
    engine.shutdown();
    EXPECT_EQ(read_bytes(root.path() / "requests.log"), c.requests);
    // A new store on the same root reads what was committed, independent of the host's own
    // connection.
    auto store = test::open_store(root.path());
    EXPECT_EQ(test::count(store, "SELECT COUNT(*) FROM workbooks"), 0);
  }
}

class XlsxOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so attach is not reached, and the test body does not run
    // either.
    if (!fs::is_directory(kPoi)) GTEST_SKIP() << "corpus absent: " << kPoi;
    attach(host_);
  }
  // Takes the host as a parameter so a test can put a second one on the same root, as a new
  // process would.
  void attach(SheetsHost& host) {
    host.attach_database(test::open_store(root_.path()));
    host.set_data_root(root_.path());
  }
  Result<SheetsSessionOpenResult, ErrorEnvelope> pick(std::optional<fs::path> chosen) {
    return brisko_sheets_session_open({host_, sessions_, bindings_}, {std::nullopt, true},
                                      [&] { return chosen; });
  }
  // No dialog callback is supplied: opening by id has to work without one.
  Result<SheetsSessionOpenResult, ErrorEnvelope> open_id(const std::string& id) {
    return brisko_sheets_session_open({host_, sessions_, bindings_}, {id, std::nullopt}, nullptr);
  }
  // A corpus file copied under a name of the test's choosing.
  fs::path copy_of(const std::string& corpus_name, const std::string& as) {
    // The corpus name may climb out of the spreadsheet folder, as "../poifs/protect.xlsx" does;
    // the copy still lands in "picked" under the new name.
    const fs::path target = root_.path() / "picked" / as;
    fs::create_directories(target.parent_path());
    fs::copy_file(kPoi / corpus_name, target, fs::copy_options::overwrite_existing);
    return target;
  }
  // Needs SetUpProbe first: the probe is an empty optional until then, and dereferencing it is
  // undefined.
  std::int64_t workbooks() {
    return test::count(*store_probe_, "SELECT COUNT(*) FROM workbooks");
  }
  void SetUpProbe() { store_probe_.emplace(test::open_store(root_.path())); }

  // The declaration order is load-bearing: the sessions are built from the engine and the host,
  // and being declared after them they are destroyed first.
  test::TempRoot root_;
  SheetsHost host_;
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
  SourceBindings bindings_;
  std::optional<WorkbookStore> store_probe_;
};

TEST_F(XlsxOpenTest, APickedFileBecomesABoundVersionOneWorkbookWhoseFormulasRead) {
  // A dot inside the name checks that only the last extension is cut: the display name below keeps
  // ".2024".
  const fs::path chosen = copy_of("49966.xlsx", "季度 预算.2024.xlsx");
  auto opened = pick(chosen);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const SheetsSessionOpenResult& state = opened.value();
  EXPECT_TRUE(state.workbook_id.starts_with("wb-xlsx-")) << state.workbook_id;
  EXPECT_EQ(state.workbook.display_name, "季度 预算.2024");
  EXPECT_EQ(state.workbook.workbook_version, 1);
  EXPECT_EQ(state.content_version, 1);
  // Two sessions are reported apart: this one is for editing, and file_session_ready is for the
  // source file that formulas are read from.
  EXPECT_TRUE(state.session_ready);
  EXPECT_TRUE(state.file_session_ready);
  EXPECT_TRUE(state.has_authoritative_version);
  EXPECT_FALSE(state.recovery_draft_available);
  ASSERT_EQ(state.sheets.size(), 3u);
  EXPECT_EQ(state.active_sheet_id, state.sheets.front().id);
  EXPECT_EQ(state.can_undo, false);

  // The stored first version is the chosen file, byte for byte.
  auto stored = host_.load_authoritative_xlsx(state.workbook_id);
  // Both layers are checked: the load may succeed and still hold no file.
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(stored.value()->bytes, read_bytes(chosen));
  // Bindings are looked up together with the engine's generation, so one made for an earlier
  // engine process is not found.
  const auto binding = bindings_.get(state.workbook_id, engine_.generation());
  ASSERT_TRUE(binding.has_value());
  // Right after a pick the source is the chosen file itself; a reopen by id binds the stored copy
  // instead.
  EXPECT_EQ(binding->source_path, chosen.string());

  auto formulas = brisko_sheets_read_formula_cells(host_, sessions_, bindings_,
                                                   {state.workbook_id, state.sheets.front().id, "A1:E1"});
  ASSERT_TRUE(formulas.ok()) << formulas.error().message;
  // Keyed by cell, so the order of the answer does not matter. A1 and B1 lie in the range but hold
  // no formula and must be absent, and formulas come without a leading equals sign.
  std::map<std::string, std::string> by_cell;
  for (const auto& cell : formulas.value().cells) by_cell[cell.cell] = cell.formula;
  EXPECT_EQ(by_cell, (std::map<std::string, std::string>{{"C1", "SUM(A1:B1)"}, {"D1", "COUNTA(A1:C1)"},
                                                         {"E1", "MAX(A1:C1)"}}));
  EXPECT_EQ(formulas.value().content_version, 1);
}

TEST_F(XlsxOpenTest, RefusalsBeforeRegistrationStoreNothing) {
  // A compound file without the streams of an encrypted package: what
  // Excel 97-2003 wrote, saved under an .xlsx name.
  const fs::path legacy = root_.path() / "legacy.xlsx";
  {
    std::string bytes = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
    // Zeros up to 4096 bytes follow the signature, so no encrypted-package streams can be found
    // and the file is told apart from a password-protected one.
    bytes.resize(4096, '\0');
    std::ofstream(legacy, std::ios::binary) << bytes;
  }
  struct Case {
    std::string name;
    std::optional<fs::path> chosen;
    StableErrorCode code;
    std::string message;
  };
  // Content decides, not the name: the files are copied under an .xlsx name, whatever they are. A
  // closed dialog is an InvalidArgument error too, distinct only by its message, and a relative
  // path reads the same as a missing file. A Word document is a valid ZIP but no workbook.
  const std::vector<Case> cases = {
      {"closed dialog", std::nullopt, StableErrorCode::InvalidArgument, "已取消打开"},
      {"relative path", fs::path("49966.xlsx"), StableErrorCode::InvalidArgument, "无法读取所选 XLSX 文件"},
      {"missing file", root_.path() / "gone.xlsx", StableErrorCode::InvalidArgument, "无法读取所选 XLSX 文件"},
      {"macros", copy_of("45431.xlsm", "macros.xlsx"), StableErrorCode::InvalidArgument,
       "该工作簿包含暂不支持的宏 / VBA 工程部件，已拒绝打开以避免损坏"},
      {"external links", copy_of("46535.xlsx", "links.xlsx"), StableErrorCode::InvalidArgument,
       "该工作簿包含暂不支持的外部链接，已拒绝打开以避免损坏"},
      {"connections", copy_of("55923.xlsx", "connections.xlsx"), StableErrorCode::InvalidArgument,
       "该工作簿包含暂不支持的外部数据连接，已拒绝打开以避免损坏"},
      {"a document", copy_of("../document/SampleDoc.docx", "doc.xlsx"), StableErrorCode::InvalidArgument,
       "所选文件不是可打开的 XLSX 工作簿"},
      {"password", copy_of("../poifs/protect.xlsx", "password.xlsx"), StableErrorCode::InvalidArgument,
       "所选 XLSX 文件受密码保护，无法打开"},
      {"an Excel 97-2003 file", legacy, StableErrorCode::InvalidArgument,
       "所选文件是 Excel 97-2003 旧版格式（.xls），无法直接打开"},
      {"fuzzed directory", copy_of("crash-274d6342e4842d61be0fb48eaadad6208ae767ae.xlsx", "fuzzed.xlsx"),
       StableErrorCode::InvalidArgument, "所选文件不是可打开的 XLSX 工作簿"},
      {"XML with a document type", copy_of("poc-xmlbomb.xlsx", "bomb.xlsx"), StableErrorCode::InvalidArgument,
       "所选文件不是可打开的 XLSX 工作簿"},
  };
  for (const auto& c : cases) {
    auto refused = pick(c.chosen);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().error_code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  // Opened after the refusals, so it sees whatever they might have written.
  SetUpProbe();
  EXPECT_EQ(workbooks(), 0);
  // Stored versions live under this folder; its absence shows that not even a leftover file or
  // directory was made.
  EXPECT_FALSE(fs::exists(root_.path() / "integrations"));
}

TEST_F(XlsxOpenTest, TheSameFileAgainReopensItsWorkbookAndAnotherFileOfTheSameNameIsNumbered) {
  const fs::path chosen = copy_of("49966.xlsx", "budget.xlsx");
  auto first = pick(chosen);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Picking the same file again must not register it twice: the id is the same, and the source
  // session is ready again.
  auto again = pick(chosen);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again.value().workbook_id, first.value().workbook_id);
  EXPECT_TRUE(again.value().file_session_ready);

  // Same name, other content: a second workbook beside the first.
  const fs::path other = root_.path() / "elsewhere" / "budget.xlsx";
  fs::create_directories(other.parent_path());
  fs::copy_file(kPoi / "49783.xlsx", other);
  auto second = pick(other);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_NE(second.value().workbook_id, first.value().workbook_id);
  // The name is already taken, so the newcomer gets a number; it is the content that makes it
  // another workbook.
  EXPECT_EQ(second.value().workbook.display_name, "budget (2)");
  SetUpProbe();
  // Three picks, two workbooks.
  EXPECT_EQ(workbooks(), 2);
}

TEST_F(XlsxOpenTest, ReopeningRebindsALostSourceSessionAndAFreshProcessOpensFromTheStoredFile) {
  auto opened = pick(copy_of("49966.xlsx", "calc.xlsx"));
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  const std::string id = opened.value().workbook_id;

  // A binding of an earlier engine process no longer counts: the reopen
  // makes a new one on the stored file.
  bindings_.remember(id, {"gone", "/elsewhere/calc.xlsx", engine_.generation() - 1});
  // The remembered binding replaced the good one and carries generation 0, the one before the
  // running engine's. Trusting it would send reads to a session named "gone".
  auto reopened = open_id(id);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message;
  EXPECT_TRUE(reopened.value().file_session_ready);
  EXPECT_TRUE(reopened.value().session_ready);
  const auto binding = bindings_.get(id, engine_.generation());
  ASSERT_TRUE(binding.has_value());
  // The new source is the stored first version, so the workbook no longer depends on the picked
  // file being there.
  EXPECT_NE(binding->source_path.find("/integrations/sheets/brisko/" + id + "/v1-"), std::string::npos)
      << binding->source_path;
  auto formulas = brisko_sheets_read_formula_cells(host_, sessions_, bindings_, {id, std::nullopt, "A1:Z1000"});
  ASSERT_TRUE(formulas.ok()) << formulas.error().message;
  // As many formulas as the test above reads from this corpus file, now through the stored copy.
  EXPECT_EQ(formulas.value().cells.size(), 3u);

  // A new process (host, engine and bindings of its own) opens the
  // registered workbook from its stored file.
  SheetsHost fresh_host;
  // Old and new hosts share the root and nothing else, so what the new one knows has to come from
  // the database and the stored file.
  attach(fresh_host);
  EngineSupervisor fresh_engine{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions fresh_sessions{fresh_engine, fresh_host};
  SourceBindings fresh_bindings;
  auto first = brisko_sheets_session_open({fresh_host, fresh_sessions, fresh_bindings}, {id, std::nullopt}, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(first.value().file_session_ready);
  EXPECT_EQ(first.value().content_version, 1);
  EXPECT_EQ(first.value().workbook.display_name, "calc");
  EXPECT_TRUE(fresh_bindings.get(id, fresh_engine.generation()).has_value());

  auto unknown = brisko_sheets_session_open({fresh_host, fresh_sessions, fresh_bindings}, {"wb-none", std::nullopt},
                                            nullptr);
  ASSERT_FALSE(unknown.ok());
  // An id that was never registered is reported as a session that is not ready, not as a bad
  // argument.
  EXPECT_EQ(unknown.error().error_code, StableErrorCode::WorkbookSessionNotReady);
  EXPECT_EQ(unknown.error().message, "工作簿会话尚未就绪");
}

TEST_F(XlsxOpenTest, DispatchRefusesMissingIdsAndPrefersTheDialog) {
  // A false flag counts like an absent one. A blank id gets a shorter message than a missing one,
  // and with the flag set the id is ignored: "wb-anything" ends as a cancelled dialog, since the
  // callback returns no path.
  const std::pair<BriskoSheetsSessionOpenInput, std::string> cases[] = {
      {{std::nullopt, std::nullopt}, "缺少 workbookId（或设置 openXlsxDialog）"},
      {{std::nullopt, false}, "缺少 workbookId（或设置 openXlsxDialog）"},
      {{" \t", std::nullopt}, "缺少 workbookId"},
      {{"wb-anything", true}, "已取消打开"},
  };
  for (const auto& [input, message] : cases) {
    auto refused = brisko_sheets_session_open({host_, sessions_, bindings_}, input, [] { return std::nullopt; });
    ASSERT_FALSE(refused.ok()) << message;
    EXPECT_EQ(refused.error().message, message);
  }
  EXPECT_EQ(engine_.generation(), 0u);  // no engine was needed
}

// Every workbook of the corpus opens or is refused for a reason that names
// the file; the engine never dies on one. Three opens run at once, as
// commands do.
TEST_F(XlsxOpenTest, EveryCorpusWorkbookOpensOrIsRefusedWithAReason) {
  std::vector<fs::path> files;
  // Walks the folder above kPoi, so .xlsx files kept with the other formats are tried as well.
  for (const auto& entry : fs::recursive_directory_iterator(kPoi.parent_path()))
    if (entry.is_regular_file() && entry.path().extension() == ".xlsx") files.push_back(entry.path());
  // A partly fetched corpus must fail here, not pass on a handful of files.
  ASSERT_GT(files.size(), 300u);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::size_t opened = 0;
  std::map<std::string, int> refusals;
  std::vector<std::string> wrong;
  const auto work = [&] {
    // Each fetch hands out an index once, so no two workers open the same entry; a worker stops at
    // the first index past the end.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      auto outcome = pick(files[i]);
      // Taken after the open so that opens overlap, then held to the end of the turn. It guards
      // the tallies, and it also makes the session closes below run one at a time.
      std::lock_guard lock(mutex);
      if (!outcome.ok()) {
        const ErrorEnvelope& error = outcome.error();
        // Only these two codes blame the file. An engine that failed or died reports something
        // else and lands in the list of wrong answers.
        if ((error.error_code != StableErrorCode::InvalidArgument &&
             error.error_code != StableErrorCode::PayloadTooLarge) || error.message.empty())
          wrong.push_back(files[i].filename().string() + ": " + error.message);
        ++refusals[error.message];
        continue;
      }
      ++opened;
      // Free the engine's sessions: it holds a bounded number.
      const std::string& id = outcome.value().workbook_id;
      // Taking the editing session out of the registry leaves this code responsible for closing
      // it. The source session is separate and is closed by a direct request.
      if (auto editing = sessions_.registry().take(id)) sessions_.engine_close_session(editing->session_id);
      if (auto source = bindings_.get(id, engine_.generation()))
        (void)engine_.request(SidecarMethod::Close, {{"sessionId", source->session_id}});
    }
  };
  const auto started = std::chrono::steady_clock::now();
  {
    // A jthread joins when destroyed, so the end of this block waits for the workers; the counters
    // can then be read without the lock.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 3; ++i) workers.emplace_back(work);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::ostringstream tally;
  for (const auto& [message, count] : refusals) tally << "  " << count << " x " << message << "\n";
  std::cout << opened << " of " << files.size() << " opened in " << seconds << " s; refused:\n" << tally.str();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
  // The generation was 0 before any engine was needed, so 1 means a single process served the
  // whole run.
  EXPECT_EQ(engine_.generation(), 1u) << "the engine was restarted";
  // Without a floor, refusing every file with a polite reason would pass.
  EXPECT_GT(opened, 250u);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
