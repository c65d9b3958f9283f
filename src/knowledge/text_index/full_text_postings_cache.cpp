/*
 * Looks up and stores phrase rows per table, with one recency list running across all tables. Each
 * phrase entry holds an iterator to its node in used_, and that node names the entry's table and
 * key, so the two are added and removed together. The private helpers take no lock and rely on
 * their caller holding mutex_.
 */
#include "knowledge/text_index/full_text_postings_cache.h"

namespace ombrix::knowledge {

std::shared_ptr<const FullTextPostingsCache::KeptRows> FullTextPostingsCache::find(const std::string& table,
                                                                                  std::int64_t generation,
                                                                                  const std::string& phrase_key) {
  std::lock_guard lock(mutex_);
  const auto kept = tables_.find(table);
  if (kept == tables_.end() || kept->second.generation != generation) return nullptr;
  const auto phrase = kept->second.phrases.find(phrase_key);
  if (phrase == kept->second.phrases.end()) return nullptr;
  // Splicing relinks the node without invalidating the iterator the phrase stores.
  used_.splice(used_.begin(), used_, phrase->second.used);
  // The caller shares ownership, so eviction during its query leaves these rows alive.
  return phrase->second.rows;
}

std::optional<FullTextPostingsCache::TableCounts> FullTextPostingsCache::counts(const std::string& table,
                                                                               std::int64_t generation) {
  std::lock_guard lock(mutex_);
  const auto kept = tables_.find(table);
  if (kept == tables_.end() || kept->second.generation != generation) return std::nullopt;
  return kept->second.counts;
}

void FullTextPostingsCache::keep(const std::string& table, std::int64_t generation,
                                 const std::optional<TableCounts>& counts,
                                 std::vector<std::pair<std::string, std::shared_ptr<const KeptRows>>> phrases) {
  std::lock_guard lock(mutex_);
  Table& kept = tables_[table];
  if (generation < kept.generation) return;
  if (generation > kept.generation) {
    drop_phrases(kept);
    kept.generation = generation;
    kept.counts.reset();
  }
  // Empty counts, from a read that matched no row, leave those already kept.
  if (counts) kept.counts = counts;
  for (auto& [key, rows] : phrases) {
    const std::size_t charged = charge_of(key, *rows);
    // One phrase may take at most a quarter of the budget: 1 MiB of the default 4 MiB. The key is
    // already present when two queries missed it at once.
    if (charged > budget_ / 4 || kept.phrases.contains(key)) continue;
    // Copies the key, so it must come before the move below.
    used_.emplace_front(table, key);
    kept.phrases.emplace(std::move(key), Phrase{std::move(rows), used_.begin(), charged});
    bytes_ += charged;
  }
  evict_to_budget();
}

std::size_t FullTextPostingsCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t FullTextPostingsCache::charge_of(const std::string& key, const KeptRows& rows) {
  // The map node, the list node and the shared block, roughly.
  constexpr std::size_t kPerPhrase = 160;
  // The key counts twice, for its copies in the map and the list: 10 key bytes and 1000 of
  // capacity charge 160 + 20 + 1000 = 1180.
  return kPerPhrase + 2 * key.size() + rows.bytes.capacity();
}

void FullTextPostingsCache::drop_phrases(Table& table) {
  for (const auto& [key, phrase] : table.phrases) {
    used_.erase(phrase.used);
    bytes_ -= phrase.charged;
  }
  table.phrases.clear();
}

void FullTextPostingsCache::evict_to_budget() {
  while (bytes_ > budget_ && !used_.empty()) {
    const auto& [table, key] = used_.back();
    auto& phrases = tables_[table].phrases;
    const auto phrase = phrases.find(key);
    bytes_ -= phrase->second.charged;
    phrases.erase(phrase);
    // Popped last, since table and key refer into this node.
    used_.pop_back();
  }
}

}  // namespace ombrix::knowledge
