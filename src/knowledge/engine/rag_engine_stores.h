#pragma once
// The views of the stores the knowledge engine works through (documents,
// source texts, its own key/value entries, vector rows and table, sparse
// statistics), apart from the engine so that the pieces it runs (document
// removal, index writes) name them without the engine. Blocking like the
// stores behind them: callers run them on the blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// The engine's own key/value entries ("embedding_fingerprint",
// "index_state") in the metadata database.
class EngineMetadataStore {
 public:
  virtual ~EngineMetadataStore() = default;
  virtual Result<std::optional<std::string>, RagError> get(std::string_view key) = 0;
  // All pairs or none.
  virtual Status<RagError> put(const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
};

// Whole-table operations of the vector store.
class VectorTableAdmin {
 public:
  virtual ~VectorTableAdmin() = default;
  // Creates the table and its full-text index when missing.
  virtual Status<RagError> ensure_table() = 0;
  // Replaces every row by `rows` and recreates the full-text index.
  virtual Status<RagError> overwrite_table(const std::vector<VectorRow>& rows) = 0;
  // The rows a rebuild re-embedded so far, kept apart so that a rebuild
  // stopped anywhere goes on from them (KnowledgeVectorStore::
  // fetch_rebuilt_rows and the two below).
  virtual Result<std::vector<VectorRow>, RagError> rebuilt_rows() = 0;
  virtual Status<RagError> keep_rebuilt_rows(const std::vector<VectorRow>& rows) = 0;
  virtual Status<RagError> clear_rebuilt_rows() = 0;
};

// The views the engine works through. over() points all of them at the real
// stores; tests put fault-injecting layers in single places.
struct RagEngineStores {
  std::shared_ptr<DocumentMetaStore> documents;
  std::shared_ptr<SourceTextStore> sources;
  std::shared_ptr<EngineMetadataStore> metadata;
  std::shared_ptr<VectorRowStore> vector_rows;
  std::shared_ptr<VectorTableAdmin> vector_table;
  std::shared_ptr<Bm25StatisticsStore> sparse;

  static RagEngineStores over(std::shared_ptr<RagSqliteStore> sqlite, std::shared_ptr<KnowledgeVectorStore> vectors,
                              std::shared_ptr<Bm25Store> bm25);
};

}  // namespace ombrix::knowledge
