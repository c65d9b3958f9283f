#pragma once
// The browser viewer in the running program: one session registry per
// runtime over the domain database's link table, its routes on both loopback
// listeners outside the MCP layers, its socket requests answered by the
// sheets host, and every workbook change handed to it.

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/runtime_owner.h"
#include "domain/database_handle.h"
#include "http_server/router.h"
#include "spreadsheet_host/sheet_change_events.h"
#include "viewer/session_registry.h"
#include "viewer/viewer_routes.h"

namespace ombrix::app {

// The notice the viewers read of one published workbook change.
viewer::WorkbookChangeNotice workbook_change_notice(const spreadsheet_host::SheetChangeEvent& event);

// Builds the registry and keeps it in the owner, where the sheets host's
// change hook finds it. The link store opens its connections through
// `domain_db`; `local_listener` is where the local listener is bound;
// `timers` runs the change window's timers.
std::shared_ptr<viewer::BrowserSessionRegistry> start_browser_viewer(
    const std::shared_ptr<RuntimeOwner>& owner, std::shared_ptr<domain::DatabaseHandle> domain_db,
    const boost::asio::ip::tcp::endpoint& local_listener, boost::asio::any_io_executor timers);

// What the routes need: the registry, the owner's state as the gate, the
// sheets host behind the socket requests and the blocking pool.
viewer::ViewerRoutes browser_viewer_routes(const std::shared_ptr<RuntimeOwner>& owner,
                                           std::shared_ptr<viewer::BrowserSessionRegistry> registry,
                                           boost::asio::any_io_executor blocking);

// Every path the listener's router does not route itself becomes the
// viewer's; the listener's own routes keep all their layers.
void add_browser_viewer(http::Router& router, const viewer::ViewerRoutes& routes);

}  // namespace ombrix::app
