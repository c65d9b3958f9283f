// The rerank stage against a real HTTP server that answers like a rerank
// service (or a broken one), the consent checks, the score cache, the
// fallback order, and construction from the configuration.

#include "knowledge/retrieval/reranker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/providers/tests/provider_test_support.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedConsent;
using testing::ScriptedReply;

// Drives the rerank stage against a scripted HTTP server: a test queues replies, runs the call to
// its end on a one-thread pool, then compares hits, trace notes, log messages and the number of
// requests received. The remote client is also called directly, where a failure comes back as an
// error instead of a fallback order. The fixture controls the clock, the index revision and the
// consent answers, so expiry and refusal happen on cue. The last tests use no server and check
// construction, endpoint building, the cache and score finalisation as plain calls.
constexpr const char* kKey = "rk-secret-key-123456";

// Records log events for as long as the object lives, then puts the previous sink back. The sink
// captures this, so the object must stay in place and outlive the calls it observes. The mutex is
// there because an event may be emitted on the pool thread while the test thread reads.
struct Events {
  std::mutex mutex;
  std::vector<InternalEvent> seen;
  EventSink previous;
  Events() {
    previous = set_event_sink([this](const InternalEvent& e) {
      std::lock_guard lock(mutex);
      seen.push_back(e);
    });
  }
  ~Events() { set_event_sink(previous); }
  // Returns a copy made under the lock, in order of arrival, so a test can index into it while
  // further events come in.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.message);
    return out;
  }
};

RetrievalHit hit(std::string id, std::string text, float score) {
  RetrievalHit h;
  h.chunk_id = std::move(id);
  h.text = std::move(text);
  h.score = score;
  return h;
}

// The hits are already in descending score order. The last score, 0.02, lies above the default
// fallback floor of 0.01 and exactly on the floor that the fallback test sets.
std::vector<RetrievalHit> three_hits() {
  return {hit("c0", "alpha text", 0.5f), hit("c1", "beta text", 0.3f), hit("c2", "gamma text", 0.02f)};
}

// Reduces hits to id and score, so one comparison checks order, membership and the exact float
// values.
std::vector<std::pair<std::string, float>> scored(const std::vector<RetrievalHit>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.chunk_id, h.score);
  return out;
}
using Scored = std::vector<std::pair<std::string, float>>;

// The index is a signed int so that a test can also send a negative one. Scores go out as doubles
// and are compared as floats, so 0.7 in a reply is expected back as 0.7f.
std::string answer(const std::vector<std::pair<int, double>>& items) {
  nlohmann::json results = nlohmann::json::array();
  for (const auto& [index, score] : items) results.push_back({{"index", index}, {"relevance_score", score}});
  return nlohmann::json{{"results", results}, {"id", "x"}}.dump();
}

class RerankerTest : public ::testing::Test {
 protected:
  // Builds a reranker on the fixture's clock and without a consent gate. A missing endpoint or key
  // does not fail the build; it shows up when the reranker is used.
  Reranker remote(std::optional<std::string> endpoint, std::optional<std::string> key = std::string(kKey),
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    RerankConfig config;
    config.model = "rerank-model";
    config.endpoint = std::move(endpoint);
    config.api_key = std::move(key);
    config.timeout = timeout;
    auto reranker = Reranker::from_config(config, inference::LocalRerankRuntime{},
        test_support::provider_transfers(), clock_);
    EXPECT_TRUE(reranker) << reranker.error().display();
    // The lookup reads revision_ when it is called, so a test can change the index revision after
    // the reranker is built. It captures the fixture, which therefore has to outlive the reranker.
    return reranker->with_env([this](std::string_view name) -> std::optional<std::string> {
      if (name == "RAG_INDEX_REVISION" && revision_) return *revision_;
      return std::nullopt;
    });
  }
  // Keeps the scripted consent in the fixture so a test can see what was asked. The gate is
  // attached to the temporary that remote() returns, while that is the sole holder of its backend;
  // on a copy whose backend is shared, the gate would be dropped, as the construction test shows.
  Reranker gated(std::vector<ConsentDecision> answers) {
    consent_ = std::make_shared<ScriptedConsent>(std::move(answers));
    auto gate = build_consent_gate(server_.base_url(), std::nullopt, consent_);
    return remote(rerank_endpoint_url(server_.base_url())).with_consent_gate(gate);
  }
  RerankStageResult rerank(const Reranker& reranker, std::vector<RetrievalHit> hits, std::string query,
                           std::size_t top_k) {
    return testing::run_to_end(reranker.rerank(std::move(hits), std::move(query), top_k, pool_.get_executor()));
  }

  // Counts in milliseconds: advancing by 299,000 and then 1,000 adds up to the 300 seconds after
  // which a cached score expires.
  ManualClock clock_{1'000'000};
  std::optional<std::string> revision_;
  FakeProviderServer server_;
  std::shared_ptr<ScriptedConsent> consent_;
  // Declared last and so destroyed first: the pool's destructor joins its thread while the clock,
  // revision and server are still alive.
  boost::asio::thread_pool pool_{1};
};

TEST_F(RerankerTest, RemoteClientRequestAndEveryFailureText) {
  const auto endpoint = rerank_endpoint_url(server_.base_url());
  const std::string label = "provider=" + provider_log_label(endpoint) + ", model=rerank-model";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::string error;  // empty: success
  };
  // The target is on the same server, so a client that followed the redirect would add a request
  // and break the count after the loop.
  auto with_location = ScriptedReply::json(301, "Moved Permanently", "");
  with_location.extra_headers = {"Location: " + server_.base_url("/elsewhere")};
  auto stall = ScriptedReply::of(ScriptedReply::Kind::Stall);
  // The expected text depends on how far the exchange gets. A status other than success is quoted
  // with its standard phrase, which is why 599 ignores the server's "Whatever". A complete body
  // that does not decode gives error_kind=decode, a body cut short gives body, and no reply gives
  // request or timeout. With three documents, the indexes 3 and 7 are merely skipped and leave
  // nothing usable, while -1 fails the decoding of the whole answer.
  const std::vector<Case> cases = {
      {"unauthorized", {ScriptedReply::json(401, "Unauthorized", "{}")}, "rerank request returned 401 Unauthorized: " + label},
      {"redirect", {with_location}, "rerank request returned 301 Moved Permanently: " + label},
      {"server error", {ScriptedReply::json(503, "Service Unavailable", "x")},
       "rerank request returned 503 Service Unavailable: " + label},
      {"odd status", {ScriptedReply::json(599, "Whatever", "x")}, "rerank request returned 599 <unknown status code>: " + label},
      {"empty results", {ScriptedReply::json(200, "OK", R"({"results":[]})")}, "rerank response contained no usable results"},
      {"indexes too large", {ScriptedReply::json(200, "OK", answer({{3, 0.9}, {7, 0.1}}))},
       "rerank response contained no usable results"},
      {"score missing", {ScriptedReply::json(200, "OK", R"({"results":[{"index":0}]})")},
       "rerank response decode failed: " + label + ", error_kind=decode"},
      {"negative index", {ScriptedReply::json(200, "OK", answer({{-1, 0.5}}))},
       "rerank response decode failed: " + label + ", error_kind=decode"},
      {"trailing text", {ScriptedReply::json(200, "OK", answer({{0, 0.5}}) + " x")},
       "rerank response decode failed: " + label + ", error_kind=decode"},
      {"not json", {ScriptedReply::json(200, "OK", "<html>")},
       "rerank response decode failed: " + label + ", error_kind=decode"},
      {"reset mid body", {ScriptedReply::of(ScriptedReply::Kind::ResetMidBody)},
       "rerank response decode failed: " + label + ", error_kind=body"},
      {"closed without reply", {ScriptedReply::of(ScriptedReply::Kind::CloseWithoutReply)},
       "rerank request failed: " + label + ", error_kind=request"},
      {"stalled", {stall}, "rerank request failed: " + label + ", error_kind=timeout"},
  };
  // The short timeout keeps the stalled case from waiting out the default of ten seconds.
  const auto reranker = remote(endpoint, std::string(kKey), std::chrono::milliseconds(1500));
  const auto& backend = std::get<RemoteRerankBackend>(*reranker.backend());
  for (const auto& c : cases) {
    server_.script(c.replies);
    const auto hits = three_hits();
    auto result = testing::run_to_end(remote_rerank("q", hits, 2, reranker.model(), backend));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), RagError::internal(c.error)) << c.name;
    // Error texts can end up in logs, so the key must not appear in them.
    EXPECT_EQ(result.error().message.find(kKey), std::string::npos);
  }
  // One request per case: the redirect was not followed.
  EXPECT_EQ(server_.requests().size(), cases.size());

  // The request: the body's members in order, the bearer key, top_n at least 1.
  server_.script({ScriptedReply::json(200, "OK", answer({{2, 0.7}, {0, 1.5}, {2, -0.25}, {9, 1.0}}))});
  const auto hits = three_hits();
  // A top_k of 0 is sent as top_n 1, yet three entries come back: the client returns what the
  // service scored and leaves removing duplicates and cutting to the stage. Index 9 has no
  // document among the three and is skipped. The quotes in the query check that it is escaped in
  // the JSON body.
  auto ok = testing::run_to_end(remote_rerank("which \"one\"", hits, 0, reranker.model(), backend));
  ASSERT_TRUE(ok) << ok.error().display();
  // The service's order, repeated indexes repeated, unknown ones skipped,
  // scores unchanged.
  EXPECT_EQ(scored(*ok), (Scored{{"c2", 0.7f}, {"c0", 1.5f}, {"c2", -0.25f}}));
  const auto sent = server_.requests().back();
  EXPECT_EQ(sent.request_line, "POST /v1/rerank HTTP/1.1");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.body, R"({"model":"rerank-model","query":"which \"one\"","documents":["alpha text","beta text","gamma text"],"top_n":1})");
}

TEST_F(RerankerTest, RemoteClientConfigurationChecksComeFirst) {
  const auto hits = three_hits();
  const std::vector<RetrievalHit> none;
  auto no_endpoint = remote(std::nullopt);
  auto no_key = remote(rerank_endpoint_url(server_.base_url()), std::nullopt);
  auto call = [&](const Reranker& r, const std::vector<RetrievalHit>& h) {
    return testing::run_to_end(remote_rerank("q", h, 3, r.model(), std::get<RemoteRerankBackend>(*r.backend())));
  };
  // The hit list is empty here and the endpoint error still comes back, so this check runs before
  // the shortcut for empty lists.
  EXPECT_EQ(call(no_endpoint, none).error().message, "RERANK_BINDING_HOST is not configured");
  EXPECT_EQ(call(no_key, hits).error().message, "RERANK_API_KEY is not configured");
  auto complete = remote(rerank_endpoint_url(server_.base_url()));
  // With endpoint and key present, an empty list is a success with no results, and the server sees
  // no request.
  auto empty = call(complete, none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RerankerTest, ScoresAreThresholdedDeduplicatedAndCachedAllOrNothing) {
  auto reranker = gated({ConsentDecision::Confirmed}).with_threshold(0.2f);
  // c1 twice: the better copy wins; c2 falls under the threshold.
  server_.script({ScriptedReply::json(200, "OK", answer({{1, 0.3}, {0, 0.9}, {1, 0.6}, {2, 0.1}}))});
  auto first = rerank(reranker, three_hits(), "query", 3);
  EXPECT_EQ(scored(first.hits), (Scored{{"c0", 0.9f}, {"c1", 0.6f}}));
  EXPECT_EQ(first.trace.rerank_note, "threshold_filtered");
  EXPECT_FALSE(first.trace.rerank_fallback);
  EXPECT_EQ(first.trace.rerank_model, "rerank-model");
  // Counts the hits left after the threshold and the removal of duplicates, not the three
  // candidates that were scored.
  EXPECT_EQ(first.trace.reranked_count, 2u);
  // Scores are cached before the threshold applies: c2's 0.1 is stored although the hit was
  // dropped. Without it the next call would miss one candidate and have to ask the service again.
  EXPECT_EQ(reranker.score_cache()->size(), 3u);  // the last write of c1 wins

  auto cached = rerank(reranker, three_hits(), "query", 3);
  EXPECT_EQ(scored(cached.hits), (Scored{{"c0", 0.9f}, {"c1", 0.6f}}));
  // The threshold is applied to cached scores as well, so c2 stays out, but the note now tells
  // where the scores came from.
  EXPECT_EQ(cached.trace.rerank_note, "runtime_score_cache");
  EXPECT_EQ(server_.requests().size(), 1u);

  // One candidate more, a new revision, or an expired entry: scored again.
  auto more = three_hits();
  more.push_back(hit("c3", "delta text", 0.01f));
  // One reply for each of the three calls below that must reach the service. Each scores a single
  // document, so a cached score mixed into the answer would show up as an extra hit.
  server_.script({ScriptedReply::json(200, "OK", answer({{3, 0.5}})),
                  ScriptedReply::json(200, "OK", answer({{0, 0.4}})),
                  ScriptedReply::json(200, "OK", answer({{0, 0.8}}))});
  // Three of the four candidates are cached, but the one miss sends the whole list, and the answer
  // is built from the reply alone: c3 comes back without the cached c0 and c1.
  EXPECT_EQ(scored(rerank(reranker, more, "query", 3).hits), (Scored{{"c3", 0.5f}}));
  // The revision is part of the cache key, so the scores stored without one are not found. They
  // stay in the cache and are found again after the reset below.
  revision_ = "rev-2";
  EXPECT_EQ(scored(rerank(reranker, three_hits(), "query", 3).hits), (Scored{{"c0", 0.4f}}));
  revision_.reset();
  // The clock has not moved since the first call, so its entries are now 299 seconds old and still
  // valid.
  clock_.advance(299'000);
  EXPECT_EQ(rerank(reranker, three_hits(), "query", 3).trace.rerank_note, "runtime_score_cache");
  // At exactly 300 seconds the entries have expired. The lookup one second earlier did not extend
  // their life.
  clock_.advance(1'000);
  EXPECT_EQ(scored(rerank(reranker, three_hits(), "query", 3).hits), (Scored{{"c0", 0.8f}}));
  EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(RerankerTest, FailuresFallBackToTheRetrievalOrderAboveTheFloor) {
  Events events;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto reranker = remote(rerank_endpoint_url(server_.base_url()))
                      .with_consent_gate(build_consent_gate(server_.base_url(), std::nullopt,
                                                            std::make_shared<ScriptedConsent>(std::vector{ConsentDecision::Confirmed})))
                      .with_fallback_min_score(0.02f);
  server_.script({ScriptedReply::json(500, "Internal Server Error", "")});
  auto hits = three_hits();
  hits.push_back(hit("c3", "nan text", nan));
  // Just under the floor of 0.02, so it is dropped in the first call and returns as the last hit
  // once the floor is 0.
  hits.push_back(hit("c4", "low text", 0.0199f));
  hits.push_back(hit("c5", "top text", 0.9f));
  // Six candidates go in. NaN and 0.0199 fall out, and the other four come back in descending
  // score order, with c5 moved from last to first.
  auto result = rerank(reranker, hits, "query", 10);
  // Sorted, filtered by the floor (exactly the floor stays, NaN goes).
  EXPECT_EQ(scored(result.hits), (Scored{{"c5", 0.9f}, {"c0", 0.5f}, {"c1", 0.3f}, {"c2", 0.02f}}));
  EXPECT_EQ(result.trace.rerank_fallback, true);
  EXPECT_EQ(result.trace.rerank_note, "api_unavailable");
  // A failed call leaves no scores to reuse, so the next one sends again and needs its own
  // scripted reply.
  server_.script({ScriptedReply::json(500, "Internal Server Error", "")});
  auto all = rerank(reranker.with_fallback_min_score(-1.0f), hits, "query", 10);  // floor 0
  EXPECT_EQ(all.hits.size(), 5u);  // NaN dropped
  EXPECT_EQ(all.hits.back().chunk_id, "c4");
  server_.script({ScriptedReply::json(500, "Internal Server Error", "")});
  EXPECT_EQ(scored(rerank(reranker, three_hits(), "query", 0).hits), (Scored{{"c0", 0.5f}}));  // top_k 0 keeps one
  EXPECT_EQ(events.messages().front(), "rerank unavailable, using existing retrieval order");

  // Without an endpoint nothing is sent; no hits give an empty fallback.
  auto unconfigured = remote(std::nullopt);
  auto empty = rerank(unconfigured, {}, "query", 3);
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_EQ(empty.trace.rerank_note, "api_unavailable");
  // With endpoint and key, no hits send nothing and are not a failure.
  auto nothing = rerank(reranker, {}, "query", 3);
  EXPECT_TRUE(nothing.hits.empty());
  EXPECT_EQ(nothing.trace.rerank_note, "threshold_filtered");
  EXPECT_FALSE(nothing.trace.rerank_fallback);
}

// Ranking off is a remote backend with no endpoint: every search falls back
// the same way, and the log says so once per built reranker, while a
// configured service that fails is reported at every search.
TEST_F(RerankerTest, AnUnconfiguredServiceIsReportedOncePerBuild) {
  Events events;
  // Counts over everything recorded since the test began, so the expected numbers below are
  // running totals.
  auto count_fallbacks = [&events] {
    const auto messages = events.messages();
    return std::count(messages.begin(), messages.end(), "rerank unavailable, using existing retrieval order");
  };
  auto unconfigured = remote(std::nullopt);
  for (int i = 0; i < 3; ++i) {
    // with_fallback_min_score yields another reranker on each pass, yet the message is logged
    // once. What has been reported is therefore shared by rerankers derived from the same build.
    auto result = rerank(unconfigured.with_fallback_min_score(0.0f), three_hits(), "query", 3);
    EXPECT_EQ(result.trace.rerank_fallback, true);
    EXPECT_EQ(result.hits.size(), 3u);
  }
  EXPECT_EQ(count_fallbacks(), 1);
  (void)rerank(remote(std::nullopt), three_hits(), "query", 3);
  // The call above builds a new reranker, which reports once for itself and brings the total to 2.
  EXPECT_EQ(count_fallbacks(), 2);

  auto configured = remote(rerank_endpoint_url(server_.base_url()))
                        .with_consent_gate(build_consent_gate(
                            server_.base_url(), std::nullopt,
                            std::make_shared<ScriptedConsent>(std::vector(8, ConsentDecision::Confirmed))));
  // Two failing calls on one configured reranker add two messages, taking the total from 2 to 4.
  for (int i = 0; i < 2; ++i) {
    server_.script({ScriptedReply::json(500, "Internal Server Error", "")});
    (void)rerank(configured, three_hits(), "query", 3);
  }
  EXPECT_EQ(count_fallbacks(), 4);
}

TEST_F(RerankerTest, ConsentIsAskedBeforeEverySendAndNeverFailsOpen) {
  Events events;
  // Confirmed for the first call (two asks), then declined.
  auto reranker = gated({ConsentDecision::Confirmed, ConsentDecision::Confirmed, ConsentDecision::Declined});
  server_.script({ScriptedReply::json(200, "OK", answer({{0, 0.9}, {1, 0.8}, {2, 0.7}}))});
  ASSERT_EQ(rerank(reranker, three_hits(), "query", 3).hits.size(), 3u);
  // Declined: the cached scores are not used and nothing is sent.
  auto refused = rerank(reranker, three_hits(), "query", 3);
  EXPECT_EQ(refused.trace.rerank_fallback, true);
  EXPECT_EQ(refused.trace.rerank_note, "api_unavailable");
  // The retrieval scores stand here, not the cached 0.9, 0.8 and 0.7. c2 remains because 0.02 is
  // above the default floor of 0.01.
  EXPECT_EQ(scored(refused.hits), (Scored{{"c0", 0.5f}, {"c1", 0.3f}, {"c2", 0.02f}}));
  EXPECT_EQ(server_.requests().size(), 1u);
  // The gate's message comes before the fallback message, so the last two entries are compared in
  // that order.
  const auto messages = events.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "rerank blocked by provider consent gate");
  EXPECT_EQ(messages.back(), "rerank unavailable, using existing retrieval order");
  // The first call asks twice and the refused one twice more, which makes four.
  EXPECT_EQ(consent_->asked().size(), 4u);
  // Consent is asked for the origin, meaning scheme, host and port, and not for the full endpoint
  // path.
  EXPECT_EQ(consent_->asked()[0].origin, "http://127.0.0.1:" + std::to_string(server_.port()));

  // A remote backend with an endpoint but without a gate sends nothing.
  auto ungated = remote(rerank_endpoint_url(server_.base_url()));
  // A missing gate is treated like a refusal: the stage falls back, logs the same message, and the
  // request count stays at 1.
  auto blocked = rerank(ungated, three_hits(), "query", 3);
  EXPECT_EQ(blocked.trace.rerank_fallback, true);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(events.messages().at(events.messages().size() - 2), "rerank blocked by provider consent gate");
}

TEST(RerankerConstruction, ThresholdsGatesAndEndpoints) {
  RerankConfig config;
  config.endpoint = "http://127.0.0.1:9/rerank";
  // No key is configured, and construction still succeeds.
  auto built = Reranker::from_config(config, inference::LocalRerankRuntime{}, test_support::provider_transfers());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->model(), "bge-reranker-v2-m3");
  EXPECT_EQ(built->threshold(), 0.001f);
  EXPECT_EQ(built->fallback_min_score(), 0.01f);
  // The threshold is clamped to the range 0 to 1, so -0.5 becomes 0 and 1.7 becomes 1.
  EXPECT_EQ(built->with_threshold(-0.5f).threshold(), 0.0f);
  EXPECT_EQ(built->with_threshold(1.7f).threshold(), 1.0f);
  EXPECT_EQ(built->with_fallback_min_score(-1.0f).fallback_min_score(), 0.0f);
  const auto& remote = std::get<RemoteRerankBackend>(*built->backend());
  EXPECT_EQ(remote.endpoint, "http://127.0.0.1:9/rerank");
  // Construction attaches no gate. A caller has to add one before a remote reranker with an
  // endpoint will send anything.
  EXPECT_FALSE(remote.consent_gate);

  auto consent = std::make_shared<testing::ScriptedConsent>(std::vector{ConsentDecision::Confirmed});
  auto gate = build_consent_gate(*config.endpoint, std::nullopt, consent);
  // A second holder of the backend: the gate is dropped.
  Reranker shared = *built;
  // Copies of a reranker share one backend, and here the temporary shares it with both built and
  // shared. The call still returns a usable reranker, but one whose remote calls would be blocked
  // for lack of a gate.
  auto unchanged = Reranker(*built).with_consent_gate(gate);
  EXPECT_FALSE(std::get<RemoteRerankBackend>(*unchanged.backend()).consent_gate);
  shared = unchanged;  // keeps the second holder alive until here
  // The only holder: attached.
  auto alone = Reranker::from_config(config, inference::LocalRerankRuntime{},
      test_support::provider_transfers())->with_consent_gate(gate);
  EXPECT_TRUE(std::get<RemoteRerankBackend>(*alone.backend()).consent_gate);

  // Two constructions never share a cache.
  auto other = Reranker::from_config(config, inference::LocalRerankRuntime{}, test_support::provider_transfers());
  // The same key is looked up in the other reranker, so a miss there means that the two caches are
  // separate.
  built->score_cache()->insert(RerankCacheKey::make("q", "t", "m", "r"), 0.5f);
  EXPECT_FALSE(other->score_cache()->get(RerankCacheKey::make("q", "t", "m", "r")));

  // The scheme is refused, and the URL carries a user name and password, so the error must explain
  // the problem without repeating the password.
  config.endpoint = "ftp://user:pw@example.com/";
  auto invalid = Reranker::from_config(config, inference::LocalRerankRuntime{}, test_support::provider_transfers());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message.rfind("rerank endpoint is invalid: ", 0), 0u);
  EXPECT_EQ(invalid.error().message.find("pw"), std::string::npos);

  RerankConfig local;
  local.use_local = true;
  // The trailing space is deliberate: the name has to match exactly and is not trimmed. The error
  // concerns the name although the directory does not exist either, so the name is checked first.
  local.local_model = "bge-reranker-v2-m3 ";
  local.local_model_dir = "/nonexistent";
  auto refused = Reranker::from_config(local, inference::LocalRerankRuntime{}, test_support::provider_transfers());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "RERANK_LOCAL_MODEL must be 'bge-reranker-v2-m3' or 'bge-reranker-base', got: bge-reranker-v2-m3 ");
}

TEST(RerankEndpoint, RouteIsAppendedOnce) {
  // Trailing slashes are removed first, then the route is added unless the rest already ends in
  // it. The comparison is case-sensitive, so "/Rerank" still gets "/rerank" appended, and "///"
  // shrinks to nothing and becomes just the route.
  for (const auto& [base, url] : std::vector<std::pair<std::string, std::string>>{
           {"https://r.example/v1", "https://r.example/v1/rerank"},
           {"https://r.example/v1///", "https://r.example/v1/rerank"},
           {"https://r.example/rerank/", "https://r.example/rerank"},
           {"https://r.example/Rerank", "https://r.example/Rerank/rerank"},
           {"///", "/rerank"}}) {
    EXPECT_EQ(rerank_endpoint_url(base), url) << base;
  }
}

TEST(RerankCache, ExpiryAndCapacity) {
  ManualClock clock(5'000'000);
  RerankCache cache(clock);
  auto key = [](int i) { return RerankCacheKey::make("q", "text " + std::to_string(i), "m", "unknown"); };
  cache.insert(key(0), 0.5f);
  clock.advance(299'999);
  EXPECT_EQ(cache.get(key(0)), 0.5f);
  clock.advance(1);
  EXPECT_FALSE(cache.get(key(0)));  // exactly 300 seconds old
  // The expired entry is gone from the cache as well as hidden from the lookup.
  EXPECT_EQ(cache.size(), 0u);

  // Fills the cache to its capacity of 512. Advancing by one millisecond per entry gives each a
  // different age, so the oldest is key 0 without a tie, and none comes near expiry.
  for (int i = 0; i < 512; ++i) {
    cache.insert(key(i), static_cast<float>(i));
    clock.advance(1);
  }
  cache.insert(key(7), 7.5f);  // an existing key replaces, removes nothing
  EXPECT_EQ(cache.size(), 512u);
  // Reading key 0 does not protect it: the next insertion still evicts it, so age counts from
  // insertion and not from last use.
  EXPECT_EQ(cache.get(key(0)), 0.0f);
  cache.insert(key(512), 1.0f);  // the 513th key pushes out the oldest
  EXPECT_EQ(cache.size(), 512u);
  EXPECT_FALSE(cache.get(key(0)));
  EXPECT_EQ(cache.get(key(7)), 7.5f);
  EXPECT_EQ(cache.get(key(512)), 1.0f);

  const auto a = RerankCacheKey::make("q", "t", "m", "r");
  EXPECT_EQ(a.input_version, "rerank-input/v1");
  // Pins the digest text, so a change in how the query is hashed into the key is noticed here.
  EXPECT_EQ(a.query_sha256, "8e35c2cd3bf6641bdb0e2050b76932cbb2e6034a0ddacc1d9bea82a6ba57f7cf");
  // The keys differ in the revision alone, and that is enough to make them unequal.
  EXPECT_FALSE(a == RerankCacheKey::make("q", "t", "m", "r2"));
}

TEST(RerankScores, LogisticAndFinalisation) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(logistic_score(0.0f), 0.5f);
  EXPECT_EQ(logistic_score(-0.0f), 0.5f);
  EXPECT_EQ(logistic_score(100.0f), 1.0f);
  // The exact value is about 3.8e-44, which a float can hold only as a subnormal number. Computing
  // it as 1 / (1 + exp(100)) in float would overflow the exponential and return 0.
  EXPECT_GT(*logistic_score(-100.0f), 0.0f);  // no overflow to 0/0
  EXPECT_NEAR(*logistic_score(2.0f), 0.8807971f, 1e-6f);
  EXPECT_NEAR(*logistic_score(-2.0f), 0.1192029f, 1e-6f);
  // Infinities and NaN yield no score at all, rather than 0 or 1.
  EXPECT_FALSE(logistic_score(inf));
  EXPECT_FALSE(logistic_score(-inf));
  EXPECT_FALSE(logistic_score(nan));

  auto finalized = finalize_reranked_hits({hit("a", "", 0.5f), hit("b", "", nan), hit("c", "", 0.5f), hit("a", "", 0.7f),
                                           hit("d", "", 0.4f), hit("e", "", 0.3f)},
                                          0.4f, 10);
  // NaN sorts first and stops the walk at once under the threshold rule:
  // a NaN score never passes.
  EXPECT_TRUE(finalized.empty());
  // Sorted, the scores are a 0.7, a 0.5, c 0.5, d 0.4 and e 0.3. The second a is a duplicate of a
  // better copy, d sits exactly on the threshold and stays, and e falls below it.
  auto kept = finalize_reranked_hits({hit("a", "", 0.5f), hit("c", "", 0.5f), hit("a", "", 0.7f), hit("d", "", 0.4f),
                                      hit("e", "", 0.3f)},
                                     0.4f, 10);
  EXPECT_EQ(scored(kept), (Scored{{"a", 0.7f}, {"c", 0.5f}, {"d", 0.4f}}));
  // A limit of 0 still keeps one hit, as it does in the fallback order.
  EXPECT_EQ(finalize_reranked_hits({hit("a", "", 0.5f), hit("c", "", 0.6f)}, 0.0f, 0).size(), 1u);
}

}  // namespace
}  // namespace ombrix::knowledge
