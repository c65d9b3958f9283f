/*
 * Opens a folder as a table store and lists, creates, replaces and opens its tables.
 * connect_table_store() prepares one StoreState, which the connection then shares with the table
 * handles it gives out. Creating and replacing both run through create(), which checks the input,
 * takes the writer lock, and makes the table, its full-text index and its catalog entry in a
 * single transaction. Handles are made only after that commit, or after a lookup has found the
 * table.
 */
#include "knowledge/table_sqlite/sqlite_table_store.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/sqlite_table_handle.h"
#include "knowledge/table_sqlite/store_state.h"
#include "knowledge/table_sqlite/table_catalog.h"
#include "knowledge/table_sqlite/table_layout.h"
#include "knowledge/table_sqlite/table_rows.h"

namespace ombrix::knowledge {
namespace {

using namespace sqlite_store;

// Keeps nothing but the shared state; the list of tables is read from the store's catalog at each
// call.
class SqliteStoreConnection final : public StoreConnection {
 public:
  explicit SqliteStoreConnection(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

  Result<std::vector<std::string>, TableStoreError> table_names() override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto stmt = lease->connection().prepare("SELECT name FROM store_catalog ORDER BY name");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    std::vector<std::string> names;
    while (true) {
      auto row = stmt->step();
      if (!row) return sqlite_err(std::move(row).error());
      if (!*row) break;
      names.emplace_back(stmt->column_text_view(0));
    }
    return names;
  }

  Result<std::shared_ptr<StoreTable>, CreateTableError> create_table(
      std::string_view name, const Schema& schema, const std::vector<std::string>& fts_columns) override {
    return create(name, schema, fts_columns, nullptr);
  }

  // The null check comes first because create() takes the schema by reference. Passing the batch
  // is what turns creation into replacement: an existing table is dropped, and a missing one is
  // simply created.
  Result<std::shared_ptr<StoreTable>, CreateTableError> overwrite_table(
      std::string_view name, const RecordBatch& batch, const std::vector<std::string>& fts_columns) override {
    if (!batch.schema) return table_error({TableStoreError::Kind::Invalid, "batch has no schema"});
    return create(name, *batch.schema, fts_columns, &batch);
  }

  // The lookup only proves that the table exists now. The handle carries the name, not the
  // lookup's result, so a table replaced later is served under its new layout.
  Result<std::shared_ptr<StoreTable>, TableStoreError> open_table(std::string_view name) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->connection(), name);
    if (!info) return make_err(std::move(info).error());
    return std::shared_ptr<StoreTable>(make_store_table(state_, std::string(name)));
  }

 private:
  // Failures carry the step they belong to, so a caller can tell a rejected index from a table
  // that could not be made.
  static Err<CreateTableError> table_error(TableStoreError error) {
    return make_err(CreateTableError{CreateTableError::Step::Table, std::move(error)});
  }
  static Err<CreateTableError> index_error(TableStoreError error) {
    return make_err(CreateTableError{CreateTableError::Step::Index, std::move(error)});
  }

  // Creates the table, or replaces it when `rows` is given, in one
  // transaction: a failure at any step leaves the store as it was.
  Result<std::shared_ptr<StoreTable>, CreateTableError> create(std::string_view name,
                                                              const Schema& schema,
                                                              const std::vector<std::string>& fts_columns,
                                                              const RecordBatch* rows) {
    if (name.empty()) return table_error({TableStoreError::Kind::Invalid, "table name is empty"});
    // The layout and the full-text columns are checked before the writer lock is requested, so
    // invalid input neither waits for other writers nor holds them up.
    auto layout = make_layout(schema);
    if (!layout) return table_error(std::move(layout).error());
    TableInfo info;
    info.name = std::string(name);
    info.layout = std::move(layout).value();
    if (auto set = set_fts_columns(info.layout, fts_columns); !set) return index_error(std::move(set).error());

    auto lease = state_->acquire_for_write();
    if (!lease) return table_error(std::move(lease).error());
    sqlite::Connection& db = lease->connection();
    auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
    if (!tx) return table_error(from_sqlite(std::move(tx).error()));
    // Looked up inside the immediate transaction: no other writer can create or drop the name
    // between this check and the commit.
    auto existing = find_table(db, name);
    if (!existing) return table_error(std::move(existing).error());
    if (*existing) {
      if (rows == nullptr) return table_error({TableStoreError::Kind::Invalid, "table already exists: " + info.name});
      // Dropped in the same transaction that builds the replacement, so readers see the old table
      // until the commit and the new one after it.
      if (auto dropped = drop_physical(db, **existing); !dropped) return table_error(std::move(dropped).error());
    }
    auto id = next_counter(db);
    if (!id) return table_error(std::move(id).error());
    // One counter value serves as both the id and the first generation: if it is 7, the table
    // starts as id 7 at generation 7. A replacement draws its own value instead of carrying on
    // with the old table's numbers.
    info.table_id = *id;
    info.generation = *id;
    if (auto made = create_physical(db, info); !made) return table_error(std::move(made).error());
    // Made before the rows go in, and reported as an index error, unlike the steps around it.
    if (auto indexed = create_fts(db, info); !indexed) return index_error(std::move(indexed).error());
    if (rows != nullptr) {
      if (auto inserted = insert_rows(db, info, *rows); !inserted) return table_error(std::move(inserted).error());
    }
    // Writes the name, layout and numbers gathered in `info`; table_names() lists what the catalog
    // holds, so the table appears there once this commits.
    if (auto written = write_catalog(db, info); !written) return table_error(std::move(written).error());
    if (auto committed = tx->commit(); !committed) return table_error(from_sqlite(std::move(committed).error()));
    return std::shared_ptr<StoreTable>(make_store_table(state_, info.name));
  }

  std::shared_ptr<StoreState> state_;
};

}  // namespace

Result<std::shared_ptr<StoreConnection>, TableStoreError> connect_table_store(
    const std::filesystem::path& folder, TableStoreOptions options) {
  std::error_code ec;
  // A folder that is already there is not an error. The error_code overload reports failure
  // through `ec` instead of throwing, so it can be returned as a storage error.
  std::filesystem::create_directories(folder, ec);
  if (ec) return store_err(TableStoreError::Kind::Storage, "cannot create " + folder.string() + ": " + ec.message());
  auto state = std::make_shared<StoreState>(folder / std::string(kTableStoreFileName), options);
  // The state must be initialised before a connection can hand out leases from it; on failure no
  // connection is returned.
  if (auto ready = state->initialise(); !ready) return make_err(std::move(ready).error());
  return std::shared_ptr<StoreConnection>(std::make_shared<SqliteStoreConnection>(std::move(state)));
}

}  // namespace ombrix::knowledge
