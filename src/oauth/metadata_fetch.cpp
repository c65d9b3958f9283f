/*
 * Fetches a client metadata document over HTTPS and accepts it only if it describes the client
 * whose id is its URL. fetch_client_metadata checks the URL, resolves the host, puts each address
 * to the caller's policy, fetches from those addresses and repeats this for every redirect within
 * the same origin. The final body goes through validate_client_metadata. One deadline covers the
 * whole chain, and every refusal gives the same empty result, without a reason.
 */
#include "oauth/metadata_fetch.h"

#include <arpa/inet.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "url/url.h"

namespace ombrix::oauth {

namespace {

struct Ipv4Block {
  std::array<std::uint8_t, 4> base;
  int prefix;
};

bool in_ipv4_block(const std::uint8_t* address, const Ipv4Block& block) {
  const std::uint32_t value = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                              (std::uint32_t{address[2]} << 8) | std::uint32_t{address[3]};
  const std::uint32_t base = (std::uint32_t{block.base[0]} << 24) | (std::uint32_t{block.base[1]} << 16) |
                             (std::uint32_t{block.base[2]} << 8) | std::uint32_t{block.base[3]};
  const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
  return (value & mask) == (base & mask);
}

bool is_public_ipv4(const std::uint8_t* address) {
  static constexpr std::array<Ipv4Block, 14> kRefused{{
      {{0, 0, 0, 0}, 8},
      {{10, 0, 0, 0}, 8},
      {{100, 64, 0, 0}, 10},
      {{127, 0, 0, 0}, 8},
      {{169, 254, 0, 0}, 16},
      {{172, 16, 0, 0}, 12},
      {{192, 0, 0, 0}, 24},
      {{192, 0, 2, 0}, 24},
      {{192, 168, 0, 0}, 16},
      {{198, 18, 0, 0}, 15},
      {{198, 51, 100, 0}, 24},
      {{203, 0, 113, 0}, 24},
      {{224, 0, 0, 0}, 4},
      {{240, 0, 0, 0}, 4},
  }};
  return std::none_of(kRefused.begin(), kRefused.end(),
                      [&](const Ipv4Block& block) { return in_ipv4_block(address, block); });
}

// Whether the first `bits` bits of `address` equal those of `prefix`.
bool has_ipv6_prefix(const std::array<std::uint8_t, 16>& address, std::array<std::uint8_t, 16> prefix, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits remain. For a 10-bit prefix the second byte
    // has 2 bits left and the mask 0xc0, so fe80 and febf both match fe80::/10.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
  const std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a == zero || a == loopback) return false;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = 0xff;
  mapped[11] = 0xff;
  const std::array<std::uint8_t, 16> nat64{0x00, 0x64, 0xff, 0x9b};
  if (has_ipv6_prefix(a, mapped, 96) || has_ipv6_prefix(a, zero, 96) || has_ipv6_prefix(a, nat64, 96)) {
    return is_public_ipv4(a.data() + 12);
  }
  struct Block {
    std::array<std::uint8_t, 16> base;
    int prefix;
  };
  // Bytes not given are zero. With 23 bits the third byte is compared under 0xfe, so 2001:0000 to
  // 2001:01ff are covered.
  static const std::array<Block, 6> kRefused{{
      {{0xfe, 0x80}, 10},
      {{0xfc, 0x00}, 7},
      {{0xff, 0x00}, 8},
      {{0x20, 0x01, 0x0d, 0xb8}, 32},
      {{0x20, 0x01, 0x00, 0x00}, 23},
      {{0x01, 0x00}, 64},
  }};
  return std::none_of(kRefused.begin(), kRefused.end(),
                      [&](const Block& block) { return has_ipv6_prefix(a, block.base, block.prefix); });
}

// True only when a colon ends a run of valid scheme characters that starts with a letter. In
// "a/b:c" the slash comes first, so the text is read as a relative path.
bool has_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return true;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string origin_text(const url::Url& parsed) {
  std::string origin = parsed.scheme + "://" + parsed.host.value_or("");
  if (parsed.port) origin += ":" + std::to_string(*parsed.port);
  return origin;
}

// A Location value read as a reference relative to `base`.
std::optional<url::Url> resolve_location(const url::Url& base, std::string_view location) {
  std::string absolute;
  if (has_scheme(location)) {
    absolute = std::string(location);
  } else if (location.starts_with("//")) {
    // Takes only the scheme from the base, so the host may differ; the origin comparison in
    // fetch_client_metadata then refuses it.
    absolute = base.scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    absolute = origin_text(base) + std::string(location);
  } else if (location.starts_with("?")) {
    absolute = origin_text(base) + base.path + std::string(location);
  } else if (location.starts_with("#")) {
    absolute = origin_text(base) + base.path + (base.query ? "?" + *base.query : "") + std::string(location);
  } else {
    // The last path segment is replaced: base path "/a/b" with location "c.json" gives
    // "/a/c.json". A path without a slash counts as "/".
    const std::size_t slash = base.path.rfind('/');
    const std::string directory = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    absolute = origin_text(base) + directory + std::string(location);
  }
  auto parsed = url::parse_url(absolute);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const url::Url& parsed) {
  // The default 443 makes an explicit ":443" equal to no port. It fits because callers pass only
  // URLs that checked_metadata_url has limited to https.
  return Origin{parsed.scheme, parsed.host.value_or(""), parsed.port.value_or(443)};
}

// The address rule on a parsed URL; the fragment goes.
std::optional<url::Url> checked_metadata_url(url::Url parsed) {
  if (parsed.scheme != "https" || !parsed.host || parsed.host->empty()) return std::nullopt;
  if (!parsed.username.empty() || !parsed.password.empty()) return std::nullopt;
  parsed.fragment.reset();
  return parsed;
}

std::string host_for_resolver(const std::string& host) {
  // A URL writes an IPv6 host in brackets, but address lookup expects it bare: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Keeps a missing field apart from one of the wrong type, so that an optional field may be left
// out but not malformed. JSON null counts as absent.
enum class Field : std::uint8_t { Absent, Present, Invalid };

Field read_string(const nlohmann::json& document, const char* key, std::string& out) {
  auto found = document.find(key);
  if (found == document.end() || found->is_null()) return Field::Absent;
  if (!found->is_string()) return Field::Invalid;
  out = found->get<std::string>();
  return Field::Present;
}

Field read_strings(const nlohmann::json& document, const char* key, std::vector<std::string>& out) {
  auto found = document.find(key);
  if (found == document.end() || found->is_null()) return Field::Absent;
  if (!found->is_array()) return Field::Invalid;
  for (const auto& item : *found) {
    // Items read before a bad one stay in the output, so the caller must discard it on Invalid. An
    // empty array is Present.
    if (!item.is_string()) return Field::Invalid;
    out.push_back(item.get<std::string>());
  }
  return Field::Present;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool before(Deadline deadline) { return std::chrono::steady_clock::now() < deadline; }

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

bool is_public_address(const IpAddress& address) {
  return address.v4 ? is_public_ipv4(address.bytes.data()) : is_public_ipv6(address.bytes);
}

std::optional<std::string> validate_metadata_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed) return std::nullopt;
  auto checked = checked_metadata_url(std::move(parsed).value());
  if (!checked) return std::nullopt;
  // Returns the parser's own spelling of the URL, without its fragment, which may differ from the
  // text passed in.
  return checked->href();
}

std::optional<ClientMetadataDocument> validate_client_metadata(std::string_view body, std::string_view expected_id) {
  // Has to look at the raw text: a parsed object holds one value per key, so a repeated key would
  // no longer show.
  if (top_level_key_repeats(body)) return std::nullopt;
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& document = *parsed;
  ClientMetadataDocument metadata;
  std::string auth_method;
  std::vector<std::string> response_types;
  std::vector<std::string> auth_methods_supported;
  const Field id = read_string(document, "client_id", metadata.client_id);
  const Field redirects = read_strings(document, "redirect_uris", metadata.redirect_uris);
  const Field grants = read_strings(document, "grant_types", metadata.grant_types);
  const Field responses = read_strings(document, "response_types", response_types);
  const Field method = read_string(document, "token_endpoint_auth_method", auth_method);
  const Field supported = read_strings(document, "token_endpoint_auth_methods_supported", auth_methods_supported);
  // Type errors are refused for all six fields, including the two that may be absent, before any
  // value is used.
  for (Field field : {id, redirects, grants, responses, method, supported}) {
    if (field == Field::Invalid) return std::nullopt;
  }
  for (Field field : {id, redirects, grants, responses}) {
    if (field != Field::Present) return std::nullopt;
  }
  // The id is compared as exact text, so a different spelling of the same URL, such as one with
  // ":443" added, does not match.
  if (metadata.redirect_uris.empty() || metadata.client_id != expected_id) return std::nullopt;
  if (!contains(metadata.grant_types, "authorization_code") || !contains(response_types, "code")) return std::nullopt;
  // When the list is present it alone decides, and the single method's value is ignored. The
  // result keeps its form: a list of "none" and "x" is stored as the JSON text ["none","x"], a
  // single method as plain none.
  if (supported == Field::Present) {
    if (!contains(auth_methods_supported, "none")) return std::nullopt;
    metadata.token_endpoint_auth_method = nlohmann::json(auth_methods_supported).dump();
  } else {
    if (method != Field::Present || auth_method != "none") return std::nullopt;
    metadata.token_endpoint_auth_method = auth_method;
  }
  return metadata;
}

std::optional<ClientMetadataDocument> fetch_client_metadata(MetadataTransport& transport,
                                                            const AddressPolicy& allowed,
                                                            std::string_view client_id, Deadline deadline) {
  auto first = url::parse_url(client_id);
  if (!first) return std::nullopt;
  auto current = checked_metadata_url(std::move(first).value());
  if (!current) return std::nullopt;
  // Every redirect is compared with this first origin, so a chain cannot drift to another host or
  // port step by step.
  const Origin origin = origin_of(*current);
  // The limit counts redirects, not requests: a limit of 3 would allow four fetches, and a
  // redirect in answer to the fourth ends the attempt.
  for (int attempt = 0; attempt <= kMaxMetadataRedirects; ++attempt) {
    if (!before(deadline)) return std::nullopt;
    const std::uint16_t port = current->port.value_or(443);
    auto addresses = transport.resolve(host_for_resolver(*current->host), port, deadline);
    if (!addresses || addresses->empty()) return std::nullopt;
    for (const SocketAddress& address : *addresses) {
      // One refused address refuses the whole host, even if the others are allowed, since the
      // transport receives the full list and may use any of it.
      if (!allowed(address.ip)) return std::nullopt;
    }
    // Resolving may have used up the remaining time, so the deadline is tested again before the
    // fetch.
    if (!before(deadline)) return std::nullopt;
    // Passes on the very addresses just checked; a fresh lookup of the name could give others that
    // the policy has not seen.
    auto response = transport.fetch(current->href(), *addresses, deadline);
    if (!response) return std::nullopt;
    if (response->status >= 300 && response->status <= 399) {
      if (attempt == kMaxMetadataRedirects || !response->location) return std::nullopt;
      auto next = resolve_location(*current, *response->location);
      if (!next) return std::nullopt;
      // A redirect target has to meet the same URL rules as the first address; the next round then
      // resolves and checks its addresses anew.
      current = checked_metadata_url(std::move(*next));
      if (!current || origin_of(*current) != origin) return std::nullopt;
      continue;
    }
    // The body is parsed as received, with no decoding step, so a response that declares a content
    // encoding is refused.
    if (response->status != 200 || response->content_encoding) return std::nullopt;
    if (response->body.size() > kMaxMetadataBodyBytes) return std::nullopt;
    // Compares with the client_id as given, not with the URL reached, so a redirect does not
    // change which id the document must state.
    return validate_client_metadata(response->body, client_id);
  }
  return std::nullopt;
}

namespace {

class TransportFetcher final : public ClientMetadataFetcher {
 public:
  TransportFetcher(std::shared_ptr<MetadataTransport> transport, AddressPolicy allowed)
      : transport_(std::move(transport)), allowed_(std::move(allowed)) {}

  std::optional<ClientMetadataDocument> fetch(const std::string& url, std::chrono::milliseconds limit) override {
    // The relative limit becomes one fixed point on the steady clock, shared by all redirects; a
    // change of the system time does not move it.
    return fetch_client_metadata(*transport_, allowed_, url, std::chrono::steady_clock::now() + limit);
  }

 private:
  std::shared_ptr<MetadataTransport> transport_;
  AddressPolicy allowed_;
};

}  // namespace

std::shared_ptr<ClientMetadataFetcher> metadata_document_fetcher(std::shared_ptr<MetadataTransport> transport,
                                                                 AddressPolicy allowed) {
  return std::make_shared<TransportFetcher>(std::move(transport), std::move(allowed));
}

}  // namespace ombrix::oauth
