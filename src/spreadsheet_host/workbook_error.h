#pragma once
// The one failure type of the workbook registry, the XLSX file authority and
// the write coordinator, and its mapping to the error record users see.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "storage/sqlite.h"

namespace ombrix::spreadsheet_host {

enum class WorkbookErrorKind : std::uint8_t {
  NotFound,          // the workbook row does not exist
  VersionConflict,   // a compare-and-set on the version matched no row
  Busy,              // another writer holds the write lease
  AiWritePaused,     // AI writes of the workbook are paused
  Cancelled,         // a queued write was cancelled before it started
  FileNotPending,    // no pending file row with that id and workbook
  Invalid,           // a refused request; `text` says which (English, logs only)
  Restricted,        // the workbook's session is restricted
  SnapshotNotSaved,  // raised by nothing here; mapped like the others
  StoreUnavailable,  // foreign keys off, or the registry never opened
  Storage,           // a statement failed; `text` holds the database message
  Closed,            // the application is shutting down: no new write may begin
};

struct WorkbookError {
  WorkbookErrorKind kind = WorkbookErrorKind::Storage;
  std::string text;

  static WorkbookError of(WorkbookErrorKind kind) { return {kind, {}}; }
  static WorkbookError invalid(std::string_view text) {
    return {WorkbookErrorKind::Invalid, std::string(text)};
  }
  static WorkbookError storage(const sqlite::Error& error) {
    return {WorkbookErrorKind::Storage, error.message};
  }

  bool operator==(const WorkbookError&) const = default;
};

// "NotFound", "Busy", …: for log lines and test messages.
std::string_view workbook_error_kind_name(WorkbookErrorKind kind);

// The user-facing record of a registry or coordinator failure: a stable code
// with its Chinese message and next step. The carried text is not shown.
ErrorEnvelope workbook_error_to_user_error(const WorkbookError& error);

}  // namespace ombrix::spreadsheet_host
