#pragma once
// The chat-completion client of an OpenAI-compatible provider: the only road
// from the knowledge engine to a language model. One call may make several
// attempts (transport failures and server errors are retried with
// exponential back-off); the consent gate is asked before every attempt.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_request_client.h"
#include "ports/rag_error.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

struct LlmConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  std::chrono::milliseconds retry_base_delay{500};
  std::uint32_t max_retries = 2;
};

struct ChatOptions {
  // Overrides the client's retry budget: retries = max_attempts - 1.
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint32_t> max_tokens;
  // Per-request time limit in place of the client's.
  std::optional<std::chrono::milliseconds> timeout;
  bool json_mode = false;
};

class LlmClient {
 public:
  // Validates the endpoint ("LLM base_url is invalid: <reason>"), keeps its
  // normal form and builds the HTTP client ("failed to build LLM HTTP
  // client: <error>"). A remote client always carries its consent gate.
  // Its requests run on `transfers` (see HttpClient::create).
  static Result<LlmClient, RagError> create(LlmConfig config, ConsentGate consent,
                                            boost::asio::any_io_executor transfers);

  // The same client behind another gate; the old gate is released.
  LlmClient with_consent(ConsentGate consent) &&;

  // The text of the first answer, exactly as received. Fails internally
  // ("LLM request failed: …", "LLM request returned …", "LLM response decode
  // failed: …", "LLM response has no choices", "LLM returned empty content")
  // or with the gate's coded refusal. The client must outlive the call.
  boost::asio::awaitable<Result<std::string, RagError>> chat_completion(std::string model,
                                                                         std::vector<ChatMessage> messages,
                                                                         float temperature, ChatOptions options) const;

  // With json_mode, one more plain call (its own retries and consent checks)
  // when the JSON-mode call fails for any reason.
  boost::asio::awaitable<Result<std::string, RagError>> chat_completion_json(std::string model,
                                                                              std::vector<ChatMessage> messages,
                                                                              float temperature,
                                                                              ChatOptions options) const;

  const std::string& base_url() const { return config_.base_url; }
  const std::string& model() const { return config_.model; }
  const ConsentGate& consent() const { return consent_; }
  // The wait before a caller's own second attempt; doubled for each further one.
  std::chrono::milliseconds retry_base_delay() const { return config_.retry_base_delay; }

 private:
  LlmClient(LlmConfig config, ConsentGate consent, std::shared_ptr<HttpClient> http)
      : config_(std::move(config)), consent_(std::move(consent)), http_(std::move(http)) {}

  LlmConfig config_;
  ConsentGate consent_;
  std::shared_ptr<HttpClient> http_;
};

// The wait before attempt `attempt_index` + 1: base × 2^index (2^32 − 1 from
// index 32 on), saturating at the largest duration.
std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t attempt_index);

RagError llm_empty_content_error();

// Installs a chat model only behind its gate: without a consent provider the
// refusal "PROVIDER_CONSENT_REQUIRED", else the gated client.
Result<std::shared_ptr<const LlmClient>, RagError> build_gated_llm_client(
    LlmConfig config, const std::optional<std::string>& vendor, const std::shared_ptr<ConsentProvider>& consent,
    boost::asio::any_io_executor transfers);

inline constexpr std::string_view kUngatedLlmSwapMessage =
    "swapping in a remote LLM requires a ConsentProvider; refusing to install an ungated remote client (fail closed)";

}  // namespace ombrix::knowledge
