#include "http_server/authenticated_caller.h"

#include <memory>

namespace ombrix::http {

boost::asio::awaitable<Response> run_as_client(std::string client_id, RequestContext& context, const Handler& next,
                                               CallerReach reach) {
  // Not a coroutine itself: the binding is made now and lives in the
  // request's context for as long as `next` runs.
  context.note_valid_credential();
  context.set_extension(std::make_shared<CurrentClient>(CurrentClient{std::move(client_id), reach}));
  return next(context);
}

}  // namespace ombrix::http
