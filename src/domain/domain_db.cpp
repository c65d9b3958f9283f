/*
 * Decides what the database file at a path is, then creates it, upgrades it or leaves it alone.
 * run_domain_migrations prepares the folders and parses the built-in migrations;
 * migrate_database_file has the file inspected and picks the route. A missing file is built under
 * another name and renamed into place, one with a shorter matching history is backed up and then
 * migrated, one with the full history is left as it is, and a file that does not match is refused.
 * Connections live in narrow scopes, because a file must be closed before it is renamed, removed
 * or opened for the next stage.
 */
#include "domain/domain_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <chrono>
#include <system_error>
#include <utility>

#include "core/hex.h"
#include "core/random.h"
#include "domain/domain_migrations.h"
#include "domain/storage_layout.h"

namespace ombrix::domain {

namespace fs = std::filesystem;
using migration::Migration;

namespace {

constexpr int kBackupPagesPerStep = 5;
constexpr std::chrono::milliseconds kBackupPause{50};

// What one read-only look at a file found.
enum class Inspection { Fresh, Accepted, Refused, HotJournal, Busy, Unreadable };

// history_len is at least 1 for Accepted and 0 for every other kind.
struct InspectResult {
  Inspection kind = Inspection::Refused;
  std::uint32_t history_len = 0;
};

InspectResult refused() { return InspectResult{Inspection::Refused, 0}; }

// Read errors that say nothing about the schema: a hot journal waiting for a
// read-write connection, or another connection's lock.
InspectResult classify(const sqlite::Error& error) {
  if (error.code == SQLITE_READONLY_ROLLBACK) return InspectResult{Inspection::HotJournal, 0};
  if (error.is_busy()) return InspectResult{Inspection::Busy, 0};
  // Any other error, such as the one for a file that is not a database at all, counts as a
  // refusal.
  return refused();
}

// SQLite keeps this setting per connection and ignores a change inside a transaction, so it has to
// run on each new connection before any BEGIN.
Status<sqlite::Error> switch_foreign_keys_on(sqlite::Connection& connection) {
  if (auto set = connection.exec("PRAGMA foreign_keys = 1"); !set) return set;
  auto query = connection.prepare("PRAGMA foreign_keys");
  if (!query) return make_err(std::move(query).error());
  auto row = query->step();
  if (!row) return make_err(std::move(row).error());
  if (!*row || query->column_int64(0) != 1) {
    return make_err(sqlite::Error{SQLITE_ERROR, "foreign keys are not enforced"});
  }
  return Unit{};
}

// Splits migration failures in two: a history that does not fit the built-in chain becomes
// LegacySchema, while a parse or statement failure becomes Sql.
DomainDbError kind_of(const migration::MigrationError& error) {
  switch (error.kind) {
    case migration::MigrationError::Kind::Divergent:
    case migration::MigrationError::Kind::Missing:
    case migration::MigrationError::Kind::History:
      return {DomainDbError::LegacySchema, error.message};
    case migration::MigrationError::Kind::Parse:
    case migration::MigrationError::Kind::Sql:
      return {DomainDbError::Sql, error.message};
  }
  return {DomainDbError::Sql, error.message};
}

DomainDbError io_error(std::string what, const fs::path& path) {
  return {DomainDbError::Io, std::move(what) + ": " + path.string()};
}

// One such table is enough to refuse the file, even if it also carries a history that would match.
bool has_foreign_history_table(const std::vector<std::string>& tables) {
  for (const std::string& name : tables) {
    if (name == "goose_db_version" || name == "schema_migrations") return true;
  }
  return false;
}

// Compares the stored history with the start of the built-in chain, row by row. The caller must
// have checked that there are no more rows than migrations, since migrations[k] is not
// range-checked. Row k must hold version k + 1, so a history of 1, 2, 4 fails at k = 2. The name
// and checksum must match too, which catches a migration edited after it was applied.
bool history_matches(const std::vector<migration::HistoryRow>& rows,
                     std::span<const Migration> migrations) {
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Migration& built_in = migrations[k];
    if (rows[k].version != k + 1 || rows[k].version != built_in.version ||
        rows[k].name != built_in.name ||
        rows[k].checksum != migration::migration_checksum(built_in)) {
      return false;
    }
  }
  return true;
}

// The read-only examination, all under one read transaction so the file
// cannot change between the history and the schema being read.
InspectResult inspect_open(sqlite::Connection& connection, std::span<const Migration> migrations) {
  if (!switch_foreign_keys_on(connection)) return refused();
  // A plain BEGIN takes no lock yet; the first read below does. The transaction ends when the
  // connection closes, so the return paths do not have to end it themselves.
  if (auto begun = connection.exec("BEGIN"); !begun) return classify(begun.error());
  auto list = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!list) return classify(list.error());
  std::vector<std::string> tables;
  for (;;) {
    auto row = list->step();
    if (!row) return classify(row.error());
    if (!*row) break;
    tables.push_back(list->column_text(0));
  }
  // A file without tables is refused, not treated as new: only a path with nothing at it is Fresh.
  if (tables.empty() || has_foreign_history_table(tables)) return refused();
  auto has_history = migration::has_schema_history(connection);
  if (!has_history) return classify(has_history.error());
  if (!*has_history) return refused();
  auto rows = migration::read_schema_history(connection);
  if (!rows) return refused();
  // Against 5 built-in migrations, 1 to 5 rows go on to the comparison; a sixth row would be a
  // step this program does not know, so the file is refused.
  if (rows->empty() || rows->size() > migrations.size()) return refused();
  if (!history_matches(*rows, migrations)) return refused();
  const auto length = static_cast<std::uint32_t>(rows->size());
  // The reference uses only as many migrations as the file has recorded: with 3 rows out of 5, the
  // first 3 are run in memory and the file's schema must equal the result. This catches a schema
  // that was changed while its history stayed intact.
  auto reference = build_reference_schema(migrations.first(length));
  if (!reference) return refused();
  auto actual = migration::read_schema_snapshot(connection);
  if (!actual) return classify(actual.error());
  if (!(*actual == *reference)) return refused();
  return InspectResult{Inspection::Accepted, length};
}

InspectResult inspect(const fs::path& path, std::span<const Migration> migrations) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as something present and is
  // not Fresh. The type is tested before ec because a missing file may set ec as well.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return InspectResult{Inspection::Fresh, 0};
  if (ec) return InspectResult{Inspection::Unreadable, 0};
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  if (!connection) return classify(connection.error());
  // The connection closes when it goes out of scope, before any writing.
  return inspect_open(*connection, migrations);
}

// A private folder that is removed with everything in it.
class ScratchFolder {
 public:
  static std::optional<ScratchFolder> make() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "ombrix-preflight-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself and creates the folder for the user
    // alone, so pattern holds the real path afterwards.
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return ScratchFolder(pattern);
  }
  // The source's path is emptied so that its destructor skips the removal. make() returns through
  // such a move, and the folder would otherwise be gone before the caller could use it.
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// SQLite finds a rollback journal by its name, so a copied journal has to be named after the
// copied database: probe.sqlite goes with probe.sqlite-journal.
fs::path journal_of(const fs::path& database) {
  fs::path journal = database;
  journal += "-journal";
  return journal;
}

// Any read on a read-write connection rolls a hot journal back.
bool roll_back_hot_journal(const fs::path& database) {
  auto connection = sqlite::Connection::open(database, sqlite::OpenMode::ReadWrite);
  if (!connection) return false;
  auto query = connection->prepare("SELECT count(*) FROM sqlite_master");
  return query && query->step().ok();
}

// A writer that died mid-transaction leaves a hot journal, which a read-only
// connection cannot roll back. Rolling it back rewrites the file, so it is
// first done on a copy: a file that would be refused anyway is left exactly
// as found, journal included.
InspectResult inspect_after_crash(const fs::path& path, std::span<const Migration> migrations) {
  {
    auto scratch = ScratchFolder::make();
    if (!scratch) return InspectResult{Inspection::Unreadable, 0};
    const fs::path copy = scratch->path() / "probe.sqlite";
    std::error_code ec;
    fs::copy_file(path, copy, ec);
    if (!ec) fs::copy_file(journal_of(path), journal_of(copy), ec);
    if (ec) return InspectResult{Inspection::Unreadable, 0};
    if (!roll_back_hot_journal(copy)) return refused();
    const InspectResult probe = inspect(copy, migrations);
    // Anything but Accepted on the copy ends here, before the real file has been opened for
    // writing. The scratch folder goes at the end of this block either way.
    if (probe.kind != Inspection::Accepted) return refused();
  }
  // Only now is the real file rewritten. It is then inspected afresh, because the probe's result
  // describes the copy and the original may have changed since.
  if (!roll_back_hot_journal(path)) return refused();
  InspectResult again = inspect(path, migrations);
  if (again.kind == Inspection::HotJournal) return refused();
  return again;
}

// Applies what is pending and reports it, with the history length read
// back: another gate may have applied some of the steps meanwhile.
Result<MigrationReport, DomainDbError> apply_all(sqlite::Connection& connection,
                                                 std::span<const Migration> migrations) {
  auto applied = migration::apply_migrations(connection, migrations);
  if (!applied) return make_err(kind_of(applied.error()));
  auto history = migration::read_schema_history(connection);
  if (!history) return make_err(kind_of(history.error()));
  MigrationReport report;
  report.applied = std::move(applied).value();
  report.history_len = static_cast<std::uint32_t>(history->size());
  return report;
}

// Removes a database file this run created if it is still empty when the
// run fails: an empty file would be refused as foreign at every later start.
class NewFileGuard {
 public:
  explicit NewFileGuard(fs::path path) : path_(std::move(path)) {}
  NewFileGuard(const NewFileGuard&) = delete;
  NewFileGuard& operator=(const NewFileGuard&) = delete;
  ~NewFileGuard() {
    if (kept_) return;
    std::error_code ec;
    if (fs::is_regular_file(path_, ec) && fs::file_size(path_, ec) == 0 && !ec) {
      fs::remove(path_, ec);
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Creates `path`, which must not exist yet, readable and writable by the
// user alone; SQLite gives its journals the mode of the database file.
bool create_private_file(const fs::path& path) {
  // O_EXCL makes the existence check and the creation one step, and it refuses a symbolic link at
  // the name too. SQLite takes an empty file as an empty database, so the file can be opened
  // afterwards and keeps this mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The flags let this serve folders as well as files: syncing a folder makes its entries durable,
// such as a name that a rename has just added.
bool sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string building_prefix(const fs::path& path) { return path.filename().string() + ".building-"; }

// A first database is built under a name of its own beside the final one.
fs::path building_path_for(const fs::path& path) {
  // Eight random bytes become 16 hex digits, so domain.sqlite is built as domain.sqlite.building-
  // followed by those digits. It stays in the same folder because a rename cannot cross file
  // systems.
  std::array<std::uint8_t, 8> random{};
  os_random_source().fill(random);
  std::string name = building_prefix(path);
  append_lower_hex(name, random);
  return path.parent_path() / name;
}

// What an earlier first start left when it was killed before its rename:
// never a database anyone used. The gate runs under the single-instance
// lock, so no other first start is building beside this one.
void remove_abandoned_builds(const fs::path& path) {
  std::error_code ec;
  const std::string prefix = building_prefix(path);
  for (fs::directory_iterator entry(path.parent_path(), ec), end; !ec && entry != end; entry.increment(ec)) {
    // The prefix also matches the journals of such builds, whose names only add -journal at the
    // end.
    if (entry->path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry->path(), ec);
  }
}

// Removes the file being built, and its journal, unless it was published.
class BuildingFile {
 public:
  explicit BuildingFile(fs::path path) : path_(std::move(path)) {}
  BuildingFile(const BuildingFile&) = delete;
  BuildingFile& operator=(const BuildingFile&) = delete;
  ~BuildingFile() {
    if (published_) return;
    std::error_code ec;
    fs::remove(path_, ec);
    fs::remove(journal_of(path_), ec);
  }
  const fs::path& path() const { return path_; }
  void published() { published_ = true; }

 private:
  fs::path path_;
  bool published_ = false;
};

// Moves the finished file to `path` unless something appeared there
// meanwhile, then makes the new name durable.
Status<DomainDbError> publish_database(const fs::path& built, const fs::path& path) {
  // The contents must be on disk before the final name is, or a power loss could leave that name
  // on an incomplete file.
  if (!sync_path(built, O_RDONLY)) return make_err(io_error("cannot sync the new database", built));
  if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the flag: a hard link is just as exclusive.
    if (errno != EINVAL || ::link(built.c_str(), path.c_str()) != 0) {
      return make_err(io_error("cannot move the new database into place", path));
    }
    ::unlink(built.c_str());
  }
  // The new name is an entry of the folder, so the folder needs a sync of its own.
  if (!sync_path(path.parent_path(), O_RDONLY | O_DIRECTORY)) {
    return make_err(io_error("cannot sync the database folder", path.parent_path()));
  }
  return Unit{};
}

// The whole chain is applied to a file under another name, which is renamed
// into place once complete: a crash at any instant leaves either no
// database or a complete one, never an empty file that every later start
// would refuse as foreign.
Result<MigrationReport, DomainDbError> create_fresh(const fs::path& path,
                                                    std::span<const Migration> migrations,
                                                    const MigrateOptions& options) {
  remove_abandoned_builds(path);
  // Declared outside the block that holds the connection, so on a failure the connection closes
  // first and only then are the file and its journal removed.
  BuildingFile building(building_path_for(path));
  if (!create_private_file(building.path())) return make_err(io_error("cannot create the database", building.path()));
  Result<MigrationReport, DomainDbError> report = make_err(io_error("the database was not built", building.path()));
  {
    auto connection = open_configured_connection(building.path());
    if (!connection) return make_err(connection.error());
    // The hook sees the database while it is still empty, before the first migration; if it fails,
    // the build is abandoned.
    if (options.prepare_fresh) {
      if (auto prepared = options.prepare_fresh(*connection); !prepared) {
        return make_err(prepared.error());
      }
    }
    report = apply_all(*connection, migrations);
    if (!report) return make_err(report.error());
  }  // closed before the rename: no journal is left beside the old name
  if (auto published = publish_database(building.path(), path); !published) {
    return make_err(published.error());
  }
  // Until this call, every exit removes whatever is left under the building name.
  building.published();
  return report;
}

// Both connections close on return, so upgrade opens its own with nothing of the backup still
// open.
Status<DomainDbError> take_backup(const fs::path& path, const fs::path& backup) {
  std::error_code ec;
  // Never write over an existing file, backup or not.
  if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
    return make_err(io_error("the backup file already exists", backup));
  }
  auto source = open_configured_connection(path);
  if (!source) return make_err(source.error());
  if (!create_private_file(backup)) return make_err(io_error("cannot create the backup file", backup));
  // Made before the destination connection and so destroyed after it: the file's size is judged
  // once that connection has closed.
  NewFileGuard guard(backup);
  auto destination = open_configured_connection(backup);
  if (!destination) return make_err(destination.error());
  if (!sqlite::backup_database(*source, *destination, kBackupPagesPerStep, kBackupPause)) {
    return make_err(io_error("the backup did not complete", backup));
  }
  guard.keep();
  return Unit{};
}

Result<MigrationReport, DomainDbError> upgrade(const fs::path& path,
                                               std::span<const Migration> migrations,
                                               const MigrateOptions& options) {
  // This is the one route here that reads options.clock, so it must be set whenever the file may
  // hold a shorter history.
  const fs::path backup = backup_path_for(path, options.clock->now_epoch_ms());
  // No migration runs until the backup is complete. If a migration then fails, the backup stays
  // where it is, and its path is put in the report only on success.
  if (auto backed_up = take_backup(path, backup); !backed_up) {
    return make_err(backed_up.error());
  }
  auto connection = open_configured_connection(path);
  if (!connection) return make_err(connection.error());
  auto report = apply_all(*connection, migrations);
  if (!report) return make_err(report.error());
  report->backup_path = backup;
  return report;
}

}  // namespace

std::string_view domain_db_error_name(DomainDbError::Kind kind) {
  switch (kind) {
    case DomainDbError::Io: return "Io";
    case DomainDbError::Sql: return "Sql";
    case DomainDbError::LegacySchema: return "LegacySchema";
  }
  return "Sql";
}

Result<sqlite::Connection, DomainDbError> open_configured_connection(const fs::path& path) {
  // Creates the file when it is missing. create_fresh and take_backup make it themselves
  // beforehand, because create_private_file sets the mode and refuses a name already in use.
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!connection) return make_err(io_error("cannot open the database (" + connection.error().message + ")", path));
  if (auto configured = configure_connection(*connection); !configured) {
    return make_err(configured.error());
  }
  return std::move(connection).value();
}

Result<sqlite::Connection, DomainDbError> open_existing_connection(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return make_err(io_error("no database file", path));
  // ReadWrite carries no create flag, so a file that vanishes right after the check above gives an
  // error and not a new empty database.
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
  if (!connection) return make_err(io_error("cannot open the database (" + connection.error().message + ")", path));
  if (auto configured = configure_connection(*connection); !configured) {
    return make_err(configured.error());
  }
  return std::move(connection).value();
}

Status<DomainDbError> configure_connection(sqlite::Connection& connection) {
  if (auto switched = switch_foreign_keys_on(connection); !switched) {
    return make_err(DomainDbError{DomainDbError::Sql, "foreign keys: " + switched.error().message});
  }
  return Unit{};
}

Result<PreflightOutcome, DomainDbError> preflight_database(const fs::path& path,
                                                           std::span<const Migration> migrations) {
  InspectResult result = inspect(path, migrations);
  if (result.kind == Inspection::HotJournal) result = inspect_after_crash(path, migrations);
  switch (result.kind) {
    case Inspection::Fresh: return PreflightOutcome{PreflightOutcome::Kind::Fresh, 0};
    case Inspection::Accepted:
      return PreflightOutcome{PreflightOutcome::Kind::Accepted, result.history_len};
    // Busy and Unreadable are errors and not refusals: nothing was learned about the schema, and a
    // later try may succeed.
    case Inspection::Busy: return make_err(io_error("the database is locked by another connection", path));
    case Inspection::Unreadable: return make_err(io_error("cannot read the database", path));
    case Inspection::Refused:
    // inspect_after_crash never hands back HotJournal; the case completes the switch and would end
    // as a refusal.
    case Inspection::HotJournal: break;
  }
  return PreflightOutcome{PreflightOutcome::Kind::Refused, 0};
}

// Runs the given migrations on an empty in-memory database and reads back the schema they produce,
// so the expected schema follows from the migrations and needs no separate description. Every
// failure here is reported as Sql, as no file is involved.
Result<migration::SchemaSnapshot, DomainDbError> build_reference_schema(
    std::span<const Migration> migrations) {
  auto connection = sqlite::Connection::open_in_memory();
  if (!connection) return make_err(DomainDbError{DomainDbError::Sql, "in-memory database: " + connection.error().message});
  if (auto configured = configure_connection(*connection); !configured) {
    return make_err(configured.error());
  }
  if (auto applied = migration::apply_migrations(*connection, migrations); !applied) {
    return make_err(DomainDbError{DomainDbError::Sql, "reference schema: " + applied.error().message});
  }
  auto snapshot = migration::read_schema_snapshot(*connection);
  if (!snapshot) return make_err(DomainDbError{DomainDbError::Sql, "reference schema: " + snapshot.error().message});
  return std::move(snapshot).value();
}

fs::path backup_path_for(const fs::path& database, std::int64_t epoch_ms) {
  fs::path backup = database;
  // replace_extension supplies the dot: domain.sqlite at 1700000000000 becomes
  // domain.sqlite.backup-1700000000000 in the same folder, and a negative time gives backup-0. Two
  // backups within one millisecond would share a name, and take_backup then fails for the second.
  backup.replace_extension("sqlite.backup-" + std::to_string(epoch_ms < 0 ? 0 : epoch_ms));
  return backup;
}

Result<MigrationReport, DomainDbError> migrate_database_file(const fs::path& path_in,
                                                             std::span<const Migration> migrations,
                                                             const MigrateOptions& options) {
  std::error_code ec;
  // A bare file name has an empty parent_path(), and both the scan for abandoned builds and the
  // folder sync need a real one, so the path is made absolute first.
  const fs::path path = fs::absolute(path_in, ec);
  if (ec) return make_err(io_error("cannot make the path absolute (" + ec.message() + ")", path_in));
  auto preflight = preflight_database(path, migrations);
  if (!preflight) return make_err(preflight.error());
  const auto total = static_cast<std::uint32_t>(migrations.size());
  switch (preflight->kind) {
    case PreflightOutcome::Kind::Fresh: return create_fresh(path, migrations, options);
    case PreflightOutcome::Kind::Accepted:
      // Already current, so no backup is taken and nothing is applied. A longer history cannot
      // arrive here, as inspect_open refuses it.
      if (preflight->history_len == total) {
        MigrationReport report;
        report.history_len = total;
        return report;
      }
      return upgrade(path, migrations, options);
    case PreflightOutcome::Kind::Refused: break;
  }
  return make_err(DomainDbError{DomainDbError::LegacySchema, "not an earlier state of this schema: " + path.string()});
}

Result<MigrationReport, DomainDbError> run_domain_migrations(const fs::path& data_root,
                                                             const Clock& clock) {
  const StorageLayout layout = StorageLayout::under(data_root);
  if (auto prepared = prepare_storage_folders(layout); !prepared) {
    // An older database keeps its own error kind, so the caller can tell it from folders that
    // could not be prepared, which become Io.
    return make_err(prepared.error() == StorageFolderError::LegacySchema
                        ? DomainDbError{DomainDbError::LegacySchema, "something exists at the older database location"}
                        : io_error("cannot prepare the data folders", data_root));
  }
  auto migrations = parse_domain_migrations();
  if (!migrations) return make_err(DomainDbError{DomainDbError::Sql, "built-in migrations: " + migrations.error().message});
  MigrateOptions options;
  // Only a pointer is kept, so the clock has to stay alive until migrate_database_file returns.
  options.clock = &clock;
  return migrate_database_file(layout.domain_db, *migrations, options);
}

}  // namespace ombrix::domain
