#include "knowledge/engine/index_rebuild.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/embedder_refusals.h"
#include "knowledge/engine/rag_engine_records.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

void log_rebuild_event(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  fields.push_back({"target", std::string(kEngineEventTarget)});
  log_event(level, message, std::move(fields));
}

// Rows re-embedded per embedder call: the progress moves this often, and a
// provider's own request size stays its client's choice.
constexpr std::size_t kRebuildBatchRows = 64;

constexpr std::string_view kRebuildTargetKey = "rebuild_target_fingerprint";

// Whether a kept row still holds the text of the row it re-embeds.
bool kept_row_holds(const VectorRow& kept, const VectorRow& row, std::size_t dimension) {
  return kept.chunk_id == row.chunk_id && kept.text == row.text && kept.dense_vector.size() == dimension;
}

RebuildFailure kept_confirmation(RagError error) { return RebuildFailure{std::move(error), false}; }
RebuildFailure given_up(RagError error) { return RebuildFailure{std::move(error), true}; }

}  // namespace

IndexRebuild::IndexRebuild(IndexRebuildParts parts) : parts_(std::move(parts)) {}

IndexRebuild::Permit::~Permit() {
  if (rebuild_ != nullptr) rebuild_->running_.store(false);
}

IndexRebuild::Permit IndexRebuild::permit() {
  if (running_.exchange(true)) return Permit(nullptr);
  embedded_.store(0);
  total_.store(0);
  refusals_.clear();
  return Permit(this);
}

std::optional<IndexRebuild::Progress> IndexRebuild::progress() const {
  if (!running_.load()) return std::nullopt;
  return Progress{embedded_.load(), total_.load()};
}

asio::awaitable<Status<RagError>> IndexRebuild::embed_rows(const RebuildRunContext& context,
                                                        const std::vector<VectorRow>& rows,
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
      auto apart = co_await embed_refused_batch_apart(context, rows, start, texts, batch.error());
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
    if (auto stored = parts_.vector_table->keep_rebuilt_rows(kept); !stored.ok()) {
      co_return make_err(std::move(stored).error());
    }
    for (auto& vector : *batch) vectors.push_back(std::move(vector));
    embedded_.fetch_add(end - start);
    start = end;
  } while (start < rows.size());
  co_return Unit{};
}

asio::awaitable<Result<EmbeddingVectors, RagError>> IndexRebuild::embed_refused_batch_apart(
    const RebuildRunContext& context, const std::vector<VectorRow>& rows, std::size_t start,
    const std::vector<std::string>& texts, const RagError& refusal) {
  // The texts' own refusal only while the provider answers a neutral text;
  // else it is at fault, and the rebuild waits for it like an outage.
  std::string fault;
  auto fit = co_await embedder_answers_other_texts(*parts_.embedder, parts_.model, fault);
  if (!fit.ok()) co_return make_err(std::move(fit).error());
  if (!*fit) {
    RagError waiting = refusal;
    waiting.permanent = false;
    waiting.reason = fault;
    co_return make_err(std::move(waiting));
  }
  auto apart = co_await embed_leaves_apart(*parts_.embedder, texts, context.stop);
  if (!apart.ok()) co_return make_err(std::move(apart).error());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!apart->refusals[i].empty()) refusals_.insert_or_assign(rows[start + i].chunk_id, apart->refusals[i]);
  }
  co_return std::move(apart->vectors);
}

Status<RagError> IndexRebuild::set_refused_rows_apart(const RebuildRunContext& context, std::vector<VectorRow>& rows) {
  if (refusals_.empty()) return Unit{};
  std::vector<VectorRow> refused;
  std::vector<VectorRow> embedded;
  for (auto& row : rows) {
    if (row.dense_vector.empty() && refusals_.contains(row.chunk_id)) {
      refused.push_back(std::move(row));
    } else {
      embedded.push_back(std::move(row));
    }
  }
  rows = std::move(embedded);
  // Found by their words, without a vector, as an ingest leaves them.
  if (auto stored = parts_.vector_rows->insert_waiting_rows(refused); !stored.ok()) {
    return make_err(RagError::internal(std::move(stored).error().message));
  }
  std::map<std::string, std::pair<std::vector<std::string>, std::string>, std::less<>> by_document;
  for (const auto& row : refused) {
    // Stored ids are "<document id>:<chunk id>".
    auto& entry = by_document[row.chunk_id.substr(0, row.chunk_id.find(':'))];
    entry.first.push_back(row.chunk_id);
    entry.second = refusals_.at(row.chunk_id);
  }
  for (const auto& [doc_id, entry] : by_document) context.note_refused_leaves(doc_id, entry.first, entry.second);
  log_rebuild_event(EventLevel::Warn, "the embedder refused leaves during the rebuild; they are found by their words",
                    {{"leaves_refused", std::to_string(refused.size())}});
  return Unit{};
}

asio::awaitable<bool> IndexRebuild::stopped(const RebuildRunContext& context) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() != asio::cancellation_type::none || context.halted();
}

asio::awaitable<Status<RagError>> IndexRebuild::embed_rows_once_answered(const RebuildRunContext& context,
                                                                        const std::vector<VectorRow>& rows,
                                                                        EmbeddingVectors& vectors) {
  auto delay = std::max<std::chrono::nanoseconds>(parts_.first_delay, std::chrono::milliseconds(1));
  const auto ceiling = std::max(parts_.longest_delay, delay);
  const auto base = delay;
  bool waited = false;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::size_t before = vectors.size();
    auto embedded = co_await embed_rows(context, rows, vectors);
    if (embedded.ok() || co_await stopped(context)) co_return embedded;
    // A provider that answers some of the time is followed at its pace:
    // rows embedded since the last failure start the backoff afresh.
    if (vectors.size() > before) delay = base;
    // A consent refusal is the user's to lift, not an outage.
    if (embedded.error().code == kProviderConsentRequired) co_return embedded;
    log_rebuild_event(EventLevel::Warn,
                      "knowledge index rebuild waits for the embedder; it goes on once the embedder answers",
                      {{"kept", std::to_string(embedded_.load())}, {"error", embedded.error().display()}});
    if (!waited && context.on_waiting) context.on_waiting();
    waited = true;
    // Sliced, so that an exit is not held up by the pause; never sooner
    // than the provider asked.
    const auto until =
        std::chrono::steady_clock::now() + std::max<std::chrono::nanoseconds>(delay, embedded.error().retry_after);
    while (std::chrono::steady_clock::now() < until) {
      if (co_await stopped(context)) co_return embedded;
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                        std::chrono::milliseconds(50)));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    delay = std::min(ceiling, delay * 2);
  }
}

asio::awaitable<Result<std::size_t, RebuildFailure>> IndexRebuild::run(const RebuildRunContext& context) {
  auto rows = parts_.vector_rows->list_scope_rows(RetrievalFilter{});
  if (!rows.ok()) co_return make_err(kept_confirmation(RagError{rows.error().code, rows.error().message}));
  total_.store(rows->size());

  // What an earlier run of this very rebuild re-embedded before it was
  // stopped; rows kept towards another model are dropped first.
  auto& table = *parts_.vector_table;
  auto target = parts_.metadata->get(kRebuildTargetKey);
  if (!target.ok()) co_return make_err(kept_confirmation(std::move(target).error()));
  std::map<std::string, VectorRow, std::less<>> kept_by_id;
  if (target->value_or("") == parts_.fingerprint) {
    auto kept = table.rebuilt_rows();
    if (!kept.ok()) co_return make_err(kept_confirmation(std::move(kept).error()));
    for (auto& row : *kept) kept_by_id.insert_or_assign(row.chunk_id, std::move(row));
  } else {
    if (auto cleared = table.clear_rebuilt_rows(); !cleared.ok()) {
      co_return make_err(kept_confirmation(std::move(cleared).error()));
    }
    auto noted = parts_.metadata->put({{std::string(kRebuildTargetKey), parts_.fingerprint}});
    if (!noted.ok()) co_return make_err(kept_confirmation(std::move(noted).error()));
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
  embedded_.store(rows->size() - missing.size());
  if (!missing.empty() || rows->empty()) {
    log_rebuild_event(EventLevel::Info, "knowledge index rebuild re-embedding",
                      {{"records", std::to_string(rows->size())},
                       {"kept_from_earlier_run", std::to_string(rows->size() - missing.size())}});
  }

  // Every row kept: nothing to ask the embedder (an empty table still asks,
  // once, with nothing).
  // (Not a conditional expression around the await: g++ 12 mishandles one.)
  EmbeddingVectors vectors;
  Status<RagError> embedded = Unit{};
  if (!missing.empty() || rows->empty()) embedded = co_await embed_rows_once_answered(context, missing, vectors);
  if (!embedded.ok()) {
    // Stopped (an exit, a signal): the confirmation stands and the next
    // start goes on from the rows kept so far.
    if (co_await stopped(context)) {
      log_rebuild_event(EventLevel::Info, "knowledge index rebuild stopped; it goes on at the next start",
                        {{"kept", std::to_string(embedded_.load())}});
      co_return make_err(kept_confirmation(std::move(embedded).error()));
    }
    log_rebuild_event(EventLevel::Warn,
                      "knowledge index rebuild aborted during re-embedding; the previous index remains intact", {});
    co_return make_err(given_up(std::move(embedded).error()));
  }
  if (vectors.size() != missing.size()) {
    co_return make_err(given_up(RagError::internal("re-embedding produced " + std::to_string(vectors.size()) + "/" +
                                                   std::to_string(missing.size()) +
                                                   " records; aborting before any table mutation")));
  }
  for (std::size_t i = 0; i < missing_at.size(); ++i) (*rows)[missing_at[i]].dense_vector = std::move(vectors[i]);
  if (auto apart = set_refused_rows_apart(context, *rows); !apart.ok()) {
    co_return make_err(given_up(std::move(apart).error()));
  }

  if (auto replaced = table.overwrite_table(*rows); !replaced.ok()) {
    co_return make_err(given_up(std::move(replaced).error()));
  }
  auto stamped =
      parts_.metadata->put({{std::string(kEmbeddingFingerprintKey), parts_.fingerprint},
                            {std::string(kIndexStateKey), std::string(index_state_text(IndexState::Ready))},
                            {std::string(kRebuildTargetKey), std::string()}});
  if (!stamped.ok()) co_return make_err(given_up(std::move(stamped).error()));
  if (auto cleared = table.clear_rebuilt_rows(); !cleared.ok()) {
    // Harmless: the next rebuild's target differs or its rows are checked.
    log_rebuild_event(EventLevel::Warn, "rebuild's kept rows could not be cleared",
                      {{"error", cleared.error().display()}});
  }
  co_return rows->size();
}

}  // namespace ombrix::knowledge
