#pragma once
// Request routing for the loopback listeners: exact-path routes, middleware
// layers that wrap the routes added before them, merging of routers, and
// typed request extensions.
//
// Paths are compared byte for byte with the request target's path (the
// target up to its first '?'; an empty path counts as "/"). Nothing is
// decoded or normalised, so "/mcp/", "//mcp", "/MCP" and "/%6Dcp" are other
// paths than "/mcp".

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "core/result.h"

namespace ombrix::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using Verb = boost::beast::http::verb;

// Why a request's body could not be read.
enum class BodyReadError {
  TooLarge,  // longer than the limit; nothing more of it is read
  Failed,    // the client broke off, sent malformed framing or was too slow
};

// Where the body of a request whose header has arrived comes from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into the request, refusing one longer than
  // `max_bytes` (a declared length before any of it is read).
  virtual boost::asio::awaitable<Status<BodyReadError>> read_body(std::size_t max_bytes) = 0;
  // The listener's own limit, for routes that name none.
  virtual std::size_t default_max_bytes() const = 0;
};

// One request on its way through the layers. The server hands it over once
// the header has arrived, so layers can refuse a request without receiving
// its body; the route (or the router before it) reads the body.
class RequestContext {
 public:
  // A request already complete.
  RequestContext(Request request, boost::asio::ip::tcp::endpoint peer,
                 boost::asio::ip::tcp::endpoint local = {})
      : owned_(std::move(request)), request_(&*owned_), peer_(peer), local_(local) {}
  // A request whose body is still to come from `body`; `request` is filled
  // in place and must outlive the context.
  RequestContext(Request& request, boost::asio::ip::tcp::endpoint peer, boost::asio::ip::tcp::endpoint local,
                 BodySource& body)
      : request_(&request), peer_(peer), local_(local), body_(&body) {}
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  const Request& request() const { return *request_; }
  Request& request() { return *request_; }
  const boost::asio::ip::tcp::endpoint& peer() const { return peer_; }
  // The listener's address the request arrived at.
  const boost::asio::ip::tcp::endpoint& local() const { return local_; }
  // The target's path: up to the first '?', "/" when empty.
  std::string_view path() const;

  // Receives the body (once; later calls repeat the first outcome), up to
  // `max_bytes`, else the listener's own limit.
  boost::asio::awaitable<Status<BodyReadError>> read_body(std::optional<std::size_t> max_bytes = std::nullopt);

  // Receives the connection in place of a 101 response the handler
  // returned: the socket and whatever the client sent after the request.
  // The receiver writes the 101 answer itself.
  using UpgradeTakeover = std::function<void(boost::asio::ip::tcp::socket, boost::beast::flat_buffer)>;
  // Asks the server to hand the connection over when the handler answers
  // 101, instead of writing that answer and reading another request.
  void set_upgrade_takeover(UpgradeTakeover takeover) { takeover_ = std::move(takeover); }
  UpgradeTakeover take_upgrade_takeover() { return std::exchange(takeover_, nullptr); }

  // Called by the check that verified the caller's credential. The
  // connection the request came on then keeps its place at the listener's
  // cap while connections that have shown none hold places.
  void note_valid_credential() { valid_credential_ = true; }
  bool valid_credential_noted() const { return valid_credential_; }

  template <typename T>
  void set_extension(std::shared_ptr<T> value) {
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }
  // The extension of type T, or null.
  template <typename T>
  std::shared_ptr<T> extension() const {
    auto found = extensions_.find(std::type_index(typeid(T)));
    if (found == extensions_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  std::optional<Request> owned_;
  Request* request_;
  boost::asio::ip::tcp::endpoint peer_;
  boost::asio::ip::tcp::endpoint local_;
  BodySource* body_ = nullptr;
  std::optional<Status<BodyReadError>> body_outcome_;
  std::map<std::type_index, std::shared_ptr<void>> extensions_;
  UpgradeTakeover takeover_;
  bool valid_credential_ = false;
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestContext&)>;
using Middleware =
    std::function<boost::asio::awaitable<Response>(RequestContext&, const Handler& next)>;

// Who receives a route's request body.
enum class BodyReading {
  BeforeHandler,  // the router, after every layer passed, within the listener's limit
  ByHandler,      // the handler, through RequestContext::read_body
};

class Router {
 public:
  // Adds a route for one method on one exact path. A body the router reads
  // that is too long is answered 413, one that fails to arrive 400.
  Router& route(Verb method, std::string path, Handler handler,
                BodyReading reading = BodyReading::BeforeHandler);
  // Wraps every route added so far (and the fallback) in `middleware`; a layer
  // applied later runs before the ones applied earlier.
  Router& layer(Middleware middleware);
  // Takes over the routes of `other`, keeping its layers on them.
  Router& merge(Router other);
  // Attaches an extension to every request before any layer of this router.
  template <typename T>
  Router& extension(std::shared_ptr<T> value) {
    return layer([value](RequestContext& context, const Handler& next) {
      context.set_extension<T>(value);
      return next(context);
    });
  }

  // The whole router as one handler: 404 for an unknown path, 405 with an
  // Allow header for a known path and another method.
  Handler into_handler() const;
  // The paths of every route added so far, whatever their methods.
  std::set<std::string, std::less<>> route_paths() const;

 private:
  struct Route {
    Verb method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
  std::vector<Middleware> outer_layers_;  // applied to the whole router, in order
};

// A response with a body and content type; keep-alive follows the request.
Response make_response(const Request& request, boost::beast::http::status status,
                       std::string content_type, std::string body);

}  // namespace ombrix::http
