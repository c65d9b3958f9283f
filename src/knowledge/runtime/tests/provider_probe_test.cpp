/*
 * Drives the provider connection test against a scripted local HTTP server and checks what is
 * sent, what the user is told and what is recorded. The fixture wires the probe's services to
 * plain maps, so a test first fills in saved providers and keys, scripts the server's replies and
 * then calls probe(). Input that cannot be used comes back as an error before a request leaves.
 * Once a request is attempted, the outcome is a result with a connected flag and a next step, even
 * when the connection itself fails.
 */
#include "knowledge/runtime/provider_probe.h"

#include <gtest/gtest.h>

#include <map>

#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/runtime/tests/runtime_fakes.h"
#include "test_support/io_runner.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge::runtime {
namespace {

using knowledge::testing::FakeProviderServer;
using knowledge::testing::ScriptedReply;
using test::run_to_end;

// The service callbacks capture this and read the members when they are called, so a test may
// change saved, keys or local_endpoints_are_private after SetUp and the next probe sees it. The
// maps use std::less<> so that find() accepts a string_view without building a string.
struct ProbeFixture : ::testing::Test {
  test_support::IoRunner io{2};
  FakeProviderServer server;
  std::map<std::string, SavedProvider, std::less<>> saved;
  std::map<std::string, std::string, std::less<>> keys;
  std::map<std::string, bool, std::less<>> recorded;
  bool local_endpoints_are_private = true;
  ProbeServices services;

  void SetUp() override {
    services.transfers = test_support::provider_transfers();
    services.saved_provider = [this](std::string_view capability) {
      auto it = saved.find(capability);
      // An unknown capability yields an empty SavedProvider, which stands for nothing saved.
      return it == saved.end() ? SavedProvider{} : it->second;
    };
    services.stored_api_key = [this](std::string_view capability) -> std::optional<std::string> {
      auto it = keys.find(capability);
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    services.normalize_endpoint = [](std::string_view endpoint) -> Result<std::string, EndpointRefusal> {
      auto valid = validate_provider_endpoint(endpoint);
      if (!valid) return make_err(EndpointRefusal{"Provider 地址无效", "请检查 URL"});
      return *valid;
    };
    services.is_local_or_private = [this](std::string_view endpoint) {
      return local_endpoints_are_private && endpoint.find("://127.0.0.1") != std::string_view::npos;
    };
    services.record_status = [this](std::string_view capability, bool connected) {
      // operator[] needs a real key, hence the string copy. A capability that is missing from the
      // map afterwards was not recorded at all, which differs from being recorded as false.
      recorded[std::string(capability)] = connected;
    };
    services.default_local_endpoint = server.base_url();
  }

  Result<ProviderTestResult, ErrorEnvelope> probe(ProviderTestInput input) {
    return run_to_end(io.executor(), knowledge_provider_test_probe(services, std::move(input)));
  }
};

TEST_F(ProbeFixture, RefusalsSendAndRecordNothing) {
  struct Case {
    const char* name;
    ProviderTestInput input;
    const char* message;
  };
  // The fake server's own address has to pass for a public one, or the rerank case without a key
  // would be allowed.
  local_endpoints_are_private = false;
  // Each case is stopped by a different check. Capability names are case-sensitive, so "LLM" is
  // unknown, and a model name of two blanks counts as missing when no saved provider can supply
  // one.
  const std::vector<Case> cases = {
      {"capability in capitals", {"LLM", std::nullopt, std::string("m"), std::nullopt}, "未知的服务提供方类型"},
      {"typed endpoint unusable", {"llm", std::string("ftp://x"), std::string("m"), std::nullopt},
       "Provider 地址无效"},
      {"public rerank without a key", {"rerank", server.base_url(), std::string("m"), std::nullopt},
       "远程重排序服务缺少 API Key"},
      {"no model name anywhere", {"embedding", std::nullopt, std::string("  "), std::nullopt}, "请填写模型名称"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = probe(c.input);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // A refusal leaves the last known connection status alone, so neither the server nor the record
  // may have been touched.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(recorded.empty());
}

TEST_F(ProbeFixture, AnswersAreClassifiedAndRecorded) {
  struct Case {
    const char* name;
    const char* capability;
    ScriptedReply reply;
    bool connected;
    const char* next_step;
  };
  const char* kUnexpected = "服务可达但响应异常：请确认该地址为 OpenAI-compatible 接口且模型已就绪";
  const char* kRerankUnexpected = "服务可达但重排序响应异常：请确认地址可访问且模型返回 results/index/relevance_score";
  // A chat provider passes on status 200 alone, even with a body that is not JSON. Rerank and
  // embedding replies must also have the right shape: at least one result, an index that is a
  // whole number of zero or more (1.5 and -1 fail), a numeric score, and vectors made of numbers.
  // Statuses 401 and 403 get the key advice for whichever capability was asked.
  const std::vector<Case> cases = {
      {"chat answers", "llm", ScriptedReply::json(200, "OK", "not even JSON"), true, "连接成功 · 服务提供方可达"},
      {"chat path missing", "llm", ScriptedReply::json(404, "Not Found", ""), false, kUnexpected},
      {"key refused", "embedding", ScriptedReply::json(401, "Unauthorized", ""), false,
       "认证失败（401/403）：请检查 API Key"},
      {"forbidden", "rerank", ScriptedReply::json(403, "Forbidden", ""), false, "认证失败（401/403）：请检查 API Key"},
      {"rerank answers", "rerank",
       ScriptedReply::json(200, "OK", R"({"results":[{"index":0,"relevance_score":0.12},{"index":1,"relevance_score":1}]})"),
       true, "连接成功 · 服务提供方可达"},
      {"rerank without results", "rerank", ScriptedReply::json(200, "OK", R"({"results":[]})"), false,
       kRerankUnexpected},
      {"rerank fractional index", "rerank",
       ScriptedReply::json(200, "OK", R"({"results":[{"index":1.5,"relevance_score":0.1}]})"), false,
       kRerankUnexpected},
      {"rerank negative index", "rerank",
       ScriptedReply::json(200, "OK", R"({"results":[{"index":-1,"relevance_score":0.1}]})"), false,
       kRerankUnexpected},
      {"rerank score as text", "rerank",
       ScriptedReply::json(200, "OK", R"({"results":[{"index":0,"relevance_score":"high"}]})"), false,
       kRerankUnexpected},
      {"embeddings answer", "embedding",
       ScriptedReply::json(200, "OK", R"({"data":[{"index":0,"embedding":[0.25,-1,3e-2]}],"model":"model-x"})"), true,
       "连接成功 · 服务提供方可达"},
      {"chat server asked for embeddings", "embedding",
       ScriptedReply::json(200, "OK", R"({"choices":[{"message":{"content":"pong"}}]})"), false, kUnexpected},
      {"embedding of text", "embedding", ScriptedReply::json(200, "OK", R"({"data":[{"embedding":["a"]}]})"), false,
       kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is scripted per probe, because a probe is expected to send exactly one request.
    server.script({c.reply});
    auto answer = probe({c.capability, server.base_url(), std::string("model-x"), std::string("typed-key")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->connected, c.connected);
    EXPECT_EQ(answer->next_step, c.next_step);
    // at() throws if nothing was recorded, so a failed connection must be written down just like a
    // good one.
    EXPECT_EQ(recorded.at(c.capability), c.connected);
  }
  const auto requests = server.requests();
  // With one request per case, requests[i] belongs to cases[i]: 2 is the refused embedding key, 4
  // the good rerank answer and 9 the good embedding answer. A case inserted in the middle shifts
  // the indexes below.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(requests[4].request_line, "POST /v1/rerank HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer typed-key");
  // An embedding provider is asked for one short embedding, where the
  // engine will send its texts.
  EXPECT_EQ(requests[2].request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(requests[9].request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(nlohmann::json::parse(requests[9].body), nlohmann::json::parse(R"({"model":"model-x","input":["ping"]})"));
  EXPECT_EQ(nlohmann::json::parse(requests[4].body),
            nlohmann::json::parse(R"({"model":"model-x","query":"ping","documents":["probe document one","probe document two"],"top_n":2})"));
}

TEST_F(ProbeFixture, TransportFailuresAreNamed) {
  // The limit is shortened so that the stalled reply ends the wait quickly; it stays in force for
  // the second probe too.
  services.timeout = std::chrono::milliseconds(300);
  server.script({ScriptedReply::of(ScriptedReply::Kind::Stall)});
  auto late = probe({"llm", server.base_url(), std::string("m"), std::nullopt});
  // A transport failure is still an answer, not an error envelope: the user gets advice in
  // next_step.
  ASSERT_TRUE(late);
  EXPECT_EQ(late->next_step, "连接超时：请确认服务已启动、地址与端口正确");

  // A port nobody listens on.
  auto refused = probe({"llm", std::string("http://127.0.0.1:9/v1"), std::string("m"), std::nullopt});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->connected);
  EXPECT_EQ(refused->next_step, "无法建立连接：请确认服务已启动、地址与端口正确");
  EXPECT_FALSE(recorded.at("llm"));
}

TEST_F(ProbeFixture, TheStoredKeyGoesOnlyToTheSavedEndpoint) {
  saved["llm"] = SavedProvider{server.base_url(), std::string("saved-model")};
  keys["llm"] = "stored-secret";
  FakeProviderServer other;
  struct Case {
    const char* name;
    std::optional<std::string> endpoint;
    std::string expected_authorization;
    FakeProviderServer* receiver;
  };
  // The stored key is tied to the saved address. A trailing slash does not make it another
  // address, but a different server must see no Authorization header, or typing a new address
  // would hand it the secret.
  const std::vector<Case> cases = {
      {"saved endpoint by default", std::nullopt, "Bearer stored-secret", &server},
      {"saved endpoint typed again", server.base_url() + "/", "Bearer stored-secret", &server},
      {"a new endpoint gets no stored key", other.base_url(), "<absent>", &other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.receiver->script({ScriptedReply::json(200, "OK", "{}")});
    auto answer = probe({"llm", c.endpoint, std::nullopt, std::nullopt});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->connected);
    // The first two cases share a receiver whose request list keeps growing, so only the last
    // entry belongs to this case.
    const auto requests = c.receiver->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Authorization"), c.expected_authorization);
    // Unlike the key, the saved model name is used for the new address as well.
    EXPECT_EQ(nlohmann::json::parse(requests.back().body)["model"], "saved-model");
  }
}

TEST_F(ProbeFixture, ALocalRerankNeedsNoKeyAndTheDefaultEndpointServesWhenNothingIsSaved) {
  server.script({ScriptedReply::json(200, "OK", R"({"results":[{"index":0,"relevance_score":1}]})")});
  // No address is typed and none is saved, so default_local_endpoint is used. It counts as local,
  // which lifts the key requirement that the refusal test shows for a public rerank address.
  auto answer = probe({"rerank", std::nullopt, std::string("bge"), std::nullopt});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->connected);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].request_line, "POST /v1/rerank HTTP/1.1");
  EXPECT_EQ(server.requests()[0].header("Authorization"), "<absent>");
}

TEST_F(ProbeFixture, ABlankTypedEndpointIsProbedAsTypedAndFails) {
  saved["llm"] = SavedProvider{server.base_url(), std::string("saved-model")};
  services.normalize_endpoint = [](std::string_view endpoint) -> Result<std::string, EndpointRefusal> {
    // Blanks are let through as an empty address here instead of being refused, so the probe
    // itself has to cope with one.
    if (endpoint.find_first_not_of(' ') == std::string_view::npos) return std::string();
    auto valid = validate_provider_endpoint(endpoint);
    if (!valid) return make_err(EndpointRefusal{"Provider 地址无效", "请检查 URL"});
    return *valid;
  };
  auto answer = probe({"llm", std::string("   "), std::string("m"), std::nullopt});
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->connected);
  EXPECT_EQ(answer->next_step, "服务可达但响应异常：请确认该地址为 OpenAI-compatible 接口且模型已就绪");
  // A silent fallback to the saved address would show up here as a request.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
