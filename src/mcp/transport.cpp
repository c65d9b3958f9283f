/*
 * Serves MCP over HTTP POST, one JSON-RPC message to a request. The handler admits the request
 * before receiving its body, then reads, parses and classifies it; a notification or response is
 * accepted with no further work, and a request goes to answer_jsonrpc_request. That coroutine
 * checks the params and "_meta", builds a new McpHandler from the shared seed and picks the answer
 * by method name. Faults found before the message is known to be a request are HTTP refusals,
 * while those found later are JSON-RPC errors inside a 200 answer.
 */
#include "mcp/transport.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include "core/json_parse.h"
#include "core/json_writer.h"
#include "wire_records/record_reader.h"
#include "mcp/auth.h"

namespace ombrix::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast::http::field;
using beast::http::status;

namespace {

constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";

// The first four codes are JSON-RPC's own. Parse error and invalid request go out with HTTP 400
// and a null id, the others with HTTP 200 and the request's id.
constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view header_text(const beast::http::fields::value_type& header) {
  return std::string_view(header.value().data(), header.value().size());
}

http::Response plain_refusal(const http::Request& request, status code, std::string body) {
  http::Response response = http::make_response(request, code, "text/plain; charset=utf-8", std::move(body));
  // A HEAD answer must not carry a body. prepare_payload runs again after the clear so that
  // Content-Length fits the emptied body.
  if (request.method() == http::Verb::head) {
    response.body().clear();
    response.prepare_payload();
  }
  return response;
}

// Whole names only, with any port and IPv6 brackets already taken off by authority_host, hence
// "::1".
bool is_allowed_host_name(std::string_view host) {
  const std::string name = lower_ascii(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// The host of a Host header value without port and IPv6 brackets, or
// nothing when the value is no `uri-host [":" port]` (user-info included).
std::optional<std::string> authority_host(std::string_view text) {
  // "localhost:8080" gives "localhost" and "[::1]:8080" gives "::1"; ":8080" has no host and gives
  // nothing. Percent escapes stay undecoded, so an escaped spelling of localhost does not match
  // later.
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  std::string_view host = parsed->encoded_host();
  if (host.empty()) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool host_bytes_allowed(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A missing or malformed Host is 400, a well-formed foreign one 403. A request sent to this
// listener under another host name still carries that name here. The tunnel's public origin does
// not widen this check.
std::optional<http::Response> check_host(const http::Request& request) {
  auto found = request.find(field::host);
  if (found == request.end()) return plain_refusal(request, status::bad_request, "Bad Request: missing Host header");
  const std::string_view value = header_text(*found);
  if (!host_bytes_allowed(value)) {
    return plain_refusal(request, status::bad_request, "Bad Request: Invalid Host header encoding");
  }
  auto host = authority_host(value);
  if (!host) return plain_refusal(request, status::bad_request, "Bad Request: Invalid Host header");
  if (!is_allowed_host_name(*host)) {
    return plain_refusal(request, status::forbidden, "Forbidden: Host header is not allowed");
  }
  return std::nullopt;
}

// Whether `origin` names the listener itself: "http://" with "localhost" or
// the listener's address, and the listener's port. A page served by any
// other local program has another origin and is kept out.
bool is_listener_origin(std::string_view origin, const boost::asio::ip::tcp::endpoint& listener) {
  // An opaque origin, sent as "null", is no absolute URI and fails here.
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || !parsed->has_authority()) return false;
  if (parsed->has_userinfo() || !parsed->encoded_path().empty() || parsed->has_query() || parsed->has_fragment()) {
    return false;
  }
  const std::uint16_t port = parsed->has_port() ? parsed->port_number() : 80;
  if (parsed->has_port() && parsed->port_number() == 0) return false;  // not a number in range
  if (port != listener.port()) return false;
  const std::string host = lower_ascii(parsed->encoded_host());
  const auto address = listener.address();
  // encoded_host keeps the brackets of an IPv6 literal, so they are added here too. The comparison
  // is by text: a listener at "[::1]" does not match a longer spelling of the same address.
  const std::string own = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host == "localhost" || host == own;
}

// A browser page may only reach the endpoint from the listener's own origin,
// or through the tunnel from its public origin.
std::optional<http::Response> check_origin(const http::Request& request,
                                           const boost::asio::ip::tcp::endpoint& listener,
                                           std::optional<std::string_view> public_origin) {
  // Programs other than browsers usually send no Origin, so its absence is no ground for refusal.
  auto found = request.find(field::origin);
  if (found == request.end()) return std::nullopt;
  if (is_listener_origin(header_text(*found), listener)) return std::nullopt;
  // Byte for byte, with no case folding or default port, so the two must be spelled exactly alike.
  if (public_origin && header_text(*found) == *public_origin) return std::nullopt;
  return plain_refusal(request, status::forbidden, "Forbidden: Origin header is not allowed");
}

// Whether one media range of an Accept list covers `type` ("a/b"), with a
// quality above zero.
bool range_accepts(std::string_view range, std::string_view type) {
  const auto semicolon = range.find(';');
  const std::string media = lower_ascii(trim(range.substr(0, semicolon)));
  if (semicolon != std::string_view::npos) {
    std::string_view parameters = range.substr(semicolon + 1);
    while (!parameters.empty()) {
      const auto next = parameters.find(';');
      const std::string parameter = lower_ascii(trim(parameters.substr(0, next)));
      // "q=0" rules the type out and "q=0.5" does not. strtod gives 0 for text that is no number,
      // so "q=abc" rules it out as well.
      if (parameter.rfind("q=", 0) == 0 && std::strtod(parameter.c_str() + 2, nullptr) <= 0.0) return false;
      if (next == std::string_view::npos) break;
      parameters.remove_prefix(next + 1);
    }
  }
  const std::string_view main_type = type.substr(0, type.find('/'));
  return media == type || media == "*/*" || media == std::string(main_type) + "/*";
}

// Walks every Accept header and its comma-separated ranges; one that accepts is enough. Without an
// Accept header the answer is false, and admission ends in 406.
bool accepts(const http::Request& request, std::string_view type) {
  auto [begin, end] = request.equal_range(field::accept);
  for (auto header = begin; header != end; ++header) {
    std::string_view list = header_text(*header);
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (range_accepts(list.substr(0, comma), type)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Parameters are ignored: "Application/JSON; charset=utf-8" passes. No Content-Type at all counts
// as not JSON.
bool is_json_content_type(const http::Request& request) {
  auto found = request.find(field::content_type);
  if (found == request.end()) return false;
  const std::string_view value = header_text(*found);
  return lower_ascii(trim(value.substr(0, value.find(';')))) == "application/json";
}

// The Content-Length the client declared, when it is one plain number.
std::optional<std::uint64_t> declared_body_length(const http::Request& request) {
  auto found = request.find(field::content_length);
  if (found == request.end()) return std::nullopt;
  const std::string_view text = header_text(*found);
  std::uint64_t length = 0;
  // from_chars takes no sign or blanks and reports overflow, and the end test refuses trailing
  // text such as "12, 12". Nothing returned means only that the declared size is unknown;
  // read_body is still given the limit.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

std::string body_limit_text() {
  return "Payload Too Large: request body exceeds " + std::to_string(kMaxRequestBodyBytes) + " bytes";
}

// The header is optional: only a present but unknown revision is refused. Field names compare
// without case, so the lower-case spelling finds it.
std::optional<http::Response> check_protocol_version_header(const http::Request& request) {
  auto found = request.find("mcp-protocol-version");
  if (found == request.end() || is_known_protocol_version(trim(header_text(*found)))) return std::nullopt;
  return plain_refusal(request, status::bad_request, "Bad Request: Unsupported MCP-Protocol-Version header");
}

// ---------------------------------------------------------------------------
// JSON-RPC

// `id_text`, when given, is the id exactly as the request wrote it;
// `written_value`, when given, is the value's own JSON text.
std::string response_text(const nlohmann::json& id, std::string_view member, const nlohmann::json& value,
                          const std::optional<std::string>& id_text = std::nullopt,
                          const std::string* written_value = nullptr) {
  JsonWriter writer;
  if (written_value != nullptr) writer.reserve(written_value->size() + 64);
  writer.begin_object().member("jsonrpc", "2.0").key("id");
  // raw() writes the text as given, so `id_text` and `written_value` must each be one complete
  // JSON value. The result reads {"jsonrpc":"2.0","id":7,"result":{...}}, with `member` choosing
  // the last key.
  if (id_text) {
    writer.raw(*id_text);
  } else {
    writer.value(id);
  }
  writer.key(member);
  if (written_value != nullptr) {
    writer.raw(*written_value);
  } else {
    writer.value(value);
  }
  writer.end_object();
  return writer.take();
}

JsonRpcAnswer error_answer(const nlohmann::json& id, const JsonRpcError& error) {
  return JsonRpcAnswer{id, true, error.to_json(), nullptr};
}

JsonRpcAnswer result_answer(const nlohmann::json& id, nlohmann::json result) {
  return JsonRpcAnswer{id, false, std::move(result), nullptr};
}

// Shares the finished text instead of parsing it back into a value; response_text puts it in place
// of `value`.
JsonRpcAnswer written_result_answer(const nlohmann::json& id, std::shared_ptr<const std::string> result) {
  return JsonRpcAnswer{id, false, nullptr, std::move(result)};
}

http::Response jsonrpc_refusal(const http::Request& request, std::int64_t code, std::string message) {
  const JsonRpcError error{code, std::move(message), std::nullopt};
  return http::make_response(request, status::bad_request, "application/json",
                             response_text(nullptr, "error", error.to_json()));
}

enum class MessageKind { Request, Notification, Response, Invalid };

MessageKind classify(const nlohmann::json& message) {
  // A batch, being an array, is refused here.
  if (!message.is_object()) return MessageKind::Invalid;
  auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return MessageKind::Invalid;
  auto id = message.find("id");
  const bool usable_id = id != message.end() && (id->is_string() || id->is_number());
  auto method = message.find("method");
  if (method != message.end()) {
    if (!method->is_string()) return MessageKind::Invalid;
    // Absence of "id" makes a notification. An id that is present but null, boolean or structured
    // is invalid instead, so its sender hears of the fault.
    if (id == message.end()) return MessageKind::Notification;
    return usable_id ? MessageKind::Request : MessageKind::Invalid;
  }
  const bool answers = message.contains("result") || message.contains("error");
  return usable_id && answers ? MessageKind::Response : MessageKind::Invalid;
}

// Only tools are announced; prompts and resources are left out although empty_listing answers for
// them.
nlohmann::json capabilities() { return nlohmann::json{{"tools", nlohmann::json::object()}}; }

nlohmann::json server_info_json(const ServerInfo& info) {
  return nlohmann::json{{"name", info.name}, {"version", info.version}};
}

nlohmann::json supported_versions() {
  nlohmann::json versions = nlohmann::json::array();
  for (std::string_view version : kKnownProtocolVersions) versions.push_back(version);
  return versions;
}

// The revision answered to "initialize": the client's when known, else ours.
std::string negotiated_version(const nlohmann::json& params, const ServerInfo& info) {
  // An unknown revision is no error here: the answer offers the server's own and leaves the client
  // to go on or stop.
  if (params.is_object()) {
    auto requested = params.find("protocolVersion");
    if (requested != params.end() && requested->is_string()) {
      const auto& text = requested->get_ref<const std::string&>();
      if (is_known_protocol_version(text)) return text;
    }
  }
  return info.protocol_version;
}

bool is_client_info(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return false;
  auto name = value->find("name");
  auto version = value->find("version");
  return name != value->end() && name->is_string() && version != value->end() && version->is_string();
}

// Null in gives null out, so lookups chain: member(member(&params, "_meta"), key) holds for params
// that are null or lack "_meta".
const nlohmann::json* member(const nlohmann::json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(key);
  return found == object->end() ? nullptr : &*found;
}

// The protocol checks on a request's "_meta", made before any handler runs.
// The discovery request must carry the whole per-request identity, since
// stateless clients send it before they know what the server speaks; so
// must a request whose declared revision is no text at all.
std::optional<JsonRpcError> check_request_meta(std::string_view method, const nlohmann::json& params) {
  // The handshake names its revision in "protocolVersion" and negotiated_version settles it, so an
  // unknown one must not be refused here.
  if (method == "initialize") return std::nullopt;
  const nlohmann::json* meta = member(&params, "_meta");
  const nlohmann::json* version = member(meta, kMetaProtocolVersion);
  bool identity_required = method == "server/discover";
  if (version != nullptr && version->is_string()) {
    const auto& text = version->get_ref<const std::string&>();
    // An unknown revision is refused for every method but "initialize", with the known ones listed
    // so the client can choose again.
    if (!is_known_protocol_version(text)) {
      return JsonRpcError{kUnsupportedProtocolVersion, "Unsupported protocol version",
                          nlohmann::json{{"supported", supported_versions()}, {"requested", text}}};
    }
  } else if (version != nullptr) {
    identity_required = true;
  }
  // Where the identity is not required, a request with no revision, or with a known one, passes
  // without its client info being looked at.
  if (!identity_required) return std::nullopt;
  // All faulty fields are gathered into one answer. A "server/discover" without "_meta" is told of
  // all three keys, joined by commas.
  std::string offending;
  auto note = [&offending](std::string_view name) {
    if (!offending.empty()) offending += ", ";
    offending += name;
  };
  if (version == nullptr || !version->is_string()) note(kMetaProtocolVersion);
  if (!is_client_info(member(meta, kMetaClientInfo))) note(kMetaClientInfo);
  const nlohmann::json* client_capabilities = member(meta, kMetaClientCapabilities);
  if (client_capabilities == nullptr || !client_capabilities->is_object()) note(kMetaClientCapabilities);
  if (offending.empty()) return std::nullopt;
  return JsonRpcError{kInvalidParams, "request _meta is missing or has malformed required fields: " + offending,
                      std::nullopt};
}

JsonRpcError invalid_params() { return JsonRpcError{kInvalidParams, "Invalid params", std::nullopt}; }

// Clients may ask for these without having seen the capability; they get an empty list instead of
// "method not found". Nothing returned means the method is not one of these.
std::optional<nlohmann::json> empty_listing(std::string_view method) {
  if (method == "prompts/list") return nlohmann::json{{"prompts", nlohmann::json::array()}};
  if (method == "resources/list") return nlohmann::json{{"resources", nlohmann::json::array()}};
  if (method == "resources/templates/list") return nlohmann::json{{"resourceTemplates", nlohmann::json::array()}};
  return std::nullopt;
}

}  // namespace

bool is_known_protocol_version(std::string_view version) {
  return std::find(kKnownProtocolVersions.begin(), kKnownProtocolVersions.end(), version) !=
         kKnownProtocolVersions.end();
}

std::optional<http::Response> admit_mcp_request(const http::Request& request,
                                                const boost::asio::ip::tcp::endpoint& listener,
                                                std::optional<std::string_view> public_origin) {
  // The first failed check decides the status. With Host and Origin ahead of the method, a foreign
  // page gets 403 whatever method it used.
  if (auto refused = check_host(request)) return refused;
  if (auto refused = check_origin(request, listener, public_origin)) return refused;
  if (request.method() != http::Verb::post) {
    http::Response response = plain_refusal(request, status::method_not_allowed, "Method Not Allowed");
    response.set(field::allow, "POST");
    return response;
  }
  if (!accepts(request, "application/json") || !accepts(request, "text/event-stream")) {
    return plain_refusal(request, status::not_acceptable,
                         "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  if (!is_json_content_type(request)) {
    return plain_refusal(request, status::unsupported_media_type,
                         "Unsupported Media Type: Content-Type must be application/json");
  }
  const auto declared = declared_body_length(request);
  // A declared length over the limit is refused before the body is received; exactly
  // kMaxRequestBodyBytes still passes.
  if (request.body().size() > kMaxRequestBodyBytes || (declared && *declared > kMaxRequestBodyBytes)) {
    return plain_refusal(request, status::payload_too_large, body_limit_text());
  }
  return check_protocol_version_header(request);
}

asio::awaitable<JsonRpcAnswer> answer_jsonrpc_request(std::shared_ptr<const McpHandlerSeed> seed,
                                                     std::optional<std::string> current_client,
                                                     nlohmann::json message, CancellationToken cancellation,
                                                     CallerReach reach) {
  // Relies on classify having returned Request: "id" is present and "method" is a string, or get
  // would throw. Both are copied, since the message is taken apart below.
  const nlohmann::json id = message["id"];
  const std::string method = message["method"].get<std::string>();
  // The message is not looked at again: its params move out, not copied.
  nlohmann::json params;
  if (auto found = message.find("params"); found != message.end()) params = std::move(*found);
  // Absent and null params are treated alike. Positional params, an array, are refused.
  if (!params.is_null() && !params.is_object()) co_return error_answer(id, invalid_params());
  if (auto refused = check_request_meta(method, params)) co_return error_answer(id, *refused);

  McpHandler handler = new_mcp_handler(*seed, std::move(current_client), reach);
  const ServerInfo info = handler.get_info();
  if (method == "initialize") {
    co_return result_answer(id, nlohmann::json{{"protocolVersion", negotiated_version(params, info)},
                                               {"capabilities", capabilities()},
                                               {"serverInfo", server_info_json(info)}});
  }
  if (method == "server/discover") {
    co_return result_answer(id, nlohmann::json{{"supportedVersions", supported_versions()},
                                               {"capabilities", capabilities()},
                                               {"serverInfo", server_info_json(info)}});
  }
  if (method == "ping") co_return result_answer(id, nlohmann::json::object());
  if (method == "tools/list") co_return written_result_answer(id, co_await handler.list_tools());
  if (method == "tools/call") {
    const nlohmann::json* name = member(&params, "name");
    const nlohmann::json* arguments = member(&params, "arguments");
    // Missing or null arguments become an empty object below; an array or a plain value is refused
    // as invalid params.
    const bool arguments_ok = arguments == nullptr || arguments->is_null() || arguments->is_object();
    if (name == nullptr || !name->is_string() || !arguments_ok) co_return error_answer(id, invalid_params());
    // Moved out rather than over an empty object made first: every call passes here.
    nlohmann::json given = arguments != nullptr && arguments->is_object() ? std::move(params["arguments"])
                                                                          : nlohmann::json::object();
    // `name` points into `params`, and moving "arguments" out leaves that member in place, so the
    // name can still be read here.
    auto called = co_await handler.call_tool(name->get<std::string>(), std::move(given), cancellation);
    if (!called) co_return error_answer(id, called.error());
    co_return written_result_answer(id, std::move(called).value());
  }
  if (auto listing = empty_listing(method)) co_return result_answer(id, std::move(*listing));
  co_return error_answer(id, JsonRpcError{kMethodNotFound, method, std::nullopt});
}

http::Handler streamable_http_transport(McpHandlerSeed seed, CancellationToken shutdown) {
  auto shared_seed = std::make_shared<const McpHandlerSeed>(std::move(seed));
  // The captures live in the lambda, not in the coroutine it starts, so the handler object has to
  // outlive every response still in progress.
  return [shared_seed, shutdown](http::RequestContext& context) -> asio::awaitable<http::Response> {
    const http::Request& request = context.request();
    std::optional<std::string_view> public_origin;
    const auto admitted = context.extension<AdmittedPublicOrigin>();
    // public_origin is only a view, so `admitted` stays a named local until admission is done.
    if (admitted) public_origin = admitted->origin;
    if (auto refused = admit_mcp_request(request, context.local(), public_origin)) co_return std::move(*refused);
    // The body is received only now that the request has passed admission.
    const Status<http::BodyReadError> received = co_await context.read_body(kMaxRequestBodyBytes);
    if (!received) {
      // Reached for example by a chunked body, which declares no length and so passes admission.
      if (received.error() == http::BodyReadError::TooLarge) {
        co_return plain_refusal(request, status::payload_too_large, body_limit_text());
      }
      co_return plain_refusal(request, status::bad_request, "Bad Request: request body incomplete");
    }

    auto parsed = parse_json_value(request.body(), JsonTextLimits{kMaxRequestBodyBytes, kMaxRequestJsonDepth});
    if (!parsed) co_return jsonrpc_refusal(request, kParseError, "Parse error");
    nlohmann::json message = std::move(parsed).value();
    switch (classify(message)) {
      case MessageKind::Invalid:
        co_return jsonrpc_refusal(request, kInvalidRequest, "Invalid Request");
      case MessageKind::Notification:
      case MessageKind::Response:
        // Accepted without any handler seeing them.
        co_return http::make_response(request, status::accepted, "", "");
      case MessageKind::Request:
        break;
    }

    // With no CurrentClient attached to the context, the caller counts as local and unnamed.
    std::optional<std::string> client;
    CallerReach reach = CallerReach::Local;
    if (auto bound = context.extension<CurrentClient>()) {
      client = bound->client_id;
      reach = bound->reach;
    }
    // The request's handling stops when the server shuts down.
    const CancellationToken cancellation;
    // Each request has its own token, cancelled by the server's. The registration is a named local
    // so that it lasts through the co_await below.
    CancellationRegistration stop_with_server(shutdown, [cancellation] { cancellation.cancel(); });
    const JsonRpcAnswer answer =
        co_await answer_jsonrpc_request(shared_seed, std::move(client), std::move(message), cancellation, reach);
    // An id that reads as a float ("-0", 1.5, an integer beyond 64 bits)
    // goes back exactly as written, never rounded.
    std::optional<std::string> id_text;
    // The body was left in place after parsing for this. An id written 1.50 would otherwise return
    // as 1.5; strings and integers that fit need no such care.
    if (answer.id.is_number_float()) id_text = top_level_float_text(request.body(), "id");
    co_return http::make_response(request, status::ok, "application/json",
                                  response_text(answer.id, answer.failed ? "error" : "result", answer.value, id_text,
                                                answer.written_result.get()));
  };
}

}  // namespace ombrix::mcp
