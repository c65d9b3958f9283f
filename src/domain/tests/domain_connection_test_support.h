#pragma once
// A test's own connection on a database file the gate built, opened as the
// runtime's handle opens its connections (foreign keys on, nothing
// created): for fixtures that seed or inspect rows beside the subsystem
// under test, never through it.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "domain/domain_db.h"
#include "storage/sqlite.h"

namespace ombrix::domain::test {

inline sqlite::Connection open_test_connection(const std::filesystem::path& path) {
  auto connection = open_existing_connection(path);
  if (!connection) throw std::runtime_error("cannot open the domain database: " + connection.error().message);
  return std::move(connection).value();
}

}  // namespace ombrix::domain::test
