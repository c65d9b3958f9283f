#pragma once
// Records the Docs app receives: the document record, the list entry with
// its writability, the results of the document commands and the payloads of
// the two document events. Write them with result_json_text() or, nested,
// write_json(); keys come in member order, an absent optional member is left
// out except a document's "saveState", which is written as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "wire_records/document_states.h"
#include "wire_records/result_writing.h"
#include "wire_records/sheet_states.h"

namespace ombrix {

struct DocumentRecord {
  std::string document_id;
  std::string display_name;
  std::string updated_at;
  std::optional<WorkbookSaveState> save_state;  // null when absent
  std::int64_t content_version = 0;
  std::optional<DocumentFormat> doc_format;

  bool operator==(const DocumentRecord&) const = default;
};

// A writable document without a reason is {"writable":true}.
struct DocumentWritability {
  bool writable = false;
  std::optional<WritabilityReason> reason;

  bool operator==(const DocumentWritability&) const = default;
};

struct DocumentListEntry {
  std::string document_id;
  std::string display_name;
  std::string updated_at;
  std::optional<WorkbookSaveState> save_state;  // null when absent
  std::int64_t content_version = 0;
  DocumentFormat doc_format = DocumentFormat::BriskoDocx;
  DocumentWritability writability;

  bool operator==(const DocumentListEntry&) const = default;
};

// brisko_document_list.
struct DocumentList {
  std::vector<DocumentListEntry> documents;
};

// brisko_document_open. `docx` is the whole current file in standard Base64.
struct DocumentOpenResult {
  DocumentRecord document;
  std::string docx;
  std::int64_t content_version = 0;
  WorkbookSaveState save_state = WorkbookSaveState::Ready;
};

// brisko_document_rename and brisko_document_save.
struct DocumentResult {
  DocumentRecord document;
};

// brisko_document_create.
struct DocumentCreateResult {
  DocumentRecord document;
  std::int64_t content_version = 0;
};

// brisko_document_import: {"cancelled":true} when the user closed the file
// dialog, else "cancelled":false, "document", "contentVersion".
struct DocumentImportResult {
  struct Imported {
    DocumentRecord document;
    std::int64_t content_version = 0;
  };
  std::optional<Imported> imported;
};

// brisko_document_save_as: {"cancelled":true} when the user closed the save
// dialog, else "cancelled":false, "documentId", "saved",
// "externalTargetChanged".
struct DocumentSaveAsResult {
  struct Written {
    std::string document_id;
    bool saved = false;
    bool external_target_changed = false;
  };
  std::optional<Written> written;
};

// brisko_document_close.
struct DocumentCloseResult {
  std::string document_id;
  bool closed = false;
};

// brisko_document_delete_prepare (one key more than the workbook's).
struct DocumentDeletePrepareResult {
  std::string confirmation_handle;
  std::int32_t expires_in_secs = 0;
  std::int64_t content_version = 0;
};

// brisko_document_delete.
struct DocumentDeleteResult {
  std::string document_id;
};

// brisko_document_session_update.
struct DocumentSessionUpdateResult {
  std::string document_id;
  DocumentSessionState state = DocumentSessionState::Dirty;
};

// Payload of "brisko-document-content-updated".
struct DocumentContentUpdated {
  std::string document_id;
  std::int64_t content_version = 0;
};

// Payload of "brisko-document-external-change".
struct DocumentExternalChange {
  std::string document_id;
  DocumentChangeKind kind = DocumentChangeKind::ExternalTargetChanged;
};

void write_json(JsonWriter& writer, const DocumentRecord& document);
void write_json(JsonWriter& writer, const DocumentWritability& writability);
void write_json(JsonWriter& writer, const DocumentListEntry& entry);
void write_json(JsonWriter& writer, const DocumentList& list);
void write_json(JsonWriter& writer, const DocumentOpenResult& result);
void write_json(JsonWriter& writer, const DocumentResult& result);
void write_json(JsonWriter& writer, const DocumentCreateResult& result);
void write_json(JsonWriter& writer, const DocumentImportResult& result);
void write_json(JsonWriter& writer, const DocumentSaveAsResult& result);
void write_json(JsonWriter& writer, const DocumentCloseResult& result);
void write_json(JsonWriter& writer, const DocumentDeletePrepareResult& result);
void write_json(JsonWriter& writer, const DocumentDeleteResult& result);
void write_json(JsonWriter& writer, const DocumentSessionUpdateResult& result);
void write_json(JsonWriter& writer, const DocumentContentUpdated& payload);
void write_json(JsonWriter& writer, const DocumentExternalChange& payload);

}  // namespace ombrix
