/*
 * Tests a provider connection with one POST request. knowledge_provider_test_probe picks the
 * endpoint, then the key, then the model, preferring typed values to saved ones, and send_probe
 * sends the request and sorts the outcome into a ProbeFailure or nothing. The order matters,
 * because the choice of key depends on the endpoint. Bad input comes back as an ErrorEnvelope
 * before any request and leaves the recorded status alone, while a failed request is an ordinary
 * result with a negative verdict and a sentence for the user.
 */
#include "knowledge/runtime/provider_probe.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "knowledge/knowledge_messages.h"
#include "knowledge/providers/provider_request_client.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/retrieval/reranker.h"

namespace ombrix::knowledge::runtime {
namespace {

// The limit for the answer's body, 1 MiB, handed to the HTTP client so that an endpoint cannot
// make the test hold an unbounded reply.
constexpr std::size_t kMaxProbeAnswerBytes = 1024 * 1024;

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

enum class ProbeKind { Chat, Embeddings, Rerank };

// Anything that is neither "rerank" nor "embedding" becomes a chat probe, so the caller must have
// refused unknown capabilities first.
ProbeKind probe_kind(std::string_view capability) {
  if (capability == "rerank") return ProbeKind::Rerank;
  return capability == "embedding" ? ProbeKind::Embeddings : ProbeKind::Chat;
}

std::string probe_url(ProbeKind kind, const std::string& base) {
  switch (kind) {
    case ProbeKind::Rerank: return rerank_endpoint_url(base);
    case ProbeKind::Embeddings: return embeddings_url(base);
    case ProbeKind::Chat: break;
  }
  return chat_completions_url(base);
}

// Each body is kept tiny: the chat probe asks for a single token, the rerank probe sends two short
// documents. The arrays are spelled out so that their JSON type does not depend on how the library
// reads nested braces.
std::string probe_body(ProbeKind kind, const std::string& model) {
  nlohmann::json body;
  switch (kind) {
    case ProbeKind::Rerank:
      body = {{"model", model},
              {"query", "ping"},
              {"documents", nlohmann::json::array({"probe document one", "probe document two"})},
              {"top_n", 2}};
      break;
    case ProbeKind::Embeddings:
      body = {{"model", model}, {"input", nlohmann::json::array({"ping"})}};
      break;
    case ProbeKind::Chat:
      body = {{"model", model},
              {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "ping"}}})},
              {"max_tokens", 1}};
      break;
  }
  return body.dump();
}

// The answer the engine's embedding client needs: a first item of "data"
// carrying a non-empty "embedding" array of numbers.
bool is_embeddings_answer(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return false;
  auto vector = (*data)[0].find("embedding");
  // The empty array has to be refused here, since all_of is true for an empty range.
  if (vector == (*data)[0].end() || !vector->is_array() || vector->empty()) return false;
  return std::all_of(vector->begin(), vector->end(), [](const nlohmann::json& value) { return value.is_number(); });
}

// Tls counts as Connect, and every kind other than Timeout, Connect and Tls ends up as Resolve. A
// new error kind in the client would therefore be shown as a name resolution failure until it gets
// its own case.
ProbeFailure transport_failure(const http_client::Error& failure) {
  if (failure.kind == http_client::ErrorKind::Timeout) return ProbeFailure::Timeout;
  if (failure.kind == http_client::ErrorKind::Connect || failure.kind == http_client::ErrorKind::Tls) {
    return ProbeFailure::Connect;
  }
  return ProbeFailure::Resolve;
}

// The parameters are references held across the suspension, so the caller must keep what they
// refer to alive until the coroutine ends; awaiting it at once, as the caller below does, ensures
// that.
boost::asio::awaitable<std::optional<ProbeFailure>> send_probe(const ProbeServices& services, ProbeKind kind,
                                                              const std::string& endpoint, const std::string& model,
                                                              const std::optional<std::string>& key) {
  auto base = validate_provider_endpoint(endpoint);
  if (!base) co_return ProbeFailure::Unexpected;
  HttpClientOptions options;
  options.timeout = services.timeout;
  options.max_body_bytes = kMaxProbeAnswerBytes;
  options.max_parallel_requests = 1;
  auto client = HttpClient::create(options, services.transfers);
  if (!client) co_return ProbeFailure::Unexpected;
  auto request = (*client)->request(probe_url(kind, *base));
  request.header_lines.emplace_back("Content-Type: application/json");
  if (key) request.header_lines.emplace_back("Authorization: Bearer " + *key);
  request.body = probe_body(kind, model);
  auto response = co_await (*client)->post(std::move(request));
  if (!response) co_return transport_failure(response.error());
  const int status = response->response.head.status;
  // Comes before the general status check, which would otherwise report 401 and 403 as Unexpected
  // and hide the hint about the key.
  if (status == 401 || status == 403) co_return ProbeFailure::Auth;
  if (status < 200 || status > 299) co_return ProbeFailure::Unexpected;
  // For chat a 2xx status is enough and the body is not looked at; embeddings and rerank answers
  // must also have the right shape.
  if (kind == ProbeKind::Chat) co_return std::nullopt;
  // The body is wrapped in two layers, and both must hold a value before the double dereference
  // that follows.
  if (!response->body || !*response->body) co_return ProbeFailure::Unexpected;
  const bool answered =
      kind == ProbeKind::Rerank ? is_rerank_answer(**response->body) : is_embeddings_answer(**response->body);
  if (!answered) co_return ProbeFailure::Unexpected;
  co_return std::nullopt;
}

}  // namespace

// The rerank flag matters just for Unexpected, which leaves the switch and picks one of the two
// closing sentences.
std::string provider_probe_failure_message(std::optional<ProbeFailure> failure, bool rerank) {
  if (!failure) return user_message(KnowledgeMessageKey::connection_ok_provider_reachable);
  switch (*failure) {
    case ProbeFailure::Resolve: return user_message(KnowledgeMessageKey::dns_resolution_failed);
    case ProbeFailure::Connect: return user_message(KnowledgeMessageKey::cannot_connect_check_service);
    case ProbeFailure::Auth: return user_message(KnowledgeMessageKey::authentication_failed_check_api_key);
    case ProbeFailure::Timeout: return user_message(KnowledgeMessageKey::connection_timed_out);
    case ProbeFailure::Unexpected: break;
  }
  return rerank ? user_message(KnowledgeMessageKey::rerank_answer_unexpected)
                : user_message(KnowledgeMessageKey::provider_answer_unexpected);
}

bool is_rerank_answer(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return false;
  auto results = parsed->find("results");
  if (results == parsed->end() || !results->is_array() || results->empty()) return false;
  // Every result is checked, not just the first as with embeddings, so one malformed item rejects
  // the whole answer.
  for (const auto& item : *results) {
    if (!item.is_object()) return false;
    auto index = item.find("index");
    auto score = item.find("relevance_score");
    // The signed branch accepts a non-negative index that is stored as a signed integer; -1 and
    // 1.0 are both refused.
    if (index == item.end() || !(index->is_number_unsigned() || (index->is_number_integer() && index->get<std::int64_t>() >= 0))) {
      return false;
    }
    if (score == item.end() || !score->is_number()) return false;
  }
  return true;
}

// The services are taken by reference and used again after the request, so they must outlive the
// coroutine; the input is taken by value and lives in its frame.
boost::asio::awaitable<Result<ProviderTestResult, ErrorEnvelope>> knowledge_provider_test_probe(
    const ProbeServices& services, ProviderTestInput input) {
  const std::string capability = input.capability;
  if (capability != "llm" && capability != "embedding" && capability != "rerank") {
    co_return make_err(invalid(user_message(KnowledgeMessageKey::unknown_provider_kind), user_message(KnowledgeMessageKey::choose_provider_kind)));
  }
  const bool rerank = capability == "rerank";
  const SavedProvider saved = services.saved_provider(capability);

  std::optional<std::string> saved_endpoint;
  if (saved.endpoint) {
    // A saved endpoint that fails the rule is treated as not saved. Storing the normalised form
    // lets the comparison below ignore differences in spelling.
    if (auto normal = services.normalize_endpoint(*saved.endpoint)) saved_endpoint = *normal;
  }
  std::string endpoint;
  bool typed_endpoint = false;
  if (input.endpoint && !input.endpoint->empty()) {
    auto normal = services.normalize_endpoint(*input.endpoint);
    if (!normal) co_return make_err(invalid(normal.error().message, normal.error().next_step));
    endpoint = *normal;
    typed_endpoint = true;
  } else if (saved_endpoint) {
    endpoint = *saved_endpoint;
  } else {
    endpoint = services.default_local_endpoint;
  }

  std::optional<std::string> key;
  // A typed key wins. Otherwise a typed endpoint gets the stored key if its normalised text equals
  // the saved one; a different address, or no saved one to compare with, leaves the key empty.
  if (input.api_key && !input.api_key->empty()) {
    key = input.api_key;
  } else if (!typed_endpoint || endpoint == saved_endpoint) {
    // The saved key goes only where it was saved for.
    key = services.stored_api_key(capability);
  }
  // Has to follow the choice of key, since a stored key also satisfies it. Local and private
  // endpoints may be tried without one.
  if (rerank && !key && !services.is_local_or_private(endpoint)) {
    co_return make_err(invalid(user_message(KnowledgeMessageKey::remote_rerank_missing_api_key), user_message(KnowledgeMessageKey::save_api_key_or_fill_for_test)));
  }

  std::string model;
  // A model name of nothing but white space counts as not typed and gives way to the saved one.
  if (input.model_name && !blank(*input.model_name)) {
    model = *input.model_name;
  } else if (saved.model_name) {
    model = *saved.model_name;
  } else {
    co_return make_err(invalid(user_message(KnowledgeMessageKey::fill_model_name), user_message(KnowledgeMessageKey::test_needs_deployed_model)));
  }

  const std::optional<ProbeFailure> failure =
      co_await send_probe(services, probe_kind(capability), endpoint, model, key);
  // Recorded once the verdict is known; the status receives success or failure, and the reason
  // goes into the returned message.
  services.record_status(capability, !failure.has_value());
  co_return ProviderTestResult{!failure.has_value(), provider_probe_failure_message(failure, rerank)};
}

}  // namespace ombrix::knowledge::runtime
