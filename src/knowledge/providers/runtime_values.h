#pragma once
// The values the knowledge runtime and the service above it both speak:
// the runtime's state, the two local model kinds, the ranking mode and the
// remote providers a user saves (language model, embedding, ranking). One
// definition each, so nothing between the two layers translates them.

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::knowledge {

enum class KnowledgeRuntimeState : std::uint8_t {
  NotStarted = 0,
  PreparingModels = 1,
  Initializing = 2,
  Ready = 3,
  InvalidModel = 4,
  Failed = 5,
  Stopping = 6,
};

enum class ModelKind : std::uint8_t { Embedding = 0, Rerank = 1 };

enum class RerankExecutionMode : std::uint8_t { Off = 0, Local = 1, Remote = 2 };

// The user's remote language model: endpoint, key (may be empty), model.
struct LlmSeed {
  std::string endpoint;
  std::string api_key;
  std::string model;
  bool operator==(const LlmSeed&) const = default;
};

// The user's OpenAI-compatible embedding provider, saved in mode "custom"
// with an endpoint and a model, and consented to: the engine embeds through
// it in place of the local model. The key may be empty (read from the
// credential store).
struct EmbeddingSeed {
  std::string endpoint;
  std::string api_key;
  std::string model;
  bool operator==(const EmbeddingSeed&) const = default;
};

struct RemoteRerankProvider {
  std::string endpoint;
  std::string model;
  std::string display_name = "Knowledge Rerank Provider";
  std::optional<std::string> api_key;
  bool operator==(const RemoteRerankProvider&) const = default;
};

}  // namespace ombrix::knowledge
