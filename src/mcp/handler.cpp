#include "mcp/handler.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "mcp/audit.h"
#include "mcp/mcp_messages.h"
#include "mcp/tool_frame.h"

namespace ombrix::mcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

bool is_listable_tool_name(std::string_view name) { return is_valid_integration_name(name); }

// An integration operation's outcome with a thrown exception caught.
template <typename T>
struct Guarded {
  std::optional<T> value;  // empty: the operation ended abnormally
};

asio::awaitable<Guarded<Result<std::vector<ToolDescriptor>, HubError>>> guarded_list_tools(
    std::shared_ptr<McpIntegration> integration) {
  try {
    auto listed = co_await integration->list_tools();
    co_return Guarded<Result<std::vector<ToolDescriptor>, HubError>>{std::move(listed)};
  } catch (...) {
    co_return Guarded<Result<std::vector<ToolDescriptor>, HubError>>{};
  }
}

asio::awaitable<std::optional<IntegrationHealth>> guarded_health(std::shared_ptr<McpIntegration> integration) {
  try {
    IntegrationHealth health = co_await integration->health();
    co_return health;
  } catch (...) {
    co_return std::nullopt;
  }
}

// How long a call already running when the server begins to shut down may
// still take to answer. The stop sequence waits for the stores' writes in
// flight and then lets the local listener finish its requests for 5 s more
// before it aborts them, so an answer given within this window always
// reaches its client.
constexpr Clock::duration kShutdownAnswerWindow = std::chrono::seconds(4);

// How the invocation of one tool ended.
struct CallEnd {
  enum class Kind {
    Returned,
    Abnormal,
    TimedOut,
    // Still running when the shutdown window closed: whether it changed
    // anything cannot be known.
    CutOffByShutdown,
  };
  Kind kind = Kind::TimedOut;
  std::optional<Result<ToolCallOutput, HubError>> returned;
};

// Where the first end of one invocation is kept, and the timer its waiter
// sleeps on until then: the deadline is the timer's expiry, and the call's
// return cancels the timer to wake the waiter early. The server's shutdown
// only brings the deadline forward, so a call that returns in time is still
// answered with what it did. The lock makes the first end win and keeps the
// timer's members from being called at once from two threads; the call and
// the shutdown may end on any thread.
class CallEndSlot {
 public:
  CallEndSlot(const asio::any_io_executor& executor, Clock::time_point deadline)
      : timer_(executor), deadline_(deadline) {}

  // Keeps `end` unless an earlier end was kept, and wakes the waiter.
  void finish(CallEnd end) {
    std::lock_guard lock(mutex_);
    if (end_) return;
    end_ = std::move(end);
    timer_.cancel();
  }

  // Moves the deadline to `latest` when that comes first; reaching it then
  // ends the wait as `kind`.
  void bring_deadline_forward(Clock::time_point latest, CallEnd::Kind kind) {
    std::lock_guard lock(mutex_);
    if (end_ || latest >= deadline_) return;
    deadline_ = latest;
    at_deadline_ = kind;
    timer_.cancel();
  }

  // The first end, waiting for one until the deadline at the latest (which
  // then is the end).
  asio::awaitable<CallEnd> wait() {
    for (;;) {
      const boost::system::error_code ec = co_await sleep_until_deadline();
      std::lock_guard lock(mutex_);
      if (end_) co_return std::move(*end_);
      // Otherwise woken early because the deadline moved: sleep again.
      if (!ec && Clock::now() >= deadline_) {
        end_ = CallEnd{at_deadline_, std::nullopt};
        co_return std::move(*end_);
      }
    }
  }

 private:
  // The timer is set and its wait started under the lock, so an end or a
  // new deadline that arrives meanwhile on another thread either is seen
  // here or cancels a wait that is already registered: no wake-up is lost.
  asio::awaitable<boost::system::error_code> sleep_until_deadline() {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          if (end_) {
            auto executor = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(boost::system::error_code(asio::error::operation_aborted));
            });
            return;
          }
          timer_.expires_at(deadline_);
          timer_.async_wait(std::move(handler));
        },
        token);
    co_return ec;
  }

  std::mutex mutex_;
  std::optional<CallEnd> end_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  CallEnd::Kind at_deadline_ = CallEnd::Kind::TimedOut;
};

asio::awaitable<void> run_tool_call(std::shared_ptr<McpIntegration> integration, ToolCallRequest request,
                                    std::shared_ptr<CallEndSlot> slot) {
  CallEnd end;
  try {
    auto returned = co_await integration->call_tool(std::move(request));
    end = CallEnd{CallEnd::Kind::Returned, std::move(returned)};
  } catch (...) {
    end = CallEnd{CallEnd::Kind::Abnormal, std::nullopt};
  }
  // Not kept when the caller has stopped listening (a deadline came first).
  slot->finish(std::move(end));
}

// A deadline `limit` after `from`; one beyond the clock's range is none.
Clock::time_point deadline_after(Clock::time_point from, Clock::duration limit) {
  return limit < Clock::time_point::max() - from ? from + limit : Clock::time_point::max();
}

// The call started now, the first of its return and its deadline. The
// request's cancellation (the server shutting down) leaves the call the
// shutdown window to return in. An abandoned call keeps running on its own
// until it notices its cancelled token; its outcome is never looked at.
asio::awaitable<CallEnd> invoke_with_deadline(std::shared_ptr<McpIntegration> integration, ToolCallRequest request,
                                              Clock::duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<CallEndSlot>(executor, deadline_after(Clock::now(), limit));
  const CancellationToken cancellation = request.cancellation;
  CancellationRegistration on_cancel(cancellation, [slot] {
    slot->bring_deadline_forward(deadline_after(Clock::now(), kShutdownAnswerWindow),
                                 CallEnd::Kind::CutOffByShutdown);
  });
  asio::co_spawn(executor, run_tool_call(std::move(integration), std::move(request), slot), asio::detached);
  CallEnd end = co_await slot->wait();
  if (end.kind == CallEnd::Kind::TimedOut) cancellation.cancel();
  co_return end;
}

// The answer to a call the shutdown cut off: it may have stored a write, so
// it must not read as a failure that changed nothing.
ToolCallOutput outcome_unknown_at_shutdown() {
  ErrorEnvelope unknown = ErrorEnvelope::make(StableErrorCode::InternalError,
                                              std::string(user_message(McpMessageKey::app_exiting_outcome_unknown)),
                                              std::string(user_message(McpMessageKey::read_back_after_restart)));
  unknown.data_affected = true;
  return tool_failure_output(unknown);
}

struct Resolved {
  std::shared_ptr<McpIntegration> integration;
  std::string integration_name;
  std::string tool;
};

using Resolution = Result<Resolved, HubErrorCode>;

// The short names `integration` lists: those kept from an earlier listing
// at this revision, else a listing of its own, kept when it succeeds.
asio::awaitable<Result<std::shared_ptr<const std::vector<std::string>>, HubErrorCode>> listed_tool_names(
    const std::shared_ptr<McpRegistry>& registry, const std::shared_ptr<McpIntegration>& integration,
    const std::string& integration_name) {
  if (auto kept = registry->kept_tool_names(integration_name)) co_return kept;
  const std::uint64_t revision = registry->revision();
  auto listed = co_await guarded_list_tools(integration);
  if (!listed.value) {
    registry->isolate(integration_name);
    co_return make_err(HubErrorCode::ToolCallFailed);
  }
  if (!*listed.value) co_return make_err(listed.value->error().code);
  registry->keep_tool_names(revision, integration_name, listed.value->value());
  auto names = std::make_shared<std::vector<std::string>>();
  for (const ToolDescriptor& descriptor : listed.value->value()) names->push_back(descriptor.name);
  co_return std::shared_ptr<const std::vector<std::string>>(std::move(names));
}

// Splits the name, finds the integration and checks that it lists the tool.
// `name` is the caller's, which awaits this before it lets go of it.
asio::awaitable<Resolution> resolve_tool(std::shared_ptr<McpRegistry> registry, std::string_view name) {
  auto split = split_tool_name(name);
  if (!split) co_return make_err(HubErrorCode::ToolNotFound);
  auto integration = registry->get(split->integration);
  if (!integration) co_return make_err(HubErrorCode::IntegrationNotFound);
  auto names = co_await listed_tool_names(registry, integration, split->integration);
  if (!names) co_return make_err(names.error());
  const auto& listed = *names.value();
  if (std::find(listed.begin(), listed.end(), split->tool) == listed.end()) co_return make_err(HubErrorCode::ToolNotFound);
  co_return Resolved{std::move(integration), std::move(split->integration), std::move(split->tool)};
}

// The health that applies to this call: a recorded isolation, else the
// integration's own answer; an abnormal end of that answer isolates it.
asio::awaitable<HealthStatus> call_health(std::shared_ptr<McpRegistry> registry, Resolved resolved) {
  if (auto recorded = registry->isolated_health(resolved.integration_name)) co_return recorded->status;
  auto health = co_await guarded_health(resolved.integration);
  if (!health) {
    registry->isolate(resolved.integration_name);
    co_return HealthStatus::Isolated;
  }
  co_return health->status;
}

using Invocation = Result<ToolCallOutput, HubErrorCode>;

// `name` is the caller's, as for resolve_tool.
asio::awaitable<Invocation> resolve_and_invoke(std::shared_ptr<McpRegistry> registry, std::string_view name,
                                               nlohmann::json arguments, std::string request_id,
                                               CancellationToken cancellation, Clock::duration limit) {
  Resolution resolved = co_await resolve_tool(registry, name);
  if (!resolved) co_return make_err(resolved.error());
  const HealthStatus status = co_await call_health(registry, resolved.value());
  if (status == HealthStatus::Offline) co_return make_err(HubErrorCode::IntegrationOffline);

  Resolved target = std::move(resolved).value();
  ToolCallRequest request{std::move(request_id), target.integration_name, target.tool, std::move(arguments),
                          cancellation};
  CallEnd end = co_await invoke_with_deadline(target.integration, std::move(request), limit);
  switch (end.kind) {
    case CallEnd::Kind::Returned:
      if (!*end.returned) co_return make_err(end.returned->error().code);
      co_return std::move(*end.returned).value();
    case CallEnd::Kind::Abnormal:
      registry->isolate(target.integration_name);
      co_return make_err(HubErrorCode::ToolCallFailed);
    case CallEnd::Kind::TimedOut:
      break;
    case CallEnd::Kind::CutOffByShutdown:
      co_return outcome_unknown_at_shutdown();
  }
  co_return make_err(HubErrorCode::UpstreamTimeout);
}

JsonRpcError hub_error_for_call(HubErrorCode code, const std::string& request_id) {
  HubError error = HubError::make(code);
  error.request_id = request_id;
  return error.to_jsonrpc_error();
}

std::optional<nlohmann::json> read_tool_annotations(const nlohmann::json& annotations) {
  if (!annotations.is_object()) return std::nullopt;
  nlohmann::json read = nlohmann::json::object();
  for (const char* key : {"title", "readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"}) {
    auto member = annotations.find(key);
    if (member == annotations.end() || member->is_null()) continue;
    const bool is_title = std::string_view(key) == "title";
    if (is_title ? !member->is_string() : !member->is_boolean()) return std::nullopt;
    read[key] = *member;
  }
  return read;
}

std::shared_ptr<const std::string> written(const McpToolResult& result) {
  return std::make_shared<const std::string>(result.to_json_text());
}

}  // namespace

std::optional<QualifiedToolName> split_tool_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return QualifiedToolName{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

nlohmann::json mcp_tool_json(const ToolDescriptor& descriptor, std::string qualified_name) {
  nlohmann::json tool = nlohmann::json::object();
  tool["name"] = std::move(qualified_name);
  tool["description"] = descriptor.description;
  tool["inputSchema"] = descriptor.input_schema;
  tool["outputSchema"] = descriptor.output_schema;
  if (auto annotations = read_tool_annotations(descriptor.annotations)) tool["annotations"] = std::move(*annotations);
  return tool;
}

McpHandler::McpHandler(const McpHandlerSeed& seed, std::optional<std::string> current_client, CallerReach reach)
    : server_name_(seed.name),
      server_version_(seed.version),
      tool_call_timeout_(seed.tool_call_timeout),
      registry_(seed.registry),
      diagnostics_sink_(seed.diagnostics),
      current_client_(std::move(current_client)),
      reach_(reach) {}

McpHandler new_mcp_handler(const McpHandlerSeed& seed, std::optional<std::string> current_client,
                           CallerReach reach) {
  return McpHandler(seed, std::move(current_client), reach);
}

ServerInfo McpHandler::get_info() const {
  return ServerInfo{kServerInfoProtocolVersion, server_name_, server_version_};
}

std::string McpHandler::current_client_id() const { return current_client_.value_or(default_client_id_); }

asio::awaitable<std::shared_ptr<const std::string>> McpHandler::list_tools() {
  const std::string client_id = current_client_id();
  const auto started = Clock::now();
  std::shared_ptr<const std::string> listing = registry_->kept_tool_listing();
  if (!listing) {
    const std::uint64_t revision = registry_->revision();
    bool complete = true;
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& integration : registry_->list()) {
      const std::string name = integration->name();
      auto listed = co_await guarded_list_tools(integration);
      if (!listed.value || !*listed.value) {
        complete = false;
        continue;
      }
      registry_->keep_tool_names(revision, name, listed.value->value());
      for (const ToolDescriptor& descriptor : listed.value->value()) {
        if (!is_listable_tool_name(descriptor.name)) continue;
        tools.push_back(mcp_tool_json(descriptor, name + "." + descriptor.name));
      }
    }
    listing = std::make_shared<const std::string>(to_json_text(nlohmann::json{{"tools", std::move(tools)}}));
    if (complete) registry_->keep_tool_listing(revision, listing);
  }
  record_tool_call(*diagnostics_sink_, new_request_id(), client_id, "none", "tools/list", started, AuditOutcome::ok());
  co_return listing;
}

asio::awaitable<Result<std::shared_ptr<const std::string>, JsonRpcError>> McpHandler::call_tool(
    std::string name, nlohmann::json arguments, CancellationToken cancellation) {
  const std::string request_id = new_request_id();
  const std::string client_id = current_client_id();
  const auto started = Clock::now();
  const auto split = split_tool_name(name);
  std::string integration_id = split ? split->integration : "none";
  auto audit = [&](AuditOutcome outcome) {
    record_tool_call(*diagnostics_sink_, request_id, client_id, integration_id, name, started, std::move(outcome));
  };

  if (reach_ == CallerReach::Remote && local_file_argument(name, arguments)) {
    const ToolCallOutput refused = tool_failure_output(remote_local_file_refusal());
    audit(AuditOutcome::failure(std::string(wire_text(StableErrorCode::InvalidArgument))));
    co_return written(build_tool_call_result(refused.structured, refused.content, true));
  }
  Invocation invoked =
      co_await resolve_and_invoke(registry_, name, std::move(arguments), request_id, cancellation, tool_call_timeout_);
  if (!invoked && (invoked.error() == HubErrorCode::ToolNotFound || invoked.error() == HubErrorCode::IntegrationNotFound)) {
    name = std::string(kUnregisteredToolName);
    integration_id = "none";
  }
  if (!invoked) {
    audit(AuditOutcome::failure(std::string(as_str(invoked.error()))));
    co_return make_err(hub_error_for_call(invoked.error(), request_id));
  }
  ToolCallOutput output = std::move(invoked).value();
  if (output.hub_code) {
    audit(AuditOutcome::failure(std::string(as_str(*output.hub_code))));
    co_return make_err(hub_error_for_call(*output.hub_code, request_id));
  }
  if (output.failure) {
    audit(AuditOutcome::failure());
    co_return make_err(integration_failure_error(std::move(*output.failure), request_id));
  }
  if (output.is_error) {
    std::optional<std::string> code;
    if (output.structured.is_object()) {
      auto member = output.structured.find("errorCode");
      if (member != output.structured.end() && member->is_string()) code = member->get<std::string>();
    }
    audit(AuditOutcome::failure(std::move(code)));
  } else {
    audit(AuditOutcome::ok());
  }
  if (output.result_text) co_return std::move(output.result_text);
  co_return written(
      build_tool_call_result(std::move(output.structured), std::move(output.content), output.is_error));
}

}  // namespace ombrix::mcp
