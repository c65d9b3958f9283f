#pragma once
// The knowledge engine's whole configuration and the one builder every
// engine gets it from: the prepared local model folders, the
// initialisation settings and the knowledge root. The embedding model is
// the local one unless the user saved and consented to an embedding
// provider; cloud parsing is always off; the other remote providers are
// the language model and, optionally, the rerank service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "knowledge/ingest/ingest_llm_config.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/dense_embedding_client.h"
#include "knowledge/providers/llm_client.h"
#include "knowledge/retrieval/reranker.h"
#include "knowledge/retrieval/retrieval_config.h"
#include "knowledge/runtime/runtime_types.h"

namespace ombrix::knowledge::runtime {

struct MineruConfig {
  std::string base_url = "https://mineru.net";
  std::string model_version = "vlm";
  std::optional<std::string> api_token;
  std::chrono::seconds poll_interval{5};
  std::chrono::seconds deadline{300};
  std::chrono::seconds request_timeout{120};
  bool enabled = false;
};

struct IngestionConfig {
  // Models, attempts, time limits and prompt paths of chunking and
  // idea-block extraction, as the ingest stages read them.
  IngestLlmConfig llm;
  std::filesystem::path ideablock_prompt_path;
  // Carried for the ingest settings; nothing reads it yet.
  float fraction = 0.85f;
  bool keyword_lines_in_leaf_text = false;
};

struct IngestRetryPolicy {
  std::uint64_t max_attempts = 3;
  std::chrono::milliseconds base_delay{500};
};

struct RagConfig {
  EmbeddingConfig embedding;
  RerankConfig rerank;
  MineruConfig mineru;
  IngestionConfig ingestion;
  std::optional<LlmConfig> llm;
  std::optional<std::string> consent_vendor_override;
  IngestRetryPolicy ingest_retry;
  RetrievalConfig retrieval;
  std::shared_ptr<ConsentProvider> consent;
};

// Writes the two prompt files (failures ignored), reads the idea-block
// tunables (a bad value logs one warning naming the variable and the
// value's length, never the value) and the retrieval tunables (all
// defaults when one is unreadable). Never fails.
RagConfig build_rag_config(const PreparedModels& models, const KnowledgeInitInput& settings,
                           const std::filesystem::path& knowledge_root, const EnvLookup& env = process_env);

// Reads one count setting: unset, not UTF-8 or blank gives the default
// silently; otherwise "+"? digits within 64 bits (and above 0 when
// `positive`), else one warning with "value_len" and the default.
std::uint64_t env_setting_count(const EnvLookup& env, std::string_view name, std::uint64_t fallback, bool positive,
                                std::string_view warning);

// The built-in prompt texts.
std::string_view chunking_prompt_text();
std::string_view ideablock_prompt_text();

}  // namespace ombrix::knowledge::runtime
