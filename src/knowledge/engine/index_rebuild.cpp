// The index identity, the index state and the rebuild under a new
// embedding model.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/rag_engine.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

void log_engine_event(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  fields.push_back({"target", std::string(kEngineEventTarget)});
  log_event(level, message, std::move(fields));
}

// Lets the next rebuild start, whatever way this one ends.
class RebuildPermit {
 public:
  explicit RebuildPermit(std::atomic<bool>& flag) : flag_(flag), taken_(!flag.exchange(true)) {}
  ~RebuildPermit() {
    if (taken_) flag_.store(false);
  }
  RebuildPermit(const RebuildPermit&) = delete;
  RebuildPermit& operator=(const RebuildPermit&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_;
};

// Rows re-embedded per embedder call: the progress moves this often, and a
// provider's own request size stays its client's choice.
constexpr std::size_t kRebuildBatchRows = 64;

}  // namespace

Result<IndexState, RagError> RagEngine::resolve_index_state(EngineMetadataStore& metadata,
                                                            const EmbeddingConfig& embedding) {
  const auto fingerprint = embedding_fingerprint(EmbeddingIdentity::from_config(embedding));
  auto stored = metadata.get(kEmbeddingFingerprintKey);
  if (!stored.ok()) return make_err(std::move(stored).error());

  IndexState state = IndexState::Ready;
  if (!stored->has_value()) {
    auto stamped = metadata.put({{std::string(kEmbeddingFingerprintKey), fingerprint},
                                 {std::string(kIndexStateKey), std::string(index_state_text(IndexState::Ready))}});
    if (!stamped.ok()) return make_err(std::move(stamped).error());
  } else if (**stored != fingerprint) {
    // The stored fingerprint keeps naming the model that built the vectors.
    // A rebuild the user confirmed stays confirmed: the next start goes on
    // with it.
    auto text = metadata.get(kIndexStateKey);
    if (!text.ok()) return make_err(std::move(text).error());
    if (text->has_value() && **text == index_state_text(IndexState::Rebuilding)) {
      state = IndexState::Rebuilding;
    } else {
      auto marked =
          metadata.put({{std::string(kIndexStateKey), std::string(index_state_text(IndexState::InvalidModel))}});
      if (!marked.ok()) return make_err(std::move(marked).error());
      state = IndexState::InvalidModel;
    }
  } else {
    auto text = metadata.get(kIndexStateKey);
    if (!text.ok()) return make_err(std::move(text).error());
    if (text->has_value()) {
      auto parsed = parse_index_state(**text);
      if (!parsed.ok()) return make_err(std::move(parsed).error());
      state = *parsed;
    }
  }
  if (state != IndexState::Ready) {
    log_engine_event(EventLevel::Warn,
                     "knowledge index not ready under the active embedding identity; retrieval and ingestion are "
                     "rejected until a confirmed rebuild",
                     {{"index_state", std::string(index_state_text(state))}});
  }
  return state;
}

IndexState RagEngine::index_state() const {
  std::shared_lock read(state_mutex_);
  return state_;
}

void RagEngine::set_state(IndexState state) {
  std::unique_lock write(state_mutex_);
  state_ = state;
}

Status<RagError> RagEngine::confirm_rebuild() {
  // Held across the write, so nobody sees "rebuilding" before it is stored.
  std::unique_lock write(state_mutex_);
  if (state_ != IndexState::InvalidModel) {
    return make_err(RagError::internal("rebuild confirmation requires an invalid_model index, current state: " +
                                       std::string(index_state_text(state_))));
  }
  auto stored = parts_.stores.metadata->put(
      {{std::string(kIndexStateKey), std::string(index_state_text(IndexState::Rebuilding))}});
  if (!stored.ok()) return make_err(std::move(stored).error());
  state_ = IndexState::Rebuilding;
  return Unit{};
}

void RagEngine::mark_index_invalid() {
  (void)parts_.stores.metadata->put(
      {{std::string(kIndexStateKey), std::string(index_state_text(IndexState::InvalidModel))}});
  set_state(IndexState::InvalidModel);
}

std::optional<RagEngine::RebuildProgress> RagEngine::rebuild_progress() const {
  if (!rebuilding_.load()) return std::nullopt;
  return RebuildProgress{rebuild_embedded_.load(), rebuild_total_.load()};
}

asio::awaitable<Status<RagError>> RagEngine::embed_rows(const std::vector<VectorRow>& rows,
                                                     EmbeddingVectors& vectors) {
  vectors.reserve(rows.size());
  // An empty table still asks the embedder once, with nothing.
  std::size_t start = vectors.size();
  do {
    const std::size_t end = std::min(rows.size(), start + kRebuildBatchRows);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(rows[i].text);
    auto batch = co_await parts_.embedder->embed(texts);
    if (!batch.ok() && batch.error().code == kEmbeddingRefusedCode && batch.error().permanent) {
      auto apart = co_await embed_refused_batch_apart(rows, start, texts, batch.error());
      if (!apart.ok()) co_return make_err(std::move(apart).error());
      batch = std::move(apart).value();
    }
    if (!batch.ok()) co_return make_err(std::move(batch).error());
    if (batch->size() != end - start) {
      // Short: nothing of this batch is kept, and the caller refuses the
      // count.
      for (auto& vector : *batch) vectors.push_back(std::move(vector));
      co_return Unit{};
    }
    // Kept batch by batch: a rebuild stopped here (an exit, a kill) goes on
    // after the rows it has re-embedded.
    std::vector<VectorRow> kept;
    for (std::size_t i = start; i < end; ++i) {
      // A leaf the provider refused has no vector to keep.
      if ((*batch)[i - start].empty()) continue;
      kept.push_back(rows[i]);
      kept.back().dense_vector = (*batch)[i - start];
    }
    if (auto stored = parts_.stores.vector_table->keep_rebuilt_rows(kept); !stored.ok()) {
      co_return make_err(std::move(stored).error());
    }
    for (auto& vector : *batch) vectors.push_back(std::move(vector));
    rebuild_embedded_.fetch_add(end - start);
    start = end;
  } while (start < rows.size());
  co_return Unit{};
}

asio::awaitable<Result<EmbeddingVectors, RagError>> RagEngine::embed_refused_batch_apart(
    const std::vector<VectorRow>& rows, std::size_t start, const std::vector<std::string>& texts,
    const RagError& refusal) {
  // The texts' own refusal only while the provider answers a neutral text;
  // else it is at fault, and the rebuild waits for it like an outage.
  std::string fault;
  auto fit = co_await embedder_answers_other_texts(fault);
  if (!fit.ok()) co_return make_err(std::move(fit).error());
  if (!*fit) {
    RagError waiting = refusal;
    waiting.permanent = false;
    waiting.reason = fault;
    co_return make_err(std::move(waiting));
  }
  auto apart = co_await embed_leaves_apart(texts);
  if (!apart.ok()) co_return make_err(std::move(apart).error());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!apart->refusals[i].empty()) rebuild_refusals_.insert_or_assign(rows[start + i].chunk_id, apart->refusals[i]);
  }
  co_return std::move(apart->vectors);
}

Status<RagError> RagEngine::set_refused_rows_apart(std::vector<VectorRow>& rows) {
  if (rebuild_refusals_.empty()) return Unit{};
  std::vector<VectorRow> refused;
  std::vector<VectorRow> embedded;
  for (auto& row : rows) {
    if (row.dense_vector.empty() && rebuild_refusals_.contains(row.chunk_id)) {
      refused.push_back(std::move(row));
    } else {
      embedded.push_back(std::move(row));
    }
  }
  rows = std::move(embedded);
  // Found by their words, without a vector, as an ingest leaves them.
  if (auto stored = parts_.stores.vector_rows->insert_waiting_rows(refused); !stored.ok()) {
    return make_err(RagError::internal(std::move(stored).error().message));
  }
  std::map<std::string, std::pair<std::vector<std::string>, std::string>, std::less<>> by_document;
  for (const auto& row : refused) {
    // Stored ids are "<document id>:<chunk id>".
    auto& entry = by_document[row.chunk_id.substr(0, row.chunk_id.find(':'))];
    entry.first.push_back(row.chunk_id);
    entry.second = rebuild_refusals_.at(row.chunk_id);
  }
  for (const auto& [doc_id, entry] : by_document) note_refused_leaves(doc_id, entry.first, entry.second);
  log_engine_event(EventLevel::Warn, "the embedder refused leaves during the rebuild; they are found by their words",
                   {{"leaves_refused", std::to_string(refused.size())}});
  return Unit{};
}

asio::awaitable<bool> RagEngine::rebuild_stopped() {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none || halted();
}

asio::awaitable<Status<RagError>> RagEngine::embed_rows_once_answered(const std::vector<VectorRow>& rows,
                                                                      EmbeddingVectors& vectors,
                                                                      const std::function<void()>& on_waiting) {
  auto delay = std::max<std::chrono::nanoseconds>(settings_.ingest_retry_base_delay, std::chrono::milliseconds(1));
  const auto ceiling = std::max(settings_.embedding_wait_max_delay, delay);
  const auto base = delay;
  bool waited = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::size_t before = vectors.size();
    auto embedded = co_await embed_rows(rows, vectors);
    if (embedded.ok() || co_await rebuild_stopped()) co_return embedded;
    // A provider that answers some of the time is followed at its pace:
    // rows embedded since the last failure start the backoff afresh.
    if (vectors.size() > before) delay = base;
    // A consent refusal is the user's to lift, not an outage.
    if (embedded.error().code == kProviderConsentRequired) co_return embedded;
    log_engine_event(EventLevel::Warn,
                     "knowledge index rebuild waits for the embedder; it goes on once the embedder answers",
                     {{"kept", std::to_string(rebuild_embedded_.load())}, {"error", embedded.error().display()}});
    if (!waited && on_waiting) on_waiting();
    waited = true;
    // Sliced, so that an exit is not held up by the pause; never sooner
    // than the provider asked.
    const auto until =
        std::chrono::steady_clock::now() + std::max<std::chrono::nanoseconds>(delay, embedded.error().retry_after);
    while (std::chrono::steady_clock::now() < until) {
      if (co_await rebuild_stopped()) co_return embedded;
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                        std::chrono::milliseconds(50)));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    delay = std::min(ceiling, delay * 2);
  }
}

namespace {

constexpr std::string_view kRebuildTargetKey = "rebuild_target_fingerprint";

// Whether a kept row still holds the text of the row it re-embeds.
bool kept_row_holds(const VectorRow& kept, const VectorRow& row, std::size_t dimension) {
  return kept.chunk_id == row.chunk_id && kept.text == row.text && kept.dense_vector.size() == dimension;
}

}  // namespace

asio::awaitable<Status<RagError>> RagEngine::rebuild_index(std::function<void()> on_waiting) {
  // The rebuild may outlive its caller's handle on the engine.
  const auto self = shared_from_this();
  RebuildPermit permit(rebuilding_);
  if (!permit.taken()) co_return make_err(RagError::internal("knowledge index rebuild already in progress"));
  rebuild_embedded_.store(0);
  rebuild_total_.store(0);
  rebuild_refusals_.clear();
  if (const auto state = index_state(); state != IndexState::Rebuilding) {
    co_return make_err(RagError::internal("rebuild requires a confirmed (rebuilding) index, current state: " +
                                          std::string(index_state_text(state))));
  }
  const auto fingerprint = embedding_fingerprint(EmbeddingIdentity::from_config(settings_.embedding));

  // Every writer of the vector table waits until the table is written back:
  // a row deleted or ingested between the read below and the overwrite would
  // otherwise come back or be lost.
  auto ingest_jobs = co_await sparse_index_.lock();
  auto deletions = co_await table_writers_.lock();

  auto rows = parts_.stores.vector_rows->list_scope_rows(RetrievalFilter{});
  if (!rows.ok()) co_return make_err(RagError{rows.error().code, rows.error().message});
  rebuild_total_.store(rows->size());

  // What an earlier run of this very rebuild re-embedded before it was
  // stopped; rows kept towards another model are dropped first.
  auto& table = *parts_.stores.vector_table;
  auto target = parts_.stores.metadata->get(kRebuildTargetKey);
  if (!target.ok()) co_return make_err(std::move(target).error());
  std::map<std::string, VectorRow, std::less<>> kept_by_id;
  if (target->value_or("") == fingerprint) {
    auto kept = table.rebuilt_rows();
    if (!kept.ok()) co_return make_err(std::move(kept).error());
    for (auto& row : *kept) kept_by_id.insert_or_assign(row.chunk_id, std::move(row));
  } else {
    if (auto cleared = table.clear_rebuilt_rows(); !cleared.ok()) co_return make_err(std::move(cleared).error());
    auto noted = parts_.stores.metadata->put({{std::string(kRebuildTargetKey), fingerprint}});
    if (!noted.ok()) co_return make_err(std::move(noted).error());
  }
  const std::size_t dimension = parts_.embedder->dimension();
  std::vector<VectorRow> missing;
  std::vector<std::size_t> missing_at;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& row = (*rows)[i];
    const auto kept = kept_by_id.find(row.chunk_id);
    if (kept != kept_by_id.end() && kept_row_holds(kept->second, row, dimension)) {
      row.dense_vector = std::move(kept->second.dense_vector);
      continue;
    }
    missing.push_back(row);
    missing_at.push_back(i);
  }
  kept_by_id.clear();
  rebuild_embedded_.store(rows->size() - missing.size());
  if (!missing.empty() || rows->empty()) {
    log_engine_event(EventLevel::Info, "knowledge index rebuild re-embedding",
                     {{"records", std::to_string(rows->size())},
                      {"kept_from_earlier_run", std::to_string(rows->size() - missing.size())}});
  }

  // Every row kept: nothing to ask the embedder (an empty table still asks,
  // once, with nothing).
  // (Not a conditional expression around the await: g++ 12 mishandles one.)
  EmbeddingVectors vectors;
  Status<RagError> embedded = Unit{};
  if (!missing.empty() || rows->empty()) embedded = co_await embed_rows_once_answered(missing, vectors, on_waiting);
  if (!embedded.ok()) {
    // Stopped (an exit, a signal): the confirmation stands and the next
    // start goes on from the rows kept so far.
    if (co_await rebuild_stopped()) {
      log_engine_event(EventLevel::Info, "knowledge index rebuild stopped; it goes on at the next start",
                       {{"kept", std::to_string(rebuild_embedded_.load())}});
      co_return make_err(std::move(embedded).error());
    }
    log_engine_event(EventLevel::Warn,
                     "knowledge index rebuild aborted during re-embedding; the previous index remains intact", {});
    mark_index_invalid();
    co_return make_err(std::move(embedded).error());
  }
  if (vectors.size() != missing.size()) {
    mark_index_invalid();
    co_return make_err(RagError::internal("re-embedding produced " + std::to_string(vectors.size()) + "/" +
                                          std::to_string(missing.size()) +
                                          " records; aborting before any table mutation"));
  }
  for (std::size_t i = 0; i < missing_at.size(); ++i) (*rows)[missing_at[i]].dense_vector = std::move(vectors[i]);
  if (auto apart = set_refused_rows_apart(*rows); !apart.ok()) {
    mark_index_invalid();
    co_return make_err(std::move(apart).error());
  }

  if (auto replaced = table.overwrite_table(*rows); !replaced.ok()) {
    mark_index_invalid();
    co_return make_err(std::move(replaced).error());
  }
  auto stamped =
      parts_.stores.metadata->put({{std::string(kEmbeddingFingerprintKey), fingerprint},
                                   {std::string(kIndexStateKey), std::string(index_state_text(IndexState::Ready))},
                                   {std::string(kRebuildTargetKey), std::string()}});
  if (!stamped.ok()) {
    mark_index_invalid();
    co_return make_err(std::move(stamped).error());
  }
  if (auto cleared = table.clear_rebuilt_rows(); !cleared.ok()) {
    // Harmless: the next rebuild's target differs or its rows are checked.
    log_engine_event(EventLevel::Warn, "rebuild's kept rows could not be cleared", {{"error", cleared.error().display()}});
  }
  set_state(IndexState::Ready);
  log_engine_event(EventLevel::Info, "knowledge index rebuilt under the active embedding identity",
                   {{"records", std::to_string(rows->size())}});
  wake_waiting_worker();
  co_return Unit{};
}

}  // namespace ombrix::knowledge
