#pragma once
// The one interface through which the knowledge engine embeds texts, local
// model or remote provider alike. Held as one shared handle for the
// engine's life; implementations are immutable and serve concurrent calls.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/providers/rag_error.h"

namespace ombrix::knowledge {

using EmbeddingVectors = std::vector<std::vector<float>>;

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
};

// Runs `embed` to its end on the calling thread, for synchronous callers on
// the blocking pool (a store search embedding its query). The embedder's own
// I/O keeps running on its threads meanwhile.
Result<EmbeddingVectors, RagError> embed_blocking(const Embedder& embedder, std::vector<std::string> texts);

}  // namespace ombrix::knowledge
