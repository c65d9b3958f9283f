#pragma once
// What every table and connection handle of one open store shares: the pool
// of SQLite connections to its file, the file's writer lock, the threads of
// its nearest-neighbour scans, the in-memory copies of its tables, the last
// in-memory filter selection and the phrase rows kept for full-text queries.
//
// Any thread may call it. A leased connection belongs to the thread holding
// the lease until the lease ends; one builder at a time extends or rebuilds
// a cached table while searches keep reading the rows they were given.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "knowledge/vector_kernel/dense_kernel.h"
#include "knowledge/text_index/full_text_rank.h"
#include "knowledge/table_sqlite/memory_filter.h"
#include "knowledge/table_sqlite/table_store_options.h"
#include "knowledge/table_sqlite/table_layout.h"
#include "knowledge/table_sqlite/table_loader.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge::sqlite_store {

class StoreState : public std::enable_shared_from_this<StoreState> {
 public:
  StoreState(std::filesystem::path path, TableStoreOptions options);
  ~StoreState();

  const TableStoreOptions& options() const { return options_; }
  // The threads of the store's nearest-neighbour scans: the pool it was
  // given, or its own, joined when the last handle on the store goes.
  ScanPool& scan_pool() { return *scan_pool_; }
  std::mutex& writer_mutex() { return *writer_mutex_; }
  FullTextPostingsCache& postings_cache() { return postings_cache_; }

  // A connection of the pool, back in the pool (outside any transaction)
  // when the lease ends.
  class Lease {
   public:
    Lease(StoreState* state, sqlite::Connection connection) : state_(state), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (connection_.raw() != nullptr) state_->release(std::move(connection_));
    }
    sqlite::Connection& connection() { return connection_; }

   private:
    StoreState* state_;
    sqlite::Connection connection_;
  };

  // A connection of the pool; waits while every connection is in use.
  Result<Lease, TableStoreError> acquire();

  // A connection of the pool for one write, with the file's writer lock held
  // for as long as the lease lives; a transaction the write left open is
  // rolled back when it ends. Like every pooled connection it reads the file
  // through its own bounded page cache, never a memory map: a write walks
  // b-tree and full-text pages all over the file, and mapped pages it touched
  // would stay counted in this process's resident memory (the whole file,
  // over a large import).
  class WriteLease {
   public:
    WriteLease(std::unique_lock<std::mutex> writer, Lease lease)
        : writer_(std::move(writer)), lease_(std::move(lease)) {}
    WriteLease(WriteLease&& other) noexcept = default;
    WriteLease& operator=(WriteLease&&) = delete;
    ~WriteLease();
    sqlite::Connection& connection() { return lease_.connection(); }

   private:
    std::unique_lock<std::mutex> writer_;
    Lease lease_;
  };

  // Waits for the writer lock, then for a connection of the pool.
  Result<WriteLease, TableStoreError> acquire_for_write();

  // The cached rows of the table as this transaction sees them: the cached
  // copy itself when it holds this generation, extended when only appends of
  // this process came after it, else a copy built afresh beside it.
  Result<DenseView, TableStoreError> dense_view(sqlite::Connection& db, const TableInfo& info);

  // Records, before its commit, that a write of this process moves the table
  // from one generation to the next by appending rows only.
  void record_append(const std::string& name, std::int64_t before, std::int64_t after);
  void forget_append(const std::string& name, std::int64_t after);

  // The last filter evaluated over the in-memory columns of a table: the two
  // legs of one hybrid search filter the same rows.
  struct Selection {
    std::string table;
    std::int64_t table_id = 0;
    std::int64_t generation = 0;
    std::string filter;
    // Held, so that a set at the same address is always this one.
    std::shared_ptr<const KeyPrefixSet> key_prefixes;
    std::shared_ptr<const std::optional<RowBits>> rows;
  };

  // A key-prefix set matches by identity: every search of one library state
  // shares one set.
  std::shared_ptr<const std::optional<RowBits>> recall_selection(const TableInfo& info, std::string_view filter,
                                                                 const std::shared_ptr<const KeyPrefixSet>& key_prefixes);

  void remember_selection(const TableInfo& info, std::string_view filter,
                          std::shared_ptr<const KeyPrefixSet> key_prefixes,
                          std::shared_ptr<const std::optional<RowBits>> rows);

  // Creates the catalogue when it is missing; even when it exists this is a
  // write, so it takes its turn with the other writers.
  Status<TableStoreError> initialise();

 private:
  // The generations a cached table can show, newest last. A few older ones
  // stay for searches whose transaction began before the latest append.
  static constexpr std::size_t kKeptGenerations = 8;
  struct CachedGeneration {
    std::size_t rows = 0;
    std::shared_ptr<const std::vector<const std::byte*>> segments;
  };
  struct CacheEntry {
    std::shared_ptr<CachedTable> table;
    std::int64_t generation = 0;
    std::map<std::int64_t, CachedGeneration> generations;
  };

  std::optional<DenseView> cached_view(const TableInfo& info);

  // Called with mutex_ held.
  bool only_appends_between(const std::string& name, std::int64_t from, std::int64_t to) const;

  // Called with mutex_ held, after the entry moved to a new generation.
  void prune(const std::string& name, CacheEntry& entry);

  Result<DenseView, TableStoreError> extend(sqlite::Connection& db, const TableInfo& info, std::shared_ptr<CachedTable> table);

  Result<DenseView, TableStoreError> rebuild(sqlite::Connection& db, const TableInfo& info);

  // Makes the table's rows visible as generation info.generation. A rebuilt
  // copy replaces the cached one only when it is newer; searches still
  // reading the replaced copy keep it alive until they finish.
  DenseView publish(const TableInfo& info, std::shared_ptr<CachedTable> table, bool rebuilt);

  Result<sqlite::Connection, TableStoreError> open_connection();

  void release(sqlite::Connection db);

  std::filesystem::path path_;
  TableStoreOptions options_;
  std::shared_ptr<std::mutex> writer_mutex_;
  std::shared_ptr<ScanPool> scan_pool_;
  FullTextPostingsCache postings_cache_;
  std::mutex mutex_;
  std::condition_variable pool_changed_;
  std::vector<sqlite::Connection> idle_;
  std::size_t open_ = 0;
  std::map<std::string, CacheEntry> caches_;
  // Per table: generation after an append of this process -> the one before.
  std::map<std::string, std::map<std::int64_t, std::int64_t>> appends_;
  Selection selection_;
  std::mutex build_mutex_;
};

}  // namespace ombrix::knowledge::sqlite_store
