/*
 * Picks the embedder by provider: Local loads the model from its bundle and returns it as the
 * shared interface, and every other provider goes to the remote builder along with the consent.
 */
#include "inference/embedder_selection.h"

namespace ombrix::inference {

Result<std::shared_ptr<knowledge::Embedder>, knowledge::RagError> build_embedder(const EmbedderSettings& settings) {
  if (settings.embedding.provider == knowledge::EmbeddingProviderKind::Local) {
    auto local = LocalEmbedder::load(settings.embedding, settings.local);
    if (!local) return make_err(std::move(local).error());
    return std::shared_ptr<knowledge::Embedder>(std::move(local).value());
  }
  return knowledge::build_remote_embedder(settings.embedding, settings.vendor, settings.consent);
}

}  // namespace ombrix::inference
