/*
 * Sends chat requests to an OpenAI-compatible provider and turns each reply into text or a
 * RagError. build_gated_llm_client ties a configuration to its consent gate, and create stores the
 * client only once the address is valid and the HTTP client is built. chat_completion then loops
 * over consent, encoding, sending and judging the reply, and either sleeps and goes round again or
 * returns. chat_completion_json puts one plain-mode fallback around that loop. Attempt counters
 * and the last failure are locals of the running call, so calls on one client share no retry
 * state.
 */
#include "knowledge/providers/llm_client.h"

#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kTarget = "rag_engine::clients::llm";

// Events carry "action" first and the module as "target" last; the provider
// is only ever named by its label.
void log_llm(EventLevel level, std::string_view message, std::string_view action, std::vector<EventField> fields) {
  fields.insert(fields.begin(), EventField{"action", std::string(action)});
  fields.push_back(EventField{"target", std::string(kTarget)});
  log_event(level, message, std::move(fields));
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

// Waits on a timer of the coroutine's own executor, so no thread is blocked. A zero or negative
// delay skips the loop and returns at once.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  // Very long delays are slept in steps so the timer's deadline never
  // overflows the clock.
  constexpr std::chrono::nanoseconds kStep = std::chrono::hours(24);
  while (delay > std::chrono::nanoseconds::zero()) {
    // A 60-hour delay is slept as 24, 24 and 12 hours.
    const auto step = delay < kStep ? delay : kStep;
    timer.expires_after(step);
    co_await timer.async_wait(boost::asio::use_awaitable);
    delay -= step;
  }
}

}  // namespace

std::chrono::nanoseconds backoff_delay(std::chrono::nanoseconds base, std::uint32_t attempt_index) {
  // Index 0 gives 1, so a base of 500 ms yields 500 ms, 1 s, 2 s and so on. The cap also keeps the
  // shift below the width of the type, past which it would be undefined.
  const std::uint64_t multiplier = attempt_index < 32 ? (std::uint64_t{1} << attempt_index) : 4294967295ULL;
  // A negative base counts as zero; cast to unsigned it would become a huge wait.
  const auto base_count = base.count() < 0 ? 0 : static_cast<std::uint64_t>(base.count());
  const std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  // Dividing instead of multiplying finds an overflow before it happens, and the zero test keeps
  // the division defined. With a base of 10 s (10^10 ns) the quotient is 922337203: index 29
  // (536870912) still fits, index 30 (1073741824) saturates.
  if (base_count != 0 && multiplier > max / base_count) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(base_count * multiplier));
}

RagError llm_empty_content_error() { return RagError::internal("LLM returned empty content"); }

Result<LlmClient, RagError> LlmClient::create(LlmConfig config, ConsentGate consent,
                                              boost::asio::any_io_executor transfers) {
  auto normal = validate_provider_endpoint(config.base_url);
  if (!normal) return make_err(RagError::internal("LLM base_url is invalid: " + normal.error()));
  config.base_url = std::move(*normal);
  // Only the time limit comes from the configuration; the body bound and the number of parallel
  // requests keep the defaults of HttpClientOptions.
  HttpClientOptions options;
  options.timeout = config.timeout;
  auto http = HttpClient::create(options, std::move(transfers));
  if (!http) return make_err(RagError::internal("failed to build LLM HTTP client: " + http.error()));
  return LlmClient(std::move(config), std::move(consent), std::move(*http));
}

// Callable only on an rvalue: the client is moved out with its configuration and HTTP client as
// they were, so the address is not validated again.
LlmClient LlmClient::with_consent(ConsentGate consent) && {
  consent_ = std::move(consent);
  return std::move(*this);
}

boost::asio::awaitable<Result<std::string, RagError>> LlmClient::chat_completion(std::string model,
                                                                                  std::vector<ChatMessage> messages,
                                                                                  float temperature,
                                                                                  ChatOptions options) const {
  // Taken once before the loop, so elapsed_ms covers the consent checks, earlier attempts and
  // back-off waits as well as the final request.
  const auto started = std::chrono::steady_clock::now();
  const std::string url = chat_completions_url(config_.base_url);
  const std::string provider = provider_log_label(config_.base_url);
  // max_attempts of 3 means 2 retries; 0 and 1 both mean none, yet one attempt is still made. The
  // zero case is split off because 0 - 1 would wrap to the largest unsigned value.
  const std::uint32_t retry_budget =
      options.max_attempts ? (*options.max_attempts == 0 ? 0 : *options.max_attempts - 1) : config_.max_retries;
  std::uint32_t attempt = 0;
  // Keeps only the latest earlier failure, and is reported only when the final attempt fails
  // before a reply arrives.
  std::optional<std::string> last_failure;

  auto common_fields = [&](std::uint32_t attempt_number) {
    return std::vector<EventField>{{"model", model},
                                   {"provider", provider},
                                   {"attempt", std::to_string(attempt_number)},
                                   {"max_retries", std::to_string(retry_budget)}};
  };

  while (true) {
    // The gate is asked after any back-off wait, right before sending. Its refusal ends the call
    // unchanged, even when retries remain.
    auto consent = co_await consent_.require_confirmed();
    if (!consent) co_return make_err(std::move(consent).error());

    // Built afresh on each pass from copies, because the encoded request is moved into post while
    // model and messages must survive for the next attempt.
    ChatCompletionRequest request;
    request.model = model;
    request.temperature = temperature;
    request.messages = messages;
    request.max_tokens = options.max_tokens;
    if (options.json_mode) request.response_format = ResponseFormat{"json_object"};
    auto start_fields = common_fields(attempt + 1);
    if (options.max_tokens) start_fields.push_back({"max_tokens", std::to_string(*options.max_tokens)});
    start_fields.push_back({"json_mode", bool_text(options.json_mode)});
    log_llm(EventLevel::Info, "LLM request sending", "llm_request_start", std::move(start_fields));

    auto http_request = http_->request(url);
    http_request.header_lines = {"Authorization: Bearer " + config_.api_key, "Content-Type: application/json"};
    http_request.body = encode_chat_completion_request(request);
    // The limit applies to each attempt, not to the whole call. With the default configuration,
    // three attempts of 180 s plus waits of 0.5 s and 1 s can add up to 541.5 s.
    if (options.timeout) http_request.timeouts = http_client::Timeouts(*options.timeout, *options.timeout);
    auto sent = co_await http_->post(std::move(http_request));

    if (!sent) {
      // Only this one-word kind reaches the logs and the error text; the transport's own message
      // is left out.
      const std::string kind(request_failure_kind(sent.error()));
      if (attempt < retry_budget) {
        auto fields = common_fields(attempt + 1);
        fields.push_back({"error_kind", kind});
        log_llm(EventLevel::Warn, "LLM request failed; retrying", "llm_request_retry", std::move(fields));
        // attempt still holds the index of the attempt that just failed, so the first retry waits
        // the plain base delay. Incrementing before this line would double every wait.
        co_await sleep_for(backoff_delay(config_.retry_base_delay, attempt));
        last_failure = kind;
        ++attempt;
        continue;
      }
      co_return make_err(RagError::internal("LLM request failed: model=" + model + ", provider=" + provider +
                                            ", error_kind=" + kind +
                                            (last_failure ? ", previous_error=" + *last_failure : "")));
    }

    const int status = sent->response.head.status;
    // Only 5xx replies are retried by status; a 429 or any other 4xx fails at once. When the
    // budget is spent, a 5xx falls through to the next check and is reported with its status.
    if (status >= 500 && status <= 599 && attempt < retry_budget) {
      auto fields = common_fields(attempt + 1);
      fields.push_back({"status", status_text(status)});
      log_llm(EventLevel::Warn, "LLM upstream returned server error; retrying", "llm_request_retry",
              std::move(fields));
      co_await sleep_for(backoff_delay(config_.retry_base_delay, attempt));
      last_failure = "server error " + status_text(status);
      ++attempt;
      continue;
    }
    // Redirects are not followed, so a 3xx ends here too. The test for an absent body must come
    // before the dereference below.
    if (status < 200 || status > 299 || !sent->body) {
      co_return make_err(RagError::internal("LLM request returned " + status_text(status) + ": model=" + model +
                                            ", provider=" + provider));
    }

    auto decode_failure = [&](std::string_view kind) {
      return RagError::internal("LLM response decode failed: model=" + model + ", provider=" + provider +
                                ", error_kind=" + std::string(kind));
    };
    // The optional is known to be set here, but the Result inside may hold a read failure. Such a
    // failure is not retried, unlike one that happens before the reply's head.
    if (!*sent->body) co_return make_err(decode_failure(body_failure_kind(sent->body->error())));
    auto reply = decode_chat_completion_response(sent->body->value());
    if (!reply) co_return make_err(decode_failure("decode"));
    if (reply->choices.empty()) co_return make_err(RagError::internal("LLM response has no choices"));
    // Only the first choice is used; the check above keeps front() off an empty list.
    std::string content = std::move(reply->choices.front().message.content);
    // Trimming serves the test alone: content of only blanks or line breaks fails, while other
    // text is returned with its surrounding white space. An empty answer is not retried here.
    if (trim_unicode_white_space(content).empty()) {
      log_llm(EventLevel::Warn,
              "LLM returned empty content (a thinking-mode model may have spent the token budget on reasoning); "
              "failing this request",
              "llm_empty_content", {{"model", model}, {"provider", provider}});
      co_return make_err(llm_empty_content_error());
    }
    std::vector<EventField> fields{
        {"model", model},
        {"provider", provider},
        {"elapsed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count())},
        {"attempts", std::to_string(attempt + 1)}};
    if (options.max_tokens) fields.push_back({"max_tokens", std::to_string(*options.max_tokens)});
    fields.push_back({"json_mode", bool_text(options.json_mode)});
    log_llm(EventLevel::Info, "LLM request succeeded", "llm_request_success", std::move(fields));
    co_return content;
  }
}

boost::asio::awaitable<Result<std::string, RagError>> LlmClient::chat_completion_json(
    std::string model, std::vector<ChatMessage> messages, float temperature, ChatOptions options) const {
  // model and messages are copied, since the fallback below needs them again.
  auto first = co_await chat_completion(model, messages, temperature, options);
  // A success is returned as it is, and so is a failure in plain mode, where a second call would
  // only repeat the first.
  if (first || !options.json_mode) co_return std::move(first);
  log_llm(EventLevel::Warn, "LLM JSON mode failed; retrying without response_format", "llm_json_mode_fallback",
          {{"model", model}, {"error_code", std::string(first.error().code_text())}});
  // The other options carry over, so the fallback has a full retry budget of its own: with 2
  // retries, lasting server errors cost up to 6 attempts. The caller gets the second call's
  // result; the first error survives only as a code in the log.
  options.json_mode = false;
  auto second = co_await chat_completion(std::move(model), std::move(messages), temperature, options);
  co_return second;
}

Result<std::shared_ptr<const LlmClient>, RagError> build_gated_llm_client(
    LlmConfig config, const std::optional<std::string>& vendor, const std::shared_ptr<ConsentProvider>& consent,
    boost::asio::any_io_executor transfers) {
  if (!consent) {
    return make_err(RagError::coded(std::string(kProviderConsentRequired), std::string(kUngatedLlmSwapMessage)));
  }
  // The gate has to be made before config is moved into create. An unusable address gives a
  // redacted identity here, but create then rejects the same address, so no client keeps that
  // gate.
  ConsentGate gate(provider_origin_from_endpoint(config.base_url, vendor), consent);
  auto client = LlmClient::create(std::move(config), std::move(gate), std::move(transfers));
  if (!client) return make_err(std::move(client).error());
  return std::shared_ptr<const LlmClient>(std::make_shared<LlmClient>(std::move(*client)));
}

}  // namespace ombrix::knowledge
