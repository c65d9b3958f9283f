#pragma once
// The HTML and files the viewer sends to a browser: the refusal, error and
// document pages, the security headers that go with every one of them, and
// the embedded files of the read-only workbook viewer.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>

#include "core/error_envelope.h"
#include "http_server/router.h"

namespace ombrix::viewer {

// The one inline script every server-made page carries; the content security
// policy allows exactly this script by its hash.
inline constexpr std::string_view kShellScript = "window.__OMBRIX_BROWSER_SHELL__=true;";

// The content-security-policy value, with the hash of kShellScript.
const std::string& viewer_content_security_policy();

void apply_viewer_security_headers(http::Response& response);
http::Response html_page_response(boost::beast::http::status status, std::string html);

std::string viewer_refusal_page();
std::string viewer_error_page_html(const ErrorEnvelope& envelope);
http::Response viewer_error_page(boost::beast::http::status status, const ErrorEnvelope& envelope);
std::string document_shell_page();

struct ViewerAsset {
  std::string_view bytes;
  std::string_view content_type;
};

// An embedded file by its exact name; nothing for names that step outside
// the session folder or are not embedded.
std::optional<ViewerAsset> resolve_viewer_asset(std::string_view name);
// 200 with the file and the security headers, or a bare 404.
http::Response viewer_asset_response(std::string_view name);

inline constexpr std::string_view kViewerPageName = "browser-sheets-viewer.html";

}  // namespace ombrix::viewer
