#include "app/viewer_setup.h"

#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
#include "core/random.h"
#include "domain/domain_db.h"
#include "grid/a1_reference.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"
#include "viewer/sheets_backend.h"

namespace ombrix::app {

namespace asio = boost::asio;

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

// The viewer's backend keeps the host and the engine sessions alive for as
// long as a request may still reach them.
std::shared_ptr<viewer::ViewerBackend> sheets_backend(std::shared_ptr<spreadsheet_host::SheetsHost> host,
                                                      std::shared_ptr<spreadsheet_host::EngineSessions> sessions) {
  if (!host || !sessions) return nullptr;
  return std::shared_ptr<viewer::ViewerBackend>(new viewer::SheetsViewerBackend(*host, *sessions),
                                                [host, sessions](viewer::ViewerBackend* owned) { delete owned; });
}

}  // namespace

viewer::WorkbookChangeNotice workbook_change_notice(const spreadsheet_host::SheetChangeEvent& event) {
  auto range = grid::format_a1_range(event.range);
  return viewer::WorkbookChangeNotice{event.workbook_id, event.sheet_id, event.operation_tag, event.kind,
                                      range.ok() ? std::move(range).value() : std::string()};
}

std::shared_ptr<viewer::BrowserSessionRegistry> start_browser_viewer(const std::shared_ptr<RuntimeOwner>& owner,
                                                                     std::shared_ptr<domain::DatabaseHandle> domain_db,
                                                                     const asio::ip::tcp::endpoint& local_listener,
                                                                     asio::any_io_executor timers) {
  viewer::RegistryServices services;
  services.link_store.open_database = [domain_db = std::move(domain_db)]() -> std::optional<sqlite::Connection> {
    auto connection = domain_db->open_for_keeps();
    if (!connection) return std::nullopt;
    return std::move(connection).value();
  };
  services.link_store.random = &os_random_source();
  services.link_store.wall_clock = [] { return system_clock().now_epoch_ms(); };
  services.local_origin = "http://" + endpoint_text(local_listener);
  std::shared_ptr<spreadsheet_host::SheetsHost> host;
  owner->with_fields([&](const RuntimeOwner::Fields& f) {
    host = f.sheets_host;
    services.public_origin = [origin = f.tunnel_origin]() -> std::optional<std::string> {
      const auto snapshot = origin->current_origin();
      return snapshot ? snapshot->ready_origin() : std::nullopt;
    };
  });
  services.cached_version = [host](const std::string& workbook_id) -> std::optional<std::int64_t> {
    return host ? host->cached_version(workbook_id) : std::nullopt;
  };
  services.clock = [] { return std::chrono::steady_clock::now(); };
  services.schedule = [timers](std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(timers, delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) { task(); });
  };
  services.ai_connection = owner->ai_connection_flag();
  auto registry = viewer::BrowserSessionRegistry::create(std::move(services));
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.browser_sessions = registry; });
  return registry;
}

viewer::ViewerRoutes browser_viewer_routes(const std::shared_ptr<RuntimeOwner>& owner,
                                           std::shared_ptr<viewer::BrowserSessionRegistry> registry,
                                           asio::any_io_executor blocking) {
  auto [host, sessions] = owner->with_fields([](const RuntimeOwner::Fields& f) {
    return std::make_pair(f.sheets_host, f.engine_sessions);
  });
  std::weak_ptr<RuntimeOwner> weak = owner;
  auto serving = [weak] {
    auto held = weak.lock();
    if (!held) return false;
    const RuntimeState state = held->current_state();
    return state == RuntimeState::Ready || state == RuntimeState::ReadyLocked;
  };
  return viewer::ViewerRoutes{std::move(registry), std::move(serving), sheets_backend(host, sessions),
                              std::move(blocking)};
}

void add_browser_viewer(http::Router& router, const viewer::ViewerRoutes& routes) {
  auto paths = std::make_shared<const std::set<std::string, std::less<>>>(router.route_paths());
  router.layer(viewer::viewer_layer(routes, [paths](std::string_view path) { return paths->contains(path); }));
}

}  // namespace ombrix::app
