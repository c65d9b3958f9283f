/*
 * Fits the SQLite and vector stores to the narrow interfaces the engine works through. The
 * adapters keep nothing but a shared pointer, forward each call and turn a store's error into a
 * RagError. Several views share one store, so what is written through one concerns the same object
 * the others use.
 */
#include "knowledge/engine/rag_engine_stores.h"

namespace ombrix::knowledge {
namespace {

class SqliteEngineMetadata final : public EngineMetadataStore {
 public:
  explicit SqliteEngineMetadata(std::shared_ptr<RagSqliteStore> store) : store_(std::move(store)) {}
  Result<std::optional<std::string>, RagError> get(std::string_view key) override {
    auto value = store_->get_engine_metadata(key);
    if (!value.ok()) return make_err(to_rag_error(std::move(value).error()));
    // The optional passes through as it is, so an entry that is absent stays a success holding
    // nothing, distinct from a failed read.
    return std::move(value).value();
  }
  Status<RagError> put(const std::vector<std::pair<std::string, std::string>>& pairs) override {
    auto stored = store_->put_engine_metadata(pairs);
    if (!stored.ok()) return make_err(to_rag_error(std::move(stored).error()));
    return Unit{};
  }

 private:
  std::shared_ptr<RagSqliteStore> store_;
};

// Every failure here becomes an internal error that carries only the store's message, unlike the
// metadata adapter, which converts the whole error.
class VectorStoreTableAdmin final : public VectorTableAdmin {
 public:
  explicit VectorStoreTableAdmin(std::shared_ptr<KnowledgeVectorStore> store) : store_(std::move(store)) {}
  Status<RagError> ensure_table() override {
    auto ensured = store_->ensure_table();
    if (!ensured.ok()) return make_err(RagError::internal(std::move(ensured).error().message));
    return Unit{};
  }
  Status<RagError> overwrite_table(const std::vector<VectorRow>& rows) override {
    auto replaced = store_->overwrite_table(rows);
    if (!replaced.ok()) return make_err(RagError::internal(std::move(replaced).error().message));
    return Unit{};
  }
  Result<std::vector<VectorRow>, RagError> rebuilt_rows() override {
    auto rows = store_->fetch_rebuilt_rows();
    if (!rows.ok()) return make_err(RagError::internal(std::move(rows).error().message));
    return std::move(rows).value();
  }
  Status<RagError> keep_rebuilt_rows(const std::vector<VectorRow>& rows) override {
    // An append, where overwrite_table replaces: the rows passed here join those kept before.
    auto kept = store_->append_rebuilt_rows(rows);
    if (!kept.ok()) return make_err(RagError::internal(std::move(kept).error().message));
    return Unit{};
  }
  Status<RagError> clear_rebuilt_rows() override {
    auto cleared = store_->clear_rebuilt_rows();
    if (!cleared.ok()) return make_err(RagError::internal(std::move(cleared).error().message));
    return Unit{};
  }

 private:
  std::shared_ptr<KnowledgeVectorStore> store_;
};

}  // namespace

// The pointers must not be null: they go unchecked here, and the adapters dereference theirs on
// first use.
RagEngineStores RagEngineStores::over(std::shared_ptr<RagSqliteStore> sqlite,
                                      std::shared_ptr<KnowledgeVectorStore> vectors, std::shared_ptr<Bm25Store> bm25) {
  RagEngineStores stores;
  // Documents and sources are two interfaces of the same SQLite object, which lives until the last
  // view of it is released.
  stores.documents = sqlite;
  stores.sources = sqlite;
  stores.metadata = std::make_shared<SqliteEngineMetadata>(sqlite);
  stores.vector_rows = vectors;
  stores.vector_table = std::make_shared<VectorStoreTableAdmin>(vectors);
  // Moved because only this view needs it, while the other two pointers are copied into several
  // views.
  stores.sparse = std::move(bm25);
  return stores;
}

}  // namespace ombrix::knowledge
