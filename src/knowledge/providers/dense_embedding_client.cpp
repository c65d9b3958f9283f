#include "knowledge/providers/dense_embedding_client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "knowledge/knowledge_messages.h"
#include "knowledge/providers/provider_endpoint.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {

namespace {

// 408 and 429 ask the caller to come back later; every other 4xx is the
// provider's verdict on this very request.
bool refuses_for_good(int status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

// A refusal of the caller (its key, its rights, the address or model it
// names) rather than of the texts sent: any other text is refused alike.
bool refuses_the_caller(int status) {
  return status == 401 || status == 403 || status == 404 || status == 405 || status == 407;
}

// The provider's own words about a refusal ({"error":{"message":…}} or
// {"error":"…"}, as OpenAI-compatible servers answer), on one line and
// short: it is shown to the user as the provider's answer.
std::string refusal_words(const std::optional<Result<std::string, http_client::Error>>& body) {
  constexpr std::size_t kMaxWords = 200;
  if (!body || !*body) return {};
  // Only the text's own length bounds its nesting: an answer that says
  // more around its error still has its words read.
  const auto parsed = parse_json(body->value(), body->value().size());
  if (!parsed || !parsed->is_object() || !parsed->contains("error")) return {};
  const auto& error = (*parsed)["error"];
  std::string words;
  if (error.is_string()) {
    words = error.get<std::string>();
  } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    words = error["message"].get<std::string>();
  }
  for (char& c : words) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  if (words.size() > kMaxWords) {
    std::size_t cut = kMaxWords;
    while (cut > 0 && (static_cast<unsigned char>(words[cut]) & 0xC0) == 0x80) --cut;
    words.resize(cut);
    words += "…";
  }
  return words;
}

// The decimal of `min_digits` to `max_digits` digits at the front of
// `text`, taken off it.
std::optional<int> take_number(std::string_view& text, std::size_t min_digits, std::size_t max_digits) {
  std::size_t length = 0;
  int value = 0;
  while (length < text.size() && length < max_digits && text[length] >= '0' && text[length] <= '9') {
    value = value * 10 + (text[length] - '0');
    ++length;
  }
  if (length < min_digits) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

bool take(std::string_view& text, std::string_view expected) {
  if (!text.starts_with(expected)) return false;
  text.remove_prefix(expected.size());
  return true;
}

std::optional<unsigned> take_month(std::string_view& text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < 12; ++i) {
    if (take(text, kMonths[i])) return i + 1;
  }
  return std::nullopt;
}

// "08:49:37" at the front of `text`, in seconds of the day.
std::optional<std::chrono::seconds> take_time_of_day(std::string_view& text) {
  const auto hours = take_number(text, 2, 2);
  if (!hours || !take(text, ":")) return std::nullopt;
  const auto minutes = take_number(text, 2, 2);
  if (!minutes || !take(text, ":")) return std::nullopt;
  const auto seconds = take_number(text, 2, 2);
  if (!seconds || *hours > 23 || *minutes > 59 || *seconds > 60) return std::nullopt;
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) + std::chrono::seconds(*seconds);
}

// An HTTP date in any of the three forms a recipient has to accept:
// "Sun, 06 Nov 1994 08:49:37 GMT", the obsolete "Sunday, 06-Nov-94
// 08:49:37 GMT" and the C library's "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text) {
  std::optional<int> year_number, day_number;
  std::optional<unsigned> month_number;
  std::optional<std::chrono::seconds> time_of_day;
  if (const auto comma = text.find(','); comma != std::string_view::npos) {
    text.remove_prefix(comma + 1);
    if (!take(text, " ")) return std::nullopt;
    const bool obsolete = text.size() > 2 && text[2] == '-';
    day_number = take_number(text, 2, 2);
    if (!take(text, obsolete ? "-" : " ")) return std::nullopt;
    month_number = take_month(text);
    if (!take(text, obsolete ? "-" : " ")) return std::nullopt;
    year_number = obsolete ? take_number(text, 2, 2) : take_number(text, 4, 4);
    // Two-digit years name the nearest century's: 70 to 99 the past one.
    if (obsolete && year_number) *year_number += *year_number >= 70 ? 1900 : 2000;
    if (!take(text, " ")) return std::nullopt;
    time_of_day = take_time_of_day(text);
    if (!take(text, " GMT") || !text.empty()) return std::nullopt;
  } else {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    text.remove_prefix(space + 1);
    month_number = take_month(text);
    if (!take(text, " ")) return std::nullopt;
    (void)take(text, " ");  // a day of one digit is padded with a space
    day_number = take_number(text, 1, 2);
    if (!take(text, " ")) return std::nullopt;
    time_of_day = take_time_of_day(text);
    if (!take(text, " ")) return std::nullopt;
    year_number = take_number(text, 4, 4);
    if (!text.empty()) return std::nullopt;
  }
  if (!year_number || !month_number || !day_number || !time_of_day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year_number), std::chrono::month(*month_number),
                                         std::chrono::day(static_cast<unsigned>(*day_number))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + *time_of_day;
}

// The provider's Retry-After, in seconds or as a date (counted from the
// answer's own Date when it gives one, so that a clock set wrong on
// either side does not stretch the wait), bounded so that a wild value
// cannot park the caller for a day.
std::chrono::milliseconds retry_after_of(const http_client::ResponseHead& head) {
  constexpr std::chrono::seconds kMax(600);
  const std::string* value = head.first("Retry-After");
  if (!value || value->empty()) return std::chrono::milliseconds(0);
  if ((*value)[0] >= '0' && (*value)[0] <= '9') {
    if (value->size() > 9) return std::chrono::milliseconds(0);
    std::int64_t seconds = 0;
    for (char c : *value) {
      if (c < '0' || c > '9') return std::chrono::milliseconds(0);
      seconds = seconds * 10 + (c - '0');
    }
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), kMax);
  }
  const auto until = parse_http_date(*value);
  if (!until) return std::chrono::milliseconds(0);
  std::optional<std::chrono::sys_seconds> sent;
  if (const std::string* date = head.first("Date")) sent = parse_http_date(*date);
  const auto from = sent ? std::chrono::sys_time<std::chrono::milliseconds>(*sent)
                         : std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto wait = std::chrono::time_point_cast<std::chrono::milliseconds>(*until) - from;
  return std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), kMax);
}

// Why the provider refuses the caller, in the user's language, naming what
// to mend (the key, the model) and the command that mends it. `answer` is
// the status with the provider's own words; `refused` the plain refusal.
std::string caller_refusal_reason(int status, const std::string& answer, const std::string& refused,
                                  const std::string& model) {
  switch (status) {
    case 401: return user_message_with(KnowledgeMessageKey::embedding_key_refused, {answer});
    case 403: return user_message_with(KnowledgeMessageKey::embedding_key_forbidden, {model, answer});
    case 404: return user_message_with(KnowledgeMessageKey::embedding_model_not_found, {model, answer});
    default: return every_text_refused_reason(refused, model);
  }
}

}  // namespace

std::string every_text_refused_reason(std::string_view refused, std::string_view model) {
  return user_message_with(KnowledgeMessageKey::embedding_every_text_refused, {refused, model});
}

Result<std::shared_ptr<DenseEmbeddingClient>, RagError> DenseEmbeddingClient::create(
    EmbeddingConfig config, ConsentGate consent, boost::asio::any_io_executor transfers) {
  auto normal = validate_provider_endpoint(config.base_url);
  if (!normal) return make_err(RagError::internal("embedding base_url is invalid: " + normal.error()));
  config.base_url = std::move(*normal);
  config.provider = EmbeddingProviderKind::Remote;
  if (config.batch_size == 0) config.batch_size = 1;
  HttpClientOptions options;
  options.timeout = config.timeout;
  auto http = HttpClient::create(options, std::move(transfers));
  if (!http) return make_err(RagError::internal("failed to build embedding HTTP client: " + http.error()));
  return std::make_shared<DenseEmbeddingClient>(std::move(config), std::move(consent), std::move(*http));
}

std::shared_ptr<DenseEmbeddingClient> DenseEmbeddingClient::with_consent(ConsentGate consent) const {
  return std::make_shared<DenseEmbeddingClient>(config_, std::move(consent), http_, health_);
}

boost::asio::awaitable<Status<RagError>> DenseEmbeddingClient::check_consent() const {
  auto outcome = co_await consent_.require_confirmed();
  co_return outcome;
}

boost::asio::awaitable<Result<EmbeddingVectors, RagError>> DenseEmbeddingClient::embed(
    std::vector<std::string> texts) const {
  EmbeddingVectors vectors;
  vectors.reserve(texts.size());
  if (texts.empty()) co_return vectors;
  for (std::size_t start = 0; start < texts.size(); start += config_.batch_size) {
    const std::size_t end = std::min(texts.size(), start + config_.batch_size);
    const std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                         texts.begin() + static_cast<std::ptrdiff_t>(end));
    auto answered = co_await embed_batch(batch);
    if (!answered) co_return make_err(std::move(answered).error());
    for (const auto& vector : *answered) {
      if (vector.size() != config_.dimension) {
        // Whatever is sent comes back at this length: the model behind the
        // name has changed, which only the user can settle.
        RagError changed = RagError::coded(std::string(kEmbeddingRefusedCode),
                                           "dense embedding dimension mismatch: got " + std::to_string(vector.size()) +
                                               ", expected " + std::to_string(config_.dimension));
        changed.reason = user_message_with(KnowledgeMessageKey::embedding_dimension_changed,
                                           {config_.model, std::to_string(vector.size()),
                                            std::to_string(config_.dimension)});
        health_->record_refusal(changed.reason);
        co_return make_err(std::move(changed));
      }
    }
    for (auto& vector : *answered) vectors.push_back(std::move(vector));
  }
  co_return vectors;
}

boost::asio::awaitable<Result<std::size_t, RagError>> DenseEmbeddingClient::probe_dimension() const {
  // A named vector: g++ 12 miscompiles a braced list as a coroutine argument.
  std::vector<std::string> probe;
  probe.emplace_back(kDimensionProbeText);
  auto answered = co_await embed_batch(std::move(probe));
  if (!answered) co_return make_err(std::move(answered).error());
  const std::size_t dimension = answered->front().size();
  if (dimension == 0) co_return make_err(RagError::internal("embedding provider answered an empty vector"));
  co_return dimension;
}

boost::asio::awaitable<Result<EmbeddingVectors, RagError>> DenseEmbeddingClient::embed_batch(
    std::vector<std::string> batch) const {
  auto consent = co_await consent_.require_confirmed();
  if (!consent) co_return make_err(std::move(consent).error());
  auto answered = co_await send_batch(std::move(batch));
  // A refusal of the texts is an answer: the provider is there, it declines
  // this request. One of the caller is what the status shows until a
  // request passes.
  if (answered || (answered.error().code == kEmbeddingRefusedCode && answered.error().permanent)) {
    health_->record_answer();
  } else if (answered.error().code == kEmbeddingRefusedCode) {
    health_->record_refusal(answered.error().reason);
  } else {
    health_->record_failure(answered.error().display());
  }
  co_return answered;
}

boost::asio::awaitable<Result<EmbeddingVectors, RagError>> DenseEmbeddingClient::send_batch(
    std::vector<std::string> batch) const {
  const std::string provider = provider_log_label(config_.base_url);

  auto request = http_->request(embeddings_url(config_.base_url));
  request.header_lines = {"Authorization: Bearer " + config_.api_key.value_or(""), "Content-Type: application/json"};
  request.body = encode_embedding_request(config_.model, batch);
  // A refusal's body says why; it is read too.
  auto sent = co_await http_->post(std::move(request), ReplyBodies::Every);
  if (!sent) {
    co_return make_err(RagError::internal("embedding request failed: provider=" + provider + ", model=" +
                                          config_.model + ", error_kind=" +
                                          std::string(request_failure_kind(sent.error()))));
  }
  const int status = sent->response.head.status;
  if (refuses_for_good(status)) {
    const std::string words = refusal_words(sent->body);
    RagError refused = RagError::coded(std::string(kEmbeddingRefusedCode),
                                       "embedding request returned " + status_text(status) + ": provider=" + provider +
                                           ", model=" + config_.model);
    refused.reason = words.empty()
                         ? user_message_with(KnowledgeMessageKey::embedding_request_refused, {status_text(status)})
                         : user_message_with(KnowledgeMessageKey::embedding_request_refused_saying, {status_text(status), words});
    refused.permanent = !refuses_the_caller(status);
    if (!refused.permanent) {
      const std::string answer = "HTTP " + (words.empty() ? status_text(status) : status_text(status) + "：" + words);
      refused.reason = caller_refusal_reason(status, answer, refused.reason, config_.model);
    }
    co_return make_err(std::move(refused));
  }
  if (status < 200 || status > 299 || !sent->body) {
    RagError unanswered = RagError::internal("embedding request returned " + status_text(status) +
                                             ": provider=" + provider + ", model=" + config_.model);
    unanswered.retry_after = retry_after_of(sent->response.head);
    co_return make_err(std::move(unanswered));
  }
  auto decode_failure = [&](std::string_view kind) {
    return RagError::internal("embedding response decode failed: provider=" + provider + ", model=" +
                              config_.model + ", error_kind=" + std::string(kind));
  };
  if (!*sent->body) co_return make_err(decode_failure(body_failure_kind(sent->body->error())));
  auto reply = decode_embedding_response(sent->body->value());
  if (!reply) co_return make_err(decode_failure("decode"));
  if (reply->data.size() != batch.size()) {
    co_return make_err(RagError::internal("embedding count mismatch: expected " + std::to_string(batch.size()) +
                                          ", got " + std::to_string(reply->data.size())));
  }
  EmbeddingVectors vectors;
  vectors.reserve(batch.size());
  for (auto& item : reply->data) vectors.push_back(std::move(item.embedding));
  co_return vectors;
}

Result<std::shared_ptr<Embedder>, RagError> build_remote_embedder(EmbeddingConfig config,
                                                                  const std::optional<std::string>& vendor,
                                                                  const std::shared_ptr<ConsentProvider>& consent,
                                                                  boost::asio::any_io_executor transfers) {
  if (!consent) {
    return make_err(
        RagError::coded(std::string(kProviderConsentRequired), std::string(kRemoteProviderWithoutConsentMessage)));
  }
  ConsentGate gate(provider_origin_from_endpoint(config.base_url, vendor), consent);
  config.provider = EmbeddingProviderKind::Remote;
  auto client = DenseEmbeddingClient::create(std::move(config), std::move(gate), std::move(transfers));
  if (!client) return make_err(std::move(client).error());
  return std::shared_ptr<Embedder>(std::move(*client));
}

}  // namespace ombrix::knowledge
