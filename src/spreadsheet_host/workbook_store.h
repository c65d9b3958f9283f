#pragma once
// The workbook registry: the durable list of workbooks in the domain
// database, their names and versions. Synchronous, over one connection that
// it owns; the workbook host serialises every call behind its database lock.
// Reads no clock: callers pass every time stamp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spreadsheet_host/workbook_error.h"
#include "storage/sqlite.h"
#include "storage/statement_cache.h"

namespace ombrix::spreadsheet_host {

// One row of `workbooks` as listed or loaded.
struct WorkbookRecord {
  std::string id;
  std::string display_name;
  std::string engine;
  std::int64_t workbook_version = 0;
  std::int64_t updated_at_ms = 0;

  bool operator==(const WorkbookRecord&) const = default;
};

// A listed workbook and whether its pointer to a complete file is set.
struct ListedWorkbook {
  WorkbookRecord record;
  bool has_complete_xlsx = false;
};

enum class WriteSource : std::uint8_t { User, Mcp };

// The metadata of one write, checked against the registry.
struct OperationMeta {
  std::string operation_id;
  std::string workbook_id;
  std::int64_t expected_workbook_version = 0;
  std::int64_t operation_count = 0;
  WriteSource source = WriteSource::User;
};

class WorkbookStore {
 public:
  // Takes the connection over once "PRAGMA foreign_keys" reads 1; otherwise
  // StoreUnavailable (or Storage when the pragma fails) and the connection
  // is closed.
  static Result<WorkbookStore, WorkbookError> open(sqlite::Connection connection);

  WorkbookStore(WorkbookStore&&) noexcept = default;
  WorkbookStore& operator=(WorkbookStore&&) noexcept = default;

  Result<bool, WorkbookError> foreign_keys_enabled();

  // Every workbook, most recently updated first, ties by display name bytes.
  Result<std::vector<WorkbookRecord>, WorkbookError> list_workbooks();
  // The same list, each with its file pointer, read in one statement: one
  // snapshot, and one read transaction in place of one per workbook.
  Result<std::vector<ListedWorkbook>, WorkbookError> list_workbooks_with_files();
  // NotFound when there is no such row.
  Result<WorkbookRecord, WorkbookError> load_workbook_row(std::string_view workbook_id);
  // A missing row is a Storage failure; callers treat any failure as no name.
  Result<std::string, WorkbookError> load_workbook_display_name(std::string_view workbook_id);
  // Absent when the row is missing or its pointer is NULL.
  Result<std::optional<std::string>, WorkbookError> load_latest_complete_xlsx_id(
      std::string_view workbook_id);
  // Whether some workbook's trimmed name equals `display_name` byte for byte.
  Result<bool, WorkbookError> count_workbooks_with_display_name(std::string_view display_name);

  // Renames; the name clash is checked before existence, so a missing
  // workbook with a clashing name reports the clash.
  Status<WorkbookError> rename_workbook(std::string_view workbook_id, std::string_view display_name,
                                        std::int64_t now_ms);
  // Removes the workbook's rows of every table in one transaction. Files on
  // disk are the host's business.
  Status<WorkbookError> delete_workbook_rows(std::string_view workbook_id);
  // Validates a write's metadata and that its workbook exists; writes nothing.
  Status<WorkbookError> check_operation_target(const OperationMeta& meta);

  // For the XLSX file authority, which shares the connection.
  sqlite::Connection& connection() { return connection_; }
  const sqlite::Connection& connection() const { return connection_; }

 private:
  explicit WorkbookStore(sqlite::Connection connection) : connection_(std::move(connection)) {}
  sqlite::Connection connection_;
  // The reads every listing repeats, compiled once; after the connection,
  // so its statements are finalised first.
  sqlite::StatementCache statements_;
};

}  // namespace ombrix::spreadsheet_host
