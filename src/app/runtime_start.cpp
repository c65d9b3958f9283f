#include "app/runtime_start.h"
#include "app/tunnel_setup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/diagnostics_setup.h"
#include "app/domain_database.h"
#include "domain/domain_db.h"
#include "app/ingress.h"
#include "app/knowledge_setup.h"
#include "app/knowledge_start.h"
#include "app/settings_row.h"
#include "domain/storage_layout.h"
#include "app/viewer_setup.h"
#include "app/workbook_setup.h"
#include "core/event_log.h"
#include "logging/runtime_log.h"
#include "http_server/server.h"
#include "mcp/document_tools.h"
#include "mcp/mcp_messages.h"
#include "mcp/spreadsheet_tools.h"
#include "mcp/mcp_service.h"
#include "client_tokens/token_manager.h"
#include "oauth/metadata_fetch.h"
#include "oauth/oauth_service.h"
#include "oauth/sqlite_store.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

void write_runtime_log(RuntimeLogLevel level, RuntimeLogEventCode code,
                       std::optional<std::string> error_code = std::nullopt) {
  RuntimeLogRecord record = new_runtime_log_event(level, code);
  record.error_code = std::move(error_code);
  emit_runtime_log_record(std::move(record));
}

// SO_REUSEADDR only lets a restart reuse a port in TIME_WAIT; on Linux a port
// held by a live listener still fails the bind, and no other port is tried.
Result<tcp::acceptor, std::string> bind_listener(const asio::any_io_executor& executor,
                                                 const tcp::endpoint& address) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_err(ec.message());
  return acceptor;
}

// Watches the local serve task; an end nobody asked for fails the runtime.
asio::awaitable<void> watch_local_serve(std::shared_ptr<RuntimeOwner> owner, TaskHandle local_serve) {
  co_await local_serve.wait();
  if (owner->is_draining()) co_return;
  log_event(EventLevel::Error, "runtime serve task exited unexpectedly");
  owner->fail(RuntimeFailureReason::ServeTaskExited);
}

// The token manager loads every stored client token into the credential set
// and keeps a connection of its own for the token commands. An owner
// assembled without a token manager (tests) gets a fresh one here.
bool start_token_manager(const std::shared_ptr<RuntimeOwner>& owner, const domain::DatabaseHandle& database) {
  auto connection = database.open_for_keeps();
  if (!connection) return false;
  return owner->with_fields([&](RuntimeOwner::Fields& f) {
    if (!f.token_manager) {
      f.token_manager = std::make_shared<client_tokens::TokenManager>(mcp::ClientCredentialSet::new_locked());
    }
    return f.token_manager->start(std::move(connection).value()).ok();
  });
}

// No tool group is registered yet: each arrives with its own subsystem.
std::shared_ptr<mcp::McpHub> assemble_mcp_hub(std::shared_ptr<diagnostics::DiagnosticsStore> diagnostics_store) {
  return std::make_shared<mcp::McpHub>(
      mcp::McpHub{std::make_shared<mcp::McpRegistry>(), mcp_audit_sink(std::move(diagnostics_store))});
}

// The document tool group, when the set-up built the document store.
bool register_document_tools(mcp::McpHub& hub, const std::shared_ptr<RuntimeOwner>& owner,
                             const asio::any_io_executor& blocking) {
  auto store = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.documents; });
  if (!store) return true;
  auto tools = std::make_shared<mcp::DocumentTools>(std::move(store), owner->ai_connection_flag(), blocking);
  return hub.registry->register_integrations(std::move(tools)).ok();
}

// The spreadsheet tool group over the workbook host and its engine
// sessions, when the set-up built them; its browser links come from the
// viewer's registry when there is one.
bool register_spreadsheet_tools(mcp::McpHub& hub, const std::shared_ptr<RuntimeOwner>& owner,
                                const std::shared_ptr<viewer::BrowserSessionRegistry>& browser_sessions,
                                const asio::any_io_executor& blocking) {
  auto [host, sessions] = owner->with_fields(
      [](const RuntimeOwner::Fields& f) { return std::make_pair(f.sheets_host, f.engine_sessions); });
  if (!host || !sessions) return true;
  spreadsheet_host::SheetsWorkbookAdapterOptions options;
  options.emit = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.front_end_events; });
  auto adapter =
      std::make_shared<spreadsheet_host::SheetsWorkbookAdapter>(std::move(host), std::move(sessions), std::move(options));
  mcp::BrowserLinkIssuer issuer;
  if (browser_sessions) {
    // Held weakly: the drain lets the registry go before the runtime
    // threads its timers run on end, while the tool group lives on in the
    // hub; once it is gone the tool answers that the viewer is not ready.
    issuer = [weak = std::weak_ptr(browser_sessions)](
                 const std::string& workbook_id) -> Result<std::string, ErrorEnvelope> {
      auto registry = weak.lock();
      if (!registry) {
        return make_err(ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(McpMessageKey::viewer_service_not_ready),
                                            user_message(SpreadsheetHostMessageKey::wait_for_runtime)));
      }
      return viewer::issue_sheets_browser_url(*registry, workbook_id);
    };
  }
  auto tools = std::make_shared<mcp::SpreadsheetTools>(std::move(adapter), owner->ai_connection_flag(), blocking,
                                                       std::move(issuer));
  return hub.registry->register_integrations(std::move(tools)).ok();
}

// The authorisation server over the opened store, told of origin changes
// through the owner's hook from now on.
std::shared_ptr<oauth::OAuthService> build_oauth_service(const std::shared_ptr<RuntimeOwner>& owner,
                                                         std::shared_ptr<oauth::OAuthStore> store,
                                                         const std::shared_ptr<mcp::McpHub>& hub,
                                                         const asio::any_io_executor& blocking) {
  oauth::OAuthServiceParts parts;
  parts.store = std::move(store);
  if (blocking) parts.blocking = blocking;
  parts.diagnostics = hub->diagnostics;
  parts.metadata_fetcher = oauth::metadata_document_fetcher(oauth::https_metadata_transport());
  std::shared_ptr<oauth::OriginChangeHook> hook;
  owner->with_fields([&](const RuntimeOwner::Fields& f) {
    parts.client_tokens = token_manager_authority(f.token_manager);
    parts.origin_source = f.tunnel_origin;
    hook = f.oauth_origin_hook;
  });
  auto service = std::make_shared<oauth::OAuthService>(std::move(parts));
  hook->install(service);
  return service;
}

mcp::McpServiceConfig mcp_service_config(const std::shared_ptr<RuntimeOwner>& owner, const tcp::endpoint& bind_addr) {
  mcp::McpServiceConfig config = mcp::McpServiceConfig::make(bind_addr);
  owner->with_fields([&](const RuntimeOwner::Fields& f) { config.credentials = f.token_manager->credentials(); });
  owner->with_fields([&](const RuntimeOwner::Fields& f) { config.shutdown = f.shutdown; });
  config.name = "OmbrixOS";
  config.version = kProductVersion;
  return config;
}

asio::awaitable<void> serve_local_listener(tcp::acceptor listener, http::Handler handler,
                                           mcp::McpServiceConfig config, std::shared_ptr<mcp::McpHub> hub) {
  // The watcher reports the end itself; the serve's own error is not logged.
  (void)co_await mcp::serve_local_service(std::move(listener), std::move(handler), std::move(config),
                                          std::move(hub));
}

asio::awaitable<void> serve_tunnel_ingress(tcp::acceptor listener, http::Handler handler,
                                           CancellationToken shutdown,
                                           std::vector<asio::any_io_executor> connection_executors) {
  co_await http::serve(std::move(listener), std::move(handler), shutdown, {}, std::move(connection_executors));
  TUNNEL_INGRESS_AVAILABLE.store(false);
}

// What the start's file and database steps leave behind.
struct StorageSteps {
  std::optional<RuntimeFailureReason> failure;
  std::shared_ptr<diagnostics::DiagnosticsStore> diagnostics;
  std::shared_ptr<oauth::OAuthStore> oauth_store;
  bool ai_connection = false;
};

// The staged copies of the library's documents, three files each: the
// start sweeps them after it serves.
std::filesystem::path knowledge_staging_folder(const std::filesystem::path& data_root) {
  return data_root / "knowledge" / "staging";
}

void log_sweep(const domain::DataRootSweep& swept) {
  if (swept.made_private == 0 && swept.temporaries_removed == 0) return;
  log_event(EventLevel::Info, "data folder swept",
            {{"made_private", std::to_string(swept.made_private)},
             {"temporaries_removed", std::to_string(swept.temporaries_removed)}});
}

// The migration gate, the diagnostics store, the stored AI-connection
// setting and the token manager, in that order; blocking.
StorageSteps prepare_storage(const std::filesystem::path& data_root, const std::shared_ptr<RuntimeOwner>& owner) {
  const domain::StorageLayout layout = domain::StorageLayout::under(data_root);
  StorageSteps steps;
  auto migrated = domain::run_domain_migrations(data_root);
  if (!migrated) {
    log_event(EventLevel::Error, "migration gate failed",
              {{"kind", std::string(domain::domain_db_error_name(migrated.error()))}});
    write_runtime_log(RuntimeLogLevel::Error, RuntimeLogEventCode::MigrationGateFailed, "RUNTIME_NOT_READY");
    steps.failure = migrated.error() == domain::DomainDbError::LegacySchema ? RuntimeFailureReason::UnrecognisedSchema
                                                                    : RuntimeFailureReason::DomainMigrationFailed;
    return steps;
  }
  log_sweep(domain::sweep_data_root(layout, {knowledge_staging_folder(data_root)}));
  std::string applied;
  for (const auto& name : migrated->applied) applied += (applied.empty() ? "" : ",") + name;
  log_event(EventLevel::Info, "canonical migrations ready",
            {{"applied", "[" + applied + "]"},
             {"version", std::to_string(migrated->history_len)},
             {"backup_created", migrated->backup_path ? "true" : "false"}});

  // Never fatal: a store that cannot open drops every row instead.
  steps.diagnostics = open_diagnostics_store(layout.diagnostics_db);

  const std::shared_ptr<domain::DatabaseHandle> database = domain_database(*owner, data_root);
  auto ai_connection = read_ai_connection_enabled(*database);
  if (!ai_connection) {
    log_event(EventLevel::Error, "failed to read runtime_settings",
              {{"kind", std::string(domain::domain_db_error_name(ai_connection.error()))}});
    steps.failure = RuntimeFailureReason::DomainMigrationFailed;
    return steps;
  }
  if (!start_token_manager(owner, *database)) {
    steps.failure = RuntimeFailureReason::DomainMigrationFailed;
    return steps;
  }
  if (!attach_workbook_store(*owner, data_root)) {
    steps.failure = RuntimeFailureReason::DomainMigrationFailed;
    return steps;
  }
  auto oauth_store = oauth::SqliteOAuthStore::open(database);
  if (!oauth_store) {
    log_event(EventLevel::Error, "OAuth store did not open",
              {{"kind", std::string(oauth::store_error_name(oauth_store.error()))}});
    steps.failure = RuntimeFailureReason::DomainMigrationFailed;
    return steps;
  }
  steps.oauth_store = std::move(oauth_store).value();
  steps.ai_connection = *ai_connection;
  return steps;
}

}  // namespace

asio::awaitable<void> start_runtime(std::filesystem::path data_root, std::shared_ptr<RuntimeOwner> owner,
                                    RuntimeExecutors executors) {
  if (owner->claim_start()) co_return;
  write_runtime_log(RuntimeLogLevel::Info, RuntimeLogEventCode::AppStartupBegin);
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.data_root = data_root; });

  const auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint bind_addr = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.bind_addr; });
  if (!is_loopback(bind_addr)) {
    log_event(EventLevel::Error, "refusing non-loopback bind address", {{"bind", endpoint_text(bind_addr)}});
    owner->fail(RuntimeFailureReason::NonLoopbackBind);
    co_return;
  }
  const domain::StorageLayout layout = domain::StorageLayout::under(data_root);

  auto local_listener = bind_listener(executor, bind_addr);
  if (!local_listener) {
    log_event(EventLevel::Error, "port bind failed; no random fallback",
              {{"bind", endpoint_text(bind_addr)}, {"detail", local_listener.error()}});
    write_runtime_log(RuntimeLogLevel::Error, RuntimeLogEventCode::BindPortFailed, "RUNTIME_NOT_READY");
    owner->fail(RuntimeFailureReason::BindUnavailable);
    co_return;
  }

  std::optional<tcp::acceptor> tunnel_listener;
  const auto ingress_addr = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.ingress_addr; });
  if (ingress_addr && !is_loopback(*ingress_addr)) {
    log_event(EventLevel::Error, "refusing non-loopback tunnel ingress bind",
              {{"bind", endpoint_text(*ingress_addr)}});
  } else if (ingress_addr) {
    auto bound = bind_listener(executor, *ingress_addr);
    if (bound) {
      tunnel_listener = std::move(bound).value();
    } else {
      log_event(EventLevel::Error, "tunnel ingress bind failed; tunnel stays unavailable",
                {{"bind", endpoint_text(*ingress_addr)}, {"detail", bound.error()}});
    }
  }
  TUNNEL_INGRESS_AVAILABLE.store(tunnel_listener.has_value());

  // Every step that reads or writes files runs on the blocking executor, so
  // no I/O thread ever waits for the disk.
  StorageSteps storage = co_await asio::co_spawn(
      executors.blocking, [&]() -> asio::awaitable<StorageSteps> { co_return prepare_storage(data_root, owner); },
      asio::use_awaitable);
  if (storage.failure) {
    owner->fail(*storage.failure);
    co_return;  // both listeners close as they go out of scope
  }
  std::shared_ptr<diagnostics::DiagnosticsStore> diagnostics_store = storage.diagnostics;
  owner->ai_connection_flag()->store(storage.ai_connection);

  // Before the tool groups: the tool that opens a workbook in the browser
  // issues its links through the registry.
  // Its timers run on the runtime threads' own executor: the registry may be
  // held past the threads' end, and a strand would not survive them.
  const auto browser_sessions =
      start_browser_viewer(owner, domain_database(*owner, data_root), local_listener->local_endpoint(),
                           executors.tasks ? executors.tasks : executor);
  const std::shared_ptr<mcp::McpHub> mcp_hub = assemble_mcp_hub(diagnostics_store);
  if (!register_document_tools(*mcp_hub, owner, executors.blocking) ||
      !register_spreadsheet_tools(*mcp_hub, owner, browser_sessions, executors.blocking)) {
    owner->fail(RuntimeFailureReason::StartInternalError);
    co_return;
  }
  const bool knowledge_registered = co_await asio::co_spawn(
      executors.blocking,
      [&]() -> asio::awaitable<bool> {
        co_return start_knowledge_layer(*owner, *mcp_hub, data_root, executors.tasks, executors.blocking);
      },
      asio::use_awaitable);
  if (!knowledge_registered) {
    owner->fail(RuntimeFailureReason::StartInternalError);
    co_return;
  }
  // With a library to serve, its index is loaded before the first client is
  // answered (see knowledge_start.h).
  const auto knowledge_runtime = owner->with_fields([](const RuntimeOwner::Fields& f) {
    return f.knowledge_loads_at_start && f.knowledge_service ? f.knowledge_runtime : nullptr;
  });
  if (knowledge_runtime) {
    co_await await_knowledge_loaded(knowledge_runtime,
                                    owner->with_fields([](const RuntimeOwner::Fields& f) { return f.knowledge_service; }),
                                    executors.blocking, kKnowledgeLoadWait);
  }
  const std::shared_ptr<oauth::OAuthService> oauth_service =
      build_oauth_service(owner, storage.oauth_store, mcp_hub, executors.blocking);
  restore_tunnel_on_startup(owner, domain_database(*owner, data_root), tunnel_listener.has_value());
  mcp::McpServiceConfig mcp_config = mcp_service_config(owner, bind_addr);
  mcp_config.connection_executors = executors.connections;
  const viewer::ViewerRoutes viewer_routes = browser_viewer_routes(owner, browser_sessions, executors.blocking);
  http::Router local_router = build_local_ingress_router(owner, mcp_config, mcp_hub, oauth_service);
  add_browser_viewer(local_router, viewer_routes);
  http::Handler local_handler = local_router.into_handler();
  std::optional<http::Handler> tunnel_handler;
  if (tunnel_listener) {
    http::Router tunnel_router = build_tunnel_ingress_router(owner, mcp_config, mcp_hub, oauth_service);
    add_browser_viewer(tunnel_router, viewer_routes);
    tunnel_handler = tunnel_router.into_handler();
  }

  owner->with_fields([&](RuntimeOwner::Fields& f) {
    f.domain_db_path = layout.domain_db;
    f.diagnostics = diagnostics_store;
    f.mcp_service = mcp_hub;
    f.oauth_service = oauth_service;
    f.local_listen_endpoint = local_listener->local_endpoint();
    if (tunnel_listener) f.tunnel_listen_endpoint = tunnel_listener->local_endpoint();
  });
  owner->publish_ready(storage.ai_connection);
  asio::post(executors.blocking, [layout, staging = knowledge_staging_folder(data_root)] {
    log_sweep(domain::sweep_deferred_folder(layout, staging));
  });

  const CancellationToken shutdown = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.shutdown; });
  TaskHandle local_serve = spawn_task(
      executor, serve_local_listener(std::move(local_listener).value(), std::move(local_handler), mcp_config, mcp_hub));
  TaskHandle watcher = spawn_task(executor, watch_local_serve(owner, local_serve));
  std::optional<TaskHandle> tunnel_serve;
  if (tunnel_listener && tunnel_handler) {
    tunnel_serve = spawn_task(
        executor, serve_tunnel_ingress(std::move(*tunnel_listener), std::move(*tunnel_handler), shutdown,
                                       executors.connections));
  }

  owner->with_fields([&](RuntimeOwner::Fields& f) {
    f.serve_watcher = watcher;
    f.local_serve = local_serve;
    f.tunnel_serve = tunnel_serve;
    log_event(EventLevel::Info, "product runtime ready", {{"state", std::string(wire_text(f.state))}});
  });
  write_runtime_log(RuntimeLogLevel::Info, RuntimeLogEventCode::RuntimeStateReady);
}

}  // namespace ombrix::app
