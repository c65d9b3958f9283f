#pragma once
// Input records of the document commands. The readers make no check of
// content (lengths, ids, handles, the Base64 text of `docx`, versions).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_records/document_states.h"
#include "wire_records/record_reader.h"

namespace ombrix {

// brisko_document_open.
struct BriskoDocumentOpenInput {
  std::string document_id;

  static const RecordSpec<BriskoDocumentOpenInput>& record_spec();
  bool operator==(const BriskoDocumentOpenInput&) const = default;
};

// brisko_document_create: an optional name for the new blank document (array
// form: one element, null for none).
struct BriskoDocumentCreateInput {
  std::optional<std::string> display_name;

  static const RecordSpec<BriskoDocumentCreateInput>& record_spec();
  bool operator==(const BriskoDocumentCreateInput&) const = default;
};

// brisko_document_import: an optional name for the imported document.
struct BriskoDocumentImportInput {
  std::optional<std::string> display_name;

  static const RecordSpec<BriskoDocumentImportInput>& record_spec();
  bool operator==(const BriskoDocumentImportInput&) const = default;
};

// brisko_document_save: the whole DOCX file as Base64 text, the version it is
// based on, and the package parts the editor removed (may be left off).
struct BriskoDocumentSaveInput {
  std::string document_id;
  std::string docx;
  std::int64_t expected_content_version = 0;
  std::optional<std::vector<std::string>> removed_parts;

  static const RecordSpec<BriskoDocumentSaveInput>& record_spec();
  bool operator==(const BriskoDocumentSaveInput&) const = default;
};

// brisko_document_save_as.
struct BriskoDocumentSaveAsInput {
  std::string document_id;
  std::int64_t expected_content_version = 0;

  static const RecordSpec<BriskoDocumentSaveAsInput>& record_spec();
  bool operator==(const BriskoDocumentSaveAsInput&) const = default;
};

// brisko_document_close.
struct BriskoDocumentCloseInput {
  std::string document_id;
  bool discard_unsaved = false;

  static const RecordSpec<BriskoDocumentCloseInput>& record_spec();
  bool operator==(const BriskoDocumentCloseInput&) const = default;
};

// brisko_document_delete_prepare.
struct BriskoDocumentDeletePrepareInput {
  std::string document_id;
  bool discard_unsaved = false;

  static const RecordSpec<BriskoDocumentDeletePrepareInput>& record_spec();
  bool operator==(const BriskoDocumentDeletePrepareInput&) const = default;
};

// brisko_document_delete: the document and its confirmation handle.
struct BriskoDocumentDeleteInput {
  std::string document_id;
  std::string confirmation_handle;

  static const RecordSpec<BriskoDocumentDeleteInput>& record_spec();
  bool operator==(const BriskoDocumentDeleteInput&) const = default;
};

// brisko_document_session_update.
struct BriskoDocumentSessionUpdateInput {
  std::string document_id;
  DocumentSessionState state = DocumentSessionState::Dirty;
  std::optional<std::int64_t> expected_content_version;

  static const RecordSpec<BriskoDocumentSessionUpdateInput>& record_spec();
  bool operator==(const BriskoDocumentSessionUpdateInput&) const = default;
};

// brisko_document_rename.
struct BriskoDocumentRenameInput {
  std::string document_id;
  std::string display_name;

  static const RecordSpec<BriskoDocumentRenameInput>& record_spec();
  bool operator==(const BriskoDocumentRenameInput&) const = default;
};

}  // namespace ombrix
