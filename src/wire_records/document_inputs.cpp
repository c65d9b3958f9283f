/*
 * Lists, for each document command's input record, the JSON keys, the members they fill and
 * whether each must be given. Each record_spec() builds its table on the first call and returns
 * the same object from then on; the initialisation of a local static is thread-safe. That one
 * lasting object matters beyond reading, since the command table keeps using the address of its
 * shape for help and debug checks. The key strings are matched exactly, so changing one changes
 * what callers must send.
 */
#include "wire_records/document_inputs.h"

namespace ombrix {

const RecordSpec<BriskoDocumentOpenInput>& BriskoDocumentOpenInput::record_spec() {
  using R = BriskoDocumentOpenInput;
  static const RecordSpec<R> spec{"BriskoDocumentOpenInput",
                                  {required_field<&R::document_id>("documentId")}};
  return spec;
}

const RecordSpec<BriskoDocumentCreateInput>& BriskoDocumentCreateInput::record_spec() {
  using R = BriskoDocumentCreateInput;
  // The only field is optional, so an empty object is a complete input; the `input` key itself is
  // still required for this command.
  static const RecordSpec<R> spec{"BriskoDocumentCreateInput",
                                  {optional_field<&R::display_name>("displayName")}};
  return spec;
}

const RecordSpec<BriskoDocumentImportInput>& BriskoDocumentImportInput::record_spec() {
  using R = BriskoDocumentImportInput;
  static const RecordSpec<R> spec{"BriskoDocumentImportInput",
                                  {optional_field<&R::display_name>("displayName")}};
  return spec;
}

const RecordSpec<BriskoDocumentSaveInput>& BriskoDocumentSaveInput::record_spec() {
  using R = BriskoDocumentSaveInput;
  // removedParts is the one key that may be left out; the member then keeps its default. The other
  // three, the expected version among them, have to be sent with each save.
  static const RecordSpec<R> spec{
      "BriskoDocumentSaveInput",
      {required_field<&R::document_id>("documentId"), required_field<&R::docx>("docx"),
       required_field<&R::expected_content_version>("expectedContentVersion"),
       defaulted_field<&R::removed_parts>("removedParts")}};
  return spec;
}

const RecordSpec<BriskoDocumentSaveAsInput>& BriskoDocumentSaveAsInput::record_spec() {
  using R = BriskoDocumentSaveAsInput;
  // Unlike the plain save this takes no docx, only the document and the version the caller expects
  // it to have.
  static const RecordSpec<R> spec{
      "BriskoDocumentSaveAsInput",
      {required_field<&R::document_id>("documentId"),
       required_field<&R::expected_content_version>("expectedContentVersion")}};
  return spec;
}

const RecordSpec<BriskoDocumentCloseInput>& BriskoDocumentCloseInput::record_spec() {
  using R = BriskoDocumentCloseInput;
  // discardUnsaved has no default: a caller has to state the choice, and leaving it out is refused
  // instead of being read as false.
  static const RecordSpec<R> spec{"BriskoDocumentCloseInput",
                                  {required_field<&R::document_id>("documentId"),
                                   required_field<&R::discard_unsaved>("discardUnsaved")}};
  return spec;
}

const RecordSpec<BriskoDocumentDeletePrepareInput>&
BriskoDocumentDeletePrepareInput::record_spec() {
  using R = BriskoDocumentDeletePrepareInput;
  // Same two keys as the close input, but a type of its own, which keeps the two commands distinct
  // in the debug check.
  static const RecordSpec<R> spec{"BriskoDocumentDeletePrepareInput",
                                  {required_field<&R::document_id>("documentId"),
                                   required_field<&R::discard_unsaved>("discardUnsaved")}};
  return spec;
}

const RecordSpec<BriskoDocumentDeleteInput>& BriskoDocumentDeleteInput::record_spec() {
  using R = BriskoDocumentDeleteInput;
  // Asks for a confirmationHandle where the prepare record asks for discardUnsaved, so the two
  // inputs are not interchangeable.
  static const RecordSpec<R> spec{"BriskoDocumentDeleteInput",
                                  {required_field<&R::document_id>("documentId"),
                                   required_field<&R::confirmation_handle>("confirmationHandle")}};
  return spec;
}

const RecordSpec<BriskoDocumentSessionUpdateInput>&
BriskoDocumentSessionUpdateInput::record_spec() {
  using R = BriskoDocumentSessionUpdateInput;
  // The expected version is optional here, whereas both save records require it, so the command
  // has to cope with its absence.
  static const RecordSpec<R> spec{
      "BriskoDocumentSessionUpdateInput",
      {required_field<&R::document_id>("documentId"), required_field<&R::state>("state"),
       optional_field<&R::expected_content_version>("expectedContentVersion")}};
  return spec;
}

const RecordSpec<BriskoDocumentRenameInput>& BriskoDocumentRenameInput::record_spec() {
  using R = BriskoDocumentRenameInput;
  // displayName is required here, while create and import accept an input without it.
  static const RecordSpec<R> spec{"BriskoDocumentRenameInput",
                                  {required_field<&R::document_id>("documentId"),
                                   required_field<&R::display_name>("displayName")}};
  return spec;
}

}  // namespace ombrix
