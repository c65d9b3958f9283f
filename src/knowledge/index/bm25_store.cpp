#include "knowledge/index/bm25_store.h"

#include <utility>

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL);";

RagError unreadable_record(const WireDecodeError& error) {
  return RagError::internal("BM25 statistics record is unreadable: " + error.message);
}

// The stored bytes, or nothing before the first write.
Result<std::optional<std::string>, sqlite::Error> read_record(sqlite::Connection& connection) {
  auto statement = connection.prepare("SELECT value FROM kv WHERE key = ?1");
  if (!statement) return make_err(std::move(statement).error());
  if (auto bound = statement->bind_text(1, kBm25StateKey); !bound) return make_err(std::move(bound).error());
  auto row = statement->step();
  if (!row) return make_err(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  return std::optional<std::string>(statement->column_text(0));
}

Status<sqlite::Error> write_record(sqlite::Connection& connection, std::string_view bytes) {
  auto statement = connection.prepare("INSERT OR REPLACE INTO kv(key, value) VALUES(?1, ?2)");
  if (!statement) return make_err(std::move(statement).error());
  if (auto bound = statement->bind_text(1, kBm25StateKey); !bound) return make_err(std::move(bound).error());
  if (auto bound = statement->bind_text(2, bytes); !bound) return make_err(std::move(bound).error());
  return statement->run();
}

Result<Bm25State, RagError> decode_record(const std::optional<std::string>& bytes) {
  if (!bytes) return Bm25State{};
  auto state = decode_bm25_state(*bytes);
  if (!state) return make_err(unreadable_record(state.error()));
  return std::move(state).value();
}

}  // namespace

Bm25Store::Bm25Store(sqlite::Connection connection, std::chrono::seconds lifetime, const Clock& clock)
    : connection_(std::move(connection)), lifetime_(lifetime), clock_(clock) {}

Result<std::unique_ptr<Bm25Store>, RagError> Bm25Store::open(const std::filesystem::path& path,
                                                             std::chrono::seconds cache_lifetime,
                                                             const Clock& clock) {
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  if (!connection) return make_err(RagError::internal("opening the BM25 store failed: " + connection.error().message));
  if (auto schema = connection->exec(kSchema); !schema) {
    return make_err(RagError::internal("opening the BM25 store failed: " + schema.error().message));
  }
  return std::unique_ptr<Bm25Store>(new Bm25Store(std::move(connection).value(), cache_lifetime, clock));
}

Result<Bm25Snapshot, RagError> Bm25Store::load_state() const {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && clock_.now_steady() - cache_->stamped <= lifetime_) return cache_->state;
  }
  std::lock_guard lock(store_mutex_);
  return read_stored_locked();
}

Result<Bm25Snapshot, RagError> Bm25Store::read_stored_locked() const {
  auto bytes = read_record(connection_);
  if (!bytes) return make_err(RagError::internal("BM25 read failed: " + bytes.error().message));
  auto state = decode_record(*bytes);
  if (!state) return make_err(std::move(state).error());
  auto snapshot = std::make_shared<const Bm25State>(std::move(state).value());
  install(snapshot);
  return snapshot;
}

void Bm25Store::install(Bm25Snapshot state) const {
  std::lock_guard lock(cache_mutex_);
  cache_ = CachedState{std::move(state), clock_.now_steady()};
}

template <typename Apply>
Result<Bm25Snapshot, RagError> Bm25Store::write(std::string_view operation, Apply apply) const {
  const auto failed = [operation](std::string why) {
    return RagError::internal("BM25 " + std::string(operation) + " failed: store transaction failed (" + why + ")");
  };
  std::lock_guard lock(store_mutex_);
  auto transaction = sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(failed(transaction.error().message));
  auto bytes = read_record(connection_);
  if (!bytes) return make_err(failed(bytes.error().message));
  auto state = decode_record(*bytes);
  if (!state) return make_err(failed(state.error().message));
  apply(*state);
  if (auto written = write_record(connection_, encode_bm25_state(*state)); !written) {
    return make_err(failed(written.error().message));
  }
  if (auto committed = transaction->commit(); !committed) return make_err(failed(committed.error().message));
  auto snapshot = std::make_shared<const Bm25State>(std::move(state).value());
  install(snapshot);
  return snapshot;
}

Result<Bm25Snapshot, RagError> Bm25Store::add_document(const TermSet& terms) const {
  return write("add", [&](Bm25State& state) { state.add_contribution(terms); });
}

Result<Bm25Snapshot, RagError> Bm25Store::remove_document(const TermSet& terms) const {
  return write("remove", [&](Bm25State& state) { state.remove_contribution(terms); });
}

Result<Bm25Snapshot, RagError> Bm25Store::remove_document_once(const std::string& doc_id,
                                                               const std::vector<TermSet>& fallback) const {
  return write("remove-once", [&](Bm25State& state) { state.remove_document(doc_id, fallback); });
}

Result<Bm25Snapshot, RagError> Bm25Store::replace_document(const std::string& doc_id,
                                                           const std::vector<TermSet>& fresh,
                                                           const std::vector<TermSet>& old) const {
  return write("replace", [&](Bm25State& state) { state.upsert_document(doc_id, fresh, old); });
}

}  // namespace ombrix::knowledge
