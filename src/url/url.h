#pragma once
// URLs read and written by the WHATWG URL Standard's basic parser: every
// absolute URL a user or a peer hands us (provider endpoints, redirect
// addresses, tunnel and update addresses) goes through this one reader, so
// "the same URL" means the same thing everywhere.
//
// Covered: special schemes (http, https, ws, wss, ftp, file) with their
// default ports, hosts (domains through IDNA/UTS 46, IPv4 in all its
// historical spellings, IPv6 literals, opaque hosts of other schemes),
// userinfo, paths with dot segments, opaque paths, query and fragment with
// their percent-encode sets, and application/x-www-form-urlencoded.
// Not covered: relative references against a base URL, and the Windows
// drive-letter quirks of file URLs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ombrix::url {

struct Url {
  // Lower-case, without the ":".
  std::string scheme;
  // Percent-encoded as serialised.
  std::string username;
  std::string password;
  // Serialised host: an ASCII domain, a dotted IPv4 address, "[" IPv6 "]",
  // or an opaque host; empty for the empty host; absent when there is none.
  std::optional<std::string> host;
  // Absent when none was given or it equals the scheme's default.
  std::optional<std::uint16_t> port;
  // The path as the pathname getter shows it: "/a/b" for a list of segments, the text itself
  // for an opaque path ("mailto:x" has the opaque path "x").
  std::string path;
  bool opaque_path = false;
  // Without the leading "?" / "#"; absent differs from empty.
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The whole URL, as the Standard's serialiser writes it.
  std::string href() const;
};

struct UrlParseError {
  std::string message;  // short English reason, never the input
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are
// ignored and tabs and line breaks anywhere are removed, as browsers do.
// Text that is not valid UTF-8 is refused.
Result<Url, UrlParseError> parse_url(std::string_view input);

bool is_special_scheme(std::string_view scheme);
// 80, 443, 21 for http/ws, https/wss, ftp; nothing otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Bytes decoded from "%XX" escapes; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded, as URLSearchParams reads and writes it.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs parse_form_urlencoded(std::string_view text);
std::string serialize_form_urlencoded(const FormPairs& pairs);

}  // namespace ombrix::url
