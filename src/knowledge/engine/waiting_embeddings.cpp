// The leaves whose embedding waits for the embedder: an ingest that could not
// embed stores its document without those vectors (found by the full-text
// leg meanwhile), and this worker adds them once the embedder answers. The
// set of such documents is kept in the engine's metadata, so a restart goes
// on with them; their leaves are the waiting rows of the vector store.

#include <algorithm>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "knowledge/engine/document_removal.h"
#include "knowledge/engine/rag_engine.h"

namespace ombrix::knowledge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kWaitingDocumentsKey = "documents_waiting_for_embedder";
constexpr auto kStopSlice = std::chrono::milliseconds(50);

void log_waiting(EventLevel level, std::string_view message, std::vector<EventField> fields) {
  fields.push_back({"target", std::string(kEngineEventTarget)});
  log_event(level, message, std::move(fields));
}

asio::awaitable<void> pause_unless_stopped(std::chrono::nanoseconds delay, const CancellationToken& stop) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop.is_cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(deadline - now, kStopSlice));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool same_rows(const std::vector<VectorRow>& a, const std::vector<VectorRow>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].chunk_id != b[i].chunk_id || a[i].text != b[i].text) return false;
  }
  return true;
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
  const auto parsed = nlohmann::json::parse(**stored, nullptr, false);
  if (!parsed.is_array()) return;
  std::lock_guard lock(waiting_mutex_);
  for (const auto& id : parsed) {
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
  if (waiting_worker_running_ || waiting_documents_.empty()) return;
  waiting_worker_running_ = true;
  waiting_worker_ = spawn_task(parts_.executor,
                               run_waiting_worker(weak_from_this(), waiting_stop_, settings_.ingest_retry_base_delay,
                                                  settings_.embedding_wait_max_delay));
}

asio::awaitable<void> RagEngine::run_waiting_worker(std::weak_ptr<RagEngine> weak, CancellationToken stop,
                                                    std::chrono::nanoseconds base, std::chrono::nanoseconds ceiling) {
  base = std::max<std::chrono::nanoseconds>(base, std::chrono::milliseconds(1));
  ceiling = std::max(ceiling, base);
  auto delay = base;
  while (!stop.is_cancelled()) {
    WaitingPass pass = WaitingPass::Blocked;
    {
      // Held for one pass only: the engine goes when its owners let it go.
      auto engine = weak.lock();
      if (!engine) co_return;
      pass = co_await engine->embed_waiting_pass();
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
    co_await pause_unless_stopped(delay, stop);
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
    co_return WaitingPass::Done;
  }
  // A document being written again is that write's: it embeds the leaves or
  // leaves them waiting anew.
  if ((*row)->status == kIngestStatusProcessing) co_return WaitingPass::Blocked;

  auto waiting = stores.vector_rows->fetch_waiting_rows(doc_id, kEmbedCallLeaves);
  if (!waiting.ok()) co_return WaitingPass::Blocked;
  if (waiting->empty()) {
    forget_waiting_document(doc_id);
    log_waiting(EventLevel::Info, "every leaf of the document is embedded", {{"doc_id", doc_id}});
    co_return WaitingPass::Done;
  }
  // The embedder is asked without any lock held: an unreachable provider may
  // take its whole timeout, which ingests and deletions need not wait out.
  std::vector<std::string> texts;
  texts.reserve(waiting->size());
  for (const auto& leaf : *waiting) texts.push_back(leaf.text);
  auto vectors = co_await parts_.embedder->embed(std::move(texts));
  if (!vectors.ok()) {
    log_waiting(EventLevel::Info, "the embedder still does not answer; the document's leaves keep waiting",
                {{"doc_id", doc_id}, {"error", vectors.error().display()}});
    co_return WaitingPass::Blocked;
  }
  if (vectors->size() != waiting->size()) co_return WaitingPass::Blocked;

  // The vector table's writers wait, and the rows are looked at again: an
  // ingest or delete of the document may have come in between.
  auto sparse = co_await sparse_index_.lock();
  auto writers = co_await table_writers_.lock_shared();
  if (index_state() != IndexState::Ready) co_return WaitingPass::Blocked;
  auto still = stores.documents->get_document(doc_id);
  if (!still.ok() || !still->has_value() || (*still)->status != "active") co_return WaitingPass::Progress;
  auto again = stores.vector_rows->fetch_waiting_rows(doc_id, waiting->size());
  if (!again.ok() || !same_rows(*again, *waiting)) co_return WaitingPass::Progress;

  std::vector<std::string> ids;
  ids.reserve(waiting->size());
  for (std::size_t i = 0; i < waiting->size(); ++i) {
    (*waiting)[i].dense_vector = std::move((*vectors)[i]);
    ids.push_back((*waiting)[i].chunk_id);
  }
  // A stop between the append and the waiting rows' removal leaves both:
  // the next pass embeds them again, and the append replaces, never doubles.
  if (auto cleared = stores.vector_rows->delete_chunk_rows(ids); !cleared.ok()) co_return WaitingPass::Blocked;
  if (auto inserted = stores.vector_rows->insert_rows(*waiting); !inserted.ok()) {
    log_waiting(EventLevel::Warn, "waiting leaves could not be stored with their vectors",
                {{"doc_id", doc_id}, {"error", inserted.error().message}});
    co_return WaitingPass::Blocked;
  }
  if (auto removed = stores.vector_rows->delete_waiting_rows(ids); !removed.ok()) co_return WaitingPass::Blocked;
  co_return WaitingPass::Progress;
}

}  // namespace ombrix::knowledge
