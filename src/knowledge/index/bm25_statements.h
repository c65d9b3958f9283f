/*
 * Holds the compiled statements for the generation, the older single-value record, terms and
 * counters, next to the connection wrapper used for other SQL. prepare compiles all of them or
 * fails with the first error. Each method then wraps its statement in a StatementUse, which resets
 * it on entry and on every return, so a failed bind or an unread row does not affect the next
 * call.
 */
#pragma once
// Internal to the BM25 statistics store (bm25_store.h): the statements it
// prepares once when it opens the file and runs on every read and write of
// the terms and counters. Used under the store's lock only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/index/bm25_sql.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

// Built by position in prepare, so the order of the fields is part of its contract. `sql` keeps a
// reference to the connection, which must outlive this object.
struct Bm25StoreStatements {
  bm25::CachedConnection sql;
  sqlite::Statement read_generation;
  sqlite::Statement read_legacy;
  sqlite::Statement put_term;
  sqlite::Statement put_counter;

  static Result<std::unique_ptr<Bm25StoreStatements>, sqlite::Error> prepare(sqlite::Connection& connection) {
    // The order must match the statement fields above: entry 0 becomes read_generation and entry 3
    // put_counter. A statement added in one place has to be added at the same position in the
    // other.
    const char* sql[] = {
        "SELECT value FROM bm25_counters WHERE name = 'generation'",
        "SELECT value FROM kv WHERE key = 'bm25_state'",
        "INSERT OR REPLACE INTO bm25_terms(term, term_id, doc_freq) VALUES(?1, ?2, ?3)",
        "INSERT OR REPLACE INTO bm25_counters(name, value) VALUES(?1, ?2)",
    };
    std::vector<sqlite::Statement> prepared;
    for (const char* text : sql) {
      auto statement = connection.prepare(text);
      if (!statement) return make_err(std::move(statement).error());
      prepared.push_back(std::move(statement).value());
    }
    return std::unique_ptr<Bm25StoreStatements>(new Bm25StoreStatements{bm25::CachedConnection(connection),
                                                                        std::move(prepared[0]), std::move(prepared[1]),
                                                      std::move(prepared[2]), std::move(prepared[3])});
  }

  Result<std::int64_t, sqlite::Error> generation() {
    bm25::StatementUse use(read_generation);
    auto row = use->step();
    if (!row) return make_err(std::move(row).error());
    // A file without the row reads as generation 0, the same as a stored 0.
    return *row ? use->column_int64(0) : 0;
  }

  Result<std::optional<std::string>, sqlite::Error> legacy_record() {
    bm25::StatementUse use(read_legacy);
    auto row = use->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) return std::optional<std::string>{};
    // The string is built before `use` goes out of scope and resets the statement, which ends
    // access to the row.
    return std::optional<std::string>(use->column_text(0));
  }

  // Replaces the whole row, so pass both values even when one changed. On a row with id 7 and
  // doc_freq 3, passing 7 and no doc_freq leaves the frequency NULL.
  Status<sqlite::Error> term(const std::string& term, std::optional<std::uint64_t> id,
                             std::optional<std::uint64_t> doc_freq) {
    bm25::StatementUse use(put_term);
    if (auto bound = use->bind_text(1, term); !bound) return bound;
    if (auto bound = bm25::bind_optional(*use, 2, id); !bound) return bound;
    if (auto bound = bm25::bind_optional(*use, 3, doc_freq); !bound) return bound;
    return use->run();
  }

  // Inserts the counter or replaces its value. It sets rather than adds, so the caller passes the
  // new total.
  Status<sqlite::Error> counter(std::string_view name, std::uint64_t value) {
    bm25::StatementUse use(put_counter);
    if (auto bound = use->bind_text(1, name); !bound) return bound;
    if (auto bound = use->bind_int64(2, static_cast<std::int64_t>(value)); !bound) return bound;
    return use->run();
  }
};

}  // namespace ombrix::knowledge
