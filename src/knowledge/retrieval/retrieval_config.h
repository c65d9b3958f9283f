#pragma once
// The retrieval tunables, read from the process environment when the engine
// (or its ranking) is initialised, never in the middle of a query.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

// Reads one variable; absent when unset. Tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

struct RetrievalConfig {
  std::size_t candidate_k_multiplier = 3;
  float rerank_threshold = 0.001f;
  float rrf_fallback_min_score = 0.01f;
  std::size_t rrf_k = 60;
  float grade_reject_threshold = 0.3f;
  std::size_t auto_merge_threshold = 2;
  std::uint64_t bm25_cache_ttl_seconds = 30;
  float dense_min_score = 0.35f;
  bool identifier_fts_preference = true;

  // The nine variables in this order, stopping at the first unreadable one
  // ("NAME must be a positive integer, got: VALUE" and the like). Counts are
  // raised to at least 1 (the cache lifetime excepted), the thresholds
  // clamped to [0, 1] and the two floors floored at 0.
  static Result<RetrievalConfig, RagError> from_env(const EnvLookup& env = process_env);
};

// from_env, or the defaults when a variable is unreadable; the fallback is
// logged with the reason, so a mistyped tunable does not pass unnoticed.
RetrievalConfig retrieval_config_or_defaults(const EnvLookup& env = process_env);

// The typed readers. A variable that is absent, not valid UTF-8 or only
// white space gives the default; otherwise the untrimmed value is parsed
// (booleans: the trimmed value, ASCII case ignored).
Result<std::uint64_t, RagError> env_count(const EnvLookup& env, std::string_view name, std::uint64_t fallback);
Result<float, RagError> env_number(const EnvLookup& env, std::string_view name, float fallback);
std::uint64_t env_count_or_default(const EnvLookup& env, std::string_view name, std::uint64_t fallback);
Result<bool, RagError> env_boolean(const EnvLookup& env, std::string_view name, bool fallback);

}  // namespace ombrix::knowledge
