#pragma once
// The phrase rows rank_bounded (full_text_rank.h) keeps between full-text
// queries of one table state.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix::knowledge {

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

}  // namespace ombrix::knowledge
