#include "knowledge/text_index/full_text_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "knowledge/text_index/search_scratch.h"
#include "knowledge/table/sqlite_errors.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {
namespace {

constexpr const char* kRankFunction = "ombrix_bm25_postings";
constexpr const char* kRankStateType = "ombrix_bm25_postings_state";

// The constants of FTS5's bm25(). Scores are computed with its expressions,
// term for term and in its order, so that they come out bit for bit the same
// (this file is built without floating-point contraction).
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// A row scores at most what it would with its own frequencies and no length
// at all; the margin covers the rounding of the sums that such bounds are
// compared with.
constexpr double kBoundMargin = 1.0 + 1e-9;
constexpr double kNoThreshold = -std::numeric_limits<double>::infinity();

using sqlite_store::sqlite_err;
using sqlite_store::sqlite_status;

Result<sqlite::Statement, TableStoreError> prepare(sqlite::Connection& db, const std::string& sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  return std::move(stmt).value();
}

// One phrase's rows as FTS5 reads them for the query (the column filter
// applied), ascending by rowid, with how often the phrase occurs in each.
// A common word of a large library is in most of its rows, and every search
// holds its phrases' rows at once: each row is one 64-bit value, its
// distance from the phrase's first row in the high half and the count in
// the low half, half what a rowid and a count apart take. A row that does
// not fit (before the first, 2^32 rows after it, or a count of 2^32) marks
// the phrase unfit instead.
class PhraseRows {
 public:
  // Rows must come in ascending order.
  void add(std::int64_t rowid, std::uint64_t frequency) {
    if (rows_.empty()) first_ = rowid;
    const std::optional<std::uint64_t> distance = distance_of(rowid);
    if (!distance || frequency > kMostFrequent || (!rows_.empty() && *distance <= (rows_.back() >> 32))) {
      fits_ = false;
      return;
    }
    rows_.push_back((*distance << 32) | frequency);
  }

  // The rows as a cache keeps them: per row its distance from the row
  // before (the first row's from itself) and its count, each a LEB128
  // varint, so a common word's row mostly takes two bytes.
  FullTextPostingsCache::KeptRows kept() const {
    FullTextPostingsCache::KeptRows out;
    out.first = first_;
    out.rows = rows_.size();
    out.bytes.reserve(2 * rows_.size());
    std::uint64_t before = 0;
    for (const std::uint64_t row : rows_) {
      put_varint(out.bytes, (row >> 32) - before);
      put_varint(out.bytes, row & kMostFrequent);
      before = row >> 32;
    }
    out.bytes.shrink_to_fit();
    return out;
  }

  static PhraseRows from_kept(const FullTextPostingsCache::KeptRows& kept) {
    PhraseRows rows;
    rows.first_ = kept.first;
    rows.rows_.reserve(kept.rows);
    const std::uint8_t* at = kept.bytes.data();
    const std::uint8_t* const end = at + kept.bytes.size();
    std::uint64_t distance = 0;
    while (at < end) {
      distance += get_varint(at, end);
      rows.rows_.push_back((distance << 32) | get_varint(at, end));
    }
    return rows;
  }

  bool fits() const { return fits_; }
  bool empty() const { return rows_.empty(); }
  std::size_t size() const { return rows_.size(); }
  std::int64_t rowid(std::size_t i) const { return first_ + static_cast<std::int64_t>(rows_[i] >> 32); }
  double frequency(std::size_t i) const { return static_cast<double>(rows_[i] & kMostFrequent); }
  std::int64_t front_rowid() const { return rowid(0); }
  std::int64_t back_rowid() const { return rowid(rows_.size() - 1); }

  // How often the phrase occurs in the row; 0 when it does not.
  double frequency_in(std::int64_t rowid) const {
    const std::optional<std::uint64_t> distance = distance_of(rowid);
    if (rows_.empty() || !distance) return 0.0;
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), *distance,
                                     [](std::uint64_t row, std::uint64_t d) { return (row >> 32) < d; });
    return it != rows_.end() && (*it >> 32) == *distance ? static_cast<double>(*it & kMostFrequent) : 0.0;
  }

 private:
  static constexpr std::uint64_t kMostFrequent = 0xffffffffu;

  std::optional<std::uint64_t> distance_of(std::int64_t rowid) const {
    if (rowid < first_) return std::nullopt;
    const auto distance = static_cast<std::uint64_t>(rowid) - static_cast<std::uint64_t>(first_);
    if (distance > kMostFrequent) return std::nullopt;
    return distance;
  }

  static void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  static std::uint64_t get_varint(const std::uint8_t*& at, const std::uint8_t* end) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; at < end; shift += 7) {
      const std::uint8_t byte = *at++;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  std::int64_t first_ = 0;
  bool fits_ = true;
  scratch::Vector<std::uint64_t> rows_;
};

// What FTS5's bm25() works out once per query, and every phrase's rows,
// each read once.
struct QueryPostings {
  bool ready = false;
  double average_length = 0;        // tokens per row
  std::vector<double> idf;          // per phrase
  std::vector<PhraseRows> phrases;  // per phrase
};

// What the statement reading the phrases not kept fills in: the phrases of
// its own query are query phrases `slots[0]`, `slots[1]`, ...
struct PostingsRead {
  QueryPostings* postings = nullptr;
  std::vector<std::size_t> slots;
  std::optional<FullTextPostingsCache::TableCounts> counts;  // set when a row matched
};

int collect_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* out) {
  auto& rows = *static_cast<PhraseRows*>(out);
  Fts5PhraseIter it;
  int column = 0;
  int offset = 0;
  if (const int rc = api->xPhraseFirst(fts, 0, &it, &column, &offset); rc != SQLITE_OK) return rc;
  std::uint64_t frequency = 0;
  for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) ++frequency;
  try {
    rows.add(api->xRowid(fts), frequency);
  } catch (...) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// Called for the first matching row of the statement's query: reads the
// table's counts and each of its phrases' rows through FTS5 (as bm25()
// itself does to count them).
int collect_postings(const Fts5ExtensionApi* api, Fts5Context* fts, PostingsRead& read) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  const int count = api->xPhraseCount(fts);
  if (count < 0 || static_cast<std::size_t>(count) != read.slots.size()) return SQLITE_ERROR;
  for (int i = 0; i < count; ++i) {
    auto& phrase = read.postings->phrases[read.slots[static_cast<std::size_t>(i)]];
    rc = api->xQueryPhrase(fts, i, &phrase, &collect_row);
    if (rc != SQLITE_OK) return rc;
  }
  read.counts = FullTextPostingsCache::TableCounts{rows, tokens};
  return SQLITE_OK;
}

// The auxiliary function: at its first call, the postings; the row's own
// value is of no use.
void collect_bm25_postings(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                           sqlite3_value** argv) {
  auto* read = argc == 1 ? static_cast<PostingsRead*>(sqlite3_value_pointer(argv[0], kRankStateType)) : nullptr;
  if (read == nullptr) {
    sqlite3_result_error(context, "the ranking function was called without its state", -1);
    return;
  }
  if (read->counts) {
    sqlite3_result_null(context);
    return;
  }
  try {
    if (const int rc = collect_postings(api, fts, *read); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
      return;
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_null(context);
}

// bm25()'s weights from the table's counts and each phrase's row count, as
// FTS5 works them out.
void weigh(QueryPostings& postings, const FullTextPostingsCache::TableCounts& counts) {
  const sqlite3_int64 rows = counts.rows;
  postings.average_length = static_cast<double>(counts.tokens) / static_cast<double>(rows);
  postings.idf.assign(postings.phrases.size(), 0.0);
  for (std::size_t i = 0; i < postings.phrases.size(); ++i) {
    const auto hits = static_cast<sqlite3_int64>(postings.phrases[i].size());
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    postings.idf[i] = idf;
  }
  postings.ready = true;
}

bool ranks_before(const RankedRow& a, const RankedRow& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

// The best `limit` rows seen so far; the worst of them on top.
class BestRows {
 public:
  explicit BestRows(std::size_t limit) : limit_(limit) {}

  void offer(const RankedRow& row) {
    if (rows_.size() < limit_) {
      rows_.push_back(row);
      std::push_heap(rows_.begin(), rows_.end(), ranks_before);
    } else if (ranks_before(row, rows_.front())) {
      std::pop_heap(rows_.begin(), rows_.end(), ranks_before);
      rows_.back() = row;
      std::push_heap(rows_.begin(), rows_.end(), ranks_before);
    }
  }
  bool full() const { return rows_.size() >= limit_; }
  // The score a row must reach to be answered; none until full.
  double threshold() const { return full() ? rows_.front().score : kNoThreshold; }
  std::vector<RankedRow> take_sorted() {
    std::sort(rows_.begin(), rows_.end(), ranks_before);
    return std::move(rows_);
  }

 private:
  std::size_t limit_;
  std::vector<RankedRow> rows_;
};

std::string any_of(const std::vector<std::string>& phrases) {
  std::string text = "(";
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    if (i > 0) text += " OR ";
    text += phrases[i];
  }
  return text + ")";
}

std::string restricted(const FullTextPhrases& query, std::string expression) {
  if (query.columns.empty()) return expression;
  return query.columns + " : (" + expression + ")";
}

// Reads the rows of the query phrases `slots` into `postings`; `read.counts`
// stays empty when none of them is in any row.
Status<TableStoreError> read_phrases(sqlite::Connection& db, const FullTextPhrases& query, PostingsRead& read) {
  auto stmt = prepare(db, "SELECT " + std::string(kRankFunction) + "(" + query.table + ", ?2) FROM " + query.table +
                              " WHERE " + query.table + " MATCH ?1");
  if (!stmt) return make_err(std::move(stmt).error());
  std::vector<std::string> phrases;
  phrases.reserve(read.slots.size());
  for (const std::size_t slot : read.slots) phrases.push_back(query.phrases[slot]);
  const std::string match = restricted(query, any_of(phrases));
  if (auto bound = sqlite_status(stmt->bind_text_view(1, match)); !bound) return bound;
  if (auto bound = sqlite_status(stmt->bind_pointer(2, &read, kRankStateType)); !bound) return bound;
  auto stepped = stmt->step();
  if (!stepped) return sqlite_err(std::move(stepped).error());
  return Unit{};
}

// The key of one phrase of a query in a FullTextPostingsCache, beside its
// table: the column filter is made of the store's own names, which hold no
// NUL byte.
std::string phrase_key(const FullTextPhrases& query, std::size_t phrase) {
  std::string key = query.columns;
  key += '\0';
  key += query.phrases[phrase];
  return key;
}

// Reads every phrase's rows of `query` into `postings`, those `kept` holds
// from there; leaves it not ready when no row matches.
Status<TableStoreError> read_postings(sqlite::Connection& db, const FullTextPhrases& query, QueryPostings& postings,
                                      const KeptPostings* kept) {
  const std::size_t count = query.phrases.size();
  postings.phrases.assign(count, {});
  PostingsRead read;
  read.postings = &postings;
  std::optional<FullTextPostingsCache::TableCounts> counts;
  if (kept != nullptr) counts = kept->cache.counts(query.table, kept->generation);
  for (std::size_t i = 0; i < count; ++i) {
    auto rows = kept != nullptr ? kept->cache.find(query.table, kept->generation, phrase_key(query, i)) : nullptr;
    if (rows) {
      postings.phrases[i] = PhraseRows::from_kept(*rows);
    } else {
      read.slots.push_back(i);
    }
  }
  if (!read.slots.empty()) {
    if (auto done = read_phrases(db, query, read); !done) return done;
    if (read.counts) counts = read.counts;
    if (kept != nullptr) {
      std::vector<std::pair<std::string, std::shared_ptr<const FullTextPostingsCache::KeptRows>>> fresh;
      for (const std::size_t slot : read.slots) {
        if (!postings.phrases[slot].fits()) continue;
        fresh.emplace_back(phrase_key(query, slot),
                           std::make_shared<const FullTextPostingsCache::KeptRows>(postings.phrases[slot].kept()));
      }
      kept->cache.keep(query.table, kept->generation, read.counts, std::move(fresh));
    }
  }
  const bool any_row = std::any_of(postings.phrases.begin(), postings.phrases.end(),
                                   [](const PhraseRows& phrase) { return !phrase.empty(); });
  if (!any_row) return Unit{};
  // Kept rows always come with their table's counts; should they ever not,
  // every phrase is read again.
  if (!counts) return kept != nullptr ? read_postings(db, query, postings, nullptr) : Status<TableStoreError>(Unit{});
  weigh(postings, *counts);
  return Unit{};
}

// A row's length in tokens over every column, as FTS5's xColumnSize(-1)
// gives it: the sum of the per-column sizes its docsize table keeps, each a
// SQLite varint.
class RowLengths {
 public:
  static Result<RowLengths, TableStoreError> open(sqlite::Connection& db, const std::string& table) {
    auto stmt = prepare(db, "SELECT sz FROM " + table + "_docsize WHERE id = ?1");
    if (!stmt) return make_err(std::move(stmt).error());
    return RowLengths(std::move(stmt).value());
  }

  Result<std::int64_t, TableStoreError> of(std::int64_t rowid) {
    stmt_.reset();
    if (auto bound = sqlite_status(stmt_.bind_int64(1, rowid)); !bound) return make_err(std::move(bound).error());
    auto stepped = stmt_.step();
    if (!stepped) return sqlite_err(std::move(stepped).error());
    // FTS5 itself takes a row without its sizes for a corrupt index.
    if (!*stepped) return store_err(TableStoreError::Kind::Data, "the full-text index has no length for row " + std::to_string(rowid));
    const std::span<const std::byte> sizes = stmt_.column_blob_view(0);
    const auto* bytes = reinterpret_cast<const unsigned char*>(sizes.data());
    const auto size = static_cast<int>(sizes.size());
    std::int64_t total = 0;
    for (int at = 0; at < size;) {
      std::uint64_t value = 0;
      int used = 0;
      while (at < size && used < 9) {
        const unsigned char byte = bytes[at++];
        ++used;
        if (used == 9) {
          value = (value << 8) | byte;
          break;
        }
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) break;
      }
      total += static_cast<std::int64_t>(static_cast<std::uint32_t>(value));
    }
    return total;
  }

 private:
  explicit RowLengths(sqlite::Statement stmt) : stmt_(std::move(stmt)) {}
  sqlite::Statement stmt_;
};

// A row that holds a phrase, with the most it can score: every frequency
// its own, its length as short as a row can be.
struct Candidate {
  double bound;
  std::int64_t rowid;
};

bool bounded_below(const Candidate& a, const Candidate& b) {
  if (a.bound != b.bound) return a.bound < b.bound;
  return a.rowid > b.rowid;
}

// What one occurrence count of a phrase can add to a row's score at most.
double phrase_bound(const QueryPostings& postings, std::size_t phrase, double f) {
  return postings.idf[phrase] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB)));
}

// Every row that holds a phrase, once, with its bound: summed in an array
// indexed by rowid when the rowids are close together (as they are unless
// many rows were deleted), else by merging the phrases' rows.
scratch::Vector<Candidate> candidates_of(const QueryPostings& postings) {
  const std::size_t count = postings.phrases.size();
  std::size_t total = 0;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  std::int64_t highest = std::numeric_limits<std::int64_t>::min();
  for (const auto& phrase : postings.phrases) {
    if (phrase.empty()) continue;
    total += phrase.size();
    lowest = std::min(lowest, phrase.front_rowid());
    highest = std::max(highest, phrase.back_rowid());
  }
  scratch::Vector<Candidate> out;
  if (total == 0) return out;
  const auto span = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest) + 1;
  if (span <= 2 * static_cast<std::uint64_t>(total) + 1024) {
    // A row no phrase holds keeps a negative bound.
    scratch::Vector<double> bound(static_cast<std::size_t>(span), -1.0);
    for (std::size_t i = 0; i < count; ++i) {
      const PhraseRows& phrase = postings.phrases[i];
      for (std::size_t j = 0; j < phrase.size(); ++j) {
        double& b = bound[static_cast<std::size_t>(phrase.rowid(j) - lowest)];
        b = std::max(b, 0.0) + phrase_bound(postings, i, phrase.frequency(j));
      }
    }
    // Common words share most of their rows: the rows are far fewer than
    // the phrases' rows together.
    out.reserve(static_cast<std::size_t>(std::count_if(bound.begin(), bound.end(), [](double b) { return b >= 0.0; })));
    for (std::size_t at = 0; at < bound.size(); ++at) {
      if (bound[at] >= 0.0) out.push_back(Candidate{bound[at] * kBoundMargin, lowest + static_cast<std::int64_t>(at)});
    }
    return out;
  }
  std::vector<std::size_t> at(count, 0);
  out.reserve(total);
  while (true) {
    std::int64_t rowid = std::numeric_limits<std::int64_t>::max();
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (at[i] < postings.phrases[i].size() && (!any || postings.phrases[i].rowid(at[i]) < rowid)) {
        rowid = postings.phrases[i].rowid(at[i]);
        any = true;
      }
    }
    if (!any) break;
    double bound = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      if (at[i] < postings.phrases[i].size() && postings.phrases[i].rowid(at[i]) == rowid) {
        bound += phrase_bound(postings, i, postings.phrases[i].frequency(at[i]));
        ++at[i];
      }
    }
    out.push_back(Candidate{bound * kBoundMargin, rowid});
  }
  return out;
}

// bm25() of one row: FTS5's expression, term for term, in phrase order.
double score_of(const QueryPostings& postings, std::int64_t rowid, std::int64_t length) {
  const double d = static_cast<double>(length);
  double total = 0.0;
  for (std::size_t i = 0; i < postings.phrases.size(); ++i) {
    const double f = postings.phrases[i].frequency_in(rowid);
    total += postings.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / postings.average_length)));
  }
  return total;
}

}  // namespace

Status<TableStoreError> register_full_text_rank(sqlite::Connection& db) {
  auto api = sqlite::fts5_api_of(db.raw());
  if (!api) return store_err(TableStoreError::Kind::Storage, "the SQLite library has no FTS5");
  if ((*api)->xCreateFunction(*api, kRankFunction, nullptr, &collect_bm25_postings, nullptr) != SQLITE_OK) {
    return sqlite_err(db.last_error());
  }
  return Unit{};
}

Result<std::vector<RankedRow>, TableStoreError> rank_every_match(sqlite::Connection& db, const FullTextPhrases& query,
                                                                 std::size_t limit, const RowKeep& keep) {
  const std::string match = restricted(query, any_of(query.phrases));
  auto stmt = prepare(db, "SELECT rowid, rank FROM " + query.table + " WHERE " + query.table +
                              " MATCH ? ORDER BY rank, rowid");
  if (!stmt) return make_err(std::move(stmt).error());
  if (auto bound = sqlite_status(stmt->bind_text_view(1, match)); !bound) return make_err(std::move(bound).error());
  std::vector<RankedRow> rows;
  while (rows.size() < limit) {
    auto stepped = stmt->step();
    if (!stepped) return sqlite_err(std::move(stepped).error());
    if (!*stepped) break;
    const auto rowid = stmt->column_int64(0);
    if (keep && !keep(rowid)) continue;
    // FTS5's rank is bm25() negated, so that better matches sort first.
    rows.push_back(RankedRow{rowid, -stmt->column_double(1)});
  }
  return rows;
}

Result<std::vector<RankedRow>, TableStoreError> rank_bounded(sqlite::Connection& db, const FullTextPhrases& query,
                                                             std::size_t limit, const RowKeep& keep,
                                                             const KeptPostings* kept) {
  if (limit == 0 || query.phrases.empty()) return std::vector<RankedRow>{};
  // Ends after every array below is freed.
  const scratch::SearchScope scope;
  QueryPostings postings;
  if (auto read = read_postings(db, query, postings, kept); !read) return make_err(std::move(read).error());
  if (!postings.ready) return std::vector<RankedRow>{};
  // Rows FTS5 gave out of order or too far apart for the compact form are
  // ranked the slow way, with the same answer.
  for (const PhraseRows& phrase : postings.phrases) {
    if (!phrase.fits()) return rank_every_match(db, query, limit, keep);
  }

  // Rows taken best bound first; once the limit is full and no bound left
  // reaches its worst score, no row left can enter it. Only the rows taken
  // have their length read.
  scratch::Vector<Candidate> candidates = candidates_of(postings);
  std::make_heap(candidates.begin(), candidates.end(), bounded_below);
  auto lengths = RowLengths::open(db, query.table);
  if (!lengths) return make_err(std::move(lengths).error());
  BestRows best(limit);
  for (auto end = candidates.end(); end != candidates.begin(); --end) {
    const Candidate next = candidates.front();
    if (best.full() && next.bound < best.threshold()) break;
    std::pop_heap(candidates.begin(), end, bounded_below);
    if (keep && !keep(next.rowid)) continue;
    auto length = lengths->of(next.rowid);
    if (!length) return make_err(std::move(length).error());
    best.offer(RankedRow{next.rowid, score_of(postings, next.rowid, *length)});
  }
  return best.take_sorted();
}

}  // namespace ombrix::knowledge
