#pragma once
// The rebuild of the vector index under a new embedding model: every vector
// row re-embedded by the active embedder and the table written back, then
// the index stamped with the model it was built for. Each batch is kept as
// it is embedded, so that a run stopped anywhere (an exit, a kill) goes on,
// at the next run towards the same model, after the rows it had embedded;
// rows kept towards another model are dropped first. An embedder that does
// not answer is waited for with backoff; leaves the new provider refuses for
// good are set apart, found by their words.
//
// Owned by the engine, which holds one for its life and decides when a run
// may go: the index confirmed and every writer of the vector table held
// off. permit() and progress() may be called from any thread; run() only by
// the permit's holder, on the engine's executor. It holds the stores and the
// embedder it rebuilds with, and owns its run's state: whether one runs, how
// far it is, the leaves it was refused and the model it builds for.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "knowledge/engine/rag_engine_stores.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "ports/embedder.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

struct IndexRebuildParts {
  std::shared_ptr<EngineMetadataStore> metadata;
  std::shared_ptr<VectorRowStore> vector_rows;
  std::shared_ptr<VectorTableAdmin> vector_table;
  std::shared_ptr<const Embedder> embedder;
  // The fingerprint of the active embedding identity, and its model's name
  // (said when the provider refuses every text).
  std::string fingerprint;
  std::string model;
  // The backoff while the embedder does not answer: from the first delay,
  // doubling up to the longest.
  std::chrono::nanoseconds first_delay{};
  std::chrono::nanoseconds longest_delay{};
};

// What a run is given by the engine that holds it; each is called on the
// run's coroutine.
struct RebuildRunContext {
  // Whether the engine shuts down: the run stops as when it is cancelled.
  std::function<bool()> halted;
  // Ends the search for the refused leaves of a batch (at shutdown).
  CancellationToken stop;
  // Records the leaves of a document the new provider refused, and why.
  std::function<void(const std::string& doc_id, const std::vector<std::string>& chunk_ids, const std::string& reason)>
      note_refused_leaves;
  // Called when the wait for the embedder first begins; may be empty.
  std::function<void()> on_waiting;
};

// Why a run ended without the index rebuilt.
struct RebuildFailure {
  RagError error;
  // The run gave the rebuild up (an error while it embedded, or a failed
  // write of the new table or of its stamp): the index is to be marked
  // invalid, the table the old one unless only the stamp failed. Else (a
  // stop, a store that failed before anything was embedded) the
  // confirmation stands and the next run goes on from the rows kept.
  bool gives_up = false;
};

class IndexRebuild {
 public:
  // How many rows the running rebuild has re-embedded, of how many (0 until
  // the rows are read).
  struct Progress {
    std::size_t embedded = 0;
    std::size_t total = 0;
  };

  // One run's hold: at most one is taken at a time. Progress shows, from 0
  // of 0, while it is held, and the next run may start once it goes.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : rebuild_(other.rebuild_) { other.rebuild_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    bool taken() const { return rebuild_ != nullptr; }

   private:
    friend class IndexRebuild;
    explicit Permit(IndexRebuild* rebuild) : rebuild_(rebuild) {}
    IndexRebuild* rebuild_;
  };

  explicit IndexRebuild(IndexRebuildParts parts);
  IndexRebuild(const IndexRebuild&) = delete;
  IndexRebuild& operator=(const IndexRebuild&) = delete;

  // Not taken while another run holds its permit.
  Permit permit();

  // Reads every row, re-embeds those no earlier run towards this model kept,
  // writes the table back and stamps the index "ready" with the fingerprint.
  // Answers the rows written. REQUIRES: a taken permit, the index confirmed,
  // and no writer of the vector table until the run ends.
  boost::asio::awaitable<Result<std::size_t, RebuildFailure>> run(const RebuildRunContext& context);

  // Nothing while no permit is held. Any thread.
  std::optional<Progress> progress() const;

 private:
  // The rows' texts through the embedder in batches, counting the progress.
  // Appends the vectors of `rows` past those already in `vectors`, keeping
  // each batch for a resumed rebuild.
  boost::asio::awaitable<Status<RagError>> embed_rows(const RebuildRunContext& context,
                                                      const std::vector<VectorRow>& rows, EmbeddingVectors& vectors);
  // embed_rows, tried again with backoff while the embedder does not answer.
  boost::asio::awaitable<Status<RagError>> embed_rows_once_answered(const RebuildRunContext& context,
                                                                    const std::vector<VectorRow>& rows,
                                                                    EmbeddingVectors& vectors);
  // A batch the provider refused: the leaves embedded apart, the refused
  // ones (empty vectors) noted in refusals_; a provider that refuses a
  // neutral text too is the error, waited out like an outage.
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed_refused_batch_apart(
      const RebuildRunContext& context, const std::vector<VectorRow>& rows, std::size_t start,
      const std::vector<std::string>& texts, const RagError& refusal);
  // Moves the refused rows out of `rows` into the waiting table, their
  // refusals noted by document.
  Status<RagError> set_refused_rows_apart(const RebuildRunContext& context, std::vector<VectorRow>& rows);
  // Whether the run is asked to stop (cancelled, or shut down).
  static boost::asio::awaitable<bool> stopped(const RebuildRunContext& context);

  const IndexRebuildParts parts_;
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> embedded_{0};
  std::atomic<std::size_t> total_{0};
  // The running rebuild's refused leaves and why, by chunk id; the permit
  // holder's alone.
  std::map<std::string, std::string, std::less<>> refusals_;
};

}  // namespace ombrix::knowledge
