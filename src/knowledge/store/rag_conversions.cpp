// What a document's conversion gave besides its text, kept in "rag.db"
// while the document's write is under way.

#include <cstdint>
#include <span>

#include "knowledge/store/rag_connection_pool.h"
#include "knowledge/store/rag_statements.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {
namespace {

// Each piece is a transaction of its own, as the source text's pieces are:
// a large document's segments in one put them all in the log at once.
constexpr std::size_t kConversionPieceBytes = std::size_t{4} << 20;

// Binds the document's id as parameter 1 and leaves the rest to the caller, which is why the
// inserts below number their own values from 2.
Result<sqlite::Statement, sqlite::Error> prepare_for(sqlite::Connection& db, const char* sql,
                                                     std::string_view doc_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return make_err(std::move(stmt).error());
  if (auto bound = Binder(*stmt).text(doc_id).status(); !bound) return make_err(std::move(bound).error());
  return std::move(stmt).value();
}

// One statement with the document's id in a transaction of its own;
// answers the rows it changed.
Result<std::uint64_t, RagStoreError> run_alone(sqlite::Connection& db, const char* sql, std::string_view doc_id,
                                               std::string_view prefix) {
  // An early return below leaves the transaction uncommitted, so a failed statement changes
  // nothing; the pool's release rolls back whatever a lease still has open.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto stmt = prepare_for(db, sql, doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto changed = run_counting(db, *stmt);
  if (!changed) return make_err(store_error(prefix, changed.error()));
  if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
  return *changed;
}

}  // namespace

// A store that keeps no conversions answers success here and nothing from kept_conversion, so a
// caller sees the same as when the kept one does not fit.
Status<RagStoreError> SourceTextStore::keep_conversion(std::string_view, std::string_view, std::string_view) {
  return Unit{};
}

Result<std::optional<std::string>, RagStoreError> SourceTextStore::kept_conversion(std::string_view,
                                                                                   std::string_view) {
  return std::optional<std::string>();
}

Status<RagStoreError> SourceTextStore::drop_conversion(std::string_view) { return Unit{}; }

// The row first, so that nothing usable is left once it is gone; then the
// pieces one per transaction (a deleted page is overwritten in the file, so
// a removal goes through the log as a write does).
Status<RagStoreError> RagSqliteStore::drop_conversion_on(sqlite::Connection& db, std::string_view doc_id) const {
  constexpr std::string_view prefix = "drop document conversion failed: ";
  // Its own commit, ahead of the pieces: if the loop below stops half way, kept_conversion finds
  // no row and answers nothing without looking at the pieces left.
  if (auto removed = run_alone(db, "DELETE FROM document_conversions WHERE doc_id = ?", doc_id, prefix); !removed) {
    return make_err(std::move(removed).error());
  }
  bound_wal(db);
  for (;;) {
    // The inner SELECT picks one rowid because DELETE takes a LIMIT of its own just in SQLite
    // builds with an extra option. Three pieces take four rounds: the fourth removes 0 rows and
    // ends the loop.
    auto removed = run_alone(db,
                             "DELETE FROM document_conversion_pieces WHERE rowid = (SELECT rowid FROM "
                             "document_conversion_pieces WHERE doc_id = ? LIMIT 1)",
                             doc_id, prefix);
    if (!removed) return make_err(std::move(removed).error());
    if (*removed == 0) return Unit{};
    // Told the size of a piece, since the next round may put that much more into the log.
    bound_wal(db, kConversionPieceBytes);
  }
}

// Takes a lease of its own; keep_conversion, which already holds one, calls drop_conversion_on
// instead, as a second acquire in the same thread would wait for itself in a pool of one
// connection.
Status<RagStoreError> RagSqliteStore::drop_conversion(std::string_view doc_id) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("drop document conversion failed: ", lease.error()));
  return drop_conversion_on(lease->connection(), doc_id);
}

// Writes the pieces first and the row that names their number last, the reverse of the removal. A
// stop in between leaves pieces without a row, which kept_conversion does not look at and the next
// call for the document removes first.
Status<RagStoreError> RagSqliteStore::keep_conversion(std::string_view doc_id, std::string_view key,
                                                      std::string_view segments) {
  constexpr std::string_view prefix = "keep document conversion failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  if (auto dropped = drop_conversion_on(db, doc_id); !dropped) return dropped;
  std::int64_t pieces = 0;
  std::size_t at = 0;
  do {
    // substr cuts the last piece short. With 10 MiB the pieces are 4, 4 and 2 MiB, numbered 0, 1
    // and 2, and the row gets 3. The loop tests its condition at the end, so an empty `segments`
    // goes through it once.
    const std::string_view piece = segments.substr(at, kConversionPieceBytes);
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
    if (!tx) return make_err(store_error(prefix, tx.error()));
    auto stmt = prepare_for(db, "INSERT INTO document_conversion_pieces (doc_id, piece, data) VALUES (?, ?, ?)",
                            doc_id);
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    if (auto bound = stmt->bind_int64(2, pieces); !bound) return make_err(store_error(prefix, bound.error()));
    if (auto bound = stmt->bind_blob_view(3, std::as_bytes(std::span(piece.data(), piece.size()))); !bound) {
      return make_err(store_error(prefix, bound.error()));
    }
    if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
    if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
    bound_wal(db, kConversionPieceBytes);
    at += piece.size();
    ++pieces;
  } while (at < segments.size());
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto stmt = prepare_for(db, "INSERT INTO document_conversions (doc_id, conversion_key, pieces) VALUES (?, ?, ?)",
                          doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  // The key is stored as given and compared byte for byte when the conversion is read back.
  if (auto bound = stmt->bind_text(2, key); !bound) return make_err(store_error(prefix, bound.error()));
  if (auto bound = stmt->bind_int64(3, pieces); !bound) return make_err(store_error(prefix, bound.error()));
  if (auto done = stmt->run(); !done) return make_err(store_error(prefix, done.error()));
  if (auto committed = tx->commit(); !committed) return make_err(store_error(prefix, committed.error()));
  bound_wal(db);
  return Unit{};
}

Result<std::optional<std::string>, RagStoreError> RagSqliteStore::kept_conversion(std::string_view doc_id,
                                                                                 std::string_view key) {
  constexpr std::string_view prefix = "read document conversion failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  sqlite::Connection& db = lease->connection();
  // The row and the pieces it names, as of one moment.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Deferred);
  if (!tx) return make_err(store_error(prefix, tx.error()));
  auto row = prepare_for(db, "SELECT conversion_key, pieces FROM document_conversions WHERE doc_id = ?", doc_id);
  if (!row) return make_err(store_error(prefix, row.error()));
  auto found = row->step();
  if (!found) return make_err(store_error(prefix, found.error()));
  // No row and a row under another key read alike: as nothing kept, not as a failure.
  if (!*found || row->column_text(0) != key) return std::optional<std::string>();
  const std::int64_t pieces = row->column_int64(1);
  auto stmt = prepare_for(db, "SELECT piece, data FROM document_conversion_pieces WHERE doc_id = ? ORDER BY piece",
                          doc_id);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  std::string segments;
  for (std::int64_t next = 0;; ++next) {
    auto piece = stmt->step();
    if (!piece) return make_err(store_error(prefix, piece.error()));
    // Pieces missing or left over: not what the row was written over.
    if (!*piece) return next == pieces ? std::optional<std::string>(std::move(segments)) : std::nullopt;
    // The piece numbers must run 0, 1, 2 without a gap. With a row that says 3, rows 0 and 2 end
    // here at the second step, and rows 0 and 1 fail the count above.
    if (stmt->column_int64(0) != next) return std::optional<std::string>();
    const auto bytes = stmt->column_blob_view(1);
    segments.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
}

}  // namespace ombrix::knowledge
