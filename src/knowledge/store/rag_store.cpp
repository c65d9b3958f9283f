/*
 * Keeps document records and engine key/value pairs in SQLite. connect opens the pool and migrates
 * the file before it hands out the store; after that, the database operations lease a connection,
 * prepare, bind through Binder, and prefix failures with the operation's name. A document row
 * moves by its status: begin_processing claims a file name within an org, user and platform scope,
 * with a partial unique index as the lock, activate_document makes a row active and retires the
 * ones it replaces, and other updates end a claim as failed. Writes of several statements share
 * one immediate transaction.
 */
#include "knowledge/store/rag_store.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdlib>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "knowledge/store/rag_connection_pool.h"
#include "knowledge/store/rag_schema.h"
#include "knowledge/store/rag_statements.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {
namespace {

// The columns of a documents_meta row, in the order the decoder reads them.
constexpr const char* kDocumentColumns =
    "doc_id, filename, file_path, file_type, total_pages, chunk_count, status, metadata, error_summary, "
    "cleanup_summary, retry_count, created_at, updated_at";

std::string select_documents(std::string_view tail) {
  return std::string("SELECT ") + kDocumentColumns + " FROM documents_meta " + std::string(tail);
}

nlohmann::json parse_metadata(std::string_view text) {
  // Unreadable metadata becomes a JSON null instead of failing the row, so one bad value does not
  // stop a whole listing.
  auto parsed = parse_json(text);
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

Result<std::string, RagStoreError> serialize_metadata(const nlohmann::json& metadata) {
  try {
    std::string text;
    text.reserve(128);
    // dump() throws on strings that are not valid UTF-8; the catch turns that into a Data error,
    // so no exception leaves the store.
    text = metadata.dump();
    return text;
  } catch (const std::exception& e) {
    return make_err(data_error(std::string("serialize metadata failed: ") + e.what()));
  }
}

std::optional<std::int32_t> optional_int32(const sqlite::Statement& row, int column) {
  // NULL is tested first, because reading it as an integer gives 0, which would look like a real
  // count of zero.
  if (row.column_type(column) == sqlite::ColumnType::Null) return std::nullopt;
  return static_cast<std::int32_t>(row.column_int64(column));
}

// Decodes a documents_meta row selected with kDocumentColumns.
DocumentMetaRecord document_meta_from_row(const sqlite::Statement& row) {
  // Columns are read by position, 0 to 12, so a column added in the middle of kDocumentColumns
  // shifts every index after it.
  DocumentMetaRecord record;
  record.doc_id = row.column_text(0);
  record.filename = row.column_text(1);
  record.file_path = row.column_text(2);
  record.file_type = row.column_text(3);
  record.total_pages = optional_int32(row, 4);
  record.chunk_count = optional_int32(row, 5);
  record.status = row.column_text(6);
  record.metadata = parse_metadata(row.column_text(7));
  record.error_summary = row.column_optional_text(8);
  record.cleanup_summary = row.column_optional_text(9);
  record.retry_count = static_cast<std::int32_t>(row.column_int64(10));
  record.created_at = row.column_text(11);
  record.updated_at = row.column_text(12);
  return record;
}

// Takes a statement that is already bound and steps it to the end. No match gives an empty vector,
// while a failure part-way drops the records read so far.
Result<std::vector<DocumentMetaRecord>, sqlite::Error> read_documents(sqlite::Statement& stmt) {
  std::vector<DocumentMetaRecord> records;
  while (true) {
    auto row = stmt.step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return records;
    records.push_back(document_meta_from_row(stmt));
  }
}

std::string json_string_member(const nlohmann::json& metadata, const char* key) {
  // A non-object, a missing key and a value that is not a string all give an empty string, so rows
  // with null metadata need no special case.
  if (!metadata.is_object()) return {};
  const auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs one statement on a pooled connection; `bind` binds its parameters.
template <typename Bind>
Result<std::uint64_t, RagStoreError> run_update(RagConnectionPool& pool, std::string_view sql,
                                                std::string_view prefix, Bind bind) {
  // One prefix serves each step, so the message names the operation whichever step failed. A WHERE
  // that matches nothing is a success with 0, and callers have to look at the count to notice it.
  auto lease = pool.acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  Binder binder(*stmt);
  bind(binder);
  if (auto bound = binder.status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto changed = run_counting(lease->connection(), *stmt);
  if (!changed) return make_err(store_error(prefix, changed.error()));
  return *changed;
}

// lock_conflict tells begin_processing whether to look for the current holder or to pass the error
// on.
struct InsertFailure {
  bool lock_conflict = false;
  RagStoreError error;
};

}  // namespace

// --- small values ---------------------------------------------------------------

std::string_view locator_kind_stored_text(LocatorKind kind) {
  // These are the stored spellings. Changing one would make locator_kind_from_stored_text answer
  // nullopt for text saved under the old spelling.
  switch (kind) {
    case LocatorKind::TextLines: return "text_lines";
    case LocatorKind::Docx: return "docx";
    case LocatorKind::PdfPages: return "pdf_pages";
    case LocatorKind::CsvRows: return "csv_rows";
    case LocatorKind::XlsxRows: return "xlsx_rows";
    case LocatorKind::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators.
  return "unavailable";
}

std::optional<LocatorKind> locator_kind_from_stored_text(std::string_view text) {
  // Compares against the writer's own spellings, so the two directions cannot drift apart. A new
  // kind has to be added to this list as well as to the switch.
  for (auto kind : {LocatorKind::TextLines, LocatorKind::Docx, LocatorKind::PdfPages, LocatorKind::CsvRows,
                    LocatorKind::XlsxRows, LocatorKind::Unavailable}) {
    if (locator_kind_stored_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::int32_t chunk_index_from_id(std::string_view chunk_id) {
  // Stored ids are "<document id>:<chunk id>" and document ids hold '-', so
  // the index is read from the chunk's own id ("l1-3-abc" gives 3).
  const auto colon = chunk_id.rfind(':');
  // For "a-9:l1-3-abc" the last colon is at 3, so own is "l1-3-abc"; without this cut the first
  // '-' would be the one in the document id and the piece would not be the index.
  const std::string_view own = colon == std::string_view::npos ? chunk_id : chunk_id.substr(colon + 1);
  const auto first = own.find('-');
  if (first == std::string_view::npos) return 0;
  const auto second = own.find('-', first + 1);
  // In "l1-3-abc" the dashes are at 2 and 4, so the piece starts at 3 and is 4 - 2 - 1 = 1
  // character long: "3". With a single dash, as in "l1-12", the piece runs to the end and gives
  // 12.
  std::string_view piece = own.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                    : second - first - 1);
  // from_chars does not accept a leading '+', so one is removed: "+7" gives 7, while "++7" gives
  // 0.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '-' || piece.front() == '+') return 0;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece has to be a number that fits 32 bits: "3a" stops early, "99999999999" is out
  // of range, and both give 0. A result of 0 can therefore mean either index 0 or an id without a
  // readable index.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::optional<std::int64_t> parse_processing_timeout(const std::optional<std::string>& value) {
  constexpr std::int64_t kDefault = 1800;
  // The default stands when the value is missing, is not valid UTF-8, is not a plain number or
  // does not fit: "abc" and "" both give 1800, and " 60 " gives 60.
  std::int64_t seconds = kDefault;
  if (value && is_valid_utf8(*value)) {
    std::string_view text = trim_unicode_white_space(*value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    const bool digits_only = !text.empty() && ec == std::errc() && end == text.data() + text.size();
    // The negative range reaches one further than the positive one, so INT64_MIN is accepted.
    // Subtracting from 0 in unsigned arithmetic avoids the overflow that negating it as a signed
    // number would cause: for "-5", 0 - 5 wraps around and converts to -5.
    if (digits_only && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) {
      seconds = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    }
  }
  // Zero or a negative number switches the timeout off, unlike unreadable text, which falls back
  // to the default.
  if (seconds <= 0) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> document_processing_timeout() {
  // The environment is read on the first call only; a later change to the variable has no effect
  // in this process.
  static const std::optional<std::int64_t> timeout = [] {
    const char* value = std::getenv("RAG_DOCUMENT_PROCESSING_TIMEOUT_SECONDS");
    return parse_processing_timeout(value ? std::optional<std::string>(value) : std::nullopt);
  }();
  return timeout;
}

// --- opening ----------------------------------------------------------------------

RagSqliteStore::RagSqliteStore(std::shared_ptr<RagConnectionPool> pool, RagStoreOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {}

RagSqliteStore::~RagSqliteStore() = default;

Result<std::shared_ptr<RagSqliteStore>, RagStoreError> RagSqliteStore::connect(RagStoreOptions options) {
  // The settings are copied out of options here, because options itself is moved into the store a
  // few lines down.
  RagConnectionPool::Settings settings{options.path,           options.create_if_missing, options.max_connections,
                                       options.acquire_timeout, options.busy_timeout,      options.wal_checkpoint_bytes};
  auto pool = RagConnectionPool::open(std::move(settings));
  if (!pool) return make_err(store_error("SQLite connection failed: ", pool.error()));
  std::shared_ptr<RagSqliteStore> store(new RagSqliteStore(std::move(pool).value(), std::move(options)));
  // The store is handed out only after the migration has succeeded, so its methods can count on
  // the tables being there.
  if (auto migrated = store->migrate(); !migrated) return make_err(std::move(migrated).error());
  return store;
}

Status<RagStoreError> RagSqliteStore::migrate() {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("acquire schema connection failed: ", lease.error()));
  return migrate_rag_schema(lease->connection());
}

// --- engine_metadata ------------------------------------------------------------

Result<std::optional<std::string>, RagStoreError> RagSqliteStore::get_engine_metadata(std::string_view key) {
  const std::string prefix = "read engine_metadata '" + std::string(key) + "' failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare("SELECT value FROM engine_metadata WHERE key = ?");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(*stmt).text(key).status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  // A missing key is a success holding an empty optional, which keeps "not set" apart from a
  // failed read.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

Status<RagStoreError> RagSqliteStore::put_engine_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("begin engine_metadata tx failed: ", lease.error()));
  // The pairs are written together or not at all. The declaration order counts too: destructors
  // run in reverse, so the statement and the transaction end before the lease gives the connection
  // back.
  auto tx = sqlite::Transaction::begin(lease->connection(), sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error("begin engine_metadata tx failed: ", tx.error()));
  auto stmt = lease->connection().prepare(
      "INSERT INTO engine_metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  // A key that occurs twice ends with its later value, since the upsert overwrites the earlier
  // one. With no pairs the loop is skipped and an empty transaction is committed.
  for (const auto& [key, value] : pairs) {
    const std::string prefix = "write engine_metadata '" + key + "' failed: ";
    // The prepare result is checked inside the loop so that its message can name the key being
    // written.
    if (!stmt) return make_err(store_error(prefix, stmt.error()));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this is needed
    // from the second pair on.
    stmt->reset();
    if (auto bound = Binder(*stmt).text(key).text(value).status(); !bound) {
      return make_err(store_error(prefix, bound.error()));
    }
    if (auto written = stmt->run(); !written) return make_err(store_error(prefix, written.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(store_error("commit engine_metadata tx failed: ", committed.error()));
  }
  return Unit{};
}

// --- documents_meta ---------------------------------------------------------------

Status<RagStoreError> RagSqliteStore::insert_document(const DocumentMetaRecord& record) {
  // The metadata is serialized before a connection is leased, so a bad value fails without
  // touching the database. The record's retry_count, created_at and updated_at are not written;
  // the column defaults of 0 and the current time apply.
  auto metadata = serialize_metadata(record.metadata);
  if (!metadata) return make_err(std::move(metadata).error());
  auto changed = run_update(
      *pool_,
      "INSERT INTO documents_meta ( doc_id, filename, file_path, file_type, total_pages, chunk_count, status, "
      "metadata, error_summary, cleanup_summary ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      "insert documents_meta failed: ", [&](Binder& stmt) {
        stmt.text(record.doc_id).text(record.filename).text(record.file_path).text(record.file_type);
        stmt.optional_integer(record.total_pages).optional_integer(record.chunk_count);
        stmt.text(record.status).text(*metadata);
        stmt.optional_text(record.error_summary).optional_text(record.cleanup_summary);
      });
  if (!changed) return make_err(std::move(changed).error());
  return Unit{};
}

Result<std::optional<DocumentMetaRecord>, RagStoreError> RagSqliteStore::get_document(std::string_view doc_id) {
  constexpr std::string_view prefix = "get documents_meta failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(select_documents("WHERE doc_id = ?"));
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(*stmt).text(doc_id).status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  if (!*row) return std::optional<DocumentMetaRecord>();
  return std::optional<DocumentMetaRecord>(document_meta_from_row(*stmt));
}

Result<std::vector<DocumentMetaRecord>, RagStoreError> RagSqliteStore::list_documents(
    const std::optional<std::string>& org_id, const std::optional<std::string>& user_id,
    const std::optional<std::string>& platform, const std::optional<std::string>& status) {
  constexpr std::string_view prefix = "list documents_meta failed: ";
  std::string sql = select_documents("WHERE status = ?");
  // Parameter 1 is the status, "active" when none is given. The loop then adds a clause and its
  // value together, so placeholders and values stay in step: org "a" and platform "web" give
  // {"active", "a", "web"} for parameters 1 to 3.
  std::vector<std::string> values{status.value_or("active")};
  for (const auto& [value, clause] : {std::pair{&org_id, " AND json_extract(metadata, '$.org_id') = ?"},
                                      std::pair{&user_id, " AND json_extract(metadata, '$.user_id') = ?"},
                                      std::pair{&platform, " AND json_extract(metadata, '$.platform') = ?"}}) {
    if (*value) {
      // Only fixed text is appended; the caller's value travels as a bound parameter. A row whose
      // metadata lacks the member gives NULL here, and NULL matches no filter value.
      sql += clause;
      values.push_back(**value);
    }
  }
  // created_at has the form datetime() writes, which sorts as text in time order. It counts whole
  // seconds, so rows made within the same second come in no fixed order.
  sql += " ORDER BY created_at DESC";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(sql);
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  Binder binder(*stmt);
  for (const auto& value : values) binder.text(value);
  if (auto bound = binder.status(); !bound) return make_err(store_error(prefix, bound.error()));
  auto records = read_documents(*stmt);
  if (!records) return make_err(store_error(prefix, records.error()));
  return std::move(records).value();
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::update_status(std::string_view doc_id, std::string_view status) {
  // Setting updated_at matters beyond display: the stale checks measure a processing row's age
  // from it, so this call also restarts that clock.
  return run_update(*pool_, "UPDATE documents_meta SET status = ?, updated_at = datetime('now') WHERE doc_id = ?",
                    "update documents_meta status failed: ",
                    [&](Binder& stmt) { stmt.text(status).text(doc_id); });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::reopen_document(const DocumentMetaRecord& record) {
  auto metadata = serialize_metadata(record.metadata);
  if (!metadata) return make_err(std::move(metadata).error());
  // Puts the row back under the processing index. If another processing row holds the same file
  // name and scope, the UPDATE breaks the unique index and comes back as an error, not as a
  // ProcessingClaim. The old summaries and retry_count stay until an outcome is recorded.
  return run_update(*pool_,
                    "UPDATE documents_meta SET status = 'processing', filename = ?, file_path = ?, file_type = ?, "
                    "metadata = ?, updated_at = datetime('now') WHERE doc_id = ?",
                    "reopen documents_meta failed: ", [&](Binder& stmt) {
                      stmt.text(record.filename).text(record.file_path).text(record.file_type);
                      stmt.text(*metadata).text(record.doc_id);
                    });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::mark_attempt_failed(std::string_view doc_id,
                                                                         std::string_view error_summary,
                                                                         std::string_view cleanup_summary) {
  // Counts the attempt by raising retry_count inside the statement, so no separate read is needed
  // and concurrent updates lose no increment.
  return run_update(*pool_,
                    "UPDATE documents_meta SET status = 'failed', error_summary = ?, cleanup_summary = ?, retry_count "
                    "= retry_count + 1, updated_at = datetime('now') WHERE doc_id = ?",
                    "mark document failed failed: ", [&](Binder& stmt) {
                      stmt.text(error_summary).text(cleanup_summary).text(doc_id);
                    });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::mark_document_failed(std::string_view doc_id,
                                                                          std::string_view error_summary,
                                                                          std::string_view cleanup_summary) {
  // The same change as mark_attempt_failed except that retry_count stays as it is.
  return run_update(*pool_,
                    "UPDATE documents_meta SET status = 'failed', error_summary = ?, cleanup_summary = ?, updated_at "
                    "= datetime('now') WHERE doc_id = ?",
                    "mark document failed failed: ", [&](Binder& stmt) {
                      stmt.text(error_summary).text(cleanup_summary).text(doc_id);
                    });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::fail_stale_processing(std::string_view error_summary,
                                                                           std::optional<std::int64_t> age_limit_secs) {
  // The age limit is bound as a datetime modifier, never written into the
  // statement text.
  std::string sql =
      "UPDATE documents_meta SET status = 'failed', error_summary = ?, cleanup_summary = 'interrupted', "
      "retry_count = retry_count + 1, updated_at = datetime('now') WHERE status = 'processing' ";
  // Without a limit, every processing row is failed, whatever its age. With a limit of 1800 at
  // 12:00:00, the rows last updated before 11:30:00 are failed, and one updated at exactly
  // 11:30:00 is kept.
  if (age_limit_secs) sql += "AND updated_at < datetime('now', ?)";
  return run_update(*pool_, sql, "fail stale processing documents failed: ", [&](Binder& stmt) {
    stmt.text(error_summary);
    if (age_limit_secs) stmt.text("-" + std::to_string(*age_limit_secs) + " seconds");
  });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::expire_stale_processing(std::string_view filename,
                                                                             std::string_view org_id,
                                                                             std::string_view user_id,
                                                                             std::string_view platform,
                                                                             std::int64_t timeout_secs) {
  // Frees the lock on one file name and scope by failing its row, which takes the row out of the
  // partial index. COALESCE keeps summaries that are already there, and retry_count does not
  // change. The scope members are compared with "=", so a row that lacks one of them in its
  // metadata is not matched.
  return run_update(
      *pool_,
      "UPDATE documents_meta SET status = 'failed', error_summary = COALESCE( error_summary, 'document processing "
      "timed out; stale lock released automatically' ), cleanup_summary = COALESCE(cleanup_summary, "
      "'stale_processing_timeout'), updated_at = datetime('now') WHERE filename = ? AND status = 'processing' AND "
      "json_extract(metadata, '$.org_id') = ? AND json_extract(metadata, '$.user_id') = ? AND "
      "json_extract(metadata, '$.platform') = ? AND updated_at < datetime('now', ?)",
      "expire stale processing document failed: ", [&](Binder& stmt) {
        stmt.text(filename).text(org_id).text(user_id).text(platform);
        stmt.text("-" + std::to_string(timeout_secs) + " seconds");
      });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::scrub_document(std::string_view doc_id) {
  // Empties the content but keeps the row with its doc_id, status, cleanup_summary, retry_count
  // and created_at. With metadata set to '{}' the org, user and platform are gone too, so scoped
  // queries no longer find the row.
  return run_update(*pool_,
                    "UPDATE documents_meta SET filename = '', file_path = '', file_type = '', total_pages = NULL, "
                    "chunk_count = NULL, metadata = '{}', error_summary = NULL, updated_at = datetime('now') WHERE "
                    "doc_id = ?",
                    "scrub documents_meta content failed: ", [&](Binder& stmt) { stmt.text(doc_id); });
}

Result<std::uint64_t, RagStoreError> RagSqliteStore::update_distill_progress(std::int64_t round, std::string_view status,
                                                                             std::int64_t merged_count) {
  // Writes the same progress into every active document and answers how many there were. json_set
  // replaces only the distill_progress member and leaves the other metadata alone. SQLite
  // evaluates the right-hand side against the row's old values, so an existing started_at is
  // carried over into the new object.
  return run_update(*pool_,
                    "UPDATE documents_meta SET metadata = json_set( COALESCE(metadata, '{}'), '$.distill_progress', "
                    "json_object( 'round', ?, 'status', ?, 'merged_count', ?, 'started_at', "
                    "COALESCE(json_extract(metadata, '$.distill_progress.started_at'), datetime('now')), "
                    "'updated_at', datetime('now') ) ), updated_at = datetime('now') WHERE status = 'active'",
                    "update distill progress failed: ",
                    [&](Binder& stmt) { stmt.integer(round).text(status).integer(merged_count); });
}

Result<bool, RagStoreError> RagSqliteStore::distill_running() {
  constexpr std::string_view prefix = "check distill progress failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(
      "SELECT EXISTS ( SELECT 1 FROM documents_meta WHERE status = 'active' AND "
                                   "json_extract(metadata, '$.distill_progress.status') = 'running' ) AS running");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  // SELECT EXISTS gives exactly one row even when nothing matches, so the lack of a row is an
  // error and not a "no".
  if (!*row) return make_err(store_error(prefix, sqlite::Error{SQLITE_ERROR, "no row"}));
  return stmt->column_int64(0) != 0;
}

// --- processing lock and activation -----------------------------------------------

Result<ProcessingClaim, RagStoreError> RagSqliteStore::begin_processing(const DocumentMetaRecord& record,
                                                                        std::string_view org_id) {
  // user_id and platform come from the record's metadata, while org_id is the caller's argument.
  // The index reads all three from the stored metadata, so the argument has to agree with the
  // org_id in it.
  const std::string user_id = json_string_member(record.metadata, "user_id");
  const std::string platform = json_string_member(record.metadata, "platform");
  const std::optional<std::int64_t> timeout = options_.processing_timeout ? options_.processing_timeout()
                                                                          : std::nullopt;
  // Reads *timeout, so it may be called only inside a branch that has checked timeout.
  auto warn = [&](const char* message, std::uint64_t expired) {
    log_event(EventLevel::Warn, message,
              {{"filename", record.filename},
               {"org_id", std::string(org_id)},
               {"user_id", user_id},
               {"platform", platform},
               {"expired", std::to_string(expired)},
               {"timeout_secs", std::to_string(*timeout)}});
  };
  // Insert with the failure kind kept: only a violation of the processing
  // index is a lock conflict; a duplicate doc_id (the primary key) is not.
  auto insert = [&]() -> Status<InsertFailure> {
    auto metadata = serialize_metadata(record.metadata);
    if (!metadata) return make_err(InsertFailure{false, std::move(metadata).error()});
    constexpr std::string_view prefix = "insert documents_meta failed: ";
    auto lease = pool_->acquire();
    if (!lease) return make_err(InsertFailure{false, store_error(prefix, lease.error())});
    auto stmt = lease->connection().prepare(
        "INSERT INTO documents_meta ( doc_id, filename, file_path, file_type, total_pages, chunk_count, status, "
        "metadata, error_summary, cleanup_summary ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!stmt) return make_err(InsertFailure{false, store_error(prefix, stmt.error())});
    Binder binder(*stmt);
    binder.text(record.doc_id).text(record.filename).text(record.file_path).text(record.file_type);
    binder.optional_integer(record.total_pages).optional_integer(record.chunk_count);
    binder.text(record.status).text(*metadata);
    binder.optional_text(record.error_summary).optional_text(record.cleanup_summary);
    if (auto bound = binder.status(); !bound) return make_err(InsertFailure{false, store_error(prefix, bound.error())});
    auto done = stmt->run();
    if (done) return Unit{};
    const sqlite::Error& error = done.error();
    // A duplicate doc_id gives SQLITE_CONSTRAINT_PRIMARYKEY, a different extended code. For an
    // index over expressions SQLite's message names the index instead of columns, which is why the
    // name is searched for in the text.
    const bool conflict = error.code == SQLITE_CONSTRAINT_UNIQUE &&
                          error.message.find(kProcessingIndexName) != std::string::npos;
    return make_err(InsertFailure{conflict, store_error(prefix, error)});
  };

  // Clears a holder that is already too old, so the usual case needs a single insert. Without a
  // timeout nothing expires here and an existing holder always gives a conflict.
  if (timeout) {
    auto expired = expire_stale_processing(record.filename, org_id, user_id, platform, *timeout);
    if (!expired) return make_err(std::move(expired).error());
    if (*expired > 0) warn("expired stale processing document lock before ingest", *expired);
  }
  auto inserted = insert();
  if (inserted) return ProcessingClaim{ProcessingClaim::Kind::Acquired, std::nullopt};
  if (!inserted.error().lock_conflict) return make_err(std::move(inserted).error().error);
  // Tried again because a holder can pass the age limit, or a claim can appear, between the first
  // expiry and the insert. If nothing expired, the holder is still within its time and is reported
  // below.
  if (timeout) {
    auto expired = expire_stale_processing(record.filename, org_id, user_id, platform, *timeout);
    if (!expired) return make_err(std::move(expired).error());
    if (*expired > 0) {
      warn("expired stale processing document lock after conflict", *expired);
      auto again = insert();
      // There is only one retry. If another caller takes the freed lock first, this answers with
      // the insert's error and not with a Conflict claim.
      if (!again) return make_err(std::move(again).error().error);
      return ProcessingClaim{ProcessingClaim::Kind::Acquired, std::nullopt};
    }
  }
  constexpr std::string_view prefix = "get processing documents_meta failed: ";
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error(prefix, lease.error()));
  auto stmt = lease->connection().prepare(select_documents("WHERE filename = ? AND status = 'processing' AND json_extract(metadata, "
                                     "'$.org_id') = ? AND json_extract(metadata, '$.user_id') = ? AND "
                                     "json_extract(metadata, '$.platform') = ? ORDER BY created_at DESC LIMIT 1"));
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  if (auto bound = Binder(*stmt).text(record.filename).text(org_id).text(user_id).text(platform).status(); !bound) {
    return make_err(store_error(prefix, bound.error()));
  }
  auto holders = read_documents(*stmt);
  if (!holders) return make_err(store_error(prefix, holders.error()));
  // The holder may have finished between the failed insert and this read, since the two do not
  // share a transaction. The lock was then taken at the insert but has no row to show, and the
  // caller gets a Data error.
  if (holders->empty()) return make_err(data_error("processing conflict row not found"));
  return ProcessingClaim{ProcessingClaim::Kind::Conflict, std::move(holders->front())};
}

Result<std::vector<DocumentMetaRecord>, RagStoreError> RagSqliteStore::activate_document(
    std::string_view doc_id, std::string_view filename, std::string_view org_id, std::string_view user_id,
    std::string_view platform, std::int32_t chunk_count, nlohmann::json metadata) {
  auto lease = pool_->acquire();
  if (!lease) return make_err(store_error("acquire active transaction connection failed: ", lease.error()));
  sqlite::Connection& db = lease->connection();
  // Taking the write lock at the start keeps other writers out between the SELECT and the UPDATE
  // below, so the returned records are exactly the rows that get marked deleted.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error("begin active transaction failed: ", tx.error()));
  // Any return before the commit rolls the transaction back (the guard).
  auto bind_scope = [&](sqlite::Statement& stmt) {
    return Binder(stmt).text(filename).text(org_id).text(user_id).text(platform).text(doc_id).status();
  };
  // The last condition leaves out the document being activated, so activating one that is already
  // active does not delete it. If d1 is active for "a.pdf" and d2 is activated in the same scope,
  // only d1 is retired.
  const std::string scope =
      "WHERE filename = ? AND status = 'active' AND json_extract(metadata, '$.org_id') = ? AND "
      "json_extract(metadata, '$.user_id') = ? AND json_extract(metadata, '$.platform') = ? AND doc_id <> ?";
  std::vector<DocumentMetaRecord> retired;
  {
    auto stmt = db.prepare(select_documents(scope));
    if (!stmt) return make_err(store_error("select replaced documents failed: ", stmt.error()));
    if (auto bound = bind_scope(*stmt); !bound) {
      return make_err(store_error("select replaced documents failed: ", bound.error()));
    }
    auto rows = read_documents(*stmt);
    if (!rows) return make_err(store_error("select replaced documents failed: ", rows.error()));
    // Read before the update, so the returned records still show status 'active' and their old
    // updated_at. The inner block ends the statement before the next one starts.
    retired = std::move(rows).value();
  }
  {
    auto stmt = db.prepare("UPDATE documents_meta SET status = 'deleted', updated_at = datetime('now') " + scope);
    if (!stmt) return make_err(store_error("mark replaced documents deleted failed: ", stmt.error()));
    if (auto bound = bind_scope(*stmt); !bound) {
      return make_err(store_error("mark replaced documents deleted failed: ", bound.error()));
    }
    if (auto done = stmt->run(); !done) {
      return make_err(store_error("mark replaced documents deleted failed: ", done.error()));
    }
  }
  // A serialization failure here also undoes the deletions above, so the old document stays active
  // when the new one cannot be written.
  auto metadata_text = serialize_metadata(metadata);
  if (!metadata_text) return make_err(std::move(metadata_text).error());
  {
    // Success wipes the traces of earlier failures: both summaries become NULL and retry_count
    // starts again at 0. The metadata is replaced as a whole, not merged, so the caller has to
    // pass every member it wants kept, including the scope members that later lookups compare.
    auto stmt = db.prepare(
        "UPDATE documents_meta SET status = 'active', chunk_count = ?, metadata = ?, error_summary = NULL, "
        "cleanup_summary = NULL, retry_count = 0, updated_at = datetime('now') WHERE doc_id = ?");
    if (!stmt) return make_err(store_error("mark document active failed: ", stmt.error()));
    if (auto bound = Binder(*stmt).integer(chunk_count).text(*metadata_text).text(doc_id).status(); !bound) {
      return make_err(store_error("mark document active failed: ", bound.error()));
    }
    if (auto done = stmt->run(); !done) return make_err(store_error("mark document active failed: ", done.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(store_error("commit active transaction failed: ", committed.error()));
  }
  // Handed out only after the commit, so a caller never acts on replaced documents whose
  // retirement was rolled back. The list is empty when nothing was replaced.
  return retired;
}

}  // namespace ombrix::knowledge
