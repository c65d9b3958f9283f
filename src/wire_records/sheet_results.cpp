/*
 * Writes sheet command results as JSON objects, each writer opening one object, putting its
 * members in wire order and closing it again. Members a reader can count on go through
 * write_member and those that may be absent through write_optional_member, so swapping one call
 * for the other changes the wire contract. The writers compare no member with another: counts,
 * flags and versions must already agree when the result arrives. One helper builds a JSON value
 * instead, the edit operation carried by a clipboard parse.
 */
#include "wire_records/sheet_results.h"

namespace ombrix {

// The object keeps its keys sorted, as nlohmann::json does by default, so the order of the
// assignments does not set the order of the output.
nlohmann::json clipboard_write_operation(const std::optional<std::string>& target_range,
                                         const std::string& tsv) {
  nlohmann::json operation = nlohmann::json::object();
  // Both arms are wrapped as JSON to share one type, and the key stays present without a target:
  // "B2" gives "range": "B2", no target gives "range": null.
  operation["range"] = target_range ? nlohmann::json(*target_range) : nlohmann::json(nullptr);
  operation["tsv"] = tsv;
  // This text must stay equal to the type in sheet_op::RangeWrite::kind, or ApplyOp would refuse
  // the operation as an unknown variant.
  operation["type"] = "range.write";
  return operation;
}

void write_json(JsonWriter& writer, const RangeReadResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "sheetId", result.sheet_id);
  write_member(writer, "range", result.range);
  write_member(writer, "values", result.values);
  // Left out means not supplied; a grid that is present but empty is still written.
  write_optional_member(writer, "displayTexts", result.display_texts);
  write_optional_member(writer, "styles", result.styles);
  write_optional_member(writer, "formulas", result.formulas);
  write_optional_member(writer, "merges", result.merges);
  write_optional_member(writer, "rows", result.rows);
  write_member(writer, "contentVersion", result.content_version);
  write_optional_member(writer, "canUndo", result.can_undo);
  write_optional_member(writer, "canRedo", result.can_redo);
  writer.end_object();
}

void write_json(JsonWriter& writer, const FormulaCellsResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "sheetId", result.sheet_id);
  write_member(writer, "range", result.range);
  write_member(writer, "cells", result.cells);
  write_member(writer, "indexingComplete", result.indexing_complete);
  // Written even when false, so a reader need not tell false from a missing key.
  write_member(writer, "truncated", result.truncated);
  write_member(writer, "contentVersion", result.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const EditsApplyResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "operationId", result.operation_id);
  write_member(writer, "workbookVersion", result.workbook_version);
  write_member(writer, "applied", result.applied);
  // Three cases reach the reader: true, false, or no key when the state is not given.
  write_optional_member(writer, "canUndo", result.can_undo);
  write_optional_member(writer, "canRedo", result.can_redo);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetsSaveResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "operationId", result.operation_id);
  write_member(writer, "phase", result.phase);
  // From here on the keys depend on the step: one that fills only chunks_received with 3 ends in
  // "chunksReceived": 3 after its phase.
  write_optional_member(writer, "manifest", result.manifest);
  write_optional_member(writer, "chunk", result.chunk);
  write_optional_member(writer, "chunksReceived", result.chunks_received);
  write_optional_member(writer, "saved", result.saved);
  write_optional_member(writer, "workbookVersion", result.workbook_version);
  write_optional_member(writer, "contentVersion", result.content_version);
  writer.end_object();
}

// Repeats the key list of the plain save, so a change to a shared key has to be made in both
// writers.
void write_json(JsonWriter& writer, const SheetsSaveAsResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "operationId", result.operation_id);
  write_member(writer, "phase", result.phase);
  write_optional_member(writer, "manifest", result.manifest);
  write_optional_member(writer, "chunk", result.chunk);
  write_optional_member(writer, "chunksReceived", result.chunks_received);
  write_optional_member(writer, "saved", result.saved);
  write_optional_member(writer, "canceled", result.canceled);
  write_optional_member(writer, "workbookVersion", result.workbook_version);
  write_optional_member(writer, "contentVersion", result.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const CsvExportResult& result) {
  writer.begin_object();
  // Written as held, not worked out from whether an error is present.
  write_member(writer, "exported", result.exported);
  write_optional_member(writer, "fileName", result.file_name);
  write_optional_member(writer, "byteLength", result.byte_length);
  write_optional_member(writer, "sessionVersion", result.session_version);
  write_optional_member(writer, "error", result.error);
  writer.end_object();
}

void write_json(JsonWriter& writer, const CsvImportResult& result) {
  writer.begin_object();
  write_member(writer, "workbook", result.workbook);
  write_member(writer, "contentVersion", result.content_version);
  write_member(writer, "sheets", result.sheets);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ClipboardParseResult& result) {
  writer.begin_object();
  // A plain row count here, unlike the list of row properties under the same key in a range read;
  // it is not recomputed from the grid.
  write_member(writer, "rows", result.rows);
  write_member(writer, "cols", result.cols);
  write_member(writer, "values", result.values);
  write_member(writer, "operations", result.operations);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ClipboardFormatResult& result) {
  writer.begin_object();
  write_member(writer, "text", result.text);
  // Taken from the result, so it must be set with the text: "é1" is two characters but a length of
  // 3.
  write_member(writer, "byteLength", result.byte_length);
  writer.end_object();
}

}  // namespace ombrix
