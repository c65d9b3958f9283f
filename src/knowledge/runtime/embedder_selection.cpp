/*
 * Builds the embedder that the configured provider asks for: the local one is loaded here and a
 * load error is returned, while other providers go to the remote builder.
 */
#include "knowledge/runtime/embedder_selection.h"

namespace ombrix::knowledge {

Result<std::shared_ptr<Embedder>, RagError> build_embedder(const EmbedderSettings& settings) {
  if (settings.embedding.provider == EmbeddingProviderKind::Local) {
    auto local = inference::LocalEmbedder::load(settings.embedding, settings.local);
    if (!local) return make_err(std::move(local).error());
    return std::shared_ptr<Embedder>(std::move(local).value());
  }
  return build_remote_embedder(settings.embedding, settings.vendor, settings.consent, settings.transfers);
}

}  // namespace ombrix::knowledge
