/*
 * Answers queries on one SQLite table and writes to it. Calls that touch data lease a connection
 * from the shared StoreState and look the table up by name inside the call, so a handle caches no
 * layout. Queries go through execute_together to run_query, which picks nearest, full_text or
 * scan. The first two turn a filter into a bit set over the positions of the in-memory dense view,
 * rank, and read the winning rows back by rowid; scan walks the rows in SQLite. Appends and
 * deletes share write(), which moves the table's generation in the transaction that changes the
 * rows.
 */
#include "knowledge/table_sqlite/sqlite_table_handle.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/vector_kernel/dense_kernel.h"
#include "knowledge/table/filter_expr.h"
#include "knowledge/text_index/full_text_rank.h"
#include "knowledge/table_sqlite/memory_filter.h"
#include "knowledge/table_sqlite/row_filter_sql.h"
#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/table_catalog.h"
#include "knowledge/table_sqlite/table_rows.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

// Most rows scan() puts in one RecordBatch: 10000 rows come out as batches of 4096, 4096 and 1808.
// nearest() and full_text() do not split; they return a single batch.
constexpr std::size_t kScanBatchRows = 4096;
// Rows deleted per transaction: a few megabytes of pages with vectors of
// a thousand dimensions.
constexpr std::int64_t kDeleteBatchRows = 512;

// The rows a query keeps: those matching the filter whose key prefix is in
// the set (absent: any).
struct RowScope {
  // Both members borrow from the TableQuery being run, so a scope must not outlive the run_query()
  // call that builds it.
  std::string_view filter;
  const std::shared_ptr<const KeyPrefixSet>& key_prefixes;
};

// Holds no lease or transaction between calls. Methods that open a transaction declare the lease
// first, so the transaction is destroyed before the connection under it is given back.
class SqliteStoreTable final : public StoreTable {
 public:
  SqliteStoreTable(std::shared_ptr<StoreState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  Result<Schema, TableStoreError> schema() override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->connection(), name_);
    if (!info) return make_err(std::move(info).error());
    return info->layout.schema;
  }

  // Applies the test nearest() makes before a search, without running one, so a caller gets the
  // same error early.
  Status<TableStoreError> check_vector(const std::vector<float>& vector) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->connection(), name_);
    if (!info) return make_err(std::move(info).error());
    return vector_fits(*info, vector);
  }

  Status<TableStoreError> check_fts_columns(const std::vector<std::string>& columns) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->connection(), name_);
    if (!info) return make_err(std::move(info).error());
    return fts_columns_fit(*info, columns);
  }

  // Makes the dense_view() call that nearest() makes, ahead of any query, and drops the returned
  // view. The transaction keeps the table lookup and the load on one snapshot. A table without a
  // vector column has nothing to load and counts as success.
  Status<TableStoreError> load_vectors() override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    sqlite::Connection& db = lease->connection();
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Deferred);
    if (!tx) return sqlite_err(std::move(tx).error());
    auto info = require_table(db, name_);
    if (!info) return make_err(std::move(info).error());
    if (!info->layout.vector_field) return Unit{};
    if (auto view = state_->dense_view(db, *info); !view) return make_err(std::move(view).error());
    if (auto committed = tx->commit(); !committed) return sqlite_err(std::move(committed).error());
    return Unit{};
  }

  // Two levels of failure fold into one here: the outer result fails when the lease, transaction
  // or table lookup does, the inner one when the query itself does. One query gives exactly one
  // answer, so front() is there once the outer check has passed.
  Result<std::unique_ptr<BatchReader>, TableStoreError> execute(const TableQuery& query) override {
    auto answers = execute_together({query});
    if (!answers) return make_err(std::move(answers).error());
    return std::move(answers->front());
  }

  // Runs the queries in one deferred transaction, so they see the same snapshot of the table. A
  // query that fails puts its error in its own slot and the others still run; a failed lease,
  // begin, lookup or commit fails the whole call. Answers stand in the order of the queries. The
  // readers own batches already in memory, so they stay usable after the lease and the transaction
  // are gone.
  Result<std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>>, TableStoreError> execute_together(
      const std::vector<TableQuery>& queries) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    sqlite::Connection& db = lease->connection();
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Deferred);
    if (!tx) return sqlite_err(std::move(tx).error());
    auto info = require_table(db, name_);
    if (!info) return make_err(std::move(info).error());
    std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>> answers;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      // A full-text query right after a nearest-neighbour one (a hybrid
      // search) runs on this thread while the pool's workers scan: the
      // search then costs about its slower leg, not the sum of both.
      if (i + 1 < queries.size() && queries[i].nearest_to && !queries[i].full_text && queries[i + 1].full_text &&
          !queries[i + 1].nearest_to) {
        // Empty until `meanwhile` has run, which is how the code below tells whether the text
        // query still has to be answered. The lambda captures locals by reference and is called
        // only while the dense run_query() is on the stack.
        std::optional<Result<std::vector<RecordBatch>, TableStoreError>> text;
        const std::function<void()> meanwhile = [&] { text = run_query(db, *info, queries[i + 1]); };
        auto dense = run_query(db, *info, queries[i], meanwhile);
        // A dense query that fails before its scan, for example on a wrong vector dimension, does
        // not call `meanwhile`; the text query must still get its own answer.
        if (!text) text = run_query(db, *info, queries[i + 1]);
        answers.push_back(as_reader(std::move(dense)));
        answers.push_back(as_reader(std::move(*text)));
        // Together with the loop's own step this passes both queries of the pair: for vector,
        // text, text the first two are answered here and the third runs alone in the next round.
        ++i;
        continue;
      }
      answers.push_back(as_reader(run_query(db, *info, queries[i])));
    }
    if (auto committed = tx->commit(); !committed) return sqlite_err(std::move(committed).error());
    return answers;
  }

  // Compares the batch with the schema read inside the write transaction, so a table replaced
  // since the handle was made is judged by its present schema. A mismatch returns before anything
  // is inserted or the generation moves. Passing true to write() records the step as one that only
  // added rows.
  Status<TableStoreError> append(const RecordBatch& batch) override {
    return write(true, [&](sqlite::Connection& db, const TableInfo& info) -> Status<TableStoreError> {
      if (!batch.schema || !(*batch.schema == info.layout.schema)) {
        return store_err(TableStoreError::Kind::Invalid, "batch schema does not match the table schema");
      }
      return insert_rows(db, info, batch);
    });
  }

  // A delete that removes nothing leaves the generation as it was: every
  // ingest first deletes its document's earlier rows, nearly always none,
  // and a generation that moved without appends made the next search
  // reload the whole table instead of reading only the rows added.
  //
  // The rows go kDeleteBatchRows per transaction: SQLite overwrites deleted
  // pages here, so a removal goes through the write-ahead log as a write
  // does, and one delete of a large document's rows (a vector each) put
  // hundreds of megabytes in the log at once.
  Status<TableStoreError> delete_rows(std::string_view filter) override {
    // Each round is a transaction of its own. With 1200 matching rows the rounds remove 512, 512
    // and 176, and the third, not full, ends the loop; with exactly 1024 a third round removes
    // none and leaves the generation alone. If a later round fails, the rows of earlier rounds
    // stay deleted.
    for (;;) {
      bool removed_any = false;
      bool batch_full = false;
      auto batch = [&](sqlite::Connection& db, const TableInfo& info) -> Status<TableStoreError> {
        // Prepared again in each round, because other writers may get in between rounds and the
        // filter has to fit the schema this transaction sees.
        auto node = prepare_filter(filter, info.layout.schema);
        if (!node) return make_err(prefixed("invalid filter: ", std::move(node).error()));
        // A filter that is constantly false needs no statement. Both flags are still false, so
        // write() ends without a new generation and the loop stops.
        if (node->kind == FilterNode::Kind::Constant && !node->constant) return Unit{};
        auto sql = filter_sql(db, *node, info);
        if (!sql) return make_err(prefixed("invalid filter: ", std::move(sql).error()));
        // The limit sits in a subquery because SQLite accepts LIMIT directly on DELETE only when
        // built with that option. `node` and `sql` are declared before the statement and so
        // outlive it, which the row filter's pointer to the node needs.
        auto stmt = db.prepare("DELETE FROM " + info.rows() + " WHERE rowid IN (SELECT rowid FROM " + info.rows() +
                               " WHERE " + sql->where + " LIMIT " + std::to_string(kDeleteBatchRows) + ")");
        if (!stmt) return sqlite_err(std::move(stmt).error());
        if (auto bound = sql->bind(*stmt); !bound) return make_err(std::move(bound).error());
        if (auto ran = stmt->run(); !ran) return sqlite_err(std::move(ran).error());
        // write() reads this flag through the pointer after the body returns, so it must be set
        // before the return. changes() counts the rows of the DELETE that has just run.
        removed_any = db.changes() > 0;
        batch_full = db.changes() >= kDeleteBatchRows;
        return Unit{};
      };
      auto done = write(false, &removed_any, batch);
      if (!done || !batch_full) return done;
    }
  }

 private:
  // Writers of this process take turns on the file's writer lock before they
  // open a transaction, so none of them runs into SQLite's busy time-out.
  template <typename Body>
  Status<TableStoreError> write(bool appends_only, Body body) {
    return write(appends_only, nullptr, std::move(body));
  }
  // `changed`, when given, is what the body reports: false leaves the table
  // as it was, without a new generation.
  template <typename Body>
  Status<TableStoreError> write(bool appends_only, const bool* changed, Body body) {
    // Order matters: the writer lock, then an immediate transaction, then the table lookup.
    // Immediate mode takes SQLite's write lock at the start, so the lookup cannot be outdated by
    // another writer before the body runs, and info->generation is the one this write replaces.
    auto lease = state_->acquire_for_write();
    if (!lease) return make_err(std::move(lease).error());
    sqlite::Connection& db = lease->connection();
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
    if (!tx) return sqlite_err(std::move(tx).error());
    auto info = require_table(db, name_);
    if (!info) return make_err(std::move(info).error());
    // Leaving here, or at the unchanged case below, skips the commit and the new generation.
    if (auto done = body(db, *info); !done) return done;
    if (changed != nullptr && !*changed) return Unit{};
    auto generation = bump_generation(db, name_);
    if (!generation) return make_err(std::move(generation).error());
    // Recorded before the commit: a search that sees the new generation can
    // then always tell that it only added rows.
    if (appends_only) state_->record_append(name_, info->generation, *generation);
    if (auto committed = tx->commit(); !committed) {
      // The commit failed, so the new generation did not come about; its record must go, or a
      // later write that gets the same number could be taken for a pure append.
      if (appends_only) state_->forget_append(name_, *generation);
      return sqlite_err(std::move(committed).error());
    }
    return Unit{};
  }

  // Moves the batches into a reader that owns them, or passes the query's error on unchanged.
  static Result<std::unique_ptr<BatchReader>, TableStoreError> as_reader(Result<std::vector<RecordBatch>, TableStoreError> batches) {
    if (!batches) return make_err(std::move(batches).error());
    return std::unique_ptr<BatchReader>(new VectorBatchReader(std::move(batches).value()));
  }

  // `meanwhile` as for nearest().
  Result<std::vector<RecordBatch>, TableStoreError> run_query(sqlite::Connection& db, const TableInfo& info,
                                                              const TableQuery& query,
                                                              const std::function<void()>& meanwhile = nullptr) {
    // Checked before any work, since the branches below test nearest_to first and would otherwise
    // drop the text part silently.
    if (query.nearest_to && query.full_text) {
      return store_err(TableStoreError::Kind::Invalid, "a query is either nearest-neighbour or full-text, not both");
    }
    if (query.key_prefixes && !info.layout.prefix_field) {
      return store_err(TableStoreError::Kind::Invalid, "table has no text key column to restrict by prefix: " + info.name);
    }
    const RowScope scope{query.filter, query.key_prefixes};
    // A copy for this call, handed on by reference. It decides which columns are read back for
    // ranked rows; searching and filtering still use the full layout in `info`.
    const Layout read = query.without_vector ? without_vector(info.layout) : info.layout;
    if (query.nearest_to) return nearest(db, info, read, *query.nearest_to, scope, query.limit, meanwhile);
    if (query.full_text) return full_text(db, info, read, *query.full_text, scope, query.limit);
    return scan(db, info, scope, query.limit);
  }

  // Tests the column first, as the dimension means nothing without one, then the length, then the
  // values. A NaN would make distances that compare false with everything, so the rows could not
  // be ordered by them.
  static Status<TableStoreError> vector_fits(const TableInfo& info, const std::vector<float>& vector) {
    if (!info.layout.vector_field) return store_err(TableStoreError::Kind::Invalid, "table has no vector column: " + info.name);
    if (vector.size() != info.layout.dimension) {
      return store_err(TableStoreError::Kind::Invalid, "query vector has " + std::to_string(vector.size()) +
                      " dimensions but the vector column has " +
                      std::to_string(info.layout.dimension));
    }
    if (!all_finite(vector.data(), vector.size())) {
      return store_err(TableStoreError::Kind::Invalid, "query vector holds a value that is not a finite number");
    }
    return Unit{};
  }

  // An empty `columns` passes as long as the table has a full-text index; full_text_phrases() then
  // sets no column restriction.
  static Status<TableStoreError> fts_columns_fit(const TableInfo& info,
                                             const std::vector<std::string>& columns) {
    if (info.layout.fts_columns.empty()) return store_err(TableStoreError::Kind::Invalid, "table has no full-text index: " + info.name);
    for (const auto& column : columns) {
      if (std::find(info.layout.fts_columns.begin(), info.layout.fts_columns.end(), column) ==
          info.layout.fts_columns.end()) {
        return store_err(TableStoreError::Kind::Invalid, "column is not in the full-text index: " + column);
      }
    }
    return Unit{};
  }

  // Whether the key prefix a statement read in column `column` (NULL: the
  // key holds no ':') is one the scope keeps; always so without a set.
  static bool prefix_kept(sqlite::Statement& stmt, int column, const KeyPrefixSet* prefixes) {
    // Must come before the column is touched: without a set, select_rowids() does not select a
    // prefix column at all.
    if (prefixes == nullptr) return true;
    if (stmt.column_type(column) != sqlite::ColumnType::Text) return false;
    return prefixes->contains(stmt.column_text_view(column));
  }

  // Rowids matching the scope in ascending order; absent when every row
  // matches.
  static Result<std::optional<std::vector<std::int64_t>>, TableStoreError> select_rowids(
      sqlite::Connection& db, const TableInfo& info, const RowScope& scope) {
    auto node = prepare_filter(scope.filter, info.layout.schema);
    if (!node) return make_err(prefixed("invalid filter: ", std::move(node).error()));
    // A constant filter needs no SQL condition. False gives an empty list, which means no row;
    // true without prefixes gives an absent list, which means every row. True with prefixes goes
    // on, to a statement without WHERE whose rows are tested by prefix alone.
    if (node->kind == FilterNode::Kind::Constant) {
      if (!node->constant) return std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
      if (!scope.key_prefixes) return std::optional<std::vector<std::int64_t>>();
    }
    std::optional<BoundFilter> sql;
    if (node->kind != FilterNode::Kind::Constant) {
      auto built = filter_sql(db, *node, info);
      if (!built) return make_err(prefixed("invalid filter: ", std::move(built).error()));
      sql = std::move(built).value();
    }
    // The ascending order is part of the result's contract: select_rows() merges the list with the
    // view's rowids in one forward pass and would miss rows in an unordered one.
    auto stmt = db.prepare("SELECT rowid" + std::string(scope.key_prefixes ? ", _prefix" : "") + " FROM " +
                           info.rows() + (sql ? " WHERE " + sql->where : std::string()) + " ORDER BY rowid");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    if (sql) {
      if (auto bound = sql->bind(*stmt); !bound) return make_err(std::move(bound).error());
    }
    std::vector<std::int64_t> rowids;
    while (true) {
      auto row = stmt->step();
      if (!row) return sqlite_err(std::move(row).error());
      if (!*row) break;
      if (prefix_kept(*stmt, 1, scope.key_prefixes.get())) rowids.push_back(stmt->column_int64(0));
    }
    return std::optional<std::vector<std::int64_t>>(std::move(rowids));
  }

  // The columns of `read` (the table's layout, or a part of it) of the rows.
  static Result<RecordBatch, TableStoreError> fetch_by_rowid(
      sqlite::Connection& db, const TableInfo& info, const Layout& read,
      const std::vector<std::pair<std::int64_t, float>>& rows, std::string_view extra) {
    // Looks the rows up one by one rather than with a rowid list, so the batch keeps the order
    // given, which is the ranking. `value` travels with its rowid and fills the extra column named
    // by `extra`, the distance or the score.
    BatchAssembler assembler(read, std::string(extra));
    auto stmt = db.prepare("SELECT " + column_list(read) + " FROM " + info.rows() + " WHERE rowid = ?");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    for (const auto& [rowid, value] : rows) {
      if (auto bound = stmt->bind_int64(1, rowid); !bound) return sqlite_err(std::move(bound).error());
      auto found = stmt->step();
      if (!found) return sqlite_err(std::move(found).error());
      // The ranked rowids and this lookup belong to the same read transaction, so a missing row is
      // reported as a data error rather than skipped.
      if (!*found) return store_err(TableStoreError::Kind::Data, "row vanished during the query");
      if (auto added = assembler.add(*stmt, 0, value); !added) return make_err(std::move(added).error());
      // SQLite refuses a new binding on a statement that has been stepped and not reset. The row
      // is copied into the assembler first, because a reset ends access to its columns.
      stmt->reset();
    }
    return assembler.finish();
  }

  // The rows of the view that match the scope (absent: every row). The
  // in-memory columns answer when they hold every column the filter names
  // and the key prefixes; otherwise SQLite does, and its rowids are mapped
  // to positions.
  Result<std::shared_ptr<const std::optional<RowBits>>, TableStoreError> select_rows(
      sqlite::Connection& db, const TableInfo& info, const DenseView& view, const RowScope& scope) {
    if (state_->options().memory_filters) {
      // Asked before the filter is parsed, so a hit costs neither parsing nor a scan. Only the
      // in-memory path below stores selections; those worked out by SQLite are computed again each
      // time.
      if (auto remembered = state_->recall_selection(info, scope.filter, scope.key_prefixes)) return remembered;
    }
    auto node = prepare_filter(scope.filter, info.layout.schema);
    if (!node) return make_err(prefixed("invalid filter: ", std::move(node).error()));
    if (node->kind == FilterNode::Kind::Constant && node->constant && !scope.key_prefixes) {
      return std::make_shared<const std::optional<RowBits>>();
    }
    if (state_->options().memory_filters) {
      // Guards the shared columns while the filter and the prefixes are evaluated. The bits belong
      // to this call, so the lock is released before the selection is remembered.
      std::shared_lock columns(view.table->columns_mutex);
      auto bits = evaluate_filter(*node, info.layout.schema, view.table->columns, view.rows);
      if (bits && scope.key_prefixes &&
          !keep_key_prefixes(*bits, view.table->columns, *scope.key_prefixes, view.rows)) {
        // The columns answered the filter but not the prefixes. Bits that ignore the prefixes
        // would let too many rows through, so they are dropped and SQLite decides both.
        bits.reset();
      }
      if (bits) {
        columns.unlock();
        auto rows = std::make_shared<const std::optional<RowBits>>(std::move(*bits));
        state_->remember_selection(info, scope.filter, scope.key_prefixes, rows);
        return rows;
      }
    }
    auto rowids = select_rowids(db, info, scope);
    if (!rowids) return make_err(std::move(rowids).error());
    // One bit per row of the view in 64-bit words, rounded up: 130 rows take (130 + 63) / 64 = 3
    // words, and position 70 is bit 6 of word 1.
    RowBits bits((view.rows + 63) / 64, 0);
    std::shared_lock columns(view.table->columns_mutex);
    const auto& cached = view.table->rowids;
    std::size_t p = 0;
    // Both lists ascend, so `p` only moves forward and the merge is linear. The inner optional is
    // set here, since the one case that leaves it absent, a true filter without prefixes, has
    // returned above. A rowid not among the view's first view.rows entries sets no bit.
    for (const auto rowid : **rowids) {
      while (p < view.rows && cached[p] < rowid) ++p;
      if (p < view.rows && cached[p] == rowid) bits[p / 64] |= std::uint64_t{1} << (p % 64);
    }
    return std::make_shared<const std::optional<RowBits>>(std::move(bits));
  }

  // `meanwhile`, when given, runs on this thread during the scan, with the
  // connection free for it; when the search fails before its scan it does
  // not run.
  Result<std::vector<RecordBatch>, TableStoreError> nearest(sqlite::Connection& db, const TableInfo& info,
                                                        const Layout& read, const std::vector<float>& vector,
                                                        const RowScope& scope,
                                                        std::optional<std::size_t> limit,
                                                        const std::function<void()>& meanwhile = nullptr) {
    if (auto fits = vector_fits(info, vector); !fits) return make_err(std::move(fits).error());
    auto view = state_->dense_view(db, info);
    if (!view) return make_err(std::move(view).error());
    auto selected = select_rows(db, info, *view, scope);
    if (!selected) return make_err(std::move(selected).error());

    scratch::Vector<std::uint32_t> positions;
    // Null stands for every position from 0 to count - 1, which spares building a list when
    // nothing is filtered out. Otherwise it points into `positions`, which must stay alive through
    // the scan.
    const std::uint32_t* chosen = nullptr;
    std::size_t count = view->rows;
    if (**selected) {
      positions = set_positions(***selected, view->rows);
      chosen = positions.data();
      count = positions.size();
    }
    // Without a limit every candidate is ranked. A limit of 10 over 3 selected rows asks for 3.
    const std::size_t k = limit ? std::min(*limit, count) : count;
    const auto found = nearest_rows(view->matrix(), chosen, count, vector.data(), k, &state_->scan_pool(), meanwhile);
    std::vector<std::pair<std::int64_t, float>> rows;
    rows.reserve(found.size());
    {
      // Positions mean something only within this view, so they become rowids here, under the lock
      // that guards the shared rowid list. The lock ends with the block, before SQLite is read.
      std::shared_lock columns(view->table->columns_mutex);
      for (const auto& neighbour : found) rows.emplace_back(view->table->rowids[neighbour.position], neighbour.distance);
    }
    auto batch = fetch_by_rowid(db, info, read, rows, kDistanceColumn);
    if (!batch) return make_err(std::move(batch).error());
    std::vector<RecordBatch> out;
    out.push_back(std::move(batch).value());
    return out;
  }

  // Finds matches in the FTS5 index and uses the dense view only to test the scope. Text without a
  // word, or a limit of 0, skips the ranking and still returns one batch, with no rows.
  Result<std::vector<RecordBatch>, TableStoreError> full_text(sqlite::Connection& db, const TableInfo& info,
                                                          const Layout& read, const FullTextSearch& search,
                                                          const RowScope& scope,
                                                          std::optional<std::size_t> limit) {
    if (auto fits = fts_columns_fit(info, search.columns); !fits) return make_err(std::move(fits).error());
    std::optional<DenseView> view;
    std::shared_ptr<const std::optional<RowBits>> selected;
    // A blank filter without prefixes keeps every row, so the dense view is not loaded for it.
    if (scope.key_prefixes || scope.filter.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) {
      auto loaded = state_->dense_view(db, info);
      if (!loaded) return make_err(std::move(loaded).error());
      view = std::move(loaded).value();
      auto rows = select_rows(db, info, *view, scope);
      if (!rows) return make_err(std::move(rows).error());
      selected = std::move(rows).value();
    }
    std::vector<std::pair<std::int64_t, float>> rows;
    // SIZE_MAX stands for no limit. Such a search goes to rank_every_match(), as rank_bounded() is
    // used only with a real limit and when the option allows it.
    const std::size_t wanted = limit.value_or(SIZE_MAX);
    auto built = full_text_phrases(info, search);
    if (!built) return make_err(std::move(built).error());
    if (!built->phrases.empty() && wanted > 0) {
      // Declared outside the `if` so that the lock, once taken, lasts through the ranking, where
      // `keep` looks positions up in the view.
      std::shared_lock<std::shared_mutex> columns;
      RowKeep keep;
      // Two ways to have no restriction: a null pointer when the scope was blank, and an empty
      // optional when the filter turned out to match every row. Both leave `keep` as
      // default-constructed. Otherwise a rowid the view does not hold is dropped.
      if (selected && *selected) {
        columns = std::shared_lock(view->table->columns_mutex);
        keep = [&](std::int64_t rowid) {
          const auto position = view->position_of(rowid);
          return position && bit_is_set(**selected, *position);
        };
      }
      const KeptPostings kept{state_->postings_cache(), info.generation};
      auto ranked = limit && state_->options().bounded_full_text ? rank_bounded(db, *built, wanted, keep, &kept)
                                                                 : rank_every_match(db, *built, wanted, keep);
      if (!ranked) return make_err(std::move(ranked).error());
      rows.reserve(ranked->size());
      for (const auto& row : *ranked) rows.emplace_back(row.rowid, static_cast<float>(row.score));
    }
    auto batch = fetch_by_rowid(db, info, read, rows, kScoreColumn);
    if (!batch) return make_err(std::move(batch).error());
    std::vector<RecordBatch> out;
    out.push_back(std::move(batch).value());
    return out;
  }

  // The FTS5 phrases of a search: each distinct word as a quoted string, so
  // the text is never read as query syntax; a row matches when it holds any
  // of them. A word is quoted as it stands in the query, not lower-cased:
  // FTS5 tokenizes the quoted text again with the index's tokenizer, and
  // lower-casing first could change what that finds ("İ" becomes two code
  // points, some letters grow past the longest token). No phrase when the
  // text holds no word.
  static Result<FullTextPhrases, TableStoreError> full_text_phrases(const TableInfo& info, const FullTextSearch& search) {
    FullTextPhrases query;
    query.table = info.fts();
    std::set<std::string> seen;
    auto tokens = full_text_tokens(search.text);
    if (!tokens) return make_err(std::move(tokens).error());
    for (const auto& token : *tokens) {
      // Words count as the same by token.text; the first occurrence decides the spelling that is
      // quoted.
      if (!seen.insert(token.text).second) continue;
      std::string phrase = "\"";
      // token.start and token.end are offsets into the original search text. A quote inside a word
      // is doubled, as FTS5 strings require: a"b becomes "a""b".
      for (const char c : std::string_view(search.text).substr(token.start, token.end - token.start)) {
        phrase += c;
        if (c == '"') phrase += '"';
      }
      query.phrases.push_back(phrase + '"');
    }
    if (!search.columns.empty() && search.columns.size() < info.layout.fts_columns.size()) {
      query.columns = "{";
      for (const auto& column : search.columns) {
        // The unchecked dereference of index_of() relies on full_text() having passed these
        // columns through fts_columns_fit() first. The names used are the layout's SQL names, not
        // those of the schema.
        query.columns += " " + info.layout.sql_names[*info.layout.schema.index_of(column)];
      }
      query.columns += " }";
    }
    return query;
  }

  // Returns rows in rowid order. No match, or a limit of 0, gives an empty list of batches rather
  // than one empty batch.
  Result<std::vector<RecordBatch>, TableStoreError> scan(sqlite::Connection& db, const TableInfo& info,
                                                     const RowScope& scope,
                                                     std::optional<std::size_t> limit) {
    auto node = prepare_filter(scope.filter, info.layout.schema);
    if (!node) return make_err(prefixed("invalid filter: ", std::move(node).error()));
    auto sql = filter_sql(db, *node, info);
    if (!sql) return make_err(prefixed("invalid filter: ", std::move(sql).error()));
    // With key prefixes the row's prefix comes first and the rows it drops
    // do not count towards the limit.
    const KeyPrefixSet* prefixes = scope.key_prefixes.get();
    const int first = prefixes ? 1 : 0;
    std::string text = std::string("SELECT ") + (prefixes ? "_prefix, " : "") + info.column_list() + " FROM " +
                       info.rows() + " WHERE " + sql->where + " ORDER BY rowid";
    // SQLite can apply the limit only when no prefix test follows; with prefixes, LIMIT 10 could
    // yield 10 rows that are then dropped while later ones match. The cap keeps the number within
    // SQLite's signed 64-bit integers.
    if (limit && !prefixes) text += " LIMIT " + std::to_string(std::min<std::size_t>(*limit, INT64_MAX));
    auto stmt = db.prepare(text);
    if (!stmt) return sqlite_err(std::move(stmt).error());
    if (auto bound = sql->bind(*stmt); !bound) return make_err(std::move(bound).error());
    std::vector<RecordBatch> out;
    BatchAssembler assembler(info.layout, std::nullopt);
    std::size_t kept = 0;
    // Checked before each step, so the statement is not advanced past the last row wanted. With
    // prefixes this is the sole limit.
    while (!limit || kept < *limit) {
      auto row = stmt->step();
      if (!row) return sqlite_err(std::move(row).error());
      if (!*row) break;
      if (!prefix_kept(*stmt, 0, prefixes)) continue;
      ++kept;
      if (auto added = assembler.add(*stmt, first); !added) return make_err(std::move(added).error());
      // Adding goes on after finish(), so the loop counts on finish() leaving the assembler empty.
      // When the rows end exactly on a full batch, rows() is 0 after the loop and no empty batch
      // follows.
      if (assembler.rows() == kScanBatchRows) {
        auto batch = assembler.finish();
        if (!batch) return make_err(std::move(batch).error());
        out.push_back(std::move(batch).value());
      }
    }
    if (assembler.rows() > 0) {
      auto batch = assembler.finish();
      if (!batch) return make_err(std::move(batch).error());
      out.push_back(std::move(batch).value());
    }
    return out;
  }

  // Shared with the connection that made the handle, so the handle keeps working after that
  // connection object is gone.
  std::shared_ptr<StoreState> state_;
  std::string name_;
};

}  // namespace

// Does not check that the table exists; a wrong name shows up as an error of the first call that
// looks it up.
std::shared_ptr<StoreTable> make_store_table(std::shared_ptr<StoreState> state, std::string name) {
  return std::make_shared<SqliteStoreTable>(std::move(state), std::move(name));
}

}  // namespace ombrix::knowledge::sqlite_store
