/*
 * Turns environment variables into a RetrievalConfig, taking each value through an EnvLookup so
 * that a caller can supply its own source. A reader first asks usable_value whether there is
 * anything to parse, then hands the text to a strict parser that must consume all of it.
 * RetrievalConfig::from_env runs the readers in a fixed order, returns the first error, and brings
 * the numbers into range only after every read has succeeded. retrieval_config_or_defaults wraps
 * it for callers that need a config in any case.
 */
#include "knowledge/retrieval/retrieval_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/event_log.h"
#include "core/utf8.h"

namespace ombrix::knowledge {

namespace {

// The value to parse, or nothing when the default applies.
std::optional<std::string> usable_value(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // The UTF-8 check comes before the trim, so the trim and the error messages that quote the value
  // only see well-formed text.
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  if (trim_unicode_white_space(*value).empty()) return std::nullopt;
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts one leading '+' and then digits only, so "+60" gives 60 while "-1", "+", "6 0" and " 60"
// give nothing. A number above max is refused, not cut down to it.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a number too large for 64 bits through its error code; the comparison with
  // max then covers narrower limits.
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// Only a is lowered, so b must already be in lower case, as the literals passed here are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal float: optional sign, digits with an optional fraction (at least
// one digit in all), an optional exponent; or the words for infinity and
// not-a-number in any case.
std::optional<float> parse_float(std::string_view text) {
  // The sign is taken off first and multiplied back at the end, so the words and the digits share
  // one path and "-0" still yields negative zero.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  // Digits on either side of the point count together: "5." and ".5" pass, while "." and "e5" stop
  // here.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtof needs a terminating null, which a string_view does not promise. The checks above also
  // keep out forms strtof would accept by itself, such as hexadecimal or leading white space.
  const std::string copy(text);
  // strtof rounds to nearest and gives inf or 0 out of range, as wanted.
  const float value = std::strtof(copy.c_str(), nullptr);
  return sign * value;
}

// Infinities land on the ends of the range, but NaN is passed through unchanged.
float clamp_unit(float value) {
  if (std::isnan(value)) return value;
  return std::clamp(value, 0.0f, 1.0f);
}

// NaN needs its own test because std::max(NaN, 0) returns its first argument, the NaN. Positive
// infinity stays as it is.
float floor_zero(float value) { return std::isnan(value) ? 0.0f : std::max(value, 0.0f); }

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied into a string because getenv needs a null-terminated one.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::uint64_t, RagError> env_count(const EnvLookup& env, std::string_view name, std::uint64_t fallback) {
  auto value = usable_value(env, name);
  if (!value) return fallback;
  // The limit is that of size_t, so from_env can cast the result to size_t without losing bits.
  // Zero passes here.
  auto parsed = parse_unsigned(*value, std::numeric_limits<std::size_t>::max());
  if (!parsed) return make_err(RagError::internal(std::string(name) + " must be a positive integer, got: " + *value));
  return *parsed;
}

Result<float, RagError> env_number(const EnvLookup& env, std::string_view name, float fallback) {
  auto value = usable_value(env, name);
  if (!value) return fallback;
  auto parsed = parse_float(*value);
  if (!parsed) return make_err(RagError::internal(std::string(name) + " must be a number, got: " + *value));
  return *parsed;
}

std::uint64_t env_count_or_default(const EnvLookup& env, std::string_view name, std::uint64_t fallback) {
  auto value = usable_value(env, name);
  if (!value) return fallback;
  // Malformed or overflowing text gives the fallback silently, unlike env_count, which returns an
  // error.
  return parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max()).value_or(fallback);
}

Result<bool, RagError> env_boolean(const EnvLookup& env, std::string_view name, bool fallback) {
  auto value = usable_value(env, name);
  if (!value) return fallback;
  const auto trimmed = trim_unicode_white_space(*value);
  for (const char* word : {"1", "true", "yes", "on"}) {
    if (equals_ignoring_ascii_case(trimmed, word)) return true;
  }
  for (const char* word : {"0", "false", "no", "off"}) {
    if (equals_ignoring_ascii_case(trimmed, word)) return false;
  }
  // The message quotes the untrimmed value, although the comparison used the trimmed one.
  return make_err(RagError::internal(std::string(name) + " must be a boolean, got: " + *value));
}

Result<RetrievalConfig, RagError> RetrievalConfig::from_env(const EnvLookup& env) {
  RetrievalConfig config;
  const RetrievalConfig defaults;
  // Both helpers write to out only on success and pass the reader's error on otherwise.
  auto count = [&](const char* name, std::size_t fallback, std::size_t& out) -> Status<RagError> {
    auto value = env_count(env, name, fallback);
    if (!value) return make_err(std::move(value).error());
    out = static_cast<std::size_t>(*value);
    return Unit{};
  };
  auto number = [&](const char* name, float fallback, float& out) -> Status<RagError> {
    auto value = env_number(env, name, fallback);
    if (!value) return make_err(std::move(value).error());
    out = *value;
    return Unit{};
  };
  if (auto ok = count("CANDIDATE_K_MULTIPLIER", defaults.candidate_k_multiplier, config.candidate_k_multiplier); !ok)
    return make_err(std::move(ok).error());
  if (auto ok = number("RERANK_THRESHOLD", defaults.rerank_threshold, config.rerank_threshold); !ok)
    return make_err(std::move(ok).error());
  if (auto ok = number("RRF_FALLBACK_MIN_SCORE", defaults.rrf_fallback_min_score, config.rrf_fallback_min_score); !ok)
    return make_err(std::move(ok).error());
  if (auto ok = count("RRF_K", defaults.rrf_k, config.rrf_k); !ok) return make_err(std::move(ok).error());
  if (auto ok = number("GRADE_REJECT_THRESHOLD", defaults.grade_reject_threshold, config.grade_reject_threshold); !ok)
    return make_err(std::move(ok).error());
  if (auto ok = count("AUTO_MERGE_THRESHOLD", defaults.auto_merge_threshold, config.auto_merge_threshold); !ok)
    return make_err(std::move(ok).error());
  // This read cannot fail, so a mistyped lifetime keeps its default and does not stop the others;
  // zero is kept too.
  config.bm25_cache_ttl_seconds = env_count_or_default(env, "BM25_CACHE_TTL_SECONDS", defaults.bm25_cache_ttl_seconds);
  if (auto ok = number("DENSE_MIN_SCORE", defaults.dense_min_score, config.dense_min_score); !ok)
    return make_err(std::move(ok).error());
  auto preference = env_boolean(env, "IDENTIFIER_FTS_PREFERENCE", defaults.identifier_fts_preference);
  if (!preference) return make_err(std::move(preference).error());
  config.identifier_fts_preference = *preference;

  // Limits are applied to the parsed values, so out-of-range numbers are adjusted, not reported:
  // RRF_K=0 becomes 1 and RERANK_THRESHOLD=1.5 becomes 1.
  config.candidate_k_multiplier = std::max<std::size_t>(config.candidate_k_multiplier, 1);
  config.rrf_k = std::max<std::size_t>(config.rrf_k, 1);
  config.auto_merge_threshold = std::max<std::size_t>(config.auto_merge_threshold, 1);
  config.rerank_threshold = clamp_unit(config.rerank_threshold);
  config.grade_reject_threshold = clamp_unit(config.grade_reject_threshold);
  config.rrf_fallback_min_score = floor_zero(config.rrf_fallback_min_score);
  config.dense_min_score = floor_zero(config.dense_min_score);
  return config;
}

RetrievalConfig retrieval_config_or_defaults(const EnvLookup& env) {
  auto config = RetrievalConfig::from_env(env);
  if (config) return *config;
  log_event(EventLevel::Warn, "retrieval tunables unreadable, using the defaults",
            {{"error", config.error().display()}});
  // One unreadable variable discards the valid ones as well: with RRF_K=abc and
  // DENSE_MIN_SCORE=0.5, the result has rrf_k 60 and dense_min_score 0.35.
  return RetrievalConfig{};
}

}  // namespace ombrix::knowledge
