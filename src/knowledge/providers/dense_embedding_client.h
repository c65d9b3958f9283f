#pragma once
// The embedder that computes dense vectors through a remote
// OpenAI-compatible embeddings endpoint, batch by batch, behind its consent
// gate. It writes no log events; failures name the provider only by label.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_request_client.h"
#include "ports/embedder.h"
#include "ports/embedding_config.h"

namespace ombrix::knowledge {

// What probe_dimension() sends.
inline constexpr std::string_view kDimensionProbeText = "dimension probe";

class DenseEmbeddingClient final : public Embedder {
 public:
  // Validates the endpoint ("embedding base_url is invalid: <reason>") and
  // builds the HTTP client ("failed to build embedding HTTP client: …").
  // A batch size of 0 is taken as 1.
  // Its requests run on `transfers` (see HttpClient::create).
  static Result<std::shared_ptr<DenseEmbeddingClient>, RagError> create(EmbeddingConfig config, ConsentGate consent,
                                                                        boost::asio::any_io_executor transfers);

  // The same client behind another gate.
  std::shared_ptr<DenseEmbeddingClient> with_consent(ConsentGate consent) const;

  // Batches are sent one after another, each after asking the gate; any
  // failure is final and discards earlier batches' vectors. A 4xx answer
  // other than 408 and 429 is coded kEmbeddingRefusedCode, its reason
  // naming the status and the provider's own words about it, and marked
  // permanent when it may refuse the texts (not 401, 403, 404, 405, 407,
  // which refuse the caller whatever it sends: their reason names the key
  // or the model and the command that mends it). Vectors of another length
  // than the configured one are refused alike, not permanent. Every other
  // failure (no answer, 408, 429, 5xx, an unreadable reply) is internal,
  // with the provider's Retry-After when it gave one.
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed(std::vector<std::string> texts) const override;
  // The provider's own vector length: one short text embedded (after
  // asking the gate). Fails as embed() does, or on an empty vector.
  boost::asio::awaitable<Result<std::size_t, RagError>> probe_dimension() const;
  std::size_t dimension() const override { return config_.dimension; }
  std::string describe() const override { return config_.model + " (remote)"; }
  boost::asio::awaitable<Status<RagError>> check_consent() const override;
  // Each request that reached the provider and was answered in full, or
  // its texts refused, records an answer; one that refused the caller (or
  // answered vectors of another length) its refusal; one that failed on the
  // way, or was answered with another error status or an unreadable body,
  // its failure.
  // A consent refusal sends nothing and records nothing.
  std::shared_ptr<ProviderHealth> provider_health() const override { return health_; }

  const EmbeddingConfig& config() const { return config_; }
  const ConsentGate& consent() const { return consent_; }

  DenseEmbeddingClient(EmbeddingConfig config, ConsentGate consent, std::shared_ptr<HttpClient> http,
                       std::shared_ptr<ProviderHealth> health = std::make_shared<ProviderHealth>())
      : config_(std::move(config)), consent_(std::move(consent)), http_(std::move(http)), health_(std::move(health)) {}

 private:
  // One request: the gate, then the texts; vectors as the provider gave them.
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> embed_batch(std::vector<std::string> batch) const;
  // The request itself, after the gate.
  boost::asio::awaitable<Result<EmbeddingVectors, RagError>> send_batch(std::vector<std::string> batch) const;

  EmbeddingConfig config_;
  ConsentGate consent_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<ProviderHealth> health_;
};

// Why a provider that refuses every text sent to it (the probe included)
// does so, in the user's language: `refused` is the refusal's reason.
std::string every_text_refused_reason(std::string_view refused, std::string_view model);

// The remote embedder of an embedding configuration, behind the gate of its
// endpoint. Without a consent provider nothing is built: a remote embedder
// is refused with "PROVIDER_CONSENT_REQUIRED" rather than left ungated.
Result<std::shared_ptr<Embedder>, RagError> build_remote_embedder(EmbeddingConfig config,
                                                                  const std::optional<std::string>& vendor,
                                                                  const std::shared_ptr<ConsentProvider>& consent,
                                                                  boost::asio::any_io_executor transfers);

}  // namespace ombrix::knowledge
