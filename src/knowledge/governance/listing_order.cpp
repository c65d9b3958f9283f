/*
 * Keeps rows in a vector sorted by one comparator, which loading, adding and removing share so
 * that binary search stays valid; pages are read from its back.
 */
#include "knowledge/governance/listing_order.h"

#include <algorithm>
#include <tuple>

namespace ombrix::knowledge {

namespace {

// Oldest first; the listing reads it backwards, so within one millisecond
// the row inserted first comes first there too, as in SQLite's sort.
bool listed_before(const ListingOrder::Row& a, const ListingOrder::Row& b) {
  // The swapped row ids put the higher one first: (5,1), (5,2), (7,3) are stored as (5,2), (5,1),
  // (7,3) and listed as 3, 1, 2.
  return std::tie(a.created_at_ms, b.row_id) < std::tie(b.created_at_ms, a.row_id);
}

}  // namespace

void ListingOrder::load(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), listed_before);
  rows_ = std::move(rows);
  loaded_ = true;
}

void ListingOrder::clear() {
  rows_.clear();
  rows_.shrink_to_fit();
  loaded_ = false;
}

void ListingOrder::add(Row row) {
  rows_.insert(std::upper_bound(rows_.begin(), rows_.end(), row, listed_before), row);
}

void ListingOrder::remove(Row row) {
  auto found = std::lower_bound(rows_.begin(), rows_.end(), row, listed_before);
  // The search gives the row's insertion point, so without the equality test an absent row would
  // cost a neighbour its place.
  if (found != rows_.end() && *found == row) rows_.erase(found);
}

std::vector<std::int64_t> ListingOrder::page(std::uint64_t offset, std::uint64_t limit) const {
  std::vector<std::int64_t> ids;
  if (offset >= rows_.size()) return ids;
  // The subtraction cannot wrap after the check above, and offset + limit, which could overflow,
  // is never formed.
  const std::uint64_t count = std::min<std::uint64_t>(limit, rows_.size() - offset);
  ids.reserve(count);
  auto position = rows_.rbegin() + static_cast<std::ptrdiff_t>(offset);
  for (std::uint64_t i = 0; i < count; ++i, ++position) ids.push_back(position->row_id);
  return ids;
}

}  // namespace ombrix::knowledge
