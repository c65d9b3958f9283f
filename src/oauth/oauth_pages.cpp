#include "oauth/oauth_pages.h"

#include <boost/beast/http/field.hpp>

#include "oauth/oauth_messages.h"

namespace ombrix::oauth {

namespace {

namespace beast = boost::beast;

// Fixed texts of the consent page and the page frame.

constexpr std::string_view kCredentialPreparation =
    R"html(<h2>凭据准备</h2><ul><li>请为远程授权单独新建一个客户端 Token（client），不要复用 Quarve 本机正在使用的本地客户端凭据。</li><li>该凭据<b>只在创建时显示一次</b>，请立即保存到安全位置；页面与客户端都不会再次显示它。</li><li>远程凭据遗失时，只需轮换这个<b>独立新建</b>的客户端——不要轮换本机正在使用的客户端。</li><li>轮换或撤销该客户端，会使由它派生的全部远程授权级联失效，之后需要重新授权。</li></ul>)html";

constexpr std::string_view kPlatformGuide =
    R"html(<h2>各平台接入指引</h2><p><b>以下名称以实际客户端界面为准，将在真实设备复核后定稿</b>（待验证指引）。首次连接可在网页端完成，桌面 App 与手机端复用同一账号。</p><h3>ChatGPT</h3><ul><li>网页首次配置：在 ChatGPT 的「连接器（Connectors）」设置中新建远程 MCP 连接，把下方「资源地址」填入服务器地址，按页面提示跳转回本页完成授权。</li><li>Windows / macOS 桌面 App：用同一账号登录后，该连接随账号同步；若桌面 App 中看不到或无法启用该连接，请回到网页端确认连接已添加并处于启用状态，确认后重新加载桌面 App。</li><li>手机端：同一账号登录后即可在手机 App 的会话中使用该连接。手机端只是使用入口，连接本身仍在 Quarve 主机侧。</li></ul><h3>Claude</h3><ul><li>网页首次配置：在 Claude 的「设置 → 连接器（Connectors）」中添加自定义连接器，把下方「资源地址」填入服务器地址，按页面提示跳转回本页完成授权。</li><li>Windows / macOS 桌面 App（Claude Desktop）：同一账号登录后，可在桌面 App 的连接器列表中看到该连接；若不可见或未启用，请在网页端确认连接器已添加并启用，然后重启桌面 App。</li><li>手机端：同一账号登录后即可在手机 App 中使用该连接。</li></ul><p>无论使用哪个客户端，<b>Quarve 主机都必须保持在线并已开启远程访问</b>；手机或其他远程端无法自行创建连接，也无法在 Quarve 离线时接收调用。</p>)html";

constexpr std::string_view kNamedModeIngress =
    R"html(<h3>命名隧道模式：云侧 ingress 必须指向 17689</h3><p>使用命名隧道（固定域名）模式时，Cloudflare 侧的 Public Hostname / ingress 服务地址必须指向 <code>http://127.0.0.1:17689</code>——<code>17689</code> 才是本产品的远程 OAuth 入口。</p><p><b>17688 不是远程 OAuth 的目标地址</b>：该端口只接受 Quarve 本机使用的客户端 Token，云侧指向 17688 会导致远程授权失败。</p><p>存量部署检查项（云侧此前按旧文档指向 17688 时）：① 打开 Cloudflare Zero Trust 控制台；② 进入该隧道的「已发布应用程序路由（Public Hostname）」；③ 核对服务类型为 HTTP、URL 为 <code>127.0.0.1:17689</code>；④ 保存后回到客户端重新发起连接。</p><p>产品不会代为改写你的 Cloudflare 云侧配置，也不提供 17688 上的 OAuth 兼容降级——请以云侧配置为准完成迁移。</p>)html";

constexpr std::string_view kAuthorisationLifecycle =
    R"html(<h2>授权生命周期</h2><ul><li>命名隧道（固定域名）模式下，有效授权可在 Quarve 正常重启后经 refresh 自动恢复。</li><li>Quick 实际 resource 变化需更新连接后再重新授权（origin 未变则不强制重新授权）。</li><li>刷新已提交但响应丢失等异常可能仍需重新授权——刷新成功并不保证无需再次交互。</li><li>从更早的版本（授权仅存在于内存的版本）升级后，需要重新授权一次。</li><li>授权过期、被撤销，或恢复失败时，需要重新授权。</li><li><code>offline_access</code> 只是续期标记，不承诺在应用关闭期间仍可访问。</li></ul>)html";

constexpr std::string_view kStyleSheet =
    R"css(*{box-sizing:border-box}body{font-family:sans-serif;margin:0 auto;padding:1rem;line-height:1.6;max-width:42rem}h1{font-size:1.4rem}h2{font-size:1.1rem;margin:1.5rem 0 .5rem}h3{font-size:1rem;margin:1.2rem 0 .4rem}dl{margin:0}dt{font-weight:bold}dd{margin:0 0 .6rem;overflow-wrap:anywhere}input[type=password]{width:100%;min-height:2.75rem;padding:.5rem;font-size:1rem}.actions{display:flex;flex-wrap:wrap;gap:.5rem}button{min-height:2.75rem;min-width:7rem;padding:.5rem 1rem;font-size:1rem}:focus-visible{outline:3px solid currentColor;outline-offset:2px}ul{padding-left:1.2rem}li{margin-bottom:.35rem}code{overflow-wrap:anywhere}.warning{border:3px solid #b3261e;border-radius:.25rem;padding:.25rem 1rem;margin:1rem 0;background:#fdecea;color:#410e0b;overflow-wrap:anywhere})css";

std::string consent_intro() {
  return std::string("<p>") + user_message(OAuthMessageKey::consent_intro) + "</p><h2>" +
         user_message(OAuthMessageKey::request_details_heading) + "</h2><dl><dt>" +
         user_message(OAuthMessageKey::client_host_label) + "</dt><dd>";
}
// Beside the callback host, inside its <dd>.
std::string new_callback_notice() {
  return std::string("<br><strong>") + user_message(OAuthMessageKey::new_callback_notice_heading) + "</strong>" +
         user_message(OAuthMessageKey::new_callback_notice);
}
// The token field and the two buttons. For a callback on a foreign host
// 拒绝 comes first, so it is the button that Enter in the token field
// presses, and has the focus.
std::string consent_form(bool deny_first) {
  const std::string approve = std::string("<button type=\"submit\" name=\"action\" value=\"approve\">") +
                              user_message(OAuthMessageKey::approve_button) + "</button>";
  const std::string deny = std::string("<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate") +
                           (deny_first ? " autofocus>" : ">") + user_message(OAuthMessageKey::deny_button) + "</button>";
  return std::string("<p><label for=\"client-token\">") + user_message(OAuthMessageKey::client_token_label) +
         "</label><br><input id=\"client-token\" type=\"password\" name=\"client_token\" autocomplete=\"off\" "
         "required></p><p class=\"actions\">" +
         (deny_first ? deny + approve : approve + deny) + "</p></form>";
}

// Above everything else on the page, with the host (escaped) in both
// paragraphs.
std::string foreign_host_warning(std::string_view host) {
  const std::string shown = escape_html(host);
  return "<div class=\"warning\" role=\"alert\"><p><strong>" +
         user_message_with(OAuthMessageKey::foreign_callback_warning_heading, {shown}) + "</strong></p><p>" +
         user_message_with(OAuthMessageKey::foreign_callback_warning, {shown}) + "</p></div>";
}

constexpr std::string_view kNoCredentialsIssued =
    user_message(OAuthMessageKey::authorization_not_completed_nothing_issued);

constexpr std::string_view kTunnelNotReadyLead = user_message(OAuthMessageKey::cannot_authorize_tunnel_off);
constexpr std::string_view kTunnelNotReadyTail = user_message(OAuthMessageKey::page_open_does_not_mean_ready);
constexpr std::string_view kTunnelNotReadyHint =
    user_message(OAuthMessageKey::enable_remote_access_on_desktop);

http::Response html_response(const http::Request& request, beast::http::status status, std::string document) {
  http::Response response = http::make_response(request, status, "text/html; charset=utf-8", std::move(document));
  apply_html_page_headers(response);
  return response;
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': escaped += "&quot;"; break;
      case '&': escaped += "&amp;"; break;
      case '\'': escaped += "&#x27;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

std::string render_page(std::string_view title, std::string_view body) {
  const std::string escaped_title = escape_html(title);
  std::string page =
      "<!DOCTYPE html><html lang=\"zh-Hans\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>";
  page += escaped_title;
  page += "</title><style>";
  page += kStyleSheet;
  page += "</style></head><body><h1>";
  page += escaped_title;
  page += "</h1>";
  page += body;
  page += "</body></html>";
  return page;
}

void apply_html_page_headers(http::Response& response) {
  response.set(beast::http::field::content_type, "text/html; charset=utf-8");
  response.set("content-security-policy",
                "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
  response.set("x-frame-options", "DENY");
  response.set("referrer-policy", "same-origin");
  response.set(beast::http::field::cache_control, "no-store");
  response.set("x-content-type-options", "nosniff");
}

http::Response authorization_error_page(const http::Request& request, beast::http::status status,
                                        std::string_view what_happened, std::string_view next_step) {
  std::string body = std::string("<h2>") + user_message(OAuthMessageKey::what_happened_heading) + "</h2><p>";
  body += escape_html(what_happened);
  body += std::string("</p><h2>") + user_message(OAuthMessageKey::data_affected_heading) + "</h2><p>";
  body += escape_html(kNoCredentialsIssued);
  body += std::string("</p><h2>") + user_message(OAuthMessageKey::next_step_heading) + "</h2><p>";
  body += escape_html(next_step);
  body += "</p>";
  return html_response(request, status, render_page(user_message(OAuthMessageKey::authorization_failed_title), body));
}

std::string render_hidden_fields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string html;
  for (const auto& [name, value] : fields) {
    html += "<input type=\"hidden\" name=\"";
    html += name;
    html += "\" value=\"";
    html += escape_html(value);
    html += "\">";
  }
  return html;
}

http::Response render_authorize_page(const http::Request& request, const AuthorizeRequest& authorize,
                                     CallbackNotice notice) {
  const std::string scope(scope_text(authorize.scope));
  std::vector<std::pair<std::string, std::string>> fields{
      {"response_type", "code"},
      {"client_id", authorize.client_id},
      {"redirect_uri", authorize.redirect_uri},
      {"code_challenge", authorize.code_challenge},
      {"code_challenge_method", "S256"},
      {"scope", scope},
      {"resource", authorize.resource}};
  if (authorize.state) fields.emplace_back("state", *authorize.state);
  std::string client_host = url_host_or_empty(authorize.client_id);
  if (client_host.empty()) client_host = authorize.client_id;

  const std::string callback_host = url_host_or_empty(authorize.redirect_uri);
  std::string body;
  if (notice == CallbackNotice::ForeignHost) body += foreign_host_warning(callback_host);
  body += consent_intro();
  body += escape_html(client_host);
  body += std::string("</dd><dt>") + user_message(OAuthMessageKey::callback_host_label) + "</dt><dd>";
  body += escape_html(callback_host);
  if (notice == CallbackNotice::NewForThisClient) body += new_callback_notice();
  body += std::string("</dd><dt>") + user_message(OAuthMessageKey::callback_address_label) + "</dt><dd>";
  body += escape_html(authorize.redirect_uri);
  body += std::string("</dd><dt>") + user_message(OAuthMessageKey::resource_address_label) + "</dt><dd>";
  body += escape_html(authorize.resource);
  body += std::string("</dd><dt>") + user_message(OAuthMessageKey::requested_scope_label) + "</dt><dd>";
  body += escape_html(scope);
  body += "</dd></dl><form method=\"post\" action=\"/authorize\" autocomplete=\"off\">";
  body += render_hidden_fields(fields);
  body += consent_form(notice == CallbackNotice::ForeignHost);
  body += kCredentialPreparation;
  body += kPlatformGuide;
  body += kNamedModeIngress;
  body += kAuthorisationLifecycle;
  return html_response(request, beast::http::status::ok, render_page(user_message(OAuthMessageKey::remote_access_authorization_title), body));
}

std::string_view tunnel_state_text(const std::optional<OriginSnapshot>& snapshot) {
  if (!snapshot) return user_message(OAuthMessageKey::tunnel_closed_status);
  switch (snapshot->state) {
    case TunnelState::Off: return user_message(OAuthMessageKey::tunnel_closed_status);
    case TunnelState::Starting: return user_message(OAuthMessageKey::tunnel_starting_status);
    case TunnelState::Ready: return user_message(OAuthMessageKey::tunnel_ready_no_origin_status);
    case TunnelState::Reconnecting: return user_message(OAuthMessageKey::tunnel_reconnecting_status);
  }
  return user_message(OAuthMessageKey::tunnel_closed_status);
}

http::Response render_tunnel_not_ready_page(const http::Request& request, beast::http::status status,
                                            std::string_view state_text) {
  std::string message(kTunnelNotReadyLead);
  message += state_text;
  message += kTunnelNotReadyTail;
  return authorization_error_page(request, status, message, kTunnelNotReadyHint);
}

}  // namespace ombrix::oauth
