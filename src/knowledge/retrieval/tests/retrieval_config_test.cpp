// The retrieval tunables from the environment: defaults, each reader's
// parse and refusal, the adjustments, and the logged fallback.

#include "knowledge/retrieval/retrieval_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "core/event_log.h"

namespace ombrix::knowledge {
namespace {

// Feeds RetrievalConfig::from_env from a map instead of the process environment, then checks the
// resulting fields or the exact error text. The lookup owns its map and reports an absent name as
// no value, which is different from a blank string. Readable values outside a tunable's range are
// adjusted, while most unreadable ones make the whole configuration fail.
// retrieval_config_or_defaults turns such a failure into a full set of defaults and one logged
// warning.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(RetrievalConfig, DefaultsWhenUnsetBlankOrNotUtf8) {
  // The second environment holds a value of spaces and a byte that is not valid UTF-8. Both count
  // as unset and raise no error, whereas a number with a space in front is refused further down.
  for (const auto& env : {env_of({}), env_of({{"CANDIDATE_K_MULTIPLIER", "   "}, {"RRF_K", "\xff"}})}) {
    auto config = RetrievalConfig::from_env(env);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->candidate_k_multiplier, 3u);
    EXPECT_EQ(config->rerank_threshold, 0.001f);
    EXPECT_EQ(config->rrf_fallback_min_score, 0.01f);
    EXPECT_EQ(config->rrf_k, 60u);
    EXPECT_EQ(config->grade_reject_threshold, 0.3f);
    EXPECT_EQ(config->auto_merge_threshold, 2u);
    EXPECT_EQ(config->bm25_cache_ttl_seconds, 30u);
    EXPECT_EQ(config->dense_min_score, 0.35f);
    EXPECT_TRUE(config->identifier_fts_preference);
  }
}

TEST(RetrievalConfig, ValuesAreParsedAndAdjusted) {
  // An explicit plus sign is accepted. The switch is trimmed and read without regard to case, so "
  // OFF " turns the preference off.
  auto config = RetrievalConfig::from_env(env_of({{"CANDIDATE_K_MULTIPLIER", "+5"},
                                                  {"RERANK_THRESHOLD", "1.5"},
                                                  {"RRF_FALLBACK_MIN_SCORE", "-1"},
                                                  {"RRF_K", "0"},
                                                  {"GRADE_REJECT_THRESHOLD", "-0.2"},
                                                  {"AUTO_MERGE_THRESHOLD", "0"},
                                                  {"BM25_CACHE_TTL_SECONDS", "0"},
                                                  {"DENSE_MIN_SCORE", "2"},
                                                  {"IDENTIFIER_FTS_PREFERENCE", " OFF "}}));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->candidate_k_multiplier, 5u);
  EXPECT_EQ(config->rerank_threshold, 1.0f);
  EXPECT_EQ(config->rrf_fallback_min_score, 0.0f);
  // Zero is raised to 1 here and for the merge threshold, but it is kept as it is for the cache
  // lifetime.
  EXPECT_EQ(config->rrf_k, 1u);
  EXPECT_EQ(config->grade_reject_threshold, 0.0f);
  EXPECT_EQ(config->auto_merge_threshold, 1u);
  EXPECT_EQ(config->bm25_cache_ttl_seconds, 0u);
  // This score has a lower bound of 0 and no upper one, so 2 passes where the rerank threshold is
  // cut to 1.
  EXPECT_EQ(config->dense_min_score, 2.0f);
  EXPECT_FALSE(config->identifier_fts_preference);

  auto nan = RetrievalConfig::from_env(env_of({{"RERANK_THRESHOLD", "NaN"}, {"DENSE_MIN_SCORE", "-nan"},
                                               {"RRF_FALLBACK_MIN_SCORE", "-inf"}, {"IDENTIFIER_FTS_PREFERENCE", "Yes"},
                                               {"BM25_CACHE_TTL_SECONDS", "soon"}}));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->rerank_threshold));  // clamping keeps NaN
  EXPECT_EQ(nan->dense_min_score, 0.0f);           // flooring does not
  EXPECT_EQ(nan->rrf_fallback_min_score, 0.0f);
  EXPECT_TRUE(nan->identifier_fts_preference);
  // Unlike the other integers, an unreadable lifetime is not an error: "soon" quietly gives the
  // default of 30.
  EXPECT_EQ(nan->bm25_cache_ttl_seconds, 30u);
}

TEST(RetrievalConfig, TheFirstUnreadableVariableIsReported) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  // Integers are refused for a minus sign, a lone plus, surrounding text or a value too large for
  // 64 bits, such as the one with twenty nines. In the case with two bad variables RRF_K is
  // reported, although DENSE_MIN_SCORE sorts first in the map, so the order of reading decides.
  const std::vector<Case> cases = {
      {{{"CANDIDATE_K_MULTIPLIER", "-5"}}, "CANDIDATE_K_MULTIPLIER must be a positive integer, got: -5"},
      {{{"CANDIDATE_K_MULTIPLIER", "+"}}, "CANDIDATE_K_MULTIPLIER must be a positive integer, got: +"},
      {{{"CANDIDATE_K_MULTIPLIER", "5x"}}, "CANDIDATE_K_MULTIPLIER must be a positive integer, got: 5x"},
      {{{"CANDIDATE_K_MULTIPLIER", " 5"}}, "CANDIDATE_K_MULTIPLIER must be a positive integer, got:  5"},
      {{{"CANDIDATE_K_MULTIPLIER", "99999999999999999999"}},
       "CANDIDATE_K_MULTIPLIER must be a positive integer, got: 99999999999999999999"},
      {{{"RERANK_THRESHOLD", "high"}}, "RERANK_THRESHOLD must be a number, got: high"},
      {{{"RERANK_THRESHOLD", "1e"}}, "RERANK_THRESHOLD must be a number, got: 1e"},
      {{{"RERANK_THRESHOLD", "0x10"}}, "RERANK_THRESHOLD must be a number, got: 0x10"},
      {{{"RRF_K", "x"}, {"DENSE_MIN_SCORE", "y"}}, "RRF_K must be a positive integer, got: x"},
      {{{"IDENTIFIER_FTS_PREFERENCE", "y"}}, "IDENTIFIER_FTS_PREFERENCE must be a boolean, got: y"},
      {{{"IDENTIFIER_FTS_PREFERENCE", "enabled"}}, "IDENTIFIER_FTS_PREFERENCE must be a boolean, got: enabled"},
      {{{"IDENTIFIER_FTS_PREFERENCE", "2"}}, "IDENTIFIER_FTS_PREFERENCE must be a boolean, got: 2"},
  };
  for (const auto& c : cases) {
    auto config = RetrievalConfig::from_env(env_of(c.env));
    ASSERT_FALSE(config) << c.message;
    EXPECT_EQ(config.error(), RagError::internal(c.message));
  }
  // These spellings are all valid numbers. "5." and "INF" parse and are then clamped to 1, so
  // infinity is accepted where "high" is not.
  for (const auto& [text, value] : std::vector<std::pair<std::string, float>>{
           {".5", 0.5f}, {"5.", 1.0f}, {"1e-3", 0.001f}, {"+0.25", 0.25f}, {"INF", 1.0f}}) {
    auto config = RetrievalConfig::from_env(env_of({{"RERANK_THRESHOLD", text}}));
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->rerank_threshold, value) << text;
  }
}

TEST(RetrievalConfig, FallbackToDefaultsIsLogged) {
  std::vector<InternalEvent> events;
  auto previous = set_event_sink([&](const InternalEvent& e) { events.push_back(e); });
  const auto config = retrieval_config_or_defaults(env_of({{"CANDIDATE_K_MULTIPLIER", "9"}, {"RRF_K", "many"}}));
  // The sink refers to the local vector, so it has to be replaced before that vector goes out of
  // scope, and before an assertion can leave the test early.
  set_event_sink(previous);
  EXPECT_EQ(config.candidate_k_multiplier, 3u);  // one bad variable resets all
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, EventLevel::Warn);
  EXPECT_EQ(events[0].fields.at(0).value, "RRF_K must be a positive integer, got: many");
}

}  // namespace
}  // namespace ombrix::knowledge
