/*
 * Turns the results of the document commands and the two event payloads into JSON, one write_json
 * overload per record. Each overload opens an object, writes its members and closes it, so the
 * order of the calls is the order of the keys. A nested record is written by the overload of its
 * own type: a list writes its entries, and an entry its writability. Nothing is kept between
 * calls; the writer passed in carries the output.
 */
#include "wire_records/document_records.h"

namespace ombrix {

// An empty save_state still yields "saveState":null, while an empty doc_format drops its key, so a
// reader can count on five keys and must test for the sixth.
void write_json(JsonWriter& writer, const DocumentRecord& document) {
  writer.begin_object();
  write_member(writer, "documentId", document.document_id);
  write_member(writer, "displayName", document.display_name);
  write_member(writer, "updatedAt", document.updated_at);
  write_nullable_member(writer, "saveState", document.save_state);
  write_member(writer, "contentVersion", document.content_version);
  write_optional_member(writer, "docFormat", document.doc_format);
  writer.end_object();
}

// Flag and reason are written independently: a false flag with Restricted gives
// {"writable":false,"reason":"restricted"}, and a reason beside a true flag would be written too.
void write_json(JsonWriter& writer, const DocumentWritability& writability) {
  writer.begin_object();
  write_member(writer, "writable", writability.writable);
  write_optional_member(writer, "reason", writability.reason);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentListEntry& entry) {
  writer.begin_object();
  write_member(writer, "documentId", entry.document_id);
  write_member(writer, "displayName", entry.display_name);
  write_member(writer, "updatedAt", entry.updated_at);
  write_nullable_member(writer, "saveState", entry.save_state);
  write_member(writer, "contentVersion", entry.content_version);
  // doc_format is a plain value here, so the key is there in each entry, unlike in DocumentRecord.
  write_member(writer, "docFormat", entry.doc_format);
  write_member(writer, "writability", entry.writability);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentList& list) {
  writer.begin_object();
  write_member(writer, "documents", list.documents);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentOpenResult& result) {
  writer.begin_object();
  write_member(writer, "document", result.document);
  write_member(writer, "docx", result.docx);
  // Version and save state stand beside the document as well as inside it. They come from the
  // result's own fields, and nothing here compares the two copies.
  write_member(writer, "contentVersion", result.content_version);
  write_member(writer, "saveState", result.save_state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentResult& result) {
  writer.begin_object();
  write_member(writer, "document", result.document);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentCreateResult& result) {
  writer.begin_object();
  write_member(writer, "document", result.document);
  write_member(writer, "contentVersion", result.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentImportResult& result) {
  writer.begin_object();
  // The flag is derived from the optional, so it cannot contradict the members below. An import at
  // version 3 gives "cancelled":false, the document and "contentVersion":3.
  write_member(writer, "cancelled", !result.imported.has_value());
  if (result.imported) {
    write_member(writer, "document", result.imported->document);
    write_member(writer, "contentVersion", result.imported->content_version);
  }
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentSaveAsResult& result) {
  writer.begin_object();
  write_member(writer, "cancelled", !result.written.has_value());
  // The test keeps an empty optional from being dereferenced. A written result whose `saved` is
  // false still has all four keys, so "saved":false is a different answer from a cancelled dialog.
  if (result.written) {
    write_member(writer, "documentId", result.written->document_id);
    write_member(writer, "saved", result.written->saved);
    write_member(writer, "externalTargetChanged", result.written->external_target_changed);
  }
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentCloseResult& result) {
  writer.begin_object();
  write_member(writer, "documentId", result.document_id);
  write_member(writer, "closed", result.closed);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentDeletePrepareResult& result) {
  writer.begin_object();
  write_member(writer, "confirmationHandle", result.confirmation_handle);
  write_member(writer, "expiresInSecs", result.expires_in_secs);
  write_member(writer, "contentVersion", result.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentDeleteResult& result) {
  writer.begin_object();
  write_member(writer, "documentId", result.document_id);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentSessionUpdateResult& result) {
  writer.begin_object();
  write_member(writer, "documentId", result.document_id);
  write_member(writer, "state", result.state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentContentUpdated& payload) {
  writer.begin_object();
  write_member(writer, "documentId", payload.document_id);
  write_member(writer, "contentVersion", payload.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DocumentExternalChange& payload) {
  writer.begin_object();
  write_member(writer, "documentId", payload.document_id);
  write_member(writer, "kind", payload.kind);
  writer.end_object();
}

}  // namespace ombrix
