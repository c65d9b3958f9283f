#pragma once
// A freshly migrated domain database in a temporary data root.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "domain/domain_db.h"
#include "domain/tests/domain_connection_test_support.h"
#include "domain/storage_layout.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::mcp::testing {

struct MigratedDomainDb {
  test_support::TempDir root;
  std::filesystem::path path;

  MigratedDomainDb() {
    if (!domain::run_domain_migrations(root.path())) throw std::runtime_error("domain migrations failed");
    path = domain::StorageLayout::under(root.path()).domain_db;
  }

  sqlite::Connection open() const {
    return domain::test::open_test_connection(path);
  }

  // Runs `sql` on a connection of its own.
  void exec(const std::string& sql) const {
    auto connection = open();
    auto ran = connection.exec(sql);
    if (!ran) throw std::runtime_error(ran.error().message);
  }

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

}  // namespace ombrix::mcp::testing
