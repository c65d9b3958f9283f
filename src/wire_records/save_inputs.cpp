/*
 * Ties the members of the four save records to their JSON keys, so that the shared record reader
 * can fill them. The order within a table matters as well as the names, since a record may also
 * arrive as an array whose elements are matched by place. The save input's table takes in the
 * other three records through the types of its nested members. Each table is built on the first
 * call of its function and shared by later calls.
 */
#include "wire_records/save_inputs.h"

namespace ombrix {

const RecordSpec<BriskoSheetsEntryRef>& BriskoSheetsEntryRef::record_spec() {
  using R = BriskoSheetsEntryRef;
  static const RecordSpec<R> spec{"BriskoSheetsEntryRef",
                                  {required_field<&R::name>("name"),
                                   required_field<&R::chunk_index>("chunkIndex")}};
  return spec;
}

const RecordSpec<BriskoSheetsEntryChunk>& BriskoSheetsEntryChunk::record_spec() {
  using R = BriskoSheetsEntryChunk;
  static const RecordSpec<R> spec{"BriskoSheetsEntryChunk",
                                  {required_field<&R::name>("name"),
                                   required_field<&R::chunk_index>("chunkIndex"),
                                   required_field<&R::total_chunks>("totalChunks"),
                                   required_field<&R::content>("content"),
                                   required_field<&R::content_sha256>("contentSha256")}};
  return spec;
}

const RecordSpec<BriskoSheetsSaveCommit>& BriskoSheetsSaveCommit::record_spec() {
  using R = BriskoSheetsSaveCommit;
  static const RecordSpec<R> spec{"BriskoSheetsSaveCommit",
                                  {required_field<&R::save_request>("saveRequest"),
                                   required_field<&R::removals>("removals"),
                                   required_field<&R::added_entry_names>("addedEntryNames")}};
  return spec;
}

const RecordSpec<BriskoSheetsSaveInput>& BriskoSheetsSaveInput::record_spec() {
  using R = BriskoSheetsSaveInput;
  // The defaulted fields stay last so that an array may end early. A commit sent alone in that
  // form still needs null in the fifth and sixth places.
  static const RecordSpec<R> spec{
      "BriskoSheetsSaveInput",
      {required_field<&R::workbook_id>("workbookId"),
       required_field<&R::operation_id>("operationId"),
       required_field<&R::expected_workbook_version>("expectedWorkbookVersion"),
       required_field<&R::phase>("phase"), defaulted_field<&R::read_entry>("readEntry"),
       defaulted_field<&R::write_entry>("writeEntry"), defaulted_field<&R::commit>("commit")}};
  return spec;
}

}  // namespace ombrix
