/*
 * Builds the viewer's HTTP answers: small HTML pages made from message texts, and front-end files
 * looked up in a table compiled into the program. Page text passes through page(), which wraps it
 * and appends the inline script, and html_page_response() then adds status, headers and length.
 * Asset names go through resolve_viewer_asset(), which yields views into the embedded bytes that
 * are copied into the response body. Both paths share one content security policy, computed once
 * from the same script constant that the pages carry, so the two cannot drift apart.
 */
#include "viewer/viewer_pages.h"

#include <algorithm>
#include <array>

#include "core/base64.h"
#include "core/sha256.h"
#include "viewer/viewer_messages.h"

namespace ombrix::viewer {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kReadOnlyNotice = user_message(ViewerMessageKey::viewer_read_only_notice);

// Both members are views that own nothing; the storage behind them must outlive every lookup.
// Lookup searches by name, so the entries of kEmbedded have to be sorted by it.
struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The viewer's front end from src/viewer/page, written into the build as
// kEmbedded: the page names its modules and style sheet by relative paths so
// the browser fetches them from the session folder, where the session cookie
// applies.
#include "viewer/viewer_page_files.inc"

// Only the part after the last dot counts, so "a.min.js" gives "js". The comparison is
// case-sensitive, and a name without a dot or with another extension falls back to plain bytes.
// The type must be right because the responses also carry "nosniff", which tells browsers not to
// guess a better one.
std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (dot != std::string_view::npos) {
    if (extension == "js") return "text/javascript; charset=utf-8";
    if (extension == "css") return "text/css; charset=utf-8";
    if (extension == "html") return "text/html; charset=utf-8";
  }
  return "application/octet-stream";
}

// Each input character is looked at once, so the ampersand of a replacement is not escaped again:
// "a<b" becomes "a&lt;b". Quotes stay as they are, which suits text between tags but not attribute
// values.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The body goes in as it stands, so callers must escape anything that is not fixed markup. The
// script is placed between its tags without added spaces or line breaks, since the policy's hash
// covers exactly those bytes.
std::string page(std::string_view body) {
  std::string html =
      "<!DOCTYPE html><html lang=\"zh-Hans\"><head><meta charset=\"utf-8\"><title>Ombrix Quarve</title></head><body>";
  html += body;
  html += "<script>";
  html += kShellScript;
  html += "</script></body></html>";
  return html;
}

}  // namespace

// The lambda runs on the first call and later calls return the same string; the language makes
// that first initialization thread-safe. The raw 32-byte digest is encoded, not its hex form,
// giving the 44 base64 characters a browser compares with the inline script.
const std::string& viewer_content_security_policy() {
  static const std::string policy = [] {
    const Sha256Digest digest = sha256(kShellScript);
    const std::string hash = base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    return "default-src 'self'; script-src 'self' 'sha256-" + hash +
           "'; connect-src 'self' ws://127.0.0.1:17688; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
           "font-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

void apply_viewer_security_headers(http::Response& response) {
  response.set("content-security-policy", viewer_content_security_policy());
  response.set(bhttp::field::cache_control, "no-store");
  response.set("referrer-policy", "no-referrer");
  response.set("x-content-type-options", "nosniff");
}

http::Response html_page_response(bhttp::status status, std::string html) {
  http::Response response(status, 11);
  response.set(bhttp::field::content_type, "text/html; charset=utf-8");
  apply_viewer_security_headers(response);
  response.body() = std::move(html);
  // Runs after the body is set, because it derives the content length from it.
  response.prepare_payload();
  return response;
}

std::string viewer_refusal_page() {
  return page("<p>" + std::string(user_message(ViewerMessageKey::cannot_open_link)) + "</p><p>" + std::string(kReadOnlyNotice) +
              "</p>");
}

// Both envelope texts may hold arbitrary characters and are escaped; the notice is a fixed text
// and goes in directly.
std::string viewer_error_page_html(const ErrorEnvelope& envelope) {
  return page("<p>" + escape_html(envelope.message) + "</p><p>" + escape_html(envelope.next_step) + "</p><p>" +
              std::string(kReadOnlyNotice) + "</p>");
}

http::Response viewer_error_page(bhttp::status status, const ErrorEnvelope& envelope) {
  return html_page_response(status, viewer_error_page_html(envelope));
}

std::string document_shell_page() { return page("<div id=\"app\"></div>"); }

std::optional<ViewerAsset> resolve_viewer_asset(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos || name.front() == '/' ||
      name.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Binary search needs kEmbedded in ascending byte order of names; an unsorted entry could be
  // present and still not be found.
  const auto found = std::lower_bound(kEmbedded.begin(), kEmbedded.end(), name,
                                      [](const EmbeddedFile& file, std::string_view key) { return file.name < key; });
  // The search stops at the first name not less than the key, which may be a different file, so
  // equality has to be checked too.
  if (found == kEmbedded.end() || found->name != name) return std::nullopt;
  return ViewerAsset{found->bytes, content_type_for(name)};
}

http::Response viewer_asset_response(std::string_view name) {
  const auto asset = resolve_viewer_asset(name);
  if (!asset) {
    http::Response missing(bhttp::status::not_found, 11);
    missing.prepare_payload();
    return missing;
  }
  http::Response response(bhttp::status::ok, 11);
  response.set(bhttp::field::content_type, asset->content_type);
  apply_viewer_security_headers(response);
  response.body() = std::string(asset->bytes);
  response.prepare_payload();
  return response;
}

}  // namespace ombrix::viewer
