/*
 * Keeps the workbook registry in SQLite over a single owned connection. A store comes into being
 * through open, which insists on foreign key enforcement. The listings and the file pointer lookup
 * draw their statements from the cache, while the other calls prepare theirs afresh. Renaming and
 * deleting do their checks and writes in one transaction and commit last, so an early return
 * commits nothing. SQLite failures come back as Storage errors with the database message, while
 * missing rows and refused input mostly have kinds of their own.
 */
#include "spreadsheet_host/workbook_store.h"

#include "core/utf8.h"

namespace ombrix::spreadsheet_host {

namespace {

constexpr std::string_view kIdentityInvalid = "workbook identity is invalid";
// read_record picks columns by position, so this select and the two listings must begin with the
// same five columns in the same order. Extra columns may only follow them, as the file flag does
// at index 5.
constexpr std::string_view kSelectWorkbook =
    "SELECT w.id, w.display_name, w.workbook_version, w.updated_at_ms, w.engine "
    "FROM workbooks AS w";
constexpr std::string_view kListWorkbooks =
    "SELECT w.id, w.display_name, w.workbook_version, w.updated_at_ms, w.engine "
    "FROM workbooks AS w ORDER BY w.updated_at_ms DESC, w.display_name ASC";
constexpr std::string_view kListWorkbooksWithFiles =
    "SELECT w.id, w.display_name, w.workbook_version, w.updated_at_ms, w.engine, "
    "w.latest_complete_xlsx_id IS NOT NULL "
    "FROM workbooks AS w ORDER BY w.updated_at_ms DESC, w.display_name ASC";

WorkbookError storage(const sqlite::Error& error) { return WorkbookError::storage(error); }

// The record's field order differs from the select's: engine is the third field but column 4, so
// the indexes run 0, 1, 4, 2, 3.
WorkbookRecord read_record(const sqlite::Statement& statement) {
  return WorkbookRecord{statement.column_text(0), statement.column_text(1), statement.column_text(4),
                        statement.column_int64(2), statement.column_int64(3)};
}

// Prepares `sql` and binds `text` as ?1.
Result<sqlite::Statement, WorkbookError> prepare_with_text(sqlite::Connection& db, std::string_view sql,
                                                           std::string_view text) {
  // The statement comes back bound at ?1 but not yet stepped, so callers can still bind further
  // parameters, as rename_workbook does.
  auto statement = db.prepare(sql);
  if (!statement) return make_err(storage(statement.error()));
  if (auto bound = statement->bind_text(1, text); !bound) return make_err(storage(bound.error()));
  return std::move(statement).value();
}

// Runs a statement that takes the workbook id as its only parameter; the
// number of rows it changed.
Result<std::int64_t, WorkbookError> run_for_workbook(sqlite::Connection& db, std::string_view sql,
                                                     std::string_view workbook_id) {
  auto statement = prepare_with_text(db, sql, workbook_id);
  if (!statement) return make_err(std::move(statement).error());
  if (auto ran = statement->run(); !ran) return make_err(storage(ran.error()));
  // Refers to the latest write on the connection, so it has to be read before another statement
  // changes rows.
  return db.changes();
}

}  // namespace

Result<WorkbookStore, WorkbookError> WorkbookStore::open(sqlite::Connection connection) {
  WorkbookStore store(std::move(connection));
  auto enabled = store.foreign_keys_enabled();
  if (!enabled || !*enabled) {
    store.connection_.close();
    if (!enabled) return make_err(std::move(enabled).error());
    return make_err(WorkbookError::of(WorkbookErrorKind::StoreUnavailable));
  }
  return store;
}

Result<bool, WorkbookError> WorkbookStore::foreign_keys_enabled() {
  auto statement = connection_.prepare("PRAGMA foreign_keys");
  if (!statement) return make_err(storage(statement.error()));
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  return *row && statement->column_int64(0) == 1;
}

Result<std::vector<WorkbookRecord>, WorkbookError> WorkbookStore::list_workbooks() {
  auto statement = statements_.take(connection_, kListWorkbooks);
  if (!statement) return make_err(storage(statement.error()));
  std::vector<WorkbookRecord> records;
  for (;;) {
    auto row = statement->step();
    // A failure partway drops the rows read so far, so a caller never mistakes a partial list for
    // a whole one. An empty table ends the loop at once with an empty list.
    if (!row) return make_err(storage(row.error()));
    if (!*row) return records;
    records.push_back(read_record(**statement));
  }
}

Result<std::vector<ListedWorkbook>, WorkbookError> WorkbookStore::list_workbooks_with_files() {
  auto statement = statements_.take(connection_, kListWorkbooksWithFiles);
  if (!statement) return make_err(storage(statement.error()));
  std::vector<ListedWorkbook> listed;
  for (;;) {
    auto row = statement->step();
    if (!row) return make_err(storage(row.error()));
    if (!*row) return listed;
    // IS NOT NULL yields 0 or 1. The flag says that the pointer is set, not that a file exists on
    // disk.
    listed.push_back(ListedWorkbook{read_record(**statement), statement->column_int64(5) != 0});
  }
}

Result<WorkbookRecord, WorkbookError> WorkbookStore::load_workbook_row(std::string_view workbook_id) {
  auto statement =
      prepare_with_text(connection_, std::string(kSelectWorkbook) + " WHERE w.id = ?1", workbook_id);
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  if (!*row) return make_err(WorkbookError::of(WorkbookErrorKind::NotFound));
  return read_record(*statement);
}

Result<std::string, WorkbookError> WorkbookStore::load_workbook_display_name(
    std::string_view workbook_id) {
  auto statement =
      prepare_with_text(connection_, "SELECT display_name FROM workbooks WHERE id = ?1", workbook_id);
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  if (!*row) return make_err(WorkbookError{WorkbookErrorKind::Storage, "no row"});
  return statement->column_text(0);
}

Result<std::optional<std::string>, WorkbookError> WorkbookStore::load_latest_complete_xlsx_id(
    std::string_view workbook_id) {
  auto statement = statements_.take(connection_, "SELECT latest_complete_xlsx_id FROM workbooks WHERE id = ?1");
  if (!statement) return make_err(storage(statement.error()));
  if (auto bound = statement->bind_text(1, workbook_id); !bound) return make_err(storage(bound.error()));
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  if (!*row) return std::optional<std::string>();
  // A NULL pointer and a missing row give the same empty result, so this call cannot serve as an
  // existence check.
  return (**statement).column_optional_text(0);
}

Result<bool, WorkbookError> WorkbookStore::count_workbooks_with_display_name(
    std::string_view display_name) {
  // Only the stored name is trimmed, and SQLite's trim removes just spaces. A stored " Budget "
  // matches the argument "Budget", but the argument "Budget " matches nothing, so callers pass a
  // name that is already trimmed.
  auto statement = prepare_with_text(
      connection_, "SELECT COUNT(1) FROM workbooks WHERE trim(display_name) = ?1 COLLATE BINARY",
      display_name);
  if (!statement) return make_err(std::move(statement).error());
  auto row = statement->step();
  if (!row) return make_err(storage(row.error()));
  // The count is reduced to a yes or no; several rows with the same trimmed name still give true.
  return *row && statement->column_int64(0) > 0;
}

Status<WorkbookError> WorkbookStore::rename_workbook(std::string_view workbook_id,
                                                     std::string_view display_name,
                                                     std::int64_t now_ms) {
  // Trimming serves only to detect a blank name; the name is stored as it was passed.
  if (workbook_id.empty() || trim_unicode_white_space(display_name).empty()) {
    return make_err(WorkbookError::invalid(kIdentityInvalid));
  }
  // The clash check and the rename hold the write lock together: another
  // connection can neither take the name in between nor make the write fail
  // at once by writing after the check's read began.
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(storage(transaction.error()));
  {
    // The inner scope ends this read statement before the update and the commit run. Leaving out
    // the workbook's own id lets it be renamed to the name it already has, or to one that differs
    // only in outer spaces.
    auto clash = prepare_with_text(
        connection_,
        "SELECT COUNT(1) FROM workbooks WHERE trim(display_name) = ?1 COLLATE BINARY AND id != ?2",
        display_name);
    if (!clash) return make_err(std::move(clash).error());
    if (auto bound = clash->bind_text(2, workbook_id); !bound) return make_err(storage(bound.error()));
    auto counted = clash->step();
    if (!counted) return make_err(storage(counted.error()));
    if (*counted && clash->column_int64(0) > 0) {
      return make_err(WorkbookError::invalid("workbook display name is not unique"));
    }
  }

  auto update = prepare_with_text(
      connection_, "UPDATE workbooks SET display_name = ?1, updated_at_ms = ?2 WHERE id = ?3",
      display_name);
  if (!update) return make_err(std::move(update).error());
  if (auto bound = update->bind_int64(2, now_ms); !bound) return make_err(storage(bound.error()));
  if (auto bound = update->bind_text(3, workbook_id); !bound) return make_err(storage(bound.error()));
  if (auto ran = update->run(); !ran) return make_err(storage(ran.error()));
  // SQLite counts matched rows even when the new values equal the old ones, so zero can only mean
  // that no workbook has this id.
  if (connection_.changes() == 0) return make_err(WorkbookError::of(WorkbookErrorKind::NotFound));
  if (auto committed = transaction->commit(); !committed) return make_err(storage(committed.error()));
  return Unit{};
}

Status<WorkbookError> WorkbookStore::delete_workbook_rows(std::string_view workbook_id) {
  if (workbook_id.empty()) return make_err(WorkbookError::invalid(kIdentityInvalid));
  // Checked again for each delete, because connection() hands the connection to other code and the
  // setting can change after open.
  auto enabled = foreign_keys_enabled();
  if (!enabled) return make_err(std::move(enabled).error());
  if (!*enabled) return make_err(WorkbookError::of(WorkbookErrorKind::StoreUnavailable));

  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(storage(transaction.error()));
  // The workbook row goes before its file rows: the file rows' delete guard
  // refuses the file a workbook still points to.
  constexpr std::string_view kSteps[] = {
      "DELETE FROM operations WHERE workbook_id = ?1",
      "DELETE FROM workbooks WHERE id = ?1",
      "DELETE FROM workbook_xlsx_files WHERE workbook_id = ?1",
      "DELETE FROM recent_workbooks WHERE workbook_id = ?1",
  };
  // Runs in array order, and a failed step returns before the commit, so the deletes ahead of it
  // are not committed either.
  for (std::string_view sql : kSteps) {
    auto changed = run_for_workbook(connection_, sql, workbook_id);
    if (!changed) return make_err(std::move(changed).error());
    // Only the workbooks row decides whether the workbook exists; the other tables may well hold
    // no rows for it. The test is tied to index 1, so reordering the steps means changing it too.
    // By now the operations delete has run, but it is left uncommitted.
    if (sql == kSteps[1] && *changed == 0) {
      return make_err(WorkbookError::of(WorkbookErrorKind::NotFound));
    }
  }
  if (auto committed = transaction->commit(); !committed) return make_err(storage(committed.error()));
  return Unit{};
}

Status<WorkbookError> WorkbookStore::check_operation_target(const OperationMeta& meta) {
  // Version 0 is accepted and a write must hold at least one operation. The expected version is
  // checked for range only; it is not compared with the stored one here.
  if (meta.expected_workbook_version < 0 || meta.operation_count < 1) {
    return make_err(WorkbookError::invalid("operation metadata is invalid"));
  }
  // Deferred takes no write lock at the start, so a check that only reads does not queue behind a
  // writer as an immediate transaction would.
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
  if (!transaction) return make_err(storage(transaction.error()));
  {
    auto statement =
        prepare_with_text(connection_, "SELECT 1 FROM workbooks WHERE id = ?1", meta.workbook_id);
    if (!statement) return make_err(std::move(statement).error());
    auto row = statement->step();
    if (!row) return make_err(storage(row.error()));
    // Existence holds for the moment of this read only: the transaction ends before the caller
    // writes, so the write itself must cope with a workbook deleted in between.
    if (!*row) return make_err(WorkbookError::of(WorkbookErrorKind::NotFound));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(storage(committed.error()));
  return Unit{};
}

}  // namespace ombrix::spreadsheet_host
