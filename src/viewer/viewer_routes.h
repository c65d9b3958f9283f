#pragma once
// The viewer's HTTP surface on the loopback listeners: the open route that
// turns a one-time link into a session cookie, the session page and its
// files, the session's socket, and the refusal page for every other path.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/router.h"
#include "viewer/session_registry.h"
#include "viewer/socket.h"

namespace ombrix::viewer {

struct ViewerRoutes {
  std::shared_ptr<BrowserSessionRegistry> registry;
  // Whether the runtime serves viewers now (ready or ready-locked).
  std::function<bool()> runtime_serving;
  // Answers the requests of admitted sockets.
  std::shared_ptr<ViewerBackend> backend;
  // Where blocking request work runs.
  boost::asio::any_io_executor blocking;
};

// Every request of the viewer, unrouted paths included, behind the runtime
// gate. The ingress origin is "http://" + the listener address the request
// arrived at.
http::Handler viewer_handler(ViewerRoutes routes);

// For a listener's router: requests for paths the listener serves itself
// pass on; every other path is the viewer's.
http::Middleware viewer_layer(ViewerRoutes routes, std::function<bool(std::string_view path)> listener_serves);

// Whether the request is a top-level page load and not a prefetch or preview.
bool is_document_navigation(const http::Request& request);
// The value of the session's cookie, when the request carries one.
std::optional<std::string> read_session_cookie(const http::Request& request, std::string_view public_session_id);

}  // namespace ombrix::viewer
