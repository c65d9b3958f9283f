/*
 * Wraps the SQLite C API in move-only owners, so that handles are released by destructors and
 * failures come back as Error values instead of exceptions. Connection owns the database handle
 * and hands out Statements, which own their compiled statement but only borrow the handle for
 * error texts and the open-read check. Transaction and BlobWriter borrow from the connection too,
 * so they have to be used while it is open. The usual path is open, prepare, bind, step, then the
 * column readers, with reset before the next binds. Moving from an owner leaves its pointer null,
 * and the destructors treat null as nothing to do.
 */
#include "storage/sqlite.h"

#include <sqlite3.h>

#include "storage/open_read_guard.h"

#include <mutex>
#include <thread>
#include <utility>

namespace ombrix::sqlite {

namespace {

// Without a handle the text can only come from rc. With one, rc is ignored and the code and
// message are read from the connection, so this has to run before another call on that connection
// replaces them.
Error error_of(sqlite3* db, int rc) {
  if (db == nullptr) return Error{rc, sqlite3_errstr(rc)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// With memory statistics on (SQLite's default) every allocation of every
// connection takes one process-wide mutex, so readers on their own
// connections queue on it. Nothing here reads those statistics or sets a
// heap limit, so they are turned off before the library initialises.
void configure_library_once() {
  // Both ways of opening a connection come through here before sqlite3_open_v2, which would
  // otherwise initialise the library itself; after that sqlite3_config is refused with
  // SQLITE_MISUSE. Threads that race to the first open wait until the flagged call has finished.
  static std::once_flag configured;
  std::call_once(configured, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)sqlite3_initialize();
  });
}

int open_flags(OpenMode mode) {
  // SQLITE_OPEN_URI is left out on purpose: file names are only ever names.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadOnly: return flags | SQLITE_OPEN_READONLY;
    case OpenMode::ReadWrite: return flags | SQLITE_OPEN_READWRITE;
    case OpenMode::ReadWriteCreate: return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  }
  // Reached only by a value outside the enumerators, which gets the least access.
  return flags | SQLITE_OPEN_READONLY;
}

// Judges the text left after the first statement in prepare. An empty string counts as blank, but
// a comment or a second semicolon does not.
bool only_blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != '\f' &&
        *text != '\v') {
      return false;
    }
  }
  return true;
}

}  // namespace

// Codes arrive in extended form, so the low byte is compared: SQLITE_BUSY_SNAPSHOT is 517, and 517
// & 0xff is 5, which is SQLITE_BUSY.
bool Error::is_busy() const {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

Result<Connection, Error> Connection::open(const std::filesystem::path& path, OpenMode mode,
                                           std::chrono::milliseconds busy_timeout) {
  // To SQLite an empty name asks for a private temporary database, so it is made an error here.
  if (path.empty()) return make_err(Error{SQLITE_CANTOPEN, "empty database path"});
  std::error_code ec;
  // An absolute name starts with "/": SQLite never reads it as a URI or as
  // one of its special names, whatever the library was built with.
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return make_err(Error{SQLITE_CANTOPEN, "cannot resolve database path: " + ec.message()});
  configure_library_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(absolute.c_str(), &db, open_flags(mode), nullptr);
  // A failed open usually still yields a handle, which must be closed. The error is copied out
  // first because its message belongs to that handle. If even the handle could not be allocated,
  // db is null, which error_of and sqlite3_close_v2 both accept.
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return make_err(std::move(error));
  }
  Connection connection(db);
  connection.set_busy_timeout(busy_timeout);
  return connection;
}

// Sets no busy timeout, unlike open: no other connection can reach this private database to lock
// it.
Result<Connection, Error> Connection::open_in_memory() {
  configure_library_once();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, open_flags(OpenMode::ReadWriteCreate), nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return make_err(std::move(error));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-assignment would close the handle and leave the connection empty.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // close_v2 defers the real close until the last statement is finalized, so
  // a statement that outlives its connection cannot crash.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status<Error> Connection::exec(std::string_view sql) {
  if (db_ == nullptr) return make_err(Error{SQLITE_MISUSE, "connection is closed"});
  // The C function needs a terminating NUL, which a string_view does not promise. Statements ahead
  // of a failing one keep their effect unless a transaction around the call is rolled back.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  // SQLite allocates the message, so it is copied into the Error and then released with
  // sqlite3_free, which accepts null.
  if (rc != SQLITE_OK) {
    Error error{sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return make_err(std::move(error));
  }
  return Unit{};
}

Result<Statement, Error> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return make_err(Error{SQLITE_MISUSE, "connection is closed"});
  const std::string text(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length counts the terminating NUL, which lets SQLite read the text without copying it
  // first. The compiled statement keeps its own copy of the SQL, but tail points into text and is
  // valid only inside this function.
  const int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1), &stmt,
                                    &tail);
  if (rc != SQLITE_OK) return make_err(error_of(db_, rc));
  // Takes ownership before the checks below, so that their early returns finalize the statement.
  // Empty or comment-only SQL compiles successfully to a null statement. For "SELECT 1; SELECT 2"
  // the tail is " SELECT 2", which is refused.
  Statement statement(db_, stmt);
  if (stmt == nullptr) return make_err(Error{SQLITE_MISUSE, "no statement in SQL text"});
  if (tail != nullptr && !only_blank(tail)) {
    return make_err(Error{SQLITE_MISUSE, "more than one statement in SQL text"});
  }
  return statement;
}

std::int64_t Connection::changes() const {
  return db_ == nullptr ? 0 : sqlite3_changes64(db_);
}

std::int64_t Connection::total_changes() const {
  return db_ == nullptr ? 0 : sqlite3_total_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_);
}

// Asks SQLite rather than keeping a flag, so it also sees a BEGIN sent through exec and a rollback
// that SQLite made by itself after an error. Transaction depends on the latter.
bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

// A timeout of zero or less turns waiting off, so a locked database is reported at once.
void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (db_ != nullptr) sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

Error Connection::last_error() const {
  if (db_ == nullptr) return Error{SQLITE_MISUSE, "connection is closed"};
  return Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // On self-assignment the finalized pointer would be stored back and finalized again by the
  // destructor.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::bind_error(int rc) const { return error_of(db_, rc); }

Status<Error> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// afterwards.
Status<Error> Statement::bind_text(int index, std::string_view value) {
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

// The data pointer of an empty vector may be null, which sqlite3_bind_blob64 takes as NULL; hence
// the separate zeroblob call.
Status<Error> Statement::bind_blob(int index, const std::vector<std::uint8_t>& value) {
  // A zero-length blob must stay a blob, not become NULL.
  const int rc = value.empty()
                     ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(),
                                           SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

Status<Error> Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

Status<Error> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Status<Error> Statement::bind_optional_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

Result<bool, Error> Statement::step() {
  refuse_write_over_open_read(db_, stmt_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(error_of(db_, rc));
}

// Running to the end also matters for the open-read check: a finished statement no longer counts
// as busy, while one left on a row does.
Status<Error> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return Unit{};
  }
}

// Ends a read that stopped on a row, which would otherwise keep its snapshot open. Binding again
// after a step also needs this first, or SQLite answers SQLITE_MISUSE. The returned code is
// dropped because it only repeats the failure of the last step.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Ask for the type before reading the value: a text or blob read may convert the column, after
// which SQLite leaves the reported type undefined.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
  return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
  // The text call comes before the byte count because it may convert the value: an integer 12
  // becomes "12", and the count is then 2. Using the count instead of searching for a NUL keeps
  // text with embedded NULs whole.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty vector; column_type tells them apart.
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column_type(column) == ColumnType::Null) return std::nullopt;
  return column_text(column);
}

// SQLite does not nest BEGIN. Inside an open transaction this fails and, as no Transaction object
// is made, the outer one is left untouched.
Result<Transaction, Error> Transaction::begin(Connection& connection, TransactionMode mode) {
  auto begun = connection.exec(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE"
                                                                  : "BEGIN DEFERRED");
  if (!begun) return make_err(std::move(begun).error());
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Status<Error> Transaction::commit() {
  // Cleared before COMMIT runs, so the destructor does nothing whatever the outcome and a second
  // commit reports SQLITE_MISUSE.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return make_err(Error{SQLITE_MISUSE, "transaction already ended"});
  auto committed = connection->exec("COMMIT");
  if (!committed) {
    Error error = std::move(committed).error();
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    return make_err(std::move(error));
  }
  return Unit{};
}

void Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  // Some errors, a full disk for example, can make SQLite end the transaction itself, and a
  // ROLLBACK after that would only fail.
  if (connection != nullptr && connection->in_transaction()) (void)connection->exec("ROLLBACK");
}

Status<Error> backup_database(Connection& source, Connection& destination, int pages_per_step,
                              std::chrono::milliseconds pause) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.raw(), "main", source.raw(), "main");
  if (backup == nullptr) return make_err(destination.last_error());
  // A source locked by another writer is retried, but not for ever.
  constexpr int kMaxBusyRetries = 200;
  int busy_retries = 0;
  int rc = SQLITE_OK;
  for (;;) {
    rc = sqlite3_backup_step(backup, pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      // The count covers the whole copy and does not restart after progress. The 201st busy or
      // locked result gives up, so with a pause of 10 ms these retries sleep for 2 seconds at
      // most.
      if (++busy_retries > kMaxBusyRetries) break;
    } else if (rc != SQLITE_OK) {
      break;
    }
    // Also reached after a successful step with pages left: the source is unlocked during the
    // pause, so other connections can write.
    std::this_thread::sleep_for(pause);
  }
  // Every way out of the loop comes through here to free the backup object. Finishing after a busy
  // or locked step can still return SQLITE_OK, so rc is tested first to tell an incomplete copy
  // from a finished one.
  const int finish_rc = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    return make_err(Error{rc, std::string("online backup failed: ") + sqlite3_errstr(rc)});
  }
  if (finish_rc != SQLITE_OK) return make_err(destination.last_error());
  return Unit{};
}

// --- views, pointers and FTS5 ---------------------------------------------

Status<Error> Statement::bind_text_view(int index, std::string_view value) {
  // SQLITE_STATIC makes SQLite keep the caller's pointer, where bind_text has it copy the bytes.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

Status<Error> Statement::bind_blob_view(int index, std::span<const std::byte> value) {
  // A zero-length blob must stay a blob, not become NULL.
  const int rc = value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(),
                                                     SQLITE_STATIC);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

Status<Error> Statement::bind_pointer(int index, void* pointer, const char* type) {
  // The null destructor means SQLite never frees the pointer; the caller keeps ownership and must
  // keep the object alive while it is bound.
  const int rc = sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr);
  if (rc != SQLITE_OK) return make_err(bind_error(rc));
  return Unit{};
}

std::string_view Statement::column_text_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::span<const std::byte> Statement::column_blob_view(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::span<const std::byte>(data, static_cast<std::size_t>(size));
}

// FTS5 hands out its interface through an SQL function: the address of api is bound as a typed
// pointer, and stepping the SELECT writes the interface into it. Each stage runs only if the one
// before succeeded, and finalize accepts the null statement of a failed prepare.
Result<fts5_api*, Error> fts5_api_of(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  fts5_api* api = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  // A row is the success result of this step, so it is mapped to SQLITE_OK; otherwise the
  // connection's own error code is kept.
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK && api == nullptr) return make_err(error_of(db, rc));
  // Covers a call that ran without an error but left the pointer unset.
  if (api == nullptr) return make_err(Error{SQLITE_ERROR, "the SQLite library has no FTS5"});
  return api;
}

Result<BlobWriter, Error> BlobWriter::open(Connection& connection, const char* table, const char* column,
                                           std::int64_t rowid) {
  sqlite3* db = connection.raw();
  if (db == nullptr) return make_err(Error{SQLITE_MISUSE, "connection is closed"});
  sqlite3_blob* blob = nullptr;
  // The argument 1 opens the blob for writing. The row must already exist, since a missing rowid
  // is an error.
  if (sqlite3_blob_open(db, "main", table, column, rowid, 1, &blob) != SQLITE_OK) {
    Error error = connection.last_error();
    sqlite3_blob_close(blob);
    return make_err(std::move(error));
  }
  return BlobWriter(db, blob);
}

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), blob_(std::exchange(other.blob_, nullptr)) {}

BlobWriter::~BlobWriter() {
  if (blob_ != nullptr) sqlite3_blob_close(blob_);
}

std::size_t BlobWriter::size() const {
  return blob_ == nullptr ? 0 : static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
}

Status<Error> BlobWriter::write(std::string_view bytes, std::size_t offset) {
  if (blob_ == nullptr) return make_err(Error{SQLITE_MISUSE, "blob is closed"});
  // Comparing with the space left avoids adding offset and length, which could wrap, and the first
  // test keeps the subtraction from going below zero. With 10 bytes and offset 8, 2 bytes fit and
  // 3 are refused; an empty write at offset 10 passes. Both values then fit the int casts below,
  // because SQLite reports the blob's size as an int.
  if (offset > size() || bytes.size() > size() - offset) {
    return make_err(Error{SQLITE_ERROR, "write past the end of the blob"});
  }
  if (sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(offset)) != SQLITE_OK) {
    return make_err(Error{sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)});
  }
  return Unit{};
}

}  // namespace ombrix::sqlite
