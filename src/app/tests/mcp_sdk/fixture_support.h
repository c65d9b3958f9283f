#pragma once
// What the SDK fixtures share: a migrated domain database under `root`, a
// started token manager with one client token, and the MCP service loop.
// Called from the fixture's main thread before the service starts.

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "mcp/mcp_service.h"
#include "client_tokens/token_manager.h"

namespace ombrix::test_support {

inline int fixture_failure(const std::string& fixture, const std::string& what) {
  std::cerr << fixture << ": " << what << "\n";
  return 2;
}

struct FixtureTokens {
  std::shared_ptr<client_tokens::TokenManager> tokens;
  ClientTokenIssueResult issued;
};

// The token manager over a fresh domain database and one token named
// `client_name`; absent after printing why.
inline std::optional<FixtureTokens> start_fixture_tokens(const std::string& fixture, const std::filesystem::path& root,
                                                         const std::string& client_name) {
  auto failed = [&](const char* what) {
    fixture_failure(fixture, what);
    return std::nullopt;
  };
  if (!domain::run_domain_migrations(root)) return failed("migrations failed");
  auto connection = domain::open_existing_connection(domain::StorageLayout::under(root).domain_db);
  if (!connection) return failed("cannot open the domain database");
  auto tokens = std::make_shared<client_tokens::TokenManager>(mcp::ClientCredentialSet::new_locked());
  if (!tokens->start(std::move(connection).value())) return failed("token manager did not start");
  auto issued = tokens->create_token(CreateClientTokenInput{client_name, false});
  if (!issued) return failed("token not created");
  return FixtureTokens{std::move(tokens), std::move(issued).value()};
}

inline boost::asio::awaitable<void> serve_fixture(boost::asio::ip::tcp::acceptor listener, http::Handler handler,
                                                  mcp::McpServiceConfig config, std::shared_ptr<mcp::McpHub> hub) {
  (void)co_await mcp::serve_local_service(std::move(listener), std::move(handler), std::move(config), std::move(hub));
}

}  // namespace ombrix::test_support
