#pragma once
// The knowledge engine's handle on its vector table "embeddings_collection":
// opening and creating the table, running search legs (search_leg.h) over
// one snapshot of it, and the row operations. Fusing the legs' lists and
// falling back when a leg fails is retrieval's (knowledge/retrieval/).
//
// Every operation blocks on the store (SQLite): callers run them on the
// blocking pool, never on a network thread. The handle holds no lock and is
// shared read-only after its settings are fixed. Failures are
// TableStoreErrors; a table store failure keeps its kind under the
// "Vectorstore ..." prefix of the step that met it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/store/scope_filter.h"
#include "knowledge/store/search_hits.h"
#include "knowledge/store/search_leg.h"
#include "knowledge/table/table_store.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {

class ScanPool;

inline constexpr std::string_view kVectorTableName = "embeddings_collection";

// The three storage paths of one knowledge engine.
struct RagStorageLayout {
  std::filesystem::path rag_db;
  std::filesystem::path sparse_index;
  std::filesystem::path vector_dir;

  // "rag.db", "bm25.kv" and "vectors" side by side in the engine's data
  // folder; nothing is checked or created here.
  static RagStorageLayout under(const std::filesystem::path& data_dir) {
    return RagStorageLayout{data_dir / "rag.db", data_dir / "bm25.kv", data_dir / "vectors"};
  }
};

struct RagStorageConfig {
  std::filesystem::path rag_db;
  std::filesystem::path sparse_index;
  std::filesystem::path vector_dir;
  std::string vector_table;

  // The layout's paths and the table name "embeddings_collection".
  static RagStorageConfig from_layout(const RagStorageLayout& layout);
};

// The row interface of the vector store.
class VectorRowStore {
 public:
  virtual ~VectorRowStore() = default;
  // Checks every vector's width first ("dense vector dim mismatch: expected
  // D, got N for chunk ID") and that it holds only finite numbers, then
  // appends all rows as one batch.
  virtual Status<TableStoreError> insert_rows(const std::vector<VectorRow>& rows) = 0;
  // Deletes the rows of a file name within an organisation.
  virtual Status<TableStoreError> delete_document_rows(std::string_view filename, std::string_view org_id) = 0;
  virtual Status<TableStoreError> delete_chunk_rows(const std::vector<std::string>& chunk_ids) = 0;
  // Deletes every row whose chunk id is "<doc_id>:..." (a document's rows
  // under the writer's ids), those no metadata names among them.
  virtual Status<TableStoreError> delete_doc_id_rows(std::string_view doc_id) = 0;
  // The number of rows whose chunk id is "<doc_id>:...", read without their
  // vectors. A store that cannot count them says so.
  virtual Result<std::size_t, TableStoreError> count_doc_id_rows(std::string_view doc_id);
  virtual Result<std::vector<VectorRow>, TableStoreError> list_document_rows(std::string_view filename,
                                                                         std::string_view org_id) = 0;
  // The stored rows of these chunk ids, in the store's order.
  virtual Result<std::vector<VectorRow>, TableStoreError> fetch_chunk_rows(
      const std::vector<std::string>& chunk_ids) = 0;
  // The rows of a retrieval scope; a refused scope fails with its code.
  virtual Result<std::vector<VectorRow>, CodedError> list_scope_rows(const RetrievalFilter& scope) = 0;

  // Leaves whose embedding waits for the provider: kept apart without a
  // vector, found by the full-text leg alone until their vectors come.
  virtual Status<TableStoreError> insert_waiting_rows(const std::vector<VectorRow>& rows) = 0;
  // Up to `limit` waiting rows of a document, in the order they were stored.
  virtual Result<std::vector<VectorRow>, TableStoreError> fetch_waiting_rows(std::string_view doc_id,
                                                                          std::size_t limit) = 0;
  virtual Status<TableStoreError> delete_waiting_rows(const std::vector<std::string>& chunk_ids) = 0;
  virtual Status<TableStoreError> delete_waiting_doc_rows(std::string_view doc_id) = 0;
};

class KnowledgeVectorStore final : public VectorRowStore {
 public:
  // Connects to the store in `vector_dir` and ensures the table. Fails with
  // "Vectorstore path must be valid UTF-8" for a path that is not UTF-8.
  // Its scans run on `scan_pool` (none: on a pool of the store's own).
  static Result<std::shared_ptr<KnowledgeVectorStore>, TableStoreError> connect(
      const std::filesystem::path& vector_dir, std::string_view table_name, std::size_t dimension,
      std::uint64_t rrf_k, std::shared_ptr<ScanPool> scan_pool = nullptr);
  // The vector width of the table already stored under `vector_dir`;
  // nothing when there is no store, no such table or no vector column.
  // Creates nothing.
  static std::optional<std::size_t> stored_dimension(const std::filesystem::path& vector_dir,
                                                     std::string_view table_name);
  // The same over an already connected store (tests put a faulty one here).
  static Result<std::shared_ptr<KnowledgeVectorStore>, TableStoreError> connect_with(
      std::shared_ptr<StoreConnection> connection, std::string_view table_name, std::size_t dimension,
      std::uint64_t rrf_k);

  const std::string& table_name() const { return table_name_; }
  std::size_t dimension() const { return dimension_; }
  std::uint64_t rrf_k() const { return rrf_k_; }
  float dense_min_score() const { return dense_min_score_; }
  bool identifier_fts_preference() const { return identifier_fts_preference_; }

  // Sets the retrieval tunables once, before the handle is shared. A minimum
  // score below 0 or not a number becomes 0.
  void set_tunables(float dense_min_score, bool identifier_fts_preference);

  // Creates the table with its full-text index on "text" when no table of
  // that exact name exists; an existing table is left as it is.
  Status<TableStoreError> ensure_table();
  Result<std::shared_ptr<StoreTable>, TableStoreError> open_table();
  // Replaces the whole table by these rows and indexes it again; refuses
  // vectors that hold values that are not finite numbers.
  Status<TableStoreError> overwrite_table(const std::vector<VectorRow>& rows);

  // Opens the table afresh for one search or read.
  Result<std::shared_ptr<StoreTable>, TableStoreError> open_search_table() const;
  // Reads the stored vectors into memory ahead of the first search; a store
  // without its table yet has nothing to read.
  Status<TableStoreError> load_vectors() const;

  // Each leg's ranked list (or failure), in the order of `legs`, every one
  // read from one snapshot of the table so that an overwrite never mixes old
  // and new rows in one answer; each leg wants at most `limit` hits.
  std::vector<Result<LegAnswer, TableStoreError>> run_legs(std::span<const SearchLeg* const> legs,
                                                           const LegInput& input, std::size_t limit) const;
  // The table of leaves waiting for their vectors, or none before the first
  // such leaf was stored.
  Result<std::shared_ptr<StoreTable>, TableStoreError> open_waiting_table() const;
  // Every row matching a filter written in the store's syntax, vectors
  // included, checked against the width the table's schema declares.
  Result<std::vector<VectorRow>, TableStoreError> fetch_rows(std::string_view filter) const;

  Status<TableStoreError> insert_rows(const std::vector<VectorRow>& rows) override;
  Status<TableStoreError> delete_document_rows(std::string_view filename, std::string_view org_id) override;
  Status<TableStoreError> delete_chunk_rows(const std::vector<std::string>& chunk_ids) override;
  Status<TableStoreError> delete_doc_id_rows(std::string_view doc_id) override;
  Result<std::size_t, TableStoreError> count_doc_id_rows(std::string_view doc_id) override;
  Result<std::vector<VectorRow>, TableStoreError> list_document_rows(std::string_view filename,
                                                                 std::string_view org_id) override;
  Result<std::vector<VectorRow>, TableStoreError> fetch_chunk_rows(const std::vector<std::string>& chunk_ids) override;
  Result<std::vector<VectorRow>, CodedError> list_scope_rows(const RetrievalFilter& scope) override;
  Status<TableStoreError> insert_waiting_rows(const std::vector<VectorRow>& rows) override;
  Result<std::vector<VectorRow>, TableStoreError> fetch_waiting_rows(std::string_view doc_id,
                                                                  std::size_t limit) override;
  Status<TableStoreError> delete_waiting_rows(const std::vector<std::string>& chunk_ids) override;
  Status<TableStoreError> delete_waiting_doc_rows(std::string_view doc_id) override;

  // The rows a rebuild has re-embedded so far, kept in "<table>_rebuild"
  // under this handle's vector width until the rebuild replaces the table
  // with them: a rebuild stopped anywhere goes on from them. Rows of
  // another width (a rebuild towards another model) read as none.
  Result<std::vector<VectorRow>, TableStoreError> fetch_rebuilt_rows();
  // Appends as one operation, creating the table when it is missing.
  Status<TableStoreError> append_rebuilt_rows(const std::vector<VectorRow>& rows);
  // Empties the table, under this handle's width.
  Status<TableStoreError> clear_rebuilt_rows();

  // "<table>_waiting": the rows of leaves not embedded yet.
  const std::string& waiting_table_name() const { return waiting_table_name_; }

 private:
  KnowledgeVectorStore(std::shared_ptr<StoreConnection> connection, std::string table_name,
                       std::size_t dimension, std::uint64_t rrf_k);
  Status<TableStoreError> delete_matching(const std::string& filter);
  Status<TableStoreError> delete_waiting_matching(const std::string& filter);
  Status<TableStoreError> ensure_waiting_table();
  Result<bool, TableStoreError> has_table(const std::string& name) const;

  std::string table_name_;
  std::string waiting_table_name_;
  std::string rebuild_table_name_;
  // Set once the waiting table is known to exist; searches skip it before.
  mutable std::atomic<bool> waiting_table_exists_{false};
  std::shared_ptr<StoreConnection> connection_;
  std::size_t dimension_;
  std::uint64_t rrf_k_;
  float dense_min_score_ = 0.0f;
  bool identifier_fts_preference_ = false;
};

// Every single quote doubled.
std::string double_single_quotes(std::string_view text);
// Each id between single quotes with its quotes doubled.
std::vector<std::string> quote_id_literals(const std::vector<std::string>& ids);
// Every double quote turned into a single quote, every other byte kept.
std::string double_quotes_to_single(std::string_view text);

}  // namespace ombrix::knowledge
