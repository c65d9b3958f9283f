#pragma once
// The ranked rows of a full-text query over one FTS5 table of the table
// store: the rows that hold any of the query's phrases, best first by FTS5's
// own bm25() with its default weights (every column 1.0), ties by the smaller
// rowid. Two ways answer with the same rows and the same scores:
// - rank_every_match scores every matching row and sorts them all, as
//   "ORDER BY rank" does;
// - rank_bounded reads each phrase's rows once (FTS5 reads them all anyway
//   to count them for the weights), bounds every row's score by its own
//   frequencies with the shortest possible length, and scores rows best
//   bound first, reading a row's length only when it is scored, until the
//   limit is full and no bound left reaches its worst score. On real text
//   most words of a question occur in most rows, and most of the cost of
//   ranking every match was the lengths and scores of rows that could not
//   enter the limit.
// Both run on the calling thread with the caller's connection, inside the
// caller's read transaction. rank_bounded may keep the rows it read of each
// phrase in a FullTextPostingsCache for later queries of the same table
// state; the arrays it drops go back to the search scratch pool.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/text_index/full_text_postings_cache.h"

namespace ombrix::sqlite {
class Connection;
}  // namespace ombrix::sqlite

namespace ombrix::knowledge {

struct FullTextPhrases {
  std::string table;                 // the FTS5 table; a name the store made, never outside text
  std::vector<std::string> phrases;  // FTS5 strings, each quoted; at least one
  std::string columns;               // a column filter such as "{ c1 c2 }", or empty: every column
};

struct RankedRow {
  std::int64_t rowid;
  double score;  // BM25, higher is better (FTS5's rank negated)
};

// Which rows may be answered; null: every row. Called on the calling thread
// while the query runs.
using RowKeep = std::function<bool(std::int64_t rowid)>;

// The cache a query may read and fill, and the table generation its
// transaction reads.
struct KeptPostings {
  FullTextPostingsCache& cache;
  std::int64_t generation;
};

// Registers the ranking function rank_bounded uses with a connection. Every
// connection the store opens calls it once.
Status<TableStoreError> register_full_text_rank(sqlite::Connection& db);

// The first `limit` kept rows, best first.
Result<std::vector<RankedRow>, TableStoreError> rank_every_match(sqlite::Connection& db, const FullTextPhrases& query,
                                                                 std::size_t limit, const RowKeep& keep);
// `kept`, when given, is read for phrases read before and given what is read
// now; the answer is the same either way.
Result<std::vector<RankedRow>, TableStoreError> rank_bounded(sqlite::Connection& db, const FullTextPhrases& query,
                                                             std::size_t limit, const RowKeep& keep,
                                                             const KeptPostings* kept = nullptr);

}  // namespace ombrix::knowledge
