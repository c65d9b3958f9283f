// The leaves whose embedding waits for the embedder: an ingest that could not
// embed stores its document without those vectors (found by the full-text
// leg meanwhile), and this worker adds them once the embedder answers. The
// set of such documents is kept in the engine's metadata, so a restart goes
// on with them; their leaves are the waiting rows of the vector store.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/embedder_refusals.h"
#include "knowledge/engine/rag_engine.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWaitingDocumentsKey = "documents_waiting_for_embedder";
constexpr std::string_view kRefusedLeavesKey = "leaves_refused_by_embedder";
// The provider and model that refused them: another may take them.
constexpr std::string_view kRefusedLeavesIdentityKey = "leaves_refused_by_embedder_identity";
constexpr auto kStopSlice = std::chrono::milliseconds(50);

void log_waiting(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  fields.push_back({"target", std::string(kEngineEventTarget)});
  log_event(level, message, std::move(fields));
}

// Ends early, with true, when the worker is woken meanwhile.
asio::awaitable<bool> pause_unless_stopped(std::chrono::nanoseconds delay, const CancellationToken& stop,
                                           const std::atomic<std::uint64_t>& nudges) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  const std::uint64_t seen = nudges.load();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_cancelled()) {
    if (nudges.load() != seen) co_return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopSlice));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Which provider and model refused: the index identity and the address.
std::string refusal_identity(const EmbeddingConfig& embedding) {
  return embedding_fingerprint(EmbeddingIdentity::from_config(embedding)) + " " + embedding.base_url;
}

bool same_rows(const std::vector<VectorRow>& a, const std::vector<VectorRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].chunk_id != b[i].chunk_id || a[i].text != b[i].text) return false;
  }
  return true;
}

// A set kept in the metadata, as this engine wrote it; a value that does not
// read is no set (an older or damaged value is read past, as always). No
// nesting cap of its own: the text itself bounds it, so a stored value reads
// the same at any depth.
std::optional<nlohmann::json> read_stored_set(std::string_view text) {
  auto parsed = parse_json(text, text.size());
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

void RagEngine::load_waiting_documents() {
  auto stored = parts_.stores.metadata->get(kWaitingDocumentsKey);
  if (!stored.ok()) {
    log_waiting(EventLevel::Warn, "documents waiting for the embedder could not be read",
                {{"error", stored.error().display()}});
    return;
  }
  if (!stored->has_value()) return;
  const auto parsed = read_stored_set(**stored);
  if (!parsed || !parsed->is_array()) return;
  std::lock_guard lock(waiting_mutex_);
  for (const auto& id : *parsed) {
    if (id.is_string()) waiting_documents_.insert(id.get<std::string>());
  }
}

Status<RagError> RagEngine::store_waiting_documents_locked() {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& id : waiting_documents_) ids.push_back(id);
  return parts_.stores.metadata->put({{std::string(kWaitingDocumentsKey), ids.dump()}});
}

Status<RagError> RagEngine::note_waiting_document(const std::string& doc_id) {
  std::lock_guard lock(waiting_mutex_);
  if (!waiting_documents_.insert(doc_id).second) return Unit{};
  auto stored = store_waiting_documents_locked();
  if (!stored.ok()) waiting_documents_.erase(doc_id);
  return stored;
}

void RagEngine::forget_waiting_document(const std::string& doc_id) {
  std::lock_guard lock(waiting_mutex_);
  if (waiting_documents_.erase(doc_id) == 0) return;
  // Kept in the stored set on failure: the next pass finds nothing to embed
  // for it and tries again.
  if (auto stored = store_waiting_documents_locked(); !stored.ok()) {
    log_waiting(EventLevel::Warn, "documents waiting for the embedder could not be stored",
                {{"error", stored.error().display()}});
  }
}

void RagEngine::load_refused_leaves() {
  auto stored = parts_.stores.metadata->get(kRefusedLeavesKey);
  if (!stored.ok() || !stored->has_value()) return;
  const auto parsed = read_stored_set(**stored);
  if (!parsed || !parsed->is_object()) return;
  auto identity = parts_.stores.metadata->get(kRefusedLeavesIdentityKey);
  if (!identity.ok()) return;
  std::lock_guard lock(waiting_mutex_);
  if (identity->value_or("") != refusal_identity(settings_.embedding)) {
    // Another provider or model: every refused leaf is asked again, its
    // document waiting like any other.
    if (parsed->empty()) return;
    for (const auto& [doc_id, entry] : parsed->items()) waiting_documents_.insert(doc_id);
    if (auto noted = store_waiting_documents_locked(); !noted.ok()) return;
    store_refused_leaves_locked();
    log_waiting(EventLevel::Info, "leaves an earlier provider or model refused are asked for again",
                {{"documents", std::to_string(parsed->size())}});
    return;
  }
  for (const auto& [doc_id, entry] : parsed->items()) {
    if (!entry.is_object() || !entry.contains("reason") || !entry["reason"].is_string()) continue;
    RefusedLeaves leaves{entry["reason"].get<std::string>(), {}};
    if (entry.contains("chunks") && entry["chunks"].is_array()) {
      for (const auto& id : entry["chunks"]) {
        if (id.is_string()) leaves.chunk_ids.insert(id.get<std::string>());
      }
    }
    refused_leaves_.insert_or_assign(doc_id, std::move(leaves));
  }
}

void RagEngine::store_refused_leaves_locked() {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [doc_id, leaves] : refused_leaves_) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& id : leaves.chunk_ids) ids.push_back(id);
    all[doc_id] = {{"reason", leaves.reason}, {"chunks", std::move(ids)}};
  }
  // Kept in memory on failure: this run asks for them no more, and the next
  // one asks again, a few times, before it refuses them anew.
  if (auto stored = parts_.stores.metadata->put({{std::string(kRefusedLeavesKey), all.dump()},
                                                 {std::string(kRefusedLeavesIdentityKey),
                                                  refusal_identity(settings_.embedding)}});
      !stored.ok()) {
    log_waiting(EventLevel::Warn, "leaves the embedder refused could not be stored",
                {{"error", stored.error().display()}});
  }
}

void RagEngine::note_refused_leaves(const std::string& doc_id, const std::vector<std::string>& chunk_ids,
                                    const std::string& reason) {
  std::lock_guard lock(waiting_mutex_);
  auto& leaves = refused_leaves_[doc_id];
  leaves.reason = reason;
  leaves.chunk_ids.insert(chunk_ids.begin(), chunk_ids.end());
  store_refused_leaves_locked();
}

void RagEngine::forget_refused_leaves(std::string_view doc_id) {
  std::lock_guard lock(waiting_mutex_);
  const auto found = refused_leaves_.find(doc_id);
  if (found == refused_leaves_.end()) return;
  refused_leaves_.erase(found);
  store_refused_leaves_locked();
}

bool RagEngine::retry_refused_leaves(std::string_view doc_id) {
  const std::string id(doc_id);
  auto row = parts_.stores.documents->get_document(id);
  if (!row.ok() || !row->has_value() || (*row)->status != "active") return false;
  forget_refused_leaves(id);
  auto waiting = parts_.stores.vector_rows->fetch_waiting_rows(id, 1);
  if (waiting.ok() && !waiting->empty()) {
    if (auto noted = note_waiting_document(id); !noted.ok()) return false;
    wake_waiting_worker();
  }
  return true;
}

std::optional<std::string> RagEngine::embedder_wait_refusal() const {
  std::lock_guard lock(waiting_mutex_);
  if (waiting_documents_.empty()) return std::nullopt;
  return wait_refusal_;
}

void RagEngine::note_wait_refusal(std::optional<std::string> reason, std::chrono::milliseconds retry_after) {
  waiting_retry_after_ms_.store(retry_after.count());
  std::lock_guard lock(waiting_mutex_);
  wait_refusal_ = std::move(reason);
}

std::optional<std::string> RagEngine::embedder_refusal(std::string_view doc_id) const {
  std::lock_guard lock(waiting_mutex_);
  const auto found = refused_leaves_.find(doc_id);
  if (found == refused_leaves_.end()) return std::nullopt;
  return found->second.reason;
}

Result<std::vector<VectorRow>, TableStoreError> RagEngine::fetch_unrefused_waiting_rows(const std::string& doc_id,
                                                                                      std::size_t limit) const {
  std::set<std::string, std::less<>> refused;
  {
    std::lock_guard lock(waiting_mutex_);
    if (const auto found = refused_leaves_.find(doc_id); found != refused_leaves_.end()) {
      refused = found->second.chunk_ids;
    }
  }
  // The refused rows stay waiting (their words are still found), so they
  // are read past.
  auto rows = parts_.stores.vector_rows->fetch_waiting_rows(doc_id, limit + refused.size());
  if (!rows.ok() || refused.empty()) return rows;
  std::vector<VectorRow> kept;
  for (auto& row : *rows) {
    if (!refused.contains(row.chunk_id) && kept.size() < limit) kept.push_back(std::move(row));
  }
  return kept;
}

bool RagEngine::waits_for_embedder(std::string_view doc_id) const {
  std::lock_guard lock(waiting_mutex_);
  return waiting_documents_.contains(doc_id);
}

std::size_t RagEngine::documents_waiting_for_embedder() const {
  std::lock_guard lock(waiting_mutex_);
  return waiting_documents_.size();
}

void RagEngine::wake_waiting_worker() {
  std::lock_guard gate(gate_);
  if (shut_down_) return;
  std::lock_guard lock(waiting_mutex_);
  waiting_nudges_->fetch_add(1);
  if (waiting_worker_running_ || waiting_documents_.empty()) return;
  waiting_worker_running_ = true;
  waiting_worker_ = spawn_task(parts_.executor,
                               run_waiting_worker(weak_from_this(), waiting_stop_, waiting_nudges_,
                                                  settings_.ingest_retry_base_delay,
                                                  settings_.embedding_wait_max_delay));
}

asio::awaitable<void> RagEngine::run_waiting_worker(std::weak_ptr<RagEngine> weak, CancellationToken stop,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> nudges,
                                                    std::chrono::nanoseconds base, std::chrono::nanoseconds ceiling) {
  base = std::max<std::chrono::nanoseconds>(base, std::chrono::milliseconds(1));
  ceiling = std::max(ceiling, base);
  auto delay = base;
  while (!stop.is_cancelled()) {
    WaitingPass pass = WaitingPass::Blocked;
    std::chrono::milliseconds asked{0};
    {
      // Held for one pass only: the engine goes when its owners let it go.
      auto engine = weak.lock();
      if (!engine) co_return;
      engine->waiting_retry_after_ms_.store(0);
      pass = co_await engine->embed_waiting_pass();
      asked = std::chrono::milliseconds(engine->waiting_retry_after_ms_.load());
      if (pass == WaitingPass::Done) {
        std::lock_guard lock(engine->waiting_mutex_);
        // A document noted since the pass looked goes with the next worker.
        if (engine->waiting_documents_.empty()) {
          engine->waiting_worker_running_ = false;
          co_return;
        }
        pass = WaitingPass::Progress;
      }
    }
    if (pass == WaitingPass::Progress) {
      delay = base;
      continue;
    }
    // Never sooner than the provider asked; a wake-up (a rebuild done, a
    // leaf to ask again) starts from the base delay.
    if (co_await pause_unless_stopped(std::max<std::chrono::nanoseconds>(delay, asked), stop, *nudges)) {
      delay = base;
      continue;
    }
    delay = std::min(ceiling, delay * 2);
  }
}

asio::awaitable<RagEngine::WaitingPass> RagEngine::embed_waiting_pass() {
  // Under another model (a rebuild to come or running) the leaves wait: the
  // rebuild's table must not take vectors of the model it replaces.
  if (index_state() != IndexState::Ready) co_return WaitingPass::Blocked;
  std::vector<std::string> documents;
  {
    std::lock_guard lock(waiting_mutex_);
    documents.assign(waiting_documents_.begin(), waiting_documents_.end());
  }
  if (documents.empty()) co_return WaitingPass::Done;
  bool progressed = false;
  for (const auto& doc_id : documents) {
    if (waiting_stop_.is_cancelled()) co_return WaitingPass::Blocked;
    const auto pass = co_await embed_waiting_batch(doc_id);
    if (pass == WaitingPass::Progress || pass == WaitingPass::Done) progressed = true;
  }
  co_return progressed ? WaitingPass::Progress : WaitingPass::Blocked;
}

asio::awaitable<RagEngine::WaitingPass> RagEngine::embed_waiting_batch(const std::string& doc_id) {
  auto& stores = parts_.stores;
  auto row = stores.documents->get_document(doc_id);
  if (!row.ok()) co_return WaitingPass::Blocked;
  if (!row->has_value() || ((*row)->status != "active" && (*row)->status != kIngestStatusProcessing)) {
    // Deleted, or failed since: nothing of it is to be embedded any more.
    (void)stores.vector_rows->delete_waiting_doc_rows(doc_id);
    forget_waiting_document(doc_id);
    forget_refused_leaves(doc_id);
    co_return WaitingPass::Done;
  }
  // A document being written again is that write's: it embeds the leaves or
  // leaves them waiting anew.
  if ((*row)->status == kIngestStatusProcessing) co_return WaitingPass::Blocked;

  auto waiting = fetch_unrefused_waiting_rows(doc_id, kEmbedCallLeaves);
  if (!waiting.ok()) co_return WaitingPass::Blocked;
  if (waiting->empty()) {
    forget_waiting_document(doc_id);
    if (embedder_refusal(doc_id)) {
      log_waiting(EventLevel::Warn, "every leaf of the document the embedder took is embedded; it refused the rest",
                  {{"doc_id", doc_id}});
    } else {
      log_waiting(EventLevel::Info, "every leaf of the document is embedded", {{"doc_id", doc_id}});
    }
    co_return WaitingPass::Done;
  }
  // The embedder is asked without any lock held: an unreachable provider may
  // take its whole timeout, which ingests and deletions need not wait out.
  std::vector<std::string> texts;
  texts.reserve(waiting->size());
  for (const auto& leaf : *waiting) texts.push_back(leaf.text);
  // Why this pass waits, as the status shows it (nothing for an outage,
  // which the provider's reach tells), and the provider's Retry-After.
  auto blocked_on = [this](std::optional<std::string> reason, const RagError& error) {
    if (reason) {
      if (const auto health = parts_.embedder->provider_health()) health->record_refusal(*reason);
    }
    note_wait_refusal(std::move(reason), error.retry_after);
    return WaitingPass::Blocked;
  };
  auto answered = co_await parts_.embedder->embed(texts);
  LeafAnswers answers;
  if (answered.ok()) {
    if (answered->size() != waiting->size()) co_return WaitingPass::Blocked;
    answers.vectors = std::move(answered).value();
    answers.refusals.resize(waiting->size());
    note_wait_refusal(std::nullopt);
  } else if (answered.error().code == kEmbeddingRefusedCode && answered.error().permanent) {
    // A refusal is the texts' only while the provider answers other texts:
    // one that refuses a neutral text too is at fault (a gateway, a bad
    // deploy), and is waited out like an outage, its reason shown.
    std::string fault;
    auto fit = co_await embedder_answers_other_texts(*parts_.embedder, settings_.embedding.model, fault);
    if (!fit.ok() || !*fit) co_return blocked_on(fit.ok() ? std::optional<std::string>(fault) : std::nullopt,
                                                 fit.ok() ? answered.error() : fit.error());
    // The leaves it refuses are found apart, so that the rest get their
    // vectors.
    auto apart = co_await embed_leaves_apart(*parts_.embedder, texts, waiting_stop_);
    if (!apart.ok()) {
      log_waiting(EventLevel::Info, "the embedder stopped answering while its refused leaves were looked for",
                  {{"doc_id", doc_id}, {"error", apart.error().display()}});
      co_return blocked_on(std::nullopt, apart.error());
    }
    answers = std::move(apart).value();
    // Asked again after the search: a provider that began to refuse
    // everything on the way has no leaf of its own to blame.
    if (std::any_of(answers.refusals.begin(), answers.refusals.end(), [](const auto& r) { return !r.empty(); })) {
      auto still = co_await embedder_answers_other_texts(*parts_.embedder, settings_.embedding.model, fault);
      if (!still.ok() || !*still) {
        for (auto& refusal : answers.refusals) refusal.clear();
        (void)blocked_on(still.ok() ? std::optional<std::string>(fault) : std::nullopt,
                         still.ok() ? answered.error() : still.error());
      } else {
        note_wait_refusal(std::nullopt);
      }
    } else {
      note_wait_refusal(std::nullopt);
    }
  } else {
    log_waiting(EventLevel::Info, "the embedder still does not answer; the document's leaves keep waiting",
                {{"doc_id", doc_id}, {"error", answered.error().display()}});
    // A refusal of the caller (a revoked key, a model gone, another vector
    // length) is waited out like an outage, its reason shown: no text is to
    // blame.
    co_return blocked_on(answered.error().code == kEmbeddingRefusedCode ? std::optional(answered.error().reason)
                                                                         : std::nullopt,
                         answered.error());
  }

  // The vector table's writers wait, and the rows are looked at again: an
  // ingest or delete of the document may have come in between.
  auto sparse = co_await sparse_index_.lock();
  auto writers = co_await table_writers_.lock_shared();
  if (index_state() != IndexState::Ready) co_return WaitingPass::Blocked;
  auto still = stores.documents->get_document(doc_id);
  if (!still.ok() || !still->has_value() || (*still)->status != "active") co_return WaitingPass::Progress;
  auto again = fetch_unrefused_waiting_rows(doc_id, waiting->size());
  if (!again.ok() || !same_rows(*again, *waiting)) co_return WaitingPass::Progress;

  std::vector<std::string> ids;
  std::vector<std::string> refused;
  std::string reason;
  std::vector<VectorRow> embedded;
  embedded.reserve(waiting->size());
  for (std::size_t i = 0; i < waiting->size(); ++i) {
    if (!answers.refusals[i].empty()) {
      refused.push_back((*waiting)[i].chunk_id);
      reason = answers.refusals[i];
      continue;
    }
    // Neither embedded nor refused (the provider began to refuse
    // everything): it keeps waiting.
    if (answers.vectors[i].empty()) continue;
    (*waiting)[i].dense_vector = std::move(answers.vectors[i]);
    ids.push_back((*waiting)[i].chunk_id);
    embedded.push_back(std::move((*waiting)[i]));
  }
  if (!refused.empty()) {
    log_waiting(EventLevel::Warn, "the embedder refused leaves of the document; they are not asked for again",
                {{"doc_id", doc_id}, {"leaves_refused", std::to_string(refused.size())}, {"reason", reason}});
    note_refused_leaves(doc_id, refused, reason);
  }
  if (embedded.empty()) co_return refused.empty() ? WaitingPass::Blocked : WaitingPass::Progress;
  // A stop between the append and the waiting rows' removal leaves both:
  // the next pass embeds them again, and the append replaces, never doubles.
  if (auto cleared = stores.vector_rows->delete_chunk_rows(ids); !cleared.ok()) co_return WaitingPass::Blocked;
  if (auto inserted = stores.vector_rows->insert_rows(embedded); !inserted.ok()) {
    log_waiting(EventLevel::Warn, "waiting leaves could not be stored with their vectors",
                {{"doc_id", doc_id}, {"error", inserted.error().message}});
    co_return WaitingPass::Blocked;
  }
  if (auto removed = stores.vector_rows->delete_waiting_rows(ids); !removed.ok()) co_return WaitingPass::Blocked;
  co_return WaitingPass::Progress;
}

}  // namespace ombrix::knowledge
