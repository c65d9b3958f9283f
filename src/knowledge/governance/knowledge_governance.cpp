/*
 * Keeps imported documents, their ingest and delete journal and the provider consents in SQLite,
 * and joins document rows with the companion files under the staging root when they are listed. A
 * document starts as 'pending', becomes 'active' or 'failed' once the pipeline has run it, and can
 * go from 'failed' back to 'pending'; 'deleting' hides it from listings until its row is removed.
 * Database work runs under connection_mutex_, and methods ending in _locked expect their caller to
 * hold it. Two caches, the listing order and the active ids, are checked against SQLite's change
 * counters before they are used.
 */
#include "knowledge/governance/knowledge_governance.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "core/event_log.h"
#include "knowledge/governance/consent_store.h"
#include "knowledge/governance/governance_sql.h"
#include "knowledge/governance/operation_lock.h"
#include "knowledge/governance/staging.h"

namespace ombrix::knowledge {

using Error = KnowledgeGovernanceError;
using governance_sql::bind_all;
using governance_sql::storage_status;

// Takes the database lease first and the folder second, and builds the store only when both are
// there, so a caller never gets a half-opened one. Both failures come back as the same storage
// error.
GovernanceResult<std::shared_ptr<KnowledgeGovernance>> KnowledgeGovernance::open(
    const std::shared_ptr<domain::DatabaseHandle>& domain_db, const std::filesystem::path& staging_root,
    KnowledgeGovernanceOptions options) {
  auto connection = domain_db->acquire();
  if (!connection) return make_err(Error::storage());
  if (!options.fs->create_directories(staging_root)) return make_err(Error::storage());
  // Imported files are the user's material: the folder is private.
  ::chmod(staging_root.c_str(), 0700);
  // The lease moves into the object, so the store keeps its own connection for its whole life
  // instead of acquiring one for each call.
  return std::shared_ptr<KnowledgeGovernance>(
      new KnowledgeGovernance(std::move(connection).value(), staging_root, options));
}

KnowledgeGovernance::KnowledgeGovernance(domain::DatabaseHandle::Lease connection,
                                         std::filesystem::path staging_root, KnowledgeGovernanceOptions options)
    : lease_(std::move(connection)),
      connection_(lease_.connection()), staging_root_(std::move(staging_root)), options_(options) {}

KnowledgeGovernance::~KnowledgeGovernance() = default;

std::int64_t KnowledgeGovernance::now_ms() const { return options_.clock->now_epoch_ms(); }

// Callers on several threads draw from one random source, so the draw is serialised by its own
// mutex. create_library calls this before it takes connection_mutex_, which keeps the two locks
// from nesting.
std::string KnowledgeGovernance::new_id() {
  std::lock_guard lock(random_mutex_);
  return uuid_v4(*options_.random);
}

// The pipeline awaits this lock before it reads the journal, and the order matters: a second
// ingest of the same document that had to wait then reads 'completed' instead of 'pending' and
// returns without feeding the engine again.
std::shared_ptr<OperationLock> KnowledgeGovernance::operation_lock(std::string_view doc_id,
                                                                   std::string_view operation) {
  return operation_locks_.lock_for(doc_id, operation);
}

// ---------------------------------------------------------------------------
// Libraries and documents

GovernanceResult<std::string> KnowledgeGovernance::default_library_id() {
  {
    // create_library takes connection_mutex_ itself, so this lock has to end with the block before
    // that call is made.
    std::lock_guard lock(connection_mutex_);
    // Should several libraries carry the default name, the oldest wins, so repeated calls settle
    // on the same one.
    auto statement = connection_.prepare(
        "SELECT id FROM knowledge_libraries WHERE display_name = ?1 ORDER BY created_at_ms ASC LIMIT 1");
    if (!statement || !statement->bind_text(1, kDefaultLibraryName)) return make_err(Error::storage());
    auto row = statement->step();
    if (!row) return make_err(Error::storage());
    if (*row) return statement->column_text(0);
  }
  return create_library(kDefaultLibraryName);
}

GovernanceResult<std::string> KnowledgeGovernance::create_library(std::string_view display_name) {
  std::string id = new_id();
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  // ?3 is bound once and used twice, so a new library starts with equal creation and update times.
  auto statement = connection_.prepare(
      "INSERT INTO knowledge_libraries (id, display_name, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, ?3)");
  if (!statement || !bind_all(*statement, id, display_name, now) || !statement->run()) {
    return make_err(Error::storage());
  }
  return id;
}

// False means the query ran and found no such library; a query that could not run is an error, so
// callers can tell the two apart.
GovernanceResult<bool> KnowledgeGovernance::library_exists(std::string_view library_id) {
  std::lock_guard lock(connection_mutex_);
  auto statement = connection_.prepare("SELECT 1 FROM knowledge_libraries WHERE id = ?1");
  if (!statement || !statement->bind_text(1, library_id)) return make_err(Error::storage());
  auto row = statement->step();
  if (!row) return make_err(Error::storage());
  return *row;
}

// Builds the listing's view of one document from its row values plus its companion file. It reads
// the disk, so list_documents and find_document call it only after they have released the
// connection. failure_reason is not among its parameters; both callers set it on the returned
// entry.
KnowledgeDocumentEntry KnowledgeGovernance::compose_entry(std::string doc_id, const std::string& status,
                                                          std::optional<std::string> journal_status,
                                                          std::optional<std::string> failure_category,
                                                          std::int64_t created_at_ms) {
  KnowledgeDocumentEntry entry;
  FileSystem& fs = *options_.fs;
  if (auto meta = read_staging_meta(fs, staging_root_, doc_id)) {
    entry.origin = std::move(meta->origin);
    entry.display_name = std::move(meta->display_name);
    entry.coarse_type = std::move(meta->coarse_type);
    entry.byte_length = meta->byte_length;
  } else {
    // Without a readable companion the entry is pieced together from what is left: the staged base
    // name or "document", a type derived from that name, the origin "file" and the size of the
    // staged file. The document thus still shows up in the listing.
    auto base_name = read_staging_basename(fs, staging_root_, doc_id);
    entry.display_name = base_name ? std::move(base_name).value() : std::string("document");
    entry.coarse_type = coarse_type_of_file_name(entry.display_name);
    entry.origin = "file";
    std::error_code error;
    // A path is built only from an id that passes the staging check. For any other id the size is
    // 0 and error stays unset; when file_size fails, error is set and the next line turns the
    // result into 0 as well.
    auto size = is_staging_document_id(doc_id) ? std::filesystem::file_size(staged_path(doc_id), error)
                                               : std::uintmax_t{0};
    entry.byte_length = error ? 0 : static_cast<std::uint64_t>(size);
  }
  // Anything other than 'active' or 'failed' reads as "pending". 'deleting' does not get this far,
  // because the queries behind both callers filter it out.
  entry.status_label = status == "active" ? "ready" : status == "failed" ? "failed" : "pending";
  // doc_id is moved only here, after the last lookup that needs it; moving it earlier would leave
  // the companion reads with an empty id.
  entry.doc_id = std::move(doc_id);
  entry.journal_status = std::move(journal_status);
  entry.failure_category = std::move(failure_category);
  entry.created_at_ms = created_at_ms;
  return entry;
}

namespace {

// One document row joined with its ingest journal entry. The journal fields are optional because
// the LEFT JOIN yields NULLs for a document that has no such entry.
struct ListedRow {
  std::string doc_id;
  std::string status;
  std::int64_t created_at_ms;
  std::optional<std::string> journal_status;
  std::optional<std::string> failure_category;
  std::optional<std::string> failure_reason;
};

// listed_row_of reads these columns by position, 0 to 5, so a change in their order has to be made
// there too. The trailing space separates the list from the FROM clause that both queries append.
constexpr const char* kListedColumns =
    "SELECT d.doc_id, d.status, d.created_at_ms, j.status, j.failure_category, j.failure_reason ";

// Rows whose values the listing cannot show are skipped.
std::optional<ListedRow> listed_row_of(const sqlite::Statement& statement) {
  // Only the three document columns are checked, since NULL is a normal value for the journal
  // columns.
  if (statement.column_type(0) != sqlite::ColumnType::Text || statement.column_type(1) != sqlite::ColumnType::Text ||
      statement.column_type(2) != sqlite::ColumnType::Integer) {
    return std::nullopt;
  }
  return ListedRow{statement.column_text(0), statement.column_text(1), statement.column_int64(2),
                   statement.column_optional_text(3), statement.column_optional_text(4),
                   statement.column_optional_text(5)};
}

// The page straight from the table, cut before the journal is joined, from
// one pass over the table's own rows: left to itself SQLite walks the digest
// index, looks every row up in the table and in the journal and sorts the
// lot, which at 10,000 documents took four times as long.
GovernanceResult<std::vector<ListedRow>> query_listed_page(sqlite::Connection& connection, std::uint64_t offset,
                                                           std::uint64_t limit) {
  // With limit 20 and offset 40 the inner query cuts out documents 41 to 60, and the journal is
  // looked up for those 20 only. The journal holds at most one entry per document and operation,
  // so the join cannot lengthen the page. The outer ORDER BY is needed because SQL does not
  // promise that a join keeps a subquery's order.
  auto statement = connection.prepare(
      std::string(kListedColumns) +
      "FROM (SELECT doc_id, status, created_at_ms FROM knowledge_documents NOT INDEXED "
      "      WHERE status <> 'deleting' ORDER BY created_at_ms DESC LIMIT ?1 OFFSET ?2) d "
      "LEFT JOIN knowledge_ingest_journal j ON j.doc_id = d.doc_id AND j.operation = 'ingest' "
      "ORDER BY d.created_at_ms DESC");
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // SQLite integers are signed. Without the clamp a limit of 2^64-1 would be bound as -1, which
  // SQLite takes as no limit, and an offset of 2^63 would turn negative and count as 0, returning
  // the first page. Clamped, both become 2^63-1.
  if (!statement || !statement->bind_int64(1, static_cast<std::int64_t>(std::min(limit, kMax))) ||
      !statement->bind_int64(2, static_cast<std::int64_t>(std::min(offset, kMax)))) {
    return make_err(Error::storage());
  }
  std::vector<ListedRow> rows;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (auto listed = listed_row_of(*statement)) rows.push_back(std::move(*listed));
  }
  return rows;
}

// The rows at these rowids, in that order; nothing when one is gone or being
// deleted, which means the order no longer matches the table.
std::optional<std::vector<ListedRow>> fetch_listed_rows(sqlite::Connection& connection,
                                                        const std::vector<std::int64_t>& row_ids) {
  // Prepared once and reused for the whole page, so each further row costs a reset, a bind and a
  // lookup by rowid.
  auto statement = connection.prepare(
      std::string(kListedColumns) +
      "FROM knowledge_documents d "
      "LEFT JOIN knowledge_ingest_journal j ON j.doc_id = d.doc_id AND j.operation = 'ingest' "
      "WHERE d.rowid = ?1 AND d.status <> 'deleting'");
  if (!statement) return std::nullopt;
  std::vector<ListedRow> rows;
  rows.reserve(row_ids.size());
  for (const std::int64_t row_id : row_ids) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    statement->reset();
    if (!statement->bind_int64(1, row_id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    auto listed = listed_row_of(*statement);
    // query_listed_page skips such a row and fills the page with the next one. Skipping it here
    // would return a short page, so the attempt is given up and list_documents runs the query
    // instead.
    if (!listed) return std::nullopt;
    rows.push_back(std::move(*listed));
  }
  return rows;
}

}  // namespace

// Returns true when listing_order_ matches the table, loading it first if need be. On false the
// order must not be used, and callers fall back to plain SQL. Needs connection_mutex_ held.
bool KnowledgeGovernance::listing_order_current_locked() {
  const std::optional<ChangeMark> mark = change_mark_locked();
  if (!mark) {
    listing_order_.clear();
    return false;
  }
  // data_version moves when another connection commits, but not for commits made on this one. Only
  // foreign changes therefore force a reload; this store's own inserts and deletions are applied
  // to the order by insert_pending_document, mark_document_deleting and delete_document_row.
  if (listing_order_.loaded() && listing_data_version_ == mark->data_version) return true;
  listing_order_.clear();
  // The typeof test comes back as 1 or 0, so one integer column tells whether the listing could
  // show the row.
  auto statement = connection_.prepare(
      "SELECT rowid, created_at_ms, "
      "typeof(doc_id) = 'text' AND typeof(status) = 'text' AND typeof(created_at_ms) = 'integer' "
      "FROM knowledge_documents WHERE status <> 'deleting'");
  if (!statement) return false;
  std::vector<ListingOrder::Row> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return false;
    if (!*row) break;
    // A single row of unexpected type rules the whole order out: its position would count in every
    // offset although the listing skips it. The order was cleared above, so it stays unloaded.
    if (statement->column_int64(2) == 0) return false;
    // The creation time goes first and the rowid second, the reverse of the SELECT.
    // listed_row_locked and insert_pending_document build their rows the same way, so the same
    // document gives the same key everywhere.
    rows.push_back({statement->column_int64(1), statement->column_int64(0)});
  }
  listing_order_.load(std::move(rows));
  // Stored only after a full load, with the version read before the scan. A foreign commit that
  // slips in between leaves an older number here, and the next check reloads.
  listing_data_version_ = mark->data_version;
  return true;
}

// Finds the key under which a document stands in the listing order. It has to run before the
// status changes to 'deleting' or the row is deleted, since afterwards this query finds nothing.
// An empty result means there is nothing to take out of the order.
std::optional<ListingOrder::Row> KnowledgeGovernance::listed_row_locked(std::string_view doc_id) {
  auto statement = connection_.prepare(
      "SELECT rowid, created_at_ms FROM knowledge_documents WHERE doc_id = ?1 AND status <> 'deleting'");
  if (!statement || !statement->bind_text(1, doc_id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row || statement->column_type(1) != sqlite::ColumnType::Integer) return std::nullopt;
  return ListingOrder::Row{statement->column_int64(1), statement->column_int64(0)};
}

// Call it only once the database write has gone through; a row taken out ahead of a write that
// then fails would vanish from the listing while still in the table.
void KnowledgeGovernance::unlist_locked(const std::optional<ListingOrder::Row>& row) {
  if (row) listing_order_.remove(*row);
}

// Takes the page from the in-memory order when that is current and from SQL otherwise, newest
// first in the SQL case. Row values are read from the table either way, so a status change shows
// up without touching the order.
GovernanceResult<std::vector<KnowledgeDocumentEntry>> KnowledgeGovernance::list_documents(std::uint64_t offset,
                                                                                          std::uint64_t limit) {
  std::vector<ListedRow> rows;
  {
    std::lock_guard lock(connection_mutex_);
    // One read transaction for the version check and the page's lookups,
    // instead of a lock and a header read for each statement.
    auto reading = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred);
    std::optional<std::vector<ListedRow>> from_order;
    if (listing_order_current_locked()) {
      from_order = fetch_listed_rows(connection_, listing_order_.page(offset, limit));
      // A listed rowid that no longer yields a row proves the order stale. Clearing it makes the
      // next call load it afresh, while this call goes on to the query.
      if (!from_order) listing_order_.clear();
    }
    if (from_order) {
      rows = std::move(*from_order);
    } else {
      auto queried = query_listed_page(connection_, offset, limit);
      if (!queried) return make_err(std::move(queried).error());
      rows = std::move(queried).value();
    }
    // Nothing was written, so the outcome of the commit does not affect the page.
    if (reading) (void)reading->commit();
  }
  // The companions are read after the connection is released: a slow disk
  // must not hold up every other caller of the store.
  std::vector<KnowledgeDocumentEntry> entries;
  entries.reserve(rows.size());
  for (auto& row : rows) {
    entries.push_back(compose_entry(std::move(row.doc_id), row.status, std::move(row.journal_status),
                                    std::move(row.failure_category), row.created_at_ms));
    entries.back().failure_reason = std::move(row.failure_reason);
  }
  return entries;
}

// An unknown id, a document being deleted and a row of unexpected types all give an empty
// optional; the error is kept for a database that could not answer.
GovernanceResult<std::optional<KnowledgeDocumentEntry>> KnowledgeGovernance::find_document(std::string_view doc_id) {
  // The row by its key and that document's companions only: a lookup must
  // not read the companions of the whole library.
  std::string id;
  // The values are copied out of the statement because both it and the lock end with the block,
  // before compose_entry goes to the disk.
  std::string status;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> journal_status;
  std::optional<std::string> failure_category;
  std::optional<std::string> failure_reason;
  {
    std::lock_guard lock(connection_mutex_);
    auto statement = connection_.prepare(
        "SELECT d.doc_id, d.status, d.created_at_ms, j.status, j.failure_category, j.failure_reason "
        "FROM knowledge_documents d "
        "LEFT JOIN knowledge_ingest_journal j ON j.doc_id = d.doc_id AND j.operation = 'ingest' "
        "WHERE d.doc_id = ?1 AND d.status <> 'deleting'");
    if (!statement || !statement->bind_text(1, doc_id)) return make_err(Error::storage());
    auto row = statement->step();
    if (!row) return make_err(Error::storage());
    if (!*row || statement->column_type(0) != sqlite::ColumnType::Text ||
        statement->column_type(1) != sqlite::ColumnType::Text ||
        statement->column_type(2) != sqlite::ColumnType::Integer) {
      return std::optional<KnowledgeDocumentEntry>{};
    }
    id = statement->column_text(0);
    status = statement->column_text(1);
    created_at_ms = statement->column_int64(2);
    journal_status = statement->column_optional_text(3);
    failure_category = statement->column_optional_text(4);
    failure_reason = statement->column_optional_text(5);
  }
  KnowledgeDocumentEntry entry =
      compose_entry(std::move(id), status, std::move(journal_status), std::move(failure_category), created_at_ms);
  entry.failure_reason = std::move(failure_reason);
  return std::optional<KnowledgeDocumentEntry>(std::move(entry));
}

// Documents being deleted are not counted. The result is capped at 2,147,483,647, so 3,000,000,000
// rows would report that maximum instead of wrapping to a negative number.
GovernanceResult<std::int32_t> KnowledgeGovernance::count_documents() {
  constexpr auto kMaxCount = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  std::lock_guard lock(connection_mutex_);
  if (listing_order_current_locked()) return static_cast<std::int32_t>(std::min(listing_order_.size(), kMaxCount));
  auto statement = connection_.prepare("SELECT COUNT(*) FROM knowledge_documents WHERE status <> 'deleting'");
  if (!statement) return make_err(Error::storage());
  auto row = statement->step();
  if (!row || !*row) return make_err(Error::storage());
  const std::int64_t count = statement->column_int64(0);
  return static_cast<std::int32_t>(std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Pairs two counters that complement each other: total_changes grows with this connection's own
// writes, data_version moves with commits from others. Importing a document here writes two rows
// and might take the mark from {40, 3} to {42, 3}, while a foreign commit changes only the second
// number. Needs connection_mutex_ held.
std::optional<KnowledgeGovernance::ChangeMark> KnowledgeGovernance::change_mark_locked() {
  auto statement = connection_.prepare("PRAGMA data_version");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return ChangeMark{connection_.total_changes(), statement->column_int64(0)};
}

// Hands out a copy the caller may change. Code that only reads does better with
// shared_active_document_ids, which passes the cached vector on without copying it.
GovernanceResult<std::vector<std::string>> KnowledgeGovernance::active_document_ids() {
  auto shared = shared_active_document_ids();
  if (!shared) return make_err(std::move(shared).error());
  return **shared;
}

GovernanceResult<std::shared_ptr<const std::vector<std::string>>> KnowledgeGovernance::shared_active_document_ids() {
  std::lock_guard lock(connection_mutex_);
  // Every search asks for the whole set; re-reading it each time costs a
  // scan of the library, while it changes only with an import, an ingest's
  // end or a removal.
  const std::optional<ChangeMark> mark = change_mark_locked();
  // The whole mark is compared, so any write on this connection, even a recorded consent, costs
  // one new scan. That is more than strictly needed but cannot miss a status change. Without a
  // mark the cache is not used at all.
  if (mark && active_ids_ && active_ids_mark_ == mark) return active_ids_;
  auto statement = connection_.prepare("SELECT doc_id FROM knowledge_documents WHERE status = 'active'");
  if (!statement) return make_err(Error::storage());
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (statement->column_type(0) != sqlite::ColumnType::Text) continue;
    ids.push_back(statement->column_text(0));
  }
  // The mark dates from before the scan. Should another connection commit in between, the stored
  // mark is already out of date and the next call reads again.
  active_ids_mark_ = mark;
  // A new vector replaces the old one and nothing is changed in place, so a search still holding
  // the earlier pointer keeps a consistent set.
  active_ids_ = std::make_shared<const std::vector<std::string>>(std::move(ids));
  return active_ids_;
}

// Returns id and origin pairs in the order of first appearance. Repeated, unknown and deleting ids
// are dropped, so the result can be shorter than the input: {a, b, a} with b being deleted gives
// just a. Callers must match by id, not by position.
GovernanceResult<std::vector<std::pair<std::string, std::string>>> KnowledgeGovernance::document_origins(
    const std::vector<std::string>& doc_ids) {
  std::vector<std::string> live;
  {
    std::lock_guard lock(connection_mutex_);
    auto statement = connection_.prepare("SELECT 1 FROM knowledge_documents WHERE doc_id = ?1 AND status <> 'deleting'");
    if (!statement) return make_err(Error::storage());
    for (const std::string& doc_id : doc_ids) {
      // Skips an id already accepted, so it gets neither a second query nor a second pair.
      if (std::find(live.begin(), live.end(), doc_id) != live.end()) continue;
      statement->reset();
      if (!statement->bind_text(1, doc_id)) return make_err(Error::storage());
      auto row = statement->step();
      if (!row) return make_err(Error::storage());
      if (*row) live.push_back(doc_id);
    }
  }
  // As in the listing, the companions are read with the connection released.
  std::vector<std::pair<std::string, std::string>> origins;
  origins.reserve(live.size());
  for (std::string& doc_id : live) {
    std::optional<std::string> origin = known_origin(doc_id);
    if (!origin) {
      // remember_origin gets a copy, and only afterwards is the origin moved out of meta; the
      // other way round the cache would store a moved-from string.
      auto meta = read_staging_meta(*options_.fs, staging_root_, doc_id);
      // An unreadable companion is not remembered: the next search reads it again.
      if (meta) remember_origin(doc_id, meta->origin);
      origin = meta ? std::move(meta->origin) : std::string("file");
    }
    origins.emplace_back(std::move(doc_id), std::move(*origin));
  }
  return origins;
}

// Fills the origin cache for the documents not being deleted, so that later calls of
// document_origins need not read their companions. A document whose companion cannot be read is
// passed over without an error, and document_origins tries it again when asked.
GovernanceStatus KnowledgeGovernance::remember_document_origins() {
  std::vector<std::string> documents;
  {
    std::lock_guard lock(connection_mutex_);
    auto statement = connection_.prepare("SELECT doc_id FROM knowledge_documents WHERE status <> 'deleting'");
    if (!statement) return make_err(Error::storage());
    for (;;) {
      auto row = statement->step();
      // Only the end of the rows ends the loop normally; a failed step gives up before any
      // companion has been read.
      if (!row) return make_err(Error::storage());
      if (!*row) break;
      documents.push_back(statement->column_text(0));
    }
  }
  for (const std::string& doc_id : documents) {
    if (known_origin(doc_id)) continue;
    if (auto meta = read_staging_meta(*options_.fs, staging_root_, doc_id)) remember_origin(doc_id, meta->origin);
  }
  return Unit{};
}

// The cache has its own mutex, held just for the map access. No method here takes it while holding
// connection_mutex_, so looking up an origin does not wait for the database.
void KnowledgeGovernance::remember_origin(std::string_view doc_id, std::string origin) {
  std::lock_guard lock(origins_mutex_);
  origins_.insert_or_assign(std::string(doc_id), std::move(origin));
}

// process_pending_delete calls this once the staged files are removed, so the cache does not keep
// entries for documents that are gone. An id that was not remembered is fine.
void KnowledgeGovernance::forget_origin(std::string_view doc_id) {
  std::lock_guard lock(origins_mutex_);
  origins_.erase(std::string(doc_id));
}

// Returns a copy, as a reference into the map could be left dangling by another thread once the
// lock is released.
std::optional<std::string> KnowledgeGovernance::known_origin(std::string_view doc_id) {
  std::lock_guard lock(origins_mutex_);
  auto found = origins_.find(std::string(doc_id));
  if (found == origins_.end()) return std::nullopt;
  return found->second;
}

// True for 'active' alone: pending, failed, deleting and unknown documents all give false.
GovernanceResult<bool> KnowledgeGovernance::is_document_active(std::string_view doc_id) {
  std::lock_guard lock(connection_mutex_);
  auto statement = connection_.prepare("SELECT 1 FROM knowledge_documents WHERE doc_id = ?1 AND status = 'active'");
  if (!statement || !statement->bind_text(1, doc_id)) return make_err(Error::storage());
  auto row = statement->step();
  if (!row) return make_err(Error::storage());
  return *row;
}

// Pending and failed documents count as duplicates too, not just active ones. A document being
// deleted does not, so its content is treated as absent from the library.
GovernanceResult<std::optional<std::string>> KnowledgeGovernance::find_same_library_duplicate(
    std::string_view library_id, std::string_view content_sha256) {
  std::lock_guard lock(connection_mutex_);
  auto statement = connection_.prepare(
      "SELECT doc_id FROM knowledge_documents "
      "WHERE library_id = ?1 AND content_sha256 = ?2 AND status <> 'deleting' LIMIT 1");
  if (!statement || !bind_all(*statement, library_id, content_sha256)) return make_err(Error::storage());
  auto row = statement->step();
  if (!row) return make_err(Error::storage());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement->column_text(0));
}

// Returns the id of the other library, not that of the document. When several libraries hold the
// content, any of them may come back, since the query sets no order.
GovernanceResult<std::optional<std::string>> KnowledgeGovernance::find_other_library_with_content(
    std::string_view library_id, std::string_view content_sha256) {
  std::lock_guard lock(connection_mutex_);
  auto statement = connection_.prepare(
      "SELECT library_id FROM knowledge_documents "
      "WHERE library_id <> ?1 AND content_sha256 = ?2 AND status <> 'deleting' LIMIT 1");
  if (!statement || !bind_all(*statement, library_id, content_sha256)) return make_err(Error::storage());
  auto row = statement->step();
  if (!row) return make_err(Error::storage());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement->column_text(0));
}

// Deleting a row that is already gone succeeds as well, so a repeated delete does not fail here.
GovernanceStatus KnowledgeGovernance::delete_document_row(std::string_view doc_id) {
  std::lock_guard lock(connection_mutex_);
  // After mark_document_deleting this is normally empty, because the document left the order at
  // that point and its status now hides it. It matters for a row deleted straight from another
  // status.
  const auto listed = listed_row_locked(doc_id);
  auto statement = connection_.prepare("DELETE FROM knowledge_documents WHERE doc_id = ?1");
  if (!statement || !statement->bind_text(1, doc_id) || !statement->run()) return make_err(Error::storage());
  unlist_locked(listed);
  return Unit{};
}

// ---------------------------------------------------------------------------
// Status writes and the journal

GovernanceStatus KnowledgeGovernance::insert_pending_document(std::string_view doc_id, std::string_view library_id,
                                                              std::string_view content_sha256) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  // Document and journal entry are committed together. A document without its entry would stay
  // 'pending' for good, because recovery finds its work through the journal alone.
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  if (!storage_status(connection_,
                      "INSERT INTO knowledge_documents "
                      "(doc_id, library_id, status, content_sha256, created_at_ms, updated_at_ms) "
                      "VALUES (?1, ?2, 'pending', ?3, ?4, ?4)",
                      doc_id, library_id, content_sha256, now)) {
    return make_err(Error::storage());
  }
  // The rowid has to be taken now: the journal insert that follows would replace it with its own.
  // The time is the same value written to created_at_ms, so the key equals the one a reload would
  // read.
  const ListingOrder::Row listed{now, connection_.last_insert_rowid()};
  if (!storage_status(connection_,
                      "INSERT INTO knowledge_ingest_journal "
                      "(doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms) "
                      "VALUES (?1, 'ingest', 'pending', NULL, 0, ?2, ?2)",
                      doc_id, now) ||
      !transaction->commit()) {
    return make_err(Error::storage());
  }
  // Added only after the commit, so a failed insert leaves no phantom in the order. An order that
  // is not loaded needs nothing, as its next load reads the new row from the table.
  if (listing_order_.loaded()) listing_order_.add(listed);
  return Unit{};
}

// Records the success in both tables at once. The listing order needs no update, since the
// document was and stays listed.
GovernanceStatus KnowledgeGovernance::mark_document_active(std::string_view doc_id) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  // The status filter protects a deletion requested while the engine was still working: the
  // document stays 'deleting'. The journal's ingest entry is completed all the same, so recovery
  // does not ingest it again.
  if (!storage_status(connection_,
                      "UPDATE knowledge_documents SET status = 'active', updated_at_ms = ?2 "
                      "WHERE doc_id = ?1 AND status <> 'deleting'",
                      doc_id, now) ||
      !storage_status(connection_,
                      "UPDATE knowledge_ingest_journal SET status = 'completed', failure_category = NULL, failure_reason = NULL, "
                      "updated_at_ms = ?2 WHERE doc_id = ?1 AND operation = 'ingest'",
                      doc_id, now) ||
      !transaction->commit()) {
    return make_err(Error::storage());
  }
  return Unit{};
}

// Leaves the ingest entry as 'failed', which recovery does not pick up; only retry_failed_ingest
// makes it 'pending' again. As on success, a document already being deleted keeps that status.
GovernanceStatus KnowledgeGovernance::mark_document_failed(std::string_view doc_id, IngestFailureCategory category,
                                                           std::string_view reason) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  if (!storage_status(connection_,
                      "UPDATE knowledge_documents SET status = 'failed', updated_at_ms = ?2 "
                      "WHERE doc_id = ?1 AND status <> 'deleting'",
                      doc_id, now) ||
      !storage_status(connection_,
                      "UPDATE knowledge_ingest_journal SET status = 'failed', failure_category = ?3, "
                      "failure_reason = NULLIF(?4, ''), attempt_count = attempt_count + 1, updated_at_ms = ?2 "
                      "WHERE doc_id = ?1 AND operation = 'ingest'",
                      doc_id, now, failure_category_text(category), reason) ||
      !transaction->commit()) {
    return make_err(Error::storage());
  }
  return Unit{};
}

// Puts a failed document back to 'pending' and returns the staged path that process_pending_ingest
// needs; it does not start the ingest itself. attempt_count is left as it is, so two failures with
// a retry between them read 2.
GovernanceResult<std::filesystem::path> KnowledgeGovernance::retry_failed_ingest(std::string_view doc_id) {
  // Checked first because the id becomes part of the path returned below.
  if (!is_staging_document_id(doc_id)) return make_err(Error::not_found());
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  if (!storage_status(connection_,
                      "UPDATE knowledge_documents SET status = 'pending', updated_at_ms = ?2 "
                      "WHERE doc_id = ?1 AND status = 'failed'",
                      doc_id, now)) {
    return make_err(Error::storage());
  }
  // changes() covers the latest statement only, so it must be read before the journal update. Zero
  // means the document is unknown or not in 'failed'; returning here leaves the transaction
  // uncommitted.
  if (connection_.changes() == 0) return make_err(Error::not_found());
  if (!storage_status(connection_,
                      "UPDATE knowledge_ingest_journal SET status = 'pending', failure_category = NULL, failure_reason = NULL, "
                      "updated_at_ms = ?2 WHERE doc_id = ?1 AND operation = 'ingest' AND status = 'failed'",
                      doc_id, now) ||
      !transaction->commit()) {
    return make_err(Error::storage());
  }
  return staged_path(doc_id);
}

// Hides the document and records the work still to be done; the engine, the files and the row are
// left to process_pending_delete. Because the journal entry is committed along with the status, an
// interrupted deletion is found again by recovery.
GovernanceStatus KnowledgeGovernance::mark_document_deleting(std::string_view doc_id) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  // Read before the update, which would hide the row from this lookup.
  const auto listed = listed_row_locked(doc_id);
  if (!storage_status(connection_,
                      "UPDATE knowledge_documents SET status = 'deleting', updated_at_ms = ?2 WHERE doc_id = ?1",
                      doc_id, now)) {
    return make_err(Error::storage());
  }
  // The update has no status filter, so zero changes can only mean that the id is unknown. Asking
  // again for a document already being deleted succeeds.
  if (connection_.changes() == 0) return make_err(Error::not_found());
  // A repeated request meets the existing entry and turns into an update: the earlier failure is
  // cleared, while attempt_count and created_at_ms keep their values.
  if (!storage_status(connection_,
                      "INSERT INTO knowledge_ingest_journal "
                      "(doc_id, operation, status, failure_category, attempt_count, created_at_ms, updated_at_ms) "
                      "VALUES (?1, 'delete', 'deleting', NULL, 0, ?2, ?2) "
                      "ON CONFLICT (doc_id, operation) DO UPDATE SET status = 'deleting', "
                      "failure_category = NULL, failure_reason = NULL, updated_at_ms = excluded.updated_at_ms",
                      doc_id, now) ||
      !transaction->commit()) {
    return make_err(Error::storage());
  }
  // Done after the commit, so a failed transaction leaves the document listed.
  unlist_locked(listed);
  return Unit{};
}

// Keeps the entry at 'deleting' and only notes the failure, so the next recovery run tries the
// deletion again. A single statement is atomic by itself and needs no explicit transaction.
GovernanceStatus KnowledgeGovernance::note_delete_engine_failure(std::string_view doc_id) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  if (!storage_status(connection_,
                      "UPDATE knowledge_ingest_journal SET failure_category = 'engine_failed', "
                      "attempt_count = attempt_count + 1, updated_at_ms = ?2 "
                      "WHERE doc_id = ?1 AND operation = 'delete' AND status = 'deleting'",
                      doc_id, now)) {
    return make_err(Error::storage());
  }
  return Unit{};
}

// A missing entry and one with a different status both give false. The pipeline reads that as
// nothing left to do and returns success, whereas an error stops it.
GovernanceResult<bool> KnowledgeGovernance::journal_status(std::string_view doc_id, std::string_view operation,
                                                           std::string_view expected) {
  std::lock_guard lock(connection_mutex_);
  auto statement =
      connection_.prepare("SELECT status FROM knowledge_ingest_journal WHERE doc_id = ?1 AND operation = ?2");
  if (!statement || !bind_all(*statement, doc_id, operation)) return make_err(Error::storage());
  auto row = statement->step();
  if (!row) return make_err(Error::storage());
  if (!*row) return false;
  return statement->column_type(0) == sqlite::ColumnType::Text && statement->column_text(0) == expected;
}

GovernanceResult<std::vector<RecoveryEntry>> KnowledgeGovernance::list_recovery_entries() {
  std::lock_guard lock(connection_mutex_);
  // Sorting by operation puts 'delete' ahead of 'ingest' alphabetically; within each, older
  // entries come first and doc_id settles ties. An operation with another name would take its
  // place by spelling. 'failed' and 'completed' entries are left out.
  auto statement = connection_.prepare(
      "SELECT doc_id, operation FROM knowledge_ingest_journal WHERE status IN ('pending', 'deleting') "
      "ORDER BY operation, created_at_ms, doc_id");
  if (!statement) return make_err(Error::storage());
  // Deletes first: an ingest of a document that is being removed then finds
  // its row gone instead of feeding the engine a document about to leave.
  std::vector<RecoveryEntry> entries;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) break;
    if (statement->column_type(0) != sqlite::ColumnType::Text ||
        statement->column_type(1) != sqlite::ColumnType::Text) {
      continue;
    }
    entries.push_back(RecoveryEntry{statement->column_text(0), statement->column_text(1)});
  }
  return entries;
}

// ---------------------------------------------------------------------------
// Provider consents

GovernanceStatus KnowledgeGovernance::record_provider_consent(const ProviderIdentity& identity,
                                                              ConsentDecision decision,
                                                              std::string_view display_name) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(connection_mutex_);
  // The new decision and the removal of the alternate record succeed or fail together; otherwise
  // an older decision under the other key could remain beside the new one.
  auto transaction = sqlite::Transaction::begin(connection_);
  if (!transaction) return make_err(Error::storage());
  if (!upsert_provider_consent(connection_, identity, decision, display_name, now)) {
    return make_err(Error::storage());
  }
  if (auto alternate = consent_alternate_key(identity)) {
    if (!delete_provider_consent(connection_, *alternate)) return make_err(Error::storage());
  }
  if (!transaction->commit()) return make_err(Error::storage());
  return Unit{};
}

// There is no error path: when the read gives no decision, the answer is Unknown, so callers must
// treat that value as no consent on record rather than as a refusal.
ConsentDecision KnowledgeGovernance::consent_decision(const ProviderIdentity& identity) {
  std::lock_guard lock(connection_mutex_);
  auto decision = read_provider_consent(connection_, identity, *options_.clock);
  return decision ? *decision : ConsentDecision::Unknown;
}

}  // namespace ombrix::knowledge
