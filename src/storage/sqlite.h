#pragma once
// A small RAII layer over the SQLite C library: connections, prepared
// statements and transactions, with failures returned as values that carry
// SQLite's extended result code and message.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;
struct fts5_api;

namespace ombrix::sqlite {

struct Error {
  // SQLite's extended result code (for example 776 for a read-only
  // connection that met a hot journal); the primary code is its low byte.
  int code = 1;
  std::string message;

  int primary_code() const { return code & 0xff; }
  // The database was locked by another connection past the busy timeout.
  bool is_busy() const;
};

// How long a connection waits for another connection's lock before it gives
// up with SQLITE_BUSY. Several writers share the domain database file.
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

enum class OpenMode {
  ReadOnly,         // never writes, never creates
  ReadWrite,        // the file must exist
  ReadWriteCreate,  // creates a missing file
};

class Statement;

class Connection {
 public:
  // Opens a database file. The path is made absolute first and URI names are
  // never enabled, so no file name is taken for a URI or for ":memory:".
  // Extended result codes are on and the busy timeout is set. The connection
  // has no mutex of its own: use it from one thread at a time.
  static Result<Connection, Error> open(const std::filesystem::path& path, OpenMode mode,
                                        std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  // Opens a private in-memory database.
  static Result<Connection, Error> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of zero or more statements, stopping at the first failure.
  Status<Error> exec(std::string_view sql);
  // Compiles one statement; text after the first statement is an error.
  Result<Statement, Error> prepare(std::string_view sql);
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE since the connection
  // opened (rolled back ones included): unchanged means nothing was written.
  std::int64_t total_changes() const;
  // The rowid of the most recent successful INSERT on this connection.
  std::int64_t last_insert_rowid() const;
  // True between BEGIN and the end of the transaction.
  bool in_transaction() const;
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // The connection's most recent error.
  Error last_error() const;
  // For the C interfaces this layer does not wrap (hooks, for example).
  sqlite3* raw() const { return db_; }
  // Closes now; later calls on the connection fail. Idempotent.
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class ColumnType { Integer, Float, Text, Blob, Null };

// A compiled statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status<Error> bind_int64(int index, std::int64_t value);
  Status<Error> bind_text(int index, std::string_view value);
  Status<Error> bind_blob(int index, const std::vector<std::uint8_t>& value);
  Status<Error> bind_null(int index);
  // NULL when absent.
  Status<Error> bind_optional_text(int index, const std::optional<std::string>& value);
  Status<Error> bind_optional_int64(int index, const std::optional<std::int64_t>& value);

  // Advances one step: true when a row is available, false when done.
  Result<bool, Error> step();
  // Steps until done, ignoring rows.
  Status<Error> run();
  // Back to the start, keeping the bindings.
  void reset();

  int column_count() const;
  ColumnType column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The value converted to text as SQLite does; empty for NULL.
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  // Absent for NULL, otherwise the value as text.
  std::optional<std::string> column_optional_text(int column) const;

  // Without copies, for loops over many rows. A value bound as a view is
  // read at every later step: it must stay in place until it is bound again
  // or the statement is gone. A column view lasts until the next step, reset
  // or column call on that column.
  Status<Error> bind_text_view(int index, std::string_view value);
  Status<Error> bind_blob_view(int index, std::span<const std::byte> value);
  // A pointer for an application-defined SQL function, which reads it back
  // under the same `type` (a string literal); it is bound as NULL to any
  // other reader.
  Status<Error> bind_pointer(int index, void* pointer, const char* type);
  // Empty for NULL.
  std::string_view column_text_view(int column) const;
  std::span<const std::byte> column_blob_view(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error bind_error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that may write begins Immediate: it takes the write lock at
// BEGIN, where the busy timeout applies. A Deferred one that reads first and
// then writes fails at once with SQLITE_BUSY when another connection holds
// the write lock, since SQLite cannot wait on that upgrade. Deferred is for
// transactions that only read.
enum class TransactionMode { Deferred, Immediate };

// An open transaction that rolls back when it goes out of scope uncommitted.
// The connection must stay in place while the transaction lives.
class Transaction {
 public:
  static Result<Transaction, Error> begin(Connection& connection,
                                          TransactionMode mode = TransactionMode::Immediate);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits. On failure the transaction is rolled back if the connection is
  // still inside it (a busy COMMIT leaves it open) and the COMMIT error is
  // returned.
  Status<Error> commit();
  // Rolls back now; no effect once committed or rolled back.
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

// Copies the main database of `source` into the main database of
// `destination` with SQLite's online backup: `pages_per_step` pages at a time
// with `pause` between steps, so the source is never held for long.
Status<Error> backup_database(Connection& source, Connection& destination, int pages_per_step,
                              std::chrono::milliseconds pause);

// Writes into one stored blob in place (sqlite3_blob_*), so a long value can
// be filled a piece at a time after inserting zeroblob(n). Writes cannot
// change the blob's size. Lives on the connection's thread, inside the
// transaction that inserted the row.
class BlobWriter {
 public:
  static Result<BlobWriter, Error> open(Connection& connection, const char* table, const char* column,
                                        std::int64_t rowid);
  BlobWriter(BlobWriter&& other) noexcept;
  BlobWriter& operator=(BlobWriter&&) = delete;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter();

  std::size_t size() const;
  Status<Error> write(std::string_view bytes, std::size_t offset);

 private:
  BlobWriter(sqlite3* db, sqlite3_blob* blob) : db_(db), blob_(blob) {}
  sqlite3* db_ = nullptr;
  sqlite3_blob* blob_ = nullptr;
};

// The FTS5 interface of a connection, through which tokenizers and
// auxiliary functions are registered.
Result<fts5_api*, Error> fts5_api_of(sqlite3* db);

}  // namespace ombrix::sqlite
