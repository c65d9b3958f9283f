#pragma once
// ListingOrder: the documents the library listing shows (every row not being
// deleted) in the order it shows them, newest first, kept in memory so that
// a page and the total cost the page's size rather than a pass over the
// whole table. Clients watching an import poll the first page several times
// a second; at 50,000 documents each pass took about 15 ms under the lock
// every ingest step needs.
//
// The order is SQLite's for "ORDER BY created_at_ms DESC" over the table:
// newer first, rows of the same millisecond in the order they were inserted
// (rowid). A row is named by its rowid, 16 bytes a document.
//
// Not thread-safe: the governance store keeps it under its connection
// mutex, loads it from the table, applies its own inserts and removals once
// they have committed, and drops it when another connection has committed
// (a rowid is stable until such a rewrite).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix::knowledge {

class ListingOrder {
 public:
  struct Row {
    std::int64_t created_at_ms = 0;
    std::int64_t row_id = 0;
    bool operator==(const Row&) const = default;
  };

  // Replaces the order by these rows, in any order.
  void load(std::vector<Row> rows);
  void clear();
  bool loaded() const { return loaded_; }

  // A row that has joined or left the listing. Removing a row the order does
  // not hold does nothing.
  void add(Row row);
  void remove(Row row);

  std::size_t size() const { return rows_.size(); }
  // The rowids at listing positions [offset, offset + limit), newest first.
  std::vector<std::int64_t> page(std::uint64_t offset, std::uint64_t limit) const;

 private:
  // Oldest first: a new document goes at the back.
  std::vector<Row> rows_;
  bool loaded_ = false;
};

}  // namespace ombrix::knowledge
