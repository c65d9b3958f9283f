#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrix::knowledge {

// The chunking and idea-block settings of the engine configuration, read
// only by an ingest. Defaults are the configuration builder's.
struct IngestLlmConfig {
  std::string chunking_model;
  bool semantic_chunking_enabled = true;
  std::size_t chunking_max_attempts = 2;  // 0 counts as 1
  std::uint64_t chunking_timeout_secs = 90;  // per attempt
  std::filesystem::path chunking_prompt_path;  // read anew by every attempt
  std::uint32_t chunking_max_tokens = 4096;

  std::string ideablock_model;
  std::size_t ideablock_context_chars = 300;
  std::size_t ideablock_concurrency = 8;  // 0 counts as 1
  std::uint64_t ideablock_timeout_secs = 180;
  std::uint64_t ideablock_max_attempts = 2;
  std::size_t ideablock_short_target_chars = 50;
};

}  // namespace ombrix::knowledge
