/*
 * Sends a document to a remote parsing service and returns the Markdown it makes. The steps depend
 * on one another in order: request an upload address, PUT the bytes there, poll the batch until it
 * ends, then download a zip and pick one Markdown entry from it. MineruClient::parse drives them
 * as a coroutine, while Exchange keeps the calls that carry the token apart from transfers to
 * addresses the service hands out. A failure at any step ends the run with a ParseError.
 */
#include "knowledge/ingest/convert/mineru_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_parse.h"
#include "core/utf8.h"
#include "zip/zip_reader.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Applies to API calls only; transfers keep the timeouts http_.request() gave them.
constexpr std::chrono::milliseconds kApiTimeout{std::chrono::seconds(30)};

// Codes used below: 144001 for a failed exchange, 144002 for the polling deadline, 144003 for
// quota, 143002 for a failed parse, 143003 for a result that cannot be fetched or read.
Err<ParseError> coded(std::string code, std::string message) {
  return make_err(ParseError{std::move(code), std::move(message)});
}

// Changes ASCII letters only, whatever the locale; bytes of multibyte UTF-8 characters pass
// through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_web_address(std::string_view url) {
  const std::string lowered = ascii_lower(url.substr(0, 8));
  return lowered.starts_with("http://") || lowered.starts_with("https://");
}

// The first of `keys` holding a string; an empty string counts as missing
// and ends the search.
std::optional<std::string> first_text(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : keys) {
    auto found = object.find(key);
    // A value of another type is skipped, so {"msg": 5, "message": "x"} gives "x".
    if (found == object.end() || !found->is_string()) continue;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// A reply without a code arrives here as null and counts as success, as do 0, "0", "OK" and
// "Success".
bool code_means_success(const Json& code) {
  if (code.is_null()) return true;
  if (code.is_number()) return code == 0;
  if (!code.is_string()) return false;
  const std::string lowered = ascii_lower(code.get_ref<const std::string&>());
  return lowered == "0" || lowered == "ok" || lowered == "success";
}

// The result refers into `reply`, which must outlive it. A reply without "data" is its own
// payload.
const Json& payload_of(const Json& reply) {
  auto data = reply.find("data");
  return data != reply.end() ? *data : reply;
}

std::optional<std::string> upload_address(const Json& payload) {
  for (const char* key : {"file_urls", "fileUrls", "urls"}) {
    auto found = payload.find(key);
    if (found == payload.end()) continue;
    if (!found->is_array()) return std::nullopt;
    for (const auto& entry : *found) {
      if (entry.is_string()) return entry.get<std::string>();
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Unlike upload_address(), passes over a key whose value is unusable. The payload itself is the
// fallback, for a state given at its top level. Returned by value, as the caller keeps it after
// the polled reply is gone.
Json result_entry(const Json& payload) {
  for (const char* key : {"extract_result", "extract_results", "results", "files"}) {
    auto found = payload.find(key);
    if (found != payload.end() && found->is_array() && !found->empty() && found->front().is_object()) {
      return found->front();
    }
  }
  return payload;
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Borrows the settings and the HTTP client; parse() keeps it in its own coroutine frame and awaits
// every call there.
class Exchange {
 public:
  Exchange(const MineruSettings& settings, const HttpClient& http) : settings_(settings), http_(http) {}

  // One API call: the reply's JSON, or the failure its status or code means.
  asio::awaitable<Result<Json, ParseError>> api(std::string method, std::string path, std::optional<Json> body) const {
    // The address and the token are dereferenced unchecked, so parse() tests service.complete()
    // before any call.
    auto request = http_.request(trimmed_base(*settings_.service.base_url) + path);
    request.method = std::move(method);
    request.header_lines = {"Authorization: Bearer " + *settings_.service.api_token};
    if (body) {
      request.header_lines.emplace_back("Content-Type: application/json");
      request.body = body->dump();
    }
    request.timeouts = http_client::Timeouts(kApiTimeout, kApiTimeout);
    auto sent = co_await http_.post(std::move(request), ReplyBodies::Every);
    if (!sent) co_return coded("144001", "MinerU request failed: " + sent.error().message);
    const int status = sent->response.head.status;
    // Must precede the 4xx branch, which would report the quota as 144001.
    if (status == 429) co_return coded("144003", "MinerU daily quota exceeded");
    if (status >= 500 && status <= 599) co_return coded("144001", "MinerU API returned " + status_text(status));
    std::string text;
    // Cleaned before use because the text is both parsed and quoted in error messages. With no
    // readable body it stays empty and fails as JSON below.
    if (sent->body && *sent->body) text = replace_invalid_utf8(**sent->body);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    if (status >= 400 && status <= 499) co_return coded("144001", "MinerU API returned " + status_text(status) + ": " + text);
    auto parsed = parse_json(text);
    if (!parsed) co_return coded("144001", "MinerU returned invalid JSON: " + parsed.error().message);
    const Json& reply = *parsed;
    // Null when the reply is no object or has no code; a bare array therefore passes, and callers
    // check is_object() themselves.
    const Json code = reply.is_object() && reply.contains("code") ? reply["code"] : Json();
    // Comes as a number or a string, and is tested before the general check, which would give
    // 144001.
    if (code == -60018 || code == "-60018") co_return coded("144003", "MinerU daily quota exceeded");
    if (!code_means_success(code)) {
      auto message = first_text(reply, {"msg", "message", "error"});
      co_return coded("144001", message.value_or("MinerU API returned code " + code.dump()));
    }
    co_return std::move(parsed).value();
  }

  // A request to a service-issued address, without our credential.
  asio::awaitable<Result<CollectedReply, http_client::Error>> plain(std::string method, std::string url,
                                                                   std::string body) const {
    // The reply's status is not examined here; parse() requires 2xx after each transfer.
    auto request = http_.request(std::move(url));
    request.method = std::move(method);
    request.body = std::move(body);
    co_return co_await http_.post(std::move(request));
  }

 private:
  const MineruSettings& settings_;
  const HttpClient& http_;
};

}  // namespace

Result<std::string, ParseError> markdown_from_result_archive(std::string_view archive, std::size_t max_markdown_bytes) {
  auto zip = ZipReader::open(archive);
  if (!zip) return coded("143003", "invalid MinerU markdown zip: " + zip.error().detail);
  std::optional<std::size_t> chosen;
  // Two passes, so that a full.md anywhere wins over an earlier file: with "notes.md" and
  // "out/full.md" the second entry is chosen.
  for (std::size_t i = 0; i < zip->entry_count() && !chosen; ++i) {
    if (zip->entry(i).name.ends_with("full.md")) chosen = i;
  }
  for (std::size_t i = 0; i < zip->entry_count() && !chosen; ++i) {
    if (ascii_lower(zip->entry(i).name).ends_with(".md")) chosen = i;
  }
  if (!chosen) return coded("143003", "full.md not found in MinerU zip");
  if (auto opened = zip->open_entry(*chosen); !opened) {
    return coded("143003", "MinerU markdown entry open failed: " + opened.error().detail);
  }
  auto content = zip->read_entry(*chosen, max_markdown_bytes);
  if (!content) return coded("143003", "MinerU markdown decode failed: " + content.error().detail);
  if (!is_valid_utf8(*content)) return coded("143003", "MinerU markdown decode failed: invalid UTF-8");
  // Trimming only tests for emptiness; the text is returned with its white space intact.
  if (trim_unicode_white_space(*content).empty()) {
    return make_err(ParseError{std::nullopt, "MinerU markdown zip produced empty text"});
  }
  return std::move(content).value();
}

Result<std::shared_ptr<MineruClient>, ParseError> MineruClient::create(MineruSettings settings,
                                                                      boost::asio::any_io_executor transfers) {
  HttpClientOptions options;
  // Read from `settings` before it is moved into the client below.
  options.timeout = settings.client_timeout;
  options.max_body_bytes = settings.max_reply_bytes;
  auto http = HttpClient::create(options, std::move(transfers));
  if (!http) return make_err(ParseError{std::nullopt, "failed to build MinerU HTTP client: " + http.error()});
  return std::make_shared<MineruClient>(std::move(settings), std::move(http).value());
}

// `bytes` and `file_name` are views used after the coroutine is first suspended, so the caller
// must keep both alive until it completes.
asio::awaitable<Result<std::string, ParseError>> MineruClient::parse(std::string_view bytes, std::string_view file_name,
                                                                     std::string language) const {
  if (!settings_.service.complete()) co_return coded("144001", "MinerU request failed: the service is not configured");
  const Exchange exchange(settings_, *http_);
  Json request = {{"enable_formula", true},
                  {"files", Json::array({Json{{"is_ocr", true}, {"name", std::string(file_name)}}})},
                  {"language", language},
                  {"model_version", settings_.model_version}};
  auto batch = co_await exchange.api("POST", "/api/v4/file-urls/batch", std::move(request));
  if (!batch) co_return make_err(std::move(batch).error());
  if (!batch->is_object()) co_return coded("144001", "MinerU returned non-object JSON");
  const Json& batch_payload = payload_of(*batch);
  auto batch_id = first_text(batch_payload, {"batch_id", "batchId"});
  if (!batch_id) co_return coded("144001", "MinerU upload-url response missing batch_id");
  auto upload = batch_payload.is_object() ? upload_address(batch_payload) : std::nullopt;
  if (!upload) co_return coded("144001", "MinerU upload-url response missing file_urls");
  if (!is_web_address(*upload)) co_return coded("144001", "MinerU PUT upload failed: not an http or https address");

  auto put = co_await exchange.plain("PUT", *upload, std::string(bytes));
  if (!put) co_return coded("144001", "MinerU PUT upload failed: " + put.error().message);
  const int put_status = put->response.head.status;
  if (put_status < 200 || put_status > 299) co_return coded("144001", "MinerU PUT upload returned " + std::to_string(put_status));

  // Counted from the end of the upload and checked only before each poll. With a 10 s deadline, 4
  // s pauses and instant replies, polls go out at 0, 4 and 8 s, and the check at 12 s ends the
  // wait.
  const auto deadline = Clock::now() + settings_.poll_deadline;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Outlives each round so that the timeout message can show the latest entry.
  Json last = nullptr;
  std::optional<std::string> archive_url;
  for (;;) {
    if (Clock::now() >= deadline) {
      co_return coded("144002", "MinerU polling timed out for batch " + *batch_id + ": " + last.dump());
    }
    auto polled = co_await exchange.api("GET", "/api/v4/extract-results/batch/" + *batch_id, std::nullopt);
    if (!polled) co_return make_err(std::move(polled).error());
    if (!polled->is_object()) co_return coded("144001", "MinerU returned non-object JSON");
    last = result_entry(payload_of(*polled));
    // A missing or unfamiliar state matches neither branch below, so polling goes on.
    const std::string state = ascii_lower(first_text(last, {"state", "status"}).value_or(""));
    if (state == "done" || state == "success" || state == "completed") {
      archive_url = first_text(last, {"full_zip_url", "fullZipUrl"});
      if (!archive_url) co_return coded("143003", "MinerU result missing full_zip_url");
      break;
    }
    if (state == "failed" || state == "error") {
      co_return coded("143002", first_text(last, {"err_msg", "message"}).value_or("MinerU parse failed"));
    }
    pause.expires_after(settings_.poll_interval);
    // With use_awaitable a cancelled wait throws instead of giving a ParseError.
    co_await pause.async_wait(asio::use_awaitable);
  }

  if (!is_web_address(*archive_url)) co_return coded("143003", "Markdown zip download failed: not an http or https address");
  auto download = co_await exchange.plain("GET", *archive_url, {});
  if (!download) co_return coded("143003", "Markdown zip download failed: " + download.error().message);
  const int download_status = download->response.head.status;
  if (download_status < 200 || download_status > 299) {
    co_return coded("143003", "Markdown zip download returned " + std::to_string(download_status));
  }
  // Two layers: the body may be absent, or present as a failed read, even after a 2xx status.
  if (!download->body || !*download->body) {
    const std::string detail = download->body ? download->body->error().message : "no body";
    co_return coded("143003", "Markdown zip read failed: " + detail);
  }
  co_return markdown_from_result_archive(**download->body, settings_.max_markdown_bytes);
}

}  // namespace ombrix::knowledge
