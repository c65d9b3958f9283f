#pragma once
// A check every statement wrapper runs before it steps a statement.
//
// A write outside an explicit transaction while another statement of the
// same connection is still mid-result upgrades that statement's read
// snapshot to a write. SQLite cannot wait for that upgrade: when another
// connection has written since the snapshot began, or holds the write lock,
// the write fails at once with SQLITE_BUSY however long the busy timeout.
// It shows only under concurrent load, so development builds stop on the
// pattern itself wherever a test runs it; release builds check nothing.
// Header-only so that every layer over the C library can use it.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace ombrix::sqlite {

inline void refuse_write_over_open_read([[maybe_unused]] sqlite3* db, [[maybe_unused]] sqlite3_stmt* writing) {
#ifndef NDEBUG
  if (sqlite3_stmt_readonly(writing) || !sqlite3_get_autocommit(db) || sqlite3_stmt_busy(writing)) return;
  for (sqlite3_stmt* other = sqlite3_next_stmt(db, nullptr); other != nullptr; other = sqlite3_next_stmt(db, other)) {
    if (other == writing || !sqlite3_stmt_busy(other)) continue;
    std::fprintf(stderr,
                 "sqlite: \"%s\" writes while \"%s\" is still open on the same connection; "
                 "reset or finish the read first, or write in one statement or an immediate transaction\n",
                 sqlite3_sql(writing), sqlite3_sql(other));
    std::abort();
  }
#endif
}

}  // namespace ombrix::sqlite
