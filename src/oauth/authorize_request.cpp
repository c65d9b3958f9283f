/*
 * Checks the parameters of an OAuth authorization request and decides which callback addresses may
 * receive its answer. A query goes through parse_form_params_unique into a map, and
 * validate_authorize_request turns that map into an AuthorizeRequest or the message of the first
 * failed check. Callbacks are read twice, once by split_callback from the raw text and once by the
 * URL parser, and pass only when both readings agree. The matching functions at the end build on
 * that same rule to compare a requested callback with registered or approved ones. Nothing here
 * keeps state between calls.
 */
#include "oauth/authorize_request.h"

#include <algorithm>
#include <array>
#include <vector>

#include "oauth/oauth_messages.h"
#include "url/url.h"

namespace ombrix::oauth {

namespace {

// Applied by validate_authorize_request to each value, not to the query as a whole.
constexpr std::size_t kMaxValueBytes = 2048;

bool is_client_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The client id characters already bring in "_" and "-", so widening is_client_id_char would also
// widen what a code challenge may hold.
bool is_pkce_char(char c) { return is_client_id_char(c) || c == '.' || c == '~'; }

bool has_credentials(const url::Url& parsed) { return !parsed.username.empty() || !parsed.password.empty(); }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes only A to Z and leaves other bytes as they are, independent of the locale. Returns an
// owned copy, so the result may outlive `text`.
std::string lowered(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) c = lower_ascii(c);
  return copy;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'f'); }
bool is_letter_or_digit(char c) { return is_digit(c) || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'z'); }

// A callback as its text spells it, before any parser has read it.
struct WrittenCallback {
  std::string scheme;  // lower-case
  // Host and port are views into the text given to split_callback and must not outlive it. The
  // host keeps its case and, for IPv6, its brackets.
  std::string_view host;
  std::optional<std::string_view> port;
};

// Visible ASCII without a backslash (which the URL parser reads as "/" and
// others as part of the authority) and without a fragment.
bool is_plain_uri_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '#') return false;
  }
  return !text.empty();
}

std::optional<WrittenCallback> split_callback(std::string_view text) {
  if (!is_plain_uri_text(text)) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  WrittenCallback written{lowered(text.substr(0, colon)), {}, std::nullopt};
  if (written.scheme != "https" && written.scheme != "http") return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // A "#" was refused above, so only "/" or "?" can end the authority; with neither, it runs to
  // the end of the text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // Looks at the authority alone, so an "@" in the path or query is still accepted.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t host_end = 0;
  // An IPv6 address holds colons itself, so its end is the bracket and not the first colon.
  if (authority.starts_with('[')) {
    host_end = authority.find(']');
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  } else {
    host_end = std::min(authority.find(':'), authority.size());
  }
  written.host = authority.substr(0, host_end);
  const std::string_view after_host = authority.substr(host_end);
  if (!after_host.empty()) {
    // After a closing bracket anything may follow; "[::1]8080" is refused here.
    if (after_host.front() != ':') return std::nullopt;
    // May be empty, as in "localhost:", which is_written_port then refuses.
    written.port = after_host.substr(1);
  }
  return written;
}

// 1 to 65535 in decimal, without a leading zero.
bool is_written_port(std::string_view text) {
  // Five digits at most keep the value at or below 99999, so neither the sum here nor the later
  // std::stoi can overflow.
  if (text.empty() || text.size() > 5 || text.front() == '0') return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

// Keeps empty labels: "a..b" gives "a", "" and "b", and a trailing dot gives an empty last label.
// The result has at least one element, even for an empty host, so callers may use back().
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// Four decimal parts of 0 to 255 without leading zeros: the one spelling
// of an IPv4 address the parser keeps as it is.
std::optional<std::array<int, 4>> dotted_quad(std::string_view host) {
  const auto labels = labels_of(host);
  if (labels.size() != 4) return std::nullopt;
  std::array<int, 4> parts{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string_view label = labels[i];
    // "0" passes but "01" does not, since a leading zero can be read as octal and so name a
    // different address.
    if (label.empty() || label.size() > 3 || (label.size() > 1 && label.front() == '0')) return std::nullopt;
    int value = 0;
    for (char c : label) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    parts[i] = value;
  }
  return parts;
}

// What the URL parser would read as a number and so as an IPv4 address:
// decimal digits, or "0x" and hexadecimal digits.
bool reads_as_number(std::string_view label) {
  if (label.empty()) return false;
  std::string_view digits = label;
  if (digits.size() >= 2 && digits[0] == '0' && lower_ascii(digits[1]) == 'x') {
    digits.remove_prefix(2);
    // A bare "0x" leaves no digits, for which all_of is true, so it counts as a number too.
    return std::all_of(digits.begin(), digits.end(), is_hex_digit);
  }
  return std::all_of(digits.begin(), digits.end(), is_digit);
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, at most 253
// bytes in all, the last label not a number: no wildcard, no empty label.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  const auto labels = labels_of(host);
  for (std::string_view label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_letter_or_digit(c) && c != '-') return false;
    }
  }
  // A number in last place makes the URL parser treat the whole host as an IPv4 address, so
  // "127.1" and "example.0x7f" are refused. The loop has already ruled out an empty last label.
  return !reads_as_number(labels.back());
}

enum class HostKind : std::uint8_t { Refused, Public, Loopback };

HostKind classify_written_host(std::string_view host) {
  if (host == "[::1]") return HostKind::Loopback;
  if (host.starts_with('[')) return host == "[::]" ? HostKind::Refused : HostKind::Public;
  if (auto quad = dotted_quad(host)) {
    if ((*quad)[0] == 0) return HostKind::Refused;
    return (*quad)[0] == 127 ? HostKind::Loopback : HostKind::Public;
  }
  if (!is_host_name(host)) return HostKind::Refused;
  return lowered(host) == "localhost" ? HostKind::Loopback : HostKind::Public;
}

// The answer's own parameters are appended to the callback's query; one
// the callback already names would reach the client twice, and a client
// reading the first would take the registered value for the server's.
bool names_a_reply_parameter(const url::Url& parsed) {
  if (!parsed.query) return false;
  // Names are compared after form decoding, so "%63ode=1" counts as "code". The comparison is
  // case-sensitive.
  for (const auto& [name, value] : url::parse_form_urlencoded(*parsed.query)) {
    if (name == "code" || name == "state" || name == "iss" || name == "error") return true;
  }
  return false;
}

// The kind of host an allowed callback goes to; nothing when the text
// breaks the rule.
std::optional<HostKind> allowed_callback_host(std::string_view text) {
  auto written = split_callback(text);
  if (!written) return std::nullopt;
  if (written->port && !is_written_port(*written->port)) return std::nullopt;
  const HostKind kind = classify_written_host(written->host);
  if (kind == HostKind::Refused) return std::nullopt;
  // Plain http is accepted only when the answer stays on the user's own machine.
  if (written->scheme == "http" && kind != HostKind::Loopback) return std::nullopt;
  // The parser's reading is what a redirect is built from; it must see the
  // same scheme, host and port the text shows.
  auto parsed = url::parse_url(text);
  if (!parsed || parsed->fragment || has_credentials(*parsed) || parsed->opaque_path) return std::nullopt;
  // If the parser respells a host, for example by shortening an IPv6 address, the two differ and
  // the callback is refused. Only a difference in letter case is forgiven.
  if (parsed->scheme != written->scheme || parsed->host != lowered(written->host)) return std::nullopt;
  const auto written_port =
      written->port ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(std::stoi(std::string(*written->port))))
                    : std::nullopt;
  const auto parsed_port = parsed->port ? parsed->port : url::default_port(parsed->scheme);
  if (written_port && written_port != parsed_port) return std::nullopt;
  if (names_a_reply_parameter(*parsed)) return std::nullopt;
  return kind;
}

// The 43 to 128 characters are the range PKCE sets for a verifier; an S256 challenge, 32 bytes in
// unpadded base64url, has exactly 43.
bool valid_code_challenge(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    if (!is_pkce_char(c)) return false;
  }
  return true;
}

// Spaces are allowed, control and non-ASCII bytes are not. An empty state is refused, while
// validate_authorize_request accepts one that is absent.
bool valid_state(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<ParamMap, ParamParseError> parse_form_params_unique(std::string_view text) {
  ParamMap params;
  for (auto& [name, value] : url::parse_form_urlencoded(text)) {
    // emplace leaves an existing entry alone and reports false, so a repeated name fails the whole
    // parse, even with equal values as in "a=1&a=1". This keeps a request from being read
    // differently by two readers.
    if (!params.emplace(std::move(name), std::move(value)).second) {
      return make_err(ParamParseError::DuplicateParameter);
    }
  }
  return params;
}

// Nothing means the parameter is absent; one sent without a value comes back as an empty string.
std::optional<std::string> authorize_param(const ParamMap& params, std::string_view name) {
  auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

bool is_registered_client_id(std::string_view text) {
  // The prefix takes 4 bytes, leaving 1 to 64 for the rest.
  if (!text.starts_with("ocl_") || text.size() < 5 || text.size() > 68) return false;
  for (char c : text.substr(4)) {
    if (!is_client_id_char(c)) return false;
  }
  return true;
}

bool is_client_id_metadata_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty() && !has_credentials(*parsed);
}

// The order of the checks decides which message a request with several faults gets. Length comes
// first and covers unknown parameters too, so the parsers below see bounded values.
Result<AuthorizeRequest, std::string> validate_authorize_request(const ParamMap& params,
                                                                 std::string_view expected_resource) {
  for (const auto& entry : params) {
    if (entry.second.size() > kMaxValueBytes) return make_err(std::string(user_message(OAuthMessageKey::parameter_too_long)));
  }
  // An absent parameter compares unequal to any text, so this one check covers both missing and
  // wrong values; code_challenge_method and resource below rely on the same.
  if (authorize_param(params, "response_type") != "code") return make_err(std::string(user_message(OAuthMessageKey::response_type_must_be_code)));
  auto client_id = authorize_param(params, "client_id");
  if (!client_id) return make_err(std::string(user_message(OAuthMessageKey::missing_client_id)));
  if (!is_client_id_metadata_url(*client_id) && !is_registered_client_id(*client_id)) {
    return make_err(std::string(user_message(OAuthMessageKey::client_id_must_be_metadata_url_or_registered)));
  }
  auto redirect_uri = authorize_param(params, "redirect_uri");
  if (!redirect_uri) return make_err(std::string(user_message(OAuthMessageKey::missing_redirect_uri)));
  if (!is_allowed_redirect_uri(*redirect_uri)) return make_err(std::string(user_message(OAuthMessageKey::redirect_uri_invalid)));
  if (authorize_param(params, "code_challenge_method") != "S256") return make_err(std::string(user_message(OAuthMessageKey::only_pkce_s256)));
  auto code_challenge = authorize_param(params, "code_challenge");
  if (!code_challenge || !valid_code_challenge(*code_challenge)) return make_err(std::string(user_message(OAuthMessageKey::code_challenge_invalid)));
  auto scope = parse_scope(authorize_param(params, "scope"));
  if (!scope) return make_err(std::string(user_message(OAuthMessageKey::scope_invalid)));
  auto state = authorize_param(params, "state");
  if (state && !valid_state(*state)) return make_err(std::string(user_message(OAuthMessageKey::state_invalid)));
  auto resource = authorize_param(params, "resource");
  if (resource != expected_resource) return make_err(std::string(user_message(OAuthMessageKey::resource_differs_from_ingress)));
  // Each optional dereferenced here was found present above; only `state` may still be empty and
  // is passed on as an optional.
  return AuthorizeRequest{std::move(*client_id), std::move(*redirect_uri), std::move(*code_challenge),
                          std::move(state),      std::move(*resource),     *scope};
}

std::string validation_failure_text(std::string_view message) {
  return user_message_with(OAuthMessageKey::authorize_parameters_failed_check, {message});
}

bool redirect_uri_matches(std::string_view registered, std::string_view requested) {
  if (registered == requested) return true;
  if (!is_loopback_redirect(registered) || !is_loopback_redirect(requested)) return false;
  auto stored = url::parse_url(registered);
  auto asked = url::parse_url(requested);
  if (!stored || !asked) return false;
  return stored->host == asked->host && stored->path == asked->path && stored->query == asked->query;
}

bool is_allowed_redirect_uri(std::string_view redirect_uri) { return allowed_callback_host(redirect_uri).has_value(); }

// Tells this reason for a refusal apart from the others is_allowed_redirect_uri folds into one
// answer. Text that does not parse gives false.
bool callback_names_reply_parameter(std::string_view redirect_uri) {
  auto parsed = url::parse_url(redirect_uri);
  return parsed && names_a_reply_parameter(*parsed);
}

bool is_loopback_redirect(std::string_view redirect_uri) {
  return allowed_callback_host(redirect_uri) == HostKind::Loopback && lowered(redirect_uri).starts_with("http:");
}

bool callback_host_is_foreign(const std::vector<std::string>& approved, std::string_view requested) {
  const bool loopback = is_loopback_redirect(requested);
  // all_of is true for an empty list, so a loopback callback is not foreign when nothing has been
  // approved; any other callback is.
  if (loopback && std::all_of(approved.begin(), approved.end(),
                              [](const std::string& uri) { return is_loopback_redirect(uri); })) {
    return false;
  }
  const std::string host = url_host_or_empty(requested);
  return std::none_of(approved.begin(), approved.end(), [&](const std::string& uri) {
    return loopback ? is_loopback_redirect(uri) : !is_loopback_redirect(uri) && url_host_or_empty(uri) == host;
  });
}

std::string url_host_or_empty(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return "";
  return *parsed->host;
}

}  // namespace ombrix::oauth
