#pragma once
// The catalogue of each workbook's stored XLSX versions (`workbook_xlsx_files`)
// and the compare-and-set by which a workbook's pointer moves from one
// complete file to the next. Writes no file contents: its callers write and
// verify each file before they record it here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/result.h"
#include "spreadsheet_host/workbook_store.h"

namespace ombrix::spreadsheet_host {

// A file about to be recorded. `created_at_ms` is the caller's "now".
struct NewXlsxFile {
  std::string workbook_id;
  std::string id;
  std::string content_blake3;
  std::string origin;  // "create", "import", "save" or "save_as"
  std::int64_t byte_length = 0;
  std::int64_t content_version = 0;
  std::int64_t created_at_ms = 0;
};

struct XlsxFileRecord {
  std::string id;
  std::string workbook_id;
  std::string relative_path;
  std::string content_blake3;
  std::int64_t byte_length = 0;
  std::int64_t content_version = 0;
  std::string origin;
  std::string state;

  bool operator==(const XlsxFileRecord&) const = default;
};

struct XlsxAuthorityState {
  std::string engine;
  std::optional<std::string> latest_complete_xlsx_id;
  std::int64_t workbook_version = 0;
};

// "integrations/sheets/brisko/{workbook_id}/v{content_version}-{file_id}.xlsx".
std::string xlsx_relative_path(std::string_view workbook_id, std::string_view file_id,
                               std::int64_t content_version);
// The data root joined with a stored relative path.
std::filesystem::path workbook_store_path(const std::filesystem::path& data_root,
                                          std::string_view relative_path);
// The folder holding a workbook's files under the data root.
std::filesystem::path workbook_folder(const std::filesystem::path& data_root,
                                      std::string_view workbook_id);

// Borrows the data root and the registry's connection for one call; the
// host builds one under its database lock.
class XlsxAuthority {
 public:
  XlsxAuthority(std::filesystem::path data_root, WorkbookStore& store)
      : data_root_(std::move(data_root)), db_(store.connection()) {}

  // One pending row in its own implicit transaction; the relative path.
  Result<std::string, WorkbookError> insert_pending_xlsx_file(const NewXlsxFile& file);
  // Completes the pending row and moves the pointer to it, if the workbook is
  // still at `expected_version`: FileNotPending, VersionConflict or Storage
  // leave nothing of the transaction.
  Status<WorkbookError> complete_xlsx_file_and_advance(const NewXlsxFile& file,
                                                       std::int64_t expected_version);
  // Save and save-as: inserts the row already complete and moves the pointer.
  Status<WorkbookError> insert_complete_xlsx_and_advance(const NewXlsxFile& file,
                                                         std::int64_t expected_version);
  // Create and import: the complete file row, then the workbook row pointing
  // at it, in one transaction. `file.workbook_id` and `file.created_at_ms`
  // are not used.
  Status<WorkbookError> insert_workbook_with_complete_xlsx(std::string_view workbook_id,
                                                           std::string_view display_name,
                                                           const NewXlsxFile& file,
                                                           std::int64_t now_ms);
  // The workbook's complete rows, newest version first.
  Result<std::vector<XlsxFileRecord>, WorkbookError> list_complete_xlsx_files(
      std::string_view workbook_id);
  // Absent when there is no such workbook.
  Result<std::optional<XlsxAuthorityState>, WorkbookError> load_workbook_xlsx_state(
      std::string_view workbook_id);
  // Removes the workbook's pending and rejected rows and their files (a file
  // that cannot be removed is ignored); the number of rows removed.
  Result<std::int64_t, WorkbookError> sweep_unfinished_xlsx_files(FileSystem& fs,
                                                                  std::string_view workbook_id);

  const std::filesystem::path& data_root() const { return data_root_; }

 private:
  std::filesystem::path data_root_;
  sqlite::Connection& db_;
};

}  // namespace ombrix::spreadsheet_host
