#include "knowledge/store/full_text_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace ombrix::knowledge {
namespace {

constexpr const char* kRankFunction = "ombrix_bounded_bm25";
constexpr const char* kRankStateType = "ombrix_bounded_bm25_state";

// The constants of FTS5's bm25(). Scores are computed with its expressions,
// term for term and in its order, so that they come out bit for bit the same
// (this file is built without floating-point contraction).
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// One phrase adds at most idf * (k1 + 1) to a score, however often it occurs
// in however short a row; the margin covers the rounding of the sums that
// such bounds are compared with.
constexpr double kBoundMargin = 1.0 + 1e-9;
constexpr double kNoThreshold = -std::numeric_limits<double>::infinity();
// Up to this many (row, phrase) pairs, visiting every row that holds a
// phrase is cheaper than the passes that skip them.
constexpr std::size_t kVisitEveryRow = 2048;

using StatementPointer = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

Result<StatementPointer, std::string> prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  StatementPointer owned(stmt, &sqlite3_finalize);
  if (rc != SQLITE_OK) return make_err(std::string(sqlite3_errmsg(db)));
  return owned;
}

// What FTS5's bm25() works out once per query, for the scored phrases.
struct CorpusStatistics {
  bool ready = false;
  double average_length = 0;            // tokens per row
  std::vector<double> idf;              // per scored phrase
  std::vector<std::int64_t> rows_with;  // per scored phrase: the rows that hold it
};

// Shared by a query loop and the ranking function SQLite calls for each of
// its rows; lives on the loop's stack while the statement runs.
struct RankState {
  int first_phrase = 0;  // the scored phrases are [first_phrase, first_phrase + phrase_count)
  int phrase_count = 0;
  CorpusStatistics* statistics = nullptr;
  // A row whose score is below it cannot be answered; it gets no score.
  double threshold = kNoThreshold;
  const RowKeep* keep = nullptr;
  std::vector<double> frequency;  // of each scored phrase in the current row
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int fill_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, const RankState& state,
                    CorpusStatistics& statistics) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  statistics.average_length = static_cast<double>(tokens) / static_cast<double>(rows);
  statistics.idf.assign(static_cast<std::size_t>(state.phrase_count), 0.0);
  statistics.rows_with.assign(static_cast<std::size_t>(state.phrase_count), 0);
  for (int i = 0; i < state.phrase_count; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, state.first_phrase + i, &hits, &count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    statistics.idf[static_cast<std::size_t>(i)] = idf;
    statistics.rows_with[static_cast<std::size_t>(i)] = hits;
  }
  statistics.ready = true;
  return SQLITE_OK;
}

// The score with every row as short as a row can be: never below the score.
double score_bound_without_length(const RankState& state) {
  const CorpusStatistics& statistics = *state.statistics;
  double bound = 0.0;
  for (std::size_t i = 0; i < state.frequency.size(); ++i) {
    const double f = state.frequency[i];
    bound += statistics.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB)));
  }
  return bound;
}

int score_row(const Fts5ExtensionApi* api, Fts5Context* fts, RankState& state, std::optional<double>& score) {
  CorpusStatistics& statistics = *state.statistics;
  if (!statistics.ready) {
    if (const int rc = fill_statistics(api, fts, state, statistics); rc != SQLITE_OK) return rc;
  }
  if (state.keep != nullptr && *state.keep && !(*state.keep)(api->xRowid(fts))) return SQLITE_OK;
  state.frequency.assign(static_cast<std::size_t>(state.phrase_count), 0.0);
  for (int i = 0; i < state.phrase_count; ++i) {
    Fts5PhraseIter it;
    int column = 0;
    int offset = 0;
    int rc = api->xPhraseFirst(fts, state.first_phrase + i, &it, &column, &offset);
    if (rc != SQLITE_OK) return rc;
    for (; column >= 0; api->xPhraseNext(fts, &it, &column, &offset)) state.frequency[static_cast<std::size_t>(i)] += 1.0;
  }
  if (state.threshold != kNoThreshold && score_bound_without_length(state) < state.threshold) return SQLITE_OK;
  int length = 0;
  if (const int rc = api->xColumnSize(fts, -1, &length); rc != SQLITE_OK) return rc;
  const double d = static_cast<double>(length);
  double total = 0.0;
  for (std::size_t i = 0; i < state.frequency.size(); ++i) {
    const double f = state.frequency[i];
    total += statistics.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / statistics.average_length)));
  }
  score = total;
  return SQLITE_OK;
}

// The ranking function: the row's score, or NULL when the row is not kept or
// cannot reach the threshold.
void bounded_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc,
                  sqlite3_value** argv) {
  auto* state = argc == 1 ? static_cast<RankState*>(sqlite3_value_pointer(argv[0], kRankStateType)) : nullptr;
  if (state == nullptr || state->statistics == nullptr) {
    sqlite3_result_error(context, "the ranking function was called without its state", -1);
    return;
  }
  try {
    std::optional<double> score;
    if (const int rc = score_row(api, fts, *state, score); rc != SQLITE_OK) {
      sqlite3_result_error_code(context, rc);
    } else if (score) {
      sqlite3_result_double(context, *score);
    } else {
      sqlite3_result_null(context);
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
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
  std::size_t missing() const { return limit_ - rows_.size(); }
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

std::string any_of(const std::vector<std::string>& phrases, const std::vector<std::size_t>& which) {
  std::string text = "(";
  for (std::size_t i = 0; i < which.size(); ++i) {
    if (i > 0) text += " OR ";
    text += phrases[which[i]];
  }
  return text + ")";
}

std::string restricted(const FullTextPhrases& query, std::string expression) {
  if (query.columns.empty()) return expression;
  return query.columns + " : (" + expression + ")";
}

// Runs one query with the ranking function: hands each scored row to
// `on_row`, and stops early when `go_on`, asked after every matching row,
// says no. True when every matching row was visited.
template <typename OnRow, typename GoOn>
Result<bool, std::string> run_ranked(sqlite3* db, const FullTextPhrases& query, const std::string& match,
                                     RankState& state, OnRow on_row, GoOn go_on) {
  auto stmt = prepare(db, "SELECT rowid, " + std::string(kRankFunction) + "(" + query.table + ", ?2) FROM " +
                              query.table + " WHERE " + query.table + " MATCH ?1");
  if (!stmt) return make_err(std::move(stmt).error());
  sqlite3_stmt* raw = stmt->get();
  sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  sqlite3_bind_pointer(raw, 2, &state, kRankStateType, nullptr);
  while (true) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return make_err(std::string(sqlite3_errmsg(db)));
    if (sqlite3_column_type(raw, 1) != SQLITE_NULL) {
      on_row(RankedRow{sqlite3_column_int64(raw, 0), sqlite3_column_double(raw, 1)});
    }
    if (!go_on()) return false;
  }
}

// The next phrases to take: with a threshold, until the phrases left out
// cannot together reach it; without one, enough to fill the missing rows
// if every row holding them were kept.
std::size_t phrases_to_take(std::size_t taken, const std::vector<double>& bound_after,
                            const std::vector<std::size_t>& order, const CorpusStatistics& statistics,
                            const BestRows& best) {
  const std::size_t count = order.size();
  std::size_t until = taken;
  if (best.full()) {
    const double threshold = best.threshold();
    while (until < count && bound_after[until] >= threshold) ++until;
    return until;
  }
  const std::size_t wanted = best.missing() > SIZE_MAX / 2 ? SIZE_MAX : best.missing() * 2;
  std::size_t rows = 0;
  while (until < count && (until == taken || rows < wanted)) {
    rows += static_cast<std::size_t>(statistics.rows_with[order[until]]);
    ++until;
  }
  return until;
}

}  // namespace

Status<std::string> register_full_text_rank(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api == nullptr) return make_err(std::string("the SQLite library has no FTS5"));
  if (api->xCreateFunction(api, kRankFunction, nullptr, &bounded_bm25, nullptr) != SQLITE_OK) {
    return make_err(std::string(sqlite3_errmsg(db)));
  }
  return Unit{};
}

Result<std::vector<RankedRow>, std::string> rank_every_match(sqlite3* db, const FullTextPhrases& query,
                                                             std::size_t limit, const RowKeep& keep) {
  std::vector<std::size_t> all(query.phrases.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::string match = restricted(query, any_of(query.phrases, all));
  auto stmt = prepare(db, "SELECT rowid, rank FROM " + query.table + " WHERE " + query.table +
                              " MATCH ? ORDER BY rank, rowid");
  if (!stmt) return make_err(std::move(stmt).error());
  sqlite3_stmt* raw = stmt->get();
  sqlite3_bind_text(raw, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
  std::vector<RankedRow> rows;
  while (rows.size() < limit) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return make_err(std::string(sqlite3_errmsg(db)));
    const auto rowid = sqlite3_column_int64(raw, 0);
    if (keep && !keep(rowid)) continue;
    // FTS5's rank is bm25() negated, so that better matches sort first.
    rows.push_back(RankedRow{rowid, -sqlite3_column_double(raw, 1)});
  }
  return rows;
}

Result<std::vector<RankedRow>, std::string> rank_bounded(sqlite3* db, const FullTextPhrases& query,
                                                         std::size_t limit, const RowKeep& keep) {
  const std::size_t count = query.phrases.size();
  if (limit == 0 || count == 0) return std::vector<RankedRow>{};
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  const std::string any_phrase = any_of(query.phrases, all);

  // Every matching row in one pass, its statistics worked out at the first
  // one. When the phrases are rare enough that visiting each row that holds
  // one costs less than setting up the passes below, this pass is the answer.
  CorpusStatistics statistics;
  BestRows best(limit);
  {
    RankState every_row;
    every_row.phrase_count = static_cast<int>(count);
    every_row.statistics = &statistics;
    every_row.keep = &keep;
    std::size_t rows_with_any = 0;
    auto visited = run_ranked(
        db, query, restricted(query, any_phrase), every_row,
        [&](const RankedRow& row) {
          best.offer(row);
          every_row.threshold = best.threshold();
        },
        [&] {
          if (rows_with_any == 0) {
            for (const auto rows : statistics.rows_with) rows_with_any += static_cast<std::size_t>(rows);
          }
          return rows_with_any <= kVisitEveryRow;
        });
    if (!visited) return make_err(std::move(visited).error());
    if (*visited) return best.take_sorted();
  }
  best = BestRows(limit);

  // Rarest first: the phrases that can add the most to a score. A phrase no
  // row holds adds nothing.
  std::vector<double> bound(count);
  for (std::size_t i = 0; i < count; ++i) {
    bound[i] = statistics.rows_with[i] == 0 ? 0.0 : statistics.idf[i] * (kK1 + 1.0) * kBoundMargin;
  }
  std::vector<std::size_t> order = all;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bound[a] > bound[b]; });
  // bound_after[t]: the most a row holding none of order[0, t) can score.
  std::vector<double> bound_after(count + 1, 0.0);
  for (std::size_t t = count; t-- > 0;) bound_after[t] = (bound_after[t + 1] + bound[order[t]]) * kBoundMargin;

  std::size_t taken = 0;
  while (taken < count) {
    const std::size_t until = phrases_to_take(taken, bound_after, order, statistics, best);
    if (until == taken) break;
    // The rows that hold one of the new phrases and none of those taken
    // before, scored over every phrase of the query.
    const std::vector<std::size_t> added(order.begin() + static_cast<std::ptrdiff_t>(taken),
                                         order.begin() + static_cast<std::ptrdiff_t>(until));
    const std::vector<std::size_t> before(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(taken));
    std::string candidates = any_of(query.phrases, added);
    if (!before.empty()) candidates = "(" + candidates + " NOT " + any_of(query.phrases, before) + ")";
    RankState round;
    round.first_phrase = static_cast<int>(added.size() + before.size());
    round.phrase_count = static_cast<int>(count);
    round.statistics = &statistics;
    round.keep = &keep;
    round.threshold = best.threshold();
    const std::string match = restricted(query, "(" + candidates + " AND " + any_phrase + ")");
    auto ran = run_ranked(
        db, query, match, round,
        [&](const RankedRow& row) {
          best.offer(row);
          round.threshold = best.threshold();
        },
        [] { return true; });
    if (!ran) return make_err(std::move(ran).error());
    taken = until;
  }
  return best.take_sorted();
}

}  // namespace ombrix::knowledge
