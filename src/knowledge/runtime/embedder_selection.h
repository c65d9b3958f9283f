#pragma once
// Which embedder the knowledge engine uses: the local model or the remote
// OpenAI-compatible client behind its consent gate, chosen by the embedding
// configuration's provider when the engine is initialised.

#include <memory>
#include <optional>
#include <string>

#include "inference/local_embedder.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/dense_embedding_client.h"

namespace ombrix::knowledge {

// The parts of the engine configuration that the choice reads.
struct EmbedderSettings {
  EmbeddingConfig embedding;
  std::optional<std::string> vendor;
  std::shared_ptr<ConsentProvider> consent;
  inference::LocalModelRuntime local;  // used only for the local provider
  // Where the remote provider's requests run; used only for it.
  boost::asio::any_io_executor transfers;
};

// The engine's one embedder. The local branch never builds an HTTP client
// nor asks for consent; the remote branch is refused without a consent
// provider rather than left ungated. Errors of either branch pass unchanged.
Result<std::shared_ptr<Embedder>, RagError> build_embedder(const EmbedderSettings& settings);

}  // namespace ombrix::knowledge
