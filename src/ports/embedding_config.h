#pragma once
// How the knowledge engine embeds: the local model or a remote
// OpenAI-compatible endpoint, with the settings of either. A plain value,
// copied freely.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::knowledge {

enum class EmbeddingProviderKind : std::uint8_t { Remote = 0, Local = 1 };

struct EmbeddingConfig {
  std::optional<std::size_t> local_threads;
  std::optional<std::string> local_model_dir;
  std::string base_url;
  std::string model = "bge-m3-int8";
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t batch_size = 16;
  std::size_t dimension = 1024;
  EmbeddingProviderKind provider = EmbeddingProviderKind::Local;
};

}  // namespace ombrix::knowledge
