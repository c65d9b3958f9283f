#include "wire_records/workbook_records.h"

#include <gtest/gtest.h>

#include "wire_records/sheet_results.h"

namespace ombrix {
namespace {

using nlohmann::json;

const WorkbookSummary kBudget{"w1", "预算 \"Q3\"", 4, "2025-03-01T08:15:30.250Z", std::nullopt};

SheetDescription plain_sheet(std::string id, std::string name) {
  SheetDescription sheet;
  sheet.id = std::move(id);
  sheet.name = std::move(name);
  sheet.row_count = 1000;
  sheet.column_count = 26;
  return sheet;
}

constexpr std::string_view kBudgetText =
    R"({"workbookId":"w1","displayName":"预算 \"Q3\"","workbookVersion":4,)"
    R"("updatedAt":"2025-03-01T08:15:30.250Z"})";

TEST(WorkbookRecords, SummariesAndSheets) {
  WorkbookSummary saved = kBudget;
  saved.save_state = WorkbookSaveState::Restricted;

  SheetDescription full = plain_sheet("s1", "Sheet1");
  full.column_widths = std::vector<BriskoSheetsColumnWidth>{{0, 1, 9.5, false, {}, {}, {}}};
  full.default_row_height = 15.0;
  full.default_row_height_fixed = false;
  full.default_column_width = 8.43;
  full.base_column_width = 8.0;
  full.freeze = BriskoSheetsFreezePane{1, 2};
  full.hidden = false;
  full.tab_color = "FF0000";
  full.show_grid_lines = true;
  full.show_formulas = false;
  full.show_row_col_headers = true;
  full.right_to_left = false;

  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(kBudget), std::string(kBudgetText)},
      {result_json_text(saved),
       R"({"workbookId":"w1","displayName":"预算 \"Q3\"","workbookVersion":4,)"
       R"("updatedAt":"2025-03-01T08:15:30.250Z","saveState":"restricted"})"},
      {result_json_text(plain_sheet("s1", "Sheet1")),
       R"({"id":"s1","name":"Sheet1","rowCount":1000,"columnCount":26})"},
      {result_json_text(full),
       R"({"id":"s1","name":"Sheet1","rowCount":1000,"columnCount":26,)"
       R"("columnWidths":[{"startColumn":0,"endColumn":1,"width":9.5,"hidden":false}],)"
       R"("defaultRowHeight":15.0,"defaultRowHeightFixed":false,"defaultColumnWidth":8.43,)"
       R"("baseColumnWidth":8.0,"freeze":{"frozenColumns":1,"frozenRows":2},"hidden":false,)"
       R"("tabColor":"FF0000","showGridLines":true,"showFormulas":false,"showRowColHeaders":true,)"
       R"("rightToLeft":false})"},
      {result_json_text(BriskoSheetsEntryChunk{"xl/workbook.xml", 0, 2, "PGE+", "ab"}),
       R"({"name":"xl/workbook.xml","chunkIndex":0,"totalChunks":2,"content":"PGE+","contentSha256":"ab"})"},
      {result_json_text(PackageManifest{{"a", "b"}, {5000000000, 0}, "cd"}),
       R"({"entryNames":["a","b"],"entryByteLengths":[5000000000,0],"sourceSha256":"cd"})"},
      {result_json_text(FormulaCell{"B2", "=A1*2", json::parse(R"({"z":1,"a":[2.0]})")}),
       R"({"cell":"B2","formula":"=A1*2","value":{"a":[2.0],"z":1}})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(WorkbookRecords, OpenedWorkbookSheetsHaveTheFixedExtent) {
  EngineSheetInfo big;
  big.id = "s1";
  big.name = "Data";
  big.row_count = 5000;
  big.column_count = 80;
  big.show_grid_lines = true;
  EngineSheetInfo second;
  second.id = "s2";
  second.name = "Notes";
  const std::vector<EngineSheetInfo> engine_sheets = {big, second};

  const auto sheets = sheet_descriptions_from_engine(engine_sheets);
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0], plain_sheet("s1", "Data"));
  EXPECT_EQ(sheets[1], plain_sheet("s2", "Notes"));
}

TEST(WorkbookRecords, CommandResultsAndEvents) {
  SheetsSessionOpenResult bare_session;
  bare_session.workbook_id = "w1";
  bare_session.workbook = kBudget;
  bare_session.content_version = 9;
  bare_session.engine = SheetsEngineId::BriskoXlsx;
  SheetsSessionOpenResult full_session = bare_session;
  full_session.session_ready = true;
  full_session.active_sheet_id = "s1";
  full_session.phase = AiWriteStopPhase::StoppedWithRollback;
  full_session.sheets = {plain_sheet("s1", "A")};
  full_session.can_undo = true;
  full_session.can_redo = false;
  full_session.engine = SheetsEngineId::Quillet;

  const std::string budget(kBudgetText);
  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(WorkbookListResult{}), R"({"workbooks":[]})"},
      {result_json_text(WorkbookListResult{{kBudget, kBudget}}),
       "{\"workbooks\":[" + budget + "," + budget + "]}"},
      {result_json_text(WorkbookOpenResult{kBudget, false}),
       "{\"workbook\":" + budget + ",\"sessionReady\":false}"},
      {result_json_text(WorkbookResult{kBudget}), "{\"workbook\":" + budget + "}"},
      {result_json_text(WorkbookDeleteResult{"w1"}), R"({"workbookId":"w1"})"},
      {result_json_text(WorkbookDeletePrepareResult{"h-1", 60}),
       R"({"confirmationHandle":"h-1","expiresInSecs":60})"},
      {result_json_text(bare_session),
       "{\"workbookId\":\"w1\",\"workbook\":" + budget +
           R"(,"sessionReady":false,"contentVersion":9,"engine":"brisko-xlsx","fileSessionReady":false,)"
           R"("hasAuthoritativeVersion":false,"recoveryDraftAvailable":false,"recoveryDraftRestorable":false,)"
           R"("aiWritePaused":false,"aiWriteActive":false,"sheets":[]})"},
      {result_json_text(full_session),
       "{\"workbookId\":\"w1\",\"workbook\":" + budget +
           R"(,"sessionReady":true,"contentVersion":9,"engine":"quillet","fileSessionReady":false,)"
           R"("hasAuthoritativeVersion":false,"recoveryDraftAvailable":false,"recoveryDraftRestorable":false,)"
           R"("activeSheetId":"s1","aiWritePaused":false,"aiWriteActive":false,"phase":"stopped-with-rollback",)"
           R"("sheets":[{"id":"s1","name":"A","rowCount":1000,"columnCount":26}],"canUndo":true,"canRedo":false})"},
      {result_json_text(SheetsSessionCloseResult{"w1", true}), R"({"workbookId":"w1","closed":true})"},
      {result_json_text(SheetsSessionUpdateResult{"w1", DocumentSessionState::Detached}),
       R"({"workbookId":"w1","state":"detached"})"},
      {result_json_text(AiWriteStopResult{"w1", true, {}, {}, {}, {}}),
       R"({"workbookId":"w1","paused":true})"},
      {result_json_text(AiWriteStopResult{"w1", false, "c7", AiWriteStopPhase::Stopped, -1, 3}),
       R"({"workbookId":"w1","paused":false,"cycleId":"c7","phase":"stopped","cutoffSeq":-1,"cancelledCount":3})"},
      {result_json_text(SheetsContentUpdated{"w1", "op-9", 12}),
       R"({"workbookId":"w1","operationId":"op-9","contentVersion":12})"},
      {result_json_text(SheetsExternalChange{"w1", 3, SheetsChangeKind::ExternalWrite, {}}),
       R"({"workbookId":"w1","contentVersion":3,"kind":"external_write"})"},
      {result_json_text(SheetsExternalChange{"w1", 3, SheetsChangeKind::ExternalTargetChanged, "s2"}),
       R"({"workbookId":"w1","contentVersion":3,"kind":"external_target_changed","sheetId":"s2"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(SheetResults, ReadEditSaveAndTransferResults) {
  RangeReadResult bare_read{"w1", "s1", "A1:B2", {}, {}, {}, {}, {}, {}, 5, {}, {}};
  RangeReadResult full_read{"w1",
                            "s1",
                            "A1:B1",
                            {{1, json::parse(R"({"b":1,"a":null})")}},
                            TextGrid{{"1", ""}},
                            JsonGrid{{nullptr, nullptr}},
                            JsonGrid{{"=1", nullptr}},
                            std::vector<BriskoSheetsCellArea>{{0, 0, 0, 1}},
                            std::vector<BriskoSheetsRowProperty>{{0, 20.0, true, false, {}, {}}},
                            5,
                            true,
                            false};

  SheetsSaveResult phase_only{"w1", "op", BriskoSheetsSavePhase::Begin, {}, {}, {}, {}, {}, {}};
  SheetsSaveResult read_step{"w1",
                             "op",
                             BriskoSheetsSavePhase::ReadEntry,
                             PackageManifest{{"a"}, {3}, "x"},
                             BriskoSheetsEntryChunk{"a", 0, 1, "YWJj", "y"},
                             1,
                             true,
                             8,
                             9};
  SheetsSaveAsResult canceled{"w1", "op", BriskoSheetsSavePhase::Commit, {}, {}, {}, false, true, 8, {}};

  const std::pair<std::string, std::string> cases[] = {
      {result_json_text(bare_read),
       R"({"workbookId":"w1","sheetId":"s1","range":"A1:B2","values":[],"contentVersion":5})"},
      {result_json_text(full_read),
       R"({"workbookId":"w1","sheetId":"s1","range":"A1:B1","values":[[1,{"a":null,"b":1}]],)"
       R"("displayTexts":[["1",""]],"styles":[[null,null]],"formulas":[["=1",null]],)"
       R"("merges":[{"startRow":0,"startColumn":0,"endRow":0,"endColumn":1}],)"
       R"("rows":[{"row":0,"height":20.0,"customHeight":true,"hidden":false}],"contentVersion":5,)"
       R"("canUndo":true,"canRedo":false})"},
      {result_json_text(FormulaCellsResult{"w1", "s1", "A1:Z9", {{"B2", "=A1", 3}}, true, false, 4}),
       R"({"workbookId":"w1","sheetId":"s1","range":"A1:Z9","cells":[{"cell":"B2","formula":"=A1","value":3}],)"
       R"("indexingComplete":true,"truncated":false,"contentVersion":4})"},
      {result_json_text(EditsApplyResult{"w1", "op-1", 7, true, {}, {}}),
       R"({"workbookId":"w1","operationId":"op-1","workbookVersion":7,"applied":true})"},
      {result_json_text(EditsApplyResult{"w1", "op-1", 7, false, false, true}),
       R"({"workbookId":"w1","operationId":"op-1","workbookVersion":7,"applied":false,"canUndo":false,"canRedo":true})"},
      {result_json_text(phase_only), R"({"workbookId":"w1","operationId":"op","phase":"begin"})"},
      {result_json_text(read_step),
       R"({"workbookId":"w1","operationId":"op","phase":"read_entry",)"
       R"("manifest":{"entryNames":["a"],"entryByteLengths":[3],"sourceSha256":"x"},)"
       R"("chunk":{"name":"a","chunkIndex":0,"totalChunks":1,"content":"YWJj","contentSha256":"y"},)"
       R"("chunksReceived":1,"saved":true,"workbookVersion":8,"contentVersion":9})"},
      {result_json_text(canceled),
       R"({"workbookId":"w1","operationId":"op","phase":"commit","saved":false,"canceled":true,"workbookVersion":8})"},
      {result_json_text(CsvExportResult{true, "a.csv", 12, 3, {}}),
       R"({"exported":true,"fileName":"a.csv","byteLength":12,"sessionVersion":3})"},
      {result_json_text(CsvExportResult{
           false, {}, {}, {}, ErrorEnvelope::make(StableErrorCode::ExportFailed, "失败", "重试")}),
       R"({"exported":false,"error":{"errorCode":"EXPORT_FAILED","message":"失败","dataAffected":false,"nextStep":"重试"}})"},
      {result_json_text(CsvImportResult{kBudget, 1, {plain_sheet("s1", "data")}}),
       std::string("{\"workbook\":") + std::string(kBudgetText) +
           R"(,"contentVersion":1,"sheets":[{"id":"s1","name":"data","rowCount":1000,"columnCount":26}]})"},
      {result_json_text(ClipboardParseResult{
           1, 2, {{"1", "x"}}, {clipboard_write_operation(std::nullopt, "1\tx")}}),
       R"({"rows":1,"cols":2,"values":[["1","x"]],"operations":[{"range":null,"tsv":"1\tx","type":"range.write"}]})"},
      {result_json_text(ClipboardParseResult{0, 0, {}, {clipboard_write_operation("B2", "")}}),
       R"({"rows":0,"cols":0,"values":[],"operations":[{"range":"B2","tsv":"","type":"range.write"}]})"},
      {result_json_text(ClipboardFormatResult{"a\tb\n", 4}), R"({"text":"a\tb\n","byteLength":4})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace ombrix
