/*
 * Hands out pooled SQLite connections to one database file and keeps in-memory copies of its
 * tables matched to the generation a transaction sees. Given a connection and a TableInfo,
 * dense_view returns a copy that already holds that generation, extends one that is only recorded
 * appends behind, or loads a new one and publishes it. Writers take the file's mutex before they
 * lease a connection. mutex_ guards the pool, the caches, the append steps and the remembered
 * selection; build_mutex_ is held across a whole load and is taken before mutex_.
 */
#include "knowledge/table_sqlite/store_state.h"

#include <chrono>
#include <string>
#include <system_error>

#include "knowledge/text_index/full_text_rank.h"
#include "knowledge/table_sqlite/row_filter_sql.h"
#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/table_catalog.h"
#include "knowledge/text_index/simple_tokenizer.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB; open_connection passes it as
// journal_size_limit.
constexpr std::int64_t kLogLimitBytes = std::int64_t{16} << 20;

// The writer lock of one database file, shared by every store of this
// process that opens the file: SQLite lets a second writer wait only a fixed
// time, while writers of one process can simply take turns.
std::shared_ptr<std::mutex> writer_mutex_for(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  // Weak pointers let a mutex go with the last store that holds it; the registry alone never keeps
  // one alive.
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  // Two spellings of one path must give one key, or two stores would lock different mutexes for
  // the same file. weakly_canonical also accepts a file that does not exist yet; if it fails, the
  // path is used as given.
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  const std::string key = ec ? file.string() : canonical.string();
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  // A new key starts with an empty weak pointer, so lock() yields null and the mutex is made here.
  // This runs under registry_mutex, so two stores opening the same file at once still end up with
  // one mutex.
  auto& slot = registry[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

}  // namespace

// The writer mutex is looked up from path_, not from the parameter, which has been moved from by
// then. This relies on path_ being declared before writer_mutex_ in the class.
StoreState::StoreState(std::filesystem::path path, TableStoreOptions options)
    : path_(std::move(path)),
      options_(options),
      writer_mutex_(writer_mutex_for(path_)),
      scan_pool_(options.scan_pool ? options.scan_pool : std::make_shared<ScanPool>(options.scan_threads)) {}

StoreState::~StoreState() = default;

// Prefers an idle connection and opens a new one only below the limit. The wait has no timeout: it
// ends when a lease is returned or when another thread's attempt to open fails.
Result<StoreState::Lease, TableStoreError> StoreState::acquire() {
  {
    std::unique_lock lock(mutex_);
    pool_changed_.wait(lock, [&] { return !idle_.empty() || open_ < max_table_store_connections(); });
    if (!idle_.empty()) {
      sqlite::Connection db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
    // The place is counted before the file is opened, so that opening can run without the lock and
    // other threads still cannot exceed the limit.
    ++open_;
  }
  auto opened = open_connection();
  if (!opened) {
    std::lock_guard lock(mutex_);
    // Gives the reserved place back and wakes one waiter, which may now try to open a connection
    // itself. Without this, each failed open would shrink the pool for good.
    --open_;
    pool_changed_.notify_one();
    return make_err(std::move(opened).error());
  }
  return Lease(this, std::move(opened).value());
}

Result<StoreState::WriteLease, TableStoreError> StoreState::acquire_for_write() {
  // The writer lock comes first, so a writer waiting for its turn does not occupy a pooled
  // connection that a reader could use.
  std::unique_lock writer(writer_mutex());
  auto lease = acquire();
  if (!lease) return make_err(std::move(lease).error());
  return WriteLease(std::move(writer), std::move(lease).value());
}

// The rollback runs before the members are destroyed, and these go in reverse order of
// declaration: lease_ returns the connection, then writer_ unlocks. The next writer therefore
// never meets this one's open transaction. A null handle means the lease was moved from.
StoreState::WriteLease::~WriteLease() {
  sqlite::Connection& db = lease_.connection();
  if (db.raw() == nullptr) return;
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
}

Result<DenseView, TableStoreError> StoreState::dense_view(sqlite::Connection& db, const TableInfo& info) {
  if (auto view = cached_view(info)) return std::move(*view);
  // One builder at a time; a caller that waited usually finds the new rows.
  std::lock_guard build(build_mutex_);
  if (auto view = cached_view(info)) return std::move(*view);
  std::shared_ptr<CachedTable> extendable;
  {
    std::lock_guard lock(mutex_);
    auto it = caches_.find(info.name);
    // The table_id test rejects a copy of a dropped table whose name was used again. A cached
    // generation newer than the caller's cannot be extended backwards, so an old transaction falls
    // through to rebuild.
    if (it != caches_.end() && it->second.table->table_id == info.table_id &&
        it->second.generation < info.generation && only_appends_between(info.name, it->second.generation, info.generation)) {
      extendable = it->second.table;
    }
  }
  if (extendable) return extend(db, info, std::move(extendable));
  return rebuild(db, info);
}

void StoreState::record_append(const std::string& name, std::int64_t before, std::int64_t after) {
  std::lock_guard lock(mutex_);
  // Keyed by the later generation, because only_appends_between walks from the newest back.
  appends_[name][after] = before;
}

// Takes back a step whose commit did not happen. The counter rolls back with its transaction, so
// the same number can later go to a write that is not an append; a step left here would make that
// write look like one.
void StoreState::forget_append(const std::string& name, std::int64_t after) {
  std::lock_guard lock(mutex_);
  appends_[name].erase(after);
}

// Null means nothing is remembered for these inputs, while a pointer to an empty optional is a
// remembered answer. The generation is part of the match, so any write that moves it makes the old
// selection miss.
std::shared_ptr<const std::optional<RowBits>> StoreState::recall_selection(
    const TableInfo& info, std::string_view filter, const std::shared_ptr<const KeyPrefixSet>& key_prefixes) {
  std::lock_guard lock(mutex_);
  if (selection_.rows && selection_.table == info.name && selection_.table_id == info.table_id &&
      selection_.generation == info.generation && selection_.key_prefixes == key_prefixes &&
      selection_.filter == filter) {
    return selection_.rows;
  }
  return nullptr;
}

void StoreState::remember_selection(const TableInfo& info, std::string_view filter,
                                    std::shared_ptr<const KeyPrefixSet> key_prefixes,
                                    std::shared_ptr<const std::optional<RowBits>> rows) {
  std::lock_guard lock(mutex_);
  selection_ = Selection{info.name, info.table_id, info.generation, std::string(filter), std::move(key_prefixes),
                         std::move(rows)};
}

// Must run before the catalogue functions are used on a new file. The counter starts at 0, so the
// first number handed out is 1; on an existing store the INSERT OR IGNORE leaves the value alone.
// The statements run outside a transaction because the reindexing step begins its own.
Status<TableStoreError> StoreState::initialise() {
  auto lease = acquire_for_write();
  if (!lease) return make_err(std::move(lease).error());
  auto created = lease->connection().exec(
      "CREATE TABLE IF NOT EXISTS store_catalog ("
      " name TEXT PRIMARY KEY, table_id INTEGER NOT NULL UNIQUE,"
      " generation INTEGER NOT NULL, schema_json TEXT NOT NULL,"
      " fts_columns TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS store_counter ("
      " id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);"
      "INSERT OR IGNORE INTO store_counter (id, value) VALUES (1, 0);"
      "CREATE TABLE IF NOT EXISTS store_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  if (!created) return sqlite_err(std::move(created).error());
  return reindex_if_tokenizer_changed(lease->connection());
}

std::optional<DenseView> StoreState::cached_view(const TableInfo& info) {
  std::lock_guard lock(mutex_);
  auto it = caches_.find(info.name);
  if (it == caches_.end() || it->second.table->table_id != info.table_id) return std::nullopt;
  auto found = it->second.generations.find(info.generation);
  if (found == it->second.generations.end()) return std::nullopt;
  return DenseView{it->second.table, info.generation, found->second.rows, found->second.segments};
}

// Follows the recorded steps backwards. With 15 -> 12 and 12 -> 9 recorded, going from 9 to 15
// visits 12, then 9, and succeeds. From 10 the walk overshoots to 9 and fails, and a missing step
// means some other write came between.
bool StoreState::only_appends_between(const std::string& name, std::int64_t from, std::int64_t to) const {
  auto chain = appends_.find(name);
  if (chain == appends_.end()) return false;
  std::int64_t generation = to;
  while (generation > from) {
    auto step = chain->second.find(generation);
    if (step == chain->second.end()) return false;
    generation = step->second;
  }
  return generation == from;
}

void StoreState::prune(const std::string& name, CacheEntry& entry) {
  while (entry.generations.size() > kKeptGenerations) entry.generations.erase(entry.generations.begin());
  auto chain = appends_.find(name);
  // Steps ending at or before the cached generation are dropped, since a later walk stops there
  // and never needs them.
  if (chain != appends_.end()) chain->second.erase(chain->second.begin(), chain->second.upper_bound(entry.generation));
}

// Runs with build_mutex_ held, so the row count read here stays valid during the load. An empty
// copy has no last rowid, and `after` then stays unset.
Result<DenseView, TableStoreError> StoreState::extend(sqlite::Connection& db, const TableInfo& info, std::shared_ptr<CachedTable> table) {
  const std::size_t first = table->rowids.size();
  std::optional<std::int64_t> after;
  if (first > 0) after = table->rowids.back();
  auto loaded = load_rows(db, info, *table, first, after);
  if (!loaded) return make_err(std::move(loaded).error());
  {
    // Inserting can move the row ids and columns to new memory, so the lock is exclusive. It is
    // taken only after the load, which keeps readers from waiting on SQLite.
    std::unique_lock columns(table->columns_mutex);
    table->rowids.insert(table->rowids.end(), loaded->rowids.begin(), loaded->rowids.end());
    append_memory_columns(table->columns, loaded->columns);
  }
  return publish(info, std::move(table), false);
}

Result<DenseView, TableStoreError> StoreState::rebuild(sqlite::Connection& db, const TableInfo& info) {
  auto table = std::make_shared<CachedTable>(info.table_id, info.layout.dimension);
  auto parallel = load_rows_in_parallel(db, info, *table, *scan_pool_);
  if (!parallel) return make_err(std::move(parallel).error());
  if (!*parallel) {
    // An empty result without an error means the parallel load did not deliver rows. The
    // sequential load starts with a new table so that nothing from the first attempt remains in
    // it.
    table = std::make_shared<CachedTable>(info.table_id, info.layout.dimension);
    auto loaded = load_rows(db, info, *table, 0, std::nullopt);
    if (!loaded) return make_err(std::move(loaded).error());
    parallel->emplace(std::move(loaded).value());
  }
  table->rowids = std::move((*parallel)->rowids);
  table->columns = std::move((*parallel)->columns);
  return publish(info, std::move(table), true);
}

DenseView StoreState::publish(const TableInfo& info, std::shared_ptr<CachedTable> table, bool rebuilt) {
  // The row count and segment addresses are fixed for this generation, so a view keeps its own
  // bounds when the shared table later grows.
  const CachedGeneration generation{table->rowids.size(),
                                    std::make_shared<const std::vector<const std::byte*>>(table->vectors.segment_addresses())};
  DenseView view{table, info.generation, generation.rows, generation.segments};
  std::lock_guard lock(mutex_);
  auto& entry = caches_[info.name];
  // A transaction older than the cached copy, say at generation 12 while the cache is at 15, gets
  // its own view but does not replace the newer copy.
  if (rebuilt && entry.table && entry.generation >= info.generation) return view;
  if (rebuilt) entry = CacheEntry{std::move(table), 0, {}};
  entry.generation = info.generation;
  entry.generations[info.generation] = generation;
  prune(info.name, entry);
  return view;
}

Result<sqlite::Connection, TableStoreError> StoreState::open_connection() {
  auto opened = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWriteCreate,
                                         std::chrono::milliseconds(options_.busy_timeout_ms));
  if (!opened) return make_err(prefixed("cannot open " + path_.string() + ": ", from_sqlite(std::move(opened).error())));
  sqlite::Connection db = std::move(opened).value();
  // Pooled connections live as long as the store, so a memory map of the
  // file would keep every page any of them ever touched resident, once per
  // connection: the process grew by a multiple of the file. Their reads go
  // through the system's page cache instead, with a small page cache each
  // (a share of the store's budget); the vectors searches scan are held in
  // memory apart from SQLite.
  const std::size_t cache_kib =
      page_cache_kib_per_connection(options_.page_cache_budget_kib, max_table_store_connections());
  // SQLite reuses a log file at the largest size it ever reached unless
  // told a limit: one long write would keep it that large for good.
  Status<TableStoreError> configured = sqlite_status(db.exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA journal_size_limit=" +
      std::to_string(kLogLimitBytes) + "; PRAGMA mmap_size=0; PRAGMA cache_size=-" + std::to_string(cache_kib) + ";"));
  // SQLite keeps tokenizers and SQL functions per connection, so each new one is set up before it
  // enters the pool. The first failure skips the remaining steps and is the one reported.
  if (configured) configured = register_simple_tokenizer(db.raw());
  if (configured) configured = register_row_filter(db);
  if (configured) configured = register_full_text_rank(db);
  if (!configured) return make_err(std::move(configured).error());
  return db;
}

void StoreState::release(sqlite::Connection db) {
  // A transaction left open would hand its snapshot and locks to the next lease. The rollback runs
  // before mutex_ is taken, so it does not hold up other threads.
  if (db.in_transaction()) (void)db.exec("ROLLBACK");
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(db));
  pool_changed_.notify_one();
}

}  // namespace ombrix::knowledge::sqlite_store
