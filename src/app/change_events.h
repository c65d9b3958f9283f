#pragma once
// Front-end change events pushed by the stores when something changed that
// the front end did not do itself, and the on/off reader of environment
// switches. Emitting never fails the caller: a lost event is dropped.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/runtime_owner.h"
#include "platform/shell.h"
#include "spreadsheet_host/sheet_change_events.h"
#include "spreadsheet_host/sheets_host.h"
#include "wire_records/document_states.h"

namespace ombrix::app {

inline constexpr const char* kDocumentContentUpdatedEvent = "brisko-document-content-updated";
inline constexpr const char* kDocumentExternalChangeEvent = "brisko-document-external-change";
inline constexpr const char* kSheetsExternalChangeEvent = "brisko-sheets-external-change";

// The workbook host's change hook, called on whichever thread published the
// change. A change an AI client made through the MCP tools is announced as
// {"workbookId","contentVersion","kind":"external_write","sheetId"} with the
// host's cached version (0 when it holds none), so the front end can tell it
// from its own edits; every change, announced or not, then goes to the
// browser viewers through the owner (dropped when no viewer runs).
void emit_sheets_external_change(platform::Shell& shell, RuntimeOwner& owner, const spreadsheet_host::SheetsHost& host,
                                 const spreadsheet_host::SheetChangeEvent& change);

// The document store's content hook: {"documentId","contentVersion"}.
void emit_document_content_updated(platform::Shell& shell, const std::string& document_id,
                                   std::int64_t content_version);

// The document store's outside-change hook: {"documentId","kind"}.
void emit_document_external_change(platform::Shell& shell, const std::string& document_id,
                                   DocumentChangeKind kind);

// True for exactly "1", or "true" in any ASCII letter case; false for
// everything else, "yes", " 1" and "true " included.
bool env_flag_is_true(std::string_view value);

}  // namespace ombrix::app
