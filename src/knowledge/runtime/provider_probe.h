#pragma once
// The connection test of the Knowledge settings: one small real request to
// the provider of a capability ("llm", "embedding", "rerank"), built from
// what the user typed and what is saved, classified into a verdict with one
// sentence for the user, and recorded in the service's connection status.
//
// A stored API key belongs to the saved endpoint: it is sent only to that
// endpoint, never to a newly typed one (the user must type the key again),
// so a mistyped or hostile address cannot collect the saved credential.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/knowledge_records.h"

namespace ombrix::knowledge::runtime {

struct ProviderTestInput {
  std::string capability;
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
  std::optional<std::string> api_key;
};

struct SavedProvider {
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
};

// The endpoint rule of the provider settings: the normalised text, or the
// refusal's message and next step.
struct EndpointRefusal {
  std::string message;
  std::string next_step;
};

// What the probe needs of the knowledge service; each call may block
// briefly and none is made while the network request is open.
struct ProbeServices {
  std::function<SavedProvider(std::string_view capability)> saved_provider;
  // The key stored in the credential store; none when absent or unreadable.
  std::function<std::optional<std::string>(std::string_view capability)> stored_api_key;
  std::function<Result<std::string, EndpointRefusal>(std::string_view endpoint)> normalize_endpoint;
  std::function<bool(std::string_view endpoint)> is_local_or_private;
  // "connected" or "failed" for the capability.
  std::function<void(std::string_view capability, bool connected)> record_status;
  std::string default_local_endpoint;
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};
  // Where the probe's request blocks; without it the probe is Unexpected.
  boost::asio::any_io_executor transfers;
};

enum class ProbeFailure { Resolve = 0, Connect = 1, Auth = 2, Timeout = 3, Unexpected = 4 };

// The user's sentence for an outcome (nothing: connected).
std::string provider_probe_failure_message(std::optional<ProbeFailure> failure, bool rerank);

// Whether a 2xx rerank answer is one: {"results": [{"index": n >= 0
// integer, "relevance_score": number}, ...]} with at least one result.
bool is_rerank_answer(std::string_view body);

boost::asio::awaitable<Result<ProviderTestResult, ErrorEnvelope>> knowledge_provider_test_probe(
    const ProbeServices& services, ProviderTestInput input);

}  // namespace ombrix::knowledge::runtime
