// The chat client against a real local HTTP server speaking the OpenAI wire
// format, with scripted good and bad answers.

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_provider_server.h"
#include "knowledge/providers/llm_client.h"
#include "provider_test_support.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::EventCapture;
using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kApiKey = "sk-secret-key-4711";

std::string reply_with(const std::string& content_json) {
  return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":)" +
         content_json + R"(}}],"usage":{"total_tokens":3}})";
}

struct ChatFixture : ::testing::Test {
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});

  LlmClient client(const std::string& base_url, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                   std::chrono::milliseconds base_delay = std::chrono::milliseconds(5)) {
    LlmConfig config;
    config.api_key = kApiKey;
    config.base_url = base_url;
    config.model = "configured-model";
    config.timeout = timeout;
    config.retry_base_delay = base_delay;
    auto built = LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(base_url, std::nullopt), consent),
        test_support::provider_transfers());
    EXPECT_TRUE(built) << built.error().message;
    return std::move(built).value();
  }

  static Result<std::string, RagError> chat(const LlmClient& client, ChatOptions options = {}) {
    return testing::run_to_end(client.chat_completion(
        "m", {{"system", "be brief"}, {"user", "hi \xE4\xBD\xA0\xE5\xA5\xBD"}}, 0.2f, options));
  }
};

TEST_F(ChatFixture, SendsTheWireRequestAndReturnsTheAnswerUntrimmed) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(200, "OK", reply_with(R"("  an answer \n")"))});
  EventCapture capture;
  auto client_under_test = client(server.base_url("/v1///"));
  ChatOptions options;
  options.max_tokens = 64;
  auto answer = chat(client_under_test, options);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "  an answer \n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/chat/completions HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"model":"m","temperature":0.2,"messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"hi 你好"}],"max_tokens":64})");

  auto start = capture.with_action("llm_request_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].message, "LLM request sending");
  EXPECT_EQ(EventCapture::field(start[0], "attempt"), "1");
  EXPECT_EQ(EventCapture::field(start[0], "max_retries"), "2");
  EXPECT_EQ(EventCapture::field(start[0], "max_tokens"), "64");
  EXPECT_EQ(EventCapture::field(start[0], "json_mode"), "false");
  EXPECT_EQ(EventCapture::field(start[0], "provider"), provider_log_label(server.base_url()));
  auto success = capture.with_action("llm_request_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(EventCapture::field(success[0], "attempts"), "1");
  EXPECT_NE(EventCapture::field(success[0], "elapsed_ms"), "<absent>");
  EXPECT_THAT(capture.all_text(), Not(HasSubstr(kApiKey)));
  EXPECT_THAT(capture.all_text(), Not(HasSubstr("127.0.0.1")));
  EXPECT_EQ(consent->asked().size(), 1u);
}

TEST_F(ChatFixture, RetriesServerErrorsWithBackoffThenReportsTheLastStatus) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(503, "Service Unavailable", "{}"),
                 ScriptedReply::json(503, "Service Unavailable", "{}"),
                 ScriptedReply::json(503, "Service Unavailable", "{}")});
  EventCapture capture;
  auto client_under_test = client(server.base_url(), std::chrono::seconds(5), std::chrono::milliseconds(40));
  const auto started = std::chrono::steady_clock::now();
  auto answer = chat(client_under_test);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), RagError::internal("LLM request returned 503 Service Unavailable: model=m, provider=" +
                                               provider_log_label(server.base_url())));
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));  // 40 ms, then 80 ms
  auto retries = capture.with_action("llm_request_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].message, "LLM upstream returned server error; retrying");
  EXPECT_EQ(EventCapture::field(retries[0], "status"), "503 Service Unavailable");
  EXPECT_EQ(EventCapture::field(retries[1], "attempt"), "2");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(consent->asked().size(), 3u);  // before every attempt
}

TEST_F(ChatFixture, TransportFailuresNameTheirKindAndThePreviousFailure) {
  FakeProviderServer server;
  auto slow = ScriptedReply::json(200, "OK", reply_with(R"("late")"));
  slow.delay = std::chrono::milliseconds(600);
  server.script({slow, ScriptedReply::json(502, "Bad Gateway", "{}"),
                 ScriptedReply::of(ScriptedReply::Kind::CloseWithoutReply)});
  EventCapture capture;
  auto client_under_test = client(server.base_url(), std::chrono::milliseconds(250));
  auto answer = chat(client_under_test);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "LLM request failed: model=m, provider=" + provider_log_label(server.base_url()) +
                                        ", error_kind=request, previous_error=server error 502 Bad Gateway");
  auto retries = capture.with_action("llm_request_retry");
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].message, "LLM request failed; retrying");
  EXPECT_EQ(EventCapture::field(retries[0], "error_kind"), "timeout");
  EXPECT_THAT(capture.all_text(), Not(HasSubstr(kApiKey)));
  EXPECT_THAT(answer.error().message, Not(HasSubstr(kApiKey)));

  // Nothing listens: every attempt fails to connect.
  auto unreachable = client("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  auto refused = chat(unreachable);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr(", error_kind=connect, previous_error=connect"));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("127.0.0.1")));
}

TEST_F(ChatFixture, ClientErrorsAndRedirectsFailAtOnce) {
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c : {Case{429, "Too Many Requests"}, Case{401, "Unauthorized"}, Case{301, "Moved Permanently"}}) {
    FakeProviderServer server;
    auto reply = ScriptedReply::json(c.status, c.reason, "{\"error\":\"no\"}");
    reply.extra_headers = {"Retry-After: 0", "Location: " + server.base_url("/elsewhere")};
    server.script({reply, ScriptedReply::json(200, "OK", reply_with(R"("x")"))});
    EventCapture capture;
    auto answer = chat(client(server.base_url()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "LLM request returned " + std::to_string(c.status) + " " + c.reason +
                                          ": model=m, provider=" + provider_log_label(server.base_url()));
    EXPECT_TRUE(capture.with_action("llm_request_retry").empty());
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
}

TEST_F(ChatFixture, RepliesThatAreNotAnswersFailWithTheirMessages) {
  struct Case {
    ScriptedReply reply;
    std::string message;  // "<provider>" stands for the label
  };
  const std::vector<Case> cases = {
      {ScriptedReply::json(200, "OK", R"({"choices":[]})"), "LLM response has no choices"},
      {ScriptedReply::json(200, "OK", reply_with(R"(" \n\t ")")), "LLM returned empty content"},
      {ScriptedReply::json(200, "OK", reply_with(R"("x")") + "garbage"),
       "LLM response decode failed: model=m, provider=<provider>, error_kind=decode"},
      {ScriptedReply::json(200, "OK", reply_with("null")),
       "LLM response decode failed: model=m, provider=<provider>, error_kind=decode"},
      {ScriptedReply::json(200, "OK", "{\"choices\":[{"), "LLM response decode failed: model=m, provider=<provider>, error_kind=decode"},
      {ScriptedReply::of(ScriptedReply::Kind::ResetMidBody),
       "LLM response decode failed: model=m, provider=<provider>, error_kind=body"},
  };
  for (const auto& c : cases) {
    FakeProviderServer server;
    server.script({c.reply});
    EventCapture capture;
    auto answer = chat(client(server.base_url()));
    ASSERT_FALSE(answer);
    std::string expected = c.message;
    if (auto at = expected.find("<provider>"); at != std::string::npos) {
      expected.replace(at, 10, provider_log_label(server.base_url()));
    }
    EXPECT_EQ(answer.error(), RagError::internal(expected));
    EXPECT_EQ(server.requests().size(), 1u) << expected;
    if (expected == "LLM returned empty content") {
      auto empty = capture.with_action("llm_empty_content");
      ASSERT_EQ(empty.size(), 1u);
      EXPECT_EQ(empty[0].level, EventLevel::Warn);
      EXPECT_THAT(empty[0].message, HasSubstr("thinking-mode model"));
    }
  }
}

TEST_F(ChatFixture, AttemptBudgetFollowsTheCallOptions) {
  for (std::uint32_t max_attempts : {0u, 1u, 2u}) {
    FakeProviderServer server;
    server.script(std::vector<ScriptedReply>(3, ScriptedReply::json(500, "Internal Server Error", "{}")));
    ChatOptions options;
    options.max_attempts = max_attempts;
    auto answer = chat(client(server.base_url()), options);
    ASSERT_FALSE(answer);
    EXPECT_EQ(server.requests().size(), max_attempts == 2 ? 2u : 1u) << max_attempts;
  }
}

TEST_F(ChatFixture, ConsentWithdrawnBetweenAttemptsStopsTheNextOne) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(503, "Service Unavailable", "{}"), ScriptedReply::json(200, "OK", reply_with("\"x\""))});
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed, ConsentDecision::Declined});
  auto client_under_test = client(server.base_url());
  auto answer = chat(client_under_test);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "PROVIDER_CONSENT_REQUIRED");
  EXPECT_EQ(answer.error().message,
            "remote provider 127.0.0.1:" + std::to_string(server.port()) + " (http://127.0.0.1:" +
                std::to_string(server.port()) +
                ") has no confirmed first-send consent (state: declined); nothing was sent. Confirm the provider "
                "before any source material leaves this device");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatFixture, JsonModeFallsBackOnceWithoutResponseFormat) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(400, "Bad Request", "{}"), ScriptedReply::json(200, "OK", reply_with(R"("{}")"))});
  EventCapture capture;
  ChatOptions options;
  options.json_mode = true;
  auto client_under_test = client(server.base_url());
  auto answer = testing::run_to_end(client_under_test.chat_completion_json("m", {{"user", "x"}}, 0.0f, options));
  ASSERT_TRUE(answer) << answer.error().message;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"(,"response_format":{"type":"json_object"}})"));
  EXPECT_THAT(requests[1].body, Not(HasSubstr("response_format")));
  auto fallback = capture.with_action("llm_json_mode_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].message, "LLM JSON mode failed; retrying without response_format");
  EXPECT_EQ(EventCapture::field(fallback[0], "error_code"), "INTERNAL");

  // A consent refusal also falls back, and the second call is refused again.
  FakeProviderServer refused_server;
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Dismissed});
  EventCapture refusal_capture;
  auto gated = client(refused_server.base_url());
  auto refused = testing::run_to_end(gated.chat_completion_json("m", {{"user", "x"}}, 0.0f, options));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PROVIDER_CONSENT_REQUIRED");
  EXPECT_THAT(refused.error().message, HasSubstr("(state: dismissed)"));
  auto refusal_fallback = refusal_capture.with_action("llm_json_mode_fallback");
  ASSERT_EQ(refusal_fallback.size(), 1u);
  EXPECT_EQ(EventCapture::field(refusal_fallback[0], "error_code"), "PROVIDER_CONSENT_REQUIRED");
  EXPECT_EQ(consent->asked().size(), 2u);
  EXPECT_TRUE(refused_server.requests().empty());
}

TEST(LlmClientConstruction, RefusesBadEndpointsAndUngatedInstalls) {
  auto consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  LlmConfig config;
  config.api_key = kApiKey;
  config.base_url = "https://api.example.com/v1?key=sk-secret-key-4711";
  auto bad = LlmClient::create(config, ConsentGate(provider_origin_from_endpoint(config.base_url, std::nullopt), consent),
      test_support::provider_transfers());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RagError::internal("LLM base_url is invalid: endpoint must not contain query parameters"));

  config.base_url = "HTTPS://API.Example.com:443/v1/";
  auto ungated = build_gated_llm_client(config, std::nullopt, nullptr, test_support::provider_transfers());
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error(), RagError::coded("PROVIDER_CONSENT_REQUIRED", std::string(kUngatedLlmSwapMessage)));

  auto gated = build_gated_llm_client(config, std::string("  OpenAI "), consent, test_support::provider_transfers());
  ASSERT_TRUE(gated);
  EXPECT_EQ((*gated)->base_url(), "https://api.example.com/v1");
  EXPECT_EQ((*gated)->consent().identity(), (ProviderIdentity{"https://api.example.com", "openai"}));

  auto regated = LlmClient(**gated).with_consent(ConsentGate(ProviderIdentity{"o", "v"}, consent));
  EXPECT_EQ(regated.consent().identity(), (ProviderIdentity{"o", "v"}));
}

TEST(LlmBackoff, DoublesFromTheBaseAndSaturates) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  EXPECT_EQ(backoff_delay(milliseconds(500), 0), milliseconds(500));
  EXPECT_EQ(backoff_delay(milliseconds(500), 1), milliseconds(1000));
  EXPECT_EQ(backoff_delay(nanoseconds(1), 40), nanoseconds(4294967295));
  EXPECT_EQ(backoff_delay(std::chrono::seconds(5000), 40), nanoseconds::max());
}

}  // namespace
}  // namespace ombrix::knowledge
