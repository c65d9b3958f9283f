#pragma once
// A migrated domain database with an OAuth store on it, and the records the
// store tests keep building.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/blake3.h"
#include "core/random.h"
#include "domain/tests/domain_db_test_support.h"
#include "oauth/sqlite_store.h"
#include "test_support/temp_dir.h"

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

// A migrated domain database built once for the whole test run, keyed by
// the migration chain's text, and copied for each fixture: CTest runs every
// case in a process of its own and the chain takes seconds under
// sanitizers. Written under a temporary name and renamed, so cases running
// in parallel never see half of it.
inline const std::filesystem::path& migrated_template() {
  static const std::filesystem::path path = [] {
    std::string chain;
    for (const auto& migration : domain::test::domain_chain()) chain += migration.label() + "\n" + migration.sql;
    const std::filesystem::path folder = std::filesystem::path(OMBRIX_BINARY_DIR) / "test-cache";
    std::filesystem::create_directories(folder);
    const std::filesystem::path cached = folder / ("domain-" + blake3_hex(chain).substr(0, 16) + ".sqlite");
    if (!std::filesystem::exists(cached)) {
      test_support::TempDir scratch;
      const std::filesystem::path built = scratch.path() / "domain.sqlite";
      domain::test::build_domain_db(built, domain::test::domain_chain().size());
      const std::filesystem::path partial = cached.string() + ".part-" + std::to_string(::getpid());
      std::filesystem::copy_file(built, partial, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(partial, cached);
    }
    return cached;
  }();
  return path;
}

// A private copy of the migrated database.
struct MigratedCopy {
  test_support::TempDir root;
  std::filesystem::path path = root.path() / "domain.sqlite";

  MigratedCopy() { std::filesystem::copy_file(migrated_template(), path); }

  sqlite::Connection open() const { return domain::test::open_db(path); }
  void exec(const std::string& sql) const { domain::test::exec_or_throw(path, sql); }
  // The first column of the first row of `sql`, as text ("" for none).
  std::string scalar(const std::string& sql) const {
    auto connection = open();
    auto statement = connection.prepare(sql);
    if (!statement) throw std::runtime_error(statement.error().message);
    auto row = statement->step();
    if (!row || !*row) return "";
    return statement->column_text(0);
  }
};

struct StoreFixture {
  MigratedCopy db;
  std::shared_ptr<SqliteOAuthStore> store = open_store();

  std::shared_ptr<SqliteOAuthStore> open_store(StoreLimits limits = {}) {
    auto opened = SqliteOAuthStore::open(domain::DatabaseHandle::at(db.path), limits);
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
