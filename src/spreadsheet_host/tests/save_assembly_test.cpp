/*
 * Checks how a saved workbook is put together: changed entries are staged as files in a temporary
 * folder, the engine process is asked to build a new archive from the source, and the result is
 * read back as bytes. One test uses the real engine and compares archive contents; others use a
 * scripted engine that logs its requests or fails on purpose. Each of these tests redirects the
 * temporary folder, so that leftovers can be seen. The last two cover the counter behind staging
 * names and file ids, and the errors the save path reports.
 */
#include "spreadsheet_host/save_assembly.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_supervisor.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Points the temporary folder at a folder of the test's own, so staging
// folders left behind would show.
class ScopedTempFolder {
 public:
  // The variable belongs to the whole process, so the old value is copied before it is
  // overwritten. The object must stay alive across the assembly call, and the folder itself need
  // not exist.
  explicit ScopedTempFolder(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // No value means the variable was not set before. The destructor then removes it again, which
  // differs from setting it to an empty text.
  std::optional<std::string> old_;
};

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Maps entry names to contents, so two archives compare equal whatever their entry order or
// compression. An entry that cannot be read within 16 MiB (1 shifted left by 24) gets a
// placeholder, which makes a comparison fail visibly where a skipped entry could go unnoticed.
std::map<std::string, std::string> package_entries(std::string_view package) {
  std::map<std::string, std::string> out;
  auto reader = ZipReader::open(package);
  EXPECT_TRUE(reader.ok());
  if (!reader) return out;
  for (std::size_t i = 0; i < reader->entries().size(); ++i) {
    auto bytes = reader->read_entry(i, 1u << 24);
    out[reader->entries()[i].name] = bytes ? std::move(bytes).value() : std::string("<unreadable>");
  }
  return out;
}

EngineSupervisorOptions engine_at(fs::path executable) {
  EngineSupervisorOptions options;
  options.executable = std::move(executable);
  return options;
}

// An engine that answers save_archive the way `mode` says and logs, per
// request, the line and the staging folder's files with their contents.
fs::path write_archive_stand_in(const fs::path& folder, std::string_view mode) {
  const fs::path script = folder / "archive-stand-in.py";
  std::ofstream out(script);
  // The mode and log path are dumped as JSON strings, which supplies the quotes and escapes the
  // script needs. The script logs before it acts on the mode, so failing modes leave a record too
  // and the target is not yet among the listed files. A mode it does not know, such as
  // "answer-without-file", reports success and builds nothing.
  out << "#!/usr/bin/python3\n"
      << "import json, os, sys\n"
      << "MODE = " << json(std::string(mode)).dump() << "\n"
      << "LOG = " << json((folder / "archive-requests.log").string()).dump() << "\n"
      << R"py(
for raw in sys.stdin:
    req = json.loads(raw)
    target = req.get("targetPath", "")
    staged = os.path.dirname(target)
    files = {name: open(os.path.join(staged, name), encoding="utf-8").read() for name in sorted(os.listdir(staged))}
    with open(LOG, "a", encoding="utf-8") as log:
        log.write(json.dumps({"request": req, "files": files}, ensure_ascii=False) + "\n")
    line = {"version": 1, "requestId": req["requestId"], "ok": True, "result": {}}
    if MODE == "refuse":
        line = {"version": 1, "requestId": req["requestId"], "ok": False,
                "error": {"code": "entry_missing", "message": "no"}}
    elif MODE == "exit":
        sys.exit(3)
    elif MODE == "write":
        with open(target, "w") as built:
            built.write("assembled bytes")
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()
)py";
  // Closed before the script is run: buffered text would otherwise be missing, and Linux refuses
  // to execute a file that is still open for writing.
  out.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Returns the newest request, or a null value when nothing was logged.
json last_logged(const fs::path& folder) {
  std::ifstream in(folder / "archive-requests.log");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last.empty() ? json() : json::parse(last);
}

TEST(SaveAssembly, TheEngineRebuildsTheSourceWithTheChangedEntries) {
  test::TempRoot root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ScopedTempFolder scoped(tmp);
  const fs::path source = root.path() / "source.xlsx";
  std::ofstream(source, std::ios::binary) << blank_workbook_package();
  const auto original = package_entries(blank_workbook_package());
  ASSERT_TRUE(original.contains("xl/worksheets/sheet1.xml"));
  ASSERT_TRUE(original.contains("xl/styles.xml"));

  EngineSupervisor engine(engine_at(OMBRIX_SIDECAR_PATH));
  std::string sheet = original.at("xl/worksheets/sheet1.xml");
  const std::string marker = "<!-- edited -->";
  // Placed just before the root element, after the XML declaration, where a comment is still
  // well-formed XML.
  sheet.insert(sheet.find("<worksheet"), marker);
  EntryChangeSet changes;
  changes.replaced = {{"xl/worksheets/sheet1.xml", sheet}};
  changes.added = {{"customXml/item1.xml", "<root/>"}};
  // The second name is not in the source: removing an absent entry must not fail the save.
  changes.removals = {"xl/styles.xml", "no/such/entry.xml"};
  auto assembled = assemble_saved_package(engine, source.string(), changes);
  ASSERT_TRUE(assembled.ok());
  const auto entries = package_entries(*assembled);
  EXPECT_EQ(entries.at("xl/worksheets/sheet1.xml"), sheet);
  EXPECT_EQ(entries.at("customXml/item1.xml"), "<root/>");
  EXPECT_FALSE(entries.contains("xl/styles.xml"));
  // An entry that no change names comes through with its content intact.
  EXPECT_EQ(entries.at("xl/workbook.xml"), original.at("xl/workbook.xml"));

  // Nothing changed still asks for a rebuild of the whole source.
  auto rebuilt = assemble_saved_package(engine, source.string(), EntryChangeSet{});
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(package_entries(*rebuilt), original);
  EXPECT_TRUE(folder_names(tmp).empty());
}

TEST(SaveAssembly, EntriesAreStagedAsFilesInOrderAndRemovalsPassAsReceived) {
  test::TempRoot root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ScopedTempFolder scoped(tmp);
  EngineSupervisor engine(engine_at(write_archive_stand_in(root.path(), "write")));
  EntryChangeSet changes;
  // Deliberately not in name order: sheet2 must become repl-0 and sheet1 repl-1, which shows that
  // files are numbered by position in the change set.
  changes.replaced = {{"xl/worksheets/sheet2.xml", "second"}, {"xl/worksheets/sheet1.xml", "first"}};
  changes.added = {{"xl/media/image1.png", "added"}};
  // One name is repeated and one is absent; the list must reach the engine without sorting or
  // removal of duplicates.
  changes.removals = {"xl/calcChain.xml", "absent.xml", "xl/calcChain.xml"};

  // The scripted engine never opens the source, so a path that need not exist is enough to check
  // that it is passed on unchanged.
  auto assembled = assemble_saved_package(engine, "/data/wb/source.xlsx", changes);
  ASSERT_TRUE(assembled.ok());
  EXPECT_EQ(*assembled, "assembled bytes");
  // The staging folder is already gone when the call returns, so the log is the only evidence of
  // what it held.
  const json logged = last_logged(root.path());
  const json& request = logged["request"];
  const fs::path staged = fs::path(request["targetPath"].get<std::string>()).parent_path();
  EXPECT_EQ(staged.parent_path(), tmp);
  EXPECT_TRUE(std::regex_match(staged.filename().string(), std::regex("brisko-save-[0-9a-f]+")))
      << staged.filename();
  EXPECT_EQ(request["sourcePath"], "/data/wb/source.xlsx");
  EXPECT_EQ(request["targetPath"], (staged / "assembled.xlsx").string());
  EXPECT_EQ(request["replacements"],
            json::parse(R"([{"name":"xl/worksheets/sheet2.xml","contentPath":")" + (staged / "repl-0.bin").string() +
                        R"("},{"name":"xl/worksheets/sheet1.xml","contentPath":")" +
                        (staged / "repl-1.bin").string() + R"("}])"));
  EXPECT_EQ(request["additions"], json::parse(R"([{"name":"xl/media/image1.png","contentPath":")" +
                                              (staged / "add-0.bin").string() + R"("}])"));
  EXPECT_EQ(request["removals"], json::parse(R"(["xl/calcChain.xml","absent.xml","xl/calcChain.xml"])"));
  // The target is not listed: at the time of the request the folder holds only the staged
  // contents, and the engine creates the archive itself.
  EXPECT_EQ(logged["files"], json::parse(R"({"add-0.bin":"added","repl-0.bin":"second","repl-1.bin":"first"})"));
  EXPECT_TRUE(folder_names(tmp).empty());
}

TEST(SaveAssembly, EveryFailureIsAWriteFailureAndLeavesNoStagingFolder) {
  // In turn, the engine answers with an error, exits without an answer, and claims success without
  // having written the target. The last shows that an ok answer alone is not enough.
  for (const std::string mode : {"refuse", "exit", "answer-without-file"}) {
    SCOPED_TRACE(mode);
    test::TempRoot root;
    const fs::path tmp = root.path() / "tmp";
    fs::create_directory(tmp);
    const ScopedTempFolder scoped(tmp);
    EngineSupervisor engine(engine_at(write_archive_stand_in(root.path(), mode)));
    // One replacement is passed so that there is a staged file to clean up after the failure.
    auto assembled =
        assemble_saved_package(engine, "/data/source.xlsx", EntryChangeSet{{{"xl/workbook.xml", "<x/>"}}, {}, {}});
    ASSERT_FALSE(assembled.ok());
    EXPECT_EQ(assembled.error(), SaveFailureKind::Io);
    EXPECT_TRUE(folder_names(tmp).empty());
  }

  // No temporary folder to stage in: refused before the engine is asked.
  test::TempRoot root;
  const ScopedTempFolder scoped(root.path() / "missing");
  EngineSupervisor engine(engine_at(write_archive_stand_in(root.path(), "write")));
  auto assembled = assemble_saved_package(engine, "/data/source.xlsx", EntryChangeSet{});
  ASSERT_FALSE(assembled.ok());
  EXPECT_EQ(assembled.error(), SaveFailureKind::Io);
  // The script logs each request it receives, so a missing log proves that none was sent.
  EXPECT_FALSE(fs::exists(root.path() / "archive-requests.log"));
}

TEST(SaveAssembly, StagingNamesAndStoredFileIdsDrawFromOneCounter) {
  // Both numbers are written in lowercase hex without padding and joined directly: 18f3a and b
  // give 18f3ab, and two zeros give 00.
  EXPECT_EQ(save_staging_folder_name(0x18f3a, 0xb), "brisko-save-18f3ab");
  EXPECT_EQ(save_staging_folder_name(0, 0), "brisko-save-00");
  // Both draws of one nanosecond still differ through the counter.
  EXPECT_NE(save_staging_folder_name(7, next_workbook_file_name_number()),
            save_staging_folder_name(7, next_workbook_file_name_number()));

  // If this draw gives n, the file id must end in n + 1 and the next draw must give n + 2. That
  // holds only while nothing else in the process draws in between.
  const std::uint64_t drawn = next_workbook_file_name_number();
  const std::string file_id = next_xlsx_file_id();
  EXPECT_TRUE(file_id.ends_with(std::to_string(drawn + 1))) << file_id;
  EXPECT_EQ(next_workbook_file_name_number(), drawn + 2);
}

TEST(SaveAssembly, RefusalsOfTheSavePath) {
  const ErrorEnvelope unavailable = ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, "表格引擎不可用",
                                                        "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve");
  // The engine's own text is dropped in favour of one fixed message, and a success yields no error
  // whatever its value.
  EXPECT_EQ(engine_unavailable_error(Result<int, std::string>(make_err(std::string("engine said no")))), unavailable);
  EXPECT_EQ(engine_unavailable_error(Result<int, std::string>(3)), std::nullopt);
  EXPECT_EQ(engine_unavailable_from_error(IoError{"create_directories", "/tmp/x", EACCES}), unavailable);
  EXPECT_EQ(engine_unavailable_from_error(std::nullopt), std::nullopt);

  // A successful read hands the bytes on unchanged. A failed one becomes a fixed message, so
  // neither the path nor the system error code appears in it.
  EXPECT_EQ(save_as_draft_read_error(Result<std::string, IoError>(std::string("PK draft"))).value(), "PK draft");
  auto unreadable = save_as_draft_read_error(make_err(IoError{"read_file", "/d/recovery.xlsx", EIO}));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "另存失败：无法读取草稿文件",
                                                    "请重试；当前完整版本未被修改"));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
