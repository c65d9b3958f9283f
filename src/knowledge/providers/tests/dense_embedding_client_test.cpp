// The remote embedder against a real local HTTP server speaking the OpenAI
// embeddings format.

#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_provider_server.h"
#include "knowledge/providers/dense_embedding_client.h"
#include "knowledge/providers/provider_endpoint.h"
#include "provider_test_support.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;
using ::testing::HasSubstr;

// A reply with one vector [i, i, i] per index.
std::string vectors_reply(std::size_t count, std::size_t first = 0) {
  std::string body = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    const std::string v = std::to_string(first + i);
    // The index field runs backwards while the values run forwards: vectors_reply(2, 4) holds
    // index 1 with [4,4,4], then index 0 with [5,5,5]. Tests that expect 4 before 5 therefore pin
    // the order of the array, and a client that sorted by index would fail them.
    body += R"({"object":"embedding","index":)" + std::to_string(count - 1 - i) + R"(,"embedding":[)" + v + "," + v +
            "," + v + "]}";
  }
  return body + R"(],"model":"e","usage":{"prompt_tokens":1}})";
}

// Tests choose the consent answers by replacing the consent member before they build a client or a
// gate; one built earlier keeps the object it was given. A script of a single Confirmed is enough
// for several batches, as the 17-text test shows.
struct EmbedFixture : ::testing::Test {
  std::shared_ptr<ScriptedConsent> consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});

  std::shared_ptr<DenseEmbeddingClient> client(const std::string& base_url, std::optional<std::string> key = std::nullopt,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The dimension of 3 has to match the three-element vectors of vectors_reply, or replies meant
    // to succeed would be refused for their length.
    EmbeddingConfig config;
    config.base_url = base_url;
    config.model = "e";
    config.api_key = std::move(key);
    config.dimension = 3;
    config.timeout = timeout;
    auto built = DenseEmbeddingClient::create(
        config, ConsentGate(provider_origin_from_endpoint(base_url, std::nullopt), consent),
            test_support::provider_transfers());
    EXPECT_TRUE(built) << built.error().message;
    return *built;
  }

  // Numbered texts let a test tell from a request body which part of the input went into which
  // batch: texts(17) ends in "t16".
  static std::vector<std::string> texts(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
    return out;
  }
};

// 17 texts are one more than a batch of 16 holds, so two requests go out. The second reply starts
// its values at 16, which makes vector i equal [i, i, i] across the batch boundary and exposes any
// mix-up between batches.
TEST_F(EmbedFixture, SendsBatchesInOrderAndKeepsTheReplyOrder) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(200, "OK", vectors_reply(16)), ScriptedReply::json(200, "OK", vectors_reply(1, 16))});
  // The base URL ends in a slash on purpose: the request line checked below must still have
  // exactly one slash before "embeddings".
  auto embedder = client(server.base_url("/v1/"));
  auto vectors = testing::run_to_end(embedder->embed(texts(17)));
  ASSERT_TRUE(vectors) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 17u);
  for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ((*vectors)[i], std::vector<float>(3, static_cast<float>(i)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/embeddings HTTP/1.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ");  // no key: "Bearer " and nothing after
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_THAT(requests[0].body, ::testing::StartsWith(R"({"model":"e","input":["t0","t1",)"));
  // The exact comparison also shows that the body has no fields besides model and input, in that
  // order.
  EXPECT_EQ(requests[1].body, R"({"model":"e","input":["t16"]})");
  EXPECT_EQ(consent->asked().size(), 2u);  // once per batch
  EXPECT_EQ(embedder->describe(), "e (remote)");
  EXPECT_EQ(embedder->dimension(), 3u);
}

// Empty input is a success with an empty result, not an error. The server has nothing scripted, so
// a stray request would be answered 500 and also show up in requests().
TEST_F(EmbedFixture, NoTextsMeansNoRequestAndNoConsentQuestion) {
  FakeProviderServer server;
  auto vectors = testing::run_to_end(client(server.base_url())->embed({}));
  ASSERT_TRUE(vectors);
  EXPECT_TRUE(vectors->empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(consent->asked().empty());
}

// Pins the exact text of each internal error, and with it the error_kind that tells how far the
// exchange got: connect when no connection was made, request when it closed before a reply,
// timeout when the reply was late, body when the reply broke off, decode when it arrived whole but
// could not be read.
TEST_F(EmbedFixture, EveryFailureHasItsMessage) {
  struct Case {
    ScriptedReply reply;
    std::size_t texts;
    std::string message;  // "<p>" stands for the provider label
  };
  // The reply itself is valid; only its 600 ms delay against the 250 ms timeout used in the loop
  // makes this case fail.
  auto slow = ScriptedReply::json(200, "OK", vectors_reply(1));
  slow.delay = std::chrono::milliseconds(600);
  // The 16 texts of the first case fit one batch, so the mismatch is within a single reply. The
  // 301 is reported, not followed. The 599 case sends the reason "Whatever" yet expects "<unknown
  // status code>", so the wording comes from the number and not from the provider's status line.
  // An embedding given as a string instead of an array of numbers counts as a decode failure.
  const std::vector<Case> cases = {
      {ScriptedReply::json(200, "OK", vectors_reply(15)), 16, "embedding count mismatch: expected 16, got 15"},
      {ScriptedReply::json(301, "Moved Permanently", "{}"), 1, "embedding request returned 301 Moved Permanently: provider=<p>, model=e"},
      {ScriptedReply::json(599, "Whatever", "{}"), 1, "embedding request returned 599 <unknown status code>: provider=<p>, model=e"},
      {ScriptedReply::json(200, "OK", "not json"), 1, "embedding response decode failed: provider=<p>, model=e, error_kind=decode"},
      {ScriptedReply::json(200, "OK", R"({"data":[{"embedding":"AAAA"}]})"), 1,
       "embedding response decode failed: provider=<p>, model=e, error_kind=decode"},
      {ScriptedReply::of(ScriptedReply::Kind::ResetMidBody), 1,
       "embedding response decode failed: provider=<p>, model=e, error_kind=body"},
      {ScriptedReply::of(ScriptedReply::Kind::CloseWithoutReply), 1,
       "embedding request failed: provider=<p>, model=e, error_kind=request"},
      {slow, 1, "embedding request failed: provider=<p>, model=e, error_kind=timeout"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the scripts and the recorded requests apart, so the count
    // of one request below belongs to this case alone.
    FakeProviderServer server;
    server.script({c.reply});
    // The temporary client lives until the end of the full expression, and run_to_end finishes
    // inside it, so the embedder outlives its own request.
    auto result = testing::run_to_end(client(server.base_url(), "sk-secret-9", std::chrono::milliseconds(250))->embed(texts(c.texts)));
    ASSERT_FALSE(result) << c.message;
    std::string expected = c.message;
    // The label depends on the server's port, which is known only once the server runs, so the
    // table holds a three-character placeholder that is filled in here. The count mismatch message
    // has none and stays as it is.
    if (auto at = expected.find("<p>"); at != std::string::npos) expected.replace(at, 3, provider_log_label(server.base_url()));
    // The whole error is compared, so the key sent with this request has no place in the message.
    EXPECT_EQ(result.error(), RagError::internal(expected));
    EXPECT_EQ(server.requests().size(), 1u) << expected;
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer sk-secret-9");
  }

  // This case needs an address where nobody answers instead of a scripted reply, so it stands
  // outside the table. Only the end of the message is matched.
  auto unreachable = client("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  auto refused = testing::run_to_end(unreachable->embed(texts(1)));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr(", error_kind=connect"));
}

// Which answers a caller waits out and which are the provider's verdict on
// the request: 408, 429 and 5xx are outages (internal errors, the provider
// unreachable, its Retry-After kept), any other 4xx a refusal that names the
// answer, with the provider's own words when it gave some. A refusal of the
// texts leaves the provider reachable; one of the caller (its key, its
// rights, the model) names what to mend and the command that mends it, and
// the status shows it, as it does vectors of another length.
TEST_F(EmbedFixture, RefusalsAreToldApartFromOutagesAndNameTheProvidersAnswer) {
  using Reach = ProviderHealth::Reach;
  // An empty reason marks an outage and selects the branch that expects an uncoded error. The
  // retry_after of zero is checked as well: a case that leaves it out claims that no wait is
  // passed on.
  struct Case {
    ScriptedReply reply;
    Reach reach;
    std::vector<std::string> reason;  // what the refusal's reason holds; none for an outage
    bool texts_refused = false;       // the texts, not the caller
    std::chrono::milliseconds retry_after{0};
  };
  // Each refusal blamed on the caller must name this command in its reason; the two refusals of
  // the texts are matched against sentences that do not have it.
  const std::string fix = "knowledge_provider_save";
  auto asks_to_wait = ScriptedReply::json(429, "Too Many Requests", R"({"error":"slow down"})");
  asks_to_wait.extra_headers = {"Retry-After: 5"};
  // 86400 seconds is far more than the client will pass on: the table expects 600, the upper limit
  // also reached by the date a year ahead.
  auto asks_for_a_day = ScriptedReply::json(503, "Service Unavailable", "{}");
  asks_for_a_day.extra_headers = {"Retry-After: 86400"};
  // The date forms count from the answer's Date; a date gone by asks for
  // no wait, one that does not parse neither.
  const auto by_date = [](std::vector<std::string> headers) {
    auto reply = ScriptedReply::json(503, "Service Unavailable", "{}");
    reply.extra_headers = std::move(headers);
    return reply;
  };
  // The dates below are measured from this one: 07:28:30 gives 30 seconds, 07:29:00 gives 60 and
  // 07:28:07 gives 7, while 07:27:00 lies a minute back and gives 0. The answer's own Date keeps
  // these results independent of the day the test runs.
  const std::string sent = "Date: Wed, 21 Oct 2015 07:28:00 GMT";
  // No Date goes with this one, and the fake server adds none, so the wait is counted from the
  // local clock, for which 2015 is long past: the result is zero.
  const auto asks_by_date = by_date({"Retry-After: Wed, 21 Oct 2015 07:28:00 GMT"});
  const auto asks_by_date_later = by_date({sent, "Retry-After: Wed, 21 Oct 2015 07:28:30 GMT"});
  // HTTP has three date forms, and a recipient has to accept them all: the usual one above, this
  // older one with a two-digit year, and the asctime form on the next line.
  const auto asks_by_obsolete_date = by_date({sent, "Retry-After: Wednesday, 21-Oct-15 07:29:00 GMT"});
  const auto asks_by_c_library_date = by_date({sent, "Retry-After: Wed Oct 21 07:28:07 2015"});
  const auto asks_by_date_next_year = by_date({sent, "Retry-After: Fri, 21 Oct 2016 07:28:00 GMT"});
  const auto asks_by_date_gone_by = by_date({sent, "Retry-After: Wed, 21 Oct 2015 07:27:00 GMT"});
  const auto asks_by_impossible_date = by_date({sent, "Retry-After: Wed, 32 Oct 2015 07:28:30 GMT"});
  // The provider's words are taken from error.message or from a plain string in error, and a line
  // break in them becomes a space. 405 is blamed on the caller because it would meet every text
  // alike. In the 200 case the count is right and the first vector has 3 values, so only a check
  // that goes past the first vector finds the one with 2.
  const std::vector<Case> cases = {
      {ScriptedReply::json(400, "Bad Request", R"({"error":{"message":"input holds a forbidden\nword","type":"x"}})"),
       Reach::Reachable, {"嵌入服务拒绝了此请求（HTTP 400 Bad Request：input holds a forbidden word）"}, true},
      {ScriptedReply::json(413, "Payload Too Large", R"({"error":"too many tokens"})"), Reach::Reachable,
       {"嵌入服务拒绝了此请求（HTTP 413 Payload Too Large：too many tokens）"}, true},
      {ScriptedReply::json(401, "Unauthorized", "{}"), Reach::Refused, {"API Key", "HTTP 401 Unauthorized", fix}},
      {ScriptedReply::json(403, "Forbidden", "{}"), Reach::Refused, {"API Key", "模型 e", "HTTP 403 Forbidden", fix}},
      {ScriptedReply::json(404, "Not Found", R"({"error":{"message":"no such model"}})"), Reach::Refused,
       {"模型 e", "HTTP 404 Not Found：no such model", fix}},
      {ScriptedReply::json(405, "Method Not Allowed", "{}"), Reach::Refused, {"每一段文本", "HTTP 405", "模型 e", fix}},
      {ScriptedReply::json(200, "OK", R"({"data":[{"embedding":[1,2,3]},{"embedding":[1,2]}]})"), Reach::Refused,
       {"模型 e", "2 维", "索引为 3 维", fix}},
      {ScriptedReply::json(408, "Request Timeout", "{}"), Reach::Unreachable, {}},
      {asks_to_wait, Reach::Unreachable, {}, false, std::chrono::seconds(5)},
      {ScriptedReply::json(500, "Internal Server Error", "{}"), Reach::Unreachable, {}},
      {asks_for_a_day, Reach::Unreachable, {}, false, std::chrono::seconds(600)},
      {asks_by_date, Reach::Unreachable, {}, false},
      {asks_by_date_later, Reach::Unreachable, {}, false, std::chrono::seconds(30)},
      {asks_by_obsolete_date, Reach::Unreachable, {}, false, std::chrono::seconds(60)},
      {asks_by_c_library_date, Reach::Unreachable, {}, false, std::chrono::seconds(7)},
      {asks_by_date_next_year, Reach::Unreachable, {}, false, std::chrono::seconds(600)},
      {asks_by_date_gone_by, Reach::Unreachable, {}, false},
      {asks_by_impossible_date, Reach::Unreachable, {}, false},
  };
  for (const auto& c : cases) {
    // Several cases share status 503, so the trace adds the headers to tell which one failed.
    std::string trace = std::to_string(c.reply.status);
    for (const auto& header : c.reply.extra_headers) trace += "; " + header;
    SCOPED_TRACE(trace);
    FakeProviderServer server;
    server.script({c.reply});
    auto embedder = client(server.base_url());
    // Two texts match the two vectors of the 200 case; with another number the count check could
    // fail in place of the length check.
    auto result = testing::run_to_end(embedder->embed(texts(2)));
    ASSERT_FALSE(result);
    // The 200 case fails on its contents, not on its status, so it has no "returned" message to
    // look for.
    if (c.reply.status != 200) {
      EXPECT_THAT(result.error().message, HasSubstr("embedding request returned " + std::to_string(c.reply.status)));
      EXPECT_THAT(result.error().message, HasSubstr("provider=" + provider_log_label(server.base_url())));
    }
    const auto health = embedder->provider_health()->report();
    EXPECT_EQ(health.reach, c.reach);
    if (!c.reason.empty()) {
      EXPECT_EQ(result.error().code, kEmbeddingRefusedCode);
      for (const auto& part : c.reason) EXPECT_THAT(result.error().reason, HasSubstr(part));
      // Only a refusal of the texts is permanent. One blamed on the key, the rights or the model
      // can end once the settings are mended, so it must not be marked so.
      EXPECT_EQ(result.error().permanent, c.texts_refused);
      // After a refusal of the texts the provider counts as reachable, so the status is compared
      // with the reason only when the caller was refused.
      if (c.reach == Reach::Refused) {
        EXPECT_EQ(health.failure, result.error().reason);
      }
    } else {
      EXPECT_FALSE(result.error().is_coded()) << result.error().display();
    }
    EXPECT_EQ(result.error().retry_after, c.retry_after);
    EXPECT_EQ(server.requests().size(), 1u) << "a failed request is never repeated by the client itself";
  }
}

// A date without the answer's own Date counts from this machine's clock.
TEST_F(EmbedFixture, ARetryAfterDateWithoutTheAnswersDateCountsFromNow) {
  // 90 seconds stays well below the limit of 600, so the result shows the real difference and not
  // the cap.
  const std::time_t later = std::time(nullptr) + 90;
  std::tm parts{};
  ::gmtime_r(&later, &parts);
  char date[64];
  // strftime returns 0 when the text does not fit; the date takes 29 characters, so 64 bytes are
  // ample. The day and month names follow the C locale, which is English unless the program
  // changes it.
  ASSERT_GT(std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts), 0u);
  auto reply = ScriptedReply::json(429, "Too Many Requests", "{}");
  reply.extra_headers = {std::string("Retry-After: ") + date};
  FakeProviderServer server;
  server.script({reply});
  auto result = testing::run_to_end(client(server.base_url())->embed(texts(1)));
  ASSERT_FALSE(result);
  // Whole seconds, and the answer took a moment to come.
  EXPECT_LE(result.error().retry_after, std::chrono::seconds(90)) << date;
  // The lower bound leaves 30 seconds for a slow machine, yet still fails if the date is ignored,
  // since the wait would then be zero.
  EXPECT_GE(result.error().retry_after, std::chrono::seconds(60)) << date;
}

// The latest request decides what the status shows: unknown before any,
// unreachable with the failure after a refused connection or an error
// status, reachable again after an answer; copies behind another gate share
// it, and a consent refusal (nothing sent) changes nothing.
TEST_F(EmbedFixture, TheLatestRequestSetsTheProvidersReach) {
  using Reach = ProviderHealth::Reach;
  FakeProviderServer server;
  server.script({ScriptedReply::json(503, "Service Unavailable", "{}"), ScriptedReply::json(200, "OK", vectors_reply(1))});
  auto embedder = client(server.base_url());
  // The health object is fetched once and read again after each request, so the test also shows
  // that the client updates this same object and does not replace it.
  const auto health = embedder->provider_health();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->report().reach, Reach::Unknown);
  ASSERT_FALSE(testing::run_to_end(embedder->embed(texts(1))));
  EXPECT_EQ(health->report().reach, Reach::Unreachable);
  EXPECT_THAT(health->report().failure, HasSubstr("503 Service Unavailable"));
  ASSERT_TRUE(testing::run_to_end(embedder->embed(texts(1))));
  EXPECT_EQ(health->report().reach, Reach::Reachable);
  EXPECT_EQ(health->report().failure, "");

  // This affects only the gate built on the next line; the first embedder keeps the Confirmed
  // consent it was created with.
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Disabled});
  auto gated = embedder->with_consent(ConsentGate(provider_origin_from_endpoint(server.base_url(), std::nullopt), consent));
  EXPECT_EQ(gated->provider_health(), health);
  // Both scripted replies are used up, so a request that slipped past the gate would get a 500 and
  // turn the state to Unreachable. That it stays Reachable proves nothing was sent.
  ASSERT_FALSE(testing::run_to_end(gated->embed(texts(1))));
  EXPECT_EQ(health->report().reach, Reach::Reachable) << "nothing was sent";

  // client() reads the fixture's consent, so without this reset the last case would stop at the
  // gate and never try to connect.
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  auto unreachable = client("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  ASSERT_FALSE(testing::run_to_end(unreachable->embed(texts(1))));
  EXPECT_EQ(unreachable->provider_health()->report().reach, Reach::Unreachable);
  EXPECT_THAT(unreachable->provider_health()->report().failure, HasSubstr("error_kind=connect"));
}

// Consent is asked before each batch, so it can be withdrawn in the middle of a call. The first 16
// vectors have arrived by then, yet the caller gets only the error and no partial result.
TEST_F(EmbedFixture, ConsentRefusedBeforeTheSecondBatchDiscardsTheFirst) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(200, "OK", vectors_reply(16)), ScriptedReply::json(200, "OK", vectors_reply(1))});
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed, ConsentDecision::Disabled});
  auto embedder = client(server.base_url());
  auto result = testing::run_to_end(embedder->embed(texts(17)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "PROVIDER_CONSENT_REQUIRED");
  EXPECT_THAT(result.error().message, HasSubstr("(state: disabled); nothing was sent."));
  EXPECT_EQ(server.requests().size(), 1u);

  // Both scripted decisions are spent, and the test expects the last one, Disabled, to go on
  // applying.
  auto check = testing::run_to_end(embedder->check_consent());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code, "PROVIDER_CONSENT_REQUIRED");
  EXPECT_EQ(server.requests().size(), 1u);  // the check alone sends nothing
}

// embed_blocking needs no run_to_end around it and must keep both the reply order and the consent
// error of the asynchronous path.
TEST_F(EmbedFixture, RunsToTheEndForSynchronousCallers) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(200, "OK", vectors_reply(2, 4))});
  auto vectors = embed_blocking(*client(server.base_url()), texts(2));
  ASSERT_TRUE(vectors) << vectors.error().message;
  EXPECT_EQ(*vectors, (EmbeddingVectors{{4, 4, 4}, {5, 5, 5}}));
  // Unknown is refused just like Disabled: only a confirmed consent lets texts out.
  consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Unknown});
  auto refused = embed_blocking(*client(server.base_url()), texts(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PROVIDER_CONSENT_REQUIRED");
}

// Nothing is sent here, so the example hosts are never contacted; the test covers what is decided
// while the embedder is built.
TEST(RemoteEmbedderConstruction, RefusesBadEndpointsAndMissingConsent) {
  auto consent = std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  EmbeddingConfig config;
  config.provider = EmbeddingProviderKind::Remote;
  config.base_url = "ftp://files.example.com/";
  auto bad = build_remote_embedder(config, std::nullopt, consent, test_support::provider_transfers());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RagError::internal("embedding base_url is invalid: scheme must be http or https"));

  config.base_url = "https://emb.example.com/v1";
  // A missing consent object fails at construction, before there is an embedder that could send
  // anything.
  auto ungated = build_remote_embedder(config, std::nullopt, nullptr, test_support::provider_transfers());
  ASSERT_FALSE(ungated);
  EXPECT_EQ(ungated.error(),
            RagError::coded("PROVIDER_CONSENT_REQUIRED", std::string(kRemoteProviderWithoutConsentMessage)));

  auto built = build_remote_embedder(config, std::string("Vendor"), consent, test_support::provider_transfers());
  ASSERT_TRUE(built);
  // The factory hands out a more general type, so the cast both checks which class was built and
  // gives access to its consent gate.
  auto* dense = dynamic_cast<DenseEmbeddingClient*>(built->get());
  ASSERT_NE(dense, nullptr);
  // The identity holds the origin without the "/v1" path, and the vendor in lower case: "Vendor"
  // becomes "vendor".
  EXPECT_EQ(dense->consent().identity(), (ProviderIdentity{"https://emb.example.com", "vendor"}));
  auto regated = dense->with_consent(ConsentGate(ProviderIdentity{"o", "v"}, consent));
  EXPECT_EQ(regated->consent().identity(), (ProviderIdentity{"o", "v"}));
}

}  // namespace
}  // namespace ombrix::knowledge
