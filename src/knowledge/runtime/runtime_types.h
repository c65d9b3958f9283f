#pragma once
// The values the knowledge runtime is started and re-initialised with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/providers/consent.h"
#include "knowledge/providers/llm_client.h"
#include "knowledge/providers/runtime_values.h"

namespace ombrix::knowledge::runtime {

using knowledge::EmbeddingSeed;
using knowledge::LlmSeed;
using knowledge::RemoteRerankProvider;
using knowledge::RerankExecutionMode;

// 180 s per request, 500 ms retry base delay, 2 retries.
LlmConfig llm_config_from_seed(const LlmSeed& seed);

struct KnowledgeInitInput {
  std::optional<std::uint64_t> embedding_local_threads;
  std::optional<std::uint64_t> rerank_local_threads;
  std::optional<LlmSeed> llm_seed;
  // Present: the engine embeds through this provider instead of the local
  // model, which then need not be installed.
  std::optional<EmbeddingSeed> embedding_seed;
  std::optional<std::string> consent_vendor_override;
  // Offline preset folders named in the environment.
  std::optional<std::filesystem::path> embedding_model_dir;
  std::optional<std::filesystem::path> rerank_model_dir;
  std::optional<RemoteRerankProvider> remote_rerank;
  std::shared_ptr<ConsentProvider> consent;
  RerankExecutionMode rerank_mode = RerankExecutionMode::Off;

  bool local_rerank_enabled() const { return rerank_mode == RerankExecutionMode::Local; }
};

// Which model an initialisation follows: the kind whose job just finished,
// or none in particular (start-up, provider save).
enum class ModelTrigger : std::uint8_t { Embedding = 0, Rerank = 1, None = 2 };

struct PreparedModels {
  std::filesystem::path embedding;
  std::optional<std::filesystem::path> rerank;
  // False when the engine embeds remotely and the local folder did not
  // verify (the folder is then not used).
  bool embedding_verified = true;
};

}  // namespace ombrix::knowledge::runtime
