#pragma once
// The one interface through which the knowledge engine embeds texts, local
// model or remote provider alike. Held as one shared handle for the
// engine's life; implementations are immutable and serve concurrent calls.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

using EmbeddingVectors = std::vector<std::vector<float>>;

// How a remote provider's latest call went, shared by every copy of its
// client, so that the status can say the provider is unreachable while
// searches fall back. Any thread may call; one mutex, held for one copy.
class ProviderHealth {
 public:
  // Refused: the provider answers but refuses the caller whatever it is
  // sent (its key, the model it names, every text alike, or vectors of
  // another length than the index's).
  enum class Reach : std::uint8_t { Unknown, Reachable, Unreachable, Refused };
  struct Report {
    Reach reach = Reach::Unknown;
    // The latest call's error text when Unreachable; when Refused, why, in
    // the user's language, with the command that mends it.
    std::string failure;
  };

  void record_answer();
  void record_failure(std::string failure);
  void record_refusal(std::string reason);
  Report report() const;

 private:
  mutable std::mutex mutex_;
  Report report_;
};

class Embedder {
 public:
  virtual ~Embedder() = default;

  // One vector per text, in input order.
  virtual boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const = 0;
  // The vector length this embedder produces.
  virtual std::size_t dimension() const = 0;
  // A display text of the model, such as "bge-m3-int8 (local)".
  virtual std::string describe() const = 0;
  // Whether texts may leave the device now; sends nothing. Local models
  // always may.
  virtual boost::asio::awaitable<Status<RagError>> check_consent() const;
  // The remote provider's health; null for a local model, whose failures
  // are the program's own.
  virtual std::shared_ptr<ProviderHealth> provider_health() const { return nullptr; }
};

// Runs `embed` to its end on the calling thread, for synchronous callers on
// the blocking pool (a store search embedding its query). The embedder's own
// I/O keeps running on its threads meanwhile.
Result<EmbeddingVectors, RagError> embed_blocking(const Embedder& embedder, std::vector<std::string> texts);

}  // namespace ombrix::knowledge
