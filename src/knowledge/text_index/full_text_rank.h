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
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"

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

// Every phrase's rows as rank_bounded read them, for the next queries of the
// same table state. The common words of a language are in most rows of a
// large library and in most questions asked of it, and reading their rows
// through FTS5 was most of a search's full-text cost. A state is the
// table's generation, which every write of the store moves to a number it
// never had: rows kept for one generation answer only queries whose
// transaction reads that generation, and a query of a newer one drops them. Rows are kept compressed (about two bytes a row), the least recently
// used phrases going first once `budget_bytes` is reached.
//
// Any thread may call; one mutex guards the maps, and kept rows are shared
// read-only with the queries that decode them.
class FullTextPostingsCache {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{4} << 20;
  explicit FullTextPostingsCache(std::size_t budget_bytes = kDefaultBudgetBytes) : budget_(budget_bytes) {}

  // What rank_bounded reads of one table state besides its phrases.
  struct TableCounts {
    std::int64_t rows = 0;
    std::int64_t tokens = 0;  // over every column
  };
  // One phrase's rows, delta-coded.
  struct KeptRows {
    std::int64_t first = 0;
    std::size_t rows = 0;
    std::vector<std::uint8_t> bytes;
  };

  std::shared_ptr<const KeptRows> find(const std::string& table, std::int64_t generation, const std::string& phrase_key);
  std::optional<TableCounts> counts(const std::string& table, std::int64_t generation);
  // Keeps what one query read at `generation`; a generation older than the
  // one kept for the table is not kept.
  void keep(const std::string& table, std::int64_t generation, const std::optional<TableCounts>& counts,
            std::vector<std::pair<std::string, std::shared_ptr<const KeptRows>>> phrases);
  // Bytes of kept rows.
  std::size_t bytes() const;

 private:
  struct Phrase {
    std::shared_ptr<const KeptRows> rows;
    std::list<std::pair<std::string, std::string>>::iterator used;  // in used_: table, phrase key
    std::size_t charged = 0;  // bytes counted for it
  };
  struct Table {
    std::int64_t generation = 0;
    std::optional<TableCounts> counts;
    std::unordered_map<std::string, Phrase> phrases;
  };
  static std::size_t charge_of(const std::string& key, const KeptRows& rows);
  void drop_phrases(Table& table);
  void evict_to_budget();

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::map<std::string, Table> tables_;
  std::list<std::pair<std::string, std::string>> used_;  // most recently used first
  std::size_t bytes_ = 0;
};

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
