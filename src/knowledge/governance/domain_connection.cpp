/*
 * Opens an existing database read-write and hands it over only after confirming that foreign keys
 * are enforced.
 */
#include "knowledge/governance/domain_connection.h"

#include <system_error>

namespace ombrix::knowledge {

std::optional<sqlite::Connection> open_domain_connection(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
  if (!connection) return std::nullopt;
  if (!connection->exec("PRAGMA foreign_keys = ON")) return std::nullopt;
  auto check = connection->prepare("PRAGMA foreign_keys");
  if (!check) return std::nullopt;
  auto row = check->step();
  if (!row || !*row || check->column_int64(0) != 1) return std::nullopt;
  return std::move(connection).value();
}

}  // namespace ombrix::knowledge
