/*
 * Keeps each document version as a DOCX file, with SQLite rows that record the file's path,
 * digest, length and version and point from the document to its latest file. A content write
 * passes the admission gate, takes the document's own mutex, checks the package, then writes a new
 * file and moves the pointer inside one transaction; listeners and the folder sweep follow the
 * commit. Loading verifies the file against its rows, and a document that fails this on opening or
 * after a failed write is marked restricted in memory. Sessions, also in memory only, remember a
 * document's package class and whether an editor holds unsaved edits. Admission is taken before
 * the document lock, and the gate, lock and session maps each have their own mutex.
 */
#include "documents/document_store.h"

#include <algorithm>
#include <limits>

#include "core/hex.h"
#include "documents/operation_batch.h"
#include "documents/package_preservation.h"
#include "documents/package_rewrite.h"
#include "documents/package_scan.h"
#include "documents/store_paths.h"
#include "documents/utf8_text.h"
#include "domain/database_handle.h"
#include "storage/sqlite.h"

namespace ombrix::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDocFormat = "brisko-docx";
// Known is what load_for_tool records for a document that has no session yet. Dirty is the one
// state has_unsaved_edits reacts to, so Known and Clean both let tool edits, closing and deletion
// go ahead.
constexpr std::uint8_t kSessionKnown = 0;
constexpr std::uint8_t kSessionDirty = 1;
constexpr std::uint8_t kSessionClean = 2;
// Why a document was restricted. The admission checks look only at whether the document has an
// entry, not at this value.
constexpr std::uint8_t kRestrictedAfterFailedWrite = 0;
constexpr std::uint8_t kRestrictedOnOpen = 1;

const auto kStorage = make_err(DocStoreError::Storage);

// A catalogue insert or rename that the unique name index refuses is the
// caller's mistake, not a storage failure.
DocStoreError constraint_or_storage(const sqlite::Error& error) {
  if (error.primary_code() == 19) return DocStoreError::InvalidArgument;  // SQLITE_CONSTRAINT
  // The message is lowercased first, so "UNIQUE constraint failed" matches too. This catches a
  // uniqueness failure that arrives under another primary code.
  if (ascii_lowercase(error.message).find("unique") != std::string::npos) return DocStoreError::InvalidArgument;
  return DocStoreError::Storage;
}

// A scan refusal of a stored file means the catalogue and the file disagree.
DocStoreError stored_scan_failure(DocStoreError kind) {
  // These kinds are verdicts on the package bytes. Passed on as they are, they would read as if
  // the caller's own input had been refused, though the caller only named a document.
  if (kind == DocStoreError::InvalidArgument || kind == DocStoreError::PayloadTooLarge ||
      kind == DocStoreError::InflationRatioExceeded || kind == DocStoreError::NestingTooDeep) {
    return DocStoreError::SessionNotReady;
  }
  return kind;
}

// The check for bytes that replace a document's content: a read-only preserved package is refused
// along with an unsupported one. import_document does its own scan because it does accept the
// read-only preserved class.
DocResult<PackageClass> scan_new_package(std::string_view docx) {
  auto scanned = scan_docx_package(docx);
  if (!scanned) return make_err(scanned.error());
  if (*scanned != PackageClass::Supported) return make_err(DocStoreError::InvalidArgument);
  return *scanned;
}

// Only the three writability fields change, so whatever a finished projection already put in the
// summary is kept.
ProjectionSummary not_writable(ProjectionSummary summary, WritabilityReason reason, std::string detail) {
  summary.writable = false;
  summary.reason = reason;
  summary.detail = std::move(detail);
  return summary;
}

}  // namespace

// --- Admission ---

WriteAdmission& WriteAdmission::operator=(WriteAdmission&& other) noexcept {
  // The admission already held must be given back first, or in_flight would never return to zero
  // and wait_for_writes would hang. Moving the pointer empties other, so its destructor does not
  // count down a second time. The self test keeps an assignment to itself from releasing a live
  // admission.
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

WriteAdmission::~WriteAdmission() { release(); }

// Can run more than once: after the first call gate_ is null and later calls do nothing. The count
// drops under the same mutex that wait_for_writes tests it with, so the wake-up cannot slip
// between that test and the sleep. The gate is shared, so an admission may outlive the store that
// issued it.
void WriteAdmission::release() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    --gate_->in_flight;
  }
  gate_->drained.notify_all();
  gate_.reset();
}

DocumentStore::DocumentStore(std::shared_ptr<domain::DatabaseHandle> domain_db, fs::path app_data,
                             DocumentStoreEnv env)
    : domain_db_(std::move(domain_db)),
      app_data_(std::move(app_data)),
      env_(env),
      gate_(std::make_shared<WriteAdmission::Gate>()) {}

// To be called before wait_for_writes; otherwise new writes could keep the count above zero.
// Writes already admitted run to their end.
void DocumentStore::refuse_new_writes() {
  std::lock_guard lock(gate_->mutex);
  gate_->shutdown = true;
}

// Blocks until each admission handed out has been released. A thread that still holds one would
// wait for itself.
void DocumentStore::wait_for_writes() {
  std::unique_lock lock(gate_->mutex);
  gate_->drained.wait(lock, [&] { return gate_->in_flight == 0; });
}

// The shutdown test and the count share one critical section, so a write is either refused or seen
// by wait_for_writes, with no gap between. Creation passes no id, as a document that does not
// exist yet cannot be restricted.
DocResult<WriteAdmission> DocumentStore::begin_write(std::optional<std::string_view> document_id) {
  std::lock_guard lock(gate_->mutex);
  if (gate_->shutdown) return make_err(DocStoreError::Shutdown);
  if (document_id && gate_->restricted.contains(*document_id)) return make_err(DocStoreError::SessionNotReady);
  ++gate_->in_flight;
  return WriteAdmission(gate_);
}

// Differs from begin_write in two ways: it validates the id itself, and it lets Rename and Delete
// through for a restricted document. A rename works on the catalogue row alone, so a file that
// fails its checks is no obstacle to it.
DocResult<WriteAdmission> DocumentStore::admit_write(std::string_view document_id, WriteKind kind) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  std::lock_guard lock(gate_->mutex);
  if (gate_->shutdown) return make_err(DocStoreError::Shutdown);
  bool restricted_allowed = kind == WriteKind::Rename || kind == WriteKind::Delete;
  if (!restricted_allowed && gate_->restricted.contains(document_id)) {
    return make_err(DocStoreError::SessionNotReady);
  }
  ++gate_->in_flight;
  return WriteAdmission(gate_);
}

bool DocumentStore::is_restricted(std::string_view document_id) const {
  std::lock_guard lock(gate_->mutex);
  return gate_->restricted.contains(document_id);
}

void DocumentStore::restrict_document(std::string_view document_id, std::uint8_t kind) {
  std::lock_guard lock(gate_->mutex);
  gate_->restricted.insert_or_assign(std::string(document_id), kind);
}

void DocumentStore::clear_restriction(std::string_view document_id) {
  std::lock_guard lock(gate_->mutex);
  if (auto found = gate_->restricted.find(document_id); found != gate_->restricted.end()) {
    gate_->restricted.erase(found);
  }
}

// --- Locks and sessions ---

std::shared_ptr<std::mutex> DocumentStore::document_lock(std::string_view document_id) {
  // Returns the mutex unlocked. Shared ownership keeps it alive for a thread that holds or waits
  // for it after forget_document_lock has erased the entry, so callers store the pointer in a
  // local declared before their lock_guard.
  std::lock_guard lock(locks_mutex_);
  auto found = locks_.find(document_id);
  if (found == locks_.end()) {
    found = locks_.emplace(std::string(document_id), std::make_shared<std::mutex>()).first;
  }
  return found->second;
}

// The next document_lock for this id creates a different mutex, which does not exclude threads
// still using the old one. Forgetting is therefore meant for an id that no further work will use.
void DocumentStore::forget_document_lock(std::string_view document_id) {
  std::lock_guard lock(locks_mutex_);
  if (auto found = locks_.find(document_id); found != locks_.end()) locks_.erase(found);
}

void DocumentStore::record_session(std::string_view document_id, std::uint8_t state, PackageClass package_class) {
  std::lock_guard lock(sessions_mutex_);
  sessions_.insert_or_assign(std::string(document_id), SessionEntry{package_class, state});
}

void DocumentStore::forget_session(std::string_view document_id) {
  std::lock_guard lock(sessions_mutex_);
  if (auto found = sessions_.find(document_id); found != sessions_.end()) sessions_.erase(found);
}

// Hands out a copy, as a reference into the map could dangle once the mutex is released.
std::optional<DocumentStore::SessionEntry> DocumentStore::session_entry(std::string_view document_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto found = sessions_.find(document_id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

// A document without a session counts as having no unsaved edits.
bool DocumentStore::has_unsaved_edits(std::string_view document_id) const {
  auto entry = session_entry(document_id);
  return entry && entry->state == kSessionDirty;
}

void DocumentStore::set_content_updated_listener(ContentUpdatedListener listener) {
  std::lock_guard lock(content_listener_mutex_);
  content_listener_ = std::move(listener);
}

void DocumentStore::set_external_change_listener(ExternalChangeListener listener) {
  std::lock_guard lock(change_listener_mutex_);
  change_listener_ = std::move(listener);
}

void DocumentStore::notify_external_change(const std::string& document_id, DocumentChangeKind kind) {
  // The listener runs with the mutex held, so replacing it from another thread waits for a running
  // call to end. Once the setter has returned, the old listener is not called again.
  std::lock_guard lock(change_listener_mutex_);
  if (change_listener_) change_listener_(document_id, kind);
}

// --- Catalogue ---

DocResult<domain::DatabaseHandle::Lease> DocumentStore::connect() const {
  // Any failure to get a connection becomes Storage. The connection belongs to the lease, so
  // callers keep the lease in scope for as long as they use the reference or a statement prepared
  // on it.
  auto connection = domain_db_->acquire();
  if (!connection) return kStorage;
  return std::move(connection).value();
}

DocResult<LoadedDocument> DocumentStore::load_document(std::string_view document_id) {
  // Takes no document lock itself; callers that need the row and file to stay put hold it. The
  // errors keep their causes apart: NotFound for no row, InvalidArgument for a row of another
  // format, Storage when the first query fails, and mostly SessionNotReady when the row and its
  // file do not fit together.
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto row = connection.prepare(
      "SELECT display_name, updated_at_ms, content_version, doc_format, latest_complete_docx_id "
      "FROM documents WHERE id = ?1");
  if (!row || !row->bind_text(1, document_id)) return kStorage;
  auto found = row->step();
  if (!found) return kStorage;
  if (!*found) return make_err(DocStoreError::NotFound);
  if (row->column_text(3) != kDocFormat) return make_err(DocStoreError::InvalidArgument);
  LoadedDocument loaded;
  loaded.document_id = std::string(document_id);
  loaded.display_name = row->column_text(0);
  loaded.updated_at_ms = row->column_int64(1);
  loaded.content_version = row->column_int64(2);
  auto pointer = row->column_optional_text(4);
  // A committed document has a pointer, because create_document inserts the row and its first
  // version in one transaction. A null here means the catalogue is not consistent.
  if (!pointer) return make_err(DocStoreError::SessionNotReady);
  loaded.latest_complete_docx_id = *pointer;

  // From here on a failed query counts as a disagreement too, not as Storage.
  const auto disagree = make_err(DocStoreError::SessionNotReady);
  auto file = connection.prepare(
      "SELECT relative_path, content_blake3, byte_length, content_version FROM document_docx_files "
      "WHERE id = ?1 AND document_id = ?2 AND state = 'complete'");
  if (!file || !file->bind_text(1, *pointer) || !file->bind_text(2, document_id)) return disagree;
  auto file_found = file->step();
  if (!file_found || !*file_found) return disagree;
  const std::string relative_path = file->column_text(0);
  const std::string digest = file->column_text(1);
  const std::int64_t byte_length = file->column_int64(2);
  // Both rows must name the same version: a document at version 7 whose pointer leads to a file
  // row of version 6 is not loaded.
  if (file->column_int64(3) != loaded.content_version) return disagree;

  // The path is text from the database, so it is checked against the document id, version and file
  // id before anything is opened.
  auto path = resolve_checked_stored_path(app_data_, relative_path, document_id, loaded.content_version, *pointer);
  if (!path) return make_err(path.error());
  auto bytes = read_file_no_links(*path, static_cast<std::size_t>(kMaxDocxBytes));
  if (!bytes) return disagree;
  // The length is compared first because it costs nothing, the digest second. Both are taken from
  // the bytes in memory, and those same bytes are returned, so no second read could bring in
  // different content.
  if (static_cast<std::int64_t>(bytes->size()) != byte_length) return disagree;
  if (blake3_hex(*bytes) != digest) return disagree;
  // The catalogue does not record the package class, so each load works it out from the content. A
  // stored package must be Supported or ReadOnlyPreserved.
  auto scanned = scan_docx_package(*bytes);
  if (!scanned) return make_err(stored_scan_failure(scanned.error()));
  if (*scanned == PackageClass::Unsupported) return disagree;
  loaded.package_class = *scanned;
  loaded.docx = std::move(bytes).value();
  return loaded;
}

DocResult<DocumentRecord> DocumentStore::document_record(std::string_view document_id) {
  // Answers from the catalogue alone, so it still works when the document's file cannot be loaded.
  // A row of another format reads as NotFound here, where load_document says InvalidArgument.
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto row = connection.prepare(
      "SELECT display_name, updated_at_ms, content_version, doc_format FROM documents WHERE id = ?1");
  if (!row || !row->bind_text(1, document_id)) return kStorage;
  auto found = row->step();
  if (!found) return kStorage;
  if (!*found || row->column_text(3) != kDocFormat) return make_err(DocStoreError::NotFound);
  // No file is read, so the class is not derived from content. rename_document overwrites it with
  // the session's class when there is a session.
  return DocumentRecord{std::string(document_id), row->column_text(0), row->column_int64(1), row->column_int64(2),
                        PackageClass::Supported};
}

DocResult<std::vector<std::string>> DocumentStore::list_document_ids() {
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto rows = connection.prepare(
      "SELECT id FROM documents WHERE doc_format = 'brisko-docx' ORDER BY updated_at_ms DESC, display_name ASC");
  if (!rows) return kStorage;
  std::vector<std::string> ids;
  for (;;) {
    auto step = rows->step();
    if (!step) return kStorage;
    if (!*step) return ids;
    ids.push_back(rows->column_text(0));
  }
}

DocResult<bool> DocumentStore::display_name_exists(std::string_view name) {
  // An invalid name is an error, not "free". The query does not filter by format, so a name held
  // by a row of another format counts as taken.
  if (auto valid = validate_display_name(name); !valid) return make_err(valid.error());
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto row = connection.prepare("SELECT EXISTS(SELECT 1 FROM documents WHERE display_name = ?1)");
  if (!row || !row->bind_text(1, name)) return kStorage;
  auto step = row->step();
  if (!step || !*step) return kStorage;
  return row->column_int64(0) != 0;
}

// --- Commit ---

DocResult<DocumentStore::CommittedVersion> DocumentStore::commit_version(
    sqlite::Connection& connection, std::string_view document_id, std::string_view docx,
    std::int64_t expected_version, std::string_view origin, PackageClass package_class) {
  // Works inside a transaction the caller has begun and returns with it still open; the caller
  // commits and then disarms the guard. With expected_version 4 it needs a row at 4, writes a file
  // for version 5, inserts that file's row and moves the document to 5. An early return leaves the
  // rows uncommitted.
  auto row = connection.prepare("SELECT display_name, content_version, doc_format FROM documents WHERE id = ?1");
  if (!row || !row->bind_text(1, document_id)) return kStorage;
  auto found = row->step();
  if (!found) return kStorage;
  if (!*found) return make_err(DocStoreError::NotFound);
  if (row->column_text(2) != kDocFormat) return make_err(DocStoreError::InvalidArgument);
  const std::string display_name = row->column_text(0);
  const std::int64_t current = row->column_int64(1);
  // The expected version is the one the caller's content was based on. If it is 4 and the row is
  // already at 5, someone else saved in between, and going on would overwrite their work.
  if (current != expected_version) return make_err(DocStoreError::WriteConflict);
  // Guards the increment below, since signed overflow is undefined in C++.
  if (current == std::numeric_limits<std::int64_t>::max()) return make_err(DocStoreError::InvalidArgument);
  const std::int64_t next = current + 1;

  // A fresh id for each attempt gives the new file a name of its own, so the version that the
  // catalogue points to is not written over.
  const std::string file_id = uuid_v4(*env_.random);
  if (!validate_document_id(file_id)) return kStorage;
  auto relative = docx_relative_path(document_id, next, file_id);
  if (!relative) return kStorage;
  auto target = resolve_stored_path(app_data_, *relative);
  // When the path cannot be resolved, the document's folder is created and the path resolved once
  // more. This covers a document's first version; a second failure is final.
  if (!target) {
    auto folder = document_folder(app_data_, document_id);
    if (!folder) return make_err(folder.error());
    if (!env_.file_system->create_directories(*folder)) return make_err(DocStoreError::SnapshotSaveFailed);
    target = resolve_stored_path(app_data_, *relative);
    if (!target) return make_err(target.error());
  }
  // The file is written before its rows, so a committed row cannot name a file that was never
  // written. The digest and length stored below are the ones this write reports, which
  // load_document later compares with what it reads.
  auto written = write_version_file(*env_.file_system, *target, docx, file_id);
  if (!written) return make_err(written.error());
  const std::string digest = lower_hex(written->digest);
  const std::int64_t now = env_.clock->now_epoch_ms();

  auto insert = connection.prepare(
      "INSERT INTO document_docx_files (id, document_id, relative_path, content_blake3, byte_length, "
      "content_version, origin, state, created_at_ms, completed_at_ms) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'complete', ?8, ?8)");
  if (!insert || !insert->bind_text(1, file_id) || !insert->bind_text(2, document_id) ||
      !insert->bind_text(3, *relative) || !insert->bind_text(4, digest) ||
      !insert->bind_int64(5, static_cast<std::int64_t>(written->length)) || !insert->bind_int64(6, next) ||
      !insert->bind_text(7, origin) || !insert->bind_int64(8, now) || !insert->run()) {
    return kStorage;
  }
  auto update = connection.prepare(
      "UPDATE documents SET latest_complete_docx_id = ?1, content_version = content_version + 1, "
      "updated_at_ms = ?2 WHERE id = ?3 AND content_version = ?4 AND doc_format = 'brisko-docx'");
  // The version is tested again in the WHERE clause. Since the row still holds expected_version,
  // adding 1 gives the same number as next, which the file row and path already carry.
  if (!update || !update->bind_text(1, file_id) || !update->bind_int64(2, now) ||
      !update->bind_text(3, document_id) || !update->bind_int64(4, expected_version) || !update->run()) {
    return kStorage;
  }
  // Zero changed rows means the document no longer matches the id, version and format. The file
  // row inserted above is then left uncommitted.
  if (connection.changes() != 1) return make_err(DocStoreError::WriteConflict);
  // The last field decides whether the content listener is told: it is false for origin "create"
  // and true for "import" and "save".
  return CommittedVersion{DocumentRecord{std::string(document_id), display_name, now, next, package_class}, file_id,
                          std::move(written->guard), origin != "create"};
}

DocResult<DocumentRecord> DocumentStore::commit_save(std::string_view document_id, std::string_view docx,
                                                     std::int64_t expected_version) {
  // Expects the caller to hold the document lock and to have checked the package already; nothing
  // about the content is examined here. The expected version is still compared, inside the
  // transaction.
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  // IMMEDIATE: a deferred transaction that reads first and writes later can
  // fail at once with SQLITE_BUSY when another connection writes meanwhile;
  // taking the write lock up front lets the busy timeout wait instead.
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate);
  if (!transaction) return kStorage;
  auto committed = commit_version(connection, document_id, docx, expected_version, "save", PackageClass::Supported);
  if (!committed) return make_err(committed.error());
  if (!transaction->commit()) return kStorage;
  // Disarmed only after the commit has succeeded, so each failing return above leaves the guard
  // armed over the new file. From here the catalogue refers to that file and it must stay.
  committed->guard.disarm();
  after_commit(*committed);
  return committed->record;
}

void DocumentStore::after_commit(const CommittedVersion& committed) {
  // Runs after the commit, so a listener that reads the catalogue finds the new version. The
  // document lock is still held by the caller: a listener that calls, on this thread, a method
  // taking the same lock would block forever.
  if (committed.notify) {
    std::lock_guard lock(content_listener_mutex_);
    if (content_listener_) content_listener_(committed.record.document_id, committed.record.content_version);
  }
  sweep_document_folder(committed.record.document_id, committed.file_id);
}

void DocumentStore::sweep_document_folder(std::string_view document_id, std::string_view file_id) {
  // Best effort: the version is already committed, so a problem here ends the sweep quietly and
  // does not turn a successful save into an error. It takes a second lease while the committing
  // caller still holds its own. The document lock held by that caller keeps another save from
  // adding a file meanwhile.
  auto folder = document_folder(app_data_, document_id);
  if (!folder || !is_real_directory(*folder)) return;
  auto lease = connect();
  if (!lease) return;
  sqlite::Connection& connection = lease->connection();
  auto row = connection.prepare("SELECT relative_path FROM document_docx_files WHERE id = ?1");
  if (!row || !row->bind_text(1, file_id)) return;
  auto found = row->step();
  if (!found || !*found) return;
  const std::string relative = row->column_text(0);
  // Keeps what follows the last slash: "a/b/c.docx" gives "c.docx". Without a slash, rfind returns
  // npos, adding 1 wraps to 0, and the whole text is kept.
  const std::string keep = relative.substr(relative.rfind('/') + 1);
  std::error_code ec;
  // Paths are gathered first and removed after the walk, so the directory does not change under
  // the iterator. If the walk fails part way, nothing is removed.
  std::vector<fs::path> doomed;
  for (auto it = fs::directory_iterator(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Skipped, and so left on disk.
    if (!is_valid_utf8(name)) continue;
    if ((name.size() > 4 && name.starts_with(".tmp-")) || name != keep) doomed.push_back(it->path());
  }
  if (ec) return;
  // A file that cannot be removed stays for now; the sweep after the next commit meets it again.
  for (const fs::path& path : doomed) (void)env_.file_system->remove_file(path);
}

// --- Creation and import ---

DocResult<DocumentRecord> DocumentStore::create_document(std::string_view docx, std::string_view display_name,
                                                         std::string_view origin, PackageClass package_class) {
  auto admission = begin_write(std::nullopt);
  if (!admission) return make_err(admission.error());
  const std::string document_id = uuid_v4(*env_.random);
  if (!validate_document_id(document_id)) return kStorage;
  // The id is new, but the document can be listed as soon as the transaction commits. The lock
  // makes other work on it wait until the listener and the sweep are done.
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);

  const std::int64_t now = env_.clock->now_epoch_ms();
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::Immediate);
  if (!transaction) return kStorage;
  // The row starts at version 0 with no file. commit_version is then called with expected version
  // 0 and raises it to 1, so 1 is the first version visible outside this transaction.
  auto insert = connection.prepare(
      "INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms, content_version, doc_format, "
      "latest_complete_docx_id) VALUES (?1, ?2, ?3, ?3, 0, 'brisko-docx', NULL)");
  if (!insert || !insert->bind_text(1, document_id) || !insert->bind_text(2, display_name) ||
      !insert->bind_int64(3, now)) {
    return kStorage;
  }
  // Run apart from the binds because this is the step where a taken name shows: it must come back
  // as InvalidArgument, while a failed bind is Storage.
  if (auto ran = insert->run(); !ran) return make_err(constraint_or_storage(ran.error()));
  auto committed = commit_version(connection, document_id, docx, 0, origin, package_class);
  if (!committed) return make_err(committed.error());
  if (!transaction->commit()) return kStorage;
  committed->guard.disarm();
  after_commit(*committed);
  return committed->record;
}

DocResult<DocumentRecord> DocumentStore::create_from_template(std::string_view display_name) {
  if (auto valid = validate_display_name(display_name); !valid) return make_err(valid.error());
  auto blank = build_blank_package();
  if (!blank) return kStorage;
  auto scanned = scan_docx_package(*blank);
  if (!scanned) return make_err(scanned.error());
  // The caller supplied only a name, so a blank package of the wrong class is reported as Storage,
  // not as a bad argument.
  if (*scanned != PackageClass::Supported) return kStorage;
  return create_document(*blank, display_name, "create", PackageClass::Supported);
}

DocResult<DocumentRecord> DocumentStore::import_document(std::string_view docx, std::string_view display_name) {
  if (auto valid = validate_display_name(display_name); !valid) return make_err(valid.error());
  if (static_cast<std::int64_t>(docx.size()) > kMaxDocxBytes) return make_err(DocStoreError::PayloadTooLarge);
  auto scanned = scan_docx_package(docx);
  if (!scanned) return make_err(scanned.error());
  // A read-only preserved package may be imported: it can be opened but not saved over. Its class
  // is recorded in the session below, which lets save_document refuse early.
  if (*scanned == PackageClass::Unsupported) return make_err(DocStoreError::InvalidArgument);
  auto created = create_document(docx, display_name, "import", *scanned);
  if (!created) return created;
  record_session(created->document_id, kSessionClean, *scanned);
  return created;
}

// --- Operations ---

DocResult<LoadedDocument> DocumentStore::open_document(std::string_view document_id) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  if (is_restricted(document_id)) return make_err(DocStoreError::SessionNotReady);
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  auto loaded = load_document(document_id);
  if (!loaded) {
    // No such row, or a row of another format, says nothing about damage, so these two pass
    // through without a restriction. Any other failure, Storage included, restricts the document
    // and is reported as SessionNotReady.
    if (loaded.error() == DocStoreError::NotFound || loaded.error() == DocStoreError::InvalidArgument) {
      return loaded;
    }
    restrict_document(document_id, kRestrictedOnOpen);
    return make_err(DocStoreError::SessionNotReady);
  }
  record_session(document_id, kSessionClean, loaded->package_class);
  // The restriction test above ran before the lock was taken. If another call restricted the
  // document while this one waited, the load that has just succeeded lifts it.
  clear_restriction(document_id);
  return loaded;
}

DocResult<DocumentRecord> DocumentStore::save_document(std::string_view document_id, std::string_view docx,
                                                       std::int64_t expected_version,
                                                       const std::vector<std::string>& removed_parts) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  if (static_cast<std::int64_t>(docx.size()) > kMaxDocxBytes) return make_err(DocStoreError::PayloadTooLarge);
  // Admission comes before the document lock, so a save still waiting for the lock is already
  // counted and shutdown waits for it. The size test above needs neither.
  auto admission = begin_write(document_id);
  if (!admission) return make_err(admission.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // A quick refusal when the session already knows the class, sparing the scan and the load.
  if (auto entry = session_entry(document_id); entry && entry->package_class == PackageClass::ReadOnlyPreserved) {
    return make_err(DocStoreError::ReadOnlyPreservedSave);
  }
  if (auto scanned = scan_new_package(docx); !scanned) return make_err(scanned.error());
  auto current = load_document(document_id);
  if (!current) return make_err(current.error());
  // The stored class decides, not only the session's: a document saved
  // without being opened first (no session entry) is read-only all the same.
  if (current->package_class == PackageClass::ReadOnlyPreserved) {
    return make_err(DocStoreError::ReadOnlyPreservedSave);
  }
  // Compares the new package with the stored one, which is why the stored version is loaded before
  // the commit. A stale expected_version is noticed only in commit_version, so a preservation
  // error is reported ahead of a conflict.
  if (auto kept = check_save_preservation(current->docx, docx, removed_parts); !kept) return make_err(kept.error());
  auto committed = commit_save(document_id, docx, expected_version);
  if (!committed) {
    // A failed commit should leave the previous version in place, and loading it again puts that
    // to the test. If it loads, the commit's own error is returned and the document stays usable;
    // if not, it is restricted so that later saves are refused.
    if (load_document(document_id)) return committed;
    restrict_document(document_id, kRestrictedAfterFailedWrite);
    return make_err(DocStoreError::SessionNotReady);
  }
  record_session(document_id, kSessionClean, PackageClass::Supported);
  return committed;
}

DocResult<DocumentRecord> DocumentStore::apply_operations(std::string_view document_id, std::int64_t expected_version,
                                                          const std::vector<InputOperation>& operations) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  // An empty batch gets the same error as one with too many operations.
  if (operations.empty() || operations.size() > kMaxOperationsPerBatch) {
    return make_err(DocStoreError::PayloadTooLarge);
  }
  auto admission = begin_write(document_id);
  if (!admission) return make_err(admission.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // A tool edit works on the stored version. While an editor holds unsaved changes the two would
  // diverge, so the batch is refused as a conflict before anything is loaded.
  if (has_unsaved_edits(document_id)) return make_err(DocStoreError::WriteConflict);
  auto loaded = load_document(document_id);
  if (!loaded) {
    // From load_document, InvalidArgument means a row of another format. Tools are told NotFound,
    // which leaves InvalidArgument for faults in the batch or the package class.
    return make_err(loaded.error() == DocStoreError::InvalidArgument ? DocStoreError::NotFound : loaded.error());
  }
  // The operations were written against expected_version, so the version is compared before they
  // are applied to the content. commit_version compares again inside its transaction, where
  // another connection can no longer get in between.
  if (loaded->content_version != expected_version) return make_err(DocStoreError::WriteConflict);
  if (loaded->package_class != PackageClass::Supported) return make_err(DocStoreError::InvalidArgument);
  auto edited = apply_paragraph_operations(loaded->docx, operations);
  if (!edited) return make_err(edited.error());
  // A loaded package is within the limit, but the edits can make it grow, so size and class are
  // checked again on the result. Nothing is stored until the whole batch has produced one edited
  // package.
  if (static_cast<std::int64_t>(edited->size()) > kMaxDocxBytes) return make_err(DocStoreError::PayloadTooLarge);
  if (auto scanned = scan_new_package(*edited); !scanned) return make_err(scanned.error());
  auto only_main = main_part_only_changed(loaded->docx, *edited);
  if (!only_main) return make_err(only_main.error());
  // A batch may change the main part only. If any other part differs, the result is refused.
  if (!*only_main) return make_err(DocStoreError::InvalidArgument);
  auto committed = commit_save(document_id, *edited, expected_version);
  if (committed) return committed;
  if (!load_document(document_id)) {
    restrict_document(document_id, kRestrictedAfterFailedWrite);
    return make_err(DocStoreError::SessionNotReady);
  }
  // The stored version still loads, so the document stays usable. A conflict keeps its own error,
  // as the client can reload and retry; every other failure becomes SnapshotSaveFailed.
  if (committed.error() == DocStoreError::WriteConflict) return committed;
  return make_err(DocStoreError::SnapshotSaveFailed);
}

DocResult<LoadedDocument> DocumentStore::load_for_tool(std::string_view document_id) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  if (is_restricted(document_id)) return make_err(DocStoreError::SessionNotReady);
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  auto loaded = load_document(document_id);
  if (!loaded) {
    return make_err(loaded.error() == DocStoreError::InvalidArgument ? DocStoreError::NotFound : loaded.error());
  }
  {
    // Lookup and change happen under one hold of the mutex. An existing session has only its class
    // refreshed: replacing the whole entry, as record_session does, would turn Dirty into Known
    // and hide an editor's unsaved edits.
    std::lock_guard sessions(sessions_mutex_);
    auto found = sessions_.find(document_id);
    if (found != sessions_.end()) {
      found->second.package_class = loaded->package_class;
    } else {
      sessions_.emplace(std::string(document_id), SessionEntry{loaded->package_class, kSessionKnown});
    }
  }
  return loaded;
}

DocResult<DocumentSummary> DocumentStore::restricted_summary(std::string_view document_id) {
  // Uses the catalogue row alone, so a document whose file fails its checks can still be shown by
  // name.
  auto record = document_record(document_id);
  if (!record) return make_err(record.error());
  ProjectionSummary projection;
  projection.projection_complete = false;
  return DocumentSummary{std::move(record).value(),
                         not_writable(std::move(projection), WritabilityReason::Restricted, "document is restricted")};
}

DocResult<DocumentSummary> DocumentStore::summarize_document(std::string_view document_id) {
  // Takes no document lock; describe_document adds one for a single document, while the list calls
  // this directly.
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  if (is_restricted(document_id)) return restricted_summary(document_id);
  auto loaded = load_document(document_id);
  if (!loaded) {
    return make_err(loaded.error() == DocStoreError::InvalidArgument ? DocStoreError::NotFound : loaded.error());
  }
  // Content that cannot be projected is not an error here: the summary is still returned, marked
  // as not writable.
  auto projected = check_projectable(loaded->docx);
  ProjectionSummary projection =
      projected ? std::move(projected).value()
                : not_writable({}, WritabilityReason::UnparseableContent, "document content cannot be projected");
  // Applied last, so ReadOnlyPreserved replaces UnparseableContent when both hold.
  if (loaded->package_class == PackageClass::ReadOnlyPreserved) {
    projection = not_writable(std::move(projection), WritabilityReason::ReadOnlyPreserved,
                              "document is read-only preserved");
  }
  return DocumentSummary{DocumentRecord{loaded->document_id, loaded->display_name, loaded->updated_at_ms,
                                        loaded->content_version, loaded->package_class},
                         std::move(projection)};
}

DocResult<DocumentSummary> DocumentStore::describe_document(std::string_view document_id) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  return summarize_document(document_id);
}

DocResult<std::optional<DocumentSummary>> DocumentStore::summarize_for_list(std::string_view document_id) {
  auto summary = summarize_document(document_id);
  if (summary) return std::optional(std::move(summary).value());
  // An empty optional means the document was deleted after its id was listed, so the caller leaves
  // it out. Storage is a fault of the database as a whole and is passed on.
  if (summary.error() == DocStoreError::NotFound) return std::optional<DocumentSummary>();
  if (summary.error() == DocStoreError::Storage) return make_err(summary.error());
  // A damaged file or row is this document's problem alone: it is listed
  // as restricted so the list still opens and the document can be deleted.
  auto restricted = restricted_summary(document_id);
  if (restricted) return std::optional(std::move(restricted).value());
  if (restricted.error() == DocStoreError::NotFound) return std::optional<DocumentSummary>();
  return make_err(restricted.error());
}

DocResult<std::vector<DocumentSummary>> DocumentStore::list_with_writability() {
  // The ids are read first and each document is then loaded in turn, so one deleted in between
  // comes back as NotFound and is left out. Every unrestricted document has its file read and
  // hashed, so the cost grows with their total size.
  auto ids = list_document_ids();
  if (!ids) return make_err(ids.error());
  std::vector<DocumentSummary> summaries;
  for (const std::string& id : *ids) {
    auto summary = summarize_document(id);
    if (summary) {
      summaries.push_back(std::move(summary).value());
      continue;
    }
    if (summary.error() == DocStoreError::NotFound || summary.error() == DocStoreError::SessionNotReady) continue;
    auto listed = summarize_for_list(id);
    if (!listed) return make_err(listed.error());
    if (*listed) summaries.push_back(std::move(**listed));
  }
  return summaries;
}

DocStatus DocumentStore::update_session(std::string_view document_id, DocumentSessionState state,
                                        std::optional<std::int64_t> expected_version) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // Detaching does not load the document, so a session can be dropped even when the file or row is
  // gone.
  if (state == DocumentSessionState::Detached) {
    forget_session(document_id);
    return Unit{};
  }
  auto loaded = load_document(document_id);
  if (!loaded) return make_err(loaded.error());
  // Clean claims that the editor shows exactly the stored content, so it must name the version:
  // with version 6 stored, Clean for 5 is a WriteConflict and the session keeps its state. For
  // Dirty, expected_version is ignored.
  if (state == DocumentSessionState::Clean) {
    if (!expected_version) return make_err(DocStoreError::InvalidArgument);
    if (*expected_version != loaded->content_version) return make_err(DocStoreError::WriteConflict);
  }
  record_session(document_id, state == DocumentSessionState::Dirty ? kSessionDirty : kSessionClean,
                 loaded->package_class);
  return Unit{};
}

DocResult<bool> DocumentStore::close_document(std::string_view document_id, bool discard_unsaved) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // False is an answer, not a failure: the session is kept and the caller can ask the user, then
  // call again with discard_unsaved set.
  if (has_unsaved_edits(document_id) && !discard_unsaved) return false;
  forget_session(document_id);
  return true;
}

DocResult<std::int64_t> DocumentStore::prepare_delete(std::string_view document_id, bool discard_unsaved) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // Nothing is deleted here. The lock ends with this call, so the returned version tells the
  // caller which state of the document was approved for deletion.
  if (has_unsaved_edits(document_id) && !discard_unsaved) return make_err(DocStoreError::InvalidArgument);
  auto record = document_record(document_id);
  if (!record) return make_err(record.error());
  return record->content_version;
}

DocResult<DocumentStore::SaveAsSource> DocumentStore::save_as_source(std::string_view document_id,
                                                                     std::int64_t expected_version) {
  if (auto valid = validate_document_id(document_id); !valid) return make_err(valid.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  // A copy is made from the stored file, which would lack the unsaved edits. Unlike closing, there
  // is no option to go ahead without them.
  if (has_unsaved_edits(document_id)) return make_err(DocStoreError::InvalidArgument);
  auto loaded = load_document(document_id);
  if (!loaded) return make_err(loaded.error());
  if (loaded->content_version != expected_version) return make_err(DocStoreError::WriteConflict);
  return SaveAsSource{std::move(loaded->docx), loaded->content_version};
}

DocResult<bool> DocumentStore::export_target_is_managed(const fs::path& target) {
  auto lease = connect();
  if (!lease) return make_err(lease.error());
  sqlite::Connection& connection = lease->connection();
  auto rows = connection.prepare("SELECT relative_path FROM document_docx_files");
  if (!rows) return kStorage;
  // Every stored path is collected, whatever its document or state, before the target is compared
  // with them.
  std::vector<std::string> stored;
  for (;;) {
    auto step = rows->step();
    if (!step) return kStorage;
    if (!*step) break;
    stored.push_back(rows->column_text(0));
  }
  auto inside = is_inside_managed_folder(app_data_, target, stored);
  // A target whose position cannot be determined is refused as a bad argument instead of being
  // reported as outside the managed folder.
  if (!inside) return make_err(DocStoreError::InvalidArgument);
  return *inside;
}

DocResult<DocumentRecord> DocumentStore::rename_document(std::string_view document_id, std::string_view display_name) {
  if (auto valid = validate_display_name(display_name); !valid) return make_err(valid.error());
  auto admission = admit_write(document_id, WriteKind::Rename);
  if (!admission) return make_err(admission.error());
  auto mutex = document_lock(document_id);
  std::lock_guard lock(*mutex);
  auto record = document_record(document_id);
  if (!record) return make_err(record.error());
  // Renaming to the current name succeeds without a write, so the update time and the place in the
  // list stay as they are.
  if (record->display_name != display_name) {
    auto lease = connect();
    if (!lease) return make_err(lease.error());
    sqlite::Connection& connection = lease->connection();
    // The name check and the rename hold the write lock together: another
    // connection can neither take the name in between nor make the write
    // fail at once by writing after the check's read began.
    auto transaction = sqlite::Transaction::begin(connection);
    if (!transaction) return kStorage;
    {
      // The document's own row is left out of the search. The enclosing block ends the statement's
      // life before the update is prepared.
      auto taken = connection.prepare("SELECT EXISTS(SELECT 1 FROM documents WHERE display_name = ?1 AND id <> ?2)");
      if (!taken || !taken->bind_text(1, display_name) || !taken->bind_text(2, document_id)) return kStorage;
      auto step = taken->step();
      if (!step || !*step) return kStorage;
      if (taken->column_int64(0) != 0) return make_err(DocStoreError::InvalidArgument);
    }
    const std::int64_t now = env_.clock->now_epoch_ms();
    auto update = connection.prepare(
        "UPDATE documents SET display_name = ?1, updated_at_ms = ?2 WHERE id = ?3 AND doc_format = 'brisko-docx'");
    if (!update || !update->bind_text(1, display_name) || !update->bind_int64(2, now) ||
        !update->bind_text(3, document_id)) {
      return kStorage;
    }
    if (auto ran = update->run(); !ran) return make_err(constraint_or_storage(ran.error()));
    // No row changed means that the document has disappeared since document_record read it.
    // content_version is left alone by a rename, so an editor's expected version stays valid for
    // its next save.
    if (connection.changes() == 0) return make_err(DocStoreError::NotFound);
    if (!transaction->commit()) return kStorage;
    record->display_name = std::string(display_name);
    record->updated_at_ms = now;
  }
  // The class comes from the session when there is one; otherwise the record keeps the value
  // document_record gave it.
  if (auto entry = session_entry(document_id)) record->package_class = entry->package_class;
  return record;
}

}  // namespace ombrix::documents
