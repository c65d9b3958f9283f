/*
 * Drives the save protocol end to end over a data root, the sidecar engine and the stored
 * versions. Application bundles host, engine, sessions and SaveService; FrontEnd plays the client,
 * whose requests share one operation id. A Commit turns the uploads, or the session's export when
 * there are none, into the next version, and the tests then check stored bytes, version number,
 * sessions and drafts. Wrapping file systems inject failures or crashes, and a second Application
 * on the same root shows what a restart finds.
 */
#include "spreadsheet_host/save_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <memory>

#include "core/event_log.h"
#include "core/sha256.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/workbook_store.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kWorkbook = "wb-save";
constexpr std::string_view kSheetPart = "xl/worksheets/sheet1.xml";
// The number 42 stands here once, as the value of B1, so a test can swap it for another number and
// know which cell changed.
constexpr std::string_view kSheetWithCells =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:B2"/><sheetData>)"
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称</t></is></c><c r="B1"><v>42</v></c></row>)"
    R"(<row r="2"><c r="B2"><v>84</v></c></row>)"
    R"(</sheetData></worksheet>)";

// Copies the blank package entry by entry and puts the given text in place of the sheet part. The
// loop only swaps, so the blank package must already hold a part of that name.
std::string workbook_with_sheet(std::string_view sheet) {
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& name = reader.entries()[i].name;
    const std::string data = name == kSheetPart ? std::string(sheet) : reader.read_entry(i, 1 << 20).value();
    EXPECT_TRUE(writer.add_entry(name, data).ok());
  }
  return writer.finish().value();
}

std::string workbook_with_cells() { return workbook_with_sheet(kSheetWithCells); }

// Gives empty text when no entry has that name, so a comparison with the expected sheet text then
// fails instead of stopping the program.
std::string entry_of(const std::string& package, std::string_view name) {
  auto reader = ZipReader::open(package).value();
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    if (reader.entries()[i].name == name) return reader.read_entry(i, 1 << 24).value();
  }
  return {};
}

// Changes the first match only. A missing match is recorded as a test failure and the text comes
// back unchanged, so a fixture that drifts from the search text does not pass unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Everything a save touches, over one data root: a fresh set is a restarted
// application.
struct Application {
  // The database and the data root are attached once the members are built, before any workbook
  // call. With the default argument the application works straight on the disk; tests that need
  // faults hand in a wrapper, declared earlier so that it outlives the Application.
  explicit Application(const fs::path& root, FileSystem& files = posix_file_system())
      : host(files), engine(options()), sessions(engine, host), service(host, sessions, files) {
    host.attach_database(test::open_store(root));
    host.set_data_root(root);
  }
  static EngineSupervisorOptions options() {
    EngineSupervisorOptions out;
    out.executable = OMBRIX_SIDECAR_PATH;
    return out;
  }
  // Answers in place of the user: each file dialog takes the next entry of save_answers, and an
  // empty queue counts as cancelling. Questions are noted in asked, the file dialog as
  // title|suggested name and the confirmation as its title alone. The lambdas hold a pointer to
  // this object, so it must stay where it is while they are in use.
  SaveDialogs dialogs() {
    return {[this](std::string_view title, std::string_view file_name) -> std::optional<fs::path> {
              asked.push_back(std::string(title) + "|" + std::string(file_name));
              if (save_answers.empty()) return std::nullopt;
              auto answer = save_answers.front();
              save_answers.pop_front();
              return answer;
            },
            [this](std::string_view title, std::string_view) {
              asked.push_back(std::string(title));
              return confirm_answer;
            }};
  }
  // A failed ASSERT leaves this function only, so the calling test still runs on.
  void open_session() { ASSERT_TRUE(ensure_session_for_command(host, sessions, kWorkbook).ok()); }
  // On failure this notes a test failure and gives empty bytes, since a function that returns a
  // value cannot leave through the ASSERT macros.
  std::string authoritative() {
    auto loaded = host.load_authoritative_xlsx(kWorkbook);
    EXPECT_TRUE(loaded.ok() && loaded.value());
    return loaded.ok() && loaded.value() ? loaded.value()->bytes : std::string();
  }
  // 0 stands for no readable version. A newly created workbook is at 1, so the two cannot be
  // confused.
  std::int64_t version() { return host.stored_workbook_version(kWorkbook).value_or(0); }

  std::deque<std::optional<fs::path>> save_answers;
  bool confirm_answer = false;
  std::vector<std::string> asked;
  // Order matters from here: sessions takes engine and host, and service takes host and sessions,
  // so each is declared after what it is built on. Destruction runs the other way round.
  SheetsHost host;
  EngineSupervisor engine;
  EngineSessions sessions;
  SaveService service;
};

// The front end's side of the protocol: one operation id per save.
struct FrontEnd {
  // Comes first because the initialiser of dialogs reads it. The tests fill in app, and sometimes
  // operation_id, in braces and leave the other members to their defaults.
  Application& app;
  std::string operation_id = "op-1";
  SaveMode mode = SaveMode::Save;
  SaveDialogs dialogs = app.dialogs();

  BriskoSheetsSaveInput input(BriskoSheetsSavePhase phase) const {
    BriskoSheetsSaveInput in;
    in.workbook_id = std::string(kWorkbook);
    in.operation_id = operation_id;
    // Read anew for each request, so the client is up to date by default. A test that wants a
    // stale client changes the field afterwards.
    in.expected_workbook_version = app.version();
    in.phase = phase;
    return in;
  }
  Result<SheetsSaveResult, ErrorEnvelope> run(const BriskoSheetsSaveInput& in) {
    return app.service.run_save_request(in, mode, dialogs);
  }
  Result<SheetsSaveResult, ErrorEnvelope> step(BriskoSheetsSavePhase phase) { return run(input(phase)); }
  // Fetches one part through the protocol, as a client does before patching it. Several tests call
  // it without a Begin, so a read has to work as the first request of an operation.
  std::string read(std::string_view name) {
    auto in = input(BriskoSheetsSavePhase::ReadEntry);
    in.read_entry = BriskoSheetsEntryRef{std::string(name), 5};
    auto out = run(in);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
    return out.ok() && out->chunk ? out->chunk->content : std::string();
  }
  // Uploads `bytes` as `chunks` pieces, in the order given by `order`.
  void upload(std::string_view name, const std::string& bytes, std::vector<int> order, int chunks) {
    // Rounds up so that the pieces cover all bytes: 10 bytes in 3 chunks give pieces of 4, 4 and
    // 2.
    const std::size_t piece = (bytes.size() + chunks - 1) / chunks;
    // An index left out of order is a chunk that never arrives, while chunks still announces the
    // full count. The incomplete uploads are made this way.
    for (const int index : order) {
      auto in = input(BriskoSheetsSavePhase::WriteEntry);
      // The cap keeps substr in range when there are more chunks than needed. For 6 bytes in 5
      // chunks a piece is 2 long and index 4 would start at 8, so it starts at 6 and sends an
      // empty chunk.
      const std::string content = bytes.substr(std::min(bytes.size(), index * piece), piece);
      in.write_entry = BriskoSheetsEntryChunk{std::string(name), index, chunks, content, sha256_hex(content)};
      ASSERT_TRUE(run(in).ok());
    }
  }
  // The default request carries one edit, because a commit with empty edits and no uploads is
  // refused as having nothing to save.
  Result<SheetsSaveResult, ErrorEnvelope> commit(json save_request = {{"edits", json::array({{{"cell", "B1"}}})}},
                                                 std::vector<std::string> removals = {}) {
    auto in = input(BriskoSheetsSavePhase::Commit);
    in.commit = BriskoSheetsSaveCommit{std::move(save_request), std::move(removals), {}};
    return run(in);
  }
  // Sends the same payload as a default commit, but in the Recovery phase, which stores a draft
  // and leaves the version number alone.
  Result<SheetsSaveResult, ErrorEnvelope> write_draft() {
    auto in = input(BriskoSheetsSavePhase::Recovery);
    in.commit = BriskoSheetsSaveCommit{json{{"edits", json::array({{{"cell", "B1"}}})}}, {}, {}};
    return run(in);
  }
};

// Gives each test a fresh root with one workbook at version 1 and an open session on it. root_ is
// declared before app_, so the application is torn down before the folder it works in.
class SavePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<Application>(root_.path());
    ASSERT_TRUE(app_->host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_cells(), "create").ok());
    app_->open_session();
  }
  FrontEnd front_end(std::string operation = "op-1") { return FrontEnd{*app_, std::move(operation)}; }
  // Reads the sheet under the given operation and raises B1 from 42 to 4242. It needs a stored
  // version in which B1 is still 42.
  std::string patched_sheet(FrontEnd& fe) {
    return replaced(fe.read(kSheetPart), "<v>42</v>", "<v>4242</v>");
  }

  test::TempRoot root_;
  std::unique_ptr<Application> app_;
};

// The chunks are sent as 2, 0, 1, which shows that a part is put together by index and not by
// order of arrival.
TEST_F(SavePipelineTest, PatchedSheetUploadedInChunksBecomesTheNextVersion) {
  FrontEnd fe = front_end();
  auto begun = fe.step(BriskoSheetsSavePhase::Begin);
  ASSERT_TRUE(begun.ok()) << begun.error().message;
  const auto& names = begun->manifest->entry_names;
  EXPECT_NE(std::find(names.begin(), names.end(), kSheetPart), names.end());
  EXPECT_EQ(begun->manifest->entry_byte_lengths.size(), names.size());
  // The digest ties the manifest to the exact stored bytes that the client is about to patch.
  EXPECT_EQ(begun->manifest->source_sha256, sha256_hex(app_->authoritative()));

  const std::string patched = patched_sheet(fe);
  fe.upload(kSheetPart, patched, {2, 0, 1}, 3);
  auto saved = fe.commit();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->saved, true);
  EXPECT_EQ(saved->workbook_version, 2);
  EXPECT_EQ(saved->content_version, 2);
  EXPECT_EQ(app_->version(), 2);
  // Byte for byte the uploaded text: an uploaded sheet whose edits carry no formula is stored as
  // it was sent.
  EXPECT_EQ(entry_of(app_->authoritative(), kSheetPart), patched);
  // The cached state is forgotten: the next access opens the new version.
  EXPECT_FALSE(app_->host.has_cached_version(kWorkbook));
  EXPECT_FALSE(app_->sessions.registry().get(kWorkbook, app_->engine.generation()));
  // Without a session nothing can be proven, so nothing more is stored.
  auto unprovable = prove_session_export(app_->sessions, app_->authoritative(), kWorkbook, "save", nullptr);
  ASSERT_FALSE(unprovable.ok());
  EXPECT_EQ(unprovable.error().message, "保存失败：无法证明导出样式完整（会话读面缺少：engineSession）");
}

// Each case prepares its uploads, commits and expects a refusal. No case may change the stored
// version, so the next one starts from the same workbook.
TEST_F(SavePipelineTest, CommitRefusalsLeaveTheStoredVersion) {
  struct Case {
    std::string label;
    std::function<void(FrontEnd&, const std::string&)> prepare;
    json save_request;
    std::int64_t version_shift;  // added to the client's expected version
    std::string message;
  };
  // Not empty, so the refusal under test cannot be the one for a request with nothing to save.
  const json edits = {{"edits", json::array({1})}};
  const std::vector<Case> cases = {
      {"a chunk never arrived", [](FrontEnd& fe, const std::string& sheet) { fe.upload(kSheetPart, sheet, {0, 2}, 3); },
       edits, 0, "条目 xl/worksheets/sheet1.xml 的分块不完整，未保存"},
      {"a chunk does not match its digest",
       [](FrontEnd& fe, const std::string& sheet) {
         fe.upload(kSheetPart, sheet, {0}, 2);
         auto in = fe.input(BriskoSheetsSavePhase::WriteEntry);
         in.write_entry = BriskoSheetsEntryChunk{std::string(kSheetPart), 1, 2, "tampered", std::string(64, 'a')};
         // Accepted on arrival although the digest is wrong. Chunks are checked at the commit,
         // whose refusal then names chunk 1.
         ASSERT_TRUE(fe.run(in).ok());
       },
       edits, 0, "条目 xl/worksheets/sheet1.xml 的分块 1 校验不一致，未保存"},
      {"the client saw an older version",
       [](FrontEnd& fe, const std::string& sheet) { fe.upload(kSheetPart, sheet, {0}, 1); }, edits, -1,
       "工作簿已有更新的版本，本次保存未写入"},
      {"macro part uploaded",
       [](FrontEnd& fe, const std::string&) { fe.upload("xl/vbaProject.bin", "macro", {0}, 1); }, edits, 0,
       "保存失败：宏 / VBA 工程部件"},
      {"nothing to save", [](FrontEnd&, const std::string&) {}, json{{"mode", "save"}, {"edits", json::array()}}, 0,
       "saveRequest 不含任何可翻译操作字段"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An operation id for each case keeps its uploads apart from those of the others.
    FrontEnd fe = front_end("op-" + c.label);
    c.prepare(fe, patched_sheet(fe));
    auto in = fe.input(BriskoSheetsSavePhase::Commit);
    // With a shift of -1 the client expects version 0 while 1 is stored, which counts as having
    // seen an older one.
    in.expected_workbook_version += c.version_shift;
    in.commit = BriskoSheetsSaveCommit{c.save_request, {}, {}};
    auto refused = fe.run(in);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(refused.error().data_affected);
    EXPECT_EQ(app_->version(), 1);
    EXPECT_EQ(entry_of(app_->authoritative(), kSheetPart), kSheetWithCells);
  }
}

// The refused commit has to keep chunks 0 and 2: only chunk 1 is sent again, and the second commit
// under the same operation id then finds all three.
TEST_F(SavePipelineTest, MissingChunkCanBeResentAndTheSaveCompleted) {
  FrontEnd fe = front_end();
  const std::string patched = patched_sheet(fe);
  fe.upload(kSheetPart, patched, {0, 2}, 3);
  ASSERT_FALSE(fe.commit().ok());
  fe.upload(kSheetPart, patched, {1}, 3);
  auto saved = fe.commit();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(entry_of(app_->authoritative(), kSheetPart), patched);
}

// The engine writes its own XML for an export, so this looks for B1's value instead of comparing
// the whole part.
TEST_F(SavePipelineTest, CommitWithoutUploadsStoresTheSessionExport) {
  FrontEnd fe = front_end();
  auto saved = fe.commit();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->workbook_version, 2);
  // The engine wrote the package: its cells are the session's.
  EXPECT_NE(entry_of(app_->authoritative(), kSheetPart).find("<v>42</v>"), std::string::npos);
}

// Commits twice, first with the file dialog cancelled and then with a target chosen, to show that
// only the second adds a version.
TEST_F(SavePipelineTest, SaveAsWritesTheChosenFileOrNothingWhenCancelled) {
  FrontEnd fe = front_end();
  fe.mode = SaveMode::SaveAs;
  const fs::path target = root_.path() / "导出.xlsx";
  {
    // The target already exists, so the save has to replace its content.
    std::ofstream(target) << "older content";
  }
  const std::string patched = patched_sheet(fe);
  fe.upload(kSheetPart, patched, {0}, 1);
  auto cancelled = fe.commit({{"mode", "save-as"}});
  // Cancelling is no error here: the result is ok with saved set to false, which to_save_as_result
  // turns into canceled. The first save of a workbook without a file reports the same answer as an
  // error, as FirstSaveTest shows.
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->saved, false);
  EXPECT_EQ(to_save_as_result(*cancelled).canceled, true);
  EXPECT_EQ(app_->version(), 1);
  EXPECT_EQ(app_->asked.back(), "另存为 XLSX|预算.xlsx");

  app_->save_answers.push_back(target);
  fe.upload(kSheetPart, patched, {0}, 1);
  auto saved = fe.commit({{"mode", "save-as"}});
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->workbook_version, 2);
  EXPECT_FALSE(to_save_as_result(*saved).canceled);
  std::ifstream in(target, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, app_->authoritative());
  // Looks for temporaries left by the write in the target's own folder, not in the folders below
  // it.
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(SavePipelineTest, SourceSessionsTheSaveForgetsAreClosedInTheEngine) {
  // A source session as an opened file has, bound to the workbook.
  const auto bind = [&](const std::string& path) {
    // Goes straight to the engine, past the service, so the binding has to be recorded by hand. It
    // includes the engine generation the session belongs to, because lookups are made by
    // generation.
    auto opened = app_->engine.request(SidecarMethod::Open, json{{"path", path}, {"locale", "zh"}});
    EXPECT_TRUE(opened.ok());
    const std::string id = opened.ok() ? opened.value().result["sessionId"].get<std::string>() : "";
    app_->service.bindings().remember(kWorkbook, SourceBinding{id, path, opened.ok() ? opened.value().generation : 0});
    return id;
  };
  // The engine holds a bounded number of sessions, so one nobody refers to
  // any more must not stay open.
  const auto still_open = [&](const std::string& id) {
    // A probe in which only session_not_found means closed. Any other error still proves that the
    // engine knows the session, so it does not matter whether the sheet id fits.
    auto listed = app_->engine.request(SidecarMethod::ReadFormulaCells, json{{"sessionId", id}, {"sheetId", "1"}});
    return listed.ok() || listed.error().code != "session_not_found";
  };
  const std::string stored_path = app_->host.load_authoritative_xlsx(kWorkbook).value()->path.string();

  // A binding on a file that is no longer the stored one is dropped by the
  // next step of a save.
  const fs::path elsewhere = root_.path() / "elsewhere.xlsx";
  // The copy has the same bytes under another path, so the binding is stale because of its path
  // and not because of its content.
  fs::copy_file(stored_path, elsewhere);
  const std::string stale = bind(elsewhere.string());
  ASSERT_TRUE(still_open(stale));
  FrontEnd fe = front_end();
  ASSERT_TRUE(fe.step(BriskoSheetsSavePhase::Begin).ok());
  // Both sides have to let go: the service's record of the session, and the session inside the
  // engine.
  EXPECT_FALSE(app_->service.bindings().get(kWorkbook, app_->engine.generation()));
  EXPECT_FALSE(still_open(stale));

  // A commit forgets the binding it was built on.
  const std::string bound = bind(stored_path);
  fe.upload(kSheetPart, patched_sheet(fe), {0}, 1);
  ASSERT_TRUE(fe.commit().ok());
  EXPECT_FALSE(app_->service.bindings().get(kWorkbook, app_->engine.generation()));
  EXPECT_FALSE(still_open(bound));
}

// Each case sets one fault just before the commit, expects the message for that errno and then
// reopens the root to see what is on disk. The cases build their own Application, because the
// fixture's one has no fault-injecting file system under it.
TEST_F(SavePipelineTest, StorageFailuresAreReportedByClassAndKeepTheVersion) {
  struct Case {
    std::string label;
    FsOperation op;
    int errno_value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"disk full", FsOperation::write, ENOSPC, "保存失败：磁盘空间不足"},
      {"rename refused", FsOperation::rename, EIO, "保存失败：写入过程中失败"},
      {"read-only", FsOperation::create_exclusive, EROFS, "保存失败：目标只读或权限不足"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempRoot root;
    FaultInjectingFileSystem faulty(posix_file_system());
    Application app(root.path(), faulty);
    ASSERT_TRUE(app.host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_cells(), "create").ok());
    app.open_session();
    FrontEnd fe{app};
    const std::string patched = replaced(fe.read(kSheetPart), "<v>42</v>", "<v>7</v>");
    fe.upload(kSheetPart, patched, {0}, 1);
    // Counts on from the calls made so far, so creating the workbook and uploading run
    // undisturbed. After 3 writes, for example, the fault is set on the fourth.
    faulty.fail_call(c.op, faulty.calls(c.op) + 1, c.errno_value, true);
    auto refused = fe.commit();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::SnapshotSaveFailed);
    // A new Application on the plain file system knows only what the root holds, and nothing that
    // the failed one still had in memory.
    Application restarted(root.path());
    EXPECT_EQ(restarted.version(), 1);
    EXPECT_EQ(entry_of(restarted.authoritative(), kSheetPart), kSheetWithCells);
  }
}

// Takes one workbook through versions 1 to 3: the draft on version 1 is restored as 2, a commit
// makes 3, and a draft based on 2 is then refused and discarded.
TEST_F(SavePipelineTest, RecoveryDraftIsWrittenRestoredAndDiscarded) {
  FrontEnd fe = front_end();
  ASSERT_TRUE(fe.write_draft().ok());
  const auto draft = read_recovery_draft(posix_file_system(), root_.path(), kWorkbook);
  ASSERT_TRUE(std::holds_alternative<DraftVerified>(draft));
  EXPECT_EQ(std::get<DraftVerified>(draft).meta.base_complete_version, 1u);

  auto restored = fe.step(BriskoSheetsSavePhase::RecoveryRestore);
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(restored->saved, true);
  EXPECT_EQ(restored->workbook_version, 2);
  // Restoring uses the draft up, which is why the next restore finds none.
  EXPECT_TRUE(std::holds_alternative<DraftAbsent>(read_recovery_draft(posix_file_system(), root_.path(), kWorkbook)));

  // A stored save drops the cached session, so one is opened on the new version before the next
  // steps.
  app_->open_session();
  auto absent = fe.step(BriskoSheetsSavePhase::RecoveryRestore);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message, "没有可恢复的草稿");

  // A draft made on version 2 cannot be restored once version 3 exists.
  ASSERT_TRUE(fe.write_draft().ok());
  ASSERT_TRUE(fe.commit().ok());
  app_->open_session();
  // Written directly, since this draft needs 2 as its base version while 3 is stored.
  ASSERT_TRUE(write_recovery_draft(posix_file_system(), root_.path(), kWorkbook, app_->authoritative(), 2, 1).ok());
  auto superseded = fe.step(BriskoSheetsSavePhase::RecoveryRestore);
  ASSERT_FALSE(superseded.ok());
  EXPECT_EQ(superseded.error().error_code, StableErrorCode::WorkbookWriteConflict);
  EXPECT_EQ(superseded.error().message, "草稿对应版本已被更新的保存覆盖");
  // The refusal keeps the draft, so here the edits are removed only by the explicit discard below.
  EXPECT_TRUE(std::holds_alternative<DraftVerified>(read_recovery_draft(posix_file_system(), root_.path(), kWorkbook)));

  ASSERT_TRUE(fe.step(BriskoSheetsSavePhase::RecoveryDiscard).ok());
  EXPECT_TRUE(std::holds_alternative<DraftAbsent>(read_recovery_draft(posix_file_system(), root_.path(), kWorkbook)));
}

// The request's rescueSource picks what is stored. Of the cases in the table only the last one
// saves, which takes the version from 1 to 2; the second half then rescues a draft as version 3.
TEST_F(SavePipelineTest, RescueStoresTheDraftOrLastCompleteVersion) {
  FrontEnd fe = front_end();
  struct Case {
    std::string label;
    std::string source;
    SaveMode mode;
    std::string outcome;  // "saved" or the refusal message
  };
  const std::vector<Case> cases = {
      {"no draft yet", "draft", SaveMode::Save, "没有可另存的草稿"},
      {"unknown source", "elsewhere", SaveMode::Save, "不支持的救援来源"},
      {"last complete", "last_complete", SaveMode::Save, "saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fe.mode = c.mode;
    // Two modes travel separately: the JSON says save-as in all cases, while the service gets the
    // mode set on fe.
    auto out = fe.commit({{"mode", "save-as"}, {"rescueSource", c.source}});
    EXPECT_EQ(out.ok() ? "saved" : out.error().message, c.outcome);
  }
  EXPECT_EQ(app_->version(), 2);

  // A draft whose metadata was lost can still be kept as a version.
  const std::string patched_package = [&] {
    ZipWriter writer;
    const std::string current = app_->authoritative();
    auto reader = ZipReader::open(current).value();
    for (std::size_t i = 0; i < reader.entries().size(); ++i) {
      const auto& name = reader.entries()[i].name;
      std::string data = reader.read_entry(i, 1 << 24).value();
      if (name == kSheetPart) data = replaced(data, "<v>42</v>", "<v>99</v>");
      EXPECT_TRUE(writer.add_entry(name, data).ok());
    }
    return writer.finish().value();
  }();
  const fs::path folder = draft_folder(root_.path(), kWorkbook);
  fs::create_directories(folder);
  // Only the package is written, with no metadata beside it. That has to be enough for a rescue.
  std::ofstream(folder / "recovery.xlsx", std::ios::binary) << patched_package;
  auto rescued = fe.commit({{"mode", "save-as"}, {"rescueSource", "draft"}});
  ASSERT_TRUE(rescued.ok()) << rescued.error().message;
  EXPECT_EQ(rescued->workbook_version, 3);
  // The draft is stored byte for byte and is not exported again by the engine.
  EXPECT_EQ(app_->authoritative(), patched_package);
  // Once its content is a stored version, the draft goes together with its folder.
  EXPECT_FALSE(fs::exists(folder));
}

// A1 holds 2, B1 =A1*10 and C1 =B1+1 with their results.
constexpr std::string_view kSheetWithFormulas =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:C1"/><sheetData>)"
    R"(<row r="1"><c r="A1"><v>2</v></c><c r="B1"><f>A1*10</f><v>20</v></c><c r="C1"><f>B1+1</f><v>21</v></c></row>)"
    R"(</sheetData></worksheet>)";

// The front end rewrites B1's formula in the sheet it uploads but cannot
// calculate, so B1 and C1 still carry the old results.
class JournalRecalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<Application>(root_.path());
    ASSERT_TRUE(app_->host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_sheet(kSheetWithFormulas),
                                                     "create")
                    .ok());
    app_->open_session();
    const auto session = app_->sessions.registry().get(kWorkbook, app_->engine.generation());
    ASSERT_TRUE(session && !session->sheets.empty());
    // Journal edits name a sheet by the engine's id and not by its part name, so the id is taken
    // from the open session.
    sheet_id_ = session->sheets.front().id;
  }
  // Changes the formula's text and nothing else, so the uploaded sheet still says 20 in B1 and 21
  // in C1. The text is returned for the test that expects it to be stored unchanged.
  std::string upload_rewritten_formula(FrontEnd& fe) {
    const std::string patched = replaced(fe.read(kSheetPart), "<f>A1*10</f>", "<f>A1*100</f>");
    fe.upload(kSheetPart, patched, {1, 0}, 2);
    return patched;
  }
  // Rows and columns count from zero, so row 0, column 1 is B1, and the formula stands without an
  // equals sign. Entries in extra follow this edit in the same list.
  json journal(json extra = json::array()) const {
    json edits = json::array({{{"sheetId", sheet_id_}, {"row", 0}, {"column", 1}, {"formula", "A1*100"}}});
    for (auto& edit : extra) edits.push_back(std::move(edit));
    return {{"mode", "save"}, {"edits", std::move(edits)}};
  }
  // Looks for each formula with its result directly behind it, so the right number in another cell
  // does not count. With A1 at 2, the new B1 is 2*100 = 200 and C1 is 200+1 = 201.
  static bool holds_results(const std::string& sheet, std::string_view b1, std::string_view c1) {
    return sheet.find("<f>A1*100</f><v>" + std::string(b1) + "</v>") != std::string::npos &&
           sheet.find("<f>B1+1</f><v>" + std::string(c1) + "</v>") != std::string::npos;
  }

  test::TempRoot root_;
  std::unique_ptr<Application> app_;
  std::string sheet_id_;
};

TEST_F(JournalRecalcTest, SavedVersionCarriesTheResultsOfTheJournalsFormulasAndTheirDependents) {
  FrontEnd fe{*app_};
  // Taken before the commit, since a load afterwards gives version 2 and the path and bytes of the
  // first version are needed at the end.
  auto first = app_->host.load_authoritative_xlsx(kWorkbook);
  ASSERT_TRUE(first.ok() && first.value());
  upload_rewritten_formula(fe);
  auto saved = fe.commit(journal());
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->workbook_version, 2);
  const std::string sheet = entry_of(app_->authoritative(), kSheetPart);
  EXPECT_TRUE(holds_results(sheet, "200", "201")) << sheet;
  // The first version's file, which the package was built on, is untouched.
  std::ifstream stored(first.value()->path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), first.value()->bytes);
}

TEST_F(JournalRecalcTest, DraftBuiltFromUploadsCarriesTheResults) {
  // A source session on the stored file, as an opened file has, so the
  // draft is assembled from the uploads.
  auto loaded = app_->host.load_authoritative_xlsx(kWorkbook);
  ASSERT_TRUE(loaded.ok() && loaded.value());
  const std::string source = loaded.value()->path.string();
  const std::string stored_before = loaded.value()->bytes;
  auto opened = app_->engine.request(SidecarMethod::Open, json{{"path", source}, {"locale", "zh"}});
  ASSERT_TRUE(opened.ok());
  app_->service.bindings().remember(
      kWorkbook, SourceBinding{opened.value().result["sessionId"].get<std::string>(), source, opened.value().generation});

  FrontEnd fe{*app_};
  upload_rewritten_formula(fe);
  // A draft has to be recalculated like a saved version, or restoring it would bring back the old
  // 20 and 21 beside the new formula.
  auto in = fe.input(BriskoSheetsSavePhase::Recovery);
  in.commit = BriskoSheetsSaveCommit{journal(), {}, {}};
  ASSERT_TRUE(fe.run(in).ok());
  const auto draft = read_recovery_draft(posix_file_system(), root_.path(), kWorkbook);
  ASSERT_TRUE(std::holds_alternative<DraftVerified>(draft));
  std::ifstream file(std::get<DraftVerified>(draft).package, std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(file)), {});
  EXPECT_TRUE(holds_results(entry_of(package, kSheetPart), "200", "201")) << entry_of(package, kSheetPart);
  // The engine was pointed at a private copy, never at the stored file.
  std::ifstream stored(source, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(stored)), {}), stored_before);
}

TEST_F(JournalRecalcTest, RefusedRecalculationIsLoggedAndTheSaveGoesOn) {
  std::vector<InternalEvent> events;
  // The sink holds a reference to events, so the previous one is put back right after the commit,
  // before a failed ASSERT can leave the test.
  const EventSink previous = set_event_sink([&](const InternalEvent& event) { events.push_back(event); });
  FrontEnd fe{*app_};
  const std::string patched = upload_rewritten_formula(fe);
  // An empty formula makes the engine refuse the whole recalculation.
  auto saved = fe.commit(journal(json::array({{{"sheetId", sheet_id_}, {"row", 3}, {"column", 0}, {"formula", ""}}})));
  set_event_sink(previous);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->workbook_version, 2);
  // The upload is stored as sent and still carries 20 and 21: the failed recalculation costs the
  // new results, but not the save.
  EXPECT_EQ(entry_of(app_->authoritative(), kSheetPart), patched);
  // Compares only the start of the message, because the error's details follow the opening
  // bracket.
  const auto warning = std::find_if(events.begin(), events.end(), [](const InternalEvent& event) {
    return event.message.starts_with("recalc_journal_formulas sidecar error for workbook wb-save: Engine(");
  });
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->level, EventLevel::Warn);
  ASSERT_EQ(warning->fields.size(), 1u);
  EXPECT_EQ(warning->fields[0].name, "target");
  EXPECT_EQ(warning->fields[0].value, "spreadsheet_host::brisko");
}

// Passes every call on to `base` and notes each rename.
class RenameRecorder final : public FileSystem {
 public:
  // Keeps a reference, so base must outlive the recorder.
  explicit RenameRecorder(FileSystem& base) : base_(base) {}
  Result<FileHandle, IoError> create_exclusive(const fs::path& path, mode_t mode) override {
    return base_.create_exclusive(path, mode);
  }
  Status<IoError> write(FileHandle& file, std::string_view bytes) override { return base_.write(file, bytes); }
  Status<IoError> sync_file(FileHandle& file) override { return base_.sync_file(file); }
  Status<IoError> close(FileHandle& file) override { return base_.close(file); }
  Status<IoError> sync_directory(const fs::path& folder) override { return base_.sync_directory(folder); }
  Status<IoError> rename(const fs::path& from, const fs::path& to) override {
    // Noted before the call is passed on, so a rename that the base then refuses is listed too.
    renames.emplace_back(from, to);
    return base_.rename(from, to);
  }
  Status<IoError> remove_file(const fs::path& path) override { return base_.remove_file(path); }
  Result<std::string, IoError> read_file(const fs::path& path, std::size_t max_bytes) override {
    return base_.read_file(path, max_bytes);
  }
  Result<bool, IoError> exists(const fs::path& path) override { return base_.exists(path); }
  Status<IoError> create_directories(const fs::path& folder) override { return base_.create_directories(folder); }

  std::vector<std::pair<fs::path, fs::path>> renames;

 private:
  FileSystem& base_;
};

// Binary mode keeps the bytes as they are, for comparison with a stored package. A file that
// cannot be opened gives empty text.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sorted because a directory iterator gives its entries in no particular order.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A workbook whose row names no complete file: the editing session stands on
// the blank template, and only a save-as can give the workbook a file. The
// schema keeps that pointer on every row, so the test drops its guard to
// make such a row.
class FirstSaveTest : public ::testing::Test {
 protected:
  // The order matters. The workbook is created normally, its file pointer is cleared over a second
  // connection to the same store, and only then is the session opened, so that it does not stand
  // on the file that holds 42.
  void SetUp() override {
    app_ = std::make_unique<Application>(root_.path(), faulty_);
    ASSERT_TRUE(app_->host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_cells(), "create").ok());
    WorkbookStore store = test::open_store(root_.path());
    ASSERT_TRUE(store.connection().exec("DROP TRIGGER workbooks_brisko_update_guard").ok());
    ASSERT_TRUE(store.connection().exec("UPDATE workbooks SET latest_complete_xlsx_id = NULL").ok());
    ASSERT_FALSE(app_->host.has_complete_xlsx(kWorkbook));
    app_->open_session();
    fs::create_directories(user_folder_);
  }
  // Leaves in.commit unset and uploads nothing, so the package can only come from the session's
  // export.
  Result<SheetsSaveResult, ErrorEnvelope> commit(SaveMode mode) {
    FrontEnd fe{*app_};
    fe.mode = mode;
    auto in = fe.input(BriskoSheetsSavePhase::Commit);
    return fe.run(in);
  }

  test::TempRoot root_;
  // The file systems form a chain from app_ through faulty_ and recorder_ to the disk. Each is
  // declared after the one it refers to, and app_ after both, so the application is destroyed
  // first.
  RenameRecorder recorder_{posix_file_system()};
  FaultInjectingFileSystem faulty_{recorder_};
  std::unique_ptr<Application> app_;
  // Built from root_.path(), so root_ has to stay above it.
  const fs::path user_folder_ = root_.path() / "用户文件夹";
};

// Runs the refusals one after another on the same workbook and checks after each that the version,
// the missing file pointer and the user's folder are unchanged.
TEST_F(FirstSaveTest, RefusalsWriteNothing) {
  struct Case {
    std::string label;
    SaveMode mode;
    std::optional<fs::path> chosen;  // the dialog's answer
    bool rename_fails;
    StableErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"save mode", SaveMode::Save, std::nullopt, false, StableErrorCode::WorkbookSessionNotReady,
       "工作簿缺少权威版本，无法直接保存"},
      {"dialog cancelled", SaveMode::SaveAs, std::nullopt, false, StableErrorCode::InvalidArgument, "已取消保存"},
      {"folder missing", SaveMode::SaveAs, root_.path() / "无此文件夹" / "预算.xlsx", false,
       StableErrorCode::SnapshotSaveFailed, "保存失败：无法写入目标文件"},
      {"move refused", SaveMode::SaveAs, user_folder_ / "预算.xlsx", true, StableErrorCode::SnapshotSaveFailed,
       "保存失败：无法写入目标文件"},
  };
  // This is the chosen target of the last case, where the move onto it fails, so the old text has
  // to survive.
  std::ofstream(user_folder_ / "预算.xlsx") << "the user's own file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app_->asked.clear();
    // Replaces the queue instead of adding to it: the plain save never asks and would leave its
    // answer to the next case.
    app_->save_answers = {c.chosen};
    // Set on the next rename from here, as the calls made by SetUp and the earlier cases are
    // already in the count.
    if (c.rename_fails) faulty_.fail_call(FsOperation::rename, faulty_.calls(FsOperation::rename) + 1, EIO);
    auto refused = commit(c.mode);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
    // A plain save is turned down without a dialog, while each save-as asks once, even when the
    // chosen target then fails.
    EXPECT_EQ(app_->asked.size(), c.mode == SaveMode::SaveAs ? 1u : 0u);
    if (c.mode == SaveMode::SaveAs) {
      EXPECT_EQ(app_->asked[0], "保存 XLSX|预算.xlsx");
    }
    EXPECT_EQ(app_->version(), 1);
    EXPECT_FALSE(app_->host.has_complete_xlsx(kWorkbook));
    // The user's file is as it was, and no temporary is left beside it.
    EXPECT_EQ(folder_names(user_folder_), std::vector<std::string>{"预算.xlsx"});
    EXPECT_EQ(file_text(user_folder_ / "预算.xlsx"), "the user's own file");
  }
}

TEST_F(FirstSaveTest, ChosenFileBecomesTheFirstVersionAndTheSource) {
  // The content is no package, which does not matter: the draft only has to exist so that its
  // removal can be seen at the end.
  ASSERT_TRUE(write_recovery_draft(posix_file_system(), root_.path(), kWorkbook, "draft bytes", 1, 1).ok());
  // An answer without an extension is kept as given: the final file is 报表, and only the temporary
  // beside it carries .xlsx in its name.
  const fs::path chosen = user_folder_ / "报表";
  app_->save_answers = {chosen};
  auto saved = commit(SaveMode::SaveAs);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->saved, true);
  EXPECT_EQ(saved->workbook_version, 2);
  EXPECT_EQ(saved->content_version, 2);
  EXPECT_FALSE(to_save_as_result(*saved).canceled);
  EXPECT_EQ(app_->asked, std::vector<std::string>{"保存 XLSX|预算.xlsx"});

  // Written through "报表.xlsx.tmp" moved onto the chosen name.
  ASSERT_FALSE(recorder_.renames.empty());
  // Searched for by its target, because the list can also hold renames made inside the data root.
  const auto moved = std::find_if(recorder_.renames.begin(), recorder_.renames.end(),
                                  [&](const auto& rename) { return rename.second == chosen; });
  ASSERT_NE(moved, recorder_.renames.end());
  EXPECT_EQ(moved->first, user_folder_ / "报表.xlsx.tmp");
  EXPECT_EQ(folder_names(user_folder_), std::vector<std::string>{"报表"});

  // The same bytes are the new version: the session's export on the blank
  // template, which holds none of the old file's cells.
  EXPECT_TRUE(app_->host.has_complete_xlsx(kWorkbook));
  EXPECT_EQ(app_->version(), 2);
  const std::string stored = app_->authoritative();
  EXPECT_EQ(file_text(chosen), stored);
  EXPECT_EQ(entry_of(stored, kSheetPart).find("<v>42</v>"), std::string::npos);
  EXPECT_TRUE(is_proven(check_exported_style_pool(stored)));

  // The engine's source session stands on the chosen file; the editing
  // session stays, the draft is gone.
  const auto binding = app_->service.bindings().get(kWorkbook, app_->engine.generation());
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->source_path, chosen.string());
  EXPECT_FALSE(binding->session_id.empty());
  // A commit on a workbook that already has a file drops the cached session, as the first pipeline
  // test shows. The first save to a file keeps it.
  EXPECT_TRUE(app_->sessions.registry().get(kWorkbook, app_->engine.generation()));
  EXPECT_TRUE(std::holds_alternative<DraftAbsent>(read_recovery_draft(posix_file_system(), root_.path(), kWorkbook)));
}

// Each target fails in its own way, and no version may be recorded for any of them. The workbook
// stays at 1, so one patched sheet serves all cases.
TEST_F(SavePipelineTest, SaveAsTargetThatCannotBeWrittenRecordsNoVersion) {
  struct Case {
    std::string label;
    fs::path target;
  };
  const fs::path existing = root_.path() / "旧副本.xlsx";
  std::ofstream(existing) << "older content";
  // Lets the target's folder refuse the move, as a read-only or locked
  // target makes it do.
  const fs::path locked = root_.path() / "锁定";
  // A folder stands under the target's own name, so a file cannot be moved onto it.
  fs::create_directories(locked / "预算.xlsx");
  const std::vector<Case> cases = {
      {"folder missing", root_.path() / "无此文件夹" / "预算.xlsx"},
      {"relative path", fs::path("预算.xlsx")},
      {"target is a folder", locked / "预算.xlsx"},
  };
  FrontEnd fe = front_end();
  fe.mode = SaveMode::SaveAs;
  const std::string patched = patched_sheet(fe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    app_->save_answers = {c.target};
    // The part is sent anew for each commit, so a case does not depend on what the refused one
    // before it has kept.
    fe.upload(kSheetPart, patched, {0}, 1);
    auto refused = fe.commit({{"mode", "save-as"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().error_code, StableErrorCode::SnapshotSaveFailed);
    EXPECT_EQ(refused.error().message, "另存失败：无法写入目标文件");
    EXPECT_EQ(refused.error().next_step, "请检查目标位置权限或另存到其他位置；工作簿权威版本未被修改");
    EXPECT_EQ(app_->version(), 1);
    EXPECT_EQ(entry_of(app_->authoritative(), kSheetPart), kSheetWithCells);
  }
  EXPECT_EQ(file_text(existing), "older content");
  // A relative target would land in the working directory of the test process, so that is where
  // this looks.
  EXPECT_FALSE(fs::exists(fs::path("预算.xlsx")));
}

// A rescue package that did not come from a proven export: an empty font
// list is a style-pool finding the user may accept in save-as; a package no
// reader can open is never stored.
TEST(RescueStylePool, UnprovenPackageIsRefusedOrConfirmedByTheUser) {
  struct Case {
    std::string label;
    std::string draft;  // "no fonts", "proven" or "unreadable"
    SaveMode mode;
    bool confirm;
    std::string outcome;  // "saved", "cancelled" or the refusal's message prefix
    bool dialog;
    std::string logged;   // the warning's outcome, or "" for no warning
  };
  const std::string style_refusal = "保存失败：导出文件的关键样式无法被外部办公软件正确显示（";
  // Where the dialog must not decide, confirm holds the answer that would give it away: true in
  // the cases that have to be refused, false in the proven one that has to be saved.
  const std::vector<Case> cases = {
      {"save mode refuses", "no fonts", SaveMode::Save, true, style_refusal, false, ""},
      {"save-as cancelled", "no fonts", SaveMode::SaveAs, false, "cancelled", true, "Cancelled"},
      {"save-as confirmed", "no fonts", SaveMode::SaveAs, true, "saved", true, "Confirmed"},
      {"proven asks nothing", "proven", SaveMode::SaveAs, false, "saved", false, ""},
      {"unreadable never stored", "unreadable", SaveMode::SaveAs, true, style_refusal, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempRoot root;
    Application app(root.path());
    ASSERT_TRUE(app.host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_cells(), "create").ok());
    app.open_session();
    app.confirm_answer = c.confirm;
    const std::string stored = app.authoritative();
    // The proven case uses the stored package as it is; the other two kinds of draft replace it
    // below.
    std::string draft = stored;
    if (c.draft == "no fonts") {
      ZipWriter writer;
      auto reader = ZipReader::open(stored).value();
      for (std::size_t i = 0; i < reader.entries().size(); ++i) {
        const auto& name = reader.entries()[i].name;
        std::string data = reader.read_entry(i, 1 << 24).value();
        // The search text has to match the font list of the blank workbook's styles exactly. If
        // that list changes, replaced() reports a failure here.
        if (name == "xl/styles.xml") {
          data = replaced(data, R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>)",
                          R"(<fonts count="0"/>)");
        }
        EXPECT_TRUE(writer.add_entry(name, data).ok());
      }
      draft = writer.finish().value();
    } else if (c.draft == "unreadable") {
      draft = "PK not really a package";
    }
    ASSERT_TRUE(write_recovery_draft(posix_file_system(), root.path(), kWorkbook, draft, 1, 1).ok());

    std::vector<InternalEvent> events;
    // Keeps only the warning under test, so events from elsewhere do not upset the count.
    const EventSink previous = set_event_sink([&](const InternalEvent& event) {
      if (event.message == "rescue export with unproven style fidelity") events.push_back(event);
    });
    FrontEnd fe{app};
    fe.mode = c.mode;
    auto out = fe.commit({{"mode", "save-as"}, {"rescueSource", "draft"}});
    // Put back before the checks, because the sink refers to events, which ends with this round of
    // the loop.
    set_event_sink(previous);

    // Folds the three endings into one string to compare. A style refusal continues with its
    // findings after the opening bracket, so the next line cuts it back to its constant start.
    std::string outcome = out.ok() ? (out->saved == true ? "saved" : "cancelled") : out.error().message;
    if (!out.ok() && outcome.starts_with(style_refusal)) outcome = style_refusal;
    EXPECT_EQ(outcome, c.outcome);
    if (out.ok() && out->saved == false) {
      EXPECT_EQ(to_save_as_result(*out).canceled, true);
    }
    // The file dialog would be listed here as well, so this also proves that these rescues never
    // ask for a path, not even in save-as.
    EXPECT_EQ(app.asked, c.dialog ? std::vector<std::string>{"导出副本可能缺少样式"} : std::vector<std::string>{});
    const bool saved = c.outcome == "saved";
    EXPECT_EQ(app.version(), saved ? 2 : 1);
    // A confirmed draft is stored as it is, with its empty font list; nothing is repaired on the
    // way.
    EXPECT_EQ(app.authoritative(), saved ? draft : stored);
    // The draft goes only with a stored rescue.
    const auto kept = read_recovery_draft(posix_file_system(), root.path(), kWorkbook);
    EXPECT_EQ(std::holds_alternative<DraftAbsent>(kept), saved);

    if (c.logged.empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, EventLevel::Warn);
    std::map<std::string, std::string> fields;
    // Collected by name, so the order of the fields is free. An absent name gives empty text and
    // fails its comparison.
    for (const auto& field : events[0].fields) fields[field.name] = field.value;
    EXPECT_EQ(fields["target"], "spreadsheet_host::export_fidelity");
    EXPECT_EQ(fields["origin"], "rescue_save_as");
    EXPECT_EQ(fields["outcome"], c.logged);
    EXPECT_TRUE(fields["verdict"].starts_with("Violations(")) << fields["verdict"];
  }
}

// Simulates the process dying at one file-system call: that call and every
// later one fail, so nothing after the crash point reaches the disk.
class CrashingFileSystem final : public FileSystem {
 public:
  explicit CrashingFileSystem(int crash_at) : crash_at_(crash_at) {}
  // Lets the test turn a moment in an undisturbed run into a value for crash_at, since both count
  // the same calls.
  int calls() const { return calls_; }

  Result<FileHandle, IoError> create_exclusive(const fs::path& path, mode_t mode) override {
    if (crashed("create_exclusive")) return make_err(io_error(path));
    return base().create_exclusive(path, mode);
  }
  Status<IoError> write(FileHandle& file, std::string_view bytes) override {
    if (crashed("write")) return make_err(io_error(file.path()));
    return base().write(file, bytes);
  }
  Status<IoError> sync_file(FileHandle& file) override {
    if (crashed("sync_file")) return make_err(io_error(file.path()));
    return base().sync_file(file);
  }
  Status<IoError> close(FileHandle& file) override {
    if (crashed("close")) return make_err(io_error(file.path()));
    return base().close(file);
  }
  Status<IoError> sync_directory(const fs::path& folder) override {
    if (crashed("sync_directory")) return make_err(io_error(folder));
    return base().sync_directory(folder);
  }
  Status<IoError> rename(const fs::path& from, const fs::path& to) override {
    if (crashed("rename")) return make_err(io_error(from));
    return base().rename(from, to);
  }
  Status<IoError> remove_file(const fs::path& path) override {
    if (crashed("remove_file")) return make_err(io_error(path));
    return base().remove_file(path);
  }
  // Reads change nothing on disk, so they are neither counted nor refused, and no crash point is
  // spent on them. The same goes for exists.
  Result<std::string, IoError> read_file(const fs::path& path, std::size_t max_bytes) override {
    return base().read_file(path, max_bytes);
  }
  Result<bool, IoError> exists(const fs::path& path) override { return base().exists(path); }
  Status<IoError> create_directories(const fs::path& folder) override {
    if (crashed("create_directories")) return make_err(io_error(folder));
    return base().create_directories(folder);
  }

 private:
  static FileSystem& base() { return posix_file_system(); }
  static IoError io_error(const fs::path& path) { return IoError{"crash", path, EIO}; }
  // Counts first and compares afterwards: with crash_at_ at 5, calls 1 to 4 pass and the fifth and
  // later ones fail. Counting goes on after the crash, and the name passed in is not used.
  bool crashed(std::string_view) { return ++calls_ >= crash_at_; }

  int crash_at_;
  int calls_ = 0;
};

// A clean run measures which calls matter, and the loop then replays the same steps with the crash
// moved on by one each time. After each run a new Application has to find the edit in the new
// version or, once the draft was reported as written, in the draft.
TEST(SaveCrash, KillAtEveryWriteAfterTheDraftLosesNothing) {
  struct Run {
    int draft_starts = 0;  // the first call of the draft write
    int total = 0;
    bool draft_written = false;
  };
  // Plays create, open, upload, draft and save with a crash at the given call. The steps must make
  // the same calls in the same order each time, because numbers from the clean run are used in the
  // later ones.
  const auto run_until = [](const fs::path& root, int crash_at) {
    Run run;
    CrashingFileSystem files(crash_at);
    Application app(root, files);
    // Has to succeed in all runs, which it can because the earliest crash point is the first call
    // of the draft write.
    EXPECT_TRUE(app.host.create_workbook_from_xlsx(kWorkbook, "预算", "f1", workbook_with_cells(), "create").ok());
    app.open_session();
    // A source session on the stored file, as an opened file has, so the
    // draft is built from the uploads.
    const std::string source = app.host.load_authoritative_xlsx(kWorkbook).value()->path.string();
    auto opened = app.engine.request(SidecarMethod::Open, json{{"path", source}, {"locale", "zh"}});
    EXPECT_TRUE(opened.ok());
    app.service.bindings().remember(
        kWorkbook, SourceBinding{opened.value().result["sessionId"].get<std::string>(), source, opened.value().generation});
    // The draft and the save use different operation ids, so the save brings its own uploads and
    // does not lean on the draft's.
    FrontEnd draft_writer{app, "draft"};
    const std::string patched = replaced(draft_writer.read(kSheetPart), "<v>42</v>", "<v>4242</v>");
    draft_writer.upload(kSheetPart, patched, {1, 0}, 2);
    // The next call to come: after 20 calls so far, the draft write starts at 21.
    run.draft_starts = files.calls() + 1;
    run.draft_written = draft_writer.write_draft().ok();
    // The save starts only after a written draft, so any crash during it has a complete draft to
    // fall back on.
    if (run.draft_written) {
      FrontEnd saver{app, "save"};
      saver.upload(kSheetPart, patched, {0, 1}, 2);
      (void)saver.commit();
    }
    run.total = files.calls();
    return run;
  };

  Run clean;
  {
    test::TempRoot root;
    // Too high to be reached, so this is the undisturbed run that gives the range of crash points.
    clean = run_until(root.path(), 1'000'000);
  }
  ASSERT_TRUE(clean.draft_written);
  ASSERT_GT(clean.total, clean.draft_starts);
  int saved_runs = 0;
  int kept_in_draft_runs = 0;
  // Goes one past the last call. With a draft start of 21 and a total of 40, crash points 21 to 40
  // each break a call and 41 breaks none, so the completed save is covered as well.
  for (int crash_at = clean.draft_starts; crash_at <= clean.total + 1; ++crash_at) {
    SCOPED_TRACE("crash at call " + std::to_string(crash_at));
    test::TempRoot root;
    const Run run = run_until(root.path(), crash_at);
    // Uses the plain file system again, and the startup sweep of drafts runs before anything is
    // checked, so the draft has to survive that too.
    Application restarted(root.path());
    (void)sweep_drafts_at_startup(restarted.host);
    const std::string stored_sheet = entry_of(restarted.authoritative(), kSheetPart);
    // Decides by what is stored and not by what the commit reported: a crash after the version was
    // recorded can fail the call and still leave the edit saved.
    if (stored_sheet.find("<v>4242</v>") != std::string::npos) {
      EXPECT_EQ(restarted.version(), 2);
      ++saved_runs;
      continue;
    }
    // Not saved: the first version is intact, and once the draft was
    // written the edit is in it.
    EXPECT_EQ(restarted.version(), 1);
    EXPECT_EQ(stored_sheet, kSheetWithCells);
    // The crash hit the draft write itself, so the edit was not yet reported as kept and only the
    // first version is checked.
    if (!run.draft_written) continue;
    const auto draft = read_recovery_draft(posix_file_system(), root.path(), kWorkbook);
    ASSERT_TRUE(std::holds_alternative<DraftVerified>(draft));
    std::ifstream in(std::get<DraftVerified>(draft).package, std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(entry_of(package, kSheetPart).find("<v>4242</v>"), std::string::npos);
    ++kept_in_draft_runs;
  }
  // Crashes fell both before and after the new version was recorded.
  EXPECT_GT(saved_runs, 0);
  // Both counts must be above zero; otherwise the loop would have seen only one of the two
  // outcomes and said nothing about the other.
  EXPECT_GT(kept_in_draft_runs, 0);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
