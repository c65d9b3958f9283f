#pragma once
// A migrated domain database with an OAuth store on it, and the records the
// store tests keep building.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/random.h"
#include "mcp/tests/domain_db_fixture.h"
#include "oauth/sqlite_store.h"

namespace ombrix::oauth::testing {

inline constexpr const char* kResource = "https://alpha.example/mcp";

inline CodeRecord code_record(std::int64_t now, bool offline = false, std::string resource = kResource) {
  CodeRecord record;
  record.source_client_id = "clt_source";
  record.source_credential_revision = 1;
  record.oauth_client_id = "https://client.example/meta.json";
  record.redirect_uri = "https://client.example/cb";
  record.code_challenge = std::string(43, 'c');
  record.resource = std::move(resource);
  record.expires_at_ms = now + kCodeLifetimeMs;
  record.offline_access = offline;
  return record;
}

inline CodeCheck accept_code() {
  return [](const CodeRecord&) { return std::optional<TokenGrantError>(); };
}
inline GrantCheck accept_grant() {
  return [](const Grant&) { return std::optional<TokenGrantError>(); };
}

struct StoreFixture {
  mcp::testing::MigratedDomainDb db;
  std::shared_ptr<SqliteOAuthStore> store = open_store();

  std::shared_ptr<SqliteOAuthStore> open_store(StoreLimits limits = {}) {
    auto opened = SqliteOAuthStore::open(db.path, limits);
    if (!opened) throw std::runtime_error("store did not open");
    return std::move(opened).value();
  }

  // Issues and exchanges one code; the tokens of the new grant.
  IssuedTokens authorise(std::int64_t now, bool offline, std::string resource = kResource) {
    auto code = store->issue_code(code_record(now, offline, std::move(resource)), now);
    if (!code) throw std::runtime_error("code not issued");
    auto issued = store->exchange_code(*code, accept_code(), now);
    if (!issued) throw std::runtime_error("code not exchanged");
    return std::move(issued).value();
  }

  std::string grant_of(std::string_view access, std::int64_t now) {
    auto grant = store->authenticate_access(access, now);
    if (!grant || !*grant) return "";
    return (*grant)->grant_id;
  }
};

}  // namespace ombrix::oauth::testing
