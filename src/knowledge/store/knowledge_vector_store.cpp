/*
 * Keeps a knowledge base's chunk rows in one table of an embedded table store, next to a waiting
 * table for rows without vectors and a rebuild table for re-embedded ones. A store is obtained
 * through connect or connect_with, which make sure the main table exists before handing it out;
 * the other two tables are created on the first write that needs them. Reads and writes open their
 * table by name on the shared connection, build a filter text or a row batch, and return store
 * errors with a prefix naming the failed step. Searches go through run_legs, where each leg builds
 * its own query and turns the reader it gets back into hits. An atomic-style flag shared by the
 * waiting-table methods records that this table exists, so they need not list tables again.
 */
#include "knowledge/store/knowledge_vector_store.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/event_log.h"
#include "knowledge/table_sqlite/sqlite_table_store.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {
namespace {

// The text in what is glued straight onto the store word, so callers start it with a space, as in
// " insert failed: ".
TableStoreError store_failure(std::string_view what, TableStoreError error) {
  return prefixed(std::string(kStoreWord) + std::string(what), std::move(error));
}

// Both values become quoted literals with their inner quotes doubled. For O'Neil.pdf and org a1
// the filter reads filename = 'O''Neil.pdf' AND org_id = 'a1'.
std::string document_filter(std::string_view filename, std::string_view org_id) {
  return "filename = '" + double_single_quotes(filename) + "' AND org_id = '" + double_single_quotes(org_id) +
         "'";
}

// The ids a:1 and a:2 give chunk_id IN ('a:1', 'a:2'). An empty list would give IN () with nothing
// to match, so the callers return before reaching this when they have no ids.
std::string chunk_id_filter(const std::vector<std::string>& ids) {
  std::string filter = "chunk_id IN (";
  const auto literals = quote_id_literals(ids);
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) filter += ", ";
    filter += literals[i];
  }
  return filter + ")";
}

// Stops at the first NaN or infinity and names its chunk. Callers run it before they write, so one
// bad value rejects the whole batch and no row of it is stored. An empty vector passes, since
// there is no value to test; widths are not compared here.
Status<TableStoreError> check_finite_vectors(const std::vector<VectorRow>& rows) {
  for (const auto& row : rows) {
    for (const float value : row.dense_vector) {
      if (!std::isfinite(value)) {
        return store_err(TableStoreError::Kind::Invalid, "dense vector holds a value that is not a finite number for chunk " + row.chunk_id);
      }
    }
  }
  return Unit{};
}

}  // namespace

// Makes text fit inside a single-quoted filter literal: it's becomes it''s. The surrounding quotes
// are left to the caller. The reserve covers the text itself, and each quote found adds one more
// character.
std::string double_single_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::vector<std::string> quote_id_literals(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back("'" + double_single_quotes(id) + "'");
  return out;
}

// Scope expressions arrive with double-quoted literals while the table filters here use single
// quotes, so org_id == "a1" becomes org_id == 'a1'. The swap is made character by character, and
// the length stays the same.
std::string double_quotes_to_single(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '"') c = '\'';
  }
  return out;
}

RagStorageConfig RagStorageConfig::from_layout(const RagStorageLayout& layout) {
  return RagStorageConfig{layout.rag_db, layout.sparse_index, layout.vector_dir, std::string(kVectorTableName)};
}

// Members are initialised in the order the class declares them, so table_name_ has to be declared
// before the two names derived from it. A table named chunks gets chunks_waiting and
// chunks_rebuild beside it.
KnowledgeVectorStore::KnowledgeVectorStore(std::shared_ptr<StoreConnection> connection, std::string table_name,
                                           std::size_t dimension, std::uint64_t rrf_k)
    : table_name_(std::move(table_name)),
      waiting_table_name_(table_name_ + "_waiting"),
      rebuild_table_name_(table_name_ + "_rebuild"),
      connection_(std::move(connection)),
      dimension_(dimension),
      rrf_k_(rrf_k) {}

Result<std::shared_ptr<KnowledgeVectorStore>, TableStoreError> KnowledgeVectorStore::connect(
    const std::filesystem::path& vector_dir, std::string_view table_name, std::size_t dimension,
    std::uint64_t rrf_k, std::shared_ptr<ScanPool> scan_pool) {
  if (!is_valid_utf8(vector_dir.native())) return store_err(TableStoreError::Kind::Invalid, std::string(kStoreWord) + " path must be valid UTF-8");
  TableStoreOptions options;
  options.scan_pool = std::move(scan_pool);
  auto connection = connect_table_store(vector_dir, options);
  if (!connection) return make_err(store_failure(" connect failed: ", connection.error()));
  return connect_with(std::move(connection).value(), table_name, dimension, rrf_k);
}

// Reads the vector width from the schema of an existing table without creating the table. A
// missing directory, table or column, a column of another type and a failed store call all give
// nullopt, so a caller cannot tell an absent table from an unreadable one.
std::optional<std::size_t> KnowledgeVectorStore::stored_dimension(const std::filesystem::path& vector_dir,
                                                                   std::string_view table_name) {
  std::error_code ignored;
  // The error_code overload reports a failed lookup as false instead of throwing, and the test
  // comes first so that no connection is attempted on a path that is not a directory.
  if (!std::filesystem::is_directory(vector_dir, ignored) || !is_valid_utf8(vector_dir.native())) return std::nullopt;
  auto connection = connect_table_store(vector_dir);
  if (!connection) return std::nullopt;
  auto names = (*connection)->table_names();
  if (!names || std::find(names->begin(), names->end(), table_name) == names->end()) return std::nullopt;
  auto table = (*connection)->open_table(table_name);
  if (!table) return std::nullopt;
  auto schema = (*table)->schema();
  if (!schema) return std::nullopt;
  const auto index = schema->index_of("dense_vector");
  if (!index) return std::nullopt;
  const auto& type = schema->fields[*index].type;
  if (type.id != TypeId::FixedSizeList || type.list_size <= 0) return std::nullopt;
  return static_cast<std::size_t>(type.list_size);
}

Result<std::shared_ptr<KnowledgeVectorStore>, TableStoreError> KnowledgeVectorStore::connect_with(
    std::shared_ptr<StoreConnection> connection, std::string_view table_name, std::size_t dimension,
    std::uint64_t rrf_k) {
  // The store is handed out only once ensure_table has succeeded; on failure the shared pointer
  // frees it and the caller gets the error alone.
  std::shared_ptr<KnowledgeVectorStore> store(
      new KnowledgeVectorStore(std::move(connection), std::string(table_name), dimension, rrf_k));
  if (auto ensured = store->ensure_table(); !ensured) return make_err(std::move(ensured).error());
  return store;
}

void KnowledgeVectorStore::set_tunables(float dense_min_score, bool identifier_fts_preference) {
  // NaN needs its own test because NaN < 0 is false and would let it through as the threshold. NaN
  // and -0.2 both become 0, while 0.35 is kept; there is no upper bound.
  dense_min_score_ = std::isnan(dense_min_score) || dense_min_score < 0.0f ? 0.0f : dense_min_score;
  identifier_fts_preference_ = identifier_fts_preference;
}

// Creates the main table with a full-text index on text when its name is not listed. An existing
// table is accepted by name alone, without comparing its vector width with dimension_.
Status<TableStoreError> KnowledgeVectorStore::ensure_table() {
  auto names = connection_->table_names();
  if (!names) return make_err(store_failure(" list tables failed: ", names.error()));
  // This has to come before the loop, which returns as soon as it meets the main table. Otherwise
  // a waiting table left by an earlier run would go unnoticed, and its rows would be missing from
  // searches until the next waiting insert.
  if (std::find(names->begin(), names->end(), waiting_table_name_) != names->end()) waiting_table_exists_.store(true);
  for (const auto& name : *names) {
    if (name == table_name_) return Unit{};
  }
  // The table and its full-text index are created in one store operation, so
  // a failed index never leaves a table behind that later calls would accept.
  {
    // The handle the creation returns is released at the end of this block.
    auto created = connection_->create_table(table_name_, vector_row_schema(dimension_), {"text"});
    if (!created) {
      auto error = std::move(created).error();
      return make_err(store_failure(error.step == CreateTableError::Step::Index ? " FTS index failed: "
                                                                               : " create table failed: ",
                                    std::move(error.error)));
    }
  }
  // Opening the new table once makes a table that was created but cannot be opened fail the
  // connection, rather than the first search.
  auto opened = open_table();
  if (!opened) return make_err(std::move(opened).error());
  return Unit{};
}

Result<std::shared_ptr<StoreTable>, TableStoreError> KnowledgeVectorStore::open_table() {
  auto table = connection_->open_table(table_name_);
  if (!table) return make_err(store_failure(" open table failed: ", table.error()));
  return std::move(table).value();
}

// Replaces all rows and rebuilds the full-text index in one store call. The finite check and the
// batch come first, so rows rejected by either leave the stored table as it was. An error from the
// open at the end is different: by then the replacement has already happened.
Status<TableStoreError> KnowledgeVectorStore::overwrite_table(const std::vector<VectorRow>& rows) {
  if (auto finite = check_finite_vectors(rows); !finite) return finite;
  auto batch = build_row_batch(rows, dimension_);
  if (!batch) return make_err(std::move(batch).error());
  auto replaced = connection_->overwrite_table(table_name_, *batch, {"text"});
  if (!replaced) {
    auto error = std::move(replaced).error();
    return make_err(store_failure(error.step == CreateTableError::Step::Index ? " FTS index recreate failed: "
                                                                             : " overwrite table failed: ",
                                  std::move(error.error)));
  }
  auto opened = open_table();
  if (!opened) return make_err(std::move(opened).error());
  return Unit{};
}

Result<std::shared_ptr<StoreTable>, TableStoreError> KnowledgeVectorStore::open_search_table() const {
  auto table = connection_->open_table(table_name_);
  if (!table) return make_err(store_failure(" open table failed: ", table.error()));
  return std::move(table).value();
}

// A main table that is not listed counts as success, because there are no vectors to load yet.
Status<TableStoreError> KnowledgeVectorStore::load_vectors() const {
  auto names = connection_->table_names();
  if (!names) return make_err(std::move(names).error());
  if (std::find(names->begin(), names->end(), table_name_) == names->end()) return Unit{};
  auto table = open_search_table();
  if (!table) return make_err(std::move(table).error());
  return (*table)->load_vectors();
}

// Success has two forms: a table handle, or a null pointer when no waiting table exists yet.
// Callers must test the pointer as well as the result, as the full-text leg does before it
// queries.
Result<std::shared_ptr<StoreTable>, TableStoreError> KnowledgeVectorStore::open_waiting_table() const {
  if (!waiting_table_exists_.load()) return std::shared_ptr<StoreTable>();
  auto table = connection_->open_table(waiting_table_name_);
  if (!table) return make_err(store_failure(" open waiting table failed: ", table.error()));
  return std::move(table).value();
}

// Returns one answer per leg, in the order of legs, even when some or all of them fail. Errors
// stay inside their own leg's entry, so one leg that cannot build its query does not stop the
// others.
std::vector<Result<LegAnswer, TableStoreError>> KnowledgeVectorStore::run_legs(std::span<const SearchLeg* const> legs,
                                                                               const LegInput& input,
                                                                               std::size_t limit) const {
  std::vector<Result<LegAnswer, TableStoreError>> answers;
  answers.reserve(legs.size());
  auto table = open_search_table();
  if (!table) {
    // The error is copied, not moved, because each leg needs its own.
    for (std::size_t i = 0; i < legs.size(); ++i) answers.emplace_back(make_err(table.error()));
    return answers;
  }
  // A single leg needs no joint execution, so its query runs directly and the result, failed or
  // not, goes to answer.
  if (legs.size() == 1) {
    auto query = legs[0]->query(**table, input, limit);
    if (!query) {
      answers.emplace_back(make_err(std::move(query).error()));
    } else {
      answers.push_back(legs[0]->answer(*this, (*table)->execute(*query), input, limit));
    }
    return answers;
  }
  // queries keeps one entry per leg, errors included, while built holds just the queries that
  // succeeded. With three legs of which the second fails, queries has three entries and built has
  // two.
  std::vector<Result<TableQuery, TableStoreError>> queries;
  std::vector<TableQuery> built;
  for (const SearchLeg* leg : legs) {
    queries.push_back(leg->query(**table, input, limit));
    if (queries.back()) built.push_back(*queries.back());
  }
  std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>> readers;
  if (!built.empty()) {
    auto together = (*table)->execute_together(built);
    if (together) {
      readers = std::move(together).value();
    } else {
      // When the joint execution fails as a whole, each built query gets a failed reader with the
      // same error. This keeps readers as long as built, which the loop below depends on.
      for (std::size_t i = 0; i < built.size(); ++i) readers.emplace_back(make_err(together.error()));
    }
  }
  // Indexes readers, which have no entry for a leg whose query failed, so it advances only when a
  // reader is taken. If the second of three legs failed, the first takes reader 0 and the third
  // takes reader 1. This relies on execute_together returning its readers in the order of the
  // queries.
  std::size_t next = 0;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (!queries[i]) {
      answers.emplace_back(make_err(std::move(queries[i]).error()));
    } else {
      answers.push_back(legs[i]->answer(*this, std::move(readers[next++]), input, limit));
    }
  }
  return answers;
}

// Returns the matching rows with their vectors, collected in memory over all batches. Deletions by
// filter and these reads share the same filter builders, so both pick rows by the same conditions.
Result<std::vector<VectorRow>, TableStoreError> KnowledgeVectorStore::fetch_rows(std::string_view filter) const {
  auto table = open_search_table();
  if (!table) return make_err(std::move(table).error());
  TableQuery query;
  query.filter = std::string(filter);
  auto reader = (*table)->execute(query);
  if (!reader) return make_err(store_failure(" query failed: ", reader.error()));
  auto batches = read_all_batches(**reader);
  if (!batches) return make_err(store_failure(" read rows failed: ", batches.error()));
  auto schema = (*table)->schema();
  if (!schema) return make_err(store_failure(" table schema failed: ", schema.error()));
  // The width comes from the table's own schema rather than dimension_, so rows are decoded at the
  // width they were stored with. It stays 0 when there is no fixed-size vector column.
  std::size_t width = 0;
  if (const auto index = schema->index_of("dense_vector")) {
    const auto& type = schema->fields[*index].type;
    if (type.id == TypeId::FixedSizeList && type.list_size > 0) width = static_cast<std::size_t>(type.list_size);
  }
  std::vector<VectorRow> rows;
  for (const auto& batch : *batches) {
    auto decoded = rows_from_batch(batch, width);
    if (!decoded) return make_err(std::move(decoded).error());
    rows.insert(rows.end(), std::make_move_iterator(decoded->begin()), std::make_move_iterator(decoded->end()));
  }
  return rows;
}

// Every row is checked before the table is touched, so a batch is either appended by one call or
// rejected whole. With a dimension of 768, one row of 384 values refuses the batch and the message
// names that chunk. Nothing here looks for chunk ids already stored.
Status<TableStoreError> KnowledgeVectorStore::insert_rows(const std::vector<VectorRow>& rows) {
  if (rows.empty()) return Unit{};
  for (const auto& row : rows) {
    if (row.dense_vector.size() != dimension_) {
      return store_err(TableStoreError::Kind::Invalid, "dense vector dim mismatch: expected " + std::to_string(dimension_) + ", got " +
                      std::to_string(row.dense_vector.size()) + " for chunk " + row.chunk_id);
    }
  }
  if (auto finite = check_finite_vectors(rows); !finite) return finite;
  auto batch = build_row_batch(rows, dimension_);
  if (!batch) return make_err(std::move(batch).error());
  auto table = open_search_table();
  if (!table) return make_err(std::move(table).error());
  if (auto appended = (*table)->append(*batch); !appended) {
    return make_err(store_failure(" insert failed: ", appended.error()));
  }
  return Unit{};
}

Status<TableStoreError> KnowledgeVectorStore::delete_matching(const std::string& filter) {
  auto table = open_search_table();
  if (!table) return make_err(std::move(table).error());
  if (auto deleted = (*table)->delete_rows(filter); !deleted) {
    return make_err(store_failure(" delete failed: ", deleted.error()));
  }
  return Unit{};
}

Status<TableStoreError> KnowledgeVectorStore::delete_document_rows(std::string_view filename, std::string_view org_id) {
  return delete_matching(document_filter(filename, org_id));
}

Status<TableStoreError> KnowledgeVectorStore::delete_chunk_rows(const std::vector<std::string>& chunk_ids) {
  // Without ids there is nothing to delete, and the filter would be IN ().
  if (chunk_ids.empty()) return Unit{};
  return delete_matching(chunk_id_filter(chunk_ids));
}

Status<TableStoreError> KnowledgeVectorStore::delete_doc_id_rows(std::string_view doc_id) {
  // A document id without ':' is the table's key prefix: one indexed lookup.
  return delete_matching("starts_with(chunk_id, '" + double_single_quotes(doc_id) + ":')");
}

// The fallback for stores that do not override it. It reports an error rather than 0, which a
// caller could mistake for a document without rows.
Result<std::size_t, TableStoreError> VectorRowStore::count_doc_id_rows(std::string_view) {
  return make_err(TableStoreError{TableStoreError::Kind::Invalid, "this vector store cannot count a document's rows"});
}

// Counts by adding up batch sizes, with the vector column left out of the query since no row is
// decoded. The ':' after the id keeps documents apart: doc1: matches doc1:4 but not doc10:4.
Result<std::size_t, TableStoreError> KnowledgeVectorStore::count_doc_id_rows(std::string_view doc_id) {
  auto table = open_search_table();
  if (!table) return make_err(std::move(table).error());
  TableQuery query;
  query.filter = "starts_with(chunk_id, '" + double_single_quotes(doc_id) + ":')";
  query.without_vector = true;
  auto reader = (*table)->execute(query);
  if (!reader) return make_err(store_failure(" query failed: ", reader.error()));
  std::size_t rows = 0;
  for (;;) {
    auto batch = (*reader)->next();
    if (!batch) return make_err(store_failure(" read rows failed: ", batch.error()));
    // An empty optional marks the end of the reader, whereas a batch with no rows just adds 0 and
    // the loop goes on.
    if (!*batch) return rows;
    rows += (*batch)->num_rows;
  }
}

Result<std::vector<VectorRow>, TableStoreError> KnowledgeVectorStore::list_document_rows(std::string_view filename,
                                                                                     std::string_view org_id) {
  return fetch_rows(document_filter(filename, org_id));
}

Result<std::vector<VectorRow>, TableStoreError> KnowledgeVectorStore::fetch_chunk_rows(
    const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return std::vector<VectorRow>{};
  return fetch_rows(chunk_id_filter(chunk_ids));
}

// The two failures differ in what they carry: an error from building the scope expression is
// passed on unchanged, while a store error keeps only its message and loses its kind.
Result<std::vector<VectorRow>, CodedError> KnowledgeVectorStore::list_scope_rows(const RetrievalFilter& scope) {
  auto expression = build_scope_filter_expression(scope);
  if (!expression) return make_err(std::move(expression).error());
  auto rows = fetch_rows(double_quotes_to_single(*expression));
  if (!rows) return make_err(CodedError{"", std::move(rows).error().message});
  return std::move(rows).value();
}

// --- leaves waiting for their vectors ------------------------------------------

Status<TableStoreError> KnowledgeVectorStore::ensure_waiting_table() {
  // Once the flag is set the table list is not read again. Nothing here clears the flag, so it
  // holds for the life of this store object.
  if (waiting_table_exists_.load()) return Unit{};
  auto names = connection_->table_names();
  if (!names) return make_err(store_failure(" list tables failed: ", names.error()));
  // The table may exist although the flag is unset, for example when another store object on the
  // same data created it after this one connected. It is then adopted instead of created again.
  if (std::find(names->begin(), names->end(), waiting_table_name_) == names->end()) {
    auto created = connection_->create_table(waiting_table_name_, waiting_row_schema(), {"text"});
    if (!created) {
      auto error = std::move(created).error();
      return make_err(store_failure(error.step == CreateTableError::Step::Index ? " waiting FTS index failed: "
                                                                               : " create waiting table failed: ",
                                    std::move(error.error)));
    }
  }
  // Set only after the table is known to exist. A failed creation returns earlier and leaves the
  // flag unset, so the next insert tries again and searches do not try to open a table that is not
  // there.
  waiting_table_exists_.store(true);
  return Unit{};
}

// Takes rows that have no vector yet, so unlike insert_rows it checks neither width nor finite
// values. The table is created on the first non-empty insert.
Status<TableStoreError> KnowledgeVectorStore::insert_waiting_rows(const std::vector<VectorRow>& rows) {
  if (rows.empty()) return Unit{};
  if (auto ensured = ensure_waiting_table(); !ensured) return ensured;
  auto batch = build_waiting_row_batch(rows);
  if (!batch) return make_err(std::move(batch).error());
  auto table = connection_->open_table(waiting_table_name_);
  if (!table) return make_err(store_failure(" open waiting table failed: ", table.error()));
  if (auto appended = (*table)->append(*batch); !appended) {
    return make_err(store_failure(" waiting insert failed: ", appended.error()));
  }
  return Unit{};
}

Result<std::vector<VectorRow>, TableStoreError> KnowledgeVectorStore::fetch_waiting_rows(std::string_view doc_id,
                                                                                     std::size_t limit) {
  if (!waiting_table_exists_.load()) return std::vector<VectorRow>{};
  auto table = connection_->open_table(waiting_table_name_);
  if (!table) return make_err(store_failure(" open waiting table failed: ", table.error()));
  TableQuery query;
  query.filter = "starts_with(chunk_id, '" + double_single_quotes(doc_id) + ":')";
  // The limit caps how many rows one call returns. No order is requested, so callers should not
  // count on which of a document's rows come first.
  query.limit = limit;
  auto reader = (*table)->execute(query);
  if (!reader) return make_err(store_failure(" waiting query failed: ", reader.error()));
  auto batches = read_all_batches(**reader);
  if (!batches) return make_err(store_failure(" read waiting rows failed: ", batches.error()));
  std::vector<VectorRow> rows;
  for (const auto& batch : *batches) {
    // Waiting rows are decoded with width 0, because their table is created from a schema that
    // takes no vector dimension.
    auto decoded = rows_from_batch(batch, 0);
    if (!decoded) return make_err(std::move(decoded).error());
    rows.insert(rows.end(), std::make_move_iterator(decoded->begin()), std::make_move_iterator(decoded->end()));
  }
  return rows;
}

Status<TableStoreError> KnowledgeVectorStore::delete_waiting_matching(const std::string& filter) {
  // No waiting table means no waiting rows, so the deletion has already been achieved and counts
  // as success.
  if (!waiting_table_exists_.load()) return Unit{};
  auto table = connection_->open_table(waiting_table_name_);
  if (!table) return make_err(store_failure(" open waiting table failed: ", table.error()));
  if (auto deleted = (*table)->delete_rows(filter); !deleted) {
    return make_err(store_failure(" waiting delete failed: ", deleted.error()));
  }
  return Unit{};
}

Status<TableStoreError> KnowledgeVectorStore::delete_waiting_rows(const std::vector<std::string>& chunk_ids) {
  if (chunk_ids.empty()) return Unit{};
  return delete_waiting_matching(chunk_id_filter(chunk_ids));
}

Status<TableStoreError> KnowledgeVectorStore::delete_waiting_doc_rows(std::string_view doc_id) {
  return delete_waiting_matching("starts_with(chunk_id, '" + double_single_quotes(doc_id) + ":')");
}

// --- a rebuild's re-embedded rows ------------------------------------------------

Result<bool, TableStoreError> KnowledgeVectorStore::has_table(const std::string& name) const {
  // The store is asked on each call instead of keeping a flag as for the waiting table, so a
  // rebuild table left by an earlier run is found.
  auto names = connection_->table_names();
  if (!names) return make_err(store_failure(" list tables failed: ", names.error()));
  return std::find(names->begin(), names->end(), name) != names->end();
}

// Returns what a rebuild has saved so far, so its embeddings can be read back. An absent table
// gives an empty list, not an error.
Result<std::vector<VectorRow>, TableStoreError> KnowledgeVectorStore::fetch_rebuilt_rows() {
  auto exists = has_table(rebuild_table_name_);
  if (!exists) return make_err(std::move(exists).error());
  if (!*exists) return std::vector<VectorRow>{};
  auto table = connection_->open_table(rebuild_table_name_);
  if (!table) return make_err(store_failure(" open rebuild table failed: ", table.error()));
  auto schema = (*table)->schema();
  if (!schema) return make_err(store_failure(" rebuild table schema failed: ", schema.error()));
  // Rows saved under another schema, such as 384-value vectors when dimension_ is 768, do not fit
  // this store. They are reported as no rows rather than as an error, and they stay in the table
  // until it is cleared.
  if (!(*schema == vector_row_schema(dimension_))) return std::vector<VectorRow>{};
  auto reader = (*table)->execute(TableQuery{});
  if (!reader) return make_err(store_failure(" rebuild query failed: ", reader.error()));
  auto batches = read_all_batches(**reader);
  if (!batches) return make_err(store_failure(" read rebuilt rows failed: ", batches.error()));
  std::vector<VectorRow> rows;
  for (const auto& batch : *batches) {
    auto decoded = rows_from_batch(batch, dimension_);
    if (!decoded) return make_err(std::move(decoded).error());
    rows.insert(rows.end(), std::make_move_iterator(decoded->begin()), std::make_move_iterator(decoded->end()));
  }
  return rows;
}

Status<TableStoreError> KnowledgeVectorStore::append_rebuilt_rows(const std::vector<VectorRow>& rows) {
  if (rows.empty()) return Unit{};
  if (auto finite = check_finite_vectors(rows); !finite) return finite;
  // The batch is built before the table is looked up or created, so rows that cannot be encoded do
  // not leave a new, empty rebuild table behind.
  auto batch = build_row_batch(rows, dimension_);
  if (!batch) return make_err(std::move(batch).error());
  auto exists = has_table(rebuild_table_name_);
  if (!exists) return make_err(std::move(exists).error());
  if (!*exists) {
    // No full-text index: nothing searches these rows.
    auto created = connection_->create_table(rebuild_table_name_, vector_row_schema(dimension_), {});
    if (!created) return make_err(store_failure(" create rebuild table failed: ", std::move(created).error().error));
  }
  auto table = connection_->open_table(rebuild_table_name_);
  if (!table) return make_err(store_failure(" open rebuild table failed: ", table.error()));
  if (auto appended = (*table)->append(*batch); !appended) {
    return make_err(store_failure(" rebuild insert failed: ", appended.error()));
  }
  return Unit{};
}

Status<TableStoreError> KnowledgeVectorStore::clear_rebuilt_rows() {
  auto exists = has_table(rebuild_table_name_);
  if (!exists) return make_err(std::move(exists).error());
  if (!*exists) return Unit{};
  // An empty batch built for dimension_ overwrites the table, so the rows go but the table itself
  // stays. Later appends then find it through has_table and skip creating it. As at its creation,
  // no column is given a full-text index.
  auto empty = build_row_batch({}, dimension_);
  if (!empty) return make_err(std::move(empty).error());
  if (auto replaced = connection_->overwrite_table(rebuild_table_name_, *empty, {}); !replaced) {
    return make_err(store_failure(" clear rebuild table failed: ", std::move(replaced).error().error));
  }
  return Unit{};
}

}  // namespace ombrix::knowledge
