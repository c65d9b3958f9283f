/*
 * Records stored XLSX versions in SQLite and moves a workbook's pointer between them. Statements
 * are bound through prepare_bound, and writes go through execute, whose changed-row count shows
 * whether a guarded UPDATE matched. Methods that change both tables open a transaction, return
 * early on an error or a wrong count, and commit last, so file row and pointer change together or
 * not at all. A file becomes complete in two calls, insert_pending_xlsx_file then
 * complete_xlsx_file_and_advance, or is inserted already complete.
 */
#include "spreadsheet_host/xlsx_authority.h"

#include <variant>

namespace ombrix::spreadsheet_host {

namespace {

using Param = std::variant<std::string_view, std::int64_t>;

WorkbookError storage(const sqlite::Error& error) { return WorkbookError::storage(error); }

// Prepares `sql` with `params` bound as ?1, ?2, … in order.
Result<sqlite::Statement, WorkbookError> prepare_bound(sqlite::Connection& db, std::string_view sql,
                                                       std::initializer_list<Param> params) {
  auto statement = db.prepare(sql);
  if (!statement) return make_err(storage(statement.error()));
  // SQLite numbers parameters from 1, so the first value goes to ?1. A statement may repeat a
  // number, as `?8, ?8` does below, and still takes one value for it.
  int index = 1;
  for (const Param& param : params) {
    auto bound = std::holds_alternative<std::int64_t>(param)
                     ? statement->bind_int64(index, std::get<std::int64_t>(param))
                     : statement->bind_text(index, std::get<std::string_view>(param));
    if (!bound) return make_err(storage(bound.error()));
    ++index;
  }
  return std::move(statement).value();
}

// Runs a bound statement to its end; the number of rows it changed.
Result<std::int64_t, WorkbookError> execute(sqlite::Connection& db, std::string_view sql,
                                            std::initializer_list<Param> params) {
  auto statement = prepare_bound(db, sql, params);
  if (!statement) return make_err(std::move(statement).error());
  if (auto ran = statement->run(); !ran) return make_err(storage(ran.error()));
  // Read at once, because the count describes the connection's latest write. An UPDATE whose WHERE
  // matches nothing still succeeds, with 0, and that is how the callers notice a failed guard.
  return db.changes();
}

// ?8 fills both created_at_ms and completed_at_ms, so the row never passes through 'pending' and
// the sweep does not select it.
constexpr std::string_view kInsertCompleteFile =
    "INSERT INTO workbook_xlsx_files (id, workbook_id, relative_path, content_blake3, byte_length, "
    "content_version, origin, state, created_at_ms, completed_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'complete', ?8, ?8)";

// Takes the workbook id and the time apart from `file`, because the create path passes its own and
// leaves those fields of `file` unused. Runs inside the caller's transaction and does not commit.
Status<WorkbookError> insert_complete_row(sqlite::Connection& db, const NewXlsxFile& file,
                                          std::string_view workbook_id, std::int64_t created_at_ms) {
  const std::string relative = xlsx_relative_path(workbook_id, file.id, file.content_version);
  auto inserted = execute(db, kInsertCompleteFile,
                          {file.id, workbook_id, relative, file.content_blake3, file.byte_length,
                           file.content_version, file.origin, created_at_ms});
  if (!inserted) return make_err(std::move(inserted).error());
  return Unit{};
}

Status<WorkbookError> commit(sqlite::Transaction& transaction) {
  if (auto committed = transaction.commit(); !committed) return make_err(storage(committed.error()));
  return Unit{};
}

}  // namespace

std::string xlsx_relative_path(std::string_view workbook_id, std::string_view file_id,
                               std::int64_t content_version) {
  // Version and file id both go into the name, so two files of one version do not collide:
  // workbook "w1", file "f9" and version 3 give "integrations/sheets/brisko/w1/v3-f9.xlsx". Rows
  // store this text, so a new layout here would not reach rows already written.
  std::string path = "integrations/sheets/brisko/";
  path.append(workbook_id).append("/v").append(std::to_string(content_version)).append("-");
  path.append(file_id).append(".xlsx");
  return path;
}

std::filesystem::path workbook_store_path(const std::filesystem::path& data_root,
                                          std::string_view relative_path) {
  // `operator/` drops its left side when the right side is absolute. Stripping the root first
  // makes "/a/b.xlsx" under "/data" give "/data/a/b.xlsx" instead of "/a/b.xlsx".
  return data_root / std::filesystem::path(std::string(relative_path)).relative_path();
}

std::filesystem::path workbook_folder(const std::filesystem::path& data_root,
                                      std::string_view workbook_id) {
  // Spells the same folders as xlsx_relative_path; the two must change together.
  return data_root / "integrations" / "sheets" / "brisko" / std::string(workbook_id);
}

Result<std::string, WorkbookError> XlsxAuthority::insert_pending_xlsx_file(const NewXlsxFile& file) {
  std::string relative = xlsx_relative_path(file.workbook_id, file.id, file.content_version);
  auto inserted = execute(
      db_,
      "INSERT INTO workbook_xlsx_files (id, workbook_id, relative_path, content_blake3, byte_length, "
      "content_version, origin, state, created_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8)",
      {file.id, file.workbook_id, relative, file.content_blake3, file.byte_length,
       file.content_version, file.origin, file.created_at_ms});
  if (!inserted) return make_err(std::move(inserted).error());
  return relative;
}

Status<WorkbookError> XlsxAuthority::complete_xlsx_file_and_advance(const NewXlsxFile& file,
                                                                    std::int64_t expected_version) {
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return make_err(storage(transaction.error()));
  // The `state = 'pending'` test lets this happen once: a second call for the file, a row already
  // swept or another workbook's file changes 0 rows and gives FileNotPending.
  auto completed = execute(db_,
                           "UPDATE workbook_xlsx_files SET state = 'complete', completed_at_ms = ?2 "
                           "WHERE id = ?1 AND workbook_id = ?3 AND state = 'pending'",
                           {file.id, file.created_at_ms, file.workbook_id});
  if (!completed) return make_err(std::move(completed).error());
  if (*completed != 1) return make_err(WorkbookError::of(WorkbookErrorKind::FileNotPending));
  // Compare-and-set: with `expected_version` 3 and a file of version 4, the workbook moves to 4
  // only while it still holds 3. If another save came first, 0 rows change and VersionConflict
  // returns before the commit, so the completion above is undone too and the file row stays
  // pending.
  auto advanced = execute(db_,
                          "UPDATE workbooks SET latest_complete_xlsx_id = ?1, workbook_version = ?2, "
                          "updated_at_ms = ?3 WHERE id = ?4 AND workbook_version = ?5",
                          {file.id, file.content_version, file.created_at_ms, file.workbook_id,
                           expected_version});
  if (!advanced) return make_err(std::move(advanced).error());
  if (*advanced != 1) return make_err(WorkbookError::of(WorkbookErrorKind::VersionConflict));
  return commit(*transaction);
}

Status<WorkbookError> XlsxAuthority::insert_complete_xlsx_and_advance(const NewXlsxFile& file,
                                                                      std::int64_t expected_version) {
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return make_err(storage(transaction.error()));
  if (auto inserted = insert_complete_row(db_, file, file.workbook_id, file.created_at_ms); !inserted) {
    return inserted;
  }
  // Sets `engine` as well, which complete_xlsx_file_and_advance leaves alone, so a workbook with
  // another engine value becomes 'brisko-xlsx' here.
  auto advanced = execute(db_,
                          "UPDATE workbooks SET engine = 'brisko-xlsx', latest_complete_xlsx_id = ?1, "
                          "workbook_version = ?2, updated_at_ms = ?3 "
                          "WHERE id = ?4 AND workbook_version = ?5",
                          {file.id, file.content_version, file.created_at_ms, file.workbook_id,
                           expected_version});
  if (!advanced) return make_err(std::move(advanced).error());
  if (*advanced != 1) return make_err(WorkbookError::of(WorkbookErrorKind::VersionConflict));
  return commit(*transaction);
}

Status<WorkbookError> XlsxAuthority::insert_workbook_with_complete_xlsx(std::string_view workbook_id,
                                                                        std::string_view display_name,
                                                                        const NewXlsxFile& file,
                                                                        std::int64_t now_ms) {
  auto transaction = sqlite::Transaction::begin(db_);
  if (!transaction) return make_err(storage(transaction.error()));
  // File row first: the workbook insert guard wants its pointer to exist,
  // and the file row's deferred foreign key is checked only at COMMIT.
  if (auto inserted = insert_complete_row(db_, file, workbook_id, now_ms); !inserted) return inserted;
  // A new row has no earlier version to compare with, so no row count is checked. Its version
  // starts at the file's content_version, and ?5 fills both timestamps.
  auto workbook = execute(db_,
                          "INSERT INTO workbooks (id, display_name, engine, workbook_version, "
                          "latest_complete_xlsx_id, created_at_ms, updated_at_ms) "
                          "VALUES (?1, ?2, 'brisko-xlsx', ?3, ?4, ?5, ?5)",
                          {workbook_id, display_name, file.content_version, file.id, now_ms});
  if (!workbook) return make_err(std::move(workbook).error());
  return commit(*transaction);
}

Result<std::vector<XlsxFileRecord>, WorkbookError> XlsxAuthority::list_complete_xlsx_files(
    std::string_view workbook_id) {
  // The column order must match the field order of XlsxFileRecord, because the loop fills each
  // record by position.
  auto statement = prepare_bound(
      db_,
      "SELECT id, workbook_id, relative_path, content_blake3, byte_length, content_version, origin, "
      "state FROM workbook_xlsx_files WHERE workbook_id = ?1 AND state = 'complete' "
      "ORDER BY content_version DESC",
      {workbook_id});
  if (!statement) return make_err(std::move(statement).error());
  std::vector<XlsxFileRecord> records;
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(storage(row.error()));
    if (!*row) return records;
    records.push_back(XlsxFileRecord{statement->column_text(0), statement->column_text(1),
                                     statement->column_text(2), statement->column_text(3),
                                     statement->column_int64(4), statement->column_int64(5),
                                     statement->column_text(6), statement->column_text(7)});
  }
}

Result<std::optional<XlsxAuthorityState>, WorkbookError> XlsxAuthority::load_workbook_xlsx_state(
    std::string_view workbook_id) {
  auto statement = prepare_bound(
      db_, "SELECT engine, latest_complete_xlsx_id, workbook_version FROM workbooks WHERE id = ?1",
      {workbook_id});
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  // A missing workbook is a normal answer, kept apart from an error. A workbook whose pointer is
  // NULL still yields a state, with an empty latest_complete_xlsx_id.
  if (!*row) return std::optional<XlsxAuthorityState>();
  return std::optional(XlsxAuthorityState{statement->column_text(0), statement->column_optional_text(1),
                                          statement->column_int64(2)});
}

Result<std::int64_t, WorkbookError> XlsxAuthority::sweep_unfinished_xlsx_files(
    FileSystem& fs, std::string_view workbook_id) {
  // The paths are collected first, and the inner scope ends the SELECT, so no read is open on the
  // table when the DELETE runs.
  std::vector<std::string> relative_paths;
  {
    auto statement = prepare_bound(db_,
                                   "SELECT id, relative_path FROM workbook_xlsx_files "
                                   "WHERE workbook_id = ?1 AND state IN ('pending', 'rejected')",
                                   {workbook_id});
    if (!statement) return make_err(std::move(statement).error());
    for (;;) {
      auto row = statement->step();
      if (!row) return make_err(storage(row.error()));
      if (!*row) break;
      relative_paths.push_back(statement->column_text(1));
    }
  }
  // Files go before rows: if the process stops in between, the rows remain and the next sweep
  // finds the files again. The other order would leave files that no row names.
  for (const auto& relative : relative_paths) {
    (void)fs.remove_file(workbook_store_path(data_root_, relative));
  }
  // The states must match those of the SELECT above, or rows would go while their files stay.
  return execute(db_,
                 "DELETE FROM workbook_xlsx_files WHERE workbook_id = ?1 "
                 "AND state IN ('pending', 'rejected')",
                 {workbook_id});
}

}  // namespace ombrix::spreadsheet_host
