/*
 * Gives each spreadsheet command input the table by which the shared record reader turns JSON into
 * its members. A table decides three things for a member: its key, its place in the array form,
 * and whether it may be missing. An optional field may lack its key but keeps its place in an
 * array, while a defaulted field may also be left off the array's end. Reordering a table or
 * swapping one kind for the other therefore changes which inputs are accepted. Each table is a
 * function-local static, so the returned reference stays valid for later calls.
 */
#include "wire_records/sheet_inputs.h"

namespace ombrix {

const RecordSpec<BriskoSheetsSessionOpenInput>& BriskoSheetsSessionOpenInput::record_spec() {
  using R = BriskoSheetsSessionOpenInput;
  // The dialog flag is second, so giving it alone in the array form takes [null, true]; [] leaves
  // both members empty.
  static const RecordSpec<R> spec{"BriskoSheetsSessionOpenInput",
                                  {defaulted_field<&R::workbook_id>("workbookId"),
                                   defaulted_field<&R::open_xlsx_dialog>("openXlsxDialog")}};
  return spec;
}

const RecordSpec<BriskoSheetsSessionCloseInput>& BriskoSheetsSessionCloseInput::record_spec() {
  using R = BriskoSheetsSessionCloseInput;
  // The flag is optional rather than defaulted, so the array form keeps two elements, with null
  // for a flag that is not given.
  static const RecordSpec<R> spec{"BriskoSheetsSessionCloseInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   optional_field<&R::discard_unsaved>("discardUnsaved")}};
  return spec;
}

const RecordSpec<BriskoSheetsSessionUpdateInput>& BriskoSheetsSessionUpdateInput::record_spec() {
  using R = BriskoSheetsSessionUpdateInput;
  // The state is required, so the Dirty initializer in the struct does not stand in for a missing
  // key. The version may be absent and then stays an empty optional, not zero.
  static const RecordSpec<R> spec{
      "BriskoSheetsSessionUpdateInput",
      {required_field<&R::workbook_id>("workbookId"), required_field<&R::state>("state"),
       optional_field<&R::expected_workbook_version>("expectedWorkbookVersion")}};
  return spec;
}

const RecordSpec<BriskoSheetsRangeReadInput>& BriskoSheetsRangeReadInput::record_spec() {
  using R = BriskoSheetsRangeReadInput;
  static const RecordSpec<R> spec{"BriskoSheetsRangeReadInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   optional_field<&R::sheet_id>("sheetId"),
                                   required_field<&R::range>("range")}};
  return spec;
}

const RecordSpec<BriskoSheetsFormulaCellsInput>& BriskoSheetsFormulaCellsInput::record_spec() {
  using R = BriskoSheetsFormulaCellsInput;
  // For a read without a sheet, the array form is [id, null, range]. With only two elements, the
  // second would fall in the sheet's place and the range would be missing.
  static const RecordSpec<R> spec{"BriskoSheetsFormulaCellsInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   defaulted_field<&R::sheet_id>("sheetId"),
                                   required_field<&R::range>("range")}};
  return spec;
}

const RecordSpec<BriskoSheetsAiWriteStopInput>& BriskoSheetsAiWriteStopInput::record_spec() {
  using R = BriskoSheetsAiWriteStopInput;
  static const RecordSpec<R> spec{"BriskoSheetsAiWriteStopInput",
                                  {required_field<&R::workbook_id>("workbookId"),
                                   required_field<&R::paused>("paused")}};
  return spec;
}

const RecordSpec<BriskoSheetsEditsApplyInput>& BriskoSheetsEditsApplyInput::record_spec() {
  using R = BriskoSheetsEditsApplyInput;
  // Unlike the session update, an edit batch must name the version it expects. The operations come
  // fifth, so an array without a sheet carries null in fourth place.
  static const RecordSpec<R> spec{
      "BriskoSheetsEditsApplyInput",
      {required_field<&R::workbook_id>("workbookId"),
       required_field<&R::operation_id>("operationId"),
       required_field<&R::expected_workbook_version>("expectedWorkbookVersion"),
       optional_field<&R::sheet_id>("sheetId"), required_field<&R::operations>("operations")}};
  return spec;
}

const RecordSpec<BriskoSheetsClipboardParseInput>& BriskoSheetsClipboardParseInput::record_spec() {
  using R = BriskoSheetsClipboardParseInput;
  static const RecordSpec<R> spec{"BriskoSheetsClipboardParseInput",
                                  {required_field<&R::text>("text"),
                                   optional_field<&R::target_range>("targetRange")}};
  return spec;
}

const RecordSpec<BriskoSheetsClipboardFormatInput>&
BriskoSheetsClipboardFormatInput::record_spec() {
  using R = BriskoSheetsClipboardFormatInput;
  static const RecordSpec<R> spec{"BriskoSheetsClipboardFormatInput",
                                  {required_field<&R::values>("values")}};
  return spec;
}

const RecordSpec<BriskoSheetsImportCsvInput>& BriskoSheetsImportCsvInput::record_spec() {
  using R = BriskoSheetsImportCsvInput;
  // Nothing here demands a source: an input with neither text nor dialog flag still reads, and the
  // command has to deal with it. A display name alone in the array form is [null, null, name].
  static const RecordSpec<R> spec{"BriskoSheetsImportCsvInput",
                                  {defaulted_field<&R::csv_text>("csvText"),
                                   defaulted_field<&R::from_open_dialog>("fromOpenDialog"),
                                   defaulted_field<&R::display_name>("displayName")}};
  return spec;
}

const RecordSpec<BriskoSheetsExportCsvInput>& BriskoSheetsExportCsvInput::record_spec() {
  using R = BriskoSheetsExportCsvInput;
  static const RecordSpec<R> spec{
      "BriskoSheetsExportCsvInput",
      {required_field<&R::workbook_id>("workbookId"),
       defaulted_field<&R::suggested_file_name>("suggestedFileName")}};
  return spec;
}

}  // namespace ombrix
