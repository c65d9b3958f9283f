/*
 * Checks how the engine configuration is put together from environment variables, saved provider
 * choices and prepared model folders. Each test sets its variables and input, calls build() and
 * reads the resulting fields. The fixture replaces the environment with a map and captures logged
 * events, so defaults and warnings can be checked without touching the process. Building also has
 * a side effect under the given folder, where the prompt files are written.
 */
#include "knowledge/runtime/rag_config.h"

#include <gtest/gtest.h>

#include <map>

#include "core/event_log.h"
#include "test_support/https_update_server.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge::runtime {
namespace {

struct ConfigFixture : ::testing::Test {
  test_support::TempDir dir;
  std::map<std::string, std::string, std::less<>> variables;
  std::vector<InternalEvent> events;
  // The sink is process-wide and writes into events, so events must be declared above it. The
  // destructor puts the former sink back before the members go away; otherwise a later event would
  // reach a dead vector.
  EventSink previous = set_event_sink([this](const InternalEvent& event) { events.push_back(event); });
  ~ConfigFixture() override { set_event_sink(previous); }

  EnvLookup env() {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
  }
  // By default there is a prepared embedding folder and no rerank folder.
  RagConfig build(const KnowledgeInitInput& input = {}, PreparedModels models = {"/m/embed", std::nullopt}) {
    return build_rag_config(models, input, dir.path(), env());
  }
};

TEST_F(ConfigFixture, IdeaBlockTunablesFallBackWithOneWarningThatHidesTheValue) {
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    std::uint64_t expected;
    bool warned;
  };
  // Blanks around a number, a plus sign and leading zeros are accepted: "  +40 " is 40 and "007"
  // is 7. A blank value counts as unset and gives the default silently. 18446744073709551616 is
  // one more than 64 bits hold, so it falls back with a warning. Zero depends on the variable:
  // valid for the context, refused for the timeout, and raised to 1 without a warning for the
  // attempts.
  const std::vector<Case> cases = {
      {"zero context", "IDEABLOCK_CONTEXT_CHARS", "0", 0, false},
      {"negative context", "IDEABLOCK_CONTEXT_CHARS", "-5", 300, true},
      {"plus with blanks", "IDEABLOCK_CONTEXT_CHARS", "  +40 ", 40, false},
      {"leading zeros", "IDEABLOCK_CONTEXT_CHARS", "007", 7, false},
      {"blank", "IDEABLOCK_CONTEXT_CHARS", "   ", 300, false},
      {"beyond 64 bits", "IDEABLOCK_CONTEXT_CHARS", "18446744073709551616", 300, true},
      {"zero timeout", "IDEABLOCK_LLM_TIMEOUT_SECONDS", "0", 180, true},
      {"zero attempts", "IDEABLOCK_LLM_MAX_ATTEMPTS", "0", 1, false},
      {"letter attempts", "IDEABLOCK_LLM_MAX_ATTEMPTS", "x", 2, true},
      {"short target", "IDEABLOCK_SHORT_TARGET_CHARS", "12", 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    variables = {{c.variable, c.value}};
    events.clear();
    const auto config = build();
    const auto& llm = config.ingestion.llm;
    const std::map<std::string, std::uint64_t> values = {
        {"IDEABLOCK_CONTEXT_CHARS", llm.ideablock_context_chars},
        {"IDEABLOCK_LLM_TIMEOUT_SECONDS", llm.ideablock_timeout_secs},
        {"IDEABLOCK_LLM_MAX_ATTEMPTS", llm.ideablock_max_attempts},
        {"IDEABLOCK_SHORT_TARGET_CHARS", llm.ideablock_short_target_chars}};
    EXPECT_EQ(values.at(c.variable), c.expected);
    ASSERT_EQ(events.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_TRUE(events[0].message.starts_with(c.variable));
      ASSERT_EQ(events[0].fields.size(), 1u);
      EXPECT_EQ(events[0].fields[0].name, "value_len");
      // The event carries only the length of the raw value, 2 for "-5", so that a secret put into
      // the wrong variable does not reach the log.
      EXPECT_EQ(events[0].fields[0].value, std::to_string(std::string_view(c.value).size()));
    }
  }
  variables = {{"IDEABLOCK_LLM_TIMEOUT_SECONDS", "0"}};
  events.clear();
  (void)build();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "IDEABLOCK_LLM_TIMEOUT_SECONDS is not a positive integer; using the default");
}

TEST_F(ConfigFixture, RankingAndLanguageModelSettingsFollowTheInput) {
  KnowledgeInitInput input;
  auto config = build(input);
  EXPECT_EQ(config.rerank.model, "bge-reranker-v2-m3");
  EXPECT_EQ(config.rerank.endpoint, std::nullopt);
  EXPECT_EQ(config.rerank.api_key, std::nullopt);
  EXPECT_FALSE(config.rerank.use_local);
  EXPECT_FALSE(config.llm);
  EXPECT_EQ(config.ingestion.llm.chunking_model, "deepseek-v4-flash");
  EXPECT_EQ(config.ingestion.llm.ideablock_model, "qwen-plus");
  EXPECT_FALSE(config.mineru.enabled);
  EXPECT_EQ(config.mineru.base_url.size(), 18u);
  EXPECT_EQ(config.embedding.model, "bge-m3-int8");
  EXPECT_EQ(config.embedding.dimension, 1024u);
  EXPECT_EQ(config.embedding.provider, EmbeddingProviderKind::Local);

  // A saved embedding provider is the embedder; its key only when it has one.
  input.embedding_seed = EmbeddingSeed{"https://emb.example/v1", "ek", "e-3"};
  const auto remote = build(input).embedding;
  EXPECT_EQ(remote.provider, EmbeddingProviderKind::Remote);
  EXPECT_EQ(remote.base_url, "https://emb.example/v1");
  EXPECT_EQ(remote.model, "e-3");
  EXPECT_EQ(remote.api_key, std::optional<std::string>("ek"));
  // An empty key must become an absent one, not an empty string.
  input.embedding_seed->api_key.clear();
  EXPECT_EQ(build(input).embedding.api_key, std::nullopt);
  input.embedding_seed.reset();

  // Local mode without a prepared folder stays off.
  input.rerank_mode = RerankExecutionMode::Local;
  EXPECT_FALSE(build(input).rerank.use_local);
  EXPECT_TRUE(build(input, {"/m/embed", std::filesystem::path("/m/rerank")}).rerank.use_local);

  input.rerank_mode = RerankExecutionMode::Remote;
  input.remote_rerank = RemoteRerankProvider{"https://rank.example/api///", "ranker", "Knowledge Rerank Provider", "k"};
  input.llm_seed = LlmSeed{"https://llm.example", "key", "M"};
  // A prepared rerank folder is passed on purpose: remote mode must win over it.
  config = build(input, {"/m/embed", std::filesystem::path("/m/rerank")});
  EXPECT_FALSE(config.rerank.use_local);
  EXPECT_EQ(config.rerank.model, "ranker");
  // All trailing slashes are dropped before the path is added, so "/api///" becomes "/api/rerank".
  EXPECT_EQ(config.rerank.endpoint, std::optional<std::string>("https://rank.example/api/rerank"));
  EXPECT_EQ(config.rerank.api_key, std::optional<std::string>("k"));
  ASSERT_TRUE(config.llm);
  EXPECT_EQ(config.llm->timeout, std::chrono::seconds(180));
  EXPECT_EQ(config.llm->retry_base_delay, std::chrono::milliseconds(500));
  EXPECT_EQ(config.llm->max_retries, 2u);
  // The seed's one model name replaces both of the separate defaults checked at the top.
  EXPECT_EQ(config.ingestion.llm.chunking_model, "M");
  EXPECT_EQ(config.ingestion.llm.ideablock_model, "M");
}

TEST_F(ConfigFixture, PromptFilesAreRestoredOnEveryBuild) {
  (void)build();
  const auto chunking = dir.path() / "prompts/chunking.txt";
  const auto ideablock = dir.path() / "prompts/ideablock_extract.txt";
  EXPECT_EQ(test_support::read_whole_file(chunking), chunking_prompt_text());
  EXPECT_EQ(test_support::read_whole_file(ideablock), ideablock_prompt_text());
  EXPECT_NE(chunking_prompt_text().find("{document}"), std::string_view::npos);
  // The first line feed must directly follow a carriage return, so the text uses CRLF line ends. A
  // text without any line break fails as well, since npos + 1 wraps to 0.
  EXPECT_EQ(chunking_prompt_text().find('\n'), chunking_prompt_text().find("\r\n") + 1);
  // A hand edit does not survive the next build, because the files are rewritten from the built-in
  // text.
  test_support::write_whole_file(chunking, "edited by hand");
  const auto config = build();
  EXPECT_EQ(test_support::read_whole_file(chunking), chunking_prompt_text());
  EXPECT_EQ(config.ingestion.llm.chunking_prompt_path, chunking);
  EXPECT_EQ(config.ingestion.ideablock_prompt_path, ideablock);
}

TEST_F(ConfigFixture, AnUnreadableRetrievalTunableGivesAllDefaults) {
  // The retrieval settings are read as a group: "maybe" is unusable, so the valid RRF_K of 7 is
  // dropped too and 60 applies. The second build, without the bad variable, keeps the 7.
  variables = {{"RRF_K", "7"}, {"IDENTIFIER_FTS_PREFERENCE", "maybe"}};
  const auto config = build();
  EXPECT_EQ(config.retrieval.rrf_k, 60u);
  variables = {{"RRF_K", "7"}};
  EXPECT_EQ(build().retrieval.rrf_k, 7u);
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
