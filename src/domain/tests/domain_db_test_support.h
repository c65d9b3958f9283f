/*
 * Builds domain databases on disk for tests and changes or reads them through SQL. The migration
 * chain is parsed once and shared, and a database is made by applying its first entries to a new
 * connection. Helpers given a path open their own connection for that one call, while those given
 * a connection work on the caller's. The SQL helpers throw std::runtime_error with the error text,
 * so a fixture stops at the step that failed.
 */
#pragma once
// Helpers for tests on real domain database files: build a file at any
// prefix of the chain, tamper with it through the sqlite3 tool, compare bytes.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/domain_db.h"
#include "domain/domain_migrations.h"
#include "storage/migration_runner.h"
#include "storage/sqlite.h"

namespace ombrix::domain::test {

namespace fs = std::filesystem;

// A failed parse throws out of the initializer, so the static stays unset and the next call parses
// again. Once set, it lives until the process ends, and spans over it stay valid.
inline const std::vector<migration::Migration>& domain_chain() {
  static const std::vector<migration::Migration> chain = [] {
    auto parsed = parse_domain_migrations();
    if (!parsed) throw std::runtime_error(parsed.error().message);
    return std::move(parsed).value();
  }();
  return chain;
}

// Half-open and zero-based: (1, 3) gives the labels of the second and third migrations. `to` must
// not exceed the chain's length.
inline std::vector<std::string> domain_labels(std::size_t from, std::size_t to) {
  std::vector<std::string> labels;
  for (std::size_t i = from; i < to; ++i) labels.push_back(domain_chain()[i].label());
  return labels;
}

inline sqlite::Connection open_db(const fs::path& path) {
  auto connection = open_configured_connection(path);
  if (!connection) {
    throw std::runtime_error("cannot open " + path.string() + ": " +
                             std::string(domain_db_error_name(connection.error())));
  }
  return std::move(connection).value();
}

// A database file holding the first `count` domain migrations, as an
// earlier build would have left it.
inline void build_domain_db(const fs::path& path, std::size_t count) {
  fs::create_directories(path.parent_path());
  auto db = open_db(path);
  // `count` may be at most the chain's length; 0 passes the runner an empty span.
  auto applied = migration::apply_migrations(db, std::span(domain_chain()).first(count));
  if (!applied) throw std::runtime_error(applied.error().message);
}

inline void exec_or_throw(const fs::path& path, const std::string& sql) {
  auto db = open_db(path);
  if (auto done = db.exec(sql); !done) throw std::runtime_error(done.error().message + "\n" + sql);
}

// Runs `sql` through the sqlite3 command-line tool, as a person editing the
// file by hand would.
inline void sqlite3_tool(const fs::path& path, const std::string& sql) {
  // The SQL goes through a file, so its quotes and line breaks need no shell escaping. The path
  // stands in single quotes and must contain none itself.
  const fs::path script = fs::path(path.string() + ".script.sql");
  {
    // The inner scope closes the stream, which flushes the script before the shell reads it.
    std::ofstream out(script, std::ios::binary);
    out << sql;
  }
  const std::string command = "sqlite3 -bail '" + path.string() + "' < '" + script.string() + "'";
  const int status = std::system(command.c_str());
  // Removed before the status check, so a failed run leaves no script beside the database either.
  fs::remove(script);
  if (status != 0) throw std::runtime_error("sqlite3 failed on: " + sql);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::int64_t query_int(sqlite::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  auto row = statement->step();
  if (!row || !*row) throw std::runtime_error("no row: " + sql);
  return statement->column_int64(0);
}

inline std::int64_t query_int(const fs::path& path, const std::string& sql) {
  auto db = open_db(path);
  return query_int(db, sql);
}

inline std::vector<std::string> query_texts(sqlite::Connection& db, const std::string& sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  std::vector<std::string> out;
  // A step has three outcomes: an error throws, false ends the rows, and true leaves a row to
  // read.
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().message);
    if (!*row) return out;
    out.push_back(statement->column_text(0));
  }
}

// The files in `folder` whose names start with `prefix`.
inline std::vector<fs::path> files_starting_with(const fs::path& folder, const std::string& prefix) {
  // The order is whatever the directory iterator yields, so sort before comparing with a list.
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

}  // namespace ombrix::domain::test
