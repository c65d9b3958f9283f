/*
 * Turns a table of exact method and path pairs into one handler, with middleware nested around
 * each entry. Routes are stored with their handlers, each layer rewraps the handlers stored so
 * far, and into_handler copies the result. A request then runs through the newest layer first,
 * inward to the body read and the route's own handler. The order of calls therefore decides which
 * layers guard a route.
 */
#include "http_server/router.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

namespace ombrix::http {

namespace beast = boost::beast;

// The view points into the request's own target, so it must not outlive or survive a change to it.
// "/mcp?a=1" gives "/mcp", and "?a=1" gives "/".
std::string_view RequestContext::path() const {
  std::string_view target(request_->target().data(), request_->target().size());
  const auto query = target.find('?');
  if (query != std::string_view::npos) target = target.substr(0, query);
  return target.empty() ? std::string_view("/") : target;
}

boost::asio::awaitable<Status<BodyReadError>> RequestContext::read_body(std::optional<std::size_t> max_bytes) {
  // The first outcome stands even if a later call names another limit: a body refused at 10 bytes
  // stays refused when 1000 are allowed.
  if (body_outcome_) co_return *body_outcome_;
  // Without a source the body is already in the request, so only its size is checked; a limit of
  // 10 admits 10 bytes and refuses 11.
  if (body_ == nullptr) {
    const bool fits = !max_bytes || request_->body().size() <= *max_bytes;
    body_outcome_ = fits ? Status<BodyReadError>(Unit{}) : Status<BodyReadError>(make_err(BodyReadError::TooLarge));
    co_return *body_outcome_;
  }
  body_outcome_ = co_await body_->read_body(max_bytes.value_or(body_->default_max_bytes()));
  co_return *body_outcome_;
}

namespace {

// The body arrives only once every layer has let the request through.
Handler reading_body_first(Handler handler) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  // A coroutine lambda reaches its captures through the lambda object, so the stored handler must
  // outlive the awaitable it returned.
  return [shared_handler](RequestContext& context) -> boost::asio::awaitable<Response> {
    const Status<BodyReadError> read = co_await context.read_body();
    if (!read) {
      const auto status = read.error() == BodyReadError::TooLarge ? beast::http::status::payload_too_large
                                                                   : beast::http::status::bad_request;
      Response refusal = make_response(context.request(), status, "", "");
      // Must follow make_response, which copies the request's keep-alive. Unread body bytes could
      // otherwise be taken for the next request.
      refusal.keep_alive(false);
      co_return refusal;
    }
    co_return co_await (*shared_handler)(context);
  };
}

Handler wrap(Handler inner, Middleware middleware) {
  auto shared_inner = std::make_shared<Handler>(std::move(inner));
  return [shared_inner, middleware = std::move(middleware)](RequestContext& context) {
    return middleware(context, *shared_inner);
  };
}

}  // namespace

Router& Router::route(Verb method, std::string path, Handler handler, BodyReading reading) {
  // Wrapping before the route is stored puts the body read inside any layer added later.
  if (reading == BodyReading::BeforeHandler) handler = reading_body_first(std::move(handler));
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
  return *this;
}

Router& Router::layer(Middleware middleware) {
  // Layers wrap the routes present now; routes merged in later stay outside.
  for (Route& route : routes_) route.handler = wrap(std::move(route.handler), middleware);
  // Kept as well for the fallback, which does not exist until into_handler builds it.
  outer_layers_.push_back(std::move(middleware));
  return *this;
}

// Only the routes move, already wrapped; the other router's outer layers do not reach this
// router's fallback.
Router& Router::merge(Router other) {
  for (Route& route : other.routes_) routes_.push_back(std::move(route));
  return *this;
}

std::set<std::string, std::less<>> Router::route_paths() const {
  std::set<std::string, std::less<>> paths;
  for (const Route& route : routes_) paths.insert(route.path);
  return paths;
}

Handler Router::into_handler() const {
  // A snapshot shared by both lambdas: routes or layers added to the router afterwards do not
  // change this handler.
  auto routes = std::make_shared<std::vector<Route>>(routes_);
  // Unmatched requests still pass the layers that wrap the whole router.
  Handler fallback = [routes](RequestContext& context) -> boost::asio::awaitable<Response> {
    std::string allow;
    for (const Route& route : *routes) {
      // No method matched by now, so a hit on the path means 405. With GET and POST routes on a
      // path, DELETE gets "GET, POST".
      if (route.path != context.path()) continue;
      if (!allow.empty()) allow += ", ";
      allow += std::string(beast::http::to_string(route.method));
    }
    if (allow.empty()) {
      co_return make_response(context.request(), beast::http::status::not_found, "", "");
    }
    Response response =
        make_response(context.request(), beast::http::status::method_not_allowed, "", "");
    response.set(beast::http::field::allow, allow);
    co_return response;
  };
  // Same order as in layer(), so layers A then B run as B, A here too.
  for (const Middleware& middleware : outer_layers_) fallback = wrap(std::move(fallback), middleware);

  return [routes, fallback](RequestContext& context) -> boost::asio::awaitable<Response> {
    for (const Route& route : *routes) {
      // The first match wins, so of two identical routes the one added earlier answers.
      if (route.method == context.request().method() && route.path == context.path()) {
        co_return co_await route.handler(context);
      }
    }
    co_return co_await fallback(context);
  };
}

Response make_response(const Request& request, beast::http::status status,
                       std::string content_type, std::string body) {
  Response response(status, request.version());
  if (!content_type.empty()) response.set(beast::http::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Comes after the body is set, because it derives Content-Length from it.
  response.prepare_payload();
  return response;
}

}  // namespace ombrix::http
